// Entries of the user's own that an install or sync replaced with one of this system's of the same
// name, kept so that an uninstall can put them back, and the entries this system wrote, so that it
// knows its own entries on the ports it wrote them for.
//
// They live in ~/.quorix/replaced_entries.json (0600 in a folder made 0700, replaced atomically, since
// an entry may hold a token): one object per client file path mapping server names to the user's
// entries as they were read (the same values the file's own document held, so an entry comes back
// exactly as the file would have kept it), and under "written" one such object per path with the
// entries of this system's it last wrote or found there (an empty one while entries are kept).
//
// Several agent processes install, sync and uninstall at once (the desktop program, `serve`'s loop, a
// terminal). Each reads a client file, merges, updates this store and writes the file as one step under
// an exclusive lock on replaced_entries.json.lock, so no agent process writes back a file or a store
// that another one changed after it read them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::config {

using brisel::errors::error;

// The store's document.
class KeptStore {
 public:
  KeptStore() = default;
  explicit KeptStore(brisel::json::Object doc) : doc_(std::move(doc)) {}

  // The user's entries kept for the file at `path` (a Map object, empty when none).
  brisel::json::Object kept(const std::string& path) const;
  // The entries this system wrote into it; nullopt when there is no record of the file.
  std::optional<brisel::json::Object> written(const std::string& path) const;
  // Replaces both for `path`. A record is kept, empty if need be, while entries are kept, so that the
  // file is not taken for one the previous release left; with neither, nothing of the file is left.
  void set(const std::string& path, brisel::json::Object kept, brisel::json::Object written);

  const brisel::json::Object& doc() const { return doc_; }

 private:
  brisel::json::Object doc_ = brisel::json::Object::Map();
};

// Which entries of one client file are this system's own. An entry is when its endpoint, as discovery
// reads it, is the local proxy URL for its own name ("http://127.0.0.1:<port>/<name>/mcp", the only
// form written) on the current port or on the port of the entry the store records as written under
// that name; fields a client adds or changes, key order and layout do not matter. For a file the store
// has no record of (as the previous release left it), the ports of the entries in that form whose
// names the store keeps are this system's too: that release kept a user's entry only where it wrote
// its own.
class OwnEntries {
 public:
  // `store` is null when it could not be read; `servers` is the object under the file's client key.
  OwnEntries(const KeptStore* store, const std::string& path, const brisel::json::Object& servers);
  bool ours(const std::string& name, const brisel::json::Value& entry) const;
  // In the local proxy's form, but on a port nothing on record makes this system's: it may be the
  // user's, or this system's from before the record.
  bool unsure(const std::string& name, const brisel::json::Value& entry) const;
  // What stays on record for an entry of this system's that the file holds: what the store records
  // as written under its name when that is for the same port, else the entry itself.
  brisel::json::Value asWritten(const std::string& name, const brisel::json::Value& entry) const;

 private:
  std::set<std::string> ports_;  // of every entry: the current one and those the previous release used
  std::optional<brisel::json::Object> written_;
};

// The lock holder's access to the store.
class KeptSession {
 public:
  // The store as the file holds it (an empty one without a file). A folder or file another user could
  // have written is an osx::UntrustedError; anything else unreadable is "read replaced entries: ...",
  // naming the store's path.
  brisel::errors::Result<KeptStore> load();
  // Writes the store when it differs from what was loaded; "keep replaced entries: ...".
  error save(const KeptStore& store);
  // Puts back what the file held before save, after the client file could not be written.
  void undo();
  const std::string& path() const { return path_; }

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
