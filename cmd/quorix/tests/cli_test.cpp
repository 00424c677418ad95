// The command tree as a user meets it: the real program, its streams and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using brisel::testsupport::RunOptions;
using brisel::testsupport::RunResult;
using brisel::testsupport::TempDir;

const std::string kRed = "\x1b[1;31m";
const std::string kReset = "\x1b[0m";

// GoogleTest builds a new fixture object for each test, so each test starts with its own empty
// home folder and no settings left by another.
class Quorix : public ::testing::Test {
 protected:
  // Puts the program's path in front of the arguments and points HOME at the temporary folder. The
  // two URL variables are passed without a value, so results do not depend on addresses set in the
  // developer's shell.
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), QUORIX_BIN);
    opts.env.emplace("HOME", home_.path());
    opts.env.emplace("QUORIX_GATEWAY_URL", std::nullopt);
    opts.env.emplace("QUORIX_PLATFORM_URL", std::nullopt);
    return brisel::testsupport::Run(args, opts);
  }
  TempDir home_{"quorix_home"};
};

TEST_F(Quorix, NoArgumentsPrintsBannerAndHelp) {
  auto r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string banner = "\x1b[1mquorix\x1b[0m \x1b[90mdev\x1b[0m — MCP Gateway CLI\n\n";
  // rfind with position 0 can match only at the very start, so it serves as a "starts with" test
  // throughout these tests. It is an ASSERT because substr below throws when the output is shorter
  // than the banner.
  ASSERT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
  std::string rest = r.out.substr(banner.size());
  EXPECT_EQ(rest.rfind("quorix — Connect your AI tools to the MCP Gateway.\n", 0), 0u) << rest;
  EXPECT_NE(rest.find("\n  quorix config cursor --install     Generate and install config for Cursor\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Usage:\n  quorix [command]\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("      --json              Output as JSON for scripting\n"), std::string::npos) << rest;
}

TEST_F(Quorix, HelpOfASubcommandHasNoBanner) {
  auto r = run({"settings", "get", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Print current settings\n\nUsage:\n  quorix settings get [flags]\n", 0), 0u) << r.out;
}

TEST_F(Quorix, UnknownCommand) {
  auto r = run({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A failure is told twice on stderr: a plain "Error:" line with a hint, then the same message as
  // a closing line in bold red.
  EXPECT_EQ(r.err, "Error: unknown command \"frobnicate\" for \"quorix\"\nRun 'quorix --help' for usage.\n" + kRed +
                       "✗ unknown command \"frobnicate\" for \"quorix\"" + kReset + "\n");
  // One letter short of "settings", which is near enough for a suggestion; "frobnicate" above gets
  // none.
  auto s = run({"setings"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err.rfind("Error: unknown command \"setings\" for \"quorix\"\n\nDid you mean this?\n\tsettings\n\n", 0), 0u)
      << s.err;
}

TEST_F(Quorix, ArgumentCountError) {
  auto r = run({"settings", "set", "proxy-port"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the two ends of stderr are pinned. The flag list between them may change without breaking
  // this test.
  const std::string head = "Error: accepts 2 arg(s), received 1\nUsage:\n  quorix settings set <key> <value> [flags]\n";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  const std::string tail = "\n\n" + kRed + "✗ accepts 2 arg(s), received 1" + kReset + "\n";
  // Without this check a shorter stderr would make the unsigned subtraction below wrap round, and
  // substr would throw.
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
}

TEST_F(Quorix, GroupWithUnknownWordPrintsItsHelp) {
  // Below a group, an unknown word counts as a request for help: status 0 and help on stdout, the
  // same as the bare group. At the top level an unknown word fails with status 1.
  for (auto args : {std::vector<std::string>{"settings", "frob"}, std::vector<std::string>{"settings"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Read or modify quorix settings (~/.quorix/settings.yaml)\n\nUsage:\n  quorix settings [command]\n", 0), 0u)
        << r.out;
  }
}

TEST_F(Quorix, SettingsGetJSONWithoutAFile) {
  auto r = run({"settings", "get", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // JSON output shows unset fields too, as null or an empty string, while the plain form below
  // leaves them out.
  EXPECT_EQ(r.out, "{\n  \"proxy_port\": 7777,\n  \"configured_clients\": null,\n  \"device_id\": \"\"\n}\n");
  auto plain = run({"settings", "get"});
  EXPECT_EQ(plain.out, "proxy_port: 7777\n");
}

TEST_F(Quorix, SettingsSet) {
  struct Case {
    const char* value;
    int status;
    std::string out, err;
    const char* file;  // settings.yaml afterwards, or nullptr when none was written
  };
  // The number is read from the front of the text: "8080abc" stores 8080 and "+8765" stores 8765,
  // though the success line repeats the argument as typed. The range check comes after parsing, so
  // 0 and 70000 get a different message from "abc". The twenty nines exceed a signed 64-bit
  // integer, whose maximum is about 9.2e18, and so fail while being parsed.
  const Case cases[] = {
      {"8080abc", 0, "\x1b[1;32m✓ Updated proxy-port = 8080abc\x1b[0m\n", "", "proxy_port: 8080\n"},
      {"+8765", 0, "\x1b[1;32m✓ Updated proxy-port = +8765\x1b[0m\n", "", "proxy_port: 8765\n"},
      {"0", 1, "", "proxy-port must be in [1, 65535], got 0", nullptr},
      {"70000", 1, "", "proxy-port must be in [1, 65535], got 70000", nullptr},
      {"abc", 1, "", "proxy-port must be an integer: expected integer", nullptr},
      {"", 1, "", "proxy-port must be an integer: unexpected EOF", nullptr},
      {"99999999999999999999", 1, "",
       "proxy-port must be an integer: strconv.ParseInt: parsing \"99999999999999999999\": value out of range", nullptr},
  };
  for (const auto& c : cases) {
    // A home for each case: in a shared one, the file written for "8080abc" would still be there
    // when a rejected value is checked for having written nothing.
    TempDir home("quorix_home");
    RunOptions opts;
    opts.env.emplace("HOME", home.path());
    auto r = brisel::testsupport::Run({QUORIX_BIN, "settings", "set", "proxy-port", c.value}, opts);
    EXPECT_EQ(r.status, c.status) << c.value;
    EXPECT_EQ(r.out, c.out) << c.value;
    if (c.status != 0) {
      EXPECT_EQ(r.err.rfind("Error: " + c.err + "\nUsage:", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(kRed + "✗ " + c.err + kReset + "\n"), std::string::npos) << r.err;
    }
    struct stat st {};
    bool written = ::stat((home / ".quorix/settings.yaml").c_str(), &st) == 0;
    EXPECT_EQ(written, c.file != nullptr) << c.value;
    if (c.file) {
      EXPECT_EQ(home.Read(".quorix/settings.yaml"), c.file);
    }
  }
  // 8080 would be a valid port, so the key alone causes this failure.
  auto unknown = run({"settings", "set", "port", "8080"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("✗ unknown key: port"), std::string::npos) << unknown.err;
}

TEST_F(Quorix, JSONModeDropsColourFromTheFinalLine) {
  // The quotes make the port a YAML string, so loading fails after the flags have been parsed,
  // when JSON mode is already on.
  home_.Write(".quorix/settings.yaml", "proxy_port: \"7777\"\n");
  auto r = run({"--json", "settings", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The mark must directly follow a line feed, which leaves no room for a colour code before it.
  EXPECT_NE(r.err.find("\n✗ load settings: parse settings: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kRed), std::string::npos) << r.err;
  // an unknown flag is caught before JSON mode is switched on: still coloured
  auto f = run({"settings", "get", "--json", "--frob"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err.rfind("Error: unknown flag: --frob\n", 0), 0u) << f.err;
  EXPECT_NE(f.err.find(kRed + "✗ unknown flag: --frob" + kReset), std::string::npos) << f.err;
}

// Another user's folder is never used. Root with a user's HOME (sudo keeps it) is told to run as that
// user or with its own home, not to move the user's sign-in and kept entries away; a plain user, and
// root with a folder that is not in its owner's home, still are.
TEST_F(Quorix, AnotherUsersFolderIsRefusedWithAFixForWhoeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::string dir = home_ / ".quorix";
  const std::string moveAway =
      ", so nothing in it is used; move it away (mv " + dir + " " + dir + ".untrusted) and run the command again";
  // The folder belongs to uid 1001 in each case. What varies is who runs the program and who owns
  // the home around it, and those two decide which advice is given.
  struct Case {
    const char* who;
    uid_t homeOwner;
    std::vector<std::string> prefix;  // how the program is started
    std::string said;
  };
  const Case cases[] = {
      {"root with the user's HOME", 1001, {},
       dir + " belongs to another user (uid 1001) while the command runs as root, so nothing in it is used; "
             "run the command as that user, or with root's own HOME (sudo -H)"},
      {"root in a home of its own", 0, {}, dir + " belongs to another user (uid 1001)" + moveAway},
      {"a plain user", 1001, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       dir + " belongs to another user (uid 1001)" + moveAway},
  };
  home_.Write(".quorix/settings.yaml", "proxy_port: 7790\n");
  ASSERT_EQ(::chown(dir.c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chown((dir + "/settings.yaml").c_str(), 1001, 1001), 0);
  // Without search permission on the home, the plain user would be stopped there and never reach
  // the ownership check.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);  // a plain user may look in
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    ASSERT_EQ(::chown(home_.path().c_str(), c.homeOwner, c.homeOwner), 0);
    // The prefix has to come before the program so that setpriv changes the user and then starts
    // it; run() always puts the program first.
    std::vector<std::string> args = c.prefix;
    for (const char* a : {QUORIX_BIN, "settings", "get", "--json"}) args.emplace_back(a);
    RunOptions opts;
    opts.env.emplace("HOME", home_.path());
    auto r = brisel::testsupport::Run(args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // No colour codes here, because the command runs with --json.
    const std::string last = "\n✗ load settings: " + c.said + "\n";
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  }
  EXPECT_EQ(home_.Read(".quorix/settings.yaml"), "proxy_port: 7790\n");
}

// The expected commit comes from the source tree, so the Version test holds only for a program
// built at the commit now checked out. Where git fails, "unknown" is expected instead.
std::string headCommit() {
  auto r = brisel::testsupport::Run({"git", "-C", SOURCE_DIR, "rev-parse", "--short=7", "HEAD"});
  if (r.status != 0) return "unknown";
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST_F(Quorix, Version) {
  auto r = run({"version", "--json"});
  EXPECT_EQ(r.status, 0);
  // The version command writes its table to stderr, even with --json, whereas the -v flag below
  // answers on stdout.
  EXPECT_EQ(r.out, "");
  std::string commit = headCommit();
  EXPECT_EQ(r.err.rfind("Version       main\nGit Commit    " + commit + "\nGit Timestamp ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);

  auto v = run({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  // With a known commit, an opening bracket must follow the hash, as in "quorix dev abc1234 (";
  // with "unknown", nothing after the word is checked.
  EXPECT_EQ(v.out.rfind("quorix dev " + (commit == "unknown" ? commit : commit + " ("), 0), 0u) << v.out;
  EXPECT_EQ(run({"--version"}).out, v.out);

  auto extra = run({"version", "extra"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err.rfind("Error: unknown command \"extra\" for \"quorix version\"\n", 0), 0u) << extra.err;
}

TEST_F(Quorix, GlobalFlagsAnywhere) {
  auto r = run({"settings", "--gateway", "http://x", "get", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"proxy_port\": 7777", 0), 0u);
}

TEST_F(Quorix, CompletionScriptsParse) {
  // bash -n checks the syntax without running anything. An empty script would pass as well, so the
  // second run looks for the call back into the program.
  auto bash = brisel::testsupport::Shell(std::string(QUORIX_BIN) + " completion bash | bash -n");
  EXPECT_EQ(bash.status, 0) << bash.err;
  auto gen = run({"completion", "bash"});
  EXPECT_NE(gen.out.find("__complete"), std::string::npos);
}

// What the shell scripts offer, as the program answers their hidden request: the candidates one per
// line, then the directive (4: no file names).
TEST_F(Quorix, CompletionCandidates) {
  // The last element of line is the word being completed; an empty one means the cursor stands
  // after a blank, at a new word.
  struct Case {
    std::vector<std::string> line;
    std::string out;
  };
  // A typed prefix filters the list but keeps its order: "c" leaves five of the ten candidates.
  // Where no further argument fits, as after "cursor", only the directive is printed.
  const Case cases[] = {
      {{"config", ""}, "claude-code\nclaude-desktop\ncursor\nwindsurf\nvscode\ncline\ncontinue\nzed\namazon-q\nsync\n:4\n"},
      {{"config", "c"}, "claude-code\nclaude-desktop\ncursor\ncline\ncontinue\n:4\n"},
      {{"config", "cursor", ""}, ":4\n"},
      {{"settings", "set", ""}, "proxy-port\n:4\n"},
      {{"settings", "set", "proxy-port", ""}, ":4\n"},
      {{"sett"}, "settings\n:4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.line.begin(), c.line.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
