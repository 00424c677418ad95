/*
 * Converts between bytes and base64 text, driven by an Encoding's two lookup tables and its
 * padding flag. Encode is AppendEncoded on an empty string; Decode gathers four characters at a
 * time, skips line breaks and turns each group into one to three bytes. Bad input ends in Fail,
 * which reports the offset and yields no value.
 */
#include "pkg/encoding/base64.hpp"

#include <cstdio>

namespace brisel::base64 {
namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// `error` may be null when the caller wants no text. Returning nullopt lets Decode fail in a
// single return statement.
std::optional<std::string> Fail(std::string* error, std::size_t at) {
  if (error != nullptr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "illegal base64 data at input byte %zu", at);
    *error = buf;
  }
  return std::nullopt;
}

}  // namespace

void Encoding::AppendEncoded(std::string& out, std::string_view data) const {
  const std::size_t start = out.size();
  // Grows the string once and writes through a pointer taken afterwards, as resizing may move the
  // buffer. For that reason `data` must not view `out`.
  out.resize(start + EncodedLen(data.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    *dst++ = encode_[v >> 18 & 0x3f];
    *dst++ = encode_[v >> 12 & 0x3f];
    *dst++ = encode_[v >> 6 & 0x3f];
    *dst++ = encode_[v & 0x3f];
  }
  const std::size_t rest = n - i;
  if (rest == 0) return;
  // A lone byte 0xff gives v = 0xff0000 and so the table indexes 63 and 48; the missing low bits
  // are zero.
  std::uint32_t v = std::uint32_t{src[i]} << 16;
  if (rest == 2) v |= std::uint32_t{src[i + 1]} << 8;
  *dst++ = encode_[v >> 18 & 0x3f];
  *dst++ = encode_[v >> 12 & 0x3f];
  if (rest == 2) {
    *dst++ = encode_[v >> 6 & 0x3f];
    if (padded_) *dst++ = '=';
  } else if (padded_) {
    *dst++ = '=';
    *dst++ = '=';
  }
}

std::string Encoding::Encode(std::string_view data) const {
  std::string out;
  AppendEncoded(out, data);
  return out;
}

std::optional<std::string> Encoding::Decode(std::string_view src, std::string* error) const {
  std::string out;
  // An upper bound: 43 characters reserve 33 bytes for the 32 they hold.
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  const std::size_t n = src.size();
  for (;;) {
    // Gather one quantum of up to four characters.
    std::uint8_t buf[4] = {0, 0, 0, 0};
    int j = 0;
    bool end = false;
    while (j < 4) {
      if (si == n) {
        if (j == 0) return out;
        // One character holds six bits, too few for a byte, and a padded encoding may not stop
        // inside a group. Five valid unpadded characters fail at offset 4.
        if (j == 1 || padded_) return Fail(error, si - static_cast<std::size_t>(j));
        end = true;
        break;
      }
      const char in = src[si++];
      const std::uint8_t v = decode_[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        buf[j++] = v;
        continue;
      }
      if (IsLineBreak(in)) continue;
      // `si` has already moved past the character, hence the minus one.
      if (in != '=' || !padded_) return Fail(error, si - 1);
      // Padding: only after two or three characters, "==" after two, and nothing but line breaks after it.
      if (j < 2) return Fail(error, si - 1);
      if (j == 2) {
        while (si < n && IsLineBreak(src[si])) ++si;
        if (si == n) return Fail(error, n);
        if (src[si] != '=') return Fail(error, si - 1);
        ++si;
      }
      while (si < n && IsLineBreak(src[si])) ++si;
      if (si < n) return Fail(error, si);
      end = true;
      break;
    }
    // Places not filled stay zero, and the bits left over in a short group are dropped without a
    // check.
    const std::uint32_t v = (std::uint32_t{buf[0]} << 18) | (std::uint32_t{buf[1]} << 12) |
                            (std::uint32_t{buf[2]} << 6) | buf[3];
    out.push_back(static_cast<char>(v >> 16));
    // Two, three or four characters give one, two or three bytes.
    if (j >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (j == 4) out.push_back(static_cast<char>(v & 0xff));
    if (end) return out;
  }
}

}  // namespace brisel::base64
