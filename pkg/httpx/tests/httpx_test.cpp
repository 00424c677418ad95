#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/quorix/internal/proxy/tests/tls_peers.hpp"
#include "pkg/httpx/httpx.hpp"
#include "pkg/text/text.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/tempdir.hpp"

namespace brisel::httpx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakePlatform;
using fakes::Reply;

Request req(const std::string& method, const std::string& url, std::string body = {}) {
  auto r = NewRequest(Context::Background(), method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << errors::Text(r.err());
  return *r;
}

// A value that could end its header line, or the head, is never valid; anything else is.
TEST(HttpxHeader, ValuesThatWouldSplitALine) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, bool> cases[] = {
      {""sv, true},           {"Bearer abc.def"sv, true}, {"tab\tand \x7f\xc3\xa9"sv, true},
      {"a\rb"sv, false},     {"a\nb"sv, false},         {"a\0b"sv, false},
      {"\r\nX-Evil: 1"sv, false}, {"end\n"sv, false},
  };
  for (const auto& [value, valid] : cases) EXPECT_EQ(ValidHeaderValue(value), valid) << testing::PrintToString(std::string(value));
}

TEST(HttpxClient, SendsExactlyWhatTheCallerSet) {
  FakePlatform fake;
  fake.Script("POST", "/v1/x", {{201, R"({"ok":true})", 0ms, {{"X-Reply", "yes"}}}});
  auto r = req("POST", fake.URL() + "/v1/x?a=1", R"({"k":"v"})");
  r.header.Set("Content-Type", "application/json");
  r.header.Set("X-Product-Slug", "brisel");
  auto resp = Client().Do(r);
  ASSERT_TRUE(resp.ok()) << errors::Text(resp.err());
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->header.Get("x-reply"), "yes");

  auto got = fake.Requests("POST", "/v1/x");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "a=1");
  EXPECT_EQ(got[0].body, R"({"k":"v"})");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Length"), "9");
  EXPECT_EQ(got[0].Header("X-Product-Slug"), "brisel");
  // No library defaults on top.
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

// libcurl's built-in certificate paths are the build system's; the bundle or folder that
// SSL_CERT_FILE or SSL_CERT_DIR names is trusted instead, as OpenSSL's own users do.
TEST(HttpxClient, TrustsTheCertificatesTheEnvironmentNames) {
  testsupport::TempDir dir("httpx-tls");
  quorix::proxy::testing::TestPKI pki(dir.path());
  quorix::proxy::testing::TlsGateway server("127.0.0.1", pki.Issue("server", "IP:127.0.0.1"));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/v1/x";
  const std::string empty = (fs::path(dir.path()) / "empty").string();
  fs::create_directories(empty);
  struct Case {
    const char* name;
    std::string file, folder;  // empty: unset
    bool trusted;
  };
  const Case cases[] = {
      {"the bundle", pki.CAFile().string(), empty, true},
      {"the folder", "", pki.CADir().string(), true},
      {"neither names the test's authority", "", empty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorix::proxy::testing::EnvGuard env;
    env.Set("SSL_CERT_FILE", c.file);
    env.Set("SSL_CERT_DIR", c.folder);
    auto resp = Client().Do(req("POST", url, "{}"));
    EXPECT_EQ(resp.ok(), c.trusted) << (resp.ok() ? "" : errors::Text(resp.err()));
    if (resp.ok()) {
      EXPECT_EQ(resp->status, 200);
    }
  }
}

TEST(HttpxClient, MethodsAndBodies) {
  FakePlatform fake;
  struct Case {
    const char* method;
    std::string body;
    const char* content_type;  // what the server sees
    bool has_length;
  };
  const Case cases[] = {
      {"GET", "", "", false},
      {"DELETE", "", "", false},
      {"POST", "", "", true},  // an empty POST still says Content-Length: 0
      {"PUT", "x", "", true},
  };
  for (const auto& c : cases) {
    fake.Reset();
    fake.Script(c.method, "/m", {{200, "ok"}});
    auto resp = Client().Do(req(c.method, fake.URL() + "/m", c.body));
    ASSERT_TRUE(resp.ok()) << c.method << ": " << errors::Text(resp.err());
    EXPECT_EQ(resp->body, "ok") << c.method;
    auto got = fake.Requests(c.method, "/m");
    ASSERT_EQ(got.size(), 1u) << c.method;
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("Content-Type"), c.content_type) << c.method;
    EXPECT_EQ(got[0].HasHeader("Content-Length"), c.has_length) << c.method;
  }
}

TEST(HttpxClient, RedirectsAreNotFollowed) {
  FakePlatform fake;
  fake.Script("POST", "/old", {{302, "", 0ms, {{"Location", "/new"}}}});
  fake.Script("POST", "/new", {{200, "moved"}});
  auto resp = Client().Do(req("POST", fake.URL() + "/old", R"({"refresh_token":"secret"})"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(fake.Calls("POST", "/new"), 0);
}

TEST(HttpxClient, TimeLimitOfTheClient) {
  FakePlatform fake;
  fake.Script("GET", "/slow", {{200, "late", 2000ms}});
  auto start = std::chrono::steady_clock::now();
  auto resp = Client(100ms).Do(req("GET", fake.URL() + "/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_LT(took, 1500ms);
  auto e = errors::As<Error>(resp.err());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Timeout());
  EXPECT_EQ(errors::Text(resp.err()),
            "Get \"" + fake.URL() + "/slow\": client time limit exceeded: no complete reply within 100ms");
}

TEST(HttpxClient, ContextEndsTheExchange) {
  FakePlatform fake;
  fake.Script("GET", "/slow", {{200, "late", 3000ms}});

  // Cancelled while waiting for the reply.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = req("GET", fake.URL() + "/slow");
  r.ctx = ctx;
  auto start = std::chrono::steady_clock::now();
  auto resp = Client().Do(r);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(errors::Is(resp.err(), ErrCanceled));
  EXPECT_EQ(errors::Text(resp.err()), "Get \"" + fake.URL() + "/slow\": context canceled");

  // A deadline with its own reason; the context's limit is nearer than the client's.
  auto cause = errors::New("gave up");
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 100ms, cause);
  r.ctx = dctx;
  resp = Client(10000ms).Do(r);
  dcancel();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(errors::Is(resp.err(), cause));
  EXPECT_FALSE(errors::As<Error>(resp.err())->Timeout());

  // Already ended: nothing is sent.
  int before = fake.Calls("GET", "/slow");
  resp = Client().Do(r);
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(fake.Calls("GET", "/slow"), before);
}

TEST(HttpxClient, FailuresBeforeAnyReply) {
  std::string closed;
  {
    FakePlatform gone;
    closed = gone.URL();
  }
  struct Case {
    std::string method, url, want;
  };
  const Case cases[] = {
      {"POST", closed + "/x", "Post \"" + closed + "/x\": connect: connection refused"},
      {"GET", "ftp://h/x", "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "/relative", "Get \"/relative\": unsupported protocol scheme \"\""},
      {"GET", "http://user:pa55word@" + closed.substr(7) + "/x",
       "Get \"http://user:xxxxx@" + closed.substr(7) + "/x\": connect: connection refused"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = c.url;
    auto resp = Client().Do(r);
    ASSERT_FALSE(resp.ok()) << c.url;
    EXPECT_EQ(errors::Text(resp.err()), c.want);
  }
  auto bad = NewRequest(Context::Background(), "GET", "http://h/%zz");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::Text(bad.err()), R"(parse "http://h/%zz": invalid URL escape "%zz")");
}

// A CR, LF or NUL in a value (a token from a reply or a hand-edited file) or a name that is not a
// token would add header lines of its own: the request fails and nothing reaches the server.
TEST(HttpxClient, HeadersThatWouldAddLinesAreRefused) {
  FakePlatform fake;
  fake.Script("GET", "/x", {{200}});
  struct Case {
    std::string name, value, want;
  };
  const Case cases[] = {
      {"Authorization", "Bearer new\r\nX-Injected: 1", "net/http: invalid header field value for \"Authorization\""},
      {"X-Organization-Id", "org\nX-Injected: 1", "net/http: invalid header field value for \"X-Organization-Id\""},
      {"Authorization", std::string("Bearer a\0b", 10), "net/http: invalid header field value for \"Authorization\""},
      {"X-Injected: 1\r\nX-Org", "o", "net/http: invalid header field name \"X-Injected: 1\\r\\nX-Org\""},
      {"Bad Name", "v", "net/http: invalid header field name \"Bad Name\""},
      {"", "v", "net/http: invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = req("GET", fake.URL() + "/x");
    r.header.Set(c.name, c.value);
    auto resp = Client().Do(r);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(errors::Text(resp.err()), "Get \"" + fake.URL() + "/x\": " + c.want);
  }
  EXPECT_EQ(fake.Calls("GET", "/x"), 0);

  // A tab inside a value and an empty value are ordinary.
  auto ok = req("GET", fake.URL() + "/x");
  ok.header.Set("X-Tabbed", "a\tb");
  ok.header.Set("X-Empty", "");
  auto resp = Client().Do(ok);
  ASSERT_TRUE(resp.ok()) << errors::Text(resp.err());
  EXPECT_EQ(fake.Requests("GET", "/x").at(0).Header("X-Tabbed"), "a\tb");
}

TEST(HttpxClient, StreamsHeadThenBody) {
  FakePlatform fake;
  std::string big(200000, 'z');
  fake.Script("GET", "/s", {{200, big, 0ms, {{"Content-Type", "text/event-stream"}}}});
  std::vector<std::string> events;
  std::string got;
  StreamHandler h;
  h.on_head = [&](const Response& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.header.Get("Content-Type"));
    return true;
  };
  h.on_data = [&](std::string_view d) {
    if (events.back() != "data") events.push_back("data");
    got.append(d);
    return true;
  };
  auto r = req("GET", fake.URL() + "/s");
  auto resp = Client().RoundTrip(r, &h);
  ASSERT_TRUE(resp.ok()) << errors::Text(resp.err());
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(got, big);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 text/event-stream", "data"}));

  // A reader that stops ends the transfer with an error.
  h.on_data = [](std::string_view) { return false; };
  resp = Client().RoundTrip(r, &h);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(errors::Text(resp.err()), "Get \"" + fake.URL() + "/s\": the reply's reader stopped the transfer");
}

// One connection of a server that answers with `total` bytes of body, written as they are made (so
// the test holds none of it), and counts what the client took before it hung up.
class EndlessReply {
 public:
  EndlessReply(bool chunked, std::size_t total) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, chunked, total] { serve(chunked, total); });
  }
  ~EndlessReply() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/registry/me/servers"; }
  // Body bytes the client accepted, once the connection has ended.
  std::size_t Sent() {
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  void serve(bool chunked, std::size_t total) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    reply += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    const std::string piece(1 << 20, ' ');
    const std::string chunkHead = text::Sprintf("%x\r\n", piece.size());
    bool ok = sendAll(fd, reply);
    for (std::size_t done = 0; ok && done < total; done += piece.size()) {
      ok = (!chunked || sendAll(fd, chunkHead)) && sendAll(fd, piece) && (!chunked || sendAll(fd, "\r\n"));
      if (ok) sent_ += piece.size();
    }
    if (ok && chunked) sendAll(fd, "0\r\n\r\n");
    ::close(fd);
  }
  static bool sendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::size_t sent_ = 0;
  std::thread thread_;
};

// A reply of 100 MB ends the exchange once the collected body passes the limit: the client stops
// reading there, so what it holds stays bounded, and says why.
TEST(HttpxClient, ReplyBodiesAreCapped) {
  constexpr std::size_t kHundredMB = std::size_t{100} << 20;
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    EndlessReply server(chunked, kHundredMB);
    auto resp = Client().Do(req("GET", server.URL()));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(errors::Is(resp.err(), ErrReplyTooLarge));
    EXPECT_EQ(errors::Text(resp.err()), "Get \"" + server.URL() + "\": reply body larger than 32 MiB");
    // What the client took: the limit, plus what the connection's buffers held when it hung up.
    EXPECT_LT(server.Sent(), kMaxReplyBody + (std::size_t{16} << 20));
  }
  // Up to the limit a body is whole, and a streamed body is the handler's to bound.
  EndlessReply exact(true, kMaxReplyBody);
  auto resp = Client().Do(req("GET", exact.URL()));
  ASSERT_TRUE(resp.ok()) << errors::Text(resp.err());
  EXPECT_EQ(resp->body.size(), kMaxReplyBody);
  EndlessReply streamed(false, kMaxReplyBody + (std::size_t{1} << 20));
  std::size_t got = 0;
  StreamHandler h;
  h.on_data = [&](std::string_view d) {
    got += d.size();
    return true;
  };
  auto r = req("GET", streamed.URL());
  ASSERT_TRUE(Client().RoundTrip(r, &h).ok());
  EXPECT_EQ(got, kMaxReplyBody + (std::size_t{1} << 20));
}

TEST(HttpxContext, CancelAndDeadlines) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 10s);
  EXPECT_FALSE(child.Done());
  cancel_parent();
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
  // A child of an ended parent is born ended.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_child();
  cancel_late();

  // The nearer deadline wins, with its own reason.
  auto outer_cause = errors::New("outer");
  auto [outer, c1] = Context::WithTimeout(Context::Background(), 50ms, outer_cause);
  auto [inner, c2] = Context::WithTimeout(outer, 10s, errors::New("inner"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(inner.SleepFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(errors::Is(inner.Err(), outer_cause));
  c1();
  c2();

  // SleepFor wakes on cancel and runs the full time otherwise.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.SleepFor(10ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.SleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace brisel::httpx
