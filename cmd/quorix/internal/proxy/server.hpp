// The proxy's HTTP/1.1 server: a fixed set of event-loop threads, each connection a coroutine on
// one of them, requests parsed by Boost.Beast with their bodies read whole, and replies written as
// the handler produces them.
//
// The request head has a time limit (counted from the connection's start for its first request,
// from the first byte for later ones), and a request body one between its pieces; an idle
// keep-alive connection and a long reply are never cut. The bodies held at once, by all
// connections together, have a bound: a request whose body would pass it gets a 503. A refusal that
// ends the connection reaches a client that is still sending: what follows it is read and dropped,
// within bounds, before the connection closes, with the refused request already let go. A new
// connection goes to the loop with the fewest connections, so light traffic stays on one loop (and
// on that loop's upstream connections). Shutdown stops accepting, closes idle and refused
// connections, lets exchanges in flight finish up to a limit and then closes whatever is left. An
// exchange marked endless (an event stream the client opened to listen) is closed at once: it would
// never finish by itself.
#pragma once

#include <utility>  // before Asio's coroutine headers, which use std::exchange

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>

#include "pkg/errors/errors.hpp"
#include "pkg/httpx/context.hpp"
#include "pkg/httpx/httpx.hpp"
#include "pkg/httpx/url.hpp"

namespace quorix::proxy {

using brisel::errors::error;

// One request as the client sent it.
struct Inbound {
  std::string method;
  std::string target;      // the request target as written
  brisel::httpx::URL url;  // the target read as a URL: decoded path, raw query
  int version = 11;        // 10 or 11
  brisel::httpx::Header header;
  std::string host;        // the Host header
  std::string body;
  std::string remoteAddr;  // "ip:port" of the client
  bool tls = false;        // always false: the server speaks plain HTTP on loopback
  int loop = 0;            // the index of the event loop the exchange runs on
  brisel::httpx::Context ctx;  // ends when the server gives up on the connection
};

struct Conn;
class Server;
template <bool isRequest>
class MessageParser;
using RequestParser = MessageParser<true>;

// The reply side of one exchange. Nothing reaches the client before Flush (or Finish).
class Exchange {
 public:
  Exchange(Server& srv, const std::shared_ptr<Conn>& conn, bool headRequest, int version, bool keepAlive);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Status line and headers. The framing is ours: `contentLength` >= 0 sends that length, -1 a
  // body of unknown length (chunked, or delimited by closing for an HTTP/1.0 client). Any
  // Content-Length, Transfer-Encoding or Connection in `header` is ignored; for a reply without a
  // body (HEAD, 1xx, 204, 304) a Content-Length given in `header` passes as it is. `codings` names
  // transfer codings that the body bytes already carry; they are named before chunked, so only a
  // body of unknown length to an HTTP/1.1 client can carry them.
  void WriteHead(int status, const brisel::httpx::Header& header, std::int64_t contentLength,
                 std::string_view codings = {});
  // Appends body bytes.
  void Write(std::string_view data);
  // Sends what is pending; false once the client can no longer be written to.
  boost::asio::awaitable<bool> Flush();
  // Ends the body and sends the rest.
  boost::asio::awaitable<bool> Finish();
  bool HeadWritten() const { return headWritten_; }
  bool HasPending() const { return !out_.empty(); }
  // The body was cut short: the connection is closed after what was sent.
  void Abort();
  // This exchange only ends when one side gives up; shutdown closes it without waiting.
  void MarkEndless();

  // Calls `gone` when the client closes its connection (noticed within a fifth of a second) or
  // the server gives up on it, while the exchange waits on the gateway.
  void WatchClient(std::function<void()> gone);
  // Stops watching; the connection's reads belong to the server again.
  void StopWatching();

  // Whether the connection may carry another request.
  bool reusable() const { return !closeAfter_ && !broken_ && !aborted_; }

 private:
  static void waitForClose(const std::shared_ptr<Conn>& conn, std::uint64_t gen);

  Server& srv_;
  std::shared_ptr<Conn> conn_;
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
  bool watching_ = false;
  bool waiting_ = false;  // an endless exchange waits on the client's side itself
};

using Handler = std::function<boost::asio::awaitable<void>(Inbound&, Exchange&)>;

class Server {
 public:
  // `loops` event-loop threads serve the connections (at least one). A request body that stops
  // arriving for `bodyIdle` is cut; the bodies held at once come to at most `bodyBound` bytes.
  Server(Handler handler, std::chrono::milliseconds headerLimit, int loops,
         std::chrono::milliseconds bodyIdle = std::chrono::seconds(60), std::uint64_t bodyBound = kBodyBound);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static constexpr std::uint64_t kBodyBound = std::uint64_t{256} << 20;

  // Opens the listening socket: "listen tcp 127.0.0.1:7777: bind: address already in use".
  error Listen(const std::string& addr);
  // The bound port (after Listen).
  int Port() const { return port_; }
  // Accepts and serves until Shutdown; ErrServerClosed then. Returns once every connection has
  // ended and the loops have stopped.
  error Serve();
  // Stops accepting and waits for the exchanges in flight, at most `limit`; those still running
  // then are closed, and the result is "context deadline exceeded". Returns when every connection
  // has ended.
  error Shutdown(std::chrono::milliseconds limit);

  int Loops() const { return static_cast<int>(loops_.size()); }
  // The loop that runs on the calling thread, or -1.
  static int CurrentLoop();

  // Work that each loop runs on its own thread after its last connection ended, before the
  // loop stops (the proxy closes that loop's upstream connections there).
  std::function<void(int loop)> onLoopEnd;

 private:
  friend class Exchange;
  friend struct Conn;
  struct Loop;

  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serveConn(std::shared_ptr<Conn> c);
  struct BodyHold;
  boost::asio::awaitable<boost::system::error_code> readMessage(
      Conn& c, boost::beast::flat_buffer& buf, RequestParser& parser, BodyHold* body,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  boost::asio::awaitable<void> linger(Conn& c);
  void forget(Conn& c);
  void scanLater(Loop& l);
  void killWhere(bool all);

  Handler handler_;
  std::chrono::milliseconds headerLimit_;
  std::chrono::milliseconds bodyIdle_;
  std::uint64_t bodyBound_;
  std::atomic<std::uint64_t> bodiesHeld_{0};  // bytes of request bodies read and not yet let go
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;          // connections not yet ended; guarded by mu_
  bool acceptEnded_ = false;  // guarded by mu_
  error acceptErr_;       // guarded by mu_
  std::atomic<bool> shutting_{false};
};

// Serve's result after Shutdown.
extern const error ErrServerClosed;  // "http: Server closed"

}  // namespace quorix::proxy
