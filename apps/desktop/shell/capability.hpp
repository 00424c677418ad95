#pragma once
// Which framework and plug-in commands the page may call, resolved when the program is built.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::shell {

struct Grant {
  bool local = true;                 // the program's own pages; no remote origin is granted
  std::vector<std::string> windows;  // glob patterns of window labels
  std::vector<std::string> webviews;
};

class Authority {
 public:
  explicit Authority(std::map<std::string, std::vector<Grant>, std::less<>> allowed);

  // The page's one capability: window "main", local pages only.
  static const Authority& Packaged();

  std::size_t CommandCount() const { return allowed_.size(); }
  std::size_t GrantCount() const;
  const std::vector<Grant>* Find(std::string_view command) const;

  // Empty when the call may go on; otherwise the refusal text. Commands without the "plugin:"
  // prefix are the program's own and are never tested.
  std::optional<std::string> Check(std::string_view command, std::string_view window_label, bool local_origin) const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
};

bool IsPluginCommand(std::string_view command);

// Shell-style glob with '*' and '?'.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace brisel::shell
