#pragma once
// GET over HTTPS only, through libsoup 3, on the calling thread. Redirects are followed while
// they stay on HTTPS.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brisel::updater {

struct FetchOptions {
  std::string user_agent;
  std::string accept;
  // Certificates trusted instead of the system's; empty for the system's, or the bundle that
  // SSL_CERT_FILE names when it is set. Tests set it.
  std::string ca_file;
  // For the whole exchange, redirects included, besides the 30 s allowed for each read; zero for
  // none.
  std::chrono::seconds deadline{0};
};

struct FetchHead {
  int status = 0;
  std::string reason;
  std::int64_t content_length = -1;  // -1 when the server did not say
  std::string url;                   // after redirects
};

struct FetchSink {
  // Called once the final answer's head is in; returning false ends the transfer.
  std::function<bool(const FetchHead&)> on_head;
  // Called for each piece of the body; returning false ends the transfer.
  std::function<bool(std::string_view)> on_data;
};

// Whether the text is an absolute https: address.
bool IsHttpsUrl(const std::string& url);

// An empty text when the exchange completed (whatever its status) or a sink ended it, else why it
// failed.
std::string Fetch(const std::string& url, const FetchOptions& options, const FetchSink& sink);

}  // namespace brisel::updater
