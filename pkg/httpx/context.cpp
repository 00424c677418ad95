/*
 * Implements cancellation as a tree of shared states. A parent holds weak pointers to its children
 * and pushes a cancel down to them, while deadlines are copied into a child at creation and
 * noticed when someone asks or sleeps; no timer thread runs. The first reason stored in a state
 * stays. Each state has its own mutex, and no code here holds two of them at once.
 */
#include "pkg/httpx/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace brisel::httpx {

const error ErrCanceled = errors::Sentinel("context canceled");
const error ErrDeadlineExceeded = errors::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  error err;
  std::optional<Clock::time_point> deadline;
  error deadline_err;
  std::vector<std::weak_ptr<State>> children;

  // Ends this state and its children with `why`; the first reason wins.
  void cancel(const error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      // Taken out under the lock and cancelled after it is released, so parent and child locks do
      // not nest.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel(why);
    }
  }

  // The reason, checking the deadline lazily. Caller holds `mu`.
  error errLocked() {
    // Children are not told here: each carries this deadline or an earlier one and will find out
    // itself.
    if (!err && deadline && Clock::now() >= *deadline) err = deadline_err;
    return err;
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

std::pair<Context, Context::CancelFunc> Context::child(const Context& parent, std::optional<Clock::time_point> deadline,
                                                       error cause) {
  auto s = std::make_shared<State>();
  std::optional<Clock::time_point> parent_deadline;
  error parent_deadline_err;
  error parent_err;
  {
    std::lock_guard<std::mutex> lock(parent.s_->mu);
    parent_err = parent.s_->errLocked();
    parent_deadline = parent.s_->deadline;
    parent_deadline_err = parent.s_->deadline_err;
    // Checked and registered under one lock, so a cancel either finds the child in the list or is
    // seen here as parent_err.
    if (!parent_err) parent.s_->children.push_back(s);
  }
  // The earlier deadline decides, with the reason of whoever set it.
  if (deadline && (!parent_deadline || *deadline < *parent_deadline)) {
    s->deadline = deadline;
    s->deadline_err = cause ? cause : ErrDeadlineExceeded;
  } else if (parent_deadline) {
    // With 10 s left on the parent and 30 s asked for, the child ends after 10 s with the parent's
    // reason.
    s->deadline = parent_deadline;
    s->deadline_err = parent_deadline_err;
  }
  if (parent_err) s->cancel(parent_err);
  // The cancel function does not keep the state alive; once the state is gone it does nothing.
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->cancel(ErrCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return child(parent, std::nullopt, nullptr);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                                             error cause) {
  return child(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), std::move(cause));
}

error Context::Err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->errLocked();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->deadline;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  std::unique_lock<std::mutex> lock(s_->mu);
  for (;;) {
    if (s_->errLocked()) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    auto wake = until;
    // Nobody signals cv when a deadline passes, so the wait itself must end there.
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    s_->cv.wait_until(lock, wake);
  }
}

}  // namespace brisel::httpx
