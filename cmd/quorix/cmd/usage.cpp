/*
 * Registers the `usage` command, which fetches invocation counts from the gateway's registry API
 * and prints them as JSON or as plain text lines. Valid credentials are loaded first, and the
 * grouping chosen by --group-by is passed on to the API unchecked by this command. The text is
 * gathered in one string and written in a single call.
 */
#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
using brisel::errors::error;
using brisel::text::Sprintf;

namespace {

std::string usageGroupBy;

error runUsage() {
  auto creds = auth::LoadValid(brisel::httpx::Context::Background(), platformURL);
  if (!creds.ok()) return creds.err();
  auto usage = api::NewClient(gatewayURL, *creds).GetUsageBreakdown(usageGroupBy);
  if (!usage.ok()) return usage.err();
  if (output::IsJSON()) {
    output::JSON(api::ToJSON(*usage));
    return nullptr;
  }
  // Plain text straight to standard output: no colour, so it pipes cleanly.
  if (usage->Items.empty()) {
    output::WriteOut("No invocations recorded yet.\n");
    return nullptr;
  }
  // The heading names the grouping the reply reports, not the flag's value.
  std::string out = Sprintf("\nInvocations by %s\n\n", shown(usage->GroupBy));
  for (const auto& item : usage->Items) {
    std::string suffix;
    // Zero counts add nothing: 2 denied and 0 failed give "   2 denied".
    if (item.Denied > 0) suffix += Sprintf("   %d denied", item.Denied);
    if (item.Failed > 0) suffix += Sprintf("   %d failed", item.Failed);
    // An item without a name is listed by its id. The cut comes after shown(), so it limits the
    // text as printed to the 28 bytes of the column.
    const std::string name = brisel::text::CutBytes(shown(item.Name.empty() ? item.ID : item.Name), 28);
    // SuccessRate is already a percentage, so 98.46 prints as " 98.5% ok" without scaling.
    out += Sprintf("  %-28s %6d calls   %5.1f%% ok   %6.0fms avg%s\n", name, item.Invocations, item.SuccessRate, item.AvgLatency, suffix);
  }
  out += "\n";
  output::WriteOut(out);
  return nullptr;
}

}  // namespace

void registerUsage(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "usage";
  c->short_desc = "Show how many times each MCP has been invoked";
  c->long_desc =
      "Usage reports invocation counts recorded by the Brisel gateway,\n"
      "grouped by server, tool, environment, or status.\n"
      "\n"
      "Unlike 'quorix stats' — which is local-only — this fetches from the API.\n"
      "\n"
      "Examples:\n"
      "  quorix usage                     Invocations per MCP server\n"
      "  quorix usage --group-by tool     Invocations per tool\n"
      "  quorix usage --json              Raw JSON for scripting";
  c->Flags().String(&usageGroupBy, "group-by", "", "server", "Group invocations by: server, tool, environment, status");
  c->run = [](cli::Command&, const cli::Args&) -> error { return runUsage(); };
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
