/*
 * Holds the plug-ins in a small list searched by name, builds the standard set, and gives plug-ins
 * helpers for JSON strings and arguments.
 */
#include "apps/desktop/shell/plugin.hpp"

#include <nlohmann/json.hpp>

namespace brisel::shell {

// A plug-in with a known name replaces the old one in its place, so names stay unique.
void PluginRegistry::Add(Plugin plugin) {
  for (Plugin& p : plugins_) {
    if (p.name == plugin.name) {
      p = std::move(plugin);
      return;
    }
  }
  plugins_.push_back(std::move(plugin));
}

// The pointer is into the vector: a later Add may invalidate it.
const Plugin* PluginRegistry::Find(std::string_view name) const {
  for (const Plugin& p : plugins_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::vector<std::string> PluginRegistry::Names() const {
  std::vector<std::string> names;
  for (const Plugin& p : plugins_) names.push_back(p.name);
  return names;
}

PluginRegistry PluginRegistry::Standard() {
  PluginRegistry registry;
  for (Plugin p : {AppPlugin(), EventPlugin(), WindowPlugin(), ShellPlugin(), ProcessPlugin(), ClipboardPlugin(),
                   NotificationPlugin()}) {
    registry.Add(std::move(p));
  }
  return registry;
}

std::string JsonQuote(const std::string& text) {
  // Invalid UTF-8 is replaced; the default handler would throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StringArg(const nlohmann::json& args, const char* key) {
  // Indexing a const object with a missing key is undefined, so contains comes first.
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return "";
}

}  // namespace brisel::shell
