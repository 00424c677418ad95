/*
 * A single pass without recursion keeps just a depth count and an in-string flag.
 */
#include "apps/desktop/shell/json_depth.hpp"

namespace brisel::shell {

bool JsonDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote perhaps
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[" passes and "[[[" is refused at its third bracket.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth zero is skipped, since the unsigned count would wrap.
      --depth;
    }
  }
  return true;
}

}  // namespace brisel::shell
