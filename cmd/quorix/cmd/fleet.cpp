/*
 * Fetches the organization's device inventory from the platform and prints it as a table, or as
 * JSON when that mode is on. registerFleet binds the two filter flags to file-level strings, and
 * runFleet reads them once the command line is parsed. Stored credentials are loaded first,
 * because the client is built from them. Names, hosts and addresses come from other devices, so
 * the table passes them through shown before printing.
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
using brisel::text::CutBytes;

namespace {

std::string fleetType;
std::string fleetStatus;

// The widths of NAME, MEMBER, DEVICE and CLIENT equal the CutBytes limits used for the rows, so
// change both together or long values push later columns out of line.
constexpr const char* kRow = "  %-11s %-28s %-24s %-16s %-13s %-9s %s";

error runFleet() {
  auto creds = auth::LoadValid(brisel::httpx::Context::Background(), platformURL);
  if (!creds.ok()) return creds.err();
  auto fleet = api::NewClientForPlatform(gatewayURL, platformURL, *creds).ListFleet(fleetType, fleetStatus);
  if (!fleet.ok()) return fleet.err();
  // JSON is written before the empty check, so a script gets a JSON document even when there is no
  // inventory, never the warning text.
  if (output::IsJSON()) {
    output::JSON(api::ToJSON(*fleet));
    return nullptr;
  }
  if (!fleet->Items || fleet->Items->empty()) {
    output::Warning("No fleet inventory reported yet");
    output::Dimmed("Devices report on scan — run 'quorix audit --report' or install the desktop app.");
    return nullptr;
  }
  output::Header("Fleet Inventory (%d)", fleet->Total);
  output::Plain("");
  output::Plain(kRow, "TYPE", "NAME", "MEMBER", "DEVICE", "CLIENT", "STATUS", "LAST SEEN");
  // Read once so that all rows measure their age from the same moment.
  const auto now = brisel::timefmt::Now();
  for (const auto& item : *fleet->Items) {
    const std::string& member = item.UserEmail.empty() ? item.UserID : item.UserEmail;
    // Control characters are removed before cutting, so they don't use up the column's bytes. A
    // status other than "removed" is displayed as "active".
    output::Plain(kRow, shown(item.ItemType), CutBytes(shown(item.Name), 28), CutBytes(shown(member), 24),
                  CutBytes(shown(item.Hostname), 16), CutBytes(shown(item.Client), 13),
                  item.Status == "removed" ? "removed" : "active", shown(relativeTime(item.LastSeenAt, now)));
  }
  return nullptr;
}

}  // namespace

void registerFleet(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "fleet";
  c->short_desc = "List MCPs, plugins, and skills across your organization's devices";
  c->long_desc =
      "Fleet shows the org-wide inventory reported by every member device\n"
      "running the Brisel desktop app or 'quorix audit --report'.\n"
      "\n"
      "Examples:\n"
      "  quorix fleet                     Current fleet, newest first\n"
      "  quorix fleet --type mcp_server   MCP servers only\n"
      "  quorix fleet --status removed    Items devices stopped reporting\n"
      "  quorix fleet --status all        Current fleet + removed history\n"
      "  quorix fleet --json              Raw JSON for scripting";
  c->Flags().String(&fleetType, "type", "", "", "Filter by item type: mcp_server, plugin, skill");
  c->Flags().String(&fleetStatus, "status", "", "", "Filter by status: active (default), removed, all");
  c->run = [](cli::Command&, const cli::Args&) -> error { return runFleet(); };
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
