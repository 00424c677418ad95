// The local history of discovery scans in ~/.quorix/stats.db (SQLite): opening with the schema,
// recording a scan, and the summary, history and event queries behind `quorix stats`.
//
// Several agent processes may use the file at once (the desktop records while another run reads):
// every connection waits up to kBusyTimeout for SQLite's file locks before giving up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"

struct sqlite3;

namespace quorix::stats {

namespace json = brisel::json;
using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// The most rows the event query returns.
inline constexpr int kMaxEvents = 100;

struct Summary {
  std::int64_t ScansToday = 0;
  std::int64_t ScansThisWeek = 0;
  std::int64_t TotalScans = 0;
  std::int64_t ConfigChanges = 0;
};

struct ScanRow {
  std::int64_t ID = 0;
  std::string Timestamp;  // as stored
  std::int64_t TotalServers = 0;
  std::int64_t ApprovedServers = 0;
  std::int64_t UnknownServers = 0;
};

struct EventRow {
  std::int64_t ID = 0;
  std::string Timestamp;
  std::string EventType;
  std::string Client;  // a NULL column reads as empty
  std::string Server;
  std::string Status;
  std::string Detail;
};

json::Value ToJSON(const Summary& s);
json::Value ToJSON(const ScanRow& r);
// Client, server_name, status and detail are left out when empty.
json::Value ToJSON(const EventRow& e);

// An SQLite failure: the library's message (and the system's, when a file operation failed).
class SQLiteError final : public brisel::errors::Error {
 public:
  SQLiteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  // The primary result code (SQLITE_BUSY, SQLITE_CANTOPEN, ...).
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// Where "now" comes from; tests pass a fixed clock.
using Clock = std::function<brisel::timefmt::Time()>;

// One open connection. Move-only; closed by Close or, failing that, when destroyed.
class DB {
 public:
  DB() = default;
  explicit DB(sqlite3* conn) : conn_(conn) {}
  DB(DB&& o) noexcept;
  DB& operator=(DB&& o) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  error Close();

  // Scans since 00:00:00 UTC today and since Monday 00:00:00 UTC of this week, all scans, and
  // events of type "config_change".
  Result<Summary> GetSummary() const;
  // The newest `limit` scans, newest first.
  Result<std::vector<ScanRow>> GetRecentScans(std::int64_t limit) const;
  // The newest kMaxEvents events with a timestamp at or after `since` (RFC 3339 text; empty: no
  // bound), newest first.
  Result<std::vector<EventRow>> GetEventsSince(const std::string& since) const;

  void SetClock(Clock clock) { clock_ = std::move(clock); }
  brisel::timefmt::Time now() const;

  sqlite3* conn() const { return conn_; }

 private:
  sqlite3* conn_ = nullptr;
  Clock clock_;
};

// Keeps one read transaction open while it lives, so that every query made meanwhile sees the same
// state of the file (a writer in another process waits until it ends). err() tells why it could
// not begin; the queries then run on their own.
class ReadTransaction {
 public:
  explicit ReadTransaction(const DB& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  const error& err() const { return err_; }

 private:
  sqlite3* conn_ = nullptr;
  error err_;
};

// Opens (creating when missing) the database at `path` and creates its tables when missing. A new
// file is made with mode 0600, as it holds every scanned endpoint, whose URL may carry a token; an
// existing file keeps its mode. Errors: "open stats database: ...", "migrate stats database:
// create tables: ...".
Result<DB> OpenDB(const std::string& path);

// Stores the scan and its "scan" event (the scan's compact JSON as detail) in one transaction, both
// stamped with the current UTC time in whole seconds.
error RecordScan(DB& db, const audit::ScanResult& scan);

// The schema script; changes nothing once the tables exist.
error migrate(sqlite3* conn);

// Text forms of the day and week starts for a moment, as the summary compares them.
std::string DayStart(const brisel::timefmt::Time& now);
std::string WeekStart(const brisel::timefmt::Time& now);

}  // namespace quorix::stats
