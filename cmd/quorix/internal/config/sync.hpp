// Keeping every client that was installed before in step with the servers the user may use now:
// run by `config sync` and every five minutes by `serve`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpx/context.hpp"

namespace quorix::config {

template <typename T>
using Result = brisel::errors::Result<T>;

// One client's outcome.
struct syncResult {
  std::string Client;
  std::string Path;   // empty for an id outside the client table
  bool Changed = false;  // the file was written
  std::string Error;  // omitted when empty
};

brisel::json::Value ToJSON(const syncResult& r);

struct SyncOutcome {
  std::vector<syncResult> Results;  // in the order of configured_clients
  std::int64_t Servers = 0;         // servers the user may use
  std::vector<std::string> Skipped;  // their names that cannot be one URL segment: written nowhere
};

// Loads the settings; with no installed client returns an empty outcome without signing in. Otherwise
// loads the credentials, asks the registry for the usable servers ("fetch servers: ...") and writes each
// installed client's file when its document changed. A failing client does not stop the others.
Result<SyncOutcome> syncConfiguredClients(const brisel::httpx::Context& ctx, const std::string& gatewayURL,
                                          const std::string& platformURL);

}  // namespace quorix::config
