/*
 * Tests agent credentials: exchanging a client id and secret for a token, renewing that token by a
 * new exchange with the secret from the keychain, and reading the agent and organisation ids out
 * of the token's claims. The fake platform answers at kExchange and records what it was sent,
 * while `now` is the fixed time that expiries are measured from. Renewal starts from a saved
 * record, and it needs the secret stored under the record's client id before LoadValid or
 * RefreshShared is called.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/quorix/internal/auth/tests/fixture.hpp"
#include "pkg/encoding/base64.hpp"
#include "pkg/log/log.hpp"

namespace quorix::auth::testing {
namespace {

using namespace std::chrono_literals;
namespace base64 = brisel::base64;

const char* kExchange = "/v1/identity/agent-credentials";

// The last part is a literal "sig": the tests only need claims that can be decoded from the middle
// part.
std::string jwt(const std::string& claims) {
  return base64::RawURLEncoding.Encode(R"({"alg":"ES256","typ":"JWT"})") + "." + base64::RawURLEncoding.Encode(claims) + ".sig";
}

// The token is pasted into the JSON unescaped, so a caller may pass JSON escapes. The C++ text
// "tok\\r\\nX" reaches the parser as \r\n and becomes a real line break once decoded.
std::string tokenReply(const std::string& token, int expires_in = 900) {
  return R"({"access_token":")" + token + R"(","expires_in":)" + std::to_string(expires_in) + R"(,"token_type":"Bearer"})";
}

// Lists two organisations so the tests can show that the first one, org-a, is the one taken.
const std::string kAgentToken =
    jwt(R"({"subjectType":"agent","agentId":"ag-7","organizations":[{"organizationId":"org-a","name":"A"},{"organizationId":"org-b"}]})");

class AgentTest : public AuthTest {
 protected:
  Credentials agent() const {
    Credentials c;
    c.AccessToken = "old-agent-token";
    // Ten seconds is inside the 120-second refresh window, so LoadValid has to renew this record.
    c.ExpiresAt = now.Add(10s);
    c.AgentID = "ag-stored";
    c.OrgID = "org-stored";
    c.OrgName = "Stored Org";
    c.ClientID = "client-1";
    return c;
  }
};

TEST_F(AgentTest, ExchangeBuildsTheRecordFromTheToken) {
  fake.Script("POST", kExchange, {{200, tokenReply(kAgentToken)}});
  auto c = ExchangeAgentCredentials(Context::Background(), fake.URL(), "client-1", "s3cret");
  ASSERT_TRUE(c.ok()) << errors::Text(c.err());
  EXPECT_EQ(c->AccessToken, kAgentToken);
  EXPECT_EQ(c->AgentID, "ag-7");
  EXPECT_EQ(c->OrgID, "org-a");
  EXPECT_EQ(c->ClientID, "client-1");
  EXPECT_EQ(c->RefreshToken, "");
  EXPECT_EQ(c->OrgName, "");
  // 900 is the default expires_in of tokenReply.
  EXPECT_TRUE(c->ExpiresAt.Equal(now.Add(900s)));
  auto sent = fake.Requests("POST", kExchange);
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole body pins the key order and the compact style as well as the values.
  EXPECT_EQ(sent[0].body, R"({"client_id":"client-1","client_secret":"s3cret"})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // The exchange goes out without the product header that the device-code and refresh requests
  // carry.
  EXPECT_FALSE(sent[0].HasHeader("X-Product-Slug"));

  // An opaque token: no ids, no error.
  fake.Reset();
  fake.Script("POST", kExchange, {{200, tokenReply("opaque")}});
  c = ExchangeAgentCredentials(Context::Background(), fake.URL(), "client-1", "s3cret");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AgentID, "");
  EXPECT_EQ(c->OrgID, "");
}

TEST_F(AgentTest, ExchangeFailures) {
  // The 500, 401 and 302 cases all expect this one sentence, whatever the reply body says.
  const std::string refused =
      "agent credentials were refused — check the client id and secret, and that the agent has not been revoked";
  struct Case {
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {{500, "boom"}, refused},
      {{401, R"({"error":"invalid_client"})"}, refused},
      {{302, ""}, refused},
      {{200, R"({"expires_in":60})"}, "the platform returned no access token for these agent credentials"},
      {{200, "not json"}, "decoding agent token response: invalid character 'o' in literal null (expecting 'u')"},
      // The token and the ids its claims carry travel in request headers.
      {{200, tokenReply("tok\\r\\nX-Injected: 1")}, "the platform's reply carries a line break or NUL in access_token"},
      {{200, tokenReply(jwt(R"({"organizations":[{"organizationId":"org\nX-Injected: 1"}]})"))},
       "the platform's reply carries a line break or NUL in organizationId"},
  };
  for (const auto& c : cases) {
    fake.Reset();
    fake.Script("POST", kExchange, {c.reply});
    auto got = ExchangeAgentCredentials(Context::Background(), fake.URL(), "client-1", "s3cret");
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(errors::Text(got.err()), c.want);
    // The text must not look like a rejected-status message such as "status 401", which the user
    // refresh path does produce.
    EXPECT_EQ(errors::Text(got.err()).find("status 40"), std::string::npos);
  }
  std::string closed;
  {
    // The server is destroyed at the end of this block, so its address has no listener left and
    // the connection is refused.
    FakePlatform gone;
    closed = gone.URL();
  }
  auto no_reply = ExchangeAgentCredentials(Context::Background(), closed, "c", "s");
  EXPECT_EQ(errors::Text(no_reply.err()), "exchanging agent credentials: Post \"" + closed + kExchange + "\": connect: connection refused");
  // "%zz" is not a valid percent escape, so the call fails while the request is being built. The
  // first 41 characters are the fixed part of the message.
  auto bad_url = ExchangeAgentCredentials(Context::Background(), "http://h/%zz", "c", "s");
  EXPECT_EQ(errors::Text(bad_url.err()).substr(0, 41), "building agent credential request: parse ");
}

TEST_F(AgentTest, RefreshReExchangesWithTheStoredSecret) {
  // An error converts to true when it is set, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(SaveAgentSecret("client-1", "s3cret"));
  EXPECT_EQ(keys->Peek("quorix-agent", "client-1"), "s3cret");
  // A token without organisations or agent id: the stored ones stay.
  fake.Script("POST", kExchange, {{200, tokenReply(jwt(R"({"subjectType":"agent"})"), 600)}});
  Credentials stored = agent();
  // Planted to prove that an agent record ignores a refresh token: the result has none, and the
  // refresh endpoint is never called.
  stored.RefreshToken = "should-not-be-used";
  ASSERT_FALSE(Save(stored));

  auto got = LoadValid(Context::Background(), fake.URL());
  ASSERT_TRUE(got.ok()) << errors::Text(got.err());
  EXPECT_EQ(got->AgentID, "ag-stored");
  EXPECT_EQ(got->OrgID, "org-stored");
  EXPECT_EQ(got->OrgName, "Stored Org");
  EXPECT_EQ(got->ClientID, "client-1");
  EXPECT_EQ(got->RefreshToken, "");
  EXPECT_TRUE(got->ExpiresAt.Equal(now.Add(600s)));
  EXPECT_EQ(*Load(), *got);
  EXPECT_EQ(fake.Calls("POST", "/v1/identity/token/refresh"), 0);
  EXPECT_EQ(fake.Requests("POST", kExchange).at(0).body, R"({"client_id":"client-1","client_secret":"s3cret"})");

  // A token with its own ids replaces them; the organisation name is never filled by an exchange.
  fake.Reset();
  fake.Script("POST", kExchange, {{200, tokenReply(kAgentToken)}});
  // The record now has 600 seconds left, so LoadValid would return it as it is; RefreshShared
  // renews it regardless.
  auto again = RefreshShared(Context::Background(), fake.URL(), *got);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AgentID, "ag-7");
  EXPECT_EQ(again->OrgID, "org-a");
  EXPECT_EQ(again->OrgName, "");
}

TEST_F(AgentTest, SecretThatCannotBeRead) {
  // Only the record is saved, not the secret, so the first LoadValid finds nothing in the
  // keychain.
  ASSERT_FALSE(Save(agent()));
  fake.Script("POST", kExchange, {{200, tokenReply(kAgentToken)}});
  const std::string head = "could not read this agent's client secret from the keychain: ";
  const std::string tail = " — run 'quorix agent login' to store it again";

  auto missing = LoadValid(Context::Background(), fake.URL());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(errors::Text(missing.err()), head + "secret not found in keyring" + tail);

  ASSERT_FALSE(SaveAgentSecret("client-1", "s3cret"));
  // The 300 ms delay exceeds the 50 ms limit, so the read times out. Both are set after the secret
  // is stored, so this time the failure is the slow answer and not a missing entry.
  keyring::SetCallTimeout(50ms);
  keys->SetDelay(300ms);
  auto slow = LoadValid(Context::Background(), fake.URL());
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(errors::Is(slow.err(), errKeychainTimeout));
  EXPECT_EQ(errors::Text(slow.err()), head + "keychain did not respond" + tail);
  // Neither attempt may reach the platform, as there was no secret to send.
  EXPECT_EQ(fake.Calls("POST", kExchange), 0);
}

TEST_F(AgentTest, TokenThatCannotBeCachedIsStillUsed) {
  ASSERT_FALSE(SaveAgentSecret("client-1", "s3cret"));
  ASSERT_FALSE(Save(agent()));
  // The file is swapped for a folder while the platform answers, after the record has been read.
  // Done earlier, the read would fail instead of the write.
  fake.Handle("POST", kExchange, [&](const brisel::fakes::Recorded&) {
    std::filesystem::remove(credsFile());
    std::filesystem::create_directories(credsFile());
    return Reply{200, tokenReply(kAgentToken)};
  });
  TempDir logs;
  int fd = ::open((logs / "log").c_str(), O_WRONLY | O_CREAT, 0600);
  // The logger's clock is fixed at Unix time 0, which lets the whole log line be compared exactly.
  brisel::log::SetDefault(brisel::log::Logger(fd, brisel::log::Level::Debug, [] { return timefmt::Unix(0).UTC(); }));
  auto got = RefreshShared(Context::Background(), fake.URL(), agent());
  // The default logger is restored before the descriptor is closed and before the ASSERT, which
  // would leave the test early on failure.
  brisel::log::SetDefault(brisel::log::Logger());
  ::close(fd);
  ASSERT_TRUE(got.ok()) << errors::Text(got.err());
  EXPECT_EQ(got->AccessToken, kAgentToken);
  EXPECT_EQ(logs.Read("log"), R"({"level":"warn","error":"write credentials: open )" + credsFile() +
                                  R"(: is a directory","agent_id":"ag-7","time":"1970-01-01T00:00:00Z","message":"could not cache the refreshed agent token; the next command will re-exchange"})"
                                  "\n");
}

TEST(IdentityFromToken, Cases) {
  struct Case {
    std::string token, agent, org;
  };
  // Three inputs carry no usable claims: no dots at all, a middle part that does not decode to
  // claims, and valid JSON that is an array. Each gives empty ids instead of an error.
  const Case cases[] = {
      {kAgentToken, "ag-7", "org-a"},
      {jwt(R"({"agentId":"x","organizations":[]})"), "x", ""},
      {jwt(R"({"organizations":[{"organizationId":"o"}]})"), "", "o"},
      {"not-a-jwt", "", ""},
      {"a.b.c", "", ""},
      {jwt("[1,2]"), "", ""},
  };
  for (const auto& c : cases) {
    auto [agent, org] = identityFromToken(c.token);
    EXPECT_EQ(agent, c.agent) << c.token;
    EXPECT_EQ(org, c.org) << c.token;
  }
}

}  // namespace
}  // namespace quorix::auth::testing
