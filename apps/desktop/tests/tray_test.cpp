// The tray's menu, status text, update label and menu actions, against a fake tray and a
// recording application.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/tray.hpp"
#include "apps/desktop/tests/fake_app.hpp"
#include "apps/desktop/tests/fakes/fakes.hpp"

namespace brisel::desktop {
namespace {

using fakes::FakeLocator;
using fakes::FakeRunner;
using fakes::FakeTray;
using fakes::RecordingApp;

// Sets up the application with fakes before each test. The same fake tray goes to both the
// services and the tray module, so the tests see whatever either of them does to it. The services
// must be filled in before setup_app runs, since that call builds the tray from them.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->services.runner = runner_;
    backend_->services.agent = std::make_shared<FakeLocator>("/opt/quorix");
    backend_->services.tray = tray_;
    backend_->tray = std::make_shared<TrayModule>(tray_);
    runner_->answers["stats --record"] = FakeRunner::Exit(0, "");
    ASSERT_EQ(setup_app(app_, backend_), std::nullopt);
  }
  // Calls are recorded with the program's path in front, while answers are keyed by the arguments
  // alone. The whole line must match, so a call with further arguments is not counted.
  int Count(const std::string& call) {
    return static_cast<int>(std::count(runner_->calls.begin(), runner_->calls.end(), "/opt/quorix " + call));
  }
  // Goes through the handler that setup installed on the tray, as a real click would.
  void Choose(const std::string& id) { tray_->handler(id); }

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  RecordingApp app_{"/nonexistent/brisel-data"};
};

TEST_F(Tray, BuildsTheIconAndItsEightEntries) {
  ASSERT_TRUE(tray_->built.has_value());
  const TrayIcon& icon = *tray_->built;
  EXPECT_EQ(icon.id, "main-tray");
  EXPECT_EQ(icon.tooltip, "Brisel - MCP Monitor");
  EXPECT_TRUE(icon.icon_as_template);
  EXPECT_TRUE(icon.menu_on_left_click);
  // A 44 x 44 RGBA PNG.
  ASSERT_GT(icon.png.size(), 33u);
  // The first byte of a PNG signature is not a letter; the three after it spell the name.
  EXPECT_EQ(std::string(icon.png.begin() + 1, icon.png.begin() + 4), "PNG");
  // The 8-byte signature and the header chunk's 4-byte length and 4-byte type put the width at
  // offset 16. Width and height are big-endian, 44 each; then come bit depth 8 and colour type 6,
  // which is RGBA.
  EXPECT_EQ(std::vector<std::uint8_t>(icon.png.begin() + 16, icon.png.begin() + 26),
            (std::vector<std::uint8_t>{0, 0, 0, 44, 0, 0, 0, 44, 8, 6}));

  struct Entry {
    std::string id, label;
    bool enabled, separator;
    std::string accelerator;
  };
  const std::vector<Entry> want = {
      {"status", "No scan yet", false, false, ""},
      {"", "", true, true, ""},
      {"run_audit", "Run Audit Now", true, false, ""},
      {"open_dashboard", "Open Web Dashboard", true, false, ""},
      {"update", "Check for Updates\u2026", true, false, ""},
      {"", "", true, true, ""},
      {"toggle_window", "Show / Hide Brisel", true, false, ""},
      {"quit", "Quit Brisel", true, false, "CmdOrCtrl+Q"},
  };
  // Must stop the test on a mismatch, because the loop indexes the built menu by the expected
  // size.
  ASSERT_EQ(icon.menu.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const TrayItem& got = icon.menu[i];
    EXPECT_EQ(got.id, want[i].id) << i;
    EXPECT_EQ(got.label, want[i].label) << i;
    EXPECT_EQ(got.enabled, want[i].enabled) << i;
    EXPECT_EQ(got.separator, want[i].separator) << i;
    EXPECT_EQ(got.accelerator, want[i].accelerator) << i;
  }
}

TEST_F(Tray, StatusTextAndUpdateLabel) {
  ScanSummary summary;
  summary.total_servers = 3;
  summary.approved_servers = 2;
  summary.unknown_servers = 1;
  update_tray_status(app_, summary);
  EXPECT_EQ(tray_->tooltip, "Brisel - 3 servers (2 approved, 1 unknown)");
  // The largest 32-bit unsigned value, which would print as -1 if it were formatted as signed.
  summary.total_servers = 4294967295u;
  EXPECT_EQ(tray_status_text(summary), "Brisel - 4294967295 servers (2 approved, 1 unknown)");
  EXPECT_EQ(tray_->labels["status"], "No scan yet") << "the status entry never changes";

  struct Case {
    std::optional<std::string> version;
    const char* label;
  };
  // An empty version still counts as an available update; only a missing one brings back the plain
  // label. That case is last, so it also shows an install label being undone, and the command
  // below starts from the plain label.
  const Case cases[] = {
      {"1.4.0", "Install Update v1.4.0\u2026"},
      {"", "Install Update v\u2026"},
      {std::nullopt, "Check for Updates\u2026"},
  };
  for (const Case& c : cases) {
    set_update_label(app_, c.version);
    EXPECT_EQ(tray_->labels["update"], c.label);
  }
  // Through the page command as well.
  std::optional<shell::CommandReply> reply = dispatch_command(app_, "set_update_available", {{"version", "1.2.3"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->value_json, "null");
  EXPECT_EQ(tray_->labels["update"], "Install Update v1.2.3\u2026");
}

// Without setup_app there is no tray to update, and both calls must return quietly.
TEST(TrayBeforeSetup, StatusAndLabelAreDropped) {
  RecordingApp app;
  update_tray_status(app, ScanSummary{});
  set_update_label(app, std::string("1.0.0"));
  EXPECT_TRUE(app.Actions().empty());
}

TEST_F(Tray, MenuActions) {
  struct Case {
    const char* id;
    bool has_window, visible, focused;
    std::vector<std::string> actions;
    std::vector<std::string> events;
  };
  // The order is part of the check: the window is unminimized, then shown, then focused.
  const std::vector<std::string> show = {"unminimize main", "show main", "focus main"};
  // Toggling hides the window only when it is both visible and focused; a visible window behind
  // others is brought forward instead. The update entry sends its event even without a window. Ids
  // are case-sensitive, so "Quit" does nothing, and neither does the empty id that separators
  // carry.
  const Case cases[] = {
      {"toggle_window", true, true, true, {"hide main"}, {}},
      {"toggle_window", true, true, false, show, {}},
      {"toggle_window", true, false, false, show, {}},
      {"toggle_window", false, true, true, {}, {}},
      {"update", true, false, false, show, {"tray-update null"}},
      {"update", false, false, false, {}, {"tray-update null"}},
      {"open_dashboard", true, true, true, {"open https://app.brisel.app/dashboard"}, {}},
      {"quit", true, true, true, {"exit 0"}, {}},
      {"status", true, true, true, {}, {}},
      {"Quit", true, true, true, {}, {}},
      {"", true, true, true, {}, {}},
  };
  for (const Case& c : cases) {
    // A new application for each case, because recorded actions and events add up.
    RecordingApp app;
    app.has_window = c.has_window;
    app.visible = c.visible;
    app.focused = c.focused;
    handle_tray_menu(app, c.id);
    EXPECT_EQ(app.Actions(), c.actions) << c.id << " visible=" << c.visible << " focused=" << c.focused;
    EXPECT_EQ(app.Events(), c.events) << c.id;
  }
}

TEST_F(Tray, RunAuditNowScansOnItsOwnThreadEveryTime) {
  ScanResult scan;
  scan.hostname = "h";
  scan.summary.total_servers = 3;
  scan.summary.approved_servers = 2;
  scan.summary.unknown_servers = 1;
  runner_->answers["audit --json --report"] = FakeRunner::Exit(0, WriteRecord(scan));
  ::testing::internal::CaptureStderr();
  Choose("run_audit");
  // The second choice may arrive while the first scan is still running; it must lead to a scan of
  // its own and not be dropped.
  Choose("run_audit");
  ASSERT_TRUE(app_.WaitForEvents(2));
  // The threads set the status after the event; they must be done before the fixture goes.
  for (int i = 0; i < 100 && tray_->tooltip != "Brisel - 3 servers (2 approved, 1 unknown)"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both threads set the same text, so seeing it proves only that one of them got there. The pause
  // gives the other time to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tray_->tooltip, "Brisel - 3 servers (2 approved, 1 unknown)");
  // The payload equals the record the fake agent printed, so the scan survives being read and
  // written again unchanged.
  EXPECT_EQ(app_.Events(), (std::vector<std::string>(2, "audit-update " + WriteRecord(scan))));
  // The event follows the statistics run, so both have happened.
  EXPECT_EQ(Count("stats --record"), 2) << "recorded after every scan, changed or not";
  EXPECT_EQ(app_.State().Find<AppState>()->last_scan->Read()->value(), scan);
}

TEST_F(Tray, RunAuditNowWithUnreadableOutputLeavesNoTrace) {
  // The exit code is 0, so only the failure to parse the output can stop the scan from being used.
  runner_->answers["audit --json --report"] = FakeRunner::Exit(0, "not json");
  ::testing::internal::CaptureStderr();
  tray_run_audit(app_);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(app_.Events().empty());
  EXPECT_EQ(Count("stats --record"), 0);
  // Still the text the icon was built with, so no status was set.
  EXPECT_EQ(tray_->tooltip, "Brisel - MCP Monitor");
  EXPECT_FALSE(app_.State().Find<AppState>()->last_scan->Read()->has_value());
}

}  // namespace
}  // namespace brisel::desktop
