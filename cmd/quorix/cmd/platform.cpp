/*
 * Shared helpers for sign-in, starting programs, and displaying text from the platform. Programs
 * are launched by spawnQuiet and collected by reap, which startDetached and openBrowser combine in
 * different ways: the first ignores the outcome, the second waits briefly for it. Sign-in uses
 * signInDevice to describe this machine and credentialsFromToken to turn the reply into something
 * that can be stored. The remaining functions format remote text, addresses and times for human
 * output.
 */
#include "cmd/quorix/cmd/platform.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/httpx/url.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

extern char** environ;

namespace quorix::cmd {

namespace errors = brisel::errors;
namespace timefmt = brisel::timefmt;
using errors::error;

DeviceBinding signInDevice() {
  auto id = settings::EnsureDeviceID();
  // Errors here and from the key below are dropped rather than returned, so a device that can't be
  // identified doesn't block sign-in.
  if (!id.ok()) return {};
  DeviceBinding b;
  b.deviceID = *id;
  b.deviceName = hostName();
  deviceauth::Store store;
  if (auto key = store.LoadOrCreate(); key.ok()) {
    if (auto jwk = deviceauth::PublicKeyJWK(*key); jwk.ok()) b.publicKeyJWK = *jwk;
  }
  return b;
}

namespace {

// How long the opener has to report that it could not open the browser. One still running after
// this has handed the address on (or is the browser itself): it counts as opened.
constexpr std::chrono::milliseconds kOpenerVerdict{2000};

error notFound(const std::string& program) {
  return errors::Plain("exec: " + brisel::text::Quote(program) + ": executable file not found in $PATH");
}

// Returns a child that nobody is waiting for yet: the caller must pass the pid to reap, or the
// ended process stays a zombie.
errors::Result<pid_t> spawnQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return errors::Plain("exec: no command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call. The cast is needed because
  // posix_spawnp takes non-const char pointers, and the list must end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is examined rather than errno.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT && argv[0].find('/') == std::string::npos) return notFound(argv[0]);
  if (rc != 0) return errors::Plain("fork/exec " + argv[0] + ": " + brisel::osx::ErrnoText(rc));
  return pid;
}

// Waits for the process on a thread of its own, so it never lingers as a zombie; the future
// carries its wait status.
std::shared_future<int> reap(pid_t pid) {
  std::promise<int> ended;
  std::shared_future<int> status = ended.get_future().share();
  std::thread([pid, ended = std::move(ended)]() mutable {
    int st = 0;
    // A signal can interrupt the wait, so EINTR retries. On another failure st stays 0, which
    // failedStatus reads as success.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ended.set_value(st);
  }).detach();
  // A future obtained from a promise doesn't block when destroyed, so startDetached can discard it
  // while the thread keeps waiting.
  return status;
}

// A wait status that is not a clean exit, as text: "exit status 3", "signal: killed"; "" for success.
std::string failedStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "";
}

// Whether the spawn would find `name`, searching PATH as execvp does.
bool onPath(const std::string& name) {
  auto runnable = [](const std::string& file) {
    // The regular-file test matters because a directory with its execute bit set would pass access
    // alone.
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name);
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/bin:/usr/bin";
  std::size_t start = 0;
  // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b. The
  // test for the last entry comes after its lookup, so that entry is searched too.
  while (true) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (runnable((dir.empty() ? "." : dir) + "/" + name)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

errors::Result<pid_t> startDetached(const std::vector<std::string>& argv) {
  auto pid = spawnQuiet(argv);
  if (pid.ok()) reap(*pid);
  return pid;
}

error openBrowser(const std::string& url) {
  auto parsed = brisel::httpx::ParseURL(url);
  std::string scheme = parsed.ok() ? parsed->Scheme : std::string();
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Host is read only once the scheme has matched, which implies that parsing succeeded;
  // reordering these tests would dereference a failed result. Schemes were lowercased above, so
  // "HTTPS" is accepted.
  if ((scheme != "http" && scheme != "https") || parsed->Host.empty()) {
    return errors::Errorf("open browser: %w",
                          errors::Plain("refusing to open " + brisel::text::Quote(url) + ": not an http or https address"));
  }
  const std::string opener = "xdg-open";
  if (!onPath(opener)) return errors::Errorf("open browser: %w", notFound(opener));
  // Without a graphical session the opener can only fail or start a text browser with no terminal.
  if (!hasDisplay()) {
    return errors::Plain("open browser: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  }
  // The address is a separate argument with no shell between, so characters such as & or ; in it
  // have no special meaning.
  auto pid = spawnQuiet({opener, url});
  if (!pid.ok()) return errors::Errorf("open browser: %w", pid.err());
  auto ended = reap(*pid);
  // A timeout falls through to success, and the reaping thread goes on waiting for the opener.
  if (ended.wait_for(kOpenerVerdict) == std::future_status::ready) {
    if (std::string failed = failedStatus(ended.get()); !failed.empty()) {
      return errors::Plain("open browser: " + opener + ": " + failed);
    }
  }
  return nullptr;
}

errors::Result<auth::Credentials> credentialsFromToken(const auth::TokenResponse& token) {
  if (token.AccessToken.empty()) return errors::New("the platform's sign-in reply carried no access token");
  if (auto err = auth::CheckTokenResponse(token)) return err;
  // A century either way keeps the sum inside the clock's range.
  constexpr std::int64_t kLimit = 100LL * 366 * 24 * 3600;
  // Clamps to 3,162,240,000 seconds in either direction. A zero or negative lifetime is kept,
  // giving credentials that are already expired.
  std::int64_t seconds = token.ExpiresIn > kLimit ? kLimit : token.ExpiresIn < -kLimit ? -kLimit : token.ExpiresIn;
  auth::Credentials c;
  c.AccessToken = token.AccessToken;
  c.RefreshToken = token.RefreshToken;
  c.ExpiresAt = timefmt::Now().Add(std::chrono::seconds(seconds));
  c.UserEmail = token.UserEmail;
  c.UserID = token.UserID;
  c.OrgID = token.OrgID;
  c.OrgName = token.OrgName;
  return c;
}

std::string hostName() {
  // gethostname may leave a truncated name unterminated; the zeroed buffer and the size passed,
  // one byte short, guarantee a final null.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string shown(std::string_view remote) { return brisel::text::StripControl(remote); }

std::string shownURL(std::string_view url) { return shown(brisel::httpx::Redacted(url)); }

// Units are rounded down: 90 seconds gives "1m ago", 7199 seconds "1h ago" and 47 hours "1d ago".
// A time in the future gives a negative difference and so "just now". Unparsable text comes back
// unfiltered, so callers printing remote values still need shown.
std::string relativeTime(const std::string& text, const timefmt::Time& now) {
  auto t = timefmt::Parse(text);
  if (!t) return text;
  using namespace std::chrono;
  const nanoseconds d = now.Sub(*t);
  if (d < 60s) return "just now";
  if (d < 3600s) return brisel::text::Sprintf("%dm ago", duration_cast<minutes>(d).count());
  if (d >= 86400s) return brisel::text::Sprintf("%dd ago", duration_cast<hours>(d).count() / 24);
  return brisel::text::Sprintf("%dh ago", duration_cast<hours>(d).count());
}

std::string serverEndpoint(const std::string& gatewayURL, const std::string& name) {
  return brisel::text::Sprintf("%s/mcp/%s", gatewayURL, name);
}

}  // namespace quorix::cmd
