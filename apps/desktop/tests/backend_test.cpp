/*
 * Tests the desktop backend without a display or a real agent process: fake application handles,
 * trays, proxies and runners stand in for the outside. A test fills the shared Backend with its
 * fakes, runs setup_app on a FakeApp, then sends named commands with JSON arguments through
 * dispatch_command and compares the JSON or error text that comes back. The effects are then read
 * from what the fakes recorded, from the managed state and from the settings file. Fakes that
 * setup itself uses must be in the Backend before Setup runs. The last tests need none of this and
 * check the startup thread, the packaged configuration and the parsers directly.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/desktop/backend/app_context.hpp"
#include "apps/desktop/backend/lib.hpp"
#include "apps/desktop/shell/updater/minisign.hpp"
#include "apps/desktop/tests/fakes/fakes.hpp"

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The application handle without a display: records window actions and events.
class FakeApp : public shell::AppHandle {
 public:
  explicit FakeApp(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  // Event and payload are joined by one space, so a test compares a whole emission as a single
  // string.
  void Emit(const std::string& event, const std::string& payload) override { events.push_back(event + " " + payload); }
  bool HasWindow(const std::string& label) override { return label == "main"; }
  void ShowWindow(const std::string& label) override { actions.push_back("show " + label); }
  void HideWindow(const std::string& label) override { actions.push_back("hide " + label); }
  void FocusWindow(const std::string& label) override { actions.push_back("focus " + label); }
  void UnminimizeWindow(const std::string& label) override { actions.push_back("unminimize " + label); }
  // The window always reports itself visible but not focused, whatever show, hide or focus calls
  // were recorded before.
  bool IsWindowVisible(const std::string&) override { return true; }
  bool IsWindowFocused(const std::string&) override { return false; }
  void NavigatePage(const std::string& label, const std::string& path) override {
    actions.push_back("navigate " + label + " " + path);
  }
  std::string OpenUrl(const std::string&) override { return ""; }
  void Exit(int) override {}
  void Restart() override {}
  // An empty folder given to the constructor selects the failure result; that is how a test makes
  // setup fail.
  shell::DirResult DataDir() override {
    if (data_dir_.empty()) return {"", "no data folder"};
    return {data_dir_, ""};
  }
  // Each FakeApp owns its state, so a new one starts with nothing managed even when it shares a
  // Backend with an earlier one.
  shell::ManagedState& State() override { return state_; }

  std::vector<std::string> events, actions;

 private:
  std::string data_dir_;
  shell::ManagedState state_;
};

// Base fixture: a fresh temporary root and a fresh Backend for each test, with the gateway
// variable cleared on both sides because the environment belongs to the whole process and would
// leak into later tests.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/brisel-backend-XXXXXX";
    root_ = mkdtemp(tmpl);
    unsetenv("BRISEL_GATEWAY_URL");
    backend_ = std::make_shared<Backend>();
  }
  void TearDown() override {
    fs::remove_all(root_);
    unsetenv("BRISEL_GATEWAY_URL");
  }
  // Passes the Backend as it stands at this moment; a tray, proxy or scheduler that setup should
  // start has to be assigned before the call.
  std::optional<std::string> Setup(FakeApp& app) { return setup_app(app, backend_); }
  // Names a folder below the root that nothing has created yet, so a test can tell from its
  // existence whether the backend wrote anything.
  std::string Dir() const { return (root_ / "app.brisel.desktop").string(); }
  // Sends a command that must be known. An empty optional means no handler took the name: that
  // fails the test, and the error reply put in its place lets the test body go on without reading
  // an empty optional.
  shell::CommandReply Call(FakeApp& app, const std::string& name, const json& args = json::object()) {
    std::optional<shell::CommandReply> r = dispatch_command(app, name, args);
    EXPECT_TRUE(r.has_value()) << name;
    return r.value_or(shell::CommandReply::Error("not handled"));
  }
  fs::path root_;
  std::shared_ptr<Backend> backend_;
};

// Start and stop counted; the other two are not used here.
class CountingProxy : public ProxyControl {
 public:
  std::optional<std::string> Start(ProxySlot&) override {
    // The call is noted before the preset result is returned, so a failing start still shows in
    // the order.
    order->push_back("proxy");
    return start_error;
  }
  void Stop(ProxySlot&) override { ++stops; }
  ProxySettingsResult GetSettings() override { return ProxySettings{}; }
  std::optional<std::string> SetProxyPort(std::uint16_t) override { return std::nullopt; }
  // Not owned. The test must point it at its own vector before Setup, since Start writes through
  // it unchecked; Stop does not use it.
  std::vector<std::string>* order = nullptr;
  std::optional<std::string> start_error;
  int stops = 0;
};

// Notes its setup in the list shared with CountingProxy, which makes the relative order of the
// modules visible. With error set, Setup still adds its entry and then fails.
class OrderTray : public TrayControl {
 public:
  std::optional<std::string> Setup(shell::AppHandle&) override {
    order->push_back("tray");
    return error;
  }
  void UpdateStatus(shell::AppHandle&, const ScanSummary&) override {}
  void SetUpdateLabel(shell::AppHandle&, const std::optional<std::string>&) override {}
  std::vector<std::string>* order = nullptr;
  std::optional<std::string> error;
};

// A missing settings file yields the defaults, and neither setup nor the two reading commands may
// create the data folder as a side effect.
TEST_F(Desktop, StartsWithDefaultsAndCreatesNoFile) {
  FakeApp app(Dir());
  ASSERT_EQ(Setup(app), std::nullopt);
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{}));
  EXPECT_EQ(Call(app, "get_latest_scan").value_json, "null");
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(Desktop, EnvironmentGatewayOverridesTheFileInMemoryOnly) {
  fs::create_directories(Dir());
  // Kept as the exact text so that the comparison below notices even a rewrite that only changes
  // the formatting.
  const std::string file = R"({"gateway_url":"https://file","notifications_enabled":true,"start_on_login":false})";
  std::ofstream(Dir() + "/settings.json") << file;
  setenv("BRISEL_GATEWAY_URL", "https://env", 1);
  FakeApp app(Dir());
  ASSERT_EQ(Setup(app), std::nullopt);
  // Only the gateway comes from the environment; the two flags keep the file's values, true and
  // false.
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{"https://env", true, false}));
  std::ifstream in(Dir() + "/settings.json");
  std::ostringstream held;
  held << in.rdbuf();
  EXPECT_EQ(held.str(), file);

  setenv("BRISEL_GATEWAY_URL", "", 1);
  // The second handle loads from disk again and must see the file's own gateway, which it could
  // not if the first setup had saved the override.
  FakeApp second(Dir());
  ASSERT_EQ(Setup(second), std::nullopt);
  EXPECT_EQ(Call(second, "get_settings").value_json, SettingsCompactJson(AppSettings{"https://file", true, false}));
}

TEST_F(Desktop, SetupFailsWithoutADataFolder) {
  FakeApp app("");
  EXPECT_EQ(Setup(app), "no data folder");
}

// The two failures are treated differently: a proxy that cannot start is logged and setup still
// succeeds, while a tray error becomes setup's result, with neither the scheduler nor the proxy
// started.
TEST_F(Desktop, SetupRunsTheModulesInOrderAndATrayFailureStopsTheRest) {
  std::vector<std::string> order;
  auto tray = std::make_shared<OrderTray>();
  tray->order = &order;
  auto proxy = std::make_shared<CountingProxy>();
  proxy->order = &order;
  proxy->start_error = "quorix not found";
  backend_->tray = tray;
  backend_->proxy = proxy;
  backend_->start_scheduler = [&](shell::AppHandle&) { order.push_back("scheduler"); };
  FakeApp app(Dir());
  // The capture encloses Setup alone, because the whole of the standard error text is compared,
  // line break included.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Setup(app), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[proxy] failed to start: quorix not found\n");
  EXPECT_EQ(order, (std::vector<std::string>{"tray", "scheduler", "proxy"}));

  // Emptied so that the second comparison sees the failing run by itself; the proxy's preset start
  // error plays no part there, as the proxy is not reached.
  order.clear();
  tray->error = "no tray";
  FakeApp failing(Dir());
  EXPECT_EQ(Setup(failing), "no tray");
  EXPECT_EQ(order, std::vector<std::string>{"tray"});
}

TEST_F(Desktop, SaveSettingsWritesTheFileThenMemory) {
  FakeApp app(Dir());
  // Memory starts with the environment's gateway, so the saved value showing up afterwards proves
  // that a save replaces the override too.
  setenv("BRISEL_GATEWAY_URL", "https://env", 1);
  ASSERT_EQ(Setup(app), std::nullopt);
  json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", true}, {"start_on_login", true}};
  // The surplus key extra must be ignored and not rejected.
  shell::CommandReply r = Call(app, "save_settings", {{"newSettings", fresh}, {"extra", 1}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value_json, "null");
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{"https://saved", true, true}));
  // Reads the file back while the variable is still set, so load_settings is expected to return
  // what is on disk without applying the override.
  EXPECT_EQ(load_settings(Dir()), (AppSettings{"https://saved", true, true}));
}

// Covers an absent argument, an absent field and a field of the wrong type; the integer 1 is not
// accepted as true. The arguments have to be decoded in full before anything is written, hence no
// data folder and unchanged defaults at the end.
TEST_F(Desktop, SaveSettingsArgumentErrorsChangeNothing) {
  FakeApp app(Dir());
  ASSERT_EQ(Setup(app), std::nullopt);
  struct Case {
    json args;
    const char* error;
  };
  const Case cases[] = {
      {json::object(), "invalid args `newSettings` for command `save_settings`: command save_settings missing required "
                       "key newSettings"},
      {{{"newSettings", {{"gateway_url", "x"}, {"notifications_enabled", true}}}},
       "invalid args `newSettings` for command `save_settings`: missing field `start_on_login`"},
      {{{"newSettings", {{"gateway_url", "x"}, {"notifications_enabled", 1}, {"start_on_login", true}}}},
       "invalid args `newSettings` for command `save_settings`: invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    shell::CommandReply r = Call(app, "save_settings", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{}));
}

TEST_F(Desktop, SaveSettingsFailureLeavesMemoryAsItWas) {
  // A directory in the place of the settings file makes the write fail with EISDIR, number 21 on
  // Linux. Setup has to cope with the same obstacle and start with the defaults.
  fs::create_directories(Dir() + "/settings.json");
  FakeApp app(Dir());
  ASSERT_EQ(Setup(app), std::nullopt);
  json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", true}, {"start_on_login", true}};
  shell::CommandReply r = Call(app, "save_settings", {{"newSettings", fresh}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Is a directory (os error 21)");
  // Had memory been changed before the file was written, the failed save would leave the new
  // gateway here.
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{}));
}

TEST_F(Desktop, PoisonedLocksFallBackInsteadOfFailing) {
  FakeApp app(Dir());
  ASSERT_EQ(Setup(app), std::nullopt);
  // Fetches the state object the command handlers work on, so that the test can change and poison
  // it behind their backs.
  auto state = app.State().Find<AppState>();
  ASSERT_NE(state, nullptr);
  // A scan is stored first, otherwise the null expected after the poisoning could not be told from
  // a scan that was never there.
  state->last_scan->Update([](auto& scan) {
    scan = ScanResult{};
    scan->hostname = "h";
  });
  EXPECT_EQ(Call(app, "get_latest_scan").value_json,
            R"({"timestamp":"","hostname":"h","clients":[],"extensions":[],"summary":{"total_clients":0,)"
            R"("configured_count":0,"total_servers":0,"approved_servers":0,"unknown_servers":0,"total_plugins":0,)"
            R"("total_skills":0}})");

  // An exception leaving the Update callback poisons the guarded value, and Update passes the
  // exception on. The lambda is generic because the scan and the settings are guarded as different
  // types.
  auto poison = [](auto& guarded) {
    EXPECT_THROW(guarded.Update([](auto&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  };
  poison(*state->last_scan);
  poison(*state->app_settings);
  // A poisoned value reads as its fallback, null for the scan and the defaults for the settings,
  // instead of turning into an error reply.
  EXPECT_EQ(Call(app, "get_latest_scan").value_json, "null");
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{}));

  json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", true}, {"start_on_login", true}};
  shell::CommandReply r = Call(app, "save_settings", {{"newSettings", fresh}});
  // Saving must still report success and reach the disk although the settings in memory are
  // poisoned.
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(load_settings(Dir()).gateway_url, "https://saved");
}

// Names match exactly: a capital letter, a trailing space or a line break is enough to miss. The
// test calls dispatch_command directly because Call counts an unhandled name as a failure.
TEST_F(Desktop, UnknownNamesAreNotHandled) {
  FakeApp app(Dir());
  ASSERT_EQ(Setup(app), std::nullopt);
  for (const char* name : {"Get_settings", "get_settings ", "Run_audit_now", "run_audit_now\n", "plugin:app|version", ""}) {
    EXPECT_EQ(dispatch_command(app, name, json::object()), std::nullopt) << name;
  }
}

// The name is known, so there is a reply, but without Setup the state it needs is absent and the
// reply is an error instead of an empty optional.
TEST_F(Desktop, CommandsBeforeSetupReportTheMissingState) {
  FakeApp app(Dir());
  shell::CommandReply r = Call(app, "get_settings");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "state not managed for field `state` on command `get_settings`");
}

// The return value tells the shell whether to prevent the default action: true for the close
// request, which hides the window instead, and false for a focus event, which adds no action.
TEST_F(Desktop, CloseRequestHidesAndPrevents) {
  FakeApp app(Dir());
  EXPECT_TRUE(handle_window_event(app, "main", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(handle_window_event(app, "main", shell::WindowEvent::Focused));
  EXPECT_EQ(app.actions, std::vector<std::string>{"hide main"});
}

TEST_F(Desktop, ExitEventsStopTheProxyOnlyWhenTheStateExists) {
  std::vector<std::string> order;
  auto proxy = std::make_shared<CountingProxy>();
  proxy->order = &order;
  backend_->proxy = proxy;
  // This handle was never set up, so its exit event finds no state and must leave the proxy alone
  // although the Backend already holds one.
  FakeApp before(Dir());
  handle_run_event(before, shell::RunEvent::ExitRequested);
  EXPECT_EQ(proxy->stops, 0);

  FakeApp app(Dir());
  ASSERT_EQ(Setup(app), std::nullopt);
  handle_run_event(app, shell::RunEvent::ExitRequested);
  handle_run_event(app, shell::RunEvent::Exit);
  // Both exit events reach Stop, one call each, so an implementation of Stop has to accept being
  // called again after it has stopped.
  EXPECT_EQ(proxy->stops, 2);
}


// ---- the page commands against fake services ----

class ScriptedProxy : public ProxyControl {
 public:
  // Like the other methods here, it records the step before returning the preset result, so steps
  // shows the full sequence including the call that failed.
  std::optional<std::string> Start(ProxySlot&) override {
    steps.push_back("start");
    return start_error;
  }
  void Stop(ProxySlot&) override { steps.push_back("stop"); }
  ProxySettingsResult GetSettings() override {
    steps.push_back("get");
    return settings;
  }
  std::optional<std::string> SetProxyPort(std::uint16_t port) override {
    steps.push_back("set " + std::to_string(port));
    return set_error;
  }
  std::vector<std::string> steps;
  // Holds either the settings or an error text; a test assigns a string to make GetSettings fail.
  ProxySettingsResult settings = ProxySettings{7777};
  std::optional<std::string> set_error, start_error;
};

class RecordingTray : public TrayControl {
 public:
  std::optional<std::string> Setup(shell::AppHandle&) override { return std::nullopt; }
  void UpdateStatus(shell::AppHandle&, const ScanSummary& s) override {
    // Only total_servers is kept from the summary, so "status 3" means a scan that counted three
    // servers.
    seen.push_back("status " + std::to_string(s.total_servers));
  }
  void SetUpdateLabel(shell::AppHandle&, const std::optional<std::string>& v) override {
    seen.push_back("label " + v.value_or("<none>"));
  }
  std::vector<std::string> seen;
};

class Commands : public Desktop {
 protected:
  // Puts the fake services, proxy and tray into the Backend before Setup, which starts the proxy.
  // HOSTNAME is fixed because a scan made without the agent reports it.
  void SetUp() override {
    Desktop::SetUp();
    backend_->services.runner = runner_;
    backend_->services.clock = std::make_shared<fakes::FakeClock>();
    backend_->services.spawner = std::make_shared<fakes::FakeSpawner>();
    backend_->services.agent = std::make_shared<fakes::FakeLocator>("/opt/q");
    backend_->proxy = proxy_;
    backend_->tray = tray_;
    setenv("HOSTNAME", "desk", 1);
    ASSERT_EQ(Setup(app_), std::nullopt);
    // Setup has already recorded its own start; without this, each test's list of steps would
    // begin with it.
    proxy_->steps.clear();
  }
  void TearDown() override {
    unsetenv("HOSTNAME");
    Desktop::TearDown();
  }
  // Folds a reply into one string, the JSON on success or the error text behind "error: ", so a
  // single comparison checks both the outcome and the content.
  std::string Show(const std::string& name, const json& args = json::object()) {
    shell::CommandReply r = Call(app_, name, args);
    return r.ok ? r.value_json : "error: " + r.error;
  }

  // The Backend shares these objects, so a test can script answers or errors after SetUp and read
  // the recorded calls afterwards.
  std::shared_ptr<fakes::FakeRunner> runner_ = std::make_shared<fakes::FakeRunner>();
  std::shared_ptr<ScriptedProxy> proxy_ = std::make_shared<ScriptedProxy>();
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  FakeApp app_{Dir()};
};

// A port must fit 16 bits: 70000 and -1 are integers out of range and give "invalid value", while
// the string "8080" is not converted and gives "invalid type". Port 0 fits, so it passes this
// stage and is refused later by the command itself.
TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommandAndRunNothing) {
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"poll_login", json::object(),
       "invalid args `deviceCode` for command `poll_login`: command poll_login missing required key deviceCode"},
      {"poll_login", {{"deviceCode", nullptr}},
       "invalid args `deviceCode` for command `poll_login`: invalid type: null, expected a string"},
      {"configure_client", {{"client", 5}},
       "invalid args `client` for command `configure_client`: invalid type: integer `5`, expected a string"},
      {"unconfigure_client", json::object(),
       "invalid args `client` for command `unconfigure_client`: command unconfigure_client missing required key "
       "client"},
      {"reveal_in_finder", {{"path", json::array()}},
       "invalid args `path` for command `reveal_in_finder`: invalid type: sequence, expected a string"},
      {"set_proxy_port", json::object(),
       "invalid args `port` for command `set_proxy_port`: command set_proxy_port missing required key port"},
      {"set_proxy_port", {{"port", 70000}},
       "invalid args `port` for command `set_proxy_port`: invalid value: integer `70000`, expected u16"},
      {"set_proxy_port", {{"port", -1}},
       "invalid args `port` for command `set_proxy_port`: invalid value: integer `-1`, expected u16"},
      {"set_proxy_port", {{"port", "8080"}},
       "invalid args `port` for command `set_proxy_port`: invalid type: string \"8080\", expected u16"},
      {"get_usage_breakdown", {{"groupBy", 3}},
       "invalid args `groupBy` for command `get_usage_breakdown`: invalid type: integer `3`, expected a string"},
      {"set_update_available", {{"version", false}},
       "invalid args `version` for command `set_update_available`: invalid type: boolean `false`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(c.name, c.args), std::string("error: ") + c.error) << c.name;
  // Empty records in the runner, the proxy and the tray show that the arguments are checked before
  // any service is touched.
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_TRUE(proxy_->steps.empty());
  EXPECT_TRUE(tray_->seen.empty());
}

TEST_F(Commands, BridgeCommandsPassTheirArgumentsAndReplies) {
  // Answers are keyed by the arguments joined with spaces, without the program's path; the
  // runner's recorded calls do include the path.
  runner_->answers["auth poll --device-code DC --json"] = fakes::FakeRunner::Exit(0, R"({"status":"complete"})");
  runner_->answers["config cursor --install"] = fakes::FakeRunner::Exit(0, "installed \"x\"\n");
  runner_->answers["usage --json --group-by server"] = fakes::FakeRunner::Exit(0, R"({"groupBy":"server"})");
  runner_->answers["usage --json --group-by tool"] = fakes::FakeRunner::Exit(0, R"({"groupBy":"tool"})");
  runner_->answers["logout"] = fakes::FakeRunner::Exit(0, "bye\n");
  runner_->answers["servers --json"] = fakes::FakeRunner::Exit(0, R"([{"b":1,"a":{"d":2,"c":3}}])");
  EXPECT_EQ(Show("poll_login", {{"deviceCode", "DC"}, {"extra", true}}),
            R"({"status":"complete","message":"","user_email":"","user_id":"","org_id":"","org_name":""})");
  // Plain text output is returned as a JSON string, hence the escaped quotes and line break.
  EXPECT_EQ(Show("configure_client", {{"client", "cursor"}}), R"("installed \"x\"\n")");
  // A missing groupBy and an explicit null both fall back to server; the items the agent left out
  // are filled in as an empty list.
  EXPECT_EQ(Show("get_usage_breakdown"), R"({"groupBy":"server","items":[]})");
  EXPECT_EQ(Show("get_usage_breakdown", {{"groupBy", nullptr}}), R"({"groupBy":"server","items":[]})");
  EXPECT_EQ(Show("get_usage_breakdown", {{"groupBy", "tool"}}), R"({"groupBy":"tool","items":[]})");
  EXPECT_EQ(Show("logout"), "null");
  // The agent's JSON is parsed and written anew, so the object keys come out sorted, in the nested
  // object as well.
  EXPECT_EQ(Show("get_my_servers"), R"([{"a":{"c":3,"d":2},"b":1}])");
  // No answer was scripted for whoami, and the runner then reports that the program could not be
  // found.
  EXPECT_EQ(Show("check_auth"), "error: Failed to run quorix whoami: No such file or directory (os error 2)");
}

TEST_F(Commands, RunAuditNowStoresRecordsEmitsAndSetsTheTooltip) {
  // The agent's summary is taken over as it stands and not recounted: nine clients are reported
  // although the client list is absent. Absent lists become empty and absent counts become 0.
  runner_->answers["audit --json --report"] = fakes::FakeRunner::Exit(
      0, R"({"timestamp":"t","hostname":"h","summary":{"total_clients":9,"configured_count":1,"total_servers":3,)"
         R"("approved_servers":2,"unknown_servers":1}})");
  runner_->answers["stats --record"] = fakes::FakeRunner::Exit(0, "");
  const std::string body =
      R"({"timestamp":"t","hostname":"h","clients":[],"extensions":[],"summary":{"total_clients":9,)"
      R"("configured_count":1,"total_servers":3,"approved_servers":2,"unknown_servers":1,"total_plugins":0,)"
      R"("total_skills":0}})";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Show("run_audit_now"), body);
  EXPECT_EQ(Show("run_audit_now"), body);  // recorded again although nothing changed
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Show("get_latest_scan"), body);
  // Each run performs the audit first and records the statistics after it; two runs therefore give
  // four calls, in that order.
  EXPECT_EQ(runner_->calls, (std::vector<std::string>{"/opt/q audit --json --report", "/opt/q stats --record",
                                                      "/opt/q audit --json --report", "/opt/q stats --record"}));
  // The event carries the same JSON as the reply, and is sent again for an unchanged scan.
  EXPECT_EQ(app_.events, (std::vector<std::string>{"audit-update " + body, "audit-update " + body}));
  EXPECT_EQ(tray_->seen, (std::vector<std::string>{"status 3", "status 3"}));
}

// An array is valid JSON but not a scan. The parse error must end the command before the
// statistics call, the store, the event and the tray update.
TEST_F(Commands, RunAuditNowWithAnUnreadableScanChangesNothing) {
  runner_->answers["audit --json --report"] = fakes::FakeRunner::Exit(0, "[]");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Show("run_audit_now"), "error: invalid type: sequence, expected struct ScanResult at line 1 column 2");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Show("get_latest_scan"), "null");
  EXPECT_EQ(runner_->calls, std::vector<std::string>{"/opt/q audit --json --report"});
  EXPECT_TRUE(app_.events.empty());
  EXPECT_TRUE(tray_->seen.empty());
}

// An agent that cannot be run is not an error here, unlike one with unreadable output: an empty
// scan with this machine's host name is stored, emitted and shown with 0 servers.
TEST_F(Commands, RunAuditNowWithoutTheAgentStoresTheEmptyScan) {
  ::testing::internal::CaptureStderr();
  std::string reply = Show("run_audit_now");
  ::testing::internal::GetCapturedStderr();
  // The match begins at the host name, which leaves the timestamp before it unchecked.
  EXPECT_NE(reply.find(R"("hostname":"desk","clients":[],"extensions":[],"summary":{"total_clients":0,)"),
            std::string::npos)
      << reply;
  EXPECT_EQ(Show("get_latest_scan"), reply);
  EXPECT_EQ(app_.events, std::vector<std::string>{"audit-update " + reply});
  EXPECT_EQ(tray_->seen, std::vector<std::string>{"status 0"});
}

TEST_F(Commands, ProxyPortAndStatus) {
  EXPECT_EQ(Show("set_proxy_port", {{"port", 0}}), "error: port must be 1..65535, got 0");
  // Port 0 is refused before the supervisor hears of it, so the setting and the running proxy stay
  // untouched.
  EXPECT_TRUE(proxy_->steps.empty());

  EXPECT_EQ(Show("set_proxy_port", {{"port", 7777}}), "null");  // the same port restarts all the same
  EXPECT_EQ(proxy_->steps, (std::vector<std::string>{"set 7777", "stop", "start"}));

  proxy_->steps.clear();
  proxy_->start_error = "spawn quorix serve: No such file or directory (os error 2)";
  EXPECT_EQ(Show("set_proxy_port", {{"port", 8080}}), "error: spawn quorix serve: No such file or directory (os error 2)");
  // The port is stored and the old proxy stopped before the failing start, so this error does not
  // undo the change of the setting.
  EXPECT_EQ(proxy_->steps, (std::vector<std::string>{"set 8080", "stop", "start"}));

  proxy_->steps.clear();
  proxy_->set_error = "quorix settings set failed: bad port\n";
  EXPECT_EQ(Show("set_proxy_port", {{"port", 9}}), "error: quorix settings set failed: bad port\n");
  // When storing the port fails, the command ends there and the running proxy is neither stopped
  // nor restarted.
  EXPECT_EQ(proxy_->steps, std::vector<std::string>{"set 9"});

  // A port other than 7777 shows that the value comes from the supervisor; the failed read below
  // gives 7777 as the fallback and not an error.
  proxy_->settings = ProxySettings{8123};
  EXPECT_EQ(Show("proxy_status"), R"({"proxy_port":8123})");
  proxy_->settings = std::string("run quorix settings get: No such file or directory (os error 2)");
  EXPECT_EQ(Show("proxy_status"), R"({"proxy_port":7777})");
}

// An explicit null and a missing key both clear the label, and each call reaches the tray even if
// the label was already clear.
TEST_F(Commands, UpdateLabelFollowsTheVersion) {
  EXPECT_EQ(Show("set_update_available", {{"version", "1.4.0"}}), "null");
  EXPECT_EQ(Show("set_update_available", {{"version", nullptr}}), "null");
  EXPECT_EQ(Show("set_update_available"), "null");
  EXPECT_EQ(Show("set_update_available", {{"version", ""}}), "null");
  EXPECT_EQ(tray_->seen, (std::vector<std::string>{"label 1.4.0", "label <none>", "label <none>", "label "}));
}

TEST_F(Commands, WithoutASupervisorTheAgentStillHoldsThePort) {
  // Removed after Setup, yet the commands notice, because the Backend is shared and consulted when
  // a command runs. They then read and store the port by running the agent.
  backend_->proxy = nullptr;
  runner_->answers["settings get --json"] = fakes::FakeRunner::Exit(0, "{\"proxy_port\": 7001}\n");
  runner_->answers["settings set proxy-port 7002"] = fakes::FakeRunner::Exit(0, "");
  EXPECT_EQ(Show("proxy_status"), R"({"proxy_port":7001})");
  EXPECT_EQ(Show("set_proxy_port", {{"port", 7002}}), "null");
  // With no answers left the agent's settings cannot be read, and the status falls back to port
  // 7777.
  runner_->answers.clear();
  EXPECT_EQ(Show("proxy_status"), R"({"proxy_port":7777})");
}

TEST(StartupThread, BuildsTheContextOnAnEightMebibyteStack) {
  size_t stack = 0;
  // The stack is measured inside the callback because that is the code which runs on the startup
  // thread; pthread_self would name the test's own thread anywhere else.
  AppContext ctx = build_context_on_startup_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return app_context(PageAssets{});
  });
  // A lower bound of 8388608 bytes, since the system may grant more than was asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ctx.config.identifier, kIdentifier);
}

// The failure ends the process, so EXPECT_EXIT runs it in a child and matches the text against the
// child's standard error. The DeathTest suffix makes GoogleTest run this suite ahead of the
// ordinary ones.
TEST(StartupThreadDeathTest, AFailedContextEndsWithStatus101) {
  // The return type is spelled out because the body only throws and would otherwise be deduced as
  // void.
  EXPECT_EXIT(build_context_on_startup_thread([]() -> AppContext { throw std::invalid_argument("bad version"); }),
              testing::ExitedWithCode(101), "generated application context failed during creation: bad version");
}

TEST(PackagedContext, WindowIdentityAndPlugins) {
  AppContext ctx = app_context(PageAssets{});
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowSettings& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Brisel");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(720, 500));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(560, 400));
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 4u);
  EXPECT_EQ(ctx.package.version.patch, 7u);
  EXPECT_EQ(ctx.package.package_name, "brisel-desktop");
  // 4096 bytes at four per pixel make 1024 pixels.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.config.plugins["shell"]["open"], true);
  std::string pubkey = ctx.config.plugins["updater"]["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  std::string key_error;
  // The key has to parse as well as have the right length; key_error gives the reason if it does
  // not.
  EXPECT_TRUE(updater::ParsePublicKey(pubkey, &key_error)) << key_error;
  std::string endpoint = ctx.config.plugins["updater"]["endpoints"][0];
  std::string filled = FillUpdateEndpoint(endpoint, "0.4.7", "linux", "x86_64");
  // The expected ending is exactly 20 characters: 6 for the system, 7 for the architecture and 7
  // for the version, slashes included. Changing one of them means changing this number too.
  EXPECT_EQ(filled.substr(filled.size() - 20), "/linux/x86_64/v0.4.7");
  updater::UpdaterConfig updates = UpdaterConfigFrom(ctx);
  EXPECT_EQ(updates.endpoints, std::vector<std::string>{endpoint});
  EXPECT_EQ(updates.pubkey, pubkey);
  // The updater must see the same version as the package fields above, 0, 4 and 7 joined by dots.
  EXPECT_EQ(updates.current_version, "0.4.7");
  EXPECT_EQ(ctx.config.dev_url.port, 1420);
  EXPECT_EQ(ShellConfigFrom(ctx).dev_url, "http://localhost:1420/");
}

TEST(PackagedContext, VersionAndAddressParsing) {
  EXPECT_NO_THROW(ParseSemVer("1.2.3-rc.1+build.5"));
  // In turn: too few parts, too many, a leading zero, letters in place of numbers, and a hyphen
  // with no pre-release after it; the last entry has no version at all.
  for (const char* bad : {"0.4", "0.4.7.1", "01.2.3", "a.b.c", "1.2.3-", ""}) {
    EXPECT_THROW(ParseSemVer(bad), std::invalid_argument) << bad;
  }
  // The first address lacks a scheme followed by slashes, the second has a scheme and a port but
  // no host.
  EXPECT_THROW(ParseUrl("localhost:1420"), std::invalid_argument);
  EXPECT_THROW(ParseUrl("http://:1420/"), std::invalid_argument);
  // Percent-encoded braces, %7B and %7D, must be recognised as placeholders just like plain ones,
  // as an address may have been encoded on its way here. The version is unused because this
  // template has no place for it.
  EXPECT_EQ(FillUpdateEndpoint("/%7B%7Btarget%7D%7D/{{arch}}", "1", "linux", "x86_64"), "/linux/x86_64");
}

}  // namespace
}  // namespace brisel::desktop
