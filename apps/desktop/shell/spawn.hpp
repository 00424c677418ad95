#pragma once

#include <string>
#include <vector>

namespace brisel::shell {

// Starts argv[0] (looked up on PATH) with only the standard streams inherited and without waiting
// for it; a background waiter reaps it. Returns an empty text on success, else the system error.
std::string SpawnDetached(const std::vector<std::string>& argv);

// "No such file or directory (os error 2)"
std::string SystemErrorText(int err);

}  // namespace brisel::shell
