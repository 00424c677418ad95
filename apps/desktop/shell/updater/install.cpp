#include "apps/desktop/shell/updater/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brisel::updater {

namespace {

constexpr std::size_t kStderrLimit = 64 * 1024;

}  // namespace

RunOutcome RunAndWait(const std::vector<std::string>& argv) {
  RunOutcome out;
  if (argv.empty()) {
    out.error = "nothing to run";
    return out;
  }
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Window-system, D-Bus and web-view descriptors stay with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(err[1]);
  if (rc != 0) {
    close(err[0]);
    out.error = std::string(std::strerror(rc));
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kStderrLimit - out.stderr_text.size();
    out.stderr_text.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.error = std::strerror(errno);
      return out;
    }
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

Origin DetectOrigin(const std::string& executable) {
  if (executable.empty()) return Origin::Unpackaged;
  RunOutcome deb = RunAndWait({"dpkg-query", "-S", executable});
  if (deb.error.empty() && deb.status == 0) return Origin::Deb;
  RunOutcome rpm = RunAndWait({"rpm", "-qf", executable});
  if (rpm.error.empty() && rpm.status == 0) return Origin::Rpm;
  return Origin::Unpackaged;
}

std::vector<std::string> InstallCommand(Origin origin, const std::string& package_file) {
  // The package tools by absolute path: the caller's PATH does not choose what runs as root.
  switch (origin) {
    case Origin::Deb:
      return {"pkexec", "/usr/bin/dpkg", "-i", package_file};
    case Origin::Rpm:
      return {"pkexec", "/usr/bin/rpm", "-U", package_file};
    case Origin::Unpackaged:
      break;
  }
  return {};
}

}  // namespace brisel::updater
