/*
 * Pins the exact text that Generate produces for the nine clients, then its treatment of order,
 * repeated names, characters that need escaping and failures. The comparison is byte for byte, so
 * key order, two-space indentation and the absence of a final newline are part of what is checked.
 * The port in the URLs comes from settings.yaml under HOME, which the fixture points at a
 * temporary folder; with no settings there, the port is 7777.
 */
#include "cmd/quorix/internal/config/documents.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/tempdir.hpp"

namespace quorix::config {
namespace {

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    old_ = h ? h : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_.c_str(), 1); }
  // Built with the fixture object, before SetUp runs, so its path exists when HOME is pointed at
  // it.
  brisel::testsupport::TempDir home_{"documents_test"};
  std::string old_;
};

TEST_F(Documents, EachClientsEntry) {
  // 8765 differs from the port used without settings, so finding it in a URL shows that the file
  // was read.
  home_.Write(".quorix/settings.yaml", "proxy_port: 8765\n");
  const std::string u = "http://127.0.0.1:8765/docs/mcp";
  struct Case {
    const char* id;
    std::string doc;
  };
  // The top-level key depends on the client: servers for vscode, context_servers for zed and
  // mcpServers for the other seven.
  const Case cases[] = {
      {"claude-code", "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"http\",\n      \"url\": \"" + u + "\"\n    }\n  }\n}"},
      {"claude-desktop",
       "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"args\": [\n        \"-y\",\n        \"mcp-remote\",\n        \"" + u +
           "\"\n      ],\n      \"command\": \"npx\"\n    }\n  }\n}"},
      {"cursor", "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"streamableHttp\",\n      \"url\": \"" + u + "\"\n    }\n  }\n}"},
      {"windsurf", "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"serverUrl\": \"" + u + "\"\n    }\n  }\n}"},
      {"vscode", "{\n  \"servers\": {\n    \"docs\": {\n      \"type\": \"http\",\n      \"url\": \"" + u + "\"\n    }\n  }\n}"},
      {"cline",
       "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"alwaysAllow\": [],\n      \"disabled\": false,\n      \"url\": \"" + u +
           "\"\n    }\n  }\n}"},
      {"continue", "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"streamable-http\",\n      \"url\": \"" + u + "\"\n    }\n  }\n}"},
      {"zed",
       "{\n  \"context_servers\": {\n    \"docs\": {\n      \"args\": [\n        \"-y\",\n        \"mcp-remote\",\n        \"" + u +
           "\"\n      ],\n      \"command\": \"npx\",\n      \"env\": {},\n      \"source\": \"custom\"\n    }\n  }\n}"},
      {"amazon-q", "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"http\",\n      \"url\": \"" + u + "\"\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    auto doc = Generate(c.id, {"docs"});
    ASSERT_TRUE(doc.ok()) << c.id;
    EXPECT_EQ(*doc, c.doc) << c.id;
  }
}

TEST_F(Documents, OrderDuplicatesAndEmpty) {
  EXPECT_EQ(*Generate("claude-code", {}), "{\n  \"mcpServers\": {}\n}");
  auto doc = Generate("windsurf", {"zeta", "a<b>&c", "zeta"});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc,
            "{\n  \"mcpServers\": {\n    \"a\\u003cb\\u003e\\u0026c\": {\n      \"serverUrl\": "
            "\"http://127.0.0.1:7777/a\\u003cb\\u003e\\u0026c/mcp\"\n    },\n    \"zeta\": {\n      \"serverUrl\": "
            "\"http://127.0.0.1:7777/zeta/mcp\"\n    }\n  }\n}");
}

TEST_F(Documents, FailuresAndFallbacks) {
  // Ids are matched with their case, so the capital C makes this one unknown.
  auto unsupported = Generate("Cursor", {"docs"});
  ASSERT_FALSE(unsupported.ok());
  const auto& error = unsupported.err();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Text(), "unsupported client format: Cursor");
  home_.Write(".quorix/settings.yaml", "proxy_port: \"8765\"\n");  // unreadable as settings
  // The quoted port is not reported to the caller: both functions fall back to 7777, as if there
  // were no settings.
  EXPECT_EQ(serverEndpoint("docs"), "http://127.0.0.1:7777/docs/mcp");
  EXPECT_EQ(localProxyURL(), "http://127.0.0.1:7777");
}

}  // namespace
}  // namespace quorix::config
