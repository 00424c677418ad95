#include "apps/desktop/shell/url_rule.hpp"

#include <glib.h>

#include <string>

namespace brisel::shell {

bool IsOpenableUrl(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme) {
      rest = url.substr(scheme.size());
      break;
    }
  }
  if (rest.empty()) return false;
  std::string tail(rest);
  if (!g_utf8_validate(tail.data(), static_cast<gssize>(tail.size()), nullptr)) return false;
  gunichar first = g_utf8_get_char(tail.data());
  bool word = first == '_' || g_unichar_isalnum(first) || g_unichar_ismark(first);
  if (!word) return false;
  const char* next = g_utf8_next_char(tail.data());
  return *next != '\0' && *next != '\n';
}

}  // namespace brisel::shell

namespace brisel::shell {

Navigation ClassifyNavigation(std::string_view uri, std::string_view own_origin) {
  if (uri.substr(0, own_origin.size()) == own_origin) {
    std::string_view rest = uri.substr(own_origin.size());
    // "brisel://localhost.evil" or "brisel://localhost@x" is another origin.
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return Navigation::Allow;
  }
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.substr(0, scheme.size()) == scheme) {
      return IsOpenableUrl(uri) ? Navigation::OpenExternally : Navigation::Refuse;
    }
  }
  return Navigation::Refuse;
}

}  // namespace brisel::shell
