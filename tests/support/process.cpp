/*
 * Starts a program with its three standard streams on pipes, feeds and drains them in one poll
 * loop under a deadline, then reaps it and turns its wait status into one number. Run builds the
 * child's variables with Environment, and Shell is Run with /bin/sh in front.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace brisel::testsupport {

std::vector<std::string> Environment(const std::map<std::string, std::optional<std::string>>& vars) {
  // A map keeps one entry per name, so an override replaces the inherited value instead of
  // standing beside it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Split at the first "=", so "A=b=c" gives the name A and the value "b=c"; an entry without
    // one is dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : vars) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // envp and args hold pointers into these strings, which must stay alive and unchanged until the
  // spawn.
  std::vector<std::string> envStrings = Environment(opts.env);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec while the original ends close at exec, so the child
  // holds no stray end that would keep a pipe open.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  // posix_spawnp returns the error number itself, and status keeps its -1.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    r.err = std::string("spawn: ") + std::strerror(rc);
    return r;
  }
  // Feed standard input, then read both streams until they close.
  std::string_view input = opts.input;
  ::signal(SIGPIPE, SIG_IGN);
  int inFd = in[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Runs until both outputs reach end of file and the input is closed, so a background process
  // that inherited an output keeps it going up to the deadline.
  while (outOpen || errOpen || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // Recomputed on each pass, so a program that writes a little at a time can't extend its
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      // A hangup without data also counts as an event: the read below then returns 0 and marks
      // that stream closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = ::write(inFd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        // A failed write, as when the program no longer reads, drops the rest of the input without
        // failing the run.
        if (w <= 0 || input.empty()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out[0]) outOpen = false;
        else errOpen = false;
        continue;
      }
      (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 stays 3, while a program killed at the deadline gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult Shell(const std::string& script, const RunOptions& opts) { return Run({"/bin/sh", "-c", script}, opts); }

}  // namespace brisel::testsupport
