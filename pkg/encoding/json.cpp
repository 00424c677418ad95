/*
 * Keeps JSON objects as ordered key/value lists and turns Value trees into JSON text. Encode and
 * TryEncode both go through EncodeTo, which runs a Writer over the tree; the Writer recurses once
 * per nesting level and appends straight to the caller's string. Keys and strings pass through
 * AppendQuoted, floats through AppendDouble. Only a non-finite double makes writing fail: false
 * then travels up through the open arrays and objects, and EncodeTo hands on the message the
 * Writer kept.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/encoding/json.hpp"
#include "pkg/encoding/utf8.hpp"

namespace brisel::json {

// ---- Object ----

Object::Object() : kind_(Kind::Record) {}
Object::Object(Kind kind) : kind_(kind) {}

std::size_t Object::size() const { return entries_.size(); }
bool Object::empty() const { return entries_.empty(); }
void Object::reserve(std::size_t n) { entries_.reserve(n); }

// Find scans from the front, so building an object of n keys with Set takes time quadratic in n.
// If Add has stored a key twice, only the first entry gets the new value.
Object& Object::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return *this;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Object& Object::Add(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// The pointer goes into the entry vector, so adding or erasing entries can leave it dangling.
const Value* Object::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  for (auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

bool Object::Erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

Object::iterator Object::begin() { return entries_.begin(); }
Object::iterator Object::end() { return entries_.end(); }
Object::const_iterator Object::begin() const { return entries_.begin(); }
Object::const_iterator Object::end() const { return entries_.end(); }

// Order counts: two Maps holding a, b and b, a are unequal although they are written as the same
// text.
bool Object::operator==(const Object& o) const { return kind_ == o.kind_ && entries_ == o.entries_; }

// ---- Writing ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII other than " \ < > &.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  // The range takes in 0x7f, so DEL is copied raw too. Bytes from 0x80 stay false, which sends
  // them to the UTF-8 decoder in AppendQuoted.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

void AppendU4(std::string& out, unsigned v) {
  const char buf[6] = {'\\', 'u', kHex[v >> 12 & 0xf], kHex[v >> 8 & 0xf], kHex[v >> 4 & 0xf], kHex[v & 0xf]};
  out.append(buf, 6);
}

class Writer {
 public:
  Writer(std::string& out, Style style) : out_(out), indent_(style == Style::Indent) {}

  bool Write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::Type::kNull:
        out_.append("null");
        return true;
      case Value::Type::kBool:
        out_.append(v.AsBool() ? "true" : "false");
        return true;
      case Value::Type::kInt:
        AppendInt(v.AsInt64());
        return true;
      case Value::Type::kUint:
        AppendInt(v.AsUint64());
        return true;
      case Value::Type::kDouble:
        if (!AppendDouble(out_, v.AsDouble())) {
          const double d = v.AsDouble();
          error_ = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
          return false;
        }
        return true;
      case Value::Type::kString:
        AppendQuoted(out_, v.AsString());
        return true;
      case Value::Type::kArray:
        return WriteArray(v.AsArray(), depth);
      case Value::Type::kObject:
        return WriteObject(v.AsObject(), depth);
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  template <class T>
  void AppendInt(T i) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters. to_chars adds no terminating zero, hence the end pointer.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  void NewLine(int depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool WriteArray(const Array& a, int depth) {
    // Without this early return Indent would put a line break between the brackets.
    if (a.empty()) {
      out_.append("[]");
      return true;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : a) {
      if (!first) out_.push_back(',');
      first = false;
      NewLine(depth + 1);
      if (!Write(item, depth + 1)) return false;
    }
    NewLine(depth);
    out_.push_back(']');
    return true;
  }

  bool WriteEntry(const Object::Entry& e, bool first, int depth) {
    if (!first) out_.push_back(',');
    NewLine(depth + 1);
    AppendQuoted(out_, e.first);
    out_.append(indent_ ? ": " : ":");
    return Write(e.second, depth + 1);
  }

  bool WriteObject(const Object& o, int depth) {
    if (o.empty()) {
      out_.append("{}");
      return true;
    }
    out_.push_back('{');
    // Checking first saves the pointer list for Maps already in order, such as those FromNlohmann
    // builds.
    bool sorted = o.kind() == Object::Kind::Record ||
                  std::is_sorted(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    if (sorted) {
      for (const auto& e : o) {
        if (!WriteEntry(e, first, depth)) return false;
        first = false;
      }
    } else {
      std::vector<const Object::Entry*> order;
      order.reserve(o.size());
      for (const auto& e : o) order.push_back(&e);
      // Sorting pointers leaves the const object alone and copies no subtrees. Being stable, it
      // keeps entries with equal keys in insertion order.
      std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* e : order) {
        if (!WriteEntry(*e, first, depth)) return false;
        first = false;
      }
    }
    NewLine(depth);
    out_.push_back('}');
    return true;
  }

  std::string& out_;
  bool indent_;
  std::string error_;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (kSafe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: AppendU4(out, c); break;  // other controls and < > &
      }
      start = ++i;
      continue;
    }
    const encoding::utf8::Decoded d = encoding::utf8::Decode(s, i);
    if (d.width == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Valid in JSON strings, yet line terminators in JavaScript source, where older engines reject
    // them inside string literals.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendU4(out, d.rune);
      i += d.width;
      start = i;
      continue;
    }
    // Other valid multi-byte characters stay in the pending run and are copied unescaped.
    i += d.width;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  const double abs = std::fabs(d);
  // Zero is below 1e-6 too, so without the first test it would print as 0e+00. 1e20 is written out
  // with all its digits, 1e21 becomes 1e+21 and 0.0000001 becomes 1e-7.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  // "1e-07" becomes "1e-7"; positive exponents are at least 21, so they keep two digits.
  if (exponent && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
  return true;
}

bool EncodeTo(std::string& out, const Value& value, Style style, std::string* error) {
  Writer w(out, style);
  if (w.Write(value, 0)) return true;
  if (error != nullptr) *error = w.error();
  return false;
}

std::optional<std::string> TryEncode(const Value& value, Style style, std::string* error) {
  std::string out;
  // The partial text is dropped with the local string.
  if (!EncodeTo(out, value, style, error)) return std::nullopt;
  return out;
}

std::string Encode(const Value& value, Style style) {
  std::string out;
  std::string error;
  if (!EncodeTo(out, value, style, &error)) throw EncodeError(error);
  return out;
}

}  // namespace brisel::json
