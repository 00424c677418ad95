/*
 * Compares each scan with the one remembered before it and announces the unapproved servers that
 * are new in a desktop notification. ScanFinished hands the scan to the watch, which swaps in the
 * new set of client and server pairs under its mutex and returns the difference; the text is built
 * from that only when the settings allow a notification.
 */
#include "apps/desktop/backend/unknown_server_notice.hpp"

#include <glib.h>

#include "apps/desktop/backend/lib.hpp"
#include "apps/desktop/backend/tray.hpp"

namespace brisel::desktop {

namespace {

// A configuration file may hold a name of any length; the notification shows its start.
constexpr std::size_t kLongestName = 120;

std::string Shown(const std::string& text) {
  if (text.size() <= kLongestName) return text;
  const char* start = text.c_str();
  // The limit counts bytes, so the cut moves back to where a UTF-8 character starts. With 200
  // ASCII letters it falls after byte 120; a two-byte character at offsets 119 and 120 moves it to
  // 119.
  const char* cut = g_utf8_find_prev_char(start, start + kLongestName + 1);
  return std::string(start, cut != nullptr ? cut : start + kLongestName) + "\u2026";
}

}  // namespace

std::vector<NewUnknownServer> UnknownServerWatch::Observe(const ScanResult& scan) {
  if (scan.clients.empty()) return {};
  std::set<std::pair<std::string, std::string>> unknown;
  std::vector<NewUnknownServer> fresh;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ClientScanResult& client : scan.clients) {
    for (const DiscoveredServer& server : client.servers) {
      if (server.status == "approved") continue;
      auto key = std::make_pair(client.client, server.name);
      if (!unknown.insert(key).second) continue;
      // Until a first scan is remembered nothing counts as new, so servers present at start-up are
      // not announced. A server that was approved and then loses its approval is reported here.
      if (previous_ && previous_->count(key) == 0) fresh.push_back({client.client, server.name});
    }
  }
  previous_ = std::move(unknown);
  return fresh;
}

std::string unknown_servers_body(const std::vector<NewUnknownServer>& servers) {
  if (servers.size() > kNamedServers) return std::to_string(servers.size()) + " new unapproved servers";
  std::string body;
  for (const NewUnknownServer& s : servers) {
    if (!body.empty()) body += "\n";
    body += Shown(s.name) + " in " + Shown(s.client);
  }
  return body;
}

void UnknownServerNotice::ScanFinished(shell::AppHandle& app, const ScanResult& scan) {
  // The watch follows every scan, so that turning notifications on later does not announce servers
  // that appeared while they were off.
  std::vector<NewUnknownServer> fresh = watch_.Observe(scan);
  if (fresh.empty() || notifier_ == nullptr) return;
  std::shared_ptr<AppState> state = app.State().Find<AppState>();
  if (state == nullptr) return;
  std::optional<AppSettings> settings = state->app_settings->Read();
  if (!settings || !settings->notifications_enabled) return;
  notifier_->Send({app_name_, kUnknownServerTitle, unknown_servers_body(fresh), [&app] {
                     show_window(app);
                     app.NavigatePage("main", "/");
                   }});
}

}  // namespace brisel::desktop
