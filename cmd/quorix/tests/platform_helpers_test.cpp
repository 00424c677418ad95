// The small rules behind the sign-in and listing commands, tested without a platform.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "cmd/quorix/cmd/platform.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::cmd {
namespace {

using namespace std::chrono_literals;
namespace errors = brisel::errors;
namespace timefmt = brisel::timefmt;
using brisel::testsupport::TempDir;

TEST(RelativeTime, Boundaries) {
  const timefmt::Time now = timefmt::Unix(1710074100).UTC();
  auto ago = [&](std::chrono::seconds d) { return timefmt::FormatRFC3339Nano(now.Add(-d)); };
  struct Case {
    std::string at;
    std::string want;
  };
  const Case cases[] = {
      {ago(0s), "just now"},
      {ago(-3600s), "just now"},  // in the future
      {ago(59s), "just now"},
      {ago(60s), "1m ago"},
      {ago(59min + 59s), "59m ago"},
      {ago(1h), "1h ago"},
      {ago(23h + 59min), "23h ago"},
      {ago(24h), "1d ago"},
      {ago(24h * 9 + 23h), "9d ago"},
      // The offset a time is written in does not change how long ago it was.
      {timefmt::FormatRFC3339(now.Add(-2h).In(-5 * 3600)), "2h ago"},
      {"yesterday", "yesterday"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relativeTime(c.at, now), c.want) << c.at;
}

TEST(RemoteText, ControlCharactersAreRemoved) {
  EXPECT_EQ(shown("evil\x1b]0;pwned\x07name\x1b[2J\r\n\t"), "evil]0;pwnedname[2J");
  EXPECT_EQ(shown("caf\xc3\xa9 \xc2\x9b" "31m"), "caf\xc3\xa9 31m");  // C1 CSI too
  EXPECT_EQ(serverEndpoint("https://gw.example", "github"), "https://gw.example/mcp/github");
}

TEST(SignInCredentials, ReplyWithoutAccessTokenIsRefused) {
  auth::TokenResponse t;
  t.RefreshToken = "rt";
  t.UserEmail = "ann@example.com";
  auto c = credentialsFromToken(t);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(errors::Text(c.err()), "the platform's sign-in reply carried no access token");

  t.AccessToken = "at";
  t.ExpiresIn = 3600;
  t.OrgID = "o1";
  auto before = timefmt::Now();
  c = credentialsFromToken(t);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->IsAgent());
  EXPECT_EQ(c->OrgID, "o1");
  auto left = c->ExpiresAt.Sub(before);
  EXPECT_GE(left, 3600s);
  EXPECT_LT(left, 3610s);
  // An absurd lifetime is bounded instead of overflowing the clock.
  t.ExpiresIn = INT64_MAX;
  EXPECT_TRUE(credentialsFromToken(t)->ExpiresAt.After(before));
}

// PATH pointing at a folder with a fake xdg-open that records its argument and its process id.
// Each record is renamed into place whole, so a file that exists is complete however slow the fake.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    saved_path_ = p ? std::optional<std::string>(p) : std::nullopt;
    bin.Write("xdg-open", "#!/bin/sh\ncd \"" + bin.path() +
                              "\" || exit 1\nprintf '%s' \"$1\" > arg.part && mv arg.part arg\n"
                              "echo $$ > pid.part && mv pid.part pid\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  }
  // Waits for the fake to have written `name`; "" when it never does.
  std::string waitFor(const std::string& name) {
    return eventually([&] { return ::access((bin / name).c_str(), F_OK) == 0; }) ? bin.Read(name) : "";
  }
  // Polls `done` until it holds; the limit is only there to end a test that fails.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  TempDir bin{"fake_bin"};

 private:
  std::optional<std::string> saved_path_;
};

TEST_F(Browser, OnlyWebAddressesAreOpened) {
  for (const char* url : {"file:///etc/passwd", "--help", "javascript:alert(1)", "/activate", "http:", "mailto:a@b.c", ""}) {
    auto err = openBrowser(url);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(errors::Text(err).rfind("open browser: refusing to open ", 0), 0u) << errors::Text(err);
  }
  EXPECT_EQ(::access((bin / "arg").c_str(), F_OK), -1);

  ASSERT_FALSE(openBrowser("HTTPS://app.example/activate?code=AB CD"));
  EXPECT_EQ(waitFor("arg"), "HTTPS://app.example/activate?code=AB CD");
}

TEST_F(Browser, StartedProgramIsReaped) {
  auto pid = startDetached({"xdg-open", "http://x"});
  ASSERT_TRUE(pid.ok()) << errors::Text(pid.err());
  EXPECT_EQ(waitFor("pid"), std::to_string(*pid) + "\n");
  // Once it ended, nothing of it stays behind: a zombie would keep its /proc entry.
  const std::string proc = "/proc/" + std::to_string(*pid);
  EXPECT_TRUE(eventually([&] { return ::access(proc.c_str(), F_OK) != 0; })) << "process " << *pid << " was not reaped";
}

TEST_F(Browser, MissingProgram) {
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(errors::Text(openBrowser("https://app.example/signup")),
            "open browser: exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace quorix::cmd
