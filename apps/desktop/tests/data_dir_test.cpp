/*
 * Checks how the per-application data and cache folders are chosen from the environment. Each test
 * passes a lookup function built by FakeEnv, so the real variables of the process play no part. An
 * absolute XDG path wins; otherwise the folder lies under the home folder.
 */
#include "apps/desktop/shell/data_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brisel::shell {
namespace {

// The lambda keeps its own copy of the map, so it can outlive the argument. An unset variable
// gives no value, while one set to "" gives an empty string.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataDir, UsesAnAbsoluteXdgDataHomeElseTheHomeFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/app.id"},
      {{{"XDG_DATA_HOME", "/data/"}, {"HOME", "/home/u"}}, "/data/app.id"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
  };
  for (const Case& c : cases) {
    DirResult r = AppDataDir("app.id", FakeEnv(c.env));
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.path, c.expected);
  }
}

// The home folder depends on the account running the test, so only the ending and the leading
// slash are checked.
TEST(DataDir, WithoutHomeFallsBackToThePasswordDatabase) {
  DirResult r = AppDataDir("app.id", FakeEnv({}));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_NE(r.path.find("/.local/share/app.id"), std::string::npos);
  EXPECT_EQ(r.path[0], '/');
}

TEST(DataDir, CacheFolderFollowsTheSameRule) {
  EXPECT_EQ(AppCacheDir("app.id", FakeEnv({{"XDG_CACHE_HOME", "/c"}})).path, "/c/app.id");
  EXPECT_EQ(AppCacheDir("app.id", FakeEnv({{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}})).path, "/h/.cache/app.id");
}

}  // namespace
}  // namespace brisel::shell
