// `quorix serve` as the desktop program and a user run it: the real program in the background,
// its streams, its port, signals and exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_platform.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using brisel::fakes::FakePlatform;
using brisel::fakes::Reply;
using brisel::testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// The tests compare the coloured error line byte for byte, so these two sequences have to match
// what the program prints around its "✗" line.
const std::string kRed = "\x1b[1;31m";
const std::string kReset = "\x1b[0m";
// Starts with the JSON key, so it matches the log line but not the closing "waiting for
// credentials: context canceled" error. The test that counts its occurrences relies on that.
const std::string kWaiting =
    "\"message\":\"waiting for credentials — run `quorix login` from your terminal or sign in via the desktop app\"";

// The program running in the background, its two streams collected as they come.
class Background {
 public:
  // Starts argv[0] directly, without a PATH search, with stdin from /dev/null and stdout and
  // stderr going into pipes. If the spawn fails, pid_ becomes -1 and the reader meets end of file
  // at once.
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& vars) {
    // Close-on-exec keeps the child from inheriting the raw pipe ends. The dup2 actions below give
    // it copies as 1 and 2, which do not carry the flag.
    int out[2], err[2];
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    // envp and args only point into these strings, so both vectors must be complete before the
    // pointers are taken and must live until posix_spawn returns.
    std::vector<std::string> envStrings = brisel::testsupport::Environment(vars);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends had to be closed first: while one stayed open here, the pipes would
    // never reach end of file and joining this thread would hang. Reading in the background also
    // keeps a talkative child from blocking on a full pipe.
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }
  // Kills a child that no Wait has reaped, so a test that stops early leaves no process behind.
  // The reader is joined last in case Wait did not do it, because destroying a joinable thread
  // ends the test program.
  ~Background() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (reader_.joinable()) reader_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128+signal when killed), or -1 when it has not ended within `limit`.
  int Wait(std::chrono::milliseconds limit) {
    // Polls with WNOHANG, since waitpid itself takes no time limit. The status can be collected
    // only once: after a successful Wait, a second call finds no child and returns -1 when its
    // limit is over.
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Tells the destructor to leave the process id alone, as the system may give it to another
        // process once the child is reaped.
        exited_ = true;
        // The reader ends when both pipes are at end of file, so after a successful Wait, Out()
        // and Err() hold everything the program wrote.
        if (reader_.joinable()) reader_.join();
        // An exit with 1 gives 1; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Searches all of stderr collected so far on each turn, so text logged before the call counts
  // too, and a needle split over two reads is still found.
  bool WaitErr(const std::string& needle, std::chrono::milliseconds limit = 15s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (Err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Returns a copy made under the lock, because the reader thread may be appending at the same
  // moment.
  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  // Serves both pipes from one thread until each has reached its end, then closes them. It owns
  // the two descriptors from the moment the thread starts.
  void collect(int o, int e) {
    bool oOpen = true, eOpen = true;
    char buf[65536];
    while (oOpen || eOpen) {
      // Built anew each turn so that a finished stream drops out. If it stayed in, poll would
      // report its hang-up at once every time and the loop would spin.
      pollfd fds[2];
      int n = 0;
      if (oOpen) fds[n++] = {o, POLLIN, 0};
      if (eOpen) fds[n++] = {e, POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
      for (int i = 0; i < n; ++i) {
        // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
        // read that follows then returns 0 and marks the stream as ended.
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard<std::mutex> lock(mu_);
        if (got <= 0) {
          (fds[i].fd == o ? oOpen : eOpen) = false;
        } else {
          (fds[i].fd == o ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        }
      }
    }
    ::close(o);
    ::close(e);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  // Guards out_ and err_, which the reader thread fills while the test reads them.
  std::mutex mu_;
  std::string out_, err_;
};

int freePort() { return brisel::testsupport::UnusedPort(); }

// One request over a fresh connection; the whole reply text, or "" when nothing listens.
std::string httpExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The reply ends when the peer closes, which is why requests that expect an answer send
    // "Connection: close". The 5 s limit applies to each wait for data, not to the whole exchange.
    while (::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Also "" when the peer accepted the connection but sent nothing, so callers that retry on ""
  // cover both cases.
  return reply;
}

// Runs the program against two fakes, one as the gateway and one as both platform and registry,
// with a temporary home. Each test gets its own fixture object, so credentials, settings and
// recorded requests do not carry over between tests.
class Serve : public ::testing::Test {
 protected:
  // The gateway address has a path of its own, so a request for /srv/mcp at the proxy is expected
  // at the fake gateway as /gw/srv/mcp.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.path()},
            {"QUORIX_GATEWAY_URL", gateway.URL() + "/gw"},
            {"QUORIX_PLATFORM_URL", platform.URL()},
            {"QUORIX_REGISTRY_URL", platform.URL()},
            // No keyring: the device key goes to a file at once.
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", std::nullopt}};
  }
  // Adds the program and the command in front: {"--port", "8080"} runs as `quorix serve --port
  // 8080`.
  std::unique_ptr<Background> serve(std::vector<std::string> args) {
    args.insert(args.begin(), {QUORIX_BIN, "serve"});
    return std::make_unique<Background>(args, env());
  }
  // Adds only the program, unlike serve(), so the caller names the command itself and can put
  // flags such as --gateway before it.
  brisel::testsupport::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QUORIX_BIN);
    brisel::testsupport::RunOptions opts;
    opts.env = env();
    return brisel::testsupport::Run(args, opts);
  }
  // Writes the credentials file directly instead of going through a login. The far expiry keeps
  // the token current, and at-1 and o1 are the values the gateway is later expected to receive.
  void signIn() {
    home.Write(".quorix/credentials",
               "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: ann@example.com\n"
               "user_id: u1\norg_id: o1\n");
  }

  TempDir home{"serve_home"};
  FakePlatform gateway;
  FakePlatform platform;
};

TEST_F(Serve, LaunchAgentFlagsOnLinux) {
  struct Case {
    std::string flag;
    int status;
    std::string out, err;
  } cases[] = {
      {"--status", 0, "LaunchAgent not installed. Run `quorix serve --install` to set it up.\n", ""},
      {"--install", 1, "", kRed + "✗ --install is only supported on macOS (Linux/Windows support coming)" + kReset + "\n"},
      {"--uninstall", 1, "", kRed + "✗ --uninstall is only supported on macOS" + kReset + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto r = run({"serve", c.flag});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Compares from the first red sequence on, so log lines before it do not matter. Without any
    // red text the whole of stderr is compared, which means --status must leave it empty.
    EXPECT_EQ(r.err.substr(r.err.find(kRed) == std::string::npos ? 0 : r.err.find(kRed)), c.err) << r.err;
  }
}

TEST_F(Serve, StartFailures) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(taken, 1);
  // The bind above asked for port 0, so the kernel picked a free one, and getsockname tells which.
  // The socket stays open through the table to keep that port taken.
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string takenPort = std::to_string(ntohs(a.sin_port));
  // Without credentials serve would wait for a sign-in instead of reaching the failures below.
  signIn();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"port taken", {"serve", "--port", takenPort},
       "✗ proxy server: listen tcp 127.0.0.1:" + takenPort + ": bind: address already in use"},
      {"port out of range", {"serve", "--port", "70000"}, "✗ proxy server: listen tcp: address 70000: invalid port"},
      {"gateway without scheme", {"--gateway", "localhost:8080", "serve"},
       "✗ init proxy: gateway URL must include scheme and host: \"localhost:8080\""},
      {"unclosed IPv6 host", {"--gateway", "http://[::1", "serve"},
       "✗ init proxy: parse gateway URL: parse \"http://[::1\": missing ']' in host"},
      {"blank in the host", {"--gateway", "http://a b.com/", "serve"},
       "✗ init proxy: parse gateway URL: parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"broken escape in the host", {"--gateway", "http://%zz/", "serve"},
       "✗ init proxy: parse gateway URL: parse \"http://%zz/\": invalid URL escape \"%zz\""},
      {"platform with a blank in the host", {"--platform", "http://a b.com/api", "serve"},
       "✗ init proxy: parse platform URL: parse \"http://a b.com/api\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Log lines may come first; the failure is its error line and its "✗" line, without the usage.
    const std::size_t at = r.err.find("Error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // The same message is expected twice, first plain after "Error: " and then in red with its
    // mark. The size of "✗ " is counted in bytes, 4 in UTF-8, which is what substr needs.
    EXPECT_EQ(r.err.substr(at), "Error: " + c.err.substr(std::string("✗ ").size()) + "\n" + kRed + c.err + kReset + "\n");
  }
  ::close(taken);

  home.Write(".quorix/settings.yaml/x", "");  // a folder where the settings file belongs
  auto r = run({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("✗ load settings: "), std::string::npos) << r.err;
}

TEST_F(Serve, SignalBeforeSignInEndsWithTheWaitingError) {
  int port = freePort();
  auto p = serve({"--port", std::to_string(port)});
  ASSERT_TRUE(p->WaitErr(kWaiting)) << p->Err();
  // Gives a repeated log line or a listener opened too early time to show up before the checks
  // below.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(httpExchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");  // nothing listens yet
  p->Signal(SIGTERM);
  // A signal during the wait for credentials is a failure with status 1, whereas one that comes
  // while serving ends with 0.
  EXPECT_EQ(p->Wait(5s), 1);
  std::string err = p->Err();
  // The first and the last occurrence being at the same place means there is exactly one.
  EXPECT_EQ(err.find(kWaiting), err.rfind(kWaiting)) << "logged more than once:\n" << err;
  EXPECT_NE(err.find(kRed + "✗ waiting for credentials: context canceled" + kReset + "\n"), std::string::npos) << err;
  EXPECT_EQ(p->Out(), "");
}

TEST_F(Serve, ServesAfterSignInAndStopsOnASignal) {
  gateway.Script("POST", "/gw/srv/mcp", {Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})")});
  signIn();
  // A port different from the one each run passes, so the test can see both that the flag wins and
  // that the file is left as it was.
  home.Write(".quorix/settings.yaml", "proxy_port: 1\n");
  struct Case {
    int sig;
    bool json;
    std::string out;
  } cases[] = {{SIGTERM, false, "proxy stopped\n"}, {SIGINT, false, "proxy stopped\n"}, {SIGTERM, true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.json ? " --json" : ""));
    int port = freePort();
    std::vector<std::string> args = {"--port", std::to_string(port)};
    if (c.json) args.push_back("--json");
    auto p = serve(args);
    // --port wins over the settings file for this run.
    ASSERT_TRUE(p->WaitErr("\"addr\":\"127.0.0.1:" + std::to_string(port) + "\"")) << p->Err();
    std::string health;
    // The address may be logged shortly before connections are answered, so an empty reply is
    // tried again, up to 200 times with 10 ms between.
    for (int i = 0; i < 200 && health.empty(); ++i) {
      health = httpExchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      if (health.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(health.find("\r\n\r\nok"), std::string::npos) << health;
    std::string reply = httpExchange(port,
                                     "POST /srv/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    auto reqs = gateway.Requests("POST", "/gw/srv/mcp");
    ASSERT_FALSE(reqs.empty());
    // The gateway is shared by all rounds of the loop and its requests add up, so the last one
    // belongs to this round.
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer at-1");
    EXPECT_EQ(reqs.back().Header("X-Organization-Id"), "o1");
    EXPECT_TRUE(reqs.back().ProofOK()) << reqs.back().proof_error;

    auto t0 = Clock::now();
    p->Signal(c.sig);
    // The limit is longer than the 5 s checked next, so a slow stop still yields its real exit
    // status and shows up as slow rather than as -1.
    EXPECT_EQ(p->Wait(8s), 0) << p->Err();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(p->Out(), c.out);
    EXPECT_NE(p->Err().find("device key stored in a file (no OS keyring available)"), std::string::npos) << p->Err();
  }
  // The settings file keeps its own port.
  EXPECT_EQ(home.Read(".quorix/settings.yaml"), "proxy_port: 1\n");
}

// A registry that takes the connection and never answers: the configuration loop's call is still
// waiting when the signal comes, and ends with it, so serve stops within 5 s all the same.
TEST_F(Serve, StopsPromptlyWhileALoopWaitsOnASilentRegistry) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  // Holds each accepted connection open, since closing it would end the program's call early. The
  // 50 ms poll limit lets the thread notice `stop` even when nobody connects.
  std::thread acceptor([&] {
    std::vector<int> held;  // kept open and never read
    while (!stop) {
      pollfd p{silent, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held.push_back(c);
          ++taken;
        }
      }
    }
    for (int c : held) ::close(c);
  });

  signIn();
  home.Write(".quorix/settings.yaml", "configured_clients:\n    - cursor\n");
  auto vars = env();
  vars["QUORIX_REGISTRY_URL"] = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Built directly because serve() always uses the unchanged env(), and here the registry address
  // differs.
  Background p({QUORIX_BIN, "serve", "--port", std::to_string(freePort())}, vars);
  // Has to outlast the 5 s that pass before the configuration loop's first run.
  auto until = Clock::now() + 15s;
  while (taken == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GT(taken, 0) << p.Err();
  // Leaves time for the request to be sent, so that the signal arrives while the call is waiting
  // for its reply.
  std::this_thread::sleep_for(200ms);

  auto t0 = Clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(40s), 0) << p.Err();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(p.Out(), "proxy stopped\n");
  // Must come before the join, or the acceptor would loop forever. The listening socket is closed
  // only after the thread has finished with it.
  stop = true;
  acceptor.join();
  ::close(silent);
}

// The configuration loop's first run comes 5 s after the start and rewrites the installed clients'
// entries with the port of the settings file, not the one of --port.
TEST_F(Serve, FirstConfigurationSyncAfterFiveSeconds) {
  platform.Script("GET", "/me/servers",
                  {Reply(200, R"({"servers":[{"server":{"id":"1","name":"docs"},"access":true},)"
                              R"({"server":{"id":"2","name":"tickets"},"access":true}]})")});
  signIn();
  home.Write(".quorix/settings.yaml", "proxy_port: 4321\nconfigured_clients:\n  - cursor\n");
  int port = freePort();
  // Taken before the program is started, so a slow start can only lengthen the measured time and
  // the 5 s lower bound holds on a loaded machine.
  auto t0 = Clock::now();
  auto p = serve({"--port", std::to_string(port)});
  ASSERT_TRUE(p->WaitErr("quorix proxy listening")) << p->Err();
  // The loops start before the proxy says it listens, so however slow the start was, the first run is
  // due 5 s after this at the latest.
  const auto listening = Clock::now() - t0;
  auto until = Clock::now() + 15s;
  while (p->Out().find("config updated") == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(20ms);
  auto after = Clock::now() - t0;
  EXPECT_GE(after, 5s);
  // Allows 3 s for the sync itself and for noticing it: if listening was seen after 1 s, the
  // update must show before 9 s.
  EXPECT_LT(after, listening + 5s + 3s);
  EXPECT_EQ(p->Out(), "config updated: cursor (2 servers)\n");
  EXPECT_NE(home.Read(".cursor/mcp.json").find("\"http://127.0.0.1:4321/docs/mcp\""), std::string::npos)
      << home.Read(".cursor/mcp.json");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(8s), 0);
  EXPECT_EQ(p->Out(), "config updated: cursor (2 servers)\nproxy stopped\n");
}

// With the fake platform: serve waits, `quorix login` signs in from another process, serve adopts
// the sign-in, and a gateway rejection is answered by a refresh through the platform.
TEST_F(Serve, AdoptsALoginAndRefreshesAfterARejection) {
  platform.Script("POST", "/v1/identity/device",
                  {Reply(200, R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":"http://127.0.0.1/activate",)"
                              R"("expires_in":600,"interval":1})")});
  platform.Script("POST", "/v1/identity/device/poll",
                  {Reply(200, R"({"access_token":"at-login","refresh_token":"rt-login","expires_in":3600,)"
                              R"("user_email":"ann@example.com","user_id":"u1","org_id":"org-1","org_name":"Org One"})")});
  platform.Script("POST", "/v1/identity/token/refresh",
                  {Reply(200, R"({"access_token":"at-refreshed","refresh_token":"rt-2","expires_in":3600})")});
  // The first request is rejected and the second accepted, so one refresh in between is enough.
  gateway.Script("POST", "/gw/srv/mcp", {Reply(401, R"({"message":"token expired"})"), Reply(200, "{}")});

  int port = freePort();
  auto p = serve({"--port", std::to_string(port)});
  ASSERT_TRUE(p->WaitErr(kWaiting)) << p->Err();

  TempDir bin{"serve_bin"};
  bin.Write("xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  auto opts = brisel::testsupport::RunOptions();
  opts.env = env();
  // The do-nothing xdg-open comes first in PATH, so the login cannot start a real browser. HOME is
  // the same as serve's, which is how the sign-in reaches the running program.
  opts.env["PATH"] = bin.path() + ":/usr/bin:/bin";
  auto login = brisel::testsupport::Run({QUORIX_BIN, "login"}, opts);
  ASSERT_EQ(login.status, 0) << login.err;

  ASSERT_TRUE(p->WaitErr("quorix proxy listening", 15s)) << p->Err();
  const std::string request =
      "POST /srv/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::string first;
  // Repeats only while the reply is empty. Any real answer, the expected 503 included, ends the
  // loop, because the gateway must see exactly two requests in the end.
  for (int i = 0; i < 200 && first.empty(); ++i) {
    first = httpExchange(port, request);
    if (first.empty()) std::this_thread::sleep_for(10ms);
  }
  // The proxy refreshes the session but does not resend the rejected request: the caller gets a
  // 503 that asks for a retry, and the next request carries the new token.
  EXPECT_EQ(first.rfind("HTTP/1.1 503 ", 0), 0u) << first;
  EXPECT_NE(first.find("Brisel could not authorize this request (token expired). Brisel has refreshed the session; retry."),
            std::string::npos)
      << first;
  std::string second = httpExchange(port, request);
  EXPECT_EQ(second.rfind("HTTP/1.1 200 ", 0), 0u) << second;

  auto reqs = gateway.Requests("POST", "/gw/srv/mcp");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer at-login");
  EXPECT_EQ(reqs[0].Header("X-Organization-Id"), "org-1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer at-refreshed");
  EXPECT_TRUE(reqs[1].ProofOK()) << reqs[1].proof_error;
  EXPECT_EQ(platform.Calls("POST", "/v1/identity/token/refresh"), 1);
  // The refreshed token must also be saved, not just held in the running program's memory.
  EXPECT_NE(home.Read(".quorix/credentials").find("access_token: at-refreshed\n"), std::string::npos);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(8s), 0) << p->Err();
  EXPECT_EQ(p->Out(), "proxy stopped\n");
}

}  // namespace
