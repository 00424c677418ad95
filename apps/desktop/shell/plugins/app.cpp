/*
 * Answers the page's questions about the application's version, name and identifier from the shell
 * configuration, each as a quoted JSON string.
 */
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/plugin.hpp"

namespace brisel::shell {

Plugin AppPlugin() {
  return {"app", [](PluginHost& host, const std::string& cmd, const nlohmann::json&, const Reply& reply) {
            const ShellConfig& c = host.Config();
            if (cmd == "version") return reply->Send(CommandReply::Value(JsonQuote(c.version))), true;
            if (cmd == "name") return reply->Send(CommandReply::Value(JsonQuote(c.product_name))), true;
            if (cmd == "identifier") return reply->Send(CommandReply::Value(JsonQuote(c.identifier))), true;
            // False tells the caller that no reply was sent.
            return false;
          }};
}

}  // namespace brisel::shell
