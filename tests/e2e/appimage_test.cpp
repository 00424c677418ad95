// The self-mounting image file as a user runs it: started through FUSE, and with
// --appimage-extract-and-run as on a machine without FUSE. Either way the sign-in screen must come
// from the agent the image carries, every process of the program (the program, quorix, WebKit's web
// and network processes) must run from inside the image, no library the image carries may be
// loaded from the host, and quitting must leave neither a mount nor an unpacked folder behind.
//
//   e2e_appimage <packages folder> <page driver module> <source folder>
//
// Runs under session.sh (virtual display, private session bus, unlocked keyring).

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
using nlohmann::json;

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

// The system's fusermount3 that the runtime keeps beside it to unmount the image should the runtime
// be killed: the runtime's, not the program's.
bool RuntimesHelper(pid_t runtime, pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent == runtime && fs::path(Exe(pid)).filename() == "fusermount3";
}

bool MountedAt(const std::string& dir) {
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  }
  return false;
}

// A session of the image file's program: its home with a proxy port of its own, a fake platform,
// and the notification area its tray registers with.
class AppImageSession : public ::testing::Test {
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
    ASSERT_FALSE(image_.empty()) << "no .AppImage in " << g_packages;

    fs::create_directories(scratch_ / "tray");
    tray_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", TrayScript(), "watch", (scratch_ / "tray").string()},
                                    std::map<std::string, std::optional<std::string>>{}, scratch_ / "tray-log");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(scratch_ / "tray" / "ready") || !tray_->running(); }, 10) && tray_->running())
        << tray_->Err();
  }

  void TearDown() override {
    if (program_) std::printf("--- the image's standard error ---\n%s--- end ---\n", program_->Err().c_str());
    // Whatever runs an image file of this test's own folder (a restarted program), with all below it.
    std::set<pid_t> left;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      if (!Inside(Exe(p), scratch_.string())) continue;
      left.insert(p);
      for (pid_t d : Descendants(p)) left.insert(d);
    }
    if (program_ && program_->running()) {
      for (pid_t p : Descendants(program_->pid())) left.insert(p);
      ::kill(program_->pid(), SIGKILL);
    }
    for (pid_t p : left) ::kill(p, SIGKILL);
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

  // Starts the image file with `options`, its page driver connecting to page_.
  void Start(const std::vector<std::string>& options) {
    page_ = std::make_unique<PageDriver>(scratch_ / "driver.sock");
    std::vector<std::string> argv = {image_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    program_ = std::make_unique<Child>(argv, Env(), scratch_ / "program");
  }

  std::map<std::string, std::optional<std::string>> Env() {
    return {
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
    };
  }

  // The program, its agent (the local proxy runs for as long as the program does) and WebKit's
  // helpers below `runtime`, by the name of the file each runs; empty unless all four are there.
  std::map<std::string, pid_t> Family(pid_t runtime, double seconds) {
    std::map<std::string, pid_t> found;
    const std::vector<std::string> wanted = {"brisel_desktop", "quorix", "WebKitWebProcess", "WebKitNetworkProcess"};
    bool all_there = WaitFor([&] {
      for (pid_t p : Descendants(runtime)) {
        if (Alive(p) && !RuntimesHelper(runtime, p)) found[fs::path(Exe(p)).filename()] = p;
      }
      for (const auto& name : wanted) {
        if (!found.count(name)) return false;
      }
      return true;
    }, seconds);
    std::string seen;
    for (const auto& [name, pid] : found) seen += " " + name + "=" + Exe(pid);
    EXPECT_TRUE(all_there) << "processes below the runtime:" << seen;
    return all_there ? found : std::map<std::string, pid_t>{};
  }

  // Every process below `runtime` runs a file inside `appdir`, and none maps the host's copy of a
  // library that the image carries. A host tool the program runs for a moment (lsof, ps) has the
  // user's environment and nothing of the image.
  static void ExpectAllInside(pid_t runtime, const std::string& appdir) {
    for (pid_t p : Descendants(runtime)) {
      // Ended meanwhile (a scan, say), or the runtime's own helper.
      if (!Alive(p) || Exe(p).empty() || RuntimesHelper(runtime, p)) continue;
      if (Inside(Exe(p), "/usr/bin") || Inside(Exe(p), "/bin")) {
        EXPECT_EQ(EnvironOf(p, "APPDIR"), "") << "pid " << p << " runs " << Exe(p) << " with the image's variables";
        for (const auto& file : Mapped(p)) EXPECT_FALSE(Inside(file, appdir)) << Exe(p) << " maps " << file;
        continue;
      }
      EXPECT_TRUE(Inside(Exe(p), appdir)) << "pid " << p << " runs " << Exe(p) << ", not from " << appdir;
      for (const auto& file : Mapped(p)) {
        if (Inside(file, appdir)) continue;
        const std::string name = fs::path(file).filename();
        EXPECT_FALSE(fs::exists(fs::path(appdir) / "usr" / "lib" / name)) << Exe(p) << " maps the host's " << file;
      }
    }
  }

  bool Quit() {
    auto r = brisel::testsupport::Run({"/usr/bin/python3", TrayScript(), "click", (scratch_ / "tray").string(), "Quit Brisel"});
    EXPECT_EQ(r.status, 0) << "the tray's menu could not be used: " << r.out << r.err;
    return r.status == 0;
  }

  fs::path scratch_, home_, image_;
  FakePlatform platform_;
  std::unique_ptr<Child> tray_, program_;
  std::unique_ptr<PageDriver> page_;
};

struct Mode {
  std::string name;
  std::vector<std::string> options;
  bool fuse;
};

class AppImageRun : public AppImageSession, public ::testing::WithParamInterface<Mode> {};

TEST_P(AppImageRun, RunsFromInsideTheImageAndLeavesNothingBehind) {
  const Mode& mode = GetParam();
  Start(mode.options);
  const pid_t runtime = program_->pid();

  // The agent it carries answers that nobody is signed in: the sign-in screen.
  ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect";
  ASSERT_TRUE(page_->WaitText("Welcome to Brisel", 40)) << page_->last_error_;

  std::map<std::string, pid_t> found = Family(runtime, 30);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(Exe(runtime), fs::canonical(image_).string());
  const std::string appdir = EnvironOf(found["brisel_desktop"], "APPDIR");
  ASSERT_FALSE(appdir.empty()) << "the program has no APPDIR";
  EXPECT_EQ(EnvironOf(found["brisel_desktop"], "APPIMAGE"), fs::canonical(image_).string());
  EXPECT_EQ(MountedAt(appdir), mode.fuse) << appdir;
  for (const auto& [name, pid] : found) {
    EXPECT_TRUE(Inside(Exe(pid), appdir)) << name << " runs " << Exe(pid) << ", not from " << appdir;
  }
  // The web process loads the program's bundle from the image.
  const std::string bundle = appdir + "/usr/lib/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so";
  EXPECT_TRUE(Mapped(found["WebKitWebProcess"]).count(bundle)) << "the web process has not loaded " << bundle;
  ExpectAllInside(runtime, appdir);

  // Quitting from the tray ends the runtime with the program's status and removes the image's
  // folder.
  std::set<pid_t> family = Descendants(runtime);
  ASSERT_TRUE(Quit());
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

// Killed outright, the runtime can do nothing more itself: its program is asked to end (and stops
// its agent), a FUSE mount goes with the runtime, and the next start removes the folder of the dead
// run and ends anything that still runs from it.
TEST_P(AppImageRun, KilledRuntimeLeavesNothingForTheNextStart) {
  const Mode& mode = GetParam();
  Start(mode.options);
  ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect";
  ASSERT_TRUE(page_->WaitText("Welcome to Brisel", 40)) << page_->last_error_;
  std::map<std::string, pid_t> found = Family(program_->pid(), 30);
  ASSERT_FALSE(found.empty());
  const std::string appdir = EnvironOf(found["brisel_desktop"], "APPDIR");
  ASSERT_FALSE(appdir.empty());

  ::kill(program_->pid(), SIGKILL);
  ASSERT_TRUE(program_->Wait(10).has_value());
  EXPECT_TRUE(WaitFor([&] { return !Alive(found["brisel_desktop"]); }, 20)) << "the program did not end with its runtime";
  if (mode.fuse) {
    EXPECT_TRUE(WaitFor([&] { return !MountedAt(appdir); }, 10)) << appdir << " is still mounted";
  }

  // The next start, as the user makes it, with a page driver of its own.
  page_.reset();
  fs::remove(scratch_ / "driver.sock");
  Start(mode.options);
  ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect the second time";
  ASSERT_TRUE(page_->WaitText("Welcome to Brisel", 40)) << page_->last_error_;
  EXPECT_FALSE(MountedAt(appdir)) << appdir << " is still mounted";
  struct stat st{};
  EXPECT_TRUE(::lstat(appdir.c_str(), &st) != 0 && errno == ENOENT) << appdir << " is left behind";
  for (const auto& [name, pid] : found) {
    EXPECT_FALSE(Alive(pid)) << name << " of the killed run still runs";
  }
  ASSERT_TRUE(Quit());
  EXPECT_TRUE(program_->Wait(20).has_value()) << "the runtime did not end after Quit";
}

// A program killed outright under --appimage-extract-and-run leaves its agent running; the runtime
// ends it before it removes the folder, whose files the agent runs from.
TEST_F(AppImageSession, KilledProgramLeavesNoAgentBehind) {
  Start({"--appimage-extract-and-run"});
  ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect";
  ASSERT_TRUE(page_->WaitText("Welcome to Brisel", 40)) << page_->last_error_;
  std::map<std::string, pid_t> found = Family(program_->pid(), 30);
  ASSERT_FALSE(found.empty());
  const std::string appdir = EnvironOf(found["brisel_desktop"], "APPDIR");
  ::kill(found["brisel_desktop"], SIGKILL);
  auto status = program_->Wait(20);
  ASSERT_TRUE(status.has_value()) << "the runtime did not end with its program";
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !Alive(found["quorix"]); }, 5)) << "quorix still runs from " << appdir;
  EXPECT_FALSE(fs::exists(appdir)) << appdir << " is left behind";
}

// The runtime and the program killed outright together leave the agent's proxy running, on the port,
// from a mount that root's FUSE has detached, and without the APPDIR that the program keeps from its
// agent. The next start ends it as the killed run's own and serves the port itself; once it has
// quit, nothing of either run is left.
TEST_F(AppImageSession, KilledRuntimeAndProgramLeaveThePortToTheNextStart) {
  // Signed in: the proxy listens only then.
  WriteFile(home_ / ".quorix" / "credentials",
            "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: ann@example.com\n"
            "user_id: u1\norg_id: org-1\norg_name: Org One\n");
  const std::string settings = ReadFile(home_ / ".quorix" / "settings.yaml");
  const std::string port = settings.substr(settings.find(": ") + 2, settings.find('\n') - settings.find(": ") - 2);
  auto listener = [&] {
    auto r = brisel::testsupport::Run({"lsof", "-nP", "-iTCP:" + port, "-sTCP:LISTEN", "-t"});
    return static_cast<pid_t>(std::atoi(r.out.c_str()));
  };
  std::vector<std::string> appdirs;
  std::vector<pid_t> proxies;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run that is killed" : "the next start");
    if (run > 0) {
      page_.reset();
      fs::remove(scratch_ / "driver.sock");
    }
    Start({});
    ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect";
    std::map<std::string, pid_t> found = Family(program_->pid(), 30);
    ASSERT_FALSE(found.empty());
    appdirs.push_back(EnvironOf(found["brisel_desktop"], "APPDIR"));
    pid_t proxy = 0;
    EXPECT_TRUE(WaitFor([&] { return (proxy = listener()) > 0 && Inside(Exe(proxy), appdirs.back()); }, 20))
        << "port " << port << " is held by " << proxy << " (" << Exe(proxy) << "), not by the agent in "
        << appdirs.back();
    proxies.push_back(proxy);
    if (run > 0) break;

    ::kill(program_->pid(), SIGKILL);
    ::kill(found["brisel_desktop"], SIGKILL);
    ASSERT_TRUE(program_->Wait(10).has_value());
    EXPECT_TRUE(WaitFor([&] { return !Alive(found["brisel_desktop"]); }, 10));
    EXPECT_TRUE(WaitFor([&] { return !MountedAt(appdirs[0]); }, 10)) << appdirs[0] << " is still mounted";
    ASSERT_TRUE(Alive(proxy)) << "the killed run's proxy did not outlive its program";
  }
  EXPECT_FALSE(Alive(proxies[0])) << "the killed run's proxy still runs";
  if (Alive(proxies[0])) ::kill(proxies[0], SIGKILL);  // its file has no path: the clean-up would miss it
  struct stat st{};
  EXPECT_TRUE(::lstat(appdirs[0].c_str(), &st) != 0 && errno == ENOENT) << appdirs[0] << " is left behind";

  const std::set<pid_t> family = Descendants(program_->pid());
  ASSERT_TRUE(Quit());
  EXPECT_TRUE(program_->Wait(20).has_value()) << "the runtime did not end after Quit";
  EXPECT_TRUE(WaitFor([&] {
    for (pid_t p : family) {
      if (Alive(p)) return false;
    }
    return listener() == 0;
  }, 10)) << "a process of the program is left, or port " << port << " is still held";
  for (const std::string& appdir : appdirs) {
    EXPECT_FALSE(MountedAt(appdir)) << appdir;
    EXPECT_FALSE(fs::exists(appdir)) << appdir << " is left behind";
  }
}

// The unpacked program started directly, without AppRun, finds the image's WebKit helpers itself,
// even when whoever starts it leaves descriptor 9 open on something else.
TEST_F(AppImageSession, UnpackedProgramStartsWithoutAppRun) {
  brisel::testsupport::RunOptions in_scratch;
  in_scratch.cwd = scratch_.string();
  auto r = brisel::testsupport::Run({image_.string(), "--appimage-extract"}, in_scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path root = scratch_ / "squashfs-root";
  page_ = std::make_unique<PageDriver>(scratch_ / "driver.sock");
  program_ = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", "exec 9</ && exec \"$0\"", (root / "usr" / "bin" / "brisel_desktop").string()},
      Env(), scratch_ / "program");
  ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect";
  ASSERT_TRUE(page_->WaitText("Welcome to Brisel", 40)) << page_->last_error_;
  EXPECT_TRUE(WaitFor([] {
    return brisel::testsupport::Run({"xdotool", "search", "--onlyvisible", "--name", "^Brisel$"}).status == 0;
  }, 20)) << "the unpacked program shows no window";
  std::map<std::string, pid_t> helpers;
  EXPECT_TRUE(WaitFor([&] {
    for (pid_t p : Descendants(program_->pid())) {
      if (Alive(p)) helpers[fs::path(Exe(p)).filename()] = p;
    }
    return helpers.count("WebKitWebProcess") && helpers.count("WebKitNetworkProcess") && helpers.count("quorix");
  }, 30));
  for (const auto& [name, pid] : helpers) {
    EXPECT_TRUE(Inside(Exe(pid), root.string())) << name << " runs " << Exe(pid) << ", not from " << root;
  }
  ASSERT_TRUE(Quit());
  auto status = program_->Wait(20);
  ASSERT_TRUE(status.has_value()) << "the program did not end after Quit";
  EXPECT_EQ(*status, 0);
}

using AppImageRestart = AppImageSession;

// After an update has put a new file in the image file's place, the restart the update prompt asks
// for starts that file: a new runtime with a mount of its own, while the old one ends and
// unmounts. (The program in the old image would find its folder gone.)
TEST_F(AppImageRestart, StartsTheImageFileInItsPlace) {
  const fs::path installed = scratch_ / "Brisel.AppImage";
  fs::copy_file(image_, installed);
  image_ = installed;
  Start({});
  const pid_t old_runtime = program_->pid();
  ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect";
  ASSERT_TRUE(page_->WaitText("Welcome to Brisel", 40)) << page_->last_error_;
  std::map<std::string, pid_t> before = Family(old_runtime, 30);
  ASSERT_FALSE(before.empty());
  const std::string old_appdir = EnvironOf(before["brisel_desktop"], "APPDIR");

  // The new file, renamed over the old one as the updater does.
  fs::copy_file(installed, scratch_ / "new.AppImage");
  fs::rename(scratch_ / "new.AppImage", installed);

  // As the update prompt does once the update is in. (The page driver is the first program's
  // alone: it keeps its variables from the programs that one starts.)
  page_->Eval("setTimeout(() => window.__BRISEL__.invoke('plugin:process|restart', {}), 100); return true;");
  auto status = program_->Wait(20);
  ASSERT_TRUE(status.has_value()) << "the old runtime did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(MountedAt(old_appdir)) << old_appdir << " is still mounted";

  pid_t runtime = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t p = std::stoi(name);
      if (p != old_runtime && Alive(p) && Exe(p) == installed.string()) runtime = p;
    }
    return runtime != 0;
  }, 20)) << "nothing runs " << installed;
  std::map<std::string, pid_t> after = Family(runtime, 40);
  ASSERT_FALSE(after.empty());
  const std::string appdir = EnvironOf(after["brisel_desktop"], "APPDIR");
  EXPECT_NE(appdir, old_appdir);
  EXPECT_TRUE(MountedAt(appdir)) << appdir;
  ExpectAllInside(runtime, appdir);
  EXPECT_TRUE(WaitFor([] {
    return brisel::testsupport::Run({"xdotool", "search", "--onlyvisible", "--name", "^Brisel$"}).status == 0;
  }, 20)) << "the restarted program shows no window";

  ASSERT_TRUE(Quit());
  EXPECT_TRUE(WaitFor([&] { return !Alive(runtime); }, 20)) << "the restarted runtime did not end";
  EXPECT_FALSE(MountedAt(appdir)) << appdir << " is still mounted";
}

// Another distribution's layout, made in a private mount namespace: Debian's GIO module folder is
// empty, /etc/ssl holds only a certificate bundle at openSUSE's path (a throw-away authority of the
// test's, Debian's bundle and folder gone), and the update host's name leads to a loopback HTTPS
// server of the test's. The image's program must check for updates over HTTPS with the image's
// own TLS module, its agent make HTTPS calls, and a program it starts (a stand-in xdg-open) get the
// environment the user started the image with.
class AppImageElsewhere : public AppImageSession {
 protected:
  static constexpr const char* kUpdateHost = "updates.brisel.app";

  struct Seen {
    std::string method, path;
  };

  void SetUp() override {
    AppImageSession::SetUp();
    if (HasFailure()) return;
    tls_ = scratch_ / "tls";
    fs::create_directories(tls_);
    brisel::testsupport::RunOptions in_tls;
    in_tls.cwd = tls_.string();
    auto made = brisel::testsupport::Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=elsewhere-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=" + std::string(kUpdateHost) + " && "
        "printf 'subjectAltName=DNS:" + std::string(kUpdateHost) +
            "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out server.pem",
        in_tls);
    ASSERT_EQ(made.status, 0) << made.err;

    server_ = std::make_unique<httplib::SSLServer>((tls_ / "server.pem").c_str(), (tls_ / "server.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({req.method, req.path});
      // No newer release; the sign-in start is refused (a request that came is all that counts).
      res.status = req.method == "GET" ? 204 : 503;
    };
    server_->Get(".*", record);
    server_->Post(".*", record);
    // The host name leads to a loopback address of its own, whose HTTPS port nothing else holds.
    std::srand(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 20 && address_.empty(); ++attempt) {
      std::string candidate = "127." + std::to_string(1 + std::rand() % 250) + "." + std::to_string(std::rand() % 256) +
                              "." + std::to_string(1 + std::rand() % 250);
      if (server_->bind_to_port(candidate.c_str(), 443)) address_ = candidate;
    }
    ASSERT_FALSE(address_.empty()) << "no loopback address had its HTTPS port free";
    server_thread_ = std::thread([this] { server_->listen_after_bind(); });

    WriteFile(scratch_ / "hosts", ReadFile("/etc/hosts") + "\n" + address_ + " " + kUpdateHost + "\n");
    WriteFile(scratch_ / "ssl" / "ca-bundle.pem", ReadFile(tls_ / "ca.pem"));
    fs::create_directories(scratch_ / "gio-modules");
    // The stand-in for the desktop's opener records the environment it was started with.
    WriteFile(scratch_ / "bin" / "xdg-open",
              "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > \"" + (scratch_ / "opener.tmp").string() + "\" && mv \"" +
                  (scratch_ / "opener.tmp").string() + "\" \"" + (scratch_ / "opener.env").string() + "\"\n");
    fs::permissions(scratch_ / "bin" / "xdg-open", fs::perms(0755));
  }

  void TearDown() override {
    AppImageSession::TearDown();
    if (server_) {
      server_->stop();
      if (server_thread_.joinable()) server_thread_.join();
    }
  }

  // Starts the image in its namespace, with a variable of the user's that the image changes.
  void StartElsewhere() {
    page_ = std::make_unique<PageDriver>(scratch_ / "driver.sock");
    const std::string script =
        "set -e\n"
        "mount --bind \"$1\" /usr/lib/x86_64-linux-gnu/gio/modules\n"
        "mount --bind \"$2\" /etc/ssl\n"
        "mount --bind \"$3\" /etc/hosts\n"
        "shift 3\n"
        "exec \"$@\"\n";
    std::map<std::string, std::optional<std::string>> env = Env();
    const char* path = std::getenv("PATH");
    env["PATH"] = (scratch_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    env["GDK_PIXBUF_MODULE_FILE"] = "/home/user/loaders.cache";
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "GIO_MODULE_DIR", "GIO_EXTRA_MODULES", "http_proxy",
                             "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env[name] = std::nullopt;
    }
    program_ = std::make_unique<Child>(
        std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                                 (scratch_ / "gio-modules").string(), (scratch_ / "ssl").string(),
                                 (scratch_ / "hosts").string(), image_.string()},
        env, scratch_ / "program");
  }

  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  bool Asked(const std::string& method, const std::string& prefix) {
    for (const auto& s : Seen_()) {
      if (s.method == method && s.path.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  static std::map<std::string, std::string> Environ(const std::string& text, char separator) {
    std::map<std::string, std::string> vars;
    std::istringstream entries(text);
    for (std::string e; std::getline(entries, e, separator);) {
      auto eq = e.find('=');
      if (eq != std::string::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return vars;
  }

  fs::path tls_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread server_thread_;
  std::string address_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(AppImageElsewhere, CarriesItsOwnTlsFindsTheBundleAndGivesStartedProgramsTheUsersEnvironment) {
  StartElsewhere();
  const pid_t runtime = program_->pid();
  ASSERT_TRUE(page_->Accept(60)) << "the page driver did not connect";
  ASSERT_TRUE(page_->WaitText("Welcome to Brisel", 40)) << page_->last_error_;
  std::map<std::string, pid_t> found = Family(runtime, 30);
  ASSERT_FALSE(found.empty());
  const auto program_env = Environ(ReadFile("/proc/" + std::to_string(found["brisel_desktop"]) + "/environ"), '\0');
  const std::string appdir = program_env.count("APPDIR") ? program_env.at("APPDIR") : "";
  ASSERT_FALSE(appdir.empty()) << "the program has no APPDIR";

  // The update check, over HTTPS to the update host, trusting the bundle found at openSUSE's path.
  try {
    EXPECT_EQ(page_->Eval("return await window.__BRISEL__.invoke('plugin:updater|check', {});", 90), json(nullptr));
  } catch (const brisel::e2e::StepFailure& e) {
    ADD_FAILURE() << "the update check failed: " << e.what();
  }
  EXPECT_TRUE(Asked("GET", "/api/v1/updates/brisel/linux/x86_64/v")) << "no update manifest was asked for";
  EXPECT_TRUE(Mapped(found["brisel_desktop"]).count(appdir + "/usr/lib/gio/modules/libgiognutls.so"))
      << "the program has not loaded the image's TLS module";

  // The agent as the program started it, asked to sign in at the update host's name over HTTPS.
  const pid_t agent = found["quorix"];
  auto agent_env = Environ(ReadFile("/proc/" + std::to_string(agent) + "/environ"), '\0');
  EXPECT_EQ(agent_env["SSL_CERT_FILE"], "/etc/ssl/ca-bundle.pem");
  for (const char* gone : {"WEBKIT_INJECTED_BUNDLE_PATH", "GIO_MODULE_DIR", "BRISEL_APPIMAGE_SET"}) {
    EXPECT_FALSE(agent_env.count(gone)) << "the agent has " << gone << "=" << agent_env[gone];
  }
  agent_env["QUORIX_PLATFORM_URL"] = std::string("https://") + kUpdateHost + "/api";
  std::vector<std::string> argv = {"nsenter", "--mount", "--target", std::to_string(agent), "--", "env", "-i"};
  for (const auto& [name, value] : agent_env) argv.push_back(name + "=" + value);
  argv.push_back(Exe(agent));
  argv.push_back("login");
  brisel::testsupport::RunOptions limited;
  limited.timeout = std::chrono::milliseconds(30000);
  auto login = brisel::testsupport::Run(argv, limited);
  EXPECT_TRUE(Asked("POST", "/api/v1/identity/device")) << "the agent's HTTPS call did not arrive: " << login.out << login.err;

  // A program started from the window: none of the image's variables, the user's own value back.
  page_->Eval("return await window.__BRISEL__.invoke('plugin:shell|open', {path: 'https://example.org/'});");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(scratch_ / "opener.env"); }, 10)) << "the opener was not started";
  auto opener = Environ(ReadFile(scratch_ / "opener.env"), '\n');
  for (const auto& [name, value] : opener) {
    EXPECT_EQ(value.find(appdir), std::string::npos) << "the opener has " << name << "=" << value;
    EXPECT_NE(name.rfind("BRISEL_APPIMAGE_", 0), 0u) << "the opener has " << name;
  }
  for (const char* gone : {"WEBKIT_INJECTED_BUNDLE_PATH", "APPDIR", "APPIMAGE", "GIO_MODULE_DIR", "SSL_CERT_FILE",
                           "GST_REGISTRY_DISABLE"}) {
    EXPECT_FALSE(opener.count(gone)) << "the opener has " << gone << "=" << opener[gone];
  }
  EXPECT_EQ(opener["GDK_PIXBUF_MODULE_FILE"], "/home/user/loaders.cache");
  EXPECT_EQ(program_env.at("GDK_PIXBUF_MODULE_FILE").rfind(appdir + "/", 0), 0u) << "the image did not set its loaders";
  ExpectAllInside(runtime, appdir);

  ASSERT_TRUE(Quit());
  auto status = program_->Wait(20);
  ASSERT_TRUE(status.has_value()) << "the runtime did not end after Quit";
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AppImageRun,
                         ::testing::Values(Mode{"Fuse", {}, true}, Mode{"ExtractAndRun", {"--appimage-extract-and-run"}, false}),
                         [](const ::testing::TestParamInfo<Mode>& mode) { return mode.param.name; });

}  // namespace

int main(int argc, char** argv) { return brisel::e2e::RunWithFolders(argc, argv, &g_packages, &g_driver, &g_source); }
