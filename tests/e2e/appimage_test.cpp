// The self-mounting image file as a user runs it: started through FUSE, and with
// --appimage-extract-and-run as on a machine without FUSE. Either way the sign-in screen must come
// from the agent the image carries, every process of the program (the program, quorix, WebKit's web
// and network processes) must run from inside the image, no library the image carries may be
// loaded from the host, and quitting must leave neither a mount nor an unpacked folder behind.
//
//   e2e_appimage <packages folder> <page driver module> <source folder>
//
// Runs under session.sh (virtual display, private session bus, unlocked keyring).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using brisel::e2e::Alive;
using brisel::e2e::Child;
using brisel::e2e::Descendants;
using brisel::e2e::FreePort;
using brisel::e2e::PageDriver;
using brisel::e2e::ReadFile;
using brisel::e2e::WaitFor;
using brisel::e2e::WriteFile;
using brisel::fakes::FakePlatform;

std::string g_packages, g_driver, g_source;

std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

bool Inside(const std::string& path, const std::string& dir) { return path.rfind(dir + "/", 0) == 0; }

// One variable of a process's environment.
std::string EnvironOf(pid_t pid, const std::string& name) {
  std::string all = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::istringstream entries(all);
  for (std::string e; std::getline(entries, e, '\0');) {
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  }
  return {};
}

// The files a process has mapped, from its maps.
std::set<std::string> Mapped(pid_t pid) {
  std::set<std::string> files;
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(lines, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

bool MountedAt(const std::string& dir) {
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  }
  return false;
}

struct Mode {
  std::string name;
  std::vector<std::string> options;
  bool fuse;
};

class AppImageRun : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-e2e-appimage-XXXXXX";
    scratch_ = ::mkdtemp(tmpl);
    fs::permissions(scratch_, fs::perms::owner_all);
    home_ = scratch_ / "home";
    fs::create_directories(home_ / ".quorix");
    fs::permissions(home_ / ".quorix", fs::perms::owner_all);
    // A proxy port of this run's own, never a developer's 7777.
    WriteFile(home_ / ".quorix" / "settings.yaml", "proxy_port: " + std::to_string(FreePort()) + "\n");
    for (const auto& e : fs::directory_iterator(g_packages)) {
      if (e.path().extension() == ".AppImage") image_ = e.path();
    }
  }

  void TearDown() override {
    if (program_) std::printf("--- the image's standard error ---\n%s--- end ---\n", program_->Err().c_str());
    if (program_ && program_->running()) {
      std::set<pid_t> family = Descendants(program_->pid());
      ::kill(program_->pid(), SIGKILL);
      for (pid_t p : family) ::kill(p, SIGKILL);
    }
    program_.reset();
    tray_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(scratch_, ec);
    } else {
      brisel::testsupport::Run({"import", "-window", "root", (scratch_ / "screen.png").string()});
      std::printf("logs, home and a screenshot kept in %s\n", scratch_.c_str());
    }
  }

  static std::string TrayScript() { return (fs::path(g_source) / "tests" / "e2e" / "tray.py").string(); }

  fs::path scratch_, home_, image_;
  FakePlatform platform_;
  std::unique_ptr<Child> tray_, program_;
};

TEST_P(AppImageRun, RunsFromInsideTheImageAndLeavesNothingBehind) {
  const Mode& mode = GetParam();
  ASSERT_FALSE(image_.empty()) << "no .AppImage in " << g_packages;

  // The notification area first, so that the tray registers with it.
  fs::create_directories(scratch_ / "tray");
  tray_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", TrayScript(), "watch", (scratch_ / "tray").string()},
                                  std::map<std::string, std::optional<std::string>>{}, scratch_ / "tray-log");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(scratch_ / "tray" / "ready") || !tray_->running(); }, 10) && tray_->running())
      << tray_->Err();

  PageDriver page(scratch_ / "driver.sock");
  std::vector<std::string> argv = {image_.string()};
  argv.insert(argv.end(), mode.options.begin(), mode.options.end());
  program_ = std::make_unique<Child>(argv,
                                     std::map<std::string, std::optional<std::string>>{
                                         {"HOME", home_.string()},
                                         {"XDG_CONFIG_HOME", std::nullopt},
                                         {"XDG_CACHE_HOME", std::nullopt},
                                         {"QUORIX_PLATFORM_URL", platform_.URL()},
                                         {"QUORIX_REGISTRY_URL", platform_.URL() + "/registry"},
                                         {"QUORIX_GATEWAY_URL", "http://127.0.0.1:" + std::to_string(FreePort())},
                                         {"GTK_MODULES", g_driver},
                                         {"BRISEL_E2E_DRIVER", (scratch_ / "driver.sock").string()},
                                         {"LD_LIBRARY_PATH", std::nullopt},
                                         {"ASAN_OPTIONS", std::nullopt},
                                         {"UBSAN_OPTIONS", std::nullopt},
                                     },
                                     scratch_ / "program");
  const pid_t runtime = program_->pid();

  // The agent it carries answers that nobody is signed in: the sign-in screen.
  ASSERT_TRUE(page.Accept(60)) << "the page driver did not connect";
  ASSERT_TRUE(page.WaitText("Welcome to Brisel", 40)) << page.last_error_;

  // The program, its agent (the local proxy runs for as long as the program does) and WebKit's
  // helpers, all below the runtime.
  std::map<std::string, pid_t> found;
  const std::vector<std::string> wanted = {"brisel_desktop", "quorix", "WebKitWebProcess", "WebKitNetworkProcess"};
  bool all_there = WaitFor([&] {
    for (pid_t p : Descendants(runtime)) {
      if (Alive(p)) found[fs::path(Exe(p)).filename()] = p;
    }
    for (const auto& name : wanted) {
      if (!found.count(name)) return false;
    }
    return true;
  }, 30);
  std::string seen;
  for (const auto& [name, pid] : found) seen += " " + name + "=" + Exe(pid);
  ASSERT_TRUE(all_there) << "processes below the runtime:" << seen;

  EXPECT_EQ(Exe(runtime), fs::canonical(image_).string());
  const std::string appdir = EnvironOf(found["brisel_desktop"], "APPDIR");
  ASSERT_FALSE(appdir.empty()) << "the program has no APPDIR";
  EXPECT_EQ(EnvironOf(found["brisel_desktop"], "APPIMAGE"), fs::canonical(image_).string());
  EXPECT_EQ(MountedAt(appdir), mode.fuse) << appdir;

  for (const auto& name : wanted) {
    EXPECT_TRUE(Inside(Exe(found[name]), appdir)) << name << " runs " << Exe(found[name]) << ", not from " << appdir;
  }
  // The web process loads the program's bundle from the image; no process maps a host copy of a
  // library that the image carries.
  const std::string bundle = appdir + "/usr/lib/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so";
  EXPECT_TRUE(Mapped(found["WebKitWebProcess"]).count(bundle)) << "the web process has not loaded " << bundle;
  for (pid_t p : Descendants(runtime)) {
    if (!Alive(p) || Exe(p).empty()) continue;  // ended meanwhile: a scan, say
    EXPECT_TRUE(Inside(Exe(p), appdir)) << "pid " << p << " runs " << Exe(p);
    for (const auto& file : Mapped(p)) {
      if (Inside(file, appdir)) continue;
      const std::string name = fs::path(file).filename();
      EXPECT_FALSE(fs::exists(fs::path(appdir) / "usr" / "lib" / name)) << Exe(p) << " maps the host's " << file;
    }
  }

  // Quitting from the tray ends the runtime with the program's status and removes the image's
  // folder.
  std::set<pid_t> family = Descendants(runtime);
  auto r = brisel::testsupport::Run({"/usr/bin/python3", TrayScript(), "click", (scratch_ / "tray").string(), "Quit Brisel"});
  ASSERT_EQ(r.status, 0) << "the tray's menu could not be used: " << r.out << r.err;
  auto status = program_->Wait(20);
  ASSERT_TRUE(status.has_value()) << "the runtime did not end after Quit";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(MountedAt(appdir)) << appdir << " is still mounted";
  EXPECT_FALSE(fs::exists(appdir)) << appdir << " is left behind";
  EXPECT_TRUE(WaitFor([&] {
    for (pid_t p : family) {
      if (Alive(p)) return false;
    }
    return true;
  }, 5)) << "a process of the program is left";
}

INSTANTIATE_TEST_SUITE_P(Modes, AppImageRun,
                         ::testing::Values(Mode{"Fuse", {}, true}, Mode{"ExtractAndRun", {"--appimage-extract-and-run"}, false}),
                         [](const ::testing::TestParamInfo<Mode>& mode) { return mode.param.name; });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <packages folder> <page driver module> <source folder>\n", argv[0]);
    return 2;
  }
  g_packages = std::filesystem::absolute(argv[1]).string();
  g_driver = std::filesystem::absolute(argv[2]).string();
  g_source = std::filesystem::absolute(argv[3]).string();
  return RUN_ALL_TESTS();
}
