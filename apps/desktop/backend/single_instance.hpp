#pragma once
// One program per user: the first launch holds the application identifier on the session bus, a
// later one asks it to show its window and ends. Two would fight over the proxy port, and a
// window closed to the tray stays reachable by launching the program again where no tray shows.

#include <functional>
#include <string>

namespace brisel::desktop {

class SingleInstance {
 public:
  // False when another instance holds the identifier: it has been asked to show its window.
  // Without a session bus every launch runs on its own.
  bool Acquire(const std::string& identifier);
  // What the first instance does when a later launch asks; runs on the UI thread.
  void OnActivate(std::function<void()> fn);

 private:
  struct Impl;
  Impl* impl_ = nullptr;  // lives as long as the process
};

}  // namespace brisel::desktop
