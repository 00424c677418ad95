#include "pkg/iputil/iputil.hpp"

#include "pkg/text/text.hpp"

namespace brisel::iputil {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string ForwardedScheme(std::string_view forwardedProto, bool tls) {
  std::string_view first = forwardedProto.substr(0, forwardedProto.find(','));
  std::string scheme = lower(text::TrimSpace(first));
  if (scheme == "http" || scheme == "https") return scheme;
  return tls ? "https" : "http";
}

errors::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) -> errors::Result<HostPort> {
    return errors::Plain("address " + std::string(hostport) + ": " + why);
  };
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    std::string_view rest = hostport.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("missing port in address");
    std::string_view port = rest.substr(1);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
    return HostPort{std::string(hostport.substr(1, close - 1)), std::string(port)};
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  std::string_view name = h;
  if (name.size() >= 5 && name.substr(0, 5) == "[::1]") {
    std::string_view rest = name.substr(5);
    if (rest.empty()) return true;
    return rest.front() == ':' && allDigits(rest.substr(1));
  }
  auto colon = name.find(':');
  if (colon != std::string_view::npos) {
    if (!allDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost";
}

bool IsLoopbackOrigin(std::string_view origin) {
  std::string o = lower(origin);
  std::string_view rest = o;
  if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  return !rest.empty() && IsLoopbackHost(rest);
}

}  // namespace brisel::iputil
