/*
 * Runs the process-starting helpers against the real system: real children, real entries under
 * /proc and the real environment of the test process. The checks on environments work in two ways.
 * Some hand ChildEnvironment a hand-built array and compare the resulting list; the others change
 * this process's own variables, look at what a helper or a started child makes of them, and unset
 * them again. Those variables are shared by every test in the binary, so one left set would change
 * what a later test sees.
 */
#include "apps/desktop/shell/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tempdir.hpp"

extern char** environ;

namespace brisel::shell {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened. Zombies relies on this, because a process
// may vanish between the listing of /proc and the read of its stat file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Children of this process that have ended but were never waited for.
int Zombies() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only all-digit names in /proc are processes; entries such as "self" or "meminfo" are passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(e.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "42 (a) b) Z 7" the text after it, past one space, is "Z
    // 7": state Z, parent 7.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) ++count;
  }
  return count;
}

TEST(SpawnDetached, ChildGetsOnlyTheStandardStreamsAndIsReaped) {
  char tmpl[] = "/tmp/brisel-spawn-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Descriptors 0 to 2 are expected in the child, so a leaked one in that range would prove
  // nothing.
  ASSERT_GE(leaked, 3);
  fs::path out = dir / "fds";
  // $$ is the shell's own process id, so ls lists the shell's descriptors and not those of ls. The
  // list goes to a .tmp name and is renamed within the same folder, so once the final name exists
  // its content is complete.
  ASSERT_EQ(SpawnDetached({"sh", "-c", "ls /proc/$$/fd > " + out.string() + ".tmp && mv " + out.string() + ".tmp " +
                                           out.string()}),
            "");
  // Waits at most 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(leaked);
  ASSERT_TRUE(fs::exists(out));
  std::istringstream fds(ReadAll(out));
  std::vector<int> open_fds;
  for (int fd = 0; fds >> fd;) open_fds.push_back(fd);
  // The shell may hold one descriptor of its own (its script or a directory being listed).
  for (int fd : open_fds) EXPECT_TRUE(fd <= 2 || fd >= 10) << "inherited descriptor " << fd;
  // The range check above accepts numbers from 10 up, and the leaked descriptor may be one of
  // those, so it is looked for by its exact number too.
  EXPECT_EQ(std::count(open_fds.begin(), open_fds.end(), leaked), 0);

  // The shell can still be ending after the rename, so it gets a moment to finish and be reaped
  // before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Zombies(), 0);
  fs::remove_all(dir);
}

// A failed start comes back to the caller as text with the system's error number: 2 for a program
// that is not found, 22 for an empty argument list. Success is the empty string, as in the test
// above.
TEST(SpawnDetached, ReportsAMissingProgram) {
  EXPECT_EQ(SpawnDetached({"brisel-no-such-program"}), "No such file or directory (os error 2)");
  EXPECT_EQ(SpawnDetached({}), "Invalid argument (os error 22)");
}

// Run from an image file, the program restarts through that file; a variable it merely inherited
// from another image file's program, or one that does not name a plain file, changes nothing.
TEST(AppImageFile, OnlyTheImageThisProgramRunsFrom) {
  testsupport::TempDir scratch("appimage-file");
  const fs::path tmp = scratch.path();
  const fs::path image = tmp / "Brisel.AppImage";
  std::ofstream(image) << "image";
  // The link's target is a plain file that would be accepted under its own name, so the link case
  // can fail only because of the link.
  fs::create_symlink(image, tmp / "link.AppImage");
  // Taken from the running test binary, since APPDIR counts only when this program lies in that
  // folder.
  const std::string own_dir = fs::path(StartupExecutable()).parent_path().string();
  struct Case {
    const char* name;
    // No value means the variable is unset, which is not the same as set to an empty string.
    std::optional<std::string> appimage, appdir;
    bool ours;
  };
  // The folder that only starts the same is own_dir less its last character: "/a/bin" becomes
  // "/a/bi", a prefix of the program's path as text but not one of its parent folders. A plain
  // prefix comparison would wrongly accept it.
  const std::vector<Case> cases = {
      {"not from an image", std::nullopt, std::nullopt, false},
      {"from this image", image.string(), own_dir, true},
      {"folder given with a slash", image.string(), own_dir + "/", true},
      {"folder of another program", image.string(), tmp.string(), false},
      {"folder that only starts the same", image.string(), own_dir.substr(0, own_dir.size() - 1), false},
      {"no folder", image.string(), std::nullopt, false},
      {"image is a folder", tmp.string(), own_dir, false},
      {"image is missing", (tmp / "gone").string(), own_dir, false},
      {"image is a link", (tmp / "link.AppImage").string(), own_dir, false},
      {"image path is relative", "Brisel.AppImage", own_dir, false},
  };
  // Each round sets or unsets both variables, so no case inherits a value from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : {std::pair{"APPIMAGE", c.appimage}, std::pair{"APPDIR", c.appdir}}) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
    EXPECT_EQ(AppImageFile(), c.ours ? *c.appimage : "");
    EXPECT_EQ(RestartExecutable(), c.ours ? *c.appimage : StartupExecutable());
  }
  unsetenv("APPIMAGE");
  unsetenv("APPDIR");
}

// Run from the image, whose start script recorded what it set or changed, a started program gets
// the environment the user started the image with; the image's own programs keep the certificate
// bundle the script found.
TEST(ChildEnvironment, GivesBackTheUsersEnvironment) {
  // BRISEL_APPIMAGE_SET lists the names the script touched, and a BRISEL_APPIMAGE_WAS_ entry holds
  // the user's earlier value. APPDIR has no such entry and disappears; GIO_EXTRA_MODULES has one
  // but no current value, and comes back. GST_PLUGIN_PATH was set but empty, and must return as
  // empty rather than vanish. The old GDK_PIXBUF_MODULE_FILE value holds a space and an '=', so it
  // must survive unsplit.
  const std::vector<std::string> image = {
      "HOME=/home/u",
      "APPDIR=/tmp/.mount_x",
      "APPIMAGE=/home/u/Brisel.AppImage",
      "WEBKIT_INJECTED_BUNDLE_PATH=/tmp/.mount_x/usr/lib/webkit2gtk-4.1/injected-bundle",
      "GIO_MODULE_DIR=/tmp/.mount_x/usr/lib/gio/modules",
      "GDK_PIXBUF_MODULE_FILE=/tmp/.mount_x/usr/lib/gdk-pixbuf-2.0/loaders.cache",
      "SSL_CERT_FILE=/etc/pki/tls/certs/ca-bundle.crt",
      "BRISEL_APPIMAGE_SET=APPDIR APPIMAGE ARGV0 WEBKIT_INJECTED_BUNDLE_PATH GIO_MODULE_DIR GIO_EXTRA_MODULES "
      "GDK_PIXBUF_MODULE_FILE GST_PLUGIN_PATH SSL_CERT_FILE",
      "BRISEL_APPIMAGE_WAS_GDK_PIXBUF_MODULE_FILE=/home/u/loaders cache=x",
      "BRISEL_APPIMAGE_WAS_GIO_EXTRA_MODULES=/opt/gio",
      "BRISEL_APPIMAGE_WAS_GST_PLUGIN_PATH=",
      "PATH=/usr/bin",
  };
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool image_program;
    std::vector<std::string> want;
  };
  // The lists are compared in order: variables that are kept come first, in their original order,
  // then the restored ones in the order of BRISEL_APPIMAGE_SET. Names must match whole, so APPDIR
  // in the record touches neither APPDIR_X nor APP. A saved value whose name is not in the record
  // is dropped, not restored.
  const std::vector<Case> cases = {
      {"another program", image, false,
       {"HOME=/home/u", "PATH=/usr/bin", "GIO_EXTRA_MODULES=/opt/gio", "GDK_PIXBUF_MODULE_FILE=/home/u/loaders cache=x",
        "GST_PLUGIN_PATH="}},
      {"the image's own program", image, true,
       {"HOME=/home/u", "SSL_CERT_FILE=/etc/pki/tls/certs/ca-bundle.crt", "PATH=/usr/bin",
        "GIO_EXTRA_MODULES=/opt/gio", "GDK_PIXBUF_MODULE_FILE=/home/u/loaders cache=x", "GST_PLUGIN_PATH="}},
      {"not from the image", {"HOME=/home/u", "APPDIR=/opt/x", "SSL_CERT_FILE=/mine"}, false,
       {"HOME=/home/u", "APPDIR=/opt/x", "SSL_CERT_FILE=/mine"}},
      {"an empty record", {"HOME=/home/u", "BRISEL_APPIMAGE_SET=", "BRISEL_APPIMAGE_WAS_X=1"}, false, {"HOME=/home/u"}},
      {"a name only part of a recorded one", {"APPDIR_X=1", "APP=2", "BRISEL_APPIMAGE_SET=APPDIR  "}, false,
       {"APPDIR_X=1", "APP=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> env;
    for (const auto& kv : c.env) env.push_back(kv.c_str());
    // The array has the shape of environ, where a null pointer marks the end. Its pointers borrow
    // from c.env, which outlives the call.
    env.push_back(nullptr);
    EXPECT_EQ(ChildEnvironment(env.data(), c.image_program), c.want);
  }
}

// A variable the program sets for itself (the unpacked program, started without the start script,
// names WebKit's bundle) is recorded like the script's: the programs it starts get the user's
// value back, or none; one the script set keeps the script's record of the user's value.
TEST(SetImageVariable, RecordsTheUsersValueForThePrograms) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> before;
    std::vector<std::string> want;  // of the variables below, what a started program gets
  };
  // In the last case the record holds only a longer name. Taking that for a record of the variable
  // itself would leave it unrecorded, and the program's own value would reach the child.
  const std::vector<Case> cases = {
      {"without a record or a value", {}, {}},
      {"the user's value", {{"WEBKIT_INJECTED_BUNDLE_PATH", "/home/u/bundle"}},
       {"WEBKIT_INJECTED_BUNDLE_PATH=/home/u/bundle"}},
      {"the script's record",
       {{"WEBKIT_INJECTED_BUNDLE_PATH", "/tmp/.mount_x/bundle"},
        {"BRISEL_APPIMAGE_SET", "APPDIR WEBKIT_INJECTED_BUNDLE_PATH"},
        {"BRISEL_APPIMAGE_WAS_WEBKIT_INJECTED_BUNDLE_PATH", "/home/u/bundle"}},
       {"WEBKIT_INJECTED_BUNDLE_PATH=/home/u/bundle"}},
      {"a record of other names", {{"BRISEL_APPIMAGE_SET", "WEBKIT_INJECTED_BUNDLE_PATH_X"}, {"WEBKIT_INJECTED_BUNDLE_PATH_X", "x"}},
       {}},
  };
  const std::vector<std::string> names = {"WEBKIT_INJECTED_BUNDLE_PATH", "WEBKIT_INJECTED_BUNDLE_PATH_X",
                                          "BRISEL_APPIMAGE_SET", "BRISEL_APPIMAGE_WAS_WEBKIT_INJECTED_BUNDLE_PATH"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetImageVariable changes the record as well as the variable, so all of them are cleared
    // before each case.
    for (const auto& n : names) unsetenv(n.c_str());
    for (const auto& [n, v] : c.before) setenv(n, v, 1);
    SetImageVariable("WEBKIT_INJECTED_BUNDLE_PATH", "/opt/app/usr/lib/webkit2gtk-4.1/injected-bundle");
    EXPECT_STREQ(std::getenv("WEBKIT_INJECTED_BUNDLE_PATH"), "/opt/app/usr/lib/webkit2gtk-4.1/injected-bundle");
    std::vector<std::string> got;
    for (const auto& kv : ChildEnvironment(environ, false)) {
      // Keeps the rest of the test runner's environment out of the comparison, while a record
      // variable that slipped through would still show up.
      if (kv.rfind("WEBKIT_", 0) == 0 || kv.rfind("BRISEL_", 0) == 0) got.push_back(kv);
    }
    EXPECT_EQ(got, c.want);
  }
  for (const auto& n : names) unsetenv(n.c_str());
}

// Started for real: a host program (found on PATH) and a program inside the image's folder each
// report their environment.
TEST(StartProcess, HostProgramsGetTheUsersEnvironmentAndImageProgramsTheBundle) {
  testsupport::TempDir scratch("spawn-env");
  const fs::path appdir = fs::path(scratch.path()) / "mount";
  fs::create_directories(appdir / "usr" / "bin");
  const fs::path agent = appdir / "usr" / "bin" / "agent";
  std::ofstream(agent) << "#!/bin/sh\nexec env\n";
  fs::permissions(agent, fs::perms(0755));
  // The pairs hold bare pointers, so appdir must outlive this list.
  const std::vector<std::pair<const char*, const char*>> vars = {
      {"APPDIR", appdir.c_str()},
      {"APPIMAGE", "/nowhere/Brisel.AppImage"},
      {"WEBKIT_INJECTED_BUNDLE_PATH", "/x/injected-bundle"},
      {"SSL_CERT_FILE", "/etc/ssl/ca-bundle.pem"},
      {"GDK_PIXBUF_MODULE_FILE", "/x/loaders.cache"},
      {"BRISEL_APPIMAGE_SET", "APPDIR APPIMAGE WEBKIT_INJECTED_BUNDLE_PATH SSL_CERT_FILE GDK_PIXBUF_MODULE_FILE"},
      {"BRISEL_APPIMAGE_WAS_GDK_PIXBUF_MODULE_FILE", "/home/u/loaders.cache"},
  };
  for (const auto& [name, value] : vars) setenv(name, value, 1);
  auto environment_of = [](const std::vector<std::string>& argv) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = 0;
    EXPECT_EQ(StartProcess(argv, {kNullStream, out[1], err[1]}, &pid, {"EXTRA=1"}), 0);
    // The reading side sees the end of the output only when every write end is closed, this
    // process's copies included.
    close(out[1]);
    close(err[1]);
    std::string text, errors;
    // The pipes are emptied before the wait, because a child blocked on a full pipe would never
    // exit.
    DrainPipes(out[0], err[0], &text, &errors, std::nullopt);
    EXPECT_EQ(errors, "");
    int status = 0;
    WaitForExit(pid, &status);
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  const std::set<std::string> host = environment_of({"env"});
  const std::set<std::string> own = environment_of({agent.string()});
  for (const auto& [name, value] : vars) unsetenv(name);

  for (const auto* env : {&host, &own}) {
    for (const char* gone : {"APPDIR=", "APPIMAGE=", "WEBKIT_INJECTED_BUNDLE_PATH=", "BRISEL_APPIMAGE_"}) {
      // rfind with position 0 returns 0 only when the line starts with the prefix.
      // "BRISEL_APPIMAGE_" has no '=' so that it covers both the list of names and the saved
      // values.
      for (const auto& line : *env) EXPECT_NE(line.rfind(gone, 0), 0u) << line;
    }
    EXPECT_TRUE(env->count("GDK_PIXBUF_MODULE_FILE=/home/u/loaders.cache"));
    EXPECT_TRUE(env->count("EXTRA=1"));
  }
  // The bundle is in the record without an earlier user value, so the host program loses it; the
  // agent keeps it because its path lies under APPDIR.
  EXPECT_FALSE(host.count("SSL_CERT_FILE=/etc/ssl/ca-bundle.pem"));
  EXPECT_TRUE(own.count("SSL_CERT_FILE=/etc/ssl/ca-bundle.pem"));
}

}  // namespace
}  // namespace brisel::shell
