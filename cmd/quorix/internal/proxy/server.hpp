// The proxy's HTTP/1.1 server: our own accept loop, one thread per connection, requests parsed by
// Boost.Beast with their bodies read whole, and replies written as they are produced.
//
// Only the request head has a time limit (counted from the connection's start for its first
// request, from the first byte for later ones); an idle keep-alive connection and a long reply
// are never cut. Shutdown stops accepting, closes idle connections, lets exchanges in flight
// finish up to a limit and then closes whatever is left. An exchange marked endless (an event
// stream the client opened to listen) is closed at once: it would never finish by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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
  int fd = -1;             // the connection, to notice the client going away
  brisel::httpx::Context ctx;  // ends when the server gives up on the exchange
};

// The reply side of one exchange. Nothing reaches the client before Flush (or Finish).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Status line and headers. The framing is ours: `contentLength` >= 0 sends that length, -1 a
  // body of unknown length (chunked, or delimited by closing for an HTTP/1.0 client). Any
  // Content-Length, Transfer-Encoding or Connection in `header` is ignored; for a reply without a
  // body (HEAD, 1xx, 204, 304) a Content-Length given in `header` passes as it is.
  virtual void WriteHead(int status, const brisel::httpx::Header& header, std::int64_t contentLength) = 0;
  // Appends body bytes.
  virtual void Write(std::string_view data) = 0;
  // Sends what is pending; false once the client can no longer be written to.
  virtual bool Flush() = 0;
  // Ends the body and sends the rest.
  virtual bool Finish() = 0;
  virtual bool HeadWritten() const = 0;
  // The body was cut short: the connection is closed after what was sent.
  virtual void Abort() = 0;
  // This exchange only ends when one side gives up; shutdown closes it without waiting.
  virtual void MarkEndless() = 0;
};

using Handler = std::function<void(Inbound&, ResponseWriter&)>;

class Server {
 public:
  Server(Handler handler, std::chrono::milliseconds headerLimit);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket: "listen tcp 127.0.0.1:7777: bind: address already in use".
  error Listen(const std::string& addr);
  // The bound port (after Listen).
  int Port() const { return port_; }
  // Accepts until Shutdown; ErrServerClosed then. Other accept failures are returned.
  error Serve();
  // Stops accepting and waits for the exchanges in flight, at most `limit`; those still running
  // then are closed, and the result is "context deadline exceeded". Returns when every connection
  // thread has ended.
  error Shutdown(std::chrono::milliseconds limit);

 private:
  struct Conn;
  friend class connWriter;
  void serveConn(const std::shared_ptr<Conn>& c);
  // False when the server is shutting down and the connection had to end.
  bool setState(Conn& c, int state);
  void forget(const std::shared_ptr<Conn>& c);

  Handler handler_;
  std::chrono::milliseconds headerLimit_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;

  std::mutex mu_;  // guards conns_; each connection's state has a mutex of its own
  std::condition_variable idle_cv_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::atomic<bool> shutting_{false};
};

// Serve's result after Shutdown.
extern const error ErrServerClosed;  // "http: Server closed"

}  // namespace quorix::proxy
