#pragma once
// The records the backend reads from the agent and hands to the page.

#include <cstdint>
#include <string>
#include <vector>

namespace brisel::desktop {

struct DiscoveredServer {
  std::string name, endpoint, transport, status;
  bool brisel_managed = false;
  bool operator==(const DiscoveredServer&) const = default;
};

struct ClientScanResult {
  std::string client, config_path;
  bool exists = false;
  std::vector<DiscoveredServer> servers;
  std::string parse_error;
  bool operator==(const ClientScanResult&) const = default;
};

struct DiscoveredExtension {
  std::string client, type, name, version, marketplace;
  bool enabled = false;
  std::string detail, installed_at;
  bool operator==(const DiscoveredExtension&) const = default;
};

struct ScanSummary {
  std::uint32_t total_clients = 0, configured_count = 0, total_servers = 0, approved_servers = 0,
                unknown_servers = 0, total_plugins = 0, total_skills = 0;
  bool operator==(const ScanSummary&) const = default;
};

struct ScanResult {
  std::string timestamp, hostname;
  std::vector<ClientScanResult> clients;
  std::vector<DiscoveredExtension> extensions;
  ScanSummary summary;
  bool operator==(const ScanResult&) const = default;
};

struct StatsSummary {
  std::uint32_t scans_today = 0, scans_this_week = 0, total_scans = 0, config_changes = 0;
  bool operator==(const StatsSummary&) const = default;
};

struct StatsScanRow {
  std::int64_t id = 0;
  std::string timestamp;
  std::uint32_t total_servers = 0, approved_servers = 0, unknown_servers = 0;
  bool operator==(const StatsScanRow&) const = default;
};

struct StatsEvent {
  std::int64_t id = 0;
  std::string timestamp, event_type, client, server_name, status, detail;
  bool operator==(const StatsEvent&) const = default;
};

struct StatsResult {
  StatsSummary summary;
  std::vector<StatsScanRow> history;
  std::vector<StatsEvent> events;
  bool operator==(const StatsResult&) const = default;
};

struct UsageBreakdownItem {
  std::string id, name;
  std::int64_t invocations = 0;
  double successRate = 0.0;
  std::int64_t deniedCount = 0, errorCount = 0;
  double avgLatencyMs = 0.0;
  bool operator==(const UsageBreakdownItem&) const = default;
};

struct UsageBreakdownResponse {
  std::string groupBy;
  std::vector<UsageBreakdownItem> items;
  bool operator==(const UsageBreakdownResponse&) const = default;
};

struct WhoamiResult {
  bool authenticated = false;
  std::string email, user_id, org_id, org_name, expires_at;
  bool expired = false;
  bool operator==(const WhoamiResult&) const = default;
};

struct DeviceFlowInit {
  std::string device_code, user_code, verification_uri;
  std::int64_t expires_in = 0, interval = 0;
  bool operator==(const DeviceFlowInit&) const = default;
};

struct DeviceFlowPoll {
  std::string status, message, user_email, user_id, org_id, org_name;
  bool operator==(const DeviceFlowPoll&) const = default;
};

struct ExchangeLink {
  std::string code, redeem_url, expires_at;
  bool operator==(const ExchangeLink&) const = default;
};

struct ProxySettings {
  std::uint16_t proxy_port = 7777;
  bool operator==(const ProxySettings&) const = default;
};

}  // namespace brisel::desktop
