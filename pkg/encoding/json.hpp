// JSON values written byte for byte the way the agent's peers expect, and reading helpers.
//
// Writing: records keep their declared key order, maps are sorted by key bytes, "<", ">" and "&"
// are escaped, floats use the shortest text that reads back the same. Reading goes through
// nlohmann-json, with error messages that never quote the input at length.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/encoding/status.hpp"
#include "pkg/encoding/timefmt.hpp"

namespace brisel::json {

using encoding::Status;

class Value;
using Array = std::vector<Value>;

// Keys with values in insertion order. A Record is written in that order (the declared order of
// a record's fields); a Map is written with its keys sorted by bytes.
class Object {
 public:
  enum class Kind { Record, Map };
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object();  // an empty Record
  explicit Object(Kind kind);
  static Object Record() { return Object(Kind::Record); }
  static Object Map() { return Object(Kind::Map); }

  Kind kind() const { return kind_; }
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);

  // Sets `key`; an existing key keeps its place and gets the new value.
  Object& Set(std::string key, Value value);
  // Appends without looking for an existing key: only for keys known to be new (e.g. from a
  // std::map). Cheaper than Set for large maps.
  Object& Add(std::string key, Value value);
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Removes `key`; false when it was not there.
  bool Erase(std::string_view key);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const Object& o) const;

 private:
  std::vector<Entry> entries_;
  Kind kind_;
};

template <class T>
concept CharLike = std::same_as<std::remove_cv_t<T>, char> || std::same_as<std::remove_cv_t<T>, signed char> ||
                   std::same_as<std::remove_cv_t<T>, unsigned char> || std::same_as<std::remove_cv_t<T>, wchar_t> ||
                   std::same_as<std::remove_cv_t<T>, char8_t> || std::same_as<std::remove_cv_t<T>, char16_t> ||
                   std::same_as<std::remove_cv_t<T>, char32_t>;

// null, bool, integer (signed or unsigned 64-bit), double, string, array or object.
// A nil list is a null Value: it prints "null", where an empty Array prints "[]".
class Value {
 public:
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}  // NOLINT: implicit on purpose, as for all the kinds below
  // Only a real bool: a pointer must not turn into true.
  template <class T>
    requires std::same_as<T, bool>
  Value(T b) : v_(b) {}  // NOLINT
  template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !CharLike<T>)
  Value(T i) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}                      // NOLINT
  Value(const char* s) : v_(std::string(s != nullptr ? s : "")) {}  // NOLINT: a null pointer gives ""
  Value(std::string s) : v_(std::move(s)) {}                        // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                 // NOLINT
  Value(Array a) : v_(std::move(a)) {}                              // NOLINT
  Value(Object o) : v_(std::move(o)) {}                             // NOLINT
  // A point in time: its RFC 3339 text with the fraction trimmed.
  Value(const timefmt::Time& t) : v_(timefmt::FormatRFC3339Nano(t)) {}  // NOLINT

  // An array of the items, also when there are none.
  template <class T>
  static Value List(const std::vector<T>& items) {
    Array a;
    a.reserve(items.size());
    for (const auto& item : items) a.emplace_back(item);
    return Value(std::move(a));
  }
  // null for nullopt (a nil list), else an array of the items.
  template <class T>
  static Value List(const std::optional<std::vector<T>>& items) {
    return items ? List(*items) : Value();
  }
  // null when there are no items, else an array: for lists that are never "empty but present".
  template <class T>
  static Value ListOrNull(const std::vector<T>& items) {
    return items.empty() ? Value() : List(items);
  }
  static Value NilList() { return Value(); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsInt() const { return type() == Type::kInt; }
  bool IsUint() const { return type() == Type::kUint; }
  bool IsDouble() const { return type() == Type::kDouble; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // Accessors throw std::bad_variant_access when the kind differs.
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t AsUint64() const { return std::get<std::uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // Same kind and same contents (Int 1 and Uint 1 differ).
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

enum class Style {
  Indent,   // two blanks per level, "key": value, empty containers as [] and {}
  Compact,  // no blanks at all
};

// Thrown by Encode for a value JSON cannot hold; what() is e.g. "json: unsupported value: NaN",
// ready for "failed to marshal JSON: %s".
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON text of `value`, without a trailing line feed. NaN and infinities cannot be encoded:
// Encode throws EncodeError, TryEncode returns nullopt and puts the message into `error`.
std::string Encode(const Value& value, Style style = Style::Indent);
std::optional<std::string> TryEncode(const Value& value, Style style, std::string* error = nullptr);
// Appends to `out`; on failure returns false with `out` holding a partial text.
bool EncodeTo(std::string& out, const Value& value, Style style, std::string* error = nullptr);

// A JSON string literal with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);
// A float as JSON writes it; false for NaN and infinities.
bool AppendDouble(std::string& out, double d);

// ---- Reading ----

struct ParseError {
  std::string message;  // e.g. "invalid character 'x' looking for beginning of value"
  std::size_t offset = 0;
};

// Parses one JSON document (surrounding white space allowed). Syntax errors are worded the way the
// peers' standard library words them: "unexpected end of JSON input", "invalid character 'x' after
// object key", ... Invalid UTF-8 and unpaired \u surrogates inside strings read as U+FFFD. A
// duplicate key keeps its last value. Nesting deeper than 1000 levels is refused
// ("invalid character '[' exceeded max depth").
bool ParseNlohmann(std::string_view text, nlohmann::json& out, ParseError* error = nullptr);
std::optional<Value> Parse(std::string_view text, ParseError* error = nullptr);

// Objects become Map objects; integers keep their exact value (Int when they fit in int64).
Value FromNlohmann(const nlohmann::json& j);

// Field readers for records decoded from a JSON object. Each one reads `key` into `out`:
// - a missing key or a null value leaves `out` as it was (a list is cleared by null: a nil list);
// - when no key matches exactly, a key equal but for ASCII case is taken;
// - a value of the wrong kind is an error, and so is a non-integer number (3.0) or one out of range
//   for an integer field;
// - `obj` being null reads nothing; any other non-object is an error.
// Messages look like: json: cannot unmarshal string into field "proxy_port" of type int
Status GetString(const nlohmann::json& obj, std::string_view key, std::string& out);
Status GetInt64(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
Status GetInt(const nlohmann::json& obj, std::string_view key, int& out);
Status GetBool(const nlohmann::json& obj, std::string_view key, bool& out);
Status GetDouble(const nlohmann::json& obj, std::string_view key, double& out);
Status GetStringList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
// An RFC 3339 string (timefmt::Parse).
Status GetTime(const nlohmann::json& obj, std::string_view key, timefmt::Time& out);
// The value under `key` as the readers find it (exact, then ASCII case), or nullptr when missing.
const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key);

}  // namespace brisel::json
