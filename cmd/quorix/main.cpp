#include "cmd/quorix/cmd/cmd.hpp"

int main(int argc, char** argv) {
  return quorix::cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
}
