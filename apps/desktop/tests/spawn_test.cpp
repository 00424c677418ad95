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
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace brisel::shell {
namespace {

namespace fs = std::filesystem;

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
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(e.path() / "stat");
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
  ASSERT_GE(leaked, 3);
  fs::path out = dir / "fds";
  ASSERT_EQ(SpawnDetached({"sh", "-c", "ls /proc/$$/fd > " + out.string() + ".tmp && mv " + out.string() + ".tmp " +
                                           out.string()}),
            "");
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(leaked);
  ASSERT_TRUE(fs::exists(out));
  std::istringstream fds(ReadAll(out));
  std::vector<int> open_fds;
  for (int fd = 0; fds >> fd;) open_fds.push_back(fd);
  // The shell may hold one descriptor of its own (its script or a directory being listed).
  for (int fd : open_fds) EXPECT_TRUE(fd <= 2 || fd >= 10) << "inherited descriptor " << fd;
  EXPECT_EQ(std::count(open_fds.begin(), open_fds.end(), leaked), 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Zombies(), 0);
  fs::remove_all(dir);
}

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
  fs::create_symlink(image, tmp / "link.AppImage");
  const std::string own_dir = fs::path(StartupExecutable()).parent_path().string();
  struct Case {
    const char* name;
    std::optional<std::string> appimage, appdir;
    bool ours;
  };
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

}  // namespace
}  // namespace brisel::shell
