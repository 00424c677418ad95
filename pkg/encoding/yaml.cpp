/*
 * Writes flat "key: value" YAML text and reads fields back out of yaml-cpp nodes. On the way out,
 * keys and text values go through AppendScalar, which repairs the UTF-8, asks Resolve whether the
 * bare text would read as another type, runs Analyze for layout limits and then picks a quoting
 * style. On the way in, Load refuses aliases before it builds a node tree and repeated keys after,
 * and the field readers locate a key with Lookup before converting its value. Both directions
 * depend on Resolve, so a change in what it accepts alters what gets quoted as well as what
 * integer fields take. Failures come back as a Status, and the field readers then leave the
 * caller's value as it was.
 */
#include "pkg/encoding/yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "pkg/encoding/utf8.hpp"

namespace brisel::yaml {
namespace {

namespace utf8 = encoding::utf8;

// Used for list items, for literal block content and, as a single character, for the block's
// indentation indicator, so it has to stay between 1 and 9.
constexpr int kIndent = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes a code point, not a byte: 0x85 inside a multi-byte sequence is no break, so callers decode
// first.
bool IsBreak(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// What the peers' emitter can show unescaped.
bool IsPrintable(char32_t c) {
  // Line feed counts as printable but tab and CR do not, and anything above U+FFFF is left out, so
  // such characters end up as \U escapes. LS and PS pass this test, which is why callers check for
  // breaks separately.
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}

// Lowers only `a`, and only ASCII letters; `b` must already be lower case or an upper-case letter
// in it can never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// YAML 1.1 booleans, which older readers still take as booleans when plain.
bool IsOldBool(std::string_view s) {
  for (const char* w : {"y", "yes", "n", "no", "on", "off", "true", "false"}) {
    if (EqualFold(s, w)) return true;
  }
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$ : YAML 1.1 sexagesimal numbers (1:20).
bool IsBase60(std::string_view s) {
  // Scans once without backing up. That is enough because a group must be followed by ':', '.' or
  // the end.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // Two digits are taken only when the first is 0 to 5. In "1:75" the group takes just the 7,
    // the 5 is left over and the final length check refuses the text; "1:20" is consumed whole.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && IsDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && IsDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// ParseMagnitude and LooksLikeFloat do not accept '_', so their callers strip it first: "1_000"
// becomes "1000".
std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// 99 lies above the bases in use, so the single test `d >= base` refuses foreign characters as
// well as digits too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Integer syntax with base prefixes; the magnitude must fit in 64 bits.
bool ParseMagnitude(std::string_view s, bool& negative, std::uint64_t& magnitude) {
  // Sign and magnitude are returned apart so that the full unsigned range can be checked here and
  // the signed limits by ParseInt. `magnitude` is set only on success, while `negative` may change
  // on failure too.
  negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  // Needs a character after the 0, so a lone "0" stays decimal zero. "010" is octal and gives 8;
  // "08" fails on the 8, and Resolve then classes it as a float.
  if (i + 1 < s.size() && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;  // a leading 0 means octal
      i += 1;
    }
  }
  if (i >= s.size()) return false;  // a sign or prefix without digits
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i]);
    if (d >= base) return false;
    // Checks before multiplying, since unsigned overflow would wrap unnoticed. With base 10 and v
    // = 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; with 6
    // the limit drops to 1844674407370955160 and the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      return false;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  magnitude = v;
  return true;
}

// Answers for syntax, not for range: 0x followed by seventeen F digits is still an integer here
// although ParseInt cannot return it. A decimal too long for 64 bits returns false and is classed
// as a float by Resolve.
bool LooksLikeInt(std::string_view plain) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (ParseMagnitude(plain, negative, magnitude)) return true;
  // Too large for 64 bits but still an integer to a reader: [-+]?[0-9]+ is covered by the float
  // pattern; hexadecimal, octal and binary are covered here.
  std::size_t i = 0;
  if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
  // The prefix takes two characters, so at least three are needed for one digit to follow it. This
  // also keeps the read of plain[i + 1] in range.
  if (plain.size() - i < 3 || plain[i] != '0') return false;
  const char p = plain[i + 1];
  const int base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 0;
  if (base == 0) return false;
  for (std::size_t k = i + 2; k < plain.size(); ++k) {
    if (DigitValue(plain[k]) >= base) return false;
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool LooksLikeFloat(std::string_view s) {
  // Digits are counted on each side of the point because one side may be empty but not both: "1."
  // and ".5" pass, "." does not. An exponent mark needs at least one digit after it, so "1e"
  // fails.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
    if (int_digits == 0 && frac == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// One or two digits, as the peers' date layouts read them.
bool Num12(std::string_view s, std::size_t& i, int& out) {
  // Advances `i` past what it read, so the caller continues at the separator. It checks no range:
  // "99" is accepted here and has to be refused by the caller.
  if (i >= s.size() || !IsDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

// Reads exactly two digits at a fixed place and, unlike Num12, leaves the position to the caller.
bool Num2(std::string_view s, std::size_t i, int& out) {
  if (i + 2 > s.size() || !IsDigit(s[i]) || !IsDigit(s[i + 1])) return false;
  out = (s[i] - '0') * 10 + (s[i + 1] - '0');
  return true;
}

// The three style flags start out permitted and Analyze only withdraws them. AppendScalar must
// look at odd_breaks before the others.
struct Analysis {
  bool plain = true;   // may be written plain in block context
  bool single = true;  // may be single-quoted
  bool block = true;   // may be a literal block
  bool odd_breaks = false;  // CR, NEL, LS or PS: only escapes keep these intact across readers
};

// Walks the text once, noting where blanks, breaks and indicators stand, then turns those notes
// into the permitted styles. The text must be valid UTF-8: Decode reports width 0 for a bad byte,
// and the loop would then never advance. AppendScalar sanitizes beforehand for this reason.
Analysis Analyze(std::string_view s) {
  bool block_indicators = false, line_breaks = false, special = false, tabs = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool previous_space = false, previous_break = false, preceded_by_whitespace = true;
  Analysis a;

  // At the start of a line these three characters can be read as a document boundary, so text
  // opening with them is not left plain.
  if (s.size() >= 3 && (s.substr(0, 3) == "---" || s.substr(0, 3) == "...")) block_indicators = true;
  // The end of the text counts as blank, which is how a trailing ':' as in "a:" is caught just
  // like the one in "a: b".
  const auto blankz_at = [&](std::size_t j) {
    if (j >= s.size()) return true;
    const char c = s[j];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') return true;
    const utf8::Decoded d = utf8::Decode(s, j);
    return IsBreak(d.rune);
  };

  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    const char32_t c = d.rune;
    const std::size_t next = i + d.width;
    const bool followed_by_whitespace = blankz_at(next);
    if (i == 0) {
      // These characters matter only at the start. '?', ':' and '-' are flagged here just when a
      // blank follows; AppendScalar refuses the remaining cases, such as "-a", through
      // LeadingIndicator.
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':': case '-':
          if (followed_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    } else if (c == ':' && followed_by_whitespace) {
      // "a: b" would read as a mapping, while "a:b" may stay plain.
      block_indicators = true;
    } else if (c == '#' && preceded_by_whitespace) {
      // A '#' opens a comment only after whitespace, so "a #b" cannot be plain but "a#b" can.
      block_indicators = true;
    }

    // Tabs get a flag of their own because they rule out plain and single-quoted text but not a
    // literal block, whereas other unprintable characters rule out all three.
    if (c == '\t') {
      tabs = true;
    } else if (!IsPrintable(c)) {
      special = true;
    }
    // LS and PS pass IsPrintable, so without this flag "a", LS, "b" would be written in single
    // quotes, with the break left unescaped.
    if (c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) a.odd_breaks = true;

    // Besides the two ends of the text, blanks next to a break matter: break_space is a blank just
    // after one, space_break a blank just before one.
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (next == s.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(c)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (next == s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = c == ' ' || c == '\t' || c == '\0' || IsBreak(c);
    i = next;
  }

  if (leading_space || leading_break || trailing_space || trailing_break || break_space || space_break || tabs ||
      special || line_breaks || block_indicators) {
    a.plain = false;
  }
  // Quoted scalars are folded across lines, which drops blanks beside a break, so either
  // arrangement excludes single quotes.
  if (break_space || space_break || tabs || special) a.single = false;
  // A blank after a break is allowed, since a literal block keeps deeper indentation: "a\n  b" can
  // be a block, but "a \nb" goes to double quotes.
  if (trailing_space || space_break || special) a.block = false;
  return a;
}

// Wider than YAML demands for '-', '?' and ':', which could start a plain scalar when no blank
// follows; such text is quoted anyway.
bool LeadingIndicator(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#': case '&':
    case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      return true;
    default:
      return false;
  }
}

// Resolve covers what the readers here recognise; the other two tests add forms it calls strings,
// such as "1:20" and "yes", which other readers may convert.
bool ReadsAsOtherType(std::string_view s) { return Resolve(s) != Kind::String || IsBase60(s) || IsOldBool(s); }

// Produces one line of output whatever the text holds, since breaks are escaped. It needs valid
// UTF-8, because a sequence of width 0 would never be stepped over.
void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    const char32_t c = d.rune;
    // The break test is not redundant: line feed, LS and PS count as printable and would otherwise
    // be copied raw.
    if (IsPrintable(c) && !IsBreak(c) && c != '"' && c != '\\') {
      out.append(s.substr(i, d.width));
      i += d.width;
      continue;
    }
    i += d.width;
    out.push_back('\\');
    switch (c) {
      case 0x00: out.push_back('0'); break;
      case 0x07: out.push_back('a'); break;
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0B: out.push_back('v'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      case 0x1B: out.push_back('e'); break;
      case 0x22: out.push_back('"'); break;
      case 0x5C: out.push_back('\\'); break;
      // NEL as \x85, not \N: yaml-cpp reads \N as a bare 0x85 byte, which is not UTF-8.
      case 0x85: out.append("x85"); break;
      case 0xA0: out.push_back('_'); break;
      case 0x2028: out.push_back('L'); break;
      case 0x2029: out.push_back('P'); break;
      default: {
        int digits = 8;
        if (c <= 0xFF) {
          out.push_back('x');
          digits = 2;
        } else if (c <= 0xFFFF) {
          out.push_back('u');
          digits = 4;
        } else {
          out.push_back('U');
        }
        // Emits one hex digit per four bits, highest first and zero-padded to the escape's fixed
        // length. U+1F600 takes 8 digits and becomes \U0001F600; 0x7F takes 2 and becomes \x7F.
        for (int k = (digits - 1) * 4; k >= 0; k -= 4) out.push_back(kHex[(c >> k) & 0xF]);
      }
    }
  }
  out.push_back('"');
}

// Doubling the quote is the only escape this style has: "it's: x" becomes 'it''s: x'. The caller
// must have checked Analysis::single first.
void AppendSingleQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// A literal block; the chomping indicator keeps the final line feeds exactly. The caller adds the
// line feed that ends the last content line.
void AppendLiteral(std::string& out, std::string_view s, int indent) {
  // Needs non-empty text, since front() and back() are read unconditionally.
  out.push_back('|');
  // A reader normally takes the block's indentation from its first non-empty line. A leading blank
  // would be counted as part of it, so the width is stated outright.
  if (s.front() == ' ' || s.front() == '\n') out.push_back(static_cast<char>('0' + kIndent));
  // No final line feed gives "|-" and exactly one gives a bare "|". Several, or text that is
  // nothing but one line feed, need "|+" or the extra ones would be dropped on reading.
  if (s.back() != '\n') {
    out.push_back('-');
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    out.push_back('+');
  }
  out.push_back('\n');
  bool line_start = true;
  for (char c : s) {
    if (c == '\n') {
      out.push_back('\n');
      line_start = true;
      continue;
    }
    // Indentation is added only once a line has content, so empty lines carry no trailing blanks.
    if (line_start) out.append(static_cast<std::size_t>(indent + kIndent), ' ');
    line_start = false;
    out.push_back(c);
  }
  if (out.back() == '\n') out.pop_back();
}

// The order of the tests decides the result: type confusion first, then odd breaks, then line
// feeds, then the one-line styles from plainest to most escaped. Keys and list items pass
// allow_block as false, which sends text with line feeds to double quotes.
void AppendScalar(std::string& out, std::string_view raw, int indent, bool allow_block) {
  // Declared outside the branch because `s` may view it until the function returns.
  std::string sanitized;
  std::string_view s = raw;
  if (!utf8::Valid(raw)) {
    sanitized = utf8::Sanitize(raw);
    s = sanitized;
  }
  if (s.empty()) {
    out.append("\"\"");
    return;
  }
  if (ReadsAsOtherType(s)) {
    AppendDoubleQuoted(out, s);
    return;
  }
  const Analysis a = Analyze(s);
  // Must come before the line feed test: text with both LS and a line feed could otherwise qualify
  // for a literal block, which would hold the LS unescaped.
  if (a.odd_breaks) {
    AppendDoubleQuoted(out, s);
  } else if (s.find('\n') != std::string_view::npos) {
    if (allow_block && a.block) {
      AppendLiteral(out, s, indent);
    } else {
      AppendDoubleQuoted(out, s);
    }
  } else if (a.plain && !LeadingIndicator(s.front())) {
    out.append(s);
  } else if (a.single) {
    AppendSingleQuoted(out, s);
  } else {
    AppendDoubleQuoted(out, s);
  }
}

// ---- Reading ----

int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Serves error messages only. A quoted scalar is reported as !!str whatever it contains, so a
// quoted 7777 refused for an integer field is shown as a string.
std::string TagName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  if (!IsPlain(n)) return "!!str";
  switch (Resolve(n.Scalar())) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Timestamp: return "!!timestamp";
    case Kind::Merge: return "!!merge";
    case Kind::String: break;
  }
  return "!!str";
}

Status Mismatch(const YAML::Node& value, const YAML::Node& key, std::string_view field, std::string_view type) {
  char line[32];
  // A negative line means the value has no position of its own, so the key's line is given
  // instead. yaml-cpp counts lines from zero and LineOf adds the one.
  std::snprintf(line, sizeof line, "yaml: line %d: ", value.Mark().line >= 0 ? LineOf(value) : LineOf(key));
  return Status::Error(std::string(line) + "cannot unmarshal " + TagName(value) + " into field \"" +
                       std::string(field) + "\" of type " + std::string(type));
}

// The key node and value of `key` in `map` (the last one should the key repeat).
struct Field {
  YAML::Node key;
  YAML::Node value;
  bool found = false;    // present with a non-null value
  bool is_null = false;  // present with a null value
};

// Success does not mean the key was found: callers must test `found`, and with both flags false
// the key is absent. An undefined or null `map` counts as having no keys.
Status Lookup(const YAML::Node& map, std::string_view key, Field& field) {
  if (!map.IsDefined() || map.IsNull()) return {};
  if (!map.IsMap()) {
    char line[32];
    std::snprintf(line, sizeof line, "yaml: line %d: ", LineOf(map));
    return Status::Error(std::string(line) + "cannot unmarshal " + TagName(map) + " into a mapping");
  }
  // Runs to the end without stopping at a match, which is what makes the last occurrence win.
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) {
      // reset() rebinds; assigning would write into the document's nodes.
      field.key.reset(it->first);
      field.value.reset(it->second);
      field.found = true;
    }
  }
  // Tested after the scan, so only the winning occurrence decides whether the field is null.
  if (field.found && field.value.IsNull()) {
    field.found = false;
    field.is_null = true;
  }
  return {};
}

// Shared by GetInt64 and GetInt. The value passes two gates, integer syntax and then range, and
// both report the same mismatch; `out` is written only after the second.
template <class Int>
Status GetInteger(const YAML::Node& map, std::string_view key, Int& out, std::string_view type) {
  Field f;
  Status st = Lookup(map, key, f);
  if (!st.ok() || !f.found) return st;
  if (!f.value.IsScalar() || !IsPlain(f.value) || Resolve(f.value.Scalar()) != Kind::Int) {
    return Mismatch(f.value, f.key, key, type);
  }
  const auto v = ParseInt(f.value.Scalar());
  // Catches integers that Resolve accepts but the target cannot hold: those beyond 64 bits give no
  // value, and 3000000000 fails the limit of a 32-bit int.
  if (!v || *v < std::numeric_limits<Int>::min() || *v > std::numeric_limits<Int>::max()) {
    return Mismatch(f.value, f.key, key, type);
  }
  out = static_cast<Int>(*v);
  return {};
}

}  // namespace

// ---- Writing ----

std::string Scalar(std::string_view s, int indent) {
  std::string out;
  AppendScalar(out, s, indent, true);
  return out;
}

// The key is quoted by the same rules as a value, so a key such as "y" comes out in double quotes.
// The closing line feed also ends the last line of a literal block, which AppendLiteral leaves
// open.
Emitter& Emitter::Key(std::string_view key, std::string_view text) {
  AppendScalar(out_, key, 0, false);
  out_.append(": ");
  AppendScalar(out_, text, 0, true);
  out_.push_back('\n');
  return *this;
}

// Bypasses AppendScalar on purpose: the number must stay bare to read back as an integer, whereas
// Key with the text "5" writes it in quotes.
Emitter& Emitter::KeyInt(std::string_view key, std::int64_t value) {
  AppendScalar(out_, key, 0, false);
  out_.append(": ");
  out_.append(std::to_string(value));
  out_.push_back('\n');
  return *this;
}

Emitter& Emitter::KeyBool(std::string_view key, bool value) {
  AppendScalar(out_, key, 0, false);
  out_.append(value ? ": true\n" : ": false\n");
  return *this;
}

// The time is written unquoted, so that it reads as a timestamp rather than as a string.
Emitter& Emitter::KeyTime(std::string_view key, const timefmt::Time& t) {
  AppendScalar(out_, key, 0, false);
  out_.append(": ");
  timefmt::AppendRFC3339Nano(out_, t);
  out_.push_back('\n');
  return *this;
}

Emitter& Emitter::KeyList(std::string_view key, const std::vector<std::string>& items) {
  AppendScalar(out_, key, 0, false);
  // A bare "key:" would read as null, so an empty list is spelled out.
  if (items.empty()) {
    out_.append(": []\n");
    return *this;
  }
  out_.append(":\n");
  for (const auto& item : items) {
    out_.append(static_cast<std::size_t>(kIndent), ' ');
    out_.append("- ");
    AppendScalar(out_, item, kIndent, false);
    out_.push_back('\n');
  }
  return *this;
}

// ---- Plain scalars ----

Kind Resolve(std::string_view s) {
  // Handles the empty text first, which the call to front() further down relies on.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Kind::Bool;
  for (const char* f : {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                        "-.INF"}) {
    if (s == f) return Kind::Float;
  }
  if (s == "<<") return Kind::Merge;
  const char c = s.front();
  // Tests the raw text, so underscores are not ignored after a leading point: ".5_0" is a string
  // while "0.5_0" is a float.
  if (c == '.') return LooksLikeFloat(s) ? Kind::Float : Kind::String;
  if (IsDigit(c) || c == '+' || c == '-') {
    if (ParseTimestamp(s)) return Kind::Timestamp;
    const std::string plain = WithoutUnderscores(s);
    // Integers go first because the float pattern also matches plain digits such as "12".
    if (LooksLikeInt(plain)) return Kind::Int;
    if (LooksLikeFloat(plain)) return Kind::Float;
  }
  return Kind::String;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  // Checks the first character before underscores are removed, as Resolve does; otherwise "_1"
  // would turn into 1.
  if (s.empty() || !(IsDigit(s.front()) || s.front() == '+' || s.front() == '-')) return std::nullopt;
  const std::string plain = WithoutUnderscores(s);
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!ParseMagnitude(plain, negative, magnitude)) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive, so a magnitude of 2^63 is allowed
    // here. Subtracting as unsigned wraps to the right bit pattern, where negating a signed value
    // would overflow.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<timefmt::Time> ParseTimestamp(std::string_view s) {
  // The shortest form, "2006-1-2", has eight characters, and this check keeps the fixed reads of
  // s[0] to s[4] in range.
  if (s.size() < 8) return std::nullopt;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!IsDigit(s[k])) return std::nullopt;
  }
  if (s[4] != '-') return std::nullopt;
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  std::size_t i = 5;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Num12(s, i, month) || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  if (!Num12(s, i, day)) return std::nullopt;
  // Text with the right shape but an impossible date, such as "2023-13-01", is no timestamp, and
  // Resolve ends up calling it a string.
  if (month < 1 || month > 12 || day < 1 || day > timefmt::DaysInMonth(year, month)) return std::nullopt;
  if (i == s.size()) return timefmt::Date(year, month, day, 0, 0, 0, 0, 0);

  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  // The conditions run left to right and each moves `i` on, so they cannot be reordered.
  if (!Num12(s, i, hour) || i >= s.size() || s[i++] != ':' || !Num12(s, i, minute) || i >= s.size() ||
      s[i++] != ':' || !Num12(s, i, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t nsec = 0;
  // The point is consumed only when a digit follows; otherwise it stays in the remainder and fails
  // the zone or end check below.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    std::int64_t scale = 1'000'000'000;
    while (i < s.size() && IsDigit(s[i])) {
      // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000. Digits
      // past the ninth are read but dropped, so the fraction is cut, not rounded.
      if (scale > 1) {
        scale /= 10;
        nsec += (s[i] - '0') * scale;
      }
      ++i;
    }
  }
  // The form with a blank takes no zone and is read as UTC, so any remaining text refuses it. The
  // 'T' form is the reverse: it must have a zone.
  if (sep == ' ') {
    if (i != s.size()) return std::nullopt;
    return timefmt::Date(year, month, day, hour, minute, second, nsec, 0);
  }
  const std::string_view zone = s.substr(i);
  std::int32_t offset = 0;
  if (zone != "Z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Num2(zone, 1, oh) || zone[3] != ':' ||
        !Num2(zone, 4, om) || oh > 24 || om > 60) {
      return std::nullopt;
    }
    // Offset in seconds: "+05:30" gives (5 * 60 + 30) * 60 = 19800, and a leading '-' negates it.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  return timefmt::Date(year, month, day, hour, minute, second, nsec, offset);
}

// ---- Reading ----

bool IsPlain(const YAML::Node& node) { return node.IsNull() || node.Tag() == "?"; }

// Recurses through sequences and mapping values and stops at the first repeat. Keys are compared
// by their text, so a quoted and a plain spelling of one key collide.
Status CheckDuplicateKeys(const YAML::Node& node) {
  if (node.IsSequence()) {
    for (const auto& item : node) {
      Status st = CheckDuplicateKeys(item);
      if (!st.ok()) return st;
    }
    return {};
  }
  if (!node.IsMap()) return {};
  std::map<std::string, int> seen;  // key text -> line of its first appearance
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it->first.IsScalar()) {
      // emplace leaves an existing entry alone, so `pos` still holds the line of the first
      // appearance for the message.
      const auto [pos, inserted] = seen.emplace(it->first.Scalar(), LineOf(it->first));
      if (!inserted) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "yaml: line %d: mapping key \"", LineOf(it->first));
        char tail[48];
        std::snprintf(tail, sizeof tail, "\" already defined at line %d", pos->second);
        return Status::Error(buf + it->first.Scalar() + tail);
      }
    }
    Status st = CheckDuplicateKeys(it->second);
    if (!st.ok()) return st;
  }
  return {};
}

namespace {

// Notes the first alias. Events come in text order without anything being expanded, so a few
// hundred bytes of nested aliases (which stand for an exponential tree) are found in linear time.
class AliasFinder final : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> alias;

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    if (!alias) alias = mark;
  }
  // The remaining events are ignored; the overrides exist because the base class declares them
  // pure virtual.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Takes yaml-cpp's zero-based line and adds the one itself, so a result of LineOf must not be
// passed in.
Status LineError(int line, const std::string& message) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "yaml: line %d: ", line + 1);
  return Status::Error(buf + message);
}

}  // namespace

Status Load(std::string_view text, YAML::Node& out) {
  const std::string copy(text);
  try {
    std::istringstream in(copy);
    YAML::Parser parser(in);
    AliasFinder finder;
    // Goes over the first document's events before any tree is built. With aliases let through,
    // CheckDuplicateKeys would walk a shared subtree once per reference to it.
    parser.HandleNextDocument(finder);
    if (finder.alias) return LineError(finder.alias->line, "aliases are not allowed in this file");
    out.reset(YAML::Load(copy));
  } catch (const YAML::Exception& e) {
    return LineError(e.mark.line, e.msg);
  }
  // `out` already holds the parsed tree at this point, even when a repeated key makes the result
  // an error, so callers have to go by the Status.
  return CheckDuplicateKeys(out);
}

Status GetString(const YAML::Node& map, std::string_view key, std::string& out) {
  Field f;
  Status st = Lookup(map, key, f);
  if (!st.ok() || !f.found) return st;
  if (!f.value.IsScalar()) return Mismatch(f.value, f.key, key, "string");
  // Copies the scalar's text without conversion: a plain 0x10 arrives as "0x10", not as 16.
  out = f.value.Scalar();
  return {};
}

Status GetInt64(const YAML::Node& map, std::string_view key, std::int64_t& out) {
  return GetInteger(map, key, out, "int64");
}

Status GetInt(const YAML::Node& map, std::string_view key, int& out) { return GetInteger(map, key, out, "int"); }

Status GetStringList(const YAML::Node& map, std::string_view key, std::vector<std::string>& out) {
  Field f;
  Status st = Lookup(map, key, f);
  if (!st.ok()) return st;
  if (!f.found) {
    if (f.is_null) out.clear();  // null: a nil list
    return {};
  }
  if (!f.value.IsSequence()) return Mismatch(f.value, f.key, key, "[]string");
  // Collected aside and moved at the end, so a bad item halfway through does not leave `out`
  // partly filled.
  std::vector<std::string> items;
  items.reserve(f.value.size());
  for (const auto& item : f.value) {
    // A null item becomes an empty string, which keeps the positions of the items after it.
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return Mismatch(item, f.key, key, "[]string");
    }
  }
  out = std::move(items);
  return {};
}

Status GetTime(const YAML::Node& map, std::string_view key, timefmt::Time& out) {
  Field f;
  Status st = Lookup(map, key, f);
  if (!st.ok() || !f.found) return st;
  if (!f.value.IsScalar()) return Mismatch(f.value, f.key, key, "time");
  std::optional<timefmt::Time> t;
  // Only unquoted text may use the looser timestamp forms such as "2006-1-2". Quoted text, and
  // plain text that fails here, goes to timefmt::Parse.
  if (IsPlain(f.value)) t = ParseTimestamp(f.value.Scalar());
  if (!t) t = timefmt::Parse(f.value.Scalar());
  if (!t) return Mismatch(f.value, f.key, key, "time");
  out = *t;
  return {};
}

}  // namespace brisel::yaml
