// `quorix serve`'s background loops: the configuration sync and the inventory report that run
// beside the local proxy. They meet the proxy only through files.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/httpx/context.hpp"

namespace quorix::cmd {

using LoopAction = std::function<void(const brisel::httpx::Context&)>;

// Where a loop reads the time and waits: the steady clock and the context's own wait, unless a test
// brings a clock that moves only when told.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits for `d` unless the context ends first; true when it ended.
  std::function<bool(const brisel::httpx::Context&, std::chrono::nanoseconds)> sleepFor =
      [](const brisel::httpx::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
};

// Runs `action` once `first` after the start, then once per `period` until the context ends. A run
// that takes longer than the period delays the next one, which then starts at once; further missed
// periods are not made up. Returns at the first wait that the context ends.
void configSyncLoop(const brisel::httpx::Context& ctx, std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                    const LoopAction& action, const LoopClock& clock = {});

// What serve runs beside the proxy, and when.
struct ServeLoops {
  LoopAction syncConfigs;      // syncConfigsQuietly
  LoopAction reportInventory;  // reportInventoryOnce
  std::chrono::nanoseconds syncFirst = std::chrono::seconds(5);
  std::chrono::nanoseconds syncPeriod = std::chrono::minutes(5);
  std::chrono::nanoseconds reportFirst = std::chrono::seconds(30);
  std::chrono::nanoseconds reportPeriod = std::chrono::minutes(30);
};

// The loops serve starts; replaced by tests before the command runs.
ServeLoops& serveLoops();

// Re-synchronises every installed client's entries; prints "config updated: <id> (<n> servers)"
// for each rewritten file and nothing else, failures included.
void syncConfigsQuietly(const brisel::httpx::Context& ctx);
// Scans the machine and sends the inventory when it changed or is an hour old; prints
// "inventory reported: ..." only for a report that was sent.
void reportInventoryOnce(const brisel::httpx::Context& ctx);
// The inventory loop: reportInventoryOnce after 30 s, then every 30 minutes.
void reportInventoryLoop(const brisel::httpx::Context& ctx);

}  // namespace quorix::cmd
