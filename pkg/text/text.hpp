// Text helpers with the exact rules of the agent's output: Go-style formatting verbs,
// %q quoting, query escaping, code-point padding and byte cuts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brisel::text {

// One formatting argument. Texts are borrowed: an Arg lives only for the call it is made for.
class Arg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool };

  Arg(std::string_view s) : kind_(Kind::Text), s_(s) {}  // NOLINT: implicit on purpose
  Arg(const std::string& s) : kind_(Kind::Text), s_(s) {}  // NOLINT
  Arg(const char* s) : kind_(Kind::Text), s_(s ? s : "") {}  // NOLINT
  Arg(bool b) : kind_(Kind::Bool), b_(b) {}  // NOLINT
  Arg(char c) = delete;  // ambiguous: a byte or a number
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char> && std::is_signed_v<T>,
                                         int> = 0>
  Arg(T v) : kind_(Kind::Int), i_(v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                                         int> = 0>
  Arg(T v) : kind_(Kind::Uint), u_(v) {}  // NOLINT
  Arg(double d) : kind_(Kind::Float), d_(d) {}  // NOLINT
  Arg(float d) : kind_(Kind::Float), d_(d) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }

 private:
  Kind kind_;
  std::string_view s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
};

// Formats with the verbs %s %v %d %q %x %X %t %f %g and %%, with the flags "-", "0", "+",
// a width and a precision (".2f"). Widths count code points.
std::string Format(std::string_view format, std::initializer_list<Arg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Format(format, {Arg(args)...});
}

// Go's %q: double quotes, \" \\ \n \t \r \a \b \f \v, \xNN for invalid bytes,
// \u/\U escapes for non-printable code points, printable Unicode kept.
std::string Quote(std::string_view s);

// Query escaping: A-Z a-z 0-9 - _ . ~ kept, blank as "+", every other byte as %XX (upper case).
std::string QueryEscape(std::string_view s);

// Path-segment escaping: like QueryEscape, but a blank is %20 and the sub-delimiters and ":" "@" that a
// segment may hold stay; "/" is escaped so the result is exactly one segment.
std::string PathEscape(std::string_view s);

// Number of UTF-8 code points (an invalid byte counts as one).
std::size_t RuneCount(std::string_view s);

// Pads with blanks on the right (or the left) up to `width` code points.
std::string PadRight(std::string_view s, std::size_t width);
std::string PadLeft(std::string_view s, std::size_t width);

// A text longer than `max` bytes becomes its first max-3 bytes followed by "...".
std::string CutBytes(std::string_view s, std::size_t max);

// Whether `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Removes control characters (C0, DEL and C1) so that remote text cannot drive a terminal.
std::string StripControl(std::string_view s);

// Removes what could drive a terminal (escape sequences' introducers, carriage returns, other C0 and
// C1 controls, DEL) but keeps line feeds and tabs, so multi-line messages stay readable.
std::string StripTerminalControl(std::string_view s);

// Equal but for the case of ASCII letters (header names, JSON keys).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// ASCII letters in lower case; other bytes as they are (schemes, host names, header names).
std::string ToLowerASCII(std::string_view s);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Shortest text that reads back as the same double, exponent form below 1e-4 and from 1e6 ("1e+06").
std::string FormatFloat(double d);

}  // namespace brisel::text
