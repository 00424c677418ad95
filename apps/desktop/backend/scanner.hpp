#pragma once
// The agent bridge: every fact the desktop shows comes from one run of the agent. Each operation
// builds a fixed argument list, runs the agent to its end, judges the exit status and reads its
// standard output into a record, or hands the text on. Nothing is cached or locked here: runs from
// different threads overlap.

#include <cstdint>
#include <optional>
#include <string>

#include "apps/desktop/backend/records.hpp"
#include "apps/desktop/backend/services.hpp"

namespace brisel::desktop {

// A value, or the error text that the page receives unchanged.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
  static Outcome Value(T v) { return {std::move(v), ""}; }
  static Outcome Error(std::string text) { return {std::nullopt, std::move(text)}; }
};

// The failure text alone; empty on success.
using Status = std::optional<std::string>;

// The agent's standard output re-encoded as JSON text.
struct JsonText {
  std::string text;
};

std::string quorix_path(Services& s);

Outcome<WhoamiResult> check_auth(Services& s);
Outcome<DeviceFlowInit> start_login(Services& s);
Outcome<DeviceFlowPoll> poll_login(Services& s, const std::string& device_code);
Status logout(Services& s);
Outcome<ExchangeLink> get_exchange_link(Services& s);
Outcome<ScanResult> run_audit_sync(Services& s);
ScanResult empty_result(Services& s);
void record_stats(Services& s);
Outcome<StatsResult> get_stats(Services& s);
Outcome<UsageBreakdownResponse> get_usage_breakdown(Services& s, const std::string& group);
Outcome<JsonText> get_my_servers(Services& s);
Outcome<std::string> sync_configs(Services& s);
Outcome<std::string> configure_client(Services& s, const std::string& client);
Outcome<std::string> unconfigure_client(Services& s, const std::string& client);
Status reveal_in_finder(Services& s, const std::string& path);

// The agent's side of the proxy settings: `settings get --json` and `settings set proxy-port`.
Outcome<ProxySettings> read_proxy_settings(Services& s);
Status store_proxy_port(Services& s, std::uint16_t port);

// The nine client ids the agent knows, in the agent's order.
bool is_known_client(const std::string& id);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(const std::string& bytes);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that hold it.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace brisel::desktop
