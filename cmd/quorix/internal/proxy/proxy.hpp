// The local gateway proxy: an HTTP service on the loopback interface that forwards each MCP
// request to the organisation's gateway with the user's bearer token, the organisation id and a
// signed device proof, streaming the reply back as it arrives.
//
// It keeps the access token fresh in memory (on demand before a request, and by a background loop
// ahead of expiry), adopts credentials that another agent process wrote, and turns a gateway 401
// into a JSON-RPC error that an MCP client can show. Only requests addressed to a loopback host,
// and not sent by a web page of another origin, are served: the port holds the user's token.
//
// Lock order: refreshMu, then the credentials file lock (inside auth::RefreshShared), then credsMu.
// credsMu is never held while waiting for either of the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"
#include "cmd/quorix/internal/proxy/server.hpp"
#include "cmd/quorix/internal/proxy/upstream.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpx/context.hpp"
#include "pkg/httpx/httpx.hpp"
#include "pkg/httpx/url.hpp"

namespace quorix::proxy {

template <typename T>
using Result = brisel::errors::Result<T>;
using brisel::httpx::Context;

// Waits and limits of the proxy; tests shorten them.
struct Timings {
  std::chrono::milliseconds credentialsPoll{5000};     // while nobody is signed in
  std::chrono::milliseconds newCredentialsPoll{3000};  // after a refresh was rejected
  std::chrono::milliseconds shutdownLimit{5000};       // for exchanges in flight at shutdown
  std::chrono::milliseconds headerLimit{15000};        // for reading a request head
  std::chrono::milliseconds bodyIdle{60000};           // between the pieces of a request body
  std::uint64_t bodyBound = Server::kBodyBound;        // bytes of request bodies held at once
};

class Proxy {
 public:
  // An empty listen address means "127.0.0.1:7777", a zero lead 60 s, a zero minimum 30 s.
  static Result<std::unique_ptr<Proxy>> New(const std::string& listenAddr, const std::string& gatewayURL,
                                            const std::string& platformURL, std::chrono::nanoseconds refreshLead,
                                            std::chrono::nanoseconds minRefresh, Timings timings = {});

  // Waits for a sign-in, then serves until the context ends. The port is taken only once
  // credentials are there.
  brisel::errors::error Run(const Context& ctx);

  // The port the server listens on once serving (0 before): for tests that listen on port 0.
  int Port() const;

  // TLS handshakes with the gateway so far.
  long Handshakes() const;

  // ---- The parts of Run and of a request (exposed for tests) ----
  boost::asio::awaitable<void> handle(Inbound& in, Exchange& w);
  brisel::errors::error waitForCredentials(const Context& ctx);
  void ensureFreshToken(const Context& ctx);
  bool tokenExpiring();
  bool recoverSession(const Context& ctx);
  // The same for a rejection met when `arrived` refreshes for rejections had finished: one that
  // finished since (it ran while this one waited) answers this one too.
  bool recoverSession(const Context& ctx, std::uint64_t arrived);
  brisel::errors::error refreshOnce(const Context& ctx);
  void refreshLoop(const Context& ctx);
  bool waitForNewCredentials(const Context& ctx);
  bool reloadFromDisk();
  auth::Credentials credentials();

 private:
  Proxy() = default;
  boost::asio::awaitable<void> forward(Inbound& in, Exchange& w);
  UpstreamRequest rewrite(Inbound& in);
  boost::asio::awaitable<brisel::errors::error> loadKey();
  brisel::errors::error sign(UpstreamRequest& req);
  void upstreamError(Exchange& w, const brisel::errors::error& err);

  std::string listenAddr_;
  brisel::httpx::URL gatewayURL_;
  std::string gatewayText_;
  std::string platformURL_;
  std::chrono::nanoseconds refreshLead_{};
  std::chrono::nanoseconds minRefresh_{};
  Timings timings_;

  std::shared_mutex credsMu_;
  auth::Credentials creds_;
  bool haveCreds_ = false;
  // A new process-wide number each time creds_ is replaced (under the write lock).
  std::atomic<std::uint64_t> credsVersion_{0};
  struct CredsView {
    std::uint64_t version = 0;
    std::string token, org;
    brisel::timefmt::Time expiry;
    bool have = false;
    bool expiring() const;
  };
  void credsChanged();
  const CredsView& current();
  std::mutex refreshMu_;
  std::atomic<std::uint64_t> recoveries_{0};  // refreshes for a gateway rejection, finished
  brisel::errors::error lastRecovery_;         // the last one's result; guarded by refreshMu_

  std::shared_ptr<deviceauth::Signer> signer_;
  std::mutex keyMu_;                 // guards setting key_
  std::atomic<bool> keyReady_{false};
  deviceauth::PrivateKey key_;       // once the signer has one; never replaced after

  std::unique_ptr<boost::asio::thread_pool> blocking_;  // refreshes, key loads, name lookups
  std::unique_ptr<Upstream> upstream_;

  mutable std::mutex serverMu_;
  Server* server_ = nullptr;
};

// Whether a refresh failure means the session is gone (signed out, or the platform refused the
// refresh token) rather than a passing problem.
bool isFatalRefreshError(const brisel::errors::error& err);

// The body that replaces a gateway 401: {"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":...}}
std::string rpcErrorReply(const std::string& message);

// The gateway's reason in a 401 body (at most its first 4096 bytes): a non-empty "message" text, or
// "unauthorized".
std::string gatewayReason(const std::string& body);

}  // namespace quorix::proxy
