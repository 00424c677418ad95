// JSON syntax checking with the peers' error wording, shared by the reader and by the audit's
// streaming scanner. A template over the caller's hooks, so that what a caller does not use
// compiles away and the scanner keeps its speed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/encoding/utf8.hpp"

namespace brisel::json::syntax {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i]; -1 when they are not there.
inline int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The low surrogate escaped at s[i] ("\udc00" to "\udfff"); -1 when there is none, so that the
// high surrogate before it stands alone.
inline int LowSurrogateAt(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  const int low = Hex4(s, i + 2);
  return low >= 0xDC00 && low < 0xE000 ? low : -1;
}

// A byte as the peers' messages show it: 'x', '\n', '\x01', '\u0080', or the Latin-1 letter.
std::string QuoteChar(unsigned char c);

// Bytes that end a plain run inside a string: the quote, a backslash, control and non-ASCII bytes.
inline constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return t;
}();

// Index of the first byte at or after `i` that ends a plain run inside a string (see kStringStop).
inline std::size_t SkipPlain(const char* p, std::size_t i, std::size_t n) {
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

// What a caller may keep while the checker runs, here nothing. `depth` counts the containers open
// around the value or key. Value: a value starts at `at`. ValueEnd: it ended just before `end`.
// Key: an object key, `raw` with its quotes; `plain` when it has no escape and only ASCII.
struct NoHooks {
  void Value(std::size_t /*depth*/, std::size_t /*at*/) {}
  void ValueEnd(std::size_t /*depth*/, std::size_t /*end*/) {}
  void Key(std::size_t /*depth*/, std::string_view /*raw*/, bool /*plain*/) {}
};

// Checks a whole document in one pass. Notes whether any string holds invalid UTF-8 or an
// unpaired surrogate escape, which the peers read as U+FFFD.
template <class Hooks = NoHooks>
class Checker {
 public:
  Checker(std::string_view s, std::size_t max_depth, Hooks hooks = Hooks())
      : s_(s), n_(s.size()), max_depth_(max_depth), hooks_(std::move(hooks)) {}

  // False on a syntax error; message() and offset() then say what and where.
  bool Run() {
    std::vector<char> stack;
    bool want_value = true;
    for (;;) {
      SkipSpace();
      if (want_value) {
        if (i_ == n_) return Eof();
        const char c = s_[i_];
        hooks_.Value(stack.size(), i_);
        if (c == '{' || c == '[') {
          stack.push_back(c);
          if (stack.size() > max_depth_) return Fail(i_, "exceeded max depth");
          ++i_;
          SkipSpace();
          if (i_ == n_) return Eof();
          if (s_[i_] == (c == '{' ? '}' : ']')) {
            stack.pop_back();
            ++i_;
            hooks_.ValueEnd(stack.size(), i_);
            want_value = false;
          } else if (c == '{' && !Key(stack.size())) {
            return false;
          }
          continue;
        }
        if (!Scalar()) return false;
        hooks_.ValueEnd(stack.size(), i_);
        want_value = false;
        continue;
      }
      if (stack.empty()) return i_ == n_ || Fail(i_, "after top-level value");
      if (i_ == n_) return Eof();
      const char c = s_[i_];
      if (stack.back() == '{') {
        if (c == '}') {
          stack.pop_back();
          ++i_;
          hooks_.ValueEnd(stack.size(), i_);
          continue;
        }
        if (c != ',') return Fail(i_, "after object key:value pair");
        ++i_;
        SkipSpace();
        if (i_ == n_) return Eof();
        if (!Key(stack.size())) return false;
        want_value = true;
        continue;
      }
      if (c == ']') {
        stack.pop_back();
        ++i_;
        hooks_.ValueEnd(stack.size(), i_);
        continue;
      }
      if (c != ',') return Fail(i_, "after array element");
      ++i_;
      want_value = true;
    }
  }

  const std::string& message() const { return message_; }
  std::size_t offset() const { return offset_; }
  bool has_invalid_text() const { return invalid_text_; }
  Hooks& hooks() { return hooks_; }

 private:
  // A character that breaks the grammar; at the end of the input the peers report a blank.
  bool Fail(std::size_t at, const std::string& context) {
    const unsigned char c = at < n_ ? static_cast<unsigned char>(s_[at]) : ' ';
    message_ = "invalid character " + QuoteChar(c) + " " + context;
    offset_ = at;
    return false;
  }

  bool Eof() {
    message_ = "unexpected end of JSON input";
    offset_ = n_;
    return false;
  }

  void SkipSpace() {
    while (i_ < n_ && IsSpace(s_[i_])) ++i_;
  }

  bool Key(std::size_t depth) {
    if (s_[i_] != '"') return Fail(i_, "looking for beginning of object key string");
    const std::size_t start = i_;
    if (!String()) return false;
    hooks_.Key(depth, s_.substr(start, i_ - start), plain_);
    SkipSpace();
    if (i_ == n_) return Eof();
    if (s_[i_] != ':') return Fail(i_, "after object key");
    ++i_;
    return true;
  }

  bool Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Fail(i_, "looking for beginning of value");
  }

  bool Literal(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ + k == n_ || s_[i_ + k] != word[k]) {
        return Fail(i_ + k, "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    i_ += word.size();
    return true;
  }

  void Digits() {
    while (i_ < n_ && IsDigit(s_[i_])) ++i_;
  }

  bool Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (i_ == n_ || !IsDigit(s_[i_])) return Fail(i_, "in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      Digits();
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (i_ == n_ || !IsDigit(s_[i_])) return Fail(i_, "after decimal point in numeric literal");
      Digits();
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == n_ || !IsDigit(s_[i_])) return Fail(i_, "in exponent of numeric literal");
      Digits();
    }
    return true;
  }

  bool String() {
    ++i_;  // opening quote
    plain_ = true;
    const char* const p = s_.data();
    for (;;) {
      i_ = SkipPlain(p, i_, n_);
      if (i_ == n_) return Eof();
      const auto c = static_cast<unsigned char>(p[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      plain_ = false;
      if (c == '\\') {
        ++i_;
        if (i_ == n_) return Fail(i_, "in string escape code");
        switch (p[i_]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++i_;
            continue;
          case 'u':
            break;
          default:
            return Fail(i_, "in string escape code");
        }
        ++i_;
        int code = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const int h = i_ + k == n_ ? -1 : HexValue(p[i_ + k]);
          if (h < 0) return Fail(i_ + k, "in \\u hexadecimal character escape");
          code = code * 16 + h;
        }
        i_ += 4;
        if (code >= 0xD800 && code < 0xDC00) {
          if (LowSurrogateAt(s_, i_) >= 0) {
            i_ += 6;
          } else {
            invalid_text_ = true;
          }
        } else if (code >= 0xDC00 && code < 0xE000) {
          invalid_text_ = true;
        }
        continue;
      }
      if (c < 0x20) return Fail(i_, "in string literal");
      const encoding::utf8::Decoded d = encoding::utf8::Decode(s_, i_);
      if (d.width == 0) {
        invalid_text_ = true;
        ++i_;
      } else {
        i_ += d.width;
      }
    }
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t max_depth_;
  Hooks hooks_;
  std::size_t i_ = 0;
  bool plain_ = true;  // the last string had no escape and no byte above 0x7f
  bool invalid_text_ = false;
  std::string message_;
  std::size_t offset_ = 0;
};

}  // namespace brisel::json::syntax
