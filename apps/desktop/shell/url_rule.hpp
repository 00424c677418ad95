#pragma once

#include <string_view>

namespace brisel::shell {

// Addresses the desktop's handler may be asked to open: "mailto:", "tel:", "http://" or
// "https://", then a word character, then at least one more character on the same line; never a
// "mailto:" address with an "attach" or "attachment" parameter (any case).
bool IsOpenableUrl(std::string_view url);

}  // namespace brisel::shell

namespace brisel::shell {

enum class Navigation {
  Allow,           // our own page
  OpenExternally,  // refused here, handed to the desktop's handler
  Refuse,
};

// own_origin is "scheme://host" (no trailing slash) of the page the window may show.
Navigation ClassifyNavigation(std::string_view uri, std::string_view own_origin);

}  // namespace brisel::shell
