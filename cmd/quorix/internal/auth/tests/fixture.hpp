// A fresh home folder, a fake platform, an in-memory keyring, a fixed clock and a zone east of
// UTC for each test; every seam is put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::auth::testing {

namespace errors = brisel::errors;
namespace timefmt = brisel::timefmt;
using brisel::fakes::FakePlatform;
using brisel::fakes::Reply;
using brisel::testsupport::TempDir;

// Keeps an unset variable (nullopt) apart from one set to the empty string, which restoreEnv needs
// to put back the exact state.
inline std::optional<std::string> getenvOpt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

inline void restoreEnv(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Tests derive from this and use its members directly: they script fake, look into keys and may
// move now. The replaced hooks are process-wide, so tests in one process must not run at the same
// time.
class AuthTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1710074100;  // 2024-03-10T12:35:00Z

  void SetUp() override {
    // Saved before the overwrites below, or the test's own values would be restored.
    saved_home_ = getenvOpt("HOME");
    saved_tz_ = getenvOpt("TZ");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
    // The time is 12:35:00.5 UTC, which is 18:05 local: POSIX counts TZ offsets west of UTC, so
    // "-5:30" lies east.
    now = timefmt::Unix(kNow, 500000000);
    // Reads the member at each call, so a test that changes now moves the clock.
    clockNow = [this] { return now; };
    keys = std::make_shared<keyring::Memory>();
    keyring::SetDefault(keys);
  }

  void TearDown() override {
    restoreEnv("HOME", saved_home_);
    restoreEnv("TZ", saved_tz_);
    ::tzset();
    // The test's clock refers to this fixture and must be gone before the fixture is destroyed.
    clockNow = [] { return timefmt::Now(); };
    pollSleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    lockedCallLimit = std::chrono::seconds(60);
    agentKeyringGet = realAgentKeyringGet;
    agentKeyringSet = realAgentKeyringSet;
    keyring::SetDefault(nullptr);
    keyring::SetCallTimeout(std::chrono::seconds(3));
  }

  std::string credsFile() const { return home / ".quorix/credentials"; }

  // A user sign-in that expires `left` seconds from now.
  Credentials user(std::int64_t left, std::string refresh = "rt-old") const {
    Credentials c;
    c.AccessToken = "at-old";
    c.RefreshToken = std::move(refresh);
    // A negative left gives a sign-in that has already expired: -60 means 12:34:00.5 UTC.
    c.ExpiresAt = now.Add(std::chrono::seconds(left));
    c.UserEmail = "ann@example.com";
    c.UserID = "u1";
    c.OrgID = "o1";
    c.OrgName = "Org One";
    return c;
  }

  std::string refreshPath() const { return "/v1/identity/token/refresh"; }

  TempDir home;
  FakePlatform fake;
  std::shared_ptr<keyring::Memory> keys;
  timefmt::Time now;

 private:
  std::optional<std::string> saved_home_, saved_tz_;
};

}  // namespace quorix::auth::testing
