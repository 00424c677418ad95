/*
 * Pins down how JSON text becomes typed records and how those records are written back. Most cases
 * go through RoundTrip, which reads a text and returns either its written form or the error
 * message, so one string comparison covers both directions. The expected messages include line and
 * column, which makes the exact length of each input part of the test. Separate tests cover the
 * number writer, the page argument readers, whose messages carry no position, and the check that
 * accepts any JSON value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/json_out.hpp"

namespace brisel::desktop {
namespace {

// What a read gives: the written form of the record, or "error: " and the message.
template <typename R>
std::string RoundTrip(const std::string& text) {
  // The result holds either the record or a std::string message, and the type held tells success
  // from failure. R therefore cannot be std::string itself.
  ReadResult<R> r = ReadRecord<R>(text);
  if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
  return WriteRecord(std::get<R>(r));
}

struct Case {
  std::string input;
  std::string expected;
};

// This text is 109 characters long, and several expected columns depend on that. With the 32
// characters that Scan puts in front and its closing brace, the document has 142, so in the " x"
// case the stray x stands at column 144.
const char* const kSummary =
    R"("summary":{"total_clients":9,"configured_count":1,"total_servers":2,"approved_servers":1,"unknown_servers":1})";
// The same counters as written back: the two that the input leaves out appear as 0, at the end.
const char* const kSummaryOut =
    R"("summary":{"total_clients":9,"configured_count":1,"total_servers":2,"approved_servers":1,"unknown_servers":1,)"
    R"("total_plugins":0,"total_skills":0})";

// The fixed start is 32 characters long, so inner begins at column 33. Changing it shifts the
// columns expected in the fault cases: "clients":null takes 14 characters and is reported at 32 +
// 14 = 46.
std::string Scan(const std::string& inner) { return "{\"timestamp\":\"t\",\"hostname\":\"h\"," + inner + "}"; }

// Absent lists become [], absent strings "", absent flags false and absent counters 0. The writer
// puts out every field in a fixed order, whatever the order or selection of keys in the input.
TEST(ScanRecords, DefaultsUnknownKeysAndWrittenForm) {
  // In the server case, the escapes for é, the emoji's surrogate pair and the slash come back as
  // plain characters, while the quote, backslash, line feed and control character stay escaped.
  // The last case uses 4294967295, the largest value a 32-bit unsigned counter can hold.
  const Case cases[] = {
      // A missing file: three keys read, five written.
      {Scan(R"("clients":[{"client":"cursor","config_path":"/h/.cursor/mcp.json","exists":false}],)" +
            std::string(kSummary)),
       R"({"timestamp":"t","hostname":"h","clients":[{"client":"cursor","config_path":"/h/.cursor/mcp.json",)"
       R"("exists":false,"servers":[],"parse_error":""}],"extensions":[],)" +
           std::string(kSummaryOut) + "}"},
      // user_email and any other unlisted key, whatever its value, is skipped.
      {Scan(R"("user_email":"a@b","x":{"deep":[1,{"y":null}]},"y":[[]],)" + std::string(kSummary)),
       R"({"timestamp":"t","hostname":"h","clients":[],"extensions":[],)" + std::string(kSummaryOut) + "}"},
      // An extension without enabled and version.
      {Scan(R"("extensions":[{"client":"claude-code","type":"skill","name":"s","detail":"d"}],)" +
            std::string(kSummary)),
       R"({"timestamp":"t","hostname":"h","clients":[],"extensions":[{"client":"claude-code","type":"skill",)"
       R"("name":"s","version":"","marketplace":"","enabled":false,"detail":"d","installed_at":""}],)" +
           std::string(kSummaryOut) + "}"},
      // A server, keys in another order; strings escaped only as JSON requires.
      {Scan(R"("clients":[{"servers":[{"brisel_managed":true,"status":"approved","transport":"http",)"
            R"("endpoint":"http://127.0.0.1:7777/a/mcp","name":"a\"\\\u0001\u00e9\ud83d\ude00\/"}],)"
            R"("exists":true,"config_path":"p","client":"zed","parse_error":"line\nbreak"}],)" +
            std::string(kSummary)),
       R"({"timestamp":"t","hostname":"h","clients":[{"client":"zed","config_path":"p","exists":true,"servers":)"
       R"([{"name":"a\"\\\u0001é😀/","endpoint":"http://127.0.0.1:7777/a/mcp","transport":"http",)"
       R"("status":"approved","brisel_managed":true}],"parse_error":"line\nbreak"}],"extensions":[],)" +
           std::string(kSummaryOut) + "}"},
      // Counters at the top of their range; white space and a line feed around the value.
      {" \r\n\t{\"timestamp\":\"t\",\"hostname\":\"h\",\"summary\":{\"total_clients\":4294967295,"
       "\"configured_count\":0,\"total_servers\":0,\"approved_servers\":0,\"unknown_servers\":0,"
       "\"total_plugins\":3,\"total_skills\":4}}\n",
       R"({"timestamp":"t","hostname":"h","clients":[],"extensions":[],"summary":{"total_clients":4294967295,)"
       R"("configured_count":0,"total_servers":0,"approved_servers":0,"unknown_servers":0,"total_plugins":3,)"
       R"("total_skills":4}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip<ScanResult>(c.input), c.expected) << c.input;
}

// A wrong value is reported at its last character, a repeated key at the end of its second
// occurrence, and a missing field at the closing brace of the record that lacks it. Lines count
// from 1, and column 0 means that nothing has been read on that line.
TEST(ScanRecords, FaultsWithTheirMessagesAndPositions) {
  // Two traced cases: in the total_clients one, the inner object closes at column 28, before the
  // outer record is found to lack its timestamp. In the recursion one, five characters precede the
  // brackets, so column 133 is the 128th opening bracket. The 01 case fails at the 1, because a
  // leading zero already ends the number.
  const Case cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {Scan(kSummary) + "\n{}", "error: trailing characters at line 2 column 1"},
      {Scan(kSummary) + " x", "error: trailing characters at line 1 column 144"},
      {R"({"hostname":"h","summary":{}})", "error: missing field `total_clients` at line 1 column 28"},
      {R"({"hostname":"h",)" + std::string(kSummary) + "}", "error: missing field `timestamp` at line 1 column 126"},
      {R"({"timestamp":"t","timestamp":"u"})", "error: duplicate field `timestamp` at line 1 column 28"},
      {Scan(R"("clients":null,)" + std::string(kSummary)),
       "error: invalid type: null, expected a sequence at line 1 column 46"},
      {Scan(R"("extensions":null,)" + std::string(kSummary)),
       "error: invalid type: null, expected a sequence at line 1 column 49"},
      {Scan(R"("clients":[{"client":"c","config_path":"p","exists":true,"parse_error":null}],)" +
            std::string(kSummary)),
       "error: invalid type: null, expected a string at line 1 column 107"},
      {Scan(R"("clients":[{"client":"c","config_path":"p","exists":true,"servers":null}],)" +
            std::string(kSummary)),
       "error: invalid type: null, expected a sequence at line 1 column 103"},
      {Scan(R"("summary":{"total_clients":-1})"),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 61"},
      {Scan(R"("summary":{"total_clients":4294967296})"),
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 69"},
      {Scan(R"("summary":{"total_clients":3.0})"),
       "error: invalid type: floating point `3.0`, expected u32 at line 1 column 62"},
      {Scan(R"("summary":{"total_clients":"9"})"),
       "error: invalid type: string \"9\", expected u32 at line 1 column 62"},
      {Scan(R"("summary":[])"), "error: invalid type: sequence, expected struct ScanSummary at line 1 column 44"},
      {Scan(R"("clients":[{"client":"c","config_path":"p","exists":"yes"}],)" + std::string(kSummary)),
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 89"},
      {"[]", "error: invalid type: sequence, expected struct ScanResult at line 1 column 2"},
      {R"({"timestamp":"t)", "error: EOF while parsing a string at line 1 column 15"},
      {R"({"timestamp" "t"})", "error: expected `:` at line 1 column 14"},
      {R"({"timestamp":tru})", "error: expected ident at line 1 column 17"},
      {R"({"x":[1,2})", "error: expected `,` or `]` at line 1 column 10"},
      {R"({"x":01})", "error: expected `,` or `}` at line 1 column 7"},
      {"{\"timestamp\":\"a\tb\"}", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {R"({"timestamp":"\x"})", "error: invalid escape at line 1 column 16"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "error: recursion limit exceeded at line 1 column 133"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip<ScanResult>(c.input), c.expected) << c.input;
}

// Reading stops at the first fault in the text. The history cases with a bad or missing id also
// lack the required summary, but only the id is reported.
TEST(StatsAndUsageRecords, ReadAndWritten) {
  // When several fields are missing, the first in written order is named: without scans_today and
  // total_scans, the message speaks of scans_today. An id is a signed 64-bit number, so -7 and
  // 9223372036854775807 pass and 9223372036854775808 is one too large.
  const Case stats[] = {
      {R"({"summary":{"scans_today":0,"scans_this_week":0,"total_scans":0,"config_changes":0}})",
       R"({"summary":{"scans_today":0,"scans_this_week":0,"total_scans":0,"config_changes":0},"history":[],)"
       R"("events":[]})"},
      {R"({"events":[{"event_type":"scan","timestamp":"2026-01-01T00:00:00Z","id":-7,"x":{}}],"history":[{"id":)"
       R"(9223372036854775807,"timestamp":"t","total_servers":4294967295,"approved_servers":1,"unknown_servers":2}],)"
       R"("summary":{"config_changes":0,"total_scans":3,"scans_this_week":2,"scans_today":1}})",
       R"({"summary":{"scans_today":1,"scans_this_week":2,"total_scans":3,"config_changes":0},"history":[{"id":)"
       R"(9223372036854775807,"timestamp":"t","total_servers":4294967295,"approved_servers":1,"unknown_servers":2}],)"
       R"("events":[{"id":-7,"timestamp":"2026-01-01T00:00:00Z","event_type":"scan","client":"","server_name":"",)"
       R"("status":"","detail":""}]})"},
      {R"({"history":[],"events":[]})", "error: missing field `summary` at line 1 column 26"},
      {R"({"summary":{"scans_today":0,"scans_this_week":0,"total_scans":0}})",
       "error: missing field `config_changes` at line 1 column 64"},
      {R"({"summary":{"scans_this_week":0,"config_changes":0}})",
       "error: missing field `scans_today` at line 1 column 51"},
      {R"({"summary":{"scans_today":-1,"scans_this_week":0,"total_scans":0,"config_changes":0}})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"history":[{"timestamp":"t","total_servers":0,"approved_servers":0,"unknown_servers":0}]})",
       "error: missing field `id` at line 1 column 88"},
      {R"({"history":[{"id":3.0}]})", "error: invalid type: floating point `3.0`, expected i64 at line 1 column 21"},
      {R"({"history":[{"id":9223372036854775808}]})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {R"({"history":[],"history":[]})", "error: duplicate field `history` at line 1 column 23"},
      {R"({"summary":{"scans_today":0,"scans_this_week":0,"total_scans":0,"config_changes":0}} {})",
       "error: trailing characters at line 1 column 86"},
  };
  for (const Case& c : stats) EXPECT_EQ(RoundTrip<StatsResult>(c.input), c.expected) << c.input;

  // No field is required here, so {} and an empty item both read as defaults. A floating-point
  // field accepts the integer 100 and writes it as 100.0, but an integer field refuses 1.5.
  const Case usage[] = {
      {"{}", R"({"groupBy":"","items":[]})"},
      {R"({"items":[{}]})",
       R"({"groupBy":"","items":[{"id":"","name":"","invocations":0,"successRate":0.0,"deniedCount":0,)"
       R"("errorCount":0,"avgLatencyMs":0.0}]})"},
      {R"({"groupBy":"tool","items":[{"name":"\u003cb\u003e \u0026 \u00e9","successRate":100,)"
       R"("avgLatencyMs":66.66666666666667,"invocations":-3,"extra":[1]}]})",
       R"({"groupBy":"tool","items":[{"id":"","name":"<b> & é","invocations":-3,"successRate":100.0,)"
       R"("deniedCount":0,"errorCount":0,"avgLatencyMs":66.66666666666667}]})"},
      {R"({"items":[{"invocations":1.5}]})",
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
      {R"({"items":[{"successRate":"1"}]})", "error: invalid type: string \"1\", expected f64 at line 1 column 28"},
      {R"({"items":[{"successRate":1e999}]})", "error: number out of range at line 1 column 30"},
      {R"({"items":null})", "error: invalid type: null, expected a sequence at line 1 column 13"},
  };
  for (const Case& c : usage) EXPECT_EQ(RoundTrip<UsageBreakdownResponse>(c.input), c.expected) << c.input;
}

// Pins the point where the writer changes notation. Plain decimals serve from 1e-5 up to 1e15,
// while 1e16 and 9.99e-6 take an exponent.
TEST(StatsAndUsageRecords, FloatingPointForms) {
  struct F {
    double value;
    const char* text;
  };
  // Whole numbers in plain form keep a trailing .0, so they still read as floating point. The
  // exponent form adds no .0 to 1e+16 and puts a plus sign before a positive exponent.
  const F cases[] = {
      {0.0, "0.0"},      {100.0, "100.0"},          {66.66666666666667, "66.66666666666667"},
      {-2.5, "-2.5"},    {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.5e17, "1.5e+17"}, {1.5e-7, "1.5e-7"},       {2e-5, "0.00002"},
      {1e-5, "0.00001"}, {9.99e-6, "9.99e-6"},      {0.1, "0.1"},
      {123456.789, "123456.789"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const F& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

// These records mix required and optional fields. The required ones show up in the missing-field
// cases; the optional ones are filled with "", 0 or false.
TEST(SignInRecords, ReadAndWritten) {
  EXPECT_EQ(RoundTrip<WhoamiResult>(R"({"authenticated":false})"),
            R"({"authenticated":false,"email":"","user_id":"","org_id":"","org_name":"","expires_at":"",)"
            R"("expired":false})");
  // agent_id and client_id are not fields of this record, so they are read past and do not appear
  // in the output.
  EXPECT_EQ(RoundTrip<WhoamiResult>(R"({"authenticated":true,"email":"a@b","agent_id":"ag","client_id":"cl",)"
                                    R"("expires_at":"2026-01-01T00:00:00Z","expired":true})"),
            R"({"authenticated":true,"email":"a@b","user_id":"","org_id":"","org_name":"",)"
            R"("expires_at":"2026-01-01T00:00:00Z","expired":true})");
  EXPECT_EQ(RoundTrip<DeviceFlowInit>(R"({"device_code":"d","user_code":"U","verification_uri":"https://v"})"),
            R"({"device_code":"d","user_code":"U","verification_uri":"https://v","expires_in":0,"interval":0})");
  // Keys are compared with case: Status is an unknown key, so it neither repeats status nor has
  // its number checked as a string. Blank lines around the value are allowed.
  EXPECT_EQ(RoundTrip<DeviceFlowPoll>("\n\n{\"status\":\"pending\",\"Status\":1}\n\n"),
            R"({"status":"pending","message":"","user_email":"","user_id":"","org_id":"","org_name":""})");
  // The keys arrive in reverse and leave in the record's own order.
  EXPECT_EQ(RoundTrip<ExchangeLink>(R"({"expires_at":"e","redeem_url":"r","code":"c"})"),
            R"({"code":"c","redeem_url":"r","expires_at":"e"})");

  const Case faults[] = {
      {R"({"email":"a"})", "error: missing field `authenticated` at line 1 column 13"},
      {R"({"authenticated":"true"})", "error: invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {R"([true])", "error: invalid type: sequence, expected struct WhoamiResult at line 1 column 6"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
  };
  for (const Case& c : faults) EXPECT_EQ(RoundTrip<WhoamiResult>(c.input), c.expected) << c.input;

  // Even a whole value such as 5.0 is refused for an integer field, because its written form makes
  // it floating point.
  EXPECT_EQ(RoundTrip<DeviceFlowInit>(R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":5.0})"),
            "error: invalid type: floating point `5.0`, expected i64 at line 1 column 72");
  // An optional field may be left out, but null does not count as absent.
  EXPECT_EQ(RoundTrip<DeviceFlowPoll>(R"({"status":"error","message":null})"),
            "error: invalid type: null, expected a string at line 1 column 32");
  EXPECT_EQ(RoundTrip<DeviceFlowPoll>(R"({"status":"a","status":"b"})"),
            "error: duplicate field `status` at line 1 column 22");
  // The wrongly cased key is skipped, so the fault appears only at the closing brace, column 20.
  EXPECT_EQ(RoundTrip<DeviceFlowPoll>(R"({"Status":"pending"})"), "error: missing field `status` at line 1 column 20");
  // One text holds one record: a second object on the next line is a fault, not another answer.
  EXPECT_EQ(RoundTrip<DeviceFlowPoll>("{\"status\":\"pending\"}\n{\"status\":\"complete\"}"),
            "error: trailing characters at line 2 column 1");
  EXPECT_EQ(RoundTrip<ExchangeLink>(R"({"code":"c","redeem_url":"r"})"),
            "error: missing field `expires_at` at line 1 column 29");
  // Both code and redeem_url are missing here, and the earlier one in written order is named.
  EXPECT_EQ(RoundTrip<ExchangeLink>(R"({"expires_at":"e"})"), "error: missing field `code` at line 1 column 18");
}

TEST(ProxySettingsRecord, ReadsThePortOnly) {
  // The null passes because configured_clients is unknown to this record and its value is never
  // matched to a type.
  EXPECT_EQ(RoundTrip<ProxySettings>(R"({"configured_clients":null,"device_id":"x","proxy_port":8080})"),
            R"({"proxy_port":8080})");
  EXPECT_EQ(RoundTrip<ProxySettings>(R"({"device_id":"x"})"), "error: missing field `proxy_port` at line 1 column 17");
  // One above 65535, the largest 16-bit unsigned value.
  EXPECT_EQ(RoundTrip<ProxySettings>(R"({"proxy_port":65536})"),
            "error: invalid value: integer `65536`, expected u16 at line 1 column 19");
}

// A page argument is a single JSON value, so these messages end after the expected type, with no
// line and column.
TEST(PageArguments, ReadWithoutPositions) {
  auto text = [](const std::string& json) {
    // TextValue wraps the string so that a successful read has a different type from the
    // std::string used for the message.
    ReadResult<TextValue> r = ReadTextArgument(json);
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    return std::get<TextValue>(r).text;
  };
  EXPECT_EQ(text("\"abc\""), "abc");
  EXPECT_EQ(text("null"), "error: invalid type: null, expected a string");
  EXPECT_EQ(text("5"), "error: invalid type: integer `5`, expected a string");
  auto port = [](const std::string& json) {
    ReadResult<std::uint16_t> r = ReadPortArgument(json);
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    return std::to_string(std::get<std::uint16_t>(r));
  };
  // Zero is within the type's range and is accepted; this reader applies no narrower rule for
  // ports.
  EXPECT_EQ(port("0"), "0");
  EXPECT_EQ(port("65535"), "65535");
  EXPECT_EQ(port("70000"), "error: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(port("-1"), "error: invalid value: integer `-1`, expected u16");
  EXPECT_EQ(port("8080.5"), "error: invalid type: floating point `8080.5`, expected u16");
}

// CheckJsonDocument returns no value for a well-formed document and otherwise the bare message,
// without the prefix that RoundTrip adds.
TEST(JsonDocuments, AnyValueOrTheReadersMessage) {
  struct Document {
    std::string text;
    std::optional<std::string> fault;
  };
  // Only overflow is a fault: 1e-400 is too small for a double, yet it passes. The 1 followed by
  // 400 zeros shows that a long integer is also held to the double's range, with the fault at its
  // last digit, column 402.
  const Document cases[] = {
      {"[{\"a\":1}]\n", std::nullopt},
      {"[1,]", "expected value at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[] []", "trailing characters at line 1 column 4"},
      // Numbers are read, not passed over: one beyond a double has no value.
      {"[1e400]", "number out of range at line 1 column 6"},
      {"{\"n\":\n-1.5E+999}", "number out of range at line 2 column 9"},
      {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 402"},
      {"[1e-400, 1.7976931348623157e308]", std::nullopt},
  };
  for (const Document& c : cases) EXPECT_EQ(CheckJsonDocument(c.text), c.fault) << c.text;
  // A record passes over the values of keys it does not know.
  EXPECT_EQ(RoundTrip<ProxySettings>(R"({"proxy_port":1,"other":1e400})"), R"({"proxy_port":1})");
}

}  // namespace
}  // namespace brisel::desktop
