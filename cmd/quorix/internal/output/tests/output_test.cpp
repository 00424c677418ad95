/*
 * Checks the exact bytes that each output function sends to standard output and error, with JSON
 * mode off and on. capture() points the process-wide streams at pipes, runs one function and puts
 * the settings back. Because those settings are shared, captures must not overlap.
 */
#include "cmd/quorix/internal/output/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace quorix::output {
namespace {

struct Captured {
  std::string out, err;
};

// Stops at end of file or at the first read error, including the one a non-blocking pipe gives
// when it is empty.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// The pipes are read only after fn returns, so its output has to fit in their buffers. They are
// non-blocking so that an overfull pipe cuts the output short, and the comparison fails, instead
// of hanging the test.
Captured capture(bool json, const std::function<void()>& fn) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_NONBLOCK), 0);
  EXPECT_EQ(::pipe2(err, O_NONBLOCK), 0);
  SetStreams(out[1], err[1]);
  detail::setJSONForTest(json);
  fn();
  detail::setJSONForTest(false);
  SetStreams(STDOUT_FILENO, STDERR_FILENO);
  ::close(out[1]);
  ::close(err[1]);
  Captured c{drain(out[0]), drain(err[0])};
  ::close(out[0]);
  ::close(err[0]);
  return c;
}

TEST(Output, LinesInAndOutOfJSONMode) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    // Expected output per mode; an empty `json` means that the call must print nothing at all in
    // JSON mode.
    Captured text, json;
  };
  const Case cases[] = {
      {"error", [] { Error("bad %s", "thing"); }, {"", "\x1b[1;31m✗ bad thing\x1b[0m\n"}, {"", "✗ bad thing\n"}},
      {"success", [] { Success("Updated %s = %s", "proxy-port", "80"); }, {"\x1b[1;32m✓ Updated proxy-port = 80\x1b[0m\n", ""}, {}},
      {"warning", [] { Warning("careful"); }, {"\x1b[1;33m⚠ careful\x1b[0m\n", ""}, {}},
      {"info", [] { Info("n=%d", 3); }, {"\x1b[1;34m● n=3\x1b[0m\n", ""}, {}},
      {"header", [] { Header("Title"); }, {"\n\x1b[1mTitle\x1b[0m\n\n", ""}, {}},
      {"dimmed", [] { Dimmed("grey"); }, {"\x1b[90mgrey\x1b[0m\n", ""}, {}},
      {"plain", [] { Plain("proxy_port: %d", 7777); }, {"proxy_port: 7777\n", ""}, {}},
      {"plain empty", [] { Plain(""); }, {"\n", ""}, {}},
      {"remote text cannot drive the terminal", [] { Error("bad \x1b[2Jname\r"); }, {"", "\x1b[1;31m✗ bad [2Jname\x1b[0m\n"},
       {"", "✗ bad [2Jname\n"}},
      {"banner", [] { Banner("dev"); }, {"\x1b[1mquorix\x1b[0m \x1b[90mdev\x1b[0m — MCP Gateway CLI\n", ""}, {}},
      {"table",
       [] { Table({{"abc", "1"}, {"abcdefgh", "2"}}); },
       {"  \x1b[90mabc     \x1b[0m  1\n  \x1b[90mabcdefgh\x1b[0m  2\n", ""},
       {}},
      {"table row with one text widens but is not printed",
       [] { Table({{"ab", "1"}, {"abcdef"}, {}, {"a", "2", "ignored"}}); },
       {"  \x1b[90mab    \x1b[0m  1\n  \x1b[90ma     \x1b[0m  2\n", ""},
       {}},
  };
  // Every case runs twice, and both streams are compared each time, so a line sent to the wrong
  // one is caught too.
  for (const auto& c : cases) {
    auto text = capture(false, c.fn);
    EXPECT_EQ(text.out, c.text.out) << c.name;
    EXPECT_EQ(text.err, c.text.err) << c.name;
    auto json = capture(true, c.fn);
    EXPECT_EQ(json.out, c.json.out) << c.name << " (json mode)";
    EXPECT_EQ(json.err, c.json.err) << c.name << " (json mode)";
  }
}

TEST(Output, JSONIsWrittenInBothModes) {
  auto obj = brisel::json::Object::Record();
  obj.Set("b", brisel::json::Value(1));
  obj.Set("a", brisel::json::Value("<x>"));
  brisel::json::Value v(std::move(obj));
  const std::string want = "{\n  \"b\": 1,\n  \"a\": \"\\u003cx\\u003e\"\n}\n";
  EXPECT_EQ(capture(false, [&] { JSON(v); }).out, want);
  EXPECT_EQ(capture(true, [&] { JSON(v); }).out, want);
}

TEST(Output, JSONThatCannotBeEncoded) {
  // JSON has no notation for NaN, which makes it a simple value to force the encoder's failure.
  brisel::json::Value nan(std::numeric_limits<double>::quiet_NaN());
  auto c = capture(true, [&] { JSON(nan); });
  EXPECT_EQ(c.out, "");
  // Only the prefix is compared, as the rest is the encoder's own wording.
  EXPECT_EQ(c.err.rfind("✗ failed to marshal JSON: ", 0), 0u) << c.err;
}

}  // namespace
}  // namespace quorix::output
