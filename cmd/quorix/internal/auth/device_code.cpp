/*
 * Runs the client side of the OAuth device flow against the platform: it asks for a device code,
 * polls until the user has decided, and later trades a refresh token for new tokens. Each request
 * is a JSON object sent through postJSON, and the reply body passes through decodeJSON into a read
 * function that fills a struct key by key. RequestDeviceCode has to come first, because
 * PollForToken needs its device code and interval. PollForToken then loops over PollOnce and
 * steers by the sentinel errors PollOnce returns.
 */
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/auth/internal.hpp"
#include "pkg/text/text.hpp"

namespace quorix::auth {

namespace errors = brisel::errors;
namespace json = brisel::json;
namespace httpx = brisel::httpx;
using brisel::text::Sprintf;

// PollForToken recognises the first two with errors::Is and keeps going; the other two end the
// loop. PollOnce must therefore return these very values, not new errors with the same text.
const error ErrAuthorizationPending = errors::Sentinel("authorization_pending");
const error ErrSlowDown = errors::Sentinel("slow_down");
const error ErrAuthenticationDenied = errors::Sentinel("authentication denied by user");
const error ErrDeviceCodeExpired = errors::Sentinel("device code expired — please try again");

namespace internal {

// A reply with any HTTP status counts as success here, so callers must check the status
// themselves. Only building and sending can fail.
Result<httpx::Response> postJSON(const Context& ctx, const std::string& url, const json::Object& body, bool product,
                                 const PostSteps& steps) {
  auto req = httpx::NewRequest(ctx, "POST", url, json::Encode(body, json::Style::Compact));
  if (!req.ok()) return errors::Errorf(std::string(steps.create) + ": %w", req.err());
  req->header.Set("Content-Type", "application/json");
  if (product) req->header.Set("X-Product-Slug", "brisel");
  auto resp = httpx::DefaultClient()->Do(std::move(*req));
  if (!resp.ok()) return errors::Errorf(std::string(steps.send) + ": %w", resp.err());
  return resp;
}

error decodeJSON(const std::string& body, nlohmann::json& out) {
  json::ParseError perr;
  if (!json::ParseNlohmann(body, out, &perr)) return errors::Plain(perr.message);
  return nullptr;
}

// Stops at the first bad field in list order. The message names the key and leaves out the value,
// which may be a token.
error refuseHeaderBreaks(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  for (const auto& [key, value] : fields) {
    if (!httpx::ValidHeaderValue(*value)) return errors::New(std::string("the platform's reply carries a line break or NUL in ") + key);
  }
  return nullptr;
}

std::int64_t clampSeconds(std::int64_t s) {
  // The product is 3,162,240,000, beyond 32 bits, so the LL on the first factor is needed to do
  // the whole multiplication in 64 bits. An input of 3600 passes unchanged, and -5,000,000,000
  // becomes -3,162,240,000.
  constexpr std::int64_t kLimit = 100LL * 366 * 24 * 3600;  // a century either way
  return s > kLimit ? kLimit : s < -kLimit ? -kLimit : s;
}

}  // namespace internal

namespace {

using internal::decodeJSON;
using internal::postJSON;

// Fields are written one by one, so after an error `out` may be partly filled and must not be
// used.
error readDeviceCode(const std::string& body, DeviceCodeResponse& out) {
  nlohmann::json j;
  if (auto err = decodeJSON(body, j)) return err;
  // Only the first pair spells out its type: the list's element type is deduced from it, and the
  // bare braces after it convert to that type.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"device_code", &out.DeviceCode}, {"user_code", &out.UserCode},
                            {"verification_uri", &out.VerificationURI},
                            {"verification_uri_complete", &out.VerificationURIComplete}}) {
    if (auto st = json::GetString(j, key, *field); !st.ok()) return errors::Plain(st.message());
  }
  if (auto st = json::GetInt64(j, "expires_in", out.ExpiresIn); !st.ok()) return errors::Plain(st.message());
  if (auto st = json::GetInt64(j, "interval", out.Interval); !st.ok()) return errors::Plain(st.message());
  return nullptr;
}

// A key that is absent from the reply is not an error and leaves its field empty, so a caller that
// needs a token has to test for it.
error readToken(const std::string& body, TokenResponse& out) {
  nlohmann::json j;
  if (auto err = decodeJSON(body, j)) return err;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"access_token", &out.AccessToken},
                            {"refresh_token", &out.RefreshToken},
                            {"token_type", &out.TokenType},
                            {"user_email", &out.UserEmail},
                            {"user_id", &out.UserID},
                            {"org_id", &out.OrgID},
                            {"org_name", &out.OrgName}}) {
    if (auto st = json::GetString(j, key, *field); !st.ok()) return errors::Plain(st.message());
  }
  if (auto st = json::GetInt64(j, "expires_in", out.ExpiresIn); !st.ok()) return errors::Plain(st.message());
  return nullptr;
}

error readError(const std::string& body, ErrorResponse& out) {
  nlohmann::json j;
  if (auto err = decodeJSON(body, j)) return err;
  if (auto st = json::GetString(j, "error", out.Error); !st.ok()) return errors::Plain(st.message());
  if (auto st = json::GetString(j, "error_description", out.Description); !st.ok()) return errors::Plain(st.message());
  return nullptr;
}

// Leaves the key out altogether when the value is empty, so the platform never receives an empty
// device field.
void setIfPresent(json::Object& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj.Set(key, value);
}

}  // namespace

Result<DeviceCodeResponse> RequestDeviceCode(const std::string& platformURL) {
  json::Object body = json::Object::Map();
  body.Set("client_id", "quorix-cli");
  auto resp = postJSON(Context::Background(), platformURL + "/v1/identity/device", body, true,
                       {"create device code request", "request device code"});
  if (!resp.ok()) return resp.err();
  if (resp->status != 200) {
    ErrorResponse er;
    // A null error means the body parsed. A 400 with error "x" and description "y" gives "device
    // code request failed: y"; a body that is not JSON, or has no error code, falls through to the
    // status and raw text.
    if (!readError(resp->body, er) && !er.Error.empty()) return errors::Plain("device code request failed: " + er.Description);
    return errors::Plain(Sprintf("device code request failed with status %d: %s", resp->status, resp->body));
  }
  DeviceCodeResponse out;
  if (auto err = readDeviceCode(resp->body, out)) return errors::Errorf("parse device code response: %w", err);
  return out;
}

// Makes a single attempt without waiting. "Not yet" answers come back as errors too, which leaves
// the pacing to PollForToken.
Result<TokenResponse> PollOnce(const std::string& platformURL, const std::string& deviceCode, const std::string& deviceID,
                               const std::string& jwk, const std::string& deviceName) {
  json::Object body = json::Object::Map();
  body.Set("grant_type", "urn:ietf:params:oauth:grant-type:device_code").Set("device_code", deviceCode);
  setIfPresent(body, "device_id", deviceID);
  setIfPresent(body, "device_public_key_jwk", jwk);
  setIfPresent(body, "device_name", deviceName);
  auto resp = postJSON(Context::Background(), platformURL + "/v1/identity/device/poll", body, true,
                       {"create poll request", "poll for token"});
  if (!resp.ok()) return resp.err();
  if (resp->status == 200) {
    TokenResponse out;
    if (auto err = readToken(resp->body, out)) return errors::Errorf("parse token response: %w", err);
    return out;
  }
  ErrorResponse er;
  if (auto err = readError(resp->body, er)) return errors::Errorf("parse error response: %w", err);
  if (er.Error == "authorization_pending") return ErrAuthorizationPending;
  if (er.Error == "slow_down") return ErrSlowDown;
  if (er.Error == "access_denied") return ErrAuthenticationDenied;
  if (er.Error == "expired_token") return ErrDeviceCodeExpired;
  // Any other code is reported by its description alone.
  return errors::Plain("authentication failed: " + er.Description);
}

Result<TokenResponse> PollForToken(const std::string& platformURL, const std::string& deviceCode, std::int64_t interval,
                                   const std::string& deviceID, const std::string& jwk, const std::string& deviceName) {
  constexpr std::int64_t kFloor = 5;
  // An interval of 0 or 2 becomes 5 seconds, while 10 stays 10.
  std::int64_t wait = interval < kFloor ? kFloor : interval;
  for (;;) {
    // Sleeping at the top of the loop makes both `continue` paths wait before the next request,
    // and delays the first poll as well.
    pollSleep(std::chrono::seconds(wait));
    auto r = PollOnce(platformURL, deviceCode, deviceID, jwk, deviceName);
    if (r.ok()) return r;
    if (errors::Is(r.err(), ErrAuthorizationPending)) continue;
    if (errors::Is(r.err(), ErrSlowDown)) {
      // The longer wait lasts for the rest of the loop: starting at 5, two slow_down replies make
      // it 15.
      wait += 5;
      continue;
    }
    return r.err();
  }
}

Result<TokenResponse> RefreshAccessToken(const Context& ctx, const std::string& platformURL, const std::string& refreshToken) {
  json::Object body = json::Object::Map();
  body.Set("refresh_token", refreshToken);
  auto resp = postJSON(ctx, platformURL + "/v1/identity/token/refresh", body, true, {"create refresh request", "refresh token"});
  if (!resp.ok()) return resp.err();
  if (resp->status != 200) {
    return errors::Plain(Sprintf("token refresh failed with status %d — run 'quorix login' to re-authenticate", resp->status));
  }
  TokenResponse out;
  if (auto err = readToken(resp->body, out)) return errors::Errorf("parse refresh response: %w", err);
  // Both tokens are required, because the caller replaces its old pair with this one and could not
  // refresh again without a refresh token.
  if (out.AccessToken.empty() || out.RefreshToken.empty()) {
    return errors::Plain("refresh response missing tokens (body may have been stripped by a proxy or middleware)");
  }
  if (auto err = CheckTokenResponse(out)) return err;
  return out;
}

error CheckTokenResponse(const TokenResponse& t) {
  return internal::refuseHeaderBreaks(
      {{"access_token", &t.AccessToken}, {"refresh_token", &t.RefreshToken}, {"user_id", &t.UserID}, {"org_id", &t.OrgID}});
}

}  // namespace quorix::auth
