#pragma once
// A value behind its own mutex that remembers whether a holder failed while holding it. Later
// users are never stopped by that: reads give nothing and updates are skipped, so each caller
// falls back to its own default.

#include <mutex>
#include <optional>
#include <utility>

namespace brisel::shell {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // A copy of the value, or nothing when the lock is poisoned.
  std::optional<T> Read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return std::nullopt;
    return value_;
  }

  // Runs fn on the value under the lock. Returns false (and does not run fn) when the lock is
  // poisoned. An exception from fn poisons the lock and propagates.
  template <typename Fn>
  bool Update(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<Fn>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  bool Poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace brisel::shell
