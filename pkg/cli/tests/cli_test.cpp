/*
 * Exercises the command-line library by building a small in-memory program and comparing its
 * output, returned result and handler calls with exact expected values. The App fixture owns the
 * command tree, binds flags to its own fields, collects both output streams in strings and logs
 * what ran. Many tests are tables: a row gets a fresh App, Run receives the words that would
 * follow the program name, and the result, captured text and log are checked afterwards. The
 * completion tests at the end go further, running the generated scripts in real shells with the
 * program replaced by a stub.
 */
#include "pkg/cli/cli.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace brisel::cli {
namespace {

// The comma is added once s holds some text, so a trailing empty argument stays visible while a
// leading one does not: {"-", ""} gives "-," but {"", "a"} gives "a".
std::string Join(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : ",") + a;
  return s;
}

// A small tree shaped like the agent's: a group with two children, an alias, argument rules,
// persistent flags on the root, a failing handler and a hidden command.
struct App {
  // Must be declared before root: members are initialised in declaration order, and root binds to
  // the object created here. The tree's callbacks capture this and its flags point at the fields
  // below, so an App has to stay at the address where it was built.
  std::unique_ptr<Command> owned = std::make_unique<Command>();
  Command& root = *owned;
  std::string out, err;
  // Counting writer calls lets a test tell a message sent in one piece from the same text sent in
  // several.
  int out_writes = 0, err_writes = 0;
  // Holds "pre <path> [args]" from the root's pre-run and "run <path> [args]" from Recorder
  // handlers, in call order. An empty log therefore means that neither of them was reached.
  std::vector<std::string> log;

  // From here to tags, the fields are the storage that flags write into. The tests read them after
  // Run to see what was parsed, including defaults for flags that were not given.
  bool json = false;
  std::string gateway;
  bool all = false, quiet = false, color = false, debug = false, force = false;
  std::int64_t history = 0;
  std::int64_t limit = 0;
  std::string format;
  std::vector<std::string> tags;
  // These three are non-owning pointers into the tree. They are taken from the reference
  // AddCommand returns, because the unique_ptr used to build each command is empty once it has
  // been moved in.
  Command* settings = nullptr;
  Command* set = nullptr;
  Command* servers = nullptr;

  App() {
    root.use = "app";
    root.short_desc = "App for tests";
    // The trailing spaces and blank lines are deliberate: kRootHelp expects them trimmed and
    // replaced by a single blank line before the usage, while the blank line and the indentation
    // inside the text survive.
    root.long_desc = "App long description.\n\n  with lines  \n\n";
    root.version = "1.2.3";
    root.SetOut([this](std::string_view s) {
      out += s;
      ++out_writes;
    });
    root.SetErr([this](std::string_view s) {
      err += s;
      ++err_writes;
    });
    // The arguments are the target, long name, shorthand, default and description. Being
    // persistent on the root, these two flags are accepted by every subcommand and show up there
    // under "Global Flags".
    root.PersistentFlags().Bool(&json, "json", "", false, "Output as JSON for scripting");
    root.PersistentFlags().String(&gateway, "gateway", "", "https://gw.example", "Gateway URL");
    // Subcommands inherit this unless a nearer ancestor sets its own, so a successful run of a
    // Recorder command logs two entries, with this one first.
    root.persistent_pre_run = [this](Command& c, const Args& args) -> error {
      log.push_back("pre " + c.CommandPath() + " [" + Join(args) + "]");
      return nullptr;
    };

    auto s = std::make_unique<Command>();
    // No run function is set, which makes this a pure group: reaching it prints its help, and its
    // usage line reads "[command]" rather than "[flags]".
    s->use = "settings";
    s->short_desc = "Read or modify settings";
    settings = &root.AddCommand(std::move(s));

    auto get = std::make_unique<Command>();
    get->use = "get";
    get->short_desc = "Print current settings";
    get->run = Recorder();
    // Does its own prefix filtering, where an empty prefix matches both keys, and offers nothing
    // once a first argument is present. The keys are listed out of alphabetical order so that the
    // completion test can show that this order is kept.
    get->valid_args_function = [](Command&, const Args& args, std::string_view to_complete) {
      std::vector<std::string> keys;
      if (!args.empty()) return keys;
      for (std::string k : {"proxy-port", "gateway-url"}) {
        if (k.rfind(to_complete, 0) == 0) keys.push_back(k);
      }
      return keys;
    };
    settings->AddCommand(std::move(get));

    auto st = std::make_unique<Command>();
    st->use = "set <key> <value>";
    st->short_desc = "Update a settings field";
    st->args = ExactArgs(2);
    st->run = Recorder();
    st->Flags().Bool(&force, "force", "f", false, "overwrite without asking");
    set = &settings->AddCommand(std::move(st));

    auto sv = std::make_unique<Command>();
    sv->use = "servers";
    sv->aliases = {"ls"};
    sv->short_desc = "List servers";
    sv->example = "  app servers --all";
    sv->run = Recorder();
    sv->Flags().Bool(&all, "all", "a", false, "show all servers");
    sv->Flags().Bool(&quiet, "quiet", "q", false, "only names");
    // A switch that defaults to true, so the usage prints "(default true)"; the switches that
    // default to false get no default note.
    sv->Flags().Bool(&color, "color", "", true, "colour the table");
    sv->Flags().Bool(&debug, "debug", "", false, "internal");
    // Has to follow the definition, as marking an unknown name throws. The flag then disappears
    // from the usage text and from completion.
    sv->Flags().MarkHidden("debug");
    // Int and Int64 both write to 64-bit fields but are labelled "int" and "int64" in the usage.
    // The default 5 is printed there, whereas the zero default of limit is left out.
    sv->Flags().Int(&history, "history", "n", 5, "how many entries");
    sv->Flags().Int64(&limit, "limit", "", 0, "stop after this many");
    sv->Flags().String(&format, "format", "", "table", "output format");
    // The back-quoted word names the value in the usage: the entry becomes "--tag tag" and the
    // quotes are dropped from the description.
    sv->Flags().StringSlice(&tags, "tag", "", {}, "filter by `tag`");
    servers = &root.AddCommand(std::move(sv));

    auto cfg = std::make_unique<Command>();
    cfg->use = "config <client>";
    cfg->short_desc = "Generate client configuration";
    cfg->args = ExactArgs(1);
    // Completion offers these words for the first argument and stops after it, since the command
    // takes exactly one.
    cfg->valid_args = {"claude", "cursor", "sync"};
    cfg->run = Recorder();
    root.AddCommand(std::move(cfg));

    auto version = std::make_unique<Command>();
    version->use = "version";
    version->short_desc = "Print the version";
    version->args = NoArgs();
    version->run = Recorder();
    root.AddCommand(std::move(version));

    auto fail = std::make_unique<Command>();
    fail->use = "fail";
    fail->short_desc = "Always fails";
    // "typed" stands for a value the handler refuses: a mistake in the command line.
    fail->run = [](Command&, const Args& args) -> error {
      error boom = errors::New("boom");
      return !args.empty() && args[0] == "typed" ? UsageError(boom) : boom;
    };
    root.AddCommand(std::move(fail));

    auto secret = std::make_unique<Command>();
    secret->use = "secret";
    secret->short_desc = "Not listed";
    // Keeps the command out of the root usage, out of the "Did you mean this?" suggestions and out
    // of completion.
    secret->hidden = true;
    secret->run = Recorder();
    root.AddCommand(std::move(secret));
  }

  // Builds the handler shared by the commands that should succeed. It records the full command
  // path and the arguments left after flag parsing, so one string proves both which command ran
  // and what it received.
  RunFunc Recorder() {
    return [this](Command& c, const Args& args) -> error {
      log.push_back("run " + c.CommandPath() + " [" + Join(args) + "]");
      return nullptr;
    };
  }

  // Takes the words without the program name. Captured text, write counts and the log pile up over
  // several calls on one App, so a test that reuses it must clear what it compares.
  Command::ExecResult Run(const Args& args) { return root.Execute(args); }
};

// Usage texts the tests compare byte for byte.
const char* const kSetUsage =
    "Usage:\n"
    "  app settings set <key> <value> [flags]\n"
    "\n"
    "Flags:\n"
    "  -f, --force   overwrite without asking\n"
    "  -h, --help    help for set\n"
    "\n"
    "Global Flags:\n"
    "      --gateway string   Gateway URL (default \"https://gw.example\")\n"
    "      --json             Output as JSON for scripting\n";

// Command names are padded to a 12-character column even though "get" and "set" need only three,
// which matches the column in kRootUsage. Flag columns are instead sized per section, leaving
// three spaces after the longest entry.
const char* const kSettingsUsage =
    "Usage:\n"
    "  app settings [command]\n"
    "\n"
    "Available Commands:\n"
    "  get         Print current settings\n"
    "  set         Update a settings field\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for settings\n"
    "\n"
    "Global Flags:\n"
    "      --gateway string   Gateway URL (default \"https://gw.example\")\n"
    "      --json             Output as JSON for scripting\n"
    "\n"
    "Use \"app settings [command] --help\" for more information about a command.\n";

// Flags are sorted by long name with the automatic --help among them, and entries without a
// shorthand are indented so that the long names line up. The alias line starts with the command's
// own name.
const char* const kServersUsage =
    "Usage:\n"
    "  app servers [flags]\n"
    "\n"
    "Aliases:\n"
    "  servers, ls\n"
    "\n"
    "Examples:\n"
    "  app servers --all\n"
    "\n"
    "Flags:\n"
    "  -a, --all             show all servers\n"
    "      --color           colour the table (default true)\n"
    "      --format string   output format (default \"table\")\n"
    "  -h, --help            help for servers\n"
    "  -n, --history int     how many entries (default 5)\n"
    "      --limit int64     stop after this many\n"
    "  -q, --quiet           only names\n"
    "      --tag tag         filter by tag\n"
    "\n"
    "Global Flags:\n"
    "      --gateway string   Gateway URL (default \"https://gw.example\")\n"
    "      --json             Output as JSON for scripting\n";

// The completion and help commands are not added by App; they join the tree during Execute, so
// this text matches only after a first run. The root's persistent flags stand under "Flags" here
// because they are its own.
const char* const kRootUsage =
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  config      Generate client configuration\n"
    "  fail        Always fails\n"
    "  help        Help about any command\n"
    "  servers     List servers\n"
    "  settings    Read or modify settings\n"
    "  version     Print the version\n"
    "\n"
    "Flags:\n"
    "      --gateway string   Gateway URL (default \"https://gw.example\")\n"
    "  -h, --help             help for app\n"
    "      --json             Output as JSON for scripting\n"
    "  -v, --version          version for app\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

// The long description with its trailing whitespace trimmed, one blank line, then the usage.
const std::string kRootHelp = std::string("App long description.\n\n  with lines\n\n") + kRootUsage;

TEST(CliExecute, ResolvesCommandsWithFlagsAnywhere) {
  struct Case {
    Args args;
    std::string want_run;  // "<path> [args]"
    bool json;
    std::string gateway;
  };
  const std::string gw = "https://gw.example";
  // Of two settings of one flag the last wins, so "--json" followed by "--json=0" ends as false.
  // After "--" words are plain arguments, which is how "-1" reaches the handler. The last row
  // expects "[-,]" because Join shows the empty second argument as a bare comma.
  const Case cases[] = {
      {{"settings", "get"}, "app settings get []", false, gw},
      {{"--gateway", "http://x", "settings", "get"}, "app settings get []", false, "http://x"},
      {{"settings", "--json", "get", "a"}, "app settings get [a]", true, gw},
      {{"settings", "get", "a", "--gateway=y", "b"}, "app settings get [a,b]", false, "y"},
      {{"--json=false", "settings", "get"}, "app settings get []", false, gw},
      {{"--json", "settings", "get", "--json=0"}, "app settings get []", false, gw},
      {{"ls"}, "app servers []", false, gw},
      {{"ls", "--json"}, "app servers []", true, gw},
      {{"servers", "--", "--json", "-x", "get"}, "app servers [--json,-x,get]", false, gw},
      {{"settings", "set", "k", "--", "-1"}, "app settings set [k,-1]", false, gw},
      // A word after a positional one is never a command name.
      {{"servers", "settings", "get"}, "app servers [settings,get]", false, gw},
      {{"settings", "get", "-", ""}, "app settings get [-,]", false, gw},
  };
  for (const auto& c : cases) {
    App app;
    auto res = app.Run(c.args);
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(res.err, nullptr);
    EXPECT_EQ(app.err, "");
    // An assertion that ends the test, because the next line reads log[1]: entry 0 is the pre-run
    // and entry 1 the handler.
    ASSERT_EQ(app.log.size(), 2u);
    EXPECT_EQ(app.log[1], "run " + c.want_run);
    // Ties the returned command to the one that ran. The " [" matters: without it a parent path
    // such as "app settings" would also count as a prefix of "app settings get []".
    EXPECT_EQ(c.want_run.rfind(res.cmd->CommandPath() + " [", 0), 0u);
    EXPECT_EQ(app.json, c.json);
    EXPECT_EQ(app.gateway, c.gateway);
  }
}

TEST(CliExecute, FlagForms) {
  struct Case {
    Args args;
    bool all, quiet;
    std::int64_t history;
    std::int64_t limit;
    std::vector<std::string> tags;
  };
  const std::vector<std::string> none;
  // In a shorthand cluster the switches are read letter by letter and the first flag needing a
  // value takes the rest: "-qan3" sets q and a, then n to 3. Integers accept base prefixes and
  // underscores: 0x1f is 31, 017 is 1*8+7 = 15 and 0b101 is 5. 2147483648 is 2^31, so --history
  // must hold more than 32 bits. Repeated --tag values append, and double quotes keep a comma
  // inside one item.
  const Case cases[] = {
      {{"servers", "-n", "7"}, false, false, 7, 0, none},
      {{"servers", "-n7"}, false, false, 7, 0, none},
      {{"servers", "-n=7"}, false, false, 7, 0, none},
      {{"servers", "--history=7"}, false, false, 7, 0, none},
      {{"servers", "--history=2147483648"}, false, false, 2147483648, 0, none},
      {{"servers", "--history", "-7"}, false, false, -7, 0, none},
      {{"servers", "-aq"}, true, true, 5, 0, none},
      {{"servers", "-qan", "3"}, true, true, 3, 0, none},
      {{"servers", "-qan3"}, true, true, 3, 0, none},
      {{"servers", "--all=T", "-q=false"}, true, false, 5, 0, none},
      // A subcommand's own flags before its name: a value is not taken for a command name, and a
      // switch does not take the name as its value.
      {{"--history", "3", "servers"}, false, false, 3, 0, none},
      {{"-n", "3", "servers"}, false, false, 3, 0, none},
      {{"--all", "servers", "-q"}, true, true, 5, 0, none},
      {{"-qa", "ls"}, true, true, 5, 0, none},
      {{"servers", "-n", "0x1f", "--limit", "1_000"}, false, false, 31, 1000, none},
      {{"servers", "-n", "017", "--limit", "0b101"}, false, false, 15, 5, none},
      {{"servers", "-n", "0o17", "--limit", "-9223372036854775808"}, false, false, 15, INT64_MIN, none},
      {{"servers", "-n", "-2147483648", "--limit", "9223372036854775807"}, false, false, INT32_MIN, INT64_MAX, none},
      {{"servers", "--tag", "a,b", "--tag=c"}, false, false, 5, 0, {"a", "b", "c"}},
      {{"servers", "--tag", R"("x,y",z)"}, false, false, 5, 0, {"x,y", "z"}},
  };
  for (const auto& c : cases) {
    App app;
    auto res = app.Run(c.args);
    SCOPED_TRACE(Join(c.args));
    // Comparing texts rather than null pointers makes a failing row show the actual error message.
    EXPECT_EQ(errors::Text(res.err), "");
    EXPECT_EQ(res.cmd, app.servers);
    EXPECT_EQ(app.all, c.all);
    EXPECT_EQ(app.quiet, c.quiet);
    EXPECT_EQ(app.history, c.history);
    EXPECT_EQ(app.limit, c.limit);
    EXPECT_EQ(app.tags, c.tags);
  }
}

TEST(CliExecute, ChangedAnswersForOwnAndInheritedFlags) {
  App app;
  // gateway_changed starts as true so that the later EXPECT_FALSE passes only if the handler
  // really ran and overwrote it; the other two start as false for the same reason.
  bool json_changed = false, gateway_changed = true, all_changed = false;
  app.servers->run = [&](Command& c, const Args&) -> error {
    json_changed = c.Flags().Changed("json");
    gateway_changed = c.Flags().Changed("gateway");
    all_changed = c.Flags().Changed("all");
    return nullptr;
  };
  app.Run({"--json", "servers", "-a"});
  EXPECT_TRUE(json_changed);
  EXPECT_FALSE(gateway_changed);
  EXPECT_TRUE(all_changed);
  // The change made while parsing for the subcommand is visible in the root's own set as well.
  EXPECT_TRUE(app.root.PersistentFlags().Changed("json"));
}

TEST(CliExecute, UnknownCommandAtRoot) {
  struct Case {
    Args args;
    std::string want;
  };
  // Suggestions cover small spelling slips and prefixes, ignoring case: "settngs" lacks one
  // letter, "confgi" has two swapped, and "SERV" is a prefix in the wrong case. "lss" is one
  // letter away from the alias "ls" and still gets nothing.
  const Case cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"app\""},
      {{"settngs"}, "unknown command \"settngs\" for \"app\"\n\nDid you mean this?\n\tsettings\n"},
      {{"confgi"}, "unknown command \"confgi\" for \"app\"\n\nDid you mean this?\n\tconfig\n"},
      // Prefix matches, in the order the commands were added (settings before servers).
      {{"se"}, "unknown command \"se\" for \"app\"\n\nDid you mean this?\n\tsettings\n\tservers\n"},
      {{"SERV"}, "unknown command \"SERV\" for \"app\"\n\nDid you mean this?\n\tservers\n"},
      // Hidden commands, aliases and the help command are never offered.
      {{"secre"}, "unknown command \"secre\" for \"app\""},
      {{"lss"}, "unknown command \"lss\" for \"app\""},
      {{"hepl"}, "unknown command \"hepl\" for \"app\""},
      // Flags before the word do not change the outcome; the word is checked before any flag.
      {{"--json", "servres", "--bogus"}, "unknown command \"servres\" for \"app\"\n\nDid you mean this?\n\tservers\n"},
  };
  for (const auto& c : cases) {
    App app;
    auto res = app.Run(c.args);
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(errors::Text(res.err), c.want);
    EXPECT_EQ(res.cmd, &app.root);
    // This error prints a one-line hint in place of the whole usage. When there are suggestions,
    // the wanted text already ends in a newline, so the hint is set off by a blank line.
    EXPECT_EQ(app.err, "Error: " + c.want + "\nRun 'app --help' for usage.\n");
    EXPECT_EQ(app.out, "");
    EXPECT_TRUE(app.log.empty());
  }
}

TEST(CliExecute, ErrorsPrintTheErrorAndTheUsage) {
  struct Case {
    Args args;
    std::string want;
    std::string cmd_path;
  };
  // The command is resolved before flags are parsed, so "--json=maybe servers" is reported against
  // "app servers". In a cluster the message shows what is still unread: "-ax" fails as "-x"
  // because a was already consumed. An empty word after -n counts as a value and fails as a
  // number. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {{"version", "extra"}, "unknown command \"extra\" for \"app version\"", "app version"},
      {{"settings", "set", "k"}, "accepts 2 arg(s), received 1", "app settings set"},
      {{"config"}, "accepts 1 arg(s), received 0", "app config"},
      {{"servers", "--x"}, "unknown flag: --x", "app servers"},
      {{"servers", "--x=1"}, "unknown flag: --x", "app servers"},
      // An unknown flag does not swallow the next word: the error names the command given.
      {{"--bogus", "settings", "get"}, "unknown flag: --bogus", "app settings get"},
      {{"servers", "-x"}, "unknown shorthand flag: 'x' in -x", "app servers"},
      {{"servers", "-xyz"}, "unknown shorthand flag: 'x' in -xyz", "app servers"},
      {{"servers", "-ax"}, "unknown shorthand flag: 'x' in -x", "app servers"},
      {{"servers", "--=x"}, "bad flag syntax: --=x", "app servers"},
      {{"settings", "-v"}, "unknown shorthand flag: 'v' in -v", "app settings"},
      {{"--gateway"}, "flag needs an argument: --gateway", "app"},
      {{"servers", "-n"}, "flag needs an argument: 'n' in -n", "app servers"},
      {{"servers", "-an"}, "flag needs an argument: 'n' in -n", "app servers"},
      {{"servers", "--history", "abc"},
       "invalid argument \"abc\" for \"-n, --history\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax",
       "app servers"},
      {{"servers", "-n", ""},
       "invalid argument \"\" for \"-n, --history\" flag: strconv.ParseInt: parsing \"\": invalid syntax",
       "app servers"},
      {{"servers", "-n", "1__0"},
       "invalid argument \"1__0\" for \"-n, --history\" flag: strconv.ParseInt: parsing \"1__0\": invalid syntax",
       "app servers"},
      {{"servers", "-n", "0x"},
       "invalid argument \"0x\" for \"-n, --history\" flag: strconv.ParseInt: parsing \"0x\": invalid syntax",
       "app servers"},
      {{"servers", "-n", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"-n, --history\" flag: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range",
       "app servers"},
      {{"servers", "--limit=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--limit\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range",
       "app servers"},
      {{"servers", "--limit", "-9223372036854775809"},
       "invalid argument \"-9223372036854775809\" for \"--limit\" flag: strconv.ParseInt: parsing "
       "\"-9223372036854775809\": value out of range",
       "app servers"},
      {{"--json=maybe", "servers"},
       "invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax",
       "app servers"},
      {{"servers", "-a=yes"},
       "invalid argument \"yes\" for \"-a, --all\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax",
       "app servers"},
      {{"servers", "--tag", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--tag\" flag: parse error on line 1, column 2: bare \" in non-quoted-field",
       "app servers"},
      // A parse error wins over --help, as the words are read in order.
      {{"servers", "--help", "--bogus"}, "unknown flag: --bogus", "app servers"},
  };
  for (const auto& c : cases) {
    App app;
    auto res = app.Run(c.args);
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(errors::Text(res.err), c.want);
    ASSERT_NE(res.cmd, nullptr);
    EXPECT_EQ(res.cmd->CommandPath(), c.cmd_path);
    // The usage already ends in a newline, so the extra one leaves a blank line at the end. The
    // next check requires error and usage to arrive in a single write.
    EXPECT_EQ(app.err, "Error: " + c.want + "\n" + res.cmd->UsageString() + "\n");
    EXPECT_EQ(app.err_writes, 1);
    EXPECT_EQ(app.out, "");
    // The streamed log[0] is evaluated only when the check fails, which is exactly when the log
    // has an entry to read.
    EXPECT_TRUE(app.log.empty()) << app.log[0];
  }
}

// Runs the same handler twice with the same error text. Plain, it prints one line; marked with
// UsageError, it prints the usage too. The log holds just the pre-run because this handler is not
// a Recorder.
TEST(CliExecute, FailingHandlerPrintsTheUsageOnlyForAMistakeInTheCommandLine) {
  App app;
  auto res = app.Run({"fail", "--json"});
  EXPECT_EQ(errors::Text(res.err), "boom");
  EXPECT_EQ(app.err, "Error: boom\n");
  EXPECT_EQ(app.log, std::vector<std::string>{"pre app fail []"});
  EXPECT_TRUE(app.json);  // flags were in effect for the handler

  App typed;
  res = typed.Run({"fail", "typed"});
  EXPECT_EQ(errors::Text(res.err), "boom");
  EXPECT_EQ(typed.err, "Error: boom\n" + res.cmd->UsageString() + "\n");
  EXPECT_EQ(typed.err_writes, 1);

  // The mark changes neither the text nor what the chain is.
  error inner = errors::New("bad value");
  // Wraps on top of the mark, so the check below has to find inner through both layers.
  error marked = errors::Wrap(UsageError(inner), "set");
  EXPECT_EQ(errors::Text(marked), "set: bad value");
  EXPECT_TRUE(errors::Is(marked, inner));
  // Null stays null, so marking the result of a successful call does not turn it into an error.
  EXPECT_EQ(UsageError(nullptr), nullptr);
}

// Compares with the literal kSetUsage, where the table test compares with UsageString(), so a
// change in the rendered text itself is caught here. Usage printed after an error does not set
// help_shown.
TEST(CliExecute, ArgumentCountErrorBytes) {
  App app;
  auto res = app.Run({"settings", "set", "proxy-port"});
  EXPECT_EQ(app.err, std::string("Error: accepts 2 arg(s), received 1\n") + kSetUsage + "\n");
  EXPECT_FALSE(res.help_shown);
}

// Calls the rules directly, without parsing or a command tree. The command needs a name only
// because NoArgs quotes it in its message, and an empty wanted text means the arguments are
// accepted.
TEST(CliArgsRules, Texts) {
  Command cmd;
  cmd.use = "x";
  struct Case {
    ArgsRule rule;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {ExactArgs(2), {"a"}, "accepts 2 arg(s), received 1"},
      {ExactArgs(2), {"a", "b"}, ""},
      {MinimumNArgs(2), {"a"}, "requires at least 2 arg(s), only received 1"},
      {MinimumNArgs(2), {"a", "b", "c"}, ""},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {MaximumNArgs(1), {}, ""},
      {RangeArgs(1, 2), {}, "accepts between 1 and 2 arg(s), received 0"},
      {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {RangeArgs(1, 2), {"a"}, ""},
      {NoArgs(), {"a"}, "unknown command \"a\" for \"x\""},
      {NoArgs(), {}, ""},
      {ArbitraryArgs(), {"a", "b"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errors::Text(c.rule(cmd, c.args)), c.want);
}

TEST(CliExecute, GroupsPrintTheirHelpAndSucceed) {
  struct Case {
    Args args;
    // The expected command is found by a function because each row builds its own App, so no
    // pointer exists yet when the table is made.
    Command* (*which)(App&);
  };
  // An unknown word below a group prints that group's help and succeeds, unlike at the root, where
  // it is an error. The "--" row avoids that error because a word after it is not looked up as a
  // command.
  const Case cases[] = {
      {{"settings"}, [](App& a) { return a.settings; }},
      {{"settings", "frob"}, [](App& a) { return a.settings; }},
      {{"settings", "frob", "--json"}, [](App& a) { return a.settings; }},
      {{}, [](App& a) { return &a.root; }},
      {{"--json"}, [](App& a) { return &a.root; }},
      {{"--", "frob"}, [](App& a) { return &a.root; }},
  };
  for (const auto& c : cases) {
    App app;
    auto res = app.Run(c.args);
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(res.err, nullptr);
    EXPECT_TRUE(res.help_shown);
    EXPECT_EQ(res.cmd, c.which(app));
    EXPECT_EQ(app.out, res.cmd->HelpString());
    EXPECT_EQ(app.err, "");
    EXPECT_TRUE(app.log.empty());  // not even the pre-run
  }
  App app;
  app.Run({"settings"});
  EXPECT_EQ(app.out, std::string("Read or modify settings\n\n") + kSettingsUsage);
}

// Asks for the texts directly after a single run on the root. The three subcommands have not run
// at this point, yet their usage must already list --help.
TEST(CliHelp, UsageShapes) {
  App app;
  app.Run({"--help"});  // adds the built-in commands
  EXPECT_EQ(app.root.UsageString(), kRootUsage);
  EXPECT_EQ(app.settings->UsageString(), kSettingsUsage);
  EXPECT_EQ(app.servers->UsageString(), kServersUsage);
  EXPECT_EQ(app.set->UsageString(), kSetUsage);
}

TEST(CliHelp, FlagAndCommand) {
  // The set command has no long description, so its short one heads the help text.
  const std::string set_help = std::string("Update a settings field\n\n") + kSetUsage;
  struct Case {
    Args args;
    std::string want;
  };
  // Help skips the argument count check: three arguments are fine here although the command takes
  // two. It also wins over --version, and an unknown topic prints a notice with the root usage but
  // is not an error.
  const Case cases[] = {
      {{"settings", "set", "--help"}, set_help},
      {{"settings", "-h", "set"}, set_help},
      {{"--help", "settings", "set", "a", "b", "c"}, set_help},
      {{"help", "settings", "set"}, set_help},
      {{"help", "settings", "set", "extra"}, set_help},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"--version", "--help"}, kRootHelp},
      {{"help", "frob", "x"}, std::string("Unknown help topic [\"frob\" \"x\"]\n") + kRootUsage},
  };
  for (const auto& c : cases) {
    App app;
    auto res = app.Run(c.args);
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(res.err, nullptr);
    EXPECT_EQ(app.out, c.want);
    EXPECT_EQ(app.out_writes, 1);
    EXPECT_EQ(app.err, "");
  }
}

TEST(CliHelp, FunctionIsInheritedAndCanWrapTheDefault) {
  App app;
  // Set on the root alone, yet called for subcommands too, with the command being described as its
  // argument. The banner is therefore printed for the root only, and DefaultHelp adds the normal
  // text to the same string.
  app.root.SetHelpFunc([&app](Command& c) {
    if (&c == &app.root) app.out += "BANNER\n";
    DefaultHelp(c);
  });
  app.Run({});
  EXPECT_EQ(app.out, "BANNER\n" + kRootHelp);
  app.out.clear();
  app.Run({"settings", "set", "-h"});
  EXPECT_EQ(app.out, std::string("Update a settings field\n\n") + kSetUsage);
  app.out.clear();
  auto res = app.Run({"help"});
  EXPECT_EQ(app.out, "BANNER\n" + kRootHelp);
  EXPECT_TRUE(res.help_shown);

  // A command's own function wins over the inherited one.
  app.out.clear();
  app.settings->SetHelpFunc([&app](Command& c) { app.out += "own help of " + c.Name() + "\n"; });
  app.Run({"settings", "--help"});
  EXPECT_EQ(app.out, "own help of settings\n");
}

TEST(CliVersion, FlagPrintsAndNothingRuns) {
  App app;
  auto res = app.Run({"-v"});
  EXPECT_EQ(app.out, "app version 1.2.3\n");
  EXPECT_TRUE(res.version_shown);
  EXPECT_EQ(res.err, nullptr);
  EXPECT_TRUE(app.log.empty());

  app.out.clear();
  // The function returns the text instead of printing it, and its result replaces the whole
  // default line, newline included.
  app.root.SetVersionFunc([](Command& c) { return c.Name() + " " + c.version + " (abc1234)\n"; });
  app.Run({"--version", "--json"});
  EXPECT_EQ(app.out, "app 1.2.3 (abc1234)\n");
  EXPECT_EQ(app.err, "");
}

TEST(CliExecute, PreRunOrder) {
  {
    App app;
    app.Run({"settings", "set", "a", "b", "--json"});
    // The logged arguments are a and b only: the flag after them was consumed by the parser and
    // not passed on.
    EXPECT_EQ(app.log, (std::vector<std::string>{"pre app settings set [a,b]", "run app settings set [a,b]"}));
  }
  {
    // The nearest pre-run wins.
    App app;
    // This replaces the root's pre-run for the group's children instead of adding to it, so "get"
    // logs no "pre app" entry, while "servers", outside the group, still does.
    app.settings->persistent_pre_run = [&app](Command& c, const Args&) -> error {
      app.log.push_back("group pre " + c.Name());
      return nullptr;
    };
    app.Run({"settings", "get"});
    app.Run({"servers"});
    EXPECT_EQ(app.log, (std::vector<std::string>{"group pre get", "run app settings get []", "pre app servers []",
                                                 "run app servers []"}));
  }
  {
    // A failing pre-run stops the handler and reports like one.
    App app;
    // The replacement logs nothing itself, so an empty log shows that the handler was not reached.
    app.root.persistent_pre_run = [](Command&, const Args&) -> error { return errors::New("no settings file"); };
    auto res = app.Run({"settings", "get"});
    EXPECT_EQ(errors::Text(res.err), "no settings file");
    EXPECT_EQ(app.err, "Error: no settings file\n");
    EXPECT_TRUE(app.log.empty());
  }
  {
    // Flag and argument errors come before the pre-run; help and version skip it.
    for (const Args& args : {Args{"servers", "--bogus"}, Args{"settings", "set"}, Args{"servers", "-h"},
                             Args{"-v"}}) {
      App app;
      app.Run(args);
      EXPECT_TRUE(app.log.empty()) << Join(args);
    }
  }
}

TEST(CliStreams, PrintGoesToOutWhenSetElseStandardError) {
  App app;
  Command* version = nullptr;
  for (Command* c : app.root.Commands()) {
    if (c->Name() == "version") version = c;
  }
  ASSERT_NE(version, nullptr);
  // This command has no writers of its own; its text arrives in the strings through the ones set
  // on the root.
  version->Print("via print\n");
  version->PrintErr("via err\n");
  EXPECT_EQ(app.out, "via print\n");
  EXPECT_EQ(app.err, "via err\n");

  // Without any writer set, Print falls back to standard error: check with a pipe on fd 2.
  Command bare;
  bare.use = "bare";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps a copy of the real standard error, which is put back before any check runs so that
  // failure messages still reach the terminal.
  int saved = dup(2);
  dup2(fds[1], 2);
  bare.Print("to stderr\n");
  dup2(saved, 2);
  close(saved);
  // Closes the last write end, since descriptor 2 was restored above. Without this, the read below
  // would block for good if Print had written nothing; with it, the read returns 0.
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "to stderr\n");
}

// Asks the completion back end for candidates. The last word is the one under the cursor, and an
// empty string stands for a new word not yet begun. The result has one candidate per line and ends
// with a directive line such as ":4". Clearing out first allows repeated calls on one App.
std::string Complete(App& app, const Args& words) {
  app.out.clear();
  Args line{std::string("__complete")};
  line.insert(line.end(), words.begin(), words.end());
  auto res = app.Run(line);
  EXPECT_EQ(res.err, nullptr);
  return app.out;
}

TEST(CliCompletion, Candidates) {
  struct Case {
    Args words;
    std::string want;
  };
  // ":4" tells the shell not to fall back to file names and ":0" lets it do so. A flag already
  // given is not offered again, apart from --tag, which can be repeated. "--" lists long names
  // only, while "-" adds shorthands. A command's own flags come before the inherited ones. Where a
  // flag's value is expected, as after "--gateway", there are no candidates.
  const Case cases[] = {
      {{""}, "completion\nconfig\nfail\nhelp\nservers\nsettings\nversion\n:4\n"},
      {{"se"}, "servers\nsettings\n:4\n"},
      {{"--json", "se"}, "servers\nsettings\n:4\n"},
      {{"--gateway", "x", "settings", ""}, "get\nset\n:4\n"},
      {{"settings", "x"}, ":4\n"},
      {{"config", ""}, "claude\ncursor\nsync\n:4\n"},
      {{"config", "c"}, "claude\ncursor\n:4\n"},
      {{"config", "claude", ""}, ":4\n"},  // takes exactly one
      {{"settings", "get", ""}, "proxy-port\ngateway-url\n:4\n"},
      {{"settings", "get", "g"}, "gateway-url\n:4\n"},
      {{"settings", "set", ""}, ":0\n"},  // free-form: the shell may offer files
      {{"version", ""}, ":4\n"},
      {{"frob", ""}, ":4\n"},
      {{"servers", "--"}, "--all\n--color\n--format\n--help\n--history\n--limit\n--quiet\n--tag\n--gateway\n--json\n:4\n"},
      {{"servers", "-"},
       "--all\n-a\n--color\n--format\n--help\n-h\n--history\n-n\n--limit\n--quiet\n-q\n--tag\n--gateway\n--json\n:4\n"},
      {{"servers", "--h"}, "--help\n--history\n:4\n"},
      {{"servers", "--json", "-a", "--tag", "x", "--"}, "--color\n--format\n--help\n--history\n--limit\n--quiet\n--tag\n--gateway\n:4\n"},
      {{"servers", "--", "-"}, ":0\n"},
      {{"--gateway", ""}, ":0\n"},
      {{"servers", "--format=t"}, ":0\n"},
      {{"help", "sett"}, "settings\n:4\n"},
      {{"help", "settings", ""}, "get\nset\n:4\n"},
      {{"completion", ""}, "bash\nfish\nzsh\n:4\n"},
      {{"-"}, "--gateway\n--help\n-h\n--json\n--version\n-v\n:4\n"},
  };
  for (const auto& c : cases) {
    App app;
    SCOPED_TRACE(Join(c.words));
    EXPECT_EQ(Complete(app, c.words), c.want);
    EXPECT_TRUE(app.log.empty());  // the completion back end runs no pre-run
    EXPECT_EQ(app.err, "");
  }
}

// Creates a uniquely named file with the given content and returns its path; the caller removes
// it. The path is a writable array because mkstemp fills in the X characters in place.
std::string TempFile(const std::string& content) {
  char path[] = "/tmp/cli_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before another process opens it.
  std::ofstream(path) << content;
  return path;
}

// Turns the wait status into the exit code. A command killed by a signal gives -1, which differs
// from every real exit code.
int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Collects standard output until the command closes it and drops the exit status. If the command
// cannot be started the result is empty, so a test expecting some text fails.
std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveShell(const std::string& name) { return Shell("command -v " + name + " >/dev/null 2>&1") == 0; }

// Uses its own App so that the script is the only captured text. The checks are EXPECT because
// gtest's ASSERT macros need a function returning void.
std::string Script(const std::string& shell) {
  App app;
  auto res = app.Run({"completion", shell});
  EXPECT_EQ(res.err, nullptr);
  EXPECT_NE(app.out, "");
  return app.out;
}

TEST(CliCompletion, ScriptsAreValidShell) {
  std::string bash = TempFile(Script("bash"));
  // With -n the shell parses the file without executing it, so this checks syntax only. Bash has
  // to be installed, whereas zsh and fish are skipped when absent.
  EXPECT_EQ(Shell("bash -n " + bash), 0);
  std::remove(bash.c_str());
  for (const std::string shell : {"zsh", "fish"}) {
    if (!HaveShell(shell)) continue;
    std::string file = TempFile(Script(shell));
    EXPECT_EQ(Shell(shell + " -n " + file), 0) << shell;
    std::remove(file.c_str());
  }
}

// Drives the bash function the way bash does on <Tab>, with the program replaced by a shell function
// that answers from the real completion back end's output.
TEST(CliCompletion, BashScriptAsksTheProgramAndFilters) {
  struct Case {
    std::vector<std::string> words;  // the last one is the word under the cursor
    std::string answer;              // what the program prints
    std::string want_reply;
    std::string want_call;
  };
  App probe;
  // The expected call records each word followed by a bar, so a final empty word shows up as a
  // doubled one: "__complete|settings||". The program name is not part of it. An answer without a
  // directive line must yield no candidates at all.
  const Case cases[] = {
      {{"app", "settings", ""}, Complete(probe, {"settings", ""}), "get\nset\n", "__complete|settings||"},
      {{"app", "--json", "se"}, Complete(probe, {"--json", "se"}), "servers\nsettings\n", "__complete|--json|se|"},
      // Candidates are compared as text: nothing in them is expanded.
      {{"app", "config", "$"}, "$(touch /tmp/cli_test_pwned)\n$HOME\n:4\n", "$(touch /tmp/cli_test_pwned)\n$HOME\n",
       "__complete|config|$|"},
      {{"app", "x"}, "garbage without directive\n", "", "__complete|x|"},
  };
  std::string script = TempFile(Script("bash"));
  for (const auto& c : cases) {
    std::string answer = TempFile(c.answer);
    std::string words;
    // Single quotes keep "$" and the empty word intact on the way through the outer shell, so a
    // row's words must not contain a single quote. The inner bash takes the script as $0 and the
    // answer file as $1; after the shift, three words give COMP_CWORD 2, the index of the last
    // one.
    for (const auto& w : c.words) words += " '" + w + "'";
    // The fake program writes the words it was called with to fd 3 and answers with the file's content.
    std::string fake = "bash -c '. \"$0\"; ans=$1; shift; app() { printf \"%s|\" \"$@\" >&3; cat \"$ans\"; }; "
                       "COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); _app_complete; "
                       "for r in \"${COMPREPLY[@]}\"; do printf \"%s\\n\" \"$r\"; done' " +
                       script + " " + answer + words + " 2>/dev/null";
    std::string call_file = TempFile("");
    // Descriptor 3 keeps the recorded call apart from the replies on standard output. ShellOutput
    // waits for the process to end, so the call file is complete when it is read below.
    std::string out = ShellOutput(fake + " 3>" + call_file);
    std::ifstream in(call_file);
    std::stringstream call;
    call << in.rdbuf();
    SCOPED_TRACE(words);
    EXPECT_EQ(out, c.want_reply);
    EXPECT_EQ(call.str(), c.want_call);
    std::remove(answer.c_str());
    std::remove(call_file.c_str());
  }
  // One answer above contains a touch command for this path. The file would exist if the script
  // had expanded the candidate instead of treating it as text.
  EXPECT_NE(access("/tmp/cli_test_pwned", F_OK), 0);
  std::remove(script.c_str());
}

// The zsh and fish scripts against a fake program, in a folder holding one file so that falling back
// to file names shows. zsh's completion builtins are replaced by stubs that print what they were given.
TEST(CliCompletion, ZshAndFishScriptsAskTheProgram) {
  struct Case {
    std::string shell;
    std::string line;    // the words typed so far; the cursor is at the end
    std::string answer;  // what the program prints
    std::string want;
  };
  const Case cases[] = {
      {"zsh", "app settings ''", "get\nset\n:4\n", "compadd -- get set\n"},
      {"zsh", "app settings set k ''", ":0\n", "_files\n"},
      {"zsh", "app version ''", ":4\n", ""},
      {"zsh", "app x", "oops\n", ""},
      {"fish", "app sett", "settings\n:4\n", "settings\n"},
      {"fish", "app settings set k ", ":0\n", "only-file.txt\n"},
      {"fish", "app version ", ":4\n", ""},
  };
  char dir_tmpl[] = "/tmp/cli_test_dir_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  std::ofstream(dir + "/only-file.txt") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + ": " + c.line);
    // A missing shell skips its own rows and leaves the others running.
    if (!HaveShell(c.shell)) continue;
    std::string script = TempFile(Script(c.shell));
    std::string answer = TempFile(c.answer);
    std::string cmd;
    // The -f option keeps zsh's startup files out of the run. Zsh arrays count from 1, so the
    // number of words is also the index of the last one. Standard error is merged into the output,
    // so a script error breaks the comparison.
    if (c.shell == "zsh") {
      cmd = "cd " + dir + " && zsh -fc 'compdef() { :; }; compadd() { print -r -- compadd \"$@\"; }; "
            "_files() { print -r -- _files; }; app() { cat " + answer + "; }; source " + script +
            "; words=(" + c.line + "); CURRENT=${#words}; _app' 2>&1";
    } else {
      // Here fish itself is asked to complete the line, with no builtin replaced. A trailing space
      // in the line means that a new word is being started, and the file-name row then finds the
      // single file in the folder.
      cmd = "cd " + dir + " && fish --no-config -c 'function app; cat " + answer + "; end; source " + script +
            "; complete -C \"" + c.line + "\"' 2>&1";
    }
    EXPECT_EQ(ShellOutput(cmd), c.want);
    std::remove(script.c_str());
    std::remove(answer.c_str());
  }
  // The file has to go first, since rmdir removes only an empty directory.
  std::remove((dir + "/only-file.txt").c_str());
  rmdir(dir.c_str());
}

TEST(CliFlagSet, RedefinitionIsAProgrammingError) {
  Command c;
  c.use = "c";
  bool b = false;
  std::string s;
  // The definition the next lines collide with. Long names and shorthands must be unique across a
  // command's own and persistent flags together, and a shorthand is a single character, so "xy" is
  // refused.
  c.Flags().Bool(&b, "json", "j", false, "");
  EXPECT_THROW(c.Flags().Bool(&b, "json", "", false, ""), std::logic_error);
  EXPECT_THROW(c.PersistentFlags().String(&s, "json", "", "", ""), std::logic_error);
  EXPECT_THROW(c.PersistentFlags().String(&s, "name", "j", "", ""), std::logic_error);
  EXPECT_THROW(c.Flags().String(&s, "x", "xy", "", ""), std::logic_error);
  EXPECT_THROW(c.Flags().MarkHidden("nope"), std::logic_error);
}

TEST(CliFlagSet, LocalFlagHidesInheritedOne) {
  App app;
  std::string own;
  // Reusing the root's name is allowed here because the two definitions belong to different
  // commands; only a clash within one command throws.
  app.set->Flags().String(&own, "gateway", "g", "local", "a local gateway");
  // Every flag word is read against the command that runs, so both forms reach the local flag.
  app.Run({"--gateway", "first", "settings", "set", "a", "b"});
  EXPECT_EQ(own, "first");
  app.Run({"settings", "set", "a", "b", "-g", "mine"});
  EXPECT_EQ(own, "mine");
  // The root's variable keeps its default through both runs, even though the first one gave
  // --gateway before any command name.
  EXPECT_EQ(app.gateway, "https://gw.example");
  std::string usage = app.set->UsageString();
  // The inherited flag would be the first global entry, as "gateway" sorts before "json", so
  // looking right after the heading is enough to show that it is gone.
  EXPECT_EQ(usage.find("Global Flags:\n      --gateway"), std::string::npos) << usage;
}

}  // namespace
}  // namespace brisel::cli
