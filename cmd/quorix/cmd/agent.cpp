/*
 * Adds an "agent login" command that trades a client id and secret for a platform token and keeps
 * both for later use. registerAgent binds the flags to file-level strings, and the command's
 * handler reads them back through runAgentLogin, so they hold values only once the command line is
 * parsed. Login checks its input first, then contacts the platform, then stores the secret in the
 * keychain and the token through auth::Save. A keychain failure is held back until the token has
 * been saved.
 */
#include <cstdlib>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
using errors::error;

namespace {

// Shared between flag registration and the handler. The flag set is given their addresses, so they
// live at file level, not inside registerAgent.
std::string agentClientID;
std::string agentSecret;
std::string agentSecretEnv;

// The secret comes first: from the named variable when one is named, else from the flag.
errors::Result<std::string> resolveAgentSecret() {
  // Naming a variable is binding: if it is unset or empty the login fails, even when
  // --client-secret was given too. There is no fall back to the flag.
  if (!agentSecretEnv.empty()) {
    const char* v = std::getenv(agentSecretEnv.c_str());
    if (v == nullptr || *v == '\0') return errors::New("--client-secret-env names " + agentSecretEnv + ", which is empty or unset");
    return std::string(v);
  }
  if (!agentSecret.empty()) return agentSecret;
  return cli::UsageError(errors::New("provide the secret with --client-secret-env (preferred) or --client-secret"));
}

// Both inputs are checked before any request is made. The secret is resolved first, so when both
// are missing the error is about the secret.
error runAgentLogin() {
  auto secret = resolveAgentSecret();
  if (!secret.ok()) return secret.err();
  if (agentClientID.empty()) return cli::UsageError(errors::New("--client-id is required"));

  output::Info("Exchanging agent credentials...");
  auto creds = auth::ExchangeAgentCredentials(brisel::httpx::Context::Background(), platformURL, agentClientID, *secret);
  if (!creds.ok()) return creds.err();
  // The token is saved even when the keyring fails: it works until it expires.
  error keyringErr = auth::SaveAgentSecret(agentClientID, *secret);
  // A failure here returns at once and takes precedence: if the keychain failed as well, only the
  // save error is reported.
  if (auto err = auth::Save(*creds)) return errors::New("could not save agent credentials: " + errors::Text(err));
  // The command reports an error although the token is already stored and usable, because without
  // the stored secret it cannot be renewed.
  if (keyringErr) {
    return errors::New("authenticated, but the client secret could not be stored in the keychain: " + errors::Text(keyringErr) +
                       " — this token will work until it expires and then cannot be renewed");
  }
  output::Success("Authenticated as agent %s", shown(creds->AgentID));
  // Converted to local time first, and only the time of day is printed: 9:05:07 shows as 09:05:07,
  // with no date even if expiry falls after midnight.
  const auto wall = brisel::timefmt::ToCivil(creds->ExpiresAt.Local());
  output::Dimmed("Token expires %s", brisel::text::Sprintf("%02d:%02d:%02d", wall.hour, wall.minute, wall.second));
  return nullptr;
}

}  // namespace

void registerAgent(cli::Command& root) {
  auto group = std::make_unique<cli::Command>();
  group->use = "agent";
  group->short_desc = "Act as an agent rather than as a person";
  group->long_desc =
      "Authenticate this machine as an agent — a non-human principal with its own\n"
      "grants and its own credential. Intended for CI and unattended automation,\n"
      "where there is no person to complete a browser sign-in and no device to enroll.";

  auto login = std::make_unique<cli::Command>();
  login->use = "login";
  login->short_desc = "Authenticate as an agent using its client credentials";
  login->long_desc =
      "Exchange an agent's client id and secret for a short-lived platform token.\n"
      "\n"
      "The secret is stored in this machine's keychain, not in the credentials file:\n"
      "it is valid until revoked, unlike the tokens beside it, so it must not end up\n"
      "in a dotfile that backups and directory sync will copy.\n"
      "\n"
      "Prefer --client-secret-env in CI so the secret never appears in a process\n"
      "listing or a shell history file.";
  login->Flags().String(&agentClientID, "client-id", "", "", "The agent credential's client id");
  login->Flags().String(&agentSecret, "client-secret", "", "",
                        "The client secret. Prefer --client-secret-env; a value here is visible in the process list.");
  login->Flags().String(&agentSecretEnv, "client-secret-env", "", "", "Name of an environment variable holding the client secret");
  // Captures nothing and ignores its arguments; all input reaches runAgentLogin through the bound
  // strings.
  login->run = [](cli::Command&, const cli::Args&) -> error { return runAgentLogin(); };
  // Ownership passes to the group here and to root below, so each command must be fully set up
  // before its move; the local pointer is null afterwards.
  group->AddCommand(std::move(login));

  root.AddCommand(std::move(group));
}

}  // namespace quorix::cmd
