// `quorix stats` as the desktop program and a user meet it: the real program on a fresh home folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using brisel::testsupport::RunOptions;
using brisel::testsupport::RunResult;
using brisel::testsupport::TempDir;

// The expected texts carry the colour escapes because output is compared byte for byte.
const std::string kGrey = "\x1b[90m";
const std::string kReset = "\x1b[0m";

// Text printed while no scan is stored. The grey hint depends on the total being 0: RecordThenJSON
// expects the same layout without it once one scan exists.
const std::string kEmptySummaryText =
    "\n\x1b[1mLocal Audit Statistics\x1b[0m\n\n"
    "\n"
    "  Scans today:     0\n"
    "  Scans this week: 0\n"
    "  Total scans:     0\n"
    "  Config changes:  0\n"
    "\n" +
    kGrey + "  No scans recorded yet. Run: quorix stats --record" + kReset + "\n";

// GoogleTest builds a new fixture for each test, so every test starts with its own empty home,
// while the runs inside one test share the database left there by earlier runs.
class Stats : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
    std::vector<std::string> argv{QUORIX_BIN};
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(std::move(a));
    args = std::move(argv);
    // emplace leaves a key that is already present alone, so a test can pass its own HOME in opts
    // and still use this helper, as DatabaseFileMode does.
    opts.env.emplace("HOME", home_.path());
    opts.env.emplace("QUORIX_GATEWAY_URL", std::nullopt);
    opts.env.emplace("QUORIX_PLATFORM_URL", std::nullopt);
    return brisel::testsupport::Run(args, opts);
  }
  // Adds rows the way another program would, through a connection of the test's own.
  void sql(const std::string& script) {
    // SQLite would create a missing file here but neither its folder nor the tables, so tests call
    // run({"stats"}) first. A failed ASSERT returns from this helper only, not from the calling
    // test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_ / ".quorix/stats.db").c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &msg);
    // The message is copied and the connection closed before the result is asserted, because a
    // failing ASSERT returns at once and would skip the cleanup.
    const std::string text = msg ? msg : "";
    sqlite3_free(msg);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Output that is
  // not JSON makes parse throw, which also fails the test.
  nlohmann::json reply() {
    auto r = run({"stats", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return nlohmann::json::parse(r.out);
  }
  TempDir home_{"quorix_stats"};
};

TEST_F(Stats, NewDatabase) {
  auto r = run({"stats", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Compared as text, not parsed, to pin the key order and to show that empty lists print as []
  // and not null.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"events\": [],\n"
            "  \"history\": [],\n"
            "  \"summary\": {\n"
            "    \"scans_today\": 0,\n"
            "    \"scans_this_week\": 0,\n"
            "    \"total_scans\": 0,\n"
            "    \"config_changes\": 0\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".quorix").c_str(), &st), 0);
  // The home was empty, so the program itself made this folder. The mask drops the file type bits
  // that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A history count of zero or less gives the plain summary, and extra words are ignored without
  // an error.
  for (auto args : {std::vector<std::string>{"stats"}, {"stats", "--history", "0"}, {"stats", "--history", "-3"},
                    {"stats", "extra", "words"}}) {
    auto t = run(args);
    EXPECT_EQ(t.status, 0) << args.back();
    EXPECT_EQ(t.err, "") << args.back();
    EXPECT_EQ(t.out, kEmptySummaryText) << args.back();
  }
  // --history takes 64 bits, as every integer flag does.
  for (const char* n : {"5", "4294967296"}) {
    auto h = run({"stats", "--history", n});
    EXPECT_EQ(h.status, 0) << n << ": " << h.err;
    EXPECT_EQ(h.out, kGrey + "No scans recorded. Run: quorix stats --record" + kReset + "\n") << n;
  }
}

// The file holds every scanned endpoint, whose URL may carry a token: a new one is the user's alone,
// while one that exists keeps the mode it has.
TEST_F(Stats, DatabaseFileMode) {
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    // A file that cannot be read by stat yields 0, which matches none of the expected modes, so a
    // missing database fails the check.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  ASSERT_EQ(run({"stats", "--record"}).status, 0);
  EXPECT_EQ(modeOf(home_ / ".quorix/stats.db"), 0600u);

  TempDir other("quorix_stats_mode");
  ASSERT_EQ(::mkdir((other / ".quorix").c_str(), 0700), 0);
  ASSERT_EQ(::close(::open((other / ".quorix/stats.db").c_str(), O_WRONLY | O_CREAT, 0640)), 0);
  // The mode given to open is reduced by the umask, for example 0640 to 0600 under 077, so chmod
  // sets the exact bits the test relies on.
  ASSERT_EQ(::chmod((other / ".quorix/stats.db").c_str(), 0640), 0);
  RunOptions opts;
  opts.env["HOME"] = other.path();
  auto r = run({"stats", "--record", "--json"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // A file of zero bytes is a valid empty SQLite database. The count of 1 shows that the program
  // filled this file under the other home.
  EXPECT_EQ(nlohmann::json::parse(r.out)["summary"]["total_scans"], 1);
  EXPECT_EQ(modeOf(other / ".quorix/stats.db"), 0640u);
}

TEST_F(Stats, RecordThenJSON) {
  auto rec = run({"stats", "--record"});
  EXPECT_EQ(rec.status, 0);
  EXPECT_EQ(rec.err, "");
  EXPECT_EQ(rec.out,
            "\x1b[1;32m✓ Scan recorded\x1b[0m\n"
            "\n\x1b[1mLocal Audit Statistics\x1b[0m\n\n"
            "\n"
            "  Scans today:     1\n"
            "  Scans this week: 1\n"
            "  Total scans:     1\n"
            "  Config changes:  0\n");

  auto j = reply();
  EXPECT_EQ(j["summary"], nlohmann::json::parse(
                              R"({"scans_today":1,"scans_this_week":1,"total_scans":1,"config_changes":0})"));
  ASSERT_EQ(j["history"].size(), 1u);
  EXPECT_EQ(j["history"][0]["id"], 1);
  EXPECT_EQ(j["history"][0]["total_servers"], 0);
  ASSERT_EQ(j["events"].size(), 1u);
  const auto& e = j["events"][0];
  EXPECT_EQ(e["event_type"], "scan");
  // The scan row and its event carry the same timestamp, and event fields without a value are left
  // out instead of being written as null.
  EXPECT_EQ(e["timestamp"], j["history"][0]["timestamp"]);
  for (const char* absent : {"client", "server_name", "status"}) EXPECT_FALSE(e.contains(absent)) << absent;
  // detail is a string that itself holds JSON, so it needs a second parse. All nine clients are
  // listed even though this home has no servers.
  auto scan = nlohmann::json::parse(e["detail"].get<std::string>());
  ASSERT_EQ(scan["clients"].size(), 9u);
  EXPECT_EQ(scan["summary"]["total_clients"], 9);
  EXPECT_TRUE(scan.contains("timestamp") && scan.contains("hostname"));
}

TEST_F(Stats, RecordInJSONModePrintsOnlyTheReply) {
  // With --json the history count does not switch the output to the history list: the full reply
  // still comes back, and the "Scan recorded" line is left out.
  auto r = run({"stats", "--record", "--json", "--history", "5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["summary"]["total_scans"], 1);
  EXPECT_EQ(j["events"].size(), 1u);
}

TEST_F(Stats, StoredRowsAsTextAndJSON) {
  ASSERT_EQ(run({"stats"}).status, 0);  // creates the tables
  std::string script = "BEGIN;";
  for (int i = 0; i < 24; ++i) {
    script += "INSERT INTO audit_scans (timestamp, total_servers, approved_servers, unknown_servers, raw_json)"
              " VALUES ('2026-03-04T08:15:02Z', 3, 2, 1, '{}');";
  }
  script +=
      "INSERT INTO audit_scans (timestamp, total_servers, approved_servers, unknown_servers, raw_json)"
      " VALUES ('1999-99-99T00:00:00Z', 7, 0, 7, '{}');"
      "INSERT INTO audit_events (scan_id, timestamp, event_type, client, server_name, status, detail)"
      " VALUES (NULL, '2026-03-04T08:15:02Z', 'config_change', 'cursor', 'a<b>&c', 'unknown', NULL);"
      "COMMIT;";
  sql(script);

  auto h = run({"stats", "--history", "2"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out,
            "\n\x1b[1mRecent Audit Scans\x1b[0m\n\n"
            "\n"
            "  0001-01-01 00:00  servers: 7  approved: 0  unknown: 7\n"
            "  2026-03-04 08:15  servers: 3  approved: 2  unknown: 1\n");

  auto r = run({"stats", "--json"});
  EXPECT_EQ(r.status, 0);
  const std::string head =
      "{\n"
      "  \"events\": [\n"
      "    {\n"
      "      \"id\": 1,\n"
      "      \"timestamp\": \"2026-03-04T08:15:02Z\",\n"
      "      \"event_type\": \"config_change\",\n"
      "      \"client\": \"cursor\",\n"
      "      \"server_name\": \"a\\u003cb\\u003e\\u0026c\",\n"
      "      \"status\": \"unknown\"\n"
      "    }\n"
      "  ],\n"
      "  \"history\": [\n"
      "    {\n"
      "      \"id\": 25,\n"
      "      \"timestamp\": \"1999-99-99T00:00:00Z\",\n"
      "      \"total_servers\": 7,\n"
      "      \"approved_servers\": 0,\n"
      "      \"unknown_servers\": 7\n"
      "    },\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  const std::string tail =
      "  ],\n"
      "  \"summary\": {\n"
      "    \"scans_today\": 0,\n"
      "    \"scans_this_week\": 0,\n"
      "    \"total_scans\": 25,\n"
      "    \"config_changes\": 1\n"
      "  }\n"
      "}\n";
  // Without this guard a short output would make the unsigned subtraction below wrap, and substr
  // would throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["history"].size(), 20u);
  // The reply holds at most 20 scans, newest id first: ids 25 down to 6, so index 19 is 25 - 19 =
  // 6.
  EXPECT_EQ(j["history"][19]["id"], 6);
}

TEST_F(Stats, QueryFailureKeepsStandardOutputEmpty) {
  ASSERT_EQ(run({"stats"}).status, 0);
  // SQLite keeps text that it cannot convert to an integer, so the insert succeeds and the failure
  // appears only when the row is read. The exit status stays 0, so a caller has to notice the
  // empty output.
  sql("INSERT INTO audit_scans (timestamp, total_servers, raw_json) VALUES ('t', 'many', '{}')");
  auto r = run({"stats", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ Failed to get history: scan row: column total_servers: text is not an integer\n");
}

TEST_F(Stats, FailedRecordStillPrintsAndLeavesNothingHalfWritten) {
  ASSERT_EQ(run({"stats"}).status, 0);
  // The trigger refuses only the event insert. The summary expected below still counts 0 scans,
  // which shows that the scan row is not kept without its event.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  auto r = run({"stats", "--record"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "\x1b[1;31m✗ Failed to record scan: insert scan event: events refused\x1b[0m\n");
  EXPECT_EQ(r.out, kEmptySummaryText);
}

TEST_F(Stats, DatabaseThatCannotBeOpened) {
  // A plain file where the folder belongs makes opening fail whatever the user's permissions.
  // Below, the error is coloured in text mode and plain with --json.
  home_.Write(".quorix", "not a folder");
  auto r = run({"stats"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\x1b[1;31m✗ Failed to open stats database: open stats database: unable to open database file: not a "
            "directory\x1b[0m\n");
  auto j = run({"stats", "--json", "--record"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out, "");
  EXPECT_EQ(j.err,
            "✗ Failed to open stats database: open stats database: unable to open database file: not a directory\n");
  EXPECT_EQ(home_.Read(".quorix"), "not a folder");
}

// Starts on a home without a database, so the processes also race to create the file and tables.
TEST_F(Stats, ConcurrentRecordsAllSucceed) {
  constexpr int kProcs = 4;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated. The results are read only after the joins.
  std::vector<RunResult> results(kProcs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcs; ++i) {
    threads.emplace_back([this, &results, i] { results[i] = run({"stats", "--record", "--json"}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  }
  auto j = reply();
  EXPECT_EQ(j["summary"]["total_scans"], kProcs);
  EXPECT_EQ(j["events"].size(), static_cast<std::size_t>(kProcs));
}

// Replies read while other processes record: each is one state of the file, so its parts agree
// (every scan has its event; all were recorded today).
TEST_F(Stats, RepliesBesideConcurrentRecordsAreSelfConsistent) {
  // Creates the tables first, so this test covers reading during writes and not the creation race.
  ASSERT_EQ(run({"stats"}).status, 0);
  std::atomic<bool> recording{true};
  std::vector<std::thread> recorders;
  for (int i = 0; i < 3; ++i) {
    recorders.emplace_back([this] {
      for (int n = 0; n < 8; ++n) EXPECT_EQ(run({"stats", "--record", "--json"}).status, 0);
    });
  }
  std::vector<std::thread> readers;
  std::mutex mu;
  std::vector<std::string> replies;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (recording) {
        // The program runs outside the lock so that readers overlap; the lock covers only the
        // shared list. A failed run is stored as text that is not JSON, so the accept check below
        // reports it.
        auto r = run({"stats", "--json"});
        std::lock_guard<std::mutex> lock(mu);
        replies.push_back(r.status == 0 && r.err.empty() ? r.out : "failed: " + r.err);
      }
    });
  }
  for (auto& t : recorders) t.join();
  // Cleared only after the recorders finish, so reading spans all the writes, and before joining
  // the readers, which would otherwise loop forever.
  recording = false;
  for (auto& t : readers) t.join();
  ASSERT_FALSE(replies.empty());
  for (const auto& out : replies) {
    ASSERT_TRUE(nlohmann::json::accept(out)) << out;
    const auto j = nlohmann::json::parse(out);
    const auto total = j["summary"]["total_scans"].get<std::size_t>();
    EXPECT_EQ(j["summary"]["scans_today"].get<std::size_t>(), total) << out;
    // Lists are capped while the total is not: at 24 scans a reply holds 24 events but only 20
    // history rows.
    EXPECT_EQ(j["events"].size(), std::min<std::size_t>(total, 100)) << out;
    EXPECT_EQ(j["history"].size(), std::min<std::size_t>(total, 20)) << out;
    // An early reply may have empty lists with no element 0. Each recording adds one scan and one
    // event, so the newest ids are equal.
    if (total > 0) {
      EXPECT_EQ(j["events"][0]["id"], j["history"][0]["id"]) << out;
    }
  }
  // Three recorders with 8 runs each give 24, so no write was lost.
  EXPECT_EQ(reply()["summary"]["total_scans"], 24);
}

TEST_F(Stats, WithoutHomeTheDatabaseIsInTheWorkingFolder) {
  TempDir cwd("quorix_stats_cwd");
  RunOptions opts;
  opts.cwd = cwd.path();
  // Calls Run directly because the fixture's helper works on its own home. The database then sits
  // in the working folder itself, without a .quorix folder, so a temporary one is used.
  opts.env["HOME"] = std::nullopt;
  auto args = std::vector<std::string>{QUORIX_BIN, "stats", "--record", "--json"};
  opts.env.emplace("QUORIX_GATEWAY_URL", std::nullopt);
  auto r = brisel::testsupport::Run(args, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  EXPECT_EQ(::stat((cwd / "stats.db").c_str(), &st), 0);
}

TEST_F(Stats, Help) {
  auto r = run({"stats", "--help"});
  EXPECT_EQ(r.status, 0);
  const std::string head =
      "Display statistics from local audit scans including scan counts,\n"
      "config change history, and server status summaries.\n"
      "\n"
      "Data is stored locally in ~/.quorix/stats.db. No data is sent externally.\n"
      "\n"
      "Examples:\n"
      "  quorix stats                     Show summary statistics\n"
      "  quorix stats --json              Output JSON for the desktop app\n"
      "  quorix stats --history 20        Show last 20 scan results\n"
      "  quorix stats --record            Run audit and record result to local DB\n"
      "\n"
      "Usage:\n"
      "  quorix stats [flags]\n";
  // Only the opening text is matched exactly; the flag list is searched for phrases, so its column
  // widths may change.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_NE(r.out.find("--history int"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Show last N scan results"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--record "), std::string::npos) << r.out;
}

}  // namespace
