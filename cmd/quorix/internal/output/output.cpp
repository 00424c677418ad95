/*
 * Formats the agent's terminal lines and writes them to two redirectable descriptors. The line
 * helpers in the header format their text and pass it to detail::line, which picks colour, symbol
 * and stream; Table, Banner and JSON build their own text. All of it ends in writeAll. The JSON
 * flag and descriptors are process-wide atomics, read anew on each call.
 */
#include "cmd/quorix/internal/output/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorix::output {
namespace {

std::atomic<bool> jsonMode{false};
std::atomic<int> outFd{STDOUT_FILENO};
std::atomic<int> errFd{STDERR_FILENO};

constexpr std::string_view kReset = "\x1b[0m";

void writeAll(int fd, std::string_view s) {
  // One write call carries the whole line; a short write is finished, failures are dropped.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    // A signal interrupted the write before any byte went out, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string colored(std::string_view code, std::string_view body) {
  std::string s;
  // The extra 16 bytes cover the escapes: with the longest code used here, "1;31", they take 12
  // including the line feed.
  s.reserve(body.size() + 16);
  s += "\x1b[";
  s += code;
  s += 'm';
  s += body;
  s += kReset;
  s += '\n';
  return s;
}

}  // namespace

void SetJSON() { jsonMode.store(true); }
bool IsJSON() { return jsonMode.load(); }

void SetStreams(int out, int err) {
  outFd.store(out);
  errFd.store(err);
}

void WriteOut(std::string_view text) { writeAll(outFd.load(), text); }
void WriteErr(std::string_view text) { writeAll(errFd.load(), text); }

namespace detail {

void setJSONForTest(bool on) { jsonMode.store(on); }

void line(Kind kind, const std::string& text) {
  if (kind == Kind::Error) {
    // An error may quote the platform's reply or a file: nothing in it may drive the terminal.
    // (Other lines carry colours of their own; commands clean remote values before they print them.)
    const std::string clean = brisel::text::StripTerminalControl(text);
    // Errors are still shown in JSON mode, but without colour and on the error stream, so standard
    // output holds only JSON.
    if (IsJSON()) WriteErr("✗ " + clean + "\n");
    else WriteErr(colored("1;31", "✗ " + clean));
    return;
  }
  if (IsJSON()) return;
  switch (kind) {
    case Kind::Success: WriteOut(colored("1;32", "✓ " + text)); break;
    case Kind::Warning: WriteOut(colored("1;33", "⚠ " + text)); break;
    case Kind::Info: WriteOut(colored("1;34", "● " + text)); break;
    case Kind::Header: WriteOut("\n\x1b[1m" + text + std::string(kReset) + "\n\n"); break;
    case Kind::Dimmed: WriteOut(colored("90", text)); break;
    case Kind::Plain: WriteOut(text + "\n"); break;
    case Kind::Error: break;
  }
}

}  // namespace detail

void Table(const std::vector<std::vector<std::string>>& rows) {
  if (IsJSON()) return;
  // Counted in bytes over all non-empty rows, so the subtraction below can't wrap. Keys "abc" and
  // "abcdefgh" give 8, and the first is padded with 5 blanks.
  std::size_t width = 0;
  for (const auto& row : rows) {
    if (!row.empty() && row[0].size() > width) width = row[0].size();
  }
  std::string out;
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    out += "  \x1b[90m";
    out += row[0];
    out.append(width - row[0].size(), ' ');
    out += kReset;
    out += "  ";
    out += row[1];
    out += '\n';
  }
  WriteOut(out);
}

void Banner(std::string_view version) {
  if (IsJSON()) return;
  std::string s = "\x1b[1mquorix";
  s += kReset;
  s += " \x1b[90m";
  s += version;
  s += kReset;
  s += " — MCP Gateway CLI\n";
  WriteOut(s);
}

void JSON(const brisel::json::Value& value) {
  std::string message;
  // Encoding finishes before anything is written, so a failure leaves standard output empty and
  // goes out as an error line.
  auto encoded = brisel::json::TryEncode(value, brisel::json::Style::Indent, &message);
  if (!encoded) {
    Error("failed to marshal JSON: %s", message);
    return;
  }
  *encoded += '\n';
  WriteOut(*encoded);
}

}  // namespace quorix::output
