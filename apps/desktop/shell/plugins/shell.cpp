/*
 * Opens addresses for the page and refuses its requests to run programs. An address must pass
 * IsOpenableUrl before the application handle sees it, and each outcome goes back as null or an
 * error text.
 */
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/plugin.hpp"
#include "apps/desktop/shell/url_rule.hpp"

namespace brisel::shell {

Plugin ShellPlugin() {
  return {"shell", [](PluginHost& host, const std::string& cmd, const nlohmann::json& args, const Reply& reply) {
            if (cmd == "open") {
              std::string url = StringArg(args, "path");
              // A missing or non-string path arrives as an empty string and takes the same check.
              if (!IsOpenableUrl(url)) {
                reply->Send(CommandReply::Error("Not allowed to open the address: " + url));
                return true;
              }
              std::string error = host.Handle().OpenUrl(url);
              // OpenUrl reports success as an empty string, anything else as the reason.
              if (!error.empty()) {
                reply->Send(CommandReply::Error("Failed to open " + url + ": " + error));
              } else {
                reply->Send(CommandReply::Value("null"));
              }
              return true;
            }
            if (cmd == "execute" || cmd == "spawn") {
              // No program is in the shell's scope, so nothing is ever started.
              std::string program = StringArg(args, "program");
              // Both branches refuse; only the error text the page sees differs.
              if (program == "binaries/quorix") {
                reply->Send(CommandReply::Error("Scoped command " + program + " not found"));
              } else {
                reply->Send(CommandReply::Error("program not allowed on the configured shell scope: " + program));
              }
              return true;
            }
            return false;
          }};
}

}  // namespace brisel::shell
