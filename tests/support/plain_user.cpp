/*
 * Keeps a background process alive as the holder of a private mount namespace, and builds command
 * lines that enter it as an ordinary user. The constructor goes in order through root check, user,
 * folder and holder process, and returns at the first failure with holder_ still -1. Command and
 * MountInfo reach the namespace through the holder's pid, so they need ready() to be true.
 */
#include "tests/support/plain_user.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.hpp"

namespace brisel::testsupport {

namespace {

// The user, made when missing. Another test may be making it at the same moment: useradd then fails,
// and the user is there a moment later.
bool FindOrMakeUser(const std::string& name, uid_t* uid, gid_t* gid, std::string* error) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Looked up first on every pass, so the ids also come from here after a useradd that has just
    // succeeded.
    if (const passwd* pw = ::getpwnam(name.c_str())) {
      *uid = pw->pw_uid;
      *gid = pw->pw_gid;
      return true;
    }
    auto r = Run({"useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
    if (r.status != 0) {
      *error = "useradd: " + r.err;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

}  // namespace

PlainUserSession::PlainUserSession(const std::string& name) {
  if (::geteuid() != 0) {
    error_ = "a session of another user needs root";
    return;
  }
  if (!FindOrMakeUser(name, &uid_, &gid_, &error_)) return;
  // The node lies on a tmpfs of the namespace's own: the folder's filesystem may forbid devices.
  device_dir_ = std::make_unique<TempDir>("brisel-plain-dev");
  // sh takes the argument after the script as $0, here the folder's path. With set -e a failed
  // step ends the shell before "ready", and exec lets sleep keep the pid that the destructor
  // kills.
  const std::string script =
      "set -e; mount -t tmpfs -o mode=755 brisel-plain-dev \"$0\"; mknod \"$0/fuse\" c 10 229; "
      "chmod 666 \"$0/fuse\"; mount --bind \"$0/fuse\" /dev/fuse; echo ready; exec sleep 2147483647";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(),
             device_dir_->path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  pollfd p{out[0], POLLIN, 0};
  // Ends at a newline, at end of file when the child died early, or after ten seconds of silence.
  while (said.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (pid < 0 || said != "ready\n") {
    error_ = "the namespace was not made: " + said;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return;
  }
  holder_ = pid;
}

// The holder is reaped before the members go, so device_dir_ is removed after the process has
// ended.
PlainUserSession::~PlainUserSession() {
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

std::vector<std::string> PlainUserSession::Command(const std::vector<std::string>& argv) const {
  // nsenter comes first because entering a mount namespace needs the root rights that setpriv then
  // gives up.
  std::vector<std::string> cmd = {"/usr/bin/nsenter", "--target", std::to_string(holder_), "--mount", "--",
                                  "/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

std::string PlainUserSession::MountInfo() const {
  std::ifstream in("/proc/" + std::to_string(holder_) + "/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brisel::testsupport
