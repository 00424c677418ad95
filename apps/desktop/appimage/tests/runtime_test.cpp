// The image runtime on small images made here: a folder with nested, read-only, executable and
// linked entries and a file larger than the runtime's copy buffer, packed by mksquashfs with each
// compressor, appended to the runtime as the packaging does, and an AppRun that reports what it
// was given.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/appimage/tests/test_image.hpp"
#include "tests/support/plain_user.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ts = brisel::testsupport;
namespace testimage = brisel::appimage::testimage;


std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// AppRun: reports its arguments and surroundings, then does what its first argument asks.
// "stray" leaves a program of the image (a copy of sleep) running, as a killed program leaves its
// agent, before it waits like "wait-term"; "serve" starts the image's server (a copy of python3
// running serve.py, as the program starts its local proxy) on a port and waits.
constexpr const char* kAppRun = R"(#!/bin/sh
printf 'APPIMAGE=%s\nAPPDIR=%s\nARGV0=%s\nOWD=%s\n' "$APPIMAGE" "$APPDIR" "$ARGV0" "$OWD"
if grep -q " $APPDIR " /proc/self/mountinfo; then echo MOUNTED=yes; else echo MOUNTED=no; fi
for a in "$@"; do printf 'ARG=[%s]\n' "$a"; done
case "$1" in
  exit) exit "$2" ;;
  cat) cat "$APPDIR/$2" ;;
  wait-term) trap 'echo got-term; exit 7' TERM; : > "$2"; while :; do sleep 0.05; done ;;
  stray) "$APPDIR/sleeper" 1000 </dev/null >/dev/null 2>&1 & echo $! > "$2"
         trap 'echo got-term; exit 7' TERM; : > "$3"; while :; do sleep 0.05; done ;;
  serve) echo $$ > "$4"; "$APPDIR/server" "$APPDIR/serve.py" "$2" "$3" </dev/null >/dev/null 2>&1 &
         trap 'exit 7' TERM; while :; do sleep 0.05; done ;;
esac
)";

// A lines' value: "NAME=value".
std::string Value(const std::string& out, const std::string& name) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<none>";
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> Args(const std::string& out) {
  std::vector<std::string> args;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ARG=[", 0) == 0 && line.back() == ']') args.push_back(line.substr(5, line.size() - 6));
  }
  return args;
}

// Listens on 127.0.0.1:<port> (0: any free one), then writes "<pid> <port>" to the file named.
constexpr const char* kServe = R"(import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
with open(sys.argv[2] + ".part", "w") as f:
    f.write("%d %d" % (os.getpid(), s.getsockname()[1]))
os.rename(sys.argv[2] + ".part", sys.argv[2])
time.sleep(100000)
)";

bool Mounted(const std::string& dir) {
  return ReadFile("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

class Runtime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/brisel-runtime-test-XXXXXX";
    root_ = new fs::path(::mkdtemp(tmpl));
    fs::path src = *root_ / "AppDir";
    WriteFile(src / "AppRun", kAppRun, fs::perms(0755));
    WriteFile(src / "deep" / "er" / "file.txt", "nested\n");
    WriteFile(src / "tool", "#!/bin/sh\necho tool\n", fs::perms(0755));
    WriteFile(src / "private.txt", "only the owner and group\n", fs::perms(0640));
    WriteFile(src / "ro" / "inside.txt", "in a read-only folder\n");
    fs::permissions(src / "ro", fs::perms(0555));
    fs::create_symlink("deep/er/file.txt", src / "link");
    fs::copy_file("/bin/sleep", src / "sleeper");
    std::mt19937 gen(7);
    std::string big(3 * 1024 * 1024 + 123, '\0');
    for (char& c : big) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a');
    WriteFile(src / "big.bin", big);
    *big_ = big;
  }
  static void TearDownTestSuite() {
    ts::Run({"chmod", "-R", "u+w", root_->string()});
    fs::remove_all(*root_);
    delete root_;
  }

  // The runtime with an image of AppDir packed by `compressor` appended, and the type's mark.
  static fs::path Image(const std::string& compressor) {
    fs::path out = *root_ / (compressor + ".AppImage");
    if (fs::exists(out)) return out;
    std::string error = testimage::Make(testimage::Runtime(), (*root_ / "AppDir").string(), out.string(), compressor);
    EXPECT_EQ(error, "");
    return out;
  }

  // The same runtime with an image that also carries the server: a separate one, since the copy of
  // python3 would weigh on every compressor's round.
  static fs::path ServeImage() {
    fs::path out = *root_ / "serve.AppImage";
    if (fs::exists(out)) return out;
    fs::path src = *root_ / "ServeAppDir";
    WriteFile(src / "AppRun", kAppRun, fs::perms(0755));
    WriteFile(src / "serve.py", kServe);
    fs::copy_file(fs::canonical("/usr/bin/python3"), src / "server");
    EXPECT_EQ(testimage::Make(testimage::Runtime(), src.string(), out.string()), "");
    return out;
  }

  static fs::path Scratch(const std::string& name) {
    fs::path p = *root_ / name;
    fs::create_directories(p);
    return p;
  }

  static fs::path* root_;
  static std::string* big_;
};

fs::path* Runtime::root_ = nullptr;
std::string* Runtime::big_ = new std::string();

TEST_F(Runtime, OffsetNamesWhereTheImageStarts) {
  fs::path file = Image("zstd");
  auto r = ts::Run({file.string(), "--appimage-offset"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto offset = std::stoull(r.out);
  EXPECT_EQ(offset, fs::file_size(testimage::Runtime()));
  EXPECT_EQ(ReadFile(file).substr(offset, 4), "hsqs");
}

// Every compressor mksquashfs offers is read by the runtime, which carries them all.
TEST_F(Runtime, ExtractGivesTheFolderBackWithEachCompressor) {
  for (const std::string compressor : {"gzip", "xz", "zstd", "lz4", "lzo"}) {
    SCOPED_TRACE(compressor);
    fs::path cwd = Scratch("extract-" + compressor);
    // Twice: a second extraction replaces what the first left.
    for (int round = 0; round < 2; ++round) {
      ts::RunOptions in_cwd;
      in_cwd.cwd = cwd.string();
      auto r = ts::Run({Image(compressor).string(), "--appimage-extract"}, in_cwd);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    fs::path x = cwd / "squashfs-root";
    EXPECT_EQ(ReadFile(x / "deep" / "er" / "file.txt"), "nested\n");
    EXPECT_EQ(ReadFile(x / "ro" / "inside.txt"), "in a read-only folder\n");
    EXPECT_TRUE(ReadFile(x / "big.bin") == *big_) << "big.bin differs";
    EXPECT_EQ(fs::read_symlink(x / "link"), "deep/er/file.txt");
    EXPECT_EQ(fs::status(x / "tool").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(x / "AppRun").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(x / "private.txt").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(x / "ro").permissions(), fs::perms(0555));
  }
}

// Arguments, including empty ones and ones with blanks, and the exit status pass through both
// ways of running; the image is mounted (or unpacked) only while AppRun runs.
TEST_F(Runtime, RunsAppRunAndPassesArgumentsAndStatusThrough) {
  fs::path file = Image("zstd");
  struct Mode {
    const char* name;
    std::vector<std::string> prefix;
    bool mounted;
  };
  const std::vector<Mode> modes = {{"fuse", {}, true}, {"extract-and-run", {"--appimage-extract-and-run"}, false}};
  for (const auto& mode : modes) {
    for (int status : {0, 3, 255}) {
      SCOPED_TRACE(std::string(mode.name) + " status " + std::to_string(status));
      std::vector<std::string> argv = {file.string()};
      argv.insert(argv.end(), mode.prefix.begin(), mode.prefix.end());
      for (const char* a : {"exit", "", "two words", "--appimage-offset"}) argv.push_back(a);
      argv[argv.size() - 3] = std::to_string(status);  // "exit <status> ..."
      auto r = ts::Run(argv);
      EXPECT_EQ(r.status, status) << r.err;
      EXPECT_EQ(Args(r.out), (std::vector<std::string>{"exit", std::to_string(status), "two words", "--appimage-offset"}));
      EXPECT_EQ(Value(r.out, "APPIMAGE"), file.string());
      EXPECT_EQ(Value(r.out, "MOUNTED"), mode.mounted ? "yes" : "no");
      const std::string appdir = Value(r.out, "APPDIR");
      EXPECT_EQ(appdir.rfind("/tmp/", 0), 0u) << appdir;
      EXPECT_FALSE(fs::exists(appdir)) << "left behind: " << appdir;
      EXPECT_FALSE(Mounted(appdir));
    }
  }
}

TEST_F(Runtime, ServesTheImagesFilesWhileMounted) {
  fs::path file = Image("zstd");
  for (const std::string name : {"big.bin", "link", "ro/inside.txt"}) {
    SCOPED_TRACE(name);
    auto r = ts::Run({file.string(), "cat", name});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = name == "big.bin" ? *big_ : name == "link" ? "nested\n" : "in a read-only folder\n";
    EXPECT_TRUE(r.out.size() >= want.size() && r.out.compare(r.out.size() - want.size(), want.size(), want) == 0);
  }
}

// The runtime reads its own file through the kernel's link to it, so a file removed (or renamed
// over by an update) right after it started still serves its image.
TEST_F(Runtime, FindsItsImageWhenItsFileIsGone) {
  fs::path copy = *root_ / "gone.AppImage";
  fs::copy_file(Image("zstd"), copy, fs::copy_options::overwrite_existing);
  auto r = ts::Run({"/bin/sh", "-c", "exec 3<\"$0\"; rm \"$0\"; exec /proc/self/fd/3 \"$@\"", copy.string(), "cat",
                    "deep/er/file.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("nested\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(copy));
}

// Asked to end, the runtime asks AppRun, waits for it, passes its status on and unmounts.
TEST_F(Runtime, TerminationReachesAppRunAndUnmounts) {
  fs::path file = Image("zstd");
  fs::path ready = *root_ / "ready";
  fs::remove(ready);
  fs::path out = *root_ / "term.out";
  std::string path = file.string(), cmd = "wait-term", flag = ready.string();
  std::vector<char*> argv = {path.data(), cmd.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(ready)) << "AppRun did not start";
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("got-term"), std::string::npos) << text;
  const std::string appdir = Value(text, "APPDIR");
  EXPECT_FALSE(Mounted(appdir));
  EXPECT_FALSE(fs::exists(appdir));
}

// A termination that comes at any moment of start-up, while the image is being mounted or unpacked
// or AppRun is being started, still ends everything and leaves no mount or folder behind.
TEST_F(Runtime, TerminationDuringStartUpLeavesNothingBehind) {
  fs::path file = Image("zstd");
  fs::path tmp = Scratch("start-up-tmp");
  std::string tmpdir = "TMPDIR=" + tmp.string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
  }
  env.push_back(tmpdir.data());
  env.push_back(nullptr);
  for (const std::string mode : {"", "--appimage-extract-and-run"}) {
    for (int delay_ms = 0; delay_ms <= 40; delay_ms += 2) {
      SCOPED_TRACE(mode + " after " + std::to_string(delay_ms) + " ms");
      std::string path = file.string(), cmd = "wait-term", flag = (*root_ / "never").string();
      std::vector<char*> argv = {path.data()};
      std::string m = mode;
      if (!m.empty()) argv.push_back(m.data());
      argv.insert(argv.end(), {cmd.data(), flag.data(), nullptr});
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      // A group of its own, so that a failure can end whatever the runtime left running.
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), env.data()), 0);
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::kill(pid, SIGTERM);
      int status = 0;
      pid_t done = 0;
      for (int i = 0; i < 200 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the runtime did not end after SIGTERM";
      }
      ::kill(-pid, SIGKILL);
      for (const auto& entry : fs::directory_iterator(tmp)) {
        ADD_FAILURE() << "left behind: " << entry.path() << (Mounted(entry.path().string()) ? " (mounted)" : "");
        ts::Run({"umount", "-l", entry.path().string()});
        ts::Run({"chmod", "-R", "u+w", entry.path().string()});
        fs::remove_all(entry.path());
      }
    }
  }
}

// A name in a doctored image that climbs out of its folder is refused, and nothing is written
// outside the destination. (mksquashfs never stores such a name: the test writes it over a
// plain one in an image whose tables are left uncompressed.)
TEST_F(Runtime, ExtractRefusesANameThatLeavesItsFolder) {
  fs::path src = Scratch("evil-src");
  WriteFile(src / "AppRun", "#!/bin/sh\n", fs::perms(0755));
  WriteFile(src / "sub" / "QqZzQqQqZzQqQqZzQq", "escaped\n");
  fs::path image = *root_ / "evil.img";
  auto r = ts::Run({"mksquashfs", src.string(), image.string(), "-all-root", "-noappend", "-noI", "-noD", "-noF", "-noX",
                    "-no-progress"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = ReadFile(image);
  auto at = bytes.find("QqZzQqQqZzQqQqZzQq");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 18, "../../../../pwned1");  // from squashfs-root/sub up to the scratch folder
  fs::path file = *root_ / "evil.AppImage";
  std::ofstream(file, std::ios::binary) << ReadFile(testimage::Runtime()) << bytes;
  fs::permissions(file, fs::perms(0755));

  fs::path cwd = Scratch("evil/a/b");
  ts::RunOptions in_cwd;
  in_cwd.cwd = cwd.string();
  r = ts::Run({file.string(), "--appimage-extract"}, in_cwd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad name"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*root_ / "evil" / "pwned1"));
}

TEST_F(Runtime, RefusesWhatItCannotDo) {
  fs::path bare = *root_ / "bare";
  fs::copy_file(testimage::Runtime(), bare, fs::copy_options::overwrite_existing);
  auto r = ts::Run({bare.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no image found"), std::string::npos) << r.err;

  r = ts::Run({Image("zstd").string(), "--appimage-mount-somewhere"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown option --appimage-mount-somewhere"), std::string::npos) << r.err;
}

ts::RunOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  ts::RunOptions options;
  options.env = std::move(env);
  return options;
}

// Whether a process has ended; one that nobody reaps (its parent is gone) counts as ended.
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || (stat.size() > close + 2 && stat[close + 2] == 'Z');
}

template <typename Condition>
bool WaitUntil(Condition done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Starts `argv` with TMPDIR set to `tmp` and standard output into `out`, in a process group of its
// own; its pid.
pid_t Spawn(std::vector<std::string> argv, const fs::path& tmp, const fs::path& out) {
  std::vector<std::string> env = ts::Environment({{"TMPDIR", tmp.string()}});
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// What is left in a temporary folder; each entry is reported, unmounted and removed.
std::vector<std::string> Leftovers(const fs::path& tmp) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    left.push_back(entry.path().filename().string() + (Mounted(entry.path().string()) ? " (mounted)" : ""));
    ts::Run({"umount", "-l", entry.path().string()});
    ts::Run({"chmod", "-R", "u+w", entry.path().string()});
    std::error_code ec;
    fs::remove_all(entry.path(), ec);
  }
  return left;
}

// A runtime killed outright can do nothing more itself: its program is asked to end, the mount goes
// with it, and the next start removes the folder it left and ends what still runs from it.
TEST_F(Runtime, KilledRuntimeLeavesNothingForTheNextStart) {
  fs::path file = Image("zstd");
  for (const std::string mode : {"", "--appimage-extract-and-run"}) {
    SCOPED_TRACE(mode.empty() ? "fuse" : mode);
    fs::path tmp = Scratch("killed-tmp" + mode);
    fs::path ready = *root_ / "killed-ready", pidfile = *root_ / "killed-pid", out = *root_ / "killed.out";
    fs::remove(ready);
    std::vector<std::string> argv = {file.string()};
    if (!mode.empty()) argv.push_back(mode);
    pid_t runtime = Spawn(argv + std::vector<std::string>{"stray", pidfile.string(), ready.string()}, tmp, out);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }, 20)) << "AppRun did not start";
    const pid_t stray = std::stoi(ReadFile(pidfile));
    const std::string appdir = Value(ReadFile(out), "APPDIR");
    // $! names the forked shell: on a busy machine it may not have started the image's program yet.
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile("/proc/" + std::to_string(stray) + "/cmdline").find("sleeper") != std::string::npos; }, 10))
        << "the program of the image did not start";
    ASSERT_EQ(::kill(runtime, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runtime, &status, 0), runtime);

    EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("got-term") != std::string::npos; }, 10))
        << "AppRun was not asked to end: " << ReadFile(out);
    if (mode.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return !Mounted(appdir); }, 10)) << appdir << " is still mounted";
    }
    EXPECT_FALSE(Ended(stray)) << "nothing was left for the next start to end";

    auto r = ts::Run(argv + std::vector<std::string>{"exit", "0"}, WithEnv({{"TMPDIR", tmp.string()}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Ended(stray)) << "the program left running from " << appdir << " still runs";
    EXPECT_EQ(Leftovers(tmp), std::vector<std::string>{});
    ::kill(stray, SIGKILL);
    ::kill(-runtime, SIGKILL);
  }
}

// A mount that an earlier runtime, killed before it unmounted, left dead ("Transport endpoint is not
// connected") goes at the next start. Made here as the kernel leaves it: a FUSE mount whose
// device is closed.
TEST_F(Runtime, NextStartRemovesADeadMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path tmp = Scratch("dead-mount-tmp");
  fs::path dead = tmp / ".mount_brisel-Ab12Cd";
  fs::create_directories(dead);
  int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fuse, 0);
  const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  ASSERT_EQ(::mount("brisel", dead.c_str(), "fuse.brisel", MS_RDONLY | MS_NOSUID | MS_NODEV, options.c_str()), 0)
      << std::strerror(errno);
  ::close(fuse);
  struct stat st{};
  ASSERT_NE(::stat(dead.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);

  auto r = ts::Run({Image("zstd").string(), "exit", "0"}, WithEnv({{"TMPDIR", tmp.string()}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Mounted(dead.string()));
  EXPECT_EQ(Leftovers(tmp), std::vector<std::string>{});
}

// What scripts and desktops rely on in image files of this type.
TEST_F(Runtime, AnswersTheTypesConventions) {
  fs::path file = Image("zstd");
  // --appimage-help lists the options, this one too.
  auto r = ts::Run({file.string(), "--appimage-help"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* option : {"--appimage-extract", "--appimage-extract-and-run", "--appimage-help",
                             "--appimage-mount", "--appimage-offset", "--appimage-version"}) {
    EXPECT_NE(r.out.find(std::string(option) + " "), std::string::npos) << option << " is not listed:\n" << r.out;
  }

  // Started through a link, the program learns the name it was called by and where it was started.
  fs::path link = *root_ / "Brisel";
  fs::remove(link);
  fs::create_symlink(file, link);
  fs::path cwd = Scratch("owd");
  ts::RunOptions in_cwd;
  in_cwd.cwd = cwd.string();
  r = ts::Run({link.string(), "exit", "0"}, in_cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(r.out, "ARGV0"), link.string());
  EXPECT_EQ(Value(r.out, "OWD"), cwd.string());
  EXPECT_EQ(Value(r.out, "APPIMAGE"), file.string());
}

// APPIMAGE_EXTRACT_AND_RUN does what --appimage-extract-and-run does, where there is no FUSE: here
// a mount namespace whose /dev/fuse is /dev/null.
TEST_F(Runtime, ExtractAndRunFromTheEnvironmentNeedsNoFuse) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  fs::path tmp = Scratch("no-fuse-tmp");
  const std::vector<std::string> no_fuse = {"unshare", "-m", "sh", "-c",
                                            "mount --bind /dev/null /dev/fuse && exec \"$@\"", "sh",
                                            Image("zstd").string(), "exit", "0"};
  auto r = ts::Run(no_fuse, WithEnv({{"TMPDIR", tmp.string()}, {"APPIMAGE_EXTRACT_AND_RUN", std::nullopt}}));
  ASSERT_EQ(r.status, 1) << "FUSE still works in the namespace: " << r.out << r.err;
  EXPECT_NE(r.err.find("--appimage-extract-and-run"), std::string::npos) << r.err;

  r = ts::Run(no_fuse, WithEnv({{"TMPDIR", tmp.string()}, {"APPIMAGE_EXTRACT_AND_RUN", "1"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(r.out, "MOUNTED"), "no");
  EXPECT_EQ(Value(r.out, "APPDIR").rfind((tmp / ".brisel-run-").string(), 0), 0u) << r.out;
  EXPECT_EQ(Leftovers(tmp), std::vector<std::string>{});
}

// --appimage-mount prints the mount point and keeps it until interrupted.
TEST_F(Runtime, MountKeepsTheImageMountedUntilInterrupted) {
  fs::path tmp = Scratch("mount-tmp"), out = *root_ / "mount.out";
  pid_t pid = Spawn({Image("zstd").string(), "--appimage-mount"}, tmp, out);
  std::string mountpoint;
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;  // ended: nothing mounted
    const std::string text = ReadFile(out);
    if (text.empty() || text.back() != '\n') return false;
    mountpoint = text.substr(0, text.size() - 1);
    return true;
  }, 20)) << "no mount point printed";
  ASSERT_FALSE(mountpoint.empty()) << "the runtime ended with status " << status;
  EXPECT_TRUE(Mounted(mountpoint)) << mountpoint;
  EXPECT_EQ(ReadFile(fs::path(mountpoint) / "deep" / "er" / "file.txt"), "nested\n");
  EXPECT_TRUE(fs::exists(fs::path(mountpoint) / "AppRun"));
  ::kill(pid, SIGINT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Mounted(mountpoint));
  EXPECT_EQ(Leftovers(tmp), std::vector<std::string>{});
}

// Device numbers are reused: the one a killed run's mount had may go to a new filesystem anywhere.
// A program of the same user in a mount namespace of its own (a sandbox, a rootless container), run
// from a tmpfs there that got that number, is nothing of the run and lives through the next start.
TEST_F(Runtime, NextStartLeavesAProgramOnAReusedDeviceAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  fs::path file = Image("zstd");
  fs::path tmp = Scratch("reused-tmp"), ready = *root_ / "reused-ready", out = *root_ / "reused.out";
  fs::remove(ready);
  pid_t runtime = Spawn({file.string(), "wait-term", ready.string()}, tmp, out);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }, 20)) << "AppRun did not start";
  const std::string appdir = Value(ReadFile(out), "APPDIR");
  ASSERT_EQ(::kill(runtime, SIGKILL), 0);
  ASSERT_EQ(::waitpid(runtime, nullptr, 0), runtime);
  ASSERT_TRUE(WaitUntil([&] { return !Mounted(appdir); }, 10)) << appdir << " is still mounted";
  ASSERT_TRUE(fs::exists(fs::path(appdir) / "dev")) << "the killed run recorded no device";

  fs::path sandbox = Scratch("sandbox"), device = *root_ / "sandbox-device";
  fs::remove(device);
  const pid_t program = Spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount -t tmpfs sandbox \"$0\" && cp /bin/sleep \"$0/\" && mountpoint -d \"$0\" > \"$1.part\" "
                               "&& mv \"$1.part\" \"$1\" && exec \"$0/sleep\" 1000",
                               sandbox.string(), device.string()},
                              *root_, *root_ / "sandbox.out");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(device); }, 10)) << "the sandbox did not start";
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile("/proc/" + std::to_string(program) + "/maps").find(sandbox.string() + "/sleep") != std::string::npos; },
      10));
  // The number given to the sandbox's filesystem, as the kernel gives a freed one to the next.
  WriteFile(fs::path(appdir) / "dev", ReadFile(device), fs::perms(0600));

  auto r = ts::Run({file.string(), "exit", "0"}, WithEnv({{"TMPDIR", tmp.string()}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Ended(program)) << "the sandbox's program was ended";
  EXPECT_EQ(Leftovers(tmp), std::vector<std::string>{});
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ::kill(-runtime, SIGKILL);
}

// For a user without root, FUSE's auto_unmount cannot remove the mount of a killed runtime, which
// stays, dead, with the server the program started from it still holding its port. The next start
// ends that server, so that its own takes the port, and unmounts the dead mount; a run that is alive
// and a server the user started from elsewhere are left alone, and once the new run has quit nothing
// of either run is left.
TEST_F(Runtime, NextStartAsAUserEndsWhatRunsFromADeadMountAndUnmountsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a session of another user needs root";
  ts::PlainUserSession user;
  ASSERT_TRUE(user.ready()) << user.error();
  fs::path file = ServeImage();
  fs::permissions(*root_, fs::perms(0755));
  fs::path tmp = Scratch("plain-tmp"), files = Scratch("plain-files");
  for (const fs::path& dir : {tmp, files}) {
    ASSERT_EQ(::chown(dir.c_str(), user.uid(), user.gid()), 0);
    fs::permissions(dir, fs::perms(0700));
  }
  auto pid_of = [](const fs::path& f) { return static_cast<pid_t>(std::atoi(ReadFile(f).c_str())); };
  auto users_processes = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      struct stat st{};
      if (e.path().filename().string().find_first_not_of("0123456789") == std::string::npos &&
          ::stat(e.path().c_str(), &st) == 0 && st.st_uid == user.uid() && !Ended(std::stoi(e.path().filename()))) {
        found.push_back(e.path().filename().string() + " " + ReadFile(e.path() / "comm"));
      }
    }
    return found;
  };
  auto mounted = [&](const std::string& dir) { return user.MountInfo().find(" " + dir + " ") != std::string::npos; };

  // A server of the user's own, started from elsewhere.
  fs::copy_file(fs::path(ServeImage()).parent_path() / "ServeAppDir" / "server", files / "server");
  WriteFile(files / "serve.py", kServe);
  const pid_t elsewhere = Spawn(user.Command({(files / "server").string(), (files / "serve.py").string(), "0",
                                              (files / "elsewhere").string()}),
                                tmp, files / "elsewhere.out");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(files / "elsewhere"); }, 20)) << "the user's own server did not start";
  const pid_t alive = Spawn(user.Command({file.string(), "serve", "0", (files / "alive").string(),
                                          (files / "alive-apprun").string()}),
                            tmp, files / "alive.out");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(files / "alive"); }, 20)) << "the live run's server did not start";
  const std::string alive_appdir = Value(ReadFile(files / "alive.out"), "APPDIR");

  const pid_t first = Spawn(user.Command({file.string(), "serve", "0", (files / "first").string(),
                                          (files / "first-apprun").string()}),
                            tmp, files / "first.out");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(files / "first"); }, 20)) << "the first run's server did not start";
  const pid_t first_server = pid_of(files / "first");
  const std::string port = ReadFile(files / "first").substr(ReadFile(files / "first").find(' ') + 1);
  const std::string appdir = Value(ReadFile(files / "first.out"), "APPDIR");
  ASSERT_TRUE(mounted(appdir)) << appdir;
  // FUSE's helper that would unmount it once the runtime is gone.
  pid_t helper = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = ReadFile(e.path() / "stat");
    if (stat.find("(fusermount3) ") != std::string::npos &&
        stat.substr(stat.rfind(')') + 4).rfind(std::to_string(first) + " ", 0) == 0) {
      helper = std::stoi(e.path().filename());
    }
  }

  // The runtime and then the program killed outright, as the OOM killer or a crash would.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  ::kill(pid_of(files / "first-apprun"), SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return helper == 0 || Ended(helper); }, 10)) << "FUSE's helper still runs";
  EXPECT_TRUE(mounted(appdir)) << "the dead mount went by itself";
  EXPECT_FALSE(Ended(first_server)) << "the first run's server did not outlive its program";

  const pid_t second = Spawn(user.Command({file.string(), "serve", port, (files / "second").string(),
                                           (files / "second-apprun").string()}),
                             tmp, files / "second.out");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(files / "second"); }, 20))
      << "the next run's server did not take port " << port;
  EXPECT_TRUE(Ended(first_server)) << "the first run's server still runs";
  EXPECT_FALSE(mounted(appdir)) << "the dead mount " << appdir << " is still there";
  EXPECT_FALSE(fs::exists(appdir)) << appdir << " is left behind";
  EXPECT_FALSE(Ended(pid_of(files / "alive"))) << "the live run's server was ended";
  EXPECT_TRUE(mounted(alive_appdir)) << "the live run's mount was removed";

  ::kill(alive, SIGTERM);
  ASSERT_EQ(::waitpid(alive, nullptr, 0), alive);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(files / "second-apprun"); }, 20));
  ::kill(second, SIGTERM);
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 20)) << "the next run did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_TRUE(WaitUntil([&] { return users_processes().size() == 1; }, 10));
  EXPECT_EQ(users_processes(), std::vector<std::string>{std::to_string(elsewhere) + " server\n"});
  EXPECT_EQ(user.MountInfo().find("fuse.brisel"), std::string::npos) << user.MountInfo();
  EXPECT_EQ(Leftovers(tmp), std::vector<std::string>{});
  for (pid_t group : {elsewhere, alive, first, second}) ::kill(-group, SIGKILL);
  for (pid_t p : {elsewhere, second}) ::waitpid(p, nullptr, 0);
  ::kill(first_server, SIGKILL);
}

// TMPDIR may name the temporary folder with a trailing slash, through a link, or with blanks (which
// the mount table writes as "\040"). Whichever way, for a user without root a run killed outright
// (its runtime, then its program) leaves its dead mount and the server the program started, and the
// next start ends that server, so that its own takes the port, and removes the mount and its folder;
// with only the new run's program killed, the runtime ends that run's server itself.
TEST_F(Runtime, AKilledRunIsCleanedUpWhateverWayTmpdirNamesTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a session of another user needs root";
  // A user of its own: another test counts all of its user's processes.
  ts::PlainUserSession user("brisel-plain-tmpdir");
  ASSERT_TRUE(user.ready()) << user.error();
  fs::path file = ServeImage();
  fs::permissions(*root_, fs::perms(0755));
  fs::path files = Scratch("tmpdir-files");
  fs::permissions(files, fs::perms(0777));
  struct Case {
    const char* name;
    fs::path folder;     // the temporary folder itself
    std::string tmpdir;  // what TMPDIR says of it
  };
  const fs::path slash = Scratch("tmpdir-slash"), linked = Scratch("tmpdir-linked"), blank = Scratch("tmpdir with blanks");
  fs::remove(*root_ / "tmpdir-link");
  fs::create_symlink(linked, *root_ / "tmpdir-link");
  const Case cases[] = {
      {"a trailing slash", slash, slash.string() + "/"},
      {"a link", linked, (*root_ / "tmpdir-link").string()},
      {"blanks", blank, blank.string()},
  };
  auto pid_of = [](const fs::path& f) { return static_cast<pid_t>(std::atoi(ReadFile(f).c_str())); };
  // Never 0 or less: that would reach this process's group, or every process.
  auto kill_pid = [](pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(c.folder.c_str(), user.uid(), user.gid()), 0);
    fs::permissions(c.folder, fs::perms(0700));
    // As the mount table writes a path.
    auto mounted = [&](const std::string& dir) {
      std::string escaped;
      for (char ch : fs::weakly_canonical(dir).string()) escaped += ch == ' ' ? std::string("\\040") : std::string(1, ch);
      return user.MountInfo().find(" " + escaped + " ") != std::string::npos;
    };
    auto start = [&](const std::string& run, const std::string& port) {
      for (const std::string& f : {run, run + "-apprun"}) fs::remove(files / f);
      return Spawn(user.Command({file.string(), "serve", port, (files / run).string(), (files / (run + "-apprun")).string()}),
                   c.tmpdir, files / (run + ".out"));
    };

    const pid_t first = start("first", "0");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(files / "first"); }, 20)) << "the first run's server did not start";
    const pid_t first_server = pid_of(files / "first");
    const std::string port = ReadFile(files / "first").substr(ReadFile(files / "first").find(' ') + 1);
    const std::string appdir = Value(ReadFile(files / "first.out"), "APPDIR");
    ASSERT_TRUE(mounted(appdir)) << appdir;
    ASSERT_TRUE(WaitUntil([&] { return pid_of(files / "first-apprun") > 0; }, 20));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);
    kill_pid(pid_of(files / "first-apprun"));
    ASSERT_FALSE(Ended(first_server)) << "the first run's server did not outlive its program";

    const pid_t second = start("second", port);
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(files / "second"); }, 20))
        << "the next run's server did not take port " << port;
    EXPECT_TRUE(Ended(first_server)) << "the first run's server still runs";
    EXPECT_FALSE(mounted(appdir)) << "the dead mount " << appdir << " is still there";
    EXPECT_FALSE(fs::exists(appdir)) << appdir << " is left behind";

    // Only the program killed: the runtime ends what it left before it unmounts.
    ASSERT_TRUE(WaitUntil([&] { return pid_of(files / "second-apprun") > 0; }, 20));
    const pid_t second_server = pid_of(files / "second");
    const std::string second_appdir = Value(ReadFile(files / "second.out"), "APPDIR");
    kill_pid(pid_of(files / "second-apprun"));
    int status = 0;
    EXPECT_TRUE(WaitUntil([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 20)) << "the next run did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
    EXPECT_TRUE(Ended(second_server)) << "the runtime left its program's server running";
    EXPECT_FALSE(mounted(second_appdir)) << second_appdir;
    EXPECT_EQ(Leftovers(c.folder), std::vector<std::string>{});
    for (pid_t group : {first, second}) ::kill(-group, SIGKILL);
    for (pid_t server : {first_server, second_server}) kill_pid(server);
    ::waitpid(second, nullptr, 0);
  }
}

}  // namespace
