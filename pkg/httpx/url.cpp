#include "pkg/httpx/url.hpp"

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

errors::error parseError(std::string_view raw, const std::string& why) {
  return errors::Plain("parse " + text::Quote(raw) + ": " + why);
}

}  // namespace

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
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.Host = std::string(authority);
    std::string port = u.Port();
    for (char c : port) {
      if (!isDigit(c)) return parseError(raw, "invalid port " + text::Quote(":" + port) + " after host");
    }
  }
  auto path = unescape(rest, &bad);
  if (!path) return parseError(raw, "invalid URL escape " + text::Quote(bad));
  u.Path = *path;
  if (EscapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return u;
}

}  // namespace brisel::httpx
