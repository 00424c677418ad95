#include "cmd/quorix/internal/proxy/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>

#include "cmd/quorix/internal/proxy/parser.hpp"
#include "pkg/iputil/iputil.hpp"
#include "pkg/log/log.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace httpx = brisel::httpx;
namespace errors = brisel::errors;
using net::ip::tcp;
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
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// A request body is held whole for signing; a larger one is refused before any of it is read.
constexpr std::uint64_t kMaxBodyBytes = 64 << 20;

thread_local int currentLoop = -1;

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

// "60 s", or "250 ms" for a time that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The request could not be parsed (as opposed to the connection ending or timing out).
bool malformed(const boost::system::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes all of `data`: directly while the socket takes it (most replies fit its buffer, and a
// direct send spares a trip through the loop), then through the loop for the rest.
net::awaitable<boost::system::error_code> writeAll(tcp::socket& sock, std::string_view data) {
  boost::system::error_code ec;
  std::size_t n = sock.write_some(net::buffer(data.data(), data.size()), ec);
  if (!ec && n == data.size()) co_return ec;
  if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return ec;
  if (ec) n = 0;
  ec = {};
  co_await net::async_write(sock, net::buffer(data.data() + n, data.size() - n), net::redirect_error(net::use_awaitable, ec));
  co_return ec;
}

}  // namespace

struct Server::Loop {
  int index = 0;
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread thread;
  std::atomic<int> conns{0};  // connections placed here and not yet leaving
  std::set<Conn*> live;       // touched on this loop's thread only
  std::set<Conn*> watched;    // exchanges waiting on the gateway, whose clients may leave
  bool scanning = false;
  std::unique_ptr<net::steady_timer> scanTimer;
  std::unique_ptr<char[]> dropped;  // what lingering connections read, made when one first does
};

struct Conn {
  Conn(Server& s, Server::Loop& l) : srv(s), loop(l), sock(l.io), readTimer(l.io) {}
  Server& srv;
  Server::Loop& loop;
  tcp::socket sock;
  net::steady_timer readTimer;  // the time limit of the read in progress
  std::uint64_t readGen = 0;    // moves on when that read ends
  Clock::time_point readAt;     // a body's last read
  bool timedOut = false;
  std::string remote;
  int state = kIdle;
  bool closedByServer = false;
  bool counted = true;  // still counted in loop.conns
  std::weak_ptr<Conn> self;
  std::function<void()> gone;  // while an exchange waits on the gateway: ends it
  std::uint64_t watchGen = 0;  // tells a finished wait on the client's side from the current one
  httpx::Context ctx;
  httpx::Context::CancelFunc cancel;

  // Ends whatever the connection is doing: its reads, waits and writes fail from now on, and
  // the gateway exchange it waits on ends too.
  void kill() {
    closedByServer = true;
    if (cancel) cancel();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.cancel(ec);
    if (gone) {
      auto g = std::move(gone);
      gone = nullptr;
      g();
    }
  }
  // The connection is on its way out: new connections may take its place on this loop.
  void leaving() {
    if (counted) loop.conns.fetch_sub(1, std::memory_order_relaxed);
    counted = false;
  }
};

// ---- Exchange ----

Exchange::Exchange(Server& srv, const std::shared_ptr<Conn>& conn, bool headRequest, int version, bool keepAlive)
    : srv_(srv), conn_(conn), headRequest_(headRequest), version_(version), keepAlive_(keepAlive) {}

Exchange::~Exchange() { StopWatching(); }

void Exchange::WriteHead(int status, const httpx::Header& header, std::int64_t contentLength, std::string_view codings) {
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
      out_ += "Transfer-Encoding: ";
      if (!codings.empty()) out_.append(codings).append(", ");
      out_ += "chunked\r\n";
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

void Exchange::Write(std::string_view data) {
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

net::awaitable<bool> Exchange::Flush() {
  if (broken_) co_return false;
  if (out_.empty()) co_return true;
  boost::system::error_code ec = co_await writeAll(conn_->sock, out_);
  if (ec) broken_ = true;
  out_.clear();
  if (out_.capacity() > 64 * 1024) out_.shrink_to_fit();
  co_return !broken_;
}

net::awaitable<bool> Exchange::Finish() {
  if (chunked_ && !aborted_) out_ += "0\r\n\r\n";
  bool ok = co_await Flush();
  co_return ok;
}

void Exchange::Abort() {
  aborted_ = true;
  closeAfter_ = true;
}

void Exchange::MarkEndless() {
  conn_->state = kEndless;
  if (srv_.shutting_) {
    conn_->kill();
    return;
  }
  // A listening stream may stay quiet for hours: rather than keep its loop looking at it five
  // times a second, it waits on the client's side of the connection itself.
  if (watching_ && conn_->gone && !waiting_) {
    conn_->loop.watched.erase(conn_.get());
    waiting_ = true;
    waitForClose(conn_, ++conn_->watchGen);
  }
}

// Ends the exchange when the client's side of the connection reads as closed. A report of data
// that was already read is looked past; data the client sends (its next request) ends the wait.
void Exchange::waitForClose(const std::shared_ptr<Conn>& conn, std::uint64_t gen) {
  conn->sock.async_wait(tcp::socket::wait_read, [conn, gen](const boost::system::error_code& ec) {
    if (conn->watchGen != gen || !conn->gone) return;
    bool closed = ec && ec != net::error::operation_aborted;
    if (!ec) {
      char b = 0;
      ssize_t n = ::recv(conn->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      if (!closed) {
        waitForClose(conn, gen);
        return;
      }
    }
    if (!closed) return;
    auto g = std::move(conn->gone);
    conn->gone = nullptr;
    g();
  });
}

void Exchange::WatchClient(std::function<void()> gone) {
  StopWatching();
  if (conn_->closedByServer) {
    // Given up on while the exchange was busy elsewhere (a refresh, a key load): end it now.
    gone();
    return;
  }
  conn_->gone = std::move(gone);
  watching_ = true;
  auto& l = conn_->loop;
  l.watched.insert(conn_.get());
  if (!l.scanning) {
    l.scanning = true;
    srv_.scanLater(l);
  }
}

void Exchange::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  conn_->gone = nullptr;
  conn_->loop.watched.erase(conn_.get());
  if (waiting_) {
    waiting_ = false;
    ++conn_->watchGen;
    boost::system::error_code ec;
    conn_->sock.cancel(ec);  // ends the wait; no write is in flight when an exchange ends
  }
}

// ---- Server ----

// A client that leaves while its exchange waits on the gateway is noticed by looking at the
// waiting connections a few times a second, rather than by a wait of its own on every exchange.
constexpr auto kClientScan = std::chrono::milliseconds(200);

void Server::scanLater(Loop& l) {
  if (!l.scanTimer) l.scanTimer = std::make_unique<net::steady_timer>(l.io);
  l.scanTimer->expires_after(kClientScan);
  l.scanTimer->async_wait([this, &l](const boost::system::error_code& ec) {
    if (ec || l.watched.empty()) {
      l.scanning = false;
      return;
    }
    std::vector<Conn*> left;
    for (Conn* c : l.watched) {
      char b = 0;
      ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) left.push_back(c);
    }
    for (Conn* c : left) {
      if (l.watched.erase(c) == 0 || !c->gone) continue;
      auto g = std::move(c->gone);
      c->gone = nullptr;
      g();
    }
    scanLater(l);
  });
}

Server::Server(Handler handler, std::chrono::milliseconds headerLimit, int loops, std::chrono::milliseconds bodyIdle,
               std::uint64_t bodyBound)
    : handler_(std::move(handler)), headerLimit_(headerLimit), bodyIdle_(bodyIdle), bodyBound_(bodyBound) {
  if (loops < 1) loops = 1;
  for (int i = 0; i < loops; ++i) {
    auto l = std::make_unique<Loop>();
    l->index = i;
    loops_.push_back(std::move(l));
  }
}

Server::~Server() {
  for (auto& l : loops_) {
    l->guard.reset();
    if (l->thread.joinable()) {
      l->io.stop();
      l->thread.join();
    }
  }
  acceptor_.reset();
}

int Server::CurrentLoop() { return currentLoop; }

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
  acceptor_ = std::make_unique<tcp::acceptor>(loops_[0]->io);
  boost::system::error_code ec;
  acceptor_->assign(res->ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    acceptor_.reset();
    return errors::Plain("listen tcp " + addr + ": " + ec.message());
  }
  return nullptr;
}

error Server::Serve() {
  if (!acceptor_) return errors::Plain("http: server is not listening");
  for (auto& l : loops_) {
    l->guard.emplace(l->io.get_executor());
    Loop* lp = l.get();
    l->thread = std::thread([lp] {
      currentLoop = lp->index;
      for (;;) {
        try {
          lp->io.run();
          return;
        } catch (...) {
          // A handler that threw must not end the loop for everyone else.
        }
      }
    });
  }
  net::co_spawn(loops_[0]->io, acceptLoop(), net::detached);

  error result;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return acceptEnded_ && (live_ == 0 || acceptErr_); });
    result = acceptErr_;
  }
  if (result) {
    // Accepting failed for good: nothing more can be served.
    shutting_ = true;
    killWhere(true);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return live_ == 0; });
  }
  for (auto& l : loops_) {
    Loop* lp = l.get();
    net::post(lp->io, [this, lp] {
      if (lp->scanTimer) lp->scanTimer->cancel();
      if (onLoopEnd) onLoopEnd(lp->index);
    });
    l->guard.reset();
  }
  for (auto& l : loops_) l->thread.join();
  return result ? result : ErrServerClosed;
}

net::awaitable<void> Server::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  net::steady_timer pause(loops_[0]->io);
  error failure;
  while (!shutting_) {
    boost::system::error_code ec;
    co_await acceptor_->async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
    if (shutting_) break;
    if (ec && ec != net::error::operation_aborted) {
      failure = errors::Plain("accept: " + ec.message());
      break;
    }
    // Take every connection that is waiting.
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for now: wait a little, as long as it lasts.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
          pause.expires_after(backoff);
          co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
          break;
        }
        failure = errors::Plain("accept: " + brisel::osx::ErrnoText(e));
        break;
      }
      backoff = std::chrono::milliseconds(0);
      if (shutting_) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The loop with the fewest connections, the first of equals.
      Loop* target = loops_[0].get();
      int least = target->conns.load(std::memory_order_relaxed);
      for (auto& l : loops_) {
        int n = l->conns.load(std::memory_order_relaxed);
        if (n < least) {
          least = n;
          target = l.get();
        }
      }
      auto c = std::make_shared<Conn>(*this, *target);
      c->sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      c->sock.non_blocking(true, ec);
      c->remote = formatAddr(ss);
      std::tie(c->ctx, c->cancel) = httpx::Context::WithCancel(httpx::Context::Background());
      target->conns.fetch_add(1, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++live_;
      }
      net::co_spawn(target->io, serveConn(std::move(c)), net::detached);
    }
    if (failure) break;
  }
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  std::lock_guard<std::mutex> lock(mu_);
  acceptEnded_ = true;
  acceptErr_ = failure;
  cv_.notify_all();
}

void Server::forget(Conn& c) {
  c.leaving();
  c.loop.live.erase(&c);
  boost::system::error_code ec;
  c.readTimer.cancel();
  c.sock.close(ec);
  if (c.cancel) c.cancel();
  std::lock_guard<std::mutex> lock(mu_);
  --live_;
  if (live_ == 0) cv_.notify_all();
}

// The bytes of one request's body counted in the process-wide bound, let go with the exchange.
struct Server::BodyHold {
  explicit BodyHold(Server& s) : srv(s) {}
  ~BodyHold() {
    if (bytes != 0) srv.bodiesHeld_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // Counts the body as it now is; false, counting nothing more, when the bound would be passed.
  bool grow(std::size_t size) {
    if (size <= bytes) return true;
    const std::uint64_t more = size - bytes;
    if (srv.bodiesHeld_.fetch_add(more, std::memory_order_relaxed) + more > srv.bodyBound_) {
      srv.bodiesHeld_.fetch_sub(more, std::memory_order_relaxed);
      full = true;
      return false;
    }
    bytes = size;
    return true;
  }
  Server& srv;
  std::uint64_t bytes = 0;
  bool full = false;
};

namespace {

// Ends the wait of a read that ran out of time: at `at`, or, for a body, `idle` after its last
// read. A timer that fires after the read it was set for has ended (its generation moved on)
// does nothing.
void armReadTimer(const std::shared_ptr<Conn>& c, Clock::time_point at, std::optional<std::chrono::milliseconds> idle) {
  c->readTimer.expires_at(at);
  c->readTimer.async_wait([c, gen = c->readGen, idle](const boost::system::error_code& e) {
    if (e || c->readGen != gen) return;
    if (idle && Clock::now() < c->readAt + *idle) {
      armReadTimer(c, c->readAt + *idle, idle);
      return;
    }
    c->timedOut = true;
    boost::system::error_code ignored;
    if (!idle) c->sock.shutdown(tcp::socket::shutdown_both, ignored);  // a head that never came: no reply
    c->sock.cancel(ignored);
  });
}

}  // namespace

// After a refusal the client may still be sending, and closing with its bytes unread makes the
// kernel reset the connection, which can destroy the refusal before the client has read it. So
// the sending side is shut, telling the client where the refusal ends, and what the client sends
// is read and dropped until it closes its side: for at most kLingerTime and kLingerBytes, so that a
// client that never stops does not hold the connection. Shutdown ends the wait at once.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::uint64_t kLingerBytes = std::uint64_t{64} << 20;

net::awaitable<void> Server::linger(Conn& c) {
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.state = kIdle;
  if (ec || c.closedByServer || shutting_) co_return;
  c.timedOut = false;
  armReadTimer(c.self.lock(), Clock::now() + kLingerTime, std::nullopt);
  // What is read is of no use: all the loop's lingering connections read into one buffer.
  constexpr std::size_t kDropSize = 64 << 10;
  if (!c.loop.dropped) c.loop.dropped.reset(new char[kDropSize]);
  for (std::uint64_t read = 0; read < kLingerBytes && !c.closedByServer && !c.timedOut;) {
    read += co_await c.sock.async_read_some(net::buffer(c.loop.dropped.get(), kDropSize),
                                            net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
  }
  ++c.readGen;
  c.readTimer.cancel();
}

// Feeds the parser from the connection until the head is in (`body` null) or the whole request
// (its body counted in `body`). Reads are made directly while data is there; the loop is asked to
// wait only when none is. The head must be complete by `deadline`; a body may pause for at most
// the body idle time between reads.
net::awaitable<boost::system::error_code> Server::readMessage(Conn& c, beast::flat_buffer& buf, RequestParser& parser,
                                                             BodyHold* body, std::optional<Clock::time_point> deadline) {
  const bool headOnly = body == nullptr;
  std::optional<std::chrono::milliseconds> idle;
  if (!headOnly) idle = bodyIdle_;
  bool armed = false;
  c.timedOut = false;
  if (idle) c.readAt = Clock::now();
  boost::system::error_code ec;
  for (;;) {
    if (buf.size() > 0) {
      std::size_t n = parser.put(buf.data(), ec);
      buf.consume(n);
      if (!headOnly && !body->grow(parser.body.size())) break;
      if (ec && ec != http::error::need_more) break;
      ec = {};
      if (headOnly ? parser.is_header_done() : parser.is_done()) break;
      if (n > 0 && buf.size() > 0) continue;
    }
    // A long head is read in pieces as large as what came so far, so that it is not scanned and
    // moved again for every few kilobytes.
    std::size_t want = parser.is_header_done() ? 65536 : std::max<std::size_t>(4096, buf.size());
    std::size_t n = c.sock.read_some(buf.prepare(want), ec);
    if (!ec) {
      buf.commit(n);
      if (idle) c.readAt = Clock::now();
      continue;
    }
    if (ec == net::error::eof) {
      ec = !parser.got_some() && buf.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
      break;
    }
    if (ec != net::error::would_block && ec != net::error::try_again) break;
    if ((deadline || idle) && !armed) {
      const Clock::time_point at = idle ? c.readAt + *idle : *deadline;
      if (Clock::now() >= at) {
        ec = beast::error::timeout;
        break;
      }
      armed = true;
      armReadTimer(c.self.lock(), at, idle);
    }
    ec = {};
    co_await c.sock.async_wait(tcp::socket::wait_read, net::redirect_error(net::use_awaitable, ec));
    if (c.closedByServer) {
      ec = net::error::operation_aborted;
      break;
    }
    if (c.timedOut) {
      ec = beast::error::timeout;
      break;
    }
    if (ec) break;
  }
  if (armed) {
    ++c.readGen;
    c.readTimer.cancel();
  }
  co_return ec;
}

net::awaitable<void> Server::serveConn(std::shared_ptr<Conn> c) {
  c->self = c;
  c->loop.live.insert(c.get());
  if (shutting_) c->kill();
  try {
    beast::flat_buffer buf;
    const auto accepted = Clock::now();
    bool refused = false;  // a refusal went out: what the client still sends is drained below
    // Answers a request the server will not take and ends the connection: what follows its head
    // cannot be told apart from a next request.
    auto refuse = [&](int status, std::string_view reason = {}) -> net::awaitable<void> {
      std::string body = std::to_string(status) + " " + reasonPhrase(status);
      if (!reason.empty()) {
        body += ": ";
        body += reason;
        brisel::log::Warn("request refused", {brisel::log::Int("status", status), brisel::log::Str("reason", reason)});
      }
      std::string text =
          "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
      c->leaving();
      refused = !co_await writeAll(c->sock, text);
    };
    static const std::string kTooLargeHead = "the request head is larger than the 1 MiB this proxy takes";
    static const std::string kTooLargeBody = "the request body is larger than the 64 MiB this proxy takes";
    for (bool first = true;; first = false) {
      if (c->closedByServer || (shutting_ && !first)) break;
      c->state = kIdle;
      // Between requests the connection may stay idle as long as the client likes, holding no
      // buffer; shutdown ends the wait by shutting the socket down.
      if (!first && buf.size() == 0) {
        // The next request's first bytes, however long they take.
        boost::system::error_code ec;
        std::size_t n = co_await c->sock.async_read_some(buf.prepare(4096), net::redirect_error(net::use_awaitable, ec));
        if (ec || c->closedByServer) break;
        buf.commit(n);
      }
      if (c->closedByServer) break;
      c->state = kActive;
      if (buf.capacity() < 4096) buf.reserve(4096);

      BodyHold held(*this);  // counted until the exchange ends: the body travels on to the gateway
      std::optional<RequestParser> parsing(std::in_place);
      auto& parser = *parsing;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      // The head must be complete within the limit: from the connection's start for the first
      // request, from the first byte for later ones. The timer runs only while the loop waits.
      const auto headDeadline = first ? accepted : Clock::now();
      boost::system::error_code ec = co_await readMessage(*c, buf, parser, nullptr, headDeadline + headerLimit_);
      if (ec) {
        if (c->closedByServer) break;
        if (ec == http::error::header_limit) {
          co_await refuse(431, kTooLargeHead);
        } else if (ec == http::error::body_limit) {
          co_await refuse(413, kTooLargeBody);
        } else if (malformed(ec)) {
          co_await refuse(400);
        }
        break;
      }
      // A body whose end the proxy cannot know the way the gateway would (any coding but one
      // chunked, or any coding from an HTTP/1.0 client), one Host too many or too few, or a target
      // that names no path here: refused before anything is read past the head. The body is
      // passed on as it was decoded, so a coding under chunked would lose its name on the way.
      const TransferCoding coding = parser.transferCoding();
      if (coding == TransferCoding::kCodedChunked && parser.version >= 11) {
        co_await refuse(501, "a transfer coding other than chunked");
        break;
      }
      if ((coding != TransferCoding::kNone && (coding != TransferCoding::kChunked || parser.version < 11)) ||
          parser.hosts > 1 || (parser.hosts == 0 && parser.version >= 11)) {
        co_await refuse(400);
        break;
      }
      Inbound in;
      in.target = parser.target;
      if (!in.target.empty() && in.target.front() == '/') {
        // Origin form: a path and a query, even when the path begins with "//".
        auto url = httpx::ParseURL("http://localhost" + in.target);
        if (!url.ok()) {
          co_await refuse(400);
          break;
        }
        in.url = std::move(*url);
        in.url.Scheme.clear();
        in.url.Host.clear();
        in.host = parser.header.Get("Host");
      } else if (in.target == "*" && parser.method == "OPTIONS") {
        in.host = parser.header.Get("Host");  // about the server itself: no path
      } else {
        // Absolute form: its own authority is the host the request is addressed to.
        auto url = httpx::ParseURL(in.target);
        std::string scheme = url.ok() ? brisel::text::ToLowerASCII(url->Scheme) : "";
        if (!url.ok() || (scheme != "http" && scheme != "https") || !url->Opaque.empty()) {
          co_await refuse(400);
          break;
        }
        in.url = std::move(*url);
        in.host = in.url.Host;
        in.url.Scheme.clear();
        in.url.Host.clear();
        in.url.User.clear();
        if (in.url.Path.empty()) in.url.Path = "/";
      }
      if (parser.version >= 11 && !parser.is_done() && equalFold(parser.header.Get("Expect"), "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        ec = co_await writeAll(c->sock, kContinue);
        if (ec) break;
      }
      if (!parser.is_done()) {
        ec = co_await readMessage(*c, buf, parser, &held, std::nullopt);
        if (ec || held.full) {
          if (c->closedByServer) break;
          // One status and text for every refusal here: each would add its own temporaries to this
          // coroutine's frame, which every open connection carries.
          int status = 0;
          std::string why;
          if (held.full) {
            status = 503;
            why = "the request bodies in flight have reached the " + std::to_string(bodyBound_ >> 20) +
                  " MiB this proxy holds at once; retry shortly";
          } else if (ec == beast::error::timeout) {
            status = 408;
            why = "no more of the request body came for " + durationText(bodyIdle_);
          } else if (ec.category() == framingCategory()) {
            status = ec.value() == static_cast<int>(FramingError::kChunkLineTooLong) ? 400 : 431;
            why = ec.message();
          } else if (ec == http::error::body_limit) {
            status = 413;
            why = kTooLargeBody;
          } else if (malformed(ec)) {
            status = 400;
          }
          if (status != 0) co_await refuse(status, why);
          break;
        }
      }

      in.method = std::move(parser.method);
      in.version = parser.version;
      in.header = std::move(parser.header);
      in.body = std::move(parser.body);
      in.remoteAddr = c->remote;
      in.loop = c->loop.index;
      in.ctx = c->ctx;
      const bool keepAlive = parser.keep_alive();
      parsing.reset();
      if (buf.size() == 0) buf.shrink_to_fit();

      Exchange w(*this, c, in.method == "HEAD", in.version, keepAlive);
      co_await handler_(in, w);
      w.StopWatching();
      if (!w.HeadWritten()) {
        // A handler that wrote nothing: an empty 200, as other servers do.
        w.WriteHead(200, httpx::Header(), 0);
      }
      const bool again = w.reusable() && !c->closedByServer;
      if (!again) c->leaving();
      bool sent = co_await w.Finish();
      if (!sent || !again) break;
    }
    if (refused) {
      // The refused request ended with the loop's scope (its parser, its body and the body's share
      // of the bound), and the head buffer goes too: the drain may last seconds, and many
      // connections may drain at once, so each holds only its connection.
      buf.clear();
      buf.shrink_to_fit();
      co_await linger(*c);
    }
  } catch (...) {
    // Out of memory or a broken invariant: this connection ends, the server goes on.
  }
  forget(*c);
}

void Server::killWhere(bool all) {
  for (auto& l : loops_) {
    Loop* lp = l.get();
    net::post(lp->io, [lp, all] {
      for (Conn* c : lp->live) {
        if (all || c->state == kIdle || c->state == kEndless) c->kill();
      }
    });
  }
}

error Server::Shutdown(std::chrono::milliseconds limit) {
  shutting_ = true;
  if (acceptor_) {
    net::post(loops_[0]->io, [this] {
      boost::system::error_code ec;
      acceptor_->cancel(ec);
    });
  }
  killWhere(false);
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_for(lock, limit, [&] { return live_ == 0; })) return nullptr;
  lock.unlock();
  killWhere(true);
  lock.lock();
  cv_.wait(lock, [&] { return live_ == 0; });
  return httpx::ErrDeadlineExceeded;
}

}  // namespace quorix::proxy
