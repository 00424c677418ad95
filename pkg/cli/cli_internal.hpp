// Pieces shared by the parser and the completion code; not part of the public interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.hpp"

namespace brisel::cli::internal {

// Where the command words of a line lead.
struct Resolution {
  Command* cmd = nullptr;
  Args rest;               // every word that is not a command name, in order
  std::string first_word;  // the first positional word (before any "--"); empty when there is none
  bool has_first_word = false;
};
Resolution Resolve(Command& root, const Args& args);

struct ParseOutcome {
  Args positional;
  std::string error;       // first parse error (strict mode stops there)
  bool dash_seen = false;  // "--" was given
  Flag* pending = nullptr; // the last word was a flag that still waits for its value
};
// Parses flags against everything `cmd` accepts. Lenient mode skips bad words instead of stopping.
ParseOutcome ParseFlags(Command& cmd, const Args& args, bool lenient);

// The error an unknown word at the root gives, suggestions included.
std::string UnknownCommandText(Command& root, const std::string& word);

// Flags a command accepts, sorted by name: its own (local and persistent) and the inherited ones.
std::vector<Flag*> LocalFlags(Command& cmd);
std::vector<Flag*> InheritedFlags(Command& cmd);

// Whether the command takes no positional word at all at the root: it has subcommands and no rule.
bool RootRejectsArgs(Command& cmd);

// The hidden command's answer for a partial command line: candidates, then ":<directive>".
std::string CompletionOutput(Command& root, const Args& words);

std::string BashScript(const std::string& program);
std::string ZshScript(const std::string& program);
std::string FishScript(const std::string& program);

// Go-style conversions with the texts of Go's strconv errors.
std::string ParseBoolValue(std::string_view s, bool* out);
std::string ParseIntValue(std::string_view s, int bits, std::int64_t* out);
std::string QuoteByte(unsigned char c);

}  // namespace brisel::cli::internal
