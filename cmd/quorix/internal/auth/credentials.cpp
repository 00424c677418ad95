/*
 * Stores the sign-in as a YAML file and renews it without processes getting in each other's way.
 * Reads take no lock; saving, clearing and refreshing go through withCredentialLock, and code
 * already inside it writes with saveUnlocked. LoadValid refreshes by remaining time, RefreshShared
 * after a rejected token, and both read the file again under the lock before calling
 * refreshLocked. That function either repeats the agent exchange or spends the refresh token, then
 * saves the outcome before the lock is given up.
 */
#include <yaml-cpp/yaml.h>

#include <thread>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/auth/internal.hpp"
#include "pkg/encoding/yaml.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::auth {

namespace errors = brisel::errors;
namespace osx = brisel::osx;
namespace yaml = brisel::yaml;
using brisel::text::Sprintf;

const error ErrSignedOut = errors::Sentinel("signed out — run 'quorix login' to sign in again");

std::function<Time()> clockNow = [] { return brisel::timefmt::Now(); };
std::function<void(std::chrono::nanoseconds)> pollSleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
std::chrono::nanoseconds lockedCallLimit = std::chrono::seconds(60);

namespace {

// With ExpiresAt at 12:10:00, needsRefresh is still false at 12:07:59 and turns true at 12:08:00,
// while IsExpired stays false until after 12:10:00.
constexpr std::chrono::seconds kRefreshMargin{120};

// Whole seconds print as seconds, anything else as milliseconds: 60000 ms gives "60s", 1500 ms
// gives "1500ms".
std::string formatLimit(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

error sessionExpired() { return errors::New("session expired — run 'quorix login' to re-authenticate"); }

}  // namespace

// The caller must already hold the credentials lock. Calling Save from there instead would try to
// take it a second time.
error internal::saveUnlocked(const Credentials& c) {
  auto path = credentialsPath();
  if (!path.ok()) return path.err();
  if (auto err = EnsureConfigDir()) return err;
  std::string data = marshalCredentials(c);
  if (auto err = osx::WriteFileAtomic(*path, data, 0600)) {
    return errors::Errorf("write credentials: %w", err);
  }
  return nullptr;
}

bool Credentials::IsExpired() const { return clockNow().After(ExpiresAt); }

// Exactly 120 s left counts as expiring too.
bool Credentials::needsRefresh() const { return AccessToken.empty() || !clockNow().Add(kRefreshMargin).Before(ExpiresAt); }

std::string marshalCredentials(const Credentials& c) {
  yaml::Emitter e;
  e.Key("access_token", c.AccessToken)
      .Key("refresh_token", c.RefreshToken)
      .KeyTime("expires_at", c.ExpiresAt)
      .Key("user_email", c.UserEmail)
      .Key("user_id", c.UserID)
      .Key("org_id", c.OrgID);
  // The keys above are written even when empty; these three appear only when set, so a user's file
  // carries no client_id.
  if (!c.OrgName.empty()) e.Key("org_name", c.OrgName);
  if (!c.AgentID.empty()) e.Key("agent_id", c.AgentID);
  if (!c.ClientID.empty()) e.Key("client_id", c.ClientID);
  return e.str();
}

Result<Credentials> unmarshalCredentials(const std::string& text) {
  YAML::Node root;
  if (auto st = yaml::Load(text, root); !st.ok()) return errors::Plain(st.message());
  Credentials c;
  // The first entry spells out the pair type because the braced ones after it cannot supply one.
  // Each pair is copied, but its pointer still leads into c.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"access_token", &c.AccessToken},
                          {"refresh_token", &c.RefreshToken},
                          {"user_email", &c.UserEmail},
                          {"user_id", &c.UserID},
                          {"org_id", &c.OrgID},
                          {"org_name", &c.OrgName},
                          {"agent_id", &c.AgentID},
                          {"client_id", &c.ClientID}}) {
    if (auto st = yaml::GetString(root, key, *out); !st.ok()) return errors::Plain(st.message());
  }
  if (auto st = yaml::GetTime(root, "expires_at", c.ExpiresAt); !st.ok()) return errors::Plain(st.message());
  return c;
}

Result<std::string> configDir() {
  auto home = osx::HomeDir();
  if (!home.ok()) return errors::Errorf("get home directory: %w", home.err());
  return osx::Join(*home, ".quorix");
}

Result<std::string> credentialsPath() {
  auto dir = configDir();
  if (!dir.ok()) return dir.err();
  return osx::Join(*dir, "credentials");
}

error EnsureConfigDir() {
  auto dir = configDir();
  if (!dir.ok()) return dir.err();
  if (auto err = osx::EnsurePrivateDir(*dir)) {
    return osx::IsUntrusted(err) ? err : errors::Errorf("create config directory: %w", err);
  }
  return nullptr;
}

Result<Credentials> Load() {
  auto path = credentialsPath();
  if (!path.ok()) return path.err();
  auto data = osx::ReadPrivateFile(*path);
  if (!data.ok()) {
    // Wrapping with %w keeps the cause, which RefreshShared needs to tell a missing file from
    // other failures.
    if (osx::IsNotExist(data.err())) return errors::Errorf("not logged in — run 'quorix login' first: %w", data.err());
    if (osx::IsUntrusted(data.err())) return data.err();
    return errors::Errorf("read credentials: %w", data.err());
  }
  auto c = unmarshalCredentials(*data);
  if (!c.ok()) return errors::Errorf("parse credentials: %w", c.err());
  return c;
}

error Save(const Credentials& c) {
  return withCredentialLock([&] { return internal::saveUnlocked(c); });
}

error Clear() {
  auto path = credentialsPath();
  if (!path.ok()) return path.err();
  // Nothing to remove: no need to create the folder for the lock.
  if (!osx::Exists(*path)) return nullptr;
  return withCredentialLock([&]() -> error {
    if (auto err = osx::RemoveIfExists(*path)) return errors::Errorf("remove credentials: %w", err);
    return nullptr;
  });
}

// The lock object stays in scope until fn has returned. The result of fn is passed on unchanged,
// so a caller gets lock failures and its own errors through the same value.
error withCredentialLock(const std::function<error()>& fn) {
  auto path = credentialsPath();
  if (!path.ok()) return path.err();
  if (auto err = EnsureConfigDir()) return err;
  auto lock = osx::FileLock::Open(*path + ".lock", 0600);
  if (!lock) return errors::Errorf("open credentials lock: %w", lock.err());
  if (auto err = lock->Lock()) return errors::Errorf("lock credentials: %w", err);
  return fn();
}

Result<Credentials> LoadValid(const Context& ctx, const std::string& platformURL) {
  auto c = Load();
  if (!c.ok()) return c.err();
  if (!c->needsRefresh()) return c;
  // A placeholder holding a null error; each path through the callback that returns null replaces
  // it first.
  Result<Credentials> out = error();
  error lock_err = withCredentialLock([&]() -> error {
    // The copy read before the wait may hold a refresh token that another process has since used
    // up, so only the fresh copy goes to refreshLocked.
    auto again = Load();
    if (!again.ok()) return again.err();
    // Another process may have refreshed while this one waited for the lock.
    if (!again->needsRefresh()) {
      out = std::move(*again);
      return nullptr;
    }
    out = refreshLocked(ctx, platformURL, *again);
    return out.err();
  });
  if (lock_err) return lock_err;
  return out;
}

Result<Credentials> RefreshShared(const Context& ctx, const std::string& platformURL, const Credentials& caller) {
  Result<Credentials> out = error();
  error lock_err = withCredentialLock([&]() -> error {
    auto file = Load();
    if (!file.ok()) return osx::IsNotExist(file.err()) ? ErrSignedOut : file.err();
    // Expiry is no guide here, since the token was rejected whatever its time left. If two
    // processes both hold R1, the first finds R1 in the file and refreshes it to R2; the second
    // then finds R2 and takes the file's credentials without a call.
    if (file->RefreshToken == caller.RefreshToken) {
      out = refreshLocked(ctx, platformURL, *file);
      return out.err();
    }
    out = std::move(*file);  // someone else refreshed already
    return nullptr;
  });
  if (lock_err) return lock_err;
  return out;
}

Result<Credentials> refreshLocked(const Context& ctx, const std::string& platformURL, const Credentials& c) {
  // Everyone else who needs the lock waits for this call, so it may not hang forever.
  auto [limited, cancel] = Context::WithTimeout(
      ctx, lockedCallLimit,
      errors::New(Sprintf("no answer within %s while holding the credentials lock", formatLimit(lockedCallLimit))));
  // Runs the cancel function on each way out, early returns included.
  struct Cancel {
    Context::CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};

  // Must come before the refresh token check: an agent sign-in has none and would be reported as
  // an expired session.
  if (c.IsAgent()) return reExchangeAgent(limited, platformURL, c);
  if (c.RefreshToken.empty()) return sessionExpired();
  auto tok = RefreshAccessToken(limited, platformURL, c.RefreshToken);
  if (!tok.ok()) return errors::Errorf("session expired — run 'quorix login' to re-authenticate: %w", tok.err());

  // Starting from a copy keeps the user and organisation fields that the reply leaves empty. The
  // organisation's name changes only together with its id.
  Credentials n = c;
  n.AccessToken = tok->AccessToken;
  n.RefreshToken = tok->RefreshToken;
  n.ExpiresAt = clockNow().Add(std::chrono::seconds(internal::clampSeconds(tok->ExpiresIn)));
  if (!tok->UserEmail.empty()) n.UserEmail = tok->UserEmail;
  if (!tok->UserID.empty()) n.UserID = tok->UserID;
  if (!tok->OrgID.empty()) {
    n.OrgID = tok->OrgID;
    n.OrgName = tok->OrgName;
  }
  // Fatal, unlike in reExchangeAgent: the refresh token in the file has just been replaced, and
  // its successor would exist only in memory.
  if (auto err = internal::saveUnlocked(n)) {
    return errors::Errorf(
        "could not save refreshed credentials, so the session would be lost on the next command: %w — fix the problem "
        "or run 'quorix login' to re-authenticate",
        err);
  }
  return n;
}

}  // namespace quorix::auth
