/*
 * Keeps a history of audit scans and events in an SQLite database and answers counts and listings
 * from it. OpenDB prepares the file, opens the connection and creates the tables before it hands
 * out a DB, which then owns the connection. RecordScan stores a scan and its event in one
 * transaction, and the DB getters read the rows back. Times are stored as text and compared as
 * text, so the bounds from DayStart and WeekStart need the same UTC format that RecordScan writes.
 */
#include "cmd/quorix/internal/stats/stats.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <utility>

#include "pkg/osx/osx.hpp"

namespace quorix::stats {

namespace errors = brisel::errors;
namespace timefmt = brisel::timefmt;

namespace {

// IF NOT EXISTS lets this run at each open. It also means that editing a column here does not
// change a table that already exists. AUTOINCREMENT does not reuse ids, so the listings can sort
// by id to get the newest rows first.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS audit_scans ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " timestamp TEXT NOT NULL,"
    " total_clients INTEGER NOT NULL DEFAULT 0,"
    " configured_count INTEGER NOT NULL DEFAULT 0,"
    " total_servers INTEGER NOT NULL DEFAULT 0,"
    " approved_servers INTEGER NOT NULL DEFAULT 0,"
    " unknown_servers INTEGER NOT NULL DEFAULT 0,"
    " raw_json TEXT NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS audit_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " scan_id INTEGER REFERENCES audit_scans(id),"
    " timestamp TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " client TEXT,"
    " server_name TEXT,"
    " status TEXT,"
    " detail TEXT"
    ");";

// Unix time leaves out leap seconds, so each UTC day has this length and plain division finds its
// start.
constexpr std::int64_t kDay = 86400;

// The connection's last failure. A failed file operation adds the system's reason, which is what
// tells a user why "unable to open database file".
error lastError(sqlite3* conn, int rc) {
  // sqlite3_open_v2 can leave the connection null when memory runs out; then only the code is left
  // to describe the failure.
  std::string message = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  const int sys = conn != nullptr ? sqlite3_system_errno(conn) : 0;
  // Extended result codes keep the primary code in their low byte: 517 (SQLITE_BUSY_SNAPSHOT)
  // masks to 5 (SQLITE_BUSY).
  if ((rc & 0xff) == SQLITE_CANTOPEN && sys != 0) message += ": " + brisel::osx::ErrnoText(sys);
  return std::make_shared<SQLiteError>(rc & 0xff, std::move(message));
}

// A prepared statement, finalized when it goes.
class Stmt {
 public:
  Stmt() = default;
  // Two copies would finalize the same handle twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Finalizing a null handle does nothing, so a Stmt whose Prepare failed or never ran can be
  // destroyed as well.
  ~Stmt() { sqlite3_finalize(s_); }

  // Call this once per object: a second call would overwrite s_ and leak the first statement. The
  // connection is kept for the error texts of later calls and has to stay open while the Stmt is
  // in use.
  error Prepare(sqlite3* conn, const char* sql) {
    conn_ = conn;
    const int rc = sqlite3_prepare_v2(conn, sql, -1, &s_, nullptr);
    return rc == SQLITE_OK ? nullptr : lastError(conn, rc);
  }
  // Parameters count from 1, while the column numbers taken by the readers below count from 0.
  error Bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
  error Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be gone by the time the statement
    // runs.
    return check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // SQLITE_ROW, SQLITE_DONE, or the failure.
  Result<int> Step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
    return lastError(conn_, rc);
  }
  // Takes a single step, which completes a statement that returns no rows.
  error Exec() {
    auto rc = Step();
    return rc ? nullptr : rc.err();
  }
  std::string Text(int col) const {
    // The text is fetched before its length because fetching may convert the value, and the byte
    // count must describe the converted form. A NULL column gives a null pointer and so an empty
    // string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::int64_t RawInt(int col) const { return sqlite3_column_int64(s_, col); }
  // An integer column; anything else (a row written from outside with text or NULL in a counter)
  // is refused rather than read as 0.
  Result<std::int64_t> Int(int col) const {
    // The type is asked before the value is read, since a conversion would make the reported type
    // meaningless.
    const int type = sqlite3_column_type(s_, col);
    if (type != SQLITE_INTEGER) {
      return errors::Plain("column " + std::string(sqlite3_column_name(s_, col)) + ": " + typeName(type) +
                           " is not an integer");
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(s_, col));
  }
  // A text column (a stored integer reads as its decimal text); NULL is refused.
  Result<std::string> NotNullText(int col) const {
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) {
      return errors::Plain("column " + std::string(sqlite3_column_name(s_, col)) + ": NULL is not a text");
    }
    return Text(col);
  }

 private:
  static const char* typeName(int type) {
    switch (type) {
      case SQLITE_FLOAT: return "real";
      case SQLITE_TEXT: return "text";
      case SQLITE_BLOB: return "blob";
      case SQLITE_NULL: return "NULL";
      default: return "integer";
    }
  }
  error check(int rc) const { return rc == SQLITE_OK ? nullptr : lastError(conn_, rc); }

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

// One "SELECT COUNT(*) ..." with an optional text parameter.
Result<std::int64_t> count(sqlite3* conn, const char* sql, const std::string* param) {
  Stmt st;
  if (auto err = st.Prepare(conn, sql)) return err;
  if (param != nullptr) {
    if (auto err = st.Bind(1, *param)) return err;
  }
  auto rc = st.Step();
  if (!rc) return rc.err();
  if (*rc != SQLITE_ROW) return errors::Plain("no row");
  // COUNT(*) without GROUP BY gives one integer row even for an empty table, so the unchecked read
  // is enough.
  return st.RawInt(0);
}

std::string utcText(std::int64_t unixSec) { return timefmt::FormatRFC3339(timefmt::Time{unixSec, 0, 0}); }

// Rounds down, where C++ division rounds toward zero. For -1 and 86400 the quotient is 0 with a
// remainder and the signs differ, so the result is -1: the second before 1970 belongs to day -1. b
// must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void setIfNotEmpty(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

}  // namespace

json::Value ToJSON(const Summary& s) {
  auto o = json::Object::Record();
  o.Set("scans_today", s.ScansToday);
  o.Set("scans_this_week", s.ScansThisWeek);
  o.Set("total_scans", s.TotalScans);
  o.Set("config_changes", s.ConfigChanges);
  return o;
}

json::Value ToJSON(const ScanRow& r) {
  auto o = json::Object::Record();
  o.Set("id", r.ID);
  o.Set("timestamp", r.Timestamp);
  o.Set("total_servers", r.TotalServers);
  o.Set("approved_servers", r.ApprovedServers);
  o.Set("unknown_servers", r.UnknownServers);
  return o;
}

json::Value ToJSON(const EventRow& e) {
  auto o = json::Object::Record();
  o.Set("id", e.ID);
  o.Set("timestamp", e.Timestamp);
  o.Set("event_type", e.EventType);
  // An empty field is left out of the object. GetEventsSince turns NULL into an empty string, so
  // both cases look the same in the JSON.
  setIfNotEmpty(o, "client", e.Client);
  setIfNotEmpty(o, "server_name", e.Server);
  setIfNotEmpty(o, "status", e.Status);
  setIfNotEmpty(o, "detail", e.Detail);
  return o;
}

// Rounds down to midnight UTC: second 100000 is in day 1, so the result is the text for second
// 86400.
std::string DayStart(const timefmt::Time& now) { return utcText(floorDiv(now.sec, kDay) * kDay); }

std::string WeekStart(const timefmt::Time& now) {
  const std::int64_t days = floorDiv(now.sec, kDay);
  // 1970-01-01 was a Thursday: three days after a Monday.
  const std::int64_t sinceMonday = ((days + 3) % 7 + 7) % 7;
  // Day 0 gives sinceMonday 3, so its week starts on day -3. For day -4, a Sunday, the inner
  // remainder is -1 and the added 7 lifts it to 6, which leads to day -10.
  return utcText((days - sinceMonday) * kDay);
}

// The source is left with a null connection, so its destructor does not close the one that moved
// here.
DB::DB(DB&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), clock_(std::move(o.clock_)) {}

DB& DB::operator=(DB&& o) noexcept {
  // Without this test a self-assignment would close the connection it is about to keep.
  if (this != &o) {
    if (conn_ != nullptr) sqlite3_close_v2(conn_);
    conn_ = std::exchange(o.conn_, nullptr);
    clock_ = std::move(o.clock_);
  }
  return *this;
}

DB::~DB() {
  // sqlite3_close_v2 puts off the real close while statements are still open, which suits a
  // destructor that cannot report a failure.
  if (conn_ != nullptr) sqlite3_close_v2(conn_);
}

error DB::Close() {
  if (conn_ == nullptr) return nullptr;
  // Unlike the destructor's call, sqlite3_close refuses while statements are open. conn_ is then
  // kept, so the caller can try again or leave the close to the destructor. A second Close after
  // success does nothing.
  const int rc = sqlite3_close(conn_);
  if (rc != SQLITE_OK) return lastError(conn_, rc);
  conn_ = nullptr;
  return nullptr;
}

// RecordScan's timestamps and GetSummary's bounds both come from here, so a replaced clock moves
// them together.
timefmt::Time DB::now() const { return clock_ ? clock_() : timefmt::Now(); }

error migrate(sqlite3* conn) {
  char* message = nullptr;
  const int rc = sqlite3_exec(conn, kSchema, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return nullptr;
  // The message belongs to SQLite's allocator and may be null, so it is copied before being freed;
  // freeing null does nothing.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return errors::Wrap(std::make_shared<SQLiteError>(rc & 0xff, std::move(text)), "create tables");
}

// A plain BEGIN takes no lock until the first read; from then on reads on this connection see one
// state of the database. The connection is borrowed, so the DB has to outlive this object.
ReadTransaction::ReadTransaction(const DB& db) : conn_(db.conn()) {
  char* message = nullptr;
  const int rc = sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    err_ = errors::Wrap(std::make_shared<SQLiteError>(rc & 0xff, message != nullptr ? message : sqlite3_errstr(rc)),
                        "begin read transaction");
    // A null connection keeps the destructor from rolling back. If BEGIN failed because a
    // transaction was already open, a ROLLBACK would end that outer one.
    conn_ = nullptr;
  }
  sqlite3_free(message);
}

ReadTransaction::~ReadTransaction() {
  // Nothing was written: ending it only lets go of the read lock.
  if (conn_ != nullptr) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Opens the database with its tables in place. A relative "stats.db" is opened as "./stats.db";
// absolute and empty paths go through unchanged.
Result<DB> OpenDB(const std::string& path) {
  // This SQLite reads "file:..." names as URIs whatever the open flags say; a relative name is
  // anchored so that the path is only ever a file name.
  const std::string name = !path.empty() && path[0] != '/' ? "./" + path : path;
  // SQLite would create the file with 0644; an empty file is an empty database, and its journal
  // takes the file's mode. O_EXCL leaves a file that exists (or that another process just made) alone.
  if (int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* conn = nullptr;
  // A failed create above is not an error, since the file normally exists already; a path that
  // cannot be opened is reported by this call.
  const int rc = sqlite3_open_v2(name.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The error is taken first because its text lives in the connection. A failed open usually
    // still returns a handle, which has to be closed.
    auto err = lastError(conn, rc);
    sqlite3_close_v2(conn);
    return errors::Wrap(err, "open stats database");
  }
  // Set before migrate, so that creating the tables also waits for another process's lock instead
  // of failing at once.
  sqlite3_busy_timeout(conn, static_cast<int>(kBusyTimeout.count()));
  if (auto err = migrate(conn)) {
    sqlite3_close_v2(conn);
    return errors::Wrap(err, "migrate stats database");
  }
  return DB(conn);
}

error RecordScan(DB& db, const audit::ScanResult& scan) {
  std::string message;
  // Encoding comes before BEGIN, so a scan that cannot be encoded leaves no transaction open and
  // the write lock is held for less time.
  auto raw = json::TryEncode(audit::ToJSON(scan), json::Style::Compact, &message);
  if (!raw) return errors::Wrap(errors::Plain(message), "marshal scan result");
  // Read once, so the scan and its event carry the same timestamp.
  const std::string now = timefmt::FormatRFC3339(db.now().UTC());
  sqlite3* conn = db.conn();

  // Both rows or neither: a scan without its event would be a half-written record. IMMEDIATE takes
  // the write lock up front, so a concurrent writer waits in the busy handler instead of failing
  // on a lock upgrade.
  {
    Stmt begin;
    if (auto err = begin.Prepare(conn, "BEGIN IMMEDIATE")) return errors::Wrap(err, "begin scan record");
    if (auto err = begin.Exec()) return errors::Wrap(err, "begin scan record");
  }
  auto rollback = [&](const error& err, const char* step) {
    // The result of ROLLBACK is ignored so that the caller sees the first failure. err already
    // holds its own copy of the message, which this call may replace on the connection.
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return errors::Wrap(err, step);
  };

  {
    Stmt ins;
    if (auto err = ins.Prepare(conn,
                               "INSERT INTO audit_scans (timestamp, total_clients, configured_count, total_servers,"
                               " approved_servers, unknown_servers, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?)")) {
      return rollback(err, "insert scan");
    }
    const auto& s = scan.Summary;
    // Each step runs only if the ones before it succeeded, so err holds the first failure. The
    // numbers follow the column order in the INSERT.
    error err = ins.Bind(1, now);
    if (!err) err = ins.Bind(2, s.TotalClients);
    if (!err) err = ins.Bind(3, s.ConfiguredCount);
    if (!err) err = ins.Bind(4, s.TotalServers);
    if (!err) err = ins.Bind(5, s.ApprovedServers);
    if (!err) err = ins.Bind(6, s.UnknownServers);
    if (!err) err = ins.Bind(7, *raw);
    if (!err) err = ins.Exec();
    if (err) return rollback(err, "insert scan");
  }
  // This has to be read before the next insert, which would replace it with the event's own id.
  const std::int64_t scanID = sqlite3_last_insert_rowid(conn);
  {
    // The event repeats the scan's JSON in detail and leaves client, server_name and status NULL.
    Stmt ins;
    if (auto err = ins.Prepare(conn,
                               "INSERT INTO audit_events (scan_id, timestamp, event_type, detail)"
                               " VALUES (?, ?, 'scan', ?)")) {
      return rollback(err, "insert scan event");
    }
    error err = ins.Bind(1, scanID);
    if (!err) err = ins.Bind(2, now);
    if (!err) err = ins.Bind(3, *raw);
    if (!err) err = ins.Exec();
    if (err) return rollback(err, "insert scan event");
  }
  {
    Stmt commit;
    error err = commit.Prepare(conn, "COMMIT");
    if (!err) err = commit.Exec();
    // COMMIT can fail as busy and leave the transaction open, so it needs a rollback too;
    // otherwise the next BEGIN on this connection would fail.
    if (err) return rollback(err, "commit scan record");
  }
  return nullptr;
}

// Runs four separate counts. Unless the caller holds a ReadTransaction, a write by another process
// can land between them and the numbers may not match one another.
Result<Summary> DB::GetSummary() const {
  // The clock is read once, so both bounds belong to the same moment even when midnight passes
  // during the call.
  const auto t = now();
  const std::string today = DayStart(t);
  const std::string week = WeekStart(t);
  Summary s;
  auto n = count(conn_, "SELECT COUNT(*) FROM audit_scans WHERE timestamp >= ?", &today);
  if (!n) return errors::Wrap(n.err(), "count scans today");
  s.ScansToday = *n;
  n = count(conn_, "SELECT COUNT(*) FROM audit_scans WHERE timestamp >= ?", &week);
  if (!n) return errors::Wrap(n.err(), "count scans this week");
  s.ScansThisWeek = *n;
  n = count(conn_, "SELECT COUNT(*) FROM audit_scans", nullptr);
  if (!n) return errors::Wrap(n.err(), "count total scans");
  s.TotalScans = *n;
  n = count(conn_, "SELECT COUNT(*) FROM audit_events WHERE event_type = 'config_change'", nullptr);
  if (!n) return errors::Wrap(n.err(), "count config changes");
  s.ConfigChanges = *n;
  return s;
}

// Returns the newest scans first. A limit of 0 gives an empty list, and SQLite treats a negative
// one as no limit. One row with a bad value fails the whole call, and the rows read so far are
// dropped.
Result<std::vector<ScanRow>> DB::GetRecentScans(std::int64_t limit) const {
  Stmt st;
  error err = st.Prepare(conn_,
                         "SELECT id, timestamp, total_servers, approved_servers, unknown_servers"
                         " FROM audit_scans ORDER BY id DESC LIMIT ?");
  if (!err) err = st.Bind(1, limit);
  if (err) return errors::Wrap(err, "query recent scans");
  std::vector<ScanRow> rows;
  for (;;) {
    auto rc = st.Step();
    if (!rc) return rc.err();
    if (*rc == SQLITE_DONE) break;
    ScanRow r;
    auto id = st.Int(0);
    if (!id) return errors::Wrap(id.err(), "scan row");
    r.ID = *id;
    auto ts = st.NotNullText(1);
    if (!ts) return errors::Wrap(ts.err(), "scan row");
    r.Timestamp = std::move(*ts);
    // The counters fill from columns 2, 3 and 4, so this order has to match the SELECT.
    std::int64_t* counters[] = {&r.TotalServers, &r.ApprovedServers, &r.UnknownServers};
    for (int i = 0; i < 3; ++i) {
      auto v = st.Int(2 + i);
      if (!v) return errors::Wrap(v.err(), "scan row");
      *counters[i] = *v;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Returns events newest first, at most kMaxEvents of them, so the oldest matches drop out when
// there are more. An empty since means no time filter; otherwise it is compared as text and must
// have the stored timestamp format.
Result<std::vector<EventRow>> DB::GetEventsSince(const std::string& since) const {
  const char* sql = since.empty()
                        ? "SELECT id, timestamp, event_type, COALESCE(client, ''), COALESCE(server_name, ''),"
                          " COALESCE(status, ''), COALESCE(detail, '') FROM audit_events"
                          " ORDER BY id DESC LIMIT ?"
                        : "SELECT id, timestamp, event_type, COALESCE(client, ''), COALESCE(server_name, ''),"
                          " COALESCE(status, ''), COALESCE(detail, '') FROM audit_events"
                          " WHERE timestamp >= ? ORDER BY id DESC LIMIT ?";
  Stmt st;
  error err = st.Prepare(conn_, sql);
  int next = 1;
  // With since given, it takes parameter 1 and the limit takes 2; without it the limit is
  // parameter 1.
  if (!err && !since.empty()) err = st.Bind(next++, since);
  if (!err) err = st.Bind(next, std::int64_t{kMaxEvents});
  if (err) return errors::Wrap(err, "query events");
  std::vector<EventRow> rows;
  for (;;) {
    auto rc = st.Step();
    if (!rc) return rc.err();
    if (*rc == SQLITE_DONE) break;
    EventRow e;
    auto id = st.Int(0);
    if (!id) return errors::Wrap(id.err(), "scan event row");
    e.ID = *id;
    auto ts = st.NotNullText(1);
    if (!ts) return errors::Wrap(ts.err(), "scan event row");
    e.Timestamp = std::move(*ts);
    auto type = st.NotNullText(2);
    if (!type) return errors::Wrap(type.err(), "scan event row");
    e.EventType = std::move(*type);
    // COALESCE has already turned NULL into an empty string in these four columns, so they need no
    // NULL check, unlike the two above.
    e.Client = st.Text(3);
    e.Server = st.Text(4);
    e.Status = st.Text(5);
    e.Detail = st.Text(6);
    rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace quorix::stats
