// The notification of new unknown servers: which servers count as new, the texts, and the whole
// path from a finished scan to a stand-in notification daemon on the private session bus that the
// test runs under (dbus-run-session).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/scheduler.hpp"
#include "apps/desktop/backend/unknown_server_notice.hpp"
#include "apps/desktop/tests/bus_service.hpp"
#include "apps/desktop/tests/fake_app.hpp"
#include "apps/desktop/tests/fakes/fakes.hpp"

namespace brisel::desktop {
namespace {

using desktop_test::FakeNotifications;
using fakes::FakeClock;
using fakes::FakeLocator;
using fakes::FakeRunner;
using fakes::RecordingApp;

DiscoveredServer Server(std::string name, std::string status) {
  return {std::move(name), "npx " + name, "stdio", std::move(status), false};
}

// cursor has the approved "a" and the unknown "b"; zed has nothing.
ScanResult BaseScan() {
  ScanResult s;
  s.timestamp = "2026-12-17T10:00:00Z";
  s.hostname = "host";
  s.clients = {
      {"cursor", "/home/u/.cursor/mcp.json", true, {Server("a", "approved"), Server("b", "unknown")}, ""},
      {"zed", "/home/u/.config/zed/settings.json", true, {}, ""},
  };
  s.summary = {9, 2, 2, 1, 1, 0, 0};
  return s;
}

// The change is applied to a fresh base scan, so edits do not build on each other from call to
// call. The summary is not recounted: it keeps the base numbers however many servers a change
// adds.
ScanResult With(std::function<void(ScanResult&)> change) {
  ScanResult s = BaseScan();
  change(s);
  return s;
}

// A server counts as new when its pair of client and name was not unknown in the scan before. So
// "b" in zed is new although "b" in cursor was known, and "a" is new once its status turns from
// approved to unknown.
TEST(UnknownServerWatch, WhatCountsAsNew) {
  struct Case {
    const char* name;
    ScanResult next;
    std::vector<NewUnknownServer> fresh;
  };
  const Case cases[] = {
      {"the same servers", BaseScan(), {}},
      {"only the time differs", With([](ScanResult& s) { s.timestamp = "later"; }), {}},
      {"one more unknown server",
       With([](ScanResult& s) { s.clients[0].servers.push_back(Server("c", "unknown")); }),
       {{"cursor", "c"}}},
      {"one more approved server", With([](ScanResult& s) { s.clients[0].servers.push_back(Server("c", "approved")); }),
       {}},
      {"an approved server turns unknown", With([](ScanResult& s) { s.clients[0].servers[0].status = "unknown"; }),
       {{"cursor", "a"}}},
      {"the unknown server in a second client",
       With([](ScanResult& s) { s.clients[1].servers.push_back(Server("b", "unknown")); }),
       {{"zed", "b"}}},
      {"the unknown server removed", With([](ScanResult& s) { s.clients[0].servers.pop_back(); }), {}},
      {"a new one listed twice",
       With([](ScanResult& s) {
         // The same name twice in one client must give one report, not two.
         s.clients[1].servers.push_back(Server("c", "unknown"));
         s.clients[1].servers.push_back(Server("c", "unknown"));
       }),
       {{"zed", "c"}}},
  };
  for (const Case& c : cases) {
    UnknownServerWatch watch;
    // The base scan already holds the unknown "b", so this also shows that a first scan reports
    // nothing and merely sets the comparison.
    EXPECT_TRUE(watch.Observe(BaseScan()).empty()) << "the first scan has nothing to compare with";
    EXPECT_EQ(watch.Observe(c.next), c.fresh) << c.name;
  }
}

TEST(UnknownServerWatch, ComparesWithThePreviousScanOnlyAndSkipsEmptyScans) {
  UnknownServerWatch watch;
  watch.Observe(BaseScan());
  // Without "b" the next comparison no longer knows it, which is why the base scan after this one
  // reports it again.
  ScanResult gone = With([](ScanResult& s) { s.clients[0].servers.pop_back(); });
  EXPECT_TRUE(watch.Observe(gone).empty());
  EXPECT_EQ(watch.Observe(BaseScan()), (std::vector<NewUnknownServer>{{"cursor", "b"}}))
      << "a server that comes back is new again";
  // The empty scan of a failed agent run neither reports nor becomes the comparison.
  EXPECT_TRUE(watch.Observe(ScanResult{}).empty());
  // Had the empty scan replaced the comparison, "b" would be reported here.
  EXPECT_TRUE(watch.Observe(BaseScan()).empty());
  // The same rule at the very start: if the empty scan counted as the first one, the base scan
  // after it would report "b".
  UnknownServerWatch after_failure;
  EXPECT_TRUE(after_failure.Observe(ScanResult{}).empty());
  EXPECT_TRUE(after_failure.Observe(BaseScan()).empty()) << "still the first scan";
}

// Up to three servers get a line each; from four on the text is just the count. A server name is
// cut at 120 bytes and closed with an ellipsis.
TEST(UnknownServerNotice, Body) {
  const std::string long_name(130, 'x');
  struct Case {
    std::vector<NewUnknownServer> servers;
    std::string body;
  };
  // In the last case the first two-byte character would end at byte 121, so the cut falls back to
  // 119 bytes instead of splitting it.
  const Case cases[] = {
      {{{"cursor", "github"}}, "github in cursor"},
      {{{"cursor", "github"}, {"zed", "fs"}}, "github in cursor\nfs in zed"},
      {{{"cursor", "a"}, {"zed", "b"}, {"cline", "c"}}, "a in cursor\nb in zed\nc in cline"},
      {{{"cursor", "a"}, {"zed", "b"}, {"cline", "c"}, {"cline", "d"}}, "4 new unapproved servers"},
      {{{"cursor", long_name}}, std::string(120, 'x') + "\u2026 in cursor"},
      // Cut before a character that would not fit whole.
      {{{"cursor", std::string(119, 'x') + "\u00e9\u00e9"}}, std::string(119, 'x') + "\u2026 in cursor"},
  };
  for (const Case& c : cases) EXPECT_EQ(unknown_servers_body(c.servers), c.body);
}

// The backend with a fake agent, the real notifier and the notice, as the program wires them.
class Desktop {
 public:
  // The fakes and the notice are in place before setup_app runs, so whatever it starts or reads
  // goes through them. Notifications are switched on afterwards, so the setting does not depend on
  // what setup_app found for it.
  Desktop() {
    backend_->services.runner = runner_;
    backend_->services.clock = std::make_shared<FakeClock>();
    backend_->services.agent = std::make_shared<FakeLocator>("/opt/quorix");
    backend_->unknown_server_notice = std::make_shared<UnknownServerNotice>("Brisel", notifier_);
    runner_->answers["stats --record"] = FakeRunner::Exit(0, "");
    EXPECT_EQ(setup_app(app, backend_), std::nullopt);
    SetNotifications(true);
  }

  void SetNotifications(bool on) {
    app.State().Find<AppState>()->app_settings->Update([&](AppSettings& s) { s.notifications_enabled = on; });
  }

  // One scheduler cycle, or a scan asked for by the page or the tray; returns once the notifier
  // has handed on whatever the scan caused.
  void Scan(const ScanResult& scan, bool by_person = false) {
    // The scan is written out as the agent's JSON answer, so it passes through the program's own
    // parsing before it is compared and published.
    runner_->answers["audit --json --report"] = FakeRunner::Exit(0, WriteRecord(scan));
    ::testing::internal::CaptureStderr();
    // A scan asked for by a person is called directly and its result checked; the other branch
    // takes the scheduler's own cycle, which gives no result to check here.
    if (by_person) {
      EXPECT_TRUE(scan_and_publish(app, *app.State().Find<AppState>(), *backend_).ok());
    } else {
      run_and_emit(app);
    }
    // The flush has to come before the capture ends, otherwise a line logged by the notifier's
    // thread could miss it. The captured text is appended, so a test can count lines over several
    // scans.
    notifier_->Flush();
    stderr_ += ::testing::internal::GetCapturedStderr();
  }

  std::optional<ScanResult> Held() { return *app.State().Find<AppState>()->last_scan->Read(); }
  const std::string& Stderr() const { return stderr_; }

  // First: the click handler refers to it until the notifier's thread has ended.
  RecordingApp app{"/nonexistent/brisel-data"};

 private:
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<shell::DesktopNotifier> notifier_ = std::make_shared<shell::DesktopNotifier>();
  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  std::string stderr_;
};

// The start of an entry as FakeNotifications reports it, fields split by bars; the expected body
// is appended. "Brisel" is the name the Desktop constructor gives to the notice.
const std::string kTitle = "Brisel|Unapproved MCP server found|";

// Two scans per case: the base scan sets the comparison, the second is the one that may notify.
// Daemon and backend are built anew for each case, so neither a comparison nor a received entry
// carries over.
TEST(UnknownServerNotifications, OneForEachScanThatAddsUnknownServers) {
  struct Case {
    const char* name;
    bool enabled;
    ScanResult second;
    bool by_person;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {"one new unknown server", true, With([](ScanResult& s) { s.clients[0].servers.push_back(Server("c", "unknown")); }),
       false, {kTitle + "c in cursor"}},
      {"found by the page or the tray", true,
       With([](ScanResult& s) { s.clients[1].servers.push_back(Server("c", "unknown")); }), true, {kTitle + "c in zed"}},
      {"notifications off", false,
       With([](ScanResult& s) { s.clients[0].servers.push_back(Server("c", "unknown")); }), false, {}},
      {"a new approved server", true,
       With([](ScanResult& s) { s.clients[0].servers.push_back(Server("c", "approved")); }), false, {}},
      {"nothing new", true, BaseScan(), false, {}},
      {"four new at once", true,
       With([](ScanResult& s) {
         for (const char* n : {"c", "d", "e", "f"}) s.clients[1].servers.push_back(Server(n, "unknown"));
       }),
       false, {kTitle + "4 new unapproved servers"}},
  };
  for (const Case& c : cases) {
    FakeNotifications daemon;
    Desktop desktop;
    desktop.SetNotifications(c.enabled);
    desktop.Scan(BaseScan());
    // The base scan contains an unknown server, so a notice here would mean that the first scan
    // was compared with nothing at all.
    EXPECT_EQ(daemon.Received(), std::vector<std::string>{}) << c.name << ": the first scan has nothing to compare with";
    desktop.Scan(c.second, c.by_person);
    EXPECT_EQ(daemon.Received(), c.received) << c.name;
    // The second scan must be held in every case, also with notifications off: publishing a scan
    // does not depend on telling the user.
    EXPECT_EQ(desktop.Held(), c.second) << c.name;
  }
}

TEST(UnknownServerNotifications, AClickShowsTheWindowOnTheAuditScreen) {
  // With the "actions" capability announced, the notification carries a default action, and that
  // action is what a click triggers.
  FakeNotifications daemon({"actions", "body"});
  Desktop desktop;
  desktop.Scan(BaseScan());
  desktop.Scan(With([](ScanResult& s) { s.clients[0].servers.push_back(Server("c", "unknown")); }));
  ASSERT_EQ(daemon.Received(), std::vector<std::string>{kTitle + "c in cursor"});
  EXPECT_EQ(daemon.Actions(), (std::vector<std::vector<std::string>>{{"default", "Show"}}));
  // Hidden first, so that the click has a window to bring back.
  desktop.app.visible = false;
  daemon.Click(1);
  const std::vector<std::string> shown = {"unminimize main", "show main", "focus main", "navigate main /"};
  bool done = false;
  // The click reaches the app by way of another thread, so the test polls for up to 200 times 10
  // ms, about 2 seconds. The whole list is compared, so an additional action or another order
  // fails too, and the check after the loop prints what was really recorded.
  for (int i = 0; i < 200 && !done; ++i) {
    done = desktop.app.Actions() == shown;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(desktop.app.Actions(), shown);
}

// The same server name goes to two daemons with different capabilities. It arrives unchanged where
// markup is not announced and escaped where "body-markup" is, since such a daemon would otherwise
// read the <b> in the name as formatting.
TEST(UnknownServerNotifications, WithoutActionsNoneIsOfferedAndMarkupIsEscapedWhereItIsRead) {
  const ScanResult second = With([](ScanResult& s) { s.clients[0].servers.push_back(Server("<b>x</b> & y", "unknown")); });
  {
    // The inner scope ends this daemon and this backend before the second pair is built, because
    // both daemons serve the same session bus.
    FakeNotifications daemon;
    Desktop desktop;
    desktop.Scan(BaseScan());
    desktop.Scan(second);
    EXPECT_EQ(daemon.Received(), std::vector<std::string>{kTitle + "<b>x</b> & y in cursor"});
    EXPECT_EQ(daemon.Actions(), (std::vector<std::vector<std::string>>{{}}));
  }
  FakeNotifications daemon({"body", "body-markup"});
  Desktop desktop;
  desktop.Scan(BaseScan());
  desktop.Scan(second);
  EXPECT_EQ(daemon.Received(), std::vector<std::string>{kTitle + "&lt;b&gt;x&lt;/b&gt; &amp; y in cursor"});
}

TEST(UnknownServerNotifications, WithoutTheServiceScansGoOnAndItIsLoggedOnce) {
  // No daemon exists yet, so the notice for the second scan has nowhere to go.
  Desktop desktop;
  desktop.Scan(BaseScan());
  const ScanResult second = With([](ScanResult& s) { s.clients[0].servers.push_back(Server("c", "unknown")); });
  desktop.Scan(second);
  // Built from the base scan, so "c" is gone and "d" is the one new server. That causes a second
  // attempt to notify, which must not log a second line.
  const ScanResult third = With([](ScanResult& s) { s.clients[1].servers.push_back(Server("d", "unknown")); });
  desktop.Scan(third, true);
  EXPECT_EQ(desktop.Held(), third);
  // One event for each of the three scans, whether or not its notice could be shown.
  EXPECT_EQ(desktop.app.Events().size(), 3u);
  const std::string line = "[notify] desktop notifications are unavailable: ";
  std::size_t first = desktop.Stderr().find(line);
  EXPECT_NE(first, std::string::npos) << desktop.Stderr();
  // The search starts one character past the first hit, so any result is a second log line.
  EXPECT_EQ(desktop.Stderr().find(line, first + 1), std::string::npos) << desktop.Stderr();

  // A service that comes later is used.
  FakeNotifications daemon;
  // Compared with the third scan only "e" is new. The single entry also shows that the notices for
  // "c" and "d" are not sent late.
  desktop.Scan(With([](ScanResult& s) { s.clients[1].servers.push_back(Server("e", "unknown")); }));
  EXPECT_EQ(daemon.Received(), std::vector<std::string>{kTitle + "e in zed"});
}

}  // namespace
}  // namespace brisel::desktop
