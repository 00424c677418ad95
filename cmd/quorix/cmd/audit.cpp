#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/platform.hpp"
#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/audit/watch.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "cmd/quorix/internal/report/report.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/httpx/context.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
using errors::error;

namespace {

bool reportFlag = false;
bool watchFlag = false;

std::string example(const char* command, const char* description) {
  return brisel::text::PadRight(std::string("  ") + command, 31) + description;
}

std::string longDescription() {
  return std::string(
             "Audit scans all known MCP client configurations on this machine\n"
             "and identifies which servers are managed by Brisel (approved) and which\n"
             "are unknown (potential shadow AI).\n"
             "\n"
             "Examples:\n") +
         example("quorix audit", "One-time scan, print results") + "\n" +
         example("quorix audit --report", "Scan and send results to Brisel") + "\n" +
         example("quorix audit --watch", "Continuously monitor for config changes") + "\n" +
         example("quorix audit --json", "Output results as JSON");
}

// This command's own display names; two differ from the client table's.
std::string displayName(const std::string& id) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"claude-code", "Claude Code"}, {"claude-desktop", "Claude Desktop"}, {"cursor", "Cursor"},
      {"windsurf", "Windsurf"},       {"vscode", "VS Code"},                 {"cline", "Cline"},
      {"continue", "Continue.dev"},   {"zed", "Zed"},                        {"amazon-q", "Amazon Q"},
  };
  for (const auto& [k, v] : kNames) {
    if (id == k) return v;
  }
  return id;
}

// The path with the first occurrence of the home directory shown as "~".
std::string shortenPath(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  const auto at = path.find(home);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + "~" + path.substr(at + std::string(home).size());
}

// Sends the inventory when it changed. A failure is one line on standard error, so that
// `audit --json --report` still prints a whole scan on standard output.
void sendReport(const brisel::httpx::Context& ctx, const audit::ScanResult& scan) {
  auto out = report::SendIfChanged(ctx, gatewayURL, platformURL, scan);
  if (!out) {
    output::Error("Inventory report failed: %s", out.err()->Text());
    return;
  }
  if (output::IsJSON()) return;
  if (out->sent) {
    output::Success("Reported %d item(s) to Brisel (%d pruned)", out->result.Received, out->result.Removed);
  } else {
    output::Plain("Inventory unchanged since the last report; not re-sent");
  }
}

// Settings the agent refuses to read leave its own entries judged by the default port: that is said
// with each verdict, on standard error so that `--json` still prints the scan alone.
void sayIfSettingsRefused() {
  auto s = settings::Load();
  if (!s.ok() && brisel::osx::IsUntrusted(s.err())) output::Error("%s", s.err()->Text());
}

void printAuditTable(const audit::ScanResult& scan) {
  output::Header("MCP Config Audit");
  output::Plain("");
  for (const auto& c : scan.Clients) {
    // Names, endpoints and paths come from files anyone may have written: nothing in them may drive
    // the terminal. An endpoint's password is not shown either (cut after redaction, so no part of it is).
    const std::string name = shown(displayName(c.Client));
    const std::string path = shown(shortenPath(c.ConfigPath));
    if (!c.Exists) {
      output::Dimmed("  %s — not configured", name);
      continue;
    }
    if (!c.ParseError.empty()) {
      output::Error("  %s (%s) — parse error: %s", name, path, c.ParseError);
      continue;
    }
    output::Plain("  %s (%s)", name, path);
    if (c.Servers.empty()) {
      output::Dimmed("    (no servers configured)");
      continue;
    }
    for (const auto& s : c.Servers) {
      const bool approved = s.Status == "approved";
      output::Plain("    %s %-20s %-50s %s", approved ? "✓" : "⚠", shown(s.Name), brisel::text::CutBytes(shownURL(s.Endpoint), 50),
                    approved ? "approved" : "unknown");
    }
    output::Plain("");
  }
  const auto& sum = scan.Summary;
  output::Plain("  Summary: %d servers found, %d approved, %d unknown", sum.TotalServers, sum.ApprovedServers,
                sum.UnknownServers);
  if (sum.UnknownServers > 0) {
    output::Warning("%d unapproved MCP server(s) detected", sum.UnknownServers);
  } else if (sum.TotalServers > 0) {
    output::Success("All MCP servers are approved");
  }
}

// Runs the watch until SIGINT or SIGTERM. The signals are blocked in this thread before the watch
// starts its threads (which inherit the mask) and are read from a signalfd by a waiter thread.
void watchUntilSignal(audit::WatchConfig cfg) {
  sigset_t sigs, old;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, &old);
  const int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  const int done = ::eventfd(0, EFD_CLOEXEC);
  std::stop_source cancel;
  if (sfd < 0 || done < 0) {
    // Without a way to read the signals, leave them to their default action: they end the process.
    if (sfd >= 0) ::close(sfd);
    if (done >= 0) ::close(done);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error err = audit::Watch(cancel.get_token(), std::move(cfg))) output::Error("Watch failed: %s", err->Text());
    return;
  }
  std::thread waiter([&] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {done, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if ((fds[0].revents & POLLIN) != 0) {
      // Taken off the pending set, so that restoring the mask later does not deliver it again.
      signalfd_siginfo info{};
      [[maybe_unused]] auto got = ::read(sfd, &info, sizeof info);
      cancel.request_stop();
    }
  });
  error err = audit::Watch(cancel.get_token(), std::move(cfg));
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(done, &one, sizeof one);
  waiter.join();
  ::close(sfd);
  ::close(done);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) output::Error("Watch failed: %s", err->Text());
}

error runAudit(cli::Command&, const cli::Args&) {
  const brisel::httpx::Context ctx = brisel::httpx::Context::Background();
  const audit::ScanResult scan = audit::ScanAll(gatewayURL);
  sayIfSettingsRefused();
  if (reportFlag) sendReport(ctx, scan);
  if (output::IsJSON()) {
    output::JSON(audit::ToJSON(scan));
    return nullptr;
  }
  printAuditTable(scan);
  if (!watchFlag) return nullptr;
  output::Plain("");
  output::Info("Watching for config changes... (Ctrl+C to stop)");
  audit::WatchConfig cfg;
  cfg.GatewayURL = gatewayURL;
  cfg.OnChange = [ctx](const audit::ScanResult& changed) {
    sayIfSettingsRefused();
    if (reportFlag) sendReport(ctx, changed);
    output::Plain("");
    printAuditTable(changed);
  };
  watchUntilSignal(std::move(cfg));
  return nullptr;
}

}  // namespace

void registerAudit(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "audit";
  c->short_desc = "Scan local MCP configs for unapproved servers";
  c->long_desc = longDescription();
  c->run = runAudit;
  c->Flags().Bool(&reportFlag, "report", "", false, "Send scan results to Brisel API");
  c->Flags().Bool(&watchFlag, "watch", "", false, "Continuously monitor config files for changes");
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
