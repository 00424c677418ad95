/*
 * Checks which texts JsonDepthWithin accepts, with inputs built right at the limit of 128 open
 * containers and one beyond it.
 */
#include "apps/desktop/shell/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisel::shell {
namespace {

std::string Nested(std::size_t levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

TEST(JsonDepth, CountsOpenContainersAndSkipsStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  // In the object cases the outer object and the innermost {} add one level each: 126 + 2 = 128
  // passes, 127 + 2 = 129 does not. The stray closers would let a counter that wraps below zero
  // reject the 128 valid levels after them.
  const Case cases[] = {
      {"scalar", "\"x\"", true},
      {"at the limit", Nested(128), true},
      {"one beyond", Nested(129), false},
      {"objects count too", "{\"a\":" + Nested(126, "{}") + "}", true},
      {"objects beyond", "{\"a\":" + Nested(127, "{}") + "}", false},
      {"siblings do not add up", "[" + Nested(100) + "," + Nested(100) + "]", true},
      {"brackets in a string", "[\"" + std::string(500, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"escaped backslash ends before the quote", "[\"\\\\\"" + Nested(200) + "]", false},
      {"stray closers", std::string(300, ']') + Nested(128), true},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonDepthWithin(c.text), c.within) << c.name;
}

}  // namespace
}  // namespace brisel::shell
