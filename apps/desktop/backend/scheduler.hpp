#pragma once
// The background audit: a scan as soon as the program has started and then 300 s after the end
// of each one. Each scan replaces the latest one, has the agent record statistics only when the
// inventory changed, tells the page and refreshes the tray's status text.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/backend/lib.hpp"
#include "apps/desktop/backend/records.hpp"

namespace brisel::desktop {

inline constexpr std::chrono::seconds kAuditInterval{300};

// The sorted entries that say whether two scans hold the same inventory.
std::vector<std::string> fingerprint(const ScanResult& scan);

// One cycle: scan, store, record on a change, emit "audit-update", set the tray's status.
void run_and_emit(shell::AppHandle& app);

// The scheduler thread. The pause between cycles is measured on the services' clock; Wake makes
// the thread look at that clock again at once (a test that moved it), Stop ends the thread at
// once, or after the agent run in progress.
class Scheduler {
 public:
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // Starts the thread; it keeps app (which lives as long as the program) and clock.
  void Start(shell::AppHandle& app, std::shared_ptr<Clock> clock);
  void Wake();
  void Stop();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    unsigned long wakes = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What the setup step calls: starts the program's one scheduler, kept in the managed state. A
// thread that cannot be made ends the program.
void start_scheduler(shell::AppHandle& app);

}  // namespace brisel::desktop
