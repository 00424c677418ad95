#include "pkg/osx/osx.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace brisel::osx {
namespace {

mode_t processUmask() {
  // Read once, before any thread exists, since reading it means setting it.
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}
[[maybe_unused]] const mode_t kUmaskAtStart = processUmask();

}  // namespace

std::string ErrnoText(int code) {
  switch (code) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case ESRCH: return "no such process";
    case EINTR: return "interrupted system call";
    case EIO: return "input/output error";
    case ENXIO: return "no such device or address";
    case E2BIG: return "argument list too long";
    case ENOEXEC: return "exec format error";
    case EBADF: return "bad file descriptor";
    case ECHILD: return "no child processes";
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EFAULT: return "bad address";
    case EBUSY: return "device or resource busy";
    case EEXIST: return "file exists";
    case EXDEV: return "invalid cross-device link";
    case ENODEV: return "no such device";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case ETXTBSY: return "text file busy";
    case EFBIG: return "file too large";
    case ENOSPC: return "no space left on device";
    case ESPIPE: return "illegal seek";
    case EROFS: return "read-only file system";
    case EMLINK: return "too many links";
    case EPIPE: return "broken pipe";
    case ERANGE: return "numerical result out of range";
    case EDEADLK: return "resource deadlock avoided";
    case ENAMETOOLONG: return "file name too long";
    case ENOLCK: return "no locks available";
    case ENOSYS: return "function not implemented";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "too many levels of symbolic links";
    case ENOTSUP: return "operation not supported";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETDOWN: return "network is down";
    case ENETUNREACH: return "network is unreachable";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNRESET: return "connection reset by peer";
    case ENOTCONN: return "transport endpoint is not connected";
    case ETIMEDOUT: return "connection timed out";
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "no route to host";
    case EDQUOT: return "disk quota exceeded";
    default: break;
  }
  std::string s = std::strerror(code);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

error NewPathError(std::string op, std::string path, int code) {
  return std::make_shared<PathError>(std::move(op), std::move(path), code);
}

error NewSyscallError(std::string op, int code) { return std::make_shared<SyscallError>(std::move(op), code); }

int ErrnoOf(const error& err) {
  if (auto p = errors::As<PathError>(err)) return p->code();
  if (auto s = errors::As<SyscallError>(err)) return s->code();
  return 0;
}

bool IsNotExist(const error& err) { return ErrnoOf(err) == ENOENT; }

errors::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errors::Plain("$HOME is not defined");
  return std::string(home);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out != "/") out += '/';
  out += b;
  return out;
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) { return Join(Join(a, b), c); }

std::string Dir(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

error NewNotRegularError(const std::string& path) { return errors::Plain("not a regular file: " + path); }

namespace {

// What a file at `path` may be read or replaced as: a folder and other non-files are refused.
error checkRegular(const struct stat& st, const std::string& path, const char* dirOp) {
  if (S_ISDIR(st.st_mode)) return NewPathError(dirOp, path, EISDIR);
  if (!S_ISREG(st.st_mode)) return NewNotRegularError(path);
  return nullptr;
}

error tooLarge(const std::string& path) { return errors::Plain("read " + path + ": file too large (over 64 MiB)"); }

}  // namespace

namespace {

// Why another user could have placed or changed the file `st` describes; empty when no one could.
std::string untrustedFile(const struct stat& st, const std::string& path) {
  if (st.st_uid != ::geteuid()) {
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + "), so it is not read; remove it: rm " + path;
  }
  if ((st.st_mode & S_IWOTH) != 0) return path + " is writable by other users, so it is not read; run: chmod 600 " + path;
  return {};
}

// Reads the regular file at `path`; errors name `shown`. With `own`, the opened file must be the user's.
errors::Result<std::string> readRegular(const std::string& path, const std::string& shown, bool own, struct stat* opened) {
  // Looked at before opening: opening a FIFO waits for a writer, and opening a device may act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewPathError("open", shown, errno);
  if (auto err = checkRegular(st, shown, "read")) return err;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return NewPathError("open", shown, errno);
  // The path may have been swapped meanwhile: what counts is what was opened.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return NewPathError("stat", shown, e);
  }
  if (auto err = checkRegular(st, shown, "read")) {
    ::close(fd);
    return err;
  }
  if (own) {
    if (std::string why = untrustedFile(st, shown); !why.empty()) {
      ::close(fd);
      return error(std::make_shared<UntrustedError>(why));
    }
  }
  if (st.st_size > kMaxReadSize) {
    ::close(fd);
    return tooLarge(shown);
  }
  if (opened != nullptr) *opened = st;
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return NewPathError("read", shown, e);
    }
    if (n == 0) break;
    // A file that grows while it is read stops at the limit too.
    if (data.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxReadSize)) {
      ::close(fd);
      return tooLarge(shown);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) { return readRegular(path, path, false, nullptr); }

bool IsUntrusted(const error& err) { return errors::As<UntrustedError>(err) != nullptr; }

error CheckPrivateDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewPathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return NewPathError("stat", path, ENOTDIR);
  // A link is judged by the folder it leads to, and named so.
  std::string name = path;
  std::string fixed = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      fixed = real;
      std::free(real);
    }
    name = path + " (a link to " + fixed + ")";
  }
  if (const uid_t me = ::geteuid(); st.st_uid != me) {
    const std::string owner = name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Root in a user's own folder in that user's home is sudo keeping HOME: moving the folder away
    // would set the user's sign-in and kept entries aside. Elsewhere (a link into someone's folder in
    // /tmp) running as its owner would hand that owner root's sign-in: it is moved away.
    struct stat home {};
    if (me == 0 && ::stat(Dir(path).c_str(), &home) == 0 && home.st_uid == st.st_uid) {
      return error(std::make_shared<UntrustedError>(
          owner + " while the command runs as root, so nothing in it is used; run the command as that user, or with "
                  "root's own HOME (sudo -H)"));
    }
    return error(std::make_shared<UntrustedError>(owner + ", so nothing in it is used; move it away (mv " + path + " " + path +
                                                  ".untrusted) and run the command again"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return error(std::make_shared<UntrustedError>(name + " is writable by other users, so nothing in it is used; run: chmod 700 " +
                                                  fixed));
  }
  return nullptr;
}

error EnsurePrivateDir(const std::string& path) {
  if (auto err = MkdirAll(path, 0700)) return err;
  return CheckPrivateDir(path);
}

error CheckPrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? nullptr : NewPathError("stat", path, errno);
  if (std::string why = untrustedFile(st, path); !why.empty()) return error(std::make_shared<UntrustedError>(why));
  return nullptr;
}

errors::Result<std::string> ReadPrivateFile(const std::string& path) {
  if (auto err = CheckPrivateDir(Dir(path)); err && !IsNotExist(err)) return err;
  return readRegular(path, path, true, nullptr);
}

error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return NewPathError("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // another process may have made it meanwhile
    if (e == EEXIST && IsDir(path)) return nullptr;
    return NewPathError("mkdir", path, e);
  }
  return nullptr;
}

namespace {

// The path a write through `given` lands on: each symbolic link at the end is followed, relative
// targets against the link's folder; the last target may not exist yet.
errors::Result<std::string> followLinks(const std::string& given) {
  std::string path = given;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return NewPathError("readlink", path, errno);
    std::string target(buf.data(), static_cast<std::size_t>(n));
    path = !target.empty() && target[0] == '/' ? target : Join(Dir(path), target);
  }
  return NewPathError("open", given, ELOOP);
}

}  // namespace

namespace {

// What must be at the target when the new file is renamed over it: anything (a plain write), the
// file that was read, or nothing.
struct Expect {
  enum class Kind { Any, Same, Absent } kind = Kind::Any;
  dev_t dev = 0;
  ino_t ino = 0;
};

class ChangedError final : public errors::Error {
 public:
  explicit ChangedError(std::string path) : path_(std::move(path)) {}
  std::string Text() const override { return path_ + " changed while it was being updated; nothing written"; }

 private:
  std::string path_;
};

error changedMeanwhile(const std::string& given) { return std::make_shared<ChangedError>(given); }

// Moves the written temporary file to `path` when what is there is what `expect` says.
error moveInto(const std::string& tmp, const std::string& path, const std::string& given, const Expect& expect) {
  if (expect.kind == Expect::Kind::Absent) {
    // Atomic where the file system can: a file made meanwhile is never replaced.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return nullptr;
    if (errno == EEXIST) return changedMeanwhile(given);
    if (errno != EINVAL && errno != ENOSYS) return NewPathError("rename", given, errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return changedMeanwhile(given);
  } else if (expect.kind == Expect::Kind::Same) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != expect.dev || st.st_ino != expect.ino) {
      return changedMeanwhile(given);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return NewPathError("rename", given, errno);
  return nullptr;
}

// Writes `data` beside `path` (links already followed) and moves it there; errors name `given`.
error writeAtomic(const std::string& given, const std::string& path, std::string_view data, mode_t mode, const Expect& expect) {
  struct stat st {};
  mode_t perm = mode & ~processUmask() & 07777;
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto err = checkRegular(st, given, "open")) return err;
    perm = st.st_mode & 07777;
    exists = true;
  } else if (path != given && errno == ENOENT && !IsDir(Dir(path))) {
    return errors::Plain("link " + given + " points to " + path + ", whose folder does not exist");
  }
  std::string tmpl = Join(Dir(path), "." + Base(path) + ".tmp-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return NewPathError("open", given, errno);
  std::string tmp(name.data());
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return NewPathError(op, given, e);
  };
  if (exists) {
    // Before the mode: a change of owner clears set-id bits. Only root may give a file away; anyone
    // else (EPERM) gets the file as the rename leaves it.
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return fail("chown", errno);
    }
  }
  if (::fchmod(fd, perm) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return NewPathError("close", given, e);
  }
  if (auto err = moveInto(tmp, path, given, expect)) {
    ::unlink(tmp.c_str());
    return err;
  }
  // make the rename itself durable
  int dfd = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

}  // namespace

error WriteFileAtomic(const std::string& given, std::string_view data, mode_t mode) {
  // Replacing a link with a file would cut the user's link (dotfile set-ups): its target is written.
  auto followed = followLinks(given);
  if (!followed) return followed.err();
  return writeAtomic(given, *followed, data, mode, Expect{});
}

errors::Result<FileForUpdate> ReadForUpdate(const std::string& path) {
  auto followed = followLinks(path);
  if (!followed) return followed.err();
  FileForUpdate out;
  out.given = path;
  out.path = std::move(*followed);
  struct stat st {};
  auto data = readRegular(out.path, path, false, &st);
  if (data) {
    out.data = std::move(*data);
    out.dev = st.st_dev;
    out.ino = st.st_ino;
  } else if (!IsNotExist(data.err())) {
    return data.err();
  }
  return out;
}

bool IsChanged(const error& err) { return errors::As<ChangedError>(err) != nullptr; }

error ReplaceRead(const FileForUpdate& read, std::string_view data, mode_t mode) {
  Expect expect;
  expect.kind = read.data ? Expect::Kind::Same : Expect::Kind::Absent;
  expect.dev = read.dev;
  expect.ino = read.ino;
  return writeAtomic(read.given, read.path, data, mode, expect);
}

error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return NewPathError("remove", path, errno);
  return nullptr;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

errors::Result<FileLock> FileLock::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return NewPathError("open", path, errno);
  return FileLock(fd, path);
}

error FileLock::Lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return NewSyscallError("flock", errno);
  }
  locked_ = true;
  return nullptr;
}

error FileLock::LockWithin(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return nullptr;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return NewSyscallError("flock", errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return errors::Plain(path_ + " is held by another process for over " + std::to_string(limit.count() / 1000) +
                           "s (a stopped process?); try again once it has ended or gone on");
    }
    // flock has no timed wait: short naps while a holder works, longer ones while it lingers.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  if (locked_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace brisel::osx
