#pragma once
// Supervision of the agent's local proxy, `quorix serve`: at most one child, started at start-up
// and after a port change, stopped at exit. Before a start it looks at who listens on the port,
// so that a proxy left behind by an earlier run of this program is ended while anything else on
// the port is left alone. Diagnostics are "[proxy] " lines on standard error.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/backend/lib.hpp"
#include "apps/desktop/backend/services.hpp"

namespace brisel::desktop {

// The process id of the first listener on a loopback TCP port, by `lsof`.
std::optional<std::uint32_t> listener_pid(Services& s, std::uint16_t port,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Sends the terminate signal through `kill`; true when it was delivered.
bool signal_term(Services& s, std::uint32_t pid);

// Set in the environment of each proxy child to the process id of the program that started it, so
// that a later run can tell a proxy of ours from one the user started.
inline constexpr const char* kProxyOwnerVariable = "BRISEL_PROXY_OWNER";

// What the reclaim decision looks at, read from /proc.
struct ListenerFacts {
  bool readable = false;
  uid_t uid = 0;
  std::string exe;                // the kernel's link, " (deleted)" kept
  std::vector<std::string> argv;  // the command line
  pid_t parent = 0;
  pid_t owner = 0;                // the starter named by kProxyOwnerVariable; 0 when there is none
};
ListenerFacts read_listener_facts(pid_t pid);

// A listener is ours to end only when it is this user's, runs the agent we start (also when an
// upgrade has replaced that file since) with the single argument "serve", carries the mark of a
// copy of this program, and that copy is no longer its parent (it ended without stopping it).
// agent is an absolute path, or a bare name searched on PATH.
bool is_orphaned_sidecar(const ListenerFacts& facts, uid_t self_uid, const std::string& agent);

class ProxySupervisor final : public ProxyControl {
 public:
  struct Limits {
    // Each agent and probe run during a start; on expiry the run counts as failed.
    std::chrono::milliseconds probe{5000};
    // How long a terminated child or listener has before the next step: `serve` lets the calls in
    // flight finish for up to 5 s when asked to end, and then needs a moment to close.
    std::chrono::milliseconds grace{6000};
    // How long a killed child is waited for before it is left to a background reaper.
    std::chrono::milliseconds after_kill{2000};
  };

  explicit ProxySupervisor(Services services);
  ProxySupervisor(Services services, Limits limits);

  std::optional<std::string> Start(ProxySlot& slot) override;
  void Stop(ProxySlot& slot) override;
  void Close() override;
  // After a read that ran out of time: the port the running child was started with, else the
  // last port read or stored, when one is known.
  ProxySettingsResult GetSettings() override;
  std::optional<std::string> SetProxyPort(std::uint16_t port) override;

  bool IsRunning(ProxySlot& slot);

 private:
  std::optional<std::string> StartLocked(ProxyHandle& handle);
  void ReclaimIfOurs(std::uint16_t port, const std::string& agent);
  void StopLocked(ProxyHandle& handle);
  // The agent's settings, bounded by limits_.probe; a port read is remembered.
  Outcome<ProxySettings> ReadSettings(bool* timed_out);

  Services services_;
  Services limited_;  // the same, with every run bounded by limits_.probe
  Limits limits_;
  std::atomic<bool> closed_{false};

  struct KnownPorts {
    std::optional<std::uint16_t> child;  // what the child in the slot was started with
    std::optional<std::uint16_t> last;   // the last one read or stored
  };
  std::mutex ports_mutex_;
  KnownPorts ports_;
};

}  // namespace brisel::desktop
