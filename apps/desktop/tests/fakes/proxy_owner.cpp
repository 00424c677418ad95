// Stands in for a copy of the desktop program that is killed while its proxy runs: it starts the
// proxy child with the program's own supervisor and then waits to be killed.
//   proxy_owner <agent>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "apps/desktop/backend/proxy.hpp"
#include "apps/desktop/tests/fakes/fakes.hpp"

int main(int argc, char** argv) {
  using namespace brisel::desktop;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <agent>\n", argv[0]);
    return 2;
  }
  Services services;
  services.runner = real_process_runner();
  services.spawner = real_child_spawner();
  services.clock = real_clock();
  services.agent = std::make_shared<fakes::FakeLocator>(argv[1]);
  ProxySupervisor proxy(services);
  ProxySlot slot;
  if (std::optional<std::string> error = proxy.Start(slot)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  for (;;) pause();
}
