/*
 * Enrolls this machine's signing key with the platform, lists the registered devices and revokes
 * one. All three commands start from platformClient, which needs a stored sign-in. Enrolling is
 * the long path: it obtains a device id and key, gets a code from the user's authenticator, opens
 * a challenge and sends the public key together with the answer. Each step returns its error at
 * once, so a later step can rely on the results before it. Three flags can supply values that
 * would otherwise be looked up or asked for.
 */
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
namespace json = brisel::json;
using errors::error;

namespace {

// Passed as arguments of their own around text that went through shown(), so the only styling in
// the line is what this code adds.
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

// Empty has a meaning for each: the host name is used, a new factor is set up, or the code is read
// from standard input.
std::string enrollName;
std::string enrollFactorID;
std::string enrollCode;

// One line from standard input, without its line feed. Input that ends first is an error ("EOF").
errors::Result<std::string> readLine() {
  // Reads one byte at a time so that nothing past the line feed is taken from standard input.
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is not a failure; the bytes gathered so far are kept and
    // the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Plain("read /dev/stdin: " + brisel::osx::ErrnoText(errno));
    // Text without a closing line feed is dropped: "123456" followed by the end of input gives the
    // error, "123456\n" gives the code.
    if (n == 0) return errors::Plain("EOF");
    if (c == '\n') return line;
    line += c;
  }
}

// The credentials are loaded anew for each command, and a failure to load them ends it before it
// sends a request of its own.
errors::Result<api::Client> platformClient() {
  auto creds = auth::LoadValid(brisel::httpx::Context::Background(), platformURL);
  if (!creds.ok()) return creds.err();
  return api::NewClientForPlatform(gatewayURL, platformURL, *creds);
}

// The factor to challenge and the code that answers it: a factor is set up when none is given, and
// the code is asked for when none is given.
errors::Result<std::pair<std::string, std::string>> resolveMFAChallenge(const api::Client& client, std::string factorID,
                                                                         std::string code) {
  // The secret must be shown before the code is asked for, because the user's app needs it to
  // produce one. A given factor id skips all of this.
  if (factorID.empty()) {
    auto factor = client.EnrollMFA();
    if (!factor.ok()) return factor.err();
    output::Header("Set up your authenticator");
    output::Plain("");
    output::Plain("  Add this secret to your authenticator app:");
    output::Plain("");
    output::Plain("    %s%s%s", kBold, shown(factor->Secret), kReset);
    output::Plain("");
    output::Warning("This secret is shown once and is never stored on our servers.");
    output::Plain("");
    // Changes only this function's copy, which is returned with the code; the flag's variable
    // keeps its value.
    factorID = factor->FactorID;
  }
  if (code.empty()) {
    output::Plain("Enter the 6-digit code from your authenticator app:");
    auto line = readLine();
    if (!line.ok()) return errors::Errorf("could not read the authenticator code: %w", line.err());
    // Trimming lets a pasted " 123456 " pass as "123456", and a blank line becomes empty and stops
    // here, before a challenge is opened.
    code = std::string(brisel::text::TrimSpace(*line));
    if (code.empty()) return errors::New("an authenticator code is required to enroll a device");
  }
  return std::make_pair(factorID, code);
}

error runEnroll() {
  auto client = platformClient();
  if (!client.ok()) return client.err();
  // The id and the key are obtained before the user is involved, so a failure in either does not
  // waste a code or set up a factor for nothing.
  auto deviceID = settings::EnsureDeviceID();
  if (!deviceID.ok()) return deviceID.err();
  deviceauth::Store store;
  auto key = store.LoadOrCreate();
  if (!key.ok()) return key.err();
  // Read only after LoadOrCreate, the call that settles where the key is kept.
  if (store.UsedFallback) {
    output::Warning("No OS keyring available — the device key is stored in a file (0600).");
    output::Dimmed("  Anything running as your user can read it. A keyring-backed");
    output::Dimmed("  system protects it with the OS instead of file permissions.");
  }
  // Only this public form is handed to the platform client; the key itself is passed to nothing
  // else in this function.
  auto jwk = deviceauth::PublicKeyJWK(*key);
  if (!jwk.ok()) return jwk.err();

  auto answer = resolveMFAChallenge(*client, enrollFactorID, enrollCode);
  if (!answer.ok()) return answer.err();
  // These names refer into answer, which therefore has to stay alive until the device is enrolled.
  const auto& [factorID, code] = *answer;
  // Opened once the code is in hand, so the time the user spends typing does not run against it.
  // Its ChallengeID ties the code to this attempt in the next call.
  auto challenge = client->ChallengeMFA(factorID);
  if (!challenge.ok()) return challenge.err();
  const std::string name = enrollName.empty() ? hostName() : enrollName;
  auto enrolled = client->EnrollDevice(*deviceID, *jwk, challenge->ChallengeID, code, name);
  if (!enrolled.ok()) return enrolled.err();

  if (output::IsJSON()) {
    output::JSON(api::ToJSON(*enrolled));
    return nullptr;
  }
  output::Success("Device enrolled: %s", shown(enrolled->Name));
  output::Plain("");
  output::Dimmed("  key fingerprint  %s", shown(enrolled->JKT));
  output::Dimmed("  device id        %s", shown(enrolled->DeviceID));
  output::Plain("");
  // Nothing above replaces the stored credentials, so the token in use is still the one from
  // before the enrollment.
  output::Info("Sign in again to pick up a device-bound token.");
  return nullptr;
}

error runList() {
  auto client = platformClient();
  if (!client.ok()) return client.err();
  auto devices = client->ListDevices();
  if (!devices.ok()) return devices.err();
  if (output::IsJSON()) {
    // The result has two layers: the outer one says whether the request worked, the inner one
    // whether there is a list at all. Starting from NilList keeps a missing list distinct from an
    // empty one in the JSON.
    json::Value list = json::Value::NilList();
    if (*devices) {
      json::Array a;
      for (const auto& d : **devices) a.push_back(api::ToJSON(d));
      list = std::move(a);
    }
    output::JSON(list);
    return nullptr;
  }
  // In plain text a missing and an empty list read the same. The order of the tests matters, as
  // the list may be dereferenced only when present.
  if (!*devices || (*devices)->empty()) {
    output::Info("No devices registered. Run 'quorix device enroll' to add this one.");
    return nullptr;
  }
  output::Header("Registered devices");
  output::Plain("");
  for (const auto& d : **devices) {
    // A device without a name is shown by its device id, so the heading is not blank.
    output::Plain("  %s%s%s  (%s)", kBold, shown(d.Name.empty() ? d.DeviceID : d.Name), kReset, shown(d.Status));
    output::Dimmed("    id           %s", shown(d.ID));
    output::Dimmed("    fingerprint  %s", shown(d.JKT));
    if (!d.LastUsedAt.empty()) output::Dimmed("    last used    %s", shown(d.LastUsedAt));
  }
  return nullptr;
}

// Sends the id as given and asks for no confirmation. The success line is printed only when the
// call returned no error.
error runRevoke(const std::string& id) {
  auto client = platformClient();
  if (!client.ok()) return client.err();
  if (auto err = client->RevokeDevice(id)) return err;
  output::Success("Device revoked. Its sessions have been ended.");
  return nullptr;
}

}  // namespace

void registerDevice(cli::Command& root) {
  auto group = std::make_unique<cli::Command>();
  group->use = "device";
  group->short_desc = "Manage this device's signing key";
  group->long_desc =
      "Register this device so its requests carry a cryptographic proof.\n"
      "\n"
      "Until a device is enrolled, an access token is a bearer credential: anyone\n"
      "who intercepts it can use it. After enrolling, each request is signed by a\n"
      "private key that never leaves this machine, so a stolen token alone is not\n"
      "enough.";

  auto enroll = std::make_unique<cli::Command>();
  enroll->use = "enroll";
  enroll->short_desc = "Register this device, verified by your authenticator app";
  enroll->long_desc =
      "Enrollment requires a code from your authenticator app.\n"
      "\n"
      "That is deliberate: authorizing this with your login alone would be\n"
      "circular, since anyone who stole your password could register their own\n"
      "device and be fully trusted. The second factor has to be something the\n"
      "password does not already unlock.";
  enroll->Flags().String(&enrollName, "name", "", "", "Label for this device (defaults to hostname)");
  // Given together with --code, enrollment reads nothing from standard input and can run
  // unattended.
  enroll->Flags().String(&enrollFactorID, "factor-id", "", "", "Existing authenticator factor ID (skips setup)");
  enroll->Flags().String(&enrollCode, "code", "", "", "Code from your authenticator app");
  enroll->run = [](cli::Command&, const cli::Args&) -> error { return runEnroll(); };
  group->AddCommand(std::move(enroll));

  auto list = std::make_unique<cli::Command>();
  list->use = "list";
  list->short_desc = "List devices registered to this account";
  list->run = [](cli::Command&, const cli::Args&) -> error { return runList(); };
  group->AddCommand(std::move(list));

  auto revoke = std::make_unique<cli::Command>();
  revoke->use = "revoke <device-id>";
  revoke->short_desc = "Revoke a registered device and end its sessions";
  // Guarantees that args[0] exists when the lambda below reads it.
  revoke->args = cli::ExactArgs(1);
  revoke->run = [](cli::Command&, const cli::Args& args) -> error { return runRevoke(args[0]); };
  group->AddCommand(std::move(revoke));

  root.AddCommand(std::move(group));
}

}  // namespace quorix::cmd
