// The agent bridge against the fake agent program, run for real.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/scanner.hpp"
#include "apps/desktop/tests/fakes/fakes.hpp"

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;
using fakes::FakeClock;
using fakes::FakeLocator;
using fakes::FakeRunner;
using fakes::FakeSpawner;

// Runs the bridge's operations through the real process runner, so a fake agent program is started
// and its exit code, stdout and stderr come back as they would in use. A test first writes a
// canned answer under a key made from the agent's arguments, then calls an operation and compares
// its result, rendered by Show, with an exact string. The spawner and the clock are fakes, so no
// folder window opens and the time is fixed by the test. The answer directory and the environment
// variable naming it last for one test.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/brisel-bridge-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Child processes inherit the environment, so this must be set before the first operation
    // starts the agent.
    setenv("FAKE_QUORIX_DIR", dir_.c_str(), 1);
    services_.runner = real_process_runner();
    services_.spawner = spawner_;
    services_.clock = clock_;
    services_.agent = std::make_shared<FakeLocator>(BRISEL_FAKE_QUORIX);
  }
  // Unsets the variable as well as deleting the directory, so a later test in this process does
  // not inherit a path that is gone.
  void TearDown() override {
    unsetenv("FAKE_QUORIX_DIR");
    fs::remove_all(dir_);
  }
  // Stores one answer as three files sharing the key. Opening them truncates, so a second call
  // with the same key replaces the first answer completely. The streams are temporaries that close
  // at the end of their statements, which puts the content on disk before the agent is started.
  // Binary mode keeps stdout and stderr byte for byte.
  void Answer(const std::string& key, const std::string& out, const std::string& err, int code) {
    std::ofstream(dir_ / (key + ".out"), std::ios::binary) << out;
    std::ofstream(dir_ / (key + ".err"), std::ios::binary) << err;
    std::ofstream(dir_ / (key + ".code")) << code;
  }
  // Returns an empty string when the file does not exist: the stream fails to open and nothing is
  // copied. A test can therefore compare with "" to show that no call was recorded.
  std::string Calls() {
    std::ifstream in(dir_ / "calls");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  Services services_;
  // Kept under their concrete types so a test can set the clock or read what was spawned. SetUp
  // puts the same objects into services_, so changes made here are seen by the operations.
  std::shared_ptr<FakeSpawner> spawner_ = std::make_shared<FakeSpawner>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// Flattens a result into one string, so that success or failure and the exact content are checked
// by a single comparison. Errors get "error: " and values "ok: ".
template <typename T>
std::string Show(const Outcome<T>& r) {
  if (!r.ok()) return "error: " + r.error;
  // The choice is made at compile time, so WriteRecord is not instantiated for plain strings or
  // JsonText. Both are shown as they stand, which lets a test see changed whitespace.
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok: " + *r.value;
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return "ok: " + r.value->text;
  } else {
    return "ok: " + WriteRecord(*r.value);
  }
}
// A Status that holds a value is a failure, and the value is its message; an empty one means
// success.
std::string Show(const Status& s) { return s ? "error: " + *s : "ok"; }

// Has several lines, a blank line, non-ASCII bytes and a final newline, so trimming, cutting to
// the first line or wrong decoding would all change the result.
const char* const kAgentReport = "Error: boom\nUsage:\n  quorix x\n\n\xE2\x9C\x97 boom\n";

// One bridge operation with its expected text in four situations: a good answer, an agent that
// cannot be started, a failing exit, and output that is not JSON.
struct Operation {
  const char* name;
  const char* key;  // the arguments the agent sees, joined by "_"
  // Takes the services at call time, so the same row can be run again after the test has swapped
  // the agent.
  std::function<std::string(Services&)> run;
  const char* good_out;
  const char* good;
  const char* missing;
  const char* nonzero;  // with the agent's report behind it
  // Expected for the output "oops" with exit code 0. Operations that hand the output on unparsed
  // succeed here with "ok: oops", and those that ignore it give plain "ok".
  const char* bad_json;
};

TEST_F(Bridge, EveryOperationGivesItsTexts) {
  const std::string scan_in = R"({"timestamp":"t","hostname":"h","user_email":"u","summary":{"total_clients":9,)"
                              R"("configured_count":0,"total_servers":0,"approved_servers":0,"unknown_servers":0}})";
  // Several good answers leave keys out on purpose: {"authenticated":false} comes back with empty
  // strings and false for the rest. The settings row goes the other way, dropping the null list
  // and the unknown device_id and keeping just the port.
  const Operation ops[] = {
      {"check_auth", "whoami_--json", [](Services& s) { return Show(check_auth(s)); },
       R"({"authenticated":false})",
       R"(ok: {"authenticated":false,"email":"","user_id":"","org_id":"","org_name":"","expires_at":"","expired":false})",
       "error: Failed to run quorix whoami: No such file or directory (os error 2)",
       // judged by its output alone
       "error: Failed to parse whoami output: EOF while parsing a value at line 1 column 0",
       "error: Failed to parse whoami output: expected value at line 1 column 1"},
      {"start_login", "auth_start_--json", [](Services& s) { return Show(start_login(s)); },
       R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":900,"interval":5})",
       R"(ok: {"device_code":"d","user_code":"U","verification_uri":"v","expires_in":900,"interval":5})",
       "error: Failed to run quorix auth start: No such file or directory (os error 2)",
       "error: auth start failed: ",
       "error: Failed to parse auth start output: expected value at line 1 column 1 (raw: oops\n)"},
      {"poll_login", "auth_poll_--device-code_DC-1_--json",
       [](Services& s) { return Show(poll_login(s, "DC-1")); }, R"({"status":"pending"})",
       R"(ok: {"status":"pending","message":"","user_email":"","user_id":"","org_id":"","org_name":""})",
       "error: Failed to run quorix auth poll: No such file or directory (os error 2)",
       "error: Failed to parse auth poll output: EOF while parsing a value at line 1 column 0 (raw: )",
       "error: Failed to parse auth poll output: expected value at line 1 column 1 (raw: oops\n)"},
      {"logout", "logout", [](Services& s) { return Show(logout(s)); }, "", "ok",
       "error: Failed to run quorix logout: No such file or directory (os error 2)", "error: Logout failed: ", "ok"},
      {"get_exchange_link", "auth_exchange-link_--json", [](Services& s) { return Show(get_exchange_link(s)); },
       R"({"code":"c","redeem_url":"https://r","expires_at":"e"})",
       R"(ok: {"code":"c","redeem_url":"https://r","expires_at":"e"})",
       "error: Failed to run quorix auth exchange-link: No such file or directory (os error 2)",
       "error: exchange-link failed: ",
       "error: Failed to parse exchange-link output: expected value at line 1 column 1 (raw: oops\n)"},
      {"get_stats", "stats_--json", [](Services& s) { return Show(get_stats(s)); },
       R"({"summary":{"scans_today":1,"scans_this_week":1,"total_scans":1,"config_changes":0}})",
       R"(ok: {"summary":{"scans_today":1,"scans_this_week":1,"total_scans":1,"config_changes":0},"history":[],"events":[]})",
       "error: Failed to run quorix stats: No such file or directory (os error 2)", "error: quorix stats failed: ",
       "error: Failed to parse stats output: expected value at line 1 column 1"},
      {"get_usage_breakdown", "usage_--json_--group-by_server",
       [](Services& s) { return Show(get_usage_breakdown(s, "")); }, R"({"groupBy":"server","items":[]})",
       R"(ok: {"groupBy":"server","items":[]})",
       "error: Failed to run quorix usage: No such file or directory (os error 2)", "error: quorix usage failed: ",
       "error: Failed to parse usage output: expected value at line 1 column 1"},
      {"get_my_servers", "servers_--json", [](Services& s) { return Show(get_my_servers(s)); },
       "[\n  {\n    \"name\": \"n\",\n    \"id\": \"1\",\n    \"tools\": [{\"name\": \"t\", \"description\": \"d\"}],\n"
       "    \"access\": true\n  }\n]\n",
       R"(ok: [{"access":true,"id":"1","name":"n","tools":[{"description":"d","name":"t"}]}])",
       "error: Failed to run quorix servers: No such file or directory (os error 2)", "error: quorix servers failed: ",
       "error: Failed to parse servers output: expected value at line 1 column 1"},
      {"sync_configs", "config_sync_--json", [](Services& s) { return Show(sync_configs(s)); },
       "{\n  \"servers\": 0,\n  \"synced\": []\n}\n", "ok: {\n  \"servers\": 0,\n  \"synced\": []\n}\n",
       "error: Failed to run quorix config sync: No such file or directory (os error 2)",
       "error: quorix config sync failed: ", "ok: oops\n"},
      {"configure_client", "config_cursor_--install", [](Services& s) { return Show(configure_client(s, "cursor")); },
       "  \xE2\x9C\x93 done  \n", "ok:   \xE2\x9C\x93 done  \n",
       "error: Failed to run quorix config: No such file or directory (os error 2)", "error: quorix config failed: ",
       "ok: oops\n"},
      {"unconfigure_client", "config_zed_--uninstall", [](Services& s) { return Show(unconfigure_client(s, "zed")); },
       "removed\n", "ok: removed\n",
       "error: Failed to run quorix config --uninstall: No such file or directory (os error 2)",
       "error: quorix config --uninstall failed: ", "ok: oops\n"},
      {"read_proxy_settings", "settings_get_--json", [](Services& s) { return Show(read_proxy_settings(s)); },
       "{\n  \"proxy_port\": 7788,\n  \"configured_clients\": null,\n  \"device_id\": \"x\"\n}\n",
       R"(ok: {"proxy_port":7788})", "error: run quorix settings get: No such file or directory (os error 2)",
       "error: quorix settings get failed: ", "error: parse settings JSON: expected value at line 1 column 1"},
      {"store_proxy_port", "settings_set_proxy-port_8080", [](Services& s) { return Show(store_proxy_port(s, 8080)); },
       "", "ok", "error: run quorix settings set: No such file or directory (os error 2)",
       "error: quorix settings set failed: ", "ok"},
  };
  for (const Operation& op : ops) {
    SCOPED_TRACE(op.name);
    // The log line on stderr must not show up in the result when the exit code is 0.
    Answer(op.key, op.good_out, "a log line\n", 0);
    EXPECT_EQ(op.run(services_), op.good);

    // A non-zero exit: the whole error report, untrimmed, even when the output holds JSON.
    Answer(op.key, op.good_out, kAgentReport, 1);
    std::string nonzero = op.run(services_);
    std::string expected_nonzero = op.nonzero;
    // A trailing space in the table marks a message that ends with the agent's report. "error:
    // Logout failed: " gets the report appended, while the check_auth text ends in "column 0" and
    // is compared unchanged.
    if (expected_nonzero.back() == ' ') expected_nonzero += kAgentReport;
    // For these two, good JSON with exit code 1 still succeeds. A second run with empty output is
    // needed to reach their error text, and it replaces the value compared below.
    if (std::string(op.name) == "check_auth" || std::string(op.name) == "poll_login") {
      EXPECT_EQ(nonzero, op.good);  // the exit status is not looked at
      Answer(op.key, "", kAgentReport, 1);
      nonzero = op.run(services_);
    }
    EXPECT_EQ(nonzero, expected_nonzero);

    Answer(op.key, "oops\n", "", 0);
    EXPECT_EQ(op.run(services_), op.bad_json);
  }

  // Done after the loop because the swapped agent stays in place for the rest of the test. The
  // path does not exist, so the start itself fails.
  services_.agent = std::make_shared<FakeLocator>("/nonexistent/quorix");
  for (const Operation& op : ops) EXPECT_EQ(op.run(services_), op.missing) << op.name;
}

TEST_F(Bridge, ServersOutputThatDoesNotReadCarriesTheReadersMessage) {
  // 1e400 is well-formed JSON but beyond the range of a double. Column 6 is the last digit of the
  // number, counting the bracket as column 1.
  Answer("servers_--json", "[1e400]\n", "", 0);
  EXPECT_EQ(Show(get_my_servers(services_)), "error: Failed to parse servers output: number out of range at line 1 column 6");
}

TEST_F(Bridge, RunsFromTwoThreadsAreNotSerialised) {
  // Holds the keys the scan reader requires, so the audit takes its success path and not a parse
  // error.
  const std::string scan = R"({"timestamp":"t","hostname":"h","summary":{"total_clients":9,"configured_count":0,)"
                           R"("total_servers":0,"approved_servers":0,"unknown_servers":0}})";
  Answer("audit_--json_--report", scan, "", 0);
  Answer("stats_--json", R"({"summary":{"scans_today":0,"scans_this_week":0,"total_scans":0,"config_changes":0}})", "", 0);
  // Both answers are delayed by 500 ms. One after the other they would need at least 1000 ms, so
  // finishing under 900 ms shows that the runs overlapped, with about 400 ms left for process
  // start.
  std::ofstream(dir_ / "audit_--json_--report.sleep") << 500;
  std::ofstream(dir_ / "stats_--json.sleep") << 500;
  auto start = std::chrono::steady_clock::now();
  std::string audit;
  ::testing::internal::CaptureStderr();
  // The audit runs on the second thread while get_stats runs on this one, so a lock held across a
  // whole run would show up as added time.
  std::thread scheduler([&] { audit = Show(run_audit_sync(services_)); });
  std::string stats = Show(get_stats(services_));
  // The join must come before audit is read, since the other thread writes it, and before the
  // stderr capture ends, so the audit's log lines stay inside it.
  scheduler.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // rfind with position 0 can match just at the start, so this is a prefix test; the message
  // prints the whole result on failure.
  EXPECT_EQ(audit.rfind("ok: ", 0), 0u) << audit;
  EXPECT_EQ(stats.rfind("ok: ", 0), 0u) << stats;
}

TEST(LossyUtf8, BadSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  // A bad lead byte is replaced alone and the "(" after it survives. A cut-off three-byte sequence
  // gives one replacement, not one per byte, while 0xFF and 0xFE give one each. The last row
  // passes explicit lengths because a plain literal would stop at the NUL: 11 bytes go in and 13
  // come out, as one bad byte becomes three.
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xC3(b", "a\xEF\xBF\xBD(b"},
      {"\xE2\x9C", "\xEF\xBF\xBD"},
      {"\xFF\xFEx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {std::string("nul\0inside\xFF", 11), std::string("nul\0inside\xEF\xBF\xBD", 13)},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST_F(Bridge, OutputIsDecodedLossilyAndNotTrimmed) {
  // 0x28 is "(", so 0xC3 lacks its continuation byte and is replaced while the bracket stays. The
  // leading newline and the trailing spaces must come through as well.
  Answer("auth_start_--json", "", "\n  bad \xC3\x28 byte  \n", 2);
  EXPECT_EQ(Show(start_login(services_)), "error: auth start failed: \n  bad \xEF\xBF\xBD( byte  \n");
  // A raw 0xFF inside a JSON string must not make the whole answer unreadable; the email simply
  // carries the replacement character.
  Answer("whoami_--json", "{\"authenticated\":true,\"email\":\"\xFF\"}", "", 0);
  EXPECT_EQ(Show(check_auth(services_)),
            "ok: {\"authenticated\":true,\"email\":\"\xEF\xBF\xBD\",\"user_id\":\"\",\"org_id\":\"\",\"org_name\":\"\","
            "\"expires_at\":\"\",\"expired\":false}");
}

TEST_F(Bridge, PageValuesNeverReachTheAgentAsFlags) {
  struct Case {
    std::function<std::string()> run;
    const char* error;
  };
  // "Cursor" is refused although "cursor" is accepted elsewhere, so names are matched with case.
  // "sync" looks harmless but would sit where the agent expects its own "config sync" subcommand.
  const Case cases[] = {
      {[&] { return Show(configure_client(services_, "--help")); }, "error: unknown client: --help"},
      {[&] { return Show(configure_client(services_, "Cursor")); }, "error: unknown client: Cursor"},
      {[&] { return Show(unconfigure_client(services_, "sync")); }, "error: unknown client: sync"},
      {[&] { return Show(poll_login(services_, "--json")); }, "error: invalid device code: --json"},
      {[&] { return Show(get_usage_breakdown(services_, "-x")); }, "error: invalid group: -x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.error);
  // Shows that the values were refused before any process was started. It has to stand before the
  // accepted call below.
  EXPECT_EQ(Calls(), "");

  Answer("usage_--json_--group-by_tool", "{}", "", 0);
  // An accepted group reaches the agent as an argument, but the result is not filled in from it:
  // an answer without groupBy shows an empty one.
  EXPECT_EQ(Show(get_usage_breakdown(services_, "tool")), R"(ok: {"groupBy":"","items":[]})");
}

TEST_F(Bridge, AuditFallsBackToTheEmptyScanAndLogs) {
  // Fixes the host name of the fallback scan, so the expected text does not depend on the machine.
  setenv("HOSTNAME", "desk", 1);
  clock_->wall = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  const std::string empty =
      R"(ok: {"timestamp":"2026-01-01T00:00:00+00:00","hostname":"desk","clients":[],"extensions":[],)"
      R"("summary":{"total_clients":0,"configured_count":0,"total_servers":0,"approved_servers":0,)"
      R"("unknown_servers":0,"total_plugins":0,"total_skills":0}})";

  // The "{}" on stdout is ignored because of the exit code. The caller gets a successful empty
  // scan, and the failure is visible just on stderr.
  Answer("audit_--json_--report", "{}", "scan failed\n", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Show(run_audit_sync(services_)), empty);
  // The log line adds its own newline after the untrimmed report, hence two at the end.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("Running audit with: ") + BRISEL_FAKE_QUORIX + "\nquorix audit exited with error: scan failed\n\n");

  // Good JSON without a required key: the reader's message alone, the prefixed line only on stderr.
  Answer("audit_--json_--report", R"({"timestamp":"t","hostname":"h"})", "", 0);
  ::testing::internal::CaptureStderr();
  // Unlike a failing exit, unreadable output is returned as an error and not replaced by the empty
  // scan. Column 32 is the closing brace, where the reader can first tell that the key is absent.
  EXPECT_EQ(Show(run_audit_sync(services_)), "error: missing field `summary` at line 1 column 32");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("Running audit with: ") + BRISEL_FAKE_QUORIX +
                "\nFailed to parse quorix audit output: missing field `summary` at line 1 column 32\n");

  // A bare name that is not found on PATH also leads to the empty scan, with a different log line.
  services_.agent = std::make_shared<FakeLocator>("quorix-not-on-path");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Show(run_audit_sync(services_)), empty);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Running audit with: quorix-not-on-path\nquorix not found at quorix-not-on-path: No such file or "
            "directory (os error 2)\n");
  unsetenv("HOSTNAME");
}

TEST_F(Bridge, RecordStatsOnlyLogsAFailure) {
  Answer("stats_--record", "ignored", "db locked\n", 1);
  ::testing::internal::CaptureStderr();
  // Nothing is returned, so captured stderr is the one way to observe the outcome. The agent's
  // stdout must not appear there.
  record_stats(services_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quorix stats --record failed: db locked\n\n");

  services_.agent = std::make_shared<FakeLocator>("/nonexistent/quorix");
  ::testing::internal::CaptureStderr();
  // An agent that cannot be started is passed over silently here, whereas run_audit_sync logs the
  // same condition.
  record_stats(services_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(EmptyScan, HostNameAndTimestampForms) {
  // Just the runner and the clock are filled in, as building an empty scan needs neither the agent
  // nor the spawner.
  Services s;
  auto runner = std::make_shared<FakeRunner>();
  auto clock = std::make_shared<FakeClock>();
  s.runner = runner;
  s.clock = clock;
  struct Case {
    // Keeps an unset variable (no value) apart from one that is set but empty.
    std::optional<std::string> env;
    std::optional<RunResult> hostname;  // nothing: cannot be started
    const char* expected;
  };
  // The variable wins whenever it is set, even to an empty string. Otherwise the command's output
  // is used, trimmed, whatever its exit code: exit 1 with a bare newline gives "" and not
  // "unknown". "unknown" is left for a command that cannot be started.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"env-host", std::nullopt, "env-host"},
      {std::nullopt, FakeRunner::Exit(0, "  box\n"), "box"},
      {std::nullopt, FakeRunner::Exit(1, "\n"), ""},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("HOSTNAME", c.env->c_str(), 1);
    else unsetenv("HOSTNAME");
    // Drops the previous row's answer; with the table left empty the fake behaves as if the
    // command could not be started.
    runner->answers.clear();
    if (c.hostname) runner->answers[""] = *c.hostname;
    EXPECT_EQ(empty_result(s).hostname, c.expected);
  }
  unsetenv("HOSTNAME");

  using std::chrono::nanoseconds;
  std::chrono::system_clock::time_point base(std::chrono::seconds(1767225600));
  struct T {
    long long nanos;
    const char* text;
  };
  // The fraction is left out when zero and otherwise takes the shortest of 3, 6 or 9 digits that
  // loses nothing: 500000000 ns prints as .500 and 1 ns as .000000001.
  const T times[] = {{0, "2026-01-01T00:00:00+00:00"},
                     {500000000, "2026-01-01T00:00:00.500+00:00"},
                     {123456000, "2026-01-01T00:00:00.123456+00:00"},
                     {1, "2026-01-01T00:00:00.000000001+00:00"}};
  for (const T& t : times) {
    // The cast is needed because the system clock's tick is platform-defined. The 1 ns row relies
    // on a nanosecond tick; a coarser clock would round it down to zero.
    EXPECT_EQ(rfc3339_utc(base + std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(t.nanos))),
              t.text);
  }
}

TEST_F(Bridge, RevealOpensTheParentFolderOnly) {
  // A home inside the temporary directory lets the test decide which folders exist. The zed folder
  // is made without its settings file and .windsurf is not made at all.
  const std::string home = (dir_ / "pat").string();
  fs::create_directories(home + "/.cursor");
  fs::create_directories(home + "/.config/zed");
  std::ofstream(home + "/.cursor/mcp.json") << "{}";
  // The "~/" rows below are resolved against this value.
  setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string path;
    std::string result;
    std::string opened;  // empty: nothing started
  };
  // The parent must exist, but the file itself need not: the zed row succeeds without
  // settings.json. "/etc/" opens "/", so a trailing slash does not count as a further level. Just
  // "~/" is expanded; "~user/x" is treated as a relative path.
  const Case cases[] = {
      {home + "/.cursor/mcp.json", "ok", "xdg-open " + home + "/.cursor"},
      {"~/.config/zed/settings.json", "ok", "xdg-open " + home + "/.config/zed"},
      {"/etc/", "ok", "xdg-open /"},
      {"/", "error: no parent directory", ""},
      {"", "error: no parent directory", ""},
      {"mcp.json", "error: not an absolute path: mcp.json", ""},
      {"~user/x", "error: not an absolute path: ~user/x", ""},
      // The opener would open a file, or say nothing useful about a missing folder.
      {"/etc/passwd/x", "error: not a folder: /etc/passwd", ""},
      {home + "/.cursor/mcp.json/x", "error: not a folder: " + home + "/.cursor/mcp.json", ""},
      {"~/.windsurf/mcp_config.json", "error: not a folder: " + home + "/.windsurf", ""},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that the first entry, if there is one, belongs to this path.
    spawner_->spawned.clear();
    EXPECT_EQ(Show(reveal_in_finder(services_, c.path)), c.result) << c.path;
    EXPECT_EQ(spawner_->spawned.empty() ? "" : spawner_->spawned[0], c.opened) << c.path;
  }
  // Set after the table because it would make each later start fail. The folder here is valid, so
  // the error comes from starting the opener and gets its own prefix.
  spawner_->fail = "No such file or directory (os error 2)";
  EXPECT_EQ(Show(reveal_in_finder(services_, home + "/.cursor/mcp.json")),
            "error: Failed to open parent directory: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brisel::desktop
