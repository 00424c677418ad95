/*
 * Checks the table of supported clients: the order of its ids, and the display name and settings
 * path that a lookup gives for an id. The paths are worked out from HOME at the time of the call,
 * so the tests set or clear that variable themselves and the fixture puts back what it found.
 */
#include "cmd/quorix/internal/config/clients.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorix::config {
namespace {

class ClientTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    had_ = h != nullptr;
    if (had_) old_ = h;
  }
  void TearDown() override {
    // An unset HOME and an empty one are different states, so had_ decides between setting and
    // unsetting.
    if (had_) ::setenv("HOME", old_.c_str(), 1);
    else ::unsetenv("HOME");
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(ClientTable, OrderAndLookup) {
  const auto& ids = SupportedFormats();
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids.front(), "claude-code");
  EXPECT_EQ(ids.back(), "amazon-q");
  ::setenv("HOME", "/home/u", 1);
  struct Case {
    const char* id;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"claude-code", "Claude Code", "/home/u/.claude.json"},
      {"vscode", "VS Code / GitHub Copilot", "/home/u/.vscode/mcp.json"},
      {"cline", "Cline", "/home/u/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json"},
      {"continue", "Continue.dev", "/home/u/.continue/mcpServers/quorix.json"},
      {"sync", "sync", ""},
      {"Cursor", "Cursor", ""},  // ids are case-sensitive
  };
  for (const auto& c : cases) {
    // An unknown id is no error: "sync" comes back as its own name with an empty path.
    auto info = GetClientInfo(c.id);
    EXPECT_EQ(info.ID, c.id);
    EXPECT_EQ(info.Name, c.name);
    EXPECT_EQ(info.ConfigPath, c.path);
  }
  EXPECT_EQ(zedPath(), "/home/u/.config/zed/settings.json");
}

TEST_F(ClientTable, WithoutAHomeFolder) {
  ::unsetenv("HOME");
  EXPECT_EQ(vscodePath(), "~/.vscode/mcp.json");
  EXPECT_EQ(continuePath(), "~/.continue/mcpServers/quorix.json");
  // These two come out relative, without the ~ that the two above keep.
  EXPECT_EQ(cursorPath(), ".cursor/mcp.json");
  EXPECT_EQ(amazonQPath(), ".aws/amazonq/mcp.json");
}

}  // namespace
}  // namespace quorix::config
