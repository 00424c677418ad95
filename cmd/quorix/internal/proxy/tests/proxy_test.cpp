// Routes, the request rewrite and the proxy's own replies, against a recording gateway on loopback.
#include <gtest/gtest.h>

#include "cmd/quorix/internal/proxy/tests/fixture.hpp"
#include "pkg/deviceproof/deviceproof.hpp"

namespace quorix::proxy::testing {
namespace {

// Compared whole with the reply body, so the trailing newline belongs to the contract: it also
// counts towards the Content-Length that LocalRoutesAndForwardedPaths expects.
const std::string kNotFound =
    R"({"error":"not_found","message":"the Brisel proxy handles authentication; no OAuth is needed here"})"
    "\n";

// Adds to the base fixture a stored sign-in and a fake gateway that records what reaches it. No
// proxy runs after SetUp: each test calls start itself, because the gateway's URL, with whatever
// base path or query the test wants, is fixed when the proxy is created. send then returns only
// with the reply, so the recorded requests stand in the order of the sends.
class Routes : public ProxyTest {
 protected:
  void SetUp() override {
    // Must come first: it points HOME at the temporary directory and installs the in-memory
    // keyring, so the credentials saved next do not land in the real home.
    ProxyTest::SetUp();
    // If the save fails, its ASSERT is a fatal failure raised during SetUp, and GoogleTest then
    // skips the test body.
    saveCredentials(signIn(std::chrono::hours(1)));
  }
  // Outlives the proxy although it is a member of the derived class: the base TearDown resets the
  // proxy, closing its upstream connections, before any member is destroyed.
  FakePlatform gateway;
};

// Each forwarded path is a near miss of a local one: "/.well-known" lacks the slash and the rest,
// "/registerx" and "/healthz" have one letter too many. Matching local routes by a loose prefix
// would answer them in the proxy and fail here.
TEST_F(Routes, LocalRoutesAndForwardedPaths) {
  gateway.Handle("GET", "/.well-known", [](const Recorded&) { return Reply(200, "gw"); });
  gateway.Handle("GET", "/registerx", [](const Recorded&) { return Reply(200, "gw"); });
  gateway.Handle("GET", "/healthz", [](const Recorded&) { return Reply(200, "gw"); });
  // Returns once the proxy listens and `port` is set, which send needs to connect.
  start(gateway.URL());
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"GET", "/health", 200, "ok", "text/plain; charset=utf-8"},
      {"POST", "/health", 200, "ok", "text/plain; charset=utf-8"},
      {"GET", "/%68ealth", 200, "ok", "text/plain; charset=utf-8"},  // routes go by the decoded path
      {"POST", "/register", 404, kNotFound, "application/json"},
      {"GET", "/.well-known/oauth-authorization-server", 404, kNotFound, "application/json"},
      {"POST", "/.well-known/openid-configuration", 404, kNotFound, "application/json"},
      {"GET", "/.well-known", 200, "gw", "application/json"},
      {"GET", "/registerx", 200, "gw", "application/json"},
      {"GET", "/healthz", 200, "gw", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
  }
  auto reqs = gateway.Requests();
  // Nine sends but three records: the six local replies must not touch the gateway at all, not
  // merely return the right body.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/.well-known");
  EXPECT_EQ(reqs[1].path, "/registerx");
  EXPECT_EQ(reqs[2].path, "/healthz");
}

// The join yields exactly one slash between base and path, whether or not the base ends in one,
// and puts the base's query first: "g=1" and "x=1" give "g=1&x=1". With no client query the result
// is "g=1", without a dangling "&".
TEST_F(Routes, PathAndQueryJoinWithTheGatewayBase) {
  struct Case {
    std::string base, target, path, query;
  } cases[] = {
      {"/base", "/srv/mcp?x=1", "/base/srv/mcp", "x=1"},
      {"/base/", "/srv/mcp", "/base/srv/mcp", ""},
      {"", "/srv/mcp", "/srv/mcp", ""},
      {"/", "/srv/mcp?a=1&b=2", "/srv/mcp", "a=1&b=2"},
      {"/base?g=1", "/srv/mcp?x=1", "/base/srv/mcp", "g=1&x=1"},
      {"/base?g=1", "/srv/mcp", "/base/srv/mcp", "g=1"},
      {"/base", "/", "/base/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.target);
    // Drops the previous case's record, so that the count of one and reqs[0] below speak of this
    // case alone.
    gateway.Reset();
    start(gateway.URL() + c.base);
    auto r = send("GET", c.target);
    EXPECT_EQ(r.status, 404);  // nothing scripted: the gateway's own 404 passes through
    auto reqs = gateway.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
    // The Host names the gateway, not the proxy address that the client connected to.
    EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(gateway.Port()));
    // Needed before the next start, which assigns a new std::thread to the runner: assigning over
    // one that is still joinable ends the process. When an ASSERT leaves the loop early, TearDown
    // makes this call instead.
    stop();
  }
}

// The gateway receives exactly the path the proof names, under its base path: a path with dot
// segments (which a server on the way may resolve to somewhere else) is refused before anything
// is sent.
TEST_F(Routes, DotSegmentsNeverLeaveTheBasePath) {
  start(gateway.URL() + "/base");
  // Scheme and authority only. The base path is already part of each expected target, so the two
  // join into the full URL.
  const std::string gw = "http://127.0.0.1:" + std::to_string(gateway.Port());
  // In the raw string the backslashes before the quotes are literal: they are the JSON escapes
  // that the client receives. The newline comes from the ordinary literal that follows it.
  const std::string dots =
      R"({"error":"bad_request","message":"the request path must not contain \".\" or \"..\" segments"})"
      "\n";
  const std::string backslash = R"({"error":"bad_request","message":"the request path must not contain a backslash"})"
                                "\n";
  struct Case {
    std::string target;
    std::string received;  // the target the gateway gets; empty when refused
    std::string htu;       // the proof's URL: decoded path, no query
    // Chooses the expected message. A path with both a backslash and dots, such as
    // "/srv/%5C..%5Cother", must get the backslash one.
    bool slash = false;    // refused for a backslash
  } cases[] = {
      {"/../../admin/x", "", ""},
      {"/srv/../../admin/x", "", ""},
      {"/srv/./mcp", "", ""},
      {"/srv/mcp/..", "", ""},
      {"/%2e%2e/%2E%2E/admin/x", "", ""},
      {"/srv/..%2fadmin/mcp", "", ""},
      // A server that drops ";" parameters before it resolves the path, or reads "\" as "/".
      {"/srv/..;/other", "", ""},
      {"/srv/.;/other", "", ""},
      {"/srv/..;a=b/other", "", ""},
      {"/srv/%2e%2E;x/other", "", ""},
      {"/srv/..%3b/other", "", ""},
      {"/srv/..\\other", "", "", true},
      {"/srv/..%5cother", "", "", true},
      {"/srv/%5C..%5Cother", "", "", true},
      {"/srv/a;b/mcp", "/base/srv/a;b/mcp", "/base/srv/a;b/mcp"},
      {"/srv/...;/mcp", "/base/srv/...;/mcp", "/base/srv/...;/mcp"},
      {"/srv/..x/mcp", "/base/srv/..x/mcp", "/base/srv/..x/mcp"},
      {"/srv/.well/mcp?a=..", "/base/srv/.well/mcp?a=..", "/base/srv/.well/mcp"},
      {"/srv/a%20b/mcp", "/base/srv/a%20b/mcp", "/base/srv/a b/mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    gateway.Reset();
    auto r = send("POST", c.target, {}, "{}");
    auto reqs = gateway.Requests();
    // An empty `received` marks a refusal: status 400, the fitting message and nothing at the
    // gateway.
    if (c.received.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, c.slash ? backslash : dots);
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    // Compares the target as written, so the client's escapes must survive: "/srv/a%20b/mcp"
    // arrives as "/base/srv/a%20b/mcp", not decoded or encoded anew.
    EXPECT_EQ(reqs[0].target, c.received);
    // The method and body must match the send above. The URL given here keeps its escapes and
    // query, while the claim checked below holds neither: for "/srv/.well/mcp?a=.." the htu ends
    // at "/mcp", and "a%20b" becomes "a b".
    auto proof = brisel::deviceproof::Verify(reqs[0].Header("X-Brisel-Device-Proof"), "POST", gw + c.received, "{}");
    // Has to be an ASSERT, because the next line reads through the result.
    ASSERT_TRUE(proof.ok()) << errors::Text(proof.err());
    EXPECT_EQ(proof->claims.htu, gw + c.htu);
  }
}

// Sends forged forwarding fields and a foreign token next to ordinary MCP headers, to separate
// what the proxy replaces or drops from what it must carry through, including a name it has no
// reason to know.
TEST_F(Routes, HeadersOfTheForwardedRequest) {
  gateway.Script("POST", "/srv/mcp", {Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", {}, {{"Mcp-Session-Id", "s-2"}})});
  start(gateway.URL());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  auto r = send("POST", "/srv/mcp",
                {{"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Authorization", "Bearer from-the-client"},
                 {"X-Forwarded-For", "203.0.113.9"},
                 {"X-Forwarded-Host", "evil.example"},
                 {"X-Forwarded-Proto", "HTTPS, http"},
                 {"Forwarded", "for=203.0.113.9"},
                 {"Mcp-Session-Id", "s-1"},
                 {"MCP-Protocol-Version", "2025-06-18"},
                 {"Last-Event-ID", "41"},
                 {"Mcp-Unknown-Extension", "kept"}},
                body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Mcp-Session-Id"), "s-2");
  auto reqs = gateway.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Recorded& g = reqs[0];
  EXPECT_EQ(g.body, body);
  EXPECT_EQ(g.Header("Authorization"), "Bearer at-1");
  EXPECT_EQ(g.Header("X-Organization-Id"), "o1");
  EXPECT_EQ(g.Header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(g.Header("X-Forwarded-Host"), "127.0.0.1:" + std::to_string(port));
  // The first entry of the client's "HTTPS, http" counts, in lower case.
  EXPECT_EQ(g.Header("X-Forwarded-Proto"), "https");
  EXPECT_FALSE(g.HasHeader("Forwarded"));
  EXPECT_EQ(g.Header("Content-Type"), "application/json");
  EXPECT_EQ(g.Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(g.Header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(g.Header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(g.Header("Last-Event-ID"), "41");
  EXPECT_EQ(g.Header("Mcp-Unknown-Extension"), "kept");
  // Passes if the header is missing or is exactly "close"; any other value fails.
  EXPECT_FALSE(g.HasHeader("Connection") && g.Header("Connection") != "close") << g.Header("Connection");
  // The proof covers the outbound URL and the exact body bytes.
  EXPECT_TRUE(g.has_proof);
  EXPECT_EQ(g.proof_error, "");
}

// The client's first listed protocol counts once trimmed and put in lower case, so " HTTPS ,http"
// gives "https" and "http, https" gives "http". An unsupported value such as "ftp", or no header
// at all, gives "http".
TEST_F(Routes, ForwardedProtoAndMethods) {
  start(gateway.URL());
  struct Case {
    std::string method, proto, want;
  } cases[] = {
      {"GET", "", "http"},      {"POST", "ftp", "http"},  {"DELETE", "https", "https"},
      {"GET", " HTTPS ,http", "https"}, {"POST", "http, https", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " proto=" + c.proto);
    gateway.Reset();
    std::vector<std::pair<std::string, std::string>> h;
    // An empty `proto` means that the header is not sent, rather than sent without a value.
    if (!c.proto.empty()) h.emplace_back("X-Forwarded-Proto", c.proto);
    send(c.method, "/srv/mcp", h, c.method == "POST" ? "{}" : "");
    auto reqs = gateway.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].Header("X-Forwarded-Proto"), c.want);
    EXPECT_TRUE(reqs[0].ProofOK()) << reqs[0].proof_error;
    // Nothing the client did not send is added on the way.
    EXPECT_FALSE(reqs[0].HasHeader("Accept"));
    EXPECT_FALSE(reqs[0].HasHeader("Expect"));
    EXPECT_FALSE(reqs[0].HasHeader("User-Agent"));
  }
}

// The stored token always replaces the client's Authorization here, whereas the stored
// organisation only fills in when the client's own does not get through.
TEST_F(Routes, OrganisationAndAuthorizationHeaders) {
  start(gateway.URL());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string auth, org;
    std::vector<std::string> absent;
  } cases[] = {
      {"client organisation kept", {{"X-Organization-Id", "their-org"}}, "Bearer at-1", "their-org", {}},
      {"client authorization replaced", {{"Authorization", "Basic abc"}}, "Bearer at-1", "o1", {}},
      // A client cannot strip what the proxy sets by naming it in Connection; other named headers go.
      {"connection cannot strip ours",
       {{"Connection", "close, Authorization, X-Organization-Id, X-Brisel-Device-Proof, X-Drop"},
        {"Authorization", "Basic abc"},
        {"X-Organization-Id", "their-org"},
        {"X-Drop", "1"},
        {"Keep-Alive", "timeout=5"},
        {"Te", "trailers"},
        {"Upgrade", "websocket"},
        {"Proxy-Authorization", "Basic x"}},
       "Bearer at-1",
       "o1",
       {"X-Drop", "Keep-Alive", "Te", "Upgrade", "Proxy-Authorization"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.Reset();
    send("POST", "/srv/mcp", c.headers, "{}");
    auto reqs = gateway.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), c.auth);
    // In the last case the client sends "their-org" but also names the field in Connection, so its
    // copy is dropped and the stored "o1" takes its place. Without that Connection entry, as in
    // the first case, "their-org" is kept.
    EXPECT_EQ(reqs[0].Header("X-Organization-Id"), c.org);
    EXPECT_TRUE(reqs[0].ProofOK()) << reqs[0].proof_error;
    // X-Drop goes because Connection names it; the other four go without being named there.
    for (const auto& name : c.absent) EXPECT_FALSE(reqs[0].HasHeader(name)) << name;
  }
}

TEST_F(Routes, EmptyTokenLeavesTheClientsAuthorization) {
  // Replaces the sign-in that SetUp stored, and is saved before start so that the proxy never runs
  // with "at-1".
  auto c = signIn(std::chrono::hours(1), "");
  c.OrgID = "";
  saveCredentials(c);
  start(gateway.URL());
  send("GET", "/srv/mcp", {{"Authorization", "Bearer own"}});
  send("GET", "/srv/mcp");
  auto reqs = gateway.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer own");
  // With no token on either side the header must be missing altogether, not sent as a bare
  // "Bearer". The empty organisation is treated the same way.
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("X-Organization-Id"));
}

TEST_F(Routes, HostAndOriginRefusals) {
  start(gateway.URL());
  const std::string hostRefusal =
      R"({"error":"forbidden","message":"this proxy serves only requests addressed to 127.0.0.1, localhost or [::1]"})"
      "\n";
  const std::string originRefusal = R"({"error":"forbidden","message":"this proxy does not serve web pages of other origins"})"
                                    "\n";
  // Read after start, since the proxy takes a free port and the Host values below must carry it.
  const std::string p = std::to_string(port);
  // A 404 here means accepted: nothing is scripted, so it is the gateway's own answer. The
  // loopback origin passes although its port, 5173, is not the proxy's.
  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"rebound name", "/srv/mcp", {{"Host", "evil.example:" + p}}, 403, hostRefusal},
      {"rebound name on health", "/health", {{"Host", "attacker.test"}}, 403, hostRefusal},
      {"no host", "/srv/mcp", {{"Host", ""}}, 403, hostRefusal},
      {"localhost", "/srv/mcp", {{"Host", "localhost:" + p}}, 404, ""},
      {"v6 loopback", "/srv/mcp", {{"Host", "[::1]:" + p}}, 404, ""},
      {"foreign origin", "/srv/mcp", {{"Origin", "https://evil.example"}}, 403, originRefusal},
      {"opaque origin", "/srv/mcp", {{"Origin", "null"}}, 403, originRefusal},
      {"loopback origin", "/srv/mcp", {{"Origin", "http://localhost:5173"}}, 404, ""},
      {"cross-site fetch without origin", "/srv/mcp", {{"Sec-Fetch-Site", "cross-site"}}, 403, originRefusal},
      {"same-origin fetch", "/srv/mcp", {{"Sec-Fetch-Site", "same-origin"}}, 404, ""},
  };
  // The gateway is not reset between these cases, so its record grows. A refusal must leave the
  // total as it was and an accepted request must raise it by one, ending at four.
  int forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", c.target, c.headers, "{}");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    } else {
      ++forwarded;
    }
    EXPECT_EQ(static_cast<int>(gateway.Requests().size()), forwarded);
  }
}

// Only a gateway 401 is rewritten; a 500 keeps its status, body, content type and extra headers.
TEST_F(Routes, GatewayErrorsPassUnchanged) {
  gateway.Script("POST", "/srv/mcp", {Reply(500, "boom", {}, {{"Content-Type", "text/plain"}, {"X-Trace", "t-1"}})});
  start(gateway.URL());
  auto r = send("POST", "/srv/mcp", {}, "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "boom");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("X-Trace"), "t-1");
}

TEST_F(Routes, StoppedGatewayGives502) {
  int closedPort = 0;
  {
    // Lives just long enough to be given a port. Once the scope ends nothing listens there, and
    // the proxy's connect is refused.
    FakePlatform gone;
    closedPort = gone.Port();
  }
  start("http://127.0.0.1:" + std::to_string(closedPort) + "/base");
  auto r = send("POST", "/srv/mcp", {}, "{}");
  EXPECT_EQ(r.status, 502);
  const std::string prefix = "upstream gateway unreachable: ";
  // rfind with position 0 tests for a prefix: it can match only at the very start.
  EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
  EXPECT_NE(r.body.find("connection refused"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  auto lines = logged("upstream request failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  // Ties the log to the reply: the logged error is exactly the text between the prefix and the
  // final newline.
  EXPECT_EQ(prefix + lines[0]["error"].get<std::string>() + "\n", r.body);
}

// A gateway 401 becomes a 503 with a JSON-RPC error the client can show.
TEST_F(Routes, Gateway401Becomes503) {
  // 5014 bytes in all: 12 before the filler, 5000 of it and 2 after. It is valid JSON with a
  // message, yet past the 4096 bytes the expected reply falls back to "unauthorized".
  const std::string big = R"({"message":")" + std::string(5000, 'x') + R"("})";
  // Two things vary in `want`. The text in brackets is the gateway's message, or "unauthorized"
  // when that is empty or cannot be read; the closing advice depends on the refresh, "retry" if it
  // worked and signing in again if it was refused.
  struct Case {
    std::string name;
    Reply gatewayReply;
    Reply refreshReply;
    std::string want;
  } cases[] = {
      {"json message, refresh refused",
       Reply(401, R"({"message":"token revoked"})", {}, {{"WWW-Authenticate", "Bearer"}, {"X-Request-Id", "r-1"}}),
       Reply(401, R"({"error":"invalid_grant"})"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Brisel could not authorize this request (token revoked). Sign out of Brisel and sign in again."}})"},
      {"html body",
       Reply(401, "<html>denied</html>", {}, {{"Content-Type", "text/html"}, {"X-Request-Id", "r-1"}}),
       Reply(401, "{}"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Brisel could not authorize this request (unauthorized). Sign out of Brisel and sign in again."}})"},
      {"markup in the message",
       Reply(401, R"({"message":"<b>a & b</b>"})", {}, {{"X-Request-Id", "r-1"}}),
       Reply(401, "{}"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Brisel could not authorize this request (\u003cb\u003ea \u0026 b\u003c/b\u003e). Sign out of Brisel and sign in again."}})"},
      {"body past 4096 bytes", Reply(401, big, {}, {{"X-Request-Id", "r-1"}}), Reply(401, "{}"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Brisel could not authorize this request (unauthorized). Sign out of Brisel and sign in again."}})"},
      {"empty message, refresh works", Reply(401, R"({"message":""})", {}, {{"X-Request-Id", "r-1"}}),
       Reply(200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Brisel could not authorize this request (unauthorized). Brisel has refreshed the session; retry."}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew for each case, so that no case starts from what an earlier refresh left behind.
    saveCredentials(signIn(std::chrono::hours(1)));
    gateway.Reset();
    platform.Reset();
    gateway.Script("POST", "/srv/mcp", {c.gatewayReply});
    platform.Script("POST", kRefreshPath, {c.refreshReply});
    start(gateway.URL());
    auto r = send("POST", "/srv/mcp", {}, "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The length of the substituted body, not that of the gateway's 401.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.want.size()));
    // Only the first case scripts this header, so only there can the check fail through the
    // gateway's reply. X-Request-Id, in contrast, must pass through.
    EXPECT_FALSE(r.Has("WWW-Authenticate"));
    EXPECT_EQ(r.Header("X-Request-Id"), "r-1");
    // One 401 leads to exactly one refresh attempt, whether it succeeds or is refused.
    EXPECT_EQ(platform.Calls("POST", kRefreshPath), 1);
    stop();
  }
  // After the refresh that worked, the next request carries the new token.
  EXPECT_EQ(auth::Load()->AccessToken, "at-2");
}

}  // namespace
}  // namespace quorix::proxy::testing
