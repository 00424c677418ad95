// The sign-in, device-key, listing and agent commands as the desktop program and a user meet them:
// the real program against the fake platform, with its home in a fresh folder and no keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>

#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"
#include "pkg/deviceproof/deviceproof.hpp"
#include "pkg/encoding/base64.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "tests/fakes/fake_identity.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using brisel::fakes::FakeIdentity;
using brisel::fakes::FakePlatform;
using brisel::fakes::Reply;
using brisel::testsupport::RunOptions;
using brisel::testsupport::RunResult;
using brisel::testsupport::TempDir;

// Ends the styling begun by the helpers below. They put it before the line feed, so the expected
// text has to match the program's output byte for byte, escape codes included.
const std::string kReset = "\x1b[0m";
std::string info(const std::string& s) { return "\x1b[1;34m● " + s + kReset + "\n"; }
std::string success(const std::string& s) { return "\x1b[1;32m✓ " + s + kReset + "\n"; }
std::string warning(const std::string& s) { return "\x1b[1;33m⚠ " + s + kReset + "\n"; }
std::string dimmed(const std::string& s) { return "\x1b[90m" + s + kReset + "\n"; }
// A heading has a blank line before it and one after it, so expected texts built with this helper
// must not add those themselves.
std::string header(const std::string& s) { return "\n\x1b[1m" + s + kReset + "\n\n"; }
// The coloured form of the closing error line. Runs with --json print the same line without
// colour, so tests of those runs spell out the plain "✗ " text instead of calling this.
std::string failure(const std::string& s) { return "\x1b[1;31m✗ " + s + kReset + "\n"; }
// Pads by bytes and never cuts: pad("github", 28) adds 22 spaces, while a string already 28 bytes
// or longer comes back unchanged. Text must be padded before escape codes are put around it, or
// the codes would count towards the width.
std::string pad(std::string s, std::size_t n) { return s.size() < n ? s + std::string(n - s.size(), ' ') : s; }

// The last line the program wrote on standard error (its own "✗" line after a failure).
std::string lastLine(const std::string& err) {
  // Without this check size() - 1 would wrap around on an empty string.
  if (err.empty()) return "";
  // The text is taken to end in a line feed at index end, so the search starts one character
  // earlier and finds the line feed before the last line. For "a\nb\n" end is 3, the search finds
  // index 1 and the result is "b\n". The final line feed is kept, which is why expected values
  // carry one too.
  auto end = err.size() - 1;
  auto start = err.rfind('\n', end - 1);
  // With no earlier line feed the whole text is the last line.
  return err.substr(start == std::string::npos ? 0 : start + 1);
}

// A sign-in whose expiry lies far ahead, so commands use at-1 as it stands and do not refresh it.
// The token has to equal the access_token given to FakeIdentity wherever the two are used
// together.
const std::string kSignedIn =
    "access_token: at-1\n"
    "refresh_token: rt-1\n"
    "expires_at: 2099-01-01T00:00:00Z\n"
    "user_email: ann@example.com\n"
    "user_id: u1\n"
    "org_id: org-1\n"
    "org_name: Org One\n";

// The shared fixture. GoogleTest builds a new one for each test, so folders, scripted replies and
// recorded requests do not carry over between tests. Within one test they do: successive runs see
// the files that earlier runs left in home.
class PlatformCLI : public ::testing::Test {
 protected:
  // Runs in the fixture's own home. Tests that need several separate users at once call runIn with
  // folders of their own.
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) { return runIn(home, std::move(args), std::move(opts)); }

  RunResult runIn(const TempDir& dir, std::vector<std::string> args, RunOptions opts = {}) {
    // The program's path has to come first, as the command to execute. The vector is taken by
    // value, so the caller's list stays as it was and can be inspected after the run.
    args.insert(args.begin(), QUORIX_BIN);
    return brisel::testsupport::Run(args, withEnv(dir, std::move(opts)));
  }

  // The environment of every run; values already in `opts` win.
  RunOptions withEnv(const TempDir& dir, RunOptions opts) {
    // emplace leaves an existing key alone, and a key set to std::nullopt counts as existing. A
    // test can therefore fix a variable, or take it away, before calling run, and these defaults
    // will not undo it.
    opts.env.emplace("HOME", dir.path());
    opts.env.emplace("QUORIX_PLATFORM_URL", fake.URL());
    opts.env.emplace("QUORIX_GATEWAY_URL", fake.URL());
    opts.env.emplace("QUORIX_REGISTRY_URL", std::nullopt);
    // No session bus, so no keyring: the device key lives in the home folder.
    opts.env.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Without a display no browser is started. Tests that want the opener to run set DISPLAY to
    // ":0" themselves.
    opts.env.emplace("DISPLAY", std::nullopt);
    // D-Bus libraries may look for a session bus under this folder when the address variable is
    // missing, so an empty folder keeps the developer's own bus, and the keyring on it, out of the
    // test.
    opts.env.emplace("XDG_RUNTIME_DIR", runtime.path());
    // No real xdg-open can be found through this PATH. Scripts that the tests put in place run
    // with a similarly bare PATH, so they call tools such as /bin/sleep by full path.
    opts.env.emplace("PATH", "/nonexistent");
    return opts;
  }

  // Replaces the whole credentials file with the given YAML text, including text that is broken on
  // purpose.
  void signIn(const std::string& creds = kSignedIn) const { home.Write(".quorix/credentials", creds); }
  // Looks at whether the file exists and not at what it holds, so an expired or unreadable sign-in
  // counts here as well.
  bool signedIn(const TempDir& dir) const { return ::access((dir / ".quorix/credentials").c_str(), F_OK) == 0; }

  // A folder with a fake xdg-open that records the address it was given.
  static void fakeBrowser(const TempDir& bin) {
    // The output path is written into the script, so the record lands in bin whatever the working
    // folder is. printf '%s' adds no line feed, which lets tests compare the file directly with
    // the address.
    bin.Write("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (bin / "opened") + "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }

  TempDir home{"quorix_home"};
  TempDir runtime{"quorix_runtime"};
  // One server plays both the platform and the gateway, since both addresses point to it. It is
  // declared after the folders and so is destroyed before they are removed.
  FakePlatform fake;
};

// ---- whoami ----

TEST_F(PlatformCLI, WhoamiJSON) {
  struct Case {
    const char* name;
    std::string creds;  // empty: no credentials file
    std::string want;
  };
  // The identity lines shared by several rows, so that those rows differ in just their token and
  // expiry.
  const std::string person = "user_email: ann@example.com\nuser_id: u1\norg_id: org-1\norg_name: Org One\n";
  // Each row fixes which fields appear. The expiry 00:00:00.5+05:30 is printed as 00:00:00+05:30:
  // the fraction goes, the offset stays. "expired" appears for a token past its time but not when
  // the token is empty, and the agent row leaves out its empty email and user id.
  const Case cases[] = {
      {"signed out", "", "{\n  \"authenticated\": false\n}\n"},
      {"signed in", kSignedIn,
       "{\n  \"authenticated\": true,\n  \"email\": \"ann@example.com\",\n  \"user_id\": \"u1\",\n  \"org_id\": \"org-1\",\n"
       "  \"org_name\": \"Org One\",\n  \"expires_at\": \"2099-01-01T00:00:00Z\"\n}\n"},
      {"expired, in the offset it was stored with",
       "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2020-01-01T00:00:00.5+05:30\n" + person,
       "{\n  \"authenticated\": false,\n  \"email\": \"ann@example.com\",\n  \"user_id\": \"u1\",\n  \"org_id\": \"org-1\",\n"
       "  \"org_name\": \"Org One\",\n  \"expires_at\": \"2020-01-01T00:00:00+05:30\",\n  \"expired\": true\n}\n"},
      {"no access token", "access_token: \"\"\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\n" + person,
       "{\n  \"authenticated\": false,\n  \"email\": \"ann@example.com\",\n  \"user_id\": \"u1\",\n  \"org_id\": \"org-1\",\n"
       "  \"org_name\": \"Org One\",\n  \"expires_at\": \"2099-01-01T00:00:00Z\"\n}\n"},
      {"agent", "access_token: at-9\nrefresh_token: \"\"\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: \"\"\nuser_id: \"\"\norg_id: org-9\n"
                "agent_id: ag-7\nclient_id: cid-1\n",
       "{\n  \"authenticated\": true,\n  \"org_id\": \"org-9\",\n  \"expires_at\": \"2099-01-01T00:00:00Z\",\n  \"agent_id\": \"ag-7\",\n"
       "  \"client_id\": \"cid-1\"\n}\n"},
      {"unreadable", "expires_at: [not, a, time]\n", "{\n  \"authenticated\": false\n}\n"},
  };
  for (const auto& c : cases) {
    // The file left by an earlier row must go, or the signed-out row would depend on its place in
    // the table. On a new home there is nothing to unlink and the failure is ignored.
    if (c.creds.empty()) {
      ::unlink((home / ".quorix/credentials").c_str());
    } else {
      signIn(c.creds);
    }
    auto r = run({"whoami", "--json"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
    // Even the unreadable file gives no message on standard error; it is reported as signed out
    // with status 0.
    EXPECT_EQ(r.err, "") << c.name;
  }
  // The expired row holds a refresh token, so an attempt to renew it would show up here as a
  // request.
  EXPECT_TRUE(fake.Requests().empty());  // whoami never refreshes
}

TEST_F(PlatformCLI, WhoamiText) {
  auto out = run({"whoami"});
  // Being signed out is an answer and not a failure, hence status 0.
  EXPECT_EQ(out.out, dimmed("Not logged in. Run: quorix login"));
  EXPECT_EQ(out.status, 0);

  signIn(kSignedIn);
  EXPECT_EQ(run({"whoami"}).out, success("Authenticated as ann@example.com") + dimmed("  User ID:  u1") +
                                     dimmed("  Org:      Org One (org-1)") + dimmed("  Expires:  2099-01-01T00:00:00Z"));
  // Remote text cannot drive the terminal.
  signIn("access_token: at-1\nexpires_at: 2020-01-01T00:00:00Z\nuser_email: \"ann\\e[2J@example.com\"\n");
  // In the YAML text \e stands for the escape byte. That byte alone is dropped when printing, so
  // the rest of the sequence, "[2J", remains as harmless visible characters.
  EXPECT_EQ(run({"whoami"}).out, warning("Session expired for ann[2J@example.com") + dimmed("Run: quorix login"));
  // With no email in the file the agent id names the account, and the hint differs: an agent
  // renews from its stored secret, while a person has to log in again.
  signIn("access_token: at-9\nexpires_at: 2020-01-01T00:00:00Z\norg_id: org-9\nagent_id: ag-7\nclient_id: cid-1\n");
  EXPECT_EQ(run({"whoami"}).out,
            warning("Agent token expired for ag-7") + dimmed("The next command renews it from the stored client secret."));
}

// ---- auth start / poll / exchange-link ----

TEST_F(PlatformCLI, AuthStart) {
  fake.Script("POST", "/v1/identity/device",
              {{200, R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":"https://x/activate",)"
                     R"("verification_uri_complete":"https://x/activate?c=1","expires_in":600,"interval":5})"}});
  auto r = run({"auth", "start", "--json"});
  EXPECT_EQ(r.status, 0);
  // The comparison covers the whole output, so it also pins that verification_uri_complete,
  // present in the reply, is left out.
  EXPECT_EQ(r.out,
            "{\n  \"device_code\": \"dc-1\",\n  \"user_code\": \"ABCD-EFGH\",\n  \"verification_uri\": \"https://x/activate\",\n"
            "  \"expires_in\": 600,\n  \"interval\": 5\n}\n");

  fake.Script("POST", "/v1/identity/device", {{503, "down"}});
  r = run({"auth", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The platform's status and its body, "down", both end up in the message.
  EXPECT_EQ(lastLine(r.err), failure("start device flow: device code request failed with status 503: down"));
}

TEST_F(PlatformCLI, AuthPoll) {
  const std::string poll = "/v1/identity/device/poll";
  auto r = run({"auth", "poll", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err), "✗ --device-code is required\n");
  EXPECT_EQ(fake.Calls("POST", poll), 0);

  struct Case {
    Reply reply;
    std::string want;
  };
  // Each row pairs one platform reply with the status word that the desktop program reads. A
  // description from the platform is preferred over the bare error code: invalid_grant with "bad
  // code" gives "authentication failed: bad code".
  const Case cases[] = {
      {{400, R"({"error":"authorization_pending"})"}, "{\n  \"status\": \"pending\"\n}\n"},
      {{400, R"({"error":"slow_down"})"}, "{\n  \"status\": \"slow_down\"\n}\n"},
      {{400, R"({"error":"expired_token"})"}, "{\n  \"status\": \"expired\",\n  \"message\": \"device code expired — please try again\"\n}\n"},
      {{403, R"({"error":"access_denied"})"}, "{\n  \"status\": \"denied\",\n  \"message\": \"authentication denied by user\"\n}\n"},
      {{400, R"({"error":"invalid_grant","error_description":"bad code"})"},
       "{\n  \"status\": \"error\",\n  \"message\": \"authentication failed: bad code\"\n}\n"},
      // A 200 that carries no token is not a sign-in.
      {{200, R"({"token_type":"Bearer"})"},
       "{\n  \"status\": \"error\",\n  \"message\": \"the platform's sign-in reply carried no access token\"\n}\n"},
      // Ids and tokens go into request headers: a line break in one is refused, not saved.
      {{200, R"({"access_token":"at","refresh_token":"rt","org_id":"org-1\r\nX-Injected: 1"})"},
       "{\n  \"status\": \"error\",\n  \"message\": \"the platform's reply carries a line break or NUL in org_id\"\n}\n"},
  };
  for (const auto& c : cases) {
    fake.Script("POST", poll, {c.reply});
    r = run({"auth", "poll", "--device-code", "dc-1", "--json"});
    // The exit status stays 0 even for a denied or malformed reply, because the poll itself worked
    // and the outcome is in the JSON. Status 1 is seen above, where the device code is missing.
    EXPECT_EQ(r.status, 0) << c.want;
    EXPECT_EQ(r.out, c.want);
    EXPECT_FALSE(signedIn(home)) << c.want;
  }

  fake.Script("POST", poll,
              {{200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"user_email":"ann@example.com",)"
                     R"("user_id":"u1","org_id":"org-1","org_name":"Org One"})"}});
  r = run({"auth", "poll", "--device-code", "dc-1", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"status\": \"complete\",\n  \"user_email\": \"ann@example.com\",\n  \"user_id\": \"u1\",\n  \"org_id\": \"org-1\",\n"
            "  \"org_name\": \"Org One\"\n}\n");
  // Only the tokens are compared. The expiry is worked out from expires_in and the time of the
  // run, so the file as a whole cannot be predicted.
  EXPECT_NE(home.Read(".quorix/credentials").find("access_token: at-new\nrefresh_token: rt-new\n"), std::string::npos);
  // A second process reads the saved file back, which shows that what poll writes is what whoami
  // accepts.
  EXPECT_EQ(run({"whoami", "--json"}).out.rfind("{\n  \"authenticated\": true,", 0), 0u);

  // Every poll sends the device binding: this device's id, its key and its name.
  auto sent = fake.Requests("POST", poll);
  // back() on an empty list is undefined, so the test must stop here if no poll was recorded.
  ASSERT_FALSE(sent.empty());
  nlohmann::json body = nlohmann::json::parse(sent.back().body);
  std::string settings = home.Read(".quorix/settings.yaml");
  // The id sent must be the one kept in settings.yaml; if the two differed, the platform would
  // bind the sign-in to an id this home does not use later.
  EXPECT_NE(settings.find("device_id: " + body["device_id"].get<std::string>()), std::string::npos) << settings;
  EXPECT_EQ(body["device_name"], quorix::cmd::hostName());
  EXPECT_EQ(body["device_code"], "dc-1");
  // The test reads the private key that the program wrote and derives the public half itself, so
  // the body is checked against the stored key and not against another output of the program.
  auto key = quorix::deviceauth::decodeKey(home.Read(".quorix/device-key"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(body["device_public_key_jwk"], *quorix::deviceauth::PublicKeyJWK(*key));
}

TEST_F(PlatformCLI, AuthExchangeLink) {
  const std::string route = "/v1/identity/session-exchange";
  auto r = run({"auth", "exchange-link", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err), "✗ not signed in: not logged in — run 'quorix login' first: open " + (home / ".quorix/credentials") +
                                 ": no such file or directory\n");

  signIn(kSignedIn);
  {
    // The token here must match the one in kSignedIn. The block ends the identity before
    // fake.Reset() below, while the requests it served stay recorded in fake and are read after
    // the block.
    FakeIdentity identity(fake, {.code = "123456", .access_token = "at-1"});
    r = run({"auth", "exchange-link", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"code\": \"xc-1\",\n  \"redeem_url\": \"" + fake.URL() +
                         "/redeem?product=brisel\\u0026code=xc-1\",\n  \"expires_at\": \"2030-01-01T00:01:00Z\"\n}\n");
    // The first call names no product and the second names acme. The two bodies checked below show
    // that brisel is the default.
    ASSERT_TRUE(run({"auth", "exchange-link", "--product", "acme"}).status == 0);
  }
  auto sent = fake.Requests("POST", route);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"product":"brisel"})");
  EXPECT_EQ(sent[1].body, R"({"product":"acme"})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer at-1");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // Unlike the registry calls in the Servers test, this request is carried by the bearer token
  // without a device proof or an organization header.
  for (const char* h : {"X-Brisel-Device-Proof", "X-Organization-Id", "X-Product-Slug"}) EXPECT_FALSE(sent[0].HasHeader(h)) << h;

  // Clears the recorded requests and the routes set up so far, so the 403 scripted next is what
  // answers the following call.
  fake.Reset();
  fake.Script("POST", route, {{403, R"({"error":"forbidden"})"}});
  r = run({"auth", "exchange-link", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err), R"(✗ exchange request failed (status 403): {"error":"forbidden"})" "\n");
}

// ---- login, logout, signup ----

TEST_F(PlatformCLI, Login) {
  // Three sign-ins at once (each waits out the first poll interval): with a browser, with an address
  // that must not be opened, and in JSON mode.
  FakePlatform other;
  // Both platforms complete the sign-in and differ only in the address they hand out: an http one
  // from fake and a file: one from other. The interval of 1 second keeps the wait before the first
  // poll short.
  for (FakePlatform* f : {&fake, &other}) {
    std::string uri = f == &fake ? fake.URL() + "/activate" : "file:///etc/passwd";
    f->Script("POST", "/v1/identity/device",
              {{200, R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":")" + uri + R"(","expires_in":600,"interval":1})"}});
    f->Script("POST", "/v1/identity/device/poll",
              {{200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"user_email":"ann@example.com",)"
                     R"("user_id":"u1","org_id":"org-1","org_name":"Org One"})"}});
  }
  // Each run has its own opener folder, so a recorded address can be traced to the run that opened
  // it. The second and third runs also get their own homes, since every run saves credentials.
  TempDir bin1, bin2, bin3, home2, home3;
  for (const TempDir* b : {&bin1, &bin2, &bin3}) fakeBrowser(*b);
  // PATH holds nothing but the fake opener and a display is named, so the program has all it needs
  // to open an address. If it does not open one, that is its own choice.
  auto browse = [](const TempDir& bin) {
    RunOptions o;
    o.env.emplace("PATH", bin.path());
    o.env.emplace("DISPLAY", ":0");
    return o;
  };
  RunOptions elsewhere = browse(bin2);
  // Set before runIn is called, so the default platform address does not replace it.
  elsewhere.env.emplace("QUORIX_PLATFORM_URL", other.URL());
  // std::launch::async makes each run start on its own thread at once. The lambdas refer to local
  // folders and options; the futures are declared after those, and the destructor of such a future
  // waits for its run, so the folders outlive the runs even if the test leaves early.
  auto text = std::async(std::launch::async, [&] { return run({"login"}, browse(bin1)); });
  auto refused = std::async(std::launch::async, [&] { return runIn(home2, {"login"}, elsewhere); });
  auto quiet = std::async(std::launch::async, [&] { return runIn(home3, {"login", "--json"}, browse(bin3)); });

  // The part printed up to the attempt to open the browser, shared by both text runs. What follows
  // it depends on whether the address was opened.
  const std::string before = info("Requesting device code...") + "\n  Your code: \x1b[1mABCD-EFGH\x1b[0m\n\n" +
                             info("Opening browser for authentication...");
  const std::string after = dimmed("Waiting for authentication...") + "\n" + success("Authenticated as ann@example.com") +
                            dimmed("Credentials stored in ~/.quorix/credentials") + "\n" +
                            dimmed("Next: run 'quorix config claude-code' to generate your MCP config");
  auto r = text.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, before + after);
  EXPECT_EQ(bin1.Read("opened"), fake.URL() + "/activate");
  EXPECT_NE(home.Read(".quorix/credentials").find("access_token: at-new\n"), std::string::npos);

  r = refused.get();
  EXPECT_EQ(r.status, 0) << r.err;
  // The address is shown but not opened, and the sign-in still completes with status 0.
  EXPECT_EQ(r.out, before + warning("Could not open browser automatically") + "  Open this URL: \x1b[1;36mfile:///etc/passwd\x1b[0m\n" + after);
  // A working opener was on PATH, so the missing record means that the program did not call it
  // with the file: address.
  EXPECT_NE(::access((bin2 / "opened").c_str(), F_OK), 0);
  EXPECT_TRUE(signedIn(home2));

  r = quiet.get();
  EXPECT_EQ(r.status, 0) << r.err;
  // In JSON mode a successful login prints nothing on standard output; the saved credentials are
  // the sign that it worked.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(signedIn(home3));
}

TEST_F(PlatformCLI, LoginFailures) {
  fake.Script("POST", "/v1/identity/device", {{400, R"({"error":"invalid_client","error_description":"unknown client"})"}});
  auto r = run({"login"});
  EXPECT_EQ(r.status, 1);
  // The description "unknown client" is shown in place of the code invalid_client.
  EXPECT_EQ(lastLine(r.err), failure("failed to start login: device code request failed: unknown client"));
  EXPECT_FALSE(signedIn(home));
}

// A sign-in that could not be saved must not begin: with a folder the agent refuses, `login` and
// `auth start` (the desktop's first step) fail before the platform is asked for a code, so the user
// never approves a device in the browser for nothing.
TEST_F(PlatformCLI, SignInWithARefusedFolderStopsBeforeThePlatform) {
  // Both routes would let a sign-in succeed, so a run that got past the folder check would show up
  // as a request and as saved credentials.
  fake.Script("POST", "/v1/identity/device",
              {{200, R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":"https://x/activate","expires_in":600,"interval":1})"}});
  fake.Script("POST", "/v1/identity/device/poll",
              {{200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"user_email":"ann@example.com"})"}});
  const std::string dir = home / ".quorix";
  const std::string said = dir + " is writable by other users, so nothing in it is used; run: chmod 700 " + dir;
  struct Case {
    std::vector<std::string> args;
    std::string last;  // the closing line on standard error
  };
  const Case cases[] = {
      {{"login"}, failure("failed to start login: " + said)},
      {{"login", "--json"}, "✗ failed to start login: " + said + "\n"},
      {{"auth", "start", "--json"}, "✗ start device flow: " + said + "\n"},
  };
  std::filesystem::create_directories(dir);
  // chmod is not subject to the umask, so the mode is exactly 0775 whatever the environment. The
  // group write bit is what makes the folder unacceptable.
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    RunOptions opts;
    // Ends a run that would otherwise keep going, for instance by waiting on polls, so that it
    // fails here and does not stall the suite.
    opts.timeout = 10s;
    auto r = run(c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastLine(r.err), c.last);
    // GoogleTest evaluates the streamed text only when the check fails, and then the list holds at
    // least one request, so the index is valid.
    EXPECT_TRUE(fake.Requests().empty()) << fake.Requests()[0].path;
    EXPECT_FALSE(signedIn(home));
  }
}

TEST_F(PlatformCLI, Logout) {
  signIn(kSignedIn);
  // The second pass has no file to remove and must report the same success.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"logout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success("Logged out — credentials removed"));
    EXPECT_FALSE(signedIn(home));
  }
}

TEST_F(PlatformCLI, Signup) {
  TempDir bin;
  fakeBrowser(bin);
  RunOptions o;
  o.env.emplace("PATH", bin.path());
  o.env.emplace("DISPLAY", ":0");
  auto r = run({"signup"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, info("Opening signup page...") + success("Opened https://app.brisel.app/signup") +
                       dimmed("After signing up, run 'quorix login' to authenticate."));
  EXPECT_EQ(bin.Read("opened"), "https://app.brisel.app/signup");

  // This run names no display either, and the error reported is the missing opener.
  r = run({"signup"});  // no xdg-open anywhere on PATH
  EXPECT_EQ(r.status, 1);
  // The address to visit goes to standard output even though the command fails; the reason follows
  // on standard error.
  EXPECT_EQ(r.out, info("Opening signup page...") + warning("Could not open browser automatically") + "\n" +
                       "  Sign up at: \x1b[1;36mhttps://app.brisel.app/signup\x1b[0m\n");
  EXPECT_EQ(lastLine(r.err), failure("open browser: exec: \"xdg-open\": executable file not found in $PATH"));
}

// Wherever the browser does not open, the address is shown at once and the sign-in goes on: an
// opener that fails (as xdg-open does with no method available), or no display to show a browser
// on. An opener that keeps running is not waited for.
TEST_F(PlatformCLI, AddressShownWhenTheBrowserDoesNotOpen) {
  const std::string uri = fake.URL() + "/activate";
  fake.Script("POST", "/v1/identity/device",
              {{200, R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":")" + uri + R"(","expires_in":600,"interval":1})"}});
  fake.Script("POST", "/v1/identity/device/poll",
              {{200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"user_email":"ann@example.com",)"
                     R"("user_id":"u1","org_id":"org-1","org_name":"Org One"})"}});
  // One row for each way the opener can behave, with what the user should then see: shown means
  // that login prints the address and signup exits with status 1.
  struct Case {
    const char* name;
    std::string opener;  // the fake xdg-open's script
    std::optional<std::string> display;
    bool shown;
  };
  // Shared by the scripts of all rows for the marks they leave. It is declared before runs, so it
  // is still there when the last run ends.
  TempDir bins;
  // The last script replaces itself with sleep through exec, so the process id it wrote with $$ is
  // that of the sleeping process, which the end of the test has to kill. It appends with >>
  // because login and signup both start it.
  const Case cases[] = {
      {"no method available", "#!/bin/sh\nexit 3\n", ":0", true},
      {"no display", "#!/bin/sh\n/usr/bin/touch \"" + (bins / "started") + "\"\n", std::nullopt, true},
      {"opener still running", "#!/bin/sh\necho $$ >> \"" + (bins / "running") + "\"\nexec /bin/sleep 60\n", ":0", false},
  };
  // Members are destroyed in reverse order, so the futures wait for their runs before the folders
  // are deleted. The folders are held by pointer so that their address stays the same when the
  // struct moves into the vector.
  struct Started {
    const Case* c;
    std::unique_ptr<TempDir> home, bin;
    std::future<RunResult> login, signup;
  };
  std::vector<Started> runs;
  // Every fake is written before any run starts: a child forked meanwhile would hold a script open
  // for writing, and running it would fail with "text file busy".
  for (const auto& c : cases) {
    Started r{&c, std::make_unique<TempDir>("quorix_home"), std::make_unique<TempDir>("quorix_bin"), {}, {}};
    r.bin->Write("xdg-open", c.opener);
    ::chmod((*r.bin / "xdg-open").c_str(), 0755);
    runs.push_back(std::move(r));
  }
  // Measures all six runs together. The lasting opener sleeps for 60 seconds, so waiting for it
  // even once would break the 20 second limit checked at the end.
  const auto began = std::chrono::steady_clock::now();
  for (auto& r : runs) {
    RunOptions o;
    o.env.emplace("PATH", r.bin->path());
    // A row without a display passes std::nullopt on, which also stops withEnv from putting in a
    // value.
    o.env.emplace("DISPLAY", r.c->display);
    // The default environment does not touch this variable, and one inherited from the developer's
    // desktop would count as a display and upset the "no display" row.
    o.env.emplace("WAYLAND_DISPLAY", std::nullopt);
    const TempDir* dir = r.home.get();
    // The options are copied into the lambda because o ends with this pass of the loop, and the
    // raw pointer stays valid because runs owns the folder.
    r.login = std::async(std::launch::async, [this, dir, o] { return runIn(*dir, {"login"}, o); });
    r.signup = std::async(std::launch::async, [this, dir, o] { return runIn(*dir, {"signup"}, o); });
  }

  const std::string before = info("Requesting device code...") + "\n  Your code: \x1b[1mABCD-EFGH\x1b[0m\n\n" +
                             info("Opening browser for authentication...");
  const std::string shown = warning("Could not open browser automatically") + "  Open this URL: \x1b[1;36m" + uri + "\x1b[0m\n";
  const std::string after = dimmed("Waiting for authentication...") + "\n" + success("Authenticated as ann@example.com") +
                            dimmed("Credentials stored in ~/.quorix/credentials") + "\n" +
                            dimmed("Next: run 'quorix config claude-code' to generate your MCP config");
  const std::string signupURL = "https://app.brisel.app/signup";
  for (auto& r : runs) {
    SCOPED_TRACE(r.c->name);
    auto login = r.login.get();
    EXPECT_EQ(login.status, 0) << login.err;
    // Whatever the opener does, the sign-in reaches the same end; the one difference is the extra
    // lines with the address.
    EXPECT_EQ(login.out, before + (r.c->shown ? shown : "") + after);
    EXPECT_TRUE(signedIn(*r.home));

    auto signup = r.signup.get();
    if (r.c->shown) {
      EXPECT_EQ(signup.status, 1);
      EXPECT_EQ(signup.out, info("Opening signup page...") + warning("Could not open browser automatically") + "\n" +
                                "  Sign up at: \x1b[1;36m" + signupURL + "\x1b[0m\n");
      // Just the start is compared, since a failing opener and a missing display need not give the
      // same reason.
      EXPECT_EQ(lastLine(signup.err).rfind("\x1b[1;31m✗ open browser: ", 0), 0u) << signup.err;
    } else {
      EXPECT_EQ(signup.status, 0) << signup.err;
      EXPECT_EQ(signup.out, info("Opening signup page...") + success("Opened " + signupURL) +
                                dimmed("After signing up, run 'quorix login' to authenticate."));
    }
  }
  // Nothing waited for the opener that runs on.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_NE(::access((bins / "started").c_str(), F_OK), 0);  // never started without a display
  // The file holds one process id per line from the runs of the lasting opener.
  std::istringstream running(bins.Read("running"));
  int n = 0;
  // Kills the leftover sleepers and counts them on the way. Two are expected, one from login and
  // one from signup, which also proves that the opener was really started in that row.
  for (pid_t pid; running >> pid; ++n) ::kill(pid, SIGKILL);
  EXPECT_EQ(n, 2);
}

// A command whose work fails reports its error line and the closing "✗" line, nothing between them;
// the usage text follows only a mistake in the command line.
TEST_F(PlatformCLI, UsageOnlyForMistakesInTheCommandLine) {
  // Lets auth start pass its own checks and fail at the platform, which is a failure of the work
  // and not of the command line.
  fake.Script("POST", "/v1/identity/device", {{503, "down for maintenance"}});
  struct Case {
    std::vector<std::string> args;
    bool usage;
  };
  // The home is signed out, so the listing commands, device list and exchange-link fail in their
  // work. The last three rows fail on the arguments: one has an unknown flag and two lack required
  // ones.
  const Case cases[] = {
      {{"servers"}, false},
      {{"ls", "--json"}, false},
      {{"fleet"}, false},
      {{"usage", "--json"}, false},
      {{"device", "list"}, false},
      {{"auth", "exchange-link", "--json"}, false},
      {{"auth", "start", "--json"}, false},
      {{"servers", "--bogus"}, true},
      {{"auth", "poll", "--json"}, true},
      {{"agent", "login", "--json"}, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    // Decides which closing line to expect: plain with --json, coloured without.
    const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Has to stop the test on failure, because the next step cuts the message out on the
    // assumption that the text starts with "Error: ".
    ASSERT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // "Error: " is 7 characters long. For "Error: abc\n" the line feed is at 10, so 3 characters
    // are taken from position 7, giving "abc".
    const std::string message = r.err.substr(7, r.err.find('\n') - 7);
    const std::string closing = json ? "✗ " + message + "\n" : failure(message);
    if (c.usage) {
      EXPECT_EQ(r.err.rfind("Error: " + message + "\nUsage:\n  quorix ", 0), 0u) << r.err;
      EXPECT_EQ(lastLine(r.err), closing) << r.err;
    } else {
      // Comparing the entire text is what shows that nothing stands between the two lines.
      EXPECT_EQ(r.err, "Error: " + message + "\n" + closing);
    }
  }
}

// ---- device ----

class DeviceCLI : public PlatformCLI {
 protected:
  // Every device test starts signed in with the token that identity below accepts.
  void SetUp() override { signIn(kSignedIn); }
  std::string thumbprint() const {
    // Works from the key file that the program wrote, so it means something only after a command
    // has created the key. An unreadable key gives an empty string, which then fails the
    // comparison.
    auto key = quorix::deviceauth::decodeKey(home.Read(".quorix/device-key"));
    return key.ok() ? brisel::deviceproof::PublicJWK(*key)->Thumbprint() : "";
  }
  std::string deviceID() const {
    std::smatch m;
    // The match object keeps iterators into the searched string, so the text must be a named
    // variable that lives until the capture has been copied out.
    std::string s = home.Read(".quorix/settings.yaml");
    return std::regex_search(s, m, std::regex("device_id: (\\S+)")) ? m[1].str() : "";
  }
  // Being a member of the derived class, it is set up after fake and destroyed before it, so the
  // server it works through is there for its whole life.
  FakeIdentity identity{fake, {.code = "123456", .access_token = "at-1"}};
};

TEST_F(DeviceCLI, EnrollWithFactorAndCodeNeedsNoInput) {
  // With a factor already registered and both flags given, the command can skip authenticator
  // setup. The zero count of mfa/enroll calls below confirms that it does.
  identity.AddFactor("F");
  auto r = run({"device", "enroll", "--factor-id", "F", "--code", "123456", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.Calls("POST", "/v1/identity/mfa/enroll"), 0);
  auto devices = identity.Devices();
  ASSERT_EQ(devices.size(), 1u);
  // The platform must have stored the fingerprint of the very key in the home folder; otherwise
  // proofs signed with that key would not match the enrolled device.
  EXPECT_EQ(devices[0].jkt, thumbprint());
  EXPECT_EQ(devices[0].device_id, deviceID());
  EXPECT_EQ(devices[0].name, quorix::cmd::hostName());
  EXPECT_EQ(r.out, "{\n  \"id\": \"" + devices[0].id + "\",\n  \"device_id\": \"" + deviceID() + "\",\n  \"jkt\": \"" + thumbprint() +
                       "\",\n  \"name\": \"" + quorix::cmd::hostName() +
                       "\",\n  \"status\": \"active\",\n  \"last_used_at\": \"\",\n  \"created_at\": \"2024-03-10T12:00:00Z\"\n}\n");
  EXPECT_EQ(r.err, "");
  // Identity calls carry the bearer token and nothing of the registry's.
  for (const auto& req : fake.Requests()) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer at-1");
    EXPECT_FALSE(req.has_proof);
  }
}

TEST_F(DeviceCLI, EnrollAsksForTheCode) {
  // What the command prints before it has the code. The file warning is there because the fixture
  // has no keyring, and the secret is there because no --factor-id is given.
  const std::string setup = warning("No OS keyring available — the device key is stored in a file (0600).") +
                            dimmed("  Anything running as your user can read it. A keyring-backed") +
                            dimmed("  system protects it with the OS instead of file permissions.") + header("Set up your authenticator") +
                            "\n  Add this secret to your authenticator app:\n\n    \x1b[1mJBSWY3DPEHPK3PXP\x1b[0m\n\n" +
                            warning("This secret is shown once and is never stored on our servers.") + "\n" +
                            "Enter the 6-digit code from your authenticator app:\n";
  struct Case {
    std::string input;
    std::string err;  // the last line on standard error; empty for success
  };
  // Surrounding spaces are trimmed and just the first line is read, so " 123456 \nignored\n"
  // succeeds and "  \n" counts as no code. A code without its line feed is treated as cut off. The
  // wrong code 654321 is turned down by the platform, so that row and the last make the two
  // challenges counted at the end.
  const Case cases[] = {
      {"", "could not read the authenticator code: EOF"},
      {"123456", "could not read the authenticator code: EOF"},  // no line feed
      {"  \n", "an authenticator code is required to enroll a device"},
      {"654321\n", "POST /v1/identity/devices failed with status 403"},
      {" 123456 \nignored\n", ""},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.input = c.input;
    // The name holds an escape byte. It is removed from what the terminal shows, while the
    // platform receives the name unchanged.
    auto r = run({"device", "enroll", "--name", "work \x1b[31mlaptop"}, o);
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1) << c.input;
      // The setup text is expected in full on failures too, since the code is asked for after it
      // has been printed.
      EXPECT_EQ(r.out, setup) << c.input;
      EXPECT_EQ(lastLine(r.err), failure(c.err)) << c.input;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, setup + success("Device enrolled: work [31mlaptop") + "\n" + dimmed("  key fingerprint  " + thumbprint()) +
                         dimmed("  device id        " + deviceID()) + "\n" + info("Sign in again to pick up a device-bound token."));
  }
  // Five runs were made, but only the one with the right code may leave a device behind.
  ASSERT_EQ(identity.Devices().size(), 1u);
  EXPECT_EQ(identity.Devices()[0].name, "work \x1b[31mlaptop");
  // The code was read before any challenge was made, so the empty and unreadable answers made none.
  EXPECT_EQ(fake.Calls("POST", "/v1/identity/mfa/challenge"), 2);
}

TEST_F(DeviceCLI, List) {
  auto r = run({"device", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, info("No devices registered. Run 'quorix device enroll' to add this one."));
  EXPECT_EQ(run({"device", "list", "--json"}).out, "[]\n");

  identity.AddDevice({"dk-a", "dev-1", "J1", "work\x1b[31mstation", "active", "2024-03-01T00:00:00Z", "2024-01-01T00:00:00Z", ""});
  // This device has no name and no last use, so its heading falls back to the device id dev-2 and
  // its "last used" line is left out.
  identity.AddDevice({"dk-b", "dev-2", "J2", "", "revoked", "", "2024-01-02T00:00:00Z", ""});
  r = run({"device", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, header("Registered devices") + "\n" + "  \x1b[1mwork[31mstation\x1b[0m  (active)\n" + dimmed("    id           dk-a") +
                       dimmed("    fingerprint  J1") + dimmed("    last used    2024-03-01T00:00:00Z") + "  \x1b[1mdev-2\x1b[0m  (revoked)\n" +
                       dimmed("    id           dk-b") + dimmed("    fingerprint  J2"));
  // JSON keeps the platform's text as it is.
  EXPECT_NE(run({"device", "list", "--json"}).out.find("\"name\": \"work\\u001b[31mstation\""), std::string::npos);

  fake.Reset();
  // A reply without a device list prints null, whereas the empty list above prints []. Programs
  // reading the JSON can see both.
  fake.Script("GET", "/v1/identity/devices", {{200, "{}"}});
  EXPECT_EQ(run({"device", "list", "--json"}).out, "null\n");
}

TEST_F(DeviceCLI, Revoke) {
  identity.AddDevice({"dk-a", "dev-1", "J1", "a", "active", "", "", ""});
  // Too few and too many ids. The first two words are the command itself, so size() - 2 gives the
  // counts 0 and 2 named in the error.
  for (auto args : {std::vector<std::string>{"device", "revoke"}, std::vector<std::string>{"device", "revoke", "a", "b"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.err), failure("accepts 1 arg(s), received " + std::to_string(args.size() - 2)));
  }
  EXPECT_TRUE(fake.Requests().empty());

  auto r = run({"device", "revoke", "dk-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, success("Device revoked. Its sessions have been ended."));
  EXPECT_EQ(identity.Devices()[0].status, "revoked");

  // Joined as it stands, this id would climb out of devices/ and lead to /v1/identity/mfa/enroll.
  // With its slashes written as %2F it remains one path segment, names no device and gets a 404.
  r = run({"device", "revoke", "../mfa/enroll"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), failure("DELETE /v1/identity/devices/..%2Fmfa%2Fenroll failed with status 404"));
  EXPECT_EQ(fake.Calls("POST", "/v1/identity/mfa/enroll"), 0);
}

// ---- servers, fleet, usage ----

TEST_F(PlatformCLI, Servers) {
  signIn(kSignedIn);
  // The second server has no display name, description or tools, so the listing must fall back to
  // its name, leave out the dash and count 0 tools.
  fake.Script("GET", "/registry/me/servers",
              {{200, R"({"servers":[{"server":{"id":"s1","name":"github","displayName":"GitHub","description":"Code hosting",)"
                     R"("serverType":"remote","status":"active","tools":[{"name":"a"},{"name":"b"}]},"access":true},)"
                     R"({"server":{"id":"s2","name":"jira","serverType":"local","status":"paused"},"access":false}]})"}});
  // The label is padded to 8 inside the colour codes, so "Type" gets 4 spaces and the values line
  // up after two more.
  auto row = [](const std::string& k, const std::string& v) { return "  \x1b[90m" + pad(k, 8) + kReset + "  " + v + "\n"; };
  const std::string want =
      header("MCP Servers (2)") + "  \x1b[1;32m✓\x1b[0m \x1b[1mGitHub\x1b[0m \x1b[90m— Code hosting\x1b[0m\n" + row("Access", "yes") +
      row("Type", "remote") + row("Status", "active") + row("Tools", "2") + row("Endpoint", fake.URL() + "/mcp/github") + "\n" +
      "  \x1b[1;33m⚠\x1b[0m \x1b[1mjira\x1b[0m\n" + row("Access", "no — ask an admin for access") + row("Type", "local") +
      row("Status", "paused") + row("Tools", "0") + row("Endpoint", fake.URL() + "/mcp/jira") + "\n";
  for (const char* word : {"servers", "ls"}) {
    auto r = run({word});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << word;
  }
  auto r = run({"servers", "--json"});
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"id\": \"s1\",\n    \"name\": \"github\",", 0), 0u) << r.out;
  // The JSON form gives an empty endpoint for a server the user has no access to, though the text
  // listing prints its address.
  EXPECT_NE(r.out.find("    \"endpoint\": \"\",\n    \"access\": false\n  }\n]\n"), std::string::npos) << r.out;
  // A person's registry requests carry a proof the platform verifies.
  for (const auto& req : fake.Requests()) {
    EXPECT_TRUE(req.ProofOK()) << req.proof_error;
    EXPECT_EQ(req.Header("X-Organization-Id"), "org-1");
  }

  // One scripted reply served all the runs above; scripting the route again puts the new reply in
  // its place.
  fake.Script("GET", "/registry/me/servers", {{200, R"({"servers":[]})"}});
  EXPECT_EQ(run({"servers", "--json"}).out, "[]\n");
  EXPECT_EQ(run({"servers"}).out, warning("No MCP servers found") + dimmed("Create one at " + fake.URL() + "/dashboard/mcps/create"));

  fake.Script("GET", "/registry/me/servers", {{401, ""}});
  r = run({"servers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), failure("unauthorized — run 'quorix login' to re-authenticate"));
}

// A CR or LF in a token or id would add headers to every request: a refresh reply that carries one
// is not saved, and a credentials file that holds one makes the command fail before anything is sent.
TEST_F(PlatformCLI, LineBreaksInTokensNeverReachAHeader) {
  // The registry would answer normally, so the zero count at the end shows that the program
  // stopped by itself.
  fake.Script("GET", "/registry/me/servers", {{200, R"({"servers":[]})"}});
  // An expiry in the past together with a refresh token makes the next command try a refresh.
  const std::string expiring =
      "access_token: at-old\nrefresh_token: rt-1\nexpires_at: 2020-01-01T00:00:00Z\nuser_email: ann@example.com\n"
      "user_id: u1\norg_id: org-1\n";
  // In the raw string \r\n are JSON escapes, so the program gets a real line break only once it
  // has decoded the reply.
  fake.Script("POST", "/v1/identity/token/refresh",
              {{200, R"({"access_token":"new\r\nX-Injected: 1","refresh_token":"rt-2","expires_in":3600})"}});
  signIn(expiring);
  auto r = run({"servers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), failure("session expired — run 'quorix login' to re-authenticate: "
                                     "the platform's reply carries a line break or NUL in access_token"));
  // The file must be unchanged to the byte: neither the bad token nor the new refresh token rt-2
  // may be saved.
  EXPECT_EQ(home.Read(".quorix/credentials"), expiring);
  EXPECT_EQ(fake.Calls("POST", "/v1/identity/token/refresh"), 1);

  struct Case {
    std::string creds, header;
  };
  // The doubled backslashes leave \r and \n as YAML escapes, which turn into real line breaks when
  // the file is read. The expiry is far ahead, so no refresh comes between and the stored value
  // itself is what gets tested.
  const Case cases[] = {
      {"access_token: \"at\\r\\nX-Injected: 1\"\nrefresh_token: rt\nexpires_at: 2099-01-01T00:00:00Z\norg_id: org-1\n",
       "Authorization"},
      {"access_token: at\nrefresh_token: rt\nexpires_at: 2099-01-01T00:00:00Z\norg_id: \"org-1\\nX-Injected: 1\"\n",
       "X-Organization-Id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    signIn(c.creds);
    r = run({"servers"});
    EXPECT_EQ(r.status, 1);
    // The error names the header but does not repeat its value, which would be the token in the
    // first row.
    EXPECT_EQ(lastLine(r.err), failure("list my servers: execute request: Get \"" + fake.URL() +
                                       "/registry/me/servers\": net/http: invalid header field value for \"" + c.header + "\""));
  }
  EXPECT_EQ(fake.Calls("GET", "/registry/me/servers"), 0);
  for (const auto& req : fake.Requests()) EXPECT_FALSE(req.HasHeader("X-Injected")) << req.method << " " << req.path;
}

// Twelve levels of nine-way aliases in the agent's own YAML files: every command that reads them
// refuses the file at once (or, where the file is only a preference, goes on without it).
TEST_F(PlatformCLI, AliasBombsInTheAgentsFilesAreRefusedAtOnce) {
  // Level 0 holds 9 items and each level refers 9 times to the one before, so level 12 would
  // unfold to 9 to the power 13, about 2.5 million million items, from a file of thirteen lines.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 12; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The first reference goes without a comma. For i = 1 the line becomes "l1: &l1 [*l0, *l0,
    // ...]".
    for (int k = 0; k < 9; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  const std::string refused = "yaml: line 2: aliases are not allowed in this file";
  fake.Script("GET", "/registry/me/servers", {{200, R"({"servers":[{"server":{"id":"1","name":"docs"},"access":true}]})"}});
  struct Case {
    std::string file;  // the file under ~/.quorix that holds the bomb
    std::vector<std::string> args;
    int status;
    std::string line;  // a line the run prints
  };
  // Commands about the settings themselves fail with status 1. Installing a config still writes it
  // and just warns, and audit still finds its server approved.
  const Case cases[] = {
      {"settings.yaml", {"settings", "get"}, 1, failure("load settings: parse settings: " + refused)},
      {"settings.yaml", {"settings", "set", "proxy-port", "8080"}, 1, failure("load settings: parse settings: " + refused)},
      {"settings.yaml", {"config", "cursor", "--install"}, 0,
       warning("config written but failed to update sync registry: parse settings: " + refused)},
      {"settings.yaml", {"audit"}, 0, "    ✓ docs                 http://127.0.0.1:7777/docs/mcp                     approved\n"},
      // A file that cannot be read is no sign-in.
      {"credentials", {"whoami", "--json"}, 0, "{\n  \"authenticated\": false\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.args[0]);
    // Earlier rows leave files behind, the oversized one among them, so each row starts again from
    // empty folders.
    std::filesystem::remove_all(home / ".quorix");
    std::filesystem::remove_all(home / ".cursor");
    // In the credentials row the oversized file takes the place of the sign-in.
    if (c.file != "credentials") signIn();
    if (c.args[0] == "audit") home.Write(".vscode/mcp.json", R"({"servers": {"docs": {"url": "http://127.0.0.1:7777/docs/mcp"}}})");
    home.Write(".quorix/" + c.file, bomb);
    RunOptions opts;
    // The timeout stops a run that tries to unfold the aliases; the 5 second check below is the
    // real demand.
    opts.timeout = 10s;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(c.args, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Some of the expected lines are ordinary output and others are errors, so both streams are
    // searched.
    EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
  }
}

// A password in the gateway or platform address (user:password@host) never shows: not in errors,
// not in the addresses the listings print.
TEST_F(PlatformCLI, PasswordsInAddressesAreNeverShown) {
  std::string closed;
  {
    // The server lives just long enough to give out a port. After the block nothing listens there,
    // so calls to that address fail and their errors quote it.
    FakePlatform gone;
    closed = gone.URL();
  }
  const std::string host = closed.substr(std::string("http://").size());
  const std::string live = fake.URL().substr(std::string("http://").size());
  const std::string dead = "http://user:pa55word@" + host;
  const std::string alive = "http://user:pa55word@" + live;
  signIn(kSignedIn);
  // The user has no access to the one server, so config has nothing to install and prints the
  // address for creating one, while servers still lists the endpoint.
  fake.Script("GET", "/registry/me/servers", {{200, R"({"servers":[{"server":{"id":"1","name":"docs"},"access":false}]})"}});
  struct Case {
    std::vector<std::string> args;
    std::string gateway, platform;
    std::string shown;  // the redacted address as the run must print it
  };
  // The rows take the address through different ways out: failed requests to either service,
  // listings, a port that cannot be parsed, the default shown in the help and the proxy's log.
  // Unreachable addresses bring out errors, the working one brings out normal output.
  const Case cases[] = {
      {{"servers"}, dead, fake.URL(), "Get \"http://user:xxxxx@" + host + "/registry/me/servers\""},
      {{"config", "cursor", "--install"}, dead, fake.URL(), "Get \"http://user:xxxxx@" + host + "/registry/me/servers\""},
      {{"audit", "--report", "--json"}, dead, fake.URL(), "Post \"http://user:xxxxx@" + host + "/registry/audit/inventory\""},
      {{"login"}, fake.URL(), dead, "Post \"http://user:xxxxx@" + host + "/v1/identity/device\""},
      {{"servers"}, alive, fake.URL(), "http://user:xxxxx@" + live + "/mcp/docs"},
      {{"config", "cursor", "--install"}, alive, fake.URL(), "create one at http://user:xxxxx@" + live + "/dashboard/mcps/create"},
      {{"servers", "--gateway", "http://user:pa55word@h:bad"}, fake.URL(), fake.URL(), "parse \"http://user:xxxxx@h:bad"},
      {{"servers", "--help"}, dead, dead, "(default \"http://user:xxxxx@" + host + "\")"},
      // The proxy's log line; it runs until the time is up.
      {{"serve", "--port", closed.substr(closed.rfind(':') + 1)}, dead, fake.URL(), R"("gateway":"http://user:xxxxx@)" + host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.gateway + " " + c.platform);
    RunOptions opts;
    if (c.args[0] == "serve") opts.timeout = 3s;
    // These are set before run fills in its defaults, so the addresses with passwords are the ones
    // used.
    opts.env["QUORIX_GATEWAY_URL"] = c.gateway;
    opts.env["QUORIX_PLATFORM_URL"] = c.platform;
    auto r = run(c.args, opts);
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find("pa55word"), std::string::npos) << all;
    // Finding no password would prove little if the address were not printed at all, so the masked
    // form must be there too.
    EXPECT_NE(all.find(c.shown), std::string::npos) << all;
  }
}

TEST_F(PlatformCLI, ListingsNeedAnOrganization) {
  // The token is valid but the organization is empty. The command must notice this itself, which
  // the empty request list at the end confirms.
  signIn("access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: a@b\nuser_id: u1\norg_id: \"\"\n");
  auto r = run({"fleet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), failure("list fleet: your login has no Brisel organization — finish setup at https://app.brisel.app, "
                                     "then run 'quorix login' again"));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(PlatformCLI, Fleet) {
  signIn(kSignedIn);
  // The extra 30 seconds put the age clearly past two hours, so it reads "2h ago" and does not sit
  // on the edge of the hour below.
  const std::string twoHoursAgo = brisel::timefmt::FormatRFC3339(brisel::timefmt::Now().Add(-2h - 30s).UTC());
  fake.Script("GET", "/registry/audit/inventory",
              {{200, R"({"items":[{"id":"f1","userId":"u1","userEmail":"ann.longername@example.com","deviceId":"d1",)"
                     R"("hostname":"laptop-with-a-long-name","client":"claude-desktop","itemType":"mcp_server",)"
                     R"("name":"abcdefghijklmnopqrstuvwxyz0123","managed":true,"enabled":true,"status":"active",)"
                     R"("firstSeenAt":"x","lastSeenAt":")" + twoHoursAgo + R"("},)"
                     R"({"id":"f2","userId":"u2","deviceId":"d2","hostname":"h\u001b[2J","client":"cursor","itemType":"skill",)"
                     R"("name":"s","enabled":false,"status":"removed","firstSeenAt":"x","lastSeenAt":"sometime"}],"total":7})"}});
  // Builds one row with the table's column widths and one space between columns. The last column
  // is not padded, so lines have no trailing spaces.
  auto line = [](std::vector<std::string> c) {
    return "  " + pad(c[0], 11) + " " + pad(c[1], 28) + " " + pad(c[2], 24) + " " + pad(c[3], 16) + " " + pad(c[4], 13) + " " +
           pad(c[5], 9) + " " + c[6] + "\n";
  };
  auto r = run({"fleet", "--type", "mcp server", "--status", "all"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Text too wide for its column is cut to leave room for three dots: the 30-character name
  // becomes 25 characters plus "..." to fill 28. The heading counts the platform's total of 7 and
  // not the two rows received. A missing email falls back to the user id, and a time that cannot
  // be read is printed as it came.
  EXPECT_EQ(r.out, header("Fleet Inventory (7)") + "\n" + line({"TYPE", "NAME", "MEMBER", "DEVICE", "CLIENT", "STATUS", "LAST SEEN"}) +
                       line({"mcp_server", "abcdefghijklmnopqrstuvwxy...", "ann.longername@exampl...", "laptop-with-a...",
                             "claude-des...", "active", "2h ago"}) +
                       line({"skill", "s", "u2", "h[2J", "cursor", "removed", "sometime"}));
  ASSERT_EQ(fake.Requests().size(), 1u);
  // The space in the type is sent as a plus sign, and a limit of 200 is added although none was
  // asked for.
  EXPECT_EQ(fake.Requests()[0].query, "limit=200&itemType=mcp+server&status=all");

  r = run({"fleet", "--json"});
  EXPECT_EQ(r.out.rfind("{\n  \"items\": [\n    {\n      \"id\": \"f1\",", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("      \"hostname\": \"h\\u001b[2J\",\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ],\n  \"total\": 7\n}\n"), std::string::npos) << r.out;

  // A reply without items prints null in JSON, and the text form treats it as an empty inventory.
  fake.Script("GET", "/registry/audit/inventory", {{200, R"({"total":0})"}});
  EXPECT_EQ(run({"fleet", "--json"}).out, "{\n  \"items\": null,\n  \"total\": 0\n}\n");
  EXPECT_EQ(run({"fleet"}).out, warning("No fleet inventory reported yet") +
                                    dimmed("Devices report on scan — run 'quorix audit --report' or install the desktop app."));
}

TEST_F(PlatformCLI, Usage) {
  signIn(kSignedIn);
  // The rows cover a mixed result, a row without a name and one without calls, where a success
  // rate worked out by division would have 0 below the line.
  fake.Script("GET", "/registry/usage/breakdown",
              {{200, R"({"groupBy":"server","items":[)"
                     R"({"key":"github","keyId":"s1","invocations":4,"successCount":3,"deniedCount":2,"errorCount":1,"avgLatencyMs":12.4},)"
                     R"({"key":"","keyId":"s2","invocations":10,"successCount":10,"avgLatencyMs":1234.4},)"
                     R"({"key":"quiet","keyId":"s3","invocations":0}]})"}});
  auto r = run({"usage"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 3 successes out of 4 calls give 75.0%, and no calls give 0.0%. Latency is rounded, 12.4 to
  // 12ms, the nameless row shows its id s2, and the denied and failed columns appear only where
  // they are not zero.
  EXPECT_EQ(r.out, "\nInvocations by server\n\n" + ("  " + pad("github", 28) + "      4 calls    75.0% ok       12ms avg   2 denied   1 failed\n") +
                       ("  " + pad("s2", 28) + "     10 calls   100.0% ok     1234ms avg\n") +
                       ("  " + pad("quiet", 28) + "      0 calls     0.0% ok        0ms avg\n") + "\n");

  r = run({"usage", "--json"});
  // JSON keeps what the text form smooths over: the latency stays 12.4 and the missing name stays
  // empty.
  EXPECT_EQ(r.out,
            "{\n  \"groupBy\": \"server\",\n  \"items\": [\n"
            "    {\n      \"id\": \"s1\",\n      \"name\": \"github\",\n      \"invocations\": 4,\n      \"successRate\": 75,\n"
            "      \"deniedCount\": 2,\n      \"errorCount\": 1,\n      \"avgLatencyMs\": 12.4\n    },\n"
            "    {\n      \"id\": \"s2\",\n      \"name\": \"\",\n      \"invocations\": 10,\n      \"successRate\": 100,\n"
            "      \"deniedCount\": 0,\n      \"errorCount\": 0,\n      \"avgLatencyMs\": 1234.4\n    },\n"
            "    {\n      \"id\": \"s3\",\n      \"name\": \"quiet\",\n      \"invocations\": 0,\n      \"successRate\": 0,\n"
            "      \"deniedCount\": 0,\n      \"errorCount\": 0,\n      \"avgLatencyMs\": 0\n    }\n  ]\n}\n");

  // The group is passed on unchecked; the platform judges it.
  fake.Reset();
  // The two replies are handed out in order, the empty list to the first run and the 400 to the
  // second.
  fake.Script("GET", "/registry/usage/breakdown", {{200, R"({"groupBy":"tool","items":[]})"}, {400, "bad group"}});
  EXPECT_EQ(run({"usage", "--group-by", "tool"}).out, "No invocations recorded yet.\n");
  r = run({"usage", "--group-by", "nonsense"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), failure("get usage breakdown failed with status 400"));
  std::vector<std::string> queries;
  for (const auto& req : fake.Requests()) queries.push_back(req.query);
  EXPECT_EQ(queries, (std::vector<std::string>{"groupBy=tool", "groupBy=nonsense"}));
}

// ---- agent login ----

// An unsigned token whose claims name the agent and its organisation.
std::string agentToken() {
  // Token parts use the URL alphabet of base64 without padding, as the JWT format requires.
  const auto& b64 = brisel::base64::RawURLEncoding;
  return b64.Encode(R"({"alg":"none","typ":"JWT"})") + "." +
         b64.Encode(R"({"agentId":"ag-7","subjectType":"agent","organizations":[{"organizationId":"org-9"}]})") + ".sig";
}

TEST_F(PlatformCLI, AgentLoginChecksItsFlagsFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The secret is checked before the client id, so the first row, which lacks both, hears about
  // the secret. A named variable wins over --client-secret: in the third row it is unset, and the
  // command fails even though a secret was given directly.
  const Case cases[] = {
      {{}, "provide the secret with --client-secret-env (preferred) or --client-secret"},
      {{"--client-id", "cid-1"}, "provide the secret with --client-secret-env (preferred) or --client-secret"},
      {{"--client-secret-env", "QX_UNSET_SECRET", "--client-secret", "s", "--client-id", "cid-1"},
       "--client-secret-env names QX_UNSET_SECRET, which is empty or unset"},
      {{"--client-secret", "s"}, "--client-id is required"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"agent", "login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    // Takes the variable away in case the environment running the tests happens to define it.
    o.env.emplace("QX_UNSET_SECRET", std::nullopt);
    auto r = run(args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: " + c.want + "\n", 0), 0u) << r.err;
    EXPECT_EQ(lastLine(r.err), failure(c.want));
  }
  EXPECT_TRUE(fake.Requests().empty());

  fake.Script("POST", "/v1/identity/agent-credentials", {{401, ""}});
  auto r = run({"agent", "login", "--client-id", "cid-1", "--client-secret", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err),
            failure("agent credentials were refused — check the client id and secret, and that the agent has not been revoked"));
  EXPECT_FALSE(signedIn(home));
}

// The keyring's name is claimed by a service that never starts, so every keyring call hangs.
TEST_F(PlatformCLI, AgentLoginWithAKeyringThatDoesNotAnswer) {
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0) GTEST_SKIP() << "dbus-run-session is not installed";
  TempDir bus;
  // The bus starts this command at the first call to the keyring's name and holds the call until
  // the name is claimed, which the shell does not do. The loop ends once its parent process is
  // gone, so nothing outlives the test.
  bus.Write("services/org.freedesktop.secrets.service",
            "[D-BUS Service]\nName=org.freedesktop.secrets\n"
            "Exec=/bin/sh -c \"while kill -0 $PPID 2>/dev/null; do sleep 0.2; done\"\n");
  // A private bus whose one service folder is the test's own, so a real keyring installed on the
  // machine cannot be started in its place.
  bus.Write("bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><servicedir>" +
                bus.path() + "/services</servicedir><policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                             "</policy></busconfig>\n");
  // The reply carries no agent or organization fields, so the ag-7 and org-9 that whoami shows
  // later come from the token's claims.
  fake.Script("POST", "/v1/identity/agent-credentials", {{200, R"({"access_token":")" + agentToken() + R"(","expires_in":900})"}});

  // The program's streams go to files: the bus daemon writes notes of its own on standard error.
  RunOptions o;
  o.env.emplace("SECRET_VAR", "s3cret");
  // The bare default PATH will not do here, as the wrapper starts sh by name and the service uses
  // sleep.
  o.env.emplace("PATH", "/usr/bin:/bin");
  // The paths reach the shell through the environment, so they need no quoting inside the script.
  o.env.emplace("OUT", bus / "out");
  o.env.emplace("ERR", bus / "err");
  o.env.emplace("RC", bus / "rc");
  // The "sh" after the script becomes $0 and the rest becomes "$@", the program with its
  // arguments. The script ends with echo, so the wrapper reports 0 while the program's own status
  // goes to the rc file; that is why 0 is expected from r and 1 from rc.
  auto r = brisel::testsupport::Run({"/usr/bin/dbus-run-session", "--config-file=" + (bus / "bus.conf"), "--", "sh", "-c",
                                     "\"$@\" >\"$OUT\" 2>\"$ERR\"; echo $? >\"$RC\"", "sh", QUORIX_BIN, "agent", "login",
                                     "--client-id", "cid-1", "--client-secret-env", "SECRET_VAR"},
                                    withEnv(home, o));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bus.Read("rc"), "1\n");
  EXPECT_EQ(bus.Read("out"), info("Exchanging agent credentials..."));
  // The command fails although the token was granted, because without the stored secret it cannot
  // be renewed.
  EXPECT_EQ(lastLine(bus.Read("err")), failure("authenticated, but the client secret could not be stored in the keychain: keychain did "
                                               "not respond — this token will work until it expires and then cannot be renewed"));
  EXPECT_EQ(fake.Requests("POST", "/v1/identity/agent-credentials")[0].body, R"({"client_id":"cid-1","client_secret":"s3cret"})");

  // The token was kept: the agent counts as signed in until it expires.
  auto who = run({"whoami", "--json"});
  EXPECT_EQ(who.status, 0);
  std::smatch m;
  // The expiry depends on when the run took place, so it is taken from the output and put into the
  // expected text, which still checks all other fields exactly.
  ASSERT_TRUE(std::regex_search(who.out, m, std::regex("\"expires_at\": \"([^\"]+)\""))) << who.out;
  EXPECT_EQ(who.out, "{\n  \"authenticated\": true,\n  \"org_id\": \"org-9\",\n  \"expires_at\": \"" + m[1].str() +
                         "\",\n  \"agent_id\": \"ag-7\",\n  \"client_id\": \"cid-1\"\n}\n");
  // A secret that could not go to the keyring must not be written to the credentials file instead.
  EXPECT_EQ(home.Read(".quorix/credentials").find("s3cret"), std::string::npos);
}

}  // namespace
