#include "cmd/quorix/internal/audit/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cmd/quorix/internal/config/clients.hpp"
#include "pkg/log/log.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::audit {

namespace errors = brisel::errors;
namespace log = brisel::log;
using Clock = std::chrono::steady_clock;

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

namespace {

// Closes a descriptor when the watch ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The one pending timer, the last scan's start and the last fingerprint handed on, behind one
// lock that a scan holds for its whole length (OnChange included). A single timer thread serves
// the slot, so nothing outlives the watch: it is joined before Watch returns.
class Scheduler {
 public:
  explicit Scheduler(WatchConfig cfg) : cfg_(std::move(cfg)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Scheduler() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A relevant event: the pending timer (if any) is replaced by a debounce timer for this path.
  void Changed(const std::string& path) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      due_ = Clock::now() + cfg_.Debounce;
      duePath_ = path;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (stopping_) return;
      if (!due_) {
        cv_.wait(lk);
        continue;
      }
      if (Clock::now() < *due_) {
        cv_.wait_until(lk, *due_);
        continue;  // woken early, replaced or stopping: look again
      }
      const std::string path = duePath_;
      due_.reset();
      fire(path, lk);
    }
  }

  void fire(const std::string& path, std::unique_lock<std::mutex>& lk) {
    const auto now = Clock::now();
    const auto remaining = lastStart_ ? cfg_.MinInterval - (now - *lastStart_) : std::chrono::nanoseconds(-1);
    if (remaining > std::chrono::nanoseconds::zero()) {
      log::Debug("config changed; deferring scan to respect the minimum interval",
                 {log::Str("file", path), log::Millis("wait", remaining)});
      due_ = now + remaining;
      duePath_ = path;
      return;
    }
    scan(path, lk);
  }

  // Runs with the lock held, so scans never overlap and OnChange is never called twice at once.
  void scan(const std::string& path, std::unique_lock<std::mutex>& /*held*/) {
    lastStart_ = Clock::now();
    log::Info("Config change detected, re-scanning...", {log::Str("file", path)});
    ScanResult result = ScanAll(cfg_.GatewayURL);
    std::string fp = result.fingerprint();
    if (fp == lastFingerprint_) {
      log::Debug("scan result unchanged; not reporting");
      return;
    }
    lastFingerprint_ = std::move(fp);
    if (cfg_.OnChange) cfg_.OnChange(result);
  }

  const WatchConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<Clock::time_point> lastStart_;  // none yet: the first scan is never delayed
  std::string lastFingerprint_;                 // empty: the first scan is always handed on
  std::optional<Clock::time_point> due_;
  std::string duePath_;
  std::thread thread_;
};

constexpr std::uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY;
constexpr std::uint32_t kFileMask = IN_MODIFY;
// Creation (also by a rename into place, as editors save) and writes; everything else is ignored.
constexpr std::uint32_t kRelevant = IN_CREATE | IN_MOVED_TO | IN_MODIFY;

}  // namespace

error Watch(std::stop_token stop, WatchConfig cfg) {
  Fd in{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
  if (in.fd < 0) return errors::Wrap(errors::Plain(brisel::osx::ErrnoText(errno)), "creating file watcher");
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  if (wake.fd < 0) return errors::Wrap(errors::Plain(brisel::osx::ErrnoText(errno)), "creating file watcher");

  if (cfg.Debounce <= std::chrono::nanoseconds::zero()) cfg.Debounce = kDefaultDebounce;
  if (cfg.MinInterval <= std::chrono::nanoseconds::zero()) cfg.MinInterval = kDefaultMinInterval;

  std::set<std::string> watched;
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> folder (empty for a file watch)
  std::unordered_map<int, std::string> files;
  for (const auto& id : config::SupportedFormats()) {
    const std::string raw = config::GetClientInfo(id).ConfigPath;
    if (raw.empty()) continue;
    const std::string path = cleanPath(expandHome(raw));
    watched.insert(path);
    // Watches that cannot be added are ignored; what does not exist now is not looked for later.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      const int wd = ::inotify_add_watch(in.fd, path.c_str(), kFileMask);
      if (wd >= 0) files[wd] = path;
    }
    const std::string dir = brisel::osx::Dir(path);
    if (::stat(dir.c_str(), &st) == 0) {
      const int wd = ::inotify_add_watch(in.fd, dir.c_str(), kDirMask);
      if (wd >= 0) dirs[wd] = dir;
    }
  }

  std::stop_callback onStop(stop, [fd = wake.fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  Scheduler scheduler(std::move(cfg));
  log::Info("Watching MCP config files for changes...");

  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    if (stop.stop_requested()) return nullptr;
    pollfd fds[2] = {{in.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Warn("File watcher error", {log::Err(brisel::osx::NewSyscallError("poll", errno))});
      return nullptr;
    }
    if (stop.stop_requested()) return nullptr;
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        // The event stream is gone: report it and end, as when the watcher is closed.
        log::Warn("File watcher error", {log::Err(brisel::osx::NewSyscallError("read", errno))});
        return nullptr;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          log::Warn("File watcher error", {log::Err(errors::Plain("queue or buffer overflow"))});
          continue;
        }
        if ((ev->mask & IN_IGNORED) != 0) {
          dirs.erase(ev->wd);
          files.erase(ev->wd);
          continue;
        }
        if ((ev->mask & kRelevant) == 0) continue;
        std::string path;
        if (auto f = files.find(ev->wd); f != files.end() && ev->len == 0) {
          path = f->second;
        } else if (auto d = dirs.find(ev->wd); d != dirs.end() && ev->len > 0) {
          path = cleanPath(d->second + "/" + ev->name);
        } else {
          continue;
        }
        if (watched.count(path) == 0) continue;  // another file in a watched folder
        scheduler.Changed(path);
      }
    }
  }
}

}  // namespace quorix::audit
