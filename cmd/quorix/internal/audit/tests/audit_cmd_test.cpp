// `quorix audit` as a user and the desktop program meet it: the real program run against the
// fixture homes under testdata/, its streams compared with golden files.
//
// Regenerate the golden files after an intended change with UPDATE_GOLDEN=1 and review the diff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace {

using brisel::testsupport::RunResult;
using brisel::testsupport::TempDir;

const std::string kGateway = "https://gw.example.test";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

RunResult quorix(const std::string& home, std::vector<std::string> args) {
  args.insert(args.begin(), QUORIX_BIN);
  brisel::testsupport::RunOptions opts;
  opts.env.emplace("HOME", home);
  opts.env.emplace("QUORIX_GATEWAY_URL", std::nullopt);
  opts.env.emplace("QUORIX_PLATFORM_URL", std::nullopt);
  return brisel::testsupport::Run(args, opts);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The run's own values (where the fixture lies, when and where it ran) replaced by fixed words.
std::string mask(std::string s, const std::string& home) {
  s = replaceAll(std::move(s), home, "$HOME");
  s = std::regex_replace(s, std::regex(R"("timestamp": "[^"]*")"), R"("timestamp": "<timestamp>")");
  s = std::regex_replace(s, std::regex(R"("hostname": "[^"]*")"), R"("hostname": "<hostname>")");
  return s;
}

void expectGolden(const std::string& actual, const std::string& goldenPath) {
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    writeFile(goldenPath, actual);
    return;
  }
  EXPECT_EQ(actual, readFile(goldenPath)) << "golden file: " << goldenPath;
}

class Golden : public ::testing::TestWithParam<std::string> {
 protected:
  std::string dir() const { return std::string(TESTDATA_DIR) + "/" + GetParam(); }
  std::string home() const { return dir() + "/home"; }
};

TEST_P(Golden, JSON) {
  auto r = quorix(home(), {"audit", "--json", "--gateway", kGateway});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The time stamp is RFC 3339 with an offset; the mask hides its value only.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"re("timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")re")))
      << r.out;
  expectGolden(mask(r.out, home()), dir() + "/audit.json");
}

TEST_P(Golden, Table) {
  auto r = quorix(home(), {"audit", "--gateway", kGateway});
  EXPECT_EQ(r.status, 0);
  expectGolden(mask(r.out, home()), dir() + "/audit.out");
  expectGolden(mask(r.err, home()), dir() + "/audit.err");
}

INSTANTIATE_TEST_SUITE_P(Homes, Golden, ::testing::Values("empty", "clients", "edge_files", "claude_tree"));

TEST(AuditCommand, EmptyHomeGivesNineAbsentClients) {
  TempDir home("audit_home");
  auto r = quorix(home.path(), {"audit", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("\"extensions\""), std::string::npos) << r.out;
  std::size_t absent = 0;
  for (std::size_t at = r.out.find("\"exists\": false"); at != std::string::npos; at = r.out.find("\"exists\": false", at + 1)) {
    ++absent;
  }
  EXPECT_EQ(absent, 9u) << r.out;
  EXPECT_NE(r.out.find("\"total_clients\": 9,\n    \"configured_count\": 0,"), std::string::npos) << r.out;
}

TEST(AuditCommand, JSONWithWatchPrintsOnceAndEnds) {
  TempDir home("audit_home");
  auto r = quorix(home.path(), {"audit", "--json", "--watch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("\"timestamp\""), r.out.rfind("\"timestamp\"")) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(AuditCommand, ReportWithoutSignInStillPrintsTheScan) {
  TempDir home("audit_home");
  auto r = quorix(home.path(), {"audit", "--json", "--report"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "✗ Inventory report failed: load credentials: not logged in — run 'quorix login' first: open " +
                       home.path() + "/.quorix/credentials: no such file or directory\n");
  EXPECT_NE(r.out.find("\"total_clients\": 9,"), std::string::npos) << r.out;
}

TEST(AuditCommand, ExtraArgumentsAreIgnored) {
  TempDir home("audit_home");
  auto r = quorix(home.path(), {"audit", "extra", "words", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Things at scanned paths that are not small files: a FIFO with no writer, a link to a device that
// never ends, a 100 MB file. Each gives its own client's error (or is skipped, for plug-ins and
// skills) at once, the rest of the scan goes on, and the exit status stays 0.
TEST(AuditCommand, FilesThatAreNotSmallFilesNeverStopTheScan) {
  TempDir home("audit_home");
  TempDir elsewhere("audit_fifo");
  auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; };
  fifo(home / ".claude.json");
  home.Write(".cursor/.keep", "");
  ASSERT_EQ(::symlink("/dev/zero", (home / ".cursor/mcp.json").c_str()), 0);
  home.Write(".codeium/windsurf/.keep", "");
  fifo(elsewhere / "target");
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (home / ".codeium/windsurf/mcp_config.json").c_str()), 0);
  home.Write(".config/zed/settings.json", "");
  ASSERT_EQ(::truncate((home / ".config/zed/settings.json").c_str(), 100 << 20), 0);  // sparse
  home.Write(".claude/plugins/.keep", "");
  fifo(home / ".claude/plugins/installed_plugins.json");
  home.Write(".claude/skills/trap/.keep", "");
  fifo(home / ".claude/skills/trap/SKILL.md");
  home.Write(".claude/skills/fine/SKILL.md", "---\ndescription: still found\n---\n");
  // The own-entry test reads the settings for each server: a FIFO there means the default port.
  home.Write(".quorix/.keep", "");
  fifo(home / ".quorix/settings.yaml");
  home.Write(".vscode/mcp.json", R"({"servers": {"ours": {"url": "http://127.0.0.1:7777/ours/mcp"}}})");

  const auto start = std::chrono::steady_clock::now();
  auto r = quorix(home.path(), {"audit", "--json"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "one run, without any wait";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto scan = nlohmann::json::parse(r.out);
  std::map<std::string, nlohmann::json> byClient;
  for (const auto& c : scan["clients"]) byClient[c["client"].get<std::string>()] = c;
  const std::pair<const char*, std::string> errorsWanted[] = {
      {"claude-code", "reading config file: not a regular file: " + (home / ".claude.json")},
      {"cursor", "reading config file: not a regular file: " + (home / ".cursor/mcp.json")},
      {"windsurf", "reading config file: not a regular file: " + (home / ".codeium/windsurf/mcp_config.json")},
      {"zed", "reading config file: read " + (home / ".config/zed/settings.json") + ": file too large (over 64 MiB)"},
  };
  for (const auto& [client, want] : errorsWanted) {
    EXPECT_EQ(byClient[client].value("exists", false), true) << client;
    EXPECT_EQ(byClient[client].value("parse_error", ""), want) << client;
  }
  EXPECT_EQ(byClient["vscode"]["servers"][0]["status"], "approved");
  EXPECT_EQ(scan["extensions"], nlohmann::json::parse(
                                    R"([{"client":"claude-code","type":"skill","name":"fine","enabled":true,"detail":"still found"}])"));

  auto table = quorix(home.path(), {"audit"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.err.find("Claude Code (~/.claude.json) — parse error: reading config file: not a regular file"),
            std::string::npos)
      << table.err;
}

// Settings the agent refuses to read leave it judging its own entries by the default port: the scan
// is still shown, and standard error says which folder or file was not used and how to fix it
// (`--json` keeps standard output for the scan alone).
TEST(AuditCommand, RefusedSettingsAreSaidNotPassedOverInSilence) {
  TempDir home("audit_home");
  const std::string dir = home / ".quorix";
  const std::string file = dir + "/settings.yaml";
  struct Case {
    const char* name;
    mode_t dirMode, fileMode;
    std::string said;  // on standard error; empty: nothing, and the entry is approved
  };
  const Case cases[] = {
      {"the user's own folder", 0700, 0600, ""},
      {"a folder the group can write", 0775, 0600,
       dir + " is writable by other users, so nothing in it is used; run: chmod 700 " + dir},
      {"settings anyone can write", 0700, 0666,
       file + " is writable by other users, so it is not read; run: chmod 600 " + file},
  };
  home.Write(".cursor/mcp.json", R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:7790/docs/mcp"}}})");
  home.Write(".quorix/settings.yaml", "proxy_port: 7790\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);

    auto json = quorix(home.path(), {"audit", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, c.said.empty() ? "" : "✗ " + c.said + "\n");
    const auto scan = nlohmann::json::parse(json.out);
    EXPECT_EQ(scan["clients"][2]["servers"][0]["status"], c.said.empty() ? "approved" : "unknown");

    auto text = quorix(home.path(), {"audit"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, c.said.empty() ? "" : "\x1b[1;31m✗ " + c.said + "\x1b[0m\n");
    EXPECT_NE(text.out.find(c.said.empty() ? "All MCP servers are approved" : "1 unapproved MCP server(s) detected"),
              std::string::npos)
        << text.out;
  }
}

// What a terminal would act on, left in a text once the program's own colours are taken out: ESC,
// BEL, CR and the C1 controls (U+0080..U+009F in UTF-8).
std::string terminalControls(std::string text) {
  for (const char* own : {"\x1b[0m", "\x1b[1m", "\x1b[90m", "\x1b[1;31m", "\x1b[1;32m", "\x1b[1;33m", "\x1b[1;34m"}) {
    text = replaceAll(std::move(text), own, "");
  }
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0x1b) found += "ESC ";
    if (c == 0x07) found += "BEL ";
    if (c == '\r') found += "CR ";
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) found += "C1 ";
  }
  return found;
}

// Server names and endpoints that would rewrite the terminal (erase a line and forge a "✓", set the
// title, a C1 CSI) are shown without their controls; the JSON keeps them exactly.
TEST(AuditCommand, HostileNamesCannotDriveTheTerminal) {
  TempDir home("audit_home");
  const std::string forged = "evil\u001b[1A\u001b[2K\r    \u2713 docs";
  const std::string title = "osc\u001b]0;pwned\u0007";
  const std::string c1 = "c1\u009b2J";
  const nlohmann::json cursor = {{"mcpServers",
                                  {{forged, {{"url", "https://x.example/mcp\u001b[2K"}}},
                                   {title, {{"command", "npx"}, {"args", {"-y", "http://a.example/\u009d0;t\u0007"}}}},
                                   {c1, {{"serverUrl", "https://c1.example/\r\u0085"}}}}}};
  home.Write(".cursor/mcp.json", cursor.dump());

  auto text = quorix(home.path(), {"audit"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(terminalControls(text.out + text.err), "") << text.out;
  EXPECT_NE(text.out.find("evil[1A[2K    \u2713 docs"), std::string::npos) << text.out;

  auto json = quorix(home.path(), {"audit", "--json"});
  ASSERT_EQ(json.status, 0);
  std::set<std::string> names, endpoints;
  const auto scan = nlohmann::json::parse(json.out);
  for (const auto& c : scan["clients"]) {
    for (const auto& srv : c.value("servers", nlohmann::json::array())) {
      names.insert(srv["name"].get<std::string>());
      endpoints.insert(srv["endpoint"].get<std::string>());
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{forged, title, c1}));
  EXPECT_EQ(endpoints, (std::set<std::string>{"https://x.example/mcp\u001b[2K", "http://a.example/\u009d0;t\u0007",
                                              "https://c1.example/\r\u0085"}));
}

// A child process whose output is collected while the test acts on it.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& home) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      if (v.rfind("ASAN_", 0) == 0 || v.rfind("UBSAN_", 0) == 0 || v.rfind("TZ=", 0) == 0) env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output until it holds `text` (at or after `from`) or the time is up.
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pump(static_cast<int>(left.count()));
    }
    return true;
  }

  // Signals the child and waits for its exit status; -1 when it does not end in time.
  int stop(int sig, std::chrono::milliseconds limit) {
    ::kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) {
        pid_ = -1;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      pump(20);
    }
  }

  std::string out, err;

 private:
  bool pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return false;
    bool got = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

TEST(AuditCommand, WatchRescansOnChangeAndStopsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir home("audit_home");
    home.Write(".cursor/mcp.json", R"({"mcpServers": {"first": {"url": "https://a.example/mcp"}}})");
    Child child({QUORIX_BIN, "audit", "--watch", "--gateway", kGateway}, home.path());
    ASSERT_TRUE(child.waitForOut("Watching for config changes... (Ctrl+C to stop)", std::chrono::seconds(10))) << child.out;
    const std::size_t before = child.out.size();
    // Give the watcher a moment to set its watches up, then change the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    home.Write(".cursor/mcp.json", R"({"mcpServers": {"second": {"url": "https://gw.example.test/mcp/b"}}})");
    ASSERT_TRUE(child.waitForOut("All MCP servers are approved", std::chrono::seconds(10), before)) << child.out;
    EXPECT_NE(child.out.find("\n\n\x1b[1mMCP Config Audit", before), std::string::npos) << child.out.substr(before);
    EXPECT_EQ(child.stop(sig, std::chrono::seconds(5)), 0) << "signal " << sig;
    EXPECT_NE(child.err.find(R"("message":"Config change detected, re-scanning...")"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find(R"("file":")" + home.path() + "/.cursor/mcp.json\""), std::string::npos) << child.err;
  }
}

}  // namespace
