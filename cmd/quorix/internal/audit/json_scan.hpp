// The streaming JSON pass behind ParseConfigFile (internal to the package, visible to its tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quorix/internal/audit/audit.hpp"

namespace quorix::audit::jsonscan {

// Checks a whole document's syntax (the JSON reader's checker, with deeper nesting allowed) and
// notes where the top-level members "mcpServers", "servers" and "context_servers" lie; a member
// given twice keeps its last value, as decoding would.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // False on a syntax error; error() then holds the message.
  bool Run();
  const std::string& error() const { return error_; }
  // First byte of the top-level value: '{', '[', '"', 't', 'f', 'n', or a number's first byte.
  char top() const { return top_; }
  const TopLevelMembers& members() const { return members_; }

 private:
  struct Finder;

  std::string_view s_;
  char top_ = 0;
  TopLevelMembers members_;
  std::string error_;
};

// A string literal's value (raw text with its quotes): escapes resolved, invalid UTF-8 bytes and
// unpaired surrogates as U+FFFD.
std::string DecodeString(std::string_view raw);

// Walks text that has already been checked.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  void ws();
  std::string_view stringRaw();
  std::string_view value();
};

// Members of a checked object's text, names decoded; a name given twice keeps its last value.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view objectText);
// Elements of a checked array's text.
std::vector<std::string_view> Elements(std::string_view arrayText);

}  // namespace quorix::audit::jsonscan
