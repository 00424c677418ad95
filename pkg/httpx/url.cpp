#include "pkg/httpx/url.hpp"

#include <algorithm>
#include <optional>

#include "pkg/text/text.hpp"

namespace brisel::httpx {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves %XX escapes; the bad escape itself on failure.
std::optional<std::string> unescape(std::string_view s, std::string* bad) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      std::string_view rest = s.substr(i);
      *bad = std::string(rest.substr(0, 3));
      return std::nullopt;
    }
    out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

// Bytes a path may hold unescaped.
bool pathKeeps(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case '/': case ':':
    case ';': case '=': case '@': case '!': case '\'': case '(': case ')': case '*':
      return true;
    default:
      return false;
  }
}

// ":" and digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// ASCII bytes a host (or the zone of an IPv6 literal) may hold as they are.
bool hostKeeps(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Why this span of a host cannot be read, or nothing. Escapes must be whole; outside a zone they may
// only stand for bytes beyond ASCII (or be "%25"), and ASCII bytes must be ones a host may hold.
std::optional<std::string> badHostPart(std::string_view s, bool zone) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return "invalid URL escape " + text::Quote(s.substr(i, 3));
      }
      if (!zone && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return "invalid URL escape " + text::Quote(s.substr(i, 3));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostKeeps(c)) {
      return "invalid character " + text::Quote(std::string_view(&s[i], 1)) + " in host name";
    }
  }
  return std::nullopt;
}

// Why the host (with its port) cannot be read, or nothing.
std::optional<std::string> badHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return "invalid port " + text::Quote(colonPort) + " after host";
    // An IPv6 zone ("%25" then the zone) may hold escapes of any byte.
    if (auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      if (auto why = badHostPart(host.substr(0, zone), false)) return why;
      if (auto why = badHostPart(host.substr(zone, close - zone), true)) return why;
      return badHostPart(host.substr(close), false);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return "invalid port " + text::Quote(colonPort) + " after host";
  }
  return badHostPart(host, false);
}

errors::error parseError(std::string_view raw, const std::string& why) {
  return errors::Plain("parse " + text::Quote(Redacted(raw)) + ": " + why);
}

}  // namespace

std::string Redacted(std::string_view raw) {
  // The authority runs from "//" to the next "/"; its user information ends at its last "@". A "?"
  // or "#" inside is taken as part of a password rather than as the end of the authority, so that a
  // URL that does not parse loses its password too.
  const auto slashes = raw.find('/');
  if (raw.substr(slashes == std::string_view::npos ? raw.size() : slashes, 2) != "//" ||
      (slashes > 0 && raw[slashes - 1] != ':')) {
    return std::string(raw);
  }
  const std::size_t begin = slashes + 2;
  const std::size_t end = std::min(raw.find('/', begin), raw.size());
  const std::string_view authority = raw.substr(begin, end - begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(raw);
  std::string out(raw.substr(0, begin + colon + 1));
  out += "xxxxx";
  out += raw.substr(begin + at);
  return out;
}

std::string EscapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (pathKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const { return RawPath.empty() ? EscapePath(Path) : RawPath; }

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || !User.empty()) {
      out += "//";
      if (!User.empty()) out += User + "@";
      out += Host;
    }
    std::string p = EscapedPath();
    if (!p.empty() && p.front() != '/' && !Host.empty()) out += '/';
    out += p;
  }
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapePath(Fragment);
  return out;
}

errors::Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return parseError(raw, "net/url: invalid control character in URL");
  }
  URL u;
  std::string bad;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), &bad);
    if (!frag) return parseError(raw, "invalid URL escape " + text::Quote(bad));
    u.Fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(raw, "missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.Scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return parseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return parseError(raw, "net/url: invalid userinfo");
      if (!unescape(user, &bad)) return parseError(raw, "invalid URL escape " + text::Quote(bad));
      u.User = std::string(user);
      authority = authority.substr(at + 1);
    }
    if (auto why = badHost(authority)) return parseError(raw, *why);
    u.Host = std::string(authority);
  }
  auto path = unescape(rest, &bad);
  if (!path) return parseError(raw, "invalid URL escape " + text::Quote(bad));
  u.Path = *path;
  if (EscapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return u;
}

}  // namespace brisel::httpx
