// HTTPS to the gateway: whose certificates are trusted, the host name check, kept TLS connections,
// and the way through an HTTP proxy that the environment names.
#include <gtest/gtest.h>

#include "cmd/quorix/internal/proxy/tests/fixture.hpp"
#include "cmd/quorix/internal/proxy/tests/tls_peers.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/deviceproof/deviceproof.hpp"

namespace quorix::proxy::testing {
namespace {

class Tls : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    saveCredentials(signIn(std::chrono::hours(1)));
    // Nothing from the machine's own environment decides these tests.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      env.Set(name, "");
    }
  }
  void TearDown() override {
    ProxyTest::TearDown();  // the proxy stops before the environment is put back
  }

  TempDir certs{"proxy_certs"};
  TestPKI pki{certs.path()};
  EnvGuard env;
};

TEST_F(Tls, TrustAndHostNameDecideTheExchange) {
  TlsGateway gw("127.0.0.1", pki.Issue("gateway", "IP:127.0.0.1,DNS:gateway.test"));
  const std::string caDir = pki.CADir().string();
  struct Case {
    std::string name, host, certFile, certDir;
    int status;
    std::string error;  // in the 502 body and the log line
  } cases[] = {
      {"trusted through SSL_CERT_FILE", "127.0.0.1", pki.CAFile().string(), "", 200, ""},
      {"trusted through SSL_CERT_DIR", "127.0.0.1", "", caDir, 200, ""},
      {"a CA the system does not know", "127.0.0.1", "", "", 502,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"a certificate for another host", "localhost", pki.CAFile().string(), "", 502,
       "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set("SSL_CERT_FILE", c.certFile);
    env.Set("SSL_CERT_DIR", c.certDir);
    clearLog();
    const std::size_t before = gw.Requests().size();
    const std::string base = "https://" + c.host + ":" + std::to_string(gw.Port());
    start(base + "/base");
    auto r = send("POST", "/srv/mcp", {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      auto seen = gw.Requests();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().target, "/base/srv/mcp");
      auto proof = brisel::deviceproof::Verify(seen.back().proof, "POST", base + "/base/srv/mcp", "{}");
      ASSERT_TRUE(proof.ok()) << errors::Text(proof.err());
      EXPECT_EQ(proof->claims.htu, base + "/base/srv/mcp");
    } else {
      EXPECT_EQ(gw.Requests().size(), before);
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
      auto lines = logged("upstream request failed");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0]["error"].get<std::string>().find(c.error), std::string::npos);
    }
    stop();
  }
}

TEST_F(Tls, KeptConnectionsMakeOneHandshake) {
  TlsGateway gw("127.0.0.1", pki.Issue("gateway", "IP:127.0.0.1"));
  env.Set("SSL_CERT_FILE", pki.CAFile().string());
  start("https://127.0.0.1:" + std::to_string(gw.Port()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("POST", "/srv/mcp", {}, "{}").status, 200);
  EXPECT_EQ(gw.Requests().size(), 5u);
  EXPECT_EQ(proxy->Handshakes(), 1);
}

// A reply that runs to the end of the connection is whole only when TLS says it ended: one cut by
// the TCP connection alone reaches the client cut (no final chunk), as a cut plain reply does.
TEST_F(Tls, AReplyEndsWithTheConnectionOnlyWhenTlsSaysSo) {
  env.Set("SSL_CERT_FILE", pki.CAFile().string());
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nthe first part";
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "close_notify, then the end" : "the end without close_notify");
    clearLog();
    CuttingTlsGateway gw(pki.Issue("gateway", "IP:127.0.0.1"), reply, clean);
    start("https://127.0.0.1:" + std::to_string(gw.Port()));
    auto r = send("POST", "/srv/mcp", {}, "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lowerCase(r.Header("Transfer-Encoding")), "chunked");
    EXPECT_EQ(r.body, "the first part");
    EXPECT_EQ(r.complete, clean);
    EXPECT_EQ(logged("upstream request failed").size(), clean ? 0u : 1u);
    stop();
  }
}

TEST_F(Tls, HttpsProxyTunnelsUnlessNoProxyCoversTheGateway) {
  // 127.0.0.2 is a loopback address that no built-in rule exempts from the proxy.
  TlsGateway gw("127.0.0.2", pki.Issue("gateway", "IP:127.0.0.2"));
  env.Set("SSL_CERT_FILE", pki.CAFile().string());
  ConnectProxy tunnels;
  ConnectProxy refusing(403);
  const std::string authority = "127.0.0.2:" + std::to_string(gw.Port());
  struct Case {
    std::string name, var, proxyURL, noProxy;
    bool tunnelled;
    int status;
  } cases[] = {
      {"HTTPS_PROXY", "HTTPS_PROXY", tunnels.URL(), "", true, 200},
      {"https_proxy, NO_PROXY for other hosts", "https_proxy", tunnels.URL(), ".example.com,localhost", true, 200},
      {"ALL_PROXY", "ALL_PROXY", tunnels.URL(), "", true, 200},
      {"NO_PROXY names the gateway", "HTTPS_PROXY", tunnels.URL(), "example.com, 127.0.0.2", false, 200},
      {"NO_PROXY is *", "HTTPS_PROXY", tunnels.URL(), "*", false, 200},
      {"the proxy refuses the tunnel", "HTTPS_PROXY", refusing.URL(), "", false, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard caseEnv;
    caseEnv.Set(c.var, c.proxyURL);
    caseEnv.Set("NO_PROXY", c.noProxy);
    const std::size_t tunnelsBefore = tunnels.Requests().size();
    const std::size_t before = gw.Requests().size();
    start("https://" + authority);
    auto r = send("POST", "/srv/mcp", {}, "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    stop();
    EXPECT_EQ(gw.Requests().size(), before + (c.status == 200 ? 1 : 0));
    auto seen = tunnels.Requests();
    if (c.tunnelled) {
      ASSERT_EQ(seen.size(), tunnelsBefore + 1);
      EXPECT_EQ(seen.back(), "CONNECT " + authority + " HTTP/1.1");
    } else {
      EXPECT_EQ(seen.size(), tunnelsBefore);
    }
    if (c.status == 502) {
      EXPECT_NE(r.body.find("proxyconnect tcp: the proxy refused the tunnel: 403"), std::string::npos) << r.body;
      EXPECT_EQ(refusing.Requests().back(), "CONNECT " + authority + " HTTP/1.1");
    }
  }
}

TEST(ProxyRoute, EnvironmentSettings) {
  auto url = [](const std::string& s) { return *brisel::httpx::ParseURL(s); };
  struct Case {
    std::string name, gateway, httpsProxy, httpProxy, allProxy, noProxy;
    bool via, tunnel;
    std::string host, port, auth, err;
  } cases[] = {
      {"https through HTTPS_PROXY", "https://gw.example.com", "http://proxy.corp:3128", "", "", "", true, true, "proxy.corp", "3128", "", ""},
      {"no scheme means http, default port", "https://gw.example.com", "proxy.corp", "", "", "", true, true, "proxy.corp", "80", "", ""},
      {"credentials become Basic", "https://gw.example.com", "http://ann:p%40ss@proxy.corp:8080", "", "", "", true, true,
       "proxy.corp", "8080", "Basic YW5uOnBAc3M=", ""},
      {"http gateway ignores HTTPS_PROXY", "http://gw.example.com", "http://proxy.corp:3128", "", "", "", false, false, "", "", "", ""},
      {"http gateway in absolute form", "http://gw.example.com", "", "http://proxy.corp:3128", "", "", true, false, "proxy.corp", "3128", "", ""},
      {"ALL_PROXY as the fallback", "https://gw.example.com", "", "", "http://all.corp:1", "", true, true, "all.corp", "1", "", ""},
      {"loopback never goes through", "https://127.0.0.1:8443", "http://proxy.corp:3128", "", "", "", false, false, "", "", "", ""},
      {"localhost never goes through", "https://localhost", "http://proxy.corp:3128", "", "", "", false, false, "", "", "", ""},
      {"a parent domain in NO_PROXY", "https://gw.example.com", "http://p:1", "", "", "example.com", false, false, "", "", "", ""},
      {"a dotted domain in NO_PROXY", "https://gw.example.com", "http://p:1", "", "", " .example.com ", false, false, "", "", "", ""},
      {"a look-alike domain is not covered", "https://gw.badexample.com", "http://p:1", "", "", "example.com", true, true, "p", "1", "", ""},
      {"a port in NO_PROXY is not looked at", "https://10.1.2.3:8443", "http://p:1", "", "", "10.1.2.3:9999", false, false, "", "", "", ""},
      {"an unsupported proxy scheme fails", "https://gw.example.com", "socks5://p:1080", "", "", "", true, true, "", "", "",
       "proxyconnect: unsupported proxy scheme \"socks5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = RouteFor(url(c.gateway), c.httpsProxy, c.httpProxy, c.allProxy, c.noProxy);
    EXPECT_EQ(r.viaProxy, c.via);
    EXPECT_EQ(r.tunnel, c.tunnel);
    EXPECT_EQ(r.proxyHost, c.host);
    EXPECT_EQ(r.proxyPort, c.port);
    EXPECT_EQ(r.proxyAuth, c.auth);
    EXPECT_EQ(errors::Text(r.proxyErr), c.err);
  }
}

// Whatever the credentials or the client hold, no header line the gateway gets can be split.
TEST(Upstream, HeaderLinesThatWouldSplitAreNeverSent) {
  FakePlatform gateway;
  gateway.Script("POST", "/srv/mcp", {Reply(200, "{}")});
  struct Collect final : Sink {
    bool Head(int s, brisel::httpx::Header&) override {
      status = s;
      return true;
    }
    bool Data(std::string_view d) override {
      body.append(d);
      return true;
    }
    boost::asio::awaitable<bool> Flush() override { co_return true; }
    int status = 0;
    std::string body;
  };
  struct Case {
    std::string name, header, value, err;
  } cases[] = {
      {"a plain value", "Authorization", "Bearer at-1", ""},
      {"CR LF in a token", "Authorization", "Bearer at-1\r\nX-Injected: 1", "net/http: invalid header field value for \"Authorization\""},
      {"LF in an organisation id", "X-Organization-Id", "o1\nX-Injected: 1", "net/http: invalid header field value for \"X-Organization-Id\""},
      {"NUL in a value", "X-Note", std::string("a\0b", 3), "net/http: invalid header field value for \"X-Note\""},
      {"a name that is no token", "X-Bad Name", "v", "net/http: invalid header field name \"X-Bad Name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.Reset();
    gateway.Script("POST", "/srv/mcp", {Reply(200, "{}")});
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    auto url = *brisel::httpx::ParseURL(gateway.URL());
    Upstream up(url, Route{}, 1, blocking);
    UpstreamRequest req;
    req.method = "POST";
    req.target = "/srv/mcp";
    req.url = gateway.URL() + req.target;
    req.header.Set("Host", url.Host);
    req.header.Set(c.header, c.value);
    req.body = "{}";
    Collect sink;
    Cancel cancel;
    errors::error result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          result = co_await up.RoundTrip(0, req, sink, cancel);
          up.CloseLoop(0);  // as a loop does when it ends: its kept connections go
        },
        boost::asio::detached);
    io.run();
    blocking.join();
    if (c.err.empty()) {
      EXPECT_EQ(result, nullptr) << errors::Text(result);
      EXPECT_EQ(sink.status, 200);
      EXPECT_EQ(gateway.Requests().size(), 1u);
    } else {
      EXPECT_EQ(errors::Text(result), "Post \"" + req.url + "\": " + c.err);
      EXPECT_EQ(sink.status, 0);
      EXPECT_TRUE(gateway.Requests().empty());
    }
  }
}

}  // namespace
}  // namespace quorix::proxy::testing
