#pragma once
// What the tests that run the real desktop program under a virtual display share: waiting on a
// condition, starting the program in a home of its own, and finding its window on the X server
// (the stand-ins for desktop services on the session bus come from bus_service.hpp).
// Include it after everything else: Xlib's macros (None, Bool, Status) clash with other headers.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_service.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace desktop_test {

// Whether done() came true within seconds, asking every 50 ms.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The program started with HOME and its data and cache folders under home, home/bin first on
// PATH, the rest of our environment (other XDG_ settings left out) plus extra_env, and its
// standard error in home/stderr.<name>. Ends it with stop_signal when dropped.
class Program {
 public:
  Program(const std::string& program, const std::filesystem::path& home, const std::string& name,
          const std::vector<std::string>& extra_env = {}, int stop_signal = SIGTERM)
      : stop_signal_(stop_signal) {
    std::vector<std::string> env;
    // The first of two equal names wins in getenv: what extra_env sets replaces the inherited one.
    auto overridden = [&](const std::string& kv) {
      for (const std::string& extra : extra_env) {
        if (kv.compare(0, kv.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("PATH=", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0 || overridden(kv)) continue;
      env.push_back(kv);
    }
    env.push_back("PATH=" + (home / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("BRISEL_DESKTOP_TIMING=1");
    for (const std::string& kv : extra_env) env.push_back(kv);
    std::vector<char*> envp;
    for (std::string& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    stderr_path_ = (home / ("stderr." + name)).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() { Stop(stop_signal_); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The exit status once the process has ended within seconds, else -1.
  int WaitExit(double seconds) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Sends sig and waits for the end.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Stderr() const { return ReadFile(stderr_path_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_signal_;
  std::string stderr_path_;
};

class XDisplay {
 public:
  XDisplay() : dpy_(XOpenDisplay(nullptr)) {
    // A window its program has just destroyed answers with an error, which must not end the test.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The top-level window whose title is exactly title, or 0.
  Window FindWindow(const std::string& title) {
    Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy_, root, &root, &parent, &children, &n) == 0) return 0;
    // Without a window manager GTK sets only WM_NAME, in whichever text encoding; the title here is
    // ASCII. GTK's small client-leader window carries the same name: the largest window wins.
    int best = 0;
    for (unsigned i = 0; i < n; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, children[i], XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
          data != nullptr) {
        if (format == 8 && title == std::string(reinterpret_cast<char*>(data), count)) {
          auto [width, height] = Size(children[i]);
          if (width * height > best) {
            best = width * height;
            found = children[i];
          }
        }
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Whether the window of that title is there and mapped.
  bool Mapped(const std::string& title) {
    Window w = FindWindow(title);
    return w != 0 && MapState(w) == IsViewable;
  }

  // IsViewable, IsUnmapped, or -1 for a window that is gone.
  int MapState(Window w) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(dpy_, w, &attrs) == 0) return -1;
    return attrs.map_state;
  }

  std::pair<int, int> Size(Window w) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, w, &attrs);
    return {attrs.width, attrs.height};
  }

  // What a window manager sends when the user clicks the close button.
  void RequestClose(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  std::set<unsigned long> Colours(Window w) {
    std::set<unsigned long> colours;
    for (const auto& [colour, count] : ColourCounts(w)) colours.insert(colour);
    return colours;
  }

  // How many pixels of each colour, sampling every second pixel of every second row.
  std::map<unsigned long, size_t> ColourCounts(Window w) {
    std::map<unsigned long, size_t> counts;
    auto [width, height] = Size(w);
    XImage* image = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                              ZPixmap);
    if (image == nullptr) return counts;
    for (int y = 0; y < height; y += 2) {
      for (int x = 0; x < width; x += 2) ++counts[XGetPixel(image, x, y)];
    }
    XDestroyImage(image);
    return counts;
  }

 private:
  ::Display* dpy_;
};

}  // namespace desktop_test
