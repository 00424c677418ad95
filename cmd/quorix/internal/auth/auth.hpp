// The agent's stored sign-in and how it is obtained and renewed.
//
// Credentials live in ~/.quorix/credentials (YAML, 0600). Several agent processes may run at once
// and a refresh replaces the refresh token, so every refresh runs under an exclusive flock on
// ~/.quorix/credentials.lock: whoever gets it first refreshes and writes the file, the others wait
// and re-read. Sign-in writes and logout take the same lock, so a refresh already under way can
// neither overwrite a new sign-in nor bring back credentials after logout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpx/context.hpp"

namespace quorix::auth {

using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;
using brisel::httpx::Context;
using brisel::timefmt::Time;

// ---- Stored credentials ----

struct Credentials {
  std::string AccessToken;
  std::string RefreshToken;  // empty for an agent sign-in
  Time ExpiresAt;
  std::string UserEmail;
  std::string UserID;
  std::string OrgID;
  std::string OrgName;
  std::string AgentID;
  std::string ClientID;  // set only by an agent sign-in

  bool IsAgent() const { return !ClientID.empty(); }
  // The current time is strictly after ExpiresAt.
  bool IsExpired() const;
  bool IsValid() const { return !AccessToken.empty() && !IsExpired(); }
  // No access token, or 120 s or less left (exactly 120 s included).
  bool needsRefresh() const;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The file's YAML text and its reading.
std::string marshalCredentials(const Credentials& c);
Result<Credentials> unmarshalCredentials(const std::string& yaml);

Result<std::string> configDir();
Result<std::string> credentialsPath();
// Makes the folder of the credentials (0700) when it is missing and checks that the agent may use
// it, as every write of the credentials does; a folder it does not trust is an osx::UntrustedError.
// A sign-in checks it first, so the user never approves a device whose sign-in cannot be kept.
error EnsureConfigDir();

// Reads the file; never refreshes, never locks.
Result<Credentials> Load();
// Writes the whole file (under the credentials lock).
error Save(const Credentials& c);
// Removes the file (under the credentials lock); a missing file is success.
error Clear();
// Load, then a locked refresh when the token expires within 120 s.
Result<Credentials> LoadValid(const Context& ctx, const std::string& platformURL);
// A refresh after the caller's token was rejected, coordinated with other processes.
Result<Credentials> RefreshShared(const Context& ctx, const std::string& platformURL, const Credentials& caller);

// Runs `fn` while holding the exclusive lock on the credentials lock file. Not re-entrant.
error withCredentialLock(const std::function<error()>& fn);
// One refresh; only while the lock is held.
Result<Credentials> refreshLocked(const Context& ctx, const std::string& platformURL, const Credentials& c);

// The credentials file is gone when a refresh is asked for.
extern const error ErrSignedOut;  // "signed out — run 'quorix login' to sign in again"

// ---- Device-code sign-in and token refresh ----

struct DeviceCodeResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  std::int64_t ExpiresIn = 0;
  std::int64_t Interval = 0;
};

struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  std::string TokenType;
  std::string UserEmail;
  std::string UserID;
  std::string OrgID;
  std::string OrgName;
};

struct ErrorResponse {
  std::string Error;
  std::string Description;
};

extern const error ErrAuthorizationPending;  // "authorization_pending"
extern const error ErrSlowDown;              // "slow_down"
extern const error ErrAuthenticationDenied;  // "authentication denied by user"
extern const error ErrDeviceCodeExpired;     // "device code expired — please try again"

Result<DeviceCodeResponse> RequestDeviceCode(const std::string& platformURL);
// deviceID, jwk and deviceName are sent only when not empty.
Result<TokenResponse> PollOnce(const std::string& platformURL, const std::string& deviceCode, const std::string& deviceID,
                               const std::string& jwk, const std::string& deviceName);
// Polls every max(interval, 5) seconds, 5 s more after each slow-down, until an answer other than
// pending or slow-down.
Result<TokenResponse> PollForToken(const std::string& platformURL, const std::string& deviceCode, std::int64_t interval,
                                   const std::string& deviceID, const std::string& jwk, const std::string& deviceName);
// Refuses a 200 reply without both tokens, and one that CheckTokenResponse refuses.
Result<TokenResponse> RefreshAccessToken(const Context& ctx, const std::string& platformURL, const std::string& refreshToken);

// The tokens and ids of a sign-in or refresh reply end up in request headers, where a CR, LF or NUL
// would start headers of its own: such a reply is refused before anything is saved, with
// "the platform's reply carries a line break or NUL in <key>".
error CheckTokenResponse(const TokenResponse& t);

// ---- Agent sign-in ----

struct agentTokenResponse {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  std::string TokenType;
};

// A keyring call that took longer than the limit.
extern const error errKeychainTimeout;  // "keychain did not respond"

Result<Credentials> ExchangeAgentCredentials(const Context& ctx, const std::string& platformURL, const std::string& clientID,
                                             const std::string& secret);
Result<Credentials> reExchangeAgent(const Context& ctx, const std::string& platformURL, const Credentials& stored);
// The agent id and the first organisation id of an access token (empty when it cannot be read).
std::pair<std::string, std::string> identityFromToken(const std::string& token);

error SaveAgentSecret(const std::string& clientID, const std::string& secret);
Result<std::string> LoadAgentSecret(const std::string& clientID);
error realAgentKeyringSet(const std::string& clientID, const std::string& secret);
Result<std::string> realAgentKeyringGet(const std::string& clientID);

// ---- Seams (replace before other threads start; tests restore them) ----

extern std::function<error(const std::string& clientID, const std::string& secret)> agentKeyringSet;
extern std::function<Result<std::string>(const std::string& clientID)> agentKeyringGet;
// The current time for expiry rules.
extern std::function<Time()> clockNow;
// The wait between polls.
extern std::function<void(std::chrono::nanoseconds)> pollSleep;
// The longest a platform call may take while the credentials lock is held (60 s).
extern std::chrono::nanoseconds lockedCallLimit;

}  // namespace quorix::auth
