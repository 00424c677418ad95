/*
 * Ends or restarts the application when the page asks, with the exit code it gives, or 0 when that
 * is missing or not an integer.
 */
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/plugin.hpp"

namespace brisel::shell {

Plugin ProcessPlugin() {
  return {"process", [](PluginHost& host, const std::string& cmd, const nlohmann::json& args, const Reply& reply) {
            if (cmd != "exit" && cmd != "restart") return false;
            int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                           ? args["code"].get<int>()
                           : 0;
            // Answered before the host is told to leave.
            reply->Send(CommandReply::Value("null"));
            host.QuitSoon(code, cmd == "restart");
            return true;
          }};
}

}  // namespace brisel::shell
