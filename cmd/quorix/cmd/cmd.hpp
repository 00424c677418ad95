// The agent's command tree: the root command, its global flags and every command group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/cli/cli.hpp"

namespace quorix::cmd {

// Process-wide values bound to the global flags.
extern bool jsonFlag;
extern std::string gatewayURL;
extern std::string platformURL;
extern const std::string versionName;

// Built-in addresses of the organisation's platform, used when neither flag nor environment names one.
extern const char* const kDefaultGatewayURL;
extern const char* const kDefaultPlatformURL;

// The revision text of the root's version: "<7 hex> (<time>)[ +dirty]" or "unknown".
std::string buildStamp();

// Builds the whole tree (registration steps in their fixed order).
std::unique_ptr<brisel::cli::Command> NewRootCmd();

// Parses the arguments (without the program name), runs the command and returns the exit status.
int Execute(const std::vector<std::string>& args);

// Registration steps, one per command group.
void registerAgent(brisel::cli::Command& root);
void registerAudit(brisel::cli::Command& root);
void registerAuth(brisel::cli::Command& root);
void registerConfig(brisel::cli::Command& root);
void registerDevice(brisel::cli::Command& root);
void registerFleet(brisel::cli::Command& root);
void registerLogin(brisel::cli::Command& root);
void registerLogout(brisel::cli::Command& root);
void registerRoot(brisel::cli::Command& root);
void registerServe(brisel::cli::Command& root);
void registerServers(brisel::cli::Command& root);
void registerSettings(brisel::cli::Command& root);
void registerSignup(brisel::cli::Command& root);
void registerStats(brisel::cli::Command& root);
void registerUsage(brisel::cli::Command& root);
void registerWhoami(brisel::cli::Command& root);

}  // namespace quorix::cmd
