/*
 * Gives a calling program three commands that never prompt and that answer in JSON on standard
 * output: one opens a device flow, one polls it once, one turns the stored sign-in into a
 * dashboard link. Nothing here loops or waits between polls. The caller carries the state, handing
 * the device_code from the first reply back through --device-code. A poll that completes saves the
 * credentials, which the link command later loads. Poll failures are told in a "status" field,
 * while the other two commands return theirs as errors.
 */
#include <nlohmann/json.hpp>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/httpx/httpx.hpp"
#include "pkg/text/text.hpp"

// The product a dashboard link is minted for, unless --product names another.
#ifndef QUORIX_DEFAULT_PRODUCT
#define QUORIX_DEFAULT_PRODUCT "brisel"
#endif

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
namespace httpx = brisel::httpx;
namespace json = brisel::json;
using errors::error;

namespace {

const std::string defaultProduct = QUORIX_DEFAULT_PRODUCT;

// Both are bound to flags by registerAuth and filled at parsing, before a run lambda reads them.
// Empty stands for a flag that was not given.
std::string pollDeviceCode;
std::string exchangeProduct;

// The caller needs device_code for its polls. The expiry and interval are handed on unchanged,
// since pacing the polls is the caller's part.
json::Value startResponse(const auth::DeviceCodeResponse& r) {
  auto o = json::Object::Record();
  o.Set("device_code", r.DeviceCode)
      .Set("user_code", r.UserCode)
      .Set("verification_uri", r.VerificationURI)
      .Set("expires_in", r.ExpiresIn)
      .Set("interval", r.Interval);
  return o;
}

// One poll's outcome; only "status" is always written.
struct pollResponse {
  // An empty field counts as absent and is left out of the JSON.
  std::string Status, Message, UserEmail, UserID, OrgID, OrgName;

  // Leaves the four identity fields empty; runPoll fills them in for a completed sign-in.
  static pollResponse Of(std::string status, std::string message = {}) {
    pollResponse r;
    r.Status = std::move(status);
    r.Message = std::move(message);
    return r;
  }

  json::Value ToJSON() const {
    auto o = json::Object::Record();
    o.Set("status", Status);
    // Skips empty values instead of writing "", so a pending poll gives just {"status":"pending"}
    // and an expired one adds its message.
    auto text = [&](const char* key, const std::string& v) {
      if (!v.empty()) o.Set(key, v);
    };
    text("message", Message);
    text("user_email", UserEmail);
    text("user_id", UserID);
    text("org_id", OrgID);
    text("org_name", OrgName);
    return o;
  }
};

// Tests the error against the known sentinels, and whatever matches none becomes "error". The
// first two carry no message because the flow is still open and the caller is to poll again, more
// slowly after "slow_down".
pollResponse pollOutcome(const error& err) {
  if (errors::Is(err, auth::ErrAuthorizationPending)) return pollResponse::Of("pending");
  if (errors::Is(err, auth::ErrSlowDown)) return pollResponse::Of("slow_down");
  if (errors::Is(err, auth::ErrDeviceCodeExpired)) return pollResponse::Of("expired", errors::Text(err));
  if (errors::Is(err, auth::ErrAuthenticationDenied)) return pollResponse::Of("denied", errors::Text(err));
  return pollResponse::Of("error", errors::Text(err));
}

error runStart() {
  // The poll that follows saves the sign-in: a folder that refuses it is said before the user approves.
  if (auto err = auth::EnsureConfigDir()) return errors::Errorf("start device flow: %w", err);
  // Asked for only once the folder check has passed, so a refused folder never leaves the user
  // with a code to approve.
  auto r = auth::RequestDeviceCode(platformURL);
  if (!r.ok()) return errors::Errorf("start device flow: %w", r.err());
  output::JSON(startResponse(*r));
  return nullptr;
}

// One poll; every outcome but a missing code is a reply on standard output with status 0.
error runPoll() {
  // Checked before the device's binding is gathered, so a call without the code does no further
  // work.
  if (pollDeviceCode.empty()) return cli::UsageError(errors::Plain("--device-code is required"));
  const DeviceBinding device = signInDevice();
  auto token = auth::PollOnce(platformURL, pollDeviceCode, device.deviceID, device.publicKeyJWK, device.deviceName);
  if (!token.ok()) {
    output::JSON(pollOutcome(token.err()).ToJSON());
    return nullptr;
  }
  // A 200 without an access token is no sign-in: saving it would sign the user out.
  auto creds = credentialsFromToken(*token);
  if (!creds.ok()) {
    output::JSON(pollResponse::Of("error", errors::Text(creds.err())).ToJSON());
    return nullptr;
  }
  // Saved before the reply is written: "complete" tells the caller that the credentials are
  // stored, and a failed save comes out as "error" instead.
  if (auto err = auth::Save(*creds)) {
    output::JSON(pollResponse::Of("error", errors::Text(err)).ToJSON());
    return nullptr;
  }
  // Says who signed in, from the credentials just saved. The access token itself is not part of
  // the reply.
  auto done = pollResponse::Of("complete");
  done.UserEmail = creds->UserEmail;
  done.UserID = creds->UserID;
  done.OrgID = creds->OrgID;
  done.OrgName = creds->OrgName;
  output::JSON(done.ToJSON());
  return nullptr;
}

// Each stage, from loading the sign-in to reading the reply, returns under its own prefix, so the
// error text tells which one failed.
error runExchangeLink() {
  auto creds = auth::LoadValid(httpx::Context::Background(), platformURL);
  if (!creds.ok()) return errors::Errorf("not signed in: %w", creds.err());
  auto body = json::Object::Record();
  // With no --product and no build-time override the body is {"product":"brisel"}.
  body.Set("product", exchangeProduct.empty() ? defaultProduct : exchangeProduct);
  auto req = httpx::NewRequest(httpx::Context::Background(), "POST", platformURL + "/v1/identity/session-exchange",
                               json::Encode(body, json::Style::Compact));
  if (!req.ok()) return errors::Errorf("create exchange request: %w", req.err());
  req->header.Set("Authorization", "Bearer " + creds->AccessToken);
  req->header.Set("Content-Type", "application/json");
  auto resp = httpx::DefaultClient()->Do(std::move(*req));
  if (!resp.ok()) return errors::Errorf("request exchange code: %w", resp.err());
  // Tested before parsing, so a 401 or 500 is reported with its status and body and not as
  // malformed JSON.
  if (resp->status < 200 || resp->status > 299) {
    // The body is the platform's text: shown without control characters.
    return errors::Plain(brisel::text::Sprintf("exchange request failed (status %d): %s", resp->status, shown(resp->body)));
  }
  nlohmann::json j;
  json::ParseError perr;
  if (!json::ParseNlohmann(resp->body, j, &perr)) return errors::Errorf("parse exchange response: %w", errors::Plain(perr.message));
  std::string code, redeemURL, expiresAt;
  // Only the first element spells out the pair type; the list's type is deduced from it. The first
  // field that fails ends the command, so a partly read reply is never printed.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"code", &code}, {"redeem_url", &redeemURL}, {"expires_at", &expiresAt}}) {
    if (auto st = json::GetString(j, key, *field); !st.ok()) {
      return errors::Errorf("parse exchange response: %w", errors::Plain(st.message()));
    }
  }
  // Built from these three fields alone; anything else in the platform's reply is not passed on.
  auto out = json::Object::Record();
  out.Set("code", code).Set("redeem_url", redeemURL).Set("expires_at", expiresAt);
  output::JSON(out);
  return nullptr;
}

}  // namespace

// Each subcommand is fully set up before std::move hands it to the group, because the local
// pointer is null afterwards.
void registerAuth(cli::Command& root) {
  auto group = std::make_unique<cli::Command>();
  group->use = "auth";
  group->short_desc = "Programmatic auth primitives (start / poll)";
  group->long_desc =
      "Programmatic device-flow primitives for non-interactive callers\n"
      "like the desktop app. Always emits JSON.\n"
      "\n"
      "  quorix auth start                Initiate the device flow\n"
      "  quorix auth poll --device-code   Poll once for completion";

  auto start = std::make_unique<cli::Command>();
  start->use = "start";
  start->short_desc = "Initiate the OAuth device flow";
  start->run = [](cli::Command&, const cli::Args&) -> error { return runStart(); };
  group->AddCommand(std::move(start));

  auto poll = std::make_unique<cli::Command>();
  poll->use = "poll";
  poll->short_desc = "Poll once for device flow completion";
  // The flag keeps the variable's address, so the variable has to outlive the command tree, as one
  // at namespace scope does.
  poll->Flags().String(&pollDeviceCode, "device-code", "", "", "Device code from `quorix auth start`");
  poll->run = [](cli::Command&, const cli::Args&) -> error { return runPoll(); };
  group->AddCommand(std::move(poll));

  auto link = std::make_unique<cli::Command>();
  link->use = "exchange-link";
  link->short_desc = "Mint a single-use link to sign into the web dashboard";
  link->long_desc =
      "Calls the platform to mint a short-lived (60s), single-use\n"
      "exchange code from the locally stored access token. Prints a JSON object\n"
      "with the redeem_url that the desktop app opens in the user's browser.\n"
      "\n"
      "Requires a valid login (run 'quorix login' first).";
  // The default stays empty here and runExchangeLink puts in the real one, so an explicitly empty
  // value gets it too.
  link->Flags().String(&exchangeProduct, "product", "", "", "Product id to mint a redeem URL for (default: build-time setting)");
  link->run = [](cli::Command&, const cli::Args&) -> error { return runExchangeLink(); };
  group->AddCommand(std::move(link));

  root.AddCommand(std::move(group));
}

}  // namespace quorix::cmd
