/*
 * Fills placeholders in an address by plain text substitution and names the platform picked at
 * compile time.
 */
#include "apps/desktop/shell/updater/endpoint.hpp"

#include <initializer_list>
#include <utility>

namespace brisel::updater {

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted value, so a value that itself contains the placeholder
  // is not expanded again. An empty `from` would match everywhere and never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string BuildTarget() { return "linux"; }

std::string BuildArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown processor architecture"
#endif
}

std::string FillEndpoint(const std::string& endpoint, const std::string& version, const std::string& target,
                         const std::string& arch) {
  std::string out = endpoint;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"current_version", version},
                                    {"target", target},
                                    {"arch", arch}}) {
    ReplaceAll(out, "{{" + name + "}}", value);
    // Both spellings of the hex digits are covered, but not a mix of them. The value goes in as it
    // is, without percent-encoding.
    ReplaceAll(out, "%7B%7B" + name + "%7D%7D", value);
    ReplaceAll(out, "%7b%7b" + name + "%7d%7d", value);
  }
  return out;
}

}  // namespace brisel::updater
