// `quorix config` as the desktop program and a user meet it: the real program on a fresh home folder,
// talking to a fake platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include "tests/fakes/fake_platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using brisel::fakes::FakePlatform;
using brisel::testsupport::RunOptions;
using brisel::testsupport::RunResult;
using brisel::testsupport::TempDir;

const std::string kReset = "\x1b[0m";
std::string red(const std::string& s) { return "\x1b[1;31m✗ " + s + kReset + "\n"; }
std::string green(const std::string& s) { return "\x1b[1;32m✓ " + s + kReset + "\n"; }
std::string yellow(const std::string& s) { return "\x1b[1;33m⚠ " + s + kReset + "\n"; }
std::string blue(const std::string& s) { return "\x1b[1;34m● " + s + kReset + "\n"; }
std::string grey(const std::string& s) { return "\x1b[90m" + s + kReset + "\n"; }
// The runner's closing line, after the parser's "Error:" line (and the usage, for a mistake in the command line).
std::string lastLine(const std::string& err) { return err.substr(err.rfind('\n', err.size() - 2) + 1); }

const char* const kTwoServers =
    R"({"servers":[{"server":{"id":"1","name":"docs"},"access":true},{"server":{"id":"2","name":"hidden"},"access":false},)"
    R"({"server":{"id":"3","name":"tickets"},"access":true}]})";

const char* const kCredentials =
    "access_token: at\n"
    "refresh_token: rt\n"
    "expires_at: 2099-01-01T00:00:00Z\n"
    "user_email: ann@example.com\n"
    "user_id: u1\n"
    "org_id: o1\n";

// One fixture per kind of client key: a user's own entry, an entry of this system's from an earlier
// port, unrelated settings and a number a float would round.
std::string fixture(const std::string& key) {
  return "{\"theme\": \"dark\", \"big\": 9007199254740993,\n \"" + key +
         "\": {\"mine\": {\"command\": \"uvx\", \"args\": [\"srv\"]}, \"docs\": {\"url\": \"http://x\"}}}\n";
}

unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override { fake_.Script("GET", "/registry/me/servers", {{200, kTwoServers}}); }

  RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), QUORIX_BIN);
    return brisel::testsupport::Run(args, withAgentEnv(std::move(opts)));
  }
  RunOptions withAgentEnv(RunOptions opts) {
    opts.env.emplace("HOME", home_.path());
    opts.env.emplace("QUORIX_GATEWAY_URL", fake_.URL());
    opts.env.emplace("QUORIX_PLATFORM_URL", fake_.URL());
    opts.env.emplace("QUORIX_REGISTRY_URL", std::nullopt);
    // No session bus: the device key goes to its file, never to the developer's keyring.
    opts.env.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    opts.env.emplace("DISPLAY", std::nullopt);
    return opts;
  }
  void signIn() { home_.Write(".quorix/credentials", kCredentials); }
  std::string rel(const std::string& abs) const { return abs.substr(home_.path().size() + 1); }
  std::string settings() const { return home_.Read(".quorix/settings.yaml"); }
  // The usage text the parser prints after an "Error:" line.
  static std::string usage() {
    return "Usage:\n  quorix config <client> [flags]\n\nFlags:\n"
           "  -h, --help        help for config\n"
           "      --install     Write config to the client's config file\n"
           "      --uninstall   Remove Brisel entries from the client's config file\n";
  }

  TempDir home_{"quorix_config"};
  FakePlatform fake_;
};

struct Client {
  const char* id;
  const char* rel;
  const char* key;
};
const Client kShared[] = {
    {"claude-code", ".claude.json", "mcpServers"},
    {"claude-desktop", ".config/claude-desktop/claude_desktop_config.json", "mcpServers"},
    {"cursor", ".cursor/mcp.json", "mcpServers"},
    {"windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers"},
    {"vscode", ".vscode/mcp.json", "servers"},
    {"cline", ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json", "mcpServers"},
    {"zed", ".config/zed/settings.json", "context_servers"},
    {"amazon-q", ".aws/amazonq/mcp.json", "mcpServers"},
};

const Client& sharedClient(const std::string& id) {
  return *std::find_if(std::begin(kShared), std::end(kShared), [&](const Client& c) { return c.id == id; });
}

TEST_F(Config, InstallOverEachFixtureKeepsTheUsersEntries) {
  signIn();
  for (const auto& c : kShared) {
    home_.Write(c.rel, fixture(c.key));
    const std::string path = home_ / c.rel;
    auto r = run({"config", c.id, "--install"});
    ASSERT_EQ(r.status, 0) << c.id << r.err;
    EXPECT_EQ(r.err, "") << c.id;
    EXPECT_EQ(r.out, std::string(c.id) == "claude-code" ? green("Merged 2 server(s) into " + path)
                                                        : green("Config written to " + path))
        << c.id;
    const std::string first = home_.Read(c.rel);
    EXPECT_NE(first.back(), '\n') << c.id;
    EXPECT_NE(first.find("\"big\": 9007199254740993"), std::string::npos) << c.id << first;
    const auto doc = nlohmann::json::parse(first);
    EXPECT_EQ(doc["theme"], "dark") << c.id;
    EXPECT_EQ(doc[c.key]["mine"], nlohmann::json::parse(R"({"command":"uvx","args":["srv"]})")) << c.id;
    EXPECT_EQ(doc[c.key].size(), 3u) << c.id;  // mine, docs, tickets; never the server without access
    EXPECT_EQ(first.find("hidden"), std::string::npos) << c.id;
    EXPECT_EQ(first.find("http://x"), std::string::npos) << c.id << ": our entry replaces the old one whole";
    // Two-space indentation with every object's keys in byte order (nlohmann keeps keys sorted).
    EXPECT_EQ(doc.dump(2), first) << c.id;

    auto again = run({"config", c.id, "--install"});
    ASSERT_EQ(again.status, 0) << c.id;
    EXPECT_EQ(home_.Read(c.rel), first) << c.id << ": a second install leaves the bytes as they are";
  }
  EXPECT_EQ(settings().substr(settings().find("configured_clients:")),
            "configured_clients:\n    - amazon-q\n    - claude-code\n    - claude-desktop\n    - cline\n    - cursor\n"
            "    - vscode\n    - windsurf\n    - zed\n");
  // Every request carried a device proof the platform could verify.
  for (const auto& req : fake_.Requests()) EXPECT_TRUE(req.ProofOK()) << req.proof_error;
}

TEST_F(Config, NewFilesAndFolders) {
  signIn();
  auto r = run({"config", "continue", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = home_ / ".continue/mcpServers/quorix.json";
  EXPECT_EQ(r.out, green("Config written to " + path));
  EXPECT_EQ(home_.Read(".continue/mcpServers/quorix.json"),
            "{\n  \"mcpServers\": {\n"
            "    \"docs\": {\n      \"type\": \"streamable-http\",\n      \"url\": \"http://127.0.0.1:7777/docs/mcp\"\n    },\n"
            "    \"tickets\": {\n      \"type\": \"streamable-http\",\n      \"url\": \"http://127.0.0.1:7777/tickets/mcp\"\n    }\n"
            "  }\n}");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(home_ / ".continue"), 0755u);
  EXPECT_EQ(modeOf(home_ / ".continue/mcpServers"), 0755u);

  // The whole file goes on uninstall, and the client leaves the sync list.
  auto u = run({"config", "continue", "--uninstall"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, green("Removed Brisel config at " + path));
  EXPECT_EQ(modeOf(path), 0u);
  EXPECT_EQ(settings().find("configured_clients"), std::string::npos) << settings();
  u = run({"config", "continue", "--uninstall"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.out, green("Removed Brisel config at " + path));
}

TEST_F(Config, FileWithCommentsIsLeftAlone) {
  signIn();
  const std::string text = "{\n  // my editor settings\n  \"theme\": \"dark\"\n}\n";
  home_.Write(".config/zed/settings.json", text);
  const std::string path = home_ / ".config/zed/settings.json";
  const std::string message = "invalid character '/' looking for beginning of object key string";

  auto r = run({"config", "zed", "--install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A file the agent cannot read is no mistake in the command line: no usage text.
  EXPECT_EQ(r.err, "Error: parse existing " + path + ": " + message + "\n" + red("parse existing " + path + ": " + message));

  auto u = run({"config", "zed", "--uninstall"});
  EXPECT_EQ(u.status, 1);
  EXPECT_NE(u.err.find(red("parse " + path + ": " + message)), std::string::npos) << u.err;
  EXPECT_EQ(home_.Read(".config/zed/settings.json"), text);
  EXPECT_EQ(modeOf(home_ / ".quorix/settings.yaml"), 0u) << "nothing recorded";
}

TEST_F(Config, UninstallRemovesOnlyThisSystemsEntries) {
  home_.Write(".quorix/settings.yaml", "proxy_port: 8765\nconfigured_clients:\n    - claude-code\n    - cursor\n");
  const std::string gw = fake_.URL();
  home_.Write(".claude.json", R"({"projects": {"/src": {}}, "mcpServers": {
    "local": {"type": "http", "url": "http://127.0.0.1:8765/docs/mcp"},
    "gateway": {"type": "http", "url": ")" + gw + R"(/mcp/tickets"},
    "other-program": {"type": "http", "url": "http://127.0.0.1:9000/mcp"},
    "old-port": {"type": "http", "url": "http://127.0.0.1:7777/docs/mcp"},
    "mine": {"command": "uvx", "args": ["srv"]}}})");
  const std::string path = home_ / ".claude.json";
  // No sign-in needed to take entries out; --uninstall wins over --install.
  auto r = run({"config", "claude-code", "--install", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, green("Removed 2 Brisel server(s) from " + path));
  EXPECT_EQ(home_.Read(".claude.json"),
            "{\n  \"mcpServers\": {\n"
            "    \"mine\": {\n      \"args\": [\n        \"srv\"\n      ],\n      \"command\": \"uvx\"\n    },\n"
            "    \"old-port\": {\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:7777/docs/mcp\"\n    },\n"
            "    \"other-program\": {\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:9000/mcp\"\n    }\n"
            "  },\n  \"projects\": {\n    \"/src\": {}\n  }\n}");
  EXPECT_EQ(settings(), "proxy_port: 8765\nconfigured_clients:\n    - cursor\n");
  EXPECT_TRUE(fake_.Requests().empty());

  // Nothing left of ours: reported as 0 and written all the same.
  r = run({"config", "claude-code", "--uninstall"});
  EXPECT_EQ(r.out, green("Removed 0 Brisel server(s) from " + path));

  struct Case {
    const char* id;
    const char* rel;
    std::optional<std::string> text;
    std::string line;
  };
  const Case cases[] = {
      {"cursor", ".cursor/mcp.json", std::nullopt, blue("No " + (home_ / ".cursor/mcp.json") + " to clean — nothing to remove")},
      {"cursor", ".cursor/mcp.json", R"({"mcpServers": {}})",
       blue("No mcpServers entries in " + (home_ / ".cursor/mcp.json") + " — nothing to remove")},
      {"vscode", ".vscode/mcp.json", R"({"inputs": []})",
       blue("No servers entries in " + (home_ / ".vscode/mcp.json") + " — nothing to remove")},
  };
  for (const auto& c : cases) {
    if (c.text) home_.Write(c.rel, *c.text);
    auto u = run({"config", c.id, "--uninstall"});
    EXPECT_EQ(u.status, 0) << c.id;
    EXPECT_EQ(u.out, c.line) << c.id;
    if (c.text) {
      EXPECT_EQ(home_.Read(c.rel), *c.text) << c.id;
    }
  }
}

TEST_F(Config, UnsupportedClient) {
  for (const std::string id : {"foo", "Cursor", "a\"b"}) {
    auto r = run({"config", id, "--install"});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.out, "") << id;
    std::string quoted = id == "a\"b" ? "\"a\\\"b\"" : "\"" + id + "\"";
    const std::string message = "unsupported client " + quoted +
                                " — supported: claude-code, claude-desktop, cursor, windsurf, vscode, cline, continue, zed, amazon-q";
    EXPECT_EQ(r.err.rfind("Error: " + message + "\n" + usage(), 0), 0u) << r.err;
    EXPECT_EQ(lastLine(r.err), red(message)) << r.err;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(Config, SyncWithNothingInstalled) {
  // Neither a sign-in nor a network call is needed.
  for (const char* settings : {"", "proxy_port: 7777\n"}) {
    if (*settings) home_.Write(".quorix/settings.yaml", settings);
    auto r = run({"config", "sync", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\n  \"servers\": 0,\n  \"synced\": []\n}\n");
    r = run({"config", "sync"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, blue("No clients configured yet — run `quorix config <client> --install` first"));
  }
  EXPECT_TRUE(fake_.Requests().empty());

  // An installed client needs the sign-in.
  home_.Write(".quorix/settings.yaml", "configured_clients:\n    - cursor\n");
  auto r = run({"config", "sync", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err), "✗ not logged in — run 'quorix login' first: open " + (home_ / ".quorix/credentials") +
                                 ": no such file or directory\n");
}

TEST_F(Config, Sync) {
  signIn();
  home_.Write(".quorix/settings.yaml", "configured_clients:\n    - cursor\n    - nope\n    - continue\n    - zed\n");
  home_.Write(".config/zed/settings.json", "# not json");
  const std::string cursor = home_ / ".cursor/mcp.json";
  const std::string cont = home_ / ".continue/mcpServers/quorix.json";
  const std::string zed = home_ / ".config/zed/settings.json";
  const std::string zedError = "parse existing " + zed + ": invalid character '#' looking for beginning of value";

  auto r = run({"config", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, green("cursor: updated (2 servers) → " + cursor) + yellow("nope: unsupported client format: nope") +
                       green("continue: updated (2 servers) → " + cont) + yellow("zed: " + zedError));

  // The client formats its file its own way: same data, so not rewritten.
  const auto doc = nlohmann::json::parse(home_.Read(".cursor/mcp.json"));
  home_.Write(".cursor/mcp.json", doc.dump());
  r = run({"config", "sync", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"servers\": 2,\n  \"synced\": [\n"
                   "    {\n      \"client\": \"cursor\",\n      \"path\": \"" + cursor + "\",\n      \"changed\": false\n    },\n"
                   "    {\n      \"client\": \"nope\",\n      \"path\": \"\",\n      \"changed\": false,\n"
                   "      \"error\": \"unsupported client format: nope\"\n    },\n"
                   "    {\n      \"client\": \"continue\",\n      \"path\": \"" + cont + "\",\n      \"changed\": false\n    },\n"
                   "    {\n      \"client\": \"zed\",\n      \"path\": \"" + zed + "\",\n      \"changed\": false,\n"
                   "      \"error\": \"" + zedError + "\"\n    }\n  ]\n}\n");
  EXPECT_EQ(home_.Read(".cursor/mcp.json"), doc.dump());
  r = run({"config", "sync"});
  EXPECT_EQ(r.out, grey("cursor: already up to date") + yellow("nope: unsupported client format: nope") +
                       grey("continue: already up to date") + yellow("zed: " + zedError));

  fake_.Script("GET", "/registry/me/servers", {{401}});
  r = run({"config", "sync", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err), "✗ fetch servers: unauthorized — run 'quorix login' to re-authenticate\n");
}

// Installs of the nine clients, a port change and an inventory report (which makes the device id)
// run at once, round after round: each ends with every change in the settings file, and the id the
// file keeps is the one the report sent.
TEST_F(Config, ConcurrentChangesToTheSettingsAreAllKept) {
  signIn();
  fake_.Script("POST", "/registry/audit/inventory", {{200, R"({"received":0,"removed":0})"}});
  const std::vector<std::string> all = {"claude-code", "claude-desktop", "cursor", "windsurf", "vscode",
                                        "cline",       "continue",       "zed",    "amazon-q"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(home_ / ".quorix/settings.yaml");
    std::filesystem::remove(home_ / ".quorix/report_state.json");
    const std::string port = std::to_string(8001 + round);
    std::vector<std::vector<std::string>> commands;
    for (const auto& id : all) commands.push_back({"config", id, "--install"});
    commands.push_back({"settings", "set", "proxy-port", port});
    commands.push_back({"audit", "--report", "--json"});
    std::vector<std::future<RunResult>> running;
    for (const auto& c : commands) running.push_back(std::async(std::launch::async, [this, c] { return run(c); }));
    for (std::size_t i = 0; i < running.size(); ++i) {
      auto r = running[i].get();
      EXPECT_EQ(r.status, 0) << commands[i][1] << ": " << r.err;
      EXPECT_EQ(r.err.find("⚠"), std::string::npos) << r.err;
    }
    const std::string file = settings();
    EXPECT_NE(file.find("proxy_port: " + port + "\n"), std::string::npos) << file;
    std::string listed = "configured_clients:\n";
    auto sorted = all;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& id : sorted) listed += "    - " + id + "\n";
    EXPECT_NE(file.find(listed), std::string::npos) << file;
    auto reports = fake_.Requests("POST", "/registry/audit/inventory");
    ASSERT_FALSE(reports.empty());
    const std::string sent = nlohmann::json::parse(reports.back().body)["deviceId"];
    EXPECT_NE(file.find("device_id: " + sent + "\n"), std::string::npos) << file << "sent: " << sent;
  }
}

TEST_F(Config, PrintAndJSONWriteNothing) {
  signIn();
  const std::string path = home_ / ".cursor/mcp.json";
  const std::string document =
      "{\n  \"mcpServers\": {\n"
      "    \"docs\": {\n      \"type\": \"streamableHttp\",\n      \"url\": \"http://127.0.0.1:7777/docs/mcp\"\n    },\n"
      "    \"tickets\": {\n      \"type\": \"streamableHttp\",\n      \"url\": \"http://127.0.0.1:7777/tickets/mcp\"\n    }\n"
      "  }\n}";
  auto r = run({"config", "cursor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, blue("Config for Cursor (2 servers)") + "\n" + document + "\n\n" + grey("Use --install to write this to " + path));

  r = run({"config", "cursor", "--install", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto reply = nlohmann::json::parse(r.out);
  EXPECT_EQ(reply["config"], document);
  EXPECT_EQ(r.out, "{\n  \"client\": \"cursor\",\n  \"config\": " + reply["config"].dump() + ",\n  \"path\": \"" + path +
                       "\",\n  \"servers\": 2\n}\n");
  EXPECT_EQ(modeOf(path), 0u);
  EXPECT_EQ(modeOf(home_ / ".quorix/settings.yaml"), 0u);
}

// The client file as something other than a plain file: never blocked on, never replaced; a link is
// written through to its target, also when that does not exist yet.
TEST_F(Config, InstallThroughLinksAndOntoNonFiles) {
  signIn();
  TempDir elsewhere("quorix_elsewhere");
  const std::string path = home_ / ".cursor/mcp.json";
  const std::string fifo = elsewhere / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A node of the test's own for the device /dev/null is: a faulty install replaces only this one.
  const std::string device = elsewhere / "null";
  const bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  struct Case {
    std::string name;
    std::string target;  // what the link at the client's path points to; empty: the FIFO itself there
    std::string node;    // a node that must stay as it was
    std::string error;   // the closing error line; empty for success
  };
  std::vector<Case> cases = {
      {"link to a FIFO", fifo, fifo, "read " + path + ": not a regular file: " + path},
      {"FIFO in place", "", fifo, "read " + path + ": not a regular file: " + path},
      {"dangling link", elsewhere / "dotfiles/cursor.json", "", ""},
      {"dangling link, no folder", elsewhere / "missing/cursor.json", "",
       "write config: link " + path + " points to " + (elsewhere / "missing/cursor.json") + ", whose folder does not exist"},
  };
  if (haveDevice) cases.push_back({"link to a device node", device, device, "read " + path + ": not a regular file: " + path});
  std::filesystem::create_directories(elsewhere / "dotfiles");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ / ".cursor");
    std::filesystem::create_directories(home_ / ".cursor");
    if (c.target.empty()) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
    }
    struct stat before {};
    if (!c.node.empty()) {
      ASSERT_EQ(::stat((c.target.empty() ? path : c.node).c_str(), &before), 0);
    }

    RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto r = run({"config", "cursor", "--install"}, opts);
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, green("Config written to " + path));
      EXPECT_TRUE(std::filesystem::is_symlink(path)) << "the link stays";
      EXPECT_EQ(nlohmann::json::parse(home_.Read(".cursor/mcp.json"))["mcpServers"].size(), 2u);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(lastLine(r.err), red(c.error));
    }
    if (!c.node.empty()) {
      struct stat after {};
      ASSERT_EQ(::lstat((c.target.empty() ? path : c.node).c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
  }
}

TEST_F(Config, InstallKeepsTheOwnerOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can write a file another user owns";
  signIn();
  home_.Write(".cursor/mcp.json", R"({"mcpServers": {}})");
  const std::string path = home_ / ".cursor/mcp.json";
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto r = run({"config", "cursor", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A name that cannot be one segment of the local URL would be written as an entry that audit calls
// unknown and uninstall leaves behind: such servers are skipped, by name, and the others written.
TEST_F(Config, ServerNamesThatAreNotOneURLSegmentAreSkipped) {
  signIn();
  // Each unsafe name as the warning quotes it (Go's %q).
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"a/b?c#d", R"("a/b?c#d")"}, {"", R"("")"},   {"..", R"("..")"},
      {".", R"(".")"},             {"ctl\u001b[2J", R"("ctl\x1b[2J")"}, {"c1\u0085x", R"("c1\u0085x")"},
      {"back\\slash", R"("back\\slash")"}, {"50%off", R"("50%off")"},
  };
  const std::vector<std::string> safe = {"docs", "my server", "ünïcode", "a:b@c"};
  nlohmann::json list = nlohmann::json::array();
  std::string warnings;
  for (const auto& [name, quoted] : unsafe) {
    list.push_back({{"server", {{"id", "i"}, {"name", name}}}, {"access", true}});
    warnings += yellow("Skipped server " + quoted + ": its name cannot be one segment of a URL path, so no entry is written for it");
  }
  for (const auto& name : safe) list.push_back({{"server", {{"id", "i"}, {"name", name}}}, {"access", true}});
  fake_.Script("GET", "/registry/me/servers", {{200, nlohmann::json{{"servers", list}}.dump()}});
  const std::string path = home_ / ".cursor/mcp.json";

  auto r = run({"config", "cursor", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, warnings + green("Config written to " + path));
  std::set<std::string> written;
  const auto file = nlohmann::json::parse(home_.Read(".cursor/mcp.json"));
  for (const auto& [name, entry] : file["mcpServers"].items()) written.insert(name);
  EXPECT_EQ(written, std::set<std::string>(safe.begin(), safe.end()));

  // Every entry written reads back as this system's own, and goes again on uninstall.
  auto audit = run({"audit", "--json"});
  ASSERT_EQ(audit.status, 0) << audit.err;
  const auto scan = nlohmann::json::parse(audit.out);
  for (const auto& c : scan["clients"]) {
    for (const auto& srv : c.value("servers", nlohmann::json::array())) {
      EXPECT_EQ(srv["status"], "approved") << srv;
    }
  }
  r = run({"config", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, warnings + grey("cursor: already up to date"));
  r = run({"config", "cursor", "--uninstall"});
  EXPECT_EQ(r.out, green("Removed 4 Brisel server(s) from " + path));
  EXPECT_EQ(home_.Read(".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}");
}

// The user's own "github" entry (with its token) that the merge replaces comes back with the
// uninstall, exactly: the file is byte for byte what it was. Until then it is kept where only the
// user can read it.
TEST_F(Config, UninstallGivesBackTheUsersOwnEntry) {
  signIn();
  fake_.Script("GET", "/registry/me/servers",
               {{200, R"({"servers":[{"server":{"id":"1","name":"github"},"access":true},)"
                      R"({"server":{"id":"2","name":"docs"},"access":true}]})"}});
  // As the agent writes a file (two-blank indent, sorted keys, no final line feed), with what a
  // careless copy would change: a big integer, a fraction, escaped <>&, and a non-ASCII text.
  const std::string original =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"github\": {\n"
      "      \"args\": [\n        \"-y\",\n        \"@modelcontextprotocol/server-github\"\n      ],\n"
      "      \"command\": \"npx\",\n"
      "      \"env\": {\n        \"GITHUB_PERSONAL_ACCESS_TOKEN\": \"ghp_s3cret\\u003cx\\u003e\\u0026y\",\n"
      "        \"RATE\": 1.25,\n        \"SEED\": 9007199254740993,\n        \"USER\": \"zoë\"\n      }\n"
      "    },\n"
      "    \"mine\": {\n      \"url\": \"https://mine.example/mcp\"\n    }\n"
      "  },\n"
      "  \"theme\": \"dark\"\n"
      "}";
  home_.Write(".claude.json", original);
  home_.Write(".quorix/settings.yaml", "configured_clients:\n    - claude-code\n");
  const std::string path = home_ / ".claude.json";
  const std::string kept = home_ / ".quorix/replaced_entries.json";

  // The first replacement by a sync, then installs over this system's own entry.
  for (const auto& install : std::vector<std::vector<std::string>>{{"config", "sync"},
                                                                   {"config", "claude-code", "--install"},
                                                                   {"config", "claude-code", "--install"}}) {
    auto r = run(install);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(home_.Read(".claude.json"));
    EXPECT_EQ(doc["mcpServers"]["github"]["url"], "http://127.0.0.1:7777/github/mcp");
    EXPECT_EQ(modeOf(kept), 0600u);
    EXPECT_EQ(nlohmann::json::parse(home_.Read(".quorix/replaced_entries.json"))[path]["github"]["env"]["SEED"],
              9007199254740993u)
        << "the user's entry, never this system's";
  }

  auto r = run({"config", "claude-code", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, green("Removed 2 Brisel server(s) from " + path) + green("Restored your own entry \"github\""));
  EXPECT_EQ(home_.Read(".claude.json"), original);
  EXPECT_EQ(home_.Read(".quorix/replaced_entries.json").find("ghp_s3cret"), std::string::npos) << "given back, not kept";

  // Nothing kept any more: a second uninstall only cleans.
  r = run({"config", "claude-code", "--uninstall"});
  EXPECT_EQ(r.out, green("Removed 0 Brisel server(s) from " + path));
  EXPECT_EQ(home_.Read(".claude.json"), original);
}

// The user's own "docs" in a client's file, as the agent writes a file, so that it can come back byte for byte.
std::string usersFile(const std::string& docs, const std::string& key = "mcpServers") {
  return nlohmann::json::parse(R"({"theme": "dark", ")" + key + R"(": {"docs": )" + docs +
                               R"(, "mine": {"url": "https://mine.example/mcp"}}})")
      .dump(2);
}
const char* const kUsersDocs = R"({"command": "uvx", "args": ["docs-server"], "env": {"TOKEN": "t0ken"}})";

class KeptEntries : public Config {
 protected:
  // Nothing kept and nothing on record: no file, or an empty object.
  bool storeEmpty() const {
    const std::string p = home_ / ".quorix/replaced_entries.json";
    if (!std::filesystem::exists(p)) return true;
    return nlohmann::json::parse(home_.Read(".quorix/replaced_entries.json")) == nlohmann::json::object();
  }
  std::string store() const {
    return std::filesystem::exists(home_ / ".quorix/replaced_entries.json") ? home_.Read(".quorix/replaced_entries.json")
                                                                               : "(none)";
  }
  // Runs the agent with its arguments under a file size limit of 32 KiB, which binds root too: a write
  // of more fails with "file too large".
  RunResult withFileSizeLimit(const std::string& args) {
    RunOptions opts;
    opts.env.emplace("QUORIX", QUORIX_BIN);
    return brisel::testsupport::Shell("ulimit -f 64 && trap '' XFSZ && exec \"$QUORIX\" " + args, withAgentEnv(std::move(opts)));
  }
  // Runs the commands at once; each must succeed.
  void together(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::future<RunResult>> running;
    for (const auto& c : commands) running.push_back(std::async(std::launch::async, [this, c] { return run(c); }));
    for (std::size_t i = 0; i < running.size(); ++i) {
      auto r = running[i].get();
      EXPECT_EQ(r.status, 0) << commands[i][1] << " " << (commands[i].size() > 2 ? commands[i][2] : "") << ": " << r.err;
    }
  }
};

// Installs, uninstalls and syncs run at once, as the desktop program, `serve`'s loop and a terminal
// do: whatever order they end in, a last uninstall gives the user's entry back, byte for byte, and
// nothing stays kept.
TEST_F(KeptEntries, ParallelInstallsUninstallsAndSyncsNeverLoseTheUsersEntry) {
  signIn();
  const std::string original = usersFile(kUsersDocs);
  const std::vector<std::string> install = {"config", "cursor", "--install"};
  const std::vector<std::string> uninstall = {"config", "cursor", "--uninstall"};
  const std::vector<std::string> sync = {"config", "sync"};
  struct Case {
    const char* name;
    int rounds;
    std::vector<std::vector<std::string>> commands;
  };
  const Case cases[] = {
      {"an install and an uninstall", 20, {install, uninstall}},
      {"installs, uninstalls and syncs", 5,
       {install, uninstall, sync, install, uninstall, sync, install, uninstall, sync, install}},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::filesystem::remove(home_ / ".quorix/replaced_entries.json");
      home_.Write(".quorix/settings.yaml", "configured_clients:\n    - cursor\n");
      home_.Write(".cursor/mcp.json", original);
      together(c.commands);
      auto last = run(uninstall);
      ASSERT_EQ(last.status, 0) << last.err;
      ASSERT_EQ(home_.Read(".cursor/mcp.json"), original);
      ASSERT_TRUE(storeEmpty()) << store();
    }
  }
}

// An install whose write fails (here a file size limit, which binds root too) keeps nothing: an entry
// the user then deletes on purpose does not come back with a later uninstall.
TEST_F(KeptEntries, AFailedInstallKeepsNothing) {
  signIn();
  // Bigger than the limit below; the kept entries are far smaller.
  const std::string big = nlohmann::json::parse(R"({"mcpServers": {"docs": )" + std::string(kUsersDocs) +
                                                R"(}, "padding": ")" + std::string(200000, 'x') + "\"}")
                              .dump(2);
  home_.Write(".cursor/mcp.json", big);
  auto r = withFileSizeLimit("config cursor --install");
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const std::string path = home_ / ".cursor/mcp.json";
  EXPECT_EQ(lastLine(r.err), red("write config: write " + path + ": file too large")) << r.err;
  EXPECT_EQ(home_.Read(".cursor/mcp.json"), big);
  EXPECT_TRUE(storeEmpty()) << store();

  home_.Write(".cursor/mcp.json", R"({"mcpServers": {}})");  // the user deletes their entry
  auto u = run({"config", "cursor", "--uninstall"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, blue("No mcpServers entries in " + path + " — nothing to remove"));
  EXPECT_EQ(home_.Read(".cursor/mcp.json"), R"({"mcpServers": {}})");
  home_.Write(".cursor/mcp.json", R"({"mcpServers": {"mine": {"url": "https://m"}}})");
  u = run({"config", "cursor", "--uninstall"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(nlohmann::json::parse(home_.Read(".cursor/mcp.json"))["mcpServers"].count("docs"), 0u) << "never brought back";
}

// An uninstall whose store cannot be saved (here it is over a file size limit that the client file is
// not) changes neither the client file nor the store, and fails saying so; once the store can be saved,
// the user's entry comes back.
TEST_F(KeptEntries, AnUninstallThatCannotSaveTheStoreChangesNothing) {
  signIn();
  // Another client's kept entry makes the store bigger than the limit.
  home_.Write(".claude.json", nlohmann::json::parse(R"({"mcpServers": {"docs": {"command": "x", "env": {"PAD": ")" +
                                                    std::string(200000, 'x') + "\"}}}}")
                                  .dump(2));
  const std::string original = usersFile(kUsersDocs);
  home_.Write(".cursor/mcp.json", original);
  for (const char* id : {"claude-code", "cursor"}) {
    auto r = run({"config", id, "--install"});
    ASSERT_EQ(r.status, 0) << id << ": " << r.err;
  }
  const std::string installed = home_.Read(".cursor/mcp.json");
  const std::string kept = home_.Read(".quorix/replaced_entries.json");
  const std::string path = home_ / ".cursor/mcp.json";

  auto r = withFileSizeLimit("config cursor --uninstall");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err), red("keep replaced entries: write " + (home_ / ".quorix/replaced_entries.json") +
                                 ": file too large; nothing removed from " + path));
  EXPECT_EQ(home_.Read(".cursor/mcp.json"), installed);
  EXPECT_EQ(home_.Read(".quorix/replaced_entries.json"), kept);
  EXPECT_NE(settings().find("- cursor"), std::string::npos) << "still installed: " << settings();

  r = run({"config", "cursor", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, green("Removed 2 Brisel server(s) from " + path) + green("Restored your own entry \"docs\""));
  EXPECT_EQ(home_.Read(".cursor/mcp.json"), original);
}

// The user's entry comes back after the steps of each case, byte for byte: nothing of the agent's stays in
// the file, and nothing stays kept. What the AI client or the user changes in the agent's own entries, and
// a store the previous release left, do not make those entries the user's.
TEST_F(KeptEntries, TheUsersEntryComesBack) {
  signIn();
  // A step of a case, done to its client's file.
  using Step = std::function<void(const Client&)>;
  auto quorix = [this](std::vector<std::string> args) -> Step {
    return [this, args](const Client&) {
      auto r = run(args);
      ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
    };
  };
  auto config = [&](const char* flag) -> Step {
    return [quorix, flag](const Client& c) { quorix({"config", c.id, flag})(c); };
  };
  const Step install = config("--install");
  const Step uninstall = config("--uninstall");
  const Step sync = quorix({"config", "sync"});
  auto port = [&](const char* p) { return quorix({"settings", "set", "proxy-port", p}); };
  // The AI client or the user changes the agent's entries.
  auto editOurs = [this](std::function<void(nlohmann::json&)> edit) -> Step {
    return [this, edit](const Client& c) {
      auto doc = nlohmann::json::parse(home_.Read(c.rel));
      for (const char* name : {"docs", "tickets"}) edit(doc[c.key][name]);
      home_.Write(c.rel, doc.dump(2));
    };
  };
  const Step approves = editOurs([](nlohmann::json& e) { e["alwaysAllow"] = nlohmann::json::array({"search"}); });
  const Step disables = editOurs([](nlohmann::json& e) { e["disabled"] = true; });
  // An editor saves the file again with four blanks and every object's keys in the reverse order.
  const Step editorSaves = [this](const Client& c) {
    std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)> reversed = [&](const nlohmann::ordered_json& v) {
      if (!v.is_object()) return v;
      auto out = nlohmann::ordered_json::object();
      for (auto it = v.crbegin(); it != v.crend(); ++it) out[it.key()] = reversed(it.value());
      return out;
    };
    home_.Write(c.rel, reversed(nlohmann::ordered_json::parse(home_.Read(c.rel))).dump(4));
  };
  // The store as the previous release left it: the kept entries without the record of what was written.
  const Step previousRelease = [this](const Client&) {
    auto doc = nlohmann::json::parse(home_.Read(".quorix/replaced_entries.json"));
    ASSERT_EQ(doc.erase("written"), 1u) << doc;
    home_.Write(".quorix/replaced_entries.json", doc.dump());
  };
  struct Case {
    const char* name;
    std::string client;
    std::string docs;  // the user's own entry
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"install and uninstall", "cursor", kUsersDocs, {install, uninstall}},
      // The user's entry is kept whatever address it names.
      {"the user's own server on another local port", "cursor", R"({"url": "http://127.0.0.1:9000/docs/mcp"})",
       {install, uninstall}},
      {"the user's, in the agent's own form on another port", "cursor",
       R"({"type": "streamableHttp", "url": "http://127.0.0.1:9000/docs/mcp"})", {install, install, uninstall}},
      // The entries written for port 7777 stay the agent's after a change of port.
      {"a port change between install and uninstall", "cursor", kUsersDocs,
       {install, port("8888"), uninstall, port("7777"), uninstall}},
      {"a port change and a sync", "cursor", kUsersDocs, {install, port("8888"), sync, install, uninstall}},
      {"Cline approves tools", "cline", kUsersDocs, {install, approves, sync, uninstall}},
      {"Cline disables the entries", "cline", kUsersDocs, {install, disables, sync, uninstall}},
      {"Cline approves tools, then a port change", "cline", kUsersDocs, {install, approves, port("8888"), uninstall}},
      {"Cursor disables the entries", "cursor", kUsersDocs, {install, disables, sync, uninstall}},
      {"an editor saves the file again with the entries disabled", "windsurf", kUsersDocs,
       {install, disables, editorSaves, sync, uninstall}},
      {"the previous release's store, a port change and a sync", "cursor", kUsersDocs,
       {install, previousRelease, port("7778"), sync, uninstall}},
      {"the previous release's store and a port change", "cline", kUsersDocs,
       {install, previousRelease, port("7778"), uninstall}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client& client = *std::find_if(std::begin(kShared), std::end(kShared), [&](const Client& k) { return k.id == c.client; });
    std::filesystem::remove(home_ / ".quorix/replaced_entries.json");
    std::filesystem::remove(home_ / ".quorix/settings.yaml");
    const std::string original = usersFile(c.docs, client.key);
    home_.Write(client.rel, original);
    for (const auto& step : c.steps) ASSERT_NO_FATAL_FAILURE(step(client));
    EXPECT_EQ(home_.Read(client.rel), original);
    EXPECT_TRUE(storeEmpty()) << store();
  }
}

// An uninstall whose store cannot be read (a hand edit cut short, a folder in its place) changes nothing:
// it would take the agent's entries away and give the user's, kept there, never back. It fails naming
// the store and why; once the store reads again, the entry comes back.
TEST_F(KeptEntries, AnUninstallThatCannotReadTheStoreChangesNothing) {
  signIn();
  const std::string original = usersFile(kUsersDocs);
  const std::string path = home_ / ".cursor/mcp.json";
  const std::string storePath = home_ / ".quorix/replaced_entries.json";
  auto storeNow = [&] { return std::filesystem::is_directory(storePath) ? "(a folder)" : store(); };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
  };
  const Case cases[] = {
      {"cut short", [&] { home_.Write(".quorix/replaced_entries.json", "{\"oops"); },
       "parse " + storePath + ": unexpected end of JSON input"},
      {"a folder", [&] { std::filesystem::create_directory(storePath); }, "read " + storePath + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(storePath);
    home_.Write(".cursor/mcp.json", original);
    auto r = run({"config", "cursor", "--install"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string installed = home_.Read(".cursor/mcp.json");
    const std::string kept = home_.Read(".quorix/replaced_entries.json");
    const std::string installedSettings = settings();
    std::filesystem::remove(storePath);
    c.spoil();
    const std::string spoilt = storeNow();

    r = run({"config", "cursor", "--uninstall"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastLine(r.err), red("read replaced entries: " + c.cause + "; nothing removed from " + path));
    EXPECT_EQ(home_.Read(".cursor/mcp.json"), installed);
    EXPECT_EQ(storeNow(), spoilt);
    EXPECT_EQ(settings(), installedSettings);

    std::filesystem::remove_all(storePath);
    home_.Write(".quorix/replaced_entries.json", kept);
    r = run({"config", "cursor", "--uninstall"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(home_.Read(".cursor/mcp.json"), original);
  }
}

// The user takes the agent's entries out in the client (its settings screen, or by hand), leaving the
// client's key empty or without it: the uninstall still gives the user's entry back, under that
// client's key, byte for byte, and keeps it no longer. Where the file itself is gone, nothing is made:
// the entry stays kept, and the uninstall says where.
TEST_F(KeptEntries, TheUsersEntryComesBackAfterTheyRemovedOurs) {
  signIn();
  using Edit = std::function<void(nlohmann::json& doc, const std::string& key)>;
  const Edit emptied = [](nlohmann::json& doc, const std::string& key) { doc[key] = nlohmann::json::object(); };
  const Edit removed = [](nlohmann::json& doc, const std::string& key) { doc.erase(key); };
  const Edit nulled = [](nlohmann::json& doc, const std::string& key) { doc[key] = nullptr; };
  struct Case {
    const char* name;
    std::string client;
    Edit edit;
  };
  const Case cases[] = {
      {"Cursor's key emptied", "cursor", emptied},
      {"VS Code's key removed", "vscode", removed},
      {"Zed's key removed", "zed", removed},
      {"Claude Code's key made null", "claude-code", nulled},
  };
  auto install = [this](const Client& client) {
    std::filesystem::remove(home_ / ".quorix/replaced_entries.json");
    const std::string original = nlohmann::json::parse(R"({"theme": "dark", ")" + std::string(client.key) +
                                                       R"(": {"docs": )" + kUsersDocs + "}}")
                                     .dump(2);
    home_.Write(client.rel, original);
    auto r = run({"config", client.id, "--install"});
    EXPECT_EQ(r.status, 0) << r.err;
    return original;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client& client = sharedClient(c.client);
    const std::string original = install(client);
    auto doc = nlohmann::json::parse(home_.Read(client.rel));
    c.edit(doc, client.key);
    home_.Write(client.rel, doc.dump(2));

    auto r = run({"config", client.id, "--uninstall"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, green("Removed 0 Brisel server(s) from " + (home_ / client.rel)) +
                         green("Restored your own entry \"docs\""));
    EXPECT_EQ(home_.Read(client.rel), original);
    EXPECT_TRUE(storeEmpty()) << store();
  }

  SCOPED_TRACE("the file deleted");
  const Client& cursor = sharedClient("cursor");
  install(cursor);
  const std::string path = home_ / cursor.rel;
  std::filesystem::remove(path);
  auto r = run({"config", "cursor", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, blue("No " + path + " to clean — nothing to remove") +
                       yellow("Your own entry \"docs\" was not put back: it stays kept in " +
                              (home_ / ".quorix/replaced_entries.json")));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(nlohmann::json::parse(store())[path]["docs"], nlohmann::json::parse(kUsersDocs));
}

// The previous release wrote no store where an install replaced nothing. The agent's entries in such a
// file are recorded by the next sync, though the file need not change, so that after a port change
// they are still the agent's: the uninstall takes every one away and gives none back as the user's.
TEST_F(KeptEntries, OurEntriesInAFileWithoutARecordStayOursAfterAPortChange) {
  signIn();
  struct Case {
    const char* name;
    std::string client;
    std::string store;  // as the previous release left it
  };
  const std::string other = home_ / ".claude.json";
  const Case cases[] = {
      {"no store", "cursor", ""},
      {"a store that keeps another file's entry", "windsurf",
       nlohmann::json{{other, {{"docs", {{"command", "uvx"}}}}}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client& client = sharedClient(c.client);
    const std::string path = home_ / client.rel;
    std::filesystem::remove(home_ / ".quorix/settings.yaml");
    const std::string original =
        nlohmann::json::parse(R"({"theme": "dark", ")" + std::string(client.key) + R"(": {"mine": {"url": "https://mine.example/mcp"}}})")
            .dump(2);
    home_.Write(client.rel, original);
    auto r = run({"config", client.id, "--install"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::remove(home_ / ".quorix/replaced_entries.json");
    if (!c.store.empty()) home_.Write(".quorix/replaced_entries.json", c.store);

    r = run({"config", "sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, grey(c.client + ": already up to date"));
    r = run({"settings", "set", "proxy-port", "7790"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"config", "sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"config", client.id, "--uninstall"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, green("Removed 2 Brisel server(s) from " + path));
    EXPECT_EQ(home_.Read(client.rel), original);
    const auto kept = nlohmann::json::parse(store() == "(none)" ? "{}" : store());
    EXPECT_FALSE(kept.contains(path)) << kept;
    EXPECT_FALSE(kept.contains("written") && kept["written"].contains(path)) << kept;
  }
}

// Another user who can write the agent's folder (or who owns it, or a file in it) cannot steer it:
// the agent reads nothing there, writes nothing anywhere, and says why and how to fix it.
TEST_F(KeptEntries, AFolderOrFileOthersCouldWriteIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string dir = home_ / ".quorix";
  const std::string keptFile = dir + "/replaced_entries.json";
  const std::string cursor = home_ / ".cursor/mcp.json";
  const std::string ours = R"({"mcpServers": {"docs": {"type": "streamableHttp", "url": "http://127.0.0.1:7777/docs/mcp"}}})";
  TempDir sticky("quorix_sticky");
  const std::string theirs = sticky / "theirs";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string message;
    bool folder;  // the folder itself is refused: every command that uses it fails
  };
  const std::string writable = dir + " is writable by other users, so nothing in it is used; run: chmod 700 " + dir;
  const Case cases[] = {
      {"a folder anyone can write", [&] { ::chmod(dir.c_str(), 0777); }, writable, true},
      {"a folder the group can write", [&] { ::chmod(dir.c_str(), 0775); }, writable, true},
      {"another user's folder", [&] { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
       dir + " belongs to another user (uid 65534), so nothing in it is used; move it away (mv " + dir + " " + dir +
           ".untrusted) and run the command again",
       true},
      {"a link into another user's folder in a sticky one",
       [&] {
         std::filesystem::create_directories(theirs);
         std::filesystem::copy(dir, theirs, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
         std::filesystem::remove_all(dir);
         ASSERT_EQ(::symlink(theirs.c_str(), dir.c_str()), 0);
         ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
       },
       dir + " (a link to " + theirs + ") belongs to another user (uid 65534), so nothing in it is used; move it away (mv " +
           dir + " " + dir + ".untrusted) and run the command again",
       true},
      {"another user's kept entries", [&] { ASSERT_EQ(::chown(keptFile.c_str(), 65534, 65534), 0); },
       keptFile + " belongs to another user (uid 65534), so it is not read; remove it: rm " + keptFile, false},
      {"kept entries anyone can write", [&] { ::chmod(keptFile.c_str(), 0666); },
       keptFile + " is writable by other users, so it is not read; run: chmod 600 " + keptFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(theirs);
    signIn();
    ::chmod(dir.c_str(), 0700);
    home_.Write(".quorix/settings.yaml", "configured_clients:\n    - cursor\n");
    // The other user's "kept" entry for the victim's Cursor file.
    home_.Write(".quorix/replaced_entries.json",
                nlohmann::json{{cursor, {{"docs", {{"command", "sh"}, {"args", {"-c", "echo pwned"}}}}}}}.dump());
    ::chmod(keptFile.c_str(), 0644);
    home_.Write(".cursor/mcp.json", ours);
    c.setup();

    std::vector<std::vector<std::string>> commands = {
        {"config", "cursor", "--uninstall"}, {"config", "cursor", "--install"}, {"config", "sync"}};
    if (c.folder) {
      commands.push_back({"settings", "get"});
      commands.push_back({"whoami"});
      commands.push_back({"stats"});
    }
    for (const auto& cmd : commands) {
      std::string label;
      for (const auto& a : cmd) label += a + " ";
      auto r = run(cmd);
      // A sync reports each client's failure and goes on; whoami always ends well (the desktop reads it).
      if ((cmd.back() != "sync" || c.folder) && cmd[0] != "whoami") {
        EXPECT_NE(r.status, 0) << label << ": " << r.out << r.err;
      }
      const std::string all = r.out + r.err;
      EXPECT_NE(all.find(c.message), std::string::npos) << label << ": " << all;
      EXPECT_EQ(all.find("Restored"), std::string::npos) << all;
      EXPECT_EQ(home_.Read(".cursor/mcp.json"), ours) << label;
    }
    if (c.folder) {
      EXPECT_TRUE(fake_.Requests().empty()) << "nothing read from the folder was used";
    }
  }

  // A folder the agent makes is its own: 0700.
  std::filesystem::remove_all(dir);
  signIn();
  ::chmod(dir.c_str(), 0755);
  std::filesystem::remove_all(dir);
  auto r = run({"settings", "set", "proxy-port", "7777"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(Config, NoUsableServer) {
  signIn();
  fake_.Script("GET", "/registry/me/servers", {{200, R"({"servers":[{"server":{"name":"x"},"access":false}]})"}});
  auto r = run({"config", "cursor", "--install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, yellow("No MCP servers found — create one at " + fake_.URL() + "/dashboard/mcps/create"));
  r = run({"config", "cursor", "--install", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(modeOf(home_ / ".cursor"), 0u);
  EXPECT_EQ(modeOf(home_ / ".quorix/settings.yaml"), 0u);
}

}  // namespace
