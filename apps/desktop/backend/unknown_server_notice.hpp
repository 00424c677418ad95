#pragma once
// A desktop notification when a finished scan finds an unknown server that the previous scan of
// this run did not have, while the Settings switch for notifications is on.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/backend/records.hpp"
#include "apps/desktop/shell/app.hpp"
#include "apps/desktop/shell/notifier.hpp"

namespace brisel::desktop {

inline constexpr const char* kUnknownServerTitle = "Unapproved MCP server found";
// Up to this many new servers are named one per line; more are counted.
inline constexpr std::size_t kNamedServers = 3;

struct NewUnknownServer {
  std::string client;
  std::string name;
  bool operator==(const NewUnknownServer&) const = default;
};

// Remembers the unknown servers of the latest scan it was shown. Safe from any thread.
class UnknownServerWatch {
 public:
  // The unknown servers of scan that the previous scan did not have, in scan order; nothing for the
  // first scan. A scan without any client (the agent failed) is no picture of the computer: it
  // reports nothing and is not remembered.
  std::vector<NewUnknownServer> Observe(const ScanResult& scan);

 private:
  std::mutex mutex_;
  std::optional<std::set<std::pair<std::string, std::string>>> previous_;
};

// "<server> in <client>" for each server, one per line, or "<N> new unapproved servers" for more
// than three.
std::string unknown_servers_body(const std::vector<NewUnknownServer>& servers);

class UnknownServerNotice {
 public:
  UnknownServerNotice(std::string app_name, std::shared_ptr<shell::DesktopNotifier> notifier)
      : app_name_(std::move(app_name)), notifier_(std::move(notifier)) {}

  // Called for every finished scan (scheduler, tray, page). A click on the notification shows the
  // window on the Audit screen.
  void ScanFinished(shell::AppHandle& app, const ScanResult& scan);

 private:
  std::string app_name_;
  std::shared_ptr<shell::DesktopNotifier> notifier_;
  UnknownServerWatch watch_;
};

}  // namespace brisel::desktop
