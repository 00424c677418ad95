// Recognising this system's own entries: the local proxy on the configured port, or the gateway.
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/audit/url.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::audit {

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validHostByte(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Percent-decoding; nullopt for a broken escape. In a host only "%25" and escapes of non-ASCII
// bytes are allowed, and ASCII bytes outside the host set are refused.
std::optional<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !validHostByte(c)) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), false)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  ParsedURL u;
  // Scheme: a letter, then letters, digits, "+", "-", "."; up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!u.scheme.empty() && rest.rfind('/', 0) != 0) return u;  // opaque: no host, no path
  if (rest.rfind("//", 0) == 0) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      const auto close = authority.rfind(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = authority.substr(close + 1);
      if (!validOptionalPort(port)) return std::nullopt;
      authority = authority.substr(0, close + 1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
      if (!validOptionalPort(port)) return std::nullopt;
      authority = authority.substr(0, colon);
    }
    auto host = unescape(authority, true);
    if (!host) return std::nullopt;
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    u.hostname = std::move(*host);
    u.port = port.empty() ? std::string() : std::string(port.substr(1));
  }
  auto path = unescape(rest, false);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

bool isBriselSidecar(const std::string& endpoint) {
  auto u = parseURL(endpoint);
  if (!u || u->scheme != "http") return false;
  if (u->hostname != "127.0.0.1" && u->hostname != "localhost" && u->hostname != "::1") return false;
  // Read afresh: another agent process may have changed the port since the last entry.
  std::int64_t port = settings::kDefaultProxyPort;
  if (auto s = settings::Load()) port = s->ProxyPort;
  if (u->port.empty() || u->port != std::to_string(port)) return false;
  const std::string_view path = u->path;
  return path.find("/mcp/") != std::string_view::npos ||
         (path.size() >= 4 && path.substr(path.size() - 4) == "/mcp");
}

bool isBriselEndpoint(const std::string& endpoint, const std::string& gatewayURL) {
  if (endpoint.empty()) return false;
  if (isBriselSidecar(endpoint)) return true;
  if (gatewayURL.empty()) return false;
  const std::string_view e = endpoint;
  const auto startsWith = [&](const std::string& prefix) { return e.rfind(prefix, 0) == 0; };
  if (startsWith(gatewayURL + "/mcp/") || startsWith(gatewayURL + "/api/")) return true;
  return startsWith(gatewayURL + "/") && e.size() >= 4 && e.substr(e.size() - 4) == "/mcp";
}

std::string expandHome(const std::string& path) {
  auto home = brisel::osx::HomeDir();
  if (!home || path.empty() || path[0] != '~') return path;
  return *home + path.substr(1);
}

}  // namespace quorix::audit
