#include "cmd/quorix/internal/proxy/upstream.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "cmd/quorix/internal/proxy/parser.hpp"
#include "pkg/encoding/base64.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace httpx = brisel::httpx;
namespace errors = brisel::errors;
namespace text = brisel::text;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

const error ErrClientGone = httpx::ErrPeerClosed;

namespace {

constexpr std::size_t kMaxIdlePerLoop = 64;
// An idle connection older than this is not used again: servers close theirs after a while.
constexpr auto kMaxIdle = std::chrono::seconds(50);
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr std::uint64_t kMaxReplyHead = 1 << 20;
constexpr std::size_t kReadSize = 16 * 1024;

std::string lower(std::string_view s) { return text::ToLowerASCII(s); }

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string unbracket(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

std::string defaultPort(std::string_view scheme) { return lower(scheme) == "https" ? "443" : "80"; }

// Header names the exchange itself decides.
bool managedHeader(std::string_view name) {
  for (std::string_view m : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Expect"}) {
    if (text::EqualFoldASCII(name, m)) return true;
  }
  return false;
}

std::string sysText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return brisel::osx::ErrnoText(ec.value());
  if (ec == net::error::eof) return "EOF";
  return ec.message();
}

std::string tlsText(SSL* ssl, const boost::system::error_code& ec) {
  long v = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (v != X509_V_OK) return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
  if (ec.category() == net::error::get_ssl_category()) {
    char buf[256] = {0};
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: handshake failed: ") + (reason != nullptr ? reason : buf);
  }
  return "tls: handshake failed: " + sysText(ec);
}

}  // namespace

// ---- Running blocking work ----

net::awaitable<void> runBlocking(net::thread_pool& pool, const std::function<void()>& fn) {
  auto ex = co_await net::this_coro::executor;
  struct Done {
    explicit Done(const net::any_io_executor& e) : timer(e, net::steady_timer::time_point::max()) {}
    net::steady_timer timer;
  };
  auto done = std::make_shared<Done>(ex);
  net::post(pool, [done, ex, fn]() mutable {
    try {
      fn();
    } catch (...) {
    }
    net::post(ex, [done] { done->timer.cancel(); });
  });
  boost::system::error_code ec;
  co_await done->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
}

// ---- Proxy settings ----

bool NoProxyCovers(std::string_view list, std::string_view hostIn) {
  std::string host = lower(unbracket(std::string(hostIn)));
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lower(text::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = unbracket(entry);
    // A port in the entry is not looked at.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) entry.resize(colon);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Route RouteFor(const httpx::URL& gateway, std::string_view httpsProxy, std::string_view httpProxy,
               std::string_view allProxy, std::string_view noProxy) {
  Route r;
  const bool https = lower(gateway.Scheme) == "https";
  std::string_view setting = https ? httpsProxy : httpProxy;
  if (setting.empty()) setting = allProxy;
  if (setting.empty()) return r;
  std::string host = gateway.Hostname();
  if (NoProxyCovers("127.0.0.1,localhost,::1", host) || NoProxyCovers(noProxy, host)) return r;

  std::string raw(text::TrimSpace(setting));
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = httpx::ParseURL(raw);
  r.viaProxy = true;
  r.tunnel = https;
  if (!u.ok() || u->Host.empty()) {
    r.proxyErr = errors::Plain("proxyconnect: invalid proxy URL " + text::Quote(httpx::Redacted(setting)));
    return r;
  }
  if (lower(u->Scheme) != "http") {
    r.proxyErr = errors::Plain("proxyconnect: unsupported proxy scheme " + text::Quote(u->Scheme));
    return r;
  }
  r.proxyHost = unbracket(u->Hostname());
  r.proxyPort = u->Port().empty() ? "80" : u->Port();
  if (!u->User.empty()) {
    // user:password as written, percent escapes resolved
    auto decoded = httpx::ParseURL("http://x/" + u->User);
    std::string cred = decoded.ok() ? decoded->Path.substr(1) : u->User;
    r.proxyAuth = "Basic " + brisel::base64::StdEncoding.Encode(cred);
  }
  return r;
}

Route RouteFromEnvironment(const httpx::URL& gateway) {
  auto env = [](const char* upper, const char* lowerName) -> std::string {
    for (const char* n : {upper, lowerName}) {
      if (n == nullptr) continue;
      const char* v = std::getenv(n);
      if (v != nullptr && *v != '\0') return v;
    }
    return "";
  };
  return RouteFor(gateway, env("HTTPS_PROXY", "https_proxy"), env(nullptr, "http_proxy"), env("ALL_PROXY", "all_proxy"),
                  env("NO_PROXY", "no_proxy"));
}

void Cancel::Fire() {
  if (fired_) return;
  fired_ = true;
  if (close_) close_();
}

// ---- Connections ----

// The TLS side of a connection: OpenSSL over the socket's descriptor directly, so a read or a
// write that can go on at once costs no trip through the loop (the loop is asked to wait only when
// OpenSSL wants the socket to become readable or writable).
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// An OpenSSL failure as an error code whose message is OpenSSL's reason.
boost::system::error_code sslError(SSL* s, int result) {
  unsigned long code = ERR_peek_last_error();
  if (code != 0) return boost::system::error_code(static_cast<int>(code), net::error::get_ssl_category());
  if (SSL_get_error(s, result) == SSL_ERROR_SYSCALL && errno != 0) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return net::error::eof;
}

struct UpConn {
  explicit UpConn(const net::any_io_executor& ex) : sock(ex) {}
  tcp::socket sock;
  std::unique_ptr<SSL, SslFree> tls;
  std::string pending;  // bytes read and not yet parsed
  Clock::time_point idleSince;
  bool reused = false;
  bool open = false;
  bool watched = false;       // in its loop's pool and watched for the gateway closing it
  std::uint64_t restGen = 0;  // tells the current rest's watch from an earlier one

  void close() {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    open = false;
  }

  // Waits until the socket is ready for what OpenSSL asked for (SSL_ERROR_WANT_READ/WRITE).
  net::awaitable<boost::system::error_code> tlsWait(int want) {
    boost::system::error_code ec;
    co_await sock.async_wait(want == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read,
                             net::redirect_error(net::use_awaitable, ec));
    if (!ec && !open) ec = net::error::operation_aborted;
    co_return ec;
  }

  net::awaitable<boost::system::error_code> tlsWrite(std::string_view data, std::size_t& sent) {
    while (!data.empty()) {
      std::size_t n = 0;
      ERR_clear_error();
      int r = SSL_write_ex(tls.get(), data.data(), data.size(), &n);
      if (r == 1) {
        data.remove_prefix(n);
        sent += n;
        continue;
      }
      int e = SSL_get_error(tls.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return sslError(tls.get(), r);
      boost::system::error_code ec = co_await tlsWait(e);
      if (ec) co_return ec;
    }
    co_return boost::system::error_code();
  }

  // Sends the request; `sent` counts the bytes that left, so that a failure tells whether the
  // gateway may have seen any of it.
  net::awaitable<boost::system::error_code> write(std::string_view head, std::string_view body, std::size_t& sent) {
    boost::system::error_code ec;
    if (tls) {
      // A request that fits one record goes as one.
      if (head.size() + body.size() <= 16 * 1024) {
        std::string one;
        one.reserve(head.size() + body.size());
        one.append(head).append(body);
        ec = co_await tlsWrite(one, sent);
        co_return ec;
      }
      ec = co_await tlsWrite(head, sent);
      if (!ec) ec = co_await tlsWrite(body, sent);
      co_return ec;
    }
    std::array<net::const_buffer, 2> bufs{net::buffer(head.data(), head.size()), net::buffer(body.data(), body.size())};
    // Directly while the socket takes it; through the loop for what is left.
    std::size_t n = sock.write_some(bufs, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return ec;
    if (ec) n = 0;
    ec = {};
    sent = n;
    if (n >= head.size() + body.size()) co_return ec;
    if (n < head.size()) {
      bufs[0] = net::buffer(head.data() + n, head.size() - n);
    } else {
      bufs[0] = net::const_buffer();
      bufs[1] = net::buffer(body.data() + (n - head.size()), body.size() - (n - head.size()));
    }
    sent += co_await net::async_write(sock, bufs, net::redirect_error(net::use_awaitable, ec));
    co_return ec;
  }

  // Reads what arrives next into `scratch` and points `got` at it. The connection waits for data
  // before any buffer is used, so a quiet stream holds none.
  net::awaitable<boost::system::error_code> read(char* scratch, std::string_view& got, bool waitFirst) {
    boost::system::error_code ec;
    for (;;) {
      if (waitFirst && (!tls || SSL_pending(tls.get()) == 0)) {
        co_await sock.async_wait(tcp::socket::wait_read, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return ec;
        if (!open) co_return net::error::operation_aborted;
      }
      waitFirst = true;
      if (tls) {
        std::size_t n = 0;
        ERR_clear_error();
        int r = SSL_read_ex(tls.get(), scratch, kReadSize, &n);
        if (r == 1) {
          got = std::string_view(scratch, n);
          co_return ec;
        }
        int e = SSL_get_error(tls.get(), r);
        if (e == SSL_ERROR_WANT_READ) continue;
        if (e == SSL_ERROR_WANT_WRITE) {
          ec = co_await tlsWait(e);
          if (ec) co_return ec;
          waitFirst = false;
          continue;
        }
        // The gateway ending TLS (close_notify) is the end of the stream; the connection ending
        // without it may be a cut made on the way, so it never ends a reply by itself.
        if (e == SSL_ERROR_ZERO_RETURN) co_return net::error::eof;
        unsigned long code = ERR_peek_last_error();
        if ((e == SSL_ERROR_SYSCALL && code == 0) || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          co_return net::ssl::error::stream_truncated;
        }
        co_return sslError(tls.get(), r);
      }
      std::size_t n = sock.read_some(net::buffer(scratch, kReadSize), ec);
      if (ec != net::error::would_block && ec != net::error::try_again) {
        got = std::string_view(scratch, n);
        co_return ec;
      }
    }
  }
};

struct Upstream::Pool {
  std::vector<std::shared_ptr<UpConn>> idle;  // the most recently used last
  std::unique_ptr<net::steady_timer> sweep;   // starts the watch of connections that rest
  bool sweeping = false;
};

namespace {

// A resting connection is watched for the gateway closing it (or sending anything unasked), and
// then dropped at once rather than left half-closed until a request picks it. Gateways close kept
// connections only after they rested a while, and arming a watch costs a system call: a
// connection used again within this time is never watched.
constexpr auto kWatchAfter = std::chrono::milliseconds(100);

void watchRest(std::vector<std::shared_ptr<UpConn>>& idle, const std::shared_ptr<UpConn>& conn, std::uint64_t gen) {
  std::weak_ptr<UpConn> weak = conn;
  conn->sock.async_wait(tcp::socket::wait_read, [&idle, weak, gen](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (!c || !c->watched || c->restGen != gen || ec == net::error::operation_aborted) return;
    if (!ec) {
      char b = 0;
      ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // A report of data that the last exchange already read.
        watchRest(idle, c, gen);
        return;
      }
    }
    c->watched = false;
    idle.erase(std::remove(idle.begin(), idle.end(), c), idle.end());
    c->close();
  });
}

}  // namespace

// Looks at the pool again after a while, to watch the connections that rested long enough.
void Upstream::sweepLater(Pool& pool) {
  pool.sweeping = true;
  pool.sweep->expires_after(kWatchAfter);
  pool.sweep->async_wait([&pool](const boost::system::error_code& ec) {
    pool.sweeping = false;
    if (ec) return;
    const auto now = Clock::now();
    bool younger = false;
    for (auto& c : pool.idle) {
      if (c->watched) continue;
      if (now - c->idleSince >= kWatchAfter) {
        c->watched = true;
        watchRest(pool.idle, c, c->restGen);
      } else {
        younger = true;
      }
    }
    if (younger) sweepLater(pool);
  });
}

Upstream::Upstream(const httpx::URL& gateway, Route route, int loops, net::thread_pool& blocking)
    : gateway_(gateway), route_(std::move(route)), blocking_(blocking) {
  host_ = unbracket(gateway.Hostname());
  port_ = gateway.Port().empty() ? defaultPort(gateway.Scheme) : gateway.Port();
  tls_ = lower(gateway.Scheme) == "https";
  if (tls_) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // The system store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR in its place when they are set.
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    ctx->set_verify_mode(ssl::verify_peer);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
    tlsContext_ = ctx;
  }
  for (int i = 0; i < std::max(loops, 1); ++i) pools_.push_back(std::make_unique<Pool>());
}

Upstream::~Upstream() = default;

long Upstream::Handshakes() const {
  std::lock_guard<std::mutex> lock(statsMu_);
  return handshakes_;
}

void Upstream::CloseLoop(int loop) {
  if (loop < 0 || loop >= static_cast<int>(pools_.size())) return;
  Pool& pool = *pools_[static_cast<std::size_t>(loop)];
  pool.sweep.reset();
  auto idle = std::move(pool.idle);
  pool.idle.clear();
  for (auto& c : idle) {
    c->watched = false;
    c->close();
  }
}

net::awaitable<error> Upstream::connect(UpConn& c, Cancel& cancel) {
  if (route_.proxyErr) co_return route_.proxyErr;
  const std::string& host = route_.viaProxy ? route_.proxyHost : host_;
  const std::string& port = route_.viaProxy ? route_.proxyPort : port_;
  const std::string what = route_.viaProxy ? "proxyconnect tcp: " : "";

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric || std::stoul(port) > 65535) co_return errors::Plain(what + "dial tcp: address " + port + ": invalid port");
  auto addr = net::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(std::stoul(port)));
  } else {
    int rc = 0;
    const std::function<void()> lookup = [&] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          tcp::endpoint ep;
          std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
          endpoints.push_back(ep);
        } else if (a->ai_family == AF_INET6) {
          tcp::endpoint ep(tcp::v6(), 0);
          std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
          endpoints.push_back(ep);
        }
      }
      if (res != nullptr) ::freeaddrinfo(res);
    };
    co_await runBlocking(blocking_, lookup);
    if (cancel.Fired()) co_return ErrClientGone;
    if (rc != 0 || endpoints.empty()) co_return errors::Plain(what + "lookup " + host + ": no such host");
  }

  // Cancelling closes the socket, whatever step it is at.
  cancel.Set([&c] { c.close(); });
  net::steady_timer limit(c.sock.get_executor());
  bool timedOut = false;
  limit.expires_after(kConnectLimit);
  limit.async_wait([&c, &timedOut](const boost::system::error_code& e) {
    if (e) return;
    timedOut = true;
    c.close();
  });
  struct Disarm {
    net::steady_timer& t;
    ~Disarm() { t.cancel(); }
  } disarm{limit};

  for (const auto& ep : endpoints) {
    if (c.sock.is_open()) c.sock.close(ec);
    c.sock.open(ep.protocol(), ec);
    if (ec) continue;
    c.sock.set_option(tcp::no_delay(true), ec);
    c.sock.non_blocking(true, ec);
    co_await c.sock.async_connect(ep, net::redirect_error(net::use_awaitable, ec));
    if (!ec || cancel.Fired() || timedOut) break;
  }
  if (cancel.Fired()) co_return ErrClientGone;
  if (timedOut) co_return errors::Plain(what + "connect: no connection within " + std::to_string(kConnectLimit.count()) + "s");
  if (ec) co_return errors::Plain(what + "connect: " + sysText(ec));
  c.open = true;

  if (route_.tunnel) {
    std::string authority = host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!route_.proxyAuth.empty()) req += "Proxy-Authorization: " + route_.proxyAuth + "\r\n";
    req += "\r\n";
    co_await net::async_write(c.sock, net::buffer(req), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return errors::Plain("proxyconnect tcp: write: " + sysText(ec));
    beast::flat_buffer buf;
    ReplyParser p;
    p.header_limit(static_cast<std::uint32_t>(kMaxReplyHead));
    p.skip(true);
    co_await http::async_read_header(c.sock, buf, p, net::redirect_error(net::use_awaitable, ec));
    if (cancel.Fired()) co_return ErrClientGone;
    if (ec) co_return errors::Plain("proxyconnect tcp: read: " + sysText(ec));
    if (p.status < 200 || p.status > 299) {
      co_return errors::Plain("proxyconnect tcp: the proxy refused the tunnel: " + std::to_string(p.status) + " " + p.reason);
    }
    if (buf.size() != 0) co_return errors::Plain("proxyconnect tcp: the proxy sent data before the tunnel was used");
  }

  if (tls_) {
    auto& ctx = *std::static_pointer_cast<ssl::context>(tlsContext_);
    c.tls.reset(SSL_new(ctx.native_handle()));
    SSL* s = c.tls.get();
    if (s == nullptr || SSL_set_fd(s, c.sock.native_handle()) != 1) co_return errors::Plain("tls: could not set up the connection");
    SSL_set_connect_state(s);
    if (isIPLiteral(host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(s, host_.c_str());
      SSL_set1_host(s, host_.c_str());
    }
    {
      std::lock_guard<std::mutex> lock(statsMu_);
      ++handshakes_;
    }
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(s);
      if (r == 1) break;
      int e = SSL_get_error(s, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        ec = co_await c.tlsWait(e);
        if (cancel.Fired()) co_return ErrClientGone;
        if (timedOut) co_return errors::Plain("tls: handshake: no reply within " + std::to_string(kConnectLimit.count()) + "s");
        if (ec) co_return errors::Plain("tls: handshake failed: " + sysText(ec));
        continue;
      }
      co_return errors::Plain(tlsText(s, sslError(s, r)));
    }
  }
  co_return nullptr;
}

net::awaitable<error> Upstream::RoundTrip(int loop, UpstreamRequest& req, Sink& sink, Cancel& cancel) {
  auto fail = [&](error reason) -> error { return error(std::make_shared<httpx::Error>(httpx::OpName(req.method), req.url, std::move(reason))); };
  if (!httpx::ValidHeaderName(req.method)) co_return errors::Plain("net/http: invalid method " + text::Quote(req.method));
  // The agent's one rule for header fields: nothing the credentials or the client hold can add a line.
  for (const auto& [name, value] : req.header.Fields()) {
    if (!httpx::ValidHeaderName(name)) co_return fail(errors::Plain("net/http: invalid header field name " + text::Quote(name)));
    if (!httpx::ValidHeaderValue(value)) co_return fail(errors::Plain("net/http: invalid header field value for " + text::Quote(name)));
  }
  if (!httpx::ValidHeaderValue(req.target) || req.target.find(' ') != std::string::npos) {
    co_return fail(errors::Plain("net/http: invalid request target " + text::Quote(req.target)));
  }

  // The head goes out as built here; only what the client sent (and the proxy set) is in it.
  const bool absolute = route_.viaProxy && !route_.tunnel;
  auto buildHead = [&] {
    std::string head;
    head.reserve(512 + req.body.size() / 64);
    head += req.method;
    head += ' ';
    head += absolute ? req.url : req.target;
    head += " HTTP/1.1\r\nHost: ";
    head += req.header.Get("Host");
    head += "\r\n";
    for (const auto& [name, value] : req.header.Fields()) {
      if (managedHeader(name)) continue;
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (absolute && !route_.proxyAuth.empty()) head += "Proxy-Authorization: " + route_.proxyAuth + "\r\n";
    const bool withBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (withBody) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head += "\r\n";
    return head;
  };
  // Only a request that cannot have done anything is sent again by the proxy on its own.
  const bool safe = (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") && req.body.empty();

  Pool& pool = *pools_[static_cast<std::size_t>(loop)];
  for (int attempt = 0;; ++attempt) {
    if (cancel.Fired()) co_return fail(ErrClientGone);
    // Each attempt carries a proof of its own: a gateway may take each proof once only.
    if (req.sign) {
      if (error err = req.sign(req)) co_return err;
    }
    const std::string head = buildHead();
    std::shared_ptr<UpConn> c;
    // The newest idle connection that is still open and quiet.
    while (!pool.idle.empty()) {
      auto cand = std::move(pool.idle.back());
      pool.idle.pop_back();
      if (cand->watched) {
        cand->watched = false;
        boost::system::error_code ignored;
        cand->sock.cancel(ignored);  // its watch ends; the exchange reads from here on
      }
      // Anything that came while it rested (the gateway closing it, or bytes after the last
      // reply's end) would be read as this request's reply: such a connection is not used.
      // (One that the gateway closes just as it is used is retried below when that is safe.)
      const auto rested = Clock::now() - cand->idleSince;
      char b = 0;
      ssize_t n = ::recv(cand->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      const bool quiet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      bool tlsQuiet = !cand->tls || SSL_has_pending(cand->tls.get()) == 0;
      if (quiet && tlsQuiet && rested < kMaxIdle) {
        c = std::move(cand);
        c->reused = true;
        break;
      }
      cand->close();
    }
    if (!c) {
      auto ex = co_await net::this_coro::executor;
      c = std::make_shared<UpConn>(ex);
      error err = co_await connect(*c, cancel);
      if (err) {
        cancel.Set(nullptr);
        c->close();
        if (cancel.Fired()) co_return fail(ErrClientGone);
        co_return fail(err);
      }
    }
    UpConn* raw = c.get();
    cancel.Set([raw] { raw->close(); });
    bool wrote = false, gotReply = false, stopped = false;
    error err = co_await exchange(*c, req, head, sink, wrote, gotReply, stopped);
    cancel.Set(nullptr);
    if (cancel.Fired()) {
      c->close();
      co_return fail(ErrClientGone);
    }
    if (!err) {
      if (c->open && !stopped && pool.idle.size() < kMaxIdlePerLoop) {
        c->idleSince = Clock::now();
        ++c->restGen;
        if (!pool.sweep) pool.sweep = std::make_unique<net::steady_timer>(c->sock.get_executor());
        pool.idle.push_back(std::move(c));
        if (!pool.sweeping) sweepLater(pool);
      } else {
        c->close();
      }
      co_return nullptr;
    }
    c->close();
    // A kept connection that the gateway closed just as it was used: once more on a new one, when
    // the gateway cannot have acted on the request.
    if (raw->reused && !gotReply && attempt == 0 && (!wrote || safe)) continue;
    co_return fail(err);
  }
}

namespace {

// The framing of a final reply head, before any of its body is passed on. A reply framed two
// ways, or by codings whose end cannot be found, is refused: read by one length while the gateway
// meant another, its rest would be taken for the next reply on the connection. (Read to the
// connection's end instead, the client would get coded bytes with nothing to say where they end.)
// What is left of Transfer-Encoding names the codings that stay on the body pieces the sink gets.
error checkFraming(ReplyParser& p, bool headRequest) {
  const bool bodyless = headRequest || p.status == 204 || p.status == 304;
  const TransferCoding coding = p.transferCoding();
  if (bodyless || coding == TransferCoding::kNone) {
    p.header.Del("Transfer-Encoding");  // frames no body here
    return nullptr;
  }
  if (p.header.Has("Content-Length")) {
    return errors::Plain("malformed HTTP response: framed both by Transfer-Encoding and Content-Length");
  }
  // Beast must have read it as chunked too: it is what takes the chunks off.
  if ((coding != TransferCoding::kChunked && coding != TransferCoding::kCodedChunked) || !p.chunked()) {
    return errors::Plain("malformed HTTP response: a body framed by Transfer-Encoding " + text::Quote(p.codings) +
                         ", which does not end in one chunked coding");
  }
  p.header.Del("Transfer-Encoding");
  if (coding == TransferCoding::kCodedChunked) {
    // chunked, last, takes no parameters: the last comma (after any empty items) comes before it.
    std::string_view rest = p.codings;
    rest = rest.substr(0, rest.find_last_not_of(", \t") + 1);
    rest = rest.substr(0, rest.rfind(','));
    const auto first = rest.find_first_not_of(", \t");
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first, rest.find_last_not_of(", \t") - first + 1);
    p.header.Set("Transfer-Encoding", std::string(rest));
  }
  return nullptr;
}

// A 1xx or 204 reply has no body, nor has a 304 whatever its length says (there the length of
// what it stands for). One whose head declares a body all the same has broken its framing: the
// gateway may send that body after it, where it would be read as the next request's reply.
bool declaresForbiddenBody(const ReplyParser& p) {
  const bool interim = p.status >= 100 && p.status < 200;
  if (!interim && p.status != 204 && p.status != 304) return false;
  const auto length = p.content_length();
  return p.coded || (p.status != 304 && length && *length != 0);
}

}  // namespace

net::awaitable<error> Upstream::exchange(UpConn& c, UpstreamRequest& req, const std::string& head, Sink& sink,
                                         bool& wrote, bool& gotReply, bool& stopped) {
  std::size_t sent = 0;
  boost::system::error_code ec = co_await c.write(head, req.body, sent);
  wrote = sent > 0;
  if (ec) co_return errors::Plain("write: " + sysText(ec));
  const bool waited = sink.Sent();

  const bool headRequest = req.method == "HEAD";
  std::optional<ReplyParser> parser;
  auto fresh = [&] {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxReplyHead));
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (headRequest) parser->skip(true);
  };
  fresh();
  bool headSent = false;
  bool misframed = false;  // a head declared a body its status forbids
  // Reads go into the loop's scratch buffer; what a read leaves unparsed waits in c.pending.
  thread_local char scratch[kReadSize];
  auto cut = [] { return errors::Plain("unexpected EOF: the reply was cut short"); };

  // Right after the request nothing can have come yet: the first read waits for data, unless
  // the sink spent a while in between.
  bool waitFirst = !waited;
  for (;;) {
    std::string_view got;
    ec = co_await c.read(scratch, got, waitFirst);
    waitFirst = false;
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
      if (!gotReply) co_return errors::Plain("EOF: the server closed the connection without a reply");
      c.open = false;
      // A reply that runs to the connection's end is whole only when TLS (if any) said so.
      if (ec != net::error::eof) co_return errors::Plain("unexpected EOF: the reply was cut short (no TLS close_notify)");
      if (parser->is_header_done() && !parser->is_done()) {
        boost::system::error_code eofErr;
        parser->put_eof(eofErr);
        if (eofErr) co_return cut();
      }
      if (!parser->is_done()) co_return cut();
      co_return nullptr;
    }
    if (ec) co_return errors::Plain("read: " + sysText(ec));
    if (!got.empty()) gotReply = true;

    std::string_view input = got;
    const bool usePending = !c.pending.empty();
    if (usePending) {
      c.pending.append(got.data(), got.size());
      input = c.pending;
    }
    std::size_t used = 0;
    bool delivered = false;
    while (!parser->is_done()) {
      boost::system::error_code pe;
      std::size_t n = parser->put(net::buffer(input.data() + used, input.size() - used), pe);
      used += n;
      if (pe == http::error::header_limit) {
        co_return errors::Plain("the gateway's reply head is larger than the 1 MiB this proxy takes");
      }
      if (pe && pe != http::error::need_more) co_return errors::Plain("malformed HTTP response: " + pe.message());
      if (parser->is_header_done() && !headSent) {
        int status = parser->status;
        if (status == 101) {
          // The proxy never asks for another protocol (it drops Upgrade).
          co_return errors::Plain("the gateway switched protocols unasked (status 101)");
        }
        misframed = misframed || declaresForbiddenBody(*parser);
        if (status >= 100 && status < 200) {
          // An interim reply: its headers are dropped and the final one follows.
          fresh();
          continue;
        }
        if (error err = checkFraming(*parser, headRequest)) co_return err;
        headSent = true;
        delivered = true;
        if (!sink.Head(status, parser->header)) {
          stopped = true;
          c.open = false;
          co_return nullptr;
        }
      }
      if (headSent && !parser->body.empty()) {
        delivered = true;
        bool more = sink.Data(parser->body);
        parser->body.clear();
        if (!more) {
          stopped = true;
          c.open = false;
          co_return nullptr;
        }
      }
      if (pe == http::error::need_more || n == 0) break;
    }
    if (usePending) {
      c.pending.erase(0, used);
    } else if (used < input.size()) {
      c.pending.assign(input.data() + used, input.size() - used);
    }
    if (parser->is_done()) {
      // The connection is kept only when the reply ended exactly where its framing says: bytes
      // after it, a head whose framing is broken, or a gateway that wants to close, end the
      // connection.
      if (!parser->keep_alive() || misframed || !c.pending.empty() || (c.tls && SSL_has_pending(c.tls.get()) != 0)) {
        c.open = false;
      }
      co_return nullptr;
    }
    if (delivered) {
      bool ok = co_await sink.Flush();
      if (!ok) {
        stopped = true;
        c.open = false;
        co_return ErrClientGone;
      }
    }
  }
}

}  // namespace quorix::proxy
