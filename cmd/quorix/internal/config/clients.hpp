// The nine AI clients this system supports, in their one fixed order, with the Linux paths
// of their MCP configuration files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorix::config {

using ClientFormat = std::string;

struct ClientInfo {
  ClientFormat ID;
  std::string Name;
  std::string ConfigPath;
};

// The nine client ids in table order.
const std::vector<ClientFormat>& SupportedFormats();

// The client's display name and absolute configuration path; an id outside the table is its own
// display name with an empty path.
ClientInfo GetClientInfo(std::string_view id);

std::string claudeCodePath();
std::string claudeDesktopPath();
std::string cursorPath();
std::string windsurfPath();
std::string vscodePath();
std::string clinePath();
std::string continuePath();
std::string zedPath();
std::string amazonQPath();

}  // namespace quorix::config
