// Runs a program for a test and collects what it wrote and how it ended.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::testsupport {

struct RunResult {
  std::string out, err;
  int status = -1;  // exit status, or 128+signal
};

struct RunOptions {
  // Variables to set (a value of nullopt removes the variable); the rest of the environment is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // written to standard input, which is then closed
  std::string cwd;
  std::chrono::milliseconds timeout{20000};  // killed after this
};

// This process's environment as "NAME=value" texts, with `vars` applied (nullopt removes a variable).
std::vector<std::string> Environment(const std::map<std::string, std::optional<std::string>>& vars);

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs "sh -c <script>".
RunResult Shell(const std::string& script, const RunOptions& opts = {});

}  // namespace brisel::testsupport
