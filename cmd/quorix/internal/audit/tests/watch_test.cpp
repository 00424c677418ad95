// The configuration watcher with short intervals: debounce, minimum interval, which events count,
// the fingerprint gate, and a clean stop.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/quorix/internal/audit/watch.hpp"
#include "pkg/log/log.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Linux lists one entry per thread of the process in this folder; the test on the first character
// leaves out "." and "..".
std::size_t threadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A home with a Cursor file, a running Watch on it, and what it handed on and logged.
class Watcher : public ::testing::Test {
 protected:
  // The Cursor file is written before any watch starts, so its folder is there to be watched. The
  // logger is replaced before the watch as well, because startWatch learns from the log that the
  // watcher is ready.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    home_.Write(".cursor/mcp.json", servers("first"));
    logFd_ = ::open((logDir_ / "log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    brisel::log::SetDefault(brisel::log::Logger(logFd_));
  }
  // The order matters: the watcher's thread logs through logFd_, so it is joined first, then the
  // default logger goes back to stderr, and only then is the descriptor closed.
  void TearDown() override {
    stopWatch();
    brisel::log::SetDefault(brisel::log::Logger(2));
    ::close(logFd_);
  }

  static std::string servers(const std::string& name) {
    return R"({"mcpServers": {")" + name + R"(": {"url": "https://)" + name + R"(.example/mcp"}}})";
  }

  // Returns once the start line is in the log, because a write made before the watches are in
  // place would raise no event and leave the test waiting.
  void startWatch(std::chrono::nanoseconds debounce, std::chrono::nanoseconds minInterval) {
    quorix::audit::WatchConfig cfg;
    cfg.GatewayURL = "https://gw.example.test";
    cfg.Debounce = debounce;
    cfg.MinInterval = minInterval;
    // Runs while the test's own thread looks at calls_, hence the lock. The time is taken on
    // delivery so that tests can measure debounce and interval, and entry 2 of the clients is the
    // Cursor one.
    cfg.OnChange = [this](const quorix::audit::ScanResult& scan) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back({Clock::now(), scan.Clients[2].Servers.empty() ? "" : scan.Clients[2].Servers[0].Name});
      cv_.notify_all();
    };
    // The configuration is captured by value, since the local cfg is gone as soon as startWatch
    // returns while the thread goes on. The thread writes result_ without a lock, so it may be
    // read only after the join in stopWatch.
    thread_ = std::thread([this, cfg] { result_ = quorix::audit::Watch(stop_.get_token(), cfg); });
    // The watches are in place once the start line is logged.
    const auto end = Clock::now() + 5s;
    while (log().find("Watching MCP config files for changes...") == std::string::npos) {
      ASSERT_LT(Clock::now(), end) << "the watcher did not start";
      std::this_thread::sleep_for(5ms);
    }
  }

  // Cancels and waits for Watch; returns how long that took.
  std::chrono::milliseconds stopWatch() {
    // After a join the thread is no longer joinable, so TearDown can call this again when the test
    // has already stopped the watch, or never started it.
    if (!thread_.joinable()) return 0ms;
    const auto t0 = Clock::now();
    stop_.request_stop();
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }

  // Waits until `n` changes were handed on (or the time is up) and returns how many there were.
  std::size_t waitCalls(std::size_t n, std::chrono::milliseconds limit) {
    // Returns as soon as the count is reached. Tests that expect silence use it the other way
    // round: waitCalls(1, 400ms) equal to 0 means that the full 400 ms passed without a call.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
    return calls_.size();
  }
  std::size_t callCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.size();
  }

  // Reads the whole file from the start on every call, so pollers see lines that were added since
  // the last look.
  std::string log() const {
    std::ifstream in(logDir_ / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  struct Call {
    Clock::time_point at;
    std::string cursorServer;
  };

  brisel::testsupport::TempDir home_{"audit_watch_home"};
  // The log has its own folder because the home folder is watched: each log line written there
  // would itself raise an event.
  brisel::testsupport::TempDir logDir_{"audit_watch_log"};
  int logFd_ = -1;
  std::stop_source stop_;
  std::thread thread_;
  brisel::errors::error result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

TEST_F(Watcher, BurstOfWritesGivesOneChangeAfterTheQuietTime) {
  startWatch(300ms, 1ns);
  Clock::time_point lastWrite;
  // Ten writes about 5 ms apart take far less than the 300 ms debounce, and each one starts the
  // quiet time again, so only the last content is scanned.
  for (int i = 0; i < 10; ++i) {
    home_.Write(".cursor/mcp.json", servers("burst" + std::to_string(i)));
    lastWrite = Clock::now();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(waitCalls(1, 3s), 1u);
  // Twice the debounce, long enough for a second, unwanted change to turn up.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(callCount(), 1u);
  // The limit is a little under 300 ms because lastWrite is read after the write returned, when
  // the watcher may already have started its timer.
  EXPECT_GE(calls_[0].at - lastWrite, 290ms);
  EXPECT_EQ(calls_[0].cursorServer, "burst9");
  const std::string lines = log();
  EXPECT_NE(lines.find(R"("level":"info","file":")" + home_ / ".cursor/mcp.json" +
                       R"(","time":)"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("message":"Config change detected, re-scanning..."})"), std::string::npos) << lines;
}

// The 50 ms debounce is over long before the 800 ms interval, so the second change must be held
// back and delivered later, not dropped.
TEST_F(Watcher, ChangeInsideTheMinimumIntervalIsDeferredThenDelivered) {
  startWatch(50ms, 800ms);
  home_.Write(".cursor/mcp.json", servers("one"));
  ASSERT_EQ(waitCalls(1, 3s), 1u);
  home_.Write(".cursor/mcp.json", servers("two"));
  // The debounce ends well inside the minimum interval: nothing yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(callCount(), 1u);
  ASSERT_EQ(waitCalls(2, 3s), 2u);
  // 100 ms below the configured interval, to allow for the time between a scan and the moment the
  // callback notes it.
  EXPECT_GE(calls_[1].at - calls_[0].at, 700ms);
  EXPECT_EQ(calls_[1].cursorServer, "two");
  const std::string lines = log();
  const auto deferred = lines.find(R"("message":"config changed; deferring scan to respect the minimum interval")");
  ASSERT_NE(deferred, std::string::npos) << lines;
  // Cuts out the one line around the match. With newlines at 100 and 180 it takes 80 characters
  // from 101, the closing newline included. If the match is in the first line, rfind gives npos,
  // and unsigned wrap-around turns the start into 0 and keeps the length right.
  const std::string line = lines.substr(lines.rfind('\n', deferred) + 1, lines.find('\n', deferred) - lines.rfind('\n', deferred));
  EXPECT_NE(line.find(R"({"level":"debug","file":")" + home_ / ".cursor/mcp.json" + R"(","wait":)"), std::string::npos) << line;
}

// Neither the chmod nor the unlink may start a scan, and 400 ms is well past the 60 ms debounce.
// Creating the file again must still be noticed, so the deletion must not end the watch.
TEST_F(Watcher, AttributeChangesAndDeletionAreIgnoredRecreationIsNot) {
  startWatch(60ms, 1ns);
  ASSERT_EQ(::chmod((home_ / ".cursor/mcp.json").c_str(), 0600), 0);
  ASSERT_EQ(::unlink((home_ / ".cursor/mcp.json").c_str()), 0);
  EXPECT_EQ(waitCalls(1, 400ms), 0u);
  home_.Write(".cursor/mcp.json", servers("back"));
  ASSERT_EQ(waitCalls(1, 3s), 1u);
  EXPECT_EQ(calls_[0].cursorServer, "back");
}

TEST_F(Watcher, OtherFilesInAWatchedFolderAreIgnored) {
  startWatch(60ms, 1ns);
  home_.Write(".cursor/other.json", servers("other"));
  home_.Write("unrelated.txt", "x");  // the home folder is watched for .claude.json
  EXPECT_EQ(waitCalls(1, 400ms), 0u);
  // A client file that appears later in a watched folder counts.
  home_.Write(".claude.json", servers("late"));
  // Only the count is checked, since a recorded call holds the Cursor client's server and this
  // change is in another client's file.
  ASSERT_EQ(waitCalls(1, 3s), 1u);
}

// Many programs save by writing a temporary file and renaming it over the old one. The target name
// then appears in a rename event, not in a write, and that must count as a change.
TEST_F(Watcher, ReplacementByRenameCounts) {
  startWatch(60ms, 1ns);
  home_.Write(".cursor/mcp.json.tmp", servers("renamed"));
  ASSERT_EQ(::rename((home_ / ".cursor/mcp.json.tmp").c_str(), (home_ / ".cursor/mcp.json").c_str()), 0);
  ASSERT_EQ(waitCalls(1, 3s), 1u);
  EXPECT_EQ(calls_[0].cursorServer, "renamed");
  // Later writes go to the new file; its folder's watch still sees them.
  home_.Write(".cursor/mcp.json", servers("after-rename"));
  ASSERT_EQ(waitCalls(2, 3s), 2u);
  EXPECT_EQ(calls_[1].cursorServer, "after-rename");
}

// The first write replaces "first" with "same" and is reported. The second has identical content,
// so its event leads to a scan whose fingerprint matches the previous one, and the callback is not
// run.
TEST_F(Watcher, UnchangedScansAreNotHandedOnAgain) {
  startWatch(50ms, 1ns);
  home_.Write(".cursor/mcp.json", servers("same"));
  ASSERT_EQ(waitCalls(1, 3s), 1u);
  home_.Write(".cursor/mcp.json", servers("same"));
  // The wait is bounded; if the line never comes, the loop ends and the expectations below report
  // it.
  const auto end = Clock::now() + 3s;
  while (log().find("scan result unchanged; not reporting") == std::string::npos && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log().find(R"({"level":"debug","time":)"), std::string::npos);
  EXPECT_NE(log().find("scan result unchanged; not reporting"), std::string::npos);
  EXPECT_EQ(callCount(), 1u);
}

TEST_F(Watcher, CancellingReturnsPromptlyAndNothingFiresAfterwards) {
  // Counted before the watch starts, so that an extra thread left behind by Watch shows up in the
  // comparison after the stop.
  const std::size_t threadsBefore = threadCount();
  startWatch(300ms, 1ns);
  home_.Write(".cursor/mcp.json", servers("never"));
  std::this_thread::sleep_for(50ms);  // the debounce timer is pending now
  // After the 50 ms sleep about 250 ms of the debounce remain, so returning within 200 ms shows
  // that the stop did not wait for the timer.
  EXPECT_LT(stopWatch(), 200ms);
  // Being cancelled is the normal way for Watch to end, so it reports no error.
  EXPECT_EQ(result_, nullptr);
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  const auto end = Clock::now() + 1s;
  while (threadCount() != threadsBefore && Clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threadCount(), threadsBefore);
  // Longer than the 300 ms debounce, so a timer that outlived the stop would have fired by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(callCount(), 0u);
}

// The cleaning works on the text alone. A ".." cancels the name before it, is dropped at the root,
// and stays when nothing is left to cancel: in "a/../../b" the first removes a and the second
// remains, giving "../b". An empty result is written as ".".
TEST(WatchPaths, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
      {"", "."},                {"./", "."},           {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quorix::audit::cleanPath(in), want) << in;
}

}  // namespace
