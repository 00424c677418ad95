// Base64 (RFC 4648) with the standard and URL-safe alphabets, padded or not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::base64 {

class Encoding {
 public:
  constexpr Encoding(std::string_view alphabet, bool padded) : padded_(padded) {
    for (auto& v : decode_) v = kInvalid;
    for (std::size_t i = 0; i < 64; ++i) {
      encode_[i] = alphabet[i];
      decode_[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
  }

  std::string Encode(std::string_view data) const;
  void AppendEncoded(std::string& out, std::string_view data) const;
  std::size_t EncodedLen(std::size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

  // The bytes of `text`, or nullopt for a character outside the alphabet, wrong or missing padding,
  // or data after the padding. Line feeds and carriage returns are skipped anywhere. Unused bits of
  // the last character need not be zero. On failure `error` (when given) receives
  // "illegal base64 data at input byte N".
  std::optional<std::string> Decode(std::string_view text, std::string* error = nullptr) const;

 private:
  static constexpr std::uint8_t kInvalid = 0xff;
  std::array<char, 64> encode_{};
  std::array<std::uint8_t, 256> decode_{};
  bool padded_;
};

inline constexpr Encoding StdEncoding{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
inline constexpr Encoding RawStdEncoding{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false};
inline constexpr Encoding URLEncoding{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true};
inline constexpr Encoding RawURLEncoding{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

}  // namespace brisel::base64
