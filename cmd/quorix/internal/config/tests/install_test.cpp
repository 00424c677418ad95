/*
 * Runs install, sync and uninstall on real files in a temporary HOME. Generate builds the document
 * for a client; it is then merged into a file that also holds the user's settings, or written
 * whole where the file belongs to this program, and removal takes the entries out again. What was
 * written and what was replaced is recorded in .quorix/replaced_entries.json under the same HOME,
 * so an earlier install in a test can change the result of a later step. Results are compared as
 * bytes where layout matters and with sameDocument where only the data does; that comparison has
 * its own table at the end.
 */
#include "cmd/quorix/internal/config/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cmd/quorix/internal/config/clients.hpp"
#include "cmd/quorix/internal/config/documents.hpp"
#include "pkg/osx/osx.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::config {
namespace {

namespace json = brisel::json;

// Given to the removal calls as a second address, besides the local proxy, whose entries count as
// this system's.
const std::string kGateway = "https://gw.example.com";

// The settings put the proxy on port 8765, which leaves other ports free to stand for the user's
// own servers or for an earlier install.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    old_ = h ? h : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    home_.Write(".quorix/settings.yaml", "proxy_port: 8765\n");
  }
  void TearDown() override { ::setenv("HOME", old_.c_str(), 1); }

  // The default two names are the reason for the counts of 2 in the tests below. A failure is
  // reported with EXPECT and an empty string returned, because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  std::string gen(const std::string& id, const std::vector<std::string>& names = {"docs", "tickets"}) {
    auto doc = Generate(id, names);
    EXPECT_TRUE(doc.ok()) << id;
    return doc.ok() ? *doc : "";
  }
  std::string path(const std::string& rel) const { return home_ / rel; }
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // the result can be compared with a plain octal mode.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  brisel::testsupport::TempDir home_{"install_test"};
  std::string old_;
};

// Invalid text marks the test as failed but does not stop it; the caller goes on with a default
// value.
json::Value parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A user's file as a client and the user leave it: other settings, a user's own entry, numbers
// that a float would round, escapes and an unsorted order.
std::string userFile(const std::string& key) {
  // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992; neg and max are
  // the lowest signed and the highest unsigned 64-bit values. Under the client's key, docs
  // collides with a generated name and mine does not, so one must be replaced and the other kept.
  return "{\n"
         "    \"theme\": \"dark\", \"big\": 9007199254740993, \"neg\": -9223372036854775808,\n"
         "    \"max\": 18446744073709551615, \"ratio\": 1.50, \"hundred\": 1e2,\n"
         "    \"" + key + "\": {\"mine\": {\"command\": \"uvx\", \"args\": [\"my-server\"], \"env\": {\"K\": \"a<b>&c\"}},\n"
         "                \"docs\": {\"url\": \"http://old.example/docs\"}},\n"
         "    \"nested\": {\"z\": [1, 2.25, {\"y\": null, \"x\": true}], \"a\": {}}\n"
         "}\n";
}

TEST_F(Install, MergeKeepsEverythingElseInEachSharedFile) {
  for (const auto& id : SupportedFormats()) {
    // A client whose file is written whole has nothing to merge with.
    if (ownsWholeFile(id)) continue;
    const std::string p = GetClientInfo(id).ConfigPath;
    const std::string key = clientKey(id);
    // The temporary folder's Write and Read take a path relative to it, so the home prefix and its
    // slash are cut off.
    home_.Write(p.substr(home_.path().size() + 1), userFile(key));

    auto n = mergeJSONConfig(p, gen(id));
    ASSERT_TRUE(n.ok()) << id << ": " << n.err()->Text();
    // Counts the generated entries, docs and tickets, and not the three that the file then holds.
    EXPECT_EQ(*n, 2u);
    const std::string first = home_.Read(p.substr(home_.path().size() + 1));

    const json::Value doc = parse(first);
    const json::Value want = parse(userFile(key));
    // Everything but the client's key is as the user left it.
    for (const auto& [k, v] : want.AsObject()) {
      if (k == key) continue;
      ASSERT_NE(doc.AsObject().Find(k), nullptr) << id << " lost " << k;
      EXPECT_TRUE(sameDocument(*doc.AsObject().Find(k), v)) << id << " changed " << k;
    }
    const auto& servers = doc.AsObject().Find(key)->AsObject();
    // mine from the user, docs replaced and tickets added.
    EXPECT_EQ(servers.size(), 3u) << id;
    EXPECT_TRUE(sameDocument(*servers.Find("mine"), *want.AsObject().Find(key)->AsObject().Find("mine"))) << id;
    // Our entry of the same name replaced the user's whole.
    const json::Value ours = parse(gen(id)).AsObject().Find(key)->AsObject().Find("docs")[0];
    // A merge field by field would leave the old url beside windsurf's serverUrl or
    // claude-desktop's command; equality with the generated entry rules that out.
    EXPECT_TRUE(sameDocument(*servers.Find("docs"), ours)) << id;

    // The user's text ended in a newline; the merged one does not.
    EXPECT_NE(first.back(), '\n') << id;
    // Searched for in the text itself, since a parser that rounded both sides alike would hide the
    // loss from the comparison above.
    EXPECT_NE(first.find("9007199254740993"), std::string::npos) << id;
    EXPECT_NE(first.find("-9223372036854775808"), std::string::npos) << id;
    EXPECT_NE(first.find("18446744073709551615"), std::string::npos) << id;

    // A second install leaves the bytes as they are.
    ASSERT_TRUE(mergeJSONConfig(p, gen(id)).ok()) << id;
    EXPECT_EQ(home_.Read(p.substr(home_.path().size() + 1)), first) << id;
  }
}

TEST_F(Install, MergedBytes) {
  home_.Write(".cursor/mcp.json", userFile("mcpServers"));
  ASSERT_TRUE(mergeJSONConfig(path(".cursor/mcp.json"), gen("cursor", {"docs"})).ok());
  EXPECT_EQ(home_.Read(".cursor/mcp.json"),
            "{\n"
            "  \"big\": 9007199254740993,\n"
            "  \"hundred\": 100,\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"mcpServers\": {\n"
            "    \"docs\": {\n"
            "      \"type\": \"streamableHttp\",\n"
            "      \"url\": \"http://127.0.0.1:8765/docs/mcp\"\n"
            "    },\n"
            "    \"mine\": {\n"
            "      \"args\": [\n"
            "        \"my-server\"\n"
            "      ],\n"
            "      \"command\": \"uvx\",\n"
            "      \"env\": {\n"
            "        \"K\": \"a\\u003cb\\u003e\\u0026c\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"neg\": -9223372036854775808,\n"
            "  \"nested\": {\n"
            "    \"a\": {},\n"
            "    \"z\": [\n"
            "      1,\n"
            "      2.25,\n"
            "      {\n"
            "        \"x\": true,\n"
            "        \"y\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"ratio\": 1.5,\n"
            "  \"theme\": \"dark\"\n"
            "}");
}

TEST_F(Install, StartingPoints) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  const std::string entry = "{\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:8765/docs/mcp\"\n    }";
  // A missing, empty, blank or null file starts as an empty object. A value under the key that is
  // not an object gives way to one, as null and 3 do here, while its neighbour x stays.
  const Case cases[] = {
      {"missing", std::nullopt, "{\n  \"mcpServers\": {\n    \"docs\": " + entry + "\n  }\n}"},
      {"empty", "", "{\n  \"mcpServers\": {\n    \"docs\": " + entry + "\n  }\n}"},
      {"blank", " \n", "{\n  \"mcpServers\": {\n    \"docs\": " + entry + "\n  }\n}"},
      {"null document", "null", "{\n  \"mcpServers\": {\n    \"docs\": " + entry + "\n  }\n}"},
      {"key null", R"({"mcpServers": null})", "{\n  \"mcpServers\": {\n    \"docs\": " + entry + "\n  }\n}"},
      {"key a number", R"({"mcpServers": 3, "x": 1})",
       "{\n  \"mcpServers\": {\n    \"docs\": " + entry + "\n  },\n  \"x\": 1\n}"},
  };
  for (const auto& c : cases) {
    const std::string p = path("c/.claude.json");
    // Clears what the case before wrote, so that a case without a file really has none.
    std::remove(p.c_str());
    if (c.before) home_.Write("c/.claude.json", *c.before);
    auto merged = computeMergedJSON(p, gen("claude-code", {"docs"}));
    ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.err()->Text();
    EXPECT_EQ(merged->document, c.after) << c.name;
    EXPECT_TRUE(merged->changed) << c.name;
  }
}

// What a merge replaces is kept only when it is the user's: an entry of this system's (on this port, or
// on an earlier one it wrote there), whatever a client added to it, is simply replaced; anything else
// under a generated name is kept, whatever address it names, also one in this system's form on a port
// it has no record of.
TEST_F(Install, MergeKeepsOnlyTheUsersReplacedEntries) {
  struct Case {
    const char* name;
    std::string entry;  // what the file holds under "docs"
    bool writtenHere;   // put there by an install on port 7777 rather than by the user
    bool kept;
  };
  // Used in two cases with opposite results: after an install on port 7777 it is this system's,
  // and typed in by hand it is the user's. The text is the same, so the record that the install
  // leaves is what tells them apart.
  const std::string earlier = R"({"type": "http", "url": "http://127.0.0.1:7777/docs/mcp"})";
  const Case cases[] = {
      {"this system's, this port", R"({"type": "http", "url": "http://127.0.0.1:8765/docs/mcp"})", false, false},
      {"this system's, an earlier port", earlier, true, false},
      {"this system's, this port, disabled by the client",
       R"({"disabled": true, "type": "http", "url": "http://127.0.0.1:8765/docs/mcp"})", false, false},
      {"the user's, in this system's form on another port", earlier, false, true},
      {"the user's own server on another local port", R"({"url": "http://127.0.0.1:9000/docs/mcp"})", false, true},
      {"the user's, as npx args", R"({"command": "npx", "args": ["-y", "mcp-remote", "http://127.0.0.1:7777/docs/mcp"]})",
       false, true},
      {"the user's own command", R"({"command": "uvx", "args": ["docs-server"], "env": {"TOKEN": "t"}})", false, true},
      {"another program on the loopback", R"({"url": "http://127.0.0.1:9000/mcp"})", false, true},
      {"another server's local URL", R"({"url": "http://127.0.0.1:8765/other/mcp"})", false, true},
      {"by hand, through the proxy", R"({"url": "http://localhost:8765/docs/mcp"})", false, true},
      {"not an object", R"("docs")", false, true},
  };
  const std::string p = path(".claude.json");
  for (const auto& c : cases) {
    // The record would outlive its case and make a later entry on port 7777 count as written here.
    std::remove(path(".quorix/replaced_entries.json").c_str());
    if (c.writtenHere) {
      home_.Write(".claude.json", R"({"mcpServers": {"mine": {"url": "https://m"}}})");
      // A real install on port 7777 followed by a change of port leaves both the entry and its
      // record, as an earlier install would.
      home_.Write(".quorix/settings.yaml", "proxy_port: 7777\n");
      ASSERT_TRUE(mergeJSONConfig(p, gen("claude-code", {"docs"})).ok()) << c.name;
      home_.Write(".quorix/settings.yaml", "proxy_port: 8765\n");
      // Guards the setup: if the install wrote something other than the case's entry, the result
      // below would be about a different entry.
      ASSERT_TRUE(sameDocument(*parse(home_.Read(".claude.json")).AsObject().Find("mcpServers")->AsObject().Find("docs"),
                               parse(c.entry)))
          << c.name;
    } else {
      home_.Write(".claude.json", R"({"mcpServers": {"docs": )" + c.entry + R"(, "mine": {"url": "https://m"}}})");
    }
    auto merged = computeMergedJSON(p, gen("claude-code", {"docs"}));
    ASSERT_TRUE(merged.ok()) << c.name;
    // replaced maps a name to the whole old entry and is empty when there is nothing to keep. mine
    // does not appear in it, because no generated entry takes its name.
    auto want = json::Object::Map();
    if (c.kept) want.Set("docs", parse(c.entry));
    EXPECT_TRUE(sameDocument(json::Value(merged->replaced), json::Value(want))) << c.name;
  }
}

// A link to the client file that another process keeps re-pointing between two files while installs
// run: each install either updates the file it read or fails; one file's entries never land in the other.
TEST_F(Install, ALinkRePointedDuringAnInstallNeverMovesOneFileIntoAnother) {
  const std::string a = path("dotfiles/a.json"), b = path("dotfiles/b.json"), link = path(".cursor/mcp.json");
  // The two .keep files create the folders, which must exist before the thread makes links in
  // them.
  home_.Write("dotfiles/.keep", "");
  home_.Write(".cursor/.keep", "");
  // The destructor also runs when an ASSERT leaves the test early; destroying a std::thread that
  // is still joinable would end the whole program. It is declared after a, b and link, which the
  // thread reads by reference, so the thread has stopped before they are destroyed.
  struct Flipper {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Flipper() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } flipper;
  flipper.thread = std::thread([&] {
    // The new link is made under a spare name and renamed over the old one. Since rename replaces
    // its target in one step, there is no moment without a link once the first is in place.
    // symlink fails on a name that exists, hence the unlink before it.
    const std::string next = link + ".next";
    for (bool toB = true; !flipper.stop; toB = !toB) {
      ::unlink(next.c_str());
      if (::symlink((toB ? b : a).c_str(), next.c_str()) == 0) ::rename(next.c_str(), link.c_str());
    }
  });
  int written = 0;
  // Whether the link changes between an install's read and its write is a matter of timing, so one
  // round would show little.
  for (int round = 0; round < 200; ++round) {
    // Each with a "docs" of its own that the install replaces and keeps.
    home_.Write("dotfiles/a.json", R"({"mcpServers": {"a-only": {"url": "https://a"}, "docs": {"url": "https://a/docs"}}})");
    home_.Write("dotfiles/b.json", R"({"mcpServers": {"b-only": {"url": "https://b"}, "docs": {"url": "https://b/docs"}}})");
    auto n = mergeJSONConfig(link, gen("cursor", {"docs"}));
    if (n.ok()) ++written;
    const std::string textA = home_.Read("dotfiles/a.json"), textB = home_.Read("dotfiles/b.json");
    // a-only and b-only tell which file a text came from. These checks run after failed installs
    // too, since a failure must not mix the files either.
    ASSERT_NE(textA.find("a-only"), std::string::npos) << "round " << round << ": " << textA;
    ASSERT_EQ(textA.find("b-only"), std::string::npos) << "round " << round << ": " << textA;
    ASSERT_NE(textB.find("b-only"), std::string::npos) << "round " << round << ": " << textB;
    ASSERT_EQ(textB.find("a-only"), std::string::npos) << "round " << round << ": " << textB;
  }
  // A failed install is an accepted result of a round, so a merge that failed in all of them would
  // pass the checks above; at least one must have gone through.
  EXPECT_GT(written, 0);
}

TEST_F(Install, FilesThatAreNotObjectsAreNeverRewritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"comments", "{\n  // my settings\n  \"theme\": \"dark\"\n}",
       "invalid character '/' looking for beginning of object key string"},
      {"trailing comma", R"({"a": 1,})", "invalid character '}' looking for beginning of object key string"},
      {"list", "[1, 2]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"text", "\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"cut short", R"({"a": )", "unexpected end of JSON input"},
  };
  const std::string p = path(".config/zed/settings.json");
  for (const auto& c : cases) {
    home_.Write(".config/zed/settings.json", c.text);
    // The case's file is written once and then goes through three calls, so the byte comparison at
    // the end covers them all. installConfigIfChanged passes on the merge's error as it is, while
    // removal says "parse" where the merge says "parse existing".
    auto merged = mergeJSONConfig(p, gen("zed"));
    ASSERT_FALSE(merged.ok()) << c.name;
    EXPECT_EQ(merged.err()->Text(), "parse existing " + p + ": " + c.message) << c.name;
    auto changed = installConfigIfChanged("zed", p, gen("zed"));
    ASSERT_FALSE(changed.ok()) << c.name;
    EXPECT_EQ(changed.err()->Text(), merged.err()->Text()) << c.name;
    auto removed = removeBriselFromSharedJSON(p, "context_servers", kGateway);
    ASSERT_FALSE(removed.ok()) << c.name;
    EXPECT_EQ(removed.err()->Text(), "parse " + p + ": " + c.message) << c.name;
    EXPECT_EQ(home_.Read(".config/zed/settings.json"), c.text) << c.name;
  }
}

TEST_F(Install, ReadAndWriteFailures) {
  // A folder where the file should be.
  home_.Write(".cursor/mcp.json/keep", "");
  const std::string p = path(".cursor/mcp.json");
  auto merged = mergeJSONConfig(p, gen("cursor"));
  ASSERT_FALSE(merged.ok());
  // The path appears twice because the failed step puts its own name and path in front of the
  // system error, which already carries both.
  EXPECT_EQ(merged.err()->Text(), "read " + p + ": read " + p + ": is a directory");
  auto removed = removeBriselFromSharedJSON(p, "mcpServers", kGateway);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.err()->Text(), merged.err()->Text());
  EXPECT_EQ(removeConfigFile(p)->Text(), "remove " + p + ": remove " + p + ": is a directory");

  // A file where a folder should be.
  home_.Write(".continue", "not a folder");
  const std::string c = path(".continue/mcpServers/quorix.json");
  auto written = installConfigFile("continue", c, gen("continue"));
  ASSERT_FALSE(written.ok());
  // The outer part names the folder that was wanted, the inner part the component that stopped it:
  // .continue is a file, so nothing can be created below it.
  EXPECT_EQ(written.err()->Text(), "create directory " + path(".continue/mcpServers") + ": mkdir " + path(".continue") +
                                       ": not a directory");
}

TEST_F(Install, ModesOfNewAndExistingFiles) {
  // The umask belongs to the whole process. Fixing it makes the modes below independent of the
  // environment the tests start in, and it is put back at the end for the tests that follow.
  const mode_t old = ::umask(022);
  const std::string fresh = path(".aws/amazonq/mcp.json");
  ASSERT_TRUE(installConfigFile("amazon-q", fresh, gen("amazon-q")).ok());
  EXPECT_EQ(mode(fresh), 0644u);
  EXPECT_EQ(mode(path(".aws")), 0755u);
  EXPECT_EQ(mode(path(".aws/amazonq")), 0755u);

  home_.Write(".claude.json", R"({"private": true})");
  // 0600 differs from the 0644 of a new file, so a rewrite that did not carry the mode over would
  // show. Both the install and the removal have to keep it.
  ASSERT_EQ(::chmod(path(".claude.json").c_str(), 0600), 0);
  ASSERT_TRUE(installConfigFile("claude-code", path(".claude.json"), gen("claude-code")).ok());
  EXPECT_EQ(mode(path(".claude.json")), 0600u);
  ASSERT_TRUE(removeBriselFromSharedJSON(path(".claude.json"), "mcpServers", kGateway).ok());
  EXPECT_EQ(mode(path(".claude.json")), 0600u);
  ::umask(old);
}

TEST_F(Install, ContinueFileIsWrittenWhole) {
  const std::string p = path(".continue/mcpServers/quorix.json");
  // Neither the stale entry nor the other key may survive: the file belongs to this program, so
  // its old content does not count.
  home_.Write(".continue/mcpServers/quorix.json", R"({"mcpServers": {"stale": {}}, "other": 1})");
  auto n = installConfigFile("continue", p, gen("continue"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(home_.Read(".continue/mcpServers/quorix.json"), gen("continue"));

  // The result is an error that is empty on success, so false means that the file was removed.
  // Removing a file that is not there succeeds as well.
  ASSERT_FALSE(removeConfigFile(p));
  EXPECT_FALSE(brisel::osx::Exists(p));
  EXPECT_FALSE(removeConfigFile(p));  // already gone
}

TEST_F(Install, SyncWritesOnlyWhenTheDocumentChanges) {
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> before;
    bool changed;
  };
  const std::string url = "http://127.0.0.1:8765/docs/mcp";
  // For a shared file the question is whether merging would alter its data, so a different key
  // order, theme or mine do not count, but an added x inside docs does. The continue file is
  // compared as a whole: a further top-level key makes it differ, and damaged text is overwritten
  // where a shared file would give an error.
  const Case cases[] = {
      {"missing", "cursor", std::nullopt, true},
      {"same entries, the client's own layout", "cursor",
       R"({"theme":"dark","mcpServers":{"docs":{"url":")" + url + R"(","type":"streamableHttp"},"mine":{"command":"x"}}})",
       false},
      {"same, numbers kept", "cursor",
       R"({"n":9007199254740993,"f":1.50,"mcpServers":{"docs":{"type":"streamableHttp","url":")" + url + R"("}}})", false},
      {"our entry changed", "cursor", R"({"mcpServers":{"docs":{"type":"http","url":")" + url + R"("}}})", true},
      {"our entry missing", "cursor", R"({"mcpServers":{}})", true},
      {"extra key in our entry", "cursor",
       R"({"mcpServers":{"docs":{"type":"streamableHttp","url":")" + url + R"(","x":1}}})", true},
      {"continue, other layout", "continue", R"({"mcpServers":{"docs":{"url":")" + url + R"(","type":"streamable-http"}}})",
       false},
      {"continue, damaged", "continue", "{oops", true},
      {"continue, an extra key", "continue",
       R"({"mcpServers":{"docs":{"url":")" + url + R"(","type":"streamable-http"}},"x":1})", true},
  };
  for (const auto& c : cases) {
    // The path is handed over by the caller, so a folder of the test's own will do; the id still
    // decides between merging and writing whole.
    const std::string p = path("sync/" + c.id + ".json");
    std::remove(p.c_str());
    if (c.before) home_.Write("sync/" + c.id + ".json", *c.before);
    auto changed = installConfigIfChanged(c.id, p, gen(c.id, {"docs"}));
    ASSERT_TRUE(changed.ok()) << c.name << ": " << changed.err()->Text();
    EXPECT_EQ(*changed, c.changed) << c.name;
    const std::string now = home_.Read("sync/" + c.id + ".json");
    if (!c.changed) {
      // Going through the merge and writing the result would have reordered and indented the file,
      // so equal bytes show that it was left alone.
      EXPECT_EQ(now, *c.before) << c.name;
      continue;
    }
    if (c.id == "continue") {
      EXPECT_EQ(now, gen(c.id, {"docs"})) << c.name;
    } else {
      // The file before the sync is gone, so the result is checked by merging once more: the same
      // text must come out, with no change reported. It follows that a second sync would have
      // nothing to write.
      auto merged = computeMergedJSON(p, gen(c.id, {"docs"}));
      ASSERT_TRUE(merged.ok());
      EXPECT_EQ(now, merged->document) << c.name;
      EXPECT_FALSE(merged->changed) << c.name;
    }
  }
}

TEST_F(Install, UninstallRemovesOnlyOurEntries) {
  // Proxy port 8765 (settings), gateway kGateway.
  const std::string before = R"({
  "projects": {"/src": {"allowedTools": []}},
  "mcpServers": {
    "local": {"type": "http", "url": "http://127.0.0.1:8765/docs/mcp"},
    "remote": {"command": "npx", "args": ["-y", "mcp-remote", "http://localhost:8765/tickets/mcp"]},
    "windsurf-style": {"serverUrl": "http://[::1]:8765/x/mcp"},
    "gateway": {"url": "https://gw.example.com/mcp/abc"},
    "other-port": {"type": "http", "url": "http://127.0.0.1:9000/mcp"},
    "other-path": {"url": "http://127.0.0.1:8765/health"},
    "gateway-case": {"url": "https://GW.example.com/mcp/abc"},
    "stdio": {"command": "uvx", "args": ["server.py"]},
    "no-endpoint": {"type": "http"},
    "not-an-object": "http://127.0.0.1:8765/docs/mcp"
  }
})";
  home_.Write(".claude.json", before);
  auto out = removeBriselFromSharedJSON(path(".claude.json"), "mcpServers", kGateway);
  ASSERT_TRUE(out.ok()) << out.err()->Text();
  EXPECT_EQ(out->kind, RemoveOutcome::Kind::Removed);
  EXPECT_EQ(out->removed, 4u);
  const json::Value doc = parse(home_.Read(".claude.json"));
  std::vector<std::string> left;
  for (const auto& [k, v] : doc.AsObject().Find("mcpServers")->AsObject()) left.push_back(k);
  // The names come back sorted, though they were written in another order, because the rewrite
  // sorts the keys.
  EXPECT_EQ(left, (std::vector<std::string>{"gateway-case", "no-endpoint", "not-an-object", "other-path", "other-port",
                                            "stdio"}));
  EXPECT_NE(doc.AsObject().Find("projects"), nullptr);

  // Nothing of ours left: still rewritten, reporting 0.
  auto again = removeBriselFromSharedJSON(path(".claude.json"), "mcpServers", kGateway);
  ASSERT_TRUE(again.ok());
  // The entries that remain are the user's, and their presence is enough for Removed; NoEntries is
  // for a key that is absent, empty or not an object.
  EXPECT_EQ(again->kind, RemoveOutcome::Kind::Removed);
  EXPECT_EQ(again->removed, 0u);
}

// An entry of this system's that an earlier release kept as the user's (after a client edited it) is
// never given back by an uninstall; the user's own kept entry is.
TEST_F(Install, UninstallNeverGivesBackAnEntryOfItsOwn) {
  const std::string p = path(".cursor/mcp.json");
  const std::string ours = R"({"type": "streamableHttp", "url": "http://127.0.0.1:8765/docs/mcp"})";
  const std::string wiki = R"({"type": "streamableHttp", "url": "http://127.0.0.1:8765/wiki/mcp"})";
  home_.Write(".cursor/mcp.json", R"({"mcpServers": {"docs": )" + ours + R"(, "wiki": )" + wiki + "}}");
  // The record maps a client file's path to the entries replaced there, by name; under "written"
  // the same shape holds what was put there instead. Both names have a kept entry, but the one for
  // docs is this system's own with a disabled flag added.
  home_.Write(".quorix/replaced_entries.json",
              R"({")" + p + R"(": {"docs": {"disabled": true, "type": "streamableHttp", "url": "http://127.0.0.1:8765/docs/mcp"},)" +
                  R"( "wiki": {"command": "uvx", "args": ["wiki-server"]}}, "written": {")" + p + R"(": {"docs": )" + ours +
                  R"(, "wiki": )" + wiki + "}}}");
  auto out = removeBriselFromSharedJSON(p, "mcpServers", kGateway);
  ASSERT_TRUE(out.ok()) << out.err()->Text();
  EXPECT_EQ(out->removed, 2u);
  // Both current entries are removed. The kept docs names the proxy's own address and is dropped,
  // while the kept wiki runs a uvx command and takes its place in the file again.
  EXPECT_EQ(out->restored, std::vector<std::string>{"wiki"});
  EXPECT_TRUE(sameDocument(parse(home_.Read(".cursor/mcp.json")),
                           parse(R"({"mcpServers": {"wiki": {"command": "uvx", "args": ["wiki-server"]}}})")))
      << home_.Read(".cursor/mcp.json");
  // Both halves of the record are used up, so no empty maps are left behind for this path.
  EXPECT_EQ(home_.Read(".quorix/replaced_entries.json"), "{}");
}

TEST_F(Install, UninstallWithNothingToClean) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    RemoveOutcome::Kind kind;
  };
  // Only a file that does not exist gives NoFile; blank text and null count as a file without
  // entries.
  const Case cases[] = {
      {"no file", std::nullopt, RemoveOutcome::Kind::NoFile},
      {"no key", R"({"a":1})", RemoveOutcome::Kind::NoEntries},
      {"blank", "\n", RemoveOutcome::Kind::NoEntries},
      {"empty key", R"({"servers":{}})", RemoveOutcome::Kind::NoEntries},
      {"key not an object", R"({"servers":[1]})", RemoveOutcome::Kind::NoEntries},
      {"null document", "null", RemoveOutcome::Kind::NoEntries},
  };
  const std::string p = path(".vscode/mcp.json");
  for (const auto& c : cases) {
    std::remove(p.c_str());
    if (c.text) home_.Write(".vscode/mcp.json", *c.text);
    auto out = removeBriselFromSharedJSON(p, "servers", kGateway);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(out->kind, c.kind) << c.name;
    if (c.text) {
      // Text that a rewrite would have laid out anew, such as {"a":1}, has to stay as it was.
      EXPECT_EQ(home_.Read(".vscode/mcp.json"), *c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorix::config

namespace quorix::config {
namespace {

TEST(SameDocument, ComparesDataNotLayout) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Numbers are compared by value and exactly: 1e2 equals 100, but 2^53 + 1 and 2^53 differ
  // although a double holds them as the same number. 18446744073709551615 and -1 share their 64
  // bits, so the sign has to be looked at as well. A key that holds null is not the same as a
  // missing key.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[1,2]}})", R"({"b":{"c":[1,2]},"a":1})", true},
      {"1e2", "100", true},
      {"100.5", "100", false},
      {"9007199254740993", "9007199254740992", false},
      {"9007199254740993", "9007199254740992.0", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"-0.0", "0", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":null})", "{}", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"("1")", "1", false},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    auto a = brisel::json::Parse(c.a);
    auto b = brisel::json::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(sameDocument(*a, *b), c.same) << c.a << " vs " << c.b;
    // Asked both ways round because a comparison that walked only the first object's keys would
    // find {"a":1} equal to an object that also has b.
    EXPECT_EQ(sameDocument(*b, *a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace quorix::config
