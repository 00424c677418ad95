// Byte-level HTTP peers for the proxy's tests: a client connection that sends exactly the text it is
// given and reads replies piece by piece, and a gateway that hands each connection to a test
// function. Both work on loopback sockets with short time limits, so a hang fails the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorix::proxy::testing {

using namespace std::chrono_literals;

inline std::string lowerCase(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A parsed reply.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the body ended as its framing says

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (lowerCase(k) == lowerCase(name)) return v;
    }
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& h : headers) {
      if (lowerCase(h.first) == lowerCase(name)) return true;
    }
    return false;
  }
};

// Splits a head ("HTTP/1.1 200 OK\r\nA: b\r\n\r\n") into status and headers.
inline RawResponse parseHead(const std::string& head) {
  RawResponse r;
  std::size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  auto sp = status_line.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(status_line.c_str() + sp + 1);
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads what arrives within `wait` (at least one read); false when the peer closed.
  bool ReadSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    data_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Reads until `pred(data)` holds, the peer closes or `wait` passes.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds wait = 5000ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!pred(data_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return pred(data_);
      ReadSome(left);
    }
    return true;
  }

  bool ReadContains(const std::string& s, std::chrono::milliseconds wait = 5000ms) {
    return ReadUntil([&](const std::string& d) { return d.find(s) != std::string::npos; }, wait);
  }

  // Reads one whole reply (head and a body framed by Content-Length, chunks or closing).
  RawResponse ReadResponse(std::chrono::milliseconds wait = 5000ms, bool headRequest = false) {
    ReadContains("\r\n\r\n", wait);
    auto end = data_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    RawResponse r = parseHead(data_.substr(0, end + 4));
    std::size_t body_start = end + 4;
    if (r.status / 100 == 1 && r.status != 101) {  // an interim reply: the real one follows
      data_.erase(0, body_start);
      return ReadResponse(wait, headRequest);
    }
    bool bodyless = headRequest || r.status == 204 || r.status == 304 || r.status / 100 == 1;
    if (bodyless) {
      r.complete = true;
      data_.erase(0, body_start);
      return r;
    }
    if (r.Has("Content-Length")) {
      std::size_t len = std::stoul(r.Header("Content-Length"));
      ReadUntil([&](const std::string& d) { return d.size() >= body_start + len; }, wait);
      r.body = data_.substr(body_start, len);
      r.complete = r.body.size() == len;
      data_.erase(0, std::min(data_.size(), body_start + len));
      return r;
    }
    if (lowerCase(r.Header("Transfer-Encoding")) == "chunked") {
      std::size_t pos = body_start;
      for (;;) {
        ReadUntil([&](const std::string& d) { return d.find("\r\n", pos) != std::string::npos; }, wait);
        auto eol = data_.find("\r\n", pos);
        if (eol == std::string::npos) return r;
        std::size_t size = std::stoul(data_.substr(pos, eol - pos), nullptr, 16);
        ReadUntil([&](const std::string& d) { return d.size() >= eol + 2 + size + 2; }, wait);
        if (data_.size() < eol + 2 + size + 2) return r;
        r.body += data_.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
        if (size == 0) break;
      }
      r.complete = true;
      data_.erase(0, pos);
      return r;
    }
    ReadUntil([](const std::string&) { return false; }, wait);
    r.body = data_.substr(body_start);
    r.complete = closed_;
    data_.clear();
    return r;
  }

  // Whether the peer closed the connection within `wait`.
  bool WaitClosed(std::chrono::milliseconds wait) {
    ReadUntil([this](const std::string&) { return closed_; }, wait);
    return closed_;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& data() const { return data_; }
  void clear() { data_.clear(); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string data_;
  bool closed_ = false;
};

// One request line and headers, with Host and Connection: close added unless `extra` has them.
inline std::string rawRequest(int port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& extra = {},
                              const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  bool host = false, conn = false, length = false;
  for (const auto& [k, v] : extra) {
    host = host || lowerCase(k) == "host";
    conn = conn || lowerCase(k) == "connection";
    length = length || lowerCase(k) == "content-length";
  }
  if (!host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : extra) r += k + ": " + v + "\r\n";
  if (!conn) r += "Connection: close\r\n";
  if (!body.empty() && !length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

inline RawResponse roundTrip(int port, const std::string& request, std::chrono::milliseconds wait = 10000ms) {
  RawConn c(port);
  c.Send(request);
  return c.ReadResponse(wait, request.rfind("HEAD ", 0) == 0);
}

// A gateway that hands each accepted connection, with the first request's head already read, to
// `serve` on a thread of its own. Counts connections and keeps every request head it read.
class RawGateway {
 public:
  // serve(fd, head, bodyStart): bodyStart holds bytes read past the head.
  using Serve = std::function<void(int fd, const std::string& head, const std::string& bodyStart)>;

  explicit RawGateway(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~RawGateway() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  RawGateway(const RawGateway&) = delete;
  RawGateway& operator=(const RawGateway&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }
  std::vector<std::string> Heads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }
  // Reads the next request head on a connection (for keep-alive tests); "" when it closed.
  std::string ReadHead(int fd, std::string& rest) {
    std::string data = rest;
    rest.clear();
    while (data.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      data.append(buf, static_cast<std::size_t>(n));
    }
    auto end = data.find("\r\n\r\n") + 4;
    rest = data.substr(end);
    std::string head = data.substr(0, end);
    std::lock_guard<std::mutex> lock(mu_);
    heads_.push_back(head);
    return head;
  }

  // Reads the body its Content-Length announces, taking from `rest` first and leaving there what
  // follows it; false when the connection closed first.
  static bool ReadBody(int fd, const std::string& head, std::string& rest, std::string* body = nullptr) {
    auto cl = lowerCase(head).find("\r\ncontent-length: ");
    std::size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 18));
    while (rest.size() < len) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rest.append(buf, static_cast<std::size_t>(n));
    }
    if (body != nullptr) *body = rest.substr(0, len);
    rest.erase(0, len);
    return true;
  }

  // Answers each request on a connection with 200 "{}" once its body is in, until it closes.
  void AnswerEach(int fd, std::string head, std::string rest) {
    while (!head.empty()) {
      if (!ReadBody(fd, head, rest)) return;
      if (!Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")) return;
      head = ReadHead(fd, rest);
    }
  }

  static bool Write(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] {
        std::string rest;
        std::string head = ReadHead(c, rest);
        if (!head.empty()) serve_(c, head, rest);
        std::lock_guard<std::mutex> inner(mu_);
        conns_.erase(std::find(conns_.begin(), conns_.end(), c));
        ::close(c);
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
};

// A one-shot signal between threads.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 10000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace quorix::proxy::testing
