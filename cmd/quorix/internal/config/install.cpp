#include "cmd/quorix/internal/config/install.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

Result<MergedConfig> computeMergedJSON(const std::string& path, std::string_view generated) {
  auto gen = splitGenerated(generated);
  if (!gen) return gen.err();
  auto& [key, entries] = *gen;

  auto text = readIfExists(path);
  if (!text) return text.err();
  json::Object doc = json::Object::Map();
  std::optional<json::Value> before;  // the file's document, when there was one
  if (*text && !blank(**text)) {
    auto parsed = parseObject(**text);
    if (!parsed) return errors::Errorf("parse existing %s: %w", path, parsed.err());
    doc = std::move(*parsed);
    before = json::Value(doc);
  }

  json::Object servers = json::Object::Map();
  if (const json::Value* current = doc.Find(key); current != nullptr && current->IsObject()) {
    servers = current->AsObject();
  }
  MergedConfig out;
  out.entries = entries.size();
  for (auto& [name, entry] : entries) {
    if (const json::Value* mine = servers.Find(name); mine != nullptr && !writtenHere(name, *mine)) {
      out.replaced.Set(name, *mine);
    }
    servers.Set(name, std::move(entry));
  }
  doc.Set(key, json::Value(std::move(servers)));
  json::Value merged(std::move(doc));
  out.changed = !before || !sameDocument(*before, merged);
  out.document = encode(merged);
  return out;
}

error writeConfigFile(const std::string& path, std::string_view data) {
  const std::string dir = osx::Dir(path);
  if (error err = osx::MkdirAll(dir, kDirMode)) return errors::Errorf("create directory %s: %w", dir, err);
  if (error err = osx::WriteFileAtomic(path, data, kFileMode)) return errors::Errorf("write config: %w", err);
  return nullptr;
}

Result<std::size_t> mergeJSONConfig(const std::string& path, std::string_view generated) {
  auto merged = computeMergedJSON(path, generated);
  if (!merged) return merged.err();
  if (error err = keepReplaced(path, merged->replaced)) return err;
  if (error err = writeConfigFile(path, merged->document)) return err;
  return merged->entries;
}

Result<std::size_t> installConfigFile(std::string_view clientID, const std::string& path, std::string_view generated) {
  if (!ownsWholeFile(clientID)) return mergeJSONConfig(path, generated);
  auto gen = splitGenerated(generated);
  if (!gen) return gen.err();
  if (error err = writeConfigFile(path, generated)) return err;
  return gen->second.size();
}

Result<bool> installConfigIfChanged(std::string_view clientID, const std::string& path, std::string_view generated) {
  std::string document;
  if (ownsWholeFile(clientID)) {
    // Our own file: anything unreadable or different is simply replaced.
    auto text = readIfExists(path);
    if (text && *text) {
      auto current = parseObject(**text);
      auto wanted = parseObject(generated);
      if (current && wanted && sameDocument(json::Value(std::move(*current)), json::Value(std::move(*wanted)))) {
        return false;
      }
    }
    document = std::string(generated);
  } else {
    auto merged = computeMergedJSON(path, generated);
    if (!merged) return merged.err();
    if (!merged->changed) return false;
    if (error err = keepReplaced(path, merged->replaced)) return err;
    document = std::move(merged->document);
  }
  if (error err = writeConfigFile(path, document)) return err;
  return true;
}

Result<RemoveOutcome> removeBriselFromSharedJSON(const std::string& path, const std::string& key,
                                                 const std::string& gatewayURL) {
  auto text = readIfExists(path);
  if (!text) return text.err();
  if (!*text) return RemoveOutcome{RemoveOutcome::Kind::NoFile, 0, {}, nullptr};
  if (blank(**text)) return RemoveOutcome{RemoveOutcome::Kind::NoEntries, 0, {}, nullptr};
  auto doc = parseObject(**text);
  if (!doc) return errors::Errorf("parse %s: %w", path, doc.err());

  json::Value* servers = doc->Find(key);
  if (servers == nullptr || !servers->IsObject() || servers->AsObject().empty()) {
    return RemoveOutcome{RemoveOutcome::Kind::NoEntries, 0, {}, nullptr};
  }
  RemoveOutcome out{RemoveOutcome::Kind::Removed, 0, {}, nullptr};
  auto clean = [&](const json::Object& kept) -> error {
    RemoveOutcome attempt{RemoveOutcome::Kind::Removed, 0, {}, nullptr};
    json::Object entries = servers->AsObject();
    // Own entries are found by discovery's own reading, so an uninstall removes exactly what an audit
    // reports as managed.
    for (const auto& s : audit::parseServerEntries(json::Encode(*servers, json::Style::Compact))) {
      if (audit::isBriselEndpoint(s.Endpoint, gatewayURL) && entries.Erase(s.Name)) ++attempt.removed;
    }
    // An entry the user made meanwhile under a kept name stays; the kept one is dropped.
    for (const auto& [name, entry] : kept) {
      if (entries.Find(name) != nullptr) continue;
      entries.Set(name, entry);
      attempt.restored.push_back(name);
    }
    std::sort(attempt.restored.begin(), attempt.restored.end());
    json::Value cleaned(*doc);
    cleaned.AsObject().Set(key, json::Value(std::move(entries)));
    if (error err = osx::WriteFileAtomic(path, encode(cleaned), kFileMode)) {
      return errors::Errorf("write cleaned config: %w", err);
    }
    out = std::move(attempt);
    return nullptr;
  };
  bool ran = false;
  error cleanErr;
  error err = takeKept(path, [&](const json::Object& kept) {
    ran = true;
    cleanErr = clean(kept);
    return cleanErr;
  });
  if (cleanErr) return cleanErr;
  if (!ran) {
    // The kept entries cannot be read: this system's entries go all the same.
    if (error again = clean(json::Object::Map())) return again;
  }
  out.keptError = err;
  return out;
}

error removeConfigFile(const std::string& path) {
  if (error err = osx::RemoveIfExists(path)) return errors::Errorf("remove %s: %w", path, err);
  return nullptr;
}

}  // namespace quorix::config
