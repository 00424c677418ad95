// The agent's client of the platform: the registry API behind the organisation's gateway (servers,
// access, inventory, fleet, usage) and the identity API (authenticator and device keys).
//
// Registry calls carry the bearer token, the organisation header and, for a person's sign-in, a
// device proof; identity calls carry the bearer token only. Every request is bounded by the
// client's own 30 s limit. Nothing is retried and the credentials are never refreshed here: callers
// get fresh ones through auth::LoadValid before building the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpx/httpx.hpp"

namespace quorix::api {

using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;

// The identity API when neither the caller nor QUORIX_PLATFORM_URL names one.
extern const char* const kDefaultPlatformURL;
// Where a person finishes setting up an organisation.
extern const char* const kWebAppURL;
// The limit of one API request: connecting, sending and reading the reply.
constexpr std::chrono::milliseconds kRequestTimeout{30000};

extern const error ErrUnauthorized;    // "unauthorized — run 'quorix login' to re-authenticate"
extern const error ErrNoOrganization;  // "your login has no Brisel organization — finish setup at ..."

// ---- Records (JSON keys in declared order) ----

struct Tool {
  std::string Name;
  std::string Description;  // omitted when empty
};

struct Server {
  std::string ID, Name, DisplayName, Description, ServerType, Status, Endpoint;
  std::vector<Tool> Tools;    // omitted when empty
  std::int64_t ToolCount = 0;  // omitted when 0
};

struct MyServer : Server {
  bool Access = false;  // the user may use this server
};

struct ListServersResponse {
  std::vector<Server> Servers;
  std::int64_t Total = 0;
};

struct InventoryItem {
  std::string Client, ItemType, Name;
  std::string Endpoint, Transport;  // omitted when empty
  bool Managed = false;             // omitted when false
  std::string Version, Detail;      // omitted when empty
  bool Enabled = false;             // always written
  std::string InstalledAt;          // omitted when empty
};

struct InventoryReport {
  std::string DeviceID;
  std::string Hostname;  // omitted when empty
  std::vector<InventoryItem> Items;
};

struct InventoryReportResult {
  std::int64_t Received = 0;
  std::int64_t Removed = 0;
};

struct FleetItem {
  std::string ID, UserID;
  std::string UserEmail;  // omitted when empty
  std::string DeviceID;
  std::string Hostname;  // omitted when empty
  std::string Client, ItemType, Name;
  std::string Endpoint, Transport;  // omitted when empty
  bool Managed = false;             // always written
  std::string Version, Detail;      // omitted when empty
  bool Enabled = false;
  std::string Status;
  std::string RemovedAt;  // omitted when empty
  std::string FirstSeenAt, LastSeenAt;
};

struct FleetListResponse {
  std::optional<std::vector<FleetItem>> Items;  // nullopt when the reply carries no list
  std::int64_t Total = 0;
};

// The reply of GET /usage/breakdown as it travels.
struct usageWireItem {
  std::string Key, KeyID;
  std::int64_t Invocations = 0, SuccessCount = 0, DeniedCount = 0, ErrorCount = 0;
  double AvgLatencyMs = 0;
};
struct usageWire {
  std::string GroupBy;
  std::vector<usageWireItem> Items;
};

struct UsageBreakdownItem {
  std::string ID, Name;
  std::int64_t Invocations = 0;
  double SuccessRate = 0;  // percent
  std::int64_t Denied = 0;
  std::int64_t Failed = 0;
  double AvgLatency = 0;
};

struct UsageBreakdownResponse {
  std::string GroupBy;
  std::vector<UsageBreakdownItem> Items;  // written as [] when empty
};

struct MFAFactor {
  std::string FactorID, Secret, QRCode, URI;
};

struct MFAChallenge {
  std::string ChallengeID, ExpiresAt;
};

struct DeviceKey {
  std::string ID, DeviceID, JKT, Name, Status, LastUsedAt, CreatedAt;
};

brisel::json::Value ToJSON(const Tool& t);
brisel::json::Value ToJSON(const Server& s);
brisel::json::Value ToJSON(const MyServer& s);
brisel::json::Value ToJSON(const InventoryItem& i);
brisel::json::Value ToJSON(const InventoryReport& r);
brisel::json::Value ToJSON(const FleetItem& f);
brisel::json::Value ToJSON(const FleetListResponse& r);
brisel::json::Value ToJSON(const UsageBreakdownItem& i);
brisel::json::Value ToJSON(const UsageBreakdownResponse& r);
brisel::json::Value ToJSON(const DeviceKey& k);

// successRate = successCount / invocations * 100, or 0 without invocations.
UsageBreakdownResponse toResponse(const usageWire& w);

// ---- The client ----

class Client {
 public:
  std::string registryURL;  // without trailing "/"
  std::string platformURL;  // without trailing "/"
  // A client of its own with the 30 s limit; tests may put a shorter one in.
  std::shared_ptr<brisel::httpx::RoundTripper> httpClient;
  std::shared_ptr<deviceauth::Signer> signer;
  auth::Credentials creds;  // as built; never refreshed here
  // Ends every request of this client early when it ends; a command's own run never ends it, while
  // serve's background loops pass theirs, so a platform that does not answer cannot hold up a stop.
  brisel::httpx::Context ctx = brisel::httpx::Context::Background();

  // Registry.
  Result<std::vector<Server>> ListServers() const;
  // Every server with the user's access; a registry without /me/servers makes every server usable.
  Result<std::vector<MyServer>> MyServers() const;
  Result<std::vector<Server>> UsableServers() const;
  Result<InventoryReportResult> ReportInventory(const std::string& deviceID, const std::string& hostname,
                                                const std::vector<InventoryItem>& items) const;
  Result<FleetListResponse> ListFleet(const std::string& itemType, const std::string& status) const;
  Result<UsageBreakdownResponse> GetUsageBreakdown(const std::string& groupBy) const;

  // Identity.
  Result<MFAFactor> EnrollMFA() const;
  Result<MFAChallenge> ChallengeMFA(const std::string& factorID) const;
  Result<DeviceKey> EnrollDevice(const std::string& deviceID, const std::string& publicKeyJWK, const std::string& challengeID,
                                 const std::string& code, const std::string& name) const;
  // nullopt when the reply carries no list.
  Result<std::optional<std::vector<DeviceKey>>> ListDevices() const;
  error RevokeDevice(const std::string& deviceID) const;

  // One registry request with the headers and, for a person, the device proof. No organisation
  // fails before anything is sent.
  Result<brisel::httpx::Response> doRequestTo(const std::string& base, const std::string& method, const std::string& path,
                                              const std::optional<std::string>& body) const;
  // One identity request; a status below 400 is success and `reply` (when given) gets the body.
  error platformJSON(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                     std::string* reply) const;

 private:
  Result<std::vector<MyServer>> allServersUsable() const;
};

// Registry base: QUORIX_REGISTRY_URL, else the gateway URL + "/registry". Identity base: the
// platform URL given, else QUORIX_PLATFORM_URL, else kDefaultPlatformURL. Trailing "/" removed.
Client NewClientForPlatform(const std::string& gatewayURL, const std::string& platformURL, const auth::Credentials& creds);
Client NewClient(const std::string& gatewayURL, const auth::Credentials& creds);

}  // namespace quorix::api
