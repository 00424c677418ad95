#include "cmd/quorix/internal/proxy/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/iputil/iputil.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace httpx = brisel::httpx;
namespace errors = brisel::errors;
using Clock = std::chrono::steady_clock;

const error ErrServerClosed = errors::Sentinel("http: Server closed");

namespace {

// A connection's state, as shutdown sees it.
enum : int {
  kIdle = 0,     // waiting for a request; closed at once by shutdown
  kActive = 1,   // an exchange in flight; given time to finish
  kEndless = 2,  // a listening stream; closed at once by shutdown
};

// Requests may carry large headers (cookies, long tokens), as other servers allow.
constexpr std::uint64_t kMaxHeaderBytes = 1 << 20;

// Beast's blocking read side over a socket, with an optional deadline for the request head.
struct FdStream {
  int fd;
  std::optional<Clock::time_point> deadline;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd, b.data(), b.size(), deadline ? MSG_DONTWAIT : 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) == 0) {
          ec = beast::error::timeout;
          return 0;
        }
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

std::string reasonPhrase(int status) {
  auto sv = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string reason(sv.data(), sv.size());
  if (reason.empty() || reason == "<unknown-status>") reason = "status code " + std::to_string(status);
  return reason;
}

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// A reply the server writes itself when a request cannot be read, after which it closes.
void refuse(int fd, int status) {
  std::string body = std::to_string(status) + " " + reasonPhrase(status);
  sendAll(fd, "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body);
}

// The request could not be parsed (as opposed to the connection ending or timing out).
bool malformed(const boost::system::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Server::Conn {
  int fd = -1;
  std::string remote;
  std::mutex mu;
  int state = kIdle;            // guarded by mu
  bool closedByServer = false;  // guarded by mu
  httpx::Context ctx;
  httpx::Context::CancelFunc cancel;

  // Ends whatever the connection is doing: its reads and writes fail from now on.
  void kill() {
    if (cancel) cancel();
    ::shutdown(fd, SHUT_RDWR);
  }
};

class connWriter final : public ResponseWriter {
 public:
  connWriter(Server& srv, Server::Conn& conn, bool headRequest, int version, bool keepAlive)
      : srv_(srv), conn_(conn), headRequest_(headRequest), version_(version), keepAlive_(keepAlive) {}

  void WriteHead(int status, const httpx::Header& header, std::int64_t contentLength) override {
    if (headWritten_) return;
    headWritten_ = true;
    bodyless_ = headRequest_ || (status >= 100 && status < 200) || status == 204 || status == 304;
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status);
    out_ += ' ';
    out_ += reasonPhrase(status);
    out_ += "\r\n";
    for (const auto& [name, value] : header.Fields()) {
      if (equalFold(name, "Transfer-Encoding") || equalFold(name, "Connection")) continue;
      if (equalFold(name, "Content-Length") && !bodyless_) continue;
      out_ += name;
      out_ += ": ";
      out_ += value;
      out_ += "\r\n";
    }
    if (!bodyless_) {
      if (contentLength >= 0) {
        out_ += "Content-Length: " + std::to_string(contentLength) + "\r\n";
      } else if (version_ >= 11) {
        out_ += "Transfer-Encoding: chunked\r\n";
        chunked_ = true;
      } else {
        closeAfter_ = true;  // the end of the body is the end of the connection
      }
    }
    if (!keepAlive_ || closeAfter_ || srv_.shutting_) {
      closeAfter_ = true;
      out_ += "Connection: close\r\n";
    } else if (version_ == 10) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
  }

  void Write(std::string_view data) override {
    if (bodyless_ || data.empty()) return;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      out_.append(size, static_cast<std::size_t>(n));
      out_ += data;
      out_ += "\r\n";
    } else {
      out_ += data;
    }
  }

  bool Flush() override {
    if (broken_) return false;
    if (out_.empty()) return true;
    if (!sendAll(conn_.fd, out_)) broken_ = true;
    out_.clear();
    if (out_.capacity() > 64 * 1024) out_.shrink_to_fit();
    return !broken_;
  }

  bool Finish() override {
    if (chunked_ && !aborted_) out_ += "0\r\n\r\n";
    return Flush();
  }

  bool HeadWritten() const override { return headWritten_; }

  void Abort() override {
    aborted_ = true;
    closeAfter_ = true;
  }

  void MarkEndless() override {
    bool kill = false;
    {
      std::lock_guard<std::mutex> lock(conn_.mu);
      conn_.state = kEndless;
      kill = srv_.shutting_;
      if (kill) conn_.closedByServer = true;
    }
    if (kill) conn_.kill();
  }

  // Whether the connection may carry another request.
  bool reusable() const { return !closeAfter_ && !broken_ && !aborted_; }

 private:
  Server& srv_;
  Server::Conn& conn_;
  bool headRequest_;
  int version_;
  bool keepAlive_;
  std::string out_;
  bool headWritten_ = false;
  bool bodyless_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
  bool aborted_ = false;
};

Server::Server(Handler handler, std::chrono::milliseconds headerLimit)
    : handler_(std::move(handler)), headerLimit_(headerLimit) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy = !conns_.empty();
  }
  if (busy) Shutdown(std::chrono::milliseconds(0));
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

error Server::Listen(const std::string& addr) {
  auto hp = brisel::iputil::SplitHostPort(addr);
  if (!hp.ok()) return errors::Plain("listen tcp: " + errors::Text(hp.err()));
  const std::string& port = hp->port;
  bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric || std::stol(port) > 65535) return errors::Plain("listen tcp: address " + port + ": invalid port");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) return errors::Plain("listen tcp: lookup " + hp->host + ": no such host");
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::Plain("listen tcp " + addr + ": socket: " + brisel::osx::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Plain("listen tcp " + addr + ": bind: " + brisel::osx::ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Plain("listen tcp " + addr + ": listen: " + brisel::osx::ErrnoText(e));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  listenFd_ = fd;
  return nullptr;
}

error Server::Serve() {
  if (listenFd_ < 0 || wakeFd_ < 0) return errors::Plain("http: server is not listening");
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errors::Plain("accept: " + brisel::osx::ErrnoText(errno));
    }
    if (fds[1].revents != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      return ErrServerClosed;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait a little, as long as it lasts.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pollfd w{wakeFd_, POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(backoff.count()));
        continue;
      }
      return errors::Plain("accept: " + brisel::osx::ErrnoText(e));
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->remote = formatAddr(ss);
    std::tie(c->ctx, c->cancel) = httpx::Context::WithCancel(httpx::Context::Background());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shutting_) {
        ::close(fd);
        continue;
      }
      conns_.insert(c);
    }
    try {
      std::thread([this, c] {
        serveConn(c);
        forget(c);
      }).detach();
    } catch (const std::system_error&) {
      forget(c);
    }
  }
}

void Server::forget(const std::shared_ptr<Conn>& c) {
  // Out of the set before the descriptor is closed, so shutdown never touches a reused number.
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(c);
  ::close(c->fd);
  if (conns_.empty()) idle_cv_.notify_all();
}

bool Server::setState(Conn& c, int state) {
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.closedByServer) return false;
  if (shutting_ && state == kIdle) return false;
  c.state = state;
  return true;
}

void Server::serveConn(const std::shared_ptr<Conn>& c) {
  FdStream stream{c->fd, std::nullopt};
  // Room for a typical request head in one read; given back while a request is handled, so that
  // a long stream holds none.
  beast::flat_buffer buf;
  const auto accepted = Clock::now();
  for (bool first = true;; first = false) {
    if (!setState(*c, kIdle)) return;
    if (buf.capacity() < 4096) buf.reserve(4096);
    // Between requests the connection may stay idle as long as the client likes; the wait is the
    // read of the next request's first bytes (shutdown ends it by shutting the socket down).
    if (!first && buf.size() == 0) {
      stream.deadline.reset();
      boost::system::error_code ec;
      std::size_t n = stream.read_some(buf.prepare(4096), ec);
      if (ec) return;
      buf.commit(n);
    }
    if (!setState(*c, kActive)) return;
    stream.deadline = first ? accepted + headerLimit_ : Clock::now() + headerLimit_;

    // Dropped before the request is handled, so a long stream does not keep the parsed copy.
    std::optional<http::request_parser<http::string_body>> parsing(std::in_place);
    auto& parser = *parsing;
    parser.header_limit(kMaxHeaderBytes);
    // The body is held whole for signing, with no limit of its own (an unset limit compares as
    // exceeded in this Beast version, so the largest value stands for none).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    stream.deadline.reset();
    if (ec) {
      if (ec == http::error::header_limit) {
        refuse(c->fd, 431);
      } else if (malformed(ec)) {
        refuse(c->fd, 400);
      }
      return;
    }
    auto& req = parser.get();
    if (req.version() >= 11 && !parser.is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      if (!sendAll(c->fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (!parser.is_done()) {
      http::read(stream, buf, parser, ec);
      if (ec) {
        if (malformed(ec)) refuse(c->fd, 400);
        return;
      }
    }

    Inbound in;
    auto method = req.method_string();
    in.method.assign(method.data(), method.size());
    auto target = req.target();
    in.target.assign(target.data(), target.size());
    in.version = static_cast<int>(req.version());
    for (const auto& f : req) {
      auto name = f.name_string();
      auto value = f.value();
      in.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    in.host = in.header.Get("Host");
    in.body = std::move(req.body());
    in.remoteAddr = c->remote;
    in.fd = c->fd;
    in.ctx = c->ctx;
    auto url = httpx::ParseURL(in.target);
    if (!url.ok() || in.target.empty()) {
      refuse(c->fd, 400);
      return;
    }
    in.url = std::move(*url);
    const bool keepAlive = req.keep_alive();
    parsing.reset();
    if (buf.size() == 0) buf.shrink_to_fit();

    connWriter w(*this, *c, in.method == "HEAD", in.version, keepAlive);
    handler_(in, w);
    if (!w.HeadWritten()) {
      // A handler that wrote nothing: an empty 200, as other servers do.
      w.WriteHead(200, httpx::Header(), 0);
    }
    if (!w.Finish() || !w.reusable()) return;
  }
}

error Server::Shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_ = true;
    for (const auto& c : conns_) {
      std::lock_guard<std::mutex> state(c->mu);
      if (c->state == kIdle || c->state == kEndless) {
        c->closedByServer = true;
        c->kill();
      }
    }
  }
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (idle_cv_.wait_for(lock, limit, [&] { return conns_.empty(); })) return nullptr;
  for (const auto& c : conns_) {
    std::lock_guard<std::mutex> state(c->mu);
    c->closedByServer = true;
    c->kill();
  }
  idle_cv_.wait(lock, [&] { return conns_.empty(); });
  return httpx::ErrDeadlineExceeded;
}

}  // namespace quorix::proxy
