// `quorix audit --report` as the desktop program runs it every five minutes: the real program on a
// fresh home folder, reporting to a fake platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/fakes/fake_platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using brisel::fakes::FakePlatform;
using brisel::testsupport::RunOptions;
using brisel::testsupport::RunResult;
using brisel::testsupport::TempDir;

const char* const kCredentials =
    "access_token: at\n"
    "refresh_token: rt\n"
    "expires_at: 2099-01-01T00:00:00Z\n"
    "user_email: ann@example.com\n"
    "user_id: u1\n"
    "org_id: o1\n";

class AuditReport : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Script("POST", "/registry/audit/inventory", {{200, R"({"received":2,"removed":1})"}});
    home_.Write(".cursor/mcp.json", R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:7777/docs/mcp"},
                                                       "mine": {"command": "uvx", "args": ["srv"]}}})");
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QUORIX_BIN);
    RunOptions opts;
    opts.env.emplace("HOME", home_.path());
    opts.env.emplace("QUORIX_GATEWAY_URL", fake_.URL());
    opts.env.emplace("QUORIX_PLATFORM_URL", fake_.URL());
    opts.env.emplace("QUORIX_REGISTRY_URL", std::nullopt);
    opts.env.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    opts.env.emplace("DISPLAY", std::nullopt);
    return brisel::testsupport::Run(args, opts);
  }
  void signIn() { home_.Write(".quorix/credentials", kCredentials); }
  bool stateExists() const {
    struct stat st {};
    return ::stat((home_ / ".quorix/report_state.json").c_str(), &st) == 0;
  }
  // A whole scan of the nine clients.
  static void expectScan(const std::string& out) {
    const auto scan = nlohmann::json::parse(out);
    ASSERT_EQ(scan["clients"].size(), 9u) << out;
    EXPECT_EQ(scan["summary"]["total_servers"], 2);
  }

  TempDir home_{"quorix_audit_report"};
  FakePlatform fake_;
};

TEST_F(AuditReport, SendsOnceThenReportsUnchanged) {
  signIn();
  auto first = run({"audit", "--report"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string sent = "\x1b[1;32m✓ Reported 2 item(s) to Brisel (1 pruned)\x1b[0m\n";
  EXPECT_EQ(first.out.rfind(sent, 0), 0u) << first.out;
  EXPECT_NE(first.out.find("MCP Config Audit"), std::string::npos);

  ASSERT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 1);
  const auto req = fake_.Requests("POST", "/registry/audit/inventory")[0];
  EXPECT_TRUE(req.ProofOK()) << req.proof_error;
  const auto body = nlohmann::json::parse(req.body);
  const std::string settings = home_.Read(".quorix/settings.yaml");
  EXPECT_NE(settings.find("device_id: " + body["deviceId"].get<std::string>()), std::string::npos) << settings;
  EXPECT_EQ(body["items"].size(), 2u) << req.body;
  EXPECT_EQ(body["items"][0]["client"], "cursor");

  const std::string state = home_.Read(".quorix/report_state.json");
  EXPECT_TRUE(std::regex_match(state, std::regex(R"(\{"fingerprint":"[0-9a-f]{64}","sent_at":"[0-9T:.+Z-]+"\})"))) << state;
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".quorix/report_state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = run({"audit", "--report"});
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.out.rfind("Inventory unchanged since the last report; not re-sent\n", 0), 0u) << second.out;
  EXPECT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 1);
  EXPECT_EQ(home_.Read(".quorix/report_state.json"), state);

  // JSON mode: the scan alone on standard output, nothing on standard error.
  home_.Write(".cursor/mcp.json", R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:7777/docs/mcp"}, "b": {"url": "https://b"}}})");
  auto json = run({"audit", "--json", "--report"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  expectScan(json.out);
  EXPECT_EQ(fake_.Calls("POST", "/registry/audit/inventory"), 2);
}

TEST_F(AuditReport, FailuresKeepTheScanWhole) {
  const std::string credsPath = home_ / ".quorix/credentials";
  struct Case {
    const char* name;
    bool signedIn;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"signed out", false, 200,
       "Inventory report failed: load credentials: not logged in — run 'quorix login' first: open " + credsPath +
           ": no such file or directory"},
      {"refused", true, 401, "Inventory report failed: report inventory: unauthorized — run 'quorix login' to re-authenticate"},
      {"server error", true, 500, "Inventory report failed: report inventory: report inventory failed with status 500"},
  };
  for (const auto& c : cases) {
    if (c.signedIn) signIn();
    fake_.Script("POST", "/registry/audit/inventory", {{c.status, R"({"received":2,"removed":1})"}});
    auto r = run({"audit", "--json", "--report"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "✗ " + c.line + "\n") << c.name;
    expectScan(r.out);
    auto text = run({"audit", "--report"});
    EXPECT_EQ(text.status, 0) << c.name;
    EXPECT_EQ(text.err, "\x1b[1;31m✗ " + c.line + "\x1b[0m\n") << c.name;
    EXPECT_FALSE(stateExists()) << c.name;
  }
}

// Passwords in the endpoints of the user's files: the table hides them (also one so long that the table
// cuts the endpoint), while --json and the inventory report keep the exact values.
TEST_F(AuditReport, TheTableNeverShowsAPassword) {
  signIn();
  const std::string longPassword = "averyveryveryverylongpasswordthatrunspastthecut";
  const std::vector<std::string> endpoints = {
      "https://u:s3cret@h.example/mcp",
      "http://bob:hunter2@127.0.0.1:9/x",
      "https://u:" + longPassword + "@h.example/mcp",
  };
  home_.Write(".cursor/mcp.json", nlohmann::json{{"mcpServers",
                                                  {{"a", {{"url", endpoints[0]}}},
                                                   {"b", {{"command", "npx"}, {"args", {"-y", "mcp-remote", endpoints[1]}}}},
                                                   {"c", {{"serverUrl", endpoints[2]}}}}}}
                                      .dump());
  auto table = run({"audit", "--report"});
  ASSERT_EQ(table.status, 0) << table.err;
  for (const std::string& secret : std::vector<std::string>{"s3cret", "hunter2", longPassword.substr(0, 5)}) {
    EXPECT_EQ(table.out.find(secret), std::string::npos) << secret << "\n" << table.out;
  }
  EXPECT_NE(table.out.find("https://u:xxxxx@h.example/mcp"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("http://bob:xxxxx@127.0.0.1:9/x"), std::string::npos) << table.out;

  std::vector<std::string> reported;
  const auto body = nlohmann::json::parse(fake_.Requests("POST", "/registry/audit/inventory").at(0).body);
  for (const auto& item : body["items"]) {
    reported.push_back(item["endpoint"]);
  }
  EXPECT_EQ(reported, endpoints);
  auto json = run({"audit", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> scanned;
  const auto scan = nlohmann::json::parse(json.out);
  for (const auto& c : scan["clients"]) {
    for (const auto& srv : c.value("servers", nlohmann::json::array())) scanned.push_back(srv["endpoint"]);
  }
  EXPECT_EQ(scanned, endpoints);
}

}  // namespace
