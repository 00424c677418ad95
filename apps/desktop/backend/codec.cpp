/*
 * Converts JSON text to the backend's records and back, with one table of fields per record
 * driving both directions. ReadRecord puts a Cursor on the text, and ReadObject matches each key
 * to its Field, whose read function fills the member and may call ReadObject again for nested
 * records and lists. The Cursor is the shared state of a read: its position and its first fault,
 * from which the error text is built at the end. WriteObject walks the same table and appends the
 * values. CheckJsonDocument uses the Cursor alone, without a table.
 */
#include "apps/desktop/backend/codec.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "apps/desktop/backend/json_out.hpp"

namespace brisel::desktop {

namespace {

// The outermost value has depth 0 and the test is depth > kMaxDepth, so depths 0 to 128 pass and
// 129 fails. The readers recurse, so this also bounds the call stack on deeply nested input.
constexpr int kMaxDepth = 128;

// Holds the message alone. The position comes from the cursor when Where is called, so after a
// failure nothing more may be consumed before the error text is built.
struct Fault {
  std::string message;
};

// Whether a JSON number is too large for a double; one too small reads as zero.
bool TooLarge(std::string_view number) {
  double value = 0;
  // from_chars reports result_out_of_range for numbers too large and too small alike and leaves
  // value untouched, so a second conversion has to tell them apart.
  auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec != std::errc::result_out_of_range) return false;
  // The C locale's decimal point, whatever the desktop's locale says.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l gives infinity for 1e999 and zero for 1e-999. The copy into a std::string supplies
  // the terminating zero that a string_view lacks.
  return std::isinf(strtod_l(std::string(number).c_str(), nullptr, c_locale));
}

// A position-keeping reader over the text. Every failing step stores the first fault and the
// number of bytes consumed when it was found.
class Cursor {
 public:
  // With read_numbers, a skipped number must also hold a value (a whole document is read, not
  // passed over).
  explicit Cursor(std::string_view text, bool read_numbers = false) : t_(text), read_numbers_(read_numbers) {}

  bool AtEnd() const { return p_ >= t_.size(); }
  // The '\0' at the end lets callers test the next byte without a bounds check. A zero byte in the
  // text looks the same, so code that reports an early end asks AtEnd.
  char Peek() const { return AtEnd() ? '\0' : t_[p_]; }
  // Moves without a bounds check; the callers have looked at the byte first.
  void Advance() { ++p_; }
  std::size_t Pos() const { return p_; }

  // These four bytes are the white space JSON allows; isspace would also accept form feed and
  // vertical tab.
  void SkipWs() {
    while (!AtEnd() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  // Returns false so that a reader can write `return Fail(...)`. A later fault does not replace
  // the first, which keeps the message closest to the cause.
  bool Fail(std::string message) {
    if (!fault_) fault_ = Fault{std::move(message)};
    return false;
  }
  bool Failed() const { return fault_.has_value(); }

  // " at line L column C", the column of the last byte consumed (0 before the first of a line).
  std::string Where() const {
    std::size_t line = 1, line_start = 0;
    std::size_t end = std::min(p_, t_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (t_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  }
  // Dereferences fault_, so it may be called only after a step has failed.
  const std::string& Message() const { return fault_->message; }

  // White space before c is allowed. The what text serves only the message for text that ends
  // early.
  bool Expect(char c, const char* what) {
    SkipWs();
    if (AtEnd()) return Fail(std::string("EOF while parsing ") + what);
    if (t_[p_] != c) {
      // The wrong byte is consumed before failing so that Where gives its column, not the one
      // before it. The same step recurs at other failures here.
      ++p_;
      return Fail(std::string("expected `") + c + "`");
    }
    ++p_;
    return true;
  }

  // Matches the word's bytes and no further: on `truex` it succeeds and leaves the `x`, which the
  // caller then rejects where it expects a comma or a closing bracket.
  bool Literal(std::string_view word) {
    for (char c : word) {
      if (AtEnd()) return Fail("EOF while parsing a value");
      if (t_[p_] != c) {
        ++p_;
        return Fail("expected ident");
      }
      ++p_;
    }
    return true;
  }

  // A string at the cursor (which is on the opening quote), escapes decoded.
  bool String(std::string* out) {
    // Skipped without a test, so the caller must have seen the quote with Peek. When the method
    // fails, out may hold the part decoded so far.
    ++p_;  // the quote
    out->clear();
    for (;;) {
      if (AtEnd()) return Fail("EOF while parsing a string");
      // The cast matters where char is signed: bytes from 0x80 up would be negative, pass the test
      // c < 0x20 and make non-ASCII text fail as a control character.
      auto c = static_cast<unsigned char>(t_[p_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (AtEnd()) return Fail("EOF while parsing a string");
      char e = t_[p_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Testing p_ + 1 covers both bytes read after it.
            if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') {
              return Fail("unexpected end of hex escape");
            }
            p_ += 2;
            unsigned low = 0;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("lone leading surrogate in hex escape");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail("invalid escape");
      }
    }
  }

  // A number at the cursor: its text and whether it has a fraction or an exponent.
  bool Number(std::string_view* text, bool* integral) {
    // The text handed back is a view into the input, not a copy, and is set only on success.
    // Converting it, and checking its range, is left to the caller.
    std::size_t start = p_;
    *integral = true;
    if (Peek() == '-') ++p_;
    if (AtEnd()) return Fail("EOF while parsing a value");
    // A leading zero stands alone: of `01` only the `0` is taken, and the `1` left behind fails
    // where the caller expects a comma or a closing bracket.
    if (t_[p_] == '0') {
      ++p_;
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    } else {
      ++p_;
      return Fail("invalid number");
    }
    if (Peek() == '.') {
      *integral = false;
      ++p_;
      // A digit must follow the point, so `1.` fails. Peek gives '\0' at the end, which is no
      // digit, so one test catches both cases and AtEnd picks the message.
      if (!std::isdigit(static_cast<unsigned char>(Peek()))) return Fail(AtEnd() ? "EOF while parsing a value" : "invalid number");
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      *integral = false;
      ++p_;
      // The sign is optional but a digit is not: `1e+` fails in the next test.
      if (Peek() == '+' || Peek() == '-') ++p_;
      if (!std::isdigit(static_cast<unsigned char>(Peek()))) return Fail(AtEnd() ? "EOF while parsing a value" : "invalid number");
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    *text = t_.substr(start, p_ - start);
    return true;
  }

  // Consumes any value; with describe set, says what it was as the type errors name it.
  bool Skip(int depth, std::string* describe = nullptr) {
    // Checked before a byte is consumed, so the recursion stops here whatever the value is.
    if (depth > kMaxDepth) return Fail("recursion limit exceeded");
    SkipWs();
    if (AtEnd()) return Fail("EOF while parsing a value");
    char c = t_[p_];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      // Set before the contents are read. If they turn out malformed, Skip returns false and
      // WrongType drops this description in favour of the inner fault.
      if (describe) *describe = c == '{' ? "map" : "sequence";
      ++p_;
      SkipWs();
      // The one place where a closing bracket may stand without a value before it. After a comma
      // the loop wants another entry, so `[1,]` fails with "expected value" and `{"a":1,}` with
      // "key must be a string".
      if (Peek() == close) {
        ++p_;
        return true;
      }
      for (;;) {
        if (c == '{') {
          SkipWs();
          if (AtEnd()) return Fail("EOF while parsing an object");
          if (Peek() != '"') {
            ++p_;
            return Fail("key must be a string");
          }
          // Decoded only to check its syntax and then dropped, so repeated keys inside a skipped
          // object are not noticed.
          std::string key;
          if (!String(&key)) return false;
          if (!Expect(':', "an object")) return false;
        }
        // Called without describe, since a type error names the outer value only.
        if (!Skip(depth + 1)) return false;
        SkipWs();
        if (AtEnd()) return Fail(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        // Taken before it is judged, so that a wrong separator is counted in the reported column.
        char n = t_[p_++];
        if (n == ',') continue;
        if (n == close) return true;
        return Fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    if (c == '"') {
      std::string s;
      if (!String(&s)) return false;
      if (describe) {
        *describe = "string ";
        AppendJsonString(*describe, s);
      }
      return true;
    }
    if (c == 't' || c == 'f') {
      if (!Literal(c == 't' ? "true" : "false")) return false;
      if (describe) *describe = c == 't' ? "boolean `true`" : "boolean `false`";
      return true;
    }
    if (c == 'n') {
      if (!Literal("null")) return false;
      if (describe) *describe = "null";
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view text;
      bool integral = false;
      if (!Number(&text, &integral)) return false;
      // Off when ReadRecord passes over an unknown key, so 1e999 is accepted there; on for
      // CheckJsonDocument, where it fails.
      if (read_numbers_ && TooLarge(text)) return Fail("number out of range");
      if (describe) *describe = (integral ? "integer `" : "floating point `") + std::string(text) + "`";
      return true;
    }
    // No JSON value starts with this byte. A missing value ends up here too, as with the `}` in
    // `{"a":}`.
    ++p_;
    return Fail("expected value");
  }

  // The value at the cursor is of the wrong kind: consume it and fail with a type error.
  bool WrongType(const std::string& expected, int depth) {
    // The whole value is read first, for two reasons: its description goes into the message, and a
    // syntax error inside it wins over the type error. For a string field given 5 the result is
    // "invalid type: integer `5`, expected a string", positioned after the 5.
    std::string found;
    if (!Skip(depth, &found)) return false;
    return Fail("invalid type: " + found + ", expected " + expected);
  }

 private:
  // Reads exactly four hex digits of either case, most significant first: `00e9` gives 0xE9. The
  // cursor must be just past the `u`.
  bool Hex4(unsigned* out) {
    *out = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Fail("EOF while parsing a string");
      char h = t_[p_++];
      unsigned v;
      if (h >= '0' && h <= '9') v = static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v = static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v = static_cast<unsigned>(h - 'A' + 10);
      else return Fail("invalid escape");
      *out = *out * 16 + v;
    }
    return true;
  }
  // Picks the shortest UTF-8 form, six bits to each continuation byte: 0x20AC becomes E2 82 AC.
  // String has already joined or refused surrogates, so none gets here.
  static void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A view, so the text must outlive the cursor and the views that Number hands out.
  std::string_view t_;
  bool read_numbers_;
  // Bytes consumed so far, which is also the index of the next byte to read.
  std::size_t p_ = 0;
  std::optional<Fault> fault_;
};

// ---- one field of a record: how it is read and written ----

template <typename R>
struct Field {
  // A view as well; the tables pass string literals, which last as long as the program.
  std::string_view key;
  // Looked at once the object is closed: an absent field is then an error, or keeps its default
  // value.
  bool required;
  // Called with the cursor just past the colon, so it must skip white space itself. The depth is
  // that of the object holding the field; a reader that goes into a nested record adds one.
  std::function<bool(Cursor&, R&, int depth)> read;
  // Appends the value alone; WriteObject has already put the key and colon.
  std::function<void(std::string&, const R&)> write;
};

// Has no general definition. Each record gets a specialization from BRISEL_RECORD, so using a type
// without a table does not build.
template <typename R>
const std::vector<Field<R>>& Fields();

// Declared ahead because Nested and List call it, while its own definition reaches them again
// through the table.
template <typename R>
bool ReadObject(Cursor& c, R& out, int depth);

// Writes each field in the table, including those that hold defaults, so an optional key is
// present in the output even when it was absent from the input.
template <typename R>
void WriteObject(std::string& out, const R& r) {
  out.push_back('{');
  bool first = true;
  for (const Field<R>& f : Fields<R>()) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, f.key);
    out.push_back(':');
    f.write(out, r);
  }
  out.push_back('}');
}

// Reads straight into the member. A null is refused like other non-strings: "invalid type: null,
// expected a string".
template <typename R>
Field<R> Text(std::string_view key, std::string R::*m, bool required) {
  return {key, required,
          [m](Cursor& c, R& r, int depth) {
            c.SkipWs();
            if (c.Peek() != '"') return c.WrongType("a string", depth);
            return c.String(&(r.*m));
          },
          [m](std::string& out, const R& r) { AppendJsonString(out, r.*m); }};
}

template <typename R>
Field<R> Flag(std::string_view key, bool R::*m, bool required) {
  return {key, required,
          [m](Cursor& c, R& r, int depth) {
            c.SkipWs();
            if (c.Peek() == 't' && c.Literal("true")) {
              r.*m = true;
              return true;
            }
            if (c.Peek() == 'f' && c.Literal("false")) {
              r.*m = false;
              return true;
            }
            // `trux` arrives here with the cursor past the `x` and "expected ident" already
            // stored. Without this test WrongType would read on and shift the reported position.
            if (c.Failed()) return false;
            return c.WrongType("a boolean", depth);
          },
          [m](std::string& out, const R& r) { out += r.*m ? "true" : "false"; }};
}

// A whole number of type T; anything with a fraction or an exponent is a type error.
template <typename R, typename T>
Field<R> Integer(std::string_view key, T R::*m, bool required, const char* type_name) {
  return {key, required,
          [m, type_name](Cursor& c, R& r, int depth) {
            c.SkipWs();
            char p = c.Peek();
            if (p != '-' && !(p >= '0' && p <= '9')) return c.WrongType(type_name, depth);
            std::string_view text;
            bool integral = false;
            if (!c.Number(&text, &integral)) return false;
            // Decided by the spelling, not the value: 1.0 and 1e3 are refused although both are
            // whole.
            if (!integral) {
              return c.Fail("invalid type: floating point `" + std::string(text) + "`, expected " + type_name);
            }
            T value{};
            auto res = std::from_chars(text.data(), text.data() + text.size(), value);
            // The range is that of T, while type_name is only message text, so the two must be
            // kept in step in the tables. With a 16-bit unsigned T, 70000 overflows and -1 does
            // not parse, as from_chars takes no minus sign for unsigned types; both give "invalid
            // value".
            if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
              return c.Fail("invalid value: integer `" + std::string(text) + "`, expected " + type_name);
            }
            r.*m = value;
            return true;
          },
          [m](std::string& out, const R& r) { out += std::to_string(r.*m); }};
}

// Whole numbers are accepted too, so 5 reads as 5.0.
template <typename R>
Field<R> Float(std::string_view key, double R::*m, bool required) {
  return {key, required,
          [m](Cursor& c, R& r, int depth) {
            c.SkipWs();
            char p = c.Peek();
            if (p != '-' && !(p >= '0' && p <= '9')) return c.WrongType("f64", depth);
            std::string_view text;
            bool integral = false;
            if (!c.Number(&text, &integral)) return false;
            double value = 0;
            auto res = std::from_chars(text.data(), text.data() + text.size(), value);
            if (res.ec == std::errc::result_out_of_range) {
              // from_chars has not set value in this case. 1e999 is an error, while 1e-999 is
              // taken as zero.
              if (TooLarge(text)) return c.Fail("number out of range");
              value = 0;
            } else if (res.ec != std::errc()) {
              return c.Fail("invalid number");
            }
            r.*m = value;
            return true;
          },
          [m](std::string& out, const R& r) { AppendJsonDouble(out, r.*m); }};
}

// White space and a wrong kind of value are dealt with by ReadObject, so the reader only has to
// add the level of nesting.
template <typename R, typename T>
Field<R> Nested(std::string_view key, T R::*m, bool required) {
  return {key, required, [m](Cursor& c, R& r, int depth) { return ReadObject<T>(c, r.*m, depth + 1); },
          [m](std::string& out, const R& r) { WriteObject<T>(out, r.*m); }};
}

// Elements must be records with a table of their own. The array itself adds no level; its elements
// are one deeper than the object that holds it.
template <typename R, typename T>
Field<R> List(std::string_view key, std::vector<T> R::*m, bool required) {
  return {key, required,
          [m](Cursor& c, R& r, int depth) {
            c.SkipWs();
            if (c.Peek() != '[') return c.WrongType("a sequence", depth);
            c.Advance();
            std::vector<T>& list = r.*m;
            list.clear();
            c.SkipWs();
            // An empty list is recognised here only. After a comma ReadObject must find an
            // element, so `[{...},]` fails at the bracket.
            if (c.Peek() == ']') {
              c.Advance();
              return true;
            }
            for (;;) {
              T element{};
              if (!ReadObject<T>(c, element, depth + 1)) return false;
              list.push_back(std::move(element));
              c.SkipWs();
              if (c.AtEnd()) return c.Fail("EOF while parsing a list");
              char n = c.Peek();
              c.Advance();
              if (n == ',') continue;
              if (n == ']') return true;
              return c.Fail("expected `,` or `]`");
            }
          },
          [m](std::string& out, const R& r) {
            out.push_back('[');
            bool first = true;
            for (const T& e : r.*m) {
              if (!first) out.push_back(',');
              first = false;
              WriteObject<T>(out, e);
            }
            out.push_back(']');
          }};
}

// Reads one object and checks it against the table of R. On failure out may be partly filled;
// ReadRecord then returns the message and drops the record.
template <typename R>
bool ReadObject(Cursor& c, R& out, int depth) {
  if (depth > kMaxDepth) return c.Fail("recursion limit exceeded");
  c.SkipWs();
  if (c.AtEnd()) return c.Fail("EOF while parsing a value");
  if (c.Peek() != '{') return c.WrongType(std::string("struct ") + RecordName<R>(), depth);
  c.Advance();
  const std::vector<Field<R>>& fields = Fields<R>();
  std::vector<bool> seen(fields.size(), false);
  // Resets the record first, so fields absent from the text hold the defaults of R and nothing
  // left from before.
  out = R{};
  c.SkipWs();
  if (c.Peek() == '}') {
    c.Advance();
  } else {
    for (;;) {
      c.SkipWs();
      if (c.AtEnd()) return c.Fail("EOF while parsing an object");
      if (c.Peek() != '"') {
        c.Advance();
        return c.Fail("key must be a string");
      }
      std::string key;
      if (!c.String(&key)) return false;
      // fields.size() stands for "not in the table". A linear search is enough for tables this
      // short.
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) index = i;
      }
      // Tested before the colon and value are read, so the position points at the end of the
      // second key. Unknown keys have no entry in seen and may repeat.
      if (index < fields.size() && seen[index]) return c.Fail("duplicate field `" + key + "`");
      if (!c.Expect(':', "an object")) return false;
      if (index < fields.size()) {
        seen[index] = true;
        // The field gets this object's depth and adds to it where needed, while Skip is given the
        // value's own depth, one more.
        if (!fields[index].read(c, out, depth)) return false;
      } else if (!c.Skip(depth + 1)) {
        return false;
      }
      c.SkipWs();
      if (c.AtEnd()) return c.Fail("EOF while parsing an object");
      char n = c.Peek();
      c.Advance();
      if (n == ',') continue;
      if (n == '}') break;
      return c.Fail("expected `,` or `}`");
    }
  }
  // Runs after the closing brace is consumed, so a missing field is reported at that brace. A
  // nested record does this check when its own object closes, so its missing field is reported
  // before one of the outer record.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return c.Fail("missing field `" + std::string(fields[i].key) + "`");
  }
  return true;
}

// Names for the bool argument of the field makers, so that the tables can be read without looking
// up the parameter.
constexpr bool kRequired = true;
constexpr bool kDefault = false;

}  // namespace

// ---- the tables: key order is the written order ----

#define BRISEL_RECORD(Type)                               \
  template <>                                             \
  const char* RecordName<Type>() {                        \
    return #Type;                                         \
  }                                                       \
  namespace {                                             \
  template <>                                             \
  const std::vector<Field<Type>>& Fields<Type>() {        \
    using R = Type;                                       \
    static const std::vector<Field<Type>> table =

// Closes what BRISEL_RECORD opens: it ends the table's initializer, returns the table, then closes
// the function and the unnamed namespace. The two must be used as a pair around a braced list of
// fields. The table is a function-local static, built on the first call and shared by later reads
// and writes.
#define BRISEL_END_RECORD \
  ;                       \
  return table;           \
  }                       \
  }

// A record that contains others must come after them, because its Nested and List entries use
// their Fields and RecordName specializations, which have to be declared before that use. Hence
// DiscoveredServer stands before ClientScanResult, and both before ScanResult.
BRISEL_RECORD(DiscoveredServer){
    Text<R>("name", &R::name, kRequired),           Text<R>("endpoint", &R::endpoint, kRequired),
    Text<R>("transport", &R::transport, kRequired), Text<R>("status", &R::status, kRequired),
    Flag<R>("brisel_managed", &R::brisel_managed, kRequired),
} BRISEL_END_RECORD

BRISEL_RECORD(ClientScanResult){
    Text<R>("client", &R::client, kRequired),
    Text<R>("config_path", &R::config_path, kRequired),
    Flag<R>("exists", &R::exists, kRequired),
    List<R, DiscoveredServer>("servers", &R::servers, kDefault),
    Text<R>("parse_error", &R::parse_error, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(DiscoveredExtension){
    Text<R>("client", &R::client, kRequired),
    Text<R>("type", &R::type, kRequired),
    Text<R>("name", &R::name, kRequired),
    Text<R>("version", &R::version, kDefault),
    Text<R>("marketplace", &R::marketplace, kDefault),
    Flag<R>("enabled", &R::enabled, kDefault),
    Text<R>("detail", &R::detail, kDefault),
    Text<R>("installed_at", &R::installed_at, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(ScanSummary){
    Integer<R>("total_clients", &R::total_clients, kRequired, "u32"),
    Integer<R>("configured_count", &R::configured_count, kRequired, "u32"),
    Integer<R>("total_servers", &R::total_servers, kRequired, "u32"),
    Integer<R>("approved_servers", &R::approved_servers, kRequired, "u32"),
    Integer<R>("unknown_servers", &R::unknown_servers, kRequired, "u32"),
    Integer<R>("total_plugins", &R::total_plugins, kDefault, "u32"),
    Integer<R>("total_skills", &R::total_skills, kDefault, "u32"),
} BRISEL_END_RECORD

BRISEL_RECORD(ScanResult){
    // A scan without `clients` or `extensions` reads as one with empty lists, but `summary` has to
    // be there.
    Text<R>("timestamp", &R::timestamp, kRequired),
    Text<R>("hostname", &R::hostname, kRequired),
    List<R, ClientScanResult>("clients", &R::clients, kDefault),
    List<R, DiscoveredExtension>("extensions", &R::extensions, kDefault),
    Nested<R, ScanSummary>("summary", &R::summary, kRequired),
} BRISEL_END_RECORD

BRISEL_RECORD(StatsSummary){
    Integer<R>("scans_today", &R::scans_today, kRequired, "u32"),
    Integer<R>("scans_this_week", &R::scans_this_week, kRequired, "u32"),
    Integer<R>("total_scans", &R::total_scans, kRequired, "u32"),
    Integer<R>("config_changes", &R::config_changes, kRequired, "u32"),
} BRISEL_END_RECORD

BRISEL_RECORD(StatsScanRow){
    Integer<R>("id", &R::id, kRequired, "i64"),
    Text<R>("timestamp", &R::timestamp, kRequired),
    Integer<R>("total_servers", &R::total_servers, kRequired, "u32"),
    Integer<R>("approved_servers", &R::approved_servers, kRequired, "u32"),
    Integer<R>("unknown_servers", &R::unknown_servers, kRequired, "u32"),
} BRISEL_END_RECORD

BRISEL_RECORD(StatsEvent){
    Integer<R>("id", &R::id, kRequired, "i64"),
    Text<R>("timestamp", &R::timestamp, kRequired),
    Text<R>("event_type", &R::event_type, kRequired),
    Text<R>("client", &R::client, kDefault),
    Text<R>("server_name", &R::server_name, kDefault),
    Text<R>("status", &R::status, kDefault),
    Text<R>("detail", &R::detail, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(StatsResult){
    Nested<R, StatsSummary>("summary", &R::summary, kRequired),
    List<R, StatsScanRow>("history", &R::history, kDefault),
    List<R, StatsEvent>("events", &R::events, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(UsageBreakdownItem){
    // With no required key, `{}` is a valid item. The camel-case keys are matched byte for byte,
    // so `success_rate` would be skipped as unknown.
    Text<R>("id", &R::id, kDefault),
    Text<R>("name", &R::name, kDefault),
    Integer<R>("invocations", &R::invocations, kDefault, "i64"),
    Float<R>("successRate", &R::successRate, kDefault),
    Integer<R>("deniedCount", &R::deniedCount, kDefault, "i64"),
    Integer<R>("errorCount", &R::errorCount, kDefault, "i64"),
    Float<R>("avgLatencyMs", &R::avgLatencyMs, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(UsageBreakdownResponse){
    Text<R>("groupBy", &R::groupBy, kDefault),
    List<R, UsageBreakdownItem>("items", &R::items, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(WhoamiResult){
    Flag<R>("authenticated", &R::authenticated, kRequired),
    Text<R>("email", &R::email, kDefault),
    Text<R>("user_id", &R::user_id, kDefault),
    Text<R>("org_id", &R::org_id, kDefault),
    Text<R>("org_name", &R::org_name, kDefault),
    Text<R>("expires_at", &R::expires_at, kDefault),
    Flag<R>("expired", &R::expired, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(DeviceFlowInit){
    // The two numbers may be absent and then keep the values DeviceFlowInit starts with; the three
    // texts must be present.
    Text<R>("device_code", &R::device_code, kRequired),
    Text<R>("user_code", &R::user_code, kRequired),
    Text<R>("verification_uri", &R::verification_uri, kRequired),
    Integer<R>("expires_in", &R::expires_in, kDefault, "i64"),
    Integer<R>("interval", &R::interval, kDefault, "i64"),
} BRISEL_END_RECORD

BRISEL_RECORD(DeviceFlowPoll){
    Text<R>("status", &R::status, kRequired),   Text<R>("message", &R::message, kDefault),
    Text<R>("user_email", &R::user_email, kDefault), Text<R>("user_id", &R::user_id, kDefault),
    Text<R>("org_id", &R::org_id, kDefault),     Text<R>("org_name", &R::org_name, kDefault),
} BRISEL_END_RECORD

BRISEL_RECORD(ExchangeLink){
    Text<R>("code", &R::code, kRequired),
    Text<R>("redeem_url", &R::redeem_url, kRequired),
    Text<R>("expires_at", &R::expires_at, kRequired),
} BRISEL_END_RECORD

BRISEL_RECORD(ProxySettings){
    Integer<R>("proxy_port", &R::proxy_port, kRequired, "u16"),
} BRISEL_END_RECORD

BRISEL_RECORD(AppSettings){
    // With all three required, a settings text lacking one is refused as a whole.
    // WriteSettingsPretty spells out the same keys by hand, so a field added here must be added
    // there too.
    Text<R>("gateway_url", &R::gateway_url, kRequired),
    Flag<R>("notifications_enabled", &R::notifications_enabled, kRequired),
    Flag<R>("start_on_login", &R::start_on_login, kRequired),
} BRISEL_END_RECORD

namespace {
// One-field records for single arguments, which let a bare value go through ReadRecord and get the
// same checks and messages as a field.
struct TextArgument {
  std::string v;
};
struct PortArgument {
  std::uint16_t v = 0;
};
}  // namespace

BRISEL_RECORD(TextArgument){Text<R>("v", &R::v, kRequired)} BRISEL_END_RECORD
BRISEL_RECORD(PortArgument){Integer<R>("v", &R::v, kRequired, "u16")} BRISEL_END_RECORD

#undef BRISEL_RECORD
#undef BRISEL_END_RECORD

template <typename R>
ReadResult<R> ReadRecord(std::string_view text, Positions positions) {
  // Numbers under unknown keys are checked for syntax but not for range, as read_numbers stays
  // false.
  Cursor c(text);
  R record{};
  bool ok = ReadObject<R>(c, record, 0);
  if (ok) {
    c.SkipWs();
    if (!c.AtEnd()) {
      // Consumes the first stray byte so that the reported column is its own.
      c.Advance();
      ok = c.Fail("trailing characters");
    }
  }
  if (ok) return record;
  // The position is worked out here, with the cursor still where the failing step left it.
  return positions == Positions::Appended ? c.Message() + c.Where() : c.Message();
}

template <typename R>
std::string WriteRecord(const R& record) {
  std::string out;
  WriteObject<R>(out, record);
  return out;
}

#define BRISEL_INSTANTIATE(Type)                                                      \
  template ReadResult<Type> ReadRecord<Type>(std::string_view text, Positions positions); \
  template std::string WriteRecord<Type>(const Type& record);

// The templates are defined in this source file, so other sources can link only against the types
// listed here. Records read just as parts of others, such as StatsEvent, need no entry; a new type
// passed to ReadRecord or WriteRecord from outside does.
BRISEL_INSTANTIATE(DiscoveredServer)
BRISEL_INSTANTIATE(ClientScanResult)
BRISEL_INSTANTIATE(DiscoveredExtension)
BRISEL_INSTANTIATE(ScanSummary)
BRISEL_INSTANTIATE(ScanResult)
BRISEL_INSTANTIATE(StatsResult)
BRISEL_INSTANTIATE(UsageBreakdownResponse)
BRISEL_INSTANTIATE(WhoamiResult)
BRISEL_INSTANTIATE(DeviceFlowInit)
BRISEL_INSTANTIATE(DeviceFlowPoll)
BRISEL_INSTANTIATE(ExchangeLink)
BRISEL_INSTANTIATE(ProxySettings)
BRISEL_INSTANTIATE(AppSettings)
BRISEL_INSTANTIATE(TextArgument)
BRISEL_INSTANTIATE(PortArgument)

#undef BRISEL_INSTANTIATE

std::optional<std::string> CheckJsonDocument(std::string_view text) {
  // With true, a number too large for a double fails as well, not only bad syntax.
  Cursor c(text, true);
  bool ok = c.Skip(0);
  if (ok) {
    c.SkipWs();
    if (!c.AtEnd()) {
      c.Advance();
      ok = c.Fail("trailing characters");
    }
  }
  // An empty result means the text is valid; a string is the error.
  if (ok) return std::nullopt;
  return c.Message() + c.Where();
}

ReadResult<TextValue> ReadTextArgument(std::string_view json) {
  // The wrapper puts five bytes, `{"v":`, before the argument, so a column would be off by that
  // much; positions are therefore omitted. The joined string is a temporary that lives until the
  // call returns, and the record holds its own copy of the text.
  ReadResult<TextArgument> r = ReadRecord<TextArgument>("{\"v\":" + std::string(json) + "}", Positions::Omitted);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  // TextValue wraps the string because a ReadResult of plain std::string would have two
  // alternatives of the same type, which get_if could not tell apart by type.
  return TextValue{std::get<TextArgument>(r).v};
}

// Accepts 0 to 65535. For 65536 the message is "invalid value: integer `65536`, expected u16", and
// for 80.0 it is a type error.
ReadResult<std::uint16_t> ReadPortArgument(std::string_view json) {
  ReadResult<PortArgument> r = ReadRecord<PortArgument>("{\"v\":" + std::string(json) + "}", Positions::Omitted);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return std::get<PortArgument>(r).v;
}

// Laid out by hand, as WriteRecord has no indented form. The key order follows the AppSettings
// table, and the text ends at the brace without a line feed.
std::string WriteSettingsPretty(const AppSettings& s) {
  std::string out = "{\n  \"gateway_url\": ";
  AppendJsonString(out, s.gateway_url);
  out += ",\n  \"notifications_enabled\": ";
  out += s.notifications_enabled ? "true" : "false";
  out += ",\n  \"start_on_login\": ";
  out += s.start_on_login ? "true" : "false";
  out += "\n}";
  return out;
}

}  // namespace brisel::desktop
