// The start of a self-mounting image file: this program, with the squashfs image of the program's
// folder (AppRun at its root) appended to it. Started plainly, it mounts that image read-only with
// FUSE at a private temporary folder, runs AppRun there with its own arguments, passes AppRun's exit
// status on and unmounts when AppRun has ended. Its own options:
//   --appimage-extract           unpack the image into ./squashfs-root
//   --appimage-extract-and-run   unpack into a private temporary folder and run from there (no FUSE)
//   --appimage-offset            print where the image starts in this file
//   --appimage-version           print the version of the program it carries

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <squashfuse/ll.h>
#include <squashfuse/squashfuse.h>
}

#include "apps/desktop/appimage/image_offset.hpp"

#ifndef BRISEL_APPIMAGE_VERSION
#error "BRISEL_APPIMAGE_VERSION must name the version of the program that the image carries"
#endif

extern char** environ;

namespace {

using brisel::appimage::ImageOffset;
using brisel::appimage::kElfHeaderSize;

void Fail(const std::string& what) { std::fprintf(stderr, "%s\n", what.c_str()); }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string SelfPath() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// This program's own file, opened through the kernel's link rather than by name: the name may
// meanwhile hold another file (an update renamed over it), or none (a file run from memory).
constexpr const char* kSelf = "/proc/self/exe";

// Where the image starts in `path`, or 0 when the file holds none.
std::uint64_t FindImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<unsigned char, kElfHeaderSize> header{};
  struct stat st{};
  bool read_ok = ::fstat(fd, &st) == 0 && ::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
  std::uint64_t offset = 0;
  if (read_ok) {
    auto found = ImageOffset(header, static_cast<std::uint64_t>(st.st_size));
    // The image must be there too: a squashfs superblock begins with "hsqs".
    char magic[4] = {};
    if (found && ::pread(fd, magic, sizeof magic, static_cast<off_t>(*found)) == 4 && std::memcmp(magic, "hsqs", 4) == 0) {
      offset = *found;
    }
  }
  ::close(fd);
  return offset;
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// Extraction. Every name comes from the image and is checked before use; folders are opened one
// level at a time without following links, so an entry can never write outside the destination.
class Extractor {
 public:
  Extractor(const std::string& image, std::uint64_t offset) {
    fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || sqfs_init(&fs_, fd_, static_cast<std::size_t>(offset)) != SQFS_OK) {
      error_ = "cannot read the image in " + image;
      return;
    }
    ready_ = true;
  }
  ~Extractor() {
    if (ready_) sqfs_destroy(&fs_);
    if (fd_ >= 0) ::close(fd_);
  }
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Unpacks everything into the existing folder `dest`; false with error() on the first failure.
  bool Into(const std::string& dest) {
    if (!ready_) return false;
    int root = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return Failed(Errno("cannot open " + dest));
    sqfs_traverse trv;
    if (sqfs_traverse_open(&trv, &fs_, sqfs_inode_root(&fs_)) != SQFS_OK) {
      ::close(root);
      return Failed("cannot read the image's root folder");
    }
    struct Open {
      int fd;
      mode_t mode;
    };
    std::vector<Open> dirs{{root, 0}};
    bool ok = true;
    sqfs_err err = SQFS_OK;
    while (ok && sqfs_traverse_next(&trv, &err)) {
      if (trv.dir_end) {
        if (dirs.size() > 1) {
          // Its mode last, so that a read-only folder could still be filled.
          ::fchmod(dirs.back().fd, dirs.back().mode);
          ::close(dirs.back().fd);
          dirs.pop_back();
        }
        continue;
      }
      ok = Entry(trv, dirs.back().fd, [&](int fd, mode_t mode) { dirs.push_back({fd, mode}); });
    }
    if (ok && err != SQFS_OK) ok = Failed("the image is damaged");
    sqfs_traverse_close(&trv);
    for (auto& d : dirs) ::close(d.fd);
    return ok;
  }

  const std::string& error() const { return error_; }

 private:
  template <typename Push>
  bool Entry(sqfs_traverse& trv, int parent, Push push) {
    const std::string path = trv.path;
    // The entry's own name, as stored: one that is empty, a dot or two, or holds a slash or a NUL
    // would lead out of its folder.
    const std::string name(sqfs_dentry_name(&trv.entry), sqfs_dentry_name_size(&trv.entry));
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
      return Failed("the image holds a bad name: " + path);
    }
    sqfs_inode inode;
    if (sqfs_inode_get(&fs_, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) return Failed("cannot read " + path);
    const mode_t perms = inode.base.mode & 0777;  // never set-id bits from an image
    if (S_ISDIR(inode.base.mode)) {
      struct stat st{};
      if (::mkdirat(parent, name.c_str(), 0700) != 0 &&
          !(errno == EEXIST && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
        return Failed(Errno("cannot make the folder " + path));
      }
      int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Failed(Errno("cannot open the folder " + path));
      ::fchmod(fd, 0700);
      push(fd, perms);
      return true;
    }
    if (S_ISLNK(inode.base.mode)) {
      std::size_t size = 0;
      if (sqfs_readlink(&fs_, &inode, nullptr, &size) != SQFS_OK) return Failed("cannot read the link " + path);
      std::string target(size + 1, '\0');
      if (sqfs_readlink(&fs_, &inode, target.data(), &size) != SQFS_OK) return Failed("cannot read the link " + path);
      target.resize(std::strlen(target.c_str()));
      Remove(parent, name);
      if (::symlinkat(target.c_str(), parent, name.c_str()) != 0) return Failed(Errno("cannot make the link " + path));
      return true;
    }
    if (!S_ISREG(inode.base.mode)) return true;  // devices, pipes and sockets have no place here
    Remove(parent, name);
    int out = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return Failed(Errno("cannot write " + path));
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (sqfs_off_t at = 0; ok && static_cast<std::uint64_t>(at) < inode.xtra.reg.file_size;) {
      sqfs_off_t n = static_cast<sqfs_off_t>(buf.size());
      if (sqfs_read_range(&fs_, &inode, at, &n, buf.data()) != SQFS_OK || n <= 0) {
        ok = Failed("cannot read " + path + " from the image");
        break;
      }
      for (sqfs_off_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = Failed(Errno("cannot write " + path));
          break;
        }
        done += w;
      }
      at += n;
    }
    if (ok && ::fchmod(out, perms) != 0) ok = Failed(Errno("cannot set the mode of " + path));
    if (::close(out) != 0 && ok) ok = Failed(Errno("cannot write " + path));
    return ok;
  }

  // What an earlier extraction left under `name`, unless it is a folder.
  static void Remove(int parent, const std::string& name) { ::unlinkat(parent, name.c_str(), 0); }

  bool Failed(const std::string& what) {
    error_ = what;
    return false;
  }

  int fd_ = -1;
  sqfs fs_{};
  bool ready_ = false;
  std::string error_;
};

// The child's pid while AppRun runs, for the signal handler.
std::atomic<pid_t> g_child{0};

void Forward(int sig) {
  pid_t child = g_child.load();
  if (child > 0) ::kill(child, sig);
}

// Termination signals are held from start-up until AppRun runs: one that came while the image was
// being mounted or unpacked would otherwise end the runtime with the mount (or folder) left behind.
sigset_t g_unheld;

void HoldTermination() {
  sigset_t term;
  sigemptyset(&term);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&term, sig);
  pthread_sigmask(SIG_BLOCK, &term, &g_unheld);
}

void ReleaseTermination() { pthread_sigmask(SIG_SETMASK, &g_unheld, nullptr); }

// What AppRun and the program learn of where they run: this file and the folder of the image.
void SetLocation(const std::string& self, const std::string& appdir) {
  ::setenv("APPIMAGE", self.c_str(), 1);
  ::setenv("APPDIR", appdir.c_str(), 1);
}

// Runs <appdir>/AppRun with the given arguments and waits; its exit status, or 128 + the signal.
int RunAppRun(const std::string& appdir, int argc, char** argv) {
  std::string apprun = appdir + "/AppRun";
  std::vector<char*> args;
  args.push_back(apprun.data());
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  // Termination asked of the runtime is asked of the program, which then ends in its own way.
  // The signals have been held since start-up (see HoldTermination) and are let through only once
  // the child's pid is known, so one that comes early is forwarded rather than lost.
  struct sigaction sa{};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, apprun.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ReleaseTermination();
    errno = rc;
    Fail(Errno("cannot start " + apprun));
    return 127;
  }
  g_child.store(pid);
  ReleaseTermination();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_child.store(0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Removes a whole tree, read-only folders too: every folder is made writable before anything in
// it goes.
void RemoveTree(const std::string& dir) {
  ::nftw(dir.c_str(), [](const char* p, const struct stat*, int type, struct FTW*) {
    if (type == FTW_D) ::chmod(p, 0700);
    return 0;
  }, 16, FTW_PHYS);
  ::nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) {
    ::remove(p);
    return 0;
  }, 16, FTW_DEPTH | FTW_PHYS);
}

int Extract(std::uint64_t offset) {
  const std::string dest = "squashfs-root";
  struct stat st{};
  if (::mkdir(dest.c_str(), 0755) != 0 && !(errno == EEXIST && ::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    Fail(Errno("cannot make ./" + dest));
    return 1;
  }
  Extractor x(kSelf, offset);
  if (!x.Into(dest)) {
    Fail(x.error());
    return 1;
  }
  return 0;
}

int ExtractAndRun(const std::string& self, std::uint64_t offset, int argc, char** argv) {
  std::string dir = TempRoot() + "/.brisel-run-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    Fail(Errno("cannot make a folder in " + TempRoot()));
    return 1;
  }
  int status = 1;
  Extractor x(kSelf, offset);
  if (x.Into(dir)) {
    SetLocation(self, dir);
    status = RunAppRun(dir, argc, argv);
  } else {
    Fail(x.error());
  }
  RemoveTree(dir);
  return status;
}

// Mounting. The kernel answers the program's reads through this process: a thread serves the FUSE
// session while the main thread waits for AppRun.
int MountAndRun(const std::string& self, std::uint64_t offset, int argc, char** argv) {
  std::string mountpoint = TempRoot() + "/.mount_brisel-XXXXXX";
  if (::mkdtemp(mountpoint.data()) == nullptr) {
    Fail(Errno("cannot make a folder in " + TempRoot()));
    return 1;
  }
  sqfs_ll* ll = sqfs_ll_open(kSelf, static_cast<std::size_t>(offset));
  if (ll == nullptr) {
    ::rmdir(mountpoint.c_str());
    Fail("cannot read the image in " + self);
    return 1;
  }
  ::fcntl(ll->fs.fd, F_SETFD, FD_CLOEXEC);

  fuse_lowlevel_ops ops{};
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;

  std::string prog = "brisel", dash_o = "-o", options = "ro,nosuid,nodev,subtype=brisel";
  std::array<char*, 3> fuse_argv = {prog.data(), dash_o.data(), options.data()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  sqfs_ll_chan ch{};
  if (sqfs_ll_mount(&ch, mountpoint.c_str(), &args, &ops, sizeof(ops), ll) != SQFS_OK) {
    sqfs_ll_destroy(ll);
    std::free(ll);
    ::rmdir(mountpoint.c_str());
    Fail("cannot mount the image with FUSE; without FUSE, start it with --appimage-extract-and-run");
    return 1;
  }
  ::fcntl(fuse_session_fd(ch.session), F_SETFD, FD_CLOEXEC);

  SetLocation(self, mountpoint);
  // The serving thread takes no signals: they are the main thread's to forward.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::atomic<bool> served{false};
  std::thread server([&] {
    fuse_session_loop(ch.session);
    served.store(true);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  int status = RunAppRun(mountpoint, argc, argv);

  // A lazy unmount: a process of the program that still holds a file keeps it until it lets go.
  fuse_session_exit(ch.session);
  fuse_session_unmount(ch.session);
  for (int i = 0; i < 40 && !served.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::rmdir(mountpoint.c_str());
  if (!served.load()) {
    // Something left behind still reads from the image: stop serving it by ending now.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  server.join();
  fuse_session_destroy(ch.session);
  sqfs_ll_destroy(ll);
  std::free(ll);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = SelfPath();
  const std::uint64_t offset = FindImage(kSelf);
  if (offset == 0) {
    Fail("no image found in " + (self.empty() ? std::string(argv[0]) : self));
    return 1;
  }
  const std::string option = argc > 1 ? argv[1] : "";
  if (option.rfind("--appimage-", 0) == 0) {
    if (option == "--appimage-offset") {
      std::printf("%llu\n", static_cast<unsigned long long>(offset));
      return 0;
    }
    if (option == "--appimage-version") {
      std::printf("%s\n", BRISEL_APPIMAGE_VERSION);
      return 0;
    }
    if (option == "--appimage-extract") return Extract(offset);
    if (option == "--appimage-extract-and-run") {
      HoldTermination();
      return ExtractAndRun(self, offset, argc - 2, argv + 2);
    }
    Fail("unknown option " + option +
         "; known: --appimage-extract, --appimage-extract-and-run, --appimage-offset, --appimage-version");
    return 2;
  }
  HoldTermination();
  return MountAndRun(self, offset, argc - 1, argv + 1);
}
