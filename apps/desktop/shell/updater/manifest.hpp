#pragma once
// Release manifests as update servers answer them: one keyed by platform ("platforms" with
// "linux-x86_64": {"url", "signature"}), or one for the asking platform alone (top-level "url" and
// "signature"); both with "version" and optionally "notes" and "pub_date".

#include <optional>
#include <string>
#include <vector>

namespace brisel::updater {

struct Release {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;  // "pub_date" as served, or empty
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  std::string raw_json;   // the manifest, compact
};

struct ManifestOutcome {
  std::optional<Release> release;  // nothing newer when empty and error is empty
  std::string error;
};

// Reads a manifest answered with status 200. `platform_keys` are tried in order in a keyed manifest.
// Only a version strictly newer than `current_version` is offered; its download address must be
// HTTPS.
ManifestOutcome ReadManifest(const std::string& body, const std::string& current_version,
                             const std::vector<std::string>& platform_keys);

}  // namespace brisel::updater
