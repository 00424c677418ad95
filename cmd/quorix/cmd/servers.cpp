/*
 * Registers the `servers` command, also reachable as `ls`, which prints the organisation's MCP
 * servers and whether the user may use each one. A run loads valid credentials, builds an API
 * client from them and fetches the list; an error from either step is returned before anything is
 * printed. JSON output is one array of records, while text output gives each server a heading line
 * and a small table.
 */
#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/output/output.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace json = brisel::json;
using brisel::errors::error;

namespace {

void printServer(const api::MyServer& s) {
  std::string head = "  ";
  // Only the exact status "active" gets the green tick; another value, an empty one included, gets
  // the yellow sign.
  head += s.Status == "active" ? "\x1b[1;32m✓" : "\x1b[1;33m⚠";
  head += "\x1b[0m \x1b[1m";
  head += shown(s.DisplayName.empty() ? s.Name : s.DisplayName);
  head += "\x1b[0m";
  if (!s.Description.empty()) head += " \x1b[90m— " + shown(s.Description) + "\x1b[0m";
  output::Plain("%s", head);
  output::Table({
      {"Access", s.Access ? "yes" : "no — ask an admin for access"},
      {"Type", shown(s.ServerType)},
      {"Status", shown(s.Status)},
      {"Tools", std::to_string(s.Tools.size())},
      {"Endpoint", shownURL(serverEndpoint(gatewayURL, s.Name))},
  });
  output::Plain("");
}

error runServers() {
  auto creds = auth::LoadValid(brisel::httpx::Context::Background(), platformURL);
  if (!creds.ok()) return creds.err();
  auto servers = api::NewClient(gatewayURL, *creds).MyServers();
  if (!servers.ok()) return servers.err();
  // Decided before the empty check, so a script reading JSON gets an empty array and not the
  // warning text.
  if (output::IsJSON()) {
    json::Array a;
    for (const auto& s : *servers) a.push_back(api::ToJSON(s));
    output::JSON(std::move(a));
    return nullptr;
  }
  if (servers->empty()) {
    output::Warning("No MCP servers found");
    output::Dimmed("Create one at %s/dashboard/mcps/create", shownURL(gatewayURL));
    return nullptr;
  }
  output::Header("MCP Servers (%d)", servers->size());
  for (const auto& s : *servers) printServer(s);
  return nullptr;
}

}  // namespace

void registerServers(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "servers";
  c->aliases = {"ls"};
  c->short_desc = "List your organization's MCP servers and your access";
  c->long_desc = "List every MCP server in your organization, whether you can use it, and its tools.";
  c->run = [](cli::Command&, const cli::Args&) -> error { return runServers(); };
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
