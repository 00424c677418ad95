// The background audit: the fingerprint's change test, one cycle's effects, and the thread's
// timing on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/scheduler.hpp"
#include "apps/desktop/backend/tray.hpp"
#include "apps/desktop/tests/fake_app.hpp"
#include "apps/desktop/tests/fakes/fakes.hpp"

namespace brisel::desktop {
namespace {

using fakes::FakeClock;
using fakes::FakeLocator;
using fakes::FakeRunner;
using fakes::FakeTray;
using fakes::RecordingApp;

// Fills in a complete server entry, so that a test names only the fields it cares about. The
// endpoint and transport are the same for every server made here.
DiscoveredServer Server(std::string name, std::string status = "approved", bool managed = true) {
  return {std::move(name), "http://127.0.0.1:7777/x/mcp", "http", std::move(status), managed};
}

// The inventory most tests start from: cursor has an approved managed server and an unknown
// unmanaged one, zed has neither a file nor servers, and there is one extension. The tooltip text
// expected further down, 2 servers with 1 approved and 1 unknown, agrees with this list, so the
// two must be changed together.
ScanResult BaseScan() {
  ScanResult s;
  s.timestamp = "2026-12-17T10:00:00Z";
  s.hostname = "host";
  s.clients = {
      {"cursor", "/home/u/.cursor/mcp.json", true, {Server("a"), Server("b", "unknown", false)}, ""},
      {"zed", "/home/u/.config/zed/settings.json", false, {}, ""},
  };
  s.extensions = {{"claude-code", "plugin", "p", "1.0", "m", true, "", ""}};
  s.summary = {9, 1, 2, 1, 1, 1, 0};
  return s;
}

// The input lists zed before cursor, and the result must still come out in plain byte order.
// "cursor|true" precedes "cursor|{" because 't' is 0x74 and '{' is 0x7B, and the extension, which
// begins with '{', lands after "zed" because 'z' is 0x7A. The config paths /p and /q appear in no
// entry.
TEST(Fingerprint, EntriesAreClientsServersAndExtensionsSorted) {
  ScanResult s;
  s.clients = {{"zed", "/p", false, {}, ""},
               {"cursor", "/q", true, {{"a", "e", "stdio", "approved", false}}, "bad json"}};
  s.extensions = {{"claude-code", "skill", "s", "", "", false, "d", ""}};
  // A server entry carries its client's name in front, while an extension holds its client inside
  // the JSON. An empty parse error still leaves the closing bar, as in "zed|false|".
  EXPECT_EQ(fingerprint(s), (std::vector<std::string>{
                                "cursor|true|bad json",
                                R"(cursor|{"name":"a","endpoint":"e","transport":"stdio","status":"approved",)"
                                R"("brisel_managed":false})",
                                "zed|false|",
                                R"({"client":"claude-code","type":"skill","name":"s","version":"","marketplace":"",)"
                                R"("enabled":false,"detail":"d","installed_at":""})",
                            }));
}

// Each row makes one edit to a fresh base scan and says whether the fingerprint must differ. The
// row with a server listed twice shows that equal entries are kept: the base has 2 clients, 2
// servers and 1 extension, so 5 entries become 6.
TEST(Fingerprint, WhatCountsAsAChange) {
  struct Case {
    const char* name;
    std::function<void(ScanResult&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"timestamp and host name", [](ScanResult& s) { s.timestamp = "later", s.hostname = "other"; }, false},
      {"config path", [](ScanResult& s) { s.clients[0].config_path = "/elsewhere"; }, false},
      {"summary", [](ScanResult& s) { s.summary.total_servers = 40; }, false},
      {"clients reordered", [](ScanResult& s) { std::swap(s.clients[0], s.clients[1]); }, false},
      {"servers reordered", [](ScanResult& s) { std::swap(s.clients[0].servers[0], s.clients[0].servers[1]); }, false},
      {"one server listed twice", [](ScanResult& s) { s.clients[0].servers.push_back(s.clients[0].servers[0]); }, true},
      {"server moved to another client",
       [](ScanResult& s) {
         // Server b is copied before it is dropped from cursor. The number of servers stays 2, so
         // the client name in front of the entry is what gives the move away.
         s.clients[1].servers.push_back(s.clients[0].servers.back());
         s.clients[0].servers.pop_back();
       },
       true},
      {"status turns approved", [](ScanResult& s) { s.clients[0].servers[1].status = "approved"; }, true},
      {"managed flag flips", [](ScanResult& s) { s.clients[0].servers[0].brisel_managed = false; }, true},
      {"file appears", [](ScanResult& s) { s.clients[1].exists = true; }, true},
      {"parse error added", [](ScanResult& s) { s.clients[1].parse_error = "x"; }, true},
      {"extension disabled", [](ScanResult& s) { s.extensions[0].enabled = false; }, true},
      {"extension version", [](ScanResult& s) { s.extensions[0].version = "1.1"; }, true},
      {"no clients at all", [](ScanResult& s) { s.clients.clear(), s.extensions.clear(); }, true},
  };
  const std::vector<std::string> base = fingerprint(BaseScan());
  for (const Case& c : cases) {
    ScanResult s = BaseScan();
    c.change(s);
    // Comparing the inequality with the flag tests both directions: a harmless edit that alters
    // the fingerprint fails just like a real change that goes unnoticed.
    EXPECT_EQ(fingerprint(s) != base, c.changed) << c.name;
  }
  EXPECT_EQ(fingerprint(ScanResult{}), fingerprint(ScanResult{})) << "two empty scans are the same";
}

// Each audit run takes ten seconds of the injected clock.
class SlowRunner : public ProcessRunner {
 public:
  SlowRunner(std::shared_ptr<FakeRunner> inner, std::shared_ptr<FakeClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    // The time passes before the answer is returned, so whoever reads the clock after an audit
    // sees it 10 s later. Other calls, such as stats, take no time. The check for empty arguments
    // protects the access to args[0].
    if (!args.empty() && args[0] == "audit") clock_->Sleep(std::chrono::seconds(10));
    return inner_->Run(program, args);
  }

 private:
  std::shared_ptr<FakeRunner> inner_;
  std::shared_ptr<FakeClock> clock_;
};

// Counts how often the time was read, to know when the scheduler has begun its pause.
class CountingClock : public Clock {
 public:
  explicit CountingClock(std::shared_ptr<FakeClock> inner) : inner_(std::move(inner)) {}
  std::chrono::steady_clock::time_point Now() override {
    // Counted here, on the scheduler's thread, and polled by the test on its own; hence the atomic
    // counter.
    ++reads;
    return inner_->Now();
  }
  std::chrono::system_clock::time_point WallNow() override { return inner_->WallNow(); }
  void Sleep(std::chrono::milliseconds d) override { inner_->Sleep(d); }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<FakeClock> inner_;
};

// Wires the backend to fakes that the test also holds, so a test can change the agent's answers
// and inspect calls, events and tooltip between cycles. Except in the thread test, cycles run
// directly on the test's own thread.
class Cycles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wraps runner_ instead of replacing it: the answers and the recorded calls stay reachable
    // through runner_, and each audit moves clock_.
    backend_->services.runner = std::make_shared<SlowRunner>(runner_, clock_);
    backend_->services.clock = clock_;
    backend_->services.agent = std::make_shared<FakeLocator>("/opt/quorix");
    backend_->services.tray = tray_;
    backend_->tray = std::make_shared<TrayModule>(tray_);
    runner_->answers["stats --record"] = FakeRunner::Exit(0, "");
    // An audit answer is in place before setup_app runs. The assertion below is fatal, and gtest
    // skips the test body when SetUp fails that way.
    Answer(BaseScan());
    ASSERT_EQ(setup_app(app_, backend_), std::nullopt);
  }
  // There is one slot for the audit answer: it serves every later cycle until it is replaced or
  // erased.
  void Answer(const ScanResult& scan) { runner_->answers["audit --json --report"] = FakeRunner::Exit(0, WriteRecord(scan)); }
  // Matches the whole command line, starting with the path handed to FakeLocator, so a call with
  // one more argument is not counted.
  int Count(const std::string& call) {
    return static_cast<int>(std::count(runner_->calls.begin(), runner_->calls.end(), "/opt/quorix " + call));
  }
  // Copies the scan out of the slot in the app's state; the optional is empty while no scan is
  // held.
  std::optional<ScanResult> Held() { return *app_.State().Find<AppState>()->last_scan->Read(); }
  // Runs one full cycle and discards what it writes to stderr. A test that needs this text calls
  // run_and_emit itself.
  void Cycle() {
    ::testing::internal::CaptureStderr();
    run_and_emit(app_);
    ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  RecordingApp app_{"/nonexistent/brisel-data"};
};

TEST_F(Cycles, StatisticsOnlyOnAChangeAnEventAndStatusEveryTime) {
  Cycle();
  EXPECT_EQ(Count("stats --record"), 1) << "the first scan of a run always counts as changed";
  EXPECT_EQ(Held(), BaseScan());
  EXPECT_EQ(app_.Events(), std::vector<std::string>{"audit-update " + WriteRecord(BaseScan())});
  EXPECT_EQ(tray_->tooltip, "Brisel - 2 servers (1 approved, 1 unknown)");

  ScanResult later = BaseScan();
  // The timestamp is no part of the fingerprint, so this scan is new but unchanged: no statistics,
  // yet an event and a replaced scan.
  later.timestamp = "2026-12-17T10:05:00Z";
  Answer(later);
  Cycle();
  EXPECT_EQ(Count("stats --record"), 1);
  EXPECT_EQ(app_.Events().size(), 2u);
  EXPECT_EQ(Held(), later) << "an unchanged scan still replaces the one held";

  // A scan stored by the page in between is what the next cycle compares with.
  ScanResult page = BaseScan();
  page.clients[1].exists = true;
  // Puts the page's scan in the slot. Compared with the first cycle's scan, the zed file has
  // appeared; compared with the slot, nothing changed, so the count below stays at 1.
  app_.State().Find<AppState>()->last_scan->Update([&](auto& held) { held = page; });
  Answer(page);
  Cycle();
  EXPECT_EQ(Count("stats --record"), 1);

  // The agent goes missing: the empty scan is a change once, then no more.
  runner_->answers.erase("audit --json --report");
  Cycle();
  EXPECT_EQ(Count("stats --record"), 2);
  EXPECT_EQ(Held()->clients.size(), 0u);
  EXPECT_EQ(tray_->tooltip, "Brisel - 0 servers (0 approved, 0 unknown)");
  Cycle();
  EXPECT_EQ(Count("stats --record"), 2);
  // Five cycles, five events, against two statistics runs.
  EXPECT_EQ(app_.Events().size(), 5u);
}

TEST_F(Cycles, TheLatestScanIsTheLastOneMadeAlsoWhenNothingChanged) {
  struct Case {
    const char* name;
    std::optional<ScanResult> agent_scan;  // none: the agent is missing, the empty scan is stamped by the clock
  };
  ScanResult later = BaseScan();
  later.timestamp = "2026-12-17T10:05:00Z";
  const Case cases[] = {{"the agent's scans", later}, {"empty scans of a missing agent", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the slot so that the first cycle of each round counts as changed. Both rounds share
    // one app, which is why events and recordings are measured from the values taken next.
    app_.State().Find<AppState>()->last_scan->Update([](auto& held) { held.reset(); });
    const std::size_t events = app_.Events().size();
    const int recorded = Count("stats --record");
    if (c.agent_scan) {
      Answer(BaseScan());
    } else {
      runner_->answers.erase("audit --json --report");
    }
    Cycle();
    if (c.agent_scan) Answer(*c.agent_scan);
    Cycle();
    std::vector<std::string> sent = app_.Events();
    ASSERT_EQ(sent.size(), events + 2);
    // An event reads as its name, one space, then the JSON. Cutting after the first space leaves
    // the JSON, even when that contains spaces itself.
    const std::string first = sent[events].substr(sent[events].find(' ') + 1);
    const std::string second = sent[events + 1].substr(sent[events + 1].find(' ') + 1);
    // Without this, the check of the latest scan would prove nothing, since either scan would
    // satisfy it.
    ASSERT_NE(first, second) << "the second scan is later";
    std::optional<shell::CommandReply> latest = dispatch_command(app_, "get_latest_scan", nlohmann::json::object());
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->value_json, second);
    EXPECT_EQ(Count("stats --record"), recorded + 1) << "the same inventory is recorded once";
  }
}

TEST_F(Cycles, UnreadableOutputChangesNothing) {
  // A good cycle first, so there is a held scan, an event, a recording and a tooltip that the
  // failed cycle could disturb.
  Cycle();
  runner_->answers["audit --json --report"] = FakeRunner::Exit(0, R"({"timestamp":"t"})");
  ::testing::internal::CaptureStderr();
  run_and_emit(app_);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The text {"timestamp":"t"} is 17 characters long, and the missing field is reported at its
  // closing brace, hence column 17.
  const std::string line = "Audit scan failed: missing field `hostname` at line 1 column 17\n";
  // Guards the subtraction below, which would wrap around on a shorter text. Only the end of the
  // output is compared, so other lines may come before.
  ASSERT_GE(err.size(), line.size());
  EXPECT_EQ(err.substr(err.size() - line.size()), line);
  EXPECT_EQ(Held(), BaseScan());
  EXPECT_EQ(app_.Events().size(), 1u);
  EXPECT_EQ(Count("stats --record"), 1);
  EXPECT_EQ(tray_->tooltip, "Brisel - 2 servers (1 approved, 1 unknown)");
}

TEST_F(Cycles, APoisonedSlotCountsAsChangedAndStoresNothing) {
  Cycle();
  auto slot = app_.State().Find<AppState>()->last_scan;
  // An exception thrown inside Update poisons the slot and still reaches the caller.
  EXPECT_THROW(slot->Update([](auto&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  Cycle();
  // The agent repeats the same scan, yet it is recorded again: with the slot poisoned there is
  // nothing to compare with. The event still goes out.
  EXPECT_EQ(Count("stats --record"), 2);
  EXPECT_EQ(app_.Events().size(), 2u);
}

TEST_F(Cycles, TheThreadScansAtOnceThenThreeHundredSecondsAfterEachEnd) {
  Scheduler scheduler;
  // Wraps the same clock_ that the slow audits advance, so the scheduler and the runner share one
  // time line.
  auto clock = std::make_shared<CountingClock>(clock_);
  ::testing::internal::CaptureStderr();
  scheduler.Start(app_, clock);
  ASSERT_TRUE(app_.WaitForEvents(1));
  // The pause has begun once the end of the cycle and the first look at the time are taken.
  for (int i = 0; i < 500 && clock->reads < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(clock->reads, 2);
  // The first cycle ended at 10 s; the next may start only at 310 s.
  clock_->Sleep(std::chrono::seconds(299));
  // At 309 s this only makes the thread look at the clock again; it does not force a scan. A pause
  // counted from the start of the first cycle would have ended at 300 s and would fail the next
  // check.
  scheduler.Wake();
  EXPECT_FALSE(app_.WaitForEvents(2, 0.3));
  clock_->Sleep(std::chrono::seconds(1));
  scheduler.Wake();
  ASSERT_TRUE(app_.WaitForEvents(2));
  // 10 s for the first audit, 300 s of pause and 10 s for the second audit.
  EXPECT_EQ(clock_->Now().time_since_epoch(), std::chrono::seconds(320));
  EXPECT_EQ(Count("audit --json --report"), 2);
  EXPECT_EQ(Count("stats --record"), 1);

  // Stopping is immediate and final.
  scheduler.Stop();
  // Moves the time to 920 s, well past 620 s, when a third scan would have been due.
  clock_->Sleep(std::chrono::seconds(600));
  scheduler.Wake();
  EXPECT_FALSE(app_.WaitForEvents(3, 0.3));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count("audit --json --report"), 2);
}

}  // namespace
}  // namespace brisel::desktop
