#pragma once
// Semantic versions (semver 2.0.0) as release manifests carry them, ordered by precedence.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored by the ordering
};

// Nothing unless the whole text is a semantic version: no "v" prefix, no leading zeros, no blanks.
std::optional<Version> ParseVersion(const std::string& text);

// Precedence: negative, zero or positive as a is lower than, equal to or higher than b.
int CompareVersions(const Version& a, const Version& b);

}  // namespace brisel::updater
