/*
 * Builds per-user data, cache and config paths from the XDG variables, falling back to folders
 * under the home directory. The three public functions differ only in the variable and default
 * they hand to UserDir, which reads the environment through the caller's lookup. They only compose
 * text: no folder is created or checked.
 */
#include "apps/desktop/shell/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brisel::shell {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

std::optional<std::string> HomeDir(const EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (home && !home->empty()) return home;
  // No HOME: the password database's entry, as login would have set it.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null. pw_dir points into
  // buf, so it is copied out before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

DirResult UserDir(const char* variable, const char* fallback, const std::string& identifier, const EnvLookup& env) {
  std::optional<std::string> base = env(variable);
  // A relative value counts as unset, so "data" gives the folder under home.
  if (!base || base->empty() || (*base)[0] != '/') {
    std::optional<std::string> home = HomeDir(env);
    if (!home) return {"", "unable to determine the user's home folder"};
    base = *home + "/" + fallback;
  }
  if (base->size() > 1 && base->back() == '/') base->pop_back();
  return {*base + "/" + identifier, ""};
}

}  // namespace

DirResult AppDataDir(const std::string& identifier, const EnvLookup& env) {
  return UserDir("XDG_DATA_HOME", ".local/share", identifier, env);
}

DirResult AppCacheDir(const std::string& identifier, const EnvLookup& env) {
  return UserDir("XDG_CACHE_HOME", ".cache", identifier, env);
}

DirResult UserConfigDir(const std::string& sub, const EnvLookup& env) {
  return UserDir("XDG_CONFIG_HOME", ".config", sub, env);
}

}  // namespace brisel::shell
