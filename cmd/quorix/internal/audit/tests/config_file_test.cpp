// Reading a client's configuration file: which key wins, how an entry becomes a server, and the
// streaming pass's errors, which must read exactly like the JSON reader's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/audit/json_scan.hpp"
#include "pkg/encoding/json.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quorix::audit::DiscoveredServer;
using quorix::audit::parseConfigText;

// name|endpoint|transport of each server, sorted (the order of servers is not defined).
std::vector<std::string> summary(const std::vector<DiscoveredServer>& servers) {
  std::vector<std::string> out;
  // An absent endpoint leaves nothing between the bars, so a server with neither url nor command
  // reads as "a||unknown".
  for (const auto& s : servers) out.push_back(s.Name + "|" + s.Endpoint + "|" + s.Transport);
  std::sort(out.begin(), out.end());
  return out;
}

// One row of the table: a label printed on failure, the document text, and the expected summary()
// lines in sorted order. An empty list means the text parses without error but yields no servers.
struct EntryCase {
  const char* what;
  const char* text;
  std::vector<std::string> servers;
};

// Every row here must parse: a value of the wrong kind or an entry that is not an object is passed
// over, not reported. For one entry the order is url, then serverUrl, then an http URL found in
// args, then the command. Only a url entry or one with no usable command takes its transport from
// "type"; a text command stays "stdio".
TEST(ParseConfig, KeysAndEntries) {
  // The top-level keys are tried as mcpServers, then the others, and the search moves on when a
  // key yields no servers. So {"mcpServers": {"x": 1}, "servers": {"b": ...}} gives b, because x
  // is not an object and leaves mcpServers with nothing.
  const EntryCase cases[] = {
      {"url", R"({"mcpServers": {"a": {"url": "https://a.example/mcp"}}})", {"a|https://a.example/mcp|http"}},
      {"serverUrl", R"({"mcpServers": {"a": {"serverUrl": "https://a.example/sse"}}})", {"a|https://a.example/sse|http"}},
      {"url wins over serverUrl and command",
       R"({"mcpServers": {"a": {"command": "npx", "serverUrl": "https://s", "url": "https://u"}}})",
       {"a|https://u|http"}},
      {"type names the transport of a url entry", R"({"mcpServers": {"a": {"url": "https://a", "type": "sse"}}})",
       {"a|https://a|sse"}},
      {"type does not override stdio", R"({"mcpServers": {"a": {"command": "x", "type": "http"}}})", {"a|x|stdio"}},
      {"mcp-remote url in args",
       R"({"mcpServers": {"a": {"command": "npx", "args": ["-y", "mcp-remote", "http://127.0.0.1:7777/a/mcp", "https://later"]}}})",
       {"a|http://127.0.0.1:7777/a/mcp|stdio"}},
      {"only lower-case schemes count in args",
       R"({"mcpServers": {"a": {"command": "npx", "args": ["HTTPS://upper", "ftp://x", 5, null]}}})", {"a|npx|stdio"}},
      {"args that are not a list", R"({"mcpServers": {"a": {"command": "uvx", "args": "https://x"}}})", {"a|uvx|stdio"}},
      {"a command that is not a text (Zed) with a type",
       R"({"context_servers": {"a": {"command": {"path": "/bin/x"}, "type": "custom"}}})", {"a||custom"}},
      {"nothing to go on", R"({"mcpServers": {"a": {"env": {"K": "V"}}}})", {"a||unknown"}},
      {"values of other kinds count as absent",
       R"({"mcpServers": {"a": {"url": 5, "serverUrl": null, "command": ["x"], "type": true}}})", {"a||unknown"}},
      {"an empty url gives no http", R"({"mcpServers": {"a": {"url": ""}}})", {"a||unknown"}},
      {"members that are not objects are skipped",
       R"({"mcpServers": {"s": "x", "n": null, "l": [], "o": {"url": "https://o"}}})", {"o|https://o|http"}},
      {"empty mcpServers falls through to servers",
       R"({"mcpServers": {}, "servers": {"b": {"url": "https://b"}}})", {"b|https://b|http"}},
      {"mcpServers of another kind counts as absent",
       R"({"mcpServers": 7, "context_servers": {"c": {"url": "https://c"}}})", {"c|https://c|http"}},
      {"null mcpServers is an empty object", R"({"mcpServers": null, "servers": {"b": {"url": "https://b"}}})",
       {"b|https://b|http"}},
      {"only non-object entries fall through",
       R"({"mcpServers": {"x": 1}, "servers": {"b": {"url": "https://b"}}})", {"b|https://b|http"}},
      {"the first key with servers wins",
       R"({"context_servers": {"c": {"url": "https://c"}}, "servers": {"b": {"url": "https://b"}}, "mcpServers": {"a": {"url": "https://a"}}})",
       {"a|https://a|http"}},
      {"a key given twice keeps its last value",
       R"({"mcpServers": {"old": {"url": "https://old"}}, "mcpServers": {"new": {"url": "https://new"}}})",
       {"new|https://new|http"}},
      {"a name given twice keeps its last value",
       R"({"mcpServers": {"a": {"url": "https://first"}, "a": {"url": "https://second"}, "b": {"url": "https://b"}, "b": 5}})",
       {"a|https://second|http"}},
      {"a field given twice keeps its last value",
       R"({"mcpServers": {"a": {"url": "https://first", "url": 5, "serverUrl": "https://s"}}})", {"a|https://s|http"}},
      {"nested keys of the same name are not read",
       R"({"projects": {"/p": {"mcpServers": {"deep": {"url": "https://deep"}}}}, "other": [{"mcpServers": {}}]})", {}},
      {"escaped key names and values",
       R"({"mcp\u0053ervers": {"caf\u00e9 \ud83d\ude00": {"url": "https:\/\/a\u002fb\tc"}}})",
       {"café 😀|https://a/b\tc|http"}},
      {"lone surrogates and invalid bytes read as U+FFFD",
       "{\"mcpServers\": {\"x\\ud800y\xff\": {\"url\": \"\\udc00\"}}}", {"x\xEF\xBF\xBDy\xEF\xBF\xBD|\xEF\xBF\xBD|http"}},
      {"unrelated keys and no server keys", R"({"theme": "dark", "numbers": [1, -2.5e3, true, false, null]})", {}},
      {"null document", "null", {}},
      {"white space around the document", " \n\t{\"mcpServers\": {\"a\": {\"url\": \"https://a\"}}}\r\n ", {"a|https://a|http"}},
  };
  for (const auto& c : cases) {
    auto r = parseConfigText(c.text);
    // The assertion ends the test at the first row that fails to parse, because the next line
    // dereferences the result and needs a value there.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.err()->Text();
    EXPECT_EQ(summary(*r), c.servers) << c.what;
  }
}

// Valid JSON whose top level is not an object is an error that names the kind found:
// "[{"mcpServers": {}}]" reports "array" although a usable key sits inside it. A null document is
// the exception and reads as a file without servers, as the table above shows.
TEST(ParseConfig, DocumentsThatAreNotObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "array"}, {"[{\"mcpServers\": {}}]", "array"}, {"\"text\"", "string"}, {"12", "number"},
      {"-1.5e3", "number"}, {"true", "bool"}, {"false", "bool"},
  };
  for (const auto& [text, kind] : cases) {
    auto r = parseConfigText(text);
    ASSERT_FALSE(r.ok()) << text;
    const auto failure = r.err();
    // Checked before use, so an error result without an error object fails here and is not
    // dereferenced below.
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Text(), std::string("parsing config JSON: json: cannot unmarshal ") + kind +
                                   " into Go value of type map[string]json.RawMessage");
  }
}

// The reader's message for a text, or "" when it reads.
std::string readerError(std::string_view text) {
  // The empty string stands for success, which works only while every refusal carries a message;
  // the syntax test asserts that for each of its rows.
  brisel::json::ParseError err;
  if (brisel::json::Parse(text, &err)) return "";
  return err.message;
}

// Follows the same convention as readerError, so acceptance, refusal and the exact message are all
// covered by one string comparison.
std::string scannerError(std::string_view text) {
  quorix::audit::jsonscan::Scanner s(text);
  return s.Run() ? "" : s.error();
}

// The expected text is taken from the reader at run time, not written out here, so a change in the
// reader's wording must be followed by the scanner. Each row is checked twice: on the scanner
// alone, and through parseConfigText, which puts "parsing config JSON: " in front of the same
// message.
TEST(ParseConfig, SyntaxErrorsReadLikeTheJSONReader) {
  // The rows are C strings and end at their first zero byte, so a document containing a raw NUL
  // cannot be added to this table as it is.
  const char* cases[] = {
      "", "   ", "{", "{\"a\"", "{\"a\":", "{\"a\":}", "// comment\n{}", "{\n  // my servers\n  \"servers\": {}\n}",
      "{\"a\":1,}", "[1,]", "{\"a\" 1}", "{\"a\":tru}", "{\"a\":nul}", "{\"a\":fals", "{\"a\":-}", "{\"a\":1.}",
      "{\"a\":1e}", "{\"a\":1e+}", "{\"a\":01}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12G4\"}", "{\"a\":\"\\u12",
      "{\"a\":\"line\nbreak\"}", "{\"a\":\"tab\there\"}", "{} x", "{}}", "{\"a\":[1 2]}", "{\"a\":\"open", "{'a':1}",
      "{\"a\":é}", "{\"a\":\x01}", "{\"a\":\xff}", "{\"a\":\x7f}", "{\"a\"\x0b:1}", "\xef\xbb\xbf{}", "{,}", "{\"a\":1 \"b\":2}",
      "[", "[]]", "nulll", "{\"a\":[}", "{\"a\":{]}", "{\"a\":\"\\", "{\"a\":'x'}", "{\"a\":NaN}", "{\"a\":+1}",
      "{\"a\":.5}", "{\"a\":Infinity}",
  };
  for (const char* text : cases) {
    const std::string want = readerError(text);
    // Without this check a row that is valid JSON would compare "" with "" on the next line and
    // pass without testing any message.
    ASSERT_NE(want, "") << "expected the reader to refuse: " << text;
    EXPECT_EQ(scannerError(text), want) << text;
    auto r = parseConfigText(text);
    ASSERT_FALSE(r.ok());
    const auto failure = r.err();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Text(), "parsing config JSON: " + want);
  }
  // Nesting: the reader's limit is 10000 levels.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  // One level over the limit: both sides must refuse it with the same message, even though the
  // brackets balance.
  EXPECT_EQ(scannerError(deep), readerError(deep));
  // The object itself takes one level, so 1 + 9999 arrays gives exactly 10000, the deepest nesting
  // that must still be accepted.
  const std::string ok = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_EQ(scannerError(ok), "");
}

// Random damage to a document that uses every part of the grammar: truncations, changed bytes,
// inserted and removed bytes. The scanner and the reader must agree on every result.
TEST(ParseConfig, DamagedDocumentsAgreeWithTheJSONReader) {
  // Holds escapes, a surrogate pair, raw multi-byte text, every literal, signed and exponent
  // numbers, and empty and nested containers, so a small edit can land in any of these states of
  // the scanner.
  const std::string base =
      "{\"mcpServers\": {\"a\\u00e9\\ud83d\\ude00\": {\"url\": \"https://a\\/b\", \"args\": [\"-y\", 1, -2.5e+3, 0.0, "
      "true, false, null, {}, []]}, \"b\": {\"command\": \"npx\\t\\\"q\\\"\"}}, \"n\": -0, \"é\": \"ü服\", "
      "\"deep\": [[{\"x\": [1e9, 2E-3]}]]}";
  // The undamaged text must be valid; otherwise nearly all rounds would stop at the same early
  // error and the rest of the grammar would go untested.
  ASSERT_EQ(readerError(base), "");
  // The seed is fixed and the numbers are reduced with %, not with a distribution, whose results
  // differ between standard libraries. The same 4000 texts are therefore tried on each run, and a
  // failure can be repeated.
  std::mt19937 rng(20240611);
  // Besides structure, digits and the letters of the literals, this has control bytes and pieces
  // of multi-byte UTF-8, so edits also produce broken character sequences.
  const std::string alphabet = "{}[]:,\"\\/ \t\n-+.0123456789eEtrufalsn\x01\x7f\xc3\xa9\xff\xe6";
  int mismatches = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness check guards the modulo below: a truncation at position 0 leaves no text, and
    // a further edit would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        // Keeps only the bytes before the chosen position, which is how documents that end in the
        // middle of a string, number or literal arise.
        case 0: text.resize(at); break;
        case 1: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 2: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: text.erase(at, 1); break;
      }
    }
    // Some edits leave the text valid, such as a changed letter inside a string. Both results are
    // then "", so agreement on acceptance is tested as well.
    const std::string want = readerError(text);
    const std::string got = scannerError(text);
    // The counter goes up on every mismatch, but only the first five are printed, so one
    // systematic difference does not flood the output. The check after the loop gives the full
    // count.
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << "text: " << text << "\nreader: " << want << "\nscanner: " << got;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ParseConfig, DecodedStringsMatchTheJSONReader) {
  const char* literals[] = {
      R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u0041\u00e9\u4e2d")", R"("\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83d\ud83d\ude00")", R"("\u0000")",
      "\"bad \xff \xc3 \xe6\x9c end\"", "\"\xed\xa0\x80 surrogate bytes\"", "\"\xf4\x90\x80\x80 too high\"",
      "\"\xc0\xaf overlong\"",
  };
  for (const char* lit : literals) {
    auto v = brisel::json::Parse(lit);
    // Bytes that are not valid UTF-8 must be accepted by the reader too; they affect the decoded
    // value, not whether the text parses.
    ASSERT_TRUE(v.has_value()) << lit;
    EXPECT_EQ(quorix::audit::jsonscan::DecodeString(lit), v->AsString()) << lit;
  }
}

// The message names the step that failed, "open" or "read", followed by the path and the system's
// reason, so the two failures can be told apart.
TEST(ParseConfigFile, ReadFailures) {
  brisel::testsupport::TempDir dir("audit_cfg");
  auto missing = quorix::audit::ParseConfigFile(dir / "nope.json");
  ASSERT_FALSE(missing.ok());
  // The / binds tighter than +, so the full path is built first and then joined to the text around
  // it.
  EXPECT_EQ(missing.err()->Text(), "reading config file: open " + dir / "nope.json" + ": no such file or directory");

  ::mkdir((dir / "folder.json").c_str(), 0755);
  // A folder can be opened for reading; the failure comes only at the first read, hence "read" and
  // not "open" in the message.
  auto folder = quorix::audit::ParseConfigFile(dir / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.err()->Text(), "reading config file: read " + dir / "folder.json" + ": is a directory");

  dir.Write("ok.json", R"({"mcpServers": {"a": {"url": "https://a"}}})");
  auto ok = quorix::audit::ParseConfigFile(dir / "ok.json");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(summary(*ok), std::vector<std::string>{"a|https://a|http"});
}

}  // namespace
