// The main road as a user walks it, on the installed program: the Debian package unpacked into a
// scratch root, brisel_desktop started from there (so it finds quorix beside it), a fake platform,
// the MCP SDK's server as the gateway, and a home holding real-shaped Claude Code and Cursor files.
// The page is driven from inside WebKit through a GTK module that only this test loads.
//
//   e2e_walk <packages folder> <page driver module> <source folder>
//
// Runs under session.sh (virtual display, private session bus, unlocked keyring). Every step saves
// a screenshot in bench/out/e2e/; a failed step names itself and keeps its screenshot, and the
// steps after it are not run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brisel::e2e::Alive;
using brisel::e2e::Child;
using brisel::e2e::Clock;
using brisel::e2e::CommandLine;
using brisel::e2e::Descendants;
using brisel::e2e::FreePort;
using brisel::e2e::MillisSince;
using brisel::e2e::PageDriver;
using brisel::e2e::ReadFile;
using brisel::e2e::Require;
using brisel::e2e::StepFailure;
using brisel::e2e::WaitFor;
using brisel::e2e::WriteFile;
using brisel::fakes::FakePlatform;
using brisel::fakes::Recorded;
using brisel::fakes::Reply;

std::string g_packages, g_driver, g_source;

// Steps whose features this build does not hold yet, with the reason shown when they are skipped.
// Every step of the walk is in the build now.
const std::map<std::string, std::string> kNotLanded = {};

// "07" for 7: screenshots sort in the order of the walk.
std::string Numbered(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Real-shaped configuration files: a Claude Code file with its other keys and a stdio server, a
// Cursor file with a remote server.
constexpr const char* kClaudeCode = R"({
  "numStartups": 12,
  "theme": "dark",
  "projects": {
    "/home/ann/work": { "allowedTools": [], "mcpServers": {} }
  },
  "mcpServers": {
    "filesystem": {
      "type": "stdio",
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-filesystem", "/home/ann/work"],
      "env": {}
    }
  }
}
)";

constexpr const char* kCursor = R"({
  "mcpServers": {
    "linear": {
      "url": "https://mcp.linear.app/sse"
    }
  }
}
)";

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-e2e-XXXXXX";
    scratch_ = mkdtemp(tmpl);
    fs::permissions(scratch_, fs::perms::owner_all);
    root_ = scratch_ / "root";
    home_ = scratch_ / "home";
    logs_ = scratch_ / "logs";
    fs::create_directories(home_);
    fs::create_directories(logs_);
    shots_ = fs::path(g_source) / "bench" / "out" / "e2e";
    fs::create_directories(shots_);
    for (const auto& old : fs::directory_iterator(shots_)) {
      if (old.path().extension() == ".png") fs::remove(old.path());
    }
  }

  void TearDown() override {
    if (desktop_) std::printf("--- brisel_desktop's standard error ---\n%s--- end ---\n", desktop_->Err().c_str());
    // A walk that stopped early leaves the program running: end it and everything it started (the
    // proxy child, WebKit's processes), so that nothing outlives the test.
    if (desktop_ && desktop_->running()) {
      std::set<pid_t> family = Descendants(desktop_->pid());
      ::kill(desktop_->pid(), SIGKILL);
      for (pid_t p : family) ::kill(p, SIGKILL);
    }
    desktop_.reset();
    gateway_.reset();
    tray_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(scratch_, ec);
    } else {
      std::printf("logs and home kept in %s\n", scratch_.c_str());
    }
  }

  // Runs one step of the walk, with a screenshot after it.
  void Step(const std::string& name, const std::function<void()>& body) {
    ++step_;
    const std::string prefix = Numbered(step_) + "-";
    if (stopped_) {
      std::printf("[  NOT RUN ] step %s: an earlier step failed\n", name.c_str());
      return;
    }
    // BRISEL_E2E_ALL_STEPS=1 runs them anyway, to try a build that may hold them.
    const char* all = std::getenv("BRISEL_E2E_ALL_STEPS");
    bool run_all = all != nullptr && std::string(all) == "1";
    if (auto it = kNotLanded.find(name); it != kNotLanded.end() && !run_all) {
      std::printf("[  SKIPPED ] step %s: %s\n", name.c_str(), it->second.c_str());
      skipped_.push_back(name);
      return;
    }
    auto started = Clock::now();
    current_ = name;
    try {
      body();
      Screenshot(prefix + name + ".png");
      WriteFile(shots_ / "timings.json", timings_.dump(2) + "\n");
      std::printf("[       OK ] step %s (%.0f ms)\n", name.c_str(), MillisSince(started));
    } catch (const std::exception& e) {
      std::string shot = prefix + name + "-FAILED.png";
      Screenshot(shot);
      ADD_FAILURE() << "step \"" << name << "\" failed: " << e.what() << "\n  screenshot: " << (shots_ / shot).string()
                    << "\n  program's stderr:\n"
                    << (desktop_ ? desktop_->Err() : std::string("(not started)"));
      stopped_ = true;
    }
  }

  // A screenshot in the middle of the current step.
  void Snap(const std::string& what) {
    Screenshot(Numbered(step_) + "-" + current_ + "-" + what + ".png");
  }

  void Screenshot(const std::string& file) {
    if (!desktop_) return;  // nothing on the display yet
    // Let the page paint what it just rendered.
    if (page_) {
      try {
        page_->Eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); await new Promise((r) => setTimeout(r, 200));", 3);
      } catch (const std::exception&) {
      }
    }
    brisel::testsupport::Run({"import", "-window", "root", (shots_ / file).string()});
  }

  std::map<std::string, std::optional<std::string>> ProgramEnv() {
    return {
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"PATH", (scratch_ / "bin").string() + ":" + std::getenv("PATH")},
        {"QUORIX_PLATFORM_URL", platform_.URL()},
        {"QUORIX_REGISTRY_URL", platform_.URL() + "/registry"},
        {"QUORIX_GATEWAY_URL", "http://127.0.0.1:" + std::to_string(gateway_port_)},
        {"GTK_MODULES", g_driver},
        {"BRISEL_E2E_DRIVER", (scratch_ / "driver.sock").string()},
        {"ASAN_OPTIONS", std::nullopt},
        {"UBSAN_OPTIONS", std::nullopt},
    };
  }

  void ScriptPlatform() {
    platform_.Script("POST", "/v1/identity/device",
                     {{200, R"({"device_code":"dc-e2e","user_code":"WDJB-MJHT","verification_uri":")" + platform_.URL() +
                                R"(/activate","expires_in":600,"interval":1})"}});
    // The user finishes in the browser while the page polls: pending once, then signed in. For the
    // benchmark (BRISEL_E2E_INSTANT_SIGNIN=1) the first poll signs in.
    const Reply signed_in{200, R"({"access_token":"at-e2e","refresh_token":"rt-e2e","expires_in":3600,)"
                               R"("user_email":"ann@example.com","user_id":"u-ann","org_id":"org-e2e","org_name":"Example Org"})"};
    const char* instant = std::getenv("BRISEL_E2E_INSTANT_SIGNIN");
    if (instant != nullptr && std::string(instant) == "1") {
      platform_.Script("POST", "/v1/identity/device/poll", {signed_in});
    } else {
      platform_.Script("POST", "/v1/identity/device/poll", {{400, R"({"error":"authorization_pending"})"}, signed_in});
    }
    platform_.Script("GET", "/registry/me/servers",
                     {{200, R"({"servers":[{"server":{"id":"s1","name":"demo","displayName":"Demo","description":"The gateway's demo server",)"
                            R"("serverType":"remote","status":"active","tools":[{"name":"count"}]},"access":true}]})"}});
    platform_.Handle("POST", "/registry/audit/inventory", [](const Recorded&) { return Reply{200, "{}"}; });
    platform_.Handle("POST", "/v1/identity/token/refresh", [](const Recorded&) {
      return Reply{200, R"({"access_token":"at-e2e","refresh_token":"rt-e2e","expires_in":3600})"};
    });
  }

  void StartGateway() {
    fs::path peers = fs::path(g_source) / "tests" / "mcp-peers";
    gateway_ = std::make_unique<Child>(std::vector<std::string>{"node", (peers / "gateway.mjs").string()},
                                       std::map<std::string, std::optional<std::string>>{}, logs_ / "gateway", peers.string());
    Require(WaitFor([&] { return gateway_->Out().find('\n') != std::string::npos || !gateway_->running(); }, 20),
            "the MCP gateway did not start");
    json first = json::parse(gateway_->Out().substr(0, gateway_->Out().find('\n')), nullptr, false);
    Require(first.is_object() && first.contains("port"), "the MCP gateway did not say its port: " + gateway_->Err());
    gateway_port_ = first["port"].get<int>();
  }

  // An MCP SDK client that calls the gateway's tool at `url` with progress; its report as JSON.
  json CallTool(const std::string& url) {
    fs::path peers = fs::path(g_source) / "tests" / "mcp-peers";
    brisel::testsupport::RunOptions opts;
    opts.cwd = peers.string();
    opts.timeout = std::chrono::milliseconds(30000);
    auto r = brisel::testsupport::Run({"node", (peers / "call_tool.mjs").string(), url}, opts);
    json report = json::parse(r.out, nullptr, false);
    Require(r.status == 0 && report.is_object(), "the MCP client failed (" + std::to_string(r.status) + "): " + r.out + r.err);
    return report;
  }

  std::optional<int> ProxyPortInSettings() {
    std::string yaml = ReadFile(home_ / ".quorix" / "settings.yaml");
    auto at = yaml.find("proxy_port:");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(yaml.c_str() + at + 11);
  }

  // Whether the local proxy answers its health check on `port`.
  static bool Healthy(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[1024];
      ssize_t n = 0;
      while ((n = ::recv(s, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() >= 2 && answer.substr(answer.size() - 2) == "ok";
  }

  // Presses a control with the pointer, as a user does: the control's centre in the window, the
  // window's place on the display, then a real click through the X server.
  void RealClick(const std::string& label) {
    Require(page_->WaitTrue("const b = control(" + json(label).dump() + "); return !!b && !b.disabled;", 10),
            "no enabled control \"" + label + "\" on the page");
    json box = page_->Eval("const r = control(" + json(label).dump() +
                           ").getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2, scale: devicePixelRatio};");
    auto found = brisel::testsupport::Run({"xdotool", "search", "--onlyvisible", "--name", "^Brisel$"});
    std::string window = found.out.substr(0, found.out.find('\n'));
    Require(found.status == 0 && !window.empty(), "the window is not on the display");
    auto geometry = brisel::testsupport::Run({"xdotool", "getwindowgeometry", "--shell", window});
    int wx = 0, wy = 0;
    std::istringstream lines(geometry.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) wx = std::atoi(line.c_str() + 2);
      if (line.rfind("Y=", 0) == 0) wy = std::atoi(line.c_str() + 2);
    }
    double scale = box.value("scale", 1.0);
    int x = wx + static_cast<int>(box.value("x", 0.0) * scale);
    int y = wy + static_cast<int>(box.value("y", 0.0) * scale);
    auto r = brisel::testsupport::Run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    Require(r.status == 0, "xdotool could not click: " + r.err);
  }

  static std::string TrayScript() { return (fs::path(g_source) / "tests" / "e2e" / "tray.py").string(); }

  // The local proxy child of the program, if one runs.
  std::optional<pid_t> ProxyChild() {
    for (pid_t p : Descendants(desktop_->pid())) {
      if (CommandLine(p).find("quorix serve") != std::string::npos && Alive(p)) return p;
    }
    return std::nullopt;
  }

  fs::path scratch_, root_, home_, logs_, shots_;
  int step_ = 0;
  std::string current_;
  bool stopped_ = false;
  std::vector<std::string> skipped_;
  FakePlatform platform_;
  std::unique_ptr<Child> gateway_;
  int gateway_port_ = 0;
  std::unique_ptr<Child> tray_;
  std::unique_ptr<Child> desktop_;
  std::unique_ptr<PageDriver> page_;
  json timings_ = json::object();
  Clock::time_point window_at_;
};

TEST_F(Walk, MainRoad) {
  fs::path program = root_ / "usr" / "bin" / "brisel_desktop";

  Step("install", [&] {
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(g_packages)) {
      if (e.path().extension() == ".deb") debs.push_back(e.path());
    }
    Require(debs.size() == 1, "expected one .deb in " + g_packages);
    auto r = brisel::testsupport::Run({"dpkg", "-x", debs[0].string(), root_.string()});
    Require(r.status == 0, "dpkg -x failed: " + r.err);
    Require(fs::exists(program) && fs::exists(root_ / "usr" / "bin" / "quorix"), "the package lacks a program");

    WriteFile(home_ / ".claude.json", kClaudeCode);
    // A proxy port of this walk's own: the program reclaims its port from an agent left listening
    // there, which on 7777 could be a developer's own running proxy or another test's.
    fs::create_directories(home_ / ".quorix");
    fs::permissions(home_ / ".quorix", fs::perms::owner_all);
    WriteFile(home_ / ".quorix" / "settings.yaml", "proxy_port: " + std::to_string(FreePort()) + "\n");
    WriteFile(home_ / ".cursor" / "mcp.json", kCursor);
    // The desktop's browser: records what it was asked to open.
    WriteFile(scratch_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (scratch_ / "opened").string() + "\"\n");
    fs::permissions(scratch_ / "bin" / "xdg-open", fs::perms::owner_all);
    ScriptPlatform();
    StartGateway();
  });

  Step("start", [&] {
    // The notification area, there before the program so that its tray registers with it.
    fs::create_directories(scratch_ / "tray");
    tray_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", TrayScript(), "watch", (scratch_ / "tray").string()},
                                    std::map<std::string, std::optional<std::string>>{}, logs_ / "tray");
    Require(WaitFor([&] { return fs::exists(scratch_ / "tray" / "ready") || !tray_->running(); }, 10) && tray_->running(),
            "the tray watcher did not start: " + tray_->Err());
    page_ = std::make_unique<PageDriver>(scratch_ / "driver.sock");
    auto started = Clock::now();
    desktop_ = std::make_unique<Child>(std::vector<std::string>{program.string()}, ProgramEnv(), logs_ / "desktop");
    Require(WaitFor([&] {
      return !desktop_->running() ||
             brisel::testsupport::Run({"xdotool", "search", "--onlyvisible", "--name", "^Brisel$"}).status == 0;
    }, 20) && desktop_->running(),
            "no window appeared");
    timings_["start_to_window_ms"] = MillisSince(started);
    Require(page_->Accept(20), "the page driver did not connect (is the module loaded?)");
    Require(page_->WaitTrue("return document.readyState === 'complete' && document.getElementById('root')?.childElementCount > 0;", 20),
            "the page did not render");
    window_at_ = Clock::now();
  });

  Step("sign-in", [&] {
    Require(page_->WaitText("Welcome to Brisel", 20), "the sign-in screen did not show");
    RealClick("Sign In");
    Require(page_->WaitText("WDJB-MJHT", 15), "the user code did not show: " + page_->Text());
    Require(page_->WaitText("Enter this code in your browser", 1), "the code's instruction is missing");
    Snap("code");
    Require(WaitFor([&] { return ReadFile(scratch_ / "opened").find(platform_.URL() + "/activate") != std::string::npos; }, 10),
            "the verification page was not opened in the browser");
    // The first poll answers pending, the second signs in.
    Require(page_->WaitTrue("return !control('Sign In') && !(document.body?.innerText ?? '').includes('Waiting for authentication');", 30),
            "the sign-in did not finish: " + page_->Text());
    Require(platform_.Calls("POST", "/v1/identity/device/poll") >= 1, "the page did not poll");
    Require(ReadFile(home_ / ".quorix" / "credentials").find("access_token: at-e2e") != std::string::npos,
            "the credentials were not stored");
    // Onboarding shows only while no client file is known: with two files it gives way to the main
    // layout once the first scan is in. Should it stay, the user skips it.
    if (!page_->WaitTrue("return !!control('Config');", 15)) {
      Snap("onboarding");
      page_->Click("Skip for now");
    }
    Require(page_->WaitTrue("return !!control('Config');", 10), "the main layout did not show: " + page_->Text());
  });

  Step("audit", [&] {
    // The first background scan lists the servers of both files.
    Require(page_->WaitText("filesystem", 30) && page_->WaitText("linear", 5), "the Audit screen did not fill: " + page_->Text());
    timings_["window_to_signed_in_audit_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - window_at_).count();
    Require(page_->Text().find("ann@example.com") != std::string::npos, "the signed-in user is not shown");
  });

  Step("configure", [&] {
    RealClick("Config");
    Require(page_->WaitText("Configure MCP clients to use your Brisel gateway.", 10), "the Config screen did not open");
    for (const auto& [name, file] : std::vector<std::pair<std::string, fs::path>>{
             {"Claude Code", home_ / ".claude.json"}, {"Cursor", home_ / ".cursor" / "mcp.json"}}) {
      std::string before = ReadFile(file);
      auto clicked = Clock::now();
      page_->ClickInRow(name, "Configure");
      // Configured: the row offers "View" and counts its one managed server.
      const std::string n = json(name).dump();
      Require(page_->WaitTrue("return !!inRow(" + n + ", 'View') && /\\b1 server\\b/i.test(rowOf(" + n + ").innerText);", 30),
              name + "'s row did not turn configured: " + page_->RowText(name));
      timings_["configure_click_to_row_ms"][name] = MillisSince(clicked);
      std::string after = ReadFile(file);
      Require(after != before, name + "'s file did not change");
      json doc = json::parse(after, nullptr, false);
      Require(doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].contains("demo"),
              name + "'s file has no entry for the demo server: " + after);
      // What was there stays.
      json was = json::parse(before);
      for (const auto& [key, _] : was.items()) Require(doc.contains(key), name + " lost its key " + key);
    }
    json claude = json::parse(ReadFile(home_ / ".claude.json"));
    Require(claude["mcpServers"].contains("filesystem") && claude.value("numStartups", 0) == 12, "Claude Code's own entries changed");
  });

  Step("proxy-call", [&] {
    auto proxy = ProxyChild();
    Require(proxy.has_value(), "no quorix serve child runs");
    json claude = json::parse(ReadFile(home_ / ".claude.json"));
    std::string url = claude["mcpServers"]["demo"].value("url", "");
    Require(url.rfind("http://127.0.0.1:", 0) == 0, "the configured entry does not name the local proxy: " + url);
    Require(WaitFor([&] { return Healthy(std::atoi(url.c_str() + 17)); }, 15), "the local proxy does not answer at " + url);
    json report = CallTool(url);
    Require(report.value("result", "") == "counted to 3", "the tool's result: " + report.dump());
    Require(report.value("progress", 0) == 3, "progress notifications: " + report.dump());
    Require(report.value("progress_before_result", false), "progress arrived only with the result: " + report.dump());
  });

  Step("proxy-port", [&] {
    auto old_proxy = ProxyChild();
    int old_port = ProxyPortInSettings().value_or(7777);
    int new_port = FreePort();
    page_->Click("Settings");
    Require(page_->WaitText("Proxy Port", 10), "the Settings screen did not open");
    Require(page_->Eval("const i = [...document.querySelectorAll('input')].find((e) => e.placeholder === '7777'); if (!i) return false; i.scrollIntoView({ block: 'center' }); setInput(i, " +
                        json(std::to_string(new_port)).dump() + "); return true;") == json(true),
            "no proxy port field");
    page_->Click("Save & Restart Proxy");
    Require(WaitFor([&] { return Healthy(new_port); }, 20), "the proxy does not answer on the new port " + std::to_string(new_port));
    Require(!Healthy(old_port), "the proxy still answers on the old port");
    Require(ProxyPortInSettings() == new_port, "the agent's settings do not hold the new port");
    auto new_proxy = ProxyChild();
    Require(new_proxy && new_proxy != old_proxy && (!old_proxy || !Alive(*old_proxy)), "the proxy child was not replaced");
    Require(page_->WaitText("Active", 10), "the screen does not show the active port");
    // The restarted proxy's configuration sync brings the clients' entries to the new port.
    const std::string new_url = "http://127.0.0.1:" + std::to_string(new_port) + "/demo/mcp";
    for (const fs::path& file : {home_ / ".claude.json", home_ / ".cursor" / "mcp.json"}) {
      Require(WaitFor([&] {
        json doc = json::parse(ReadFile(file), nullptr, false);
        return doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].contains("demo") &&
               doc["mcpServers"]["demo"].value("url", "") == new_url;
      }, 20),
              file.filename().string() + " does not name the new port: " + ReadFile(file));
    }
    json report = CallTool(new_url);
    Require(report.value("result", "") == "counted to 3" && report.value("progress", 0) == 3, "the call on the new port: " + report.dump());
  });

  Step("tray-audit", [&] {
    // "Run Audit Now" in the tray: a scan on a thread of its own, its event, the Audit screen redrawn.
    RealClick("Audit");
    Require(page_->WaitText("Last scan:", 10), "the Audit screen did not open");
    const std::string last_scan = "const m = (document.body?.innerText ?? '').match(/Last scan: ([^\\n]*)/); return m ? m[1] : '';";
    std::string before = page_->Eval(last_scan).get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the screen shows whole seconds
    auto r = brisel::testsupport::Run({"/usr/bin/python3", TrayScript(), "click", (scratch_ / "tray").string(), "Run Audit Now"});
    Require(r.status == 0, "the tray's menu could not be used: " + r.out + r.err);
    Require(page_->WaitTrue(last_scan.substr(0, last_scan.rfind("return")) + "return !!m && m[1] !== " + json(before).dump() + ";", 15),
            "the Audit screen still shows the scan of " + before);
  });

  Step("quit", [&] {
    auto proxy = ProxyChild();
    Require(proxy.has_value(), "no proxy child before quitting");
    std::set<pid_t> family = Descendants(desktop_->pid());
    auto menu = brisel::testsupport::Run({"/usr/bin/python3", TrayScript(), "menu", (scratch_ / "tray").string()});
    json tray = json::parse(menu.out, nullptr, false);
    Require(menu.status == 0 && tray.is_object(), "the tray's item cannot be read: " + menu.out + menu.err);
    // After the scans, the tooltip counts the servers; the menu is the program's own.
    // filesystem and linear as found, and the demo entry in each of the two files.
    Require(tray.value("title", "") == "Brisel - 4 servers (2 approved, 2 unknown)", "the tray's tooltip: " + tray.value("title", ""));
    std::vector<std::string> labels;
    for (const auto& entry : tray["menu"]) {
      if (!entry.value("separator", false)) labels.push_back(entry.value("label", ""));
    }
    const std::vector<std::string> want = {"No scan yet", "Run Audit Now", "Open Web Dashboard", "Check for Updates…",
                                           "Show / Hide Brisel", "Quit Brisel"};
    Require(labels == want, "the tray's menu: " + tray["menu"].dump());
    auto r = brisel::testsupport::Run({"/usr/bin/python3", TrayScript(), "click", (scratch_ / "tray").string(), "Quit Brisel"});
    Require(r.status == 0, "the tray's menu could not be used: " + r.out + r.err);
    auto status = desktop_->Wait(10);
    Require(status.has_value(), "the program did not end after Quit");
    Require(*status == 0, "the program ended with status " + std::to_string(*status));
    Require(!Alive(*proxy), "the proxy child is still running");
    Require(WaitFor([&] {
      for (pid_t p : family) {
        if (Alive(p)) return false;
      }
      return true;
    }, 5),
            "a process of the program is left");
  });

  if (!skipped_.empty()) {
    std::string list;
    for (const auto& s : skipped_) list += (list.empty() ? "" : ", ") + s;
    std::printf("skipped steps: %s\n", list.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) { return brisel::e2e::RunWithFolders(argc, argv, &g_packages, &g_driver, &g_source); }
