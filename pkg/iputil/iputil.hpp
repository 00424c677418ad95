// Small helpers about addresses and hosts of inbound HTTP requests.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace brisel::iputil {

// The scheme the client used to reach us: the first comma-separated value of its
// X-Forwarded-Proto header (the first header line's value), trimmed and lower-cased, when that is
// "http" or "https"; else "https" when the connection itself used TLS; else "http".
std::string ForwardedScheme(std::string_view forwardedProto, bool tls);

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port", "[v6]:port". Fails with "address <a>: missing port in address" and the like.
errors::Result<HostPort> SplitHostPort(std::string_view hostport);

// Whether a Host header names this machine's loopback interface: 127.0.0.1, localhost or [::1],
// with or without a port (letters compared without case).
bool IsLoopbackHost(std::string_view host);

// Whether an Origin header is a web origin on the loopback interface: http or https with one of
// the loopback hosts above, with or without a port, and nothing after it. "null" is not.
bool IsLoopbackOrigin(std::string_view origin);

}  // namespace brisel::iputil
