/*
 * Builds the version command: running it passes the binary's build settings through getFrom, and
 * versionText lays out the resulting commit and time for PrintErr.
 */
#include "pkg/buildinfo/buildinfo.hpp"

#include <unistd.h>

namespace brisel::buildinfo {

#ifndef BRISEL_VERSION_NAME
// Used only when the build does not define a name itself.
#define BRISEL_VERSION_NAME "main"
#endif
const std::string Version = BRISEL_VERSION_NAME;

std::pair<std::string, std::string> getFrom(const std::optional<std::vector<Setting>>& info) {
  std::string commit = "unknown";
  std::string time = "unknown";
  if (!info) return {commit, time};
  // A missing setting leaves "unknown", and a repeated key takes its last value. substr keeps a
  // revision shorter than 7 characters whole.
  for (const auto& s : *info) {
    if (s.key == "vcs.time") time = s.value;
    if (s.key == "vcs.revision") commit = s.value.substr(0, 7);
  }
  return {commit, time};
}

std::pair<std::string, std::string> get() { return getFrom(ReadBuildInfo()); }

std::string versionText(const std::pair<std::string, std::string>& ct) {
  return "Version       " + Version + "\nGit Commit    " + ct.first + "\nGit Timestamp " + ct.second + "\n";
}

std::unique_ptr<cli::Command> NewVersionCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "version";
  cmd->short_desc = "Print the version information of this binary";
  cmd->args = cli::NoArgs();
  cmd->run = [](cli::Command& c, const cli::Args&) -> errors::error {
    c.PrintErr(versionText(get()));
    return nullptr;
  };
  return cmd;
}

}  // namespace brisel::buildinfo
