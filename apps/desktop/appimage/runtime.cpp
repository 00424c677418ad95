// The start of a self-mounting image file: this program, with the squashfs image of the program's
// folder (AppRun at its root) appended to it. Started plainly, it mounts that image read-only with
// FUSE at a private temporary folder, runs AppRun there with its own arguments, passes AppRun's exit
// status on and unmounts when AppRun has ended. Its own options are listed in kHelp below;
// APPIMAGE_EXTRACT_AND_RUN set in the environment makes a plain start unpack instead of mounting.
//
// It is linked statically, C library included, so that it starts on any Linux system and can at
// least say what it needs there.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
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

constexpr const char* kHelp =
    "Options of this image file (any other arguments go to the program it carries):\n"
    "  --appimage-extract           unpack the image into ./squashfs-root\n"
    "  --appimage-extract-and-run   unpack into a private temporary folder, run from there and remove\n"
    "                               it afterwards (for systems without FUSE); the same as starting\n"
    "                               with APPIMAGE_EXTRACT_AND_RUN=1 in the environment\n"
    "  --appimage-help              print this list\n"
    "  --appimage-mount             mount the image, print the mount point and keep it mounted until\n"
    "                               interrupted (Ctrl-C)\n"
    "  --appimage-offset            print where the image starts in this file\n"
    "  --appimage-version           print the version of the program it carries\n";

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

// The temporary folder, resolved: the paths of a run's folders are compared with what the kernel
// shows (a program's file, the mount table), which never holds a link, a "//" or a trailing "/".
std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    root = real;
    std::free(real);
  }
  return root;
}

// `name` in the temporary folder `root` (which is "/" itself at the most).
std::string InTemp(const std::string& root, const std::string& name) {
  return root.back() == '/' ? root + name : root + "/" + name;
}

// The folders a run works in: the image's mount point, or the folder it was unpacked into.
constexpr const char* kMountPrefix = ".mount_brisel-";
constexpr const char* kRunPrefix = ".brisel-run-";
// A folder being made. It is marked only once locked, so a sweep never takes one that another
// start is making for a stale one; a marked one that nobody holds was left empty by a kill.
constexpr const char* kNewPrefix = ".brisel-new-";

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// A run's folder, locked (flock) by its runtime for as long as that runs: a folder of this user
// that nobody holds locked belongs to a runtime that was killed, and the next start removes it.
struct RunFolder {
  std::string path;
  int lock = -1;
};

// Runtimes of earlier versions held no lock: their folders are told apart by this mode bit (of no
// other use on a private folder) and left alone, since one may still be in use.
constexpr mode_t kLockedMark = S_ISVTX;

// Makes <TempRoot>/<prefix>XXXXXX. The folder gets that name only once it is locked, so that a
// sweep of another start never mistakes a folder that is just being made for a stale one.
bool MakeRunFolder(const std::string& prefix, RunFolder* out) {
  const std::string root = TempRoot();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string made = InTemp(root, std::string(kNewPrefix) + "XXXXXX");
    if (::mkdtemp(made.data()) == nullptr) break;
    int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0700 | kLockedMark) != 0) {
      if (fd >= 0) ::close(fd);
      ::rmdir(made.c_str());
      break;
    }
    std::string path = InTemp(root, prefix + made.substr(made.size() - 6));
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      *out = {path, fd};
      return true;
    }
    const int err = errno;
    ::close(fd);
    ::rmdir(made.c_str());
    if (err != EEXIST) {
      errno = err;
      break;
    }
  }
  Fail(Errno("cannot make a folder in " + root));
  return false;
}

// pidfd_open and pidfd_send_signal, called directly: a descriptor names the process itself, so a
// signal can never reach another process that was given the same id meanwhile.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The device of the mount a killed runtime served ("0:42", as /proc/self/mountinfo writes it): its
// runtime keeps it in this file of the mount point's own folder, under the mount.
constexpr const char* kDeviceFile = "dev";
// A secret of the run, random, kept beside the device: the run's processes carry it in kMarkVariable
// (the program gives it to the agent it runs from the image, though not APPDIR), so that once the
// mount has been detached they can be told from a stranger's on a reused device number.
constexpr const char* kMarkFile = "mark";
constexpr const char* kMarkVariable = "BRISEL_IMAGE_RUN";

std::string DeviceText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// Removes what a run recorded of itself in its mount point's folder `dir` (a descriptor).
void ForgetRun(int dir) {
  for (const char* name : {kDeviceFile, kMarkFile}) ::unlinkat(dir, name, 0);
}

// A device as /proc/<pid>/maps writes it ("00:2a"), from its text ("0:42"); empty for a text that
// names none.
std::string MapsDevice(const std::string& device) {
  unsigned maj = 0, min = 0;
  char colon = 0;
  std::istringstream in(device);
  if (!(in >> maj >> colon >> min) || colon != ':') return "";
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%02x:%02x", maj, min);
  return text.data();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process at `at` (/proc/<pid>) runs something of the run whose folder (or mount) is
// `dir`: its program lies inside `dir` as this mount namespace sees it. Once the run's mount has been
// detached its files have no path here any more; given the device that mount had (`detached`, as
// maps writes it), a process that maps a file of that device counts when it is one of the run's own,
// with the run's mark (`mark`; the APPDIR the run gave it, for a run that recorded none). A device
// number alone shows nothing: a number that is free again goes to the next new filesystem, in any
// mount namespace.
bool OfRun(const std::string& at, const std::string& dir, const std::string& detached, const std::string& mark) {
  std::array<char, 4096> exe{};
  const ssize_t n = ::readlink((at + "/exe").c_str(), exe.data(), exe.size() - 1);
  if (n > 0 && StartsWith(std::string(exe.data(), static_cast<std::size_t>(n)), dir + "/")) return true;
  if (detached.empty()) return false;
  bool on_device = false;
  std::ifstream maps(at + "/maps");
  for (std::string line; !on_device && std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    on_device = fields >> range >> perms >> offset >> dev && dev == detached;
  }
  const std::string nul(1, '\0');
  const std::string carried = mark.empty() ? "APPDIR=" + dir : std::string(kMarkVariable) + "=" + mark;
  return on_device && (nul + ReadAll(at + "/environ")).find(nul + carried + nul) != std::string::npos;
}

// Ends this user's processes that still run something of the run whose folder (or mount) is `dir`
// (see OfRun): the agent that a program killed outright left running, say. They get SIGTERM and,
// after a grace period, SIGKILL.
void EndLeftovers(const std::string& dir, const std::string& detached = "", const std::string& mark = "") {
  std::vector<int> left;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      int fd = PidfdOpen(pid);
      if (fd < 0) continue;  // gone, or a kernel without pidfds (before 5.3): left alone
      struct stat st{};
      const std::string at = "/proc/" + name;
      const bool ours = ::stat(at.c_str(), &st) == 0 && st.st_uid == ::getuid() && OfRun(at, dir, detached, mark);
      if (!ours || PidfdSignal(fd, SIGTERM) != 0) {
        ::close(fd);
        continue;
      }
      left.push_back(fd);
    }
    ::closedir(proc);
  }
  // A pidfd turns readable when its process has ended.
  auto wait_all = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!left.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      std::vector<pollfd> fds;
      for (int fd : left) fds.push_back({fd, POLLIN, 0});
      const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;
      left.clear();
      for (const pollfd& p : fds) {
        if (p.revents != 0) {
          ::close(p.fd);
        } else {
          left.push_back(p.fd);
        }
      }
    }
  };
  wait_all(5000);
  for (int fd : left) PidfdSignal(fd, SIGKILL);
  wait_all(2000);
  for (int fd : left) ::close(fd);
}

// Runs a program (looked up on PATH) with the standard streams only and waits; its exit status.
int RunQuietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A runtime names its mount's source "brisel:<pid>:<start time>" after itself, so that a later start
// can tell whether the mount's runtime still runs; runtimes of earlier versions named it "brisel".
constexpr const char* kSourcePrefix = "brisel:";

// The start time of process `pid` ("self" for this one) in clock ticks after boot, the 22nd field of
// /proc/<pid>/stat: with the id, it names the process, whose id may be given to another once it has
// ended. 0 when none runs with that id, or it has ended and waits to be reaped.
unsigned long long StartTime(const std::string& pid) {
  const std::string stat = ReadAll("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  fields >> state;
  if (state == 'Z' || state == 'X') return 0;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

// Whether the runtime named "<pid>:<start time>" still runs. Without a /proc to tell, it counts as
// running.
bool RuntimeRuns(const std::string& runtime) {
  if (StartTime("self") == 0) return true;
  const auto colon = runtime.find(':');
  const std::string pid = runtime.substr(0, colon), start = colon == std::string::npos ? "" : runtime.substr(colon + 1);
  if (pid.empty() || start.empty() || (pid + start).find_first_not_of("0123456789") != std::string::npos) return true;
  return std::to_string(StartTime(pid)) == start;
}

// The mount of an image of this user's at `path`, as this mount namespace sees it.
struct ImageMount {
  std::string device;   // as mountinfo writes it ("0:42"); empty when there is no such mount
  std::string runtime;  // "<pid>:<start time>" of the runtime that served it; empty for an earlier version's
};

// A path as the mount table writes it, with a blank, tab, line feed or backslash as "\040" and the
// like, decoded.
std::string MountTablePath(const std::string& field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::string code = field[i] == '\\' ? field.substr(i + 1, 3) : "";
    if (code.size() == 3 && code.find_first_not_of("01234567") == std::string::npos) {
      path += static_cast<char>(std::stoi(code, nullptr, 8));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

ImageMount FindImageMount(const std::string& path) {
  ImageMount found;
  std::ifstream in("/proc/self/mountinfo");
  const std::string user = "user_id=" + std::to_string(::getuid());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (MountTablePath(point) != path) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != "fuse.brisel" || ("," + options + ",").find("," + user + ",") == std::string::npos) continue;
    // The last one listed is the one on top.
    found.device = dev;
    found.runtime = StartsWith(source, kSourcePrefix) ? source.substr(std::strlen(kSourcePrefix)) : "";
  }
  return found;
}

// Unmounts the mount at `path` when it is an image's of this user's whose runtime has gone: FUSE's
// auto_unmount cannot remove it for a user without root, and its root may still answer a stat from
// what the kernel kept. What still runs from it is ended first (the agent of the killed program above
// all, which would keep its port). `unreachable`: the mount answers nothing. Whether it was unmounted.
bool UnmountDead(const std::string& path, bool unreachable) {
  const ImageMount mount = FindImageMount(path);
  if (mount.device.empty()) return false;
  // An earlier version's runtime named itself nowhere: its mount counts as dead when it answers nothing.
  if (mount.runtime.empty() ? !unreachable : RuntimeRuns(mount.runtime)) return false;
  EndLeftovers(path);
  return ::geteuid() == 0 ? ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0
                          : RunQuietly({"fusermount3", "-u", "-z", "-q", path}) == 0;
}

void RemoveTree(const std::string& dir);

// Removes what runs of this user left in the temporary folder when their runtime was killed: the
// unpacked folders and mount points that no runtime holds locked, with any process still running
// from one, and mounts that nobody serves any more.
void Sweep() {
  const std::string root = TempRoot();
  struct stat root_st{};
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  if (::fstat(::dirfd(d), &root_st) == 0) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (StartsWith(name, kRunPrefix) || StartsWith(name, kMountPrefix) || StartsWith(name, kNewPrefix)) {
        names.push_back(name);
      }
    }
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = InTemp(root, name);
    const bool unpacked = StartsWith(name, kRunPrefix);
    const bool mount = StartsWith(name, kMountPrefix);
    struct stat st{};
    const bool reached = ::lstat(path.c_str(), &st) == 0;
    // A dead FUSE mount may answer nothing, not even this.
    if (!reached && (errno != ENOTCONN || !mount)) continue;
    if (mount && (!reached || st.st_dev != root_st.st_dev)) {
      if (!UnmountDead(path, !reached) || ::lstat(path.c_str(), &st) != 0) continue;
      // Its runtime is gone for certain, whatever its version: an empty folder of an earlier one
      // goes as well.
      if ((st.st_mode & kLockedMark) == 0) {
        ::rmdir(path.c_str());
        continue;
      }
    }
    // A live mount (of another runtime) is on another device: left alone.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || st.st_dev != root_st.st_dev ||
        (st.st_mode & kLockedMark) == 0) {
      continue;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_ino == st.st_ino &&
        held.st_dev == st.st_dev) {
      if (unpacked) {
        EndLeftovers(path);
        RemoveTree(path);
      } else if (!mount) {
        ::rmdir(path.c_str());  // a runtime killed while it made its folder: still empty
      } else {
        std::string device, mark;
        std::ifstream(path + "/" + kDeviceFile) >> device;
        std::ifstream(path + "/" + kMarkFile) >> mark;
        // Detached by FUSE's helper or above: what runs from it shows no path here any more.
        EndLeftovers(path, MapsDevice(device), mark);
        ForgetRun(fd);
        ::rmdir(path.c_str());
      }
    }
    ::close(fd);
  }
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

// The descriptors this process was started with: they pass on to the program. Every other one is
// the runtime's own (the image, the FUSE device, fusermount3's socket, whose closing is what tells
// fusermount3 to unmount) and must not outlive it in the program.
std::vector<int> g_inherited;

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  return fds;
}

void KeepOwnDescriptors() {
  for (int fd : OpenDescriptors()) {
    if (std::find(g_inherited.begin(), g_inherited.end(), fd) == g_inherited.end()) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
}

// Waits for a termination signal while they are held; which one came.
int AwaitTermination() {
  sigset_t term;
  sigemptyset(&term);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&term, sig);
  int sig = 0;
  while (sigwait(&term, &sig) != 0) {
  }
  return sig;
}

// What AppRun and the program learn of where and how they run, as image files of this type tell
// it: this file, the folder of the image, the name the file was called by (a link's, say) and the
// working folder it was started in.
struct Origin {
  std::string self;
  std::string argv0;
  std::string cwd;  // empty when it cannot be read (a removed folder)
};

void SetLocation(const Origin& origin, const std::string& appdir) {
  ::setenv("APPIMAGE", origin.self.c_str(), 1);
  ::setenv("APPDIR", appdir.c_str(), 1);
  ::setenv("ARGV0", origin.argv0.c_str(), 1);
  if (!origin.cwd.empty()) ::setenv("OWD", origin.cwd.c_str(), 1);
}

// Runs <appdir>/AppRun with the given arguments and waits; its exit status, or 128 + the signal.
int RunAppRun(const std::string& appdir, int argc, char** argv) {
  std::string apprun = appdir + "/AppRun";
  std::vector<char*> args;
  args.push_back(apprun.data());
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const std::string cannot_start = "cannot start " + apprun + "\n";

  // Termination asked of the runtime is asked of the program, which then ends in its own way.
  // The signals have been held since start-up (see HoldTermination) and are let through only once
  // the child's pid is known, so one that comes early is forwarded rather than lost.
  struct sigaction sa{};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);

  KeepOwnDescriptors();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The program is asked to end when the runtime dies (killed outright, it can forward nothing):
    // in FUSE mode its files are gone with it. Only system calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(apprun.c_str(), args.data(), environ);
    ssize_t ignored = ::write(2, cannot_start.data(), cannot_start.size());
    (void)ignored;
    ::_exit(127);
  }
  if (pid < 0) {
    ReleaseTermination();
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

int ExtractAndRun(const Origin& origin, std::uint64_t offset, int argc, char** argv) {
  RunFolder dir;
  if (!MakeRunFolder(kRunPrefix, &dir)) return 1;
  int status = 1;
  Extractor x(kSelf, offset);
  if (x.Into(dir.path)) {
    SetLocation(origin, dir.path);
    status = RunAppRun(dir.path, argc, argv);
    // What the program started from the folder ends with it: it is about to be removed.
    EndLeftovers(dir.path);
  } else {
    Fail(x.error());
  }
  RemoveTree(dir.path);
  ::close(dir.lock);
  return status;
}

// A new mark for a run: 16 random bytes in hex; empty when the system gives none.
std::string NewMark() {
  std::array<unsigned char, 16> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return "";
  std::string text;
  for (unsigned char b : bytes) {
    text += "0123456789abcdef"[b >> 4];
    text += "0123456789abcdef"[b & 15];
  }
  return text;
}

// Writes a line into the folder `dir` (a descriptor), for this user only.
void WriteBeneath(int dir, const char* name, const std::string& text) {
  int out = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return;
  const std::string line = text + "\n";
  ssize_t ignored = ::write(out, line.data(), line.size());
  (void)ignored;
  ::close(out);
}

// Mounting. The kernel answers the program's reads through this process: a thread serves the FUSE
// session while the main thread waits for AppRun (or, with --appimage-mount, for a termination
// signal).
int MountAndRun(const Origin& origin, std::uint64_t offset, int argc, char** argv, bool mount_only) {
  RunFolder mount;
  if (!MakeRunFolder(kMountPrefix, &mount)) return 1;
  const std::string& mountpoint = mount.path;
  auto give_up = [&](const std::string& why) {
    ::rmdir(mountpoint.c_str());
    ::close(mount.lock);
    Fail(why);
    return 1;
  };
  sqfs_ll* ll = sqfs_ll_open(kSelf, static_cast<std::size_t>(offset));
  if (ll == nullptr) return give_up("cannot read the image in " + origin.self);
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

  // auto_unmount: fusermount3 unmounts when this process ends in any way, SIGKILL included, rather
  // than leave a mount that answers "Transport endpoint is not connected" (for root only: a user's
  // mount stays, and the next start's sweep finds by the source's name that it is dead).
  std::string prog = "brisel", dash_o = "-o", options = "ro,nosuid,nodev,subtype=brisel,auto_unmount";
  if (const unsigned long long started = StartTime("self"); started != 0) {
    options += ",fsname=" + std::string(kSourcePrefix) + std::to_string(::getpid()) + ":" + std::to_string(started);
  }
  std::array<char*, 3> fuse_argv = {prog.data(), dash_o.data(), options.data()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  sqfs_ll_chan ch{};
  if (sqfs_ll_mount(&ch, mountpoint.c_str(), &args, &ops, sizeof(ops), ll) != SQFS_OK) {
    sqfs_ll_destroy(ll);
    std::free(ll);
    return give_up("cannot mount the image with FUSE; without FUSE, start it with --appimage-extract-and-run");
  }
  ::fcntl(fuse_session_fd(ch.session), F_SETFD, FD_CLOEXEC);
  SetLocation(origin, mountpoint);
  const std::string mark = NewMark();
  if (!mark.empty()) ::setenv(kMarkVariable, mark.c_str(), 1);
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
  // Written beneath the mount, through the folder's descriptor, for the sweep after a kill. (Only
  // now: the mount answers nothing before the thread serves it.)
  struct stat mounted{};
  if (::stat(mountpoint.c_str(), &mounted) == 0) {
    WriteBeneath(mount.lock, kDeviceFile, DeviceText(mounted.st_dev));
    if (!mark.empty()) WriteBeneath(mount.lock, kMarkFile, mark);
  }

  int status = 0;
  if (mount_only) {
    std::printf("%s\n", mountpoint.c_str());
    std::fflush(stdout);
    AwaitTermination();
  } else {
    status = RunAppRun(mountpoint, argc, argv);
  }
  // What the program started from the image ends with it: it could not read its files any more.
  EndLeftovers(mountpoint);

  // A lazy unmount: a process of the program that still holds a file keeps it until it lets go.
  fuse_session_exit(ch.session);
  fuse_session_unmount(ch.session);
  for (int i = 0; i < 40 && !served.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ForgetRun(mount.lock);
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
  ::close(mount.lock);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  g_inherited = OpenDescriptors();
  Origin origin;
  origin.self = SelfPath();
  origin.argv0 = argc > 0 ? argv[0] : "";
  {
    std::array<char, 4096> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) origin.cwd = cwd.data();
  }
  const std::string option = argc > 1 ? argv[1] : "";
  if (option == "--appimage-help") {
    std::printf("%s", kHelp);
    return 0;
  }
  const std::uint64_t offset = FindImage(kSelf);
  if (offset == 0) {
    Fail("no image found in " + (origin.self.empty() ? origin.argv0 : origin.self));
    return 1;
  }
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
      Sweep();
      return ExtractAndRun(origin, offset, argc - 2, argv + 2);
    }
    if (option == "--appimage-mount") {
      HoldTermination();
      Sweep();
      return MountAndRun(origin, offset, 0, nullptr, true);
    }
    Fail("unknown option " + option + "\n" + kHelp);
    return 2;
  }
  HoldTermination();
  Sweep();
  // Containers and CI systems without FUSE set this for every image file they start.
  const char* no_fuse = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (no_fuse != nullptr && no_fuse[0] != '\0') return ExtractAndRun(origin, offset, argc - 1, argv + 1);
  return MountAndRun(origin, offset, argc - 1, argv + 1, false);
}
