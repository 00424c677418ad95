/*
 * Registers the `settings` command group, whose `get` prints the stored settings and whose `set`
 * changes one field. `set` loads, checks, changes and saves inside one lock, so a rejected key or
 * value returns before the save and leaves the stored settings as they were. Mistakes in the
 * arguments come back as usage errors, while load and save failures are wrapped with the step that
 * failed.
 */
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
using errors::error;

namespace {

// Reads a decimal integer from the start of the text as scanf's %d does: blanks, one sign, digits;
// whatever follows is ignored.
errors::Result<std::int64_t> scanInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  // Empty text and text of blanks alone both end here.
  if (i == s.size()) return errors::Plain("unexpected EOF");
  if (s[i] == '\n') return errors::Plain("unexpected newline");
  std::size_t start = i;
  // A sign with no digit after it leaves `i` equal to `digits`, so "-" or "+x" fails below as
  // "expected integer".
  if (s[i] == '+' || s[i] == '-') ++i;
  std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return errors::Plain("expected integer");
  // The copy gives strtoll the terminated string it needs, which a string_view does not promise.
  // For " 80x" the token is "80": `start` is 1 and the scan stops at the "x".
  std::string tok(s.substr(start, i - start));
  // strtoll does not clear errno on success, so an ERANGE left by an earlier call would make a
  // good number look out of range.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(tok.c_str(), &end, 10);
  if (errno == ERANGE) return errors::Plain("strconv.ParseInt: parsing " + brisel::text::Quote(tok) + ": value out of range");
  return static_cast<std::int64_t>(v);
}

std::unique_ptr<cli::Command> newGetCmd() {
  auto c = std::make_unique<cli::Command>();
  c->use = "get";
  c->short_desc = "Print current settings";
  c->run = [](cli::Command&, const cli::Args&) -> error {
    auto s = settings::Load();
    if (!s) return errors::Wrap(s.err(), "load settings");
    if (output::IsJSON()) {
      std::string message;
      auto encoded = brisel::json::TryEncode(settings::ToJSON(*s), brisel::json::Style::Indent, &message);
      if (!encoded) return errors::Wrap(errors::Plain(message), "marshal");
      output::WriteOut(*encoded + "\n");
      return nullptr;
    }
    output::Plain("proxy_port: %d", s->ProxyPort);
    return nullptr;
  };
  return c;
}

std::unique_ptr<cli::Command> newSetCmd() {
  auto c = std::make_unique<cli::Command>();
  c->use = "set <key> <value>";
  c->short_desc = "Update a settings field";
  c->long_desc =
      "Update a single settings field. Currently supported keys:\n"
      "\n"
      "  proxy-port    Port the quorix serve sidecar binds (default 7777)\n"
      "\n"
      "Examples:\n"
      "  quorix settings set proxy-port 8765";
  c->args = cli::ExactArgs(2);
  c->valid_args_function = [](cli::Command&, const cli::Args& args, std::string_view) {
    // Completion offers the key while no argument has been given, and nothing for the value that
    // follows it.
    return args.empty() ? std::vector<std::string>{"proxy-port"} : std::vector<std::string>{};
  };
  c->run = [](cli::Command&, const cli::Args& args) -> error {
    const std::string& key = args[0];
    const std::string& value = args[1];
    // Read, change and write under the lock, so a client recorded or a device id made by another
    // process at the same moment is not written over.
    error err = settings::WithLock([&]() -> error {
      auto s = settings::Load();
      if (!s) return errors::Wrap(s.err(), "load settings");
      if (key != "proxy-port") return cli::UsageError(errors::New("unknown key: " + key));
      auto port = scanInt(value);
      if (!port) return cli::UsageError(errors::Wrap(port.err(), "proxy-port must be an integer"));
      // Compared as a 64-bit number, before any narrowing: 0, -1 and 65536 are refused, 1 and
      // 65535 pass.
      if (*port < 1 || *port > 65535) {
        return cli::UsageError(errors::New(brisel::text::Sprintf("proxy-port must be in [1, 65535], got %d", *port)));
      }
      // Only this field changes; the rest of the record is written back as it was loaded under the
      // same lock.
      s->ProxyPort = *port;
      if (auto save_err = settings::Save(*s)) return errors::Wrap(save_err, "save settings");
      return nullptr;
    });
    if (err) return err;
    output::Success("Updated %s = %s", key, value);
    return nullptr;
  };
  return c;
}

}  // namespace

void registerSettings(cli::Command& root) {
  auto group = std::make_unique<cli::Command>();
  group->use = "settings";
  group->short_desc = "Read or modify quorix settings (~/.quorix/settings.yaml)";
  group->AddCommand(newGetCmd());
  group->AddCommand(newSetCmd());
  root.AddCommand(std::move(group));
}

}  // namespace quorix::cmd
