// What a hostile or careless client can put in a request, and what a gateway can put in a reply:
// framing the proxy cannot read the way the gateway would, request targets and Host fields that
// would name another server, heads and bodies past what the proxy takes, and trailers. Each is
// sent byte for byte to the proxy; the gateway records what reaches it.
#include <gtest/gtest.h>


#include "cmd/quorix/internal/proxy/tests/fixture.hpp"

namespace quorix::proxy::testing {
namespace {

long addressSpaceKiB() { return procStatusKiB("VmSize"); }

// A gateway that answers every request with 200 "{}" and keeps each head and body it read.
class RecordingGateway {
 public:
  RecordingGateway()
      : gw_([this](int fd, const std::string& firstHead, const std::string& firstRest) {
          std::string head = firstHead, rest = firstRest;
          while (!head.empty()) {
            std::string body;
            if (!RawGateway::ReadBody(fd, head, rest, &body)) return;
            {
              std::lock_guard<std::mutex> lock(mu_);
              bodies_.push_back(body);
            }
            RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
            head = gw_.ReadHead(fd, rest);
          }
        }) {}
  std::string URL() const { return gw_.URL(); }
  std::vector<std::string> Heads() const { return gw_.Heads(); }
  std::vector<std::string> Bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  RawGateway gw_;
};

class Framing : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    saveCredentials(signIn(std::chrono::hours(1)));
  }
};

// Requests the proxy answers itself: the gateway receives nothing of them, not even the bytes
// that follow a head whose framing the proxy cannot trust.
TEST_F(Framing, RefusedRequestsNeverReachTheGateway) {
  RecordingGateway gw;
  start(gw.URL());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string smuggled = "GET /srv/admin HTTP/1.1\r\n" + host + "\r\n";
  const std::string hostRefusal =
      R"({"error":"forbidden","message":"this proxy serves only requests addressed to 127.0.0.1, localhost or [::1]"})"
      "\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;    // the reply's body, when it matters
    bool logged = false;  // a "request refused" line carries the status
  } cases[] = {
      {"a coding other than chunked", "POST /srv/mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400,
       "400 Bad Request"},
      {"chunked not last", "POST /srv/mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400,
       "400 Bad Request"},
      {"a look-alike of chunked", "POST /srv/mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400,
       "400 Bad Request"},
      {"a coding on HTTP/1.0", "POST /srv/mcp HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, "400 Bad Request"},
      {"two Host fields", "POST /srv/mcp HTTP/1.1\r\n" + host + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}", 400,
       "400 Bad Request"},
      {"no Host on HTTP/1.1", "POST /srv/mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400, "400 Bad Request"},
      {"an absolute target naming another host", "POST http://evil.example/srv/mcp HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       403, hostRefusal},
      {"a relative target", "POST srv/mcp HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 400, "400 Bad Request"},
      {"an asterisk for GET", "GET * HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request"},
      {"an authority target", "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n" + host + "\r\n", 400,
       "400 Bad Request"},
      {"OPTIONS * is about the proxy itself", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 200, ""},
      {"a head past 1 MiB", "POST /srv/mcp HTTP/1.1\r\n" + host + "X-Big: " + std::string((1 << 20) + 100, 'a'), 431,
       "431 Request Header Fields Too Large: the request head is larger than the 1 MiB this proxy takes", true},
      {"a declared length of 30 GB", "POST /srv/mcp HTTP/1.1\r\n" + host + "Content-Length: 30000000000\r\n\r\n{\"jsonrpc\"", 413,
       "413 Payload Too Large: the request body is larger than the 64 MiB this proxy takes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    const long before = addressSpaceKiB();
    RawConn conn(port);
    conn.Send(c.request);
    auto r = conn.ReadResponse(3000ms);
    // Measured while the connection is still open: nothing was set aside for the declared length.
    EXPECT_LT(addressSpaceKiB() - before, 1L << 20);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty() || c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status != 200 && c.status != 403) {
      EXPECT_TRUE(conn.WaitClosed(2000ms));
    }
    auto lines = logged("request refused");
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "warn");
      EXPECT_EQ(lines[0]["status"], c.status);
      EXPECT_EQ(r.body.find(lines[0]["reason"].get<std::string>()), r.body.size() - lines[0]["reason"].get<std::string>().size());
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Give a smuggled request every chance to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(gw.Heads().empty()) << gw.Heads()[0];
}

// Requests that reach the gateway, and exactly what it receives of them.
TEST_F(Framing, AcceptedRequestsReachTheGatewayAsMeant) {
  RecordingGateway gw;
  start(gw.URL() + "/base");
  const std::string p = std::to_string(port);
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string big(64 * 1024, 'b');
  struct Case {
    std::string name, request;
    std::string line;                  // the gateway's request line
    std::vector<std::string> present;  // header lines the gateway receives
    std::vector<std::string> absent;   // texts its head does not hold
    std::string body;
  } cases[] = {
      {"a 64 KiB field", "POST /srv/mcp HTTP/1.1\r\n" + host + "X-Big: " + big + "\r\nContent-Length: 2\r\n\r\n{}",
       "POST /base/srv/mcp HTTP/1.1", {"X-Big: " + big}, {}, "{}"},
      {"an absolute target naming the proxy",
       "POST http://127.0.0.1:" + p + "/srv/mcp?x=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
       "POST /base/srv/mcp?x=1 HTTP/1.1", {"X-Forwarded-Host: 127.0.0.1:" + p}, {}, "{}"},
      {"a path that begins with two slashes", "POST //evil.example/x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       "POST /base//evil.example/x HTTP/1.1", {}, {}, "{}"},
      {"trailers of a chunked body",
       "POST /srv/mcp HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Organization-Id: other-org\r\nCookie: c=1\r\n\r\n",
       "POST /base/srv/mcp HTTP/1.1", {"X-Organization-Id: o1", "Content-Length: 2"}, {"other-org", "Cookie"}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = gw.Heads().size();
    auto r = roundTrip(port, c.request);
    EXPECT_EQ(r.status, 200);
    auto heads = gw.Heads();
    ASSERT_EQ(heads.size(), seen + 1);
    const std::string& head = heads.back();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.line);
    for (const auto& h : c.present) EXPECT_NE(head.find("\r\n" + h + "\r\n"), std::string::npos) << h;
    for (const auto& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << a;
    EXPECT_NE(head.find("\r\nX-Brisel-Device-Proof: "), std::string::npos);
    EXPECT_EQ(gw.Bodies().back(), c.body);
  }
}

// A reply head within the allowance passes whatever its shape; one past it gives the client a 502
// that says why, and a log line.
TEST_F(Framing, LargeReplyHeads) {
  struct Case {
    std::string name;
    std::size_t field;
    int status;
  } cases[] = {
      {"a 100 KB field", 100 * 1000, 200},
      {"a head past 1 MiB", (1 << 20) + 100, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    const std::string value(c.field, 'r');
    RawGateway gw([&](int fd, const std::string&, const std::string&) {
      RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nX-Big: " + value + "\r\nContent-Length: 2\r\n\r\n{}");
    });
    start(gw.URL());
    auto r = send("POST", "/srv/mcp", {}, "{}");
    EXPECT_EQ(r.status, c.status);
    auto lines = logged("upstream request failed");
    if (c.status == 200) {
      EXPECT_EQ(r.Header("X-Big"), value);
      EXPECT_EQ(r.body, "{}");
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(r.body.rfind("upstream gateway unreachable: ", 0), 0u) << r.body;
      EXPECT_NE(r.body.find("reply head is larger than"), std::string::npos) << r.body;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(r.body.find(lines[0]["error"].get<std::string>()), std::string::npos);
    }
    stop();
  }
}

}  // namespace
}  // namespace quorix::proxy::testing
