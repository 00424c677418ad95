// One HTTP client for the agent, over libcurl: requests and replies held in memory or streamed,
// an optional overall time limit per client, cancellation through a Context, and no redirects
// (a 3xx reply comes back as it is, so a bearer token, refresh token or secret never follows a
// Location header to another host).
//
// A keep-alive client keeps its connections open between requests, in one cache shared by all its
// threads (a connection serves one exchange at a time); other clients close each connection after
// its exchange. Bodies are passed on as they came (no content decoding).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/httpx/context.hpp"
#include "pkg/httpx/url.hpp"

namespace brisel::httpx {

// Header fields in order; names compare without regard to ASCII case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;  // sent with a Content-Length; none for an empty GET, HEAD or DELETE
  Context ctx;
  // A connection whose peer closing ends the exchange with ErrPeerClosed (the inbound side of a
  // proxied request), or -1. Data arriving on it is left unread.
  int watch_fd = -1;
};

// Whether a header field can go on the wire as given. A name must be an HTTP token; a value must hold
// no CR, LF or NUL, which would end the field and start another. The client refuses a request whose
// header fails either test, so a token or id that came from elsewhere cannot add headers.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// A request for `url`, which must parse ("parse "<url>": ..." otherwise).
errors::Result<Request> NewRequest(Context ctx, std::string method, std::string url, std::string body = {});

struct Response {
  int status = 0;
  Header header;
  std::string body;  // empty when the body was streamed
};

// The largest reply body the client collects in memory; a longer one ends the exchange with
// ErrReplyTooLarge. Streamed bodies are the handler's to bound.
constexpr std::size_t kMaxReplyBody = std::size_t{32} << 20;

// Receives a streamed reply: the head once the headers are in, then each piece of the body as it
// arrives. Returning false aborts the transfer. on_flush, when set, is called after each read from
// the connection that delivered something, so a handler may gather what one read brought (a head
// and the first body bytes) and pass it on in one piece.
struct StreamHandler {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view data)> on_data;
  std::function<bool()> on_flush;
};

// Sends one request and returns its reply. Transports can be layered (a signing transport over
// the plain client).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // With a handler the body is streamed to it; without, it is collected in Response::body.
  virtual errors::Result<Response> RoundTrip(Request& req, const StreamHandler* stream = nullptr) = 0;
};

// A failed exchange: Text() is `Post "<url>": <reason>`, the URL's password shown as "xxxxx"; the
// reason stays reachable.
// "POST" -> "Post": how a failed exchange names its method.
std::string OpName(std::string_view method);

class Error final : public errors::Error {
 public:
  Error(std::string op, std::string url, error inner) : op_(std::move(op)), url_(std::move(url)), inner_(std::move(inner)) {}
  std::string Text() const override;
  std::vector<error> Unwrap() const override { return {inner_}; }
  const error& inner() const { return inner_; }
  // Whether the client's own time limit ended the exchange.
  bool Timeout() const;

 private:
  std::string op_, url_;
  error inner_;
};

// The reason of an exchange cut by the client's time limit.
extern const error ErrClientTimeout;  // "client time limit exceeded"
// The reason of an exchange ended because the peer of Request::watch_fd went away.
extern const error ErrPeerClosed;  // "the requesting connection closed"
// The reason of an exchange whose collected reply body passed kMaxReplyBody.
extern const error ErrReplyTooLarge;  // "reply body larger than 32 MiB"

struct handlePool;

class Client final : public RoundTripper {
 public:
  // `timeout` bounds the whole exchange (connecting, sending, reading the reply); zero means none.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(), bool keepAlive = false);

  errors::Result<Response> RoundTrip(Request& req, const StreamHandler* stream = nullptr) override;
  errors::Result<Response> Do(Request req) { return RoundTrip(req); }

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  bool keepAlive_;
  std::shared_ptr<handlePool> pool_;  // transfer handles for reuse, with their open connections
};

// The process-wide client: no time limit of its own.
std::shared_ptr<Client> DefaultClient();

}  // namespace brisel::httpx
