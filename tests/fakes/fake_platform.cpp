/*
 * Runs an HTTP server on a free loopback port and answers from what the test has registered. Every
 * request goes through Impl::serve, which turns it into a Recorded, checks a device proof if there
 * is one, stores the record, and then picks a scripted reply or a handler. The server's threads
 * and the test's calls share routes, prefixes and records under one mutex.
 */
#include "tests/fakes/fake_platform.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/deviceproof/deviceproof.hpp"

namespace brisel::fakes {

namespace {

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

using RouteKey = std::pair<std::string, std::string>;

struct Route {
  std::vector<Reply> replies;
  std::function<Reply(const Recorded&)> handler;
  int calls = 0;
};

}  // namespace

std::string Recorded::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Tells a header sent with an empty value from one not sent at all; Header returns "" for both.
bool Recorded::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

struct FakePlatform::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<RouteKey, Route> routes;
  std::vector<std::pair<RouteKey, std::function<Reply(const Recorded&)>>> prefixes;
  std::vector<Recorded> records;

  void serve(const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // Entries that cpp-httplib itself can add to describe the connection; they are not headers
      // the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    // The outcome is only recorded for the test to inspect; a failed proof does not change the
    // reply. The URL is rebuilt from the Host header and the full target, query included, so the
    // proof is checked against the address the client used.
    if (req.has_header("X-Brisel-Device-Proof")) {
      rec.has_proof = true;
      std::string url = "http://" + req.get_header_value("Host") + req.target;
      auto v = deviceproof::Verify(req.get_header_value("X-Brisel-Device-Proof"), req.method, url, req.body);
      if (v.ok()) {
        rec.proof_jkt = v->jwk.Thumbprint();
      } else {
        rec.proof_error = errors::Text(v.err());
      }
    }

    Reply reply{404, R"({"error":"not_found","message":"no scripted reply"})", {}, {}};
    std::function<Reply(const Recorded&)> handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Stored before the lookup, so requests that match no route are recorded too, and a handler
      // that asks for Calls finds its own request counted.
      records.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      if (it != routes.end()) {
        Route& r = it->second;
        int n = r.calls++;
        if (r.handler) {
          handler = r.handler;
        } else if (!r.replies.empty()) {
          // The last reply repeats: with two scripted, n = 0, 1, 2, 3 picks entries 0, 1, 1, 1.
          reply = r.replies[std::min<std::size_t>(static_cast<std::size_t>(n), r.replies.size() - 1)];
        }
      } else {
        // Tried only when no exact route exists, in order of registration; the first match wins,
        // not the longest.
        for (const auto& [key, fn] : prefixes) {
          if (key.first == rec.method && rec.path.compare(0, key.second.size(), key.second) == 0) {
            handler = fn;
            break;
          }
        }
      }
    }
    // Runs on a copy, after mu is released. The mutex is not recursive, so a handler that called
    // Calls or Script under it would deadlock.
    if (handler) reply = handler(rec);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // Waits out the delay, but the destructor can cut it short through stopping; a plain sleep
      // would hold up the join there.
      stop_cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    std::string content_type = "application/json";
    for (const auto& [k, v] : reply.headers) {
      // set_content sets the content type itself, so a scripted one is passed to it rather than
      // added as a second header.
      if (equalFold(k, "Content-Type")) {
        content_type = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(reply.body, content_type.c_str());
  }
};

FakePlatform::FakePlatform() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake platform: cannot bind 127.0.0.1");
  // The port is bound before the thread starts, so a failed bind throws with no thread to join.
  // The wait below means the server is running by the time the constructor returns.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePlatform::~FakePlatform() {
  {
    // Set under mu so that a delayed reply cannot miss the change between testing stopping and
    // going to sleep.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakePlatform::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakePlatform::Port() const { return impl_->port; }

void FakePlatform::Script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[{method, path}].replies = std::move(replies);
}

void FakePlatform::Handle(const std::string& method, const std::string& path, std::function<Reply(const Recorded&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[{method, path}].handler = std::move(fn);
}

void FakePlatform::HandlePrefix(const std::string& method, const std::string& prefix, std::function<Reply(const Recorded&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->prefixes.emplace_back(RouteKey{method, prefix}, std::move(fn));
}

int FakePlatform::Calls(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int n = 0;
  // Counts records rather than Route::calls, so requests answered by a prefix or by the default
  // 404 are included. The path is compared without its query.
  for (const auto& r : impl_->records) n += (r.method == method && r.path == path) ? 1 : 0;
  return n;
}

std::vector<Recorded> FakePlatform::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records;
}

std::vector<Recorded> FakePlatform::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->records) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// Drops handlers as well as scripts, so routes that a FakeIdentity registered are gone too and
// answer 404 afterwards.
void FakePlatform::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.clear();
  impl_->prefixes.clear();
  impl_->records.clear();
}

}  // namespace brisel::fakes
