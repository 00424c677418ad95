/*
 * Checks the base64 encodings against fixed text in both directions, then by round trip, and last
 * by what decoding refuses. Encoded text is compared directly. Decoding gives an optional, empty
 * on failure, and can write its message to a second argument. The tests share no state, so they
 * may run in any order.
 */
#include "pkg/encoding/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisel::base64 {
namespace {

TEST(Base64, RFC4648Vectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* raw_url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncoding.Encode(c.plain), c.std);
    EXPECT_EQ(RawURLEncoding.Encode(c.plain), c.raw_url);
    EXPECT_EQ(StdEncoding.Decode(c.std), c.plain);
    EXPECT_EQ(RawURLEncoding.Decode(c.raw_url), c.plain);
  }
}

// The bytes are picked so that their six-bit groups hit the two places where the alphabets differ.
// FB FF BF splits into 62, 63, 62, 63, giving "+/+/" or "-_-_". FB EF gives 62, 62 and, padded
// with two zero bits, 60, which is '8' in both alphabets.
TEST(Base64, AlphabetsDifferInTwoCharacters) {
  const std::string bytes("\xfb\xff\xbf\xfb\xef", 5);
  EXPECT_EQ(StdEncoding.Encode(bytes), "+/+/++8=");
  EXPECT_EQ(RawURLEncoding.Encode(bytes), "-_-_--8");
  EXPECT_EQ(StdEncoding.Decode("+/+/++8="), bytes);
  EXPECT_EQ(RawURLEncoding.Decode("-_-_--8"), bytes);
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths cover each remainder modulo three, hence each padding case. The part is cut from
  // the end of the byte table: length 1 tests 0xFF alone, length 256 the whole table. For length
  // 0, substr(256) starts exactly at the end, which is allowed and gives an empty string.
  for (std::size_t len : {0, 1, 2, 3, 4, 5, 255, 256}) {
    const std::string part = all.substr(256 - len);
    for (const Encoding* e : {&StdEncoding, &RawStdEncoding, &URLEncoding, &RawURLEncoding}) {
      const std::string text = e->Encode(part);
      EXPECT_EQ(text.size(), e->EncodedLen(part.size()));
      EXPECT_EQ(e->Decode(text), part);
    }
  }
}

TEST(Base64, DecodingSkipsLineBreaks) {
  EXPECT_EQ(StdEncoding.Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(StdEncoding.Decode("Z\nm\r9\nv"), "foo");
  EXPECT_EQ(StdEncoding.Decode("Zg=\r\n=\n"), "f");
  EXPECT_EQ(RawURLEncoding.Decode("Zm\n9vYg\r\n"), "foob");
  // Unused low bits need not be zero.
  EXPECT_EQ(StdEncoding.Decode("Zh=="), "f");
}

TEST(Base64, DecodingRefusesBadInput) {
  struct Case {
    const Encoding* enc;
    const char* text;
    const char* error;
  };
  // For a last group that is too short and has no padding, the offset is where that group starts:
  // 0 for "Zg", 4 for "Zm9vY". A wrong character is reported at its own place, and "Zg=" at the
  // end of the text, 3.
  const Case cases[] = {
      {&StdEncoding, "Zg", "illegal base64 data at input byte 0"},       // missing padding
      {&StdEncoding, "Zg=", "illegal base64 data at input byte 3"},      // half the padding
      {&StdEncoding, "Z===", "illegal base64 data at input byte 1"},     // padding too early
      {&StdEncoding, "Zm9v=", "illegal base64 data at input byte 4"},    // padding after a full quantum
      {&StdEncoding, "Zg==Zg==", "illegal base64 data at input byte 4"}, // data after the padding
      {&StdEncoding, "Zm9-", "illegal base64 data at input byte 3"},     // URL alphabet
      {&StdEncoding, "Zm9v YmFy", "illegal base64 data at input byte 4"},
      {&StdEncoding, "Zm8=a", "illegal base64 data at input byte 4"},
      {&StdEncoding, "=", "illegal base64 data at input byte 0"},
      {&RawURLEncoding, "Zg==", "illegal base64 data at input byte 2"},  // padding is not allowed
      {&RawURLEncoding, "Zm9vY", "illegal base64 data at input byte 4"}, // one character left over
      {&RawURLEncoding, "Zm9+", "illegal base64 data at input byte 3"},  // standard alphabet
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(c.enc->Decode(c.text, &error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace brisel::base64
