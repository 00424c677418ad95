// Entries of the user's own that an install or sync replaced with one of this system's of the same
// name, kept so that an uninstall can put them back.
//
// They live in ~/.quorix/replaced_entries.json (0600 in a folder made 0700, replaced atomically, since
// an entry may hold a token), one object per client file path mapping server names to the entries as
// they were read: the same values the file's own document held, so an entry comes back exactly as
// the file would have kept it. Changes are made under a lock file, as several agent processes may
// install, sync and uninstall at once.
#pragma once

#include <functional>
#include <string>

#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::config {

using brisel::errors::error;

// Whether `entry` (a member of a client's key) is one this system wrote for `name`: its endpoint, as
// discovery reads it, is this server's local proxy URL on some port. Anything else is the user's.
bool writtenHere(const std::string& name, const brisel::json::Value& entry);

// Adds the entries replaced in the client file at `path`; a later replacement of a name wins.
// Fails with "keep replaced entries: ...".
error keepReplaced(const std::string& path, const brisel::json::Object& entries);

// Runs `fn` with the entries kept for the client file at `path` (a Map object, empty when none) under
// the store's lock. When `fn` succeeds, the entries are forgotten: what it did not put back is not
// wanted any more. Without a store file `fn` runs with no entries and nothing is written.
// Fails with `fn`'s error, or "read replaced entries: ..." / "keep replaced entries: ...".
error takeKept(const std::string& path, const std::function<error(const brisel::json::Object& kept)>& fn);

}  // namespace quorix::config
