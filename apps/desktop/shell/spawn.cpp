/*
 * Starts child processes with a clean set of descriptors and signals and with the environment the
 * user had before the image's start script changed it. StartProcess builds the child's environment
 * with ChildEnvironment, which undoes what the BRISEL_APPIMAGE_ records list, and SetImageVariable
 * adds to those same records. Other functions find the running program or its image file for a
 * restart, collect a child's output and reap it when it ends. Errors travel as errno numbers until
 * SystemErrorText turns them into text.
 */
#include "apps/desktop/shell/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace brisel::shell {

namespace {

// The image's start script names each variable it (or the image's runtime) set or changed in
// kImageSetList and keeps the user's value of one in kUserValuePrefix + its name.
constexpr std::string_view kImageRecordPrefix = "BRISEL_APPIMAGE_";
constexpr std::string_view kImageSetList = "BRISEL_APPIMAGE_SET";
constexpr std::string_view kUserValuePrefix = "BRISEL_APPIMAGE_WAS_";
// What the image's own programs (the agent) keep of it: the certificate bundle found on the host,
// which the carried OpenSSL and libcurl would otherwise look for at Debian's paths only, and the
// run's mark, by which the next start knows a killed run's agent once its mount has gone.
constexpr std::string_view kImageProgramsKeep[] = {"SSL_CERT_FILE", "BRISEL_IMAGE_RUN"};

// An entry without '=' is its own name, since substr then takes it whole.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The names in kImageSetList's value, which separates them with blanks.
std::vector<std::string_view> ListedNames(std::string_view list) {
  // The views point into the caller's text, which must outlive them. Repeated blanks give no empty
  // names: "A  B" yields A and B.
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = std::min(list.find(' ', at), list.size());
    if (end > at) names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The value of `name` in env, if it is there.
std::optional<std::string_view> Lookup(const char* const* env, std::string_view name) {
  for (const char* const* e = env; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The '=' must follow the name directly, so PATH does not match PATHEXT=x. An entry "PATH="
    // gives an empty value, which differs from no value.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Whether `program` is a file inside the image's folder: one of the image's own programs.
bool InsideImage(const std::string& program, const char* const* env) {
  std::optional<std::string_view> dir = Lookup(env, "APPDIR");
  // A bare name is looked up in PATH, so it does not count as one of the image's own.
  if (!dir || dir->empty() || program.find('/') == std::string::npos) return false;
  // Both sides are resolved, so links cannot make them differ. A path that does not exist gives
  // null and the answer false.
  char* real_dir = realpath(std::string(*dir).c_str(), nullptr);
  char* real_program = realpath(program.c_str(), nullptr);
  bool inside = false;
  if (real_dir != nullptr && real_program != nullptr) {
    std::string prefix = real_dir;
    // The closing slash keeps the folder /tmp/img from matching /tmp/img2/tool.
    if (prefix.back() != '/') prefix += '/';
    inside = std::string_view(real_program).substr(0, prefix.size()) == prefix;
  }
  std::free(real_dir);
  std::free(real_program);
  return inside;
}

// The child's standard input is opened for reading and the other two for writing. A negative
// source other than kNullStream adds no action, so the child inherits our stream.
void PlaceStream(posix_spawn_file_actions_t* actions, int target, int source) {
  if (source == kNullStream) {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  } else if (source >= 0) {
    posix_spawn_file_actions_adddup2(actions, source, target);
  }
}

}  // namespace

std::string SystemErrorText(int err) {
  // For ENOENT this gives "No such file or directory (os error 2)".
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string StartupExecutable() {
  // Read once, at the first call, and kept. The link follows the file, and shows a changed path
  // once the file is moved or deleted, so the first call belongs early in the run.
  static const std::string path = [] {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink writes no terminating zero, so the length it returns sets the string's end.
    return n <= 0 ? std::string() : std::string(buf.data(), static_cast<std::size_t>(n));
  }();
  return path;
}

std::string AppImageFile() {
  const char* image = std::getenv("APPIMAGE");
  const char* dir = std::getenv("APPDIR");
  // Both variables may be inherited from another image that started us, so they count only if the
  // file exists and our own program lies in that folder.
  if (image == nullptr || dir == nullptr || image[0] != '/' || dir[0] != '/') return {};
  struct stat st{};
  if (lstat(image, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string inside = std::string(dir);
  while (inside.size() > 1 && inside.back() == '/') inside.pop_back();
  inside += '/';
  if (StartupExecutable().compare(0, inside.size(), inside) != 0) return {};
  return image;
}

std::string RestartExecutable() {
  std::string image = AppImageFile();
  // The mounted folder goes away with the run, so a restart must go through the image file when
  // there is one.
  return image.empty() ? StartupExecutable() : image;
}

// Example: the list names "PATH LD_LIBRARY_PATH", and the only saved value is /usr/bin for PATH.
// The child gets PATH=/usr/bin and no LD_LIBRARY_PATH, with the rest unchanged.
std::vector<std::string> ChildEnvironment(const char* const* env, bool image_program) {
  std::vector<std::string> out;
  std::optional<std::string_view> list = Lookup(env, kImageSetList);
  // Without a record nothing was changed for an image, so the environment is copied as it is.
  if (!list) {
    for (const char* const* e = env; *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }
  const std::vector<std::string_view> set = ListedNames(*list);
  auto kept = [&](std::string_view name) {
    return image_program && std::find(std::begin(kImageProgramsKeep), std::end(kImageProgramsKeep), name) !=
                                std::end(kImageProgramsKeep);
  };
  for (const char* const* e = env; *e != nullptr; ++e) {
    std::string_view name = NameOf(*e);
    // The records are dropped for the image's own programs too.
    if (name.substr(0, kImageRecordPrefix.size()) == kImageRecordPrefix) continue;
    if (std::find(set.begin(), set.end(), name) != set.end() && !kept(name)) continue;
    out.emplace_back(*e);
  }
  for (std::string_view name : set) {
    if (kept(name)) continue;
    std::optional<std::string_view> user = Lookup(env, std::string(kUserValuePrefix) + std::string(name));
    // A name listed twice is restored once.
    if (user && std::none_of(out.begin(), out.end(), [&](const std::string& kv) { return NameOf(kv) == name; })) {
      out.push_back(std::string(name) + "=" + std::string(*user));
    }
  }
  return out;
}

// Changes this process's own environment, so call it before other threads read it. The first call
// for a name saves the user's value; later calls only replace the current one. With X=a, setting b
// and then c leaves a as the saved value.
void SetImageVariable(const std::string& name, const std::string& value) {
  const std::string list_name(kImageSetList);
  const char* list = std::getenv(list_name.c_str());
  // Copied, because setenv below may replace the string getenv pointed to; the views in listed
  // point into this copy.
  std::string names = list != nullptr ? list : "";
  const std::vector<std::string_view> listed = ListedNames(names);
  if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
    // The value it has now is the user's: no record claimed it for the image.
    if (const char* user = std::getenv(name.c_str()); user != nullptr) {
      setenv((std::string(kUserValuePrefix) + name).c_str(), user, 1);
    }
    setenv(list_name.c_str(), (names.empty() ? name : names + " " + name).c_str(), 1);
  }
  setenv(name.c_str(), value.c_str(), 1);
}

// Returns 0 or an errno number; *pid is meaningful only on 0. The caller must reap the child.
int StartProcess(const std::vector<std::string>& argv, const StdStreams& streams, pid_t* pid,
                 const std::vector<std::string>& extra_env) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // These strings must stay alive and unchanged until the spawn, as envp only points into them.
  std::vector<std::string> env = ChildEnvironment(environ, InsideImage(argv.front(), environ));
  auto replaced = [&](const std::string& entry) {
    return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& kv) {
      return kv.find('=') != std::string::npos && NameOf(kv) == NameOf(entry);
    });
  };
  std::vector<char*> envp;
  envp.reserve(env.size() + extra_env.size() + 1);
  for (std::string& kv : env) {
    // Dropped here because a second entry of the same name would usually lose to the first in the
    // child. An extra entry without '=' replaces nothing.
    if (!replaced(kv)) envp.push_back(kv.data());
  }
  for (const std::string& kv : extra_env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The streams are placed before the descriptors from 3 up are closed, because their sources are
  // usually among those. File actions run in the order added.
  PlaceStream(&actions, 0, streams.in);
  PlaceStream(&actions, 1, streams.out);
  PlaceStream(&actions, 2, streams.err);
  // Window-system, D-Bus and web-view descriptors stay with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Signals back to their defaults and nothing blocked, whatever the UI thread set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these two are reset by name.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string& program = argv.front();
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(pid, program.c_str(), &actions, &attr, args.data(), envp.data())
               : posix_spawn(pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

pid_t WaitForExit(pid_t pid, int* status) {
  pid_t r;
  // A signal can interrupt the wait, which is then repeated. Other errors return -1, with *status
  // not set.
  while ((r = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return r;
}

// Reads both pipes together, so a child that fills one while we wait on the other cannot hang.
// Takes over both descriptors and closes them on every way out. False means the deadline passed;
// the text read so far is kept.
bool DrainPipes(int out_fd, int err_fd, std::string* out, std::string* err,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  char buf[65536];
  bool in_time = true;
  while (open > 0) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left this waits 1 ms, where rounding down would give 0 and end
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        in_time = false;
        break;
      }
      // The cap keeps the value within int. With 90 s left, poll waits up to 60 s, and the next
      // turn computes the remaining 30 s.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    int n = poll(fds, 2, wait_ms);
    if (n == 0) continue;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error flags count as well as data: the read then returns 0 or fails, and that
      // closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  return in_time;
}

// Without a wait the ended child would stay a zombie. The exit status is dropped, and nobody else
// may wait for this pid.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    WaitForExit(pid, &status);
  }).detach();
}

// An empty result means the program started, not that it succeeded. The child inherits whatever
// streams a default StdStreams leaves in place.
std::string SpawnDetached(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  int rc = StartProcess(argv, {}, &pid);
  if (rc != 0) return SystemErrorText(rc);
  ReapInBackground(pid);
  return "";
}

}  // namespace brisel::shell
