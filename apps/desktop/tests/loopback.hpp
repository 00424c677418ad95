#pragma once
// Loopback TCP for the tests that talk to the proxy: a free port, and a request sent to a port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/ports.hpp"

namespace desktop_test {

// A loopback port nothing listens on now.
inline std::uint16_t FreePort() { return brisel::testsupport::UnusedPort(); }

// The connection that carried the whole request to the loopback port, left open for the reply; -1
// when nothing listens there or the request did not go out.
inline int SendRequest(std::uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace desktop_test
