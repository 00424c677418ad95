#pragma once

#include <functional>
#include <optional>
#include <string>

namespace brisel::shell {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> ProcessEnv(const char* name);

struct DirResult {
  std::string path;   // set on success
  std::string error;  // set when no folder can be named
  bool ok() const { return error.empty(); }
};

// The user's data folder: XDG_DATA_HOME when it is an absolute path, else ".local/share" in the
// home folder; joined with the application identifier.
DirResult AppDataDir(const std::string& identifier, const EnvLookup& env = ProcessEnv);

// The same rule for the cache folder (XDG_CACHE_HOME, else ".cache").
DirResult AppCacheDir(const std::string& identifier, const EnvLookup& env = ProcessEnv);

// The same rule for the configuration folder (XDG_CONFIG_HOME, else ".config"), joined with sub.
DirResult UserConfigDir(const std::string& sub, const EnvLookup& env = ProcessEnv);

}  // namespace brisel::shell
