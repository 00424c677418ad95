// The request side of the proxy's framing, tried the way a smuggling attempt would: raw requests
// whose framing could be read two ways, chunk lines and trailers that never end, heads that cost
// time, bodies that stall, and paths that leave the gateway's base once a server on the way reads
// them its own way. The gateway keeps every request head that reaches it.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the ASan runtime's
#endif

#include "cmd/quorix/internal/proxy/parser.hpp"
#include "cmd/quorix/internal/proxy/tests/fixture.hpp"
#include "tests/support/process.hpp"

namespace quorix::proxy::testing {
namespace {

long residentKiB() { return procStatusKiB("VmRSS"); }

// The heap in use, in KiB. Under ASan the resident size alone can hide a large allocation: freed
// blocks wait in a quarantine, and a new block may take the place of those it pushes out.
long heapKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() >> 10);
#else
  return residentKiB();
#endif
}

// Writes `start`, then `piece` again and again until `total` bytes went out or the peer stopped
// taking them (it closed, or took nothing for ten seconds).
void flood(int fd, const std::string& start, const std::string& piece, std::size_t total) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!RawGateway::Write(fd, start)) return;
  for (std::size_t sent = start.size(); sent < total; sent += piece.size()) {
    if (!RawGateway::Write(fd, piece)) return;
  }
}

class RequestFraming : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    saveCredentials(signIn(std::chrono::hours(1)));
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
};

// The one reading of Transfer-Encoding that both directions frame bodies by.
TEST(TransferCodingTest, Readings) {
  using TC = TransferCoding;
  struct Case {
    std::string value;
    TC want;
  } cases[] = {
      {"chunked", TC::kChunked},
      {"CHUNKED", TC::kChunked},
      {" \tchunked\t ", TC::kChunked},
      {",chunked,", TC::kChunked},  // empty items are allowed
      {"gzip", TC::kCoded},
      {"chunked, gzip", TC::kCoded},
      {"xchunked", TC::kCoded},
      {"gzip, chunked", TC::kCodedChunked},
      {"gzip;level=\"a,b\" ,chunked", TC::kCodedChunked},
      {"chunked, chunked", TC::kMalformed},
      {"chunked,chunked", TC::kMalformed},
      {"chunked, gzip, chunked", TC::kMalformed},
      {"chunked;x=1", TC::kMalformed},
      {"", TC::kMalformed},
      {" , ", TC::kMalformed},
      {"chunked gzip", TC::kMalformed},
      {"gzip;", TC::kMalformed},
      {"gzip;q=\"open", TC::kMalformed},
      {"chu\"nked", TC::kMalformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readTransferCoding(c.value), c.want) << "\"" << c.value << "\"";
  }
}

// A body framed any way but by one chunked coding (or a length) is refused with the connection:
// the gateway never receives the request, nor one built from its body.
TEST_F(RequestFraming, NoRequestIsBuiltFromABody) {
  RawGateway gw([&](int fd, const std::string& head, const std::string& rest) { gw.AnswerEach(fd, head, rest); });
  start(gw.URL());
  const std::string smuggled = "GET /srv/admin HTTP/1.1\r\n" + host() + "\r\n";
  const std::string asChunk = [&] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", smuggled.size());
    return std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  }();
  struct Case {
    std::string name, framing, body;
    int status;
  } cases[] = {
      {"chunked twice, with a length", "Transfer-Encoding: chunked, chunked\r\nContent-Length: 4\r\n", "abcd" + smuggled, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", asChunk, 400},
      {"chunked twice, spaced and cased", "Transfer-Encoding:  Chunked ,CHUNKED \r\n", asChunk, 400},
      {"chunked around gzip", "Transfer-Encoding: chunked, gzip, chunked\r\nContent-Length: 4\r\n", "abcd" + smuggled, 400},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", asChunk, 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", asChunk, 400},
      {"an empty coding field", "Transfer-Encoding: \r\nContent-Length: 4\r\n", "abcd" + smuggled, 400},
      {"gzip under chunked", "Transfer-Encoding: gzip, chunked\r\n", asChunk, 501},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", asChunk, 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.Send("POST /srv/mcp HTTP/1.1\r\n" + host() + c.framing + "\r\n" + c.body + smuggled);
    auto r = conn.ReadResponse(3000ms);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Connection"), "close");
    // Nothing after the refused head is read as a request: no second reply, the connection ends.
    EXPECT_TRUE(conn.WaitClosed(2000ms));
    EXPECT_EQ(conn.data(), "");
  }
  // A request that does reach the gateway afterwards shows that nothing before it did.
  auto r = roundTrip(port, rawRequest(port, "POST", "/srv/last", {}, "{}"));
  EXPECT_EQ(r.status, 200);
  auto heads = gw.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("POST /srv/last ", 0), 0u) << heads[0];
}

// A chunk-size line or a trailer section that never ends, from a client or from the gateway: the
// message is refused at a small bound and its connection closed, with the memory flat. Each peer
// keeps sending (up to 96 MiB) for as long as the proxy takes its bytes.
TEST_F(RequestFraming, EndlessChunkLinesAndTrailersAreCut) {
  constexpr std::size_t kFlood = std::size_t{96} << 20;
  const std::string extension(64 << 10, 'e');
  std::string trailer;
  for (int i = 0; i < 16; ++i) trailer += "X-T: " + std::string(4000, 't') + "\r\n";
  struct Case {
    std::string name;
    bool reply;          // the gateway sends it (else the client)
    std::string start, piece;
    int status;          // the client's reply, for a request
  } cases[] = {
      {"a request's chunk extension", false, "1;x=", extension, 400},
      {"a request's trailer section", false, "2\r\n{}\r\n0\r\n", trailer, 431},
      {"a reply's chunk extension", true, "1;x=", extension, 0},
      {"a reply's trailer section", true, "2\r\n{}\r\n0\r\n", trailer, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<long> grew{-1}, heapGrew{-1};  // measured while the proxy still has the connection
    RawGateway gw([&](int fd, const std::string& head, const std::string& rest) {
      if (!c.reply) return gw.AnswerEach(fd, head, rest);
      const long before = residentKiB(), heapBefore = heapKiB();
      flood(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start, c.piece, kFlood);
      heapGrew = heapKiB() - heapBefore;
      grew = residentKiB() - before;
    });
    start(gw.URL());
    RawConn conn(port);
    bool closed = false;
    std::string got;
    if (c.reply) {
      conn.Send(rawRequest(port, "POST", "/srv/mcp", {}, "{}"));
      closed = conn.WaitClosed(30000ms);
      got = conn.data();
      RawResponse r = parseHead(got);
      // The head may have gone on before the body went wrong: then the body is cut short.
      if (r.status != 502) {
        EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got.substr(0, 200);
      }
      EXPECT_TRUE(waitFor([&] { return grew >= 0; }, 30000ms));
    } else {
      const long before = residentKiB(), heapBefore = heapKiB();
      flood(conn.fd(), "POST /srv/mcp HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n" + c.start, c.piece,
            kFlood);
      heapGrew = heapKiB() - heapBefore;
      grew = residentKiB() - before;
      closed = conn.WaitClosed(5000ms);
      got = conn.data();
      // The reply may be lost to the reset that unread bytes cause; when it came, it says why.
      if (!got.empty()) {
        EXPECT_EQ(parseHead(got).status, c.status);
        EXPECT_NE(got.find("this proxy takes"), std::string::npos) << got;
      }
    }
    conn.Close();
    EXPECT_TRUE(closed);
    EXPECT_LT(grew.load(), 32L << 10) << "KiB resident";
    EXPECT_LT(heapGrew.load(), 32L << 10) << "KiB of heap";
    EXPECT_TRUE(gw.Heads().empty() || c.reply);
    stop();
  }
}

// The bounds hold for a chunk-size line and a trailer section themselves, however their bytes
// arrive: in one piece, or in two with a pause between. A request past them gets its refusal and
// reaches nobody; a reply past them is cut, its end never reaching the client.
TEST_F(RequestFraming, ChunkLineAndTrailerBoundsHoldHoweverTheBytesArrive) {
  const std::string longLine = "2;x=" + std::string(6 << 10, 'e') + "\r\n{}\r\n0\r\n\r\n";
  const std::string fullLine = "2;x=" + std::string(kMaxChunkLine - 4, 'e') + "\r\n{}\r\n0\r\n\r\n";
  const std::string zeros = std::string(6 << 10, '0') + "2\r\n{}\r\n0\r\n\r\n";
  const std::string lastLine = "2\r\n{}\r\n0;x=" + std::string(6 << 10, 'e') + "\r\n\r\n";
  std::string trailers = "2\r\n{}\r\n0\r\n";
  for (int i = 0; i < 17; ++i) trailers += "X-T: " + std::string(4000, 't') + "\r\n";
  trailers += "\r\n";
  struct Case {
    std::string name;
    bool reply;  // the gateway sends it (else the client)
    std::string body;
    bool split;  // in two pieces
    int status;  // the client's reply to a request; 200 when the body passes
  } cases[] = {
      {"a request's 6 KiB chunk extension, whole", false, longLine, false, 400},
      {"a request's 6 KiB chunk extension, split", false, longLine, true, 400},
      {"a request's 6 KiB of leading zeros", false, zeros, false, 400},
      {"a request's 6 KiB last-chunk line", false, lastLine, false, 400},
      {"a request's 68 KB trailer section, whole", false, trailers, false, 431},
      {"a request's 68 KB trailer section, split", false, trailers, true, 431},
      {"a request's chunk line of exactly 4 KiB", false, fullLine, false, 200},
      {"a reply's 6 KiB chunk extension, whole", true, longLine, false, 0},
      {"a reply's 6 KiB chunk extension, split", true, longLine, true, 0},
      {"a reply's 6 KiB of leading zeros", true, zeros, false, 0},
      {"a reply's 68 KB trailer section, whole", true, trailers, false, 0},
      {"a reply's chunk line of exactly 4 KiB", true, fullLine, false, 200},
  };
  // The second piece goes once the first has surely been read on its own.
  auto sendIn = [](int fd, const std::string& start, const std::string& body, bool split) {
    if (!split) return RawGateway::Write(fd, start + body);
    const std::size_t half = std::min<std::size_t>(body.size() / 2, 3 << 10);
    bool ok = RawGateway::Write(fd, start + body.substr(0, half));
    std::this_thread::sleep_for(50ms);
    return ok && RawGateway::Write(fd, body.substr(half));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    RawGateway gw([&](int fd, const std::string& head, const std::string& rest) {
      if (!c.reply) return gw.AnswerEach(fd, head, rest);
      std::string more = rest;
      if (!RawGateway::ReadBody(fd, head, more)) return;
      sendIn(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", c.body, c.split);
      char b;
      while (::recv(fd, &b, 1, 0) > 0) {
      }
    });
    start(gw.URL());
    RawConn conn(port);
    if (c.reply) {
      conn.Send(rawRequest(port, "POST", "/srv/mcp", {}, "{}"));
    } else {
      sendIn(conn.fd(), "POST /srv/mcp HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n", c.body, c.split);
    }
    auto r = conn.ReadResponse(5000ms);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(r.body, "{}");
    } else if (c.reply) {
      // The head may have gone on before the body went wrong: then the body is cut short.
      EXPECT_FALSE(r.complete && r.status == 200) << r.body;
      EXPECT_TRUE(conn.WaitClosed(5000ms));
    } else {
      EXPECT_EQ(r.status, c.status);
      EXPECT_NE(r.body.find("this proxy takes"), std::string::npos) << r.body;
      EXPECT_TRUE(conn.WaitClosed(5000ms));
      EXPECT_TRUE(gw.Heads().empty());
    }
    stop();
  }
}

// A refusal that ends the connection reaches a client that is still sending: curl uploading 80 MB,
// past the 64 MiB a body may have, reads the 413 and ends well, chunked or by length, with or
// without waiting for a 100 Continue.
TEST_F(RequestFraming, ARefusalReachesAClientStillSending) {
  RawGateway gw([&](int fd, const std::string& head, const std::string& rest) { gw.AnswerEach(fd, head, rest); });
  start(gw.URL());
  TempDir dir("upload");
  dir.Write("80MB", std::string(80'000'000, 'u'));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/srv/mcp";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int times;
  } cases[] = {
      {"chunked", {"-H", "Transfer-Encoding: chunked"}, 1},
      {"by length, without Expect", {"-H", "Expect:"}, 3},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) {
      SCOPED_TRACE(c.name + ", run " + std::to_string(i + 1));
      std::vector<std::string> argv = {"curl", "-sS", "-o", dir / "reply", "-w", "%{http_code}", "-X", "POST"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.insert(argv.end(), {"-T", dir / "80MB", url});
      brisel::testsupport::RunOptions opts;
      opts.timeout = 60000ms;
      auto r = brisel::testsupport::Run(argv, opts);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "413");
      EXPECT_EQ(dir.Read("reply"), "413 Payload Too Large: the request body is larger than the 64 MiB this proxy takes");
    }
  }
  EXPECT_TRUE(gw.Heads().empty());
}

// What the connection of a refusal costs once the refusal is sent: a client that goes on sending is
// cut after a bounded amount, or time; many such connections at once hold up neither another client
// nor shutdown.
TEST_F(RequestFraming, ARefusedConnectionIsHeldWithinBounds) {
  RawGateway gw([&](int fd, const std::string& head, const std::string& rest) { gw.AnswerEach(fd, head, rest); });
  start(gw.URL());
  const std::string tooLarge = "POST /srv/mcp HTTP/1.1\r\n" + host() + "Content-Length: 100000000\r\n\r\n";
  const std::string refusal = "413 Payload Too Large: the request body is larger than the 64 MiB this proxy takes";
  auto health = [&] {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(send("GET", "/health").body, "ok");
    return std::chrono::steady_clock::now() - sent;
  };
  struct Case {
    std::string name;
    std::chrono::milliseconds pause;  // between the client's pieces
    std::size_t piece;
    std::chrono::milliseconds atLeast, atMost;  // when the connection ends
    std::size_t sentAtMost;
  } cases[] = {
      {"as fast as it can", 0ms, 64 << 10, 0ms, 4000ms, std::size_t{128} << 20},  // the bound, and what the kernel holds
      {"a byte every 20 ms", 20ms, 1, 4500ms, 8000ms, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.Send(tooLarge);
    const auto refused = std::chrono::steady_clock::now();
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> cut{false};
    std::thread sender([&] {
      timeval limit{10, 0};
      ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      const std::string piece(c.piece, 'x');
      while (std::chrono::steady_clock::now() - refused < 10s) {
        if (::send(conn.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
          cut = true;
          return;
        }
        sent += piece.size();
        if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
      }
    });
    auto r = conn.ReadResponse(5000ms);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, refusal);
    EXPECT_LT(health(), 500ms);
    sender.join();
    const auto took = std::chrono::steady_clock::now() - refused;
    EXPECT_TRUE(cut) << "the connection was held for 10 s";
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_LE(sent.load(), c.sentAtMost);
  }

  // Many refused clients that neither send nor close: another client is served at once, and
  // shutdown ends their connections without waiting for the bound.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    idle.back()->Send("BAD REQUEST\r\n\r\n");
  }
  for (auto& conn : idle) EXPECT_EQ(conn->ReadResponse(5000ms).status, 400);
  EXPECT_LT(health(), 500ms);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1000ms);
}

// A refused request is let go before its connection is drained. While refused clients go on
// sending, a byte every 100 ms, their heads and bodies neither stay in memory nor count toward the
// bound on bodies in flight: an ordinary 10 MiB upload still reaches the gateway.
TEST_F(RequestFraming, ADrainedRefusalHoldsNothingOfItsRequest) {
  // One request per gateway connection, so that no body the gateway read stays in its buffers.
  RawGateway gw([&](int fd, const std::string& head, std::string rest) {
    if (RawGateway::ReadBody(fd, head, rest)) {
      RawGateway::Write(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  Timings t = fastTimings();
  t.bodyIdle = 2000ms;  // the stalled row waits this long; the others never pause so long
  start(gw.URL(), t);
  const std::string post = "POST /srv/mcp HTTP/1.1\r\n" + host();
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  struct Case {
    std::string name;
    int clients;
    std::string head, piece;  // each client sends the head, then the piece `pieces` times, then the tail
    int pieces;
    std::string tail;
    int status;
  } cases[] = {
      {"chunked bodies past 64 MiB", 4, post + "Transfer-Encoding: chunked\r\n\r\n", chunk, 65, "", 413},
      {"bodies that stall after 16 MiB", 4, post + "Content-Length: 60000000\r\n\r\n", std::string(1 << 20, 'b'), 16,
       "", 408},
      {"a chunk line past its bound after 16 MiB", 4, post + "Transfer-Encoding: chunked\r\n\r\n", chunk, 16,
       "1;x=" + std::string(6 << 10, 'e') + "\r\n", 400},
      {"heads past 1 MiB", 32, post + "X-Big: ", std::string(64 << 10, 'h'), 18, "\r\n\r\n", 431},
      {"whole heads of 900 KiB with a second Host", 32, post + "Host: b\r\nX-Big: ", std::string(64 << 10, 'h'), 14,
       "\r\n\r\n", 400},
  };
  const std::string upload = rawRequest(port, "POST", "/srv/mcp", {}, std::string(10 << 20, 'u'));
  const long idle = heapKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < c.clients; ++i) conns.push_back(std::make_unique<RawConn>(port));
    std::vector<RawResponse> replies(conns.size());
    // A few clients at a time, each sending all it has and then reading its refusal to the end,
    // which comes once the proxy shuts its side for the drain.
    std::vector<std::thread> senders;
    for (std::size_t first = 0; first < 8 && first < conns.size(); ++first) {
      senders.emplace_back([&, first] {
        for (std::size_t i = first; i < conns.size(); i += 8) {
          const int fd = conns[i]->fd();
          timeval limit{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          bool ok = RawGateway::Write(fd, c.head);
          for (int n = 0; ok && n < c.pieces; ++n) ok = RawGateway::Write(fd, c.piece);
          if (ok) RawGateway::Write(fd, c.tail);
          replies[i] = conns[i]->ReadResponse(10000ms);
        }
      });
    }
    for (auto& s : senders) s.join();
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.complete) << "the refusal did not end";
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done) {
        for (auto& conn : conns) ::send(conn->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(100ms);
      }
    });
    const long held = heapKiB() - idle;
    const std::size_t seen = gw.Heads().size();
    auto r = roundTrip(port, upload);
    done = true;
    trickle.join();
    EXPECT_LT(held, 16L << 10) << "KiB held while the refused connections drain";
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(gw.Heads().size(), seen + 1);
  }
}


// Connection fields that name very many fields, in heads full of fields: each head costs its
// event loop little, and the process goes on answering meanwhile.
TEST_F(RequestFraming, ManyConnectionNamesCostLittle) {
  RawGateway gw([&](int fd, const std::string& head, const std::string& rest) { gw.AnswerEach(fd, head, rest); });
  start(gw.URL());
  std::string names, fields, distinct;
  for (int i = 0; i < 200000; ++i) names += i == 0 ? "a" : ",a";
  for (int i = 0; i < 20000; ++i) {
    fields += "X-" + std::to_string(i) + ": v\r\n";
    distinct += (i == 0 ? "X-" : ",X-") + std::to_string(i);
  }
  struct Case {
    std::string name, fields;
  } cases[] = {
      {"200,000 names of one field", fields + "A: 1\r\nConnection: " + names + "\r\n"},
      {"20,000 fields, each named", fields + "Connection: " + distinct + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn big(port);
    RawConn health(port);  // placed on another loop, the busy one having a connection more
    const auto sent = std::chrono::steady_clock::now();
    big.Send("POST /srv/mcp HTTP/1.1\r\n" + host() + c.fields + "Content-Length: 2\r\n\r\n{}");
    const auto healthSent = std::chrono::steady_clock::now();
    health.Send("GET /health HTTP/1.1\r\n" + host() + "\r\n");
    auto h = health.ReadResponse(10000ms);
    const auto healthTook = std::chrono::steady_clock::now() - healthSent;
    auto r = big.ReadResponse(10000ms);
    const auto bigTook = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(h.status, 200);
    EXPECT_LT(healthTook, 100ms);
    EXPECT_EQ(r.status, 200);
    // Quadratic handling of the names took over 10 s; a loaded machine under ASan needs about 1 s.
    EXPECT_LT(bigTook, 3000ms);
    auto heads = gw.Heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads.back().find("\r\nConnection: a,"), std::string::npos);
    EXPECT_EQ(heads.back().find("\r\nA: 1\r\n"), std::string::npos);
    // Named fields stay with the proxy; the others go on.
    EXPECT_EQ(heads.back().find("\r\nX-7: v\r\n") == std::string::npos, c.name == "20,000 fields, each named");
  }
}

// A body that stops arriving is cut at the body idle time with a 408; one that keeps coming, however
// slowly, is not.
TEST_F(RequestFraming, StalledBodiesAreCut) {
  RawGateway gw([&](int fd, const std::string& head, const std::string& rest) { gw.AnswerEach(fd, head, rest); });
  Timings t = fastTimings();
  t.bodyIdle = 300ms;
  start(gw.URL(), t);
  struct Case {
    std::string name, framing, first, rest;
  } cases[] = {
      {"by length", "Content-Length: 10\r\n", "{\"a\":", "1}\r\n\r\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\n{\"a\":\r\n", "3\r\n1}\n\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn slow(port);  // a piece every 100 ms: never idle for long
    slow.Send("POST /srv/mcp HTTP/1.1\r\n" + host() + c.framing + "\r\n" + c.first);
    for (char ch : c.rest) {
      EXPECT_TRUE(slow.ReadSome(100ms)) << "closed";
      slow.Send(std::string(1, ch));
    }
    EXPECT_EQ(slow.ReadResponse(5000ms).status, 200);

    const std::size_t seen = gw.Heads().size();
    RawConn stalled(port);
    const auto sent = std::chrono::steady_clock::now();
    stalled.Send("POST /srv/mcp HTTP/1.1\r\n" + host() + c.framing + "\r\n" + c.first);
    auto r = stalled.ReadResponse(5000ms);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "408 Request Timeout: no more of the request body came for 300 ms");
    EXPECT_TRUE(stalled.WaitClosed(2000ms));
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(gw.Heads().size(), seen);
  }
}

// The bodies held at once by the whole process have a bound: a request whose body would pass it
// gets a 503 that says so, and the room comes back once the bodies before it are let go.
TEST_F(RequestFraming, BodiesHeldAtOnceAreBounded) {
  Latch release;
  std::atomic<int> requests{0};
  RawGateway gw([&](int fd, const std::string& head, const std::string& rest) {
    if (requests++ == 0) release.Wait();  // the first exchange, and so its body, stays in flight
    gw.AnswerEach(fd, head, rest);
  });
  Timings t = fastTimings();
  t.bodyBound = 1 << 20;
  start(gw.URL(), t);
  RawConn first(port);
  first.Send(rawRequest(port, "POST", "/srv/mcp", {}, std::string(700 << 10, 'a')));
  // Its head reaches the gateway only once the whole body was read: 700 KiB are held from here.
  ASSERT_TRUE(waitFor([&] { return gw.Heads().size() == 1; }));
  auto refused = send("POST", "/srv/mcp", {}, std::string(400 << 10, 'b'));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "503 Service Unavailable: the request bodies in flight have reached the 1 MiB this proxy holds at once; "
            "retry shortly");
  EXPECT_EQ(gw.Heads().size(), 1u);
  release.Open();
  EXPECT_EQ(first.ReadResponse(5000ms).status, 200);
  // With the first let go, a body near the bound fits.
  ASSERT_TRUE(waitFor([&] { return send("POST", "/srv/mcp", {}, std::string(900 << 10, 'c')).status == 200; }));
}

}  // namespace
}  // namespace quorix::proxy::testing
