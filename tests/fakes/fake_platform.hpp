// A fake of the platform's HTTP APIs for tests.
//
// An HTTP server on 127.0.0.1 (a free port) that answers each route with scripted replies, one per
// call in order (the last repeats), or with a handler; counts calls and records every request
// (method, path, query, headers, body). A request that carries X-Brisel-Device-Proof has the proof
// verified against its method, URL and body, and the outcome recorded with it. Routes without a
// script answer 404. A handler may also take every path under a prefix (DELETE /devices/<id>).
//
//   brisel::fakes::FakePlatform fake;
//   fake.Script("POST", "/v1/identity/token/refresh", {{200, R"({"access_token":"a","refresh_token":"r"})"}});
//   ... code under test talks to fake.URL() ...
//   EXPECT_EQ(fake.Calls("POST", "/v1/identity/token/refresh"), 1);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brisel::fakes {

struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply() = default;
  Reply(int status_, std::string body_ = {}, std::chrono::milliseconds delay_ = {}, Headers headers_ = {})
      : status(status_), body(std::move(body_)), delay(delay_), headers(std::move(headers_)) {}

  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when the fake stops)
  // Extra headers; Content-Type is application/json unless given here.
  Headers headers;
};

struct Recorded {
  std::string method;
  std::string path;    // decoded, without the query
  std::string query;   // raw, without "?"
  std::string target;  // the request target exactly as sent: raw path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool has_proof = false;   // X-Brisel-Device-Proof was sent
  std::string proof_error;  // why it did not verify; empty when it did
  std::string proof_jkt;    // thumbprint of the key in a verified proof

  // The first value of a header (names compared without case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  bool ProofOK() const { return has_proof && proof_error.empty(); }
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  int Port() const;

  // Replies for method + path, one per call; the last one repeats.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // A reply computed from the request; takes precedence over a script of the same route.
  void Handle(const std::string& method, const std::string& path, std::function<Reply(const Recorded&)> fn);
  // A handler for every decoded path that starts with `prefix` and has no route of its own.
  void HandlePrefix(const std::string& method, const std::string& prefix, std::function<Reply(const Recorded&)> fn);

  int Calls(const std::string& method, const std::string& path) const;
  // Every request in arrival order, or those of one route.
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(const std::string& method, const std::string& path) const;

  // Forgets scripts, handlers, counts and records.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::fakes
