// Reading a client's configuration file. Some of these files are large (Claude Code keeps its whole
// project history in one), while discovery needs only a few top-level members. So the text is
// checked in one streaming pass that remembers where those members lie, and only they are decoded;
// nothing else is materialised. Syntax errors are worded exactly as the JSON reader words them.
#include <array>
#include <cstdio>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/audit/json_scan.hpp"
#include "pkg/encoding/utf8.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::audit {

namespace errors = brisel::errors;
namespace utf8 = brisel::encoding::utf8;

namespace {

constexpr std::size_t kMaxDepth = 10000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast run inside a string: the quote, a backslash, control and non-ASCII bytes.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return t;
}();

// A byte as the reader's messages show it: 'x', '\n', '\x01', '\u0080', or the Latin-1 letter.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  char buf[8];
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c >= 0x20 && c < 0x7f) {
        s.push_back(static_cast<char>(c));
      } else if (c < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        s += buf;
      } else if (c < 0xA1 || c == 0xAD) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        s += buf;
      } else {
        utf8::AppendRune(s, c);
      }
  }
  s += "'";
  return s;
}

}  // namespace

namespace jsonscan {

// ---- The checking pass ----

bool Scanner::Run() {
  stack_.clear();
  bool wantValue = true;
  std::optional<std::string_view>* pending = nullptr;  // slot of the top-level member being read
  std::size_t valueStart = 0;
  const auto finishMember = [&] {
    if (pending != nullptr && stack_.size() == 1) {
      *pending = s_.substr(valueStart, i_ - valueStart);
      pending = nullptr;
    }
  };
  for (;;) {
    skipSpace();
    if (wantValue) {
      if (i_ == n_) return eof();
      const char c = s_[i_];
      if (stack_.empty()) top_ = c;
      if (stack_.size() == 1) valueStart = i_;
      if (c == '{' || c == '[') {
        stack_.push_back(c);
        if (stack_.size() > kMaxDepth) return fail(i_, "exceeded max depth");
        ++i_;
        skipSpace();
        if (i_ == n_) return eof();
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          stack_.pop_back();
          ++i_;
          finishMember();
          wantValue = false;
        } else if (c == '{') {
          if (!key(pending)) return false;
        }
        continue;
      }
      if (!scalar()) return false;
      finishMember();
      wantValue = false;
      continue;
    }
    if (stack_.empty()) return i_ == n_ || fail(i_, "after top-level value");
    if (i_ == n_) return eof();
    const char c = s_[i_];
    if (stack_.back() == '{') {
      if (c == '}') {
        stack_.pop_back();
        ++i_;
        finishMember();
        continue;
      }
      if (c != ',') return fail(i_, "after object key:value pair");
      ++i_;
      skipSpace();
      if (i_ == n_) return eof();
      if (!key(pending)) return false;
      wantValue = true;
      continue;
    }
    if (c == ']') {
      stack_.pop_back();
      ++i_;
      finishMember();
      continue;
    }
    if (c != ',') return fail(i_, "after array element");
    ++i_;
    wantValue = true;
  }
}

bool Scanner::fail(std::size_t at, const std::string& context) {
  const unsigned char c = at < n_ ? static_cast<unsigned char>(s_[at]) : ' ';
  error_ = "invalid character " + quoteChar(c) + " " + context;
  return false;
}

bool Scanner::eof() {
  error_ = "unexpected end of JSON input";
  return false;
}

void Scanner::skipSpace() {
  while (i_ < n_ && isSpace(s_[i_])) ++i_;
}

bool Scanner::key(std::optional<std::string_view>*& pending) {
  if (s_[i_] != '"') return fail(i_, "looking for beginning of object key string");
  const std::size_t start = i_;
  plain_ = true;
  if (!string()) return false;
  if (stack_.size() == 1 && top_ == '{') {
    const std::string_view raw = s_.substr(start, i_ - start);
    std::string decoded;
    std::string_view name;
    if (plain_) {
      name = raw.substr(1, raw.size() - 2);
    } else {
      decoded = DecodeString(raw);
      name = decoded;
    }
    pending = slotFor(name);
  }
  skipSpace();
  if (i_ == n_) return eof();
  if (s_[i_] != ':') return fail(i_, "after object key");
  ++i_;
  return true;
}

std::optional<std::string_view>* Scanner::slotFor(std::string_view name) {
  if (name == "mcpServers") return &members_.mcpServers;
  if (name == "servers") return &members_.servers;
  if (name == "context_servers") return &members_.contextServers;
  return nullptr;
}

bool Scanner::scalar() {
  const char c = s_[i_];
  if (c == '"') return string();
  if (c == '-' || isDigit(c)) return number();
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  return fail(i_, "looking for beginning of value");
}

bool Scanner::literal(std::string_view word) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i_ + k == n_ || s_[i_ + k] != word[k]) {
      return fail(i_ + k, "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
  }
  i_ += word.size();
  return true;
}

bool Scanner::number() {
  const auto digits = [&] {
    while (i_ < n_ && isDigit(s_[i_])) ++i_;
  };
  if (s_[i_] == '-') {
    ++i_;
    if (i_ == n_ || !isDigit(s_[i_])) return fail(i_, "in numeric literal");
  }
  if (s_[i_] == '0') {
    ++i_;
  } else {
    digits();
  }
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    if (i_ == n_ || !isDigit(s_[i_])) return fail(i_, "after decimal point in numeric literal");
    digits();
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ == n_ || !isDigit(s_[i_])) return fail(i_, "in exponent of numeric literal");
    digits();
  }
  return true;
}

// Index of the first byte at or after `i` that ends a plain run inside a string (see kStringStop).
static std::size_t skipPlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 also catches every byte from 0x80 up.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

bool Scanner::string() {
  ++i_;  // opening quote
  const char* const p = s_.data();
  for (;;) {
    i_ = skipPlain(p, i_, n_);
    if (i_ == n_) return eof();
    const auto c = static_cast<unsigned char>(p[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    plain_ = false;
    if (c == '\\') {
      ++i_;
      if (i_ == n_) return fail(i_, "in string escape code");
      switch (p[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          continue;
        case 'u':
          break;
        default:
          return fail(i_, "in string escape code");
      }
      ++i_;
      for (std::size_t k = 0; k < 4; ++k) {
        if (i_ + k == n_ || hexValue(p[i_ + k]) < 0) return fail(i_ + k, "in \\u hexadecimal character escape");
      }
      i_ += 4;
      continue;
    }
    if (c < 0x20) return fail(i_, "in string literal");
    const utf8::Decoded d = utf8::Decode(s_, i_);
    i_ += d.width == 0 ? 1 : d.width;
  }
}

// ---- Decoding inside text already checked ----

namespace {

int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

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
          char32_t r = static_cast<char32_t>(hex4(s, i));
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate joins a following low one; anything else is U+FFFD and the next
            // escape is read on its own.
            const int low = r < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
            if (low >= 0xDC00 && low < 0xE000) {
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
    const utf8::Decoded d = utf8::Decode(s, i);
    if (d.width == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, d.width));
      i += d.width;
    }
  }
  return out;
}

void Cursor::ws() {
  while (i < s.size() && isSpace(s[i])) ++i;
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
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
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
