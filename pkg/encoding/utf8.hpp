// UTF-8 decoding with the strict acceptance rules the writers share (internal to this package).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisel::encoding::utf8 {

struct Decoded {
  char32_t rune = 0;
  std::size_t width = 0;  // 0: the byte at the position does not start a valid sequence
};

// Decodes the sequence at s[i]: no overlong forms, no surrogates, nothing above U+10FFFF.
inline Decoded Decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80) return {c, 1};
  if (c < 0xC2 || c > 0xF4) return {};
  if (c < 0xE0) {
    if (left < 2 || (b(i + 1) & 0xC0) != 0x80) return {};
    return {static_cast<char32_t>((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  }
  // The second byte's range depends on the first (no overlong forms, no surrogates, <= U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (left < 2 || b(i + 1) < lo || b(i + 1) > hi) return {};
  if (c < 0xF0) {
    if (left < 3 || (b(i + 2) & 0xC0) != 0x80) return {};
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3};
  }
  if (left < 4 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return {};
  return {static_cast<char32_t>((c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
                                (b(i + 3) & 0x3F)),
          4};
}

inline bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = Decode(s, i);
    if (d.width == 0) return false;
    i += d.width;
  }
  return true;
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Appends the sequence at s[i], or U+FFFD when the byte there starts none; returns the bytes read.
inline std::size_t AppendSanitized(std::string& out, std::string_view s, std::size_t i) {
  const Decoded d = Decode(s, i);
  if (d.width == 0) {
    out.append("\xEF\xBF\xBD");
    return 1;
  }
  out.append(s.substr(i, d.width));
  return d.width;
}

// `s` with every byte that does not start a valid sequence replaced by U+FFFD.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) i += AppendSanitized(out, s, i);
  return out;
}

}  // namespace brisel::encoding::utf8
