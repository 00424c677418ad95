#pragma once
// The tray icon: a status text from the latest scan and a menu to scan now, open the dashboard,
// ask the page for an update, show or hide the window and quit. The icon itself lives in a
// TrayHost (the desktop's indicator, or a fake); this module decides what it shows and does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/backend/lib.hpp"
#include "apps/desktop/backend/records.hpp"
#include "apps/desktop/backend/services.hpp"

namespace brisel::desktop {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTrayInitialTooltip = "Brisel - MCP Monitor";
inline constexpr const char* kDashboardUrl = "https://app.brisel.app/dashboard";

// The tray's menu, in order.
std::vector<TrayItem> tray_menu();
// The pictogram, as PNG bytes.
const std::vector<std::uint8_t>& tray_icon_png();

std::string tray_status_text(const ScanSummary& summary);
std::string update_item_label(const std::optional<std::string>& version);

// The "update" item, kept in the managed state once the menu exists.
struct UpdateMenuItem {
  std::shared_ptr<TrayHost> host;
  std::string id = "update";
};

// The icon, kept in the managed state once built, looked up by id for each status change.
struct TrayIconRef {
  std::shared_ptr<TrayHost> host;
  std::string id = kTrayId;
};

std::optional<std::string> setup_tray(shell::AppHandle& app, std::shared_ptr<TrayHost> host);
void show_window(shell::AppHandle& app);
void set_update_label(shell::AppHandle& app, const std::optional<std::string>& version);
void update_tray_status(shell::AppHandle& app, const ScanSummary& summary);
void handle_tray_menu(shell::AppHandle& app, const std::string& id);
void tray_run_audit(shell::AppHandle& app);

// The tray as start-up and the commands reach it.
class TrayModule final : public TrayControl {
 public:
  explicit TrayModule(std::shared_ptr<TrayHost> host) : host_(std::move(host)) {}
  std::optional<std::string> Setup(shell::AppHandle& app) override { return setup_tray(app, host_); }
  void UpdateStatus(shell::AppHandle& app, const ScanSummary& summary) override { update_tray_status(app, summary); }
  void SetUpdateLabel(shell::AppHandle& app, const std::optional<std::string>& version) override {
    set_update_label(app, version);
  }

 private:
  std::shared_ptr<TrayHost> host_;
};

// The desktop's indicator (libayatana-appindicator3, loaded at run time). Its status text goes to
// the indicator's title: the indicator has no tooltip of its own, and hosts show the title.
std::shared_ptr<TrayHost> indicator_tray_host();

}  // namespace brisel::desktop
