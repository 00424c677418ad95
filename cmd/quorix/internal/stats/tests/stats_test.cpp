#include "cmd/quorix/internal/stats/stats.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/tempdir.hpp"

namespace quorix::stats {
namespace {

namespace timefmt = brisel::timefmt;
using brisel::testsupport::TempDir;

timefmt::Time at(const char* rfc3339) {
  auto t = timefmt::Parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timefmt::Time{});
}

// A second connection of the test's own, for looking behind the package and adding rows from outside.
class Raw {
 public:
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  }
  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = sqlite3_column_text(st, 0);
      out.push_back(p ? reinterpret_cast<const char*>(p) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<no row>" : c[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

audit::ScanResult sampleScan() {
  audit::ScanResult s;
  s.Timestamp = at("2026-03-04T09:15:02.123456789+01:00");
  s.Hostname = "box<1>";
  audit::ClientScanResult c;
  c.Client = "cursor";
  c.ConfigPath = "/home/u/.cursor/mcp.json";
  c.Exists = true;
  c.Servers.push_back({"gw", "http://127.0.0.1:7777/mcp/gw", "http", "approved", true});
  c.Servers.push_back({"other", "https://x.example/mcp", "http", "unknown", false});
  s.Clients.push_back(c);
  s.Summary = {9, 1, 2, 1, 1, 0, 0};
  return s;
}

class StatsDB : public ::testing::Test {
 protected:
  DB open() {
    auto db = OpenDB(path_);
    EXPECT_TRUE(db.ok()) << brisel::errors::Text(db.err());
    if (!db.ok()) return DB();
    return std::move(*db);
  }
  TempDir dir_{"stats_db"};
  std::string path_ = dir_ / "stats.db";
};

TEST_F(StatsDB, NewDatabaseIsEmptyAndReopensUnchanged) {
  {
    auto db = open();
    auto s = db.GetSummary();
    ASSERT_TRUE(s.ok()) << brisel::errors::Text(s.err());
    EXPECT_EQ(json::Encode(ToJSON(*s), json::Style::Compact),
              R"({"scans_today":0,"scans_this_week":0,"total_scans":0,"config_changes":0})");
    auto h = db.GetRecentScans(20);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(h->empty());
    auto e = db.GetEventsSince("");
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->empty());
    ASSERT_EQ(RecordScan(db, sampleScan()), nullptr);
    EXPECT_EQ(db.Close(), nullptr);
    EXPECT_EQ(db.Close(), nullptr);  // a second close is harmless
  }
  auto db = open();
  auto s = db.GetSummary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->TotalScans, 1);
  Raw raw(path_);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'audit_%' ORDER BY name"),
            (std::vector<std::string>{"audit_events", "audit_scans"}));
}

TEST(StatsOpen, Failures) {
  TempDir dir("stats_open");
  dir.Write("file", "x");
  dir.Write("garbage.db", std::string(4096, 'g'));
  ::mkdir((dir / "folder").c_str(), 0755);
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir / "file/stats.db", "open stats database: unable to open database file: not a directory"},
      {dir / "missing/stats.db", "open stats database: unable to open database file: no such file or directory"},
      {dir / "folder", "open stats database: unable to open database file: is a directory"},
      {dir / "garbage.db", "migrate stats database: create tables: file is not a database"},
  };
  for (const auto& c : cases) {
    auto db = OpenDB(c.path);
    ASSERT_FALSE(db.ok()) << c.path;
    EXPECT_EQ(db.err()->Text(), c.want) << c.path;
  }
  EXPECT_EQ(dir.Read("garbage.db"), std::string(4096, 'g'));
}

TEST(StatsOpen, FileURILookalikeIsAPlainName) {
  TempDir dir("stats_uri");
  const std::string cwd = dir.path();
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ::mkdir("file:x", 0755);
  auto db = OpenDB("file:x/stats.db?mode=memory");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(db.ok()) << brisel::errors::Text(db.err());
  EXPECT_TRUE(brisel::errors::Text(RecordScan(*db, sampleScan())).empty());
  struct stat st {};
  EXPECT_EQ(::stat((dir / "file:x/stats.db?mode=memory").c_str(), &st), 0);
}

TEST_F(StatsDB, RecordScanStoresScanAndEventAlike) {
  auto db = open();
  // A local time with a fraction: stored as whole seconds in UTC.
  db.SetClock([] { return at("2026-03-04T09:15:02.987+01:00"); });
  const auto scan = sampleScan();
  ASSERT_EQ(RecordScan(db, scan), nullptr);

  const std::string raw = json::Encode(audit::ToJSON(scan), json::Style::Compact);
  Raw r(path_);
  EXPECT_EQ(r.column("SELECT timestamp || '|' || total_clients || '|' || configured_count || '|' || total_servers"
                     " || '|' || approved_servers || '|' || unknown_servers FROM audit_scans"),
            (std::vector<std::string>{"2026-03-04T08:15:02Z|9|1|2|1|1"}));
  EXPECT_EQ(r.one("SELECT raw_json FROM audit_scans"), raw);
  EXPECT_EQ(r.one("SELECT (SELECT id FROM audit_scans) = scan_id FROM audit_events"), "1");
  EXPECT_EQ(r.column("SELECT timestamp || '|' || event_type || '|' || quote(client) || '|' || quote(server_name)"
                     " || '|' || quote(status) FROM audit_events"),
            (std::vector<std::string>{"2026-03-04T08:15:02Z|scan|NULL|NULL|NULL"}));

  auto events = db.GetEventsSince("");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Detail, raw);
  EXPECT_EQ(json::Encode(ToJSON((*events)[0]), json::Style::Compact),
            R"({"id":1,"timestamp":"2026-03-04T08:15:02Z","event_type":"scan","detail":)" +
                json::Encode(json::Value(raw), json::Style::Compact) + "}");
  auto history = db.GetRecentScans(20);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(json::Encode(ToJSON((*history)[0]), json::Style::Compact),
            R"({"id":1,"timestamp":"2026-03-04T08:15:02Z","total_servers":2,"approved_servers":1,"unknown_servers":1})");
}

TEST_F(StatsDB, FailedEventInsertLeavesNoScanBehind) {
  auto db = open();
  Raw r(path_);
  r.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  auto err = RecordScan(db, sampleScan());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "insert scan event: events refused");
  EXPECT_EQ(r.one("SELECT COUNT(*) FROM audit_scans"), "0");
  // The connection is usable again afterwards.
  r.exec("DROP TRIGGER refuse");
  EXPECT_EQ(RecordScan(db, sampleScan()), nullptr);
  EXPECT_EQ(r.one("SELECT COUNT(*) FROM audit_scans"), "1");
}

TEST(StatsBoundaries, DayAndWeekStarts) {
  struct Case {
    const char* now;
    const char* day;
    const char* week;
  } cases[] = {
      {"2026-03-08T23:59:59Z", "2026-03-08T00:00:00Z", "2026-03-02T00:00:00Z"},  // Sunday: six days back
      {"2026-03-09T00:00:00Z", "2026-03-09T00:00:00Z", "2026-03-09T00:00:00Z"},  // Monday midnight
      {"2026-03-04T08:15:02Z", "2026-03-04T00:00:00Z", "2026-03-02T00:00:00Z"},
      {"2026-03-09T00:30:00+02:00", "2026-03-08T00:00:00Z", "2026-03-02T00:00:00Z"},  // still Sunday in UTC
      {"1969-12-31T12:00:00Z", "1969-12-31T00:00:00Z", "1969-12-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DayStart(at(c.now)), c.day) << c.now;
    EXPECT_EQ(WeekStart(at(c.now)), c.week) << c.now;
  }
}

TEST_F(StatsDB, SummaryAcrossTheWeekBoundary) {
  auto db = open();
  timefmt::Time now = at("2026-03-02T10:00:00Z");  // Monday of the week before
  db.SetClock([&now] { return now; });
  ASSERT_EQ(RecordScan(db, sampleScan()), nullptr);
  now = at("2026-03-08T23:59:59Z");  // Sunday
  ASSERT_EQ(RecordScan(db, sampleScan()), nullptr);

  auto s = db.GetSummary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ScansToday, 1);
  EXPECT_EQ(s->ScansThisWeek, 2);
  EXPECT_EQ(s->TotalScans, 2);

  now = at("2026-03-09T00:00:00Z");  // one second later: Monday
  ASSERT_EQ(RecordScan(db, sampleScan()), nullptr);
  s = db.GetSummary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ScansToday, 1);
  EXPECT_EQ(s->ScansThisWeek, 1);
  EXPECT_EQ(s->TotalScans, 3);
  EXPECT_EQ(s->ConfigChanges, 0);

  Raw r(path_);
  r.exec("INSERT INTO audit_events (timestamp, event_type) VALUES ('2026-03-09T01:00:00Z', 'config_change'),"
         " ('2026-03-09T01:00:01Z', 'config_change'), ('2026-03-09T01:00:02Z', 'other')");
  s = db.GetSummary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ConfigChanges, 2);
}

TEST_F(StatsDB, HistoryAndEventLimits) {
  auto db = open();
  db.SetClock([] { return at("2026-03-10T12:00:00Z"); });
  for (int i = 0; i < 25; ++i) ASSERT_EQ(RecordScan(db, sampleScan()), nullptr);
  auto h = db.GetRecentScans(20);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 20u);
  EXPECT_EQ(h->front().ID, 25);
  EXPECT_EQ(h->back().ID, 6);
  h = db.GetRecentScans(3);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->size(), 3u);

  Raw r(path_);
  std::string sql = "BEGIN;";
  for (int i = 0; i < 125; ++i) {
    sql += "INSERT INTO audit_events (timestamp, event_type, client, server_name, status) VALUES ("
           "'2026-03-0" + std::to_string(1 + i % 9) + "T00:00:00Z', 'config_change', 'cursor', 's" +
           std::to_string(i) + "', 'unknown');";
  }
  sql += "COMMIT;";
  r.exec(sql);
  auto e = db.GetEventsSince("");
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 100u);
  EXPECT_EQ(e->front().ID, 150);
  EXPECT_EQ(e->back().ID, 51);
  EXPECT_EQ(json::Encode(ToJSON(e->front()), json::Style::Compact),
            R"({"id":150,"timestamp":"2026-03-08T00:00:00Z","event_type":"config_change","client":"cursor",)"
            R"("server_name":"s124","status":"unknown"})");

  // A lower bound compares the stored texts.
  e = db.GetEventsSince("2026-03-09T00:00:00Z");
  ASSERT_TRUE(e.ok());
  for (const auto& row : *e) EXPECT_GE(row.Timestamp, "2026-03-09T00:00:00Z");
  EXPECT_EQ(e->size(), 13u + 25u);  // 13 rows on the 9th and the 25 scan events of the 10th
}

TEST_F(StatsDB, RowsWrittenFromOutside) {
  auto db = open();
  Raw r(path_);
  r.exec("INSERT INTO audit_events (timestamp, event_type, client, server_name, status, detail)"
         " VALUES ('t', 'note', NULL, '', NULL, NULL)");
  auto e = db.GetEventsSince("");
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ(json::Encode(ToJSON((*e)[0]), json::Style::Compact), R"({"id":1,"timestamp":"t","event_type":"note"})");

  r.exec("INSERT INTO audit_scans (timestamp, total_servers, raw_json) VALUES ('t', 'many', '{}')");
  auto h = db.GetRecentScans(20);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.err()->Text(), "scan row: column total_servers: text is not an integer");
}

TEST_F(StatsDB, RecordWaitsForAnotherWriter) {
  auto db = open();
  Raw other(path_);
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO audit_events (timestamp, event_type) VALUES ('t', 'x')");
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  auto err = RecordScan(db, sampleScan());
  release.join();
  EXPECT_EQ(err, nullptr) << brisel::errors::Text(err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  auto s = db.GetSummary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->TotalScans, 1);
}

}  // namespace
}  // namespace quorix::stats
