/*
 * Checks the exact text of log lines under a fixed clock, first through Line alone, then through
 * Log into a pipe.
 */
#include "pkg/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brisel::log {
namespace {

// 1791438617 is 05:50:17 UTC; the 3600-second offset makes it 06:50:17+01:00, and the 500 leaves
// no trace in the expected text.
timefmt::Time fixed() { return timefmt::Unix(1791438617, 500).In(3600); }

TEST(Logger, LineLayout) {
  Logger l(2, Level::Debug, fixed);
  EXPECT_EQ(l.Line(Level::Info, "quorix proxy listening", {Str("addr", "127.0.0.1:7777"), Str("gateway", "https://g")}),
            R"({"level":"info","addr":"127.0.0.1:7777","gateway":"https://g","time":"2026-10-08T06:50:17+01:00","message":"quorix proxy listening"})");
  EXPECT_EQ(l.Line(Level::Warn, "upstream request failed", {Err(errors::Plain("dial <x>"))}),
            R"({"level":"warn","error":"dial \u003cx\u003e","time":"2026-10-08T06:50:17+01:00","message":"upstream request failed"})");
  // Durations are whole milliseconds, however fine the clock that measured them.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // 2600000 ns is 2.6 ms and must give 3, where truncation would give 2; 296995157345 ns rounds
  // down to 296995.
  const Case waits[] = {{std::chrono::milliseconds(1500), "1500"},
                        {std::chrono::nanoseconds(296995157345), "296995"},
                        {std::chrono::nanoseconds(2600000), "3"},
                        {std::chrono::nanoseconds(0), "0"}};
  for (const auto& c : waits) {
    EXPECT_EQ(l.Line(Level::Debug, "m", {Millis("wait", c.d)}),
              std::string(R"({"level":"debug","wait":)") + c.want + R"(,"time":"2026-10-08T06:50:17+01:00","message":"m"})");
  }
}

TEST(Logger, OneWritePerLineAndLevelFilter) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Logger l(p[1], Level::Info, fixed);
  // Below the Info minimum; if written, it would come first in the pipe and break the comparison.
  l.Debug("hidden");
  l.Error("shown", {Int("n", 2)});
  ::close(p[1]);
  char buf[512];
  // With the write end closed, an empty pipe returns 0 here instead of blocking.
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "{\"level\":\"error\",\"n\":2,\"time\":\"2026-10-08T06:50:17+01:00\",\"message\":\"shown\"}\n");
}

}  // namespace
}  // namespace brisel::log
