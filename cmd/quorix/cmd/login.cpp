/*
 * Signs the user in with a device code: it requests a code, shows it, tries to open the browser,
 * polls until the platform answers, then checks and saves the credentials. Each step needs the
 * result of the one before, and a failure ends the command, except that a browser that won't open
 * only leads to a printed address. Nothing is saved until the token reply has passed
 * credentialsFromToken.
 */
#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/output/output.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
using errors::error;

namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kLink = "\x1b[1;36m";
constexpr const char* kReset = "\x1b[0m";

error runLogin() {
  // Done before a code is requested, so an unusable directory is reported before the user has
  // approved anything in the browser.
  if (auto err = auth::EnsureConfigDir()) return errors::Errorf("failed to start login: %w", err);
  output::Info("Requesting device code...");
  auto code = auth::RequestDeviceCode(platformURL);
  if (!code.ok()) return errors::Errorf("failed to start login: %w", code.err());

  output::Plain("");
  // Only the remote text goes through shown; applied to the whole line, it would also strip the
  // escape sequences that make the code bold.
  output::Plain("  Your code: %s%s%s", kBold, shown(code->UserCode), kReset);
  output::Plain("");

  output::Info("Opening browser for authentication...");
  // A returned error tests as true, so this branch is the failure case. Sign-in continues, since
  // the address can be opened by hand.
  if (openBrowser(code->VerificationURI)) {
    output::Warning("Could not open browser automatically");
    output::Plain("  Open this URL: %s%s%s", kLink, shown(code->VerificationURI), kReset);
  }
  output::Dimmed("Waiting for authentication...");
  output::Plain("");

  const DeviceBinding device = signInDevice();
  auto token = auth::PollForToken(platformURL, code->DeviceCode, code->Interval, device.deviceID, device.publicKeyJWK,
                                  device.deviceName);
  if (!token.ok()) return errors::Errorf("authentication failed: %w", token.err());
  auto creds = credentialsFromToken(*token);
  if (!creds.ok()) return errors::Errorf("authentication failed: %w", creds.err());
  if (auto err = auth::Save(*creds)) return errors::Errorf("failed to save credentials: %w", err);

  output::Success("Authenticated as %s", shown(creds->UserEmail));
  output::Dimmed("Credentials stored in ~/.quorix/credentials");
  output::Plain("");
  output::Dimmed("Next: run 'quorix config claude-code' to generate your MCP config");
  return nullptr;
}

}  // namespace

void registerLogin(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "login";
  c->short_desc = "Authenticate with the MCP Gateway";
  c->long_desc = "Start an OAuth device flow to authenticate with the gateway. Opens your browser to complete sign-in.";
  c->run = [](cli::Command&, const cli::Args&) -> error { return runLogin(); };
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
