#include "apps/desktop/shell/url_rule.hpp"

#include <glib.h>

#include <string>

namespace brisel::shell {

namespace {

// Mail programs attach the files named by these parameters of a mailto: address, which would
// send a local file away on one click in the page. Read as a mail program may, escapes decoded.
bool NamesAnAttachment(std::string_view mailto) {
  // Decoding comes before the search for '?' and '&', so "a@b?subject=x%26Attach=/f" splits into
  // "subject=x" and "Attach=/f" and is caught. GLib returns null for a malformed escape, and the
  // raw text is then searched instead.
  std::string raw(mailto);
  char* unescaped = g_uri_unescape_string(raw.c_str(), nullptr);
  std::string text = unescaped != nullptr ? unescaped : raw;
  g_free(unescaped);
  std::size_t query = text.find('?');
  if (query == std::string::npos) return false;
  std::string_view fields = std::string_view(text).substr(query + 1);
  while (!fields.empty()) {
    std::size_t end = fields.find_first_of("&?");
    std::string_view field = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 1);
    std::string name(field.substr(0, field.find('=')));
    for (char& c : name) c = g_ascii_tolower(c);
    if (name == "attach" || name == "attachment") return true;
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
  // With an explicit length a zero byte inside fails too. The character reads below need valid
  // UTF-8.
  if (!g_utf8_validate(tail.data(), static_cast<gssize>(tail.size()), nullptr)) return false;
  gunichar first = g_utf8_get_char(tail.data());
  bool word = first == '_' || g_unichar_isalnum(first) || g_unichar_ismark(first);
  if (!word) return false;
  const char* next = g_utf8_next_char(tail.data());
  // A lone character is followed by the string's terminator: "tel:1" is refused, "tel:12" passes.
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
