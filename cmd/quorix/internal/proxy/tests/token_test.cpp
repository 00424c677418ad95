// Keeping the token fresh, against the fake platform: on demand before a request, by the
// background loop, after a gateway rejection, and by adopting what another process wrote.
#include <gtest/gtest.h>

#include <atomic>

#include "cmd/quorix/internal/proxy/tests/fixture.hpp"

namespace quorix::proxy::testing {
namespace {

// The rotation the platform hands out in these tests. Its access token differs from the at-1 that
// the proxy starts with, so an Authorization header or a loaded credential shows which side of the
// refresh it came from.
const char* kNewToken = R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600,"token_type":"Bearer"})";

class Tokens : public ProxyTest {
 protected:
  // A second fake server plays the gateway, apart from the fixture's platform, so forwarded
  // requests and refresh calls are counted separately. A path with no script answers 404, which
  // the tests read as proof that the request got through the proxy.
  FakePlatform gateway;
};

// Twenty seconds of remaining life is short enough for the proxy to refresh before it forwards.
TEST_F(Tokens, ExpiringTokenIsRefreshedOnceBeforeConcurrentRequests) {
  saveCredentials(signIn(std::chrono::seconds(20)));
  // The 300 ms delay holds the refresh open while the other clients arrive, so they meet one in
  // progress and not a token already renewed.
  platform.Script("POST", kRefreshPath, {Reply(200, kNewToken, std::chrono::milliseconds(300))});
  start(gateway.URL());
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      if (send("POST", "/srv/mcp", {}, "{}").status == 404) ++ok;  // the gateway's own unscripted reply
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(platform.Calls("POST", kRefreshPath), 1);
  auto reqs = gateway.Requests();
  // All eight requests must have waited for the result: one sent early would still carry at-1.
  ASSERT_EQ(reqs.size(), 8u);
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), "Bearer at-2");
  auto rotated = logged("rotated access token");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0]["level"], "info");
  EXPECT_TRUE(rotated[0].contains("expires_at"));
  // The rotated token must reach the disk as well as memory, since other processes read the
  // credentials from there.
  EXPECT_EQ(auth::Load()->AccessToken, "at-2");
}

// A failed early refresh must not cost the client its request: the old token still has some
// seconds to live, so it is sent as it is and the gateway decides.
TEST_F(Tokens, FailedOnDemandRefreshStillForwards) {
  saveCredentials(signIn(std::chrono::seconds(20)));
  platform.Script("POST", kRefreshPath, {Reply(500, "{}")});
  start(gateway.URL());
  EXPECT_EQ(send("POST", "/srv/mcp", {}, "{}").status, 404);
  auto reqs = gateway.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer at-1");
  auto lines = logged("token expired and an on-demand refresh failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_NE(lines[0]["error"].get<std::string>().find("status 500"), std::string::npos) << lines[0];
}

TEST_F(Tokens, RejectionAdoptsASignInWrittenByAnotherProcess) {
  saveCredentials(signIn(std::chrono::hours(1)));
  // Only the other process's token is accepted, so the 200 at the end can come only from adopted
  // credentials.
  gateway.Handle("POST", "/srv/mcp", [](const Recorded& r) {
    return r.Header("Authorization") == "Bearer at-other" ? Reply(200, "{}") : Reply(401, R"({"message":"expired"})");
  });
  start(gateway.URL());
  // Another process signs in anew; the proxy learns of it only when the gateway refuses its token.
  saveCredentials(signIn(std::chrono::hours(2), "at-other", "rt-other"));
  auto r = send("POST", "/srv/mcp", {}, "{}");
  // The rejected request is not replayed with the new token. The client gets a 503 that quotes the
  // gateway's own message and asks for a retry, and the second send is that retry.
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("Brisel could not authorize this request (expired). Brisel has refreshed the session; retry."),
            std::string::npos)
      << r.body;
  EXPECT_EQ(logged("gateway rejected the token; adopted newer credentials from disk").size(), 1u);
  auto adopted = logged("adopted refreshed credentials from disk");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0]["user"], "ann@example.com");
  EXPECT_EQ(send("POST", "/srv/mcp", {}, "{}").status, 200);
  // Adopting from disk takes the place of a refresh, so the platform is never asked.
  EXPECT_EQ(platform.Calls("POST", kRefreshPath), 0);
}

// Rejections that meet the gateway together share one refresh: those that arrive while it runs
// wait for its result.
TEST_F(Tokens, ConcurrentRejectionsRefreshOnce) {
  constexpr int kClients = 20;
  saveCredentials(signIn(std::chrono::hours(1)));
  // A gateway that can hold every request at once, and refuses each.
  RawGateway rejecting([&](int fd, const std::string& firstHead, const std::string& firstRest) {
    std::string head = firstHead, rest = firstRest;
    // The replies leave the connection open, so one connection may bring several requests; an
    // empty head ends the loop.
    while (!head.empty()) {
      rest.clear();  // the small body came with the head
      const std::string body = R"({"message":"expired"})";
      RawGateway::Write(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
      head = rejecting.ReadHead(fd, rest);
    }
  });
  // Half a second leaves time for all 20 rejections to come back while the first one's refresh is
  // still running.
  platform.Script("POST", kRefreshPath, {Reply(200, kNewToken, std::chrono::milliseconds(500))});
  start(rejecting.URL());
  std::vector<std::thread> clients;
  std::atomic<int> restored{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto r = send("POST", "/srv/mcp", {}, "{}");
      if (r.status == 503 && r.body.find("Brisel has refreshed the session; retry.") != std::string::npos) ++restored;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(restored, kClients);
  // One head for each client: no rejected request was sent to the gateway a second time.
  EXPECT_EQ(rejecting.Heads().size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(platform.Calls("POST", kRefreshPath), 1);
  EXPECT_EQ(logged("gateway rejected the token; refreshed the session").size(), 1u);
  EXPECT_EQ(proxy->credentials().AccessToken, "at-2");
}

// Expiry decides which credentials are newer: one hour on disk loses to two in memory. With
// nothing to adopt, the proxy turns to the platform, whose refusal leaves only a new sign-in.
TEST_F(Tokens, OlderCredentialsOnDiskAreNotAdopted) {
  saveCredentials(signIn(std::chrono::hours(2)));
  gateway.Script("POST", "/srv/mcp", {Reply(401, "{}")});
  platform.Script("POST", kRefreshPath, {Reply(401, "{}")});
  start(gateway.URL());
  saveCredentials(signIn(std::chrono::hours(1), "at-older", "rt-1"));
  auto r = send("POST", "/srv/mcp", {}, "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("Sign out of Brisel and sign in again."), std::string::npos) << r.body;
  auto ignored = logged("ignoring credentials on disk: not newer than the ones in memory");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["level"], "debug");
  EXPECT_TRUE(ignored[0].contains("on_disk_expires"));
  EXPECT_TRUE(ignored[0].contains("in_memory_expires"));
  auto failed = logged("gateway rejected the token and refreshing failed — sign in again");
  ASSERT_EQ(failed.size(), 1u);
  // Neither the older file nor the failed refresh replaces what is held in memory.
  EXPECT_EQ(proxy->credentials().AccessToken, "at-1");
}

// A refresh the platform refuses (or a logout) stops the loop until new credentials appear.
TEST_F(Tokens, FatalRefreshWaitsForNewCredentials) {
  struct Case {
    std::string name;
    bool logout;
  } cases[] = {{"refresh refused", false}, {"signed out", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture, so calls, scripts and log lines of the first would otherwise
    // count in the second.
    platform.Reset();
    gateway.Reset();
    clearLog();
    saveCredentials(signIn(std::chrono::minutes(30)));
    platform.Script("POST", kRefreshPath, {Reply(401, R"({"error":"invalid_grant"})")});
    // A lead longer than the token's life makes the loop refresh at its shortest wait.
    start(gateway.URL(), fastTimings(), std::chrono::hours(1), std::chrono::milliseconds(100));
    if (c.logout) {
      // This has to happen within the loop's first 100 ms wait. The loop then finds no sign-in
      // when it wakes, and the scripted 401 stays unused.
      ASSERT_EQ(auth::Clear(), nullptr);
    }
    auto message = "refresh token rejected — run `quorix login`; the proxy will pick up the new credentials automatically";
    ASSERT_TRUE(waitFor([&] { return !logged(message).empty(); }));
    // Four times the shortest wait, so a loop that kept retrying would show up in the call count.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(platform.Calls("POST", kRefreshPath), c.logout ? 0 : 1);  // waiting, not retrying
    auto lines = logged(message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    if (c.logout) {
      EXPECT_NE(lines[0]["error"].get<std::string>().find("signed out"), std::string::npos);
    }

    // Three hours outlast the one-hour lead, so the adopted token is not due for a refresh at
    // once.
    saveCredentials(signIn(std::chrono::hours(3), "at-new", "rt-new"));
    ASSERT_TRUE(waitFor([&] { return !logged("adopted refreshed credentials from disk").empty(); }, 3000ms));
    EXPECT_EQ(send("GET", "/srv/mcp").status, 404);
    ASSERT_FALSE(gateway.Requests().empty());
    EXPECT_EQ(gateway.Requests().back().Header("Authorization"), "Bearer at-new");
    stop();
  }
}

TEST_F(Tokens, TransientRefreshFailureIsRetried) {
  saveCredentials(signIn(std::chrono::minutes(30)));
  platform.Script("POST", kRefreshPath, {Reply(503, "{}"), Reply(200, kNewToken)});
  start(gateway.URL(), fastTimings(), std::chrono::hours(1), std::chrono::milliseconds(100));
  ASSERT_TRUE(waitFor([&] { return !logged("rotated access token").empty(); }, 3000ms));
  auto transient = logged("refresh failed (transient) — will retry");
  ASSERT_EQ(transient.size(), 1u);
  EXPECT_EQ(transient[0]["level"], "warn");
  auto scheduled = logged("scheduling next token refresh");
  // One schedule precedes the failed attempt and one the retry; a third may already be logged, as
  // the new token's 3600 s do not exceed the lead.
  ASSERT_GE(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0]["level"], "debug");
  // Thirty minutes of life less an hour of lead is negative, so the wait is raised to the 100 ms
  // minimum, logged in milliseconds.
  EXPECT_NEAR(scheduled[0]["wait"].get<double>(), 100.0, 0.001);
  EXPECT_EQ(proxy->credentials().AccessToken, "at-2");
}

TEST_F(Tokens, NothingListensBeforeASignIn) {
  Timings t = fastTimings();
  // Waiting for the listener here would not succeed, because the port opens only after a sign-in.
  start(gateway.URL(), t, {}, {}, /*waitListening=*/false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(proxy->Port(), 0);
  auto waiting =
      logged("waiting for credentials — run `quorix login` from your terminal or sign in via the desktop app");
  EXPECT_EQ(waiting.size(), 1u);  // once, however many polls
  saveCredentials(signIn(std::chrono::hours(1)));
  ASSERT_TRUE(waitFor([&] { return proxy->Port() != 0; }, 3000ms));
  auto listening = logged("quorix proxy listening");
  ASSERT_EQ(listening.size(), 1u);
  // The log shows the configured address, where port 0 asks the system to choose; the port really
  // bound comes from Port().
  EXPECT_EQ(listening[0]["addr"], "127.0.0.1:0");
  EXPECT_EQ(listening[0]["gateway"], gateway.URL());
}

TEST_F(Tokens, EndingWhileWaitingForCredentials) {
  start(gateway.URL(), fastTimings(), {}, {}, /*waitListening=*/false);
  std::this_thread::sleep_for(100ms);
  auto err = stop();
  EXPECT_EQ(errors::Text(err), "waiting for credentials: context canceled");
  // The added prefix must keep the cause underneath, so callers can still tell a cancellation from
  // a failure.
  EXPECT_TRUE(errors::Is(err, brisel::httpx::ErrCanceled));
}

}  // namespace
}  // namespace quorix::proxy::testing
