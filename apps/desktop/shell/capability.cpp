/*
 * Decides whether a page command may run by looking its name up in a table of grants.
 * PackagedTable expands the static lists into a map, an Authority keeps that map, and Check walks
 * a command's grants until one fits the caller's origin and window label. A plug-in command with
 * no entry is refused, so a new one must be listed here before the page can call it.
 */
#include "apps/desktop/shell/capability.hpp"

#include <initializer_list>
#include <utility>

namespace brisel::shell {

namespace {

// Holds bare names; PackagedTable adds the prefix and separator. An initializer_list does not own
// its elements, which is fine for kAllowed because its backing arrays live as long as the
// namespace-scope table itself.
struct PluginCommands {
  const char* plugin;
  std::initializer_list<const char*> commands;
};

// One grant per permission that allows a command; the page's capability allows five commands
// twice (a default set and an explicit permission), which gives them two identical records.
const PluginCommands kAllowed[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "runtime_version"}},
    {"clipboard-manager", {"read_text", "write_text"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"shell", {"execute", "open", "spawn"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
              "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "theme", "title"}},
};

// Full keys, which must be spelled exactly as those built from kAllowed: a misspelt name would not
// add a second record but allow a new command.
const char* const kGrantedTwice[] = {
    "plugin:notification|is_permission_granted",
    "plugin:notification|notify",
    "plugin:notification|request_permission",
    "plugin:process|restart",
    "plugin:shell|open",
};

std::map<std::string, std::vector<Grant>, std::less<>> PackagedTable() {
  const Grant main_window{true, {"main"}, {}};
  std::map<std::string, std::vector<Grant>, std::less<>> table;
  for (const PluginCommands& p : kAllowed) {
    for (const char* command : p.commands) {
      // The key has the form the page sends, such as "plugin:process|exit"; operator[] creates the
      // empty grant list on first use.
      table[std::string("plugin:") + p.plugin + "|" + command].push_back(main_window);
    }
  }
  for (const char* name : kGrantedTwice) table[name].push_back(main_window);
  return table;
}

}  // namespace

Authority::Authority(std::map<std::string, std::vector<Grant>, std::less<>> allowed) : allowed_(std::move(allowed)) {}

// Built on the first call, which C++ makes thread-safe for a local static; later calls return the
// same object.
const Authority& Authority::Packaged() {
  static const Authority authority(PackagedTable());
  return authority;
}

// Counts records, not names, so for the packaged table the result is five above CommandCount.
std::size_t Authority::GrantCount() const {
  std::size_t n = 0;
  for (const auto& [name, grants] : allowed_) n += grants.size();
  return n;
}

// The map's std::less<> allows a search by string_view without building a string. The returned
// pointer refers into the map, so it must not outlive this Authority.
const std::vector<Grant>* Authority::Find(std::string_view command) const {
  auto it = allowed_.find(command);
  return it == allowed_.end() ? nullptr : &it->second;
}

// substr clamps to the text's length, so a name shorter than seven characters simply compares
// unequal.
bool IsPluginCommand(std::string_view command) { return command.substr(0, 7) == "plugin:"; }

bool GlobMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // After a mismatch the latest star takes one more character and matching resumes just past
      // it. With "ma*n" against "main" the star first takes nothing, "i" fails against "n", mark
      // goes from 2 to 3, and "n" then matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over after trailing stars means the text ended too early, as with "main?"
  // against "main".
  return p == pattern.size();
}

std::optional<std::string> Authority::Check(std::string_view command, std::string_view window_label,
                                            bool local_origin) const {
  if (!IsPluginCommand(command)) return std::nullopt;
  if (const std::vector<Grant>* grants = Find(command)) {
    for (const Grant& grant : *grants) {
      // Origin and window must both fit within the same grant; a match on one in each of two
      // grants is not enough.
      if (grant.local != local_origin) continue;
      for (const std::string& pattern : grant.windows) {
        if (GlobMatch(pattern, window_label)) return std::nullopt;
      }
    }
  }
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace brisel::shell
