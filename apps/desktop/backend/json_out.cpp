/*
 * Appends JSON text to a caller's string, after whatever it already holds. Strings pass byte by
 * byte through an escape switch. Doubles are cut down to their shortest digits and a decimal
 * exponent, then laid out by hand in fixed or scientific form.
 */
#include "apps/desktop/backend/json_out.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brisel::desktop {

void AppendJsonString(std::string& out, std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The unsigned copy matters: a UTF-8 byte such as 0xC3 could be negative as a plain char
        // and pass this test.
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back as the same value, then our own layout of them.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string digits;
  bool negative = false;
  std::size_t i = 0;
  if (sci[i] == '-') {
    negative = true;
    ++i;
  }
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  // The text after the 'e' may be zero-padded: 1.5e-07 gives "-07", which reads as -7.
  int exponent = std::atoi(std::string(sci.substr(i + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude >= 1e16 || magnitude < 1e-5) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
    return;
  }
  // Fixed: the point goes after digit number exponent+1.
  int point = exponent + 1;
  // For 0.00002 the digits are "2" and the exponent -5, so point is -4 and four zeros follow "0.".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 100 has digits "1" and point 3: "1", two zeros, then ".0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // 12.5 has digits "125" and point 2, giving "12", ".", "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

}  // namespace brisel::desktop
