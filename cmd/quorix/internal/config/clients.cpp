/*
 * Keeps one table of the supported clients and derives everything else from it: the list of ids,
 * the lookup by id and the path functions. Paths are stored relative to the home folder and joined
 * by pathOf at each call, so a changed home folder takes effect at once.
 */
#include "cmd/quorix/internal/config/clients.hpp"

#include <array>

#include "pkg/osx/osx.hpp"

namespace quorix::config {
namespace {

struct Entry {
  std::string_view id, name, rel;
  bool tildeWithoutHome;  // written as "~/<rel>" when the home folder is unknown
};

// The order is part of the contract: SupportedFormats returns it, and the path functions at the
// end pick rows by position.
constexpr std::array<Entry, 9> kClients{{
    {"claude-code", "Claude Code", ".claude.json", false},
    {"claude-desktop", "Claude Desktop", ".config/claude-desktop/claude_desktop_config.json", false},
    {"cursor", "Cursor", ".cursor/mcp.json", false},
    {"windsurf", "Windsurf", ".codeium/windsurf/mcp_config.json", false},
    {"vscode", "VS Code / GitHub Copilot", ".vscode/mcp.json", true},
    {"cline", "Cline", ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json", false},
    {"continue", "Continue.dev", ".continue/mcpServers/quorix.json", true},
    {"zed", "Zed", ".config/zed/settings.json", false},
    {"amazon-q", "Amazon Q Developer", ".aws/amazonq/mcp.json", false},
}};

// Without a home folder, vscode gives "~/.vscode/mcp.json" but cursor gives the bare relative
// ".cursor/mcp.json".
std::string pathOf(const Entry& e) {
  auto home = brisel::osx::HomeDir();
  if (home) return brisel::osx::Join(*home, e.rel);
  if (e.tildeWithoutHome) return "~/" + std::string(e.rel);
  return std::string(e.rel);
}

const Entry& entry(std::size_t i) { return kClients[i]; }

}  // namespace

const std::vector<ClientFormat>& SupportedFormats() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<ClientFormat> ids = [] {
    std::vector<ClientFormat> v;
    for (const auto& e : kClients) v.emplace_back(e.id);
    return v;
  }();
  return ids;
}

ClientInfo GetClientInfo(std::string_view id) {
  for (const auto& e : kClients) {
    if (e.id == id) return {std::string(id), std::string(e.name), pathOf(e)};
  }
  return {std::string(id), std::string(id), ""};
}

// These indexes must follow kClients; a row inserted or moved there shifts them without a compile
// error.
std::string claudeCodePath() { return pathOf(entry(0)); }
std::string claudeDesktopPath() { return pathOf(entry(1)); }
std::string cursorPath() { return pathOf(entry(2)); }
std::string windsurfPath() { return pathOf(entry(3)); }
std::string vscodePath() { return pathOf(entry(4)); }
std::string clinePath() { return pathOf(entry(5)); }
std::string continuePath() { return pathOf(entry(6)); }
std::string zedPath() { return pathOf(entry(7)); }
std::string amazonQPath() { return pathOf(entry(8)); }

}  // namespace quorix::config
