// A proxy under test: a fresh home with stored credentials, an in-memory keyring for the device
// key, a fake platform for refreshes, log lines captured in a file, and the proxy running on a
// free loopback port against a gateway of the test's choosing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "cmd/quorix/internal/proxy/proxy.hpp"
#include "cmd/quorix/internal/proxy/tests/raw_http.hpp"
#include "pkg/log/log.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::proxy::testing {

// A size this test process reports in /proc/self/status ("VmRSS", "VmSize"), in KiB; the proxy under
// test runs in the process.
inline long procStatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

namespace errors = brisel::errors;
namespace timefmt = brisel::timefmt;
using brisel::fakes::FakePlatform;
using brisel::fakes::Recorded;
using brisel::fakes::Reply;
using brisel::httpx::Context;
using brisel::testsupport::TempDir;

inline const char* kRefreshPath = "/v1/identity/token/refresh";

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home != nullptr) savedHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    keys_ = std::make_shared<keyring::Memory>();
    keyring::SetDefault(keys_);
    logFd_ = ::open((logDir_ / "log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    brisel::log::SetDefault(brisel::log::Logger(logFd_));
  }

  void TearDown() override {
    stop();
    proxy.reset();  // closes its upstream connections before the test's gateway goes
    brisel::log::SetDefault(brisel::log::Logger());
    ::close(logFd_);
    keyring::SetDefault(nullptr);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // A user sign-in whose token expires `left` from now.
  static auth::Credentials signIn(std::chrono::seconds left, std::string token = "at-1", std::string refresh = "rt-1") {
    auth::Credentials c;
    c.AccessToken = std::move(token);
    c.RefreshToken = std::move(refresh);
    c.ExpiresAt = timefmt::Now().Add(left);
    c.UserEmail = "ann@example.com";
    c.UserID = "u1";
    c.OrgID = "o1";
    c.OrgName = "Org One";
    return c;
  }

  void saveCredentials(const auth::Credentials& c) { ASSERT_EQ(auth::Save(c), nullptr); }

  // Starts the proxy on a free port; waits until it listens unless told not to.
  void start(const std::string& gatewayURL, Timings t = fastTimings(), std::chrono::nanoseconds lead = {},
             std::chrono::nanoseconds minRefresh = {}, bool waitListening = true) {
    auto p = Proxy::New("127.0.0.1:0", gatewayURL, platform.URL(), lead, minRefresh, t);
    ASSERT_TRUE(p.ok()) << errors::Text(p.err());
    proxy = std::move(*p);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    runner_ = std::thread([this] { runResult_ = proxy->Run(ctx_); });
    if (!waitListening) return;
    ASSERT_TRUE(waitFor([this] { return proxy->Port() != 0; })) << "the proxy did not start listening";
    port = proxy->Port();
  }

  // Ends Run the way a signal does and returns its result.
  errors::error stop() {
    if (!runner_.joinable()) return runResult_;
    cancel_();
    runner_.join();
    return runResult_;
  }

  static Timings fastTimings() {
    Timings t;
    t.credentialsPoll = std::chrono::milliseconds(50);
    t.newCredentialsPoll = std::chrono::milliseconds(50);
    t.shutdownLimit = std::chrono::milliseconds(2000);
    t.headerLimit = std::chrono::milliseconds(15000);
    return t;
  }

  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  RawResponse send(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
    return roundTrip(port, rawRequest(port, method, target, headers, body));
  }

  void clearLog() { ASSERT_EQ(::ftruncate(logFd_, 0), 0); }

  // Every log line written so far, parsed.
  std::vector<nlohmann::json> logLines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(logDir_.Read("log"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::vector<nlohmann::json> logged(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& l : logLines()) {
      if (l.value("message", "") == message) out.push_back(l);
    }
    return out;
  }

  FakePlatform platform;
  std::unique_ptr<Proxy> proxy;
  int port = 0;

 private:
  TempDir home_{"proxy_home"};
  TempDir logDir_{"proxy_log"};
  std::optional<std::string> savedHome_;
  std::shared_ptr<keyring::Memory> keys_;
  int logFd_ = -1;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::thread runner_;
  errors::error runResult_;
};

}  // namespace quorix::proxy::testing
