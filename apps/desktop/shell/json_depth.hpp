#pragma once
// How deep JSON text nests, measured on the text itself before any parser or recursive copy,
// print or comparison of the parsed value can run out of stack on it.

#include <cstddef>
#include <string_view>

namespace brisel::shell {

// Page messages and update manifests nest a few levels; far deeper ones are refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Whether no array or object in `text` opens more than `limit` levels deep. Brackets inside
// strings do not count; the text need not be valid JSON.
bool JsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace brisel::shell
