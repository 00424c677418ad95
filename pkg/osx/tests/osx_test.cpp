/*
 * Runs the path, file, lock and folder helpers against the real file system and compares error
 * texts, modes, owners, links and leftovers with exact expectations. The fixture gives each of its
 * tests a new folder under /tmp and deletes it afterwards, so those tests share no files. The
 * umask and HOME belong to the whole process: both are changed for a moment here and put back. The
 * lock tests work inside one process because flock locks belong to an open file, so two opens of
 * one path compete. Tests that give files to another user skip themselves unless run as root.
 */
#include "pkg/osx/osx.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brisel::osx {
namespace {

namespace fs = std::filesystem;

// The umask can only be read by setting it, so this sets 0 and puts the old value back at once. A
// file another thread creates between the two calls would get its mode unmasked.
mode_t processUmaskForTest() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/osx_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Follows links, so for a link this is the mode of the file it leads to. The mask drops the file
  // type and keeps the permission, setuid, setgid and sticky bits.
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
  // The cause must still be found after Wrap has put "load" around it, while an error without an
  // errno is never taken for a missing file.
  EXPECT_TRUE(IsNotExist(errors::Wrap(NewPathError("open", "/x", ENOENT), "load")));
  EXPECT_FALSE(IsNotExist(errors::Plain("x")));
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(Join("/home/u", ".quorix", "settings.yaml"), "/home/u/.quorix/settings.yaml");
  // A slash at the end of one part and at the start of the next become one. An empty part, as in
  // the next check, adds no leading slash, so the result stays relative.
  EXPECT_EQ(Join("/home/u/", "/x"), "/home/u/x");
  EXPECT_EQ(Join("", ".cursor/mcp.json"), ".cursor/mcp.json");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Base("/a/b/c"), "c");
}

TEST(HomeDir, FromEnvironment) {
  const char* old = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*HomeDir(), "/home/someone");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as undefined, the same as an unset one below; otherwise paths built from
  // it would lose their base.
  EXPECT_EQ(HomeDir().err()->Text(), "$HOME is not defined");
  ::unsetenv("HOME");
  EXPECT_EQ(HomeDir().err()->Text(), "$HOME is not defined");
  // If HOME was unset at the start, the unsetenv above has already restored that state.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(TempDir, ReadFileErrors) {
  // The first word names the step that failed: a missing file fails at "open", a folder only at
  // "read".
  EXPECT_EQ(ReadFile(dir_ + "/missing").err()->Text(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(ReadFile(dir_).err()->Text(), "read " + dir_ + ": is a directory");
  ASSERT_EQ(WriteFileAtomic(dir_ + "/f", "hello", 0600), nullptr);
  EXPECT_EQ(*ReadFile(dir_ + "/f"), "hello");
}

// Nothing at a read path may hang the reader, feed it without end or make it hold a huge file.
TEST_F(TempDir, ReadFileTakesOnlyRegularFilesOfBoundedSize) {
  // No process has this FIFO open for writing, so a plain blocking open for reading would wait for
  // one without end.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoLink = dir_ + "/fifo-link";
  ASSERT_EQ(::symlink(fifo.c_str(), fifoLink.c_str()), 0);
  const std::string zero = dir_ + "/zero";
  // A source that never reaches an end. Linking to the system's node needs no root rights, unlike
  // making one.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // Sparse: 100 MB that take no room on disk.
  const std::string huge = dir_ + "/huge";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 100 << 20 is 104857600 bytes, well over the 64 MiB (67108864 bytes) named in the expected
    // error.
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }
  const std::string atLimit = dir_ + "/at-limit";
  {
    int fd = ::open(atLimit.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Exactly the limit, which must still be accepted: the bound is inclusive.
    ASSERT_EQ(::ftruncate(fd, kMaxReadSize), 0);
    ::close(fd);
  }
  const struct {
    std::string path, want;
  } refused[] = {
      {fifo, "not a regular file: " + fifo},
      {fifoLink, "not a regular file: " + fifoLink},
      {zero, "not a regular file: " + zero},
      {huge, "read " + huge + ": file too large (over 64 MiB)"},
  };
  for (const auto& c : refused) {
    // steady_clock is used because a change of the system time cannot make the measured span
    // wrong.
    const auto start = std::chrono::steady_clock::now();
    auto got = ReadFile(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
    // Has to be an ASSERT: the next line uses the error, which is there only when the read failed.
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.err()->Text(), c.want);
  }
  auto whole = ReadFile(atLimit);
  ASSERT_TRUE(whole.ok()) << errors::Text(whole.err());
  EXPECT_EQ(whole->size(), static_cast<std::size_t>(kMaxReadSize));
}

TEST_F(TempDir, AtomicWriteModes) {
  std::string f = dir_ + "/new.yaml";
  ASSERT_EQ(WriteFileAtomic(f, "a", 0600), nullptr);
  EXPECT_EQ(modeOf(f), 0600u);
  // 0640 differs from the 0600 passed to the next write, so a mode that was kept can be told from
  // one that was applied anew.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(WriteFileAtomic(f, "bb", 0600), nullptr);
  EXPECT_EQ(modeOf(f), 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(*ReadFile(f), "bb");
  // no temporary file is left behind
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  // Only new.yaml may remain after two writes; a leftover temporary file would make the count 2 or
  // more.
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, AtomicWriteFollowsALink) {
  std::string target = dir_ + "/real.json";
  std::string link = dir_ + "/link.json";
  ASSERT_EQ(WriteFileAtomic(target, "{}", 0644), nullptr);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(WriteFileAtomic(link, "{\"a\":1}", 0644), nullptr);
  // A write that renamed its new file over the link's own path would turn the link into a regular
  // file and leave real.json at "{}".
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*ReadFile(target), "{\"a\":1}");
}

TEST_F(TempDir, AtomicWriteCreatesADanglingLinksTarget) {
  fs::create_directory(dir_ + "/dotfiles");
  // The cases run in order and build on each other: chain.json points to abs.json, the link the
  // first case makes. By then dotfiles/abs.json exists, so the third case replaces it, and the
  // link's name in the content shows which write landed last.
  const struct {
    std::string link, target;  // the target as the link holds it
    std::string file;          // where the content must land
  } cases[] = {
      {dir_ + "/abs.json", dir_ + "/dotfiles/abs.json", dir_ + "/dotfiles/abs.json"},
      {dir_ + "/rel.json", "dotfiles/rel.json", dir_ + "/dotfiles/rel.json"},
      {dir_ + "/chain.json", "abs.json", dir_ + "/dotfiles/abs.json"},  // a link to the first link
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0) << c.link;
    ASSERT_EQ(WriteFileAtomic(c.link, "{\"via\":\"" + Base(c.link) + "\"}", 0644), nullptr) << c.link;
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
    EXPECT_EQ(*ReadFile(c.file), "{\"via\":\"" + Base(c.link) + "\"}") << c.link;
    // A file that is new gets the requested mode less the umask: with a umask of 022 that is 0644,
    // with 077 it is 0600.
    EXPECT_EQ(modeOf(c.file), 0644u & ~processUmaskForTest()) << c.link;
  }
  const std::string nowhere = dir_ + "/nowhere.json";
  // A relative target counts from the link's folder, not from the working directory, so the error
  // must show it below dir_. The missing folders are not created and the link stays.
  ASSERT_EQ(::symlink("missing/dir/x.json", nowhere.c_str()), 0);
  auto err = WriteFileAtomic(nowhere, "{}", 0644);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "link " + nowhere + " points to " + dir_ + "/missing/dir/x.json, whose folder does not exist");
  EXPECT_TRUE(fs::is_symlink(nowhere));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// A FIFO, a device node, or a link to either: refused, and the node stays what it was.
TEST_F(TempDir, AtomicWriteRefusesWhatIsNotAFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> nodes = {fifo};
  // The same device as /dev/null, but a node of the test's own: a faulty write replaces only this one.
  // Only root may make one; elsewhere the FIFO cases run alone.
  const std::string null = dir_ + "/null";
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) nodes.push_back(null);
  std::vector<std::pair<std::string, std::string>> cases;  // written path, node
  // Each node is tried by its own path and through a link, so there are two cases with the FIFO
  // alone and four with the device.
  for (const auto& node : nodes) {
    cases.emplace_back(node, node);
    const std::string link = node + "-link";
    ASSERT_EQ(::symlink(node.c_str(), link.c_str()), 0);
    cases.emplace_back(link, node);
  }
  for (const auto& [path, node] : cases) {
    struct stat before {};
    ASSERT_EQ(::stat(node.c_str(), &before), 0);
    auto err = WriteFileAtomic(path, "{}", 0644);
    ASSERT_NE(err, nullptr) << path;
    // The error names the path the caller passed, which for a link is the link and not the node
    // behind it.
    EXPECT_EQ(err->Text(), "not a regular file: " + path);
    struct stat after {};
    // lstat, so that a link put in the node's place would be seen as a link. The same inode shows
    // the node was not replaced, st_mode also carries its type, and st_rdev its device numbers.
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << node;
    EXPECT_EQ(after.st_mode, before.st_mode) << node;
    EXPECT_EQ(after.st_rdev, before.st_rdev) << node;
  }
}

TEST_F(TempDir, AtomicWriteKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string f = dir_ + "/theirs.json";
  ASSERT_EQ(WriteFileAtomic(f, "{}", 0644), nullptr);
  // A replacement file made by root would belong to root, so the write has to carry both ids over.
  // The numbers need no account behind them.
  ASSERT_EQ(::chown(f.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  // Asks for 0600 while the file has 0640, so owner, group and mode must all come from the old
  // file.
  ASSERT_EQ(WriteFileAtomic(f, "{\"a\":1}", 0600), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*ReadFile(f), "{\"a\":1}");
}

TEST_F(TempDir, AtomicWriteFailures) {
  // Both errors name the path that was asked for, not that of a temporary file, and a missing
  // parent folder is not created.
  EXPECT_EQ(WriteFileAtomic(dir_ + "/nodir/f", "x", 0600)->Text(),
            "open " + dir_ + "/nodir/f: no such file or directory");
  fs::create_directory(dir_ + "/isdir");
  EXPECT_EQ(WriteFileAtomic(dir_ + "/isdir", "x", 0600)->Text(), "open " + dir_ + "/isdir: is a directory");
}

TEST_F(TempDir, MkdirAll) {
  std::string d = dir_ + "/a/b/c";
  ASSERT_EQ(MkdirAll(d, 0700), nullptr);
  EXPECT_EQ(modeOf(d), 0700u);
  // Folders made on the way get the same mode as the last one.
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  ASSERT_EQ(MkdirAll(d, 0755), nullptr) << "existing folders are fine";
  // The second call asked for 0755; a folder that exists keeps its 0700.
  EXPECT_EQ(modeOf(d), 0700u);
  ASSERT_EQ(WriteFileAtomic(dir_ + "/file", "x", 0600), nullptr);
  EXPECT_EQ(MkdirAll(dir_ + "/file", 0700)->Text(), "mkdir " + dir_ + "/file: not a directory");
  // The error names the part that is in the way, /file, and not the full path that was asked for.
  EXPECT_EQ(MkdirAll(dir_ + "/file/sub", 0700)->Text(), "mkdir " + dir_ + "/file: not a directory");
}

// Whether a newcomer could take the lock on `path` right now (it lets go at once).
bool lockIsFree(const std::string& path) {
  // A new open is essential: flock locks belong to the open file description, so this one competes
  // with a FileLock even within this process. Closing it gives up a lock it may have taken.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(TempDir, FileLockIsHeldFromLockUntilItGoes) {
  const std::string path = dir_ + "/x.lock";
  {
    // The inner block sets the lifetime: when it ends, the FileLock is destroyed, and that alone
    // must free the lock, as there is no unlock call.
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
  // Held in an optional so that reset() can destroy it, and so release the lock, at a chosen point
  // in the middle of the test.
  std::optional<FileLock> holder(std::move(*opened));
  ASSERT_EQ(holder->Lock(), nullptr);

  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(mu);
    events.emplace_back(what);
  };
  std::thread waiter([&] {
    // The waiter opens the file itself; sharing the holder's open file would give it the lock at
    // once.
    auto other = FileLock::Open(path, 0600);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->Lock(), nullptr);
    note("waiter locked");
  });
  // Gives a wrongly granted lock time to show; the order checked below does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Noted before the release. The other way round, the waiter could get the lock and write its
  // note first, and the test would fail now and then.
  note("holder lets go");
  holder.reset();
  // After the join no other thread touches events, so it is read without the mutex.
  waiter.join();
  EXPECT_EQ(events, (std::vector<std::string>{"holder lets go", "waiter locked"}));
}

// A holder that never lets go (a stopped process) makes a bounded wait fail, naming the lock file.
TEST_F(TempDir, FileLockWaitIsBounded) {
  const std::string path = dir_ + "/x.lock";
  auto holder = FileLock::Open(path, 0600);
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder->Lock(), nullptr);
  auto waiter = FileLock::Open(path, 0600);
  ASSERT_TRUE(waiter.ok());
  // The holder stays alive to the end of the test, so the full 1000 ms have to pass; the message
  // gives them as "1s".
  error err = waiter->LockWithin(std::chrono::milliseconds(1000));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), path + " is held by another process for over 1s (a stopped process?); try again once it has ended or gone on");
}

// The file an update read is the file it replaces: a link re-pointed in between changes nothing, and a
// file swapped, removed or made in between is not overwritten.
TEST_F(TempDir, ReplaceReadWritesOnlyTheFileThatWasRead) {
  const std::string a = dir_ + "/a.json", b = dir_ + "/b.json", link = dir_ + "/link.json";
  const struct {
    const char* name;
    bool aExists;
    std::function<void()> meanwhile;
    bool written;  // into a
  } cases[] = {
      {"nothing in between", true, [] {}, true},
      {"the link re-pointed", true,
       [&] {
         ::unlink(link.c_str());
         ASSERT_EQ(::symlink(b.c_str(), link.c_str()), 0);
       },
       true},
      {"the file swapped", true,
       [&] {
         ASSERT_EQ(WriteFileAtomic(dir_ + "/swap", "swapped", 0644), nullptr);
         ASSERT_EQ(::rename((dir_ + "/swap").c_str(), a.c_str()), 0);
       },
       false},
      {"the file removed", true, [&] { ::unlink(a.c_str()); }, false},
      {"a file made where there was none", false, [&] { ASSERT_EQ(WriteFileAtomic(a, "made", 0644), nullptr); }, false},
  };
  for (const auto& c : cases) {
    // Names the case in every failure of this round. Then a and the link are removed, since
    // symlink fails on a path that exists; in the first round there is nothing to remove, which is
    // fine.
    SCOPED_TRACE(c.name);
    ::unlink(a.c_str());
    ::unlink(link.c_str());
    if (c.aExists) {
      ASSERT_EQ(WriteFileAtomic(a, "A", 0644), nullptr);
    }
    ASSERT_EQ(WriteFileAtomic(b, "B", 0644), nullptr);
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    auto read = ReadForUpdate(link);
    ASSERT_TRUE(read.ok()) << errors::Text(read.err());
    EXPECT_EQ(read->path, a);
    // nullopt means there was no file, which an empty string could not tell from an empty file.
    EXPECT_EQ(read->data, c.aExists ? std::optional<std::string>("A") : std::nullopt);
    c.meanwhile();
    // Taken after the interference, since this is the state a refused update must leave:
    // "swapped", "made", or nothing for the removed file, which must not come back.
    const std::string now = ReadFile(a).ok() ? *ReadFile(a) : "";
    error err = ReplaceRead(*read, "new", 0644);
    if (c.written) {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
      EXPECT_EQ(*ReadFile(a), "new");
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(IsChanged(err));
      // The error names the link the caller gave, although read->path is the resolved file.
      EXPECT_EQ(err->Text(), link + " changed while it was being updated; nothing written");
      EXPECT_EQ(ReadFile(a).ok() ? *ReadFile(a) : "", now);
    }
    EXPECT_EQ(*ReadFile(b), "B") << "never the other file";
    int temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) temporaries += e.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(temporaries, 0);
  }
}

// The agent's folder and files are used only when no other user can have written them; a link is
// judged by the folder it leads to.
TEST_F(TempDir, PrivateFolderAndFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string d = dir_ + "/q";
  const std::string f = d + "/settings.yaml";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;  // empty: trusted and read
  };
  // Only write access and ownership decide: a 0755 folder with a 0644 file passes. Group write is
  // refused on the folder (0770) but accepted on a file inside a 0700 folder, while write access
  // for others (0646) is refused on the file as well.
  const Case cases[] = {
      {"0700", [&] { ::chmod(d.c_str(), 0700); }, ""},
      {"0755 with a 0644 file", [&] { ::chmod(d.c_str(), 0755); ::chmod(f.c_str(), 0644); }, ""},
      {"a group-writable file", [&] { ::chmod(f.c_str(), 0660); }, ""},
      {"0777", [&] { ::chmod(d.c_str(), 0777); },
       d + " is writable by other users, so nothing in it is used; run: chmod 700 " + d},
      {"0770", [&] { ::chmod(d.c_str(), 0770); },
       d + " is writable by other users, so nothing in it is used; run: chmod 700 " + d},
      {"another user's folder", [&] { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
       d + " belongs to another user (uid 65534), so nothing in it is used; move it away (mv " + d + " " + d +
           ".untrusted) and run the command again"},
      {"another user's file", [&] { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       f + " belongs to another user (uid 65534), so it is not read; remove it: rm " + f},
      {"a file writable by others", [&] { ::chmod(f.c_str(), 0646); },
       f + " is writable by other users, so it is not read; run: chmod 600 " + f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a new folder, so the owner and mode set by the case before do not
    // carry over.
    fs::remove_all(d);
    ASSERT_EQ(EnsurePrivateDir(d), nullptr);
    EXPECT_EQ(modeOf(d), 0700u & ~processUmaskForTest());
    ASSERT_EQ(WriteFileAtomic(f, "x", 0600), nullptr);
    c.setup();
    auto got = ReadPrivateFile(f);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << errors::Text(got.err());
      EXPECT_EQ(*got, "x");
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Callers can tell a refusal from an ordinary failure; a missing folder, checked after the
    // loop, counts as not existing instead.
    EXPECT_TRUE(IsUntrusted(got.err()));
    EXPECT_EQ(got.err()->Text(), c.want);
  }
  EXPECT_TRUE(IsNotExist(ReadPrivateFile(dir_ + "/none/x").err()));

  // A link into another user's sticky folder, as /tmp is.
  const std::string sticky = dir_ + "/tmp";
  const std::string theirs = sticky + "/theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
  const std::string link = dir_ + "/.quorix";
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  // The link lies in a folder of our own, yet the target's owner decides. The text names both,
  // while the advice moves only the link.
  error err = EnsurePrivateDir(link);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), link + " (a link to " + theirs + ") belongs to another user (uid 65534), so nothing in it is used; "
                         "move it away (mv " + link + " " + link + ".untrusted) and run the command again");
  // There is no credentials file in that folder, so this shows that the folder is judged first:
  // the answer is untrusted, not missing.
  EXPECT_TRUE(IsUntrusted(ReadPrivateFile(link + "/credentials").err()));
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
    // Open creates a missing lock file but not its folder, and errors carry the path and the
    // system's reason.
    auto lock = FileLock::Open(c.path, 0600);
    ASSERT_FALSE(lock.ok()) << c.path;
    EXPECT_EQ(errors::Text(lock.err()), c.want);
  }
}

TEST_F(TempDir, RemoveIfExists) {
  // A file that is already gone counts as success, so removing twice is harmless.
  EXPECT_EQ(RemoveIfExists(dir_ + "/none"), nullptr);
  ASSERT_EQ(WriteFileAtomic(dir_ + "/f", "x", 0600), nullptr);
  EXPECT_EQ(RemoveIfExists(dir_ + "/f"), nullptr);
  EXPECT_FALSE(Exists(dir_ + "/f"));
}

}  // namespace
}  // namespace brisel::osx
