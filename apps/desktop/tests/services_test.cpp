/*
 * Runs real child processes to check how the agent program is run, spawned and found. AgentAnswers
 * makes a temporary folder and publishes it in FAKE_QUORIX_DIR, where the fake agent looks up what
 * to do for its arguments, so a runner test writes its answers before it calls Run. Where
 * processes must meet, shell scripts leave marker files in that same folder. The spawner test uses
 * the system's sleep and sh, and the search test needs nothing but files and folders of its own.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/desktop/backend/services.hpp"

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;

// A folder of answers for the fake agent, named by the arguments.
class AgentAnswers {
 public:
  // mkdtemp writes the final name into its argument, so the template has to be a writable array.
  // The variable belongs to the whole process and is inherited by children, so two of these
  // objects must not live at the same time.
  AgentAnswers() {
    char tmpl[] = "/tmp/brisel-agent-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("FAKE_QUORIX_DIR", dir.c_str(), 1);
  }
  ~AgentAnswers() {
    unsetenv("FAKE_QUORIX_DIR");
    fs::remove_all(dir);
  }
  // The key is the argument list joined by underscores: {"whoami", "--json"} becomes
  // whoami_--json. The suffix selects the behaviour, such as .out for standard output or .code for
  // the exit status. The temporary stream is closed at the end of the statement, so a child
  // started afterwards reads the complete text.
  void Put(const std::string& key, const std::string& suffix, const std::string& text) {
    std::ofstream(dir / (key + suffix), std::ios::binary) << text;
  }
  fs::path dir;
};

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
  AgentAnswers answers;
  answers.Put("whoami_--json", ".out", "{\"authenticated\":false}\n");
  // The byte 0xff is not valid UTF-8 and must come through the runner unaltered.
  answers.Put("whoami_--json", ".err", "warn \xff line\n");
  answers.Put("whoami_--json", ".code", "4");
  RunResult r = real_process_runner()->Run(BRISEL_FAKE_QUORIX, {"whoami", "--json"});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.out, "{\"authenticated\":false}\n");
  EXPECT_EQ(r.err, "warn \xff line\n");
}

// A child killed by a signal has no exit status: exited stays false and the signal number is
// reported instead.
TEST(ProcessRunner, DeathBySignalIsNotAnExit) {
  AgentAnswers answers;
  answers.Put("logout", ".code", "signal");
  RunResult r = real_process_runner()->Run(BRISEL_FAKE_QUORIX, {"logout"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, 9);
  EXPECT_FALSE(r.Succeeded());
}

// Each stream carries 1,048,576 bytes, far more than a pipe buffers. A runner that read one stream
// to its end before the other would leave the child blocked on a full pipe, with both sides
// waiting.
TEST(ProcessRunner, AMebibyteOnBothStreamsDoesNotDeadlock) {
  AgentAnswers answers;
  answers.Put("audit", ".flood", std::to_string(1 << 20));
  RunResult r = real_process_runner()->Run(BRISEL_FAKE_QUORIX, {"audit"});
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.err.size(), 1u << 20);
}

TEST(ProcessRunner, StdinIsTheNullDeviceAndOnlyTheStandardDescriptorsArrive) {
  AgentAnswers answers;
  answers.Put("stats", ".probe", "");
  // A descriptor of ours without close-on-exec must still stay with us.
  int leaked = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 must be taken already; otherwise the new one would be a standard descriptor
  // and the test would show nothing.
  ASSERT_GE(leaked, 3);
  RunResult r = real_process_runner()->Run(BRISEL_FAKE_QUORIX, {"stats"});
  close(leaked);
  EXPECT_EQ(r.out, "{\"stdin\":\"/dev/null\",\"fds\":[0,1,2]}\n");
}

TEST(ProcessRunner, AStartFailureCarriesTheSystemText) {
  RunResult missing = real_process_runner()->Run("/nonexistent/quorix", {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, "No such file or directory (os error 2)");
  // A bare name is looked up in PATH and a name with a slash is not; both failures must give the
  // same text and leave started false.
  RunResult unnamed = real_process_runner()->Run("brisel-no-such-program", {});
  EXPECT_FALSE(unnamed.started);
  EXPECT_EQ(unnamed.start_error, "No such file or directory (os error 2)");
}

TEST(ProcessRunner, RunsFromTwoThreadsOverlap) {
  // Each run waits until both have started: run one after the other, the first would give up.
  AgentAnswers answers;
  fs::path script = answers.dir / "meet.sh";
  // Each run marks itself with its shell's process number, then waits for two markers. It gives up
  // with status 1 after 200 rounds of 0.05 s, about 10 s.
  std::ofstream(script) << "#!/bin/sh\n"
                           "touch \"$FAKE_QUORIX_DIR/started.$$\"\n"
                           "i=0\n"
                           "while [ \"$(ls \"$FAKE_QUORIX_DIR\" | grep -c '^started\\.')\" -lt 2 ]; do\n"
                           "  i=$((i+1)); [ $i -gt 200 ] && exit 1\n"
                           "  sleep 0.05\n"
                           "done\n";
  fs::permissions(script, fs::perms::owner_all);
  answers.Put("stats_--json", ".exec", script.string());
  auto runner = real_process_runner();
  RunResult other_result;
  std::thread other([&] { other_result = runner->Run(BRISEL_FAKE_QUORIX, {"stats", "--json"}); });
  RunResult result = runner->Run(BRISEL_FAKE_QUORIX, {"stats", "--json"});
  // other_result is written by the second thread and may be read only after this join.
  other.join();
  EXPECT_TRUE(result.Succeeded()) << result.err;
  EXPECT_TRUE(other_result.Succeeded()) << other_result.err;
}

TEST(ProcessRunner, CloseEndsRunsInProgressThenRefusesNewOnes) {
  // Two hung runs: one ends on the terminate signal, the other ignores it and is killed 2 s later.
  AgentAnswers answers;
  for (const char* key : {"stats", "audit"}) {
    fs::path script = answers.dir / (std::string(key) + ".sh");
    // An ignored signal stays ignored across exec, so the audit's sleep ignores TERM as well. The
    // marker is made after the trap, so once it exists the signal can no longer end that run.
    // Through exec the sleep takes over the shell's process, leaving no second process behind.
    std::ofstream(script) << "#!/bin/sh\n"
                          << (std::string(key) == "audit" ? "trap '' TERM\n" : "")
                          << "touch \"$FAKE_QUORIX_DIR/started." << key << "\"\nexec sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    answers.Put(key, ".exec", script.string());
  }
  auto runner = real_process_runner();
  RunResult polite, stubborn;
  std::thread a([&] { polite = runner->Run(BRISEL_FAKE_QUORIX, {"stats"}); });
  std::thread b([&] { stubborn = runner->Run(BRISEL_FAKE_QUORIX, {"audit"}); });
  // Waits up to 10 s for both markers, so that Close meets two runs that are truly in progress.
  for (int i = 0; i < 200 && !(fs::exists(answers.dir / "started.stats") && fs::exists(answers.dir / "started.audit"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto begin = std::chrono::steady_clock::now();
  runner->Close();
  auto took = std::chrono::steady_clock::now() - begin;
  a.join();
  b.join();
  // The lower bound shows that the stubborn run got its 2 s of grace, the upper one that Close did
  // not sit out the 60 s sleep.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(polite.signal, SIGTERM);
  EXPECT_EQ(stubborn.signal, SIGKILL);

  RunResult late = runner->Run(BRISEL_FAKE_QUORIX, {"stats"});
  EXPECT_FALSE(late.started);
  EXPECT_EQ(late.start_error, "the program is exiting");
  // Nothing running: closing again returns at once.
  begin = std::chrono::steady_clock::now();
  runner->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
}

TEST(ChildSpawner, PollWaitAndKill) {
  auto spawner = real_child_spawner();
  SpawnResult sleeping = spawner->Spawn("sleep", {"30"});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ChildHandle>>(sleeping));
  auto& child = std::get<std::unique_ptr<ChildHandle>>(sleeping);
  EXPECT_GT(child->Pid(), 0u);
  EXPECT_EQ(child->Poll().state, ChildStatus::State::Running);
  // An empty string means success; otherwise it would hold an error text.
  EXPECT_EQ(child->Kill(), "");
  ChildStatus done = child->Wait();
  EXPECT_EQ(done.state, ChildStatus::State::Exited);
  EXPECT_EQ(done.text, "signal: 9");
  // The end was already collected by Wait, so Poll has to answer from the remembered status.
  EXPECT_EQ(child->Poll().text, "signal: 9");

  SpawnResult quick = spawner->Spawn("sh", {"-c", "exit 3"});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ChildHandle>>(quick));
  EXPECT_EQ(std::get<std::unique_ptr<ChildHandle>>(quick)->Wait().text, "exit status: 3");

  SpawnResult missing = spawner->Spawn("/nonexistent/quorix", {"serve"});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "No such file or directory (os error 2)");
}

// Candidates are created from the lowest rank to the highest, so each new one must win over all
// those already there. This order carries the test: created the other way round, the later files
// would change nothing.
TEST(AgentSearch, OwnFolderFirstThenTheDevelopmentPathThenPath) {
  char tmpl[] = "/tmp/brisel-search-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path own = root / "bin";
  fs::create_directories(own);
  std::string self = (own / "brisel_desktop").string();
  std::string dev = (root / "dev" / "quorix-x86_64-unknown-linux-gnu").string();
  auto touch = [](const fs::path& p) { std::ofstream(p) << ""; };

  // Nothing exists yet, so the bare name comes back.
  EXPECT_EQ(find_quorix(self, dev), "quorix");
  fs::create_directories(root / "dev" / "quorix-x86_64-unknown-linux-gnu");  // anything at the path
  EXPECT_EQ(find_quorix(self, dev), dev);
  fs::create_directories(own / "quorix");  // a folder beside us is passed over
  touch(own / "quorix-x86_64-unknown-linux-gnu.exe");
  EXPECT_EQ(find_quorix(self, dev), (own / "quorix-x86_64-unknown-linux-gnu.exe").string());
  touch(own / "quorix-x86_64-unknown-linux-gnu");
  EXPECT_EQ(find_quorix(self, dev), (own / "quorix-x86_64-unknown-linux-gnu").string());
  touch(own / "quorix.exe");
  EXPECT_EQ(find_quorix(self, dev), (own / "quorix.exe").string());
  // The folder has to go before a file of the same name can be created.
  fs::remove(own / "quorix");
  touch(own / "quorix");
  EXPECT_EQ(find_quorix(self, dev), (own / "quorix").string());
  EXPECT_EQ(find_quorix("", ""), "quorix");
  fs::remove_all(root);
}

}  // namespace
}  // namespace brisel::desktop
