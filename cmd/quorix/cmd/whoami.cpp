/*
 * Registers the `whoami` command, which reports the stored sign-in as JSON or as text. The
 * credentials are read from storage and copied into one result record, which supplies the JSON and
 * decides between the identity text and the expired text. Agents and people get different wording,
 * because an agent is named by its agent and client ids and a person by email and user id. The
 * command itself returns no error, even when nobody is logged in.
 */
#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace json = brisel::json;
using brisel::errors::error;

namespace {

// The sign-in as the desktop program reads it.
struct WhoamiResult {
  bool Authenticated = false;
  std::string Email, UserID, OrgID, OrgName, ExpiresAt;
  bool Expired = false;
  std::string AgentID, ClientID;

  json::Value ToJSON() const {
    auto o = json::Object::Record();
    o.Set("authenticated", Authenticated);
    // Empty fields are left out, so a reader must treat a missing key as "not known".
    auto text = [&](const char* key, const std::string& v) {
      if (!v.empty()) o.Set(key, v);
    };
    text("email", Email);
    text("user_id", UserID);
    text("org_id", OrgID);
    text("org_name", OrgName);
    text("expires_at", ExpiresAt);
    // Written only when true, unlike "authenticated", which is present in every reply.
    if (Expired) o.Set("expired", true);
    text("agent_id", AgentID);
    text("client_id", ClientID);
    return o;
  }
};

void printIdentity(const auth::Credentials& c, const std::string& expires) {
  if (c.IsAgent()) {
    output::Success("Authenticated as agent %s", shown(c.AgentID));
    output::Dimmed("  Client:   %s", shown(c.ClientID));
  } else {
    output::Success("Authenticated as %s", shown(c.UserEmail));
    output::Dimmed("  User ID:  %s", shown(c.UserID));
  }
  // The organisation's id is shown either way: in brackets after the name, or alone when no name
  // is stored.
  if (!c.OrgName.empty()) {
    output::Dimmed("  Org:      %s (%s)", shown(c.OrgName), shown(c.OrgID));
  } else {
    output::Dimmed("  Org ID:   %s", shown(c.OrgID));
  }
  output::Dimmed("  Expires:  %s", expires);
}

void printExpired(const auth::Credentials& c) {
  if (c.IsAgent()) {
    output::Warning("Agent token expired for %s", shown(c.AgentID));
    output::Dimmed("The next command renews it from the stored client secret.");
  } else {
    output::Warning("Session expired for %s", shown(c.UserEmail));
    output::Dimmed("Run: quorix login");
  }
}

// Reads the stored sign-in as it is: an expired token is reported, never refreshed.
void runWhoami() {
  auto creds = auth::Load();
  if (!creds.ok()) {
    if (output::IsJSON()) {
      // A default record has no text fields and is not expired, so the whole reply is
      // "authenticated": false.
      output::JSON(WhoamiResult{}.ToJSON());
    } else {
      // A sign-in the agent refuses to read is named, or logging in again would not help.
      if (brisel::osx::IsUntrusted(creds.err())) output::Warning("%s", creds.err()->Text());
      output::Dimmed("Not logged in. Run: quorix login");
    }
    return;
  }
  // Refers into `creds`, which must therefore outlive it.
  const auth::Credentials& c = *creds;
  WhoamiResult r;
  r.Expired = c.IsExpired();
  // Needs both a token and an unexpired sign-in. An expired one still fills in the fields below,
  // so the JSON can say whose sign-in ran out.
  r.Authenticated = !c.AccessToken.empty() && !r.Expired;
  r.Email = c.UserEmail;
  r.UserID = c.UserID;
  r.OrgID = c.OrgID;
  r.OrgName = c.OrgName;
  // Formatted once, so the JSON and the text show the same expiry.
  r.ExpiresAt = brisel::timefmt::FormatRFC3339(c.ExpiresAt);
  r.AgentID = c.AgentID;
  r.ClientID = c.ClientID;
  if (output::IsJSON()) {
    output::JSON(r.ToJSON());
  } else if (r.Authenticated) {
    printIdentity(c, r.ExpiresAt);
  } else {
    printExpired(c);
  }
}

}  // namespace

void registerWhoami(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "whoami";
  c->short_desc = "Show current authentication status";
  c->long_desc =
      "Display the currently authenticated user, or indicate if not logged in.\n"
      "\n"
      "Examples:\n"
      "  quorix whoami              Show current user\n"
      "  quorix whoami --json       Output JSON (for the desktop app)";
  c->run = [](cli::Command&, const cli::Args&) -> error {
    runWhoami();
    return nullptr;
  };
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
