#include "apps/desktop/shell/url_rule.hpp"

#include <glib.h>

#include <string>

namespace brisel::shell {

namespace {

// Mail programs attach the files named by these parameters of a mailto: address, which would
// send a local file away from one click on the page.
bool NamesAnAttachment(std::string_view mailto) {
  std::size_t query = mailto.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view fields = mailto.substr(query + 1);
  while (!fields.empty()) {
    std::size_t end = fields.find_first_of("&?");
    std::string_view field = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 1);
    std::string raw(field.substr(0, field.find('=')));
    char* unescaped = g_uri_unescape_string(raw.c_str(), nullptr);
    char* name = g_ascii_strdown(unescaped != nullptr ? unescaped : raw.c_str(), -1);
    bool attachment = std::string_view(name) == "attach" || std::string_view(name) == "attachment";
    g_free(name);
    g_free(unescaped);
    if (attachment) return true;
  }
  return false;
}

}  // namespace

bool IsOpenableUrl(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme) {
      rest = url.substr(scheme.size());
      if (scheme == "mailto:" && NamesAnAttachment(rest)) return false;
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
