/*
 * Runs syncConfiguredClients against a fake platform. It reads the installed clients from
 * settings.yaml, needs a saved sign-in, fetches the servers the user may use and then brings the
 * clients' files up to date one after another. HOME, the registry variable and the default keyring
 * are shared by the whole process, so the fixture replaces them before a test and restores or
 * resets them afterwards. A failure before the clients fails the whole call, while a failure at
 * one client is reported in that client's result.
 */
#include "cmd/quorix/internal/config/sync.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/config/documents.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "pkg/osx/osx.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::config {
namespace {

namespace json = brisel::json;
using brisel::fakes::FakePlatform;

// secret has access set to false, so a sync counts 2 servers and writes docs and tickets.
const char* const kMyServers =
    R"({"servers":[{"server":{"id":"1","name":"docs"},"access":true},{"server":{"id":"2","name":"secret"},"access":false},)"
    R"({"server":{"id":"3","name":"tickets"},"access":true}]})";

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "QUORIX_REGISTRY_URL"}) {
      const char* v = std::getenv(name);
      // nullopt marks a variable that was not set, so that TearDown unsets it again where an empty
      // string would leave it defined.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("QUORIX_REGISTRY_URL");
    // Held in memory, so the tests do not touch the machine's keyring and start without a sign-in.
    keyring::SetDefault(std::make_shared<keyring::Memory>());
    fake_.Script("GET", "/registry/me/servers", {{200, kMyServers}});
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    keyring::SetDefault(nullptr);
  }
  void signIn() {
    auth::Credentials c;
    c.AccessToken = "at";
    c.RefreshToken = "rt";
    // An expiry an hour ahead keeps the access token current for the length of a test.
    c.ExpiresAt = brisel::timefmt::Now().Add(std::chrono::hours(1));
    c.OrgID = "o1";
    ASSERT_FALSE(auth::Save(c));
  }
  // The list goes in as it is, so its lines bring their own indentation and line ends. The
  // settings file is replaced as a whole.
  void installed(const std::string& yamlList) { home_.Write(".quorix/settings.yaml", "proxy_port: 7777\nconfigured_clients:\n" + yamlList); }
  Result<SyncOutcome> sync() { return syncConfiguredClients(brisel::httpx::Context::Background(), fake_.URL(), fake_.URL()); }
  // Puts the results into one string, so a single comparison covers their order, their fields and
  // the absence of an error key on success.
  static std::string text(const SyncOutcome& o) {
    json::Array a;
    for (const auto& r : o.Results) a.push_back(ToJSON(r));
    return json::Encode(json::Value(std::move(a)), json::Style::Compact);
  }

  brisel::testsupport::TempDir home_{"sync_test"};
  FakePlatform fake_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Sync, NothingInstalledNeedsNoSignIn) {
  // The empty string stands for no settings file at all; the other has settings but no
  // configured_clients.
  for (const char* settings : {"", "proxy_port: 7777\n"}) {
    if (*settings) home_.Write(".quorix/settings.yaml", settings);
    auto out = sync();
    ASSERT_TRUE(out.ok()) << out.err()->Text();
    EXPECT_TRUE(out->Results.empty());
    EXPECT_EQ(out->Servers, 0);
  }
  // With no client installed the sync ends before it looks for a sign-in or asks for servers.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(Sync, EachInstalledClientOnce) {
  signIn();
  // The unknown client comes first and the one with an unreadable file last, so cursor and
  // continue show that one client's failure does not stop the next.
  installed("    - bogus\n    - cursor\n    - continue\n    - zed\n");
  home_.Write(".config/zed/settings.json", "// my settings\n{}");
  const std::string cursor = home_ / ".cursor/mcp.json";
  const std::string cont = home_ / ".continue/mcpServers/quorix.json";
  const std::string zed = home_ / ".config/zed/settings.json";

  auto out = sync();
  ASSERT_TRUE(out.ok()) << out.err()->Text();
  EXPECT_EQ(out->Servers, 2);
  EXPECT_EQ(text(*out), R"([{"client":"bogus","path":"","changed":false,"error":"unsupported client format: bogus"},)"
                        R"({"client":"cursor","path":")" + cursor + R"(","changed":true},)"
                        R"({"client":"continue","path":")" + cont + R"(","changed":true},)"
                        R"({"client":"zed","path":")" + zed + R"(","changed":false,"error":"parse existing )" + zed +
                            R"(: invalid character '/' looking for beginning of value"}])");
  EXPECT_EQ(home_.Read(".continue/mcpServers/quorix.json"), *Generate("continue", std::vector<std::string>{"docs", "tickets"}));
  EXPECT_EQ(home_.Read(".config/zed/settings.json"), "// my settings\n{}");
  const std::string cursorBytes = home_.Read(".cursor/mcp.json");
  EXPECT_NE(cursorBytes.find("\"tickets\""), std::string::npos);
  EXPECT_EQ(cursorBytes.find("\"secret\""), std::string::npos);

  // Nothing new: nothing written.
  home_.Write(".cursor/mcp.json", cursorBytes);  // same bytes, fresh file time
  auto again = sync();
  ASSERT_TRUE(again.ok());
  // bogus holds index 0, which makes cursor 1 and continue 2.
  EXPECT_FALSE(again->Results[1].Changed);
  EXPECT_FALSE(again->Results[2].Changed);
  EXPECT_EQ(home_.Read(".cursor/mcp.json"), cursorBytes);

  // A server the user may no longer use stays; a new one is added.
  fake_.Script("GET", "/registry/me/servers", {{200, R"({"servers":[{"server":{"name":"wiki"},"access":true}]})"}});
  auto third = sync();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Servers, 1);
  EXPECT_TRUE(third->Results[1].Changed);
  const std::string now = home_.Read(".cursor/mcp.json");
  // A merge adds and replaces entries but takes none out, so tickets outlives the loss of access.
  EXPECT_NE(now.find("\"tickets\""), std::string::npos);
  EXPECT_NE(now.find("\"wiki\""), std::string::npos);
  // Continue's file is ours alone: only what the user may use now.
  EXPECT_EQ(home_.Read(".continue/mcpServers/quorix.json"), *Generate("continue", std::vector<std::string>{"wiki"}));
}

TEST_F(Sync, FailuresBeforeTheClients) {
  // With no client listed the sync would succeed early and never reach the missing sign-in.
  installed("    - cursor\n");
  auto out = sync();
  ASSERT_FALSE(out.ok());
  // rfind with position 0 tests for a prefix; what follows the colon is the underlying error and
  // is left open.
  EXPECT_EQ(out.err()->Text().rfind("not logged in — run 'quorix login' first: ", 0), 0u) << out.err()->Text();

  signIn();
  fake_.Script("GET", "/registry/me/servers", {{500}});
  out = sync();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err()->Text(), "fetch servers: list my servers failed with status 500");

  // The list is never closed, so the settings cannot be parsed. The server reply is still scripted
  // as 500, and getting the settings error instead shows that the settings are read first.
  home_.Write(".quorix/settings.yaml", "proxy_port: [\n");
  out = sync();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err()->Text().rfind("parse settings: ", 0), 0u) << out.err()->Text();
  // Checked once after the three failures: none of them got as far as writing cursor's file.
  EXPECT_FALSE(brisel::osx::Exists(home_ / ".cursor/mcp.json"));
}

}  // namespace
}  // namespace quorix::config
