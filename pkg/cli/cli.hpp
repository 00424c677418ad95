// A small command-line parser: a tree of commands with local and inherited flags, argument rules,
// generated help and usage texts, a `help` command and shell completion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"

namespace brisel::cli {

using errors::error;

struct Command;
using Args = std::vector<std::string>;
using RunFunc = std::function<error(Command&, const Args&)>;
using ArgsRule = std::function<error(Command&, const Args&)>;
// Receives one whole piece of output per call.
using Writer = std::function<void(std::string_view)>;

ArgsRule ArbitraryArgs();
// Any argument is reported as an unknown command of this command.
ArgsRule NoArgs();
ArgsRule ExactArgs(int n);
ArgsRule MinimumNArgs(int n);
ArgsRule MaximumNArgs(int n);
ArgsRule RangeArgs(int min, int max);

// Marks a handler's error as a mistake in the command line (an argument or flag value it refuses, a
// flag it needs), so that the usage text follows the error line as it does for the parser's own
// errors. Any other error of a handler or pre-run is printed without the usage. The text and the
// chain stay those of `err`; null stays null.
error UsageError(error err);

// Writers on a file descriptor; each call is one write(2) (repeated only after a short write).
Writer FdWriter(int fd);

// Completion directives printed on the last line of `__complete` output; they add up.
enum CompDirective : int {
  kCompDefault = 0,        // the shell may fall back to file names
  kCompError = 1,          // nothing to complete
  kCompNoSpace = 2,        // no blank after the completed word
  kCompNoFileComp = 4,     // never fall back to file names
};

struct Flag {
  std::string name;
  std::string shorthand;  // empty or one ASCII character
  std::string usage;
  std::string type;       // "bool", "string", "int", "int64", "stringSlice"
  std::string def_value;  // default as text, as listed in the help
  bool hidden = false;
  bool changed = false;   // given on the command line
  // Parses and stores a value; returns "" or the parse error's text.
  std::function<std::string(std::string_view)> set;

  bool IsBool() const { return type == "bool"; }
  bool IsSlice() const { return type == "stringSlice"; }
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default into the target at once. Defining a name (or shorthand) twice in
  // one command throws std::logic_error.
  void Bool(bool* target, std::string name, std::string shorthand, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string shorthand, std::string def, std::string usage);
  // A platform-sized integer, which is 64 bits here; shown as "int" in the help.
  void Int(std::int64_t* target, std::string name, std::string shorthand, std::int64_t def, std::string usage);
  void Int64(std::int64_t* target, std::string name, std::string shorthand, std::int64_t def, std::string usage);
  // Repeatable; each value may hold several comma-separated items. The first value given replaces the default.
  void StringSlice(std::vector<std::string>* target, std::string name, std::string shorthand,
                   std::vector<std::string> def, std::string usage);

  // Whether the flag was given on the command line. Also answers for flags this command inherits.
  bool Changed(std::string_view name) const;
  // Keeps the flag out of help texts and completion; it still parses. Throws for an unknown name.
  void MarkHidden(std::string_view name);

  // This set's own flags, in definition order.
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  Flag* Lookup(std::string_view name) const;

 private:
  friend struct Command;
  friend struct Runner;
  Flag& Add(std::string name, std::string shorthand, std::string usage, std::string type, std::string def);

  Command* owner_ = nullptr;
  std::vector<std::unique_ptr<Flag>> flags_;
};

struct Command {
  struct ExecResult {
    Command* cmd = nullptr;  // the command that was resolved (the root for an unknown command)
    error err;               // already printed on the error stream when not null
    bool help_shown = false;
    bool version_shown = false;
  };

  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // "device revoke <device-id>": the first word is the name
  std::vector<std::string> aliases;
  std::string short_desc;
  std::string long_desc;
  std::string example;
  std::string version;  // root only: enables -v/--version
  ArgsRule args;        // null: any arguments (the root with subcommands takes none)
  RunFunc run;          // null: a group that prints its help
  RunFunc persistent_pre_run;  // the nearest one up the tree runs before run
  std::vector<std::string> valid_args;
  std::function<std::vector<std::string>(Command&, const Args&, std::string_view to_complete)> valid_args_function;
  bool hidden = false;
  // Every word after the command's name reaches run unparsed (no flags, not even --help).
  bool disable_flag_parsing = false;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  // Children sorted by name.
  std::vector<Command*> Commands() const;

  std::string Name() const;
  std::string CommandPath() const;  // "quorix settings set"
  std::string UseLine() const;      // "quorix settings set <key> <value> [flags]"
  Command* Parent() { return parent_; }
  const Command* Parent() const { return parent_; }
  Command* Root();
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !children_.empty(); }
  // Not hidden and either runnable or a group with something to offer; `help` never counts.
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;

  // Finds a flag this command accepts: its own, its persistent ones, then those inherited from ancestors.
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(char c);

  std::string UsageString();
  std::string HelpString();  // the default help text
  void SetHelpFunc(std::function<void(Command&)> f) { help_func_ = std::move(f); }
  // The help function in effect: this command's, else the nearest ancestor's, else DefaultHelp.
  std::function<void(Command&)> HelpFunc() const;
  void Help() { HelpFunc()(*this); }
  // Produces the -v/--version output; default "<name> version <version>\n".
  void SetVersionFunc(std::function<std::string(Command&)> f) { version_func_ = std::move(f); }

  // Output streams, inherited from the parent when not set here. Out defaults to standard output and
  // Err to standard error.
  void SetOut(Writer w) { out_ = std::move(w); }
  void SetErr(Writer w) { err_ = std::move(w); }
  Writer Out() const;
  Writer Err() const;
  // The out stream when one was set on this command or an ancestor, else standard error.
  void Print(std::string_view text) const;
  void PrintOut(std::string_view text) const { Out()(text); }
  void PrintErr(std::string_view text) const { Err()(text); }

  // Runs the tree on args (without the program name) from this command, which must be the root.
  // Prints help, usage and errors itself; neither exits nor prints anything after an error.
  ExecResult Execute(const Args& args);

 private:
  friend class FlagSet;
  friend struct Runner;

  FlagSet flags_;
  FlagSet persistent_flags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::function<void(Command&)> help_func_;
  std::function<std::string(Command&)> version_func_;
  Writer out_;
  Writer err_;
  bool help_requested_ = false;
  bool version_requested_ = false;
  bool help_shown_ = false;       // root: the help command printed a help text
  bool builtin_help_ = false;     // the `help` command added by Execute
  bool builtin_complete_ = false; // the hidden completion back end
};

// The parser's own help text (description, blank line, usage) written to the command's out stream.
void DefaultHelp(Command& cmd);

// Go's %q for a single text and for a list of texts ("[\"a\" \"b\"]").
std::string QuoteList(const std::vector<std::string>& items);

}  // namespace brisel::cli
