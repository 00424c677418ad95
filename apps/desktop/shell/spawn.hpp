#pragma once

#include <string>
#include <vector>

namespace brisel::shell {

// Starts argv[0] (looked up on PATH) with only the standard streams inherited and without waiting
// for it; a background waiter reaps it. Returns an empty text on success, else the system error.
std::string SpawnDetached(const std::vector<std::string>& argv);

// The program's own file as it was named when the process started (the first call records it).
// After an upgrade replaced the file, /proc/self/exe reads "... (deleted)"; this stays the path.
std::string StartupExecutable();

// "No such file or directory (os error 2)"
std::string SystemErrorText(int err);

}  // namespace brisel::shell
