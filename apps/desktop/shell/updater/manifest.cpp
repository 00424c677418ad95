/*
 * Turns the body of an update manifest into one of three results: a release to offer, nothing
 * newer, or an error text. ReadManifest first limits nesting, then parses, then compares versions,
 * and looks for a download entry only when the offered version is newer. Fields are fetched
 * through helpers that report a missing or mistyped value instead of throwing, so the caller
 * decides whether that is fatal.
 */
#include "apps/desktop/shell/updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/json_depth.hpp"
#include "apps/desktop/shell/updater/https.hpp"
#include "apps/desktop/shell/updater/version.hpp"

namespace brisel::updater {

namespace {

using nlohmann::json;

ManifestOutcome Fail(std::string text) { return {std::nullopt, std::move(text)}; }

// The pointer leads into `object` itself, so it is good only while that JSON value lives
// unchanged.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Leaves `out` untouched on failure, which lets optional fields keep their empty default when the
// result is ignored.
bool Text(const json& object, const char* key, std::string& out) {
  const json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

}  // namespace

ManifestOutcome ReadManifest(const std::string& body, const std::string& current_version,
                             const std::vector<std::string>& platform_keys) {
  // Before parsing: the manifest is printed again, recursively, for the page.
  if (!shell::JsonDepthWithin(body)) {
    return Fail("the update manifest is nested more than " + std::to_string(shell::kMaxJsonDepth) + " levels deep");
  }
  json manifest = json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return Fail("the update manifest is not a JSON object");

  Release release;
  if (!Text(manifest, "version", release.version)) return Fail("the update manifest has no \"version\" text");
  std::optional<Version> offered = ParseVersion(release.version);
  if (!offered) return Fail("the update manifest's version is not a semantic version: " + release.version);
  std::optional<Version> current = ParseVersion(current_version);
  if (!current) return Fail("the running version is not a semantic version: " + current_version);
  // An equal or older version ends here with both fields empty, which means "nothing newer". The
  // address and signature are not looked at in that case, so their absence is no error.
  if (CompareVersions(*offered, *current) <= 0) return {};

  release.current_version = current_version;
  Text(manifest, "notes", release.notes);
  Text(manifest, "pub_date", release.date);

  const json* entry = &manifest;
  std::string where = "the update manifest";
  // When "platforms" is present, a top-level "url" or "signature" is ignored, even if no key
  // matches.
  if (const json* platforms = Member(manifest, "platforms"); platforms != nullptr) {
    if (!platforms->is_object()) return Fail("the update manifest's \"platforms\" is not an object");
    entry = nullptr;
    for (const std::string& key : platform_keys) {
      // A key whose value is not an object is passed over like a missing one, so a later, more
      // general key can still serve.
      if (const json* found = Member(*platforms, key.c_str()); found != nullptr && found->is_object()) {
        entry = found;
        where = "the update manifest's \"" + key + "\" entry";
        break;
      }
    }
    if (entry == nullptr) {
      return Fail("the update manifest offers nothing for " + (platform_keys.empty() ? "" : platform_keys.back()));
    }
  }
  if (!Text(*entry, "url", release.url)) return Fail(where + " has no \"url\" text");
  if (!Text(*entry, "signature", release.signature)) return Fail(where + " has no \"signature\" text");
  if (!IsHttpsUrl(release.url)) return Fail("the update's download address is not HTTPS: " + release.url);
  release.raw_json = manifest.dump(-1, ' ', false, json::error_handler_t::replace);
  return {std::move(release), ""};
}

}  // namespace brisel::updater
