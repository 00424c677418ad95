/*
 * Pins down how recorded build settings become the commit and time pair, and the exact layout of
 * the version text. The settings go straight into getFrom, so the results don't depend on how the
 * test program itself was built.
 */
#include "pkg/buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

namespace brisel::buildinfo {
namespace {

TEST(BuildInfo, CommitAndTime) {
  using Info = std::optional<std::vector<Setting>>;
  struct Case {
    const char* name;
    Info info;
    std::string commit, time;
  };
  // A missing revision gives "unknown", while one that is present but empty stays empty.
  const Case cases[] = {
      {"no build information", std::nullopt, "unknown", "unknown"},
      {"no vcs settings", std::vector<Setting>{}, "unknown", "unknown"},
      {"full revision",
       std::vector<Setting>{{"vcs.revision", "0123456789abcdef0123456789abcdef01234567"}, {"vcs.time", "2026-10-08T05:50:17Z"}},
       "0123456", "2026-10-08T05:50:17Z"},
      {"short revision", std::vector<Setting>{{"vcs.revision", "abc"}}, "abc", "unknown"},
      {"empty revision", std::vector<Setting>{{"vcs.revision", ""}}, "", "unknown"},
  };
  for (const auto& c : cases) {
    auto [commit, time] = getFrom(c.info);
    EXPECT_EQ(commit, c.commit) << c.name;
    EXPECT_EQ(time, c.time) << c.name;
  }
}

TEST(BuildInfo, VersionTextLayout) {
  EXPECT_EQ(versionText({"0123456", "2026-10-08T05:50:17Z"}),
            "Version       main\nGit Commit    0123456\nGit Timestamp 2026-10-08T05:50:17Z\n");
}

}  // namespace
}  // namespace brisel::buildinfo
