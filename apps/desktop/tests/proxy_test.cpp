// The proxy supervisor: its decisions against fake processes, then the real thing on loopback
// ports with the real agent, lsof, ps and kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "apps/desktop/backend/proxy.hpp"
#include "apps/desktop/tests/fake_app.hpp"
#include "apps/desktop/tests/fakes/fakes.hpp"
#include "apps/desktop/tests/loopback.hpp"

// SpawnProgram passes this on, so programs started by a test see the HOME and gateway variables
// that SetUp has changed.
extern char** environ;

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;
using fakes::FakeChild;
using fakes::FakeClock;
using fakes::FakeLocator;
using fakes::FakeRunner;
using fakes::FakeSpawner;

// The capture works on the file descriptor, so output of child processes is caught as well.
// GoogleTest allows one stderr capture at a time, so fn must not call Stderr again.
std::string Stderr(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// Only the supervisor's lines: a real child writes to the same stream.
std::string ProxyLines(const std::string& text) {
  // A last line without a newline is kept: for "[proxy] x", 9 characters long, end becomes 8, the
  // substring takes all 9, and start = 9 ends the loop.
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    if (text.compare(start, 8, "[proxy] ") == 0) out += text.substr(start, end - start + 1);
    start = end + 1;
  }
  return out;
}

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// ---- Decisions, against fake processes -------------------------------------------------------

class Supervisor : public ::testing::Test {
 protected:
  // The fixture keeps its own pointers to the fakes, so a test can change answers while a
  // supervisor is using them. With the fake clock the grace period of a stop takes no real time.
  Supervisor() {
    services_.runner = runner_;
    services_.spawner = spawner_;
    services_.clock = clock_;
    services_.agent = std::make_shared<FakeLocator>("/opt/brisel/quorix");
  }
  ProxySupervisor Make() { return ProxySupervisor(services_); }
  // Compares the whole recorded line, program included, so "kill 1" does not match "kill 12".
  bool Called(const std::string& call) {
    return std::find(runner_->calls.begin(), runner_->calls.end(), call) != runner_->calls.end();
  }

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeSpawner> spawner_ = std::make_shared<FakeSpawner>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Services services_;
  ProxySlot slot_;
};

// The second Start polls the child in the slot, finds it running and returns without a log line or
// another spawn.
TEST_F(Supervisor, StartSpawnsOnceAndKeepsARunningChild) {
  ProxySupervisor proxy = Make();
  std::optional<std::string> error;
  EXPECT_EQ(Stderr([&] { error = proxy.Start(slot_); }),
            "[proxy] spawning /opt/brisel/quorix serve\n[proxy] started, pid=4242\n");
  EXPECT_EQ(error, std::nullopt);
  // The agent's settings could not be read: the port was never looked at.
  EXPECT_FALSE(Called("lsof -nP -iTCP:7777 -sTCP:LISTEN -t"));
  EXPECT_EQ(Stderr([&] { error = proxy.Start(slot_); }), "");
  EXPECT_EQ(spawner_->spawned, std::vector<std::string>{"/opt/brisel/quorix serve"});
  EXPECT_TRUE(proxy.IsRunning(slot_));
}

TEST_F(Supervisor, StartRespawnsAChildThatEndedOrCannotBePolled) {
  struct Case {
    ChildStatus status;
    const char* line;
  };
  const Case cases[] = {
      {{ChildStatus::State::Exited, "exit status: 1"}, "[proxy] previous child exited (exit status: 1); respawning\n"},
      {{ChildStatus::State::Exited, "signal: 9"}, "[proxy] previous child exited (signal: 9); respawning\n"},
      {{ChildStatus::State::Failed, "No child processes (os error 10)"},
       "[proxy] could not poll child: No child processes (os error 10); respawning\n"},
  };
  for (const Case& c : cases) {
    ProxySupervisor proxy = Make();
    ProxySlot slot;
    Stderr([&] { proxy.Start(slot); });
    // Set after the first Start. The single entry is repeated, so IsRunning and the next Start see
    // the same status.
    spawner_->children.back()->polls = {c.status};
    EXPECT_FALSE(proxy.IsRunning(slot));
    // Read before Start, because the spawner hands out this number and then counts on.
    std::string next = std::to_string(spawner_->next_pid);
    EXPECT_EQ(Stderr([&] { EXPECT_EQ(proxy.Start(slot), std::nullopt); }),
              c.line + std::string("[proxy] spawning /opt/brisel/quorix serve\n[proxy] started, pid=") + next + "\n");
  }
}

// The reason given by the spawner is passed on with the command in front, and no handle is kept,
// so IsRunning answers false.
TEST_F(Supervisor, StartReportsASpawnFailureAndLeavesTheSlotEmpty) {
  ProxySupervisor proxy = Make();
  spawner_->fail = "No such file or directory (os error 2)";
  std::optional<std::string> error;
  Stderr([&] { error = proxy.Start(slot_); });
  EXPECT_EQ(error, "spawn quorix serve: No such file or directory (os error 2)");
  EXPECT_FALSE(proxy.IsRunning(slot_));
}

// Stop sends the terminate signal through the handle and polls while the grace period runs.
// SIGKILL follows when the grace is used up, the child cannot be polled, or the signal could not
// be delivered; the log line names which of these it was.
TEST_F(Supervisor, StopAsksFirstThenKillsOnceTheGraceIsOver) {
  using S = ChildStatus::State;
  struct Case {
    const char* name;
    std::string terminate_error;
    std::deque<ChildStatus> polls;
    const char* lines;
    bool killed;
  };
  const Case cases[] = {
      {"ends on the signal", "", {{S::Running, ""}, {S::Exited, "exit status: 0"}},
       "[proxy] stopping pid=4242\n[proxy] pid=4242 exited cleanly\n", false},
      {"ends on the signal's default action", "", {{S::Exited, "signal: 15"}},
       "[proxy] stopping pid=4242\n[proxy] pid=4242 exited (signal: 15)\n", false},
      {"ignores the signal", "", {{S::Running, ""}},
       "[proxy] stopping pid=4242\n[proxy] pid=4242 ignored SIGTERM after 6s; sending SIGKILL\n", true},
      {"cannot be polled", "", {{S::Failed, "Interrupted system call (os error 4)"}},
       "[proxy] stopping pid=4242\n[proxy] could not poll child during shutdown: Interrupted system call (os error 4); "
       "sending SIGKILL to pid=4242\n",
       true},
      {"signal not delivered", "Operation not permitted (os error 1)", {{S::Running, ""}},
       "[proxy] stopping pid=4242\n[proxy] could not signal pid=4242: Operation not permitted (os error 1); sending "
       "SIGKILL\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever `kill` would answer: the child is signalled through its handle.
    runner_->answers.clear();
    // The expected lines name pid 4242, so the spawner's counter is put back for every case.
    spawner_->next_pid = 4242;
    ProxySupervisor proxy = Make();
    ProxySlot slot;
    Stderr([&] { proxy.Start(slot); });
    std::shared_ptr<FakeChild::Script> child = spawner_->children.back();
    // Scripted once the child is in the slot, so the polls are left for Stop to use up.
    child->polls = c.polls;
    child->terminate_error = c.terminate_error;
    // The fake clock moves only when Stop sleeps, so the difference is exactly the time it chose
    // to wait.
    auto before = clock_->Now();
    EXPECT_EQ(Stderr([&] { proxy.Stop(slot); }), c.lines);
    EXPECT_EQ(child->terminated, c.terminate_error.empty());
    EXPECT_EQ(child->killed, c.killed);
    EXPECT_FALSE(Called("kill 4242"));
    auto waited = clock_->Now() - before;
    // Picks the case where the grace period runs out in full. A poll that fails also ends in a
    // kill, but its waiting time is not checked.
    if (c.killed && c.terminate_error.empty() && c.polls.front().state == S::Running) {
      // Past the 5 s that `serve` may spend on the calls in flight.
      EXPECT_GE(waited, std::chrono::seconds(6));
      EXPECT_LT(waited, std::chrono::milliseconds(6100));
    }
    // A signal that was not delivered cannot end the child, so waiting for it would be pointless
    // and the kill must follow at once.
    if (!c.terminate_error.empty()) {
      EXPECT_EQ(waited, std::chrono::seconds(0));
    }
    // The slot is empty now: a second stop does nothing.
    EXPECT_EQ(Stderr([&] { proxy.Stop(slot); }), "");
  }
}

// The pid comes from the first line of lsof and the name from ps with its blanks trimmed, so "
// nginx " is logged as nginx. The listener is not signalled, and serve is spawned although the
// port is held.
TEST_F(Supervisor, AForeignListenerIsNamedAndLeftAlone) {
  runner_->answers["settings get --json"] = FakeRunner::Exit(0, "{\"proxy_port\":7777,\"configured_clients\":null}\n");
  // pid 1 is never an agent of ours.
  runner_->answers["-nP -iTCP:7777 -sTCP:LISTEN -t"] = FakeRunner::Exit(0, "1\n77\n");
  runner_->answers["-o comm= -p 1"] = FakeRunner::Exit(0, "  nginx \n");
  ProxySupervisor proxy = Make();
  EXPECT_EQ(Stderr([&] { proxy.Start(slot_); }),
            "[proxy] port 7777 held by nginx (pid 1), not our sidecar — leaving it alone\n"
            "[proxy] spawning /opt/brisel/quorix serve\n[proxy] started, pid=4242\n");
  EXPECT_FALSE(Called("kill 1"));

  // A listener whose name ps cannot give is not looked at further.
  runner_->answers["-o comm= -p 1"] = FakeRunner::Exit(1, "");
  // A second slot is needed because slot_ holds a running child by now and Start would return
  // before looking at the port.
  ProxySlot other;
  EXPECT_EQ(Stderr([&] { proxy.Start(other); }), "[proxy] spawning /opt/brisel/quorix serve\n[proxy] started, pid=4243\n");
}

// The first line must be a whole decimal number that fits 32 bits: 4294967295 is the largest
// accepted and 4294967296 gives no pid. Blanks around it are trimmed, but an empty first line is
// not skipped in favour of the second.
TEST_F(Supervisor, ListenerPidReadsTheFirstLine) {
  struct Case {
    std::optional<RunResult> run;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {FakeRunner::Exit(0, "123\n456\n"), 123},
      {FakeRunner::Exit(0, " 123 \r\n"), 123},
      {FakeRunner::Exit(0, "4294967295"), 4294967295u},
      {FakeRunner::Exit(0, "4294967296"), std::nullopt},
      {FakeRunner::Exit(1, ""), std::nullopt},
      {FakeRunner::Exit(0, "\n123\n"), std::nullopt},
      {FakeRunner::Exit(0, "12a\n"), std::nullopt},
      {FakeRunner::Exit(0, "-5\n"), std::nullopt},
      {std::nullopt, std::nullopt},  // lsof missing
  };
  for (const Case& c : cases) {
    runner_->answers.clear();
    // A case without a run leaves the table empty, so the fake answers as if lsof could not be
    // started.
    if (c.run) runner_->answers["-nP -iTCP:8080 -sTCP:LISTEN -t"] = *c.run;
    EXPECT_EQ(listener_pid(services_, 8080), c.pid) << (c.run ? c.run->out : "missing");
  }
}

// An exception that leaves Update poisons the slot for good. Start turns that into an error text,
// Stop logs it, IsRunning answers false, and none of them throws.
TEST_F(Supervisor, PoisonedSlotFailsStartAndOnlyLogsOnStop) {
  ProxySupervisor proxy = Make();
  EXPECT_THROW(slot_.Update([](ProxyHandle&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  std::optional<std::string> error;
  EXPECT_EQ(Stderr([&] { error = proxy.Start(slot_); }), "");
  EXPECT_EQ(error, "lock: poisoned lock: another task failed inside");
  EXPECT_EQ(Stderr([&] { proxy.Stop(slot_); }),
            "[proxy] lock poisoned on stop: poisoned lock: another task failed inside\n");
  EXPECT_FALSE(proxy.IsRunning(slot_));
  EXPECT_TRUE(spawner_->spawned.empty());
}

// After Close a start is refused with an error and without a log line. A start that arrives during
// the exit would otherwise leave a child that nobody stops.
TEST_F(Supervisor, NothingIsSpawnedOnceTheProgramIsEnding) {
  ProxySupervisor proxy = Make();
  proxy.Close();
  std::optional<std::string> error;
  EXPECT_EQ(Stderr([&] { error = proxy.Start(slot_); }), "");
  EXPECT_EQ(error, "the program is exiting");
  EXPECT_TRUE(spawner_->spawned.empty());
}

// When the settings read times out, proxy_status falls back on the port known last, whether that
// came from the start, from a stored change or from an earlier read. The steps go through these
// sources in turn with a different port for each, so a stale value shows.
TEST_F(Supervisor, AfterASlowSettingsReadTheStatusGivesThePortKnown) {
  // Started but timed out, which must be told apart from an agent that ran and reported a failure.
  RunResult slow;
  slow.started = true;
  slow.timed_out = true;
  auto backend = std::make_shared<Backend>();
  backend->services = services_;
  backend->proxy = std::make_shared<ProxySupervisor>(services_);
  fakes::RecordingApp app("/nonexistent/brisel-data");
  // Asks through the command dispatcher as the page would. "unhandled" keeps a missing reply
  // readable in the failure message.
  auto status = [&] {
    std::optional<shell::CommandReply> reply;
    Stderr([&] { reply = dispatch_command(app, "proxy_status", nlohmann::json::object()); });
    return reply ? reply->value_json : "unhandled";
  };

  // The read has to succeed during setup so that 7791 is known before the agent turns slow.
  runner_->answers["settings get --json"] = FakeRunner::Exit(0, "{\"proxy_port\":7791}");
  Stderr([&] { ASSERT_EQ(setup_app(app, backend), std::nullopt); });
  runner_->answers["settings get --json"] = slow;
  EXPECT_EQ(status(), R"({"proxy_port":7791})") << "the port the running child was started with";

  // A new port stored; the restarted child's own read is slow too.
  runner_->answers["settings set proxy-port 7792"] = FakeRunner::Exit(0, "");
  std::optional<shell::CommandReply> set;
  Stderr([&] { set = dispatch_command(app, "set_proxy_port", {{"port", 7792}}); });
  ASSERT_TRUE(set && set->ok) << (set ? set->error : "unhandled");
  EXPECT_EQ(status(), R"({"proxy_port":7792})") << "the port last stored";

  // This port was not set through the app. A read that succeeds wins over the stored 7792 and is
  // remembered for the next slow one.
  runner_->answers["settings get --json"] = FakeRunner::Exit(0, "{\"proxy_port\":7793}");
  EXPECT_EQ(status(), R"({"proxy_port":7793})");
  runner_->answers["settings get --json"] = slow;
  EXPECT_EQ(status(), R"({"proxy_port":7793})") << "the port last read";

  // An agent that answers with a failure says the port is not known.
  runner_->answers["settings get --json"] = FakeRunner::Exit(1, "", "Error: broken settings\n");
  // The answer is 7777 and not the remembered 7793: falling back on a known port is for reads that
  // time out, not for reads that fail.
  EXPECT_EQ(status(), R"({"proxy_port":7777})");
}

// The fake agent's program is run for real, while the spawner stays fake, so the settings read can
// hang but no serve process is started.
TEST_F(Supervisor, AHungAgentDelaysTheStartOnlyByTheLimit) {
  char tmpl[] = "/tmp/brisel-hung-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "settings_get_--json.sleep") << 30000;
  std::ofstream(dir / "settings_get_--json.out") << "{\"proxy_port\":7777}";
  setenv("FAKE_QUORIX_DIR", dir.c_str(), 1);
  services_.runner = real_process_runner();
  services_.agent = std::make_shared<FakeLocator>(BRISEL_FAKE_QUORIX);
  ProxySupervisor::Limits limits;
  // The limit is cut to 300 ms to keep the test short. The same value appears in the error text of
  // GetSettings below.
  limits.probe = std::chrono::milliseconds(300);
  ProxySupervisor proxy(services_, limits);
  auto begin = std::chrono::steady_clock::now();
  std::optional<std::string> error;
  Stderr([&] { error = proxy.Start(slot_); });
  // Well above the 300 ms limit to allow for a busy machine, yet small enough to show that Start
  // did not wait for the agent's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(spawner_->spawned.size(), 1u);
  ProxySettingsResult settings = proxy.GetSettings();
  ASSERT_TRUE(std::holds_alternative<std::string>(settings));
  EXPECT_EQ(std::get<std::string>(settings), "quorix settings get failed: timed out after 300ms");
  unsetenv("FAKE_QUORIX_DIR");
  fs::remove_all(dir);
}

// Starts from a listener that may be reclaimed and changes what each case is about. The owner is
// the pid of the program copy that spawned the serve, or 0 without a mark; the serve is orphaned
// when it has an owner that is no longer its parent. Comparing parent with owner, and not with pid
// 1, also covers an orphan adopted by some other process, such as parent 1234 with owner 4000.
TEST(Reclaim, OnlyAServeOfOursWhoseStarterEnded) {
  const std::string agent = BRISEL_FAKE_QUORIX;
  ListenerFacts ours;
  ours.readable = true;
  ours.uid = 1000;
  ours.exe = agent;
  ours.argv = {agent, "serve"};
  ours.parent = 1;
  ours.owner = 4000;
  struct Case {
    const char* name;
    std::function<void(ListenerFacts&)> change;
    bool reclaim;
  };
  const Case cases[] = {
      {"ours, its starter gone", [](ListenerFacts&) {}, true},
      {"ours, taken in by another parent", [](ListenerFacts& f) { f.parent = 1234; }, true},
      {"agent file replaced since", [&](ListenerFacts& f) { f.exe = agent + " (deleted)"; }, true},
      {"started by a bare name", [](ListenerFacts& f) { f.argv[0] = "quorix"; }, true},
      {"child of a live copy", [](ListenerFacts& f) { f.parent = 4000; }, false},
      {"started from a terminal", [](ListenerFacts& f) { f.owner = 0, f.parent = 1234; }, false},
      {"started by the user, its shell gone", [](ListenerFacts& f) { f.owner = 0; }, false},
      {"another user's", [](ListenerFacts& f) { f.uid = 0; }, false},
      {"another program", [](ListenerFacts& f) { f.exe = "/usr/bin/python3"; }, false},
      {"a program of the same name elsewhere", [](ListenerFacts& f) { f.exe = "/tmp/quorix"; }, false},
      {"the agent doing something else", [](ListenerFacts& f) { f.argv = {"quorix", "audit", "--watch"}; }, false},
      {"serve with flags of its own", [](ListenerFacts& f) { f.argv = {"quorix", "serve", "--port", "1"}; }, false},
      {"unreadable", [](ListenerFacts& f) { f.readable = false; }, false},
  };
  for (const Case& c : cases) {
    // Works on a copy, so no case sees the changes of the one before it.
    ListenerFacts f = ours;
    c.change(f);
    EXPECT_EQ(is_orphaned_sidecar(f, 1000, agent), c.reclaim) << c.name;
  }
  // The bare name means the file PATH finds.
  const char* old_path = getenv("PATH");
  std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", fs::path(agent).parent_path().c_str(), 1);
  // The same facts are judged twice with the agent given as "quorix". They match while PATH leads
  // to the agent's directory and stop matching once PATH finds nothing, so the name alone is not
  // enough.
  EXPECT_TRUE(is_orphaned_sidecar(ours, 1000, "quorix"));
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(is_orphaned_sidecar(ours, 1000, "quorix"));
  setenv("PATH", saved.c_str(), 1);
}

// Reads the test process itself first, where the right answers are known from system calls. It has
// no owner mark, hence owner 0, and a pid without a /proc entry is reported as unreadable.
TEST(Reclaim, FactsComeFromProcAndTheMarkFromTheSpawn) {
  ListenerFacts f = read_listener_facts(getpid());
  ASSERT_TRUE(f.readable);
  EXPECT_EQ(f.uid, getuid());
  EXPECT_EQ(f.parent, getppid());
  EXPECT_EQ(f.exe, fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(f.argv.empty());
  EXPECT_EQ(f.owner, 0);
  EXPECT_FALSE(read_listener_facts(-1).readable);

  struct Case {
    std::string mark;
    pid_t owner;
  };
  // Only the exact variable with a whole number as its value gives an owner. "12x", an empty value
  // and a longer variable name that merely begins with the mark all read as 0.
  const Case cases[] = {
      {std::string(kProxyOwnerVariable) + "=" + std::to_string(getpid()), getpid()},
      {std::string(kProxyOwnerVariable) + "=12x", 0},
      {std::string(kProxyOwnerVariable) + "=", 0},
      {std::string(kProxyOwnerVariable) + "X=77", 0},
  };
  std::shared_ptr<ChildSpawner> spawner = real_child_spawner();
  for (const Case& c : cases) {
    // The mark goes in through the spawner's extra environment, so this checks that a mark passed
    // to Spawn can be read back from /proc.
    SpawnResult spawned = spawner->Spawn("sleep", {"30"}, {c.mark});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ChildHandle>>(spawned)) << std::get<std::string>(spawned);
    std::unique_ptr<ChildHandle>& child = std::get<std::unique_ptr<ChildHandle>>(spawned);
    // The spawn returns while the kernel is still laying out the new program's arguments and
    // environment; /proc shows them once its command line reads "sleep".
    ListenerFacts sleeping;
    for (int i = 0; i < 200; ++i) {
      sleeping = read_listener_facts(static_cast<pid_t>(child->Pid()));
      if (!sleeping.argv.empty() && sleeping.argv.front() == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sleeping.parent, getpid());
    EXPECT_EQ(sleeping.owner, c.owner) << c.mark;
    // Wait follows Kill so that the child is reaped and leaves no zombie behind.
    child->Kill();
    child->Wait();
  }
}

// ---- The real agent on real ports ------------------------------------------------------------

using desktop_test::FreePort;

// True when GET /health on the port answers 200.
bool Healthy(std::uint16_t port) {
  // "Connection: close" makes the server end the connection after its reply, which is what ends
  // the read loop below.
  int fd = desktop_test::SendRequest(
      port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  if (fd < 0) return false;
  std::string reply;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // Only the start of the status line is compared, so the reason phrase and the body do not
  // matter.
  return reply.rfind("HTTP/1.1 200", 0) == 0;
}

// Signal 0 delivers nothing and merely tests whether the process can be signalled. It still
// succeeds for a zombie, so the state has to be read from /proc as well.
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  // A zombie waiting for its reaper counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain blanks or a ")", so the search
  // runs from the end. In "12 (a) b) Z 1" the last ")" is followed by a blank and then the state,
  // two places on. If the process vanishes before the file is read the line is empty and the
  // answer is false; callers that poll simply ask again.
  std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

pid_t SpawnProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. The cast is needed
  // because posix_spawnp takes non-const pointers, though it does not change the text.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  return pid;
}

class RealProxy : public ::testing::Test {
 protected:
  // HOME points to a new directory before the agent runs for the first time, so its settings and
  // credentials are the test's own and not those of the user.
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-proxy-XXXXXX";
    home_ = mkdtemp(tmpl);
    const char* old = getenv("HOME");
    old_home_ = old != nullptr ? old : "";
    setenv("HOME", home_.c_str(), 1);
    // The agent's loops must find nothing to talk to beyond this machine.
    setenv("QUORIX_GATEWAY_URL", "http://127.0.0.1:9", 1);
    setenv("QUORIX_PLATFORM_URL", "http://127.0.0.1:9", 1);
    services_.runner = real_process_runner();
    services_.spawner = real_child_spawner();
    services_.clock = real_clock();
    services_.agent = std::make_shared<FakeLocator>(BRISEL_REAL_QUORIX);
    port_ = FreePort();
    // Has to come before the credentials are written: ofstream creates no directories, so .quorix
    // must already exist from the agent storing its port.
    SetPort(port_);
    // Signed in: serve listens only once it has credentials.
    std::ofstream(home_ / ".quorix" / "credentials")
        << "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: ann@example.com\n"
           "user_id: u1\norg_id: o1\n";
    fs::permissions(home_ / ".quorix" / "credentials", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    // Tests list a process as soon as they know its pid and take it off once it is gone, so an
    // assertion that fails midway leaves nothing running. WNOHANG keeps the clean-up from blocking
    // on a process that has not ended yet.
    for (pid_t pid : strays_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, WNOHANG);
    }
    setenv("HOME", old_home_.c_str(), 1);
    unsetenv("QUORIX_GATEWAY_URL");
    unsetenv("QUORIX_PLATFORM_URL");
    fs::remove_all(home_);
  }
  void SetPort(std::uint16_t port) {
    // The port is stored by the agent's own command, the way a supervisor will read it later. A
    // failed ASSERT leaves this method but does not stop the test that called it.
    ASSERT_TRUE(services_.runner->Run(BRISEL_REAL_QUORIX, {"settings", "set", "proxy-port", std::to_string(port)})
                    .Succeeded());
  }
  // Update holds the slot's lock while the pid is read; -1 stands for a slot without a child.
  pid_t ChildPid(ProxySlot& slot) {
    pid_t pid = -1;
    slot.Update([&](ProxyHandle& h) { pid = h.child ? static_cast<pid_t>(h.child->Pid()) : -1; });
    return pid;
  }

  fs::path home_;
  std::string old_home_;
  Services services_;
  std::uint16_t port_ = 0;
  std::vector<pid_t> strays_;
};

TEST_F(RealProxy, KeepsARunningChildAndRespawnsOneThatDied) {
  ProxySupervisor proxy(services_);
  ProxySlot slot;
  // rfind with position 0 tests for a prefix. The rest of the line holds the agent's path and a
  // pid that differ from run to run.
  EXPECT_EQ(ProxyLines(Stderr([&] { EXPECT_EQ(proxy.Start(slot), std::nullopt); })).rfind("[proxy] spawning ", 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return Healthy(port_); }, 20));
  pid_t first = ChildPid(slot);
  // The listener is the spawned process itself and not a child of it, so a signal to the pid in
  // the slot reaches the server.
  EXPECT_EQ(listener_pid(services_, port_), static_cast<std::uint32_t>(first));

  EXPECT_EQ(ProxyLines(Stderr([&] { proxy.Start(slot); })), "");
  EXPECT_EQ(ChildPid(slot), first);

  kill(first, SIGKILL);
  // Waits until a poll sees the end; a Start that came too early could still find the child
  // running and keep it.
  ASSERT_TRUE(WaitFor([&] { return !proxy.IsRunning(slot); }, 10));
  std::string lines = ProxyLines(Stderr([&] { EXPECT_EQ(proxy.Start(slot), std::nullopt); }));
  EXPECT_EQ(lines.rfind("[proxy] previous child exited (signal: 9); respawning\n[proxy] spawning ", 0), 0u) << lines;
  EXPECT_NE(ChildPid(slot), first);
  EXPECT_TRUE(WaitFor([&] { return Healthy(port_); }, 20));

  pid_t second = ChildPid(slot);
  // The agent ends by itself on the terminate signal with status 0, hence "exited cleanly" and not
  // the line that names a signal.
  lines = ProxyLines(Stderr([&] { proxy.Stop(slot); }));
  EXPECT_EQ(lines, "[proxy] stopping pid=" + std::to_string(second) + "\n[proxy] pid=" + std::to_string(second) +
                       " exited cleanly\n");
  EXPECT_TRUE(Gone(second));
  EXPECT_FALSE(Healthy(port_));
}

TEST_F(RealProxy, KillsAChildThatIgnoresTheTerminateSignal) {
  fs::path agent = home_ / "quorix";
  // An ignored signal stays ignored across exec, so sleep inherits the trap, and exec keeps the
  // pid the supervisor knows. Other commands exit with 1, so the settings read fails and the port
  // is not examined.
  std::ofstream(agent) << "#!/bin/sh\ncase \"$1\" in serve) trap '' TERM; exec sleep 60;; *) exit 1;; esac\n";
  fs::permissions(agent, fs::perms::owner_all);
  services_.agent = std::make_shared<FakeLocator>(agent.string());
  ProxySupervisor proxy(services_);
  ProxySlot slot;
  ProxyLines(Stderr([&] { proxy.Start(slot); }));
  pid_t pid = ChildPid(slot);
  ASSERT_GT(pid, 0);
  // Until the shell has set its trap, a terminate signal would still end it.
  ASSERT_TRUE(WaitFor([&] { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() == "sleep"; }, 10));
  auto begin = std::chrono::steady_clock::now();
  std::string lines = ProxyLines(Stderr([&] { proxy.Stop(slot); }));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(lines, "[proxy] stopping pid=" + std::to_string(pid) + "\n[proxy] pid=" + std::to_string(pid) +
                       " ignored SIGTERM after 6s; sending SIGKILL\n");
  // Real time here: the full grace of 6 seconds must pass, and the kill and reaping may take less
  // than 2 more.
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(Gone(pid));
}

TEST_F(RealProxy, LeavesAForeignListenerAlone) {
  // The script binds and listens but does not answer, which is enough for lsof to report it as
  // holder of the port.
  pid_t foreign = SpawnProgram({"python3", "-c",
                                "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," + std::to_string(port_) +
                                    "))\ns.listen()\ntime.sleep(60)"});
  ASSERT_GT(foreign, 0);
  strays_.push_back(foreign);
  // Without this wait Start could look at the port before python has bound it and would log no
  // holder.
  ASSERT_TRUE(WaitFor([&] { return listener_pid(services_, port_) == static_cast<std::uint32_t>(foreign); }, 10));
  ProxySupervisor proxy(services_);
  ProxySlot slot;
  std::string lines = ProxyLines(Stderr([&] { proxy.Start(slot); }));
  EXPECT_EQ(lines.rfind("[proxy] port " + std::to_string(port_) + " held by python3 (pid " + std::to_string(foreign) +
                            "), not our sidecar — leaving it alone\n[proxy] spawning ",
                        0),
            0u)
      << lines;
  // Stop ends the child in the slot; the checks after it show that the holder of the port was not
  // touched.
  ProxyLines(Stderr([&] { proxy.Stop(slot); }));
  EXPECT_FALSE(Gone(foreign));
  EXPECT_EQ(listener_pid(services_, port_), static_cast<std::uint32_t>(foreign));
}

// A serve started by hand carries no owner mark, so it is left running even when the shell that
// started it has ended and it looks like an orphan.
TEST_F(RealProxy, LeavesAServeTheUserStartedAlone) {
  struct Case {
    const char* name;
    const char* script;  // run by sh with the agent as $0
  };
  // The trailing ":" keeps the first shell alive as the parent, since a shell may replace itself
  // with its last command. In the second script the shell ends at once and the serve gets another
  // parent.
  const Case cases[] = {
      {"from a terminal, its shell still there", "\"$0\" serve; :"},
      {"in the background by a shell that has ended", "\"$0\" serve </dev/null >/dev/null 2>&1 &"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t shell = SpawnProgram({"sh", "-c", c.script, BRISEL_REAL_QUORIX});
    ASSERT_GT(shell, 0);
    std::optional<std::uint32_t> serve;
    // The condition also stores the pid it finds, which the expected log line and the clean-up
    // need.
    ASSERT_TRUE(WaitFor([&] { return (serve = listener_pid(services_, port_)).has_value(); }, 20));
    strays_.push_back(static_cast<pid_t>(*serve));

    ProxySupervisor proxy(services_);
    ProxySlot slot;
    std::string lines = ProxyLines(Stderr([&] { EXPECT_EQ(proxy.Start(slot), std::nullopt); }));
    EXPECT_EQ(lines.rfind("[proxy] port " + std::to_string(port_) + " held by quorix (pid " + std::to_string(*serve) +
                              "), not our sidecar — leaving it alone\n[proxy] spawning ",
                          0),
              0u)
        << lines;
    ProxyLines(Stderr([&] { proxy.Stop(slot); }));
    EXPECT_FALSE(Gone(static_cast<pid_t>(*serve)));
    // The user's serve goes on answering after the supervisor's own child has come and gone.
    EXPECT_TRUE(Healthy(port_));
    kill(static_cast<pid_t>(*serve), SIGTERM);
    // Both the process and the port must be free before the next case starts a serve on the same
    // port.
    ASSERT_TRUE(WaitFor([&] { return Gone(static_cast<pid_t>(*serve)) && !listener_pid(services_, port_); }, 10));
    strays_.pop_back();
    // The shell is a direct child of the test and ends with its serve at the latest, so this wait
    // does not hang.
    waitpid(shell, nullptr, 0);
  }
}

TEST_F(RealProxy, ReclaimsTheServeOfACopyThatWasKilled) {
  // A copy of the program starts its proxy and is then killed, leaving the proxy behind.
  pid_t copy = SpawnProgram({BRISEL_PROXY_OWNER, BRISEL_REAL_QUORIX});
  ASSERT_GT(copy, 0);
  std::optional<std::uint32_t> old;
  // The copy's serve must be listening before the copy is killed, otherwise there would be no
  // holder of the port to reclaim.
  ASSERT_TRUE(WaitFor([&] { return (old = listener_pid(services_, port_)).has_value(); }, 20));
  strays_.push_back(static_cast<pid_t>(*old));
  // SIGKILL gives the copy no chance to stop its child. Reaping the copy afterwards makes sure it
  // is gone before the new supervisor judges the serve.
  kill(copy, SIGKILL);
  waitpid(copy, nullptr, 0);
  ASSERT_TRUE(Healthy(port_));

  ProxySupervisor proxy(services_);
  ProxySlot slot;
  std::string lines = ProxyLines(Stderr([&] { EXPECT_EQ(proxy.Start(slot), std::nullopt); }));
  EXPECT_EQ(lines.rfind("[proxy] reclaiming orphaned sidecar pid=" + std::to_string(*old) + " on port " +
                            std::to_string(port_) + "\n[proxy] spawning ",
                        0),
            0u)
      << lines;
  ASSERT_TRUE(WaitFor([&] { return Gone(static_cast<pid_t>(*old)); }, 5));
  strays_.pop_back();
  // The port now belongs to the new child: reclaiming ended the old serve, so the new one could
  // bind in its place.
  EXPECT_TRUE(WaitFor([&] { return listener_pid(services_, port_) == static_cast<std::uint32_t>(ChildPid(slot)); }, 20));
  EXPECT_TRUE(Healthy(port_));
  ProxyLines(Stderr([&] { proxy.Stop(slot); }));
}

TEST_F(RealProxy, NeverTouchesTheChildOfALiveInstance) {
  // This test process plays the first instance: its child's parent runs "this program".
  ProxySupervisor first(services_);
  ProxySlot first_slot;
  ProxyLines(Stderr([&] { first.Start(first_slot); }));
  ASSERT_TRUE(WaitFor([&] { return Healthy(port_); }, 20));
  pid_t live = ChildPid(first_slot);

  // The second supervisor runs in the same process. The serve's owner mark still equals its
  // parent, so it is not an orphan although it is missing from second_slot.
  ProxySupervisor second(services_);
  ProxySlot second_slot;
  std::string lines = ProxyLines(Stderr([&] { second.Start(second_slot); }));
  EXPECT_NE(lines.find("[proxy] port " + std::to_string(port_) + " held by quorix (pid " + std::to_string(live) +
                       "), not our sidecar — leaving it alone\n"),
            std::string::npos)
      << lines;
  ProxyLines(Stderr([&] { second.Stop(second_slot); }));
  // Stopping the second instance must not reach the first one's child, which goes on serving the
  // port.
  EXPECT_TRUE(first.IsRunning(first_slot));
  EXPECT_TRUE(Healthy(port_));
  ProxyLines(Stderr([&] { first.Stop(first_slot); }));
}

// Drives the whole path through the app: setup starts the proxy on the stored port, the command
// stores a new one and restarts the child, and the exit event stops it.
TEST_F(RealProxy, SetProxyPortRestartsServeOnTheNewPort) {
  char tmpl[] = "/tmp/brisel-data-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  auto backend = std::make_shared<Backend>();
  backend->services = services_;
  backend->proxy = std::make_shared<ProxySupervisor>(services_);
  fakes::RecordingApp app(data.string());
  ProxyLines(Stderr([&] { ASSERT_EQ(setup_app(app, backend), std::nullopt); }));
  ASSERT_TRUE(WaitFor([&] { return Healthy(port_); }, 20));

  std::uint16_t moved = FreePort();
  std::optional<shell::CommandReply> reply;
  ProxyLines(Stderr([&] { reply = dispatch_command(app, "set_proxy_port", {{"port", moved}}); }));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok) << reply->error;
  EXPECT_EQ(reply->value_json, "null");
  EXPECT_TRUE(WaitFor([&] { return Healthy(moved); }, 20));
  // Checked without waiting, because the old child has to be stopped before its successor is
  // spawned.
  EXPECT_FALSE(Healthy(port_));
  reply = dispatch_command(app, "proxy_status", nlohmann::json::object());
  EXPECT_EQ(reply->value_json, "{\"proxy_port\":" + std::to_string(moved) + "}");

  // Quitting stops the child; a start that comes after spawns nothing.
  std::shared_ptr<AppState> state = app.State().Find<AppState>();
  // Read before the exit event, since the slot no longer holds the child once it has been stopped.
  pid_t child = ChildPid(*state->proxy_handle);
  ProxyLines(Stderr([&] { handle_run_event(app, shell::RunEvent::ExitRequested); }));
  EXPECT_TRUE(Gone(child));
  // The exit event has also closed the supervisor, so a late start gets an error instead of a
  // child that would outlive the program.
  EXPECT_EQ(backend->proxy->Start(*state->proxy_handle), "the program is exiting");
  EXPECT_FALSE(Healthy(moved));
  fs::remove_all(data);
}

// The exit handling closes the runner of agent commands before it stops the proxy; the proxy must
// still be asked to end, and the log must say how it ended.
TEST(ProxyAtExit, TheChildIsAskedToEndAndTheLogSaysHowItEnded) {
  char tmpl[] = "/tmp/brisel-exit-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path data = dir / "data";
  // The fake agent takes its behaviour from files in this directory, so they and the variable must
  // be there before setup_app starts the child.
  std::ofstream(dir / "serve.trap") << "";
  setenv("FAKE_QUORIX_DIR", dir.c_str(), 1);
  auto backend = std::make_shared<Backend>();
  backend->services.runner = real_process_runner();
  backend->services.spawner = real_child_spawner();
  backend->services.clock = real_clock();
  backend->services.agent = std::make_shared<FakeLocator>(BRISEL_FAKE_QUORIX);
  backend->proxy = std::make_shared<ProxySupervisor>(backend->services);
  fakes::RecordingApp app(data.string());
  ProxyLines(Stderr([&] { ASSERT_EQ(setup_app(app, backend), std::nullopt); }));
  std::shared_ptr<AppState> state = app.State().Find<AppState>();
  pid_t pid = -1;
  state->proxy_handle->Update([&](ProxyHandle& h) { pid = h.child ? static_cast<pid_t>(h.child->Pid()) : -1; });
  ASSERT_GT(pid, 0);
  // The signal must not be sent before the fake has reported itself ready, or it could end without
  // recording anything.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "serve.ready"); }, 10));

  auto begin = std::chrono::steady_clock::now();
  std::string lines = ProxyLines(Stderr([&] {
    // Both exit events are sent in the order of a real quit. The second finds the child already
    // stopped and must add neither a log line nor a signal.
    handle_run_event(app, shell::RunEvent::ExitRequested);
    handle_run_event(app, shell::RunEvent::Exit);
  }));
  // Far below the grace period of 6 seconds, so the child ended on the signal and not by running
  // out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(lines, "[proxy] stopping pid=" + std::to_string(pid) + "\n[proxy] pid=" + std::to_string(pid) +
                       " exited cleanly\n");
  std::ifstream signals(dir / "serve.signals");
  std::string got((std::istreambuf_iterator<char>(signals)), std::istreambuf_iterator<char>());
  // The child's own record: exactly one TERM, which shows that it was asked to end and asked once.
  EXPECT_EQ(got, "TERM\n");
  EXPECT_TRUE(Gone(pid));
  unsetenv("FAKE_QUORIX_DIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisel::desktop
