// The small rules behind the sign-in and listing commands, tested without a platform.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// PATH pointing at a folder with a fake xdg-open that records its argument and its process id, on
// a display. Each record is renamed into place whole, so a file that exists is complete however slow
// the fake.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fake("");
    ::setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("DISPLAY", ":0", 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The fake xdg-open: records its argument and process id, then runs `then`.
  void fake(const std::string& then) {
    bin.Write("xdg-open", "#!/bin/sh\ncd \"" + bin.path() +
                              "\" || exit 1\nprintf '%s' \"$1\" > arg.part && mv arg.part arg\n"
                              "echo $$ > pid.part && mv pid.part pid\n" + then);
    ::chmod((bin / "xdg-open").c_str(), 0755);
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
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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

// The browser counts as opened only when xdg-open, started on a display, does not fail within a
// couple of seconds; one that runs on is not waited for, and is still reaped when it ends.
TEST_F(Browser, OpenedOnlyWhenTheOpenerDoesNotFail) {
  struct Case {
    const char* name;
    std::string then;  // what the fake does after recording itself
    const char* display;
    const char* wayland;
    std::string want;  // the error's text; "" for opened
    bool started;
  };
  const std::string headless = "open browser: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  const Case cases[] = {
      {"no method available", "exit 3\n", ":0", nullptr, "open browser: xdg-open: exit status 3", true},
      {"killed", "kill -9 $$\n", ":0", nullptr, "open browser: xdg-open: signal: killed", true},
      {"handed over", "exit 0\n", ":0", nullptr, "", true},
      {"wayland only", "exit 0\n", nullptr, "wayland-0", "", true},
      {"still running", "exec sleep 60\n", ":0", nullptr, "", true},
      {"no display", "exit 0\n", nullptr, nullptr, headless, false},
      {"empty display", "exit 0\n", "", "", headless, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((bin / "pid").c_str());
    fake(c.then);
    for (auto [name, value] : {std::pair{"DISPLAY", c.display}, std::pair{"WAYLAND_DISPLAY", c.wayland}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    const auto began = std::chrono::steady_clock::now();
    errors::error err = openBrowser("https://app.example/activate");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(errors::Text(err), c.want);
    if (!c.started) {
      EXPECT_NE(::access((bin / "pid").c_str(), F_OK), 0);
      continue;
    }
    const std::string pid = waitFor("pid");
    ASSERT_FALSE(pid.empty());
    const std::string proc = "/proc/" + pid.substr(0, pid.size() - 1);
    if (std::string(c.name) == "still running") {
      ASSERT_EQ(::access(proc.c_str(), F_OK), 0);
      ::kill(std::stoi(pid), SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return ::access(proc.c_str(), F_OK) != 0; })) << pid << " was not reaped";
  }
}

TEST_F(Browser, MissingProgram) {
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(errors::Text(openBrowser("https://app.example/signup")),
            "open browser: exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace quorix::cmd
