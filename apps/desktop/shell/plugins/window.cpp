/*
 * Tells the page whether a window is visible or focused, asking the application handle by window
 * label.
 */
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/plugin.hpp"

namespace brisel::shell {

// Only the two questions the page may ask of its own window.
Plugin WindowPlugin() {
  return {"window", [](PluginHost& host, const std::string& cmd, const nlohmann::json& args, const Reply& reply) {
            std::string label = StringArg(args, "label");
            // A call without a label means the configured window.
            if (label.empty()) label = host.Config().window.label;
            if (cmd == "is_visible") {
              // The reply is a bare JSON boolean, not a quoted string.
              reply->Send(CommandReply::Value(host.Handle().IsWindowVisible(label) ? "true" : "false"));
              return true;
            }
            if (cmd == "is_focused") {
              reply->Send(CommandReply::Value(host.Handle().IsWindowFocused(label) ? "true" : "false"));
              return true;
            }
            return false;
          }};
}

}  // namespace brisel::shell
