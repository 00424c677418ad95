// Cancellation and deadlines handed down to network calls and waits.
//
// A Context is a cheap handle on shared state; copies see the same cancellation. A child ends when
// its parent ends, when its own cancel function runs, or at its deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/errors/errors.hpp"

namespace brisel::httpx {

using errors::error;

// Err() of a context whose cancel function ran.
extern const error ErrCanceled;          // "context canceled"
// Err() of a context whose deadline passed (unless a cause was given).
extern const error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that also ends when the returned function is called.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends after `timeout`; its Err() is then `cause`, or ErrDeadlineExceeded.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                                    error cause = nullptr);

  // Why the context ended, or null while it runs.
  error Err() const;
  bool Done() const { return Err() != nullptr; }
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;
  // Waits until the context ends or `d` has passed; true when the context ended.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static std::pair<Context, CancelFunc> child(const Context& parent, std::optional<Clock::time_point> deadline,
                                              error cause);
  std::shared_ptr<State> s_;
};

}  // namespace brisel::httpx
