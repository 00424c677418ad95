#include "apps/desktop/shell/updater/install.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apps/desktop/shell/spawn.hpp"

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
  pid_t pid = 0;
  int rc = shell::StartProcess(argv, {shell::kNullStream, shell::kNullStream, err[1]}, &pid);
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
  if (shell::WaitForExit(pid, &status) < 0) {
    out.error = std::strerror(errno);
    return out;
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
