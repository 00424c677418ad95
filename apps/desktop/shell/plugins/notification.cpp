/*
 * Answers the page's notification commands: permission is reported as granted without asking
 * anyone, and notify sends through the session bus. A notify call takes two asynchronous steps,
 * getting the bus and then calling the service, and the page is answered at the end of the second
 * or on the first failure. One heap record carries the reply and the texts through both steps.
 */
#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/notifier.hpp"
#include "apps/desktop/shell/plugin.hpp"

namespace brisel::shell {

namespace {

// Owned by the pending step: the callback that sends the reply also deletes it, so each path must
// do both exactly once.
struct NotifyCall {
  Reply reply;
  std::string title;
  std::string body;
  std::string app_name;
};

// Through the desktop's notification service on the session bus, without blocking the loop.
void SendNotification(NotifyCall* request) {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<NotifyCall*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
          // The chain ends here, so the record goes too; the second callback will not run.
          call->reply->Send(CommandReply::Error(std::string("notifications are unavailable: ") + error->message));
          g_error_free(error);
          delete call;
          return;
        }
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify", NotifyParameters(call->app_name, call->title, call->body, false),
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
        // The pending call holds its own reference to the connection, so this one can go at once.
        g_object_unref(bus);
      },
      request);
}

}  // namespace

Plugin NotificationPlugin() {
  return {"notification",
          [](PluginHost& host, const std::string& cmd, const nlohmann::json& args, const Reply& reply) {
            if (cmd == "is_permission_granted") return reply->Send(CommandReply::Value("true")), true;
            if (cmd == "request_permission" || cmd == "permission_state") {
              return reply->Send(CommandReply::Value("\"granted\"")), true;
            }
            if (cmd == "notify") {
              // The texts may sit in an "options" object or directly in the arguments; missing
              // ones become empty strings.
              const nlohmann::json& options =
                  args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : args;
              SendNotification(new NotifyCall{reply, StringArg(options, "title"), StringArg(options, "body"),
                                              host.Config().product_name});
              return true;
            }
            return false;
          }};
}

}  // namespace brisel::shell
