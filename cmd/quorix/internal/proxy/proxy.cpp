#include "cmd/quorix/internal/proxy/proxy.hpp"

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pkg/deviceproof/deviceproof.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/iputil/iputil.hpp"
#include "pkg/log/log.hpp"
#include "pkg/text/text.hpp"

namespace quorix::proxy {

namespace errors = brisel::errors;
namespace httpx = brisel::httpx;
namespace json = brisel::json;
namespace log = brisel::log;
namespace text = brisel::text;
using errors::error;

namespace {

constexpr const char* kDefaultListenAddr = "127.0.0.1:7777";
constexpr auto kDefaultRefreshLead = std::chrono::seconds(60);
constexpr auto kDefaultMinRefresh = std::chrono::seconds(30);
// A request refreshes the token first when less than this is left; fixed, unlike minRefresh.
constexpr auto kOnDemandWindow = std::chrono::seconds(30);
constexpr std::size_t kRejectedBodyLimit = 4096;

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && brisel::text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Headers that belong to one connection and never travel through a proxy.
constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// Removes the hop-by-hop headers and every header that a Connection header names. A Connection
// field may name hundreds of thousands: the distinct field names go into a table once, and each
// name listed is looked up there, so the time grows with the size of the head and no faster. The
// hash is keyed per process, so that a client cannot count on names that share a slot.
void removeHopByHop(httpx::Header& h) {
  const auto& fields = h.Fields();
  auto isHop = [](std::string_view name) {
    for (auto n : kHopByHop) {
      if (text::EqualFoldASCII(name, n)) return true;
    }
    return false;
  };
  // Rebuilds the header without the fields that `gone` picks, if it picks any.
  auto without = [&](auto gone) {
    bool any = false;
    for (std::size_t f = 0; f < fields.size() && !any; ++f) any = gone(f);
    if (!any) return;
    httpx::Header kept;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!gone(f)) kept.Add(fields[f].first, fields[f].second);
    }
    h = std::move(kept);
  };
  if (std::none_of(fields.begin(), fields.end(), [](const httpx::Header::Field& f) { return text::EqualFoldASCII(f.first, "Connection"); })) {
    // Nothing named (most requests): only the fixed names go.
    without([&](std::size_t f) { return isHop(fields[f].first); });
    return;
  }
  static const std::uint64_t key = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto hashOf = [&](std::string_view s) {
    std::uint64_t x = key;
    for (char c : s) x = (x ^ static_cast<unsigned char>(lower(c))) * 0x100000001b3ULL;
    return x ^ (x >> 29);
  };
  struct Name {
    std::string_view name;
    std::uint64_t hash;
    bool drop;
  };
  std::vector<Name> names;                 // the distinct field names
  std::vector<std::uint32_t> of(fields.size());  // each field's entry in `names`
  std::size_t size = 16;
  while (size < fields.size() * 2) size <<= 1;
  constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
  std::vector<std::uint32_t> slots(size, kEmpty);  // open addressing over `names`
  auto find = [&](std::string_view name, std::uint64_t hash) {
    std::size_t i = hash & (size - 1);
    while (slots[i] != kEmpty && !(names[slots[i]].hash == hash && text::EqualFoldASCII(names[slots[i]].name, name))) {
      i = (i + 1) & (size - 1);
    }
    return i;
  };
  for (std::size_t f = 0; f < fields.size(); ++f) {
    std::string_view name = fields[f].first;
    const std::uint64_t hash = hashOf(name);
    const std::size_t i = find(name, hash);
    if (slots[i] == kEmpty) {
      slots[i] = static_cast<std::uint32_t>(names.size());
      names.push_back({name, hash, isHop(name)});
    }
    of[f] = slots[i];
  }
  for (const auto& [name, value] : fields) {
    if (!text::EqualFoldASCII(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = text::TrimSpace(rest.substr(0, comma));
      if (!item.empty()) {
        const std::size_t i = find(item, hashOf(item));
        if (slots[i] != kEmpty) names[slots[i]].drop = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  without([&](std::size_t f) { return names[of[f]].drop; });
}

// Joins two escaped paths with exactly one "/" between them.
std::string singleJoiningSlash(const std::string& a, const std::string& b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + b.substr(1);
  if (!aslash && !bslash) return a + "/" + b;
  return a + b;
}

std::int64_t parseContentLength(const httpx::Header& h) {
  if (!h.Has("Content-Length")) return -1;
  std::string v(text::TrimSpace(h.Get("Content-Length")));
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(v);
}

void writeJSON(Exchange& w, int status, std::initializer_list<std::pair<const char*, const char*>> fields) {
  json::Object obj = json::Object::Map();
  for (const auto& [k, v] : fields) obj.Set(k, json::Value(std::string(v)));
  std::string why;
  auto body = json::TryEncode(json::Value(std::move(obj)), json::Style::Compact, &why);
  if (!body) {
    log::Debug("writing a local JSON reply", {log::Err(errors::Plain(why))});
    body = "";
  } else {
    *body += "\n";
  }
  httpx::Header h;
  h.Set("Content-Type", "application/json");
  w.WriteHead(status, h, static_cast<std::int64_t>(body->size()));
  w.Write(*body);
}

void forbidden(Exchange& w, const char* message) {
  writeJSON(w, 403, {{"error", "forbidden"}, {"message", message}});
}

}  // namespace

bool isFatalRefreshError(const error& err) {
  if (!err) return false;
  if (errors::Is(err, auth::ErrSignedOut)) return true;
  std::string t = err->Text();
  return t.find("status 400") != std::string::npos || t.find("status 401") != std::string::npos ||
         t.find("status 403") != std::string::npos;
}

std::string rpcErrorReply(const std::string& message) {
  std::string out = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":)";
  json::AppendQuoted(out, message);
  out += "}}";
  return out;
}

std::string gatewayReason(const std::string& body) {
  nlohmann::json doc;
  std::string_view head(body);
  head = head.substr(0, kRejectedBodyLimit);
  if (head.empty() || !json::ParseNlohmann(head, doc) || !doc.is_object()) return "unauthorized";
  std::string message;
  if (!json::GetString(doc, "message", message).ok() || message.empty()) return "unauthorized";
  return message;
}

Result<std::unique_ptr<Proxy>> Proxy::New(const std::string& listenAddr, const std::string& gatewayURL,
                                          const std::string& platformURL, std::chrono::nanoseconds refreshLead,
                                          std::chrono::nanoseconds minRefresh, Timings timings) {
  auto u = httpx::ParseURL(gatewayURL);
  if (!u.ok()) return errors::Wrap(u.err(), "parse gateway URL");
  if (u->Scheme.empty() || u->Host.empty()) {
    return errors::New(text::Sprintf("gateway URL must include scheme and host: %q", httpx::Redacted(gatewayURL)));
  }
  std::unique_ptr<Proxy> p(new Proxy());
  p->listenAddr_ = listenAddr.empty() ? kDefaultListenAddr : listenAddr;
  p->gatewayURL_ = *u;
  p->gatewayText_ = httpx::Redacted(u->String());
  p->platformURL_ = platformURL;
  p->refreshLead_ = refreshLead.count() == 0 ? kDefaultRefreshLead : refreshLead;
  p->minRefresh_ = minRefresh.count() == 0 ? kDefaultMinRefresh : minRefresh;
  p->timings_ = timings;
  p->signer_ = deviceauth::NewSigner();
  return p;
}

int Proxy::Port() const {
  std::lock_guard<std::mutex> lock(serverMu_);
  return server_ != nullptr ? server_->Port() : 0;
}

long Proxy::Handshakes() const {
  std::lock_guard<std::mutex> lock(serverMu_);
  return upstream_ ? upstream_->Handshakes() : 0;
}

auth::Credentials Proxy::credentials() {
  std::shared_lock<std::shared_mutex> lock(credsMu_);
  return creds_;
}

namespace {

// About one event loop per core, within bounds.
int loopCount() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  return static_cast<int>(std::clamp(n, 2u, 16u));
}

}  // namespace

error Proxy::Run(const Context& ctx) {
  if (auto err = waitForCredentials(ctx)) return err;

  if (auto key = signer_->Key(); !key.ok()) {
    log::Warn("no device key available — forwarded requests cannot be signed and will fail until one can be made; "
              "see `quorix device enroll`",
              {log::Err(key.err())});
  } else {
    {
      std::lock_guard<std::mutex> lock(keyMu_);
      key_ = *key;
      keyReady_.store(true, std::memory_order_release);
    }
    if (signer_->UsedFallback()) {
      log::Warn("device key stored in a file (no OS keyring available) — anything running as this user can read it");
    }
  }

  // Each open stream holds two descriptors (client and gateway); the usual soft limit of 1024
  // would stop the proxy near 500 of them, so it takes what the hard limit allows.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  const int loops = loopCount();
  blocking_ = std::make_unique<boost::asio::thread_pool>(4);
  {
    std::lock_guard<std::mutex> lock(serverMu_);
    upstream_ = std::make_unique<Upstream>(gatewayURL_, RouteFromEnvironment(gatewayURL_), loops, *blocking_);
  }

  auto [runCtx, stopRun] = Context::WithCancel(ctx);
  auto server = std::make_unique<Server>([this](Inbound& in, Exchange& w) { return handle(in, w); }, timings_.headerLimit, loops,
                                         timings_.bodyIdle, timings_.bodyBound);
  server->onLoopEnd = [this](int loop) { upstream_->CloseLoop(loop); };

  std::thread refresher([this, rc = runCtx] { refreshLoop(rc); });
  Server* srv = server.get();
  std::thread watcher([this, rc = runCtx, srv] {
    rc.SleepFor(std::chrono::hours(24 * 365 * 100));
    if (error err = srv->Shutdown(timings_.shutdownLimit)) log::Warn("proxy shutdown error", {log::Err(err)});
  });

  log::Info("quorix proxy listening", {log::Str("addr", listenAddr_), log::Str("gateway", gatewayText_)});
  error result;
  if (error err = server->Listen(listenAddr_)) {
    result = errors::Wrap(err, "proxy server");
  } else {
    {
      std::lock_guard<std::mutex> lock(serverMu_);
      server_ = srv;
    }
    error err2 = server->Serve();
    if (err2 && !errors::Is(err2, ErrServerClosed)) result = errors::Wrap(err2, "proxy server");
  }
  stopRun();
  watcher.join();
  refresher.join();
  {
    std::lock_guard<std::mutex> lock(serverMu_);
    server_ = nullptr;
  }
  // Blocking jobs hold timers of the loops' contexts: they end before the loops are destroyed.
  blocking_->join();
  server.reset();
  {
    std::lock_guard<std::mutex> lock(serverMu_);
    upstream_.reset();
  }
  blocking_.reset();
  return result;
}

error Proxy::waitForCredentials(const Context& ctx) {
  bool logged = false;
  for (;;) {
    auto c = auth::Load();
    if (c.ok()) {
      std::unique_lock<std::shared_mutex> lock(credsMu_);
      creds_ = std::move(*c);
      haveCreds_ = true;
      credsChanged();
      return nullptr;
    }
    if (!logged) {
      log::Info("waiting for credentials — run `quorix login` from your terminal or sign in via the desktop app");
      logged = true;
    }
    if (ctx.SleepFor(timings_.credentialsPoll)) return errors::Wrap(ctx.Err(), "waiting for credentials");
  }
}

namespace {

// Whether the path holds a "." or ".." segment, which a server on the way may resolve to a path
// outside the gateway's base path; also once the segment's ";" parameters are dropped, as some
// servers do before they resolve it.
bool hasDotSegment(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    seg = seg.substr(0, seg.find(';'));
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Why a path may not be forwarded under the gateway's base path, or null. (Not a coroutine: what it
// works with stays off the frame of the exchange.)
const char* pathRefusal(const httpx::URL& url) {
  const std::string escaped = url.EscapedPath();
  if (hasDotSegment(url.Path) || hasDotSegment(escaped)) return "the request path must not contain \".\" or \"..\" segments";
  // Some servers read a backslash as "/", which would make a dot segment of what follows.
  if (url.Path.find('\\') != std::string::npos || escaped.find('\\') != std::string::npos) {
    return "the request path must not contain a backslash";
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<void> Proxy::handle(Inbound& in, Exchange& w) {
  // The port holds the user's token: a browser page must not reach it through a name that
  // resolves to this machine, nor by a request from another site.
  if (!brisel::iputil::IsLoopbackHost(in.host)) {
    forbidden(w, "this proxy serves only requests addressed to 127.0.0.1, localhost or [::1]");
    co_return;
  }
  auto origins = in.header.Values("Origin");
  for (const auto& origin : origins) {
    if (!brisel::iputil::IsLoopbackOrigin(origin)) {
      forbidden(w, "this proxy does not serve web pages of other origins");
      co_return;
    }
  }
  if (origins.empty() && brisel::text::EqualFoldASCII(in.header.Get("Sec-Fetch-Site"), "cross-site")) {
    forbidden(w, "this proxy does not serve web pages of other origins");
    co_return;
  }

  if (in.target == "*") {
    // OPTIONS * asks about the proxy itself, which has nothing to add: no path to forward.
    w.WriteHead(200, httpx::Header(), 0);
    co_return;
  }
  const std::string& path = in.url.Path;
  if (path == "/health") {
    httpx::Header h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHead(200, h, 2);
    w.Write("ok");
    co_return;
  }
  if (path.rfind("/.well-known/", 0) == 0 || path == "/register") {
    writeJSON(w, 404, {{"error", "not_found"}, {"message", "the Brisel proxy handles authentication; no OAuth is needed here"}});
    co_return;
  }
  // The gateway gets exactly the path the proof names, under its base path: one with dot
  // segments could be resolved on the way to somewhere else, with the user's token.
  if (const char* why = pathRefusal(in.url)) {
    writeJSON(w, 400, {{"error", "bad_request"}, {"message", why}});
    co_return;
  }
  if (current().expiring()) {
    const std::function<void()> refresh = [this, rc = in.ctx] { ensureFreshToken(rc); };
    co_await runBlocking(*blocking_, refresh);
    if (in.ctx.Done()) co_return;  // the server gave up on the connection meanwhile
  }
  co_await forward(in, w);
}

UpstreamRequest Proxy::rewrite(Inbound& in) {
  UpstreamRequest out;
  out.method = in.method;
  out.body = std::move(in.body);

  const std::string proto = brisel::iputil::ForwardedScheme(in.header.Get("X-Forwarded-Proto"), in.tls);
  // Connection-named headers go before ours are set, so a client cannot strip them.
  httpx::Header h = std::move(in.header);
  removeHopByHop(h);
  for (const char* name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) h.Del(name);

  const httpx::URL& gw = gatewayURL_;
  std::string path = singleJoiningSlash(gw.EscapedPath(), in.url.EscapedPath());
  std::string query = gw.RawQuery;
  if (!query.empty() && !in.url.RawQuery.empty()) query += "&";
  query += in.url.RawQuery;
  out.target = path + (query.empty() ? "" : "?" + query);
  out.url = gw.Scheme + "://" + gw.Host + out.target;
  h.Set("Host", gw.Host);

  if (auto hp = brisel::iputil::SplitHostPort(in.remoteAddr); hp.ok()) {
    h.Set("X-Forwarded-For", hp->host);
  } else {
    h.Del("X-Forwarded-For");
  }
  h.Set("X-Forwarded-Host", in.host);
  h.Set("X-Forwarded-Proto", proto);

  const CredsView& view = current();
  if (!view.token.empty()) h.Set("Authorization", "Bearer " + view.token);
  if (!view.org.empty() && !h.Has("X-Organization-Id")) h.Set("X-Organization-Id", view.org);
  out.header = std::move(h);
  return out;
}

boost::asio::awaitable<error> Proxy::loadKey() {
  if (!keyReady_.load(std::memory_order_acquire)) {
    // Loading or making the key may wait on the keyring: not on the event loop.
    Result<deviceauth::PrivateKey> got = errors::Plain("no device key");
    const std::function<void()> load = [this, &got] {
      got = signer_->Key();
      std::lock_guard<std::mutex> lock(keyMu_);
      if (got.ok() && !keyReady_.load(std::memory_order_relaxed)) {
        key_ = *got;
        keyReady_.store(true, std::memory_order_release);
      }
    };
    co_await runBlocking(*blocking_, load);
    if (!got.ok()) co_return got.err();
  }
  co_return nullptr;
}

error Proxy::sign(UpstreamRequest& req) {
  // Once there, the key is never replaced: read without a lock.
  auto token = brisel::deviceproof::Generate(key_, req.method, req.url, req.body, brisel::timefmt::Now());
  if (!token.ok()) return errors::Errorf("signing request: %w", token.err());
  req.header.Set("X-Brisel-Device-Proof", *token);
  return nullptr;
}

namespace {

// Passes the gateway's reply to the client as it arrives; a 401 is kept aside for the 503 reply.
class ForwardSink final : public Sink {
 public:
  ForwardSink(Exchange& w, bool listening, int version) : w_(w), listening_(listening), version_(version) {}

  bool Head(int status, httpx::Header& header) override {
    if (status == 401) {
      rejected = true;
      rejectedHeader = header;
      return true;
    }
    // Codings the gateway applied besides chunked stay on the bytes, and so in the client's
    // field; HTTP/1.0 has no field for them.
    const std::string codings = header.Get("Transfer-Encoding");
    if (!codings.empty() && version_ < 11) {
      uncodable = codings;
      return false;
    }
    removeHopByHop(header);
    w_.WriteHead(status, header, codings.empty() ? parseContentLength(header) : -1, codings);
    if (listening_ && hasPrefixFold(header.Get("Content-Type"), "text/event-stream")) w_.MarkEndless();
    return true;
  }
  bool Data(std::string_view data) override {
    if (rejected) {
      rejectedBody.append(data.substr(0, kRejectedBodyLimit - rejectedBody.size()));
      return rejectedBody.size() < kRejectedBodyLimit;
    }
    w_.Write(data);
    return true;
  }
  // While the gateway works on the request, the loop prepares the next proof's nonce: after the
  // reply it would delay the client's next request, which comes at once.
  bool Sent() override { return brisel::deviceproof::PrepareNonce(); }
  boost::asio::awaitable<bool> Flush() override {
    if (rejected) co_return true;
    bool ok = co_await w_.Flush();
    if (!ok) clientGone = true;
    co_return ok;
  }

  bool rejected = false;
  bool clientGone = false;
  std::string uncodable;  // transfer codings the client cannot be told of
  httpx::Header rejectedHeader;
  std::string rejectedBody;

 private:
  Exchange& w_;
  bool listening_;
  int version_;
};

}  // namespace

boost::asio::awaitable<void> Proxy::forward(Inbound& in, Exchange& w) {
  const bool listening = in.method == "GET";
  UpstreamRequest out = rewrite(in);
  if (error err = co_await loadKey()) {
    upstreamError(w, err);  // no proof, nothing sent
    co_return;
  }
  out.sign = [this](UpstreamRequest& r) { return sign(r); };

  Cancel cancel;
  bool clientLeft = false;
  w.WatchClient([&cancel, &clientLeft] {
    clientLeft = true;
    cancel.Fire();
  });
  ForwardSink sink(w, listening, in.version);
  error err = co_await upstream_->RoundTrip(in.loop, out, sink, cancel);
  w.StopWatching();
  if (!sink.uncodable.empty() && !err && !clientLeft) {
    upstreamError(w, errors::Plain("the gateway's reply carries the transfer coding " + text::Quote(sink.uncodable) +
                                   ", which an HTTP/1.0 client cannot be sent"));
    co_return;
  }

  if (sink.rejected && !clientLeft) {
    std::string reason = gatewayReason(sink.rejectedBody);
    bool restored = false;
    const std::uint64_t arrived = recoveries_.load(std::memory_order_acquire);
    const std::function<void()> recover = [this, rc = in.ctx, &restored, arrived] { restored = recoverSession(rc, arrived); };
    co_await runBlocking(*blocking_, recover);
    std::string reply = rpcErrorReply("Brisel could not authorize this request (" + reason + "). " +
                                      (restored ? "Brisel has refreshed the session; retry."
                                                : "Sign out of Brisel and sign in again."));
    httpx::Header h = std::move(sink.rejectedHeader);
    removeHopByHop(h);
    h.Del("WWW-Authenticate");
    h.Del("Content-Encoding");
    h.Set("Content-Type", "application/json");
    w.WriteHead(503, h, static_cast<std::int64_t>(reply.size()));
    w.Write(reply);
    co_return;
  }
  if (!err) co_return;
  if (clientLeft || sink.clientGone || errors::Is(err, httpx::ErrPeerClosed)) {
    w.Abort();  // the client left: nobody to answer
    co_return;
  }
  if (!w.HeadWritten()) {
    upstreamError(w, err);
    co_return;
  }
  // The reply was cut after its head: the client learns it from the connection closing.
  w.Abort();
  log::Warn("upstream request failed", {log::Err(err)});
}

void Proxy::upstreamError(Exchange& w, const error& err) {
  log::Warn("upstream request failed", {log::Err(err)});
  std::string body = "upstream gateway unreachable: " + errors::Text(err) + "\n";
  httpx::Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHead(502, h, static_cast<std::int64_t>(body.size()));
  w.Write(body);
}

namespace {
std::atomic<std::uint64_t> credsVersions{0};
}  // namespace

void Proxy::credsChanged() { credsVersion_.store(credsVersions.fetch_add(1) + 1, std::memory_order_release); }

bool Proxy::CredsView::expiring() const { return have && expiry.Sub(auth::clockNow()) < kOnDemandWindow; }

// Each loop thread keeps its own copy of what requests need from the credentials, taken afresh
// under the read lock whenever they were replaced: no lock is shared between requests otherwise.
const Proxy::CredsView& Proxy::current() {
  thread_local CredsView copy;
  const std::uint64_t v = credsVersion_.load(std::memory_order_acquire);
  if (copy.version != v) {
    std::shared_lock<std::shared_mutex> lock(credsMu_);
    copy.token = creds_.AccessToken;
    copy.org = creds_.OrgID;
    copy.expiry = creds_.ExpiresAt;
    copy.have = haveCreds_;
    copy.version = credsVersion_.load(std::memory_order_relaxed);
  }
  return copy;
}

bool Proxy::tokenExpiring() {
  std::shared_lock<std::shared_mutex> lock(credsMu_);
  return haveCreds_ && creds_.ExpiresAt.Sub(auth::clockNow()) < kOnDemandWindow;
}

void Proxy::ensureFreshToken(const Context& ctx) {
  if (!tokenExpiring()) return;
  std::lock_guard<std::mutex> lock(refreshMu_);
  if (!tokenExpiring()) return;
  if (error err = refreshOnce(ctx)) log::Warn("token expired and an on-demand refresh failed", {log::Err(err)});
}

bool Proxy::recoverSession(const Context& ctx) { return recoverSession(ctx, recoveries_.load(std::memory_order_acquire)); }

bool Proxy::recoverSession(const Context& ctx, std::uint64_t arrived) {
  if (reloadFromDisk()) {
    log::Info("gateway rejected the token; adopted newer credentials from disk");
    return true;
  }
  error err;
  {
    std::lock_guard<std::mutex> lock(refreshMu_);
    if (recoveries_.load(std::memory_order_relaxed) != arrived) {
      // A refresh for another rejection ran while this one waited: its result answers this one too.
      return !lastRecovery_;
    }
    err = refreshOnce(ctx);
    lastRecovery_ = err;
    recoveries_.fetch_add(1, std::memory_order_release);
  }
  if (!err) {
    log::Info("gateway rejected the token; refreshed the session");
    return true;
  }
  log::Warn("gateway rejected the token and refreshing failed — sign in again", {log::Err(err)});
  return false;
}

error Proxy::refreshOnce(const Context& ctx) {
  auth::Credentials current = credentials();
  auto fresh = auth::RefreshShared(ctx, platformURL_, current);
  if (!fresh.ok()) return fresh.err();
  {
    std::unique_lock<std::shared_mutex> lock(credsMu_);
    creds_ = *fresh;
    haveCreds_ = true;
    credsChanged();
  }
  log::Info("rotated access token", {log::Time("expires_at", fresh->ExpiresAt)});
  return nullptr;
}

void Proxy::refreshLoop(const Context& ctx) {
  while (!ctx.Done()) {
    brisel::timefmt::Time expiry;
    {
      std::shared_lock<std::shared_mutex> lock(credsMu_);
      expiry = creds_.ExpiresAt;
    }
    std::chrono::nanoseconds wait = expiry.Sub(auth::clockNow()) - refreshLead_;
    if (wait < minRefresh_) wait = minRefresh_;
    log::Debug("scheduling next token refresh", {log::Millis("wait", wait)});
    if (ctx.SleepFor(wait)) return;
    error err = refreshOnce(ctx);
    if (!err) continue;
    if (isFatalRefreshError(err)) {
      log::Error("refresh token rejected — run `quorix login`; the proxy will pick up the new credentials automatically",
                 {log::Err(err)});
      if (!waitForNewCredentials(ctx)) return;
      continue;
    }
    log::Warn("refresh failed (transient) — will retry", {log::Err(err)});
  }
}

bool Proxy::waitForNewCredentials(const Context& ctx) {
  for (;;) {
    if (ctx.SleepFor(timings_.newCredentialsPoll)) return false;
    if (reloadFromDisk()) return true;
  }
}

bool Proxy::reloadFromDisk() {
  auto disk = auth::Load();
  if (!disk.ok()) return false;
  std::unique_lock<std::shared_mutex> lock(credsMu_);
  if (disk->AccessToken == creds_.AccessToken) return false;
  if (!disk->ExpiresAt.After(creds_.ExpiresAt)) {
    log::Debug("ignoring credentials on disk: not newer than the ones in memory",
               {log::Time("on_disk_expires", disk->ExpiresAt), log::Time("in_memory_expires", creds_.ExpiresAt)});
    return false;
  }
  creds_ = std::move(*disk);
  haveCreds_ = true;
  credsChanged();
  log::Info("adopted refreshed credentials from disk", {log::Str("user", creds_.UserEmail)});
  return true;
}

}  // namespace quorix::proxy
