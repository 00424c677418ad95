// What a gateway can put in a reply that would let its bytes outlive the reply: framing the proxy
// cannot read the way the gateway meant, bytes after a reply's end, codings the client must be
// told of, a switch of protocols nobody asked for, and chunk lines or trailers without end. Each
// reply is scripted byte for byte; then another client's request follows, which must get its own
// reply and nothing of the earlier one, on a gateway connection that carried nothing before.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <optional>

#include "cmd/quorix/internal/proxy/tests/fixture.hpp"

namespace quorix::proxy::testing {
namespace {

struct Scripted {
  std::string reply;         // written as soon as the request arrived
  std::string flood;         // then written over and over (up to kFlood bytes) while the proxy takes it
  std::string late;          // written once the first client has its answer, before the next comes
  // When set, the late bytes go this long after the reply instead, or as soon as the next request
  // comes on the connection.
  std::chrono::milliseconds lateAfter{0};
};

constexpr std::size_t kFlood = 64u << 20;

// A gateway that answers /srv/case with the script and any other request with its own target, and
// logs which connection carried each request.
class ScriptGateway {
 public:
  explicit ScriptGateway(Scripted s)
      : script_(std::move(s)), gw_([this](int fd, const std::string& firstHead, const std::string& firstRest) {
          const int id = ++ids_;
          std::string head = firstHead, rest = firstRest;
          while (!head.empty()) {
            const std::string line = head.substr(0, head.find("\r\n"));
            {
              std::lock_guard<std::mutex> lock(mu_);
              log_.emplace_back(id, line);
            }
            if (!RawGateway::ReadBody(fd, head, rest)) return;
            const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
            if (target == "/srv/case") {
              serveScript(fd);
            } else {
              RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target);
            }
            head = gw_.ReadHead(fd, rest);
          }
        }) {}

  std::string URL() const { return gw_.URL(); }
  // (connection, request line) for each request, in order of arrival.
  std::vector<std::pair<int, std::string>> Log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  std::size_t Flooded() const { return flooded_; }

  Latch answered;     // the first client has its answer
  Latch lateWritten;  // the script is all written (or could not be)

 private:
  void serveScript(int fd) {
    bool open = RawGateway::Write(fd, script_.reply);
    while (open && !script_.flood.empty() && flooded_ < kFlood) {
      open = RawGateway::Write(fd, script_.flood);
      if (open) flooded_ += script_.flood.size();
    }
    if (!script_.late.empty()) {
      if (script_.lateAfter.count() > 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(script_.lateAfter.count()));
      } else {
        answered.Wait(5000ms);
      }
      if (RawGateway::Write(fd, script_.late)) {
        // Until the proxy's side has them (acknowledged), or is gone (reset).
        auto until = std::chrono::steady_clock::now() + 2000ms;
        int unacked = 0;
        while (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0 && std::chrono::steady_clock::now() < until) {
          pollfd p{fd, 0, 0};
          if (::poll(&p, 1, 1) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) break;
        }
      }
    }
    lateWritten.Open();
  }

  Scripted script_;
  std::atomic<int> ids_{0};
  std::atomic<std::size_t> flooded_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> log_;
  RawGateway gw_;  // last: its threads end before the rest goes
};

class ReplyFraming : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    saveCredentials(signIn(std::chrono::hours(1)));
  }
};

TEST_F(ReplyFraming, AnEarlierReplyNeverReachesAnotherClient) {
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
  const std::string coded = "\x1f\x8b\x08\x01" "gz";  // still gzip-coded: the proxy applies no coding
  // The client's copy is chunked again under the gateway's codings; it ends with the connection.
  const std::string rechunked = "6\r\n" + coded + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string method;  // the first client's request
    bool http10;
    Scripted script;
    int status;                              // what the first client gets
    std::optional<std::string> body;         // its body, when it matters
    std::optional<std::string> codings;      // its Transfer-Encoding, when it matters
  } cases[] = {
      {"Transfer-Encoding and Content-Length, the rest late", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde", "", evil}, 502, {}, {}},
      {"Content-Length before a chunked Transfer-Encoding", "POST", false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "", evil}, 502, {}, {}},
      {"a last coding other than chunked", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabcde", "", evil}, 502, {}, {}},
      {"chunked twice", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "", evil}, 502, {}, {}},
      {"chunked in two fields", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "", evil},
       502, {}, {}},
      {"gzip then chunked keeps its name", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: GZip , chunked\r\n\r\n6\r\n" + coded + "\r\n0\r\n\r\n", "", evil}, 200, rechunked,
       "GZip, chunked"},
      {"codings with empty items", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: , gzip ,, chunked\r\n\r\n6\r\n" + coded + "\r\n0\r\n\r\n", "", evil}, 200,
       rechunked, "gzip, chunked"},
      {"a coding with parameters, which the parser does not read as chunked", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: x-a;p=\"1, 2\", chunked\r\n\r\n6\r\n" + coded + "\r\n0\r\n\r\n", "", evil},
       502, {}, {}},
      {"gzip then chunked in two fields", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n" + coded + "\r\n0\r\n\r\n", "",
        evil},
       200, rechunked, "gzip, chunked"},
      {"gzip then chunked to an HTTP/1.0 client", "POST", true,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n6\r\n" + coded + "\r\n0\r\n\r\n", "", evil}, 502, {}, {}},
      {"bytes after a chunked body, late", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "", evil}, 200, "abcde", "chunked"},
      {"bytes after a Content-Length body, late", "POST", false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "", evil}, 200, "abcde", {}},
      {"bytes after a 204 in the same write", "POST", false, {"HTTP/1.1 204 No Content\r\n\r\n" + evil, "", ""}, 204, {}, {}},
      {"bytes after a 204, late", "POST", false, {"HTTP/1.1 204 No Content\r\n\r\n", "", evil}, 204, {}, {}},
      {"bytes after a 304, late", "GET", false, {"HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n", "", evil}, 304, {}, {}},
      {"the body of a reply to HEAD, late", "HEAD", false, {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "", "EVIL"}, 200, {},
       {}},
      {"a switch of protocols", "POST", false,
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "", evil}, 502, {}, {}},
      {"a chunk line without end", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=", std::string(64 * 1024, 'x'), ""}, 200, {}, {}},
      {"a trailer section without end", "POST", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n", "X-T: " + std::string(64 * 1024, 't') + "\r\n",
        ""},
       200, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    ScriptGateway gw(c.script);
    start(gw.URL());
    std::string first = rawRequest(port, c.method, "/srv/case", {}, c.method == "POST" ? "{}" : "");
    if (c.http10) first.replace(first.find(" HTTP/1.1\r\n"), 11, " HTTP/1.0\r\n");
    RawConn a(port);
    a.Send(first);
    auto ra = a.ReadResponse(5000ms, c.method == "HEAD");
    EXPECT_EQ(ra.status, c.status);
    if (c.body) {
      EXPECT_EQ(ra.body, *c.body);
    }
    if (c.codings) {
      EXPECT_EQ(ra.Header("Transfer-Encoding"), *c.codings);
    } else if (ra.status != 502 && c.script.flood.empty()) {
      EXPECT_FALSE(ra.Has("Transfer-Encoding"));
    }
    if (ra.status == 502) {
      EXPECT_EQ(ra.body.rfind("upstream gateway unreachable: ", 0), 0u) << ra.body;
    }
    if (!c.script.flood.empty()) {
      // The head went out; the body is cut, and the proxy stopped taking the gateway's bytes.
      EXPECT_FALSE(ra.complete);
      EXPECT_TRUE(a.WaitClosed(5000ms));
      EXPECT_LT(gw.Flooded(), 32u << 20);
    }
    gw.answered.Open();
    ASSERT_TRUE(gw.lateWritten.Wait());

    // Another client, once whatever the gateway had to say of the first is said.
    auto rb = roundTrip(port, rawRequest(port, "POST", "/srv/victim", {}, "{}"), 5000ms);
    EXPECT_EQ(rb.status, 200);
    EXPECT_EQ(rb.body, "/srv/victim");
    auto log = gw.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].second.rfind(c.method + " /srv/case ", 0), 0u) << log[0].second;
    EXPECT_EQ(log[1].second, "POST /srv/victim HTTP/1.1");
    EXPECT_NE(log[1].first, log[0].first) << "the victim's request went on the connection of a reply that was not whole";
    stop();
  }
}

// A reply that ends where its framing says leaves its connection for the next request.
TEST_F(ReplyFraming, AWholeReplyKeepsItsConnection) {
  ScriptGateway gw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\nX-T: 1\r\n\r\n", "", ""});
  start(gw.URL());
  auto ra = send("POST", "/srv/case", {}, "{}");
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(ra.body, "abcde");
  auto rb = send("POST", "/srv/victim", {}, "{}");
  EXPECT_EQ(rb.body, "/srv/victim");
  auto log = gw.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].first, log[0].first);
}

// A head that declares a body its status forbids has broken its framing: what the gateway sends
// after it, here a whole reply 20 ms late, answers nothing, so the connection is never used again.
// Then the client's next four requests sent at once, and another client's, each get their own
// reply. A head that declares no such body keeps its connection.
TEST_F(ReplyFraming, ABodyItsStatusForbidsEndsTheConnection) {
  struct Case {
    std::string name, method, reply;
    bool kept;
  } cases[] = {
      {"a 204 with a length", "POST", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false},
      {"a 204 with Transfer-Encoding", "POST", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"a 100 with a length", "POST",
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false},
      {"a 304 with Transfer-Encoding", "GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"a 204 with a zero length", "POST", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true},
      {"a 304 with the length of what it stands for", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
       true},
      {"a 100, then a 204", "POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A broken head is followed by a whole reply, 20 ms late (or as soon as the next request comes).
    ScriptGateway gw({c.reply, "", c.kept ? "" : "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED", 20ms});
    start(gw.URL());
    const std::vector<std::pair<std::string, std::string>> keep = {{"Connection", "keep-alive"}};
    RawConn a(port);
    a.Send(rawRequest(port, c.method, "/srv/case", keep, c.method == "POST" ? "{}" : ""));
    EXPECT_EQ(a.ReadResponse(5000ms).status, c.reply.find(" 304 ") != std::string::npos ? 304 : 204);
    std::string four;
    for (int i = 1; i <= 4; ++i) four += rawRequest(port, "POST", "/srv/next" + std::to_string(i), keep, "{}");
    a.Send(four);
    for (int i = 1; i <= 4; ++i) {
      auto r = a.ReadResponse(5000ms);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "/srv/next" + std::to_string(i));
    }
    EXPECT_EQ(send("POST", "/srv/other", {}, "{}").body, "/srv/other");

    auto log = gw.Log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].second.rfind(c.method + " /srv/case ", 0), 0u) << log[0].second;
    if (c.kept) {
      EXPECT_EQ(log[1].first, log[0].first) << "a clean reply's connection was not used again";
    } else {
      for (std::size_t i = 1; i < log.size(); ++i) EXPECT_NE(log[i].first, log[0].first) << log[i].second;
    }
    stop();
  }
}

}  // namespace
}  // namespace quorix::proxy::testing
