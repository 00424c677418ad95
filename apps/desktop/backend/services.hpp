#pragma once
// What the backend needs of the operating system, behind small interfaces so that every part can
// be tested with a fake: running a program to its end, starting a long-lived child, time, the
// tray icon and the place of the agent. One Services object is made at start-up and handed on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel::desktop {

// One finished run of a program.
struct RunResult {
  bool started = false;
  std::string start_error;  // the system's text when it could not be started
  bool exited = false;      // ended normally (not by a signal)
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;  // killed when its time limit ran out
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error, bytes as written

  bool Succeeded() const { return started && exited && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs program (a path, or a bare name looked up on PATH) with args and waits for it without a
  // time limit. Standard input is the null device; both output streams are captured whole; only
  // the three standard descriptors are inherited; environment and folder are ours.
  virtual RunResult Run(const std::string& program, const std::vector<std::string>& args) = 0;
  // As Run, but a program still running after limit is killed and reported as timed out, with
  // what it wrote until then.
  virtual RunResult RunFor(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
    (void)limit;
    return Run(program, args);
  }
  // The program is ending: programs still running get the terminate signal, and those still there
  // 2 s later are killed. Returns once they have ended (or after a further 2 s); runs asked for
  // afterwards fail to start.
  virtual void Close() {}
};

// What a poll of a child says.
struct ChildStatus {
  enum class State { Running, Exited, Failed } state = State::Running;
  std::string text;  // Exited: "exit status: 0" or "signal: 9"; Failed: the system's text
};

class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual std::uint32_t Pid() const = 0;
  virtual ChildStatus Poll() = 0;     // does not wait
  virtual ChildStatus Wait() = 0;     // waits without limit
  virtual std::string Terminate() = 0;  // SIGTERM; empty on success, else the system's text
  virtual std::string Kill() = 0;     // SIGKILL; empty on success, else the system's text
};

using SpawnResult = std::variant<std::unique_ptr<ChildHandle>, std::string>;

class ChildSpawner {
 public:
  virtual ~ChildSpawner() = default;
  // Starts program with args, inheriting the standard streams, environment and folder, and
  // returns at once. extra_env ("NAME=value" each) is put into the environment it gets. The error
  // alternative is the system's text.
  virtual SpawnResult Spawn(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env) = 0;
  SpawnResult Spawn(const std::string& program, const std::vector<std::string>& args) {
    return Spawn(program, args, {});
  }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// One entry of the tray's menu.
struct TrayItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::string accelerator;  // "CmdOrCtrl+Q"; empty for none
};

struct TrayIcon {
  std::string id;
  std::vector<std::uint8_t> png;
  bool icon_as_template = false;
  bool menu_on_left_click = false;
  std::string tooltip;
  std::vector<TrayItem> menu;
};

// The desktop's notification area. Every member may be called from any thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Empty on success, else the error text.
  virtual std::optional<std::string> Build(const TrayIcon& icon, std::function<void(const std::string& item)> on_menu) = 0;
  // False when no icon or item of that id exists.
  virtual bool SetTooltip(const std::string& icon_id, const std::string& text) = 0;
  virtual bool SetItemLabel(const std::string& item_id, const std::string& label) = 0;
};

class AgentLocator {
 public:
  virtual ~AgentLocator() = default;
  // Absolute path of the agent, or the bare name "quorix" for a search of PATH.
  virtual std::string QuorixPath() = 0;
};

struct Services {
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<ChildSpawner> spawner;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<TrayHost> tray;
  std::shared_ptr<AgentLocator> agent;
};

// The real ones. self_exe is the program's own file as recorded at start-up; tray may be null
// until a real tray host exists.
std::shared_ptr<ProcessRunner> real_process_runner();
std::shared_ptr<ChildSpawner> real_child_spawner();
std::shared_ptr<Clock> real_clock();
std::shared_ptr<AgentLocator> real_agent_locator(std::string self_exe);

// The agent search: beside self_exe the four names, then dev_path when anything is there, then
// the bare name.
std::string find_quorix(const std::string& self_exe, const std::string& dev_path);

// The development path of this build: empty in release builds.
std::string development_agent_path();

}  // namespace brisel::desktop
