/*
 * Covers reading from two sides: Parse, which turns text into the project's own values, and the
 * Get functions, which copy single fields out of an nlohmann document. Parsed values are mostly
 * checked by encoding them again and comparing the compact text, so those tests depend on the
 * writer too. Failures are compared by exact message, and in some cases by byte offset. The field
 * tests share one sample record, parsed afresh for each test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/encoding/json.hpp"

namespace brisel::json {
namespace {

TEST(JSONParse, SyntaxErrorsInThePeersWording) {
  struct Case {
    std::string in;
    const char* message;
  };
  // Several rows show where one grammar rule hands over to the next. In "01" the number ends after
  // the leading zero, so the '1' is reported as following a complete value. In "[1,]" the comma
  // has already asked for a value, so the bracket is refused as the start of one, while in
  // {"a":1,} a key was due. Text that stops inside a string is an unexpected end, but text that
  // stops inside a literal or a number reports a blank as the bad character.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},  // the end reads as a blank
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
  };
  // The input is added to each failure, since the rows have no names.
  for (const auto& c : cases) {
    ParseError err;
    EXPECT_FALSE(Parse(c.in, &err).has_value()) << c.in;
    EXPECT_EQ(err.message, c.message) << c.in;
  }
  ParseError err;
  EXPECT_FALSE(Parse("{\"a\": tru}", &err));
  // Counting from zero, the 't' is at 6 and the closing brace at 9, where the 'e' of true was due.
  // The offset points at the byte that broke the literal, not at its start.
  EXPECT_EQ(err.offset, 9u);
}

// Error text may end up in logs, so it may name the one offending character but not the text
// around it. Here the error comes right after a secret value, the place where quoting context
// would leak it.
TEST(JSONParse, MessagesDoNotQuoteTheInput) {
  ParseError err;
  EXPECT_FALSE(Parse(R"({"token": "s3cr3t-value" oops})", &err));
  EXPECT_EQ(err.message, "invalid character 'o' after object key:value pair");
  EXPECT_EQ(err.message.find("s3cr3t"), std::string::npos);
}

// The limit is inclusive: 1000 open containers pass and the next bracket fails. The syntax checker
// pushes a bracket before it compares the depth, so the message quotes the bracket that went too
// far. Encoding the deepest accepted value again shows that the writer can handle the same depth.
TEST(JSONParse, NestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto deep = Parse(nested(1000));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(Encode(*deep, Style::Compact), nested(1000));
  ParseError err;
  EXPECT_FALSE(Parse(nested(1001), &err));
  EXPECT_EQ(err.message, "invalid character '[' exceeded max depth");
}

TEST(JSONParse, Values) {
  struct Case {
    std::string in;
    std::string compact;  // re-encoded
  };
  const Case cases[] = {
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {" {\"b\": [true, false, null], \"a\": \"x\"} ", R"({"a":"x","b":[true,false,null]})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},  // the last duplicate wins
      {R"(["\u00e9\ud83d\ude00", "\ud800", "\udc00x", "\ud800\u0041"])", R"(["é😀","�","�x","�A"])"},
      {"[\"a\xff\", \"\xed\xa0\x80\"]", R"(["a�","���"])"},
      {R"(["\/\b\f", "<&>"])", R"(["/\u0008\u000c","\u003c\u0026\u003e"])"},
      {"[3.0, 1.5, 1E2]", "[3,1.5,100]"},
  };
  for (const auto& c : cases) {
    ParseError err;
    const auto v = Parse(c.in, &err);
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(v.has_value()) << c.in << ": " << err.message;
    EXPECT_EQ(Encode(*v, Style::Compact), c.compact) << c.in;
  }
  const auto big = Parse("[18446744073709551615, 5, -5, 2.5]");
  ASSERT_TRUE(big.has_value());
  // 2^64 - 1 does not fit int64, so it has to be held as unsigned, while 5 and -5 can be read as
  // signed.
  EXPECT_TRUE(big->AsArray()[0].IsUint());
  EXPECT_EQ(big->AsArray()[1].AsInt64(), 5);
  EXPECT_EQ(big->AsArray()[2].AsInt64(), -5);
  EXPECT_EQ(big->AsArray()[3].AsDouble(), 2.5);
  // Parsed objects are maps, not records. That is why the row above with "b" before "a" comes back
  // with its keys sorted.
  EXPECT_EQ(Parse("{}")->AsObject().kind(), Object::Kind::Map);
}

// Strings are scanned sixteen bytes at a time: a byte that ends the plain run must be seen at every
// place in a block and across the block's edge.
TEST(JSONParse, SpecialBytesAtEveryPlaceOfALongString) {
  struct Case {
    const char* in;
    const char* value;  // nullptr: a syntax error at the byte
  };
  // The rows mix bytes that end a plain run with 0x7F, which must not end one: it is ASCII and
  // above the control range, so it passes through unchanged.
  const Case cases[] = {
      {"\x01", nullptr}, {"\\n", "\n"}, {"\\\"", "\""}, {"\\u00e9", "é"}, {"é", "é"},
      {"\xff", "\xEF\xBF\xBD"}, {"\\udc00", "\xEF\xBF\xBD"}, {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    // The scan starts after the opening quote, at index 1, so the blocks begin at 1 and 17. Places
    // 0 to 15 put the special byte in the first block, 16 to 31 in the second, and 32 to 39 in the
    // rest, which is too short for a block and is read byte by byte. The filler adds up to 40
    // characters whatever the place, so only the position changes.
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      ParseError err;
      const auto v = Parse("\"" + before + c.in + after + "\"", &err);
      if (c.value == nullptr) {
        EXPECT_FALSE(v.has_value()) << c.in << " at " << at;
        EXPECT_EQ(err.message, "invalid character '\\x01' in string literal") << at;
        // One more than the place, because the opening quote takes offset 0.
        EXPECT_EQ(err.offset, at + 1);
        continue;
      }
      ASSERT_TRUE(v.has_value()) << c.in << " at " << at << ": " << err.message;
      EXPECT_EQ(v->AsString(), before + c.value + after) << c.in << " at " << at;
    }
  }
}

// The text is valid JSON, so the syntax check has nothing to refuse. The failure comes from the
// conversion, since 1e400 is above the largest double, about 1.8e308. Unlike the syntax errors,
// this message does show the number.
TEST(JSONParse, NumberOutOfRange) {
  ParseError err;
  EXPECT_FALSE(Parse("[1e400]", &err));
  EXPECT_EQ(err.message, "json: cannot unmarshal number 1e400 into Go value of type float64");
}

// A record as a peer would send it.
class JSONFields : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The fatal assertion makes the framework skip the test
  // body when the record does not parse, so the tests can rely on the document being there.
  void SetUp() override {
    ASSERT_TRUE(ParseNlohmann(R"({
      "s": "text", "i": 42, "neg": -3, "big": 18446744073709551615, "f": 3.0, "b": true, "d": 2.5,
      "n": null, "list": ["a", null, "b"], "badlist": ["a", 1], "Mixed_Case": "m", "huge": 3000000000,
      "t": "2026-10-08T05:50:17.5+02:00", "bt": "yesterday"
    })",
                              doc));
  }
  nlohmann::json doc;
};

TEST_F(JSONFields, ReadsPresentFields) {
  std::string s;
  std::int64_t i = 0;
  int small = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> list;
  timefmt::Time t;
  EXPECT_TRUE(GetString(doc, "s", s).ok());
  EXPECT_TRUE(GetInt64(doc, "i", i).ok());
  EXPECT_TRUE(GetInt(doc, "neg", small).ok());
  EXPECT_TRUE(GetBool(doc, "b", b).ok());
  // Reads the integer field "i" on purpose: a double accepts a whole number, though an integer
  // reader refuses 3.0.
  EXPECT_TRUE(GetDouble(doc, "i", d).ok());
  EXPECT_TRUE(GetStringList(doc, "list", list).ok());
  EXPECT_TRUE(GetTime(doc, "t", t).ok());
  EXPECT_EQ(s, "text");
  EXPECT_EQ(i, 42);
  EXPECT_EQ(small, -3);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 42.0);
  // A null inside a list becomes an empty string and keeps its place, so the length and the later
  // indexes stay the same.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  // Formatting the time again shows that both the half second and the +02:00 offset survived the
  // read.
  EXPECT_EQ(timefmt::FormatRFC3339Nano(t), "2026-10-08T05:50:17.5+02:00");

  // A key that differs only in ASCII case is taken when there is no exact one.
  EXPECT_TRUE(GetString(doc, "mixed_case", s).ok());
  EXPECT_EQ(s, "m");
}

// Success does not mean that a field was there: a missing key also returns ok and leaves the
// target as it was. Callers can therefore set a default first and read over it. The targets start
// with values that the record does not contain, so an unwanted write would show.
TEST_F(JSONFields, MissingAndNullLeaveTheTarget) {
  std::string s = "keep";
  std::int64_t i = 7;
  std::vector<std::string> list{"keep"};
  EXPECT_TRUE(GetString(doc, "absent", s).ok());
  EXPECT_TRUE(GetString(doc, "n", s).ok());
  EXPECT_TRUE(GetInt64(doc, "n", i).ok());
  EXPECT_TRUE(GetStringList(doc, "absent", list).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  // Must come before the null read below, which empties the same list.
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
  // null clears a list (it reads as a nil list).
  EXPECT_TRUE(GetStringList(doc, "n", list).ok());
  EXPECT_TRUE(list.empty());
  // A null document reads nothing.
  EXPECT_TRUE(GetString(nlohmann::json(), "s", s).ok());
  EXPECT_EQ(s, "keep");
}

TEST_F(JSONFields, WrongKindsAreErrors) {
  std::string s;
  std::int64_t i = 0;
  int small = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> list;
  timefmt::Time t;
  struct Case {
    Status status;
    const char* message;
  };
  // The readers run while this array is built, in row order and on shared targets, so they are
  // done before the first check. Some rows have the right kind but the wrong value: 3.0 is refused
  // for int64 although it is whole, "big" is above the int64 maximum, and "huge", 3000000000, fits
  // int64 but not a 32-bit int, whose maximum is 2147483647. The last row passes an array as the
  // document, so its message names no field.
  const Case cases[] = {
      {GetString(doc, "i", s), R"(json: cannot unmarshal number into field "i" of type string)"},
      {GetInt64(doc, "f", i), R"(json: cannot unmarshal number into field "f" of type int64: not an integer)"},
      {GetInt64(doc, "big", i), R"(json: cannot unmarshal number into field "big" of type int64: out of range)"},
      {GetInt(doc, "huge", small), R"(json: cannot unmarshal number into field "huge" of type int: out of range)"},
      {GetInt64(doc, "s", i), R"(json: cannot unmarshal string into field "s" of type int64)"},
      {GetBool(doc, "s", b), R"(json: cannot unmarshal string into field "s" of type bool)"},
      {GetDouble(doc, "b", d), R"(json: cannot unmarshal bool into field "b" of type float64)"},
      {GetStringList(doc, "s", list), R"(json: cannot unmarshal string into field "s" of type []string)"},
      {GetStringList(doc, "badlist", list), R"(json: cannot unmarshal number into field "badlist" of type []string)"},
      {GetTime(doc, "bt", t), R"(json: cannot unmarshal string into field "bt" of type time: not an RFC 3339 time)"},
      {GetTime(doc, "i", t), R"(json: cannot unmarshal number into field "i" of type time)"},
      {GetString(nlohmann::json::array(), "s", s), "json: cannot unmarshal array into object"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.message;
    EXPECT_EQ(c.status.message(), c.message);
  }
  EXPECT_EQ(i, 0);  // a failed read leaves the target alone
}

}  // namespace
}  // namespace brisel::json
