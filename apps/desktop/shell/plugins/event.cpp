/*
 * Connects the page's event commands to the host: listen registers a page handler and returns its
 * id, unlisten takes that id back, and emit passes a JSON payload on.
 */
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/plugin.hpp"

namespace brisel::shell {

Plugin EventPlugin() {
  return {"event", [](PluginHost& host, const std::string& cmd, const nlohmann::json& args, const Reply& reply) {
            if (cmd == "listen") {
              // Without an integer handler there is nothing to call back, so this is an error and
              // nothing is registered.
              if (!args.is_object() || !args.contains("handler") || !args["handler"].is_number_integer()) {
                reply->Send(CommandReply::Error("invalid args for command event|listen: missing handler"));
                return true;
              }
              long long id = host.Listen(StringArg(args, "event"), args["handler"].get<long long>());
              reply->Send(CommandReply::Value(std::to_string(id)));
              return true;
            }
            if (cmd == "unlisten") {
              // A missing or non-integer eventId is ignored, and the page still gets null.
              if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_integer()) {
                host.Unlisten(args["eventId"].get<long long>());
              }
              reply->Send(CommandReply::Value("null"));
              return true;
            }
            if (cmd == "emit" || cmd == "emit_to") {
              // A missing payload becomes JSON null, so listeners get valid JSON.
              std::string payload = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
              host.EmitNow(StringArg(args, "event"), payload);
              reply->Send(CommandReply::Value("null"));
              return true;
            }
            return false;
          }};
}

}  // namespace brisel::shell
