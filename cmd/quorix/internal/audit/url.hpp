// The few parts of a URL that the own-entry test looks at (internal to the package).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorix::audit {

struct ParsedURL {
  std::string scheme;    // lower case
  std::string hostname;  // without port and without the brackets of an IPv6 literal
  std::string port;      // digits as written; empty when none was given
  std::string path;      // percent-decoded, without query and fragment
};

// The agent's one URL parser (brisel::httpx::ParseURL), strict as it is; nullopt where it fails.
std::optional<ParsedURL> parseURL(std::string_view raw);

}  // namespace quorix::audit
