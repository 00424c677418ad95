#include "apps/desktop/backend/lib.hpp"

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/shell/plugin.hpp"
#include "apps/desktop/shell/spawn.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace brisel::desktop {

namespace {

using nlohmann::json;
using shell::CommandReply;

std::string ArgumentError(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace

std::optional<std::string> setup_app(shell::AppHandle& app, std::shared_ptr<Backend> backend) {
  shell::DirResult dir = app.DataDir();
  if (!dir.ok()) return dir.error;
  AppSettings settings = load_settings(dir.path);
  apply_gateway_override(settings, std::getenv("BRISEL_GATEWAY_URL"));

  auto proxy = std::make_shared<ProxySlot>();
  auto state = std::make_shared<AppState>(AppState{
      std::make_shared<shell::Guarded<std::optional<ScanResult>>>(),
      std::make_shared<shell::Guarded<AppSettings>>(std::move(settings)),
      proxy,
  });
  app.State().Manage<AppState>(state);
  app.State().Manage<Backend>(backend);

  if (backend->tray) {
    if (std::optional<std::string> error = backend->tray->Setup(app)) return error;
  }
  if (backend->start_scheduler) backend->start_scheduler(app);
  if (backend->proxy) {
    if (std::optional<std::string> error = backend->proxy->Start(*proxy)) {
      std::fprintf(stderr, "[proxy] failed to start: %s\n", error->c_str());
    }
  }
  return std::nullopt;
}

bool handle_window_event(shell::AppHandle& app, const std::string& label, shell::WindowEvent event) {
  if (event != shell::WindowEvent::CloseRequested) return false;
  // Closing only hides: the page and its state stay loaded for the tray to show again.
  app.HideWindow(label);
  return true;
}

void handle_run_event(shell::AppHandle& app, shell::RunEvent) {
  std::shared_ptr<AppState> state = app.State().Find<AppState>();
  if (state == nullptr) return;
  std::shared_ptr<Backend> backend = app.State().Find<Backend>();
  if (backend != nullptr && backend->proxy) backend->proxy->Stop(*state->proxy_handle);
}

std::optional<CommandReply> dispatch_command(shell::AppHandle& app, const std::string& name, const json& args) {
  if (name != "get_latest_scan" && name != "get_settings" && name != "save_settings") return std::nullopt;

  std::shared_ptr<AppState> state = app.State().Find<AppState>();
  if (state == nullptr) return CommandReply::Error("state not managed for field `state` on command `" + name + "`");

  if (name == "get_latest_scan") {
    std::optional<std::optional<ScanResult>> scan = state->last_scan->Read();
    if (!scan || !*scan) return CommandReply::Value("null");
    return CommandReply::Value(WriteRecord(**scan));
  }
  if (name == "get_settings") {
    std::optional<AppSettings> settings = state->app_settings->Read();
    return CommandReply::Value(SettingsCompactJson(settings.value_or(AppSettings{})));
  }
  // save_settings
  if (!args.is_object() || !args.contains("newSettings")) {
    return CommandReply::Error(
        ArgumentError(name, "newSettings", "command " + name + " missing required key newSettings"));
  }
  SettingsOrError parsed = AppSettingsFromJson(args.at("newSettings"));
  if (const std::string* error = std::get_if<std::string>(&parsed)) {
    return CommandReply::Error(ArgumentError(name, "newSettings", *error));
  }
  const AppSettings& fresh = std::get<AppSettings>(parsed);
  shell::DirResult dir = app.DataDir();
  if (!dir.ok()) return CommandReply::Error(dir.error);
  if (std::string error = save_settings(dir.path, fresh); !error.empty()) return CommandReply::Error(error);
  state->app_settings->Update([&](AppSettings& held) { held = fresh; });
  return CommandReply::Value("null");
}

AppContext build_context_on_startup_thread(const std::function<AppContext()>& build) {
  struct Job {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
    std::string failure;
  } job{&build, std::nullopt, ""};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          j->result = (*j->build)();
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

Services real_services() {
  Services s;
  s.runner = real_process_runner();
  s.spawner = real_child_spawner();
  s.clock = real_clock();
  s.agent = real_agent_locator(shell::StartupExecutable());
  return s;
}

int run(const shell::AssetTable& page) {
  shell::StartupExecutable();  // recorded before anything can replace the file
  auto backend = std::make_shared<Backend>();
  backend->services = real_services();
  PageAssets assets{&page};
  AppContext context = build_context_on_startup_thread([&] { return app_context(assets); });
  shell::Hooks hooks;
  hooks.setup = [backend](shell::AppHandle& app) { return setup_app(app, backend); };
  hooks.window_event = handle_window_event;
  hooks.command = dispatch_command;
  hooks.run_event = handle_run_event;
  // In the order the framework registers them: shell, updater, process, clipboard, notification.
  auto plugins = std::make_shared<shell::PluginRegistry>();
  for (shell::Plugin p : {shell::AppPlugin(), shell::EventPlugin(), shell::WindowPlugin(), shell::ShellPlugin(),
                          shell::ProcessPlugin(), shell::ClipboardPlugin(), shell::NotificationPlugin()}) {
    plugins->Add(std::move(p));
  }
  hooks.plugins = plugins;
  return shell::RunApp(ShellConfigFrom(context), std::move(hooks));
}

}  // namespace brisel::desktop
