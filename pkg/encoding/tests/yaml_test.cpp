/*
 * Checks the YAML writer and reader against exact text and against each other. The scalar tables
 * go through Scalar, are placed in a small document, loaded with Load and compared, so a change to
 * the quoting rules has to satisfy both the byte layout and the round trip. The emitter tests do
 * the same for documents built by chained Key calls. The read tests load handwritten text into a
 * node and hand it to the typed getters, checking values and errors. The last test calls Resolve
 * and ParseInt directly, without a document.
 */
#include "pkg/encoding/yaml.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <string>
#include <vector>

namespace brisel::yaml {
namespace {

// One table row: `want` is the exact output of Scalar for `in`, without the line feed that ends
// the value. An empty `reads` means the text must come back as `in`, so a row cannot ask for an
// empty read-back of a non-empty input.
struct ScalarCase {
  std::string in;
  std::string want;
  std::string reads = {};  // what a reader gets back, when it is not `in`
};

// Texts that must stay plain.
const ScalarCase kPlain[] = {
    {"claude-code", "claude-code"},
    {"hello world", "hello world"},
    {"user@example.com", "user@example.com"},
    {"2f0c5e7a-1b2c-4d5e-8f90-123456789abc", "2f0c5e7a-1b2c-4d5e-8f90-123456789abc"},
    {"x:y", "x:y"},
    {"a#b", "a#b"},
    {"https://example.com/p?q=1#frag", "https://example.com/p?q=1#frag"},
    {"it's \"fine\"", "it's \"fine\""},
    {"é日本", "é日本"},
    {"1.2.3", "1.2.3"},
    {"12abc", "12abc"},
    {"0x", "0x"},
    {"nULL", "nULL"},
    {"yess", "yess"},
    {"2026-02-30", "2026-02-30"},  // no such day: not a timestamp
    {"eyQaoUjfSbNXDvK3KjS7.eyJzdWIiOiJ4In0.c2ln", "eyQaoUjfSbNXDvK3KjS7.eyJzdWIiOiJ4In0.c2ln"},
    {"a\xff" "b", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b"},  // invalid UTF-8 is written as U+FFFD
};

// Texts a plain scalar would turn into another type: double quotes.
const ScalarCase kOtherType[] = {
    {"", R"("")"},
    {"true", R"("true")"},
    {"False", R"("False")"},
    {"TRUE", R"("TRUE")"},
    {"yes", R"("yes")"},
    {"YES", R"("YES")"},
    {"yEs", R"("yEs")"},
    {"y", R"("y")"},
    {"N", R"("N")"},
    {"on", R"("on")"},
    {"Off", R"("Off")"},
    {"no", R"("no")"},
    {"null", R"("null")"},
    {"Null", R"("Null")"},
    {"NULL", R"("NULL")"},
    {"~", R"("~")"},
    {"7777", R"("7777")"},
    {"-5", R"("-5")"},
    {"+1", R"("+1")"},
    {"-0", R"("-0")"},
    {"0x1F", R"("0x1F")"},
    {"0o17", R"("0o17")"},
    {"0b101", R"("0b101")"},
    {"0777", R"("0777")"},
    {"1_000", R"("1_000")"},
    {"99999999999999999999", R"("99999999999999999999")"},
    {"1e3", R"("1e3")"},
    {"-2.5", R"("-2.5")"},
    {".5", R"(".5")"},
    {"1.", R"("1.")"},
    {".inf", R"(".inf")"},
    {"-.Inf", R"("-.Inf")"},
    {".nan", R"(".nan")"},
    {"1:20", R"("1:20")"},
    {"190:20:30.15", R"("190:20:30.15")"},
    {"2026-10-08", R"("2026-10-08")"},
    {"2026-1-8", R"("2026-1-8")"},
    {"2026-10-08T05:50:17Z", R"("2026-10-08T05:50:17Z")"},
    {"2026-10-08T05:50:17.123+02:00", R"("2026-10-08T05:50:17.123+02:00")"},
    {"2026-10-08 05:50:17", R"("2026-10-08 05:50:17")"},
    {"<<", R"("<<")"},
};

// Texts a plain scalar cannot hold: single quotes.
const ScalarCase kSingle[] = {
    {"- item", "'- item'"},
    {"-x", "'-x'"},
    {"?x", "'?x'"},
    {":x", "':x'"},
    {"key: value", "'key: value'"},
    {"a #comment", "'a #comment'"},
    {"ends:", "'ends:'"},
    {",a", "',a'"},
    {"[a]", "'[a]'"},
    {"{a}", "'{a}'"},
    {"#x", "'#x'"},
    {"&a", "'&a'"},
    {"*a", "'*a'"},
    {"!a", "'!a'"},
    {"|a", "'|a'"},
    {">a", "'>a'"},
    {"%a", "'%a'"},
    {"@a", "'@a'"},
    {"`a", "'`a'"},
    {"'a'", "'''a'''"},
    {"\"a\"", "'\"a\"'"},
    {" lead", "' lead'"},
    {"trail ", "'trail '"},
    {"---", "'---'"},
    {"...x", "'...x'"},
};

// Texts with characters that need escapes: double quotes.
const ScalarCase kEscaped[] = {
    {"tab\there", R"("tab\there")"},
    {"bell\x07", R"("bell\a")"},
    {std::string("nul\0", 4), R"("nul\0")"},
    {"\x01", R"("\x01")"},
    {"\x7f", R"("\x7F")"},
    {"a\rb", R"("a\rb")"},
    {"esc\x1b", R"("esc\e")"},
    {"\xc2\x85", R"("\x85")"},
    {"a\u2028b", R"("a\Lb")"},
    {"\xef\xbb\xbf" "bom", R"("\uFEFFbom")"},
    {"smile 🙂", R"("smile \U0001F642")"},
    {"q\"b\\ \t", R"("q\"b\\ \t")"},
};

// Texts with line feeds: a literal block under the key, or double quotes when a block cannot hold them.
const ScalarCase kMultiLine[] = {
    {"line1\nline2", "|-\n    line1\n    line2"},
    {"a\n", "|\n    a"},
    {"a\n\n", "|+\n    a\n"},
    {"a\n\nb", "|-\n    a\n\n    b"},
    {" lead\nx", "|4-\n     lead\n    x"},
    {"\nx", "|4-\n\n    x"},
    {"a\n\tb", "|-\n    a\n    \tb"},
    {"a \nb", R"("a \nb")"},
    {"a\nb ", R"("a\nb ")"},
    {"a\nsmile 🙂", R"("a\nsmile \U0001F642")"},
};

// Runs one table over the half-open range [begin, end). The return type must stay void, because
// ASSERT_TRUE leaves the function with a bare return; when a document fails to load, the rows
// after it are not run.
void ExpectScalars(const ScalarCase* begin, const ScalarCase* end, bool plain) {
  for (const auto* c = begin; c != end; ++c) {
    EXPECT_EQ(Scalar(c->in), c->want) << c->in;
    // What is written reads back as the same text, and only plain scalars look plain.
    const std::string doc = "v: " + Scalar(c->in) + "\nnext: 1\n";
    YAML::Node node;
    ASSERT_TRUE(Load(doc, node).ok()) << doc;
    EXPECT_EQ(node["v"].as<std::string>(), c->reads.empty() ? c->in : c->reads) << doc;
    // Block literals count as not plain too: the multi-line table passes false.
    EXPECT_EQ(IsPlain(node["v"]), plain) << doc;
    // The key after the value shows that the scalar ended where it should. For "a\n\n" the written
    // text ends in a line feed and the document adds another; |+ keeps that blank line, and `next`
    // must still be read as a key.
    EXPECT_EQ(node["next"].as<int>(), 1) << doc;
  }
}

// A colon or hash matters only next to a space or at an edge: x:y and a#b stay plain here, while
// "key: value" and "a #comment" are in the single-quote table.
TEST(YAMLScalar, Plain) { ExpectScalars(std::begin(kPlain), std::end(kPlain), true); }
// Quoting is wider than what the reader resolves: "yes" gets quotes although Resolve calls it a
// string, so tying the quotes to Resolve alone would break such rows.
TEST(YAMLScalar, DoubleQuotedWhenPlainReadsAsAnotherType) {
  ExpectScalars(std::begin(kOtherType), std::end(kOtherType), false);
}
// Inside single quotes a quote is written twice, so the text 'a' becomes '''a''': one opening
// quote, two for each quote in the text, one closing.
TEST(YAMLScalar, SingleQuotedWhenPlainIsImpossible) { ExpectScalars(std::begin(kSingle), std::end(kSingle), false); }
// The row with a NUL byte passes the length 4 to std::string; built from the bare literal, the
// text would stop before the zero byte and the row would test nothing special.
TEST(YAMLScalar, DoubleQuotedWithEscapes) { ExpectScalars(std::begin(kEscaped), std::end(kEscaped), false); }
// The signs |-, | and |+ record whether the text ends in no, one or more line feeds. The explicit
// 4 is needed when the first line starts with a space: a reader would otherwise take five columns
// from " lead" as the indent, and the next line, at four, would fall outside the block. Lines
// ending in a space go to double quotes.
TEST(YAMLScalar, MultiLine) { ExpectScalars(std::begin(kMultiLine), std::end(kMultiLine), false); }

TEST(YAMLEmitter, SettingsLayout) {
  Emitter full;
  full.KeyInt("proxy_port", 7777)
      .KeyList("configured_clients", {"claude-code", "cursor"})
      .Key("device_id", "2f0c5e7a-1b2c-4d5e-8f90-123456789abc");
  EXPECT_EQ(full.str(),
            "proxy_port: 7777\n"
            "configured_clients:\n"
            "    - claude-code\n"
            "    - cursor\n"
            "device_id: 2f0c5e7a-1b2c-4d5e-8f90-123456789abc\n");

  Emitter odd;
  // List items differ from values under a key in one point: "a\nb" becomes a literal block under a
  // key, but as an item it stays on one line in double quotes. The empty list needs [], since a
  // key with nothing after it is null in YAML.
  odd.KeyList("items", {"yes", "- x", "a\nb"}).KeyList("none", {}).KeyBool("flag", false);
  EXPECT_EQ(odd.str(),
            "items:\n"
            "    - \"yes\"\n"
            "    - '- x'\n"
            "    - \"a\\nb\"\n"
            "none: []\n"
            "flag: false\n");
  YAML::Node node;
  ASSERT_TRUE(Load(odd.str(), node).ok());
  std::vector<std::string> items;
  // Reading the list back shows that the quotes and the \n escape are notation and not part of the
  // items.
  ASSERT_TRUE(GetStringList(node, "items", items).ok());
  EXPECT_EQ(items, (std::vector<std::string>{"yes", "- x", "a\nb"}));
}

struct Credentials {
  std::string access_token, refresh_token;
  timefmt::Time expires_at;
  std::string user_email, user_id, org_id, org_name, agent_id, client_id;
};

// Writes the fields in the fixed order that the expected texts rely on. The first six keys are
// written even when they hold nothing; the last three are left out when empty.
std::string EmitCredentials(const Credentials& c) {
  Emitter e;
  e.Key("access_token", c.access_token)
      .Key("refresh_token", c.refresh_token)
      .KeyTime("expires_at", c.expires_at)
      .Key("user_email", c.user_email)
      .Key("user_id", c.user_id)
      .Key("org_id", c.org_id);
  if (!c.org_name.empty()) e.Key("org_name", c.org_name);
  if (!c.agent_id.empty()) e.Key("agent_id", c.agent_id);
  if (!c.client_id.empty()) e.Key("client_id", c.client_id);
  return e.str();
}

TEST(YAMLEmitter, CredentialsLayout) {
  // The instant is 05:50:17 UTC. The offset of 7200 seconds moves the shown hour to 07 and the
  // half second is trimmed to .5, so the text keeps the zone instead of turning to UTC.
  Credentials user{"eyQaoUjfSbNXDvK3KjS7.eyJzdWIiOiJ1In0.c2ln", "rt-1", timefmt::Time{1791438617, 500000000, 7200},
                   "ana@example.com", "user_1", "", "", "", ""};
  EXPECT_EQ(EmitCredentials(user),
            "access_token: eyQaoUjfSbNXDvK3KjS7.eyJzdWIiOiJ1In0.c2ln\n"
            "refresh_token: rt-1\n"
            "expires_at: 2026-10-08T07:50:17.5+02:00\n"
            "user_email: ana@example.com\n"
            "user_id: user_1\n"
            "org_id: \"\"\n");

  // The org_id looks like a number and needs quotes to stay text. The org_name holds a colon
  // followed by a space, which a plain scalar cannot carry; nothing in it needs an escape, so
  // single quotes do.
  Credentials agent{"tok", "", timefmt::Time{1791438617, 0, 0}, "", "", "42", "Acme: R&D", "agent-7", "cli_9"};
  const std::string text = EmitCredentials(agent);
  EXPECT_EQ(text,
            "access_token: tok\n"
            "refresh_token: \"\"\n"
            "expires_at: 2026-10-08T05:50:17Z\n"
            "user_email: \"\"\n"
            "user_id: \"\"\n"
            "org_id: \"42\"\n"
            "org_name: 'Acme: R&D'\n"
            "agent_id: agent-7\n"
            "client_id: cli_9\n");

  // Reads back field for field.
  YAML::Node node;
  ASSERT_TRUE(Load(text, node).ok());
  Credentials back;
  timefmt::Time expires;
  ASSERT_TRUE(GetString(node, "org_id", back.org_id).ok());
  ASSERT_TRUE(GetString(node, "org_name", back.org_name).ok());
  ASSERT_TRUE(GetString(node, "refresh_token", back.refresh_token).ok());
  ASSERT_TRUE(GetTime(node, "expires_at", expires).ok());
  EXPECT_EQ(back.org_id, "42");
  EXPECT_EQ(back.org_name, "Acme: R&D");
  EXPECT_EQ(back.refresh_token, "");
  // == compares the offset as well, so reading Z as anything but offset 0 fails here even for the
  // same instant.
  EXPECT_EQ(expires, agent.expires_at);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(EmitCredentials(Credentials{}).rfind("access_token: \"\"\nrefresh_token: \"\"\nexpires_at: 0001-01-01T00:00:00Z\n", 0),
            0u);
}

TEST(YAMLRead, LoadRefusesDuplicatesAndBadSyntax) {
  YAML::Node node;
  Status st = Load("proxy_port: 7777\ndevice_id: x\nproxy_port: 8080\n", node);
  EXPECT_EQ(st.message(), "yaml: line 3: mapping key \"proxy_port\" already defined at line 1");
  // Nested mappings are checked too, and the lines named are counted from the start of the
  // document.
  st = Load("outer:\n  a: 1\n  a: 2\n", node);
  EXPECT_EQ(st.message(), "yaml: line 3: mapping key \"a\" already defined at line 2");
  st = Load("a: [1\n", node);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("yaml: line 2: ", 0), 0u) << st.message();
  EXPECT_TRUE(Load("", node).ok());
  EXPECT_TRUE(node.IsNull());
}

// Twelve levels of nine-way aliases: a few hundred bytes that stand for 9^12 nodes.
std::string AliasBomb() {
  std::string doc = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // Each pass adds a line whose list refers nine times to the line before: l1 stands for 9 copies
  // of l0, l2 for 81, l3 for 729. The text grows by one line per level while the expanded size
  // grows ninefold.
  for (int i = 1; i <= 12; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) doc += (k ? ", " : "") + prev;
    doc += "]\n";
  }
  return doc + "proxy_port: 7777\n";
}

TEST(YAMLRead, LoadRefusesAliasesAtOnce) {
  const struct {
    std::string text, want;
  } cases[] = {
      {AliasBomb(), "yaml: line 2: aliases are not allowed in this file"},
      {"base: &b 7777\nproxy_port: *b\n", "yaml: line 2: aliases are not allowed in this file"},
      {"a: &m {x: 1}\nb:\n  <<: *m\n", "yaml: line 3: aliases are not allowed in this file"},
  };
  for (const auto& c : cases) {
    YAML::Node node;
    const auto start = std::chrono::steady_clock::now();
    Status st = Load(c.text, node);
    // The time limit is part of the rule: a loader that copied out the aliases before refusing
    // them would run far past a second on the first row.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(st.message(), c.want) << c.text;
  }
  // An anchor that nothing refers to is plain data.
  YAML::Node node;
  ASSERT_TRUE(Load("proxy_port: &p 8080\n", node).ok());
  std::int64_t port = 0;
  ASSERT_TRUE(GetInt64(node, "proxy_port", port).ok());
  EXPECT_EQ(port, 8080);
}

TEST(YAMLRead, Integers) {
  struct Case {
    const char* doc;
    bool ok;
    std::int64_t want;  // when ok
    const char* message;  // when not
  };
  // Quotes decide the type: 7777 is an integer, "7777" a string that is refused and not converted.
  // 9223372036854775808, one above the int64 maximum, is still named !!int, while
  // 99999999999999999999, above the unsigned 64-bit maximum too, is named !!float.
  const Case cases[] = {
      {"proxy_port: 7777", true, 7777, ""},
      {"proxy_port: -5", true, -5, ""},
      {"proxy_port: 0x1F", true, 31, ""},
      {"proxy_port: 0o17", true, 15, ""},
      {"proxy_port: 1_000", true, 1000, ""},
      {"proxy_port:", true, 1, ""},       // null: unchanged
      {"proxy_port: ~", true, 1, ""},
      {"other: 5", true, 1, ""},          // missing: unchanged
      {"proxy_port: \"7777\"", false, 0, "yaml: line 1: cannot unmarshal !!str into field \"proxy_port\" of type int64"},
      {"proxy_port: '7777'", false, 0, "yaml: line 1: cannot unmarshal !!str into field \"proxy_port\" of type int64"},
      {"proxy_port: 7777.0", false, 0, "yaml: line 1: cannot unmarshal !!float into field \"proxy_port\" of type int64"},
      {"proxy_port: abc", false, 0, "yaml: line 1: cannot unmarshal !!str into field \"proxy_port\" of type int64"},
      {"proxy_port: true", false, 0, "yaml: line 1: cannot unmarshal !!bool into field \"proxy_port\" of type int64"},
      {"a: 1\nproxy_port: [1]", false, 0, "yaml: line 2: cannot unmarshal !!seq into field \"proxy_port\" of type int64"},
      {"proxy_port: 99999999999999999999", false, 0,
       "yaml: line 1: cannot unmarshal !!float into field \"proxy_port\" of type int64"},
      {"proxy_port: 9223372036854775808", false, 0,
       "yaml: line 1: cannot unmarshal !!int into field \"proxy_port\" of type int64"},
      {"- 1", false, 0, "yaml: line 1: cannot unmarshal !!seq into a mapping"},
  };
  for (const auto& c : cases) {
    YAML::Node node;
    ASSERT_TRUE(Load(c.doc, node).ok()) << c.doc;
    // Starting from 1 makes an untouched value visible: the null and missing rows expect 1, so a
    // getter that stored 0 would fail them.
    std::int64_t v = 1;
    const Status st = GetInt64(node, "proxy_port", v);
    EXPECT_EQ(st.ok(), c.ok) << c.doc;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.doc;
    } else {
      EXPECT_EQ(st.message(), c.message) << c.doc;
    }
  }
  YAML::Node node;
  // 3000000000 fits into int64 but lies above 2147483647, the largest 32-bit int, so GetInt has to
  // refuse it and not cut it down.
  ASSERT_TRUE(Load("proxy_port: 3000000000", node).ok());
  int port = 0;
  EXPECT_FALSE(GetInt(node, "proxy_port", port).ok());
}

TEST(YAMLRead, TextsAndLists) {
  YAML::Node node;
  ASSERT_TRUE(Load("device_id: 123\nname: 'x'\nblock: [a, b]\nlist:\n    - a\n    -\n    - 'c'\n"
                   "nil_list: ~\nflow: [x, y]\nmap: {a: 1}\n",
                   node)
                  .ok());
  std::string s = "keep";
  EXPECT_TRUE(GetString(node, "device_id", s).ok());
  EXPECT_EQ(s, "123");  // any scalar's text
  EXPECT_TRUE(GetString(node, "name", s).ok());
  EXPECT_EQ(s, "x");
  // A missing key counts as success and leaves the target alone; `s` still holds the "x" of the
  // call before.
  EXPECT_TRUE(GetString(node, "absent", s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(GetString(node, "map", s).message(), "yaml: line 10: cannot unmarshal !!map into field \"map\" of type string");

  std::vector<std::string> list{"old"};
  EXPECT_TRUE(GetStringList(node, "absent", list).ok());
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  // The items replace the old content and are not appended. The dash with nothing after it is a
  // null item and reads as an empty string.
  EXPECT_TRUE(GetStringList(node, "list", list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(GetStringList(node, "flow", list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  // An explicit null empties the list, unlike a missing key and unlike GetInt64, where null leaves
  // the value as it was.
  EXPECT_TRUE(GetStringList(node, "nil_list", list).ok());
  EXPECT_TRUE(list.empty());
  // A lone scalar is not taken as a list of one item.
  EXPECT_FALSE(GetStringList(node, "name", list).ok());
}

TEST(YAMLRead, Times) {
  struct Case {
    const char* doc;
    const char* want;  // nullptr: an error
  };
  // Plain timestamps may be a bare date or have a space before the time, and count as UTC when
  // they name no zone.
  const Case cases[] = {
      {"expires_at: 2026-10-08T05:50:17.123456789+02:00", "2026-10-08T05:50:17.123456789+02:00"},
      {"expires_at: 2026-10-08T05:50:17Z", "2026-10-08T05:50:17Z"},
      {"expires_at: 2026-10-08", "2026-10-08T00:00:00Z"},
      {"expires_at: 2026-10-08 05:50:17.5", "2026-10-08T05:50:17.5Z"},
      {"expires_at: \"2026-10-08T05:50:17-05:00\"", "2026-10-08T05:50:17-05:00"},
      {"expires_at:", "0001-01-01T00:00:00Z"},  // unchanged
      {"expires_at: \"2026-10-08\"", nullptr},  // quoted text must be RFC 3339
      {"expires_at: soon", nullptr},
      {"expires_at: 2026-02-30T00:00:00Z", nullptr},
      {"expires_at: [1]", nullptr},
  };
  for (const auto& c : cases) {
    YAML::Node node;
    ASSERT_TRUE(Load(c.doc, node).ok()) << c.doc;
    // Holds the zero time at first, which is what the row without a value expects to find
    // afterwards.
    timefmt::Time t;
    const Status st = GetTime(node, "expires_at", t);
    EXPECT_EQ(st.ok(), c.want != nullptr) << c.doc << ": " << st.message();
    if (c.want != nullptr) {
      // Comparing the formatted text covers the offset too, since one instant prints differently
      // in different zones.
      EXPECT_EQ(timefmt::FormatRFC3339Nano(t), c.want) << c.doc;
    }
  }
}

TEST(YAMLResolve, PlainKinds) {
  EXPECT_EQ(Resolve(""), Kind::Null);
  EXPECT_EQ(Resolve("FALSE"), Kind::Bool);
  EXPECT_EQ(Resolve("yes"), Kind::String);  // only an old-style boolean: quoted when written, text when read
  EXPECT_EQ(Resolve("-0b101"), Kind::Int);
  EXPECT_EQ(Resolve("08"), Kind::Float);  // not octal, but a decimal float
  EXPECT_EQ(Resolve("+.INF"), Kind::Float);
  EXPECT_EQ(Resolve("2026-10-08t05:50:17z"), Kind::String);  // lower-case zone letter: not a timestamp
  EXPECT_EQ(Resolve("2026-10-08t05:50:17Z"), Kind::Timestamp);
  EXPECT_EQ(ParseInt("-0x10"), -16);
  // The leading zero means octal: 7 * 64 + 7 * 8 + 7 = 511.
  EXPECT_EQ(ParseInt("0777"), 511);
  // The magnitude is one more than INT64_MAX, so reading the digits into a signed value and
  // negating it afterwards would overflow. Without the sign the same digits are refused.
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808").has_value());
  // A prefix without digits is no number, which agrees with the plain table, where 0x needs no
  // quotes.
  EXPECT_FALSE(ParseInt("0x").has_value());
}

}  // namespace
}  // namespace brisel::yaml
