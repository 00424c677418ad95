// Helpers shared by the commands that sign in or talk to the platform.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::cmd {

// What a device-code sign-in sends to bind the new token to this device; each part may be empty.
struct DeviceBinding {
  std::string deviceID;
  std::string publicKeyJWK;
  std::string deviceName;
};

// The device id (made on first use), the device key's public JWK (made on first use) and the host
// name. No device id means no binding at all; no key leaves the JWK empty.
DeviceBinding signInDevice();

// Hands an http or https address to xdg-open; anything else is refused, so a text from the platform
// can neither name a local file or program nor pass an option. An error means the browser was not
// opened: no xdg-open, no graphical session (neither DISPLAY nor WAYLAND_DISPLAY), or xdg-open
// ending in failure within a couple of seconds. One still running by then counts as opened and is
// left to finish on its own.
brisel::errors::error openBrowser(const std::string& url);
// Starts a program with its standard streams on /dev/null and reaps it on a thread of its own when
// it ends, so it never lingers as a zombie. Returns its process id.
brisel::errors::Result<pid_t> startDetached(const std::vector<std::string>& argv);

// The credentials of a device-code sign-in: a person's, expiring expires_in seconds from now.
// A reply without an access token, or with a token or id that auth::CheckTokenResponse refuses, is
// refused.
brisel::errors::Result<auth::Credentials> credentialsFromToken(const auth::TokenResponse& token);

// The operating system's host name, or "" when it cannot be read.
std::string hostName();

// A text from the platform or another device as shown in human output: control characters removed,
// so it cannot drive the terminal.
std::string shown(std::string_view remote);
// An address as human output shows it: the password of its user information as "xxxxx", and
// control characters removed.
std::string shownURL(std::string_view url);

// "just now", "%dm ago", "%dh ago" or "%dd ago" for an RFC 3339 time; other text unchanged.
std::string relativeTime(const std::string& text, const brisel::timefmt::Time& now);

// A server's address on the gateway: "<gateway>/mcp/<name>".
std::string serverEndpoint(const std::string& gatewayURL, const std::string& name);

}  // namespace quorix::cmd
