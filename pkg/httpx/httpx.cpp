/*
 * Runs HTTP exchanges on libcurl, one per call, blocking the calling thread. RoundTrip checks the
 * request, borrows a pair of handles from the client's pool, sets its options, and then drives the
 * transfer in a loop that also looks at the context and, if asked, at the requester's connection.
 * libcurl calls onHeader and onBody from inside that loop; they fill a Transfer, which either
 * collects the body or hands head and data to the caller's stream handler. Handles go back reset,
 * so no option may be assumed to survive from one exchange to the next.
 */
#include "pkg/httpx/httpx.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace brisel::httpx {

namespace {

std::string lower(std::string_view s) { return text::ToLowerASCII(s); }

// Fits libcurl's messages into the middle of a sentence. "Couldn't connect." becomes "couldn't
// connect", while "SSL failure" keeps its first capital because the second letter is a capital
// too.
std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

// Whole seconds print as such: 30000 ms gives 30s, 1500 ms gives 1500ms.
std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Header names the transfer itself decides.
bool managedHeader(std::string_view name) {
  return brisel::text::EqualFoldASCII(name, "Content-Length") || brisel::text::EqualFoldASCII(name, "Transfer-Encoding") || brisel::text::EqualFoldASCII(name, "Connection") ||
         brisel::text::EqualFoldASCII(name, "Keep-Alive") || brisel::text::EqualFoldASCII(name, "Expect");
}

void globalInit() {
  // libcurl's global setup has to come before its other calls and must not run twice at once, so
  // call_once guards it here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Hosts never sent through a proxy from the environment: the loopback ones, as other HTTP stacks do.
std::string noProxyList() {
  std::string list = "127.0.0.1,localhost,::1";
  // The first of the two that is set and not empty wins; with NO_PROXY=internal the list ends in
  // "::1,internal".
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

struct Transfer {
  const StreamHandler* stream = nullptr;
  Response resp;
  bool head_sent = false;
  bool handler_stopped = false;
  bool delivered = false;  // something reached the handler since the last flush
  bool too_large = false;  // the collected body passed kMaxReplyBody

  // Passes the head to the handler at most once, before any data. False means the handler refused
  // and the calling callback must stop the transfer.
  bool sendHead() {
    if (head_sent || stream == nullptr) return true;
    head_sent = true;
    delivered = true;
    if (stream->on_head && !stream->on_head(resp)) {
      handler_stopped = true;
      return false;
    }
    return true;
  }
};

// Gets one header line per call, not null-terminated. Returning anything but the full length makes
// libcurl abort with a write error.
std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // a new status line: an interim reply's headers are dropped
    t->resp.header = Header();
    auto sp = line.find(' ');
    t->resp.status = 0;
    if (sp != std::string_view::npos) {
      // Reads at most three digits after the space: "HTTP/1.1 200 OK" goes 2, 20, 200.
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        t->resp.status = t->resp.status * 10 + (line[i] - '0');
      }
    }
    return len;
  }
  if (line.empty()) {
    // The blank line ends a header block. Below 200 it was an interim reply, so the head is held
    // back until the final one.
    if (t->resp.status >= 200 && !t->sendHead()) return 0;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete line folding: ignored
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = text::TrimSpace(line.substr(colon + 1));
  t->resp.header.Add(name, value);
  return len;
}

std::size_t onBody(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->stream == nullptr) {
    // Checked before appending, so the collected body does not grow past the limit. A streamed
    // body has no such limit here.
    if (t->resp.body.size() + len > kMaxReplyBody) {
      t->too_large = true;
      return 0;
    }
    t->resp.body.append(buf, len);
    return len;
  }
  if (!t->sendHead()) return 0;
  t->delivered = true;
  if (t->stream->on_data && !t->stream->on_data(std::string_view(buf, len))) {
    t->handler_stopped = true;
    return 0;
  }
  return len;
}

}  // namespace

// Transfer handles kept for reuse. Each pair's multi handle keeps the connections its transfers
// opened, so an idle pair is also an idle kept-alive connection: the pool is the client's cache of
// connections, shared by all its threads, and no lock is held while a transfer runs.
struct handlePool {
  static constexpr std::size_t kMaxIdle = 64;

  std::mutex mu;
  std::vector<std::pair<CURL*, CURLM*>> idle;  // the most recently used last

  handlePool() { globalInit(); }
  ~handlePool() {
    // Only idle pairs are left to free here: each Easy holds a shared pointer to the pool, so none
    // is in use when this runs.
    for (auto& [h, m] : idle) {
      curl_easy_cleanup(h);
      curl_multi_cleanup(m);
    }
  }
  handlePool(const handlePool&) = delete;
  handlePool& operator=(const handlePool&) = delete;
};

namespace {

// One transfer's handles, taken from the pool and given back (reset) when the exchange ends.
struct Easy {
  std::shared_ptr<handlePool> pool;
  CURL* h = nullptr;
  CURLM* m = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;

  explicit Easy(std::shared_ptr<handlePool> p) : pool(std::move(p)) {
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      if (!pool->idle.empty()) {
        // The most recently returned pair is the likeliest to have a connection still open.
        std::tie(h, m) = pool->idle.back();
        pool->idle.pop_back();
        return;
      }
    }
    h = curl_easy_init();
    m = curl_multi_init();
  }
  ~Easy() {
    // The handle must leave its multi before it is reset, freed or lent again.
    if (added) curl_multi_remove_handle(m, h);
    // libcurl uses this list without copying it, so it is freed only once the transfer is
    // detached.
    if (headers != nullptr) curl_slist_free_all(headers);
    if (h != nullptr && m != nullptr) {
      // Drops the options, among them the pointers to the finished Transfer, but keeps the live
      // connections.
      curl_easy_reset(h);
      std::lock_guard<std::mutex> lock(pool->mu);
      if (pool->idle.size() < handlePool::kMaxIdle) {
        pool->idle.emplace_back(h, m);
        return;
      }
    }
    if (h != nullptr) curl_easy_cleanup(h);
    if (m != nullptr) curl_multi_cleanup(m);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

// Whether the peer of a watched connection went away: it reads as end of stream or fails.
// Data waiting there means the peer is still talking; watching it further would only spin.
enum class PeerState { open, closed, busy };
PeerState peekPeer(int fd) {
  char c = 0;
  // MSG_PEEK leaves the byte for the connection's real reader, and MSG_DONTWAIT keeps the call
  // from blocking.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::busy;
  if (n == 0) return PeerState::closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::open;
  return PeerState::closed;
}

}  // namespace

const error ErrClientTimeout = errors::Sentinel("client time limit exceeded");
const error ErrPeerClosed = errors::Sentinel("the requesting connection closed");
const error ErrReplyTooLarge = errors::Sentinel("reply body larger than 32 MiB");

Client::Client(std::chrono::milliseconds timeout, bool keepAlive)
    : timeout_(timeout), keepAlive_(keepAlive), pool_(std::make_shared<handlePool>()) {}

// The first match wins. An absent field and an empty one both give an empty string; Has tells them
// apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (brisel::text::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return brisel::text::EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (brisel::text::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return brisel::text::EqualFoldASCII(f.first, name); }),
                fields_.end());
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// A plain loop: find_first_of makes a library call per character, and every header of every
// forwarded request passes here.
bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string Error::Text() const { return op_ + " " + text::Quote(Redacted(url_)) + ": " + errors::Text(inner_); }

// Looks along the chain for ErrClientTimeout, which RoundTrip uses only when the client's own
// limit ran out, not the context's deadline.
bool Error::Timeout() const { return errors::Is(inner_, ErrClientTimeout); }

errors::Result<Request> NewRequest(Context ctx, std::string method, std::string url, std::string body) {
  if (!validMethod(method)) return errors::Plain("net/http: invalid method " + text::Quote(method));
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return parsed.err();
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.ctx = std::move(ctx);
  return req;
}

// Any complete reply is a success here, whatever its status; errors stand for exchanges that could
// not be finished. With a handler the returned body stays empty.
errors::Result<Response> Client::RoundTrip(Request& req, const StreamHandler* stream) {
  globalInit();
  auto fail = [&](error reason) -> errors::Result<Response> {
    return error(std::make_shared<Error>(OpName(req.method), req.url, std::move(reason)));
  };
  if (!validMethod(req.method)) return errors::Plain("net/http: invalid method " + text::Quote(req.method));
  auto parsed = ParseURL(req.url);
  if (!parsed.ok()) return fail(parsed.err());
  std::string scheme = lower(parsed->Scheme);
  if (scheme != "http" && scheme != "https") return fail(errors::Plain("unsupported protocol scheme " + text::Quote(parsed->Scheme)));
  if (parsed->Host.empty()) return fail(errors::Plain("http: no Host in request URL"));
  // Checked before anything is sent. The value is not quoted: it may be a token.
  for (const auto& [name, value] : req.header.Fields()) {
    if (!ValidHeaderName(name)) return fail(errors::Plain("net/http: invalid header field name " + text::Quote(name)));
    if (!ValidHeaderValue(value)) return fail(errors::Plain("net/http: invalid header field value for " + text::Quote(name)));
  }
  if (auto why = req.ctx.Err()) return fail(why);

  Easy e(pool_);
  if (e.h == nullptr || e.m == nullptr) return fail(errors::Plain("could not set up the transfer"));
  Transfer t;
  t.stream = stream;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  if (!keepAlive_) curl_easy_setopt(e.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back to the caller as ordinary replies, for example with status 302.
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  std::string no_proxy = noProxyList();
  // This option replaces the environment's list, which is why noProxyList copies the variable into
  // it.
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, no_proxy.c_str());
  // libcurl's own certificate paths are those of the system it was built on; the bundle and folder
  // that OpenSSL reads from the environment take their place, as for OpenSSL's own users.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(e.h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e.h, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);

  // These three methods send a body even when it is empty, so that the request states a length of
  // 0.
  bool with_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else {
    if (with_body) {
      // The size is given because a body may contain zero bytes. libcurl does not copy the data,
      // so req.body must stay unchanged until the loop ends.
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.data());
    }
    // POSTFIELDS alone already makes a POST; other methods need their name put in its place.
    // DELETE without a body gets here with only the name set.
    if (req.method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  for (const auto& [name, value] : req.header.Fields()) {
    if (managedHeader(name)) continue;
    // In libcurl's syntax "X-A;" sends the header with an empty value, whereas "X-A:" would remove
    // it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  // Only what the caller set goes out: no default Accept, form Content-Type or 100-continue.
  if (!req.header.Has("Accept")) e.headers = curl_slist_append(e.headers, "Accept:");
  if (with_body && !req.header.Has("Content-Type")) e.headers = curl_slist_append(e.headers, "Content-Type:");
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  // The nearer of the client's limit and the context's deadline bounds the exchange.
  auto start = Context::Clock::now();
  std::chrono::milliseconds limit = timeout_;
  // Records whose limit is in force, since that decides which error a timeout becomes.
  bool client_limit = timeout_.count() > 0;
  if (auto dl = req.ctx.Deadline()) {
    // The cast cuts off fractions, so 1 ms is added: 2.7 ms left becomes 3 ms and not 2 ms, which
    // would end before the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - start) + std::chrono::milliseconds(1);
    // libcurl reads 0 as no limit at all, so a deadline already past still gets 1 ms.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (!client_limit || left < limit) {
      limit = left;
      client_limit = false;
    }
  }
  if (limit.count() > 0) curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  curl_multi_add_handle(e.m, e.h);
  e.added = true;
  int running = 1;
  bool canceled = false;
  bool peer_closed = false;
  bool watching = req.watch_fd >= 0;
  for (;;) {
    // Moves the transfer on without waiting; onHeader and onBody run inside this call, on this
    // thread.
    CURLMcode mc = curl_multi_perform(e.m, &running);
    if (mc != CURLM_OK) return fail(errors::Plain(lowerFirst(curl_multi_strerror(mc))));
    // One flush covers all that this round delivered. It comes before the check for the end, so
    // the last data is flushed as well.
    if (t.delivered && stream != nullptr && stream->on_flush) {
      t.delivered = false;
      if (!stream->on_flush()) return fail(errors::Plain("the reply's reader stopped the transfer"));
    }
    if (running == 0) break;
    if (req.ctx.Done()) {
      canceled = true;
      break;
    }
    if (!watching) {
      // Nothing wakes this wait when the context is cancelled, so 50 ms bounds how late that is
      // noticed.
      curl_multi_poll(e.m, nullptr, 0, 50, nullptr);
      continue;
    }
    // Whoever ends a watched exchange from outside also shuts its connection down, which wakes
    // this wait at once; the context is still looked at every second.
    curl_waitfd wfd{};
    wfd.fd = req.watch_fd;
    wfd.events = CURL_WAIT_POLLIN;
    curl_multi_poll(e.m, &wfd, 1, 1000, nullptr);
    if (wfd.revents != 0) {
      // The event alone does not tell a closed peer from one that sent data, so the socket is
      // peeked at.
      PeerState st = peekPeer(req.watch_fd);
      if (st == PeerState::closed) {
        peer_closed = true;
        break;
      }
      if (st == PeerState::busy) watching = false;
    }
  }
  if (peer_closed) return fail(ErrPeerClosed);
  if (canceled) return fail(req.ctx.Err());

  CURLcode rc = CURLE_OK;
  int queued = 0;
  // The transfer's own outcome is reported through this queue; running reaching 0 covers success
  // and failure alike.
  while (CURLMsg* msg = curl_multi_info_read(e.m, &queued)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT && !client_limit) {
      // The context's deadline set the limit; the transfer's timer may fire a hair before it.
      if (auto dl = req.ctx.Deadline()) req.ctx.SleepFor(*dl - Context::Clock::now() + std::chrono::milliseconds(1));
    }
    // The context's reason goes before libcurl's, whatever the transfer failed with.
    if (auto why = req.ctx.Err()) return fail(why);
    long oserr = 0;
    curl_easy_getinfo(e.h, CURLINFO_OS_ERRNO, &oserr);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        // The %w keeps ErrClientTimeout on the chain, where Error::Timeout looks for it.
        if (client_limit) return fail(errors::Errorf("%w: no complete reply within %s", ErrClientTimeout, formatDuration(timeout_)));
        return fail(errors::Plain("timeout: " + lowerFirst(detail)));
      case CURLE_COULDNT_CONNECT:
        // The operating system's reason is used when libcurl has recorded one; 0 means it has not.
        return fail(errors::Plain("connect: " + (oserr != 0 ? osx::ErrnoText(static_cast<int>(oserr)) : lowerFirst(detail))));
      case CURLE_COULDNT_RESOLVE_HOST:
        return fail(errors::Plain("lookup " + parsed->Hostname() + ": no such host"));
      case CURLE_GOT_NOTHING:
        return fail(errors::Plain("EOF: the server closed the connection without a reply"));
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        if (oserr != 0) return fail(errors::Plain((rc == CURLE_SEND_ERROR ? "write: " : "read: ") + osx::ErrnoText(static_cast<int>(oserr))));
        return fail(errors::Plain(lowerFirst(detail)));
      case CURLE_WRITE_ERROR:
        // A callback that returns too little ends up here, and the flags tell whether the size
        // limit or the handler stopped it.
        if (t.too_large) return fail(ErrReplyTooLarge);
        if (t.handler_stopped) return fail(errors::Plain("the reply's reader stopped the transfer"));
        return fail(errors::Plain(lowerFirst(detail)));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        return fail(errors::Plain("tls: " + lowerFirst(detail)));
      default:
        return fail(errors::Plain(lowerFirst(detail)));
    }
  }
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) t.resp.status = static_cast<int>(code);
  if (!t.sendHead()) return fail(errors::Plain("the reply's reader stopped the transfer"));
  return std::move(t.resp);
}

std::shared_ptr<Client> DefaultClient() {
  // Made on first use, once even with several threads, and shared, so its callers draw on one pool
  // of connections.
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

std::string OpName(std::string_view method) {
  // GET becomes Get: all is lowered first, then the first letter raised.
  std::string out = text::ToLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace brisel::httpx
