// URLs as the agent's peers read them: scheme, authority, a decoded path, query and fragment.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace brisel::httpx {

struct URL {
  std::string Scheme;    // as written (not lower-cased)
  std::string Opaque;    // "mailto:x" style text after the scheme, when there is no "//" or "/"
  std::string User;      // user information before "@", as written
  std::string Host;      // host, or host:port, as written
  std::string Path;      // decoded: percent escapes resolved
  std::string RawPath;   // the path as written, when that differs from the plain escaping of Path
  std::string RawQuery;  // after "?", without it
  std::string Fragment;  // after "#", decoded

  bool IsAbs() const { return !Scheme.empty(); }
  // Host without the port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port after the host, or "".
  std::string Port() const;
  // The path as it goes on the wire.
  std::string EscapedPath() const;
  // The whole URL as text.
  std::string String() const;
};

// Parses a URL or a path reference, strictly: control characters, broken escapes, a host with a
// character a host name cannot hold or an unclosed "[", a port that is not all digits and bad user
// information all fail. Failures read as: parse "<url>": invalid URL escape "%zz", with the URL
// Redacted. Every URL the agent takes goes through this one parser.
errors::Result<URL> ParseURL(std::string_view raw);

// The URL text as messages and logs show it: the password of its user information replaced by
// "xxxxx" ("https://ann:xxxxx@host/x"), as far as the text has one, whether or not it parses.
std::string Redacted(std::string_view raw);

// Percent-escapes a path so that it reads back as `path` ("/" kept).
std::string EscapePath(std::string_view path);

}  // namespace brisel::httpx
