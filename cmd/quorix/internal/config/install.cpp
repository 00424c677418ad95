#include "cmd/quorix/internal/config/install.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/config/kept.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::config {

namespace errors = brisel::errors;
namespace json = brisel::json;
namespace osx = brisel::osx;

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  auto data = osx::ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  if (osx::IsNotExist(data.err())) return std::optional<std::string>();
  return errors::Errorf("read %s: %w", path, data.err());
}

// An empty file, or one holding only white space (a new file an editor saved), holds no settings.
bool blank(std::string_view text) { return brisel::text::TrimSpace(text).empty(); }

const char* kindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull: return "null";
    case json::Value::Type::kBool: return "bool";
    case json::Value::Type::kString: return "string";
    case json::Value::Type::kArray: return "array";
    case json::Value::Type::kObject: return "object";
    default: return "number";
  }
}

// The text as a JSON object; null reads as an empty object. The error text is the reader's message.
Result<json::Object> parseObject(std::string_view text) {
  json::ParseError perr;
  auto v = json::Parse(text, &perr);
  if (!v) return errors::Plain(perr.message);
  if (v->IsNull()) return json::Object::Map();
  if (!v->IsObject()) {
    return errors::Plain(std::string("json: cannot unmarshal ") + kindName(*v) +
                         " into Go value of type map[string]interface {}");
  }
  return std::move(v->AsObject());
}

// The generated document's one key and its entries.
Result<std::pair<std::string, json::Object>> splitGenerated(std::string_view generated) {
  auto doc = parseObject(generated);
  if (!doc || doc->size() != 1 || !doc->begin()->second.IsObject()) {
    return errors::Plain("generated config is not a single-key JSON object");
  }
  auto& [key, entries] = *doc->begin();
  return std::make_pair(key, std::move(entries.AsObject()));
}

bool isNumber(const json::Value& v) { return v.IsInt() || v.IsUint() || v.IsDouble(); }

// Numbers of any kind compare by value, exactly: 1e2 in a file and the 100 written for it are one number.
bool sameNumber(const json::Value& a, const json::Value& b) {
  if (a.IsDouble() && b.IsDouble()) return a.AsDouble() == b.AsDouble();
  if (a.IsDouble() || b.IsDouble()) {
    const double d = a.IsDouble() ? a.AsDouble() : b.AsDouble();
    const json::Value& i = a.IsDouble() ? b : a;
    // 2^63 and 2^64 are exact doubles; inside those bounds the conversion is exact for whole numbers.
    if (d != std::trunc(d)) return false;
    if (i.IsInt()) return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i.AsInt64();
    return d >= 0 && d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == i.AsUint64();
  }
  if (a.IsInt() && b.IsInt()) return a.AsInt64() == b.AsInt64();
  if (a.IsUint() && b.IsUint()) return a.AsUint64() == b.AsUint64();
  return false;  // int64 and uint64 kinds never hold the same value (uint64 only above the int64 range)
}

std::string encode(const json::Value& doc) { return json::Encode(doc, json::Style::Indent); }

}  // namespace

bool ownsWholeFile(std::string_view clientID) { return clientID == "continue"; }

bool sameDocument(const json::Value& a, const json::Value& b) {
  if (isNumber(a) && isNumber(b)) return sameNumber(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::Type::kArray: {
      const auto& x = a.AsArray();
      const auto& y = b.AsArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!sameDocument(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Value::Type::kObject: {
      const auto& x = a.AsObject();
      const auto& y = b.AsObject();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const json::Value* other = y.Find(k);
        if (other == nullptr || !sameDocument(v, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

namespace {

// The merge of the generated document into the file's text (nullopt: no file). An entry under a
// generated name is the user's, and kept, unless it is this system's own (OwnEntries; `store` is null
// when it could not be read). One that may be either is kept only where the store keeps nothing under
// its name yet, so that an entry of this system's never takes the place of the user's.
Result<MergedConfig> mergeDocument(const std::optional<std::string>& text, const std::string& path,
                                   std::string_view generated, const KeptStore* store, json::Object* record) {
  auto gen = splitGenerated(generated);
  if (!gen) return gen.err();
  auto& [key, entries] = *gen;

  json::Object doc = json::Object::Map();
  std::optional<json::Value> before;  // the file's document, when there was one
  if (text && !blank(*text)) {
    auto parsed = parseObject(*text);
    if (!parsed) return errors::Errorf("parse existing %s: %w", path, parsed.err());
    doc = std::move(*parsed);
    before = json::Value(doc);
  }

  json::Object servers = json::Object::Map();
  if (const json::Value* current = doc.Find(key); current != nullptr && current->IsObject()) {
    servers = current->AsObject();
  }
  const OwnEntries own(store, path, servers);
  const json::Object kept = store != nullptr ? store->kept(path) : json::Object::Map();
  MergedConfig out;
  out.entries = entries.size();
  json::Object rec = json::Object::Map();
  // This system's entries that the file still holds stay on record, with the ports they were written for.
  for (const auto& [name, entry] : servers) {
    if (own.ours(name, entry)) rec.Set(name, own.asWritten(name, entry));
  }
  for (auto& [name, entry] : entries) {
    if (const json::Value* there = servers.Find(name);
        there != nullptr && !sameDocument(*there, entry) && !own.ours(name, *there) &&
        !(own.unsure(name, *there) && kept.Find(name) != nullptr)) {
      out.replaced.Set(name, *there);
    }
    rec.Set(name, entry);
    servers.Set(name, std::move(entry));
  }
  doc.Set(key, json::Value(std::move(servers)));
  json::Value merged(std::move(doc));
  out.changed = !before || !sameDocument(*before, merged);
  out.document = encode(merged);
  if (record != nullptr) *record = std::move(rec);
  return out;
}

// Creates the client file's folder and replaces the file that was read, and only that one.
error writeRead(const osx::FileForUpdate& file, std::string_view data) {
  const std::string dir = osx::Dir(file.given);
  if (error err = osx::MkdirAll(dir, kDirMode)) return errors::Errorf("create directory %s: %w", dir, err);
  if (error err = osx::ReplaceRead(file, data, kFileMode)) return errors::Errorf("write config: %w", err);
  return nullptr;
}

struct MergeWrite {
  std::size_t entries = 0;
  bool wrote = false;
};

// A client that saves its file (a new one renamed into place) between the read and the write makes
// the write fail; the step is then done again on what the client saved, a few times at most.
constexpr int kAttempts = 3;

error retried(KeptSession& session, const std::function<error(KeptSession&)>& step) {
  error err;
  for (int i = 0; i < kAttempts; ++i) {
    err = step(session);
    if (!osx::IsChanged(err)) break;
  }
  return err;
}

// Reads, merges, keeps the replaced entries and writes, as one step under the store's lock. The store
// is written first, so that a user's entry is never replaced without being kept, and put back when the
// file cannot be written: it changes only together with a file write that succeeded, or to record the
// entries of this system's in a file that need not change.
Result<MergeWrite> mergeAndWrite(const std::string& path, std::string_view generated, bool onlyIfChanged) {
  MergeWrite out;
  auto step = [&](KeptSession& session) -> error {
    auto file = osx::ReadForUpdate(path);
    if (!file) return errors::Errorf("read %s: %w", path, file.err());
    auto store = session.load();
    if (!store && osx::IsUntrusted(store.err())) return store.err();
    json::Object record = json::Object::Map();
    auto merged = mergeDocument(file->data, path, generated, store ? &*store : nullptr, &record);
    if (!merged) return merged.err();
    out.entries = merged->entries;
    if (onlyIfChanged && !merged->changed) {
      // A file the store has no record of (the previous release wrote none where it replaced nothing)
      // gets one now, so that a later port change still knows these entries as this system's.
      if (!store || store->written(path) || record.empty()) return nullptr;
      store->set(path, store->kept(path), std::move(record));
      return session.save(*store);
    }
    if (store) {
      json::Object kept = store->kept(path);
      for (const auto& [name, entry] : merged->replaced) kept.Set(name, entry);
      store->set(path, std::move(kept), std::move(record));
      if (error saveErr = session.save(*store)) return saveErr;
    } else if (!merged->replaced.empty()) {
      // The user's entry could not be kept: it is not replaced either.
      return errors::Errorf("keep replaced entries: %w", store.err());
    }
    if (error writeErr = writeRead(*file, merged->document)) {
      session.undo();
      return writeErr;
    }
    out.wrote = true;
    return nullptr;
  };
  error err = withKeptLock([&](KeptSession& session) { return retried(session, step); });
  if (err) return err;
  return out;
}

}  // namespace

Result<MergedConfig> computeMergedJSON(const std::string& path, std::string_view generated) {
  auto text = readIfExists(path);
  if (!text) return text.err();
  const KeptStore store = peekKept();
  return mergeDocument(*text, path, generated, &store, nullptr);
}

error writeConfigFile(const std::string& path, std::string_view data) {
  const std::string dir = osx::Dir(path);
  if (error err = osx::MkdirAll(dir, kDirMode)) return errors::Errorf("create directory %s: %w", dir, err);
  if (error err = osx::WriteFileAtomic(path, data, kFileMode)) return errors::Errorf("write config: %w", err);
  return nullptr;
}

Result<std::size_t> mergeJSONConfig(const std::string& path, std::string_view generated) {
  auto done = mergeAndWrite(path, generated, false);
  if (!done) return done.err();
  return done->entries;
}

Result<std::size_t> installConfigFile(std::string_view clientID, const std::string& path, std::string_view generated) {
  if (!ownsWholeFile(clientID)) return mergeJSONConfig(path, generated);
  auto gen = splitGenerated(generated);
  if (!gen) return gen.err();
  if (error err = writeConfigFile(path, generated)) return err;
  return gen->second.size();
}

Result<bool> installConfigIfChanged(std::string_view clientID, const std::string& path, std::string_view generated) {
  if (!ownsWholeFile(clientID)) {
    auto done = mergeAndWrite(path, generated, true);
    if (!done) return done.err();
    return done->wrote;
  }
  // Our own file: anything unreadable or different is simply replaced.
  auto text = readIfExists(path);
  if (text && *text) {
    auto current = parseObject(**text);
    auto wanted = parseObject(generated);
    if (current && wanted && sameDocument(json::Value(std::move(*current)), json::Value(std::move(*wanted)))) {
      return false;
    }
  }
  if (error err = writeConfigFile(path, generated)) return err;
  return true;
}

Result<RemoveOutcome> removeBriselFromSharedJSON(const std::string& path, const std::string& key,
                                                 const std::string& gatewayURL) {
  RemoveOutcome out;
  auto step = [&](KeptSession& session) -> error {
    out = RemoveOutcome{};
    auto file = osx::ReadForUpdate(path);
    if (!file) return errors::Errorf("read %s: %w", path, file.err());
    json::Object doc = json::Object::Map();
    if (file->data && !blank(*file->data)) {
      auto parsed = parseObject(*file->data);
      if (!parsed) return errors::Errorf("parse %s: %w", path, parsed.err());
      doc = std::move(*parsed);
    }
    // Without the kept entries, this system's entries would go and the user's would never come back.
    auto store = session.load();
    if (!store) {
      if (osx::IsUntrusted(store.err())) return store.err();
      return errors::Errorf("%w; nothing removed from %s", store.err(), path);
    }
    const json::Object kept = store->kept(path);
    const json::Value* servers = doc.Find(key);
    json::Object entries = servers != nullptr && servers->IsObject() ? servers->AsObject() : json::Object::Map();
    const OwnEntries own(&*store, path, entries);
    if (!file->data || (servers != nullptr && !servers->IsNull() && !servers->IsObject())) {
      // No file is made, and no value of the user's replaced, to give kept entries back: they stay kept.
      out.kind = file->data ? RemoveOutcome::Kind::NoEntries : RemoveOutcome::Kind::NoFile;
      for (const auto& [name, entry] : kept) {
        if (!own.ours(name, entry)) out.stillKept.push_back(name);
      }
      out.store = session.path();
      return nullptr;
    }
    out.kind = RemoveOutcome::Kind::NoEntries;
    const bool hadEntries = !entries.empty();
    if (!hadEntries && kept.empty()) return nullptr;
    // Own entries are found by discovery's own reading, so an uninstall removes what an audit reports
    // as managed, and those written for an earlier port.
    for (const auto& s : audit::parseServerEntries(json::Encode(json::Value(entries), json::Style::Compact))) {
      const json::Value* entry = entries.Find(s.Name);
      if (entry == nullptr) continue;
      if ((audit::isBriselEndpoint(s.Endpoint, gatewayURL) || own.ours(s.Name, *entry)) && entries.Erase(s.Name)) {
        ++out.removed;
      }
    }
    // A kept entry goes back where its name is free, also into a key the user emptied or removed. It
    // stays kept while an entry that may be this system's holds the name; an entry the user made
    // meanwhile under that name wins, and the kept one goes. One of this system's own (an earlier
    // release kept those) is never given back.
    json::Object stillKept = json::Object::Map();
    for (const auto& [name, entry] : kept) {
      if (own.ours(name, entry)) continue;
      if (const json::Value* now = entries.Find(name); now != nullptr) {
        if (own.unsure(name, *now)) stillKept.Set(name, entry);
        continue;
      }
      entries.Set(name, entry);
      out.restored.push_back(name);
    }
    std::sort(out.restored.begin(), out.restored.end());
    store->set(path, std::move(stillKept), json::Object::Map());
    // The file changes only together with the store.
    if (error saveErr = session.save(*store)) return errors::Errorf("%w; nothing removed from %s", saveErr, path);
    if (!hadEntries && out.restored.empty()) return nullptr;
    out.kind = RemoveOutcome::Kind::Removed;
    doc.Set(key, json::Value(std::move(entries)));
    if (error writeErr = osx::ReplaceRead(*file, encode(json::Value(std::move(doc))), kFileMode)) {
      session.undo();
      return errors::Errorf("write cleaned config: %w", writeErr);
    }
    return nullptr;
  };
  error err = withKeptLock([&](KeptSession& session) { return retried(session, step); });
  if (err) return err;
  return out;
}

error removeConfigFile(const std::string& path) {
  if (error err = osx::RemoveIfExists(path)) return errors::Errorf("remove %s: %w", path, err);
  return nullptr;
}

}  // namespace quorix::config
