// The event-stream side of bench/proxy.
//   sseprobe delay <port> <events> <every-ms>   one stream; prints the median and 99th percentile of
//                                              (arrival - send) per event in microseconds
//   sseprobe hold <port> <streams>              opens idle streams, prints "ready" once every head
//                                              came, then holds them until standard input closes;
//                                              prints how many the server closed meanwhile
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// CLOCK_MONOTONIC is shared by all processes on a host, which is what lets a timestamp from the
// sender be subtracted from one taken here.
static long long mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Returns a connected socket with the request sent and nothing read yet, or -1. The caller reads
// the response head itself.
static int open_stream(int port, int every) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
  std::string req = "GET /sse/mcp?every=" + std::to_string(every) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nAccept: text/event-stream\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return -1;
  return fd;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  int port = atoi(argv[2]);
  if (mode == "delay") {
    int events = atoi(argv[3]), every = argc > 4 ? atoi(argv[4]) : 10;
    int fd = open_stream(port, every);
    if (fd < 0) return 1;
    std::string buf;
    std::vector<long long> delays;
    char tmp[65536];
    // Collects five events more than asked for, because the first five are dropped before the
    // statistics.
    while ((int)delays.size() < events + 5) {
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      // Taken before any parsing so that parsing time is not counted. Events that arrive in one
      // recv share this arrival time.
      long long now = mono_ns();
      if (n <= 0) return 1;
      buf.append(tmp, (size_t)n);
      size_t p;
      // Chunk framing is not decoded: the size lines and the response head sit between events, and
      // the search skips over them. An event cut off by the end of a read stays in buf until the
      // rest arrives.
      while ((p = buf.find("data: ")) != std::string::npos) {
        size_t e = buf.find("\n\n", p);
        if (e == std::string::npos) break;
        delays.push_back(now - atoll(buf.c_str() + p + 6));
        buf.erase(0, e + 2);
      }
    }
    delays.erase(delays.begin(), delays.begin() + 5);  // warm-up
    std::sort(delays.begin(), delays.end());
    // Indexes into the sorted list: 1000 delays give entries 500 and 990. Dividing by 1000.0 turns
    // nanoseconds into microseconds.
    printf("%.1f %.1f\n", delays[delays.size() / 2] / 1000.0, delays[delays.size() * 99 / 100] / 1000.0);
    return 0;
  }
  if (mode == "hold") {
    int streams = atoi(argv[3]);
    std::vector<int> fds;
    // All streams are opened before any is read, so the server has to hold them at the same time.
    for (int i = 0; i < streams; i++) {
      int fd = open_stream(port, 0);
      if (fd < 0) return 1;
      fds.push_back(fd);
    }
    for (int fd : fds) {  // each head and the opening comment
      std::string got;
      char tmp[4096];
      // The comment can be split across reads, hence the accumulation in got. Seeing it proves the
      // body has started, not just the head.
      while (got.find(": open") == std::string::npos) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return 1;
        got.append(tmp, (size_t)n);
      }
    }
    printf("ready\n");
    fflush(stdout);
    char c;
    // Blocks until standard input reaches its end; bytes typed or piped in before that are
    // ignored.
    while (read(0, &c, 1) > 0) {
    }
    int closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char tmp[64];
      // The zero timeout makes this a snapshot. A recv result of 0 is an orderly close by the
      // peer; a quiet stream, or one with unread bytes, is not counted.
      if (poll(&p, 1, 0) > 0 && recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) == 0) closed++;
      close(fd);
    }
    printf("closed %d\n", closed);
    return 0;
  }
  return 2;
}
