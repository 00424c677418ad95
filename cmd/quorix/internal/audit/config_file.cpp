// Reading a client's configuration file. Some of these files are large (Claude Code keeps its whole
// project history in one), while discovery needs only a few top-level members. So the text is
// checked in one streaming pass that remembers where those members lie, and only they are decoded;
// nothing else is materialised. The check is the JSON reader's own, so syntax errors read the same.
#include <unordered_map>
#include <utility>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/audit/json_scan.hpp"
#include "pkg/encoding/json_syntax.hpp"
#include "pkg/encoding/utf8.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::audit {

namespace errors = brisel::errors;
namespace syntax = brisel::json::syntax;
namespace utf8 = brisel::encoding::utf8;

namespace jsonscan {

namespace {

// The peers' nesting limit. The reader stops earlier because its values recurse; this pass keeps
// no tree.
constexpr std::size_t kMaxDepth = 10000;

std::optional<std::string_view>* slotFor(TopLevelMembers& members, std::string_view name) {
  if (name == "mcpServers") return &members.mcpServers;
  if (name == "servers") return &members.servers;
  if (name == "context_servers") return &members.contextServers;
  return nullptr;
}

}  // namespace

// The checker's hooks: note the first byte of the document and the text of each wanted top-level
// member, the last one given winning.
struct Scanner::Finder {
  Scanner& scanner;
  std::optional<std::string_view>* pending = nullptr;  // slot of the top-level member being read
  std::size_t valueStart = 0;

  void Value(std::size_t depth, std::size_t at) {
    if (depth == 0) scanner.top_ = scanner.s_[at];
    if (depth == 1) valueStart = at;
  }

  void ValueEnd(std::size_t depth, std::size_t end) {
    if (pending != nullptr && depth == 1) {
      *pending = scanner.s_.substr(valueStart, end - valueStart);
      pending = nullptr;
    }
  }

  void Key(std::size_t depth, std::string_view raw, bool plain) {
    if (depth != 1 || scanner.top_ != '{') return;
    if (plain) {
      pending = slotFor(scanner.members_, raw.substr(1, raw.size() - 2));
    } else {
      pending = slotFor(scanner.members_, DecodeString(raw));
    }
  }
};

bool Scanner::Run() {
  syntax::Checker<Finder> checker(s_, kMaxDepth, Finder{*this});
  if (checker.Run()) return true;
  error_ = checker.message();
  return false;
}

std::string DecodeString(std::string_view raw) {
  // raw includes both quotes.
  std::string out;
  const std::string_view s = raw.substr(1, raw.size() - 2);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t r = static_cast<char32_t>(syntax::Hex4(s, i));
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate joins a following low one; anything else is U+FFFD and the next
            // escape is read on its own.
            const int low = r < 0xDC00 ? syntax::LowSurrogateAt(s, i) : -1;
            if (low >= 0) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          utf8::AppendRune(out, r);
          break;
        }
        default: out.push_back(e); break;  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    i += utf8::AppendSanitized(out, s, i);
  }
  return out;
}

void Cursor::ws() {
  while (i < s.size() && syntax::IsSpace(s[i])) ++i;
}

std::string_view Cursor::stringRaw() {
  const std::size_t start = i;
  ++i;
  for (;;) {
    while (s[i] != '"' && s[i] != '\\') ++i;
    if (s[i] == '"') {
      ++i;
      return s.substr(start, i - start);
    }
    i += s[i] == '\\' ? 2 : 1;
  }
}

std::string_view Cursor::value() {
  const std::size_t start = i;
  const char c = s[i];
  if (c == '"') return stringRaw();
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (;;) {
      const char d = s[i];
      if (d == '"') {
        stringRaw();
        continue;
      }
      ++i;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return s.substr(start, i - start);
      }
    }
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !syntax::IsSpace(s[i])) ++i;
  return s.substr(start, i - start);
}

std::vector<std::pair<std::string, std::string_view>> Members(std::string_view objectText) {
  std::vector<std::pair<std::string, std::string_view>> out;
  std::unordered_map<std::string, std::size_t> seen;
  Cursor cur{objectText, 0};
  ++cur.i;  // {
  cur.ws();
  if (cur.s[cur.i] == '}') return out;
  for (;;) {
    cur.ws();
    std::string name = DecodeString(cur.stringRaw());
    cur.ws();
    ++cur.i;  // :
    cur.ws();
    const std::string_view v = cur.value();
    // A name given twice keeps its last value, in the place of its first.
    auto [it, fresh] = seen.try_emplace(name, out.size());
    if (fresh) {
      out.emplace_back(std::move(name), v);
    } else {
      out[it->second].second = v;
    }
    cur.ws();
    if (cur.s[cur.i] == ',') {
      ++cur.i;
      continue;
    }
    return out;
  }
}

std::vector<std::string_view> Elements(std::string_view arrayText) {
  std::vector<std::string_view> out;
  Cursor cur{arrayText, 0};
  ++cur.i;  // [
  cur.ws();
  if (cur.s[cur.i] == ']') return out;
  for (;;) {
    cur.ws();
    out.push_back(cur.value());
    cur.ws();
    if (cur.s[cur.i] == ',') {
      ++cur.i;
      continue;
    }
    return out;
  }
}

}  // namespace jsonscan

// ---- Server entries ----

namespace {

bool isText(std::string_view v) { return !v.empty() && v.front() == '"'; }

bool isWebURL(std::string_view s) { return s.rfind("https://", 0) == 0 || s.rfind("http://", 0) == 0; }

// The first web URL among the entry's "args", else the command.
std::string extractURLFromArgs(std::optional<std::string_view> args, std::string command) {
  if (args && !args->empty() && args->front() == '[') {
    for (std::string_view item : jsonscan::Elements(*args)) {
      if (!isText(item)) continue;
      std::string text = jsonscan::DecodeString(item);
      if (isWebURL(text)) return text;
    }
  }
  return command;
}

DiscoveredServer serverFromEntry(std::string name, std::string_view entryText) {
  std::optional<std::string_view> url, serverUrl, command, type, args;
  for (const auto& [key, value] : jsonscan::Members(entryText)) {
    if (key == "url") url = value;
    else if (key == "serverUrl") serverUrl = value;
    else if (key == "command") command = value;
    else if (key == "type") type = value;
    else if (key == "args") args = value;
  }
  DiscoveredServer s;
  s.Name = std::move(name);
  s.Transport = "unknown";
  if (url && isText(*url)) {
    s.Endpoint = jsonscan::DecodeString(*url);
  } else if (serverUrl && isText(*serverUrl)) {
    s.Endpoint = jsonscan::DecodeString(*serverUrl);
  } else if (command && isText(*command)) {
    s.Transport = "stdio";
    s.Endpoint = extractURLFromArgs(args, jsonscan::DecodeString(*command));
  }
  if (s.Transport == "unknown") {
    if (type && isText(*type)) {
      s.Transport = jsonscan::DecodeString(*type);
    } else if (!s.Endpoint.empty()) {
      s.Transport = "http";
    }
  }
  return s;
}

std::optional<std::vector<DiscoveredServer>> entriesOf(const std::optional<std::string_view>& member) {
  if (!member || member->empty()) return std::nullopt;
  if (member->front() == 'n') return std::vector<DiscoveredServer>{};  // null: an empty object
  if (member->front() != '{') return std::nullopt;
  return parseServerEntries(*member);
}

const char* kindOf(char first) {
  switch (first) {
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

}  // namespace

std::vector<DiscoveredServer> parseServerEntries(std::string_view objectText) {
  std::vector<DiscoveredServer> out;
  for (auto& [name, value] : jsonscan::Members(objectText)) {
    if (value.front() != '{') continue;
    out.push_back(serverFromEntry(std::move(name), value));
  }
  return out;
}

std::optional<std::vector<DiscoveredServer>> parseMCPServersKey(const TopLevelMembers& m) { return entriesOf(m.mcpServers); }
std::optional<std::vector<DiscoveredServer>> parseServersKey(const TopLevelMembers& m) { return entriesOf(m.servers); }
std::optional<std::vector<DiscoveredServer>> parseContextServersKey(const TopLevelMembers& m) {
  return entriesOf(m.contextServers);
}

Result<std::vector<DiscoveredServer>> parseConfigText(std::string_view text) {
  jsonscan::Scanner scanner(text);
  if (!scanner.Run()) return errors::Wrap(errors::Plain(scanner.error()), "parsing config JSON");
  if (scanner.top() == 'n') return std::vector<DiscoveredServer>{};  // null decodes as an empty object
  if (scanner.top() != '{') {
    return errors::Wrap(errors::Plain(std::string("json: cannot unmarshal ") + kindOf(scanner.top()) +
                                      " into Go value of type map[string]json.RawMessage"),
                        "parsing config JSON");
  }
  const TopLevelMembers& members = scanner.members();
  for (auto parse : {parseMCPServersKey, parseServersKey, parseContextServersKey}) {
    auto servers = parse(members);
    if (servers && !servers->empty()) return std::move(*servers);
  }
  return std::vector<DiscoveredServer>{};
}

Result<std::vector<DiscoveredServer>> ParseConfigFile(const std::string& path) {
  auto data = brisel::osx::ReadFile(path);
  if (!data) return errors::Wrap(data.err(), "reading config file");
  return parseConfigText(*data);
}

}  // namespace quorix::audit
