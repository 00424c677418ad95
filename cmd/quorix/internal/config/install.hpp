// Writing this system's entries into the AI clients' configuration files and taking them out again.
//
// Every client file except Continue's is shared with the client and the user: only entries inside the
// client's key are added, replaced or removed, and every other key and entry is kept. Continue's file is
// named after this agent and written and deleted whole. Files are replaced atomically and keep their mode;
// new ones get 0644 in folders made 0755. A file that is not a JSON object (comments, trailing commas) is
// never rewritten.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::config {

using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;

// The client whose file belongs to this system alone.
bool ownsWholeFile(std::string_view clientID);

struct MergedConfig {
  std::string document;     // the merged file, indented, keys sorted, no final line feed
  std::size_t entries = 0;  // entries of the generated document
  // The user's own entries that the merge replaces (same name, not this system's own); the writers
  // below keep them (kept.hpp) before the file is replaced.
  brisel::json::Object replaced = brisel::json::Object::Map();
  // The merged document differs from what the file held (as parsed, not as bytes); true for a
  // missing or blank file.
  bool changed = true;
};

// The client file at `path` with the generated document's entries put into its one top-level key.
// Integers keep their exact value. An entry under a generated name counts as the user's (replaced)
// unless it is this system's own (kept.hpp's OwnEntries). A preview: it takes no lock. Fails with "read <path>: ..." or "parse existing <path>: ...".
Result<MergedConfig> computeMergedJSON(const std::string& path, std::string_view generated);

// Merges and writes, keeping the user's replaced entries; the number of generated entries. Reading,
// merging, updating the kept entries and writing are one step under the store's lock (kept.hpp); the
// file that was read is the one replaced, even if a link to it is re-pointed meanwhile, and the store
// changes only when the file was written. An agent folder another user could write fails
// (osx::UntrustedError) before anything is read from it or written.
Result<std::size_t> mergeJSONConfig(const std::string& path, std::string_view generated);

// Creates the folder (0755, "create directory <dir>: ...") and replaces the file (0644 when new,
// "write config: ...").
error writeConfigFile(const std::string& path, std::string_view data);

// Writes the client's file for an install: the whole document for Continue, the merge otherwise.
// The number of generated entries.
Result<std::size_t> installConfigFile(std::string_view clientID, const std::string& path, std::string_view generated);

// Writes only when the file's parsed document would change, so a client that formats its own file
// differently is not rewritten on every sync. True when the file was written. An unchanged file the
// store has no record of still gets one, of this system's entries in it.
Result<bool> installConfigIfChanged(std::string_view clientID, const std::string& path, std::string_view generated);

// Outcome of removing this system's entries from a shared file.
struct RemoveOutcome {
  enum class Kind {
    NoFile,     // the file does not exist
    NoEntries,  // nothing in the client's key to remove and nothing kept to put back; nothing written
    Removed,    // the file was rewritten (also when nothing matched)
  };
  Kind kind = Kind::NoFile;
  std::size_t removed = 0;
  std::vector<std::string> restored;  // names of the user's own entries put back, sorted
  // Names of the user's kept entries that stay kept because the file is gone or its key holds
  // something other than an object, and the store (`store`) that keeps them.
  std::vector<std::string> stillKept;
  std::string store;
};

// Deletes from the client's key every entry whose endpoint discovery marks as this system's own (the
// local proxy on the configured port, or under the gateway URL) and every other entry of its own
// (kept.hpp's OwnEntries: those written for an earlier port, edited or not), and puts back the user's
// own entries that an install replaced, where their name is free again, also into a key that is empty,
// null or absent (a blank file has none). A kept entry whose name holds an entry that may be this
// system's stays kept; one whose name the user has used again is dropped. A missing file is not made,
// and a key that holds something other than an object is not replaced: the kept entries stay kept.
// One step under the store's lock, as for the merge: the file changes only together with the store,
// and not at all when the store cannot be read. Fails with "read <path>: ...", "parse <path>: ...",
// "write cleaned config: ...", "read replaced entries: ...; nothing removed from <path>" or "keep
// replaced entries: ...; nothing removed from <path>", or on an untrusted agent folder, before anything
// is written.
Result<RemoveOutcome> removeBriselFromSharedJSON(const std::string& path, const std::string& key,
                                                 const std::string& gatewayURL);

// Deletes the Continue file; a missing file is success. Fails with "remove <path>: ...".
error removeConfigFile(const std::string& path);

// Whether two parsed documents hold the same data: objects compare by keys, whatever their order.
bool sameDocument(const brisel::json::Value& a, const brisel::json::Value& b);

}  // namespace quorix::config
