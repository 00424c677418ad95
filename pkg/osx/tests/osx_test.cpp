#include "pkg/osx/osx.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brisel::osx {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osx_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST(ErrnoText, LowerCaseTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(NewPathError("open", "/p/.quorix/credentials", ENOENT)->Text(),
            "open /p/.quorix/credentials: no such file or directory");
  EXPECT_TRUE(IsNotExist(errors::Wrap(NewPathError("open", "/x", ENOENT), "load")));
  EXPECT_FALSE(IsNotExist(errors::Plain("x")));
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(Join("/home/u", ".quorix", "settings.yaml"), "/home/u/.quorix/settings.yaml");
  EXPECT_EQ(Join("/home/u/", "/x"), "/home/u/x");
  EXPECT_EQ(Join("", ".cursor/mcp.json"), ".cursor/mcp.json");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Base("/a/b/c"), "c");
}

TEST(HomeDir, FromEnvironment) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*HomeDir(), "/home/someone");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(HomeDir().err()->Text(), "$HOME is not defined");
  ::unsetenv("HOME");
  EXPECT_EQ(HomeDir().err()->Text(), "$HOME is not defined");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(TempDir, ReadFileErrors) {
  EXPECT_EQ(ReadFile(dir_ + "/missing").err()->Text(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(ReadFile(dir_).err()->Text(), "read " + dir_ + ": is a directory");
  ASSERT_EQ(WriteFileAtomic(dir_ + "/f", "hello", 0600), nullptr);
  EXPECT_EQ(*ReadFile(dir_ + "/f"), "hello");
}

TEST_F(TempDir, AtomicWriteModes) {
  std::string f = dir_ + "/new.yaml";
  ASSERT_EQ(WriteFileAtomic(f, "a", 0600), nullptr);
  EXPECT_EQ(modeOf(f), 0600u);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(WriteFileAtomic(f, "bb", 0600), nullptr);
  EXPECT_EQ(modeOf(f), 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(*ReadFile(f), "bb");
  // no temporary file is left behind
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, AtomicWriteFollowsALink) {
  std::string target = dir_ + "/real.json";
  std::string link = dir_ + "/link.json";
  ASSERT_EQ(WriteFileAtomic(target, "{}", 0644), nullptr);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(WriteFileAtomic(link, "{\"a\":1}", 0644), nullptr);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*ReadFile(target), "{\"a\":1}");
}

TEST_F(TempDir, AtomicWriteFailures) {
  EXPECT_EQ(WriteFileAtomic(dir_ + "/nodir/f", "x", 0600)->Text(),
            "open " + dir_ + "/nodir/f: no such file or directory");
  fs::create_directory(dir_ + "/isdir");
  EXPECT_EQ(WriteFileAtomic(dir_ + "/isdir", "x", 0600)->Text(), "open " + dir_ + "/isdir: is a directory");
}

TEST_F(TempDir, MkdirAll) {
  std::string d = dir_ + "/a/b/c";
  ASSERT_EQ(MkdirAll(d, 0700), nullptr);
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  ASSERT_EQ(MkdirAll(d, 0755), nullptr) << "existing folders are fine";
  EXPECT_EQ(modeOf(d), 0700u);
  ASSERT_EQ(WriteFileAtomic(dir_ + "/file", "x", 0600), nullptr);
  EXPECT_EQ(MkdirAll(dir_ + "/file", 0700)->Text(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_EQ(MkdirAll(dir_ + "/file/sub", 0700)->Text(), "mkdir " + dir_ + "/file: not a directory");
}

// Whether a newcomer could take the lock on `path` right now (it lets go at once).
bool lockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(TempDir, FileLockIsHeldFromLockUntilItGoes) {
  const std::string path = dir_ + "/x.lock";
  {
    auto lock = FileLock::Open(path, 0600);
    ASSERT_TRUE(lock.ok()) << errors::Text(lock.err());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(lockIsFree(path)) << "opening takes no lock";
    ASSERT_EQ(lock->Lock(), nullptr);
    EXPECT_FALSE(lockIsFree(path));
  }
  EXPECT_TRUE(lockIsFree(path));
  EXPECT_TRUE(fs::exists(path)) << "the lock file stays";

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(FileLock::Open(path, 0600).ok());
  EXPECT_EQ(modeOf(path), 0640u) << "an existing lock file keeps its mode";
}

TEST_F(TempDir, FileLockWaitsForTheHolder) {
  const std::string path = dir_ + "/x.lock";
  auto opened = FileLock::Open(path, 0600);
  ASSERT_TRUE(opened.ok());
  std::optional<FileLock> holder(std::move(*opened));
  ASSERT_EQ(holder->Lock(), nullptr);

  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(mu);
    events.emplace_back(what);
  };
  std::thread waiter([&] {
    auto other = FileLock::Open(path, 0600);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->Lock(), nullptr);
    note("waiter locked");
  });
  // Gives a wrongly granted lock time to show; the order checked below does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  note("holder lets go");
  holder.reset();
  waiter.join();
  EXPECT_EQ(events, (std::vector<std::string>{"holder lets go", "waiter locked"}));
}

TEST_F(TempDir, FileLockOpenFailures) {
  fs::create_directory(dir_ + "/isdir");
  const struct {
    std::string path, want;
  } cases[] = {
      {dir_ + "/nodir/x.lock", "open " + dir_ + "/nodir/x.lock: no such file or directory"},
      {dir_ + "/isdir", "open " + dir_ + "/isdir: is a directory"},
  };
  for (const auto& c : cases) {
    auto lock = FileLock::Open(c.path, 0600);
    ASSERT_FALSE(lock.ok()) << c.path;
    EXPECT_EQ(errors::Text(lock.err()), c.want);
  }
}

TEST_F(TempDir, RemoveIfExists) {
  EXPECT_EQ(RemoveIfExists(dir_ + "/none"), nullptr);
  ASSERT_EQ(WriteFileAtomic(dir_ + "/f", "x", 0600), nullptr);
  EXPECT_EQ(RemoveIfExists(dir_ + "/f"), nullptr);
  EXPECT_FALSE(Exists(dir_ + "/f"));
}

}  // namespace
}  // namespace brisel::osx
