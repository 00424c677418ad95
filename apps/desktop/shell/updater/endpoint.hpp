#pragma once
// The update address and the names this build goes by in it and in release manifests.

#include <string>

namespace brisel::updater {

// The operating system's name and the processor architecture of this build: "linux", "x86_64".
std::string BuildTarget();
std::string BuildArch();

// Replaces {{current_version}}, {{target}} and {{arch}}, written plain or percent-encoded, by the
// given values.
std::string FillEndpoint(const std::string& endpoint, const std::string& version, const std::string& target,
                         const std::string& arch);

}  // namespace brisel::updater
