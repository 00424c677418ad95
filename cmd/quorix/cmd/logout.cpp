#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/output/output.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
using brisel::errors::error;

void registerLogout(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "logout";
  c->short_desc = "Clear stored credentials";
  c->long_desc = "Remove stored authentication credentials from ~/.quorix/credentials.";
  // Only the local sign-in goes: the device key, the settings and a running proxy keep theirs.
  c->run = [](cli::Command&, const cli::Args&) -> error {
    if (auto err = auth::Clear()) return err;
    output::Success("Logged out — credentials removed");
    return nullptr;
  };
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
