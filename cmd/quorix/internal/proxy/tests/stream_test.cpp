// Streaming through the proxy, byte for byte: heads and events pass on at once, hop-by-hop headers
// stop at the proxy, connections are reused, a client that leaves cancels the upstream exchange,
// and shutdown treats idle, in-flight and listening exchanges as each needs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/quorix/internal/proxy/tests/fixture.hpp"
#include "pkg/deviceproof/deviceproof.hpp"

namespace quorix::proxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

class Streaming : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    saveCredentials(signIn(std::chrono::hours(1)));
  }
};

std::string chunk(const std::string& s) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", s.size());
  return std::string(size) + "\r\n" + s + "\r\n";
}

TEST_F(Streaming, HeadAndEachEventPassOnAtOnce) {
  Latch first, second, done;
  RawGateway gw([&](int fd, const std::string&, const std::string&) {
    RawGateway::Write(fd,
                      "HTTP/1.1 200 OK\r\n"
                      "Content-Type: text/event-stream\r\n"
                      "Mcp-Session-Id: s-9\r\n"
                      "Cache-Control: no-cache\r\n"
                      "Connection: X-Hop, keep-alive\r\n"
                      "X-Hop: secret\r\n"
                      "Keep-Alive: timeout=5\r\n"
                      "Proxy-Authenticate: Basic\r\n"
                      "Upgrade: h2c\r\n"
                      "Transfer-Encoding: chunked\r\n"
                      "\r\n");
    first.Wait();
    RawGateway::Write(fd, chunk("id: 1\ndata: {\"progress\":1}\n\n"));
    second.Wait();
    RawGateway::Write(fd, chunk("id: 2\ndata: {\"progress\":2}\n\n") + "0\r\n\r\n");
    done.Wait(2000ms);
  });
  start(gw.URL());
  RawConn c(port);
  c.Send(rawRequest(port, "GET", "/srv/mcp", {{"Accept", "text/event-stream"}, {"Last-Event-ID", "0"}}));

  // The head arrives while the gateway has sent no event yet.
  ASSERT_TRUE(c.ReadContains("\r\n\r\n", 3000ms)) << c.data();
  RawResponse head = parseHead(c.data());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header("Mcp-Session-Id"), "s-9");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(lowerCase(head.Header("Transfer-Encoding")), "chunked");
  for (const char* hop : {"X-Hop", "Keep-Alive", "Proxy-Authenticate", "Upgrade"}) EXPECT_FALSE(head.Has(hop)) << hop;

  // Each event reaches the client before the next one is even written.
  auto t0 = Clock::now();
  first.Open();
  ASSERT_TRUE(c.ReadContains("\"progress\":1", 3000ms)) << c.data();
  auto firstDelay = Clock::now() - t0;
  EXPECT_EQ(c.data().find("\"progress\":2"), std::string::npos);
  EXPECT_LT(firstDelay, 1000ms);
  second.Open();
  ASSERT_TRUE(c.ReadContains("0\r\n\r\n", 3000ms)) << c.data();
  done.Open();

  ASSERT_EQ(gw.Heads().size(), 1u);
  const std::string h = gw.Heads()[0];
  EXPECT_NE(h.find("\r\nLast-Event-ID: 0\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nAccept: text/event-stream\r\n"), std::string::npos) << h;
}

// A client that leaves, before the gateway's head or in the middle of a stream, ends the upstream
// exchange at once, and nothing is logged or answered for it.
TEST_F(Streaming, ClientLeavingCancelsTheUpstreamExchange) {
  for (bool headFirst : {true, false}) {
    SCOPED_TRACE(headFirst ? "during the stream" : "before the head");
    Latch upstreamClosed;
    RawGateway gw([&](int fd, const std::string&, const std::string&) {
      if (headFirst) {
        RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        RawGateway::Write(fd, chunk(": open\n\n"));
      }
      // Nothing more is sent; only the proxy closing the connection ends this read.
      char buf[64];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) > 0 && ::recv(fd, buf, sizeof buf, 0) == 0) upstreamClosed.Open();
    });
    start(gw.URL());
    {
      RawConn c(port);
      c.Send(rawRequest(port, "GET", "/srv/mcp"));
      if (headFirst) {
        ASSERT_TRUE(c.ReadContains(": open", 3000ms));
      } else {
        ASSERT_TRUE(waitFor([&] { return gw.Heads().size() == 1; }));
      }
    }
    auto t0 = Clock::now();
    EXPECT_TRUE(upstreamClosed.Wait(5000ms));
    EXPECT_LT(Clock::now() - t0, 2000ms);
    stop();
    EXPECT_TRUE(logged("upstream request failed").empty());
  }
}

TEST_F(Streaming, UpstreamConnectionsAreReusedAndNothingIsAdded) {
  RawGateway gw([&](int fd, const std::string& head, const std::string& rest) { gw.AnswerEach(fd, head, rest); });
  start(gw.URL());
  const std::string big(200000, 'a');
  for (int i = 0; i < 3; ++i) {
    // Each on a new client connection; a large body with the client's Expect.
    auto r = send("POST", "/srv/mcp", {{"Content-Type", "application/json"}, {"Expect", "100-continue"}}, big);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(gw.Connections(), 1);
  auto heads = gw.Heads();
  ASSERT_EQ(heads.size(), 3u);
  for (const auto& h : heads) {
    EXPECT_EQ(h.find("Expect"), std::string::npos) << h;
    EXPECT_EQ(h.find("Accept"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nContent-Length: 200000\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nX-Brisel-Device-Proof: "), std::string::npos) << h;
  }
}

// A kept connection that the gateway closes after reading a whole request, without replying: the
// request may have taken effect, so only a safe one is sent again (on a new connection, with a new
// proof); any other gets a 502 that says why. The gateway never sees one proof twice.
TEST_F(Streaming, ARequestTheGatewayDroppedIsSentAgainOnlyWhenSafe) {
  struct Case {
    std::string method, body;
    int status;
    std::size_t received;
  } cases[] = {
      {"POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", 502, 1},
      {"DELETE", "", 502, 1},
      {"GET", "", 200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    clearLog();
    std::mutex mu;
    std::vector<std::string> proofs;
    RawGateway gw([&](int fd, const std::string& firstHead, const std::string& firstRest) {
      std::string head = firstHead, rest = firstRest;
      for (int n = 0; !head.empty(); ++n) {
        auto at = head.find("X-Brisel-Device-Proof: ");
        {
          std::lock_guard<std::mutex> lock(mu);
          proofs.push_back(at == std::string::npos ? "" : head.substr(at + 23, head.find("\r\n", at) - at - 23));
        }
        if (!RawGateway::ReadBody(fd, head, rest)) return;
        // The first connection takes its second request whole and closes without a word.
        if (n == 1 && gw.Connections() == 1) return;
        RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        head = gw.ReadHead(fd, rest);
      }
    });
    start(gw.URL());
    ASSERT_EQ(send("POST", "/srv/mcp", {}, "{}").status, 200);  // leaves a kept connection
    auto r = send(c.method, "/srv/mcp", {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(proofs.size(), 1 + c.received);
    for (std::size_t i = 1; i < proofs.size(); ++i) {
      auto proof = brisel::deviceproof::Verify(proofs[i], c.method, gw.URL() + "/srv/mcp", c.body);
      ASSERT_TRUE(proof.ok()) << errors::Text(proof.err());
      for (std::size_t j = 0; j < i; ++j) {
        auto earlier = brisel::deviceproof::Verify(proofs[j], j == 0 ? "POST" : c.method, gw.URL() + "/srv/mcp", j == 0 ? "{}" : c.body);
        ASSERT_TRUE(earlier.ok());
        EXPECT_NE(earlier->claims.jti, proof->claims.jti);
      }
    }
    if (c.status == 502) {
      EXPECT_EQ(r.body.rfind("upstream gateway unreachable: ", 0), 0u) << r.body;
      EXPECT_NE(r.body.find("closed the connection without a reply"), std::string::npos) << r.body;
      EXPECT_EQ(logged("upstream request failed").size(), 1u);
    }
    stop();
  }
}

// Kept gateway connections that the gateway closes while they rest are let go at once, not left
// half-closed until the next request happens to pick them.
TEST_F(Streaming, IdleConnectionsTheGatewayClosesAreDroppedAtOnce) {
  constexpr int kClients = 48;
  Latch allIn, closeIdle;
  std::atomic<int> arrived{0};
  RawGateway gw([&](int fd, const std::string&, const std::string&) {
    // Hold every request until all have come, so that each has a connection of its own.
    if (++arrived == kClients) allIn.Open();
    allIn.Wait(5000ms);
    RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    closeIdle.Wait(10000ms);
  });
  start(gw.URL());
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      if (send("GET", "/srv/mcp").status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(ok, kClients);
  ASSERT_EQ(gw.Connections(), kClients);
  // The proxy's sockets to the gateway that the gateway has closed and the proxy has not.
  auto halfClosed = [&] {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", gw.Port());
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, rem, state;
      f >> slot >> local >> rem >> state;
      if (state == "08" && rem.size() >= 5 && rem.substr(rem.size() - 5) == remote) ++n;
    }
    return n;
  };
  closeIdle.Open();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(halfClosed(), 16);
  // The next request goes out on a working connection.
  EXPECT_EQ(send("POST", "/srv/mcp", {}, "{}").status, 200);
}

TEST_F(Streaming, KeepAliveAndTheHeaderLimit) {
  FakePlatform gateway;
  Timings t = fastTimings();
  t.headerLimit = 300ms;
  start(gateway.URL(), t);

  // An idle keep-alive connection is not cut, however long it waits.
  RawConn keep(port);
  keep.Send(rawRequest(port, "GET", "/health", {{"Connection", "keep-alive"}}));
  EXPECT_EQ(keep.ReadResponse().body, "ok");
  std::this_thread::sleep_for(700ms);
  keep.Send(rawRequest(port, "GET", "/health", {{"Connection", "keep-alive"}}));
  EXPECT_EQ(keep.ReadResponse().body, "ok");

  // A request head that does not arrive in time ends the connection.
  RawConn slow(port);
  slow.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(slow.WaitClosed(3000ms));
  EXPECT_EQ(slow.data(), "");

  // A connection that never sends anything is bound by the same limit.
  RawConn silent(port);
  EXPECT_TRUE(silent.WaitClosed(3000ms));

  // A malformed request is answered with 400 and closed.
  auto bad = roundTrip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n");
  EXPECT_EQ(bad.status, 400);

  // A head past 1 MB is answered with 431 and closed.
  auto huge = roundTrip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string((1 << 20) + 100, 'a'));
  EXPECT_EQ(huge.status, 431);
}

TEST_F(Streaming, HeadAndHTTP10Framing) {
  RawGateway gw([&](int fd, const std::string& head, const std::string&) {
    if (head.rfind("HEAD ", 0) == 0) {
      RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 42\r\n\r\n");
    } else {
      RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil the end");
    }
  });
  start(gw.URL());
  auto h = roundTrip(port, rawRequest(port, "HEAD", "/srv/mcp"));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Length"), "42");
  // A body of unknown length goes to an HTTP/1.0 client delimited by closing.
  RawConn c(port);
  c.Send("GET /srv/mcp HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("Transfer-Encoding"));
  EXPECT_EQ(r.body, "until the end");
  EXPECT_TRUE(r.complete);
}

TEST_F(Streaming, ShutdownClosesIdleAndListeningAndLetsInFlightFinish) {
  Latch slowStarted;
  RawGateway gw([&](int fd, const std::string& head, const std::string&) {
    if (head.rfind("GET ", 0) == 0) {
      RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      RawGateway::Write(fd, chunk(": open\n\n"));
      char buf[64];
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10000);
      [[maybe_unused]] auto n = ::recv(fd, buf, sizeof buf, 0);
      return;
    }
    slowStarted.Open();
    std::this_thread::sleep_for(600ms);
    RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"done\":1}\n");
  });
  start(gw.URL());

  RawConn idle(port);
  idle.Send(rawRequest(port, "GET", "/health", {{"Connection", "keep-alive"}}));
  ASSERT_EQ(idle.ReadResponse().body, "ok");
  RawConn listening(port);
  listening.Send(rawRequest(port, "GET", "/srv/mcp"));
  ASSERT_TRUE(listening.ReadContains(": open", 3000ms));
  RawConn inflight(port);
  inflight.Send(rawRequest(port, "POST", "/srv/mcp", {}, "{}"));
  ASSERT_TRUE(slowStarted.Wait());

  auto t0 = Clock::now();
  std::thread stopper([this] { EXPECT_EQ(stop(), nullptr); });
  EXPECT_TRUE(idle.WaitClosed(1000ms));
  EXPECT_TRUE(listening.WaitClosed(1000ms));
  auto r = inflight.ReadResponse(3000ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"done\":1}\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  stopper.join();
  EXPECT_LT(Clock::now() - t0, 1900ms);  // well inside the 2 s limit of this test
  EXPECT_TRUE(logged("proxy shutdown error").empty());
  // Nothing listens any more.
  EXPECT_THROW(RawConn{port}, std::runtime_error);
}

TEST_F(Streaming, ShutdownLimitEndsWhatIsStillRunning) {
  RawGateway gw([&](int fd, const std::string&, const std::string&) {
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);  // never answers; ends when the proxy gives up
    [[maybe_unused]] auto n = ::recv(fd, buf, sizeof buf, 0);
  });
  Timings t = fastTimings();
  t.shutdownLimit = 300ms;
  start(gw.URL(), t);
  RawConn stuck(port);
  stuck.Send(rawRequest(port, "POST", "/srv/mcp", {}, "{}"));
  ASSERT_TRUE(waitFor([&] { return gw.Heads().size() == 1; }));
  auto t0 = Clock::now();
  EXPECT_EQ(stop(), nullptr);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_TRUE(stuck.WaitClosed(1000ms));
  auto lines = logged("proxy shutdown error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["error"], "context deadline exceeded");
}

// An exchange that was refreshing the token when the shutdown limit ran out ends there: the
// refresh is cut short and the request does not go on to a gateway that would keep it open.
TEST_F(Streaming, ShutdownLimitEndsAnExchangeWaitingOnARefresh) {
  saveCredentials(signIn(std::chrono::seconds(20)));
  platform.Script("POST", kRefreshPath,
                  {Reply(200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})", 5000ms)});
  RawGateway gw([&](int fd, const std::string&, const std::string&) {
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);  // never answers
    [[maybe_unused]] auto n = ::recv(fd, buf, sizeof buf, 0);
  });
  Timings t = fastTimings();
  t.shutdownLimit = 300ms;
  start(gw.URL(), t);
  RawConn waiting(port);
  waiting.Send(rawRequest(port, "POST", "/srv/mcp", {}, "{}"));
  ASSERT_TRUE(waitFor([&] { return platform.Calls("POST", kRefreshPath) == 1; }));
  auto t0 = Clock::now();
  EXPECT_EQ(stop(), nullptr);
  EXPECT_LT(Clock::now() - t0, 2000ms);
  EXPECT_TRUE(waiting.WaitClosed(1000ms));
  EXPECT_TRUE(gw.Heads().empty());
}

}  // namespace
}  // namespace quorix::proxy::testing
