#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/httpx/httpx.hpp"
#include "tests/fakes/fake_platform.hpp"

namespace brisel::httpx {
namespace {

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
