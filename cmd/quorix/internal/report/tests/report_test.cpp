/*
 * Checks the inventory report at two levels. The plain tests build scans by hand and compare exact
 * JSON and fingerprints. The Reporting fixture runs SendIfChanged from end to end against a fake
 * platform, with a temporary home folder, a keyring of its own and scripted replies, then looks at
 * the requests received and the state file left behind. sampleScan is the common input to both.
 * The fixture changes process-wide environment variables, so it saves them before each test and
 * puts them back afterwards.
 */
#include "cmd/quorix/internal/report/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/osx/osx.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::report {
namespace {

namespace json = brisel::json;
namespace timefmt = brisel::timefmt;
using brisel::fakes::FakePlatform;
using brisel::fakes::Reply;

// The initializer is positional, so it depends on the field order of DiscoveredServer. Transport
// is "http" unless the caller changes it, as sampleScan does for the "uvx" server.
audit::DiscoveredServer server(std::string name, std::string endpoint, bool managed = false) {
  return {std::move(name), std::move(endpoint), "http", managed ? "approved" : "unknown", managed};
}

// Client is not set here, so the "claude-code" in the expected JSON comes from the type's own
// default. The install time is fixed to keep fingerprints repeatable.
audit::DiscoveredExtension plugin(std::string name, std::string version, std::string market, bool enabled) {
  audit::DiscoveredExtension e;
  e.Type = "plugin";
  e.Name = std::move(name);
  e.Version = std::move(version);
  e.Marketplace = std::move(market);
  e.Enabled = enabled;
  e.InstalledAt = "2025-01-02T03:04:05Z";
  return e;
}

// With no version or install time, a skill shows that those keys are left out of the JSON.
audit::DiscoveredExtension skill(std::string name, std::string detail) {
  audit::DiscoveredExtension e;
  e.Type = "skill";
  e.Name = std::move(name);
  e.Detail = std::move(detail);
  e.Enabled = true;
  return e;
}

// Covers the cases Build tells apart: cursor and vscode are readable, zed has a server but also a
// parse error, and cline's file does not exist. Three of the four servers survive, which with
// three extensions makes six items. Other tests edit clients and extensions by index, so their
// order here matters.
audit::ScanResult sampleScan() {
  audit::ScanResult s;
  s.Hostname = "box";
  audit::ClientScanResult cursor{"cursor", "/h/.cursor/mcp.json", true, {}, ""};
  cursor.Servers = {server("docs", "http://127.0.0.1:7777/docs/mcp", true), server("mine", "uvx")};
  cursor.Servers[1].Transport = "stdio";
  audit::ClientScanResult zed{"zed", "/h/.config/zed/settings.json", true, {server("z", "https://z")}, "parsing config JSON: x"};
  audit::ClientScanResult missing{"cline", "/h/cline.json", false, {}, ""};
  audit::ClientScanResult vscode{"vscode", "/h/.vscode/mcp.json", true, {server("v", "https://v")}, ""};
  s.Clients = {cursor, zed, missing, vscode};
  s.Extensions = {plugin("fmt", "1.2.0", "acme", true), plugin("bare", "", "", false), skill("notes", "Takes notes")};
  return s;
}

// Comparing whole text pins the key order and which fields are dropped: "managed" appears only
// when true, while "enabled" is written even when false. "bare" has neither version nor
// marketplace, so it loses "version" and "detail".
TEST(Build, ItemsInScanOrder) {
  const auto r = Build("dev-1", sampleScan());
  EXPECT_EQ(json::Encode(api::ToJSON(r), json::Style::Compact),
            R"({"deviceId":"dev-1","hostname":"box","items":[)"
            R"({"client":"cursor","itemType":"mcp_server","name":"docs","endpoint":"http://127.0.0.1:7777/docs/mcp","transport":"http","managed":true,"enabled":true},)"
            R"({"client":"cursor","itemType":"mcp_server","name":"mine","endpoint":"uvx","transport":"stdio","enabled":true},)"
            R"({"client":"vscode","itemType":"mcp_server","name":"v","endpoint":"https://v","transport":"http","enabled":true},)"
            R"({"client":"claude-code","itemType":"plugin","name":"fmt","version":"1.2.0","detail":"acme","enabled":true,"installedAt":"2025-01-02T03:04:05Z"},)"
            R"({"client":"claude-code","itemType":"plugin","name":"bare","enabled":false,"installedAt":"2025-01-02T03:04:05Z"},)"
            R"({"client":"claude-code","itemType":"skill","name":"notes","detail":"Takes notes","enabled":true}]})");

  // With nothing scanned, "items" must still be an empty list, while the empty host name is left
  // out.
  audit::ScanResult empty;
  EXPECT_EQ(json::Encode(api::ToJSON(Build("d", empty)), json::Style::Compact), R"({"deviceId":"d","items":[]})");
}

TEST(Fingerprint, WhatCountsAsAChange) {
  const std::string base = Fingerprint(Build("dev-1", sampleScan()));
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // echo -n '{"hostname":"","items":[]}' | sha256sum
  EXPECT_EQ(Fingerprint(Build("x", audit::ScanResult{})),
            "d5743dc46441a125b85eb6ceadba44feeed43729101c84e47c9e8d4bd7c6b3e3");

  // `edit` is a plain function pointer, so the lambdas below can't capture; `same` says whether
  // the edited scan must keep the base fingerprint.
  struct Case {
    const char* name;
    void (*edit)(audit::ScanResult&);
    bool same;
  };
  // Reordering must not matter because Fingerprint sorts. Clearing zed's servers changes nothing
  // since Build already skips that client, and Build never copies the timestamp. The last five
  // rows alter reported values, so each must give a new hash.
  const Case cases[] = {
      {"servers reordered", [](audit::ScanResult& s) { std::swap(s.Clients[0].Servers[0], s.Clients[0].Servers[1]); }, true},
      {"extensions reordered", [](audit::ScanResult& s) { std::swap(s.Extensions[0], s.Extensions[2]); }, true},
      {"clients reordered", [](audit::ScanResult& s) { std::swap(s.Clients[0], s.Clients[3]); }, true},
      {"parse error's servers", [](audit::ScanResult& s) { s.Clients[1].Servers.clear(); }, true},
      {"timestamp", [](audit::ScanResult& s) { s.Timestamp = timefmt::Now(); }, true},
      {"endpoint", [](audit::ScanResult& s) { s.Clients[0].Servers[1].Endpoint = "npx"; }, false},
      {"enabled", [](audit::ScanResult& s) { s.Extensions[0].Enabled = false; }, false},
      {"version", [](audit::ScanResult& s) { s.Extensions[0].Version = "1.2.1"; }, false},
      {"host name", [](audit::ScanResult& s) { s.Hostname = "other"; }, false},
      {"server removed", [](audit::ScanResult& s) { s.Clients[3].Servers.clear(); }, false},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh scan, so edits don't add up.
    auto scan = sampleScan();
    c.edit(scan);
    EXPECT_EQ(Fingerprint(Build("dev-1", scan)) == base, c.same) << c.name;
  }
  EXPECT_EQ(Fingerprint(Build("dev-2", sampleScan())), base) << "the device id is not hashed";

  // Plug-ins of one name from two marketplaces tie on every sort key: still one fingerprint.
  audit::ScanResult twins;
  // The two differ only in marketplace, which Build puts in the detail. That is not one of the
  // four named keys, so only the encoded text decides their order; without it the swap below could
  // change the hash.
  twins.Extensions = {plugin("fmt", "1", "acme", true), plugin("fmt", "1", "other", true)};
  const std::string one = Fingerprint(Build("d", twins));
  std::swap(twins.Extensions[0], twins.Extensions[1]);
  EXPECT_EQ(Fingerprint(Build("d", twins)), one);
}

// Gives each test a home folder, keyring and fake platform of its own, with a successful reply
// already scripted. No one is signed in at the start: tests that need credentials call signIn or
// save their own.
class Reporting : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values are read before any is changed. An unset variable is kept as nullopt, so that
    // TearDown can unset it again instead of leaving an empty string.
    for (const char* name : {"HOME", "TZ", "QUORIX_REGISTRY_URL"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
    ::unsetenv("QUORIX_REGISTRY_URL");
    keys_ = std::make_shared<keyring::Memory>();
    keyring::SetDefault(keys_);
    fake_.Script("POST", "/registry/audit/inventory", {{200, R"({"received":6,"removed":2})"}});
  }
  void TearDown() override {
    // After TZ is restored, tzset makes the C library take it up again; otherwise later tests in
    // this process could still run in the fixture's zone.
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    ::tzset();
    keyring::SetDefault(nullptr);
  }

  // The token expires an hour ahead, so it is still current when Send loads it. A failed assertion
  // here ends this helper, not the calling test.
  void signIn() {
    auth::Credentials c;
    c.AccessToken = "at";
    c.RefreshToken = "rt";
    c.ExpiresAt = timefmt::Now().Add(std::chrono::hours(1));
    c.UserEmail = "ann@example.com";
    c.UserID = "u1";
    c.OrgID = "o1";
    ASSERT_FALSE(auth::Save(c));
  }
  // The fake plays both the gateway and the platform, so both addresses are the same.
  Result<SendOutcome> send(const audit::ScanResult& scan = sampleScan()) {
    return SendIfChanged(Context::Background(), fake_.URL(), fake_.URL(), scan);
  }
  std::string state() const { return home_.Read(".quorix/report_state.json"); }
  // Writes the JSON directly, so a test can choose any fingerprint and time without a send having
  // taken place.
  void writeState(const std::string& fingerprint, const timefmt::Time& at) {
    home_.Write(".quorix/report_state.json",
                R"({"fingerprint":")" + fingerprint + R"(","sent_at":")" + timefmt::FormatRFC3339Nano(at) + "\"}");
  }

  brisel::testsupport::TempDir home_{"report_test"};
  FakePlatform fake_;
  std::shared_ptr<keyring::Memory> keys_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Reporting, SendsOnceThenSkipsWithinTheHour) {
  signIn();
  auto first = send();
  ASSERT_TRUE(first.ok()) << first.err()->Text();
  EXPECT_TRUE(first->sent);
  // The two counts are those of the scripted reply, which shows that its body is decoded and
  // handed through.
  EXPECT_EQ(first->result.Received, 6);
  EXPECT_EQ(first->result.Removed, 2);
  ASSERT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 1);

  const auto req = fake_.Requests("POST", "/registry/audit/inventory")[0];
  EXPECT_TRUE(req.ProofOK()) << req.proof_error;
  EXPECT_EQ(req.Header("Authorization"), "Bearer at");
  EXPECT_EQ(req.Header("X-Organization-Id"), "o1");
  // This must return the same id the send used, or neither the body nor the fingerprint below
  // would match.
  auto deviceID = settings::EnsureDeviceID();
  ASSERT_TRUE(deviceID.ok());
  EXPECT_EQ(req.body, json::Encode(api::ToJSON(Build(*deviceID, sampleScan())), json::Style::Compact));

  // Compact, keys in order, no line feed, 0600 in a 0700 folder.
  const std::string written = state();
  const std::string fp = Fingerprint(Build(*deviceID, sampleScan()));
  // rfind with position 0 matches only at the start, making this a prefix test; the time that
  // follows differs on each run.
  ASSERT_EQ(written.rfind(R"({"fingerprint":")" + fp + R"(","sent_at":")", 0), 0u) << written;
  EXPECT_EQ(written.back(), '}');
  const std::string sentAt = nlohmann::json::parse(written)["sent_at"];
  auto t = timefmt::Parse(sentAt);
  ASSERT_TRUE(t.has_value());
  // In a POSIX TZ string the sign is reversed: "IST-5:30" lies east of UTC, so the offset is
  // +19800 seconds. The state file must carry local time with its offset, not UTC.
  EXPECT_EQ(t->offset, 5 * 3600 + 30 * 60) << sentAt;
  EXPECT_LT(std::chrono::abs(timefmt::Now().Sub(*t)), std::chrono::seconds(10));
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".quorix/report_state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ / ".quorix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Same inventory, other order: not sent, state untouched.
  auto scan = sampleScan();
  std::swap(scan.Extensions[0], scan.Extensions[1]);
  auto second = send(scan);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->sent);
  EXPECT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 1);
  // Identical text means sent_at did not move. If a skip renewed it, frequent calls would put off
  // the hourly resend for ever.
  EXPECT_EQ(state(), written);

  // A change is sent at once.
  scan.Extensions[0].Enabled = !scan.Extensions[0].Enabled;
  // The swap above moved "bare" to index 0, so this send differs from the accepted one just in
  // that plug-in being enabled.
  auto third = send(scan);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->sent);
  EXPECT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 2);
}

TEST_F(Reporting, AgeOfTheLastSend) {
  signIn();
  auto deviceID = settings::EnsureDeviceID();
  ASSERT_TRUE(deviceID.ok());
  const std::string fp = Fingerprint(Build(*deviceID, sampleScan()));
  struct Case {
    const char* name;
    std::string fingerprint;
    std::chrono::seconds age;
    bool sent;
  };
  // The boundary belongs to sending: 3600 is not below the limit. The 59-minute row leaves a
  // minute of slack for a slow run. The future row has an age of -7200 seconds, which is below the
  // limit, so it is skipped.
  const Case cases[] = {
      {"59 minutes", fp, std::chrono::seconds(3540), false},
      {"an hour", fp, std::chrono::seconds(3600), true},
      {"a day", fp, std::chrono::seconds(86400), true},
      {"in the future", fp, std::chrono::seconds(-7200), false},
      {"other fingerprint", "abc", std::chrono::seconds(10), true},
  };
  for (const auto& c : cases) {
    // Reset makes the call count start from zero for each row, and the reply has to be scripted
    // again after it.
    fake_.Reset();
    fake_.Script("POST", "/registry/audit/inventory", {{200, R"({"received":1,"removed":0})"}});
    // Subtracting the age puts the send in the past: 3540 becomes 59 minutes ago, and -7200
    // becomes two hours from now.
    writeState(c.fingerprint, timefmt::Now().Add(-c.age));
    auto r = send();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err()->Text();
    EXPECT_EQ(r->sent, c.sent) << c.name;
    EXPECT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), c.sent ? 1 : 0) << c.name;
    if (c.sent) {
      // A resend with an unchanged fingerprint must still renew the time; otherwise each later
      // call would find the record too old and send again.
      const auto t = timefmt::Parse(nlohmann::json::parse(state())["sent_at"].get<std::string>());
      ASSERT_TRUE(t.has_value()) << c.name;
      EXPECT_LT(std::chrono::abs(timefmt::Now().Sub(*t)), std::chrono::seconds(10)) << c.name << ": sent_at moves";
    }
  }
}

TEST_F(Reporting, StateFileReading) {
  const timefmt::Time at = *timefmt::Parse("2026-03-04T09:15:02.5+01:00");
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string fingerprint;
    bool zeroTime;
  };
  // The last two rows spoil one field each: a bad time keeps "f1" with the zero time, and a
  // numeric fingerprint reads as empty while the time is kept.
  const Case cases[] = {
      {"missing", std::nullopt, "", true},
      {"garbage", "not json", "", true},
      {"a list", "[1]", "", true},
      {"whole", R"({"fingerprint":"f1","sent_at":"2026-03-04T09:15:02.5+01:00"})", "f1", false},
      {"bad time", R"({"fingerprint":"f1","sent_at":"yesterday"})", "f1", true},
      {"wrong type", R"({"fingerprint":7,"sent_at":"2026-03-04T09:15:02.5+01:00"})", "", false},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left. The result is ignored because the file may not exist yet.
    std::remove((home_ / ".quorix/report_state.json").c_str());
    if (c.text) home_.Write(".quorix/report_state.json", *c.text);
    const SentState s = loadSentState();
    EXPECT_EQ(s.fingerprint, c.fingerprint) << c.name;
    EXPECT_EQ(s.sentAt.IsZero(), c.zeroTime) << c.name;
    if (!c.zeroTime) {
      EXPECT_TRUE(s.sentAt.Equal(at)) << c.name;
    }
  }

  // The time is written with its own +01:00 offset and half second, although the fixture's zone is
  // +05:30.
  saveSentState("f2", at);
  EXPECT_EQ(state(), R"({"fingerprint":"f2","sent_at":"2026-03-04T09:15:02.5+01:00"})");
}

TEST_F(Reporting, FailuresLeaveTheStateAlone) {
  // The broken text also serves as a marker: any write to the state file would replace it, so
  // finding it intact proves that none took place.
  const std::string corrupt = "{\"fingerprint\":";
  home_.Write(".quorix/report_state.json", corrupt);

  // Nobody is signed in yet, so Send stops at the credentials and the fake sees no request.
  auto r = send();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Text().rfind("load credentials: not logged in — run 'quorix login' first: ", 0), 0u)
      << r.err()->Text();
  EXPECT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 0);
  EXPECT_EQ(state(), corrupt);

  signIn();
  // Each send below takes the next reply in turn: 401, then 500, then success. That also shows a
  // failed send is not retried within the same call.
  fake_.Script("POST", "/registry/audit/inventory", {{401}, {500}, {200, R"({"received":6,"removed":0})"}});
  r = send();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Text(), "report inventory: unauthorized — run 'quorix login' to re-authenticate");
  // The sentinel must still be found beneath the "report inventory" wrapping that Send adds, so
  // callers can test for it without comparing text.
  EXPECT_TRUE(brisel::errors::Is(r.err(), api::ErrUnauthorized));
  EXPECT_EQ(state(), corrupt);
  r = send();
  ASSERT_FALSE(r.ok());
  // The first "report inventory" is Send's wrapping; the rest is the client's own message.
  EXPECT_EQ(r.err()->Text(), "report inventory: report inventory failed with status 500");
  EXPECT_EQ(state(), corrupt);

  // The corrupt state counts as never sent, and is replaced by a valid one.
  r = send();
  ASSERT_TRUE(r.ok()) << r.err()->Text();
  EXPECT_TRUE(r->sent);
  EXPECT_TRUE(nlohmann::json::parse(state()).is_object());
}

TEST_F(Reporting, NoOrganization) {
  // Built by hand because signIn sets an organization. With OrgID left empty, the client refuses
  // before any request goes out, and no state file may appear.
  auth::Credentials c;
  c.AccessToken = "at";
  c.RefreshToken = "rt";
  c.ExpiresAt = timefmt::Now().Add(std::chrono::hours(1));
  ASSERT_FALSE(auth::Save(c));
  auto r = send();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(brisel::errors::Is(r.err(), api::ErrNoOrganization));
  EXPECT_EQ(r.err()->Text().rfind("report inventory: report inventory: your login has no Brisel organization", 0), 0u)
      << r.err()->Text();
  EXPECT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 0);
  EXPECT_FALSE(brisel::osx::Exists(home_ / ".quorix/report_state.json"));
}

}  // namespace
}  // namespace quorix::report
