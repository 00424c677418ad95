#pragma once
// Start-up of the desktop program, its shared state, and its window, run and command hooks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "apps/desktop/backend/app_context.hpp"
#include "apps/desktop/backend/settings.hpp"
#include "apps/desktop/shell/app.hpp"
#include "apps/desktop/shell/guarded.hpp"

namespace brisel::desktop {

// The latest scan as the page receives it. The typed scan records come with the agent bridge.
struct ScanResult {
  nlohmann::json body;
};

// The agent's long-running proxy child; supervision comes with the proxy supervisor.
struct ProxyHandle {
  std::optional<pid_t> child;
};

struct AppState {
  std::shared_ptr<shell::Guarded<std::optional<ScanResult>>> last_scan;
  std::shared_ptr<shell::Guarded<AppSettings>> app_settings;
  std::shared_ptr<shell::Guarded<ProxyHandle>> proxy_handle;
};

// The pieces of start-up that later parts of the backend fill in. Each may be left empty.
struct StartupSeams {
  // A returned text fails the start-up; the scheduler and the proxy are then never started.
  std::function<std::optional<std::string>(shell::AppHandle&)> setup_tray;
  std::function<void(shell::AppHandle&)> start_scheduler;
  // A returned text is reported as "[proxy] failed to start: ..." and start-up goes on.
  std::function<std::optional<std::string>(const std::shared_ptr<shell::Guarded<ProxyHandle>>&)> start_proxy;
  std::function<void(const std::shared_ptr<shell::Guarded<ProxyHandle>>&)> stop_proxy;
};

StartupSeams& startup_seams();

std::optional<std::string> setup_app(shell::AppHandle& app);
bool handle_window_event(shell::AppHandle& app, const std::string& label, shell::WindowEvent event);
void handle_run_event(shell::AppHandle& app, shell::RunEvent event);
std::optional<shell::CommandReply> dispatch_command(shell::AppHandle& app, const std::string& name,
                                                    const nlohmann::json& args);

// Runs build on a thread with an 8 MiB stack and waits for it. A failure of build writes one line
// to standard error and ends the process with status 101.
AppContext build_context_on_startup_thread(const std::function<AppContext()>& build);

// The program's entry: returns the exit status.
int run(const shell::AssetTable& page);

}  // namespace brisel::desktop
