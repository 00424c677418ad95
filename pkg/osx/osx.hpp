// Operating-system helpers with the agent's error texts: lower-case system messages,
// "<op> <path>: <reason>" path errors, whole-file reads, atomic, mode-keeping writes and lock files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace brisel::osx {

using errors::error;

// The lower-case text of a system error number ("no such file or directory").
std::string ErrnoText(int code);

// A failed system call on a path: "open /p/x: no such file or directory".
class PathError final : public errors::Error {
 public:
  PathError(std::string op, std::string path, int code) : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string Text() const override { return op_ + " " + path_ + ": " + ErrnoText(code_); }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int code() const { return code_; }

 private:
  std::string op_, path_;
  int code_;
};

// A failed system call without a path: "<op>: <reason>".
class SyscallError final : public errors::Error {
 public:
  SyscallError(std::string op, int code) : op_(std::move(op)), code_(code) {}
  std::string Text() const override { return op_ + ": " + ErrnoText(code_); }
  int code() const { return code_; }

 private:
  std::string op_;
  int code_;
};

error NewPathError(std::string op, std::string path, int code);
error NewSyscallError(std::string op, int code);

// The system error number anywhere in the chain, or 0.
int ErrnoOf(const error& err);
// Whether the chain holds a "no such file or directory".
bool IsNotExist(const error& err);

// The home directory from $HOME; an unset or empty $HOME is the error "$HOME is not defined".
errors::Result<std::string> HomeDir();

// Joins path elements with "/", dropping empty ones and doubled separators.
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

// Something other than a regular file (a FIFO, a device, a socket) where a file is read or replaced:
// "not a regular file: <path>".
error NewNotRegularError(const std::string& path);

// The largest file ReadFile reads.
constexpr std::int64_t kMaxReadSize = std::int64_t{64} << 20;

// Reads a whole regular file of at most kMaxReadSize bytes (links followed). A folder in place of the
// file fails with "read <path>: is a directory"; a FIFO or device with "not a regular file: <path>",
// without being opened for reading, so it can neither block nor feed endless data; a larger file with
// "read <path>: file too large (over 64 MiB)".
errors::Result<std::string> ReadFile(const std::string& path);

// Creates a folder and its missing parents with `mode` (less the umask); existing ones are kept as they are.
error MkdirAll(const std::string& path, mode_t mode);

// Replaces the file's content in one step: a temporary file in the same folder is written, flushed to
// disk and renamed over the target, so a crash leaves either the old or the new content. An existing
// file keeps its permission bits, owner and group (the owner only where the process may set it); a
// new one gets `mode` less the umask. Symbolic links are followed and their target written, also a
// dangling link's target when its folder exists ("link <path> points to <target>, whose folder does
// not exist" otherwise). Something other than a regular file at the target is refused with
// "not a regular file: <path>" and left alone; a folder with "open <path>: is a directory".
error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A file read for an update: which file was read (links resolved once) and what it held, so that the
// update replaces that same file and no other.
struct FileForUpdate {
  std::string given;                // the path as the caller named it, for messages
  std::string path;                 // where the links led; the file that is replaced
  std::optional<std::string> data;  // nullopt when no file was there
  dev_t dev = 0;
  ino_t ino = 0;
};

// Follows the links at the end of `path` once and reads the file there as ReadFile does (its errors
// name `path`); a missing file is no error.
errors::Result<FileForUpdate> ReadForUpdate(const std::string& path);

// Replaces the file that ReadForUpdate read, as WriteFileAtomic does, without following the links
// again. When the file was swapped, removed or (where there was none) created since it was read,
// nothing is written: "<path> changed while it was being updated; nothing written" (IsChanged).
error ReplaceRead(const FileForUpdate& read, std::string_view data, mode_t mode);
bool IsChanged(const error& err);

// The agent's own folder and files may steer what it does (tokens, keys, ports, entries it puts
// into other files), so it trusts them only where no one else can have placed or changed them.
class UntrustedError final : public errors::Error {
 public:
  explicit UntrustedError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
bool IsUntrusted(const error& err);

// The folder at `path` (a link is judged by the folder it leads to) must belong to this process's
// user and be writable by no one else; otherwise an UntrustedError naming it and the fix. A missing
// folder is the "stat <path>: no such file or directory" PathError.
error CheckPrivateDir(const std::string& path);
// Creates the folder (0700, parents too) when missing, then checks it as CheckPrivateDir does.
error EnsurePrivateDir(const std::string& path);
// A file in such a folder must belong to the user and not be writable by others; a missing file
// passes. UntrustedError otherwise.
error CheckPrivateFile(const std::string& path);
// ReadFile for a file in such a folder: the folder is checked first and the opened file itself
// after, so nothing is read from a file that another user could have placed or changed.
errors::Result<std::string> ReadPrivateFile(const std::string& path);

// Removes a file; a missing file is success.
error RemoveIfExists(const std::string& path);

// Whether something exists at the path, and whether it is a folder.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// An exclusive lock (flock) on a lock file, shared with every other process that locks the same
// file; released when the object goes away. The lock file itself stays: removing it would let a
// waiter lock a file that a newcomer no longer sees.
class FileLock {
 public:
  // Opens the lock file, creating it with `mode` (less the umask) when missing; takes no lock yet.
  // Fails with "open <path>: <reason>".
  static errors::Result<FileLock> Open(const std::string& path, mode_t mode);
  // Takes the lock, waiting for as long as another holder keeps it. Fails with "flock: <reason>".
  error Lock();
  // Takes the lock, waiting at most `limit` for another holder; after that fails with
  // "<path> is held by another process for over <limit>", so a stopped holder cannot hang its waiters.
  error LockWithin(std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_), locked_(other.locked_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  bool locked_ = false;
  std::string path_;
};

}  // namespace brisel::osx
