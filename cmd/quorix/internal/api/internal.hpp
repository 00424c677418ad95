// Reading the platform's replies into the records of this package.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cmd/quorix/internal/api/api.hpp"
#include "pkg/encoding/status.hpp"

namespace quorix::api::internal {

using brisel::encoding::Status;

// Missing keys and null read as empty; other keys are ignored; a value of the wrong kind fails.
Status readListServers(const nlohmann::json& j, ListServersResponse& out);
// The reply of GET /me/servers: {"servers":[{"server":{...},"access":true}]}.
Status readMyServers(const nlohmann::json& j, std::vector<MyServer>& out);
Status readInventoryResult(const nlohmann::json& j, InventoryReportResult& out);
Status readFleet(const nlohmann::json& j, FleetListResponse& out);
Status readUsage(const nlohmann::json& j, usageWire& out);
Status readFactor(const nlohmann::json& j, MFAFactor& out);
Status readChallenge(const nlohmann::json& j, MFAChallenge& out);
Status readDeviceKey(const nlohmann::json& j, DeviceKey& out);
// {"devices":[...]}; nullopt when the list is missing or null.
Status readDevices(const nlohmann::json& j, std::optional<std::vector<DeviceKey>>& out);

}  // namespace quorix::api::internal
