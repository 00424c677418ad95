/*
 * Pins down the exact text the writer produces for values built in code: string escapes, number
 * forms, layout, key order, and the difference between null and empty lists. Most tests build a
 * Value or Object, encode it in the compact style and compare whole strings, so a change of a
 * single byte shows. The failure tests go through both ways to encode, the one that throws and the
 * one that returns an optional.
 */
#include "pkg/encoding/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace brisel::json {
namespace {

// No accidental conversions: a pointer must not become a bool, a char not a number.
static_assert(!std::is_constructible_v<Value, int*>);
static_assert(!std::is_constructible_v<Value, char>);
// The one pointer type that has to stay accepted, so that string literals can be passed as values.
static_assert(std::is_constructible_v<Value, const char*>);

// Uses the throwing form of encoding, so a value that cannot be written ends the test with an
// exception instead of a text mismatch.
std::string Compact(const Value& v) { return Encode(v, Style::Compact); }

TEST(JSONStrings, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"é日本🙂", "\"é日本🙂\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays as it is
      {"a\xff" "b", R"("a\ufffdb")"},                   // stray byte
      {"a\xc3", R"("a\ufffd")"},                        // cut after the first byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                // each byte of a cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong "/"
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(Value(c.in)), c.want) << c.in;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(Compact(Object::Map().Set("<k>", 1)), R"({"\u003ck\u003e":1})");
}

TEST(JSONNumbers, ShortestText) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that range: 1e-7
  // and 1e+21 are the first on each side. Negative zero keeps its sign. The last literal has no
  // exact double, so it is already 9007199254740992 before it reaches the writer.
  const Case cases[] = {
      {75.0, "75"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {-0.0, "-0"},
      {0.000001, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(Value(c.in)), c.want) << c.in;
  }
  EXPECT_EQ(Compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // The same number as the last row above, now as an integer. It keeps its final 3, which shows
  // that integers are not written by way of a double.
  EXPECT_EQ(Compact(Value(9007199254740993LL)), "9007199254740993");
  EXPECT_EQ(Compact(Value(7777)), "7777");
  EXPECT_EQ(Compact(Value(2.5f)), "2.5");
}

TEST(JSONNumbers, NaNAndInfinityCannotBeEncoded) {
  struct Case {
    double in;
    const char* message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  // The bad number sits in a list inside a record, after members that can be written, so the
  // failure has to come up through both levels. TryEncode reports it as an empty optional plus a
  // message, Encode as an exception with the same text.
  for (const auto& c : cases) {
    // Deep inside a value, too.
    const Value v = Object::Record().Set("ok", 1).Set("list", Array{Value(1), Value(c.in)});
    std::string error;
    EXPECT_FALSE(TryEncode(v, Style::Indent, &error).has_value());
    EXPECT_EQ(error, c.message);
    try {
      (void)Encode(v);
      // Reached only when Encode returned, since a throw jumps straight to the handler.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EncodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(JSONLayout, IndentedAndCompact) {
  Object inner = Object::Map();
  // Set in the order z, a on purpose: this is a map, so the expected text has "a" first, while the
  // record around it keeps the order of its calls.
  inner.Set("z", true).Set("a", nullptr);
  const Value v = Object::Record()
                      .Set("name", "quorix")
                      .Set("count", 3)
                      .Set("tags", Array{Value("x"), Value(1.5)})
                      .Set("inner", inner)
                      .Set("empty_list", Array{})
                      .Set("empty_object", Object::Map())
                      .Set("nil_list", Value::NilList());
  // Empty containers stay on one line even when indented, and no newline follows the closing
  // brace. A caller that writes a file has to add one itself if it wants it.
  EXPECT_EQ(Encode(v, Style::Indent),
            "{\n"
            "  \"name\": \"quorix\",\n"
            "  \"count\": 3,\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    1.5\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"a\": null,\n"
            "    \"z\": true\n"
            "  },\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"nil_list\": null\n"
            "}");
  EXPECT_EQ(Encode(v, Style::Compact),
            R"({"name":"quorix","count":3,"tags":["x",1.5],"inner":{"a":null,"z":true},)"
            R"("empty_list":[],"empty_object":{},"nil_list":null})");
  EXPECT_EQ(Encode(Array{}, Style::Indent), "[]");
  EXPECT_EQ(Encode(Value("top"), Style::Indent), "\"top\"");
}

TEST(JSONObjects, RecordsKeepOrderMapsSortByBytes) {
  Object record = Object::Record();
  Object map = Object::Map();
  for (const char* k : {"b", "é", "a", "B", "aa", "_"}) {
    record.Set(k, 0);
    map.Set(k, 0);
  }
  EXPECT_EQ(Compact(record), R"({"b":0,"é":0,"a":0,"B":0,"aa":0,"_":0})");
  // The order is that of the raw bytes, not of a language: B is 42, _ is 5F, a is 61, b is 62, and
  // é starts with C3. A prefix sorts before the longer key, so "a" comes before "aa".
  EXPECT_EQ(Compact(map), R"({"B":0,"_":0,"a":0,"aa":0,"b":0,"é":0})");
}

TEST(JSONObjects, SetFindErase) {
  Object o = Object::Record();
  o.Set("a", 1).Set("b", 2).Set("c", 3);
  o.Set("b", "two");  // replaced in place
  EXPECT_EQ(Compact(o), R"({"a":1,"b":"two","c":3})");
  // Fatal, because Find returns a null pointer for an absent key and the next line dereferences
  // the result.
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(o.Find("b")->AsString(), "two");
  EXPECT_EQ(o.Find("x"), nullptr);
  EXPECT_TRUE(o.Erase("a"));
  EXPECT_FALSE(o.Erase("a"));
  EXPECT_EQ(Compact(o), R"({"b":"two","c":3})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c"}));
}

// Readers of the output can tell null from [], so the caller must choose. List writes an empty
// vector as [], ListOrNull writes it as null. With an optional, List gives null only when the
// optional is empty; one that holds an empty vector still gives [].
TEST(JSONLists, NilListAndEmptyListDiffer) {
  const std::vector<std::string> none;
  const std::vector<std::string> two{"claude-code", "cursor"};
  EXPECT_EQ(Compact(Value::List(none)), "[]");
  EXPECT_EQ(Compact(Value::ListOrNull(none)), "null");
  EXPECT_EQ(Compact(Value::ListOrNull(two)), R"(["claude-code","cursor"])");
  EXPECT_EQ(Compact(Value::List(std::optional<std::vector<int>>())), "null");
  EXPECT_EQ(Compact(Value::List(std::optional<std::vector<int>>(std::vector<int>{}))), "[]");
  EXPECT_EQ(Compact(Value::List(std::vector<int>{1, 2})), "[1,2]");
}

TEST(JSONValues, TimesAsRFC3339) {
  // The fields are Unix seconds, nanoseconds and the offset in seconds. The instant is 05:50:17
  // UTC, and 7200 seconds move the clock shown to 07:50:17. A default time prints as year 1, not
  // as 1970.
  const timefmt::Time t{1791438617, 500000000, 7200};
  EXPECT_EQ(Compact(Object::Record().Set("at", t).Set("zero", timefmt::Time{})),
            R"({"at":"2026-10-08T07:50:17.5+02:00","zero":"0001-01-01T00:00:00Z"})");
}

TEST(JSONValues, ConvertsMapsAndKinds) {
  std::map<std::string, int> counts{{"b", 2}, {"a", 1}};
  Object o = Object::Map();
  for (const auto& [k, n] : counts) o.Add(k, n);
  EXPECT_EQ(Compact(o), R"({"a":1,"b":2})");
  EXPECT_TRUE(Value(true).IsBool());
  // The kind follows the C++ type, not the number: 3 as size_t is unsigned, while an int is held
  // as signed.
  EXPECT_TRUE(Value(std::size_t{3}).IsUint());
  EXPECT_TRUE(Value(-3).IsInt());
  EXPECT_TRUE(Value(std::string_view("x")).IsString());
  EXPECT_TRUE(Value().IsNull());
}

}  // namespace
}  // namespace brisel::json
