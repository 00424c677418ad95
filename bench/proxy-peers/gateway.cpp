// The upstream of bench/proxy: a small, fast HTTP/1.1 server on loopback, one thread per connection.
//   POST <any path>           200 with a fixed 1 KB JSON-RPC reply (Content-Length), keep-alive
//   GET /sse?every=<ms>       an event stream: "data: <CLOCK_MONOTONIC ns>\n\n" every <ms>,
//                             or only an opening comment when <ms> is 0 (an idle listening stream)
// usage: gateway <port>       prints "ready" once listening
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Pads with 'x' up to 1019 bytes, leaving room for the five closing characters `"}]}}`, so the
// result is exactly 1024 bytes of well-formed JSON. Changing the closing text means changing the 5
// in the loop bound as well.
static std::string reply_body() {
  std::string s = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
  while (s.size() < 1024 - 5) s += 'x';
  return s + "\"}]}}";
}

// send may accept only part of the data, so the loop resumes at off until everything is out. False
// means the connection is finished, and serve returns on it.
static bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

static long long mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void serve(int fd) {
  // Function statics are built once, under the language's own initialization guard, then only
  // read, so connection threads share them without a lock.
  static const std::string body = reply_body();
  static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buf;
  char tmp[65536];
  for (;;) {
    size_t end;
    // buf outlives each request: bytes of a following request may already be in it, so the search
    // runs before any recv.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, (size_t)n);
    }
    std::string head = buf.substr(0, end + 4);
    size_t len = 0;
    // The leading CRLF ties the match to the start of a header line. Only these two spellings are
    // recognised; without either, len stays 0 and the request is taken to have no body.
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      size_t p = head.find(name);
      if (p != std::string::npos) len = std::strtoul(head.c_str() + p + strlen(name), nullptr, 10);
    }
    while (buf.size() < end + 4 + len) {
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, (size_t)n);
    }
    // Drops just this request. With a 100-byte head, a 50-byte body and 180 bytes buffered, 30
    // stay for the next round.
    buf.erase(0, end + 4 + len);
    if (head.rfind("GET /sse", 0) == 0) {
      int every = 0;
      size_t p = head.find("every=");
      if (p != std::string::npos) every = std::atoi(head.c_str() + p + 6);
      if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n"))
        return;
      char chunk[128];
      // The chunk size is 8 because ": open" plus two newlines is eight bytes; the final CRLF
      // belongs to the chunk framing and is not counted.
      int n = snprintf(chunk, sizeof chunk, "%x\r\n: open\n\n\r\n", 8);
      if (!write_all(fd, std::string(chunk, (size_t)n))) return;
      // A missing or non-numeric every also ends up here as 0. The recv loop discards input and
      // just waits for the peer to close.
      if (every <= 0) {
        while (recv(fd, tmp, sizeof tmp, 0) > 0) {
        }
        return;
      }
      for (;;) {
        usleep((useconds_t)every * 1000);
        char ev[64];
        // The clock is read after the sleep, right before sending, so the interval is not part of
        // the measured delay. m becomes the hexadecimal chunk size: a 15-digit timestamp gives 6 +
        // 15 + 2 = 23, written as 17.
        int m = snprintf(ev, sizeof ev, "data: %lld\n\n", mono_ns());
        n = snprintf(chunk, sizeof chunk, "%x\r\n%s\r\n", m, ev);
        if (!write_all(fd, std::string(chunk, (size_t)n))) return;
      }
    }
    if (!write_all(fd, ok)) return;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (sockaddr*)&a, sizeof a) != 0 || listen(ls, 4096) != 0) {
    perror("gateway");
    return 1;
  }
  printf("ready\n");
  // Stdout is block-buffered when it is a pipe, so without the flush a parent waiting for "ready"
  // would not see it.
  fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // fd is captured by value since the loop moves on to the next connection. serve has many
    // return paths and closes on none of them; this close covers them all.
    std::thread([fd] {
      serve(fd);
      close(fd);
    }).detach();
  }
}
