// Recognising this system's own entries: the local proxy on the configured port, or the gateway.
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/audit/url.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/httpx/url.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::audit {

// Lowercases the scheme alone, so callers can compare it with plain "http"; host, port and path
// stay as parsed.
std::optional<ParsedURL> parseURL(std::string_view raw) {
  auto parsed = brisel::httpx::ParseURL(raw);
  if (!parsed.ok()) return std::nullopt;
  ParsedURL u;
  u.scheme = parsed->Scheme;
  for (auto& ch : u.scheme) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  u.hostname = parsed->Hostname();
  u.port = parsed->Port();
  u.path = parsed->Path;
  return u;
}

bool isBriselSidecar(const std::string& endpoint) {
  auto u = parseURL(endpoint);
  if (!u || u->scheme != "http") return false;
  if (u->hostname != "127.0.0.1" && u->hostname != "localhost" && u->hostname != "::1") return false;
  // Read afresh: another agent process may have changed the port since the last entry.
  std::int64_t port = settings::kDefaultProxyPort;
  // A failed load leaves the default port in place.
  if (auto s = settings::Load()) port = s->ProxyPort;
  // The port must be written out: an endpoint without one is refused even if the configured port
  // is 80.
  if (u->port.empty() || u->port != std::to_string(port)) return false;
  const std::string_view path = u->path;
  // "/mcp/" may stand anywhere in the path, a bare "/mcp" only at its end: "/a/mcp" passes,
  // "/mcpx" does not.
  return path.find("/mcp/") != std::string_view::npos ||
         (path.size() >= 4 && path.substr(path.size() - 4) == "/mcp");
}

bool isBriselEndpoint(const std::string& endpoint, const std::string& gatewayURL) {
  if (endpoint.empty()) return false;
  if (isBriselSidecar(endpoint)) return true;
  // With an empty gateway the prefixes below would shrink to "/mcp/", "/api/" and "/", and a
  // command such as "/opt/mcp" would match.
  if (gatewayURL.empty()) return false;
  const std::string_view e = endpoint;
  const auto startsWith = [&](const std::string& prefix) { return e.rfind(prefix, 0) == 0; };
  // The slash after the gateway URL stops a longer host name from matching.
  if (startsWith(gatewayURL + "/mcp/") || startsWith(gatewayURL + "/api/")) return true;
  return startsWith(gatewayURL + "/") && e.size() >= 4 && e.substr(e.size() - 4) == "/mcp";
}

std::string expandHome(const std::string& path) {
  auto home = brisel::osx::HomeDir();
  // The test on empty must precede path[0].
  if (!home || path.empty() || path[0] != '~') return path;
  return *home + path.substr(1);
}

}  // namespace quorix::audit
