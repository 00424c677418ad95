#include "cmd/quorix/internal/config/kept.hpp"

#include <utility>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::config {

namespace errors = brisel::errors;
namespace json = brisel::json;
namespace osx = brisel::osx;

namespace {

constexpr mode_t kStoreMode = 0600;
constexpr mode_t kStoreDirMode = 0700;

errors::Result<std::string> storePath() {
  auto home = osx::HomeDir();
  if (!home) return home.err();
  return osx::Join(*home, ".quorix", "replaced_entries.json");
}

// The store's document; an empty one when there is no file.
errors::Result<json::Object> load(const std::string& path) {
  auto text = osx::ReadFile(path);
  if (!text) {
    if (osx::IsNotExist(text.err())) return json::Object::Map();
    return text.err();
  }
  json::ParseError perr;
  auto v = json::Parse(*text, &perr);
  if (!v) return errors::Plain(perr.message);
  if (!v->IsObject()) return errors::Plain("not a JSON object");
  return std::move(v->AsObject());
}

// Runs `fn` on the store's document under its lock and writes the document back when `fn` says so.
error update(const std::function<error(json::Object& store, bool& changed)>& fn, const char* readStep) {
  auto path = storePath();
  if (!path) return errors::Errorf("keep replaced entries: %w", path.err());
  if (error err = osx::MkdirAll(osx::Dir(*path), kStoreDirMode)) return errors::Errorf("keep replaced entries: %w", err);
  auto lock = osx::FileLock::Open(*path + ".lock", kStoreMode);
  if (!lock) return errors::Errorf("keep replaced entries: %w", lock.err());
  if (error err = lock->Lock()) return errors::Errorf("keep replaced entries: %w", err);
  auto store = load(*path);
  if (!store) return errors::Errorf(std::string(readStep) + ": %w", store.err());
  bool changed = false;
  if (error err = fn(*store, changed)) return err;
  if (!changed) return nullptr;
  if (error err = osx::WriteFileAtomic(*path, json::Encode(json::Value(std::move(*store)), json::Style::Compact), kStoreMode)) {
    return errors::Errorf("keep replaced entries: %w", err);
  }
  return nullptr;
}

}  // namespace

bool writtenHere(const std::string& name, const json::Value& entry) {
  if (!entry.IsObject()) return false;
  auto one = json::Object::Map();
  one.Set(name, entry);
  const auto found = audit::parseServerEntries(json::Encode(json::Value(std::move(one)), json::Style::Compact));
  if (found.size() != 1) return false;
  // "http://127.0.0.1:<port>/<name>/mcp", the only form this system writes.
  std::string_view e = found[0].Endpoint;
  constexpr std::string_view kBase = "http://127.0.0.1:";
  if (e.substr(0, kBase.size()) != kBase) return false;
  e.remove_prefix(kBase.size());
  std::size_t digits = 0;
  while (digits < e.size() && e[digits] >= '0' && e[digits] <= '9') ++digits;
  return digits > 0 && e.substr(digits) == "/" + name + "/mcp";
}

error keepReplaced(const std::string& path, const json::Object& entries) {
  if (entries.empty()) return nullptr;
  return update(
      [&](json::Object& store, bool& changed) -> error {
        json::Object kept = json::Object::Map();
        if (const json::Value* old = store.Find(path); old != nullptr && old->IsObject()) kept = old->AsObject();
        for (const auto& [name, entry] : entries) kept.Set(name, entry);
        store.Set(path, json::Value(std::move(kept)));
        changed = true;
        return nullptr;
      },
      "keep replaced entries");
}

error takeKept(const std::string& path, const std::function<error(const json::Object& kept)>& fn) {
  auto store = storePath();
  if (store && !osx::Exists(*store)) return fn(json::Object::Map());
  return update(
      [&](json::Object& doc, bool& changed) -> error {
        json::Object kept = json::Object::Map();
        if (const json::Value* old = doc.Find(path); old != nullptr && old->IsObject()) kept = old->AsObject();
        if (error err = fn(kept)) return err;
        changed = doc.Erase(path);
        return nullptr;
      },
      "read replaced entries");
}

}  // namespace quorix::config
