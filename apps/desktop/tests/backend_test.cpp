#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apps/desktop/backend/app_context.hpp"
#include "apps/desktop/backend/lib.hpp"
#include "apps/desktop/shell/updater/minisign.hpp"

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The application handle without a display: records window actions and events.
class FakeApp : public shell::AppHandle {
 public:
  explicit FakeApp(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  void Emit(const std::string& event, const std::string& payload) override { events.push_back(event + " " + payload); }
  bool HasWindow(const std::string& label) override { return label == "main"; }
  void ShowWindow(const std::string& label) override { actions.push_back("show " + label); }
  void HideWindow(const std::string& label) override { actions.push_back("hide " + label); }
  void FocusWindow(const std::string& label) override { actions.push_back("focus " + label); }
  void UnminimizeWindow(const std::string& label) override { actions.push_back("unminimize " + label); }
  bool IsWindowVisible(const std::string&) override { return true; }
  bool IsWindowFocused(const std::string&) override { return false; }
  std::string OpenUrl(const std::string&) override { return ""; }
  void Exit(int) override {}
  void Restart() override {}
  shell::DirResult DataDir() override {
    if (data_dir_.empty()) return {"", "no data folder"};
    return {data_dir_, ""};
  }
  shell::ManagedState& State() override { return state_; }

  std::vector<std::string> events, actions;

 private:
  std::string data_dir_;
  shell::ManagedState state_;
};

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-backend-XXXXXX";
    root_ = mkdtemp(tmpl);
    unsetenv("BRISEL_GATEWAY_URL");
    startup_seams() = StartupSeams{};
  }
  void TearDown() override {
    fs::remove_all(root_);
    unsetenv("BRISEL_GATEWAY_URL");
    startup_seams() = StartupSeams{};
  }
  std::string Dir() const { return (root_ / "app.brisel.desktop").string(); }
  shell::CommandReply Call(FakeApp& app, const std::string& name, const json& args = json::object()) {
    std::optional<shell::CommandReply> r = dispatch_command(app, name, args);
    EXPECT_TRUE(r.has_value()) << name;
    return r.value_or(shell::CommandReply::Error("not handled"));
  }
  fs::path root_;
};

TEST_F(Backend, StartsWithDefaultsAndCreatesNoFile) {
  FakeApp app(Dir());
  ASSERT_EQ(setup_app(app), std::nullopt);
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{}));
  EXPECT_EQ(Call(app, "get_latest_scan").value_json, "null");
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(Backend, EnvironmentGatewayOverridesTheFileInMemoryOnly) {
  fs::create_directories(Dir());
  const std::string file = R"({"gateway_url":"https://file","notifications_enabled":true,"start_on_login":false})";
  std::ofstream(Dir() + "/settings.json") << file;
  setenv("BRISEL_GATEWAY_URL", "https://env", 1);
  FakeApp app(Dir());
  ASSERT_EQ(setup_app(app), std::nullopt);
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{"https://env", true, false}));
  std::ifstream in(Dir() + "/settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);

  setenv("BRISEL_GATEWAY_URL", "", 1);
  FakeApp second(Dir());
  ASSERT_EQ(setup_app(second), std::nullopt);
  EXPECT_EQ(Call(second, "get_settings").value_json, SettingsCompactJson(AppSettings{"https://file", true, false}));
}

TEST_F(Backend, SetupFailsWithoutADataFolder) {
  FakeApp app("");
  EXPECT_EQ(setup_app(app), "no data folder");
}

TEST_F(Backend, SetupRunsTheSeamsInOrderAndATrayFailureStopsTheRest) {
  std::vector<std::string> order;
  startup_seams().setup_tray = [&](shell::AppHandle&) -> std::optional<std::string> {
    order.push_back("tray");
    return std::nullopt;
  };
  startup_seams().start_scheduler = [&](shell::AppHandle&) { order.push_back("scheduler"); };
  startup_seams().start_proxy = [&](const auto&) -> std::optional<std::string> {
    order.push_back("proxy");
    return "quorix not found";
  };
  FakeApp app(Dir());
  testing::internal::CaptureStderr();
  EXPECT_EQ(setup_app(app), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[proxy] failed to start: quorix not found\n");
  EXPECT_EQ(order, (std::vector<std::string>{"tray", "scheduler", "proxy"}));

  order.clear();
  startup_seams().setup_tray = [&](shell::AppHandle&) -> std::optional<std::string> { return "no tray"; };
  FakeApp failing(Dir());
  EXPECT_EQ(setup_app(failing), "no tray");
  EXPECT_TRUE(order.empty());
}

TEST_F(Backend, SaveSettingsWritesTheFileThenMemory) {
  FakeApp app(Dir());
  setenv("BRISEL_GATEWAY_URL", "https://env", 1);
  ASSERT_EQ(setup_app(app), std::nullopt);
  json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", true}, {"start_on_login", true}};
  shell::CommandReply r = Call(app, "save_settings", {{"newSettings", fresh}, {"extra", 1}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value_json, "null");
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{"https://saved", true, true}));
  EXPECT_EQ(load_settings(Dir()), (AppSettings{"https://saved", true, true}));
}

TEST_F(Backend, SaveSettingsArgumentErrorsChangeNothing) {
  FakeApp app(Dir());
  ASSERT_EQ(setup_app(app), std::nullopt);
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

TEST_F(Backend, SaveSettingsFailureLeavesMemoryAsItWas) {
  fs::create_directories(Dir() + "/settings.json");
  FakeApp app(Dir());
  ASSERT_EQ(setup_app(app), std::nullopt);
  json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", true}, {"start_on_login", true}};
  shell::CommandReply r = Call(app, "save_settings", {{"newSettings", fresh}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Is a directory (os error 21)");
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{}));
}

TEST_F(Backend, PoisonedLocksFallBackInsteadOfFailing) {
  FakeApp app(Dir());
  ASSERT_EQ(setup_app(app), std::nullopt);
  auto state = app.State().Find<AppState>();
  ASSERT_NE(state, nullptr);
  state->last_scan->Update([](auto& scan) { scan = ScanResult{json{{"hostname", "h"}}}; });
  EXPECT_EQ(Call(app, "get_latest_scan").value_json, R"({"hostname":"h"})");

  auto poison = [](auto& guarded) {
    EXPECT_THROW(guarded.Update([](auto&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  };
  poison(*state->last_scan);
  poison(*state->app_settings);
  EXPECT_EQ(Call(app, "get_latest_scan").value_json, "null");
  EXPECT_EQ(Call(app, "get_settings").value_json, SettingsCompactJson(AppSettings{}));

  json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", true}, {"start_on_login", true}};
  shell::CommandReply r = Call(app, "save_settings", {{"newSettings", fresh}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(load_settings(Dir()).gateway_url, "https://saved");
}

TEST_F(Backend, UnknownNamesAreNotHandled) {
  FakeApp app(Dir());
  ASSERT_EQ(setup_app(app), std::nullopt);
  for (const char* name : {"Get_settings", "get_settings ", "run_audit_now", "plugin:app|version", ""}) {
    EXPECT_EQ(dispatch_command(app, name, json::object()), std::nullopt) << name;
  }
}

TEST_F(Backend, CommandsBeforeSetupReportTheMissingState) {
  FakeApp app(Dir());
  shell::CommandReply r = Call(app, "get_settings");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "state not managed for field `state` on command `get_settings`");
}

TEST_F(Backend, CloseRequestHidesAndPrevents) {
  FakeApp app(Dir());
  EXPECT_TRUE(handle_window_event(app, "main", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(handle_window_event(app, "main", shell::WindowEvent::Focused));
  EXPECT_EQ(app.actions, std::vector<std::string>{"hide main"});
}

TEST_F(Backend, ExitEventsStopTheProxyOnlyWhenTheStateExists) {
  int stops = 0;
  startup_seams().stop_proxy = [&](const auto&) { ++stops; };
  FakeApp before(Dir());
  handle_run_event(before, shell::RunEvent::ExitRequested);
  EXPECT_EQ(stops, 0);

  FakeApp app(Dir());
  ASSERT_EQ(setup_app(app), std::nullopt);
  handle_run_event(app, shell::RunEvent::ExitRequested);
  handle_run_event(app, shell::RunEvent::Exit);
  EXPECT_EQ(stops, 2);
}

TEST(StartupThread, BuildsTheContextOnAnEightMebibyteStack) {
  size_t stack = 0;
  AppContext ctx = build_context_on_startup_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return app_context(PageAssets{});
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ctx.config.identifier, kIdentifier);
}

TEST(StartupThreadDeathTest, AFailedContextEndsWithStatus101) {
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
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.config.plugins["shell"]["open"], true);
  std::string pubkey = ctx.config.plugins["updater"]["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  std::string key_error;
  EXPECT_TRUE(updater::ParsePublicKey(pubkey, &key_error)) << key_error;
  std::string endpoint = ctx.config.plugins["updater"]["endpoints"][0];
  std::string filled = FillUpdateEndpoint(endpoint, "0.4.7", "linux", "x86_64");
  EXPECT_EQ(filled.substr(filled.size() - 20), "/linux/x86_64/v0.4.7");
  EXPECT_EQ(ctx.config.dev_url.port, 1420);
  EXPECT_EQ(ShellConfigFrom(ctx).dev_url, "http://localhost:1420/");
}

TEST(PackagedContext, VersionAndAddressParsing) {
  EXPECT_NO_THROW(ParseSemVer("1.2.3-rc.1+build.5"));
  for (const char* bad : {"0.4", "0.4.7.1", "01.2.3", "a.b.c", "1.2.3-", ""}) {
    EXPECT_THROW(ParseSemVer(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(ParseUrl("localhost:1420"), std::invalid_argument);
  EXPECT_THROW(ParseUrl("http://:1420/"), std::invalid_argument);
  EXPECT_EQ(FillUpdateEndpoint("/%7B%7Btarget%7D%7D/{{arch}}", "1", "linux", "x86_64"), "/linux/x86_64");
}

}  // namespace
}  // namespace brisel::desktop
