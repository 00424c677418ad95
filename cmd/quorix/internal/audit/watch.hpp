// Watching the clients' configuration files and re-scanning when one of them is created or
// written: after a quiet moment (the debounce), never two scan starts closer than a minimum
// interval, one scan at a time, and handing on only scans whose fingerprint changed.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "cmd/quorix/internal/audit/audit.hpp"

namespace quorix::audit {

inline constexpr std::chrono::nanoseconds kDefaultDebounce = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kDefaultMinInterval = std::chrono::minutes(5);

struct WatchConfig {
  std::string GatewayURL;
  // Called on the watcher's scan thread, one call at a time; may be empty.
  std::function<void(const ScanResult&)> OnChange;
  std::chrono::nanoseconds Debounce{0};     // 0: kDefaultDebounce
  std::chrono::nanoseconds MinInterval{0};  // 0: kDefaultMinInterval
};

// Blocks until `stop` is requested or the watcher's event stream ends, then returns null. Its only
// error is "creating file watcher: <cause>". Every thread it starts has ended when it returns, so
// no scan or OnChange call happens afterwards.
error Watch(std::stop_token stop, WatchConfig cfg);

// The path with doubled separators, "." elements and resolvable ".." elements removed.
std::string cleanPath(std::string_view path);

}  // namespace quorix::audit
