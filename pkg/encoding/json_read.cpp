/*
 * Turns JSON text into nlohmann trees or Values and reads typed fields out of such trees.
 * ParseNlohmann lets the syntax checker judge the text first, passes documents with bad Unicode
 * through Rewrite, and only then calls nlohmann; Parse adds the conversion by FromNlohmann. The
 * Get functions share Lookup, which folds missing and null into a null pointer, and Mismatch,
 * which words the errors. They store into the output only after the value has passed its checks,
 * so an error leaves the old value in place. QuoteChar stands apart and renders one byte as a
 * quoted character.
 */
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/encoding/json.hpp"
#include "pkg/encoding/json_syntax.hpp"
#include "pkg/encoding/utf8.hpp"
#include "pkg/text/text.hpp"

namespace brisel::json {
namespace {

namespace utf8 = encoding::utf8;
using syntax::IsDigit;

// Deeper documents are refused: converting, writing and destroying a Value recurse once per level,
// and real documents stay far below this.
constexpr std::size_t kMaxDepth = 1000;

// A copy of a syntactically valid document whose strings hold U+FFFD in place of invalid UTF-8
// bytes and unpaired surrogate escapes.
std::string Rewrite(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back('"');
      ++i;
    } else if (c == '\\' && s[i + 1] == 'u') {
      // Reading the character after the backslash and the hex digits without a length check relies
      // on the text being syntactically valid: each escape is then complete and its string closed.
      const int code = syntax::Hex4(s, i + 2);
      if (code >= 0xD800 && code < 0xDC00) {
        if (syntax::LowSurrogateAt(s, i + 6) >= 0) {
          out.append(s.substr(i, 12));
          i += 12;
          continue;
        }
        out.append("\\ufffd");
      } else if (code >= 0xDC00 && code < 0xE000) {
        out.append("\\ufffd");
      } else {
        out.append(s.substr(i, 6));
      }
      i += 6;
    } else if (c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      i += utf8::AppendSanitized(out, s, i);
    }
  }
  return out;
}

// The number nlohmann could not hold, from its message "... parsing '<number>'".
std::string OverflowMessage(const std::string& what) {
  // For a message ending in parsing '1e400' this yields 1e400. The copy stops at the closing quote
  // or after 40 characters, so a very long number does not fill the message.
  std::string number;
  const auto open = what.rfind(" '");
  if (open != std::string::npos) {
    for (std::size_t k = open + 2; k < what.size() && number.size() < 40; ++k) {
      const char c = what[k];
      if (!(IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      number.push_back(c);
    }
  }
  return "json: cannot unmarshal number " + number + " into Go value of type float64";
}

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

Status Mismatch(const nlohmann::json& v, std::string_view key, std::string_view type, std::string_view why = {}) {
  std::string m = "json: cannot unmarshal ";
  m += KindName(v);
  m += " into field \"";
  m += key;
  m += "\" of type ";
  m += type;
  if (!why.empty()) {
    m += ": ";
    m += why;
  }
  return Status::Error(std::move(m));
}

// Finds the field's value; nullptr when there is nothing to read (missing or null).
Status Lookup(const nlohmann::json& obj, std::string_view key, const nlohmann::json*& value) {
  // After an ok status callers test value alone, so it must be null on every path that found
  // nothing.
  value = nullptr;
  if (obj.is_null()) return {};
  if (!obj.is_object()) {
    return Status::Error(std::string("json: cannot unmarshal ") + KindName(obj) + " into object");
  }
  value = FindField(obj, key);
  if (value != nullptr && value->is_null()) value = nullptr;
  return {};
}

template <class Int>
Status GetInteger(const nlohmann::json& obj, std::string_view key, Int& out, std::string_view type) {
  const nlohmann::json* v = nullptr;
  Status st = Lookup(obj, key, v);
  if (!st.ok() || v == nullptr) return st;
  // 3.0 is held as a float, and so is an integer too big for 64 bits, which nlohmann parses as a
  // double; both get this message rather than "out of range".
  if (v->is_number_float()) return Mismatch(*v, key, type, "not an integer");
  if (!v->is_number_integer()) return Mismatch(*v, key, type);
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
  // forms. Comparing unsigned values keeps a number above the int64 range from turning negative.
  // For a 32-bit int, 3000000000 exceeds 2147483647 and is refused.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return Mismatch(*v, key, type, "out of range");
    out = static_cast<Int>(u);
    return {};
  }
  const auto i = v->get<std::int64_t>();
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
    return Mismatch(*v, key, type, "out of range");
  }
  out = static_cast<Int>(i);
  return {};
}

}  // namespace

bool ParseNlohmann(std::string_view text, nlohmann::json& out, ParseError* error) {
  syntax::Checker checker(text, kMaxDepth);
  if (!checker.Run()) {
    if (error != nullptr) *error = ParseError{checker.message(), checker.offset()};
    return false;
  }
  // nlohmann refuses invalid UTF-8 and unpaired surrogates, which the peers read as U+FFFD.
  std::string rewritten;
  if (checker.has_invalid_text()) {
    // text now views rewritten, which is declared outside this block so that it lives until the
    // parse is over.
    rewritten = Rewrite(text);
    text = rewritten;
  }
  try {
    // A number beyond the double range, such as 1e400, is valid syntax but throws out_of_range
    // here. out is assigned only when parse returns, so a failure leaves it unchanged.
    out = nlohmann::json::parse(text.begin(), text.end());
    return true;
  } catch (const nlohmann::json::out_of_range& e) {
    if (error != nullptr) *error = ParseError{OverflowMessage(e.what()), 0};
  } catch (const nlohmann::json::parse_error& e) {
    // The checker accepted the text, so this is not expected; keep the input out of the message.
    if (error != nullptr) *error = ParseError{"invalid JSON at offset " + std::to_string(e.byte), e.byte};
  } catch (const nlohmann::json::exception&) {
    if (error != nullptr) *error = ParseError{"invalid JSON", 0};
  }
  return false;
}

Value FromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // Int 1 and Uint 1 compare unequal, so values that fit are brought to Int: 5 becomes Int 5,
      // while 9223372036854775808 stays Uint.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& item : j) a.push_back(FromNlohmann(item));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps object keys unique and sorted, so Add is safe.
      Object o = Object::Map();
      o.reserve(j.size());
      for (const auto& [k, v] : j.items()) o.Add(k, FromNlohmann(v));
      return Value(std::move(o));
    }
    default:
      return Value();
  }
}

std::optional<Value> Parse(std::string_view text, ParseError* error) {
  nlohmann::json j;
  if (!ParseNlohmann(text, j, error)) return std::nullopt;
  return FromNlohmann(j);
}

const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // Keys come in byte order, so when several differ only in case the first wins: for the key port,
  // PORT is taken before Port.
  for (auto f = obj.begin(); f != obj.end(); ++f) {
    if (text::EqualFoldASCII(f.key(), key)) return &*f;
  }
  return nullptr;
}

Status GetString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = nullptr;
  Status st = Lookup(obj, key, v);
  if (!st.ok() || v == nullptr) return st;
  if (!v->is_string()) return Mismatch(*v, key, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Status GetInt64(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  return GetInteger(obj, key, out, "int64");
}

Status GetInt(const nlohmann::json& obj, std::string_view key, int& out) { return GetInteger(obj, key, out, "int"); }

Status GetBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = nullptr;
  Status st = Lookup(obj, key, v);
  if (!st.ok() || v == nullptr) return st;
  if (!v->is_boolean()) return Mismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status GetDouble(const nlohmann::json& obj, std::string_view key, double& out) {
  const nlohmann::json* v = nullptr;
  Status st = Lookup(obj, key, v);
  if (!st.ok() || v == nullptr) return st;
  // Integers pass as well: 3 reads as 3.0, and one beyond 2^53 may be rounded.
  if (!v->is_number()) return Mismatch(*v, key, "float64");
  out = v->get<double>();
  return {};
}

Status GetStringList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  // This must come before Lookup, which makes null look like a missing key and would leave the old
  // list in place.
  if (obj.is_object()) {
    // null clears a list: it is a nil list.
    const nlohmann::json* f = FindField(obj, key);
    if (f != nullptr && f->is_null()) {
      out.clear();
      return {};
    }
  }
  const nlohmann::json* v = nullptr;
  Status st = Lookup(obj, key, v);
  if (!st.ok() || v == nullptr) return st;
  if (!v->is_array()) return Mismatch(*v, key, "[]string");
  // Collected apart so that a bad item halfway leaves out untouched; on success the old list is
  // replaced, not extended.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null item becomes an empty string, so the other items keep their positions.
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      return Mismatch(item, key, "[]string");
    }
  }
  out = std::move(items);
  return {};
}

Status GetTime(const nlohmann::json& obj, std::string_view key, timefmt::Time& out) {
  const nlohmann::json* v = nullptr;
  Status st = Lookup(obj, key, v);
  if (!st.ok() || v == nullptr) return st;
  if (!v->is_string()) return Mismatch(*v, key, "time");
  auto t = timefmt::Parse(v->get_ref<const std::string&>());
  if (!t) return Mismatch(*v, key, "time", "not an RFC 3339 time");
  out = *t;
  return {};
}

}  // namespace brisel::json

namespace brisel::json::syntax {

std::string QuoteChar(unsigned char c) {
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
        encoding::utf8::AppendRune(s, c);
      }
  }
  s += "'";
  return s;
}

}  // namespace brisel::json::syntax
