/*
 * Registers the `stats` command, which reads the local audit database and shows a summary, a scan
 * history or one JSON reply. A run settles the database path, opens it, records a new scan if
 * asked, prints one of the three views and closes the database. A path or open failure ends the
 * process with status 1, whereas a failed recording or query is printed and the run carries on to
 * the close.
 */
#include <cstdlib>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "cmd/quorix/internal/stats/stats.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
namespace json = brisel::json;
namespace timefmt = brisel::timefmt;
using errors::error;

namespace {

// The flags are bound to these variables in registerStats and read in runStats, so they hold their
// values only once the command line is parsed.
std::int64_t historyFlag = 0;
bool recordFlag = false;

// The desktop program shows at most this many scans.
constexpr std::int64_t kJSONHistory = 20;

std::string example(const char* command, const char* description) {
  // The padding lines up the descriptions: "  quorix stats" has 14 characters and gets 21 blanks
  // to reach column 35.
  return brisel::text::PadRight(std::string("  ") + command, 35) + description;
}

std::string longDescription() {
  return std::string(
             "Display statistics from local audit scans including scan counts,\n"
             "config change history, and server status summaries.\n"
             "\n"
             "Data is stored locally in ~/.quorix/stats.db. No data is sent externally.\n"
             "\n"
             "Examples:\n") +
         example("quorix stats", "Show summary statistics") + "\n" +
         example("quorix stats --json", "Output JSON for the desktop app") + "\n" +
         example("quorix stats --history 20", "Show last 20 scan results") + "\n" +
         example("quorix stats --record", "Run audit and record result to local DB");
}

// ~/.quorix/stats.db, or stats.db in the working folder when there is no home directory. A folder
// that cannot be made shows up as the open's failure; a folder or database another user could have
// written is refused before it is opened.
brisel::errors::Result<std::string> statsDBPath() {
  namespace osx = brisel::osx;
  auto home = osx::HomeDir();
  if (!home) return std::string("stats.db");
  const std::string dir = osx::Join(*home, ".quorix");
  if (auto err = osx::EnsurePrivateDir(dir); err && osx::IsUntrusted(err)) return err;
  const std::string db = osx::Join(dir, "stats.db");
  if (auto err = osx::CheckPrivateFile(db); err && osx::IsUntrusted(err)) return err;
  return db;
}

// Works for any row type that has a stats::ToJSON overload; no rows give an empty array, not null.
template <typename T>
json::Value listOf(const std::vector<T>& rows) {
  json::Array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.push_back(stats::ToJSON(r));
  return a;
}

void printStatsJSON(const stats::DB& db) {
  // One reply, one state of the file: a scan recorded by another process between two queries would
  // otherwise show in one part and not in another.
  stats::ReadTransaction snapshot(db);
  // Checked before the first query, since without the transaction the three parts could come from
  // different states of the file.
  if (snapshot.err()) {
    output::Error("Failed to get stats: %s", snapshot.err()->Text());
    return;
  }
  auto summary = db.GetSummary();
  if (!summary) {
    output::Error("Failed to get stats: %s", summary.err()->Text());
    return;
  }
  // The JSON history has its own fixed limit; --history has no effect on it.
  auto history = db.GetRecentScans(kJSONHistory);
  if (!history) {
    output::Error("Failed to get history: %s", history.err()->Text());
    return;
  }
  auto events = db.GetEventsSince("");
  if (!events) {
    output::Error("Failed to get events: %s", events.err()->Text());
    return;
  }
  // Built only after all three queries have succeeded, so a failure never leaves half a reply on
  // the output.
  auto reply = json::Object::Record();
  reply.Set("events", listOf(*events));
  reply.Set("history", listOf(*history));
  reply.Set("summary", stats::ToJSON(*summary));
  output::JSON(reply);
}

void printStatsSummary(const stats::DB& db) {
  auto s = db.GetSummary();
  if (!s) {
    output::Error("Failed to get stats: %s", s.err()->Text());
    return;
  }
  output::Header("Local Audit Statistics");
  output::Plain("");
  output::Plain("  Scans today:     %d", s->ScansToday);
  output::Plain("  Scans this week: %d", s->ScansThisWeek);
  output::Plain("  Total scans:     %d", s->TotalScans);
  output::Plain("  Config changes:  %d", s->ConfigChanges);
  // The zero counts are still printed; the hint is added below them.
  if (s->TotalScans == 0) {
    output::Plain("");
    output::Dimmed("  No scans recorded yet. Run: quorix stats --record");
  }
}

// "2026-03-04 08:15" in UTC; an unreadable stored time shows as the zero time.
std::string shortTime(const std::string& stored) {
  const auto c = timefmt::ToCivil(timefmt::Parse(stored).value_or(timefmt::Time{}).UTC());
  return brisel::text::Sprintf("%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
}

void printStatsHistory(const stats::DB& db, std::int64_t n) {
  auto rows = db.GetRecentScans(n);
  if (!rows) {
    output::Error("Failed to get scan history: %s", rows.err()->Text());
    return;
  }
  if (rows->empty()) {
    output::Dimmed("No scans recorded. Run: quorix stats --record");
    return;
  }
  output::Header("Recent Audit Scans");
  output::Plain("");
  for (const auto& r : *rows) {
    output::Plain("  %s  servers: %d  approved: %d  unknown: %d", shortTime(r.Timestamp), r.TotalServers,
                  r.ApprovedServers, r.UnknownServers);
  }
}

error runStats(cli::Command&, const cli::Args&) {
  auto path = statsDBPath();
  // A refused path is turned into a failed open, so both kinds of failure meet the same check
  // below and OpenDB never sees a refused path.
  auto opened = path ? stats::OpenDB(*path) : brisel::errors::Result<stats::DB>(path.err());
  if (!opened) {
    output::Error("Failed to open stats database: %s", opened.err()->Text());
    // std::exit does not run the destructors of local objects; at this point no database has been
    // opened that would need closing.
    std::exit(1);
  }
  stats::DB db = std::move(*opened);

  // Runs before the output is chosen, so the view printed below already counts the new scan. If
  // recording fails, the view is printed all the same from what is stored.
  if (recordFlag) {
    if (auto err = stats::RecordScan(db, audit::ScanAll(gatewayURL))) {
      output::Error("Failed to record scan: %s", err->Text());
    } else {
      output::Success("Scan recorded");
    }
  }

  // JSON takes precedence over --history. Without it, 0 (the default) or a negative count shows
  // the summary, and --history 5 lists the recent scans with 5 as the limit.
  if (jsonFlag) {
    printStatsJSON(db);
  } else if (historyFlag < 1) {
    printStatsSummary(db);
  } else {
    printStatsHistory(db, historyFlag);
  }
  (void)db.Close();
  return nullptr;
}

}  // namespace

void registerStats(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "stats";
  c->short_desc = "Show local audit statistics and history";
  c->long_desc = longDescription();
  c->args = cli::ArbitraryArgs();
  c->run = runStats;
  c->Flags().Int(&historyFlag, "history", "", 0, "Show last N scan results");
  c->Flags().Bool(&recordFlag, "record", "", false, "Run audit and record result to local DB");
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
