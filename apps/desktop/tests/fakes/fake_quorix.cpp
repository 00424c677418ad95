// A stand-in for the agent. Its answers are files in $FAKE_QUORIX_DIR named after the arguments
// joined by "_" ("whoami_--json"):
//   <key>.out / <key>.err   written to standard output / error as they are
//   <key>.code              the exit status (0 when absent); "signal" ends by SIGKILL
//   <key>.sleep             milliseconds to wait before answering
//   <key>.flood             N: N bytes on both streams, interleaved, before anything else
//   <key>.exec              a program run in the fake's place with the same arguments
//   <key>.probe             present: standard output reports the standard input's target and the
//                           open descriptors as JSON
//   <key>.trap              present: the run catches SIGTERM, SIGINT and SIGHUP, writes <key>.ready,
//                           and waits (at most <key>.sleep milliseconds when that is given) for one of
//                           them; it appends the signal's name ("TERM") as a line to <key>.signals and
//                           ends with status 0. A run ended by SIGKILL records nothing.
// Every run appends its key to $FAKE_QUORIX_DIR/calls. With no answer for a key the run fails
// with status 3. With $FAKE_QUORIX_EXEC set, the named program is run in its place instead.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool Read(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* exec = std::getenv("FAKE_QUORIX_EXEC"); exec != nullptr && *exec != '\0') {
    argv[0] = const_cast<char*>(exec);
    execv(exec, argv);
    std::perror("fake quorix: exec");
    return 127;
  }
  const char* dir_env = std::getenv("FAKE_QUORIX_DIR");
  std::string dir = dir_env != nullptr ? dir_env : ".";
  std::string key;
  for (int i = 1; i < argc; ++i) key += (i > 1 ? "_" : "") + std::string(argv[i]);
  if (key.empty()) key = "_";
  std::ofstream(dir + "/calls", std::ios::app) << key << "\n";
  std::string base = dir + "/" + key;

  std::string text;
  if (Read(base + ".exec", &text)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    argv[0] = text.data();
    execv(text.c_str(), argv);
    std::perror("fake quorix: exec");
    return 127;
  }
  if (Read(base + ".trap", &text)) {
    sigset_t caught;
    sigemptyset(&caught);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&caught, sig);
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    std::ofstream(base + ".ready") << getpid() << "\n";
    int sig = 0;
    if (Read(base + ".sleep", &text)) {
      long ms = std::atol(text.c_str());
      timespec limit{ms / 1000, (ms % 1000) * 1000000};
      while ((sig = sigtimedwait(&caught, nullptr, &limit)) < 0 && errno == EINTR) {
      }
    } else {
      while (sigwait(&caught, &sig) != 0) {
      }
    }
    if (sig > 0) {
      const char* name = sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "HUP";
      std::ofstream(base + ".signals", std::ios::app) << name << "\n";
    }
    return 0;
  }
  if (Read(base + ".sleep", &text)) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(text.c_str())));
  if (Read(base + ".flood", &text)) {
    long n = std::atol(text.c_str());
    std::string chunk(4096, 'o'), echunk(4096, 'e');
    for (long done = 0; done < n; done += 4096) {
      long len = std::min<long>(4096, n - done);
      WriteAll(1, chunk.substr(0, static_cast<std::size_t>(len)));
      WriteAll(2, echunk.substr(0, static_cast<std::size_t>(len)));
    }
  }
  if (Read(base + ".probe", &text)) {
    char target[4096] = {0};
    ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
    std::string fds;
    // Listed by number; the listing's own descriptor is left out.
    if (DIR* d = opendir("/proc/self/fd")) {
      int own = dirfd(d);
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == own) continue;
        fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
      }
      closedir(d);
    }
    WriteAll(1, "{\"stdin\":\"" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\",\"fds\":[" + fds +
                    "]}\n");
  }
  bool known = false;
  if (Read(base + ".out", &text)) {
    known = true;
    WriteAll(1, text);
  }
  if (Read(base + ".err", &text)) {
    known = true;
    WriteAll(2, text);
  }
  if (Read(base + ".code", &text)) {
    known = true;
    if (text.rfind("signal", 0) == 0) {
      raise(SIGKILL);
    }
    return std::atoi(text.c_str());
  }
  if (!known && !Read(base + ".flood", &text) && !Read(base + ".probe", &text) && !Read(base + ".sleep", &text)) {
    WriteAll(2, "fake quorix: no answer for " + key + "\n");
    return 3;
  }
  return 0;
}
