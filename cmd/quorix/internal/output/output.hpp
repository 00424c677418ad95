// The agent's terminal output: one function per kind of line, the JSON printer, and the
// process-wide JSON mode that silences every decorative line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.hpp"
#include "pkg/text/text.hpp"

namespace quorix::output {

// Turns JSON mode on; called once before any command handler or thread runs.
void SetJSON();
bool IsJSON();

// Where lines go (standard output and error unless a test redirects them).
void SetStreams(int outFd, int errFd);

namespace detail {
enum class Kind { Error, Success, Warning, Info, Header, Dimmed, Plain };
void line(Kind kind, const std::string& text);
// Tests only: JSON mode is otherwise never switched back off.
void setJSONForTest(bool on);
}  // namespace detail

#define QUORIX_OUTPUT_LINE(Name)                                            \
  template <typename... Args>                                               \
  void Name(std::string_view format, const Args&... args) {                 \
    detail::line(detail::Kind::Name, brisel::text::Sprintf(format, args...)); \
  }
QUORIX_OUTPUT_LINE(Error)
QUORIX_OUTPUT_LINE(Success)
QUORIX_OUTPUT_LINE(Warning)
QUORIX_OUTPUT_LINE(Info)
QUORIX_OUTPUT_LINE(Header)
QUORIX_OUTPUT_LINE(Dimmed)
QUORIX_OUTPUT_LINE(Plain)
#undef QUORIX_OUTPUT_LINE

// Two grey-keyed columns; rows with fewer than two texts only widen the key column.
void Table(const std::vector<std::vector<std::string>>& rows);

void Banner(std::string_view version);

// The value as JSON indented by two blanks, then a line feed, on standard output (also in JSON mode).
void JSON(const brisel::json::Value& value);

// Writes text to standard output or error as one write, outside the line helpers' rules.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

}  // namespace quorix::output
