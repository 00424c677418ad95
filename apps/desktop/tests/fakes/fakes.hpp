#pragma once
// Fakes of the backend's services for tests that need no real process, time or tray.

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "apps/desktop/backend/services.hpp"

namespace brisel::desktop::fakes {

// Answers each run from a table keyed by the arguments joined with blanks; records every call.
class FakeRunner : public ProcessRunner {
 public:
  RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    // The program is left out of the key, so lsof, ps and the agent share one table: {"-o",
    // "comm=", "-p", "1"} is looked up as "-o comm= -p 1". The record in calls does include the
    // program.
    std::string key;
    for (const std::string& a : args) key += (key.empty() ? "" : " ") + a;
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(program + (key.empty() ? "" : " " + key));
    auto it = answers.find(key);
    if (it != answers.end()) return it->second;
    // A command without an answer looks like a program that could not be started, so clearing the
    // table is enough to play a missing tool.
    RunResult missing;
    missing.start_error = "No such file or directory (os error 2)";
    return missing;
  }
  static RunResult Exit(int code, std::string out, std::string err = "") {
    RunResult r;
    r.started = true;
    r.exited = true;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }
  std::map<std::string, RunResult> answers;
  std::vector<std::string> calls;

 private:
  std::mutex mutex_;
};

class FakeChild : public ChildHandle {
 public:
  struct Script {
    std::uint32_t pid = 4242;
    std::deque<ChildStatus> polls;  // answers of Poll, the last one repeated
    bool killed = false;
    bool waited = false;
    bool terminated = false;
    std::string terminate_error;  // what Terminate answers
  };
  explicit FakeChild(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::uint32_t Pid() const override { return script_->pid; }
  ChildStatus Poll() override {
    if (script_->killed) return {ChildStatus::State::Exited, "signal: 9"};
    // Without a script the default status is returned, which the supervisor tests rely on to mean
    // a child that is still running.
    if (script_->polls.empty()) return {};
    ChildStatus s = script_->polls.front();
    // With {Running, Exited} the first poll says Running and later ones Exited; a single Running
    // plays a child that ignores its signal.
    if (script_->polls.size() > 1) script_->polls.pop_front();
    return s;
  }
  ChildStatus Wait() override {
    script_->waited = true;
    return {ChildStatus::State::Exited, script_->killed ? "signal: 9" : "exit status: 0"};
  }
  std::string Terminate() override {
    // The signal is only noted here. Whether the child then ends is decided by the scripted polls.
    if (script_->terminate_error.empty()) script_->terminated = true;
    return script_->terminate_error;
  }
  std::string Kill() override {
    script_->killed = true;
    return "";
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeSpawner : public ChildSpawner {
 public:
  using ChildSpawner::Spawn;
  SpawnResult Spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>&) override {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    // Recorded before the failure check, so refused attempts show up in the list too.
    spawned.push_back(line);
    if (!fail.empty()) return fail;
    auto script = std::make_shared<FakeChild::Script>();
    script->pid = next_pid++;
    children.push_back(script);
    return std::unique_ptr<ChildHandle>(new FakeChild(script));
  }
  std::string fail;
  std::uint32_t next_pid = 4242;
  std::vector<std::string> spawned;
  std::vector<std::shared_ptr<FakeChild::Script>> children;
};

// Time moves only when someone sleeps.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both clocks add the same elapsed time, so a Sleep of 50 ms moves each by 50 ms.
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  std::chrono::system_clock::time_point WallNow() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  void Sleep(std::chrono::milliseconds duration) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps.push_back(duration);
    elapsed_ += duration;
  }
  std::chrono::system_clock::time_point wall{};
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::mutex mutex_;
  std::chrono::milliseconds elapsed_{0};
};

class FakeTray : public TrayHost {
 public:
  std::optional<std::string> Build(const TrayIcon& icon, std::function<void(const std::string&)> on_menu) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed build returns before any field is set, so later tooltip calls still answer false.
    if (fail) return fail;
    built = icon;
    tooltip = icon.tooltip;
    for (const TrayItem& item : icon.menu) labels[item.id] = item.label;
    handler = std::move(on_menu);
    return std::nullopt;
  }
  bool SetTooltip(const std::string& icon_id, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built || built->id != icon_id) return false;
    tooltip = text;
    return true;
  }
  bool SetItemLabel(const std::string& item_id, const std::string& label) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = labels.find(item_id);
    if (it == labels.end()) return false;
    it->second = label;
    return true;
  }
  std::optional<std::string> fail;
  std::optional<TrayIcon> built;
  std::string tooltip;
  std::map<std::string, std::string> labels;
  std::function<void(const std::string&)> handler;

 private:
  std::mutex mutex_;
};

class FakeLocator : public AgentLocator {
 public:
  explicit FakeLocator(std::string path) : path_(std::move(path)) {}
  std::string QuorixPath() override { return path_; }

 private:
  std::string path_;
};

}  // namespace brisel::desktop::fakes
