/*
 * Keeps the agent's `serve` process running as a child of this program. Start asks the agent for
 * its port, ends a leftover child of an earlier run that still listens there, and spawns a new one
 * with this process's id in its environment; Stop sends SIGTERM, waits, then sends SIGKILL. The
 * child is touched only inside the slot's Update, while the remembered ports have a mutex of their
 * own, so GetSettings can answer during a slow start or stop. Close sets a flag that a start
 * checks at its beginning and again just before spawning.
 */
#include "apps/desktop/backend/proxy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apps/desktop/backend/scanner.hpp"

namespace brisel::desktop {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
// Linux adds this to the target of /proc/<pid>/exe once the running file has been unlinked, as
// happens when an update replaces it.
constexpr const char* kDeleted = " (deleted)";

// The line is put together first and written with one call, so that lines from several threads do
// not mix.
void Line(const std::string& text) {
  std::string line = "[proxy] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Trim(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  std::size_t a = text.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return text.substr(a, text.find_last_not_of(ws) - a + 1);
}

// "2s", or "1500ms" for a limit that is not whole seconds.
std::string GraceText(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s" : std::to_string(limit.count()) + "ms";
}

// Every run of the agent and of the probes bounded: a hung one counts as failed.
class LimitedRunner final : public ProcessRunner {
 public:
  LimitedRunner(std::shared_ptr<ProcessRunner> inner, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), limit_(limit) {}
  RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    RunResult r = inner_->RunFor(program, args, limit_);
    if (r.timed_out) {
      // Never cleared again, so a caller that asks about one particular run needs a LimitedRunner
      // of its own, as ReadSettings makes.
      timed_out_ = true;
      r.exited = false;
      r.err += "timed out after " + GraceText(limit_);
    }
    return r;
  }
  // Whether any run so far ran out of time.
  bool TimedOut() const { return timed_out_; }

 private:
  std::shared_ptr<ProcessRunner> inner_;
  std::chrono::milliseconds limit_;
  std::atomic<bool> timed_out_{false};
};

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL, so the returned length sets the end. Failure gives an empty
  // string.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string WithoutDeleted(std::string path) {
  const std::string suffix = kDeleted;
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    path.resize(path.size() - suffix.size());
  }
  return path;
}

// The file the kernel would run for agent: a bare name is searched on PATH.
std::string ResolveAgent(const std::string& agent) {
  std::string path = agent;
  if (agent.find('/') == std::string::npos) {
    path.clear();
    const char* env = std::getenv("PATH");
    std::stringstream dirs(env != nullptr ? env : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // An empty PATH entry means the current directory: "/a::/b" looks in /a, then ".", then /b.
      std::string candidate = (dir.empty() ? "." : dir) + "/" + agent;
      struct stat st{};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) return "";
  }
  char real[PATH_MAX];
  // The kernel's exe link names the final file, so symbolic links must be resolved here too, or an
  // agent reached through one would never match. If that fails, the unresolved path is used.
  if (realpath(path.c_str(), real) != nullptr) return real;
  return path;
}

}  // namespace

// An empty result covers both "nobody listens" and "could not tell" (lsof absent, too slow, or
// printing something else). With -t lsof prints bare process ids, one a line; only the first is
// taken.
std::optional<std::uint32_t> listener_pid(Services& s, std::uint16_t port, std::chrono::milliseconds limit) {
  RunResult r = s.runner->RunFor("lsof", {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}, limit);
  if (!r.started || r.timed_out) return std::nullopt;
  std::string first = r.out.substr(0, r.out.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  first = Trim(first);
  // UINT32_MAX, 4294967295, has ten digits, so with this limit the 64-bit sum below cannot
  // overflow before the range check.
  if (first.empty() || first.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : first) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Without a signal argument kill sends SIGTERM. True means only that the signal was sent, not that
// the process has ended.
bool signal_term(Services& s, std::uint32_t pid) {
  RunResult r = s.runner->Run("kill", {std::to_string(pid)});
  // kill's own complaint still reaches our standard error.
  if (!r.err.empty()) std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.Succeeded();
}

ListenerFacts read_listener_facts(pid_t pid) {
  ListenerFacts f;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st{};
  // A process that is already gone leaves the facts at their defaults.
  if (stat(dir.c_str(), &st) != 0) return f;
  f.uid = st.st_uid;
  f.exe = ReadLink(dir + "/exe");
  std::string cmdline = ReadWhole(dir + "/cmdline");
  // Arguments are separated by NULs: "quorix\0serve\0" gives two entries, and the closing NUL adds
  // no empty third, because start then equals the size.
  for (std::size_t start = 0; start < cmdline.size();) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    f.argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  // The parent is the second field after the command name, which may itself hold ") ".
  std::string stat_line = ReadWhole(dir + "/stat");
  // In "12 (a) b) S 7" the last ')' is the one before "S", so the parent reads as 7.
  std::size_t close = stat_line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat_line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent) f.parent = static_cast<pid_t>(parent);
  }
  // The environment the process started with; only this user's processes let us read it.
  const std::string mark = std::string(kProxyOwnerVariable) + "=";
  std::string environ_text = ReadWhole(dir + "/environ");
  for (std::size_t start = 0; start < environ_text.size();) {
    std::size_t end = environ_text.find('\0', start);
    if (end == std::string::npos) end = environ_text.size();
    if (environ_text.compare(start, mark.size(), mark) == 0) {
      std::string value = environ_text.substr(start + mark.size(), end - start - mark.size());
      pid_t owner = 0;
      auto res = std::from_chars(value.data(), value.data() + value.size(), owner);
      // The whole value has to be a positive number: "0", "12x" or an empty value sets no owner.
      if (res.ec == std::errc() && res.ptr == value.data() + value.size() && owner > 0) f.owner = owner;
    }
    start = end + 1;
  }
  // The exe link decides, because is_orphaned_sidecar cannot match the process to the agent
  // without it.
  f.readable = !f.exe.empty();
  return f;
}

// A yes here gets the process a SIGTERM, so a failed check or a missing fact means no. For
// example, with owner 500 and parent 1 the starter has ended and the child was handed on: an
// orphan. With owner and parent both 500 the starter is still running, and the child is left
// alone.
bool is_orphaned_sidecar(const ListenerFacts& facts, uid_t self_uid, const std::string& agent) {
  if (!facts.readable || facts.uid != self_uid) return false;
  std::string want = ResolveAgent(agent);
  // Dropping the suffix lets a child still match when the agent's file was replaced under it.
  if (want.empty() || WithoutDeleted(facts.exe) != want) return false;
  if (facts.argv.size() != 2 || facts.argv[1] != "serve") return false;
  // Without our mark it was started some other way (a terminal, a service): never ours. With it,
  // a starter that is still its parent is a live copy of this program.
  return facts.owner > 0 && facts.parent != facts.owner;
}

ProxySupervisor::ProxySupervisor(Services services) : ProxySupervisor(std::move(services), Limits{}) {}

ProxySupervisor::ProxySupervisor(Services services, Limits limits)
    : services_(std::move(services)), limited_(services_), limits_(limits) {
  // limited_ differs from services_ only in this runner, which puts the probe limit on each run
  // made through it.
  limited_.runner = std::make_shared<LimitedRunner>(services_.runner, limits_.probe);
}

std::optional<std::string> ProxySupervisor::Start(ProxySlot& slot) {
  std::optional<std::string> result;
  // Update reports only whether the callback ran, so the callback's own outcome comes out through
  // the captured result.
  if (!slot.Update([&](ProxyHandle& handle) { result = StartLocked(handle); })) {
    return std::string("lock: ") + kPoisoned;
  }
  return result;
}

// Runs with the slot held. A child that is still running makes this a successful no-op, so calling
// Start twice does not spawn twice.
std::optional<std::string> ProxySupervisor::StartLocked(ProxyHandle& handle) {
  if (handle.child) {
    ChildStatus status = handle.child->Poll();
    if (status.state == ChildStatus::State::Running) return std::nullopt;
    if (status.state == ChildStatus::State::Exited) {
      Line("previous child exited (" + status.text + "); respawning");
    } else {
      Line("could not poll child: " + status.text + "; respawning");
    }
    // Emptied before the respawn, so that an early return below does not leave a dead child in the
    // slot.
    handle.child.reset();
  }
  if (closed_.load()) return std::string("the program is exiting");

  std::string agent = quorix_path(services_);
  Outcome<ProxySettings> settings = ReadSettings(nullptr);
  // Without settings the port is unknown and there is nothing to look for; the agent is started
  // all the same.
  if (settings.ok()) ReclaimIfOurs(settings.value->proxy_port, agent);

  // An exit that came while we looked at the port must not find a fresh child afterwards.
  if (closed_.load()) return std::string("the program is exiting");
  Line("spawning " + agent + " serve");
  // The mark carries our process id. A later launch reads it back through read_listener_facts to
  // tell a child left behind by this program from an agent started by hand.
  SpawnResult spawned =
      services_.spawner->Spawn(agent, {"serve"}, {std::string(kProxyOwnerVariable) + "=" + std::to_string(getpid())});
  if (auto* error = std::get_if<std::string>(&spawned)) return "spawn quorix serve: " + *error;
  handle.child = std::move(std::get<std::unique_ptr<ChildHandle>>(spawned));
  {
    std::lock_guard<std::mutex> lock(ports_mutex_);
    // The port read before the spawn is kept as the child's port. If that read failed it stays
    // empty, and GetSettings turns to the last known one.
    ports_.child = settings.ok() ? std::optional<std::uint16_t>(settings.value->proxy_port) : std::nullopt;
  }
  Line("started, pid=" + std::to_string(handle.child->Pid()));
  return std::nullopt;
}

Outcome<ProxySettings> ProxySupervisor::ReadSettings(bool* timed_out) {
  // A new runner for each read, so timed_out speaks of this read alone and not of an earlier one.
  auto runner = std::make_shared<LimitedRunner>(services_.runner, limits_.probe);
  Services once = services_;
  once.runner = runner;
  Outcome<ProxySettings> r = read_proxy_settings(once);
  if (timed_out != nullptr) *timed_out = runner->TimedOut();
  if (r.ok()) {
    std::lock_guard<std::mutex> lock(ports_mutex_);
    ports_.last = r.value->proxy_port;
  }
  return r;
}

void ProxySupervisor::ReclaimIfOurs(std::uint16_t port, const std::string& agent) {
  std::optional<std::uint32_t> pid = listener_pid(services_, port, limits_.probe);
  if (!pid) return;
  RunResult ps = limited_.runner->Run("ps", {"-o", "comm=", "-p", std::to_string(*pid)});
  if (!ps.started || ps.timed_out) return;
  std::string name = Trim(lossy_utf8(ps.out));
  // ps prints nothing for a process that ended after lsof saw it. The name serves only the log
  // line; the decision rests on the facts read from /proc.
  if (name.empty()) return;

  ListenerFacts facts = read_listener_facts(static_cast<pid_t>(*pid));
  if (!is_orphaned_sidecar(facts, getuid(), agent)) {
    Line("port " + std::to_string(port) + " held by " + name + " (pid " + std::to_string(*pid) +
         "), not our sidecar — leaving it alone");
    return;
  }
  Line("reclaiming orphaned sidecar pid=" + std::to_string(*pid) + " on port " + std::to_string(port));
  if (!signal_term(services_, *pid)) {
    Line("could not signal pid " + std::to_string(*pid));
    return;
  }
  // Waits for the port to come free, looking every 100 ms until the grace period is over. An empty
  // answer from listener_pid ends the wait, and running out of time is only logged: StartLocked
  // goes on to spawn in both cases.
  const auto since = services_.clock->Now();
  for (;;) {
    if (services_.clock->Now() - since >= limits_.grace) {
      Line("pid " + std::to_string(*pid) + " still holding port " + std::to_string(port) + " after SIGTERM");
      return;
    }
    if (!listener_pid(services_, port, limits_.probe)) return;
    services_.clock->Sleep(std::chrono::milliseconds(100));
  }
}

void ProxySupervisor::Stop(ProxySlot& slot) {
  if (!slot.Update([&](ProxyHandle& handle) { StopLocked(handle); })) {
    Line(std::string("lock poisoned on stop: ") + kPoisoned);
  }
}

void ProxySupervisor::StopLocked(ProxyHandle& handle) {
  // Taken out of the slot first, so the slot is empty whichever way this function returns, and a
  // second Stop does nothing.
  std::unique_ptr<ChildHandle> child = std::move(handle.child);
  if (!child) return;
  {
    std::lock_guard<std::mutex> lock(ports_mutex_);
    // From here on a timed-out GetSettings falls back to the last known port instead of that of a
    // child being stopped.
    ports_.child.reset();
  }
  const std::string pid = std::to_string(child->Pid());
  Line("stopping pid=" + pid);
  // Signalled through its own handle: this works while the program closes its other runners, and
  // the id cannot have passed to another process before the child is reaped.
  if (std::string error = child->Terminate(); !error.empty()) {
    Line("could not signal pid=" + pid + ": " + error + "; sending SIGKILL");
  } else {
    const auto since = services_.clock->Now();
    // `ended` means the waiting is over and SIGKILL is due. A child that exits in time returns
    // from inside the switch and never reaches Kill.
    for (bool ended = false; !ended;) {
      ChildStatus status = child->Poll();
      switch (status.state) {
        case ChildStatus::State::Exited:
          Line("pid=" + pid + (status.text == "exit status: 0" ? " exited cleanly" : " exited (" + status.text + ")"));
          return;
        case ChildStatus::State::Failed:
          Line("could not poll child during shutdown: " + status.text + "; sending SIGKILL to pid=" + pid);
          ended = true;
          break;
        case ChildStatus::State::Running:
          // Polled every 50 ms: a grace period of 2 s would allow about 40 looks before SIGKILL.
          if (services_.clock->Now() - since >= limits_.grace) {
            Line("pid=" + pid + " ignored SIGTERM after " + GraceText(limits_.grace) + "; sending SIGKILL");
            ended = true;
          } else {
            services_.clock->Sleep(std::chrono::milliseconds(50));
          }
          break;
      }
    }
  }
  if (std::string error = child->Kill(); !error.empty()) Line("kill failed: " + error);
  // A process stuck in the kernel may outlive even SIGKILL for a while; exiting must not wait on
  // it forever. The handle reaps it in the background once it ends.
  const auto killed = services_.clock->Now();
  while (child->Poll().state == ChildStatus::State::Running) {
    if (services_.clock->Now() - killed >= limits_.after_kill) {
      Line("pid=" + pid + " still running after SIGKILL; not waiting for it");
      return;
    }
    services_.clock->Sleep(std::chrono::milliseconds(50));
  }
}

// Does not take the slot, so it gets through while a start is holding it. A child already running
// is untouched; ending it is left to Stop.
void ProxySupervisor::Close() { closed_.store(true); }

bool ProxySupervisor::IsRunning(ProxySlot& slot) {
  // Stays false when the lock is poisoned, because the callback then does not run.
  bool running = false;
  slot.Update([&](ProxyHandle& handle) {
    running = handle.child && handle.child->Poll().state == ChildStatus::State::Running;
  });
  return running;
}

// Only a timeout falls back to a remembered port. Other failures are returned as errors, even when
// a port is known.
ProxySettingsResult ProxySupervisor::GetSettings() {
  bool timed_out = false;
  Outcome<ProxySettings> r = ReadSettings(&timed_out);
  if (r.ok()) return *r.value;
  // A slow agent says nothing of the port; what we knew of it still holds.
  if (timed_out) {
    std::lock_guard<std::mutex> lock(ports_mutex_);
    // The child's port goes first, since SetProxyPort may have changed `last` while the child
    // still runs on its old one: child 8000 and last 9000 gives 8000.
    if (std::optional<std::uint16_t> known = ports_.child ? ports_.child : ports_.last) return ProxySettings{*known};
  }
  return r.error;
}

// Does not restart the child, so the caller must Stop and then Start for the new port to take
// effect. The port is remembered only once the agent has stored it. This goes through services_,
// not the runner with the probe limit.
std::optional<std::string> ProxySupervisor::SetProxyPort(std::uint16_t port) {
  Status error = store_proxy_port(services_, port);
  if (!error) {
    std::lock_guard<std::mutex> lock(ports_mutex_);
    ports_.last = port;
  }
  return error;
}

}  // namespace brisel::desktop
