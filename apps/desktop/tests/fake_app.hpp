/*
 * Stands in for the application handle and turns calls into strings that a test can compare.
 * Events and actions go into two lists through Add, under one mutex, and tests read them back as
 * copies. WaitForEvents lets a test block until background threads have emitted enough.
 */
#pragma once
// The application handle without a display, safe to use from the threads the backend starts:
// records events, window actions and exits; the window's visibility and focus are settable.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/shell/app.hpp"

namespace brisel::desktop::fakes {

class RecordingApp : public shell::AppHandle {
 public:
  explicit RecordingApp(std::string data_dir = "") : data_dir_(std::move(data_dir)) {}

  void Emit(const std::string& event, const std::string& payload) override { Add(&events_, event + " " + payload); }
  // Only the label main can exist; has_window set to false removes that one too.
  bool HasWindow(const std::string& label) override { return label == "main" && has_window; }
  // Showing or hiding is only recorded: visible keeps the value the test gave it.
  void ShowWindow(const std::string& label) override { Add(&actions_, "show " + label); }
  void HideWindow(const std::string& label) override { Add(&actions_, "hide " + label); }
  void FocusWindow(const std::string& label) override { Add(&actions_, "focus " + label); }
  void UnminimizeWindow(const std::string& label) override { Add(&actions_, "unminimize " + label); }
  bool IsWindowVisible(const std::string&) override { return visible; }
  bool IsWindowFocused(const std::string&) override { return focused; }
  void NavigatePage(const std::string& label, const std::string& path) override {
    Add(&actions_, "navigate " + label + " " + path);
  }
  std::string OpenUrl(const std::string& url) override {
    Add(&actions_, "open " + url);
    return "";
  }
  // The process carries on after the call, so code following an exit or restart still runs under
  // test.
  void Exit(int code) override { Add(&actions_, "exit " + std::to_string(code)); }
  void Restart() override { Add(&actions_, "restart"); }
  shell::DirResult DataDir() override {
    // An app built without a folder reports this error, which lets a test exercise that failure.
    if (data_dir_.empty()) return {"", "no data folder"};
    return {data_dir_, ""};
  }
  shell::ManagedState& State() override { return state_; }

  std::vector<std::string> Events() { return Copy(events_); }
  std::vector<std::string> Actions() { return Copy(actions_); }
  // Events stay, so the counts given to WaitForEvents still run from construction.
  void ClearActions() {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.clear();
  }

  // Waits up to seconds for n events in all.
  bool WaitForEvents(std::size_t n, double seconds = 10) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Events that came before the call count too, since the condition is tested before waiting.
    // The result is false if the time runs out first.
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return events_.size() >= n; });
  }

  bool has_window = true;
  bool visible = true;
  bool focused = false;

 private:
  void Add(std::vector<std::string>* list, std::string entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list->push_back(std::move(entry));
    }
    // Runs after the lock is released, so a woken waiter does not run straight into a held mutex.
    // Actions wake waiters as well, but their condition looks only at events.
    cv_.notify_all();
  }
  // The list arrives by reference and is copied while the lock is held, so a concurrent Add cannot
  // change it midway.
  std::vector<std::string> Copy(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    return list;
  }

  std::string data_dir_;
  shell::ManagedState state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_, actions_;
};

}  // namespace brisel::desktop::fakes
