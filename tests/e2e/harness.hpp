// What the end-to-end tests share: long-lived children with their output in files, the process
// tree under a program, and the test's end of the page driver (a GTK module loaded into the program
// under test that runs scripts in its page).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace brisel::e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Thrown by Require and Eval to end the step at hand. WaitTrue catches this type alone, so other
// exceptions pass through a poll.
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message is built before the call, whether or not the condition holds, so a script run inside
// it is run on success too.
inline void Require(bool cond, const std::string& what) {
  if (!cond) throw StepFailure(what);
}

// A file that is missing or cannot be opened reads as an empty string, without an error. Callers
// lean on this for logs not written yet and for /proc entries of processes that have just ended.
// Binary mode keeps the bytes as they are, NULs included.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed by the end of
// the statement, and a process started next sees the full text.
inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A port nothing listens on now, found by binding to port 0.
inline int FreePort() { return brisel::testsupport::UnusedPort(); }

// The time is checked only between calls of `done`, so a slow `done` can overrun it. With 0.12 s
// and a quick `done`, the checks fall at about 0, 50 and 100 ms, then a last one at 150 ms.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more check after the deadline catches a change made during the last sleep, and gives
  // `done` one call even when `seconds` is 0.
  return done();
}


inline double MillisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A long-lived child with its output in files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const fs::path& log_prefix, const std::string& cwd = "")
      : out_(log_prefix.string() + ".out"), err_(log_prefix.string() + ".err") {
    std::vector<std::string> env_strings = brisel::testsupport::Environment(env);
    std::vector<char*> envp, args;
    // These pointers, and those in `args`, point into the strings of local vectors, which must
    // stay alive and unchanged until the spawn has returned.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so relative log paths are opened from the
    // test's own folder before the child changes to `cwd`.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself and does not report through errno. Throwing
    // here leaves no object, so the destructor never runs without a child.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // running() comes first because it reaps a child that has already ended, whose pid may by then
  // belong to another process. Wait then reaps the killed one. Only the child itself is killed;
  // its descendants are left to the caller.
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      Wait(5);
    }
  }
  // A copy would be a second owner of the same pid and would kill or reap it twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    // A child can be reaped once only, so its status is kept and waitpid is not called again
    // afterwards.
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // Follows the shell's convention: exit code 3 gives 3, an end by SIGKILL (9) gives 137. A
    // result of 0 from waitpid means the child still runs and leaves the status empty.
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return !status_;
  }
  // The exit status once it has ended within `seconds`.
  std::optional<int> Wait(double seconds) {
    WaitFor([this] { return !running(); }, seconds);
    return status_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Every process whose parent chain reaches `root`, read from /proc.
inline std::set<pid_t> Descendants(pid_t root) {
  // The parents are all gathered first, since a chain can be followed only once each of its links
  // is known.
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    // A process may end between the listing and the read; its stat is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one. "42 (a) b) S 7" leaves "S 7": state S, parent 7.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    // Climbs until it meets `root`, pid 1 or a parent not in the map. With 30 under 20 under 10
    // and root 10, pid 30 tries 20, then 10, and is taken; the root itself is not. Children of an
    // ended process get a new parent, so take this set before killing the root.
    for (pid_t p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        out.insert(pid);
        break;
      }
    }
  }
  return out;
}

inline std::string CommandLine(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates arguments with NULs; spaces let callers search for text such as "quorix
  // serve".
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

// A zombie counts as ended: it keeps its /proc entry until its parent reaps it. The state letter
// stands two characters after the last ")".
inline bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The test's end of the page driver: a Unix socket in a private folder that the module connects to.
class PageDriver {
 public:
  // Must be built before the program starts, because the module tries to connect just once, while
  // it loads. The connection then waits in the backlog until Accept. Binding fails if the path
  // already exists.
  explicit PageDriver(const fs::path& socket_path) : path_(socket_path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen on " + path_.string());
    }
  }
  ~PageDriver() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  bool Accept(double seconds) {
    if (conn_ >= 0) return true;
    // Fractions are dropped, so 2.9 waits 2 s. A zero timeout means no limit to the kernel, so
    // pass at least 1.
    timeval tv{static_cast<time_t>(seconds), 0};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

  // Runs `body` as an async function in the page; its result as JSON, or a StepFailure.
  json Eval(const std::string& body, double seconds = 10) {
    Require(conn_ >= 0, "the page driver is not connected");
    // The helpers and `body` form one function, so a body cannot declare a top-level const with a
    // helper's name, such as `control`.
    json request = {{"id", ++id_}, {"fn", std::string(kHelpers) + body}};
    // dump() escapes line breaks inside the script, which keeps the request on the single line the
    // protocol needs.
    std::string line = request.dump() + "\n";
    Require(::send(conn_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()),
            "the program closed the page driver");
    timeval tv{static_cast<time_t>(seconds), 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    for (;;) {
      // One recv may bring part of a line or several lines, so the buffer is searched before
      // reading more.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        json reply = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        // Drops late answers: if call 4 timed out and its reply comes during call 5, its id does
        // not match and reading goes on.
        if (!reply.is_object() || reply.value("id", -1) != id_) continue;
        if (!reply.value("ok", false)) throw StepFailure("script in the page failed: " + reply.value("error", std::string()));
        return reply["value"];
      }
      char chunk[4096];
      ssize_t n = ::recv(conn_, chunk, sizeof(chunk), 0);
      Require(n > 0, "no answer from the page within " + std::to_string(seconds) + " s");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Polls a script until it returns true.
  bool WaitTrue(const std::string& body, double seconds) {
    // A failing script, for instance while there is no web view yet, counts as "not yet" and is
    // tried again. Only a JSON true ends the wait; 1 or a non-empty string does not.
    return WaitFor([&] {
      try {
        return Eval(body, 5) == json(true);
      } catch (const StepFailure& e) {
        last_error_ = e.what();
        return false;
      }
    }, seconds);
  }
  // Why the last script that WaitTrue ran failed, if it did.
  std::string last_error_;

  std::string Text() { return Eval("return document.body ? document.body.innerText : '';").get<std::string>(); }
  bool WaitText(const std::string& text, double seconds) {
    // dump() turns the text into a quoted JavaScript literal, so quotes and line breaks in it
    // cannot break the script.
    return WaitTrue("return (document.body?.innerText ?? '').includes(" + json(text).dump() + ");", seconds);
  }
  // Presses the button (or link) whose text or accessible label is exactly `label`, once it is
  // there and enabled.
  void Click(const std::string& label, double seconds = 10) {
    // The check and the click share one script, so the page cannot change between them, and
    // returning true stops the polling after one click.
    Require(WaitTrue("const b = control(" + json(label).dump() + "); if (!b || b.disabled) return false; b.click(); return true;",
                     seconds),
            "no enabled control \"" + label + "\" on the page " + last_error_);
  }
  // Presses `label` inside the row of `row` (a client's name, say).
  void ClickInRow(const std::string& row, const std::string& label, double seconds = 10) {
    Require(WaitTrue("const b = inRow(" + json(row).dump() + ", " + json(label).dump() +
                         "); if (!b || b.disabled) return false; b.click(); return true;",
                     seconds),
            "no enabled control \"" + label + "\" in the row of \"" + row + "\"");
  }
  std::string RowText(const std::string& row) {
    json v = Eval("const r = rowOf(" + json(row).dump() + "); return r ? r.innerText : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }

 private:
  // Small DOM helpers that every script may use.
  static constexpr const char* kHelpers = R"JS(
const controls = () => [...document.querySelectorAll('button, a, [role="button"], [role="link"]')];
const labelOf = (e) => (e.getAttribute('aria-label') ?? e.innerText ?? '').trim();
const control = (label) => controls().find((e) => labelOf(e) === label || (e.innerText ?? '').trim() === label);
// A row: from the element that reads exactly `name` up to the first block holding a control.
const rowOf = (name) => {
  const label = [...document.querySelectorAll('body *')].find((e) => e.children.length === 0 && (e.textContent ?? '').trim() === name);
  for (let e = label; e; e = e.parentElement) if (e.querySelector('button, a, [role="button"]')) return e;
  return null;
};
const inRow = (name, label) => {
  const r = rowOf(name);
  return r ? [...r.querySelectorAll('button, a, [role="button"]')].find((b) => labelOf(b) === label || (b.innerText ?? '').trim() === label) ?? null : null;
};
const setInput = (input, value) => {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
};
)JS";

  fs::path path_;
  int listener_ = -1;
  int conn_ = -1;
  long long id_ = 0;
  // Bytes received but not yet used; they carry over from one Eval to the next.
  std::string buffer_;
};

// The main of an end-to-end program: it is started with the packages folder, the page driver module
// and the source folder, in that order.
inline int RunWithFolders(int argc, char** argv, std::string* packages, std::string* driver, std::string* source) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags from argv, leaving the program's name and the
  // three folders.
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <packages folder> <page driver module> <source folder>\n", argv[0]);
    return 2;
  }
  *packages = fs::absolute(argv[1]).string();
  *driver = fs::absolute(argv[2]).string();
  *source = fs::absolute(argv[3]).string();
  return RUN_ALL_TESTS();
}

}  // namespace brisel::e2e
