#include "apps/desktop/shell/image_helpers.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "apps/desktop/shell/spawn.hpp"

namespace brisel::shell {

namespace {

// The image's copy of WebKit names this descriptor as its helpers' folder (make_appimage.sh puts
// the path /proc/self/fd/9 in it in place of the one it was built with).
constexpr int kHelpersDescriptor = 9;

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

void UseImageWebKitHelpers() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&webkit_get_major_version), &info) == 0 || info.dli_fname == nullptr) return;
  const std::string webkit = RealPath(info.dli_fname);
  const std::string exe = StartupExecutable();
  if (webkit.empty() || exe.empty()) return;
  // <folder>/usr/bin/<program> with <folder>/usr/lib/libwebkit2gtk-4.1.so.0 the library in use.
  const std::string usr = Parent(Parent(exe));
  if (RealPath(usr + "/lib/libwebkit2gtk-4.1.so.0") != webkit) return;
  const std::string helpers = usr + "/lib/webkit2gtk-4.1";
  // Opened here, whatever a parent left at that number: a descriptor inherited by chance (or on
  // something else) would start other helpers, or none.
  int fd = ::open(helpers.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "[webkit] cannot open the image's helpers in %s\n", helpers.c_str());
    return;
  }
  if (fd != kHelpersDescriptor) {
    // dup2 leaves the copy open across exec, which the helpers' start needs.
    if (::dup2(fd, kHelpersDescriptor) < 0) std::fprintf(stderr, "[webkit] cannot place the image's helpers\n");
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
  // The web process loads the bundle of the same WebKit, from the image too.
  SetImageVariable("WEBKIT_INJECTED_BUNDLE_PATH", helpers + "/injected-bundle");
}

}  // namespace brisel::shell
