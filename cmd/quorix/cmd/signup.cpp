/*
 * Registers the `signup` command, which opens the web app's signup page in the browser and then
 * points the user to `quorix login`.
 */
#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/output/output.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
using brisel::errors::error;

namespace {

// Set during static initialisation. kWebAppURL is a pointer to a literal and so is ready earlier,
// whatever order the source files are initialised in.
const std::string kSignupURL = std::string(api::kWebAppURL) + "/signup";

error runSignup() {
  output::Info("Opening signup page...");
  if (auto err = openBrowser(kSignupURL)) {
    output::Warning("Could not open browser automatically");
    output::Plain("");
    output::Plain("  Sign up at: %s%s%s", "\x1b[1;36m", kSignupURL, "\x1b[0m");
    // The error is still returned after the address is printed, so the caller learns that no
    // browser opened.
    return err;
  }
  output::Success("Opened %s", kSignupURL);
  output::Dimmed("After signing up, run 'quorix login' to authenticate.");
  return nullptr;
}

}  // namespace

void registerSignup(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "signup";
  c->short_desc = "Create a free Brisel account";
  c->long_desc = "Opens your browser to create a free Brisel account. No credit card required.";
  c->run = [](cli::Command&, const cli::Args&) -> error { return runSignup(); };
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
