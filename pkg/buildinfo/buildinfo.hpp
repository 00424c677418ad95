// Which source revision this program was built from, and the `version` command that prints it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cli/cli.hpp"

namespace brisel::buildinfo {

// The version name; a build may set another one.
extern const std::string Version;

struct Setting {
  std::string key, value;
};

// The build settings recorded into the program ("vcs.revision", "vcs.time", "vcs.modified"),
// or nothing when the program carries no build information.
std::optional<std::vector<Setting>> ReadBuildInfo();

// The commit (first seven characters of the revision) and the commit time, "unknown" where absent.
std::pair<std::string, std::string> get();
std::pair<std::string, std::string> getFrom(const std::optional<std::vector<Setting>>& info);

// The three lines the version command prints.
std::string versionText(const std::pair<std::string, std::string>& commitAndTime);

// The `version` command, ready to be registered on the root command.
std::unique_ptr<cli::Command> NewVersionCmd();

}  // namespace brisel::buildinfo
