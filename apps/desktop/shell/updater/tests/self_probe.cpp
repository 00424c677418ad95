// Stands in for the program during a package upgrade: records its own file, has that file replaced
// the way a package tool does (unlinked, a new one written in its place), then prints the path it
// would restart from and what the kernel now says.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/shell/spawn.hpp"

int main() {
  const std::string self = brisel::shell::StartupExecutable();
  if (unlink(self.c_str()) != 0) return 2;
  std::ofstream(self) << "the new version";
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::printf("%s\n%s\n", brisel::shell::StartupExecutable().c_str(),
              n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)).c_str() : "");
  return 0;
}
