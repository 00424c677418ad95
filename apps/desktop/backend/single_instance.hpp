#pragma once
// One program per user: the first launch holds the application identifier on the session bus, a
// later one asks it to show its window and ends. Two would fight over the proxy port, and a
// window closed to the tray stays reachable by launching the program again where no tray shows.
// A copy that is quitting lets the identifier go at once: a launch made meanwhile starts a copy of
// its own, which waits for the quitting one to end before it goes on.

#include <chrono>
#include <functional>
#include <string>

namespace brisel::desktop {

class SingleInstance {
 public:
  // False when another instance holds the identifier: it has been asked to show its window.
  // Without a session bus every launch runs on its own. True once this process holds it and no
  // earlier copy runs any more, or `wait_for_quitting` has passed while one still does.
  bool Acquire(const std::string& identifier,
               std::chrono::milliseconds wait_for_quitting = std::chrono::milliseconds(12000));
  // What the first instance does when a later launch asks; runs on the UI thread.
  void OnActivate(std::function<void()> fn);
  // Lets the identifier go, for a process that is quitting; any thread.
  void Release();

 private:
  struct Impl;
  Impl* impl_ = nullptr;  // lives as long as the process
};

}  // namespace brisel::desktop
