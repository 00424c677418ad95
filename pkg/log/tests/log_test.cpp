#include "pkg/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brisel::log {
namespace {

timefmt::Time fixed() { return timefmt::Unix(1791438617, 500).In(3600); }

TEST(Logger, LineLayout) {
  Logger l(2, Level::Debug, fixed);
  EXPECT_EQ(l.Line(Level::Info, "quorix proxy listening", {Str("addr", "127.0.0.1:7777"), Str("gateway", "https://g")}),
            R"({"level":"info","addr":"127.0.0.1:7777","gateway":"https://g","time":"2026-10-08T06:50:17+01:00","message":"quorix proxy listening"})");
  EXPECT_EQ(l.Line(Level::Warn, "upstream request failed", {Err(errors::Plain("dial <x>"))}),
            R"({"level":"warn","error":"dial \u003cx\u003e","time":"2026-10-08T06:50:17+01:00","message":"upstream request failed"})");
  EXPECT_EQ(l.Line(Level::Debug, "m", {Millis("wait", std::chrono::milliseconds(1500))}),
            R"({"level":"debug","wait":1500,"time":"2026-10-08T06:50:17+01:00","message":"m"})");
}

TEST(Logger, OneWritePerLineAndLevelFilter) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Logger l(p[1], Level::Info, fixed);
  l.Debug("hidden");
  l.Error("shown", {Int("n", 2)});
  ::close(p[1]);
  char buf[512];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "{\"level\":\"error\",\"n\":2,\"time\":\"2026-10-08T06:50:17+01:00\",\"message\":\"shown\"}\n");
}

}  // namespace
}  // namespace brisel::log
