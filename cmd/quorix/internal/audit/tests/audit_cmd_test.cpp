// `quorix audit` as a user and the desktop program meet it: the real program run against the
// fixture homes under testdata/, its streams compared with golden files.
//
// Regenerate the golden files after an intended change with UPDATE_GOLDEN=1 and review the diff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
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
