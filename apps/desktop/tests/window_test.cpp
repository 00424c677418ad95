// Runs the real desktop program under a virtual display (xvfb-run) and checks it from outside:
// the window, the embedded page, the bridge (through a probe page), navigation hand-over and the
// close request.
//   brisel_desktop_window_tests <brisel_desktop> <brisel_desktop_probe>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/tests/loopback.hpp"
#include "tests/fakes/fake_platform.hpp"

// After everything else: it brings Xlib.
#include "window_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using desktop_test::FakeNotifications;
using desktop_test::Program;
using desktop_test::ReadFile;
using desktop_test::WaitFor;
using desktop_test::XDisplay;

std::string g_desktop;
std::string g_probe;

std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A fresh home and data folder, and a fake URL opener first on PATH.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/brisel-window-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (root / "opened").string()
                                             << ".$$\"\n";
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  }
  // WebKit's helper processes may still be writing their caches here: never throw from a destructor.
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().rfind("opened.", 0) == 0) out.push_back(ReadFile(e.path()));
    }
    return out;
  }
  bool OpenedHolds(std::string_view part) const {
    for (const std::string& url : Opened()) {
      if (url.find(part) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root;
};

class Process : public Program {
 public:
  Process(const std::string& program, const Sandbox& box, const std::vector<std::string>& extra_env = {})
      : Program(program, box.root, std::to_string(++count_), extra_env) {}

 private:
  static inline int count_ = 0;
};

// The real agent as the program finds it on its search path: kept off the session bus (its device
// key then lives in the home folder) and pointed at a closed loopback port instead of the platform
// and, unless given, the gateway. A shell line given as serve runs for `serve` in its place.
void InstallRealAgent(const Sandbox& box, const std::string& gateway = "http://127.0.0.1:9",
                      const std::string& serve = "") {
  std::ofstream(box.root / "bin" / "quorix")
      << "#!/bin/sh\nunset DBUS_SESSION_BUS_ADDRESS\n"
         "export QUORIX_GATEWAY_URL="
      << gateway
      << " QUORIX_PLATFORM_URL=http://127.0.0.1:9 QUORIX_REGISTRY_URL=http://127.0.0.1:9\n"
      << (serve.empty() ? "" : "if [ \"$1\" = serve ]; then " + serve + "; fi\n") << "exec " << QUORIX_BIN
      << " \"$@\"\n";
  fs::permissions(box.root / "bin" / "quorix", fs::perms::owner_all);
}

// What the dark page shows, told apart by colour: the sign-in screen has a wide button in the paper
// colour and nothing in the fourth step; onboarding has its icon tile and row borders in that step;
// neither has the sidebar.
bool ShowsSignIn(std::map<unsigned long, size_t>& counts) {
  return counts[0xece9df] > 2000 && counts[0x2e2e2b] < 50 && counts.count(0x1d1d1b) == 0;
}

bool ShowsOnboarding(std::map<unsigned long, size_t>& counts) {
  return counts[0x2e2e2b] > 400 && counts.count(0x1d1d1b) == 0;
}

TEST(DesktopWindow, RealPageLoadsRendersAndCloseOnlyHides) {
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  InstallRealAgent(box);
  Process app(g_desktop, box);
  ASSERT_TRUE(WaitFor([&] { return app.Stderr().find("[timing] page-loaded") != std::string::npos; }, 60))
      << app.Stderr();
  Window w = 0;
  ASSERT_TRUE(WaitFor([&] { return (w = x.FindWindow("Brisel")) != 0 && x.MapState(w) == IsViewable; }, 20));
  EXPECT_EQ(x.Size(w), std::make_pair(720, 500));

  // The page draws its dark background, the mark and the version text.
  std::set<unsigned long> colours;
  EXPECT_TRUE(WaitFor([&] { return (colours = x.Colours(w)).size() > 8; }, 20)) << colours.size() << " colours";
  EXPECT_TRUE(colours.count(0x151513) == 1) << "no page background";

  // Nobody is signed in in the fresh home: the backend asks the real agent, and the page shows the
  // sign-in screen.
  std::map<unsigned long, size_t> counts;
  EXPECT_TRUE(WaitFor([&] { return ShowsSignIn(counts = x.ColourCounts(w)); }, 20))
      << counts[0xece9df] << " paper, " << counts[0x2e2e2b] << " fourth-step, " << counts[0x1d1d1b] << " sidebar pixels";

  x.RequestClose(w);
  EXPECT_TRUE(WaitFor([&] { return x.MapState(w) == IsUnmapped; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(app.Alive()) << app.Stderr();
  EXPECT_NE(x.FindWindow("Brisel"), 0u) << "the window was destroyed instead of hidden";
}

TEST(DesktopWindow, RealPageLeavesTheSignInScreenForTheAgentsStoredSignIn) {
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  InstallRealAgent(box);
  fs::create_directories(box.root / ".quorix");
  std::ofstream(box.root / ".quorix" / "credentials")
      << "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: ann@example.com\n"
         "user_id: u1\norg_id: org-1\norg_name: Org One\n";
  Process app(g_desktop, box);
  ASSERT_TRUE(WaitFor([&] { return app.Stderr().find("[timing] page-loaded") != std::string::npos; }, 60))
      << app.Stderr();
  Window w = 0;
  ASSERT_TRUE(WaitFor([&] { return (w = x.FindWindow("Brisel")) != 0 && x.MapState(w) == IsViewable; }, 20));

  // The agent answers signed in and no client is configured in this home, so the page offers
  // onboarding instead of the sign-in screen.
  std::map<unsigned long, size_t> counts;
  EXPECT_TRUE(WaitFor([&] { return ShowsOnboarding(counts = x.ColourCounts(w)); }, 20))
      << counts[0xece9df] << " paper, " << counts[0x2e2e2b] << " fourth-step, " << counts[0x1d1d1b] << " sidebar pixels";
}

json RunProbe(Sandbox& box, XDisplay& x, bool* window_open, const std::vector<std::string>& env = {},
              std::vector<std::string>* opened = nullptr) {
  size_t before = box.Opened().size();
  Process app(g_probe, box, env);
  std::string report;
  bool got = WaitFor(
      [&] {
        for (const std::string& url : box.Opened()) {
          if (url.rfind("https://probe.example/report?", 0) == 0 && url != report) report = url;
        }
        return box.Opened().size() > before && !report.empty();
      },
      90);
  if (!got) {
    ADD_FAILURE() << "no report; stderr:\n" << app.Stderr();
    return json();
  }
  Window w = x.FindWindow("Brisel");
  *window_open = w != 0 && x.MapState(w) == IsViewable && app.Alive();
  if (opened != nullptr) *opened = box.Opened();
  app.Stop();
  for (const auto& e : fs::directory_iterator(box.root)) {
    if (e.path().filename().string().rfind("opened.", 0) == 0) fs::remove(e.path());
  }
  return json::parse(UrlDecode(report.substr(std::string("https://probe.example/report?").size())));
}

TEST(DesktopWindow, BridgeRoundTripsRefusalsAndNavigationHandOver) {
  FakeNotifications notifications;
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  bool window_open = false;
  json r = RunProbe(box, x, &window_open);
  ASSERT_FALSE(r.is_null());
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["version"], (json{{"ok", true}, {"value", "0.4.7"}}));
  EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"type", "string"}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(r["refused"],
            (json{{"ok", false}, {"type", "string"}, {"error", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_TRUE(window_open) << "a refused close must leave the window open";
  EXPECT_EQ(r["settings"]["value"]["notifications_enabled"], false);
  EXPECT_EQ(r["openFile"]["ok"], false);
  EXPECT_EQ(r["execute"]["error"], "program not allowed on the configured shell scope: sh");
  EXPECT_EQ(r["unsupported"]["error"], "Command plugin:window|title is not supported by this program");
  EXPECT_EQ(r["clipboardWrite"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["clipboardRead"], (json{{"ok", true}, {"value", "probe clip \u2713"}}));
  EXPECT_EQ(r["permission"]["value"], true);
  EXPECT_EQ(r["notify"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(notifications.Received(), std::vector<std::string>{"Brisel|Probe|Hello from the page"});
  EXPECT_EQ(r["updater"], (json{{"ok", false},
                               {"type", "string"},
                               {"error", "The update is no longer known; check for updates again."}}));
  EXPECT_EQ(r["favicon"], (json{{"status", 200}, {"type", "image/svg+xml"}, {"csp", nullptr}}));
  EXPECT_EQ(r["route"]["type"], "text/html");
  EXPECT_EQ(r["events"], (json::array({{{"event", "probe-event"}, {"payload", {{"n", 1}}}}})));
  EXPECT_EQ(r["runs"], 1);
  EXPECT_EQ(r["invoke"]["n"], 1000);
  EXPECT_EQ(r["invokeBackend"]["n"], 1000);
  for (const char* key : {"invoke", "invokeBackend"}) {
    std::printf("%s round trip: mean %.3f ms, p50 %.3f ms, p99 %.3f ms\n", key, r[key]["mean"].get<double>(),
                r[key]["p50"].get<double>(), r[key]["p99"].get<double>());
  }

  // Browser storage survives a restart of the program.
  json again = RunProbe(box, x, &window_open);
  EXPECT_EQ(again["runs"], 2);
}

// Writes the fake agent's answer files.
void Answer(const fs::path& dir, const std::string& key, const std::string& out, int code = 0,
            const std::string& err = "") {
  std::ofstream(dir / (key + ".out"), std::ios::binary) << out;
  std::ofstream(dir / (key + ".err"), std::ios::binary) << err;
  std::ofstream(dir / (key + ".code")) << code;
}

TEST(DesktopWindow, EveryPageCommandThroughTheRealBridge) {
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  fs::path agent = box.root / "agent";
  fs::create_directories(agent);
  const std::string scan_in =
      R"({"timestamp":"2026-01-01T10:00:00.5+01:00","hostname":"desk","user_email":"u@e","clients":[{"client":"cursor",)"
      R"("config_path":"/h/.cursor/mcp.json","exists":true,"servers":[{"name":"gh","endpoint":"http://127.0.0.1:7777/gh/mcp",)"
      R"("transport":"http","status":"approved","brisel_managed":true}]}],"summary":{"total_clients":9,"configured_count":1,)"
      R"("total_servers":1,"approved_servers":1,"unknown_servers":0}})";
  const json scan_out = json::parse(
      R"({"timestamp":"2026-01-01T10:00:00.5+01:00","hostname":"desk","clients":[{"client":"cursor",)"
      R"("config_path":"/h/.cursor/mcp.json","exists":true,"servers":[{"name":"gh","endpoint":"http://127.0.0.1:7777/gh/mcp",)"
      R"("transport":"http","status":"approved","brisel_managed":true}],"parse_error":""}],"extensions":[],)"
      R"("summary":{"total_clients":9,"configured_count":1,"total_servers":1,"approved_servers":1,"unknown_servers":0,)"
      R"("total_plugins":0,"total_skills":0}})");
  Answer(agent, "whoami_--json", R"({"authenticated":true,"email":"ann@example.com","agent_id":"a1"})", 1);
  Answer(agent, "auth_start_--json", R"({"device_code":"DC","user_code":"AB-CD","verification_uri":"https://v"})");
  Answer(agent, "auth_poll_--device-code_DC_--json", R"({"status":"pending"})");
  Answer(agent, "logout", "");
  Answer(agent, "auth_exchange-link_--json", "", 1, "Error: not signed in: no credentials\n");
  Answer(agent, "audit_--json_--report", scan_in + "\n");
  Answer(agent, "stats_--record", "");
  Answer(agent, "stats_--json", R"({"summary":{"scans_today":1,"scans_this_week":2,"total_scans":3,"config_changes":0}})");
  Answer(agent, "usage_--json_--group-by_server",
         R"({"groupBy":"server","items":[{"id":"s1","name":"gh","invocations":10,"successRate":100,"avgLatencyMs":12.5}]})");
  // The real agent, without the session bus: its device key then lives in the home folder.
  std::ofstream(agent / "real-quorix") << "#!/bin/sh\nunset DBUS_SESSION_BUS_ADDRESS\nexec " << QUORIX_BIN << " \"$@\"\n";
  fs::permissions(agent / "real-quorix", fs::perms::owner_all);
  std::ofstream(agent / "servers_--json.exec") << (agent / "real-quorix").string();
  Answer(agent, "config_sync_--json", "{\n  \"servers\": 0,\n  \"synced\": []\n}\n");
  Answer(agent, "config_cursor_--install", "done\n");
  Answer(agent, "config_cursor_--uninstall", "", 1, "Error: boom\n\xE2\x9C\x97 boom\n");
  Answer(agent, "settings_get_--json", "{\n  \"proxy_port\": 7788,\n  \"configured_clients\": null\n}\n");
  Answer(agent, "settings_set_proxy-port_7788", "");

  // The real agent lists the servers of the fake platform.
  brisel::fakes::FakePlatform platform;
  platform.Script("GET", "/registry/me/servers",
                  {{200, R"({"servers":[{"server":{"id":"s1","name":"github","displayName":"GitHub","serverType":"remote",)"
                         R"("status":"active","tools":[{"name":"b"},{"name":"a","description":"d"}]},"access":true}]})"}});
  fs::create_directories(box.root / ".quorix");
  std::ofstream(box.root / ".quorix" / "credentials")
      << "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: ann@example.com\n"
         "user_id: u1\norg_id: org-1\norg_name: Org One\n";
  fs::create_directories(box.root / ".cursor");

  bool window_open = false;
  std::vector<std::string> opened;
  json r = RunProbe(box, x, &window_open,
                    {"BRISEL_GATEWAY_URL=probe://commands", "FAKE_QUORIX_DIR=" + agent.string(),
                     "QUORIX_PLATFORM_URL=" + platform.URL(), "QUORIX_GATEWAY_URL=" + platform.URL()},
                    &opened);
  ASSERT_TRUE(r.contains("calls")) << r.dump();
  const json c = r["calls"];
  auto ok = [](const json& value) { return json{{"ok", true}, {"value", value}}; };
  auto rejected = [](const std::string& text) { return json{{"ok", false}, {"type", "string"}, {"error", text}}; };

  EXPECT_EQ(c["check_auth"], ok(json::parse(R"({"authenticated":true,"email":"ann@example.com","user_id":"","org_id":"",)"
                                            R"("org_name":"","expires_at":"","expired":false})")));
  EXPECT_EQ(c["start_login"], ok(json::parse(R"({"device_code":"DC","user_code":"AB-CD","verification_uri":"https://v",)"
                                             R"("expires_in":0,"interval":0})")));
  EXPECT_EQ(c["poll_login"], ok(json::parse(R"({"status":"pending","message":"","user_email":"","user_id":"",)"
                                            R"("org_id":"","org_name":""})")));
  EXPECT_EQ(c["poll_login_missing"],
            rejected("invalid args `deviceCode` for command `poll_login`: command poll_login missing required key "
                     "deviceCode"));
  EXPECT_EQ(c["logout"], ok(nullptr));
  EXPECT_EQ(c["get_exchange_link"], rejected("exchange-link failed: Error: not signed in: no credentials\n"));
  // The background scan at start may have stored the same scan and sent its own event already.
  EXPECT_TRUE(c["get_latest_scan_before"] == ok(nullptr) || c["get_latest_scan_before"] == ok(scan_out))
      << c["get_latest_scan_before"].dump();
  EXPECT_EQ(c["run_audit_now"], ok(scan_out));
  EXPECT_EQ(c["get_latest_scan"], ok(scan_out));
  ASSERT_TRUE(r["events"].is_array());
  EXPECT_GE(r["events"].size(), 1u);
  for (const json& e : r["events"]) EXPECT_EQ(e, (json{{"event", "audit-update"}, {"payload", scan_out}}));
  EXPECT_EQ(c["get_cli_stats"], ok(json::parse(R"({"summary":{"scans_today":1,"scans_this_week":2,"total_scans":3,)"
                                               R"("config_changes":0},"history":[],"events":[]})")));
  EXPECT_EQ(c["get_usage_breakdown"],
            ok(json::parse(R"({"groupBy":"server","items":[{"id":"s1","name":"gh","invocations":10,"successRate":100.0,)"
                           R"("deniedCount":0,"errorCount":0,"avgLatencyMs":12.5}]})")));
  EXPECT_EQ(c["get_my_servers"]["ok"], true) << c["get_my_servers"].dump();
  const json& servers = c["get_my_servers"]["value"];
  ASSERT_TRUE(servers.is_array() && servers.size() == 1) << servers.dump();
  EXPECT_EQ(servers[0]["displayName"], "GitHub");
  EXPECT_EQ(servers[0]["access"], true);
  EXPECT_EQ(platform.Calls("GET", "/registry/me/servers"), 1);
  EXPECT_EQ(c["sync_configs"], ok("{\n  \"servers\": 0,\n  \"synced\": []\n}\n"));
  EXPECT_EQ(c["configure_client"], ok("done\n"));
  EXPECT_EQ(c["unconfigure_client"], rejected("quorix config --uninstall failed: Error: boom\n\xE2\x9C\x97 boom\n"));
  EXPECT_EQ(c["configure_unknown"], rejected("unknown client: --all"));
  EXPECT_EQ(c["reveal_in_finder"], ok(nullptr));
  EXPECT_EQ(c["get_settings"],
            ok(json::parse(R"({"gateway_url":"probe://commands","notifications_enabled":false,"start_on_login":false})")));
  EXPECT_EQ(c["save_settings"], ok(nullptr));
  EXPECT_EQ(c["get_settings_after"], ok(json::parse(R"({"gateway_url":"https://saved.example",)"
                                                    R"("notifications_enabled":true,"start_on_login":false})")));
  EXPECT_EQ(c["proxy_status"], ok(json::parse(R"({"proxy_port":7788})")));
  EXPECT_EQ(c["set_proxy_port_zero"], rejected("port must be 1..65535, got 0"));
  EXPECT_EQ(c["set_proxy_port_big"],
            rejected("invalid args `port` for command `set_proxy_port`: invalid value: integer `70000`, expected u16"));
  EXPECT_EQ(c["set_proxy_port"], ok(nullptr));
  EXPECT_EQ(c["set_update_available"], ok(nullptr));
  EXPECT_EQ(c["wrong_case"], rejected("Command Check_auth not found"));
  EXPECT_EQ(c["reveal_file"], rejected("not a folder: /etc/passwd"));
  EXPECT_EQ(c["mail_attachment"], rejected("Not allowed to open the address: mailto:a@b?attach=/etc/passwd"));
  EXPECT_EQ(c["deep"], ok(json{{"ok", false}, {"error", "The command call is nested more than 128 levels deep."}}));
  EXPECT_EQ(c["after_deep"], c["get_settings_after"]);

  std::set<std::string> urls(opened.begin(), opened.end());
  EXPECT_EQ(urls.count((box.root / ".cursor").string()), 1u);
  EXPECT_EQ(urls.count("/etc/passwd"), 0u);
  for (const std::string& url : urls) EXPECT_NE(url.rfind("mailto:", 0), 0u) << url;
  EXPECT_EQ(urls.count("https://probe.example/window-open"), 1u);
  EXPECT_EQ(urls.count("https://probe.example/subframe"), 0u) << "a frame's navigation reached the opener";
  EXPECT_EQ(urls.count("https://probe.example/no-gesture"), 0u);
}

// Ended, or a zombie waiting for whoever took it in.
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(DesktopWindow, AHungAgentHoldsUpNoOtherCommandAndEndsWithTheProgram) {
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  fs::path agent = box.root / "agent";
  fs::create_directories(agent);
  // The statistics run never answers and ignores the terminate signal.
  std::ofstream(agent / "hang") << "#!/bin/sh\necho $$ > " << (agent / "hung.pid").string()
                                << ".new\nmv " << (agent / "hung.pid").string() << ".new " << (agent / "hung.pid").string()
                                << "\ntrap '' TERM\nexec sleep 120\n";
  fs::permissions(agent / "hang", fs::perms::owner_all);
  std::ofstream(agent / "stats_--json.exec") << (agent / "hang").string();

  Process app(g_probe, box, {"BRISEL_GATEWAY_URL=probe://hung", "FAKE_QUORIX_DIR=" + agent.string()});
  const std::string prefix = "https://probe.example/report?";
  std::string report;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& url : box.Opened()) {
          if (url.rfind(prefix, 0) == 0) report = url;
        }
        return !report.empty();
      },
      90))
      << app.Stderr();
  json r = json::parse(UrlDecode(report.substr(prefix.size())));
  ASSERT_TRUE(r["settingsMs"].is_number()) << "get_settings waited for the agent: " << r.dump();
  EXPECT_LT(r["settingsMs"].get<double>(), 100) << r.dump();
  EXPECT_EQ(r["settings"]["value"]["gateway_url"], "probe://hung");

  ASSERT_TRUE(fs::exists(agent / "hung.pid"));
  pid_t hung = std::stoi(ReadFile(agent / "hung.pid"));
  ASSERT_FALSE(Gone(hung)) << "the agent run should still hang";
  app.Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return Gone(hung); }, 5)) << app.Stderr();
  EXPECT_NE(app.WaitExit(10), -1) << app.Stderr();
  if (!Gone(hung)) kill(hung, SIGKILL);
}

TEST(DesktopWindow, RestartAfterTheFileWasReplacedStartsTheNewFile) {
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  fs::path dir = box.root / "app";
  fs::create_directories(dir);
  fs::copy_file(g_probe, dir / "brisel_desktop");
  Process app((dir / "brisel_desktop").string(), box, {"BRISEL_GATEWAY_URL=probe://restart"});
  ASSERT_TRUE(WaitFor([&] { return box.OpenedHolds("ready"); }, 60)) << app.Stderr();
  // An upgrade puts the new file in place by rename; the running one is then a deleted file.
  fs::path marker = box.root / "restarted";
  std::ofstream(dir / "brisel_desktop.new") << "#!/bin/sh\necho new > " << marker.string() << "\n";
  fs::permissions(dir / "brisel_desktop.new", fs::perms::owner_all);
  fs::rename(dir / "brisel_desktop.new", dir / "brisel_desktop");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(marker); }, 30)) << app.Stderr();
  EXPECT_TRUE(WaitFor([&] { return !app.Alive(); }, 10));
  EXPECT_EQ(app.Stderr().find("restart failed"), std::string::npos) << app.Stderr();
}

// The proxy child's id from the program's log, or "".
std::string StartedPid(const std::string& err) {
  const std::string mark = "[proxy] started, pid=";
  std::size_t started = err.find(mark);
  if (started == std::string::npos) return "";
  started += mark.size();
  return err.substr(started, err.find('\n', started) - started);
}

// Every way the program ends asks the proxy child to end first: a stand-in agent whose `serve`
// records the signals it receives.
TEST(DesktopWindow, EveryQuitAsksTheProxyToEnd) {
  const fs::path fake_agent = fs::absolute(g_probe).parent_path() / "quorix";
  struct Case {
    const char* name;
    int signal;  // 0: the page asks for a restart
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"restart", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    XDisplay x;
    ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
    const fs::path agent = box.root / "agent";
    fs::create_directories(agent);
    std::ofstream(agent / "serve.trap") << "";
    std::ofstream(agent / "serve.sleep") << "120000";
    // A copy of its own for the restart to replace, beside the stand-in it finds as its agent.
    const fs::path dir = box.root / "app";
    fs::create_directories(dir);
    fs::copy_file(g_probe, dir / "brisel_desktop");
    fs::create_symlink(fake_agent, dir / "quorix");
    Process app((dir / "brisel_desktop").string(), box,
                {std::string("BRISEL_GATEWAY_URL=") + (c.signal == 0 ? "probe://restart" : "probe://idle"),
                 "FAKE_QUORIX_DIR=" + agent.string()});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(agent / "serve.ready"); }, 60)) << app.Stderr();
    const fs::path marker = box.root / "restarted";
    if (c.signal != 0) {
      app.Signal(c.signal);
      EXPECT_EQ(app.WaitExit(20), 128 + c.signal) << app.Stderr();
    } else {
      ASSERT_TRUE(WaitFor([&] { return box.OpenedHolds("ready"); }, 60)) << app.Stderr();
      // What the restart starts: a stand-in that only leaves a mark.
      std::ofstream(dir / "brisel_desktop.new") << "#!/bin/sh\necho new > " << marker.string() << "\n";
      fs::permissions(dir / "brisel_desktop.new", fs::perms::owner_all);
      fs::rename(dir / "brisel_desktop.new", dir / "brisel_desktop");
      EXPECT_TRUE(WaitFor([&] { return fs::exists(marker); }, 30)) << app.Stderr();
      EXPECT_EQ(app.WaitExit(20), 0) << app.Stderr();
    }
    EXPECT_EQ(ReadFile(agent / "serve.signals"), "TERM\n") << app.Stderr();
    const std::string err = app.Stderr();
    const std::string pid = StartedPid(err);
    ASSERT_NE(pid, "") << err;
    EXPECT_NE(err.find("[proxy] stopping pid=" + pid + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[proxy] pid=" + pid + " exited cleanly\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("SIGKILL"), std::string::npos) << err;
  }
}

// An MCP client's call through the proxy on port, left waiting for its answer: the connection, or
// -1 when nothing listens there yet.
int CallThroughProxy(std::uint16_t port) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{}}})";
  return desktop_test::SendRequest(port, "POST /srv/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                             "text/event-stream\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The real agent, signed in, with a proxy port of its own (returned) and a gateway that holds its
// reply to a call through the proxy.
std::uint16_t SignedInWithHeldGateway(const Sandbox& box, brisel::fakes::FakePlatform& gateway,
                                      const std::string& serve = "") {
  gateway.Script("POST", "/gw/srv/mcp", {{200, "{}", std::chrono::minutes(2)}});
  InstallRealAgent(box, gateway.URL() + "/gw", serve);
  const std::uint16_t port = desktop_test::FreePort();
  fs::create_directories(box.root / ".quorix");
  std::ofstream(box.root / ".quorix" / "settings.yaml") << "proxy_port: " << port << "\n";
  std::ofstream(box.root / ".quorix" / "credentials")
      << "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: ann@example.com\n"
         "user_id: u1\norg_id: org-1\norg_name: Org One\n";
  return port;
}

// Quitting hides the window at once and lets the proxy end by itself: with a call in flight to a
// gateway that never answers, `serve` holds on to it for its own drain time, which the program
// waits out. Only a proxy that truly ignores the signal is killed, and the log says which it was.
TEST(DesktopWindow, QuittingHidesTheWindowAtOnceAndWaitsForTheProxy) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string serve;         // a shell line run in place of the real `serve`, when given
    std::vector<int> signals;  // the first one quits
    std::string ended;         // the supervisor's last word on the child, after "[proxy] pid=<pid>"
  };
  const Case cases[] = {
      {"a call in flight", "", {SIGTERM}, " exited cleanly\n"},
      {"quit twice", "", {SIGTERM, SIGHUP}, " exited cleanly\n"},
      {"a proxy that ignores the signal", "trap '' TERM; exec sleep 120", {SIGTERM},
       " ignored SIGTERM after 6s; sending SIGKILL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    XDisplay x;
    ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
    brisel::fakes::FakePlatform gateway;
    const std::uint16_t port = SignedInWithHeldGateway(box, gateway, c.serve);
    Process app(g_desktop, box);
    Window w = 0;
    ASSERT_TRUE(WaitFor([&] { return (w = x.FindWindow("Brisel")) != 0 && x.MapState(w) == IsViewable; }, 60))
        << app.Stderr();
    std::string pid;
    ASSERT_TRUE(WaitFor([&] { return !(pid = StartedPid(app.Stderr())).empty(); }, 60)) << app.Stderr();
    int call = -1;
    if (c.serve.empty()) {
      ASSERT_TRUE(WaitFor([&] { return (call = CallThroughProxy(port)) >= 0; }, 30)) << app.Stderr();
      ASSERT_TRUE(WaitFor([&] { return gateway.Calls("POST", "/gw/srv/mcp") == 1; }, 30)) << app.Stderr();
    } else {
      // Until the shell has set its trap, the signal would still end it.
      const fs::path exe = "/proc/" + pid + "/exe";
      ASSERT_TRUE(WaitFor([&] { return fs::read_symlink(exe).filename() == "sleep"; }, 10));
    }

    const auto quit = std::chrono::steady_clock::now();
    app.Signal(c.signals.front());
    EXPECT_TRUE(WaitFor([&] { return x.MapState(w) != IsViewable; }, 10));
    const auto hidden = std::chrono::steady_clock::now() - quit;
    EXPECT_LT(hidden, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(hidden).count() << " ms";
    for (std::size_t i = 1; i < c.signals.size(); ++i) app.Signal(c.signals[i]);
    const std::chrono::duration<double> left = 8s - (std::chrono::steady_clock::now() - quit);
    EXPECT_EQ(app.WaitExit(left.count()), 128 + c.signals.front()) << app.Stderr();
    const std::string err = app.Stderr();
    EXPECT_NE(err.find("[proxy] pid=" + pid + c.ended), std::string::npos) << err;
    if (c.serve.empty()) {
      EXPECT_EQ(err.find("SIGKILL"), std::string::npos) << err;
    }
    EXPECT_TRUE(Gone(std::stoi(pid)));
    if (call >= 0) close(call);
  }
}

// The process listening on a loopback port, by lsof; "" when none.
std::string Listener(std::uint16_t port) {
  FILE* lsof = popen(("lsof -nP -iTCP:" + std::to_string(port) + " -sTCP:LISTEN -t 2>/dev/null").c_str(), "r");
  if (lsof == nullptr) return "";
  char line[32] = {};
  std::string pid = fgets(line, sizeof line, lsof) != nullptr ? line : "";
  pclose(lsof);
  if (!pid.empty() && pid.back() == '\n') pid.pop_back();
  return pid;
}

// A launch made while a copy quits (a call in flight holds its proxy for a few seconds) is not
// handed to that copy, which would only ignore it: it opens a window of its own once the copy has
// gone, and its own proxy takes the port.
TEST(DesktopWindow, ALaunchWhileACopyQuitsOpensItsOwnWindowOnceThatCopyHasGone) {
  using namespace std::chrono_literals;
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  brisel::fakes::FakePlatform gateway;
  const std::uint16_t port = SignedInWithHeldGateway(box, gateway);
  Process first(g_desktop, box);
  Window w = 0;
  ASSERT_TRUE(WaitFor([&] { return (w = x.FindWindow("Brisel")) != 0 && x.MapState(w) == IsViewable; }, 60))
      << first.Stderr();
  std::string first_proxy;
  ASSERT_TRUE(WaitFor([&] { return !(first_proxy = StartedPid(first.Stderr())).empty(); }, 60)) << first.Stderr();
  int call = -1;
  ASSERT_TRUE(WaitFor([&] { return (call = CallThroughProxy(port)) >= 0; }, 30)) << first.Stderr();
  ASSERT_TRUE(WaitFor([&] { return gateway.Calls("POST", "/gw/srv/mcp") == 1; }, 30)) << first.Stderr();

  first.Signal(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return x.MapState(w) != IsViewable; }, 5));
  std::this_thread::sleep_for(500ms);
  Process second(g_desktop, box);
  EXPECT_EQ(first.WaitExit(10), 128 + SIGTERM) << first.Stderr();
  EXPECT_TRUE(Gone(std::stoi(first_proxy)));

  EXPECT_TRUE(WaitFor([&] { return x.Mapped("Brisel"); }, 5)) << "no window in 5 s after the first copy ended\n"
                                                              << second.Stderr();
  std::string second_proxy;
  EXPECT_TRUE(WaitFor([&] { return !(second_proxy = StartedPid(second.Stderr())).empty(); }, 10)) << second.Stderr();
  EXPECT_TRUE(WaitFor([&] { return !second_proxy.empty() && Listener(port) == second_proxy; }, 10))
      << "port " << port << " is held by " << Listener(port) << ", not the second copy's proxy " << second_proxy
      << "\n" << second.Stderr();
  EXPECT_TRUE(second.Alive()) << second.Stderr();
  EXPECT_EQ(second.Stderr().find("not our sidecar"), std::string::npos) << second.Stderr();
  if (call >= 0) close(call);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <brisel_desktop> <brisel_desktop_probe>\n", argv[0]);
    return 2;
  }
  g_desktop = argv[1];
  g_probe = argv[2];
  return RUN_ALL_TESTS();
}
