/*
 * Reads, updates and writes back the JSON store of replaced and written entries, and decides by
 * endpoint port which entries of a client file are this system's own. A change runs inside
 * withKeptLock, which prepares the folder, takes the lock and hands its callback a KeptSession.
 * There load must succeed before save, and undo puts back the text that load remembered.
 * OwnEntries copies what it needs from a loaded KeptStore when built, so later changes to the
 * store do not reach it. peekKept reads the same file without the lock.
 */
#include "cmd/quorix/internal/config/kept.hpp"

#include <chrono>
#include <utility>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/config/documents.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::config {

namespace errors = brisel::errors;
namespace json = brisel::json;
namespace osx = brisel::osx;

namespace {

constexpr mode_t kStoreMode = 0600;
constexpr std::chrono::seconds kLockLimit{30};
// Client paths are absolute (the store needs a home folder), so this key is never one of them.
constexpr const char* kWrittenKey = "written";

errors::Result<std::string> storePath() {
  auto home = osx::HomeDir();
  if (!home) return home.err();
  return osx::Join(*home, ".quorix", "replaced_entries.json");
}

errors::Result<json::Object> parseStore(const std::string& text) {
  json::ParseError perr;
  auto v = json::Parse(text, &perr);
  if (!v) return errors::Plain(perr.message);
  if (!v->IsObject()) return errors::Plain("not a JSON object");
  return std::move(v->AsObject());
}

// Returns a copy, so a caller that changes it must Set it back. An absent key and a value that is
// not an object both read as empty.
json::Object objectAt(const json::Object& doc, const std::string& key) {
  if (const json::Value* v = doc.Find(key); v != nullptr && v->IsObject()) return v->AsObject();
  return json::Object::Map();
}

std::string encodeStore(const KeptStore& store) { return json::Encode(json::Value(store.doc()), json::Style::Compact); }

// The port of `url` when it is "http://127.0.0.1:<port><rest>".
std::optional<std::string> portBefore(std::string_view url, std::string_view rest) {
  constexpr std::string_view kBase = "http://127.0.0.1:";
  if (url.substr(0, kBase.size()) != kBase) return std::nullopt;
  url.remove_prefix(kBase.size());
  std::size_t digits = 0;
  while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') ++digits;
  if (digits == 0 || url.substr(digits) != rest) return std::nullopt;
  return std::string(url.substr(0, digits));
}

// The port of the local proxy URL for `name` that `entry` points at, read as discovery reads it.
std::optional<std::string> proxyPort(const std::string& name, const json::Value& entry) {
  if (!entry.IsObject()) return std::nullopt;
  auto one = json::Object::Map();
  // The entry is wrapped in a document of its own because parseServerEntries takes a whole
  // document as text; anything but one server found means no port.
  one.Set(name, entry);
  const auto found = audit::parseServerEntries(json::Encode(json::Value(std::move(one)), json::Style::Compact));
  if (found.size() != 1) return std::nullopt;
  return portBefore(found[0].Endpoint, "/" + name + "/mcp");
}

}  // namespace

OwnEntries::OwnEntries(const KeptStore* store, const std::string& path, const json::Object& servers) {
  if (auto now = portBefore(localProxyURL(), "")) ports_.insert(*now);
  if (store == nullptr) return;
  written_ = store->written(path);
  // With a record, ownership is settled name by name in ours(), so ports are inferred from kept
  // names only for a file that has none.
  if (written_) return;
  for (const auto& [name, entry] : store->kept(path)) {
    if (const json::Value* there = servers.Find(name)) {
      if (auto port = proxyPort(name, *there)) ports_.insert(*port);
    }
  }
}

bool OwnEntries::ours(const std::string& name, const json::Value& entry) const {
  const auto port = proxyPort(name, entry);
  if (!port) return false;
  // A port in ports_ counts for every name, a recorded port only for its own. If the current port
  // is 9000 and only "files" is recorded, on 8123, then "files" on 8123 is ours but "git" on 8123
  // is merely unsure.
  if (ports_.count(*port) != 0) return true;
  const json::Value* w = written_ ? written_->Find(name) : nullptr;
  return w != nullptr && proxyPort(name, *w) == port;
}

bool OwnEntries::unsure(const std::string& name, const json::Value& entry) const {
  return proxyPort(name, entry) && !ours(name, entry);
}

json::Value OwnEntries::asWritten(const std::string& name, const json::Value& entry) const {
  const json::Value* w = written_ ? written_->Find(name) : nullptr;
  if (w != nullptr && proxyPort(name, *w) == proxyPort(name, entry)) return *w;
  return entry;
}

json::Object KeptStore::kept(const std::string& path) const { return objectAt(doc_, path); }

std::optional<json::Object> KeptStore::written(const std::string& path) const {
  const json::Object all = objectAt(doc_, kWrittenKey);
  if (const json::Value* v = all.Find(path); v != nullptr && v->IsObject()) return v->AsObject();
  return std::nullopt;
}

void KeptStore::set(const std::string& path, json::Object kept, json::Object written) {
  // The kept entries are updated first because the test on the record below looks at doc_ to learn
  // whether any remain.
  if (kept.empty()) {
    doc_.Erase(path);
  } else {
    doc_.Set(path, json::Value(std::move(kept)));
  }
  json::Object all = objectAt(doc_, kWrittenKey);
  if (written.empty() && !doc_.Find(path)) {
    all.Erase(path);
  } else {
    all.Set(path, json::Value(std::move(written)));
  }
  // Dropping the empty "written" object lets the document become truly empty, which save needs to
  // avoid creating a file for nothing.
  if (all.empty()) {
    doc_.Erase(kWrittenKey);
  } else {
    doc_.Set(kWrittenKey, json::Value(std::move(all)));
  }
}

errors::Result<KeptStore> KeptSession::load() {
  auto text = osx::ReadPrivateFile(path_);
  if (!text) {
    if (osx::IsUntrusted(text.err())) return text.err();
    if (!osx::IsNotExist(text.err())) return errors::Errorf("read replaced entries: %w", text.err());
    // An absent file is remembered as nullopt rather than as empty text, so that undo removes the
    // file save created instead of restoring one.
    before_.reset();
    loaded_ = true;
    return KeptStore();
  }
  auto doc = parseStore(*text);
  if (!doc) return errors::Errorf("read replaced entries: parse %s: %w", path_, doc.err());
  before_ = std::move(*text);
  loaded_ = true;
  return KeptStore(std::move(*doc));
}

error KeptSession::save(const KeptStore& store) {
  // loaded_ is set only on load's two successful paths, so a store that could not be read is never
  // overwritten here.
  if (!loaded_) return errors::Plain("keep replaced entries: the store was not read first");
  const std::string text = encodeStore(store);
  // Compares encoded text, not data, so a file with a different layout is rewritten even when its
  // entries are the same.
  if (before_ ? *before_ == text : store.doc().empty()) return nullptr;
  if (error err = osx::WriteFileAtomic(path_, text, kStoreMode)) return errors::Errorf("keep replaced entries: %w", err);
  // Set only after the write succeeded, so undo does nothing when save skipped the write or
  // failed.
  saved_ = true;
  return nullptr;
}

void KeptSession::undo() {
  if (!saved_) return;
  // Best effort: when this fails too, the store keeps an entry too many rather than one too few.
  if (before_) {
    (void)osx::WriteFileAtomic(path_, *before_, kStoreMode);
  } else {
    (void)osx::RemoveIfExists(path_);
  }
  saved_ = false;
}

error withKeptLock(const std::function<error(KeptSession&)>& fn) {
  auto path = storePath();
  if (!path) return errors::Errorf("keep replaced entries: %w", path.err());
  const std::string dir = osx::Dir(*path);
  // The folder comes before the lock because the lock file lives in it.
  if (error err = osx::EnsurePrivateDir(dir)) {
    if (osx::IsUntrusted(err)) return err;
    return errors::Errorf("keep replaced entries: %w", err);
  }
  auto lock = osx::FileLock::Open(*path + ".lock", kStoreMode);
  if (!lock) return errors::Errorf("lock client files: %w", lock.err());
  if (error err = lock->LockWithin(kLockLimit)) return errors::Errorf("lock client files: %w", err);
  KeptSession session(*path);
  // The session is a local of this function, so fn must not keep the reference after it returns.
  return fn(session);
}

// Every failure becomes an empty store, so a caller cannot tell an unreadable store from one that
// holds nothing.
KeptStore peekKept() {
  auto path = storePath();
  if (!path) return KeptStore();
  auto text = osx::ReadPrivateFile(*path);
  if (!text) return KeptStore();
  auto doc = parseStore(*text);
  return doc ? KeptStore(std::move(*doc)) : KeptStore();
}

}  // namespace quorix::config
