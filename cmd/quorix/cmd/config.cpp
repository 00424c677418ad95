/*
 * Prints, installs, removes or refreshes the MCP server entries in the config files of AI clients.
 * The single argument chooses the path: "sync" refreshes the clients set up earlier, while a
 * client id leads either to removal or to fetching the servers, generating a document and then
 * printing or installing it. Two flags, set at parsing, steer runConfig between these. Installing
 * and removing also update a registry of configured clients, always after the client's file, and a
 * failure there is only a warning because the file has already changed.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/config/clients.hpp"
#include "cmd/quorix/internal/config/documents.hpp"
#include "cmd/quorix/internal/config/install.hpp"
#include "cmd/quorix/internal/config/sync.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/httpx/context.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
namespace json = brisel::json;
using brisel::httpx::Context;
using errors::error;

namespace {

// Removal is tested first and returns, so when both flags are given nothing is installed.
bool installFlag = false;
bool uninstallFlag = false;

// The separator goes in front of each id but the first, so ids a and b give "a, b". The help and
// the usage error share this text, and it comes from the same list isSupported checks.
std::string joinedClients() {
  std::string out;
  for (const auto& id : config::SupportedFormats()) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

std::string longDescription() {
  return "Generate MCP configuration for your AI tool of choice.\n"
         "\n"
         "Fetches your available MCP servers from the gateway and generates\n"
         "the correct config format for the specified client.\n"
         "\n"
         "Supported clients:\n"
         "  " + joinedClients() + "\n"
         "\n"
         "Examples:\n"
         "  quorix config claude-code              Print config to stdout\n"
         "  quorix config cursor --install         Write config to Cursor's config file\n"
         "  quorix config vscode --install         Write config to .vscode/mcp.json\n"
         "  quorix config claude-code --uninstall  Remove Brisel entries from the client config\n"
         "  quorix config sync                     Regenerate configs for every previously-installed client";
}

// The match is exact, so an id that differs only in case is refused.
bool isSupported(const std::string& id) {
  for (const auto& known : config::SupportedFormats()) {
    if (known == id) return true;
  }
  return false;
}

void warnSkipped(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    output::Warning("Skipped server %q: its name cannot be one segment of a URL path, so no entry is written for it",
                    name);
  }
}

// The entry count is shown for claude-code alone; other clients get just the path. An error
// returns before either message, so success is never announced for a failed write.
error installConfig(const std::string& clientID, const std::string& path, const std::string& document) {
  auto entries = config::installConfigFile(clientID, path, document);
  if (!entries) return entries.err();
  if (clientID == "claude-code") {
    output::Success("Merged %d server(s) into %s", *entries, shown(path));
  } else {
    output::Success("Config written to %s", shown(path));
  }
  return nullptr;
}

// A client that owns its whole file has the file removed. For the others the file is shared, so
// only entries under the client's key are taken out and the rest of the user's settings must
// survive.
error uninstallConfig(const std::string& clientID, const std::string& path) {
  if (config::ownsWholeFile(clientID)) {
    if (error err = config::removeConfigFile(path)) return err;
    output::Success("Removed Brisel config at %s", shown(path));
    return nullptr;
  }
  const std::string key = config::clientKey(clientID);
  auto out = config::removeBriselFromSharedJSON(path, key, gatewayURL);
  if (!out) return out.err();
  // A missing file or missing entries is no error: the wanted state is already there, so removing
  // twice succeeds both times.
  switch (out->kind) {
    case config::RemoveOutcome::Kind::NoFile:
      output::Info("No %s to clean — nothing to remove", shown(path));
      break;
    case config::RemoveOutcome::Kind::NoEntries:
      output::Info("No %s entries in %s — nothing to remove", key, shown(path));
      break;
    case config::RemoveOutcome::Kind::Removed:
      output::Success("Removed %d Brisel server(s) from %s", out->removed, shown(path));
      for (const auto& name : out->restored) output::Success("Restored your own entry %q", name);
      break;
  }
  // Outside the switch, so an entry still held in the store is reported whichever kind came back.
  for (const auto& name : out->stillKept) {
    output::Warning("Your own entry %q was not put back: it stays kept in %s", name, shown(out->store));
  }
  return nullptr;
}

// Only a failure of the sync as a whole is returned. One client's failure is an entry in the
// results, and the command still ends without an error.
error runConfigSync(const Context& ctx) {
  auto out = config::syncConfiguredClients(ctx, gatewayURL, platformURL);
  if (!out) return out.err();
  if (output::IsJSON()) {
    json::Array synced;
    for (const auto& r : out->Results) synced.push_back(config::ToJSON(r));
    auto reply = json::Object::Record();
    reply.Set("servers", out->Servers);
    reply.Set("synced", json::Value(std::move(synced)));
    output::JSON(reply);
    return nullptr;
  }
  // Comes after the JSON branch, so a JSON caller gets a reply even when no client is configured.
  if (out->Results.empty()) {
    output::Info("No clients configured yet — run `quorix config <client> --install` first");
    return nullptr;
  }
  warnSkipped(out->Skipped);
  for (const auto& r : out->Results) {
    // The error is tested ahead of Changed, so a client that failed is never shown as updated or
    // up to date.
    if (!r.Error.empty()) {
      output::Warning("%s: %s", shown(r.Client), shown(r.Error));
    } else if (r.Changed) {
      output::Success("%s: updated (%d servers) → %s", shown(r.Client), out->Servers, shown(r.Path));
    } else {
      output::Dimmed("%s: already up to date", shown(r.Client));
    }
  }
  return nullptr;
}

error runConfig(cli::Command&, const cli::Args& args) {
  const Context ctx = Context::Background();
  // Indexing is valid because registerConfig demands exactly one argument.
  const std::string& arg = args[0];
  // Caught before the client check, since "sync" is an extra argument and not one of the supported
  // formats.
  if (arg == "sync") return runConfigSync(ctx);
  if (!isSupported(arg)) {
    return cli::UsageError(errors::Errorf("unsupported client %q — supported: %s", arg, joinedClients()));
  }
  const config::ClientInfo info = config::GetClientInfo(arg);

  // Handled before the sign-in is loaded, so removal needs neither credentials nor a server list.
  if (uninstallFlag) {
    if (error err = uninstallConfig(info.ID, info.ConfigPath)) return err;
    // Runs only after the removal succeeded; if that fails, the client stays in the registry.
    if (error err = settings::ForgetConfiguredClient(info.ID)) {
      output::Warning("config removed but failed to update sync registry: %v", shown(err->Text()));
    }
    return nullptr;
  }

  auto creds = auth::LoadValid(ctx, platformURL);
  if (!creds) return creds.err();
  auto servers = api::NewClient(gatewayURL, *creds).UsableServers();
  if (!servers) return errors::Errorf("fetch servers: %w", servers.err());
  // Ends the run before anything is generated, so --install with no servers leaves the client's
  // file as it was.
  if (servers->empty()) {
    output::Warning("No MCP servers found — create one at %s/dashboard/mcps/create", shownURL(gatewayURL));
    return nullptr;
  }
  // Has to come before Generate and the count, which both read the same list afterwards.
  warnSkipped(config::dropUnsafeNames(*servers));
  auto document = config::Generate(info.ID, *servers);
  if (!document) return errors::Errorf("generate config: %w", document.err());
  // What the document holds: one entry per distinct server name.
  std::vector<std::string> names;
  // std::unique drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and
  // then a, b, a count of 2.
  for (const auto& s : *servers) names.push_back(s.Name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const auto count = static_cast<std::int64_t>(names.size());

  if (output::IsJSON()) {
    auto reply = json::Object::Record();
    reply.Set("client", info.ID);
    reply.Set("config", *document);
    reply.Set("path", info.ConfigPath);
    reply.Set("servers", count);
    output::JSON(reply);
    return nullptr;
  }
  if (installFlag) {
    if (error err = installConfig(info.ID, info.ConfigPath, *document)) return err;
    // Recorded after the write, so a client whose install failed is not added.
    if (error err = settings::RecordConfiguredClient(info.ID)) {
      output::Warning("config written but failed to update sync registry: %v", shown(err->Text()));
    }
    return nullptr;
  }
  output::Info("Config for %s (%d servers)", info.Name, count);
  output::Plain("");
  // The document goes through "%s" and not as the format itself, so a percent sign in it is
  // printed as it stands.
  output::Plain("%s", *document);
  output::Plain("");
  output::Dimmed("Use --install to write this to %s", shown(info.ConfigPath));
  return nullptr;
}

}  // namespace

void registerConfig(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "config <client>";
  c->short_desc = "Generate MCP client configuration";
  c->long_desc = longDescription();
  c->args = cli::ExactArgs(1);
  c->valid_args = config::SupportedFormats();
  // Added by hand because the supported formats list clients only.
  c->valid_args.push_back("sync");
  c->run = runConfig;
  c->Flags().Bool(&installFlag, "install", "", false, "Write config to the client's config file");
  c->Flags().Bool(&uninstallFlag, "uninstall", "", false, "Remove Brisel entries from the client's config file");
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
