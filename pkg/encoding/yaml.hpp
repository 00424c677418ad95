// YAML for the agent's small settings-style files: a hand-written emitter for flat mappings whose
// quoting follows the peers' emitter, and field readers over yaml-cpp nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/status.hpp"
#include "pkg/encoding/timefmt.hpp"

namespace YAML {
class Node;
}

namespace brisel::yaml {

using encoding::Status;

// ---- Writing ----

// How `s` is written as the value of a key that starts at column `indent`:
// - "" for the empty text;
// - double quotes when the plain text would read back as something else (null, a boolean including
//   y/n/yes/no/on/off in any case, an integer or float in any YAML notation, 1:20, a timestamp),
//   or when it holds characters that need escapes (controls, tabs, non-printables);
// - single quotes when a plain scalar is impossible (": " or " #" inside, a leading indicator
//   -?:,[]{}#&*!|>'"%@ or backquote, a trailing ":", a leading or trailing blank);
// - a literal block ("|-" and friends, content indented four blanks under the key) for text with
//   line feeds; when that cannot hold the text, double quotes;
// - plain otherwise.
// Invalid UTF-8 bytes are written as U+FFFD. No trailing line feed.
std::string Scalar(std::string_view s, int indent = 0);

// Builds a flat block mapping, one "key: value" line per call, in call order.
class Emitter {
 public:
  Emitter& Key(std::string_view key, std::string_view text);
  Emitter& KeyInt(std::string_view key, std::int64_t value);
  Emitter& KeyBool(std::string_view key, bool value);
  // A time as a plain RFC 3339 timestamp with the fraction trimmed.
  Emitter& KeyTime(std::string_view key, const timefmt::Time& t);
  // "key:" and one "    - item" line per item; "key: []" when there are none. Items with line
  // feeds are double-quoted.
  Emitter& KeyList(std::string_view key, const std::vector<std::string>& items);

  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// ---- Plain scalars ----

// What a plain (unquoted) scalar reads as.
enum class Kind { Null, Bool, Int, Float, Timestamp, String, Merge };
Kind Resolve(std::string_view plain);
// A plain timestamp: 2006-1-2, 2006-1-2T15:4:5[.frac](Z|±hh:mm) (also with "t"), or
// 2006-1-2 15:4:5[.frac] in UTC.
std::optional<timefmt::Time> ParseTimestamp(std::string_view plain);
// A plain integer: decimal, 0x, 0o, 0b or a leading 0 for octal, optional sign, "_" ignored.
std::optional<std::int64_t> ParseInt(std::string_view plain);

// ---- Reading (yaml-cpp) ----

// Parses the first document of `text` into `out` and refuses duplicate keys in any mapping and any
// alias (the files read here never need one, and nested aliases expand exponentially).
// Messages: "yaml: line 3: mapping key \"proxy_port\" already defined at line 1",
// "yaml: line 2: end of map not found", "yaml: line 4: aliases are not allowed in this file".
Status Load(std::string_view text, YAML::Node& out);
// True for a plain scalar (yaml-cpp tag "?") and for null; false for a quoted or block scalar.
bool IsPlain(const YAML::Node& node);
Status CheckDuplicateKeys(const YAML::Node& node);

// Field readers over a mapping node, with the peers' rules:
// - a missing key, or a null value (empty, ~, null), leaves `out` as it was; a list is cleared;
// - a string field takes any scalar's text; an integer field only a plain integer (a quoted
//   "7777" is refused, as are floats); a time field a timestamp, or RFC 3339 text when quoted;
// - `map` being null reads nothing; any other non-mapping is an error.
Status GetString(const YAML::Node& map, std::string_view key, std::string& out);
Status GetInt64(const YAML::Node& map, std::string_view key, std::int64_t& out);
Status GetInt(const YAML::Node& map, std::string_view key, int& out);
Status GetStringList(const YAML::Node& map, std::string_view key, std::vector<std::string>& out);
Status GetTime(const YAML::Node& map, std::string_view key, timefmt::Time& out);

}  // namespace brisel::yaml
