/*
 * Builds each event as a compact JSON line and writes it to the logger's descriptor, with one
 * shared logger behind Default and SetDefault.
 */
#include "pkg/log/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace brisel::log {
namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

Logger& defaultLogger() {
  // Built on first use, so code running during static initialisation can already log.
  static Logger logger;
  return logger;
}

}  // namespace

std::string Logger::Line(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  auto obj = json::Object::Record();
  obj.Set("level", json::Value(levelName(level)));
  for (const auto& f : fields) obj.Set(f.key, f.value);
  obj.Set("time", json::Value(timefmt::FormatRFC3339(clock_())));
  obj.Set("message", json::Value(std::string(message)));
  auto line = json::TryEncode(json::Value(std::move(obj)), json::Style::Compact);
  // Written out by hand, so a failed encoding still leaves a valid JSON line, though the event's
  // own fields and message are lost.
  return line ? *line : std::string("{\"level\":\"error\",\"message\":\"unencodable log line\"}");
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (level < min_) return;
  std::string s = Line(level, message, fields);
  s += '\n';
  // A short write leaves its unsent tail in `rest` for the next pass.
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the remainder silently, as Log returns nothing.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

const Logger& Default() { return defaultLogger(); }

void SetDefault(Logger logger) { defaultLogger() = std::move(logger); }

}  // namespace brisel::log
