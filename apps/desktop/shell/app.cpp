#include "apps/desktop/shell/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/shell/updater/install.hpp"
#include "apps/desktop/shell/updater/plugin.hpp"
#include "apps/desktop/shell/url_rule.hpp"

namespace brisel::shell {

namespace {

using nlohmann::json;

void RunOnUi(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

template <typename R>
R RunOnUiSync(std::function<R()> fn) {
  if (g_main_context_is_owner(nullptr)) return fn();
  std::promise<R> promise;
  std::future<R> result = promise.get_future();
  RunOnUi([&] { promise.set_value(fn()); });
  return result.get();
}

long long EpochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Quote(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// One reply channel back to the page's promise; answered exactly once, on the UI thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (reply_ != nullptr) Send(CommandReply::Error("The command was dropped without an answer."));
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void Send(const CommandReply& r) {
    if (reply_ == nullptr) return;
    std::string envelope =
        r.ok ? "{\"ok\":true,\"value\":" + r.value_json + "}" : "{\"ok\":false,\"error\":" + Quote(r.error) + "}";
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

using ReplyPtr = std::shared_ptr<PendingReply>;

struct Listener {
  std::string event;
  long long handler = 0;
};

class App;

// The program's own commands run here, one at a time in arrival order, so that a long agent run
// never blocks the window.
class CommandWorker {
 public:
  struct Job {
    std::string name;
    json args;
    std::function<void(CommandReply)> done;
  };

  explicit CommandWorker(std::function<CommandReply(const std::string&, const json&)> run) : run_(std::move(run)) {
    std::thread([this] { Loop(); }).detach();
  }

  void Post(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.done(run_(job.name, job.args));
    }
  }

  std::function<CommandReply(const std::string&, const json&)> run_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
};

class App final : public AppHandle {
 public:
  App(ShellConfig config, Hooks hooks)
      : config_(std::move(config)),
        hooks_(std::move(hooks)),
        worker_([this](const std::string& name, const json& args) { return RunCommand(name, args); }),
        updater_(UpdaterConfigFrom(config_)) {}

  int Run();

  // AppHandle
  void Emit(const std::string& event, const std::string& payload_json) override {
    RunOnUi([this, event, payload_json] { EmitOnUi(event, payload_json); });
  }
  bool HasWindow(const std::string& label) override { return label == config_.window.label && window_ != nullptr; }
  void ShowWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  void HideWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  void FocusWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_window_present(w); });
  }
  void UnminimizeWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  bool IsWindowVisible(const std::string& label) override {
    if (!HasWindow(label)) return false;
    return RunOnUiSync<bool>([this] { return gtk_widget_get_visible(window_) != FALSE; });
  }
  bool IsWindowFocused(const std::string& label) override {
    if (!HasWindow(label)) return false;
    return RunOnUiSync<bool>([this] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) != FALSE; });
  }
  std::string OpenUrl(const std::string& url) override { return SpawnDetached({"xdg-open", url}); }
  void Exit(int code) override {
    RunOnUi([this, code] { Quit(code, false); });
  }
  void Restart() override {
    RunOnUi([this] { Quit(0, true); });
  }
  DirResult DataDir() override { return AppDataDir(config_.identifier); }
  ManagedState& State() override { return state_; }

 private:
  void WithWindow(const std::string& label, void (*action)(GtkWindow*)) {
    if (!HasWindow(label)) return;
    RunOnUi([this, action] { action(GTK_WINDOW(window_)); });
  }

  void BuildWindow();
  void EmitOnUi(const std::string& event, const std::string& payload_json);
  void SendToChannel(long long channel, const std::string& message_json);
  static updater::UpdaterConfig UpdaterConfigFrom(const ShellConfig& config);
  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void RunPlugin(const std::string& name, const json& args, const ReplyPtr& reply);
  CommandReply RunCommand(const std::string& name, const json& args);
  void Quit(int code, bool restart);
  bool IsOwnPage() const;

  static void OnScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean OnMessageSignal(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnFocusIn(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnFocusOut(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnMap(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  ShellConfig config_;
  Hooks hooks_;
  ManagedState state_;
  CommandWorker worker_;
  updater::UpdaterPlugin updater_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string origin_ = kPageOrigin;
  std::string start_url_ = std::string(kPageOrigin) + "/";
  std::map<long long, Listener> listeners_;  // UI thread only
  long long next_listener_ = 0;
  bool exiting_ = false;
  int exit_code_ = 0;
  bool timing_ = std::getenv("BRISEL_DESKTOP_TIMING") != nullptr;
};

bool App::IsOwnPage() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && ClassifyNavigation(uri, origin_) == Navigation::Allow;
}

void App::OnScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetResponse> found = LookupAsset(*app->config_.assets, path != nullptr ? path : "");
  if (!found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page is embedded in this program");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, found->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The type also as a header, so the page's own requests see it; no policy header is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", found->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean App::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* app = static_cast<App*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Navigation verdict = ClassifyNavigation(uri != nullptr ? uri : "", app->origin_);
  if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Other origins and new windows never open in the program.
  webkit_policy_decision_ignore(decision);
  if (verdict == Navigation::OpenExternally) {
    std::string error = app->OpenUrl(uri);
    if (!error.empty()) std::fprintf(stderr, "failed to open %s: %s\n", uri, error.c_str());
  }
  return TRUE;
}

gboolean App::OnMessageSignal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  static_cast<App*>(self)->OnMessage(value, reply);
  return TRUE;
}

void App::OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!IsOwnPage()) {
    pending->Send(CommandReply::Error("Commands are answered only for the program's own page."));
    return;
  }
  std::string name;
  json args;
  {
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    json message = json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      pending->Send(CommandReply::Error("The command call is malformed."));
      return;
    }
    name = message["cmd"].get<std::string>();
    args = message.contains("args") && !message["args"].is_null() ? message["args"] : json::object();
  }
  if (!IsPluginCommand(name)) {
    // The reply holds web-view objects: its last reference must drop on the UI thread, so the
    // worker hands its reference over instead of keeping a copy.
    worker_.Post({name, std::move(args), [pending](CommandReply r) mutable {
                    RunOnUi([p = std::move(pending), r] { p->Send(r); });
                  }});
    return;
  }
  if (std::optional<std::string> refusal = config_.authority->Check(name, config_.window.label, true)) {
    pending->Send(CommandReply::Error(*refusal));
    return;
  }
  RunPlugin(name, args, pending);
}

CommandReply App::RunCommand(const std::string& name, const json& args) {
  try {
    std::optional<CommandReply> reply;
    if (hooks_.command) reply = hooks_.command(*this, name, args);
    if (!reply) return CommandReply::Error("Command " + name + " not found");
    return *reply;
  } catch (const std::exception& e) {
    return CommandReply::Error(e.what());
  }
}

namespace {

std::string StringArg(const json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return "";
}

struct NotifyCall {
  ReplyPtr reply;
  std::string title;
  std::string body;
  std::string app_name;
};

void SendNotification(NotifyCall* request) {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<NotifyCall*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
          call->reply->Send(CommandReply::Error(std::string("notifications are unavailable: ") + error->message));
          g_error_free(error);
          delete call;
          return;
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify",
            g_variant_new("(susssasa{sv}i)", call->app_name.c_str(), 0u, "", call->title.c_str(), call->body.c_str(),
                          nullptr, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data2) {
              auto* c = static_cast<NotifyCall*>(data2);
              GError* err = nullptr;
              GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
              if (out != nullptr) {
                g_variant_unref(out);
                c->reply->Send(CommandReply::Value("null"));
              } else {
                c->reply->Send(CommandReply::Error(std::string("notification failed: ") + err->message));
                g_error_free(err);
              }
              delete c;
            },
            call);
        g_object_unref(bus);
      },
      request);
}

}  // namespace

void App::RunPlugin(const std::string& name, const json& args, const ReplyPtr& reply) {
  const std::string cmd = name.substr(7);  // after "plugin:"
  if (cmd == "app|version") return reply->Send(CommandReply::Value(Quote(config_.version)));
  if (cmd == "app|name") return reply->Send(CommandReply::Value(Quote(config_.product_name)));
  if (cmd == "app|identifier") return reply->Send(CommandReply::Value(Quote(config_.identifier)));

  if (cmd == "event|listen") {
    if (!args.is_object() || !args.contains("handler") || !args["handler"].is_number_integer()) {
      return reply->Send(CommandReply::Error("invalid args for command event|listen: missing handler"));
    }
    long long id = ++next_listener_;
    listeners_[id] = Listener{StringArg(args, "event"), args["handler"].get<long long>()};
    return reply->Send(CommandReply::Value(std::to_string(id)));
  }
  if (cmd == "event|unlisten") {
    if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_integer()) {
      listeners_.erase(args["eventId"].get<long long>());
    }
    return reply->Send(CommandReply::Value("null"));
  }
  if (cmd == "event|emit" || cmd == "event|emit_to") {
    std::string payload = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
    EmitOnUi(StringArg(args, "event"), payload);
    return reply->Send(CommandReply::Value("null"));
  }

  if (cmd == "shell|open") {
    std::string url = StringArg(args, "path");
    if (!IsOpenableUrl(url)) return reply->Send(CommandReply::Error("Not allowed to open the address: " + url));
    std::string error = OpenUrl(url);
    if (!error.empty()) return reply->Send(CommandReply::Error("Failed to open " + url + ": " + error));
    return reply->Send(CommandReply::Value("null"));
  }
  if (cmd == "shell|execute" || cmd == "shell|spawn") {
    // No program is in the shell's scope, so nothing is ever started.
    std::string program = StringArg(args, "program");
    if (program == "binaries/quorix") return reply->Send(CommandReply::Error("Scoped command " + program + " not found"));
    return reply->Send(CommandReply::Error("program not allowed on the configured shell scope: " + program));
  }

  if (cmd.rfind("updater|", 0) == 0) {
    // The updater works on threads of its own; answers and progress hop back to this thread.
    auto answer = [pending = reply](CommandReply r) mutable {
      RunOnUi([p = std::move(pending), r = std::move(r)] { p->Send(r); });
    };
    auto progress = [this](long long channel, const std::string& message) {
      RunOnUi([this, channel, message] { SendToChannel(channel, message); });
    };
    if (updater_.Handle(cmd.substr(8), args, std::move(answer), std::move(progress))) return;
  }

  if (cmd == "process|exit" || cmd == "process|restart") {
    int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    bool restart = cmd == "process|restart";
    reply->Send(CommandReply::Value("null"));
    // Answer first, then leave from a fresh turn of the loop.
    RunOnUi([this, code, restart] {
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(data);
            (*fn)();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>([this, code, restart] { Quit(code, restart); }),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
    return;
  }

  if (cmd == "clipboard-manager|write_text") {
    std::string text = StringArg(args, "text");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return reply->Send(CommandReply::Value("null"));
  }
  if (cmd == "clipboard-manager|read_text") {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* r = static_cast<ReplyPtr*>(data);
          (*r)->Send(CommandReply::Value(text != nullptr ? Quote(text) : "null"));
          delete r;
        },
        new ReplyPtr(reply));
    return;
  }

  if (cmd == "notification|is_permission_granted") return reply->Send(CommandReply::Value("true"));
  if (cmd == "notification|request_permission" || cmd == "notification|permission_state") {
    return reply->Send(CommandReply::Value("\"granted\""));
  }
  if (cmd == "notification|notify") {
    const json& options = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : args;
    SendNotification(new NotifyCall{reply, StringArg(options, "title"), StringArg(options, "body"), config_.product_name});
    return;
  }

  reply->Send(CommandReply::Error("Command " + name + " is not supported by this program"));
}

void App::EmitOnUi(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr) return;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event != event) continue;
    std::string script = "window.__BRISEL_EVENT__ && window.__BRISEL_EVENT__(" + std::to_string(listener.handler) +
                         ",{\"event\":" + Quote(event) + ",\"id\":" + std::to_string(id) +
                         ",\"payload\":" + payload_json + "})";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void App::SendToChannel(long long channel, const std::string& message_json) {
  if (view_ == nullptr) return;
  std::string script = "window.__BRISEL_EVENT__ && window.__BRISEL_EVENT__(" + std::to_string(channel) + "," +
                       message_json + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

updater::UpdaterConfig App::UpdaterConfigFrom(const ShellConfig& config) {
  updater::UpdaterConfig out;
  out.endpoints = config.update_endpoints;
  out.pubkey = config.update_pubkey;
  out.current_version = config.version;
  out.product_name = config.product_name;
  return out;
}

gboolean App::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (app->hooks_.window_event) {
    return app->hooks_.window_event(*app, app->config_.window.label, WindowEvent::CloseRequested) ? TRUE : FALSE;
  }
  return FALSE;
}

gboolean App::OnFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  app->EmitOnUi("brisel://focus", "null");
  if (app->hooks_.window_event) app->hooks_.window_event(*app, app->config_.window.label, WindowEvent::Focused);
  return FALSE;
}

gboolean App::OnFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  app->EmitOnUi("brisel://blur", "null");
  if (app->hooks_.window_event) app->hooks_.window_event(*app, app->config_.window.label, WindowEvent::Blurred);
  return FALSE;
}

gboolean App::OnMap(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (app->timing_) std::fprintf(stderr, "[timing] window-mapped %lld\n", EpochMillis());
  return FALSE;
}

void App::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* app = static_cast<App*>(self);
  // A new document has no listeners of the old one.
  if (event == WEBKIT_LOAD_COMMITTED) app->listeners_.clear();
  if (event == WEBKIT_LOAD_FINISHED && app->timing_) std::fprintf(stderr, "[timing] page-loaded %lld\n", EpochMillis());
}

void App::BuildWindow() {
  const WindowConfig& wc = config_.window;

  DirResult data = AppDataDir(config_.identifier);
  DirResult cache = AppCacheDir(config_.identifier);
  WebKitWebContext* context = nullptr;
  if (data.ok() && cache.ok()) {
    // Browser storage lives in the data folder so the page's preferences survive a restart.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data.path + "/webview").c_str(), "base-cache-directory",
        (cache.path + "/webview").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    context = webkit_web_context_new();
  }
  webkit_web_context_register_uri_scheme(context, kScheme, &App::OnScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-with-reply-received::brisel", G_CALLBACK(&App::OnMessageSignal), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "brisel", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  const char* dev = std::getenv("BRISEL_DEV_SERVER");
  if (dev != nullptr && std::string(dev) == "1" && !config_.dev_url.empty()) {
    start_url_ = config_.dev_url;
    origin_ = config_.dev_url;
    if (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  }
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&App::OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&App::OnLoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_decorated(window, wc.decorations);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, wc.focus);
  if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const Icon& icon = config_.window_icon;
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&App::OnDelete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&App::OnFocusIn), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&App::OnFocusOut), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&App::OnMap), this);

  webkit_web_view_load_uri(view_, start_url_.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (wc.visible) gtk_widget_show(window_);
}

void App::Quit(int code, bool restart) {
  if (exiting_) return;
  exiting_ = true;
  if (hooks_.run_event) {
    hooks_.run_event(*this, RunEvent::ExitRequested);
    hooks_.run_event(*this, RunEvent::Exit);
  }
  if (restart) {
    // The file as it was at start: a package upgrade may have replaced it since.
    const std::string& self = updater::ExecutableAtStart();
    std::string error = self.empty() ? "cannot find the program's own file" : SpawnDetached({self});
    if (!error.empty()) std::fprintf(stderr, "restart failed: %s\n", error.c_str());
  }
  exit_code_ = code;
  gtk_main_quit();
}

int App::Run() {
  BuildWindow();
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<App*>(data);
        if (app->hooks_.setup) {
          if (std::optional<std::string> error = app->hooks_.setup(*app)) {
            std::fprintf(stderr, "error while running the setup step: %s\n", error->c_str());
            std::exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  return exit_code_;
}

}  // namespace

int RunApp(const ShellConfig& config, Hooks hooks) {
  updater::ExecutableAtStart();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  // The worker thread may still be inside a command when the loop ends, so the application lives
  // until the process does.
  static App* app = nullptr;
  app = new App(config, std::move(hooks));
  return app->Run();
}

}  // namespace brisel::shell
