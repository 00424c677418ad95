#pragma once
// How this copy of the program was installed, and installing a verified package over it with
// administrator rights asked through polkit.

#include <string>
#include <vector>

namespace brisel::updater {

enum class Origin { Deb, Rpm, Unpackaged };

// Asks the system's package databases which package owns `executable` (dpkg-query, then rpm).
Origin DetectOrigin(const std::string& executable);

// The command that installs `package_file` for the origin; empty for an unpackaged copy.
std::vector<std::string> InstallCommand(Origin origin, const std::string& package_file);

struct RunOutcome {
  int status = -1;          // exit status, or 128 + signal
  std::string error;        // set when the program could not be started
  std::string stderr_text;  // what it wrote on standard error (the first 64 KiB)
};

// Runs argv (argv[0] looked up on PATH) with standard input closed and waits for it.
RunOutcome RunAndWait(const std::vector<std::string>& argv);

}  // namespace brisel::updater
