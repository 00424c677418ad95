/*
 * Decides what the tray shows and carries out its menu. setup_tray hands the icon to the host and
 * leaves references in the managed state; the functions that change the label or tooltip look
 * these up and do nothing when they are absent, so they may be called with no tray. Clicks come
 * back by item id to handle_tray_menu, which acts on the window, tells the page, or starts an
 * audit on its own thread.
 */
#include "apps/desktop/backend/tray.hpp"

#include <system_error>
#include <thread>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/scanner.hpp"

namespace brisel::desktop {

namespace {

const std::uint8_t kTrayPng[] = {
#include "apps/desktop/backend/icons/tray_icon.inc"
};

constexpr const char* kMainWindow = "main";

}  // namespace

// The ids tie the menu to the code: handle_tray_menu compares against them and set_update_label
// finds its item by "update". Change an id in each place together.
std::vector<TrayItem> tray_menu() {
  return {
      {"status", "No scan yet", false, false, ""},
      {"", "", true, true, ""},
      {"run_audit", "Run Audit Now", true, false, ""},
      {"open_dashboard", "Open Web Dashboard", true, false, ""},
      {"update", "Check for Updates\u2026", true, false, ""},
      {"", "", true, true, ""},
      {"toggle_window", "Show / Hide Brisel", true, false, ""},
      {"quit", "Quit Brisel", true, false, "CmdOrCtrl+Q"},
  };
}

const std::vector<std::uint8_t>& tray_icon_png() {
  // Copied once, on the first call; the returned reference stays valid from then on.
  static const std::vector<std::uint8_t> png(std::begin(kTrayPng), std::end(kTrayPng));
  return png;
}

std::string tray_status_text(const ScanSummary& summary) {
  return "Brisel - " + std::to_string(summary.total_servers) + " servers (" + std::to_string(summary.approved_servers) +
         " approved, " + std::to_string(summary.unknown_servers) + " unknown)";
}

// Version "1.4.0" gives "Install Update v1.4.0" and an ellipsis. Without a version the text must
// match the label in tray_menu, so that the item returns to its first state.
std::string update_item_label(const std::optional<std::string>& version) {
  if (!version) return "Check for Updates\u2026";
  return "Install Update v" + *version + "\u2026";
}

std::optional<std::string> setup_tray(shell::AppHandle& app, std::shared_ptr<TrayHost> host) {
  if (host == nullptr) return std::string("no tray is available");
  // Stored before Build, so a label change can find the item as soon as the menu exists. It stays
  // stored if Build fails.
  app.State().Manage<UpdateMenuItem>(std::make_shared<UpdateMenuItem>(UpdateMenuItem{host, "update"}));
  TrayIcon icon;
  icon.id = kTrayId;
  icon.png = tray_icon_png();
  icon.icon_as_template = true;
  icon.menu_on_left_click = true;
  icon.tooltip = kTrayInitialTooltip;
  icon.menu = tray_menu();
  // The application lives as long as the process, so the menu may keep it.
  if (std::optional<std::string> error = host->Build(icon, [&app](const std::string& id) { handle_tray_menu(app, id); })) {
    return error;
  }
  // Reached only after a successful Build; until then update_tray_status finds no icon and
  // returns.
  app.State().Manage<TrayIconRef>(std::make_shared<TrayIconRef>(TrayIconRef{host, kTrayId}));
  return std::nullopt;
}

void show_window(shell::AppHandle& app) {
  if (!app.HasWindow(kMainWindow)) return;
  // Focus comes last, since a window that is not yet on screen cannot take it.
  app.UnminimizeWindow(kMainWindow);
  app.ShowWindow(kMainWindow);
  app.FocusWindow(kMainWindow);
}

void set_update_label(shell::AppHandle& app, const std::optional<std::string>& version) {
  std::shared_ptr<UpdateMenuItem> item = app.State().Find<UpdateMenuItem>();
  if (item == nullptr || item->host == nullptr) return;
  item->host->SetItemLabel(item->id, update_item_label(version));
}

void update_tray_status(shell::AppHandle& app, const ScanSummary& summary) {
  std::string text = tray_status_text(summary);
  std::shared_ptr<TrayIconRef> icon = app.State().Find<TrayIconRef>();
  if (icon == nullptr || icon->host == nullptr) return;
  icon->host->SetTooltip(icon->id, text);
}

void handle_tray_menu(shell::AppHandle& app, const std::string& id) {
  if (id == "quit") {
    app.Exit(0);
  } else if (id == "update") {
    show_window(app);
    app.Emit("tray-update", "null");
  } else if (id == "run_audit") {
    // The agent's run never holds up the menu; a thread that cannot be made loses the run.
    try {
      // The thread is detached and holds app by reference, which works because the application
      // lives as long as the process.
      std::thread([&app] { tray_run_audit(app); }).detach();
    } catch (const std::system_error&) {
    }
  } else if (id == "toggle_window") {
    if (!app.HasWindow(kMainWindow)) return;
    // Hides only a window the user is working in. One that is visible behind others is brought
    // forward instead.
    if (app.IsWindowVisible(kMainWindow) && app.IsWindowFocused(kMainWindow)) {
      app.HideWindow(kMainWindow);
    } else {
      show_window(app);
    }
  } else if (id == "open_dashboard") {
    app.OpenUrl(kDashboardUrl);
  }
}

void tray_run_audit(shell::AppHandle& app) {
  std::shared_ptr<Backend> backend = app.State().Find<Backend>();
  if (backend == nullptr) return;
  // The page's "run_audit_now" does the same; a failed scan leaves no trace here.
  if (std::shared_ptr<AppState> state = app.State().Find<AppState>()) {
    // With an AppState present the shared scan path does everything; the steps below serve only
    // when there is none.
    scan_and_publish(app, *state, *backend);
    return;
  }
  Outcome<ScanResult> scan = run_audit_sync(backend->services);
  if (!scan.ok()) return;
  // Follows each successful scan on this path, which makes no comparison with an earlier
  // inventory.
  record_stats(backend->services);
  app.Emit("audit-update", WriteRecord(*scan.value));
  update_tray_status(app, scan.value->summary);
}

}  // namespace brisel::desktop
