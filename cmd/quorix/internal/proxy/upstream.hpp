// The proxy's client for the gateway, on the same event loops as the server: HTTP/1.1 over plain
// TCP or TLS, a pool of kept-alive connections per loop, and the environment's proxy settings.
//
// TLS trusts the system's certificate store, or the file and folder that SSL_CERT_FILE and
// SSL_CERT_DIR name; the peer's certificate must verify and name the gateway's host (SNI is sent
// for host names). HTTPS_PROXY (or https_proxy, then ALL_PROXY/all_proxy) reaches an https gateway
// through a CONNECT tunnel; http_proxy (lower case only: the upper-case form can be set by a CGI
// request) takes an http gateway's requests in absolute form. NO_PROXY (or no_proxy) names the
// hosts that bypass the proxy; loopback hosts always do.
#pragma once

#include <utility>  // before Asio's coroutine headers, which use std::exchange

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pkg/errors/errors.hpp"
#include "pkg/httpx/httpx.hpp"
#include "pkg/httpx/url.hpp"

namespace quorix::proxy {

using brisel::errors::error;

// Runs blocking work (a name lookup, a token refresh) on `pool` and resumes the calling
// coroutine on its own loop when it is done. `fn` is a named object of the caller: this
// compiler mishandles temporaries passed into a coroutine inside a co_await expression.
boost::asio::awaitable<void> runBlocking(boost::asio::thread_pool& pool, const std::function<void()>& fn);

// Where requests for one gateway go, as the environment says.
struct Route {
  bool viaProxy = false;
  bool tunnel = false;        // CONNECT through the proxy (https gateway)
  std::string proxyHost;      // host name or address, without brackets
  std::string proxyPort;
  std::string proxyAuth;      // "Basic ..." for the proxy's Proxy-Authorization, or ""
  error proxyErr;             // the proxy setting cannot be used: every exchange fails with it
};

// The route for `gateway` under the given environment values (empty when unset).
Route RouteFor(const brisel::httpx::URL& gateway, std::string_view httpsProxy, std::string_view httpProxy,
               std::string_view allProxy, std::string_view noProxy);
// The same, from the process environment.
Route RouteFromEnvironment(const brisel::httpx::URL& gateway);
// Whether NO_PROXY's list covers `host` ("*", a host, an address, or a domain with its subdomains).
bool NoProxyCovers(std::string_view list, std::string_view host);

// The receiving side of one exchange.
class Sink {
 public:
  virtual ~Sink() = default;
  // The gateway's final head; false stops the exchange. Its Transfer-Encoding, when present, names
  // the codings that remain on the body pieces Data gets (chunked is taken off them).
  virtual bool Head(int status, brisel::httpx::Header& header) = 0;
  // A piece of the body; false stops the exchange (the rest is not wanted).
  virtual bool Data(std::string_view data) = 0;
  // Called after each read that delivered something, while more is to come; false when the
  // client can no longer be written to.
  virtual boost::asio::awaitable<bool> Flush() = 0;
  // The request has gone out and the reply is awaited: a moment the loop would otherwise wait.
  // True when the sink spent a while there, so that the reply may have come meanwhile.
  virtual bool Sent() { return false; }
};

// Ends an exchange from outside (the client left, the server gave up): its connection is closed.
class Cancel {
 public:
  void Fire();
  bool Fired() const { return fired_; }
  // Called by the exchange: what Fire closes.
  void Set(std::function<void()> close) { close_ = std::move(close); }

 private:
  bool fired_ = false;
  std::function<void()> close_;
};

struct UpstreamRequest {
  std::string method;
  std::string url;     // the whole URL, for the proof and error texts
  std::string target;  // the path and query as sent in origin form
  brisel::httpx::Header header;  // Host included
  std::string body;
  // Sets a fresh device proof before each attempt; its error ends the exchange with nothing sent.
  std::function<error(UpstreamRequest&)> sign;
};

// The exchange ended because the client went away.
extern const error ErrClientGone;  // "the requesting connection closed"

struct UpConn;

class Upstream {
 public:
  // `loops` pools, one per event loop; `blocking` runs name lookups.
  Upstream(const brisel::httpx::URL& gateway, Route route, int loops, boost::asio::thread_pool& blocking);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Sends the request and streams the reply into `sink`, on the calling loop `loop`. The error is
  // an httpx::Error (`Post "<url>": <reason>`) when the exchange failed; a stop asked for by the
  // sink is no error.
  boost::asio::awaitable<error> RoundTrip(int loop, UpstreamRequest& req, Sink& sink, Cancel& cancel);

  // Closes the loop's idle connections; runs on that loop's thread.
  void CloseLoop(int loop);

  // TLS handshakes made so far (each new TLS connection makes one).
  long Handshakes() const;

 private:
  struct Pool;
  static void sweepLater(Pool& pool);
  boost::asio::awaitable<error> connect(UpConn& c, Cancel& cancel);
  boost::asio::awaitable<error> exchange(UpConn& c, UpstreamRequest& req, const std::string& head, Sink& sink,
                                         bool& wrote, bool& gotReply, bool& stopped);

  brisel::httpx::URL gateway_;
  std::string host_;  // without brackets
  std::string port_;
  bool tls_ = false;
  Route route_;
  boost::asio::thread_pool& blocking_;
  std::shared_ptr<void> tlsContext_;  // boost::asio::ssl::context
  std::vector<std::unique_ptr<Pool>> pools_;
  mutable std::mutex statsMu_;
  long handshakes_ = 0;
};

}  // namespace quorix::proxy
