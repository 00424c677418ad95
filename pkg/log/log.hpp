// Structured logging for the agent's long-running parts: one JSON object per line on standard
// error with "level", the event's fields, "time" and "message", written in one write.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/encoding/json.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"

namespace brisel::log {

enum class Level { Debug, Info, Warn, Error };

struct Field {
  std::string key;
  json::Value value;
};

inline Field Str(std::string key, std::string_view v) { return {std::move(key), json::Value(std::string(v))}; }
inline Field Int(std::string key, std::int64_t v) { return {std::move(key), json::Value(v)}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), json::Value(v)}; }
inline Field Err(const errors::error& e) { return {"error", json::Value(errors::Text(e))}; }
inline Field Time(std::string key, const timefmt::Time& t) { return {std::move(key), json::Value(timefmt::FormatRFC3339Nano(t))}; }
// A duration in whole milliseconds, rounded to the nearest.
inline Field Millis(std::string key, std::chrono::nanoseconds d) {
  return {std::move(key), json::Value(static_cast<std::int64_t>(std::chrono::round<std::chrono::milliseconds>(d).count()))};
}

class Logger {
 public:
  explicit Logger(int fd = 2, Level min = Level::Debug, std::function<timefmt::Time()> clock = timefmt::Now)
      : fd_(fd), min_(min), clock_(std::move(clock)) {}

  void Log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::Debug, m, f); }
  void Info(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::Info, m, f); }
  void Warn(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::Warn, m, f); }
  void Error(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::Error, m, f); }

  // The line that Log would write, without its line feed.
  std::string Line(Level level, std::string_view message, std::initializer_list<Field> fields) const;

 private:
  int fd_;
  Level min_;
  std::function<timefmt::Time()> clock_;
};

// The process-wide logger (standard error, every level). SetDefault is for start-up and tests,
// before other threads log.
const Logger& Default();
void SetDefault(Logger logger);

inline void Debug(std::string_view m, std::initializer_list<Field> f = {}) { Default().Debug(m, f); }
inline void Info(std::string_view m, std::initializer_list<Field> f = {}) { Default().Info(m, f); }
inline void Warn(std::string_view m, std::initializer_list<Field> f = {}) { Default().Warn(m, f); }
inline void Error(std::string_view m, std::initializer_list<Field> f = {}) { Default().Error(m, f); }

}  // namespace brisel::log
