#include "apps/desktop/backend/scanner.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "apps/desktop/backend/codec.hpp"

namespace brisel::desktop {

namespace {

// One agent run by the common convention, its streams decoded.
struct AgentRun {
  RunResult raw;
  std::string out, err;
};

AgentRun RunAgent(Services& s, const std::vector<std::string>& args) {
  AgentRun run;
  run.raw = s.runner->Run(quorix_path(s), args);
  run.out = lossy_utf8(run.raw.out);
  run.err = lossy_utf8(run.raw.err);
  return run;
}

template <typename R>
Outcome<R> Parse(const std::string& text, const std::string& prefix, bool with_raw) {
  ReadResult<R> r = ReadRecord<R>(text);
  if (R* v = std::get_if<R>(&r)) return Outcome<R>::Value(std::move(*v));
  std::string message = prefix + std::get<std::string>(r);
  if (with_raw) message += " (raw: " + text + ")";
  return Outcome<R>::Error(std::move(message));
}

// A run whose exit status counts and whose output is read as R.
template <typename R>
Outcome<R> Read(Services& s, const std::vector<std::string>& args, const char* start_failure,
                const char* nonzero, const char* parse_failure, bool with_raw) {
  AgentRun run = RunAgent(s, args);
  if (!run.raw.started) return Outcome<R>::Error(start_failure + run.raw.start_error);
  if (!run.raw.Succeeded()) return Outcome<R>::Error(nonzero + run.err);
  return Parse<R>(run.out, parse_failure, with_raw);
}

// A run judged by its output alone.
template <typename R>
Outcome<R> ReadIgnoringStatus(Services& s, const std::vector<std::string>& args, const char* start_failure,
                              const char* parse_failure, bool with_raw) {
  AgentRun run = RunAgent(s, args);
  if (!run.raw.started) return Outcome<R>::Error(start_failure + run.raw.start_error);
  return Parse<R>(run.out, parse_failure, with_raw);
}

// A run whose standard output is handed on as text.
Outcome<std::string> Text(Services& s, const std::vector<std::string>& args, const char* start_failure,
                          const char* nonzero) {
  AgentRun run = RunAgent(s, args);
  if (!run.raw.started) return Outcome<std::string>::Error(start_failure + run.raw.start_error);
  if (!run.raw.Succeeded()) return Outcome<std::string>::Error(nonzero + run.err);
  return Outcome<std::string>::Value(std::move(run.out));
}

// The page's values go to the agent as arguments of their own; one that looks like a flag
// would change what the agent does, so it never gets there.
bool LooksLikeFlag(const std::string& value) { return !value.empty() && value[0] == '-'; }

std::string Trim(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  std::size_t a = text.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  std::size_t b = text.find_last_not_of(ws);
  return text.substr(a, b - a + 1);
}

}  // namespace

std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const gchar* stop = nullptr;
    if (g_utf8_validate_len(p, static_cast<gsize>(end - p), &stop)) {
      out.append(p, end);
      break;
    }
    out.append(p, stop);
    p = stop;
    if (*p == '\0') {  // valid in the text, only not to GLib's checker
      out.push_back('\0');
      ++p;
      continue;
    }
    // One replacement for a bad lead byte and the continuation bytes that follow it.
    out += "\xEF\xBF\xBD";
    ++p;
    while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
  }
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", nanos);
    std::string digits = frac;
    if (nanos % 1000000 == 0) digits.resize(3);
    else if (nanos % 1000 == 0) digits.resize(6);
    out += "." + digits;
  }
  return out + "+00:00";
}

bool is_known_client(const std::string& id) {
  for (const char* known : {"claude-code", "claude-desktop", "cursor", "windsurf", "vscode", "cline", "continue",
                            "zed", "amazon-q"}) {
    if (id == known) return true;
  }
  return false;
}

std::string quorix_path(Services& s) { return s.agent->QuorixPath(); }

Outcome<WhoamiResult> check_auth(Services& s) {
  return ReadIgnoringStatus<WhoamiResult>(s, {"whoami", "--json"}, "Failed to run quorix whoami: ",
                                          "Failed to parse whoami output: ", false);
}

Outcome<DeviceFlowInit> start_login(Services& s) {
  return Read<DeviceFlowInit>(s, {"auth", "start", "--json"}, "Failed to run quorix auth start: ",
                              "auth start failed: ", "Failed to parse auth start output: ", true);
}

Outcome<DeviceFlowPoll> poll_login(Services& s, const std::string& device_code) {
  if (LooksLikeFlag(device_code)) return Outcome<DeviceFlowPoll>::Error("invalid device code: " + device_code);
  return ReadIgnoringStatus<DeviceFlowPoll>(s, {"auth", "poll", "--device-code", device_code, "--json"},
                                            "Failed to run quorix auth poll: ", "Failed to parse auth poll output: ",
                                            true);
}

Status logout(Services& s) {
  Outcome<std::string> r = Text(s, {"logout"}, "Failed to run quorix logout: ", "Logout failed: ");
  if (!r.ok()) return r.error;
  return std::nullopt;
}

Outcome<ExchangeLink> get_exchange_link(Services& s) {
  return Read<ExchangeLink>(s, {"auth", "exchange-link", "--json"}, "Failed to run quorix auth exchange-link: ",
                            "exchange-link failed: ", "Failed to parse exchange-link output: ", true);
}

Outcome<ScanResult> run_audit_sync(Services& s) {
  std::string path = quorix_path(s);
  std::fprintf(stderr, "Running audit with: %s\n", path.c_str());
  RunResult raw = s.runner->Run(path, {"audit", "--json", "--report"});
  if (!raw.started) {
    std::fprintf(stderr, "quorix not found at %s: %s\n", path.c_str(), raw.start_error.c_str());
    return Outcome<ScanResult>::Value(empty_result(s));
  }
  if (!raw.Succeeded()) {
    std::fprintf(stderr, "quorix audit exited with error: %s\n", lossy_utf8(raw.err).c_str());
    return Outcome<ScanResult>::Value(empty_result(s));
  }
  ReadResult<ScanResult> scan = ReadRecord<ScanResult>(lossy_utf8(raw.out));
  if (ScanResult* v = std::get_if<ScanResult>(&scan)) return Outcome<ScanResult>::Value(std::move(*v));
  const std::string& message = std::get<std::string>(scan);
  std::fprintf(stderr, "Failed to parse quorix audit output: %s\n", message.c_str());
  return Outcome<ScanResult>::Error(message);
}

ScanResult empty_result(Services& s) {
  ScanResult scan;
  scan.timestamp = rfc3339_utc(s.clock->WallNow());
  const char* host = std::getenv("HOSTNAME");
  if (host != nullptr && g_utf8_validate(host, -1, nullptr)) {
    scan.hostname = host;
  } else {
    RunResult r = s.runner->Run("hostname", {});
    scan.hostname = r.started ? Trim(lossy_utf8(r.out)) : "unknown";
  }
  return scan;
}

void record_stats(Services& s) {
  RunResult raw = s.runner->Run(quorix_path(s), {"stats", "--record"});
  if (raw.started && !raw.Succeeded()) {
    std::fprintf(stderr, "quorix stats --record failed: %s\n", lossy_utf8(raw.err).c_str());
  }
}

Outcome<StatsResult> get_stats(Services& s) {
  return Read<StatsResult>(s, {"stats", "--json"}, "Failed to run quorix stats: ", "quorix stats failed: ",
                           "Failed to parse stats output: ", false);
}

Outcome<UsageBreakdownResponse> get_usage_breakdown(Services& s, const std::string& group) {
  std::string g = group.empty() ? "server" : group;
  if (LooksLikeFlag(g)) return Outcome<UsageBreakdownResponse>::Error("invalid group: " + g);
  return Read<UsageBreakdownResponse>(s, {"usage", "--json", "--group-by", g}, "Failed to run quorix usage: ",
                                      "quorix usage failed: ", "Failed to parse usage output: ", false);
}

Outcome<JsonText> get_my_servers(Services& s) {
  AgentRun run = RunAgent(s, {"servers", "--json"});
  if (!run.raw.started) return Outcome<JsonText>::Error("Failed to run quorix servers: " + run.raw.start_error);
  if (!run.raw.Succeeded()) return Outcome<JsonText>::Error("quorix servers failed: " + run.err);
  if (std::optional<std::string> fault = CheckJsonDocument(run.out)) {
    return Outcome<JsonText>::Error("Failed to parse servers output: " + *fault);
  }
  // The JSON library keeps object keys sorted, which is the order the page is promised.
  nlohmann::json value = nlohmann::json::parse(run.out, nullptr, false);
  if (value.is_discarded()) return Outcome<JsonText>::Error("Failed to parse servers output: invalid JSON");
  return Outcome<JsonText>::Value(
      JsonText{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

Outcome<std::string> sync_configs(Services& s) {
  return Text(s, {"config", "sync", "--json"}, "Failed to run quorix config sync: ", "quorix config sync failed: ");
}

Outcome<std::string> configure_client(Services& s, const std::string& client) {
  if (!is_known_client(client)) return Outcome<std::string>::Error("unknown client: " + client);
  return Text(s, {"config", client, "--install"}, "Failed to run quorix config: ", "quorix config failed: ");
}

Outcome<std::string> unconfigure_client(Services& s, const std::string& client) {
  if (!is_known_client(client)) return Outcome<std::string>::Error("unknown client: " + client);
  return Text(s, {"config", client, "--uninstall"}, "Failed to run quorix config --uninstall: ",
              "quorix config --uninstall failed: ");
}

Status reveal_in_finder(Services& s, const std::string& path) {
  std::string full = path;
  if (full == "~" || full.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "cannot expand ~: no home folder";
    full = std::string(home) + full.substr(1);
  }
  // The parent on the text: trailing separators are not a component.
  std::string trimmed = full;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  if (trimmed.empty() || trimmed == "/") return std::string("no parent directory");
  if (slash == std::string::npos || trimmed[0] != '/') return "not an absolute path: " + path;
  std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
  // The opener opens files too: only an existing folder goes to it.
  struct stat st{};
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "not a folder: " + parent;
  SpawnResult started = s.spawner->Spawn("xdg-open", {parent});
  if (auto* error = std::get_if<std::string>(&started)) return "Failed to open parent directory: " + *error;
  return std::nullopt;
}

Outcome<ProxySettings> read_proxy_settings(Services& s) {
  AgentRun run = RunAgent(s, {"settings", "get", "--json"});
  if (!run.raw.started) return Outcome<ProxySettings>::Error("run quorix settings get: " + run.raw.start_error);
  if (!run.raw.Succeeded()) return Outcome<ProxySettings>::Error("quorix settings get failed: " + run.err);
  return Parse<ProxySettings>(Trim(run.out), "parse settings JSON: ", false);
}

Status store_proxy_port(Services& s, std::uint16_t port) {
  AgentRun run = RunAgent(s, {"settings", "set", "proxy-port", std::to_string(port)});
  if (!run.raw.started) return "run quorix settings set: " + run.raw.start_error;
  if (!run.raw.Succeeded()) return "quorix settings set failed: " + run.err;
  return std::nullopt;
}

}  // namespace brisel::desktop
