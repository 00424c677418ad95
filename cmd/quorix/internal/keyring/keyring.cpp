/*
 * Holds the process-wide default keyring, the time limit for keyring calls, and an in-memory
 * keyring whose delay and failure can be set. The default is created on first use and can be
 * replaced, with a mutex guarding the pointer. In the in-memory keyring, Get, Set and Delete first
 * count the call and wait out the delay, then take the lock and check the failure before touching
 * the items.
 */
#include "cmd/quorix/internal/keyring/keyring.hpp"

#include <atomic>

namespace quorix::keyring {

namespace errors = brisel::errors;

const error ErrNotFound = errors::Sentinel("secret not found in keyring");
const error ErrNoKeyring = errors::Sentinel("no keyring available");

namespace {

std::mutex g_mu;
std::shared_ptr<Keyring> g_default;
// Atomic, so the limit can be read and changed without taking g_mu.
std::atomic<std::int64_t> g_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(3)).count()};

}  // namespace

std::shared_ptr<Keyring> Default() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_default) g_default = NewSecretService();
  return g_default;
}

void SetDefault(std::shared_ptr<Keyring> k) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_default = std::move(k);
}

std::chrono::nanoseconds CallTimeout() { return std::chrono::nanoseconds(g_timeout_ns.load()); }
void SetCallTimeout(std::chrono::nanoseconds d) { g_timeout_ns.store(d.count()); }

// The delay is copied under the lock and slept without it, so a slow call does not block Peek, the
// setters or other callers.
void Memory::enter() const {
  std::chrono::milliseconds d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    d = delay_;
  }
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

Result<std::string> Memory::Get(const std::string& service, const std::string& user) {
  enter();
  std::lock_guard<std::mutex> lock(mu_);
  // Checked after the delay, so a failure set or cleared while a call sleeps applies to that call.
  if (failure_) return failure_;
  auto it = items_.find({service, user});
  if (it == items_.end()) return ErrNotFound;
  return it->second;
}

error Memory::Set(const std::string& service, const std::string& user, const std::string& secret) {
  enter();
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return failure_;
  items_[{service, user}] = secret;
  return nullptr;
}

error Memory::Delete(const std::string& service, const std::string& user) {
  enter();
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return failure_;
  if (items_.erase({service, user}) == 0) return ErrNotFound;
  return nullptr;
}

void Memory::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = d;
}

// A null error clears the failure.
void Memory::SetFailure(error err) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = std::move(err);
}

std::optional<std::string> Memory::Peek(const std::string& service, const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find({service, user});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int Memory::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

}  // namespace quorix::keyring
