// Which endpoints count as this system's own: the local proxy on the configured port, or the gateway.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/audit/url.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quorix::audit::isBriselEndpoint;
using quorix::audit::isBriselSidecar;

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  void port(const std::string& settings) { home_.Write(".quorix/settings.yaml", settings); }
  brisel::testsupport::TempDir home_{"audit_endpoint"};
};

struct Case {
  const char* endpoint;
  bool own;
};

TEST_F(Endpoint, LocalProxyOnTheConfiguredPort) {
  port("proxy_port: 8765\n");
  const Case cases[] = {
      {"http://127.0.0.1:8765/github/mcp", true},
      {"http://localhost:8765/github/mcp", true},
      {"http://[::1]:8765/mcp", true},
      {"HTTP://127.0.0.1:8765/a/mcp", true},           // the scheme is compared in lower case
      {"http://127.0.0.1:8765/a/mcp/extra", true},     // "/mcp/" anywhere in the path
      {"http://127.0.0.1:8765/a/mcp?x=1#frag", true},  // query and fragment are not the path
      {"http://127.0.0.1:8765/a%2Fmcp", true},         // the path is compared decoded
      {"http://user:pw@127.0.0.1:8765/a/mcp", true},
      {"http://127.0.0.1:7777/github/mcp", false},  // the default port is not the configured one
      {"http://127.0.0.1:08765/a/mcp", false},      // the port text must be the number as written
      {"http://127.0.0.1/a/mcp", false},            // no explicit port
      {"http://127.0.0.1:/a/mcp", false},
      {"https://127.0.0.1:8765/a/mcp", false},
      {"http://LOCALHOST:8765/a/mcp", false},  // host names are compared exactly
      {"http://127.0.0.2:8765/a/mcp", false},
      {"http://[::1]:8765/other", false},
      {"http://127.0.0.1:8765/a/mcpx", false},
      {"http://127.0.0.1:8765", false},
      {"http://127.0.0.1:87x5/a/mcp", false},   // not a URL
      {"http://127.0.0.1:8765/a/mcp%zz", false},
      {"http://127.0.0.1:8765/a\x01/mcp", false},
      {"http://127.0.0.1 :8765/a/mcp", false},
      {"http:127.0.0.1:8765/a/mcp", false},  // opaque: no host
      {"127.0.0.1:8765/a/mcp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBriselSidecar(c.endpoint), c.own) << c.endpoint;
}

TEST_F(Endpoint, PortFallsBackTo7777) {
  // No settings file, then one that cannot be read as settings: both mean the default port.
  EXPECT_TRUE(isBriselSidecar("http://localhost:7777/x/mcp"));
  port("proxy_port: [not, a, port]\n");
  EXPECT_TRUE(isBriselSidecar("http://localhost:7777/x/mcp"));
  // The file is read afresh for each test, so a changed port counts at once.
  port("proxy_port: 9000\n");
  EXPECT_FALSE(isBriselSidecar("http://localhost:7777/x/mcp"));
  EXPECT_TRUE(isBriselSidecar("http://localhost:9000/x/mcp"));
}

TEST_F(Endpoint, Gateway) {
  const std::string g = "https://gw.example.test";
  const Case cases[] = {
      {"https://gw.example.test/mcp/x", true},
      {"https://gw.example.test/api/y", true},
      {"https://gw.example.test/team/z/mcp", true},
      {"https://gw.example.test/mcp", true},
      {"https://gw.example.test/other", false},
      {"https://gw.example.test/mcpx/y", false},
      {"https://GW.example.test/mcp/x", false},  // no case folding
      {"https://gw.example.test.evil/mcp/x", false},
      {"https://gw.example.test", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBriselEndpoint(c.endpoint, g), c.own) << c.endpoint;
  // A trailing "/" on the gateway is not smoothed over.
  EXPECT_FALSE(isBriselEndpoint("https://gw.example.test/mcp/x", g + "/"));
  EXPECT_TRUE(isBriselEndpoint("https://gw.example.test//mcp/x", g + "/"));
  // Without a gateway only the local proxy counts.
  EXPECT_FALSE(isBriselEndpoint("https://gw.example.test/mcp/x", ""));
  EXPECT_TRUE(isBriselEndpoint("http://127.0.0.1:7777/a/mcp", ""));
}

TEST_F(Endpoint, URLParts) {
  auto u = quorix::audit::parseURL("HTTP://u@[::1]:8765/a%20b/mcp?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->hostname, "::1");
  EXPECT_EQ(u->port, "8765");
  EXPECT_EQ(u->path, "/a b/mcp");
  EXPECT_FALSE(quorix::audit::parseURL("http://[::1/mcp"));
  EXPECT_FALSE(quorix::audit::parseURL("http://[::1]x:1/mcp"));
  EXPECT_FALSE(quorix::audit::parseURL("://x"));
}

}  // namespace
