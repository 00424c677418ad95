// Entries of the user's own that an install or sync replaced with one of this system's of the same
// name, kept so that an uninstall can put them back, and the entries this system wrote, so that an
// entry is taken for its own only when it is exactly what it wrote.
//
// They live in ~/.quorix/replaced_entries.json (0600 in a folder made 0700, replaced atomically, since
// an entry may hold a token): one object per client file path mapping server names to the user's
// entries as they were read (the same values the file's own document held, so an entry comes back
// exactly as the file would have kept it), and under "written" one such object per path with the
// entries this system last wrote there.
//
// Several agent processes install, sync and uninstall at once (the desktop program, `serve`'s loop, a
// terminal). Each reads a client file, merges, updates this store and writes the file as one step under
// an exclusive lock on replaced_entries.json.lock, so no agent process writes back a file or a store
// that another one changed after it read them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::config {

using brisel::errors::error;

// Whether `entry` has the form this system writes for `name`: its endpoint, as discovery reads it, is
// this server's local proxy URL on some port. Only a guess, for a file this system has no record of.
bool writtenHere(const std::string& name, const brisel::json::Value& entry);

// The store's document.
class KeptStore {
 public:
  KeptStore() = default;
  explicit KeptStore(brisel::json::Object doc) : doc_(std::move(doc)) {}

  // The user's entries kept for the file at `path` (a Map object, empty when none).
  brisel::json::Object kept(const std::string& path) const;
  // The entries this system wrote into it; nullopt when there is no record of the file.
  std::optional<brisel::json::Object> written(const std::string& path) const;
  // Replaces both for `path`; empty objects leave no trace of it.
  void set(const std::string& path, brisel::json::Object kept, brisel::json::Object written);

  const brisel::json::Object& doc() const { return doc_; }

 private:
  brisel::json::Object doc_ = brisel::json::Object::Map();
};

// The lock holder's access to the store.
class KeptSession {
 public:
  // The store as the file holds it (an empty one without a file). A folder or file another user could
  // have written is an osx::UntrustedError; anything else unreadable is "read replaced entries: ...".
  brisel::errors::Result<KeptStore> load();
  // Writes the store when it differs from what was loaded; "keep replaced entries: ...".
  error save(const KeptStore& store);
  // Puts back what the file held before save, after the client file could not be written.
  void undo();

 private:
  friend error withKeptLock(const std::function<error(KeptSession&)>& fn);
  explicit KeptSession(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::optional<std::string> before_;  // the file's text as loaded; nullopt when there was none
  bool loaded_ = false;
  bool saved_ = false;
};

// Runs `fn` under the lock every agent process holds while it changes a client file or the store.
// The agent's folder is made (0700) and must be the user's own (osx::CheckPrivateDir). A lock held
// for over 30 s by a stopped process fails with the lock file's name.
error withKeptLock(const std::function<error(KeptSession&)>& fn);

// A best-effort, lock-free look at the store, for a preview of a merge; empty when unreadable.
KeptStore peekKept();

}  // namespace quorix::config
