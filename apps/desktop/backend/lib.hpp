#pragma once
// Start-up of the desktop program, its shared state, and its window, run and command hooks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "apps/desktop/backend/app_context.hpp"
#include "apps/desktop/backend/autostart.hpp"
#include "apps/desktop/backend/records.hpp"
#include "apps/desktop/backend/scanner.hpp"
#include "apps/desktop/backend/services.hpp"
#include "apps/desktop/backend/settings.hpp"
#include "apps/desktop/shell/app.hpp"
#include "apps/desktop/shell/guarded.hpp"

namespace brisel::desktop {

// The agent's long-running proxy child: at most one.
struct ProxyHandle {
  std::unique_ptr<ChildHandle> child;
};
using ProxySlot = shell::Guarded<ProxyHandle>;

struct AppState {
  std::shared_ptr<shell::Guarded<std::optional<ScanResult>>> last_scan;
  std::shared_ptr<shell::Guarded<AppSettings>> app_settings;
  std::shared_ptr<ProxySlot> proxy_handle;
};

using ProxySettingsResult = std::variant<ProxySettings, std::string>;

// The proxy supervisor as the rest of the backend sees it.
class ProxyControl {
 public:
  virtual ~ProxyControl() = default;
  // Empty on success, else the error text.
  virtual std::optional<std::string> Start(ProxySlot& slot) = 0;
  virtual void Stop(ProxySlot& slot) = 0;
  // The program is ending: later starts spawn nothing.
  virtual void Close() {}
  // The agent's configured proxy port.
  virtual ProxySettingsResult GetSettings() = 0;
  // Has the agent store the port; empty on success, else the error text.
  virtual std::optional<std::string> SetProxyPort(std::uint16_t port) = 0;
};

class UnknownServerNotice;

// The tray as the rest of the backend sees it.
class TrayControl {
 public:
  virtual ~TrayControl() = default;
  // Builds the icon and its menu; empty on success, else the error text.
  virtual std::optional<std::string> Setup(shell::AppHandle& app) = 0;
  virtual void UpdateStatus(shell::AppHandle& app, const ScanSummary& summary) = 0;
  virtual void SetUpdateLabel(shell::AppHandle& app, const std::optional<std::string>& version) = 0;
};

// Everything the hooks and commands reach besides AppState; made once by run() and kept in the
// managed state. The module parts may be left empty: start-up then skips them.
struct Backend {
  Services services;
  std::shared_ptr<TrayControl> tray;
  std::shared_ptr<ProxyControl> proxy;
  std::function<void(shell::AppHandle&)> start_scheduler;
  // Where start-up runs work that may wait on other programs; inline when empty.
  std::function<void(std::function<void()>)> in_background;
  // The login entry that the start-on-login switch writes and removes; untouched while empty.
  std::optional<Autostart> autostart;
  // Told of every finished scan; no notifications while empty.
  std::shared_ptr<UnknownServerNotice> unknown_server_notice;
};

// A scan asked for by a person (the page's "run_audit_now", the tray's "Run Audit Now"): scan, store
// the scan (skipped on a poisoned lock), record statistics, emit "audit-update", set the tooltip.
// An unreadable scan changes nothing and gives the reader's message.
Outcome<ScanResult> scan_and_publish(shell::AppHandle& app, AppState& state, Backend& backend);

std::optional<std::string> setup_app(shell::AppHandle& app, std::shared_ptr<Backend> backend);
bool handle_window_event(shell::AppHandle& app, const std::string& label, shell::WindowEvent event);
void handle_run_event(shell::AppHandle& app, shell::RunEvent event);
std::optional<shell::CommandReply> dispatch_command(shell::AppHandle& app, const std::string& name,
                                                    const nlohmann::json& args);
// Whether the page command of that name runs the agent and so may take as long as the agent does.
bool command_runs_agent(const std::string& name);

// Runs build on a thread with an 8 MiB stack and waits for it. A failure of build writes one line
// to standard error and ends the process with status 101.
AppContext build_context_on_startup_thread(const std::function<AppContext()>& build);

// A termination signal (a session ending, kill, Ctrl+C) exits like the tray's quit, through the
// run events, so that the proxy child ends with the program instead of holding its port.
void exit_on_termination_signals(shell::AppHandle& app);

// The services of the real program.
Services real_services();

// The program's entry: returns the exit status.
int run(const shell::AssetTable& page);

}  // namespace brisel::desktop
