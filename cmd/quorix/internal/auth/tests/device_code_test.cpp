/*
 * Drives the device sign-in and token refresh calls against a scripted platform and checks both
 * directions: the body and headers that were sent, and the fields or error text that come back.
 * The tests share one shape: script the replies for a path, make the call, then compare its result
 * and, where it matters, the requests the fake recorded. Tables of cases reset the fake before
 * each script, so one case's replies do not reach the next. The polling loop runs with a replaced
 * pollSleep, so its waits are recorded and not spent.
 */
#include "cmd/quorix/internal/auth/tests/fixture.hpp"

namespace quorix::auth::testing {
namespace {

using namespace std::chrono_literals;

const char* kStart = "/v1/identity/device";
const char* kPoll = "/v1/identity/device/poll";
const char* kRefresh = "/v1/identity/token/refresh";

// One failing reply and the error text it must lead to; the name is printed with a failed check to
// tell the cases of a table apart.
struct FailCase {
  const char* name;
  Reply reply;
  std::string want;  // exact text, or a prefix when it ends with "…"
};

// Checks that err is set and compares its text with want. The ASSERT leaves only this helper, so
// the calling test goes on with its next case.
void expectText(const error& err, const std::string& want, const char* name) {
  ASSERT_TRUE(err) << name;
  std::string got = errors::Text(err);
  const std::string ellipsis = "…";
  // The ellipsis is several bytes long in UTF-8, so its own size is used to test the end of want
  // and to cut it off. The size check comes first because the subtraction would wrap around for a
  // shorter want.
  if (want.size() >= ellipsis.size() && want.compare(want.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
    std::string prefix = want.substr(0, want.size() - ellipsis.size());
    // With want "parse x: into…" only the first 13 bytes of got are compared, which leaves the
    // rest of a long decoder message open.
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << name;
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

using DeviceCode = AuthTest;

TEST_F(DeviceCode, StartSendsTheClientAndReadsTheReply) {
  // The reply carries a key the result has no field for ("extra"), so this also pins that unknown
  // keys do not fail the parse.
  fake.Script("POST", kStart,
              {{200, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://id/verify",
                 "verification_uri_complete":"https://id/verify?c=ABCD","expires_in":900,"interval":5,"extra":true})"}});
  auto r = RequestDeviceCode(fake.URL());
  ASSERT_TRUE(r.ok()) << errors::Text(r.err());
  EXPECT_EQ(r->DeviceCode, "dc");
  EXPECT_EQ(r->UserCode, "ABCD-EFGH");
  EXPECT_EQ(r->VerificationURI, "https://id/verify");
  EXPECT_EQ(r->VerificationURIComplete, "https://id/verify?c=ABCD");
  EXPECT_EQ(r->ExpiresIn, 900);
  EXPECT_EQ(r->Interval, 5);
  auto sent = fake.Requests("POST", kStart);
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so a change of key names, spacing or added fields shows up here.
  EXPECT_EQ(sent[0].body, R"({"client_id":"quorix-cli"})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("X-Product-Slug"), "brisel");
}

TEST_F(DeviceCode, StartFailures) {
  // A non-200 reply takes one of two forms. With an "error" code in its JSON, the text carries
  // only the description, which leaves nothing after the colon when there is none; without a code,
  // it carries the status and the raw body. A 200 can still fail, in the parse step.
  const FailCase cases[] = {
      {"plain-text 500", {500, "upstream exploded"}, "device code request failed with status 500: upstream exploded"},
      {"OAuth error", {400, R"({"error":"invalid_client","error_description":"unknown client"})"}, "device code request failed: unknown client"},
      {"OAuth error without description", {400, R"({"error":"invalid_client"})"}, "device code request failed: "},
      {"JSON without an error code", {400, R"({"message":"nope"})"}, R"(device code request failed with status 400: {"message":"nope"})"},
      {"redirect", {301, ""}, "device code request failed with status 301: "},
      {"200 that is not JSON", {200, "<html>"}, "parse device code response: invalid character '<' looking for beginning of value"},
      {"200 with a wrong type", {200, R"({"interval":"5"})"}, "parse device code response: json: cannot unmarshal string into…"},
  };
  for (const auto& c : cases) {
    fake.Reset();
    fake.Script("POST", kStart, {c.reply});
    expectText(RequestDeviceCode(fake.URL()).err(), c.want, c.name);
  }
  // The URL is copied out while the second fake lives. The inner block then destroys that fake, so
  // nothing listens on its port and the connection is refused.
  std::string closed;
  {
    FakePlatform gone;
    closed = gone.URL();
  }
  expectText(RequestDeviceCode(closed).err(), "request device code: Post \"" + closed + "/v1/identity/device\": connect: connection refused",
             "no reply");
  // "%zz" is not a valid percent escape because z is no hex digit, so the call fails while
  // building the request and its text starts with "create", not "request".
  expectText(RequestDeviceCode("http://h/%zz").err(),
             "create device code request: parse \"http://h/%zz/v1/identity/device\": invalid URL escape \"%zz\"", "bad URL");
}

TEST_F(DeviceCode, PollBodies) {
  // One scripted reply answers both polls below, and both requests stay recorded until the Reset.
  fake.Script("POST", kPoll, {{200, "{}"}});
  auto r = PollOnce(fake.URL(), "dc", "", "", "");
  ASSERT_TRUE(r.ok()) << errors::Text(r.err());
  EXPECT_EQ(r->AccessToken, "");  // an empty reply is not examined here

  // The key is passed as finished JSON text and travels as a string inside the body, which is why
  // its quotes appear escaped in the second expected body.
  const std::string jwk = R"({"kty":"EC","crv":"P-256","x":"X","y":"Y"})";
  ASSERT_TRUE(PollOnce(fake.URL(), "dc", "dev-1", jwk, "laptop").ok());
  auto sent = fake.Requests("POST", kPoll);
  ASSERT_EQ(sent.size(), 2u);
  // Empty device id, key and name are left out of the body altogether, not sent as empty strings.
  EXPECT_EQ(sent[0].body, R"({"device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  EXPECT_EQ(sent[1].body,
            R"({"device_code":"dc","device_id":"dev-1","device_name":"laptop","device_public_key_jwk":"{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"X\",\"y\":\"Y\"}","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  EXPECT_EQ(sent[1].Header("X-Product-Slug"), "brisel");

  fake.Reset();
  fake.Script("POST", kPoll, {{200, R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"Bearer",
                                        "user_email":"e","user_id":"u","org_id":"o","org_name":"n"})"}});
  r = PollOnce(fake.URL(), "dc", "", "", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AccessToken, "a");
  EXPECT_EQ(r->RefreshToken, "r");
  EXPECT_EQ(r->ExpiresIn, 3600);
  EXPECT_EQ(r->TokenType, "Bearer");
  EXPECT_EQ(r->UserEmail, "e");
  EXPECT_EQ(r->UserID, "u");
  EXPECT_EQ(r->OrgID, "o");
  EXPECT_EQ(r->OrgName, "n");
}

TEST_F(DeviceCode, PollAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    // The error value that callers can compare against; null where the reply has no such value and
    // only the text is checked.
    error sentinel;
    std::string want;
  };
  // The four known codes map to fixed errors, and "expired_token" keeps its fixed text although
  // the reply has a description. Any other code becomes "authentication failed: " plus the
  // description. A body that does not parse is named by its status: "error response" for the 502,
  // "token response" for the 200.
  const Case cases[] = {
      {"pending", {400, R"({"error":"authorization_pending"})"}, ErrAuthorizationPending, "authorization_pending"},
      {"slow down", {400, R"({"error":"slow_down"})"}, ErrSlowDown, "slow_down"},
      {"denied", {403, R"({"error":"access_denied"})"}, ErrAuthenticationDenied, "authentication denied by user"},
      {"expired", {400, R"({"error":"expired_token","error_description":"x"})"}, ErrDeviceCodeExpired, "device code expired — please try again"},
      {"other code", {400, R"({"error":"server_error"})"}, nullptr, "authentication failed: "},
      {"other code with text", {400, R"({"error":"nope","error_description":"try later"})"}, nullptr, "authentication failed: try later"},
      {"no JSON", {502, ""}, nullptr, "parse error response: unexpected end of JSON input"},
      {"200 cut short", {200, R"({"access_token":)"}, nullptr, "parse token response: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    fake.Reset();
    fake.Script("POST", kPoll, {c.reply});
    auto r = PollOnce(fake.URL(), "dc", "", "", "");
    // An ASSERT, because the lines after it read the error of a result that must have failed.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(errors::Text(r.err()), c.want) << c.name;
    if (c.sentinel) {
      EXPECT_EQ(r.err(), c.sentinel) << c.name;
    }
  }
}

TEST_F(DeviceCode, PollForTokenWaits) {
  std::vector<std::int64_t> slept;
  // Records each wait in whole seconds instead of sleeping. The function refers to the local
  // slept, so it must not outlive this test; TearDown replaces it.
  pollSleep = [&](std::chrono::nanoseconds d) { slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
  const Reply pending{400, R"({"error":"authorization_pending"})"};
  const Reply slow{400, R"({"error":"slow_down"})"};
  const Reply ok{200, R"({"access_token":"a","refresh_token":"r"})"};
  struct Case {
    std::int64_t interval;
    std::vector<Reply> replies;
    std::vector<std::int64_t> want;
  };
  // There is one wait before each poll, the first included, so the waits are as many as the
  // replies. An interval below 5 is raised to 5: 2, 0 and -3 all wait 5, while 10 stays. In the
  // last case the first poll comes after 10 s, the two slow-downs raise the wait to 15 and then
  // 20, and the pending reply leaves it at 20.
  const Case cases[] = {
      {2, {pending, pending, ok}, {5, 5, 5}},
      {0, {ok}, {5}},
      {-3, {ok}, {5}},
      {10, {pending, ok}, {10, 10}},
      {10, {slow, slow, pending, ok}, {10, 15, 20, 20}},  // each slow-down adds 5 s for good
  };
  for (const auto& c : cases) {
    fake.Reset();
    // The recorder is shared by all cases, so waits of the case before would otherwise count here.
    slept.clear();
    fake.Script("POST", kPoll, c.replies);
    auto r = PollForToken(fake.URL(), "dc", c.interval, "", "", "");
    ASSERT_TRUE(r.ok()) << errors::Text(r.err());
    EXPECT_EQ(r->AccessToken, "a");
    EXPECT_EQ(slept, c.want) << "interval " << c.interval;
  }
  // Anything but pending or slow-down ends the loop with that error.
  fake.Reset();
  slept.clear();
  // The third reply would succeed, so a loop that went on after the denial would return a token
  // and make a third call.
  fake.Script("POST", kPoll, {pending, {400, R"({"error":"access_denied"})"}, ok});
  auto denied = PollForToken(fake.URL(), "dc", 5, "", "", "");
  EXPECT_EQ(denied.err(), ErrAuthenticationDenied);
  EXPECT_EQ(fake.Calls("POST", kPoll), 2);
}

TEST_F(DeviceCode, RefreshCall) {
  fake.Script("POST", kRefresh, {{200, R"({"access_token":"a","refresh_token":"r","expires_in":60,"user_email":"e"})"}});
  auto r = RefreshAccessToken(Context::Background(), fake.URL(), "rt-1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AccessToken, "a");
  EXPECT_EQ(r->ExpiresIn, 60);
  auto sent = fake.Requests("POST", kRefresh);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"rt-1"})");
  EXPECT_EQ(sent[0].Header("X-Product-Slug"), "brisel");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");

  // Every non-200 status gives the same advice to log in again, and the reply's body is not
  // quoted. The 307 carries a Location, yet its own status is reported, so the redirect is not
  // followed. A 200 must hold both tokens: an access token alone is refused.
  const FailCase cases[] = {
      {"401", {401, R"({"error":"invalid_grant"})"}, "token refresh failed with status 401 — run 'quorix login' to re-authenticate"},
      {"500", {500, "boom"}, "token refresh failed with status 500 — run 'quorix login' to re-authenticate"},
      {"redirect", {307, "", 0ms, {{"Location", "https://elsewhere.example/"}}},
       "token refresh failed with status 307 — run 'quorix login' to re-authenticate"},
      {"no refresh token", {200, R"({"access_token":"a"})"},
       "refresh response missing tokens (body may have been stripped by a proxy or middleware)"},
      {"empty body", {200, ""}, "parse refresh response: unexpected end of JSON input"},
      {"wrong type", {200, R"({"access_token":1})"}, "parse refresh response: json: cannot unmarshal number into…"},
  };
  for (const auto& c : cases) {
    fake.Reset();
    fake.Script("POST", kRefresh, {c.reply});
    expectText(RefreshAccessToken(Context::Background(), fake.URL(), "rt-1").err(), c.want, c.name);
  }

  // The caller's context ends the call.
  fake.Reset();
  // The reply is held back for 3000 ms and the context ends after 100 ms, so the deadline comes
  // first by a wide margin.
  fake.Script("POST", kRefresh, {{200, "{}", 3000ms}});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  expectText(RefreshAccessToken(ctx, fake.URL(), "rt-1").err(),
             "refresh token: Post \"" + fake.URL() + kRefresh + "\": context deadline exceeded", "deadline");
  // Called only after the check, so the error seen above comes from the deadline and not from this
  // cancel.
  cancel();
}

}  // namespace
}  // namespace quorix::auth::testing
