// A loopback port for a server a test starts later.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>

namespace brisel::testsupport {

// A port that nothing holds now, below the kernel's range for the local ports of outgoing
// connections: a port from that range may become the local end of any connection on this machine
// (the suite's own fakes, a browser) before the test's server binds it, and the bind then fails.
inline std::uint16_t UnusedPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low <= 11000) low = 32768;
  const int first = 10000;
  const int span = low - first;
  // Different processes start at different places, so tests running at once seldom meet.
  const auto seed = static_cast<unsigned>(::getpid()) * 7919u +
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 0; i < span; ++i) {
    const int port = first + static_cast<int>((seed + static_cast<unsigned>(i)) % static_cast<unsigned>(span));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return static_cast<std::uint16_t>(port);
  }
  return 0;
}

}  // namespace brisel::testsupport
