/*
 * Tests the life of the user's credentials file: how it is written and read back, when LoadValid
 * refreshes it, how a reply is merged into it, and how RefreshShared behaves when threads and
 * processes compete. A typical test saves a record, scripts the fake platform's reply, then
 * compares the returned record, the file and the number of requests. Expiries are mostly given as
 * seconds from the fixture's fixed `now`. Writers share a lock file beside the credentials, so
 * some tests remove it, look for it or put a folder in its way.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "cmd/quorix/internal/auth/tests/fixture.hpp"
#include "pkg/osx/osx.hpp"
#include "tests/support/process.hpp"

namespace quorix::auth::testing {
namespace {

using namespace std::chrono_literals;

// Carries no e-mail, user id or organisation, and its tokens differ from the stored "at-old" and
// "rt-old", so a test can tell which pair it got.
const char* kTokenReply = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"token_type":"Bearer"})";

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. If stat fails the test
// is marked failed but goes on, and the zeroed struct yields 0.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

using CredentialsFile = AuthTest;

TEST_F(CredentialsFile, IsWrittenByteForByte) {
  Credentials c;
  c.AccessToken = "eyJ.a.b";
  c.RefreshToken = "";
  // This time has half a second and a +05:30 offset, and both must show up in the file.
  c.ExpiresAt = now;
  c.UserEmail = "ann@example.com";
  c.UserID = "123";      // would read back as a number
  c.OrgID = "";
  c.OrgName = "yes";     // would read back as a boolean
  ASSERT_FALSE(Save(c));
  // Empty tokens and ids are written as "", but agent_id and client_id are left out while they are
  // empty.
  EXPECT_EQ(home.Read(".quorix/credentials"),
            "access_token: eyJ.a.b\n"
            "refresh_token: \"\"\n"
            "expires_at: 2024-03-10T18:05:00.5+05:30\n"
            "user_email: ann@example.com\n"
            "user_id: \"123\"\n"
            "org_id: \"\"\n"
            "org_name: \"yes\"\n");
  // Only the owner may read the file or enter its folder, since the file holds tokens in plain
  // text.
  EXPECT_EQ(modeOf(credsFile()), 0600);
  EXPECT_EQ(modeOf(home / ".quorix"), 0700);

  c.AgentID = "ag-1";
  // A colon followed by a space would read as a YAML mapping, so this value has to come out in
  // quotes.
  c.ClientID = "client: 1";
  // An empty organisation name drops its line altogether, while the empty org_id keeps its own.
  c.OrgName = "";
  c.ExpiresAt = timefmt::Unix(kNow);  // no fraction
  ASSERT_FALSE(Save(c));
  EXPECT_EQ(home.Read(".quorix/credentials"),
            "access_token: eyJ.a.b\n"
            "refresh_token: \"\"\n"
            "expires_at: 2024-03-10T18:05:00+05:30\n"
            "user_email: ann@example.com\n"
            "user_id: \"123\"\n"
            "org_id: \"\"\n"
            "agent_id: ag-1\n"
            "client_id: 'client: 1'\n");
  // Reading back must give an equal record, with the missing org_name line read as an empty name.
  auto back = Load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->IsAgent());
}

TEST_F(CredentialsFile, KeepsTheOffsetItWasReadWith) {
  const std::string text =
      "access_token: a\n"
      "refresh_token: r\n"
      "expires_at: 2024-01-01T00:00:00.123456789-08:00\n"
      "user_email: e\n"
      "user_id: u\n"
      "org_id: o\n";
  // The extra key must not make the load fail. It is gone after Save, because the file is
  // rewritten from the record's own fields.
  home.Write(".quorix/credentials", text + "unknown_key: ignored\n");
  auto c = Load();
  ASSERT_TRUE(c.ok()) << errors::Text(c.err());
  // The offset is held in seconds, here -28800. The time is not converted to the local +05:30, and
  // all nine fraction digits survive the round trip.
  EXPECT_EQ(c->ExpiresAt.offset, -8 * 3600);
  ASSERT_FALSE(Save(*c));
  EXPECT_EQ(home.Read(".quorix/credentials"), text);
}

TEST_F(CredentialsFile, LoadFailures) {
  const std::string path = credsFile();
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Only the start of the error text is compared, because the parser words the rest of a YAML or
    // time error.
    std::string want;
  };
  const Case cases[] = {
      {"missing", [] {}, "not logged in — run 'quorix login' first: open " + path + ": no such file or directory"},
      {"folder in its place", [&] { std::filesystem::create_directories(path); },
       "read credentials: read " + path + ": is a directory"},
      {"expiry not a time", [&] { home.Write(".quorix/credentials", "access_token: a\nexpires_at: soon\n"); }, "parse credentials: "},
      {"not YAML", [&] { home.Write(".quorix/credentials", "access_token: [\n"); }, "parse credentials: yaml: "},
      {"no home", [] { ::unsetenv("HOME"); }, "get home directory: $HOME is not defined"},
  };
  for (const auto& c : cases) {
    // Every case starts with no folder and with HOME set again, as a case may leave a folder, a
    // bad file or an unset HOME behind.
    std::filesystem::remove_all(home / ".quorix");
    ::setenv("HOME", home.path().c_str(), 1);
    c.setup();
    auto got = Load();
    ASSERT_FALSE(got.ok()) << c.name;
    std::string text = errors::Text(got.err());
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name;
  }
  ::setenv("HOME", home.path().c_str(), 1);
  std::filesystem::remove_all(home / ".quorix");
  EXPECT_TRUE(brisel::osx::IsNotExist(Load().err()));  // the system error stays reachable

  // An empty file is a record with empty fields, not an error.
  home.Write(".quorix/credentials", "");
  auto empty = Load();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->AccessToken.empty());
  // There is no access token in the empty record, and that alone asks for a refresh.
  EXPECT_TRUE(empty->needsRefresh());
}

TEST_F(CredentialsFile, SaveAndClearFailuresAndClear) {
  // A plain file takes the folder's name, so the folder cannot be created and Save fails at its
  // first step.
  home.Write(".quorix", "a file where the folder should be");
  auto err = Save(user(3600));
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Text(err), "create config directory: mkdir " + (home / ".quorix") + ": not a directory");
  std::filesystem::remove(home / ".quorix");

  EXPECT_FALSE(Clear());  // nothing there: success
  ASSERT_FALSE(Save(user(3600)));
  EXPECT_FALSE(Clear());
  EXPECT_FALSE(std::filesystem::exists(credsFile()));
  EXPECT_TRUE(std::filesystem::exists(credsFile() + ".lock"));  // the lock file stays

  // A folder with something in it cannot be removed like a file, which forces Clear to fail. Only
  // the first 26 characters are fixed.
  std::filesystem::create_directories(credsFile() + "/inner");
  auto clear_err = Clear();
  ASSERT_TRUE(clear_err);
  EXPECT_EQ(errors::Text(clear_err).substr(0, 26), "remove credentials: remove");

  std::filesystem::remove_all(credsFile());
  std::filesystem::remove(credsFile() + ".lock");
  // A folder at the lock's path cannot be opened as the lock file, so Save has to give up before
  // it touches the credentials.
  std::filesystem::create_directories(credsFile() + ".lock");
  EXPECT_EQ(errors::Text(Save(user(3600))), "open credentials lock: open " + credsFile() + ".lock: is a directory");
  EXPECT_FALSE(std::filesystem::exists(credsFile())) << "nothing is written without the lock";
}

TEST_F(CredentialsFile, ValidityTests) {
  struct Case {
    std::int64_t left;
    bool expired, needs_refresh;
  };
  // These are the edges of both rules. A refresh is due at 120 seconds or less, so 121 needs none.
  // A token counts as expired only below zero, so at exactly 0 it is still valid but already due.
  const Case cases[] = {{121, false, false}, {120, false, true}, {1, false, true}, {0, false, true}, {-1, true, true}};
  for (const auto& k : cases) {
    Credentials c = user(k.left);
    EXPECT_EQ(c.IsExpired(), k.expired) << k.left;
    EXPECT_EQ(c.IsValid(), !k.expired) << k.left;
    EXPECT_EQ(c.needsRefresh(), k.needs_refresh) << k.left;
  }
  Credentials no_token = user(3600);
  // An hour is left, but a record without an access token is neither valid nor usable without a
  // refresh.
  no_token.AccessToken.clear();
  EXPECT_FALSE(no_token.IsValid());
  EXPECT_TRUE(no_token.needsRefresh());
}

using LoadValidTest = AuthTest;

TEST_F(LoadValidTest, RefreshesOnlyWithin120Seconds) {
  fake.Script("POST", refreshPath(), {{200, kTokenReply}});

  // One second outside the refresh window.
  ASSERT_FALSE(Save(user(121)));
  // Save has just created the lock file. Removing it makes its absence after LoadValid proof that
  // no lock was taken.
  std::filesystem::remove(credsFile() + ".lock");
  auto c = LoadValid(Context::Background(), fake.URL());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessToken, "at-old");
  EXPECT_EQ(fake.Calls("POST", refreshPath()), 0);
  EXPECT_FALSE(std::filesystem::exists(credsFile() + ".lock"));  // no lock taken

  // Two ways to need a refresh: exactly 120 seconds left, and an hour left but no access token.
  for (auto rec : {user(120), [&] {
                     auto u = user(3600);
                     u.AccessToken.clear();
                     return u;
                   }()}) {
    // Clears the recorded requests, so the count of one below holds for each record separately.
    fake.Reset();
    fake.Script("POST", refreshPath(), {{200, kTokenReply}});
    ASSERT_FALSE(Save(rec));
    c = LoadValid(Context::Background(), fake.URL());
    ASSERT_TRUE(c.ok()) << errors::Text(c.err());
    EXPECT_EQ(c->AccessToken, "at-new");
    EXPECT_EQ(c->RefreshToken, "rt-new");
    EXPECT_TRUE(c->ExpiresAt.Equal(now.Add(3600s)));
    ASSERT_EQ(fake.Requests("POST", refreshPath()).size(), 1u);
    EXPECT_EQ(fake.Requests()[0].body, R"({"refresh_token":"rt-old"})");
    EXPECT_EQ(*Load(), *c);  // written to the file
  }
  std::filesystem::remove(credsFile());
  auto missing = LoadValid(Context::Background(), fake.URL());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(errors::Text(missing.err()), "not logged in — run 'quorix login' first: open " + credsFile() + ": no such file or directory");
}

TEST_F(LoadValidTest, MergesTheRefreshReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::function<void(Credentials&)> want;  // changes to the stored record besides the tokens
  };
  // The organisation name follows the id: a new id without a name empties the stored name, so an
  // old name is never paired with a new id, and a name sent without an id is ignored. An empty
  // e-mail or user id in the reply does not overwrite the stored one.
  const Case cases[] = {
      {"empty e-mail and id keep the stored ones", R"({"access_token":"a2","refresh_token":"r2","expires_in":60,"user_email":"","user_id":""})",
       [&](Credentials& c) { c.ExpiresAt = now.Add(60s); }},
      {"new e-mail and id", R"({"access_token":"a2","refresh_token":"r2","expires_in":60,"user_email":"b@x","user_id":"u2"})",
       [&](Credentials& c) {
         c.ExpiresAt = now.Add(60s);
         c.UserEmail = "b@x";
         c.UserID = "u2";
       }},
      {"org id without a name empties the name", R"({"access_token":"a2","refresh_token":"r2","expires_in":60,"org_id":"o2"})",
       [&](Credentials& c) {
         c.ExpiresAt = now.Add(60s);
         c.OrgID = "o2";
         c.OrgName = "";
       }},
      {"no expires_in stores now", R"({"access_token":"a2","refresh_token":"r2","org_name":"ignored"})",
       [&](Credentials& c) { c.ExpiresAt = now; }},
  };
  for (const auto& k : cases) {
    fake.Reset();
    fake.Script("POST", refreshPath(), {{200, k.reply}});
    Credentials stored = user(10);
    ASSERT_FALSE(Save(stored));
    auto got = LoadValid(Context::Background(), fake.URL());
    ASSERT_TRUE(got.ok()) << k.name << ": " << errors::Text(got.err());
    // The expected record starts as a copy of the stored one, so a field that the reply should
    // have left alone is checked too.
    Credentials want = stored;
    want.AccessToken = "a2";
    want.RefreshToken = "r2";
    k.want(want);
    EXPECT_EQ(*got, want) << k.name;
  }
  // Expiry now: the next call refreshes again.
  fake.Reset();
  fake.Script("POST", refreshPath(), {{200, kTokenReply}});
  ASSERT_TRUE(LoadValid(Context::Background(), fake.URL()).ok());
  // The last case stored an expiry equal to `now`. That leaves 0 seconds, which is inside the
  // window.
  EXPECT_EQ(fake.Calls("POST", refreshPath()), 1);
}

TEST_F(LoadValidTest, FailedRefreshLeavesTheFileAlone) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const std::string expired = "session expired — run 'quorix login' to re-authenticate";
  // A redirect counts as a failed refresh like any other status but 200. The last case has status
  // 200 but lacks the refresh token, so RefreshAccessToken refuses it.
  const Case cases[] = {
      {{401, R"({"error":"invalid_grant"})"}, expired + ": token refresh failed with status 401 — run 'quorix login' to re-authenticate"},
      {{302, "", 0ms, {{"Location", "http://elsewhere.example/steal"}}},
       expired + ": token refresh failed with status 302 — run 'quorix login' to re-authenticate"},
      {{200, R"({"access_token":"a2"})"},
       expired + ": refresh response missing tokens (body may have been stripped by a proxy or middleware)"},
  };
  // One save serves all the cases: the file must stay unchanged, so each round finds the same
  // record due for a refresh.
  ASSERT_FALSE(Save(user(10)));
  const std::string before = home.Read(".quorix/credentials");
  for (const auto& k : cases) {
    fake.Reset();
    fake.Script("POST", refreshPath(), {k.reply});
    auto got = LoadValid(Context::Background(), fake.URL());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errors::Text(got.err()), k.want);
    EXPECT_EQ(home.Read(".quorix/credentials"), before);
  }

  // Without a refresh token there is nothing to send, so the error has no cause appended and the
  // platform sees no request.
  ASSERT_FALSE(Save(user(10, "")));
  fake.Reset();
  auto no_refresh = LoadValid(Context::Background(), fake.URL());
  EXPECT_EQ(errors::Text(no_refresh.err()), expired);
  EXPECT_EQ(fake.Requests().size(), 0u);
}

// An agent's token is still handed out when it cannot be written, as the next command can exchange
// the secret again. A user has only the refresh token, and the new one would be lost with the
// failed write.
TEST_F(LoadValidTest, RefreshThatCannotBeSavedIsNotHandedOut) {
  ASSERT_FALSE(Save(user(10)));
  // While the platform answers, something puts a folder where the file was.
  fake.Handle("POST", refreshPath(), [&](const brisel::fakes::Recorded&) {
    // Doing this inside the handler lets the load succeed first, so it is the write of the new
    // tokens that fails.
    std::filesystem::remove(credsFile());
    std::filesystem::create_directories(credsFile());
    return Reply{200, kTokenReply};
  });
  auto got = LoadValid(Context::Background(), fake.URL());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errors::Text(got.err()),
            "could not save refreshed credentials, so the session would be lost on the next command: write credentials: open " +
                credsFile() + ": is a directory — fix the problem or run 'quorix login' to re-authenticate");
}

TEST_F(LoadValidTest, APlatformCallUnderTheLockHasATimeLimit) {
  // The reply takes 3000 ms against a limit of 200 ms. The 2 s bound below lies between the two:
  // it tolerates a slow machine but fails if the call waits for the reply.
  lockedCallLimit = 200ms;
  fake.Script("POST", refreshPath(), {{200, kTokenReply, 3000ms}});
  ASSERT_FALSE(Save(user(10)));
  const std::string before = home.Read(".quorix/credentials");
  auto start = std::chrono::steady_clock::now();
  auto got = LoadValid(Context::Background(), fake.URL());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errors::Text(got.err()), "session expired — run 'quorix login' to re-authenticate: refresh token: Post \"" + fake.URL() +
                                         refreshPath() + "\": no answer within 200ms while holding the credentials lock");
  // A timeout must not cost the user the session, so the old record stays in place.
  EXPECT_EQ(home.Read(".quorix/credentials"), before);
  // A passing failure for the proxy: no rejected-status text in it.
  EXPECT_EQ(errors::Text(got.err()).find("status 4"), std::string::npos);
}

using RefreshSharedTest = AuthTest;

TEST_F(RefreshSharedTest, RefreshesOnlyWhatTheCallerHolds) {
  fake.Script("POST", refreshPath(), {{200, kTokenReply}});

  // No file has been saved yet, which means signed out. The caller's own record, though good for
  // another hour, must not bring the session back.
  auto gone = RefreshShared(Context::Background(), fake.URL(), user(3600));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::Is(gone.err(), ErrSignedOut));
  EXPECT_EQ(errors::Text(gone.err()), "signed out — run 'quorix login' to sign in again");

  // The file holds a newer refresh token than the caller: adopt it, send nothing.
  Credentials file = user(3600, "rt-newer");
  // The access token differs too, so the comparison below shows that the whole record comes from
  // the file.
  file.AccessToken = "at-newer";
  ASSERT_FALSE(Save(file));
  auto adopted = RefreshShared(Context::Background(), fake.URL(), user(3600, "rt-old"));
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(*adopted, file);
  EXPECT_EQ(fake.Calls("POST", refreshPath()), 0);

  // Same refresh token: refresh, however long the token still has.
  auto refreshed = RefreshShared(Context::Background(), fake.URL(), user(3600, "rt-newer"));
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed->AccessToken, "at-new");
  EXPECT_EQ(fake.Calls("POST", refreshPath()), 1);
}

// A sign-in or logout that comes while a refresh runs waits for it, and wins.
TEST_F(RefreshSharedTest, SignInAndLogoutDuringARefreshWin) {
  // The 400 ms delay keeps the refresh under way while the sign-in is being saved.
  fake.Script("POST", refreshPath(), {{200, kTokenReply, 400ms}});
  Credentials fresh_login = user(7200, "rt-login");
  fresh_login.AccessToken = "at-login";

  ASSERT_FALSE(Save(user(10)));
  std::thread refresher([&] { (void)RefreshShared(Context::Background(), fake.URL(), user(10)); });
  while (fake.Calls("POST", refreshPath()) == 0) std::this_thread::sleep_for(5ms);
  // The loop above waits until the request has arrived, so the refresher already holds the lock.
  // Save has to wait for it and writes last, which is why the sign-in stays.
  ASSERT_FALSE(Save(fresh_login));
  refresher.join();
  EXPECT_EQ(*Load(), fresh_login);

  fake.Reset();
  fake.Script("POST", refreshPath(), {{200, kTokenReply, 400ms}});
  // The caller's record must match the file's refresh token, "rt-login". With another one
  // RefreshShared would adopt the file without a request, and the loop below would wait forever.
  std::thread refresher2([&] { (void)RefreshShared(Context::Background(), fake.URL(), fresh_login); });
  while (fake.Calls("POST", refreshPath()) == 0) std::this_thread::sleep_for(5ms);
  // Clear waits in the same way and then removes the file that the refresh has just written.
  ASSERT_FALSE(Clear());
  refresher2.join();
  EXPECT_FALSE(std::filesystem::exists(credsFile()));
}

// Two processes and two threads find the token expiring at once: one refresh, one new token.
TEST_F(RefreshSharedTest, OneRefreshForManyProcesses) {
  fake.Script("POST", refreshPath(), {{200, kTokenReply, 400ms}});
  clockNow = [] { return timefmt::Now(); };  // the helper processes use the real clock too
  Credentials c = user(0);
  // user(0) counts from the fixture's fixed time, so the expiry is set again from the real clock.
  // Thirty seconds is inside the refresh window.
  c.ExpiresAt = timefmt::Now().Add(30s);
  ASSERT_FALSE(Save(c));

  // The vector gets its full size before the threads start, and each worker writes only its own
  // slot, so the slots need no mutex.
  std::vector<std::string> tokens(4);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, i] {
      // The helper process gets the same HOME, so it works on the same credentials file and lock
      // as the threads here.
      auto r = brisel::testsupport::Run({IDENTITY_HELPER, "loadvalid", fake.URL()}, {{{"HOME", home.path()}}, "", "", 20000ms});
      tokens[static_cast<std::size_t>(i)] = r.out + r.err;
    });
  }
  for (int i = 2; i < 4; ++i) {
    workers.emplace_back([&, i] {
      auto r = LoadValid(Context::Background(), fake.URL());
      // The line break matches what the helper prints, so one comparison serves all four results.
      tokens[static_cast<std::size_t>(i)] = r.ok() ? r->AccessToken + "\n" : errors::Text(r.err());
    });
  }
  for (auto& w : workers) w.join();
  // The first to get the lock refreshes. The others find the new token in the file, good for
  // another hour, and send nothing.
  EXPECT_EQ(fake.Calls("POST", refreshPath()), 1);
  for (const auto& t : tokens) EXPECT_EQ(t, "at-new\n");

  // A caller whose refresh token is no longer the file's causes no refresh at all.
  auto r = RefreshShared(Context::Background(), fake.URL(), c);
  // `c` still holds the old refresh token while the file has "rt-new", so the file's record is
  // adopted and the request count stays at one.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AccessToken, "at-new");
  EXPECT_EQ(fake.Calls("POST", refreshPath()), 1);
}

}  // namespace
}  // namespace quorix::auth::testing
