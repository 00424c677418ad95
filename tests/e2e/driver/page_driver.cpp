// A GTK module that lets the end-to-end test drive the program's own page. It is built only in the
// test tree and never installed: the test loads it into the installed program with GTK_MODULES and
// names, in BRISEL_E2E_DRIVER, a Unix socket that the test itself listens on in a private folder.
// The module connects out to that socket; it opens nothing that anyone else could reach.
//
// Protocol, one JSON object per line each way:
//   {"id":1,"fn":"<body of an async function>"}  ->  {"id":1,"ok":true,"value":<JSON of its result>}
//                                                 or {"id":1,"ok":false,"error":"<text>"}
// The body runs in the page's own world, as the page's scripts do.

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

GSocketConnection* g_connection = nullptr;
GDataInputStream* g_lines = nullptr;

WebKitWebView* FindView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindView(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* PageView() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) found = FindView(GTK_WIDGET(w->data));
  g_list_free(windows);
  return found;
}

void Send(const json& reply) {
  if (g_connection == nullptr) return;
  std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(g_connection));
  // Replies are small; a blocking write on the UI thread is fine for a test.
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void ReadNext();

void OnResult(GObject* source, GAsyncResult* result, gpointer data) {
  auto id = static_cast<json*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    Send({{"id", *id}, {"ok", false}, {"error", error != nullptr ? error->message : "no result"}});
    if (error != nullptr) g_error_free(error);
  } else {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    json parsed = text != nullptr ? json::parse(text, nullptr, false) : json();
    if (parsed.is_discarded()) parsed = nullptr;
    Send({{"id", *id}, {"ok", true}, {"value", parsed}});
    g_free(text);
    g_object_unref(value);
  }
  delete id;
}

void OnLine(GObject*, GAsyncResult* result, gpointer) {
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(g_lines, result, &length, nullptr);
  if (line == nullptr) return;  // the test went away
  json request = json::parse(line, nullptr, false);
  g_free(line);
  ReadNext();
  if (!request.is_object() || !request.contains("fn") || !request["fn"].is_string()) {
    Send({{"id", request.is_object() && request.contains("id") ? request["id"] : json()}, {"ok", false},
          {"error", "malformed request"}});
    return;
  }
  WebKitWebView* view = PageView();
  if (view == nullptr) {
    Send({{"id", request["id"]}, {"ok", false}, {"error", "no web view yet"}});
    return;
  }
  std::string body = request["fn"].get<std::string>();
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, OnResult,
                                                 new json(request["id"]));
}

void ReadNext() { g_data_input_stream_read_line_async(g_lines, G_PRIORITY_DEFAULT, nullptr, OnLine, nullptr); }

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* path = std::getenv("BRISEL_E2E_DRIVER");
  if (path == nullptr || *path == '\0') return;
  std::string socket_path = path;
  // Nothing the program starts should load the module or find the socket.
  g_unsetenv("BRISEL_E2E_DRIVER");
  g_unsetenv("GTK_MODULES");

  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  g_connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  g_object_unref(address);
  g_object_unref(client);
  if (g_connection == nullptr) {
    std::fprintf(stderr, "page driver: cannot reach %s: %s\n", socket_path.c_str(), error->message);
    g_error_free(error);
    return;
  }
  g_lines = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(g_connection)));
  ReadNext();
}
