/*
 * Carries out the operating system's side of the service interfaces: runs programs to their end
 * with captured output, starts long-lived children, tells the time and finds the agent. The runner
 * keeps the ids of its running processes in a set under a mutex, which lets Close signal them from
 * another thread, while a spawned child belongs to its handle alone. Both rest on one rule: a
 * process id stays reserved until the process is reaped, so a signal is sent only before that
 * point.
 */
#include "apps/desktop/backend/services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "apps/desktop/shell/spawn.hpp"

namespace brisel::desktop {

namespace {

using shell::SystemErrorText;

// The program first, then its arguments.
std::vector<std::string> CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Both kinds of ending count as Exited and only the text tells them apart: exit code 3 gives "exit
// status: 3", a child ended by SIGKILL gives "signal: 9".
ChildStatus FromWaitStatus(int status) {
  ChildStatus s;
  s.state = ChildStatus::State::Exited;
  if (WIFEXITED(status)) {
    s.text = "exit status: " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    s.text = "signal: " + std::to_string(WTERMSIG(status));
  }
  return s;
}

// Close waits this long after each of its two signals, so about 4 s in all at worst.
constexpr auto kEndGrace = std::chrono::seconds(2);

class RealRunner final : public ProcessRunner {
 public:
  RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    return RunUntil(program, args, std::nullopt);
  }
  RunResult RunFor(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) override {
    // The deadline is fixed before the process is started, so the time spent starting it counts
    // against the limit.
    return RunUntil(program, args, std::chrono::steady_clock::now() + limit);
  }

  void Close() override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set under the mutex that RunUntil holds while it starts and registers a process. A run is
    // therefore either in running_ by now and gets the signal, or it sees closed_ and starts
    // nothing.
    closed_ = true;
    auto all_ended = [this] { return running_.empty(); };
    // A process stays in running_ until it has ended, unreaped: its id cannot belong to another.
    for (pid_t pid : running_) kill(pid, SIGTERM);
    // The wait gives up the mutex, which the threads in RunUntil need to take their ids out of
    // running_. With nothing running it returns at once.
    if (cv_.wait_for(lock, kEndGrace, all_ended)) return;
    for (pid_t pid : running_) kill(pid, SIGKILL);
    cv_.wait_for(lock, kEndGrace, all_ended);
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  RunResult RunUntil(const std::string& program, const std::vector<std::string>& args, Deadline deadline) {
    RunResult result;
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of children started at the same time by other
    // threads. A stray copy of a write end would hold the stream open after this program had
    // ended.
    if (pipe2(out, O_CLOEXEC) != 0) {
      result.start_error = SystemErrorText(errno);
      return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      result.start_error = SystemErrorText(errno);
      close(out[0]);
      close(out[1]);
      return result;
    }
    pid_t pid = 0;
    int rc = 0;
    bool closed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed = closed_;
      if (!closed) {
        // Starting and registering share one lock; otherwise Close could run between the two and
        // miss the new process.
        rc = shell::StartProcess(CommandLine(program, args), {shell::kNullStream, out[1], err[1]}, &pid);
        if (rc == 0) running_.insert(pid);
      }
    }
    // Our copies of the write ends must go before the draining starts, or the pipes would never
    // report end of stream.
    close(out[1]);
    close(err[1]);
    if (closed || rc != 0) {
      close(out[0]);
      close(err[0]);
      result.start_error = closed ? "the program is exiting" : SystemErrorText(rc);
      return result;
    }
    result.started = true;
    if (!shell::DrainPipes(out[0], err[0], &result.out, &result.err, deadline)) {
      // Out of time: the streams are closed; the program goes now.
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
    // Wait for the end without reaping, so that Close never signals an id already given to
    // another process; then reap.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.erase(pid);
    }
    // Wakes Close, which checks again whether running_ is empty.
    cv_.notify_all();
    int status = 0;
    pid_t waited = shell::WaitForExit(pid, &status);
    // An outcome we could not learn never counts as success.
    if (waited != pid) return result;
    // A run killed at its limit normally lands in the signal branch with signal 9; exited stays
    // false and exit_code -1, so Succeeded() is false.
    if (WIFEXITED(status)) {
      result.exited = true;
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    return result;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<pid_t> running_;
  bool closed_ = false;
};

// Holds the child's id until one of Poll, Wait or the destructor sees to the reaping. The first
// two keep the final status in last_, so it can be asked for repeatedly.
class RealChild final : public ChildHandle {
 public:
  explicit RealChild(pid_t pid) : pid_(pid) {}
  ~RealChild() override {
    // A handle dropped without a wait still must not leave a zombie behind.
    if (!reaped_) shell::ReapInBackground(pid_);
  }
  std::uint32_t Pid() const override { return static_cast<std::uint32_t>(pid_); }
  ChildStatus Poll() override {
    // Once reaped, the id may belong to another process, so the system must not be asked about it
    // again.
    if (reaped_) return last_;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // Zero means the child has not ended; the default ChildStatus says Running.
    if (r == 0) return {};
    // A failure leaves reaped_ false, so a later call asks the system again and the destructor
    // still hands the id on.
    if (r < 0) return {ChildStatus::State::Failed, SystemErrorText(errno)};
    reaped_ = true;
    last_ = FromWaitStatus(status);
    return last_;
  }
  ChildStatus Wait() override {
    if (reaped_) return last_;
    int status = 0;
    pid_t r = shell::WaitForExit(pid_, &status);
    if (r < 0) return {ChildStatus::State::Failed, SystemErrorText(errno)};
    reaped_ = true;
    last_ = FromWaitStatus(status);
    return last_;
  }
  // Until it is reaped the id stays this child's, so the signal cannot reach another process.
  std::string Terminate() override { return Signal(SIGTERM); }
  std::string Kill() override { return Signal(SIGKILL); }

 private:
  std::string Signal(int sig) {
    // A child already reaped needs no signal, so this counts as success.
    if (reaped_) return "";
    if (kill(pid_, sig) != 0) return SystemErrorText(errno);
    return "";
  }

  pid_t pid_;
  bool reaped_ = false;
  ChildStatus last_;
};

class RealSpawner final : public ChildSpawner {
 public:
  using ChildSpawner::Spawn;
  SpawnResult Spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env) override {
    pid_t pid = 0;
    // StartProcess returns an error number rather than setting errno, and a nonzero one becomes
    // the text alternative of the result.
    int rc = shell::StartProcess(CommandLine(program, args), {}, &pid, extra_env);
    if (rc != 0) return SystemErrorText(rc);
    return std::unique_ptr<ChildHandle>(new RealChild(pid));
  }
};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Searches anew on each call, so an agent put in place while the program runs is found without a
// restart.
class RealLocator final : public AgentLocator {
 public:
  explicit RealLocator(std::string self_exe) : self_exe_(std::move(self_exe)) {}
  std::string QuorixPath() override { return find_quorix(self_exe_, development_agent_path()); }

 private:
  std::string self_exe_;
};

// stat follows links, so a link to a regular file passes, while a folder that happens to be called
// "quorix" does not.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The first match wins. For self_exe "/opt/app/brisel" the folder is "/opt/app/" and the first
// candidate "/opt/app/quorix"; a self_exe without a slash names no folder, so that step is
// skipped.
std::string find_quorix(const std::string& self_exe, const std::string& dev_path) {
  std::size_t slash = self_exe.rfind('/');
  if (!self_exe.empty() && slash != std::string::npos) {
    std::string dir = self_exe.substr(0, slash + 1);
    for (const char* name :
         {"quorix", "quorix.exe", "quorix-x86_64-unknown-linux-gnu", "quorix-x86_64-unknown-linux-gnu.exe"}) {
      if (IsRegularFile(dir + name)) return dir + name;
    }
  }
  struct stat st{};
  // Unlike the names above, this path only has to exist; its file type is not checked.
  if (!dev_path.empty() && stat(dev_path.c_str(), &st) == 0) return dev_path;
  return "quorix";
}

std::string development_agent_path() {
#if !defined(NDEBUG) && defined(BRISEL_DESKTOP_SOURCE_DIR)
  return std::string(BRISEL_DESKTOP_SOURCE_DIR) + "/binaries/quorix-x86_64-unknown-linux-gnu";
#else
  return "";
#endif
}

std::shared_ptr<ProcessRunner> real_process_runner() { return std::make_shared<RealRunner>(); }
std::shared_ptr<ChildSpawner> real_child_spawner() { return std::make_shared<RealSpawner>(); }
std::shared_ptr<Clock> real_clock() { return std::make_shared<RealClock>(); }
std::shared_ptr<AgentLocator> real_agent_locator(std::string self_exe) {
  return std::make_shared<RealLocator>(std::move(self_exe));
}

}  // namespace brisel::desktop
