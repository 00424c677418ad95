// The operating system's keyring behind a three-call interface: the Secret Service on the user's
// session bus, or an in-memory one for tests. Items are found by the attributes "service" and
// "username".
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "pkg/errors/errors.hpp"

namespace quorix::keyring {

using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;

// The keyring has no item for this service and user.
extern const error ErrNotFound;   // "secret not found in keyring"
// There is no keyring to ask: no session bus, no Secret Service on it, or a Secret Service with
// neither a login nor a default collection. Wrapped with the detail.
extern const error ErrNoKeyring;  // "no keyring available"

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual Result<std::string> Get(const std::string& service, const std::string& user) = 0;
  // Stores the secret, replacing an item with the same service and user.
  virtual error Set(const std::string& service, const std::string& user, const std::string& secret) = 0;
  // Removes the item; ErrNotFound when there is none.
  virtual error Delete(const std::string& service, const std::string& user) = 0;
};

// The Secret Service (libsecret): items in the "login" collection, or the default collection
// when there is no login collection; label "Password for '<user>' on '<service>'".
std::shared_ptr<Keyring> NewSecretService();

// A keyring in memory, for tests: optional delay and failures, thread-safe.
class Memory final : public Keyring {
 public:
  Result<std::string> Get(const std::string& service, const std::string& user) override;
  error Set(const std::string& service, const std::string& user, const std::string& secret) override;
  error Delete(const std::string& service, const std::string& user) override;

  // Every call waits this long first.
  void SetDelay(std::chrono::milliseconds d);
  // Every call fails with `err` (null: calls work again).
  void SetFailure(error err);
  std::optional<std::string> Peek(const std::string& service, const std::string& user) const;
  int Calls() const;

 private:
  void enter() const;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::chrono::milliseconds delay_{0};
  error failure_;
  mutable int calls_ = 0;
};

// The keyring the agent uses: the Secret Service unless a test put another in place.
std::shared_ptr<Keyring> Default();
void SetDefault(std::shared_ptr<Keyring> k);

// How long a keyring call is waited for (3 s; tests shorten it).
std::chrono::nanoseconds CallTimeout();
void SetCallTimeout(std::chrono::nanoseconds d);

// Runs `fn` against the default keyring on a thread of its own and waits for at most CallTimeout().
// On time-out returns `on_timeout`; the late result is dropped when the thread ends.
// R is `error` or a Result<T>.
template <typename R, typename Fn>
R CallWithTimeout(Fn fn, const error& on_timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  auto ring = Default();
  std::thread([slot, ring, fn = std::move(fn)]() mutable {
    R r = fn(*ring);
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->value.emplace(std::move(r));
    }
    slot->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(slot->mu);
  if (!slot->cv.wait_for(lock, CallTimeout(), [&] { return slot->value.has_value(); })) return R(on_timeout);
  return std::move(*slot->value);
}

}  // namespace quorix::keyring
