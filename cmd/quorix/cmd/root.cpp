/*
 * Builds the command tree and runs it, turning the outcome into a process exit code. Execute calls
 * NewRootCmd, which lets each command group attach itself and has registerRoot set up the global
 * flags, version and help. The flags write to the shared variables below, which the other commands
 * read when they run. The gateway and platform addresses are settled in order of strength: flag,
 * then environment, then built-in default.
 */
#include <cstdlib>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "pkg/buildinfo/buildinfo.hpp"
#include "pkg/httpx/url.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;

bool jsonFlag = false;
// Both addresses stay empty until registerRoot fills them, and parsing may then replace them, so
// read them when a command runs rather than during static initialization.
std::string gatewayURL;
std::string platformURL;
const std::string versionName = "dev";

const char* const kDefaultGatewayURL = "https://gateway.brisel.app";
const char* const kDefaultPlatformURL = "https://app.brisel.app/api";

namespace {

// Pads the indented command to 37 columns so descriptions line up: "quorix config cursor
// --install" takes 32 with its indent and gets 5 spaces. A longer command needs a larger width.
std::string example(const char* command, const char* description) {
  return brisel::text::PadRight(std::string("  ") + command, 37) + description;
}

std::string longDescription() {
  const std::string lines[] = {
      "quorix — Connect your AI tools to the MCP Gateway.",
      "",
      "Authenticate, generate client configs, and manage your MCP servers",
      "from one CLI. Works with Claude Code, Cursor, VS Code, Windsurf, and more.",
      "",
      "Get started:",
      "",
      example("quorix signup", "Create a free account"),
      example("quorix login", "Authenticate with the gateway"),
      example("quorix config claude-code", "Generate config for Claude Code"),
      example("quorix config cursor --install", "Generate and install config for Cursor"),
      "",
      "Manage:",
      "",
      example("quorix servers", "List your available MCP servers"),
  };
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// A variable that is set but empty counts as unset, so it can't blank out an address.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

// Joins the first seven characters of the revision, the commit time in parentheses, and "+dirty"
// for a modified tree. Without a revision the result is "unknown", even if the time is present.
std::string buildStamp() {
  auto info = brisel::buildinfo::ReadBuildInfo();
  if (!info) return "unknown";
  std::string revision, time, modified;
  for (const auto& s : *info) {
    if (s.key == "vcs.revision") revision = s.value;
    else if (s.key == "vcs.time") time = s.value;
    else if (s.key == "vcs.modified") modified = s.value;
  }
  if (revision.empty()) return "unknown";
  std::string stamp = revision.substr(0, 7);
  if (!time.empty()) stamp += " (" + time + ")";
  if (modified == "true") stamp += " +dirty";
  return stamp;
}

void registerRoot(cli::Command& root) {
  // Must run before the flags are declared below, because each address variable is passed both as
  // the flag's target and as its default.
  platformURL = envOr("QUORIX_PLATFORM_URL", kDefaultPlatformURL);
  gatewayURL = envOr("QUORIX_GATEWAY_URL", kDefaultGatewayURL);
  root.version = versionName + " " + buildStamp();
  root.SetVersionFunc([](cli::Command& c) { return c.Name() + " " + c.version + "\n"; });
  root.AddCommand(brisel::buildinfo::NewVersionCmd());
  root.SetHelpFunc([](cli::Command& c) {
    if (c.Parent() == nullptr) {
      output::Banner(versionName);
      output::Plain("");
    }
    cli::DefaultHelp(c);
  });
  auto& flags = root.PersistentFlags();
  flags.Bool(&jsonFlag, "json", "", false, "Output as JSON for scripting");
  flags.String(&gatewayURL, "gateway", "", gatewayURL, "Gateway URL");
  flags.String(&platformURL, "platform", "", platformURL, "Platform API URL (for auth)");
  // The help lists the defaults, which come from the environment: never with their password.
  for (const char* name : {"gateway", "platform"}) {
    // Only the default text listed in the help is redacted; the variables keep the full address,
    // password included, for the requests. Lookup finds both names because they were declared just
    // above.
    cli::Flag* f = flags.Lookup(name);
    f->def_value = brisel::httpx::Redacted(f->def_value);
  }
}

std::unique_ptr<cli::Command> NewRootCmd() {
  auto root = std::make_unique<cli::Command>();
  root->use = "quorix";
  root->short_desc = "MCP Gateway CLI — authenticate and configure MCP clients";
  root->long_desc = longDescription();
  // Runs after the flags are parsed and before the command's own code, so output::IsJSON already
  // gives the right answer there.
  root->persistent_pre_run = [](cli::Command&, const cli::Args&) -> brisel::errors::error {
    if (jsonFlag) output::SetJSON();
    return nullptr;
  };
  // Registration runs in the order of the command groups' source files.
  registerAgent(*root);
  registerAudit(*root);
  registerAuth(*root);
  registerConfig(*root);
  registerDevice(*root);
  registerFleet(*root);
  registerLogin(*root);
  registerLogout(*root);
  // Groups registered before this call see empty addresses on the first build, so a registration
  // that needs them must come later.
  registerRoot(*root);
  registerServe(*root);
  registerServers(*root);
  registerSettings(*root);
  registerSignup(*root);
  registerStats(*root);
  registerUsage(*root);
  registerWhoami(*root);
  return root;
}

int Execute(const std::vector<std::string>& args) {
  auto root = NewRootCmd();
  auto result = root->Execute(args);
  if (result.err) {
    // The error text is passed as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    output::Error("%s", result.err->Text());
    return 1;
  }
  return 0;
}

}  // namespace quorix::cmd
