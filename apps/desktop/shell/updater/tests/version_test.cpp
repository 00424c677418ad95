/*
 * Checks version parsing and ordering against two tables of strings, one of pairs compared in both
 * directions and one of texts that must either parse whole or be refused.
 */
#include "apps/desktop/shell/updater/version.hpp"

#include <gtest/gtest.h>

namespace brisel::updater {
namespace {

TEST(Version, OrderFollowsPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of a compared with b
  };
  const Case cases[] = {
      {"0.4.7", "0.4.7", 0},
      {"0.4.8", "0.4.7", 1},
      {"0.5.0", "0.4.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},  // numbers, not texts
      {"0.4.7-rc.1", "0.4.7", -1},
      {"0.4.8-rc.1", "0.4.7", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"0.4.7+build.9", "0.4.7", 0},  // build metadata does not count
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
  };
  for (const Case& c : cases) {
    auto a = ParseVersion(c.a);
    auto b = ParseVersion(c.b);
    // A fatal check, because the lines below dereference both results.
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    int got = CompareVersions(*a, *b);
    // Only the sign matters, so CompareVersions may return any magnitude: 5 becomes 1 - 0 = 1 and
    // -5 becomes 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = CompareVersions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Version, OnlyWholeSemanticVersionsParse) {
  // The number ending in 616 is 2 to the 64th, one past the largest unsigned 64-bit value, so it
  // must be refused rather than wrap to 0.
  for (const char* bad : {"", "v0.4.7", "0.4", "0.4.7.1", "01.4.7", "0.04.7", "0.4.7-", "0.4.7+", "0.4.7-rc..1",
                          "0.4.7-01", "0.4.7-rc_1", " 0.4.7", "0.4.7 ", "a.b.c", "-1.0.0", "18446744073709551616.0.0",
                          "0.4.7+build..1"}) {
    EXPECT_FALSE(ParseVersion(bad)) << '"' << bad << '"';
  }
  for (const char* good : {"0.0.0", "0.4.7-0", "0.4.7-rc.1+exp.sha.5114f85", "1.0.0+001", "1.0.0-x-y-z.--"}) {
    EXPECT_TRUE(ParseVersion(good)) << good;
  }
}

}  // namespace
}  // namespace brisel::updater
