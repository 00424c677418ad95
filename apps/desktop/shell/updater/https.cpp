/*
 * Downloads one address with blocking libsoup calls and hands the answer to the caller's sink
 * piece by piece. Fetch builds a session for each call, sends a request, then either loops to
 * follow a redirect or passes on the head and the body. One cancellable is shared by the send, the
 * reads and the watchdog thread, so the deadline can interrupt a blocked call. The locals rely on
 * their order of declaration: they are released in reverse, the main context last.
 */
#include "apps/desktop/shell/updater/https.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brisel::updater {

namespace {

// The hop count starts at 0, so five redirects are followed and a sixth ends the fetch with an
// error.
constexpr int kMaxRedirects = 5;
constexpr guint kIoTimeoutSeconds = 30;
const auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

template <typename T>
struct GUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// Closing a body before its end would first read the rest of it, from a server that may never stop
// sending; a close that is cancelled already drops the connection instead.
struct BodyClose {
  void operator()(GInputStream* body) const {
    GCancellable* now = g_cancellable_new();
    g_cancellable_cancel(now);
    g_input_stream_close(body, now, nullptr);
    g_object_unref(now);
    g_object_unref(body);
  }
};
using BodyPtr = std::unique_ptr<GInputStream, BodyClose>;

struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// Takes ownership of the error and frees it; null is accepted and gives a general text.
std::string TakeError(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The session runs its sync calls on a main context of its own, so it never touches the UI's.
class PrivateContext {
 public:
  // The push must be undone on the same thread, so the object has to be built and destroyed on one
  // thread.
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

 private:
  GMainContext* context_;
};

// Cancels the exchange once its deadline passes: a server that sends a byte now and then never
// trips the per-read timeout.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, GCancellable* cancellable) {
    if (limit.count() <= 0) return;
    thread_ = std::thread([this, limit, cancellable] {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is tested before waiting too, so an exchange that ends before this thread
      // gets here is not missed. The flag is set ahead of the cancel, so whoever sees the
      // cancelled call already finds expired() true.
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // Joining here keeps the thread from using the members or the cancellable after they are gone.
    // With no limit no thread was started, and there is nothing to join.
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool expired() const { return expired_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

}  // namespace

bool IsHttpsUrl(const std::string& url) {
  UriPtr uri(g_uri_parse(url.c_str(), kUriFlags, nullptr));
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  return scheme != nullptr && g_ascii_strcasecmp(scheme, "https") == 0 && host != nullptr && *host != '\0';
}

std::string Fetch(const std::string& url, const FetchOptions& options, const FetchSink& sink) {
  PrivateContext context;
  GPtr<SoupSession> session(SOUP_SESSION(g_object_new(SOUP_TYPE_SESSION, "timeout", kIoTimeoutSeconds, nullptr)));
  if (!options.user_agent.empty()) soup_session_set_user_agent(session.get(), options.user_agent.c_str());
  // GnuTLS's own bundle path is that of the system it was built on; the bundle SSL_CERT_FILE names
  // takes its place, as for OpenSSL's users.
  const char* env_ca = std::getenv("SSL_CERT_FILE");
  const std::string ca_file = !options.ca_file.empty() ? options.ca_file : env_ca != nullptr ? env_ca : "";
  if (!ca_file.empty()) {
    GError* error = nullptr;
    GPtr<GTlsDatabase> db(g_tls_file_database_new(ca_file.c_str(), &error));
    if (db == nullptr) return "cannot read the certificates in " + ca_file + ": " + TakeError(error);
    soup_session_set_tls_database(session.get(), db.get());
  }

  GPtr<GCancellable> cancellable(g_cancellable_new());
  // Declared after the cancellable, so it is destroyed, and its thread joined, first.
  Watchdog watchdog(options.deadline, cancellable.get());
  auto failed = [&](const std::string& where, GError* error) {
    // The error is taken even when the deadline text replaces it, since it must be freed either
    // way.
    std::string text = TakeError(error);
    if (watchdog.expired()) {
      return where + ": not finished within " + std::to_string(options.deadline.count()) + " seconds";
    }
    return where + ": " + text;
  };

  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (!IsHttpsUrl(current)) return "refusing an address that is not HTTPS: " + current;
    GPtr<SoupMessage> msg(soup_message_new(SOUP_METHOD_GET, current.c_str()));
    if (msg == nullptr) return "invalid address: " + current;
    // libsoup would otherwise follow redirects by itself, and the HTTPS check at the top of the
    // loop would not see the new address.
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
    if (!options.accept.empty()) {
      soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Accept", options.accept.c_str());
    }
    GError* error = nullptr;
    BodyPtr body(soup_session_send(session.get(), msg.get(), cancellable.get(), &error));
    if (body == nullptr) return failed("GET " + current, error);

    guint status = soup_message_get_status(msg.get());
    SoupMessageHeaders* headers = soup_message_get_response_headers(msg.get());
    const char* location = soup_message_headers_get_one(headers, "Location");
    // A 304 is in the 3xx range but redirects nowhere. It goes to the sink as a final answer, as
    // does a 3xx without a Location.
    if (SOUP_STATUS_IS_REDIRECTION(status) && status != SOUP_STATUS_NOT_MODIFIED && location != nullptr) {
      body.reset();
      if (hop >= kMaxRedirects) return "GET " + url + ": too many redirects";
      UriPtr next(g_uri_parse_relative(soup_message_get_uri(msg.get()), location, kUriFlags, &error));
      if (next == nullptr) return "GET " + current + ": bad redirect address: " + TakeError(error);
      char* text = g_uri_to_string(next.get());
      current = text;
      g_free(text);
      continue;
    }

    FetchHead head;
    head.status = static_cast<int>(status);
    const char* reason = soup_message_get_reason_phrase(msg.get());
    head.reason = reason != nullptr ? reason : "";
    head.content_length =
        soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
            ? static_cast<std::int64_t>(soup_message_headers_get_content_length(headers))
            : -1;
    head.url = current;
    // A sink that stops the transfer gets the same empty text as a complete one, so the caller
    // must remember that it stopped.
    if (sink.on_head && !sink.on_head(head)) return "";
    std::vector<char> buf(1 << 16);
    for (;;) {
      gssize n = g_input_stream_read(body.get(), buf.data(), buf.size(), cancellable.get(), &error);
      if (n < 0) return failed("GET " + current, error);
      if (n == 0) break;
      // The view points into a buffer that the next read overwrites, so a sink must copy what it
      // wants to keep.
      if (sink.on_data && !sink.on_data(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    return "";
  }
}

}  // namespace brisel::updater
