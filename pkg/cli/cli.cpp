// The command tree: resolution of command words, help and usage texts, and the run sequence.
#include "pkg/cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cli/cli_internal.hpp"
#include "pkg/text/text.hpp"

namespace brisel::cli {

// ---- mistakes in the command line ----

namespace {

// A handler's error that reports a mistake in the command line; it reads exactly as the error it marks.
class UsageMistake final : public errors::Error {
 public:
  explicit UsageMistake(error inner) : inner_(std::move(inner)) {}
  std::string Text() const override { return inner_->Text(); }
  // Hands out the marked error, so a walk along the chain still reaches the handler's own error
  // beneath the mark.
  std::vector<error> Unwrap() const override { return {inner_}; }

 private:
  error inner_;
};

}  // namespace

// Execute takes a non-null error as a failure, so wrapping null would turn a handler's success
// into one.
error UsageError(error err) { return err ? std::make_shared<const UsageMistake>(std::move(err)) : nullptr; }

// ---- argument rules ----

ArgsRule ArbitraryArgs() {
  return [](Command&, const Args&) -> error { return nullptr; };
}

ArgsRule NoArgs() {
  return [](Command& cmd, const Args& args) -> error {
    if (!args.empty()) {
      // Only the first argument is named: for the path "app sync" and the arguments x y the text
      // is: unknown command "x" for "app sync".
      return errors::New("unknown command " + text::Quote(args[0]) + " for " + text::Quote(cmd.CommandPath()));
    }
    return nullptr;
  };
}

ArgsRule ExactArgs(int n) {
  // The count is captured by value because the rule is stored and called after this function has
  // returned.
  return [n](Command&, const Args& args) -> error {
    if (static_cast<int>(args.size()) != n) {
      return errors::New(text::Sprintf("accepts %d arg(s), received %d", n, static_cast<int>(args.size())));
    }
    return nullptr;
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](Command&, const Args& args) -> error {
    // The cast keeps the comparison signed; against an unsigned size a negative n would become
    // huge and reject every call.
    if (static_cast<int>(args.size()) < n) {
      return errors::New(
          text::Sprintf("requires at least %d arg(s), only received %d", n, static_cast<int>(args.size())));
    }
    return nullptr;
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](Command&, const Args& args) -> error {
    if (static_cast<int>(args.size()) > n) {
      return errors::New(text::Sprintf("accepts at most %d arg(s), received %d", n, static_cast<int>(args.size())));
    }
    return nullptr;
  };
}

// Both ends are inclusive: RangeArgs(1, 2) accepts one or two arguments. With min above max no
// count passes.
ArgsRule RangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) -> error {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      return errors::New(text::Sprintf("accepts between %d and %d arg(s), received %d", min, max, got));
    }
    return nullptr;
  };
}

// ---- output ----

Writer FdWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      // A short write drops only what was taken: if 4 of 10 bytes went out, the next round sends
      // the other 6. An interrupted call took nothing, so the same text is tried again. Empty text
      // causes no call at all.
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a broken stream
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += " ";
    s += text::Quote(items[i]);
  }
  return s + "]";
}

// ---- the tree ----

// Access to the tree's private parts for the run sequence and the built-in commands.
struct Runner {
  // Clears what an earlier Execute on the same tree left behind; otherwise one --help would make
  // the next run of that command print its help again. Only the marks are reset here, not the
  // values that flags stored in their targets.
  static void ResetState(Command& c) {
    c.help_requested_ = false;
    c.version_requested_ = false;
    c.help_shown_ = false;
    for (FlagSet* set : {&c.flags_, &c.persistent_flags_}) {
      for (auto& f : set->flags_) f->changed = false;
    }
    for (auto& child : c.children_) ResetState(*child);
  }

  static void AddDefaultFlags(Command& c) {
    // The lookup lets this run repeatedly, as it does from Execute and from UsageString, since
    // defining a name twice throws. It also leaves a help flag that the program defined in charge.
    // If -h already belongs to another flag, own or inherited, the help flag gets its long form
    // only.
    if (!c.LookupFlag("help")) {
      c.flags_.Bool(&c.help_requested_, "help", c.LookupShorthand('h') ? "" : "h", false, "help for " + c.Name());
    }
    if (!c.version.empty() && !c.LookupFlag("version")) {
      c.flags_.Bool(&c.version_requested_, "version", c.LookupShorthand('v') ? "" : "v", false,
                    "version for " + c.Name());
    }
  }

  static void AddDefaultFlagsTree(Command& c) {
    AddDefaultFlags(c);
    for (auto& child : c.children_) AddDefaultFlagsTree(*child);
  }

  // All names are tried before any alias, so a command named "rm" wins over an earlier sibling
  // that has "rm" as an alias. Among equal names the one added first is found. The match is exact,
  // including case.
  static Command* FindChild(Command& c, std::string_view word) {
    for (auto& child : c.children_) {
      if (child->Name() == word) return child.get();
    }
    for (auto& child : c.children_) {
      for (const auto& a : child->aliases) {
        if (a == word) return child.get();
      }
    }
    return nullptr;
  }

  static const std::vector<std::unique_ptr<Command>>& Children(const Command& c) { return c.children_; }
  static bool HelpRequested(const Command& c) { return c.help_requested_; }
  static bool VersionRequested(const Command& c) { return c.version_requested_; }
  static void MarkHelpShown(Command& root) { root.help_shown_ = true; }
  static bool HelpShown(const Command& root) { return root.help_shown_; }
  // The version function is taken from this command alone; unlike the help function, it is not
  // searched for among the ancestors.
  static std::string VersionText(Command& c) {
    if (c.version_func_) return c.version_func_(c);
    return c.Name() + " version " + c.version + "\n";
  }
  static void AddBuiltins(Command& root);
};

Command::Command() {
  // The back pointers let a flag set reach its command, and through it the inherited flags. They
  // stay valid because a Command can be neither copied nor moved.
  flags_.owner_ = this;
  persistent_flags_.owner_ = this;
}

Command::~Command() = default;

// The child must not be null. The parent owns it, so the child's plain parent pointer can't
// outlive its target, and the returned reference stays good when more children are added because
// each one sits in its own allocation.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Returns a sorted copy of the pointers; children_ itself keeps the order of addition, which
// FindChild relies on. The stable sort keeps that order among equal names too.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Takes the first word of use, skipping leading blanks: "help [command]" gives "help", and a text
// that is empty or all blanks gives "".
std::string Command::Name() const {
  std::size_t start = use.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  std::size_t end = use.find(' ', start);
  return use.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  // Ancestors contribute only their names; the argument placeholders come from this command's own
  // use text. A text that already places [flags] somewhere is not given a second one.
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // Every command has at least its help flag.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

bool Command::IsAvailableCommand() const {
  // Leaving out the built-in help command also keeps it from being suggested for a mistyped word;
  // UsageString lists it through its mark instead. A group without run whose children are all
  // hidden counts as unavailable, because the check goes down the tree.
  if (hidden || builtin_help_) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailableCommand(); });
}

Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = flags_.Lookup(name)) return f;
  if (Flag* f = persistent_flags_.Lookup(name)) return f;
  // Ancestors are searched in their persistent sets only, so a parent's local flag is unknown to
  // its children. The nearest definition wins.
  for (Command* p = parent_; p; p = p->parent_) {
    if (Flag* f = p->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

// Example of the hiding rule: the root has a persistent --output with -o, and a command defines
// its own --output without a shorthand. The search for -o finds the root's flag, but
// LookupFlag("output") returns the command's, so -o is not accepted there.
Flag* Command::LookupShorthand(char c) {
  std::string s(1, c);
  auto find = [&](FlagSet& set) -> Flag* {
    for (auto& f : set.flags_) {
      if (f->shorthand == s) return f.get();
    }
    return nullptr;
  };
  if (Flag* f = find(flags_)) return f;
  if (Flag* f = find(persistent_flags_)) return f;
  for (Command* p = parent_; p; p = p->parent_) {
    if (Flag* f = find(p->persistent_flags_)) {
      // A nearer flag of the same name hides this one, shorthand included.
      if (LookupFlag(f->name) == f) return f;
    }
  }
  return nullptr;
}

std::function<void(Command&)> Command::HelpFunc() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->help_func_) return c->help_func_;
  }
  return DefaultHelp;
}

Writer Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return c->out_;
  }
  return FdWriter(1);
}

Writer Command::Err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return c->err_;
  }
  return FdWriter(2);
}

void Command::Print(std::string_view text) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) {
      c->out_(text);
      return;
    }
  }
  FdWriter(2)(text);
}

// ---- help and usage ----

namespace internal {

namespace {

std::string TrimRight(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s.substr(0, end));
}

// The placeholder word of a flag's value: a `quoted` word in its usage, else one from its type.
std::pair<std::string, std::string> ValueName(const Flag& f) {
  // A usage of "write to `file`" gives the placeholder file and the text "write to file". A lone
  // back quote has no partner, so it stays in the text and the placeholder comes from the type.
  std::size_t a = f.usage.find('`');
  if (a != std::string::npos) {
    std::size_t b = f.usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = f.usage.substr(a + 1, b - a - 1);
      std::string usage = f.usage.substr(0, a) + name + f.usage.substr(b + 1);
      return {name, usage};
    }
  }
  if (f.type == "bool") return {"", f.usage};
  if (f.type == "stringSlice") return {"strings", f.usage};
  return {f.type, f.usage};
}

// Compares the default's text form, so it depends on how each type spells its empty value, such as
// "[]" for a list. A default that matches is left out of the help.
bool ZeroDefault(const Flag& f) {
  if (f.type == "bool") return f.def_value == "false";
  if (f.type == "string") return f.def_value.empty();
  if (f.type == "stringSlice") return f.def_value == "[]";
  return f.def_value == "0";
}

std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;  // left column, rest
  std::size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // The six blanks are as wide as "  -h, ", so long names line up whether or not a flag has a
    // shorthand.
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [value_name, usage] = ValueName(*f);
    if (!value_name.empty()) left += " " + value_name;
    width = std::max(width, left.size());
    std::string rest = usage;
    if (!ZeroDefault(*f)) {
      rest += f->type == "string" ? " (default " + text::Quote(f->def_value) + ")" : " (default " + f->def_value + ")";
    }
    lines.emplace_back(std::move(left), std::move(rest));
  }
  std::string out;
  for (const auto& [left, rest] : lines) {
    // Padding needs the widest left column, hence the second pass. With "      --output string"
    // (21) as the widest, "  -h, --help" (12) gets 21 - 12 + 3 = 12 blanks. The trim after it
    // removes the padding when a flag has no usage text.
    out += left + std::string(width - left.size() + 3, ' ') + rest;
    out = TrimRight(out);
    out += "\n";
  }
  return TrimRight(out);
}

std::vector<Flag*> SortedByName(std::vector<Flag*> v) {
  std::stable_sort(v.begin(), v.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return v;
}

}  // namespace

std::vector<Flag*> LocalFlags(Command& cmd) {
  std::vector<Flag*> v;
  for (const auto& f : cmd.Flags().All()) v.push_back(f.get());
  for (const auto& f : cmd.PersistentFlags().All()) v.push_back(f.get());
  return SortedByName(std::move(v));
}

std::vector<Flag*> InheritedFlags(Command& cmd) {
  std::vector<Flag*> v;
  std::set<std::string> seen;
  for (const auto& f : cmd.Flags().All()) seen.insert(f->name);
  for (const auto& f : cmd.PersistentFlags().All()) seen.insert(f->name);
  for (Command* p = cmd.Parent(); p; p = p->Parent()) {
    for (const auto& f : p->PersistentFlags().All()) {
      // The insert succeeds only for a name not seen before. As the walk goes upward from the
      // nearest parent, a flag redefined closer to the command hides the outer one, which matches
      // what LookupFlag would find.
      if (seen.insert(f->name).second) v.push_back(f.get());
    }
  }
  return SortedByName(std::move(v));
}

// A root with its own argument rule judges its words itself. Without one, a word that names no
// subcommand is treated as a mistyped command by Execute and the help command.
bool RootRejectsArgs(Command& cmd) { return !cmd.Parent() && cmd.HasSubCommands() && !cmd.args; }

}  // namespace internal

std::string Command::UsageString() {
  // This may be called without any Execute before it, so the default flags are added here as well;
  // otherwise the list could lack --help.
  Runner::AddDefaultFlags(*this);
  const bool subs = HasAvailableSubCommands();
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) s += ", " + a;
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    // The name column is 11 wide at least and grows with the longest name shown. Lengths are
    // counted in characters, not bytes, to keep names outside ASCII aligned.
    std::size_t pad = 11;
    std::vector<Command*> shown;
    for (Command* c : Commands()) {
      if (c->IsAvailableCommand() || c->builtin_help_) {
        shown.push_back(c);
        pad = std::max(pad, text::RuneCount(c->Name()));
      }
    }
    s += "\n\nAvailable Commands:";
    for (Command* c : shown) s += "\n  " + text::PadRight(c->Name(), pad) + " " + c->short_desc;
  }
  std::string local = internal::FlagUsages(internal::LocalFlags(*this));
  if (!local.empty()) s += "\n\nFlags:\n" + local;
  std::string inherited = internal::FlagUsages(internal::InheritedFlags(*this));
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + inherited;
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpString() {
  std::string desc = internal::TrimRight(long_desc.empty() ? short_desc : long_desc);
  std::string s;
  if (!desc.empty()) s = desc + "\n\n";
  // A command with neither run nor children has no usage to show, so only its description remains.
  // If that is empty too, the result is empty and DefaultHelp prints nothing.
  if (Runnable() || HasSubCommands()) s += UsageString();
  return s;
}

void DefaultHelp(Command& cmd) {
  std::string s = cmd.HelpString();
  if (!s.empty()) cmd.PrintOut(s);
}

// ---- resolution and the run sequence ----

namespace internal {

namespace {

// A flag's definition in the commands below `c`, for flags given before the subcommand that owns them.
Flag* FindBelow(Command& c, std::string_view name, char shorthand) {
  // An empty name switches the match to the shorthand. A child's own flags and then everything
  // below it are searched before its next sibling, so when several commands define the flag, the
  // first in that order decides whether it takes a value.
  for (Command* child : c.Commands()) {
    for (FlagSet* set : {&child->Flags(), &child->PersistentFlags()}) {
      for (const auto& f : set->All()) {
        if (name.empty() ? (f->shorthand.size() == 1 && f->shorthand[0] == shorthand) : f->name == name) {
          return f.get();
        }
      }
    }
    if (Flag* f = FindBelow(*child, name, shorthand)) return f;
  }
  return nullptr;
}

// Whether a flag word takes the next word as its value, so that the value is not read as a command name.
bool ConsumesNext(Command& c, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) {
    std::string_view name = std::string_view(s).substr(2);
    Flag* f = c.LookupFlag(name);
    if (!f) f = FindBelow(c, name, 0);
    // An unknown flag counts as taking no value, so the next word is still tried as a command
    // name.
    return f && !f->IsBool();
  }
  // A group of shorthands: only the last one may wait for a value.
  for (std::size_t i = 1; i < s.size(); ++i) {
    Flag* f = c.LookupShorthand(s[i]);
    if (!f) f = FindBelow(c, "", s[i]);
    if (!f) return false;
    // The first flag in the group that is not a bool settles it. In "-vo" with v a bool, o is last
    // and waits for the next word. In "-ofile" o stands at index 1 of 6 characters, so the
    // remaining letters are its value.
    if (!f->IsBool()) return i == s.size() - 1;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char can hold for bytes
  // outside ASCII; the cast avoids that.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Counts single-character insertions, deletions and replacements, keeping just two rows of the
// table. Swapped neighbours cost two: "stauts" and "status" are 2 apart.
std::size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into prev. With an empty a the loop never ran, and prev
  // still holds the starting row, whose last entry is the length of b.
  return prev[b.size()];
}

}  // namespace

// Goes down the tree while words name children and collects everything else in its original order
// for the flag parser. If --level takes a value, `app --level 3 set x` resolves to set with the
// rest --level 3 x and the first word x.
Resolution Resolve(Command& root, const Args& args) {
  Resolution r;
  r.cmd = &root;
  bool resolving = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Checked again for each word, because stepping into a command that disables flag parsing must
    // hand over all the words after it untouched.
    if (!resolving || r.cmd->disable_flag_parsing) {
      resolving = false;
      r.rest.push_back(s);
      continue;
    }
    // The marker stays in the rest for the parser to see. Words after it never become the first
    // word, so `app -- foo` is not reported as an unknown command.
    if (s == "--") {
      resolving = false;
      r.rest.push_back(s);
      continue;
    }
    // A lone "-" is not a flag and goes through the command lookup like an ordinary word.
    if (s.size() > 1 && s[0] == '-') {
      r.rest.push_back(s);
      // The value is moved along with its flag so that it can't be mistaken for a subcommand. A
      // flag at the very end has no word to take; the missing value is left to the parser.
      if (ConsumesNext(*r.cmd, s) && i + 1 < args.size()) r.rest.push_back(args[++i]);
      continue;
    }
    if (s.empty()) {  // names no command; stays an argument
      r.rest.push_back(s);
      continue;
    }
    if (Command* child = Runner::FindChild(*r.cmd, s)) {
      r.cmd = child;
      continue;
    }
    // The first word that names no command ends the search, so a later argument that happens to
    // equal a subcommand's name stays an argument.
    resolving = false;
    r.first_word = s;
    r.has_first_word = true;
    r.rest.push_back(s);
  }
  return r;
}

std::string UnknownCommandText(Command& root, const std::string& word) {
  std::string s = "unknown command " + text::Quote(word) + " for " + text::Quote(root.CommandPath());
  std::string typed = Lower(word);
  std::vector<std::string> suggestions;
  for (const auto& c : Runner::Children(root)) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = Lower(c->Name());
    // Either test is enough: "comp" is 6 edits from "completion" but is a prefix of it, so it
    // still leads to the suggestion. Both sides are in lower case, while the list shows the name
    // as defined. Aliases are not considered.
    if (Levenshtein(typed, name) <= 2 || name.rfind(typed, 0) == 0) suggestions.push_back(c->Name());
  }
  if (!suggestions.empty()) {
    s += "\n\nDid you mean this?\n";
    for (const auto& n : suggestions) s += "\t" + n + "\n";
  }
  return s;
}

}  // namespace internal

namespace {

std::unique_ptr<Command> NewHelpCommand(Command& root) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "help [command]";
  cmd->short_desc = "Help about any command";
  cmd->long_desc = "Help provides help for any command in the application.\nSimply type " + root.Name() +
                   " help [path to command] for full details.";
  cmd->run = [](Command& c, const Args& args) -> error {
    Command& top = *c.Root();
    // Topics resolve just as a real command line does, aliases included, so `help settings bogus`
    // shows the help of settings. The unknown topic message appears only when the first word
    // already fails at a root that rejects arguments, and it still counts as success.
    internal::Resolution r = internal::Resolve(top, args);
    if (r.cmd == &top && r.has_first_word && internal::RootRejectsArgs(top)) {
      c.PrintOut("Unknown help topic " + QuoteList(args) + "\n" + top.UsageString());
      return nullptr;
    }
    r.cmd->Help();
    // Execute resolved the help command, not the topic, so the mark is left on the root, where
    // Execute reads it after the handler returns.
    Runner::MarkHelpShown(top);
    return nullptr;
  };
  cmd->valid_args_function = [](Command& c, const Args& args, std::string_view to_complete) {
    std::vector<std::string> out;
    Command* cur = c.Root();
    for (const auto& a : args) {
      // The words typed so far must each name a command one level further down; after one that
      // doesn't, there is nothing to offer. An empty to_complete matches every available child.
      cur = Runner::FindChild(*cur, a);
      if (!cur) return out;
    }
    for (Command* child : cur->Commands()) {
      if (child->IsAvailableCommand() && child->Name().rfind(to_complete, 0) == 0) out.push_back(child->Name());
    }
    return out;
  };
  return cmd;
}

std::unique_ptr<Command> NewShellCommand(const std::string& shell, const std::string& program, std::string how,
                                         std::string (*script)(const std::string&)) {
  auto cmd = std::make_unique<Command>();
  cmd->use = shell;
  cmd->short_desc = "Generate the autocompletion script for " + shell;
  cmd->long_desc = "Generate the autocompletion script for " + program + " for the " + shell + " shell.\n\n" + how;
  cmd->args = NoArgs();
  // The script function and the program name are captured by value, as the handler runs long after
  // this function has returned.
  cmd->run = [script, program](Command& c, const Args&) -> error {
    c.PrintOut(script(program));
    return nullptr;
  };
  return cmd;
}

std::unique_ptr<Command> NewCompletionCommand(Command& root) {
  // The name is copied into the texts and handlers once, when the command is built, so a later
  // change to the root's use text does not reach the scripts.
  const std::string p = root.Name();
  auto cmd = std::make_unique<Command>();
  cmd->use = "completion";
  cmd->short_desc = "Generate the autocompletion script for the specified shell";
  cmd->long_desc = "Generate the autocompletion script for " + p +
                   " for the specified shell.\nSee each sub-command's help for details on how to use the generated "
                   "script.\n";
  cmd->AddCommand(NewShellCommand(
      "bash", p,
      "The script uses the bash-completion package when it is installed.\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <(" + p + " completion bash)\n\n"
      "To load completions for every new session, run once:\n\n"
      "\t" + p + " completion bash > ~/.local/share/bash-completion/completions/" + p + "\n\n"
      "You will need to start a new shell for this setup to take effect.\n",
      internal::BashScript));
  cmd->AddCommand(NewShellCommand(
      "zsh", p,
      "If shell completion is not already enabled in your environment you will need\n"
      "to enable it. You can execute the following once:\n\n"
      "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <(" + p + " completion zsh)\n\n"
      "To load completions for every new session, save the script as _" + p + " in a folder of your $fpath:\n\n"
      "\t" + p + " completion zsh > \"${fpath[1]}/_" + p + "\"\n\n"
      "You will need to start a new shell for this setup to take effect.\n",
      internal::ZshScript));
  cmd->AddCommand(NewShellCommand(
      "fish", p,
      "To load completions in your current shell session:\n\n"
      "\t" + p + " completion fish | source\n\n"
      "To load completions for every new session, run once:\n\n"
      "\t" + p + " completion fish > ~/.config/fish/completions/" + p + ".fish\n\n"
      "You will need to start a new shell for this setup to take effect.\n",
      internal::FishScript));
  return cmd;
}

std::unique_ptr<Command> NewCompleteCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "__complete [command-line]";
  cmd->short_desc = "Request shell completion choices for the specified command-line";
  cmd->hidden = true;
  // The words after __complete are the command line being completed. Parsed here, their flags
  // would be taken for flags of this command.
  cmd->disable_flag_parsing = true;
  cmd->run = [](Command& c, const Args& args) -> error {
    c.PrintOut(internal::CompletionOutput(*c.Root(), args));
    return nullptr;
  };
  return cmd;
}

}  // namespace

void Runner::AddBuiltins(Command& root) {
  // A root without children stays as it is: adding these would give it subcommands, and without an
  // argument rule it would then reject its own arguments as unknown commands.
  if (!root.HasSubCommands()) return;
  // The lookups keep a second Execute from adding the commands again, and let the program supply
  // its own. A help command of the program's own does not get the mark and is listed by the
  // ordinary rules.
  if (!FindChild(root, "help")) root.AddCommand(NewHelpCommand(root)).builtin_help_ = true;
  if (!FindChild(root, "completion")) root.AddCommand(NewCompletionCommand(root));
  if (!FindChild(root, "__complete")) root.AddCommand(NewCompleteCommand()).builtin_complete_ = true;
}

Command::ExecResult Command::Execute(const Args& argv) {
  Command& root = *this;
  // The built-in commands come first so that the default flags reach them too. Both must be in
  // place before the words are resolved and parsed, and the reset must come before parsing sets
  // any mark.
  Runner::AddBuiltins(root);
  Runner::AddDefaultFlagsTree(root);
  Runner::ResetState(root);

  internal::Resolution r = internal::Resolve(root, argv);
  Command& cmd = *r.cmd;
  ExecResult res;
  res.cmd = &cmd;

  // Comes before flag parsing, so a mistyped command is reported even if its flags are wrong as
  // well. Below the root an unknown word is an ordinary argument: a group without run answers it
  // with its help.
  if (&cmd == &root && r.has_first_word && internal::RootRejectsArgs(root)) {
    std::string msg = internal::UnknownCommandText(root, r.first_word);
    res.err = errors::New(msg);
    cmd.PrintErr("Error: " + msg + "\nRun '" + root.CommandPath() + " --help' for usage.\n");
    return res;
  }

  auto fail = [&](error err, bool usage = true) {
    // an error may quote remote or typed text: it must not be able to drive the terminal
    std::string report = "Error: " + text::StripTerminalControl(errors::Text(err)) + "\n";
    if (usage) report += cmd.UsageString() + "\n";
    cmd.PrintErr(report);
    res.err = std::move(err);
    return res;
  };
  // The usage helps with a mistake in the command line, not with work that failed: a handler's own
  // failure is reported by its error alone.
  auto failed = [&](error err) {
    // Worked out before the call, because moving err into fail leaves nothing here to examine, and
    // the order in which arguments are evaluated is not fixed.
    const bool mistake = errors::As<UsageMistake>(err) != nullptr;
    return fail(std::move(err), mistake);
  };

  Args positional;
  if (cmd.disable_flag_parsing) {
    positional = r.rest;
  } else {
    internal::ParseOutcome po = internal::ParseFlags(cmd, r.rest, false);
    // A parse error wins over a help request on the same line. Help and version in turn come
    // before the argument rule, so `--help` works without the required arguments.
    if (!po.error.empty()) return fail(errors::New(po.error));
    positional = std::move(po.positional);
    if (Runner::HelpRequested(cmd)) {
      cmd.Help();
      res.help_shown = true;
      return res;
    }
    if (Runner::VersionRequested(cmd)) {
      cmd.PrintOut(Runner::VersionText(cmd));
      res.version_shown = true;
      return res;
    }
  }
  // Naming a group alone is not an error: it prints the help and returns a null err, without
  // checking any arguments.
  if (!cmd.Runnable()) {
    cmd.Help();
    res.help_shown = true;
    return res;
  }
  ArgsRule rule = cmd.args ? cmd.args : ArbitraryArgs();
  if (error err = rule(cmd, positional)) return fail(err);

  // Only the nearest hook runs; those of outer ancestors are not chained. It receives the resolved
  // command rather than the one that defines it, and its error stops the run before the handler
  // starts.
  for (Command* c = &cmd; c; c = c->Parent()) {
    if (c->persistent_pre_run) {
      // The completion back end prints candidates only; the tree's hooks stay out of it.
      if (cmd.builtin_complete_) break;
      if (error err = c->persistent_pre_run(cmd, positional)) return failed(err);
      break;
    }
  }
  if (error err = cmd.run(cmd, positional)) return failed(err);
  res.help_shown = Runner::HelpShown(root);
  return res;
}

}  // namespace brisel::cli
