// Discovery of the MCP servers that the nine AI clients are configured to use, the Claude Code
// plug-ins and skills, and the scan record that `audit --json` prints and the desktop reads.
//
// Discovery only reads files: it never writes, never talks to the network and never fails as a
// whole; every problem with one client's file ends up in that client's entry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::audit {

namespace json = brisel::json;
using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;

struct DiscoveredServer {
  std::string Name;
  std::string Endpoint;
  std::string Transport;  // "stdio", "http", the entry's own "type", or "unknown"
  std::string Status;     // "approved" or "unknown"
  bool BriselManaged = false;

  bool operator==(const DiscoveredServer&) const = default;
};

struct ClientScanResult {
  std::string Client;
  std::string ConfigPath;
  bool Exists = false;
  std::vector<DiscoveredServer> Servers;  // in no defined order
  std::string ParseError;
};

struct DiscoveredExtension {
  std::string Client = "claude-code";
  std::string Type;  // "plugin" or "skill"
  std::string Name;
  std::string Version;
  std::string Marketplace;
  bool Enabled = false;
  std::string Detail;
  std::string InstalledAt;

  bool operator==(const DiscoveredExtension&) const = default;
};

struct ScanSummary {
  std::int64_t TotalClients = 0;
  std::int64_t ConfiguredCount = 0;
  std::int64_t TotalServers = 0;
  std::int64_t ApprovedServers = 0;
  std::int64_t UnknownServers = 0;
  std::int64_t TotalPlugins = 0;
  std::int64_t TotalSkills = 0;
};

struct ScanResult {
  brisel::timefmt::Time Timestamp;
  std::string Hostname;
  std::string UserEmail;  // never filled by discovery
  std::vector<ClientScanResult> Clients;
  std::vector<DiscoveredExtension> Extensions;
  ScanSummary Summary;

  // Lower-case hex SHA-256 of what a change of the scan means: clients, their servers in name
  // order, extension names and the counters. Time, host name and errors do not enter it.
  std::string fingerprint() const;
};

// JSON forms, keys in declared order, empty optional keys left out.
json::Value ToJSON(const DiscoveredServer& s);
json::Value ToJSON(const ClientScanResult& c);
json::Value ToJSON(const DiscoveredExtension& e);
json::Value ToJSON(const ScanSummary& s);
json::Value ToJSON(const ScanResult& r);

// One scan of the computer; `gatewayURL` is the --gateway value.
ScanResult ScanAll(const std::string& gatewayURL);
// One client's file; the entry's Client is left for the caller to set.
ClientScanResult ScanClient(const std::string& name, const std::string& path, const std::string& gatewayURL);
// The counters of a scan's clients and extensions.
ScanSummary Summarize(const std::vector<ClientScanResult>& clients, const std::vector<DiscoveredExtension>& extensions);

// The server entries of a client file (name, endpoint and transport filled), or the error
// "reading config file: ..." / "parsing config JSON: ...".
Result<std::vector<DiscoveredServer>> ParseConfigFile(const std::string& path);
// The same for a file's text already in memory.
Result<std::vector<DiscoveredServer>> parseConfigText(std::string_view text);

// The raw JSON text of the top-level members that hold server entries; absent members are nullopt.
struct TopLevelMembers {
  std::optional<std::string_view> mcpServers;
  std::optional<std::string_view> servers;
  std::optional<std::string_view> contextServers;
};
// Entries under one of the keys; nullopt when the member is absent or not an object (null is an
// empty object).
std::optional<std::vector<DiscoveredServer>> parseMCPServersKey(const TopLevelMembers& members);
std::optional<std::vector<DiscoveredServer>> parseServersKey(const TopLevelMembers& members);
std::optional<std::vector<DiscoveredServer>> parseContextServersKey(const TopLevelMembers& members);
// Entries of a JSON object's text (already known to be valid JSON); non-object members are skipped.
std::vector<DiscoveredServer> parseServerEntries(std::string_view objectText);

// Whether the endpoint points at this system's local proxy on the configured port.
bool isBriselSidecar(const std::string& endpoint);
// Whether the endpoint is the local proxy or lies under the gateway URL.
bool isBriselEndpoint(const std::string& endpoint, const std::string& gatewayURL);

// A leading "~" replaced by the home directory when it is known.
std::string expandHome(const std::string& path);

// Plug-ins and skills of a Claude Code folder, sorted by type then name.
std::vector<DiscoveredExtension> DetectExtensions(const std::string& claudeDir);
std::vector<DiscoveredExtension> detectPlugins(const std::string& claudeDir);
std::vector<DiscoveredExtension> detectSkills(const std::string& claudeDir);
// The "enabledPlugins" map of settings.json; nullopt when the file cannot be read or decoded.
std::optional<std::map<std::string, bool>> readEnabledPlugins(const std::string& claudeDir);
// "name@market" split at the last "@"; no "@" gives the whole key as the name.
std::pair<std::string, std::string> splitPluginKey(std::string_view key);
// The description line of a SKILL.md's front matter, at most 200 code points; empty when none.
std::string frontmatterDescription(std::string_view text);

}  // namespace quorix::audit
