/*
 * Formats printf-style text and quotes, escapes, pads, measures and filters UTF-8 strings. Format
 * walks the format string, turns one argument at a time into text according to its kind and passes
 * it to pad; mistakes in the format show up as markers in the output, not as errors. decodeRune is
 * the decoder that quoting, counting, validation and control stripping share. Those loops advance
 * by the length it sets, which is at least 1, so they end on invalid input too. Padding widths
 * count code points, while CutBytes counts bytes.
 */
#include "pkg/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brisel::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len`, or -1 (len 1) when invalid.
std::int32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  // Unsigned, because a plain char may be negative from 0x80 on and the range checks below would
  // then fail. The caller must make sure that i is inside s.
  auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  std::int32_t cp;
  std::int32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. `need` is the
  // number of bytes that follow, and `min` the smallest code point that really needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The last byte needed is at i + need, so a sequence cut off by the end of the string is invalid
  // and nothing is read past it.
  if (i + static_cast<std::size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point. E0 80 AF gives 0x2F,
  // below 0x800; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000. len is still 1 here, so the
  // caller goes on with the very next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

// Decides what Quote shows as it is. It rejects controls, invisible format characters, line and
// direction marks, noncharacters and private use; everything else counts as printable, assigned or
// not.
bool isPrintRune(std::int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD) return false;  // soft hyphen is a format character
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Clearing the lowest bit lets one test match the last two code points of every plane: 0x1FFFE
  // and 0x1FFFF both give 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE/U+xxFFFF
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xF0000) return false;
  return true;
}

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  // -1 means not given, which differs from 0: "%.0f" asks for no decimals, "%f" for the default
  // number.
  int width = -1, prec = -1;
};

// Appends body to out, filled up to the width. A body that is already as wide is never cut. The
// minus flag wins over the zero flag, and zeros are used only for numbers.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  std::size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<std::size_t>(sp.width)) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // zeros go after the sign
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      out += body[0];
      out.append(fill, '0');
      out += body.substr(1);
    } else {
      out.append(fill, '0');
      out += body;
    }
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Works on sign and magnitude, so negative numbers keep a minus in other bases too: -255 in base
// 16 is "-ff".
std::string intText(const Arg& a, int base, bool upper, bool plus) {
  char buf[72];
  char* p = buf;
  bool neg = false;
  std::uint64_t mag;
  if (a.kind() == Arg::Kind::Int) {
    neg = a.i() < 0;
    // Negating the smallest int64 would overflow. Adding 1 first gives -(2^63 - 1), which can be
    // negated, and the last 1 is added back as unsigned, giving 2^63.
    mag = neg ? static_cast<std::uint64_t>(-(a.i() + 1)) + 1 : static_cast<std::uint64_t>(a.i());
  } else {
    mag = a.u();
  }
  if (neg) *p++ = '-';
  else if (plus) *p++ = '+';
  auto r = std::to_chars(p, buf + sizeof buf, mag, base);
  std::string s(buf, r.ptr);
  if (upper) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string hexText(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  out.reserve(s.size() * 2);
  // The unsigned loop variable matters: with a signed char, a byte from 0x80 on would shift to a
  // negative index.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string fixedText(double d, int prec, bool plus) {
  // Without a precision, six decimals are printed, as printf does.
  if (prec < 0) prec = 6;
  char buf[512];
  std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", prec, d);
  return buf;
}

// The plain text of a value, used for %v and also inside the markers for verbs that do not fit.
std::string valueText(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text: return std::string(a.str());
    case Arg::Kind::Int:
    case Arg::Kind::Uint: return intText(a, 10, false, false);
    case Arg::Kind::Float: return FormatFloat(a.d());
    case Arg::Kind::Bool: return a.b() ? "true" : "false";
  }
  return {};
}

const char* kindName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
  }
  return "?";
}

}  // namespace

std::string Format(std::string_view f, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // Arguments are taken strictly from left to right. A "*" takes one as well, before the value it
  // applies to.
  auto next = args.begin();
  std::size_t i = 0;
  while (i < f.size()) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // A '0' is a flag only before the width starts: in "%05d" it asks for zeros, in "%10d" the
    // loop has stopped at '1' and the 0 belongs to the width.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '0') sp.zero = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    // Reads a number or takes it from the next argument for "*". Without digits the target becomes
    // -1, so not given. If no argument is left for "*", the target stays as it was and the verb
    // below reports MISSING.
    auto readNum = [&](int& target) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next != args.end()) {
          target = static_cast<int>(next->kind() == Arg::Kind::Int ? next->i() : static_cast<std::int64_t>(next->u()));
          ++next;
        }
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (f[i] - '0');
        ++i;
      }
      target = v;
    };
    readNum(sp.width);
    if (sp.width < -1) {  // "*" given a negative width means left-justify
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      readNum(sp.prec);
      // A point without digits means 0, so "%.f" of 2.5 prints no decimals.
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // Checked before an argument is taken, so "%%" uses none up and works when there are none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Taken even if the verb turns out not to fit its kind, so one mistake does not shift the
    // arguments of later verbs.
    const Arg& a = *next++;
    std::string body;
    bool numeric = false;
    switch (verb) {
      case 'v':
        body = valueText(a);
        // Tells pad whether zeros may fill the width; text and bool always get spaces.
        numeric = a.kind() != Arg::Kind::Text && a.kind() != Arg::Kind::Bool;
        if (sp.plus && numeric && body[0] != '-') body.insert(0, "+");
        break;
      case 's':
        if (a.kind() == Arg::Kind::Text) {
          body = std::string(a.str());
          if (sp.prec >= 0) {  // precision truncates by code points
            std::size_t pos = 0, n = 0, len = 0;
            // Steps by whole sequences so that no character is split: for "%.2s" of "héllo", h
            // takes 1 byte and é 2, so the body is cut at byte 3. Text shorter than the precision
            // ends the loop early and stays whole.
            while (pos < body.size() && n < static_cast<std::size_t>(sp.prec)) {
              decodeRune(body, pos, len);
              pos += len;
              ++n;
            }
            body.resize(pos);
          }
        } else {
          body = std::string("%!s(") + kindName(a) + "=" + valueText(a) + ")";
        }
        break;
      case 'q':
        body = a.kind() == Arg::Kind::Text ? Quote(a.str()) : Quote(valueText(a));
        break;
      case 'd':
        if (a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint) {
          body = intText(a, 10, false, sp.plus);
          numeric = true;
        } else {
          body = std::string("%!d(") + kindName(a) + "=" + valueText(a) + ")";
        }
        break;
      case 'x':
      case 'X':
        if (a.kind() == Arg::Kind::Text) {
          body = hexText(a.str(), verb == 'X');
        } else if (a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint) {
          body = intText(a, 16, verb == 'X', sp.plus);
          numeric = true;
        } else {
          body = std::string("%!") + verb + "(" + kindName(a) + "=" + valueText(a) + ")";
        }
        break;
      case 't':
        body = a.kind() == Arg::Kind::Bool ? valueText(a) : std::string("%!t(") + kindName(a) + "=" + valueText(a) + ")";
        break;
      case 'f':
      case 'F': {
        double d = a.kind() == Arg::Kind::Float ? a.d()
                   : a.kind() == Arg::Kind::Int ? static_cast<double>(a.i())
                   : a.kind() == Arg::Kind::Uint ? static_cast<double>(a.u())
                                                 : NAN;
        // Integers are not converted: "%f" with 3 gives "%!f(int=3)".
        if (a.kind() == Arg::Kind::Float) {
          body = fixedText(d, sp.prec, sp.plus);
          numeric = true;
        } else {
          body = std::string("%!f(") + kindName(a) + "=" + valueText(a) + ")";
        }
        break;
      }
      case 'g':
        body = a.kind() == Arg::Kind::Float ? FormatFloat(a.d()) : valueText(a);
        numeric = true;
        break;
      default:
        body = std::string("%!") + verb + "(" + kindName(a) + "=" + valueText(a) + ")";
    }
    // The markers for unfitting verbs come through here as well, so they are padded like values.
    // MISSING and NOVERB go straight to the output.
    pad(out, body, sp, numeric);
  }
  // Left-over arguments are listed with kind and value: "done" with 1 gives "done%!(EXTRA int=1)".
  // This also runs after a NOVERB stop.
  if (next != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; next != args.end(); ++next) {
      if (!first) out += ", ";
      first = false;
      out += kindName(*next);
      out += "=";
      out += valueText(*next);
    }
    out += ")";
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  static const char* hex = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    std::int32_t cp = decodeRune(s, i, len);
    // Only this one byte is escaped and decoding starts again at the next, so valid text after a
    // broken sequence is kept and the original bytes can still be told from the output.
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          // \uXXXX or \UXXXXXXXX
          int digits = cp < 0x10000 ? 4 : 8;
          out += cp < 0x10000 ? "\\u" : "\\U";
          // Writes the hex digits from the highest down: U+2028 has four, taken at shifts 12, 8, 4
          // and 0.
          for (int k = digits - 1; k >= 0; --k) out += hex[(static_cast<unsigned>(cp) >> (4 * k)) & 15];
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
void percent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}
}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Three characters per byte is the most the escape can need, so the string does not grow again.
  out.reserve(s.size() * 3);
  // Works on bytes, not code points: é is C3 A9 and becomes %C3%A9.
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else percent(out, c);
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    // '/' is not on the list, so the result stays a single path segment: "../x y/z" becomes
    // "..%2Fx%20y%2Fz". A space becomes %20, as '+' stands for itself in a path.
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                c == '=' || c == '@';
    if (keep) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, i = 0, len = 0;
  while (i < s.size()) {
    // A shortcut for ASCII. Otherwise each invalid byte counts as one, the same step that
    // precision in Format uses.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decodeRune(s, i, len);
      i += len;
    }
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  // Counts code points, not columns on the screen: "日本" padded to 4 gets two spaces.
  std::size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, std::size_t width) {
  std::size_t n = RuneCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

std::string CutBytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // The dots count towards max: 9 bytes with a max of 8 keep 5 and add 3. The cut is made by
  // bytes, without regard to characters.
  std::string out(s.substr(0, max >= 3 ? max - 3 : 0));
  out += "...";
  return out;
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    if (decodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    std::int32_t cp = decodeRune(s, i, len);
    // Looks at decoded code points, so C2 9B is dropped whole as U+009B, while the same byte
    // values inside another character, such as the 9C in E2 9C 93, are kept.
    bool control = cp >= 0 && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F));
    if (!control) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string StripTerminalControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    std::int32_t cp = decodeRune(s, i, len);
    // Like StripControl, but keeps newline and tab, so text of several lines keeps its layout. A
    // carriage return still goes: "\r\n" becomes "\n".
    bool control = cp >= 0 && cp != '\n' && cp != '\t' && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F));
    if (!control) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // The explicit range keeps the result independent of the locale and leaves the bytes of UTF-8
    // sequences alone, as they are all 0x80 or higher.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII never changes a length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  // A fixed ASCII set, so other Unicode spaces are not trimmed. The result is a view into the
  // caller's string and is valid only as long as that is.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // -0.0 compares equal to 0, so only the sign bit tells them apart.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest digits, then the %v choice of exponent form: exp < -4 || exp >= 6.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddddde±XX
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  // The exponent alone picks the form: 123456 has 5 and stays "123456", 1e6 has 6 and becomes
  // "1e+06"; 0.0001 has -4 and stays fixed, 1e-5 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, epos);
    char sign = exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", sign, ax);
    return mant + eb;
  }
  // With exponents from -4 to 5 the fixed form is short and fits the buffer easily.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace brisel::text
