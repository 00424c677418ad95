/*
 * Pins the exact output of the formatting, quoting, escaping, padding and UTF-8 helpers with
 * tables and single checks. Many inputs are malformed on purpose, such as cut-off sequences, verbs
 * that do not fit their argument and missing arguments, because these must give a fixed text and
 * not fail.
 */
#include "pkg/text/text.hpp"

#include <gtest/gtest.h>

namespace brisel::text {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("proxy_port: %d", 7777), "proxy_port: 7777"},
      {Sprintf("Updated %s = %s", "proxy-port", "8080abc"), "Updated proxy-port = 8080abc"},
      {Sprintf("%v|%v|%v", std::int64_t{-3}, true, 2.5), "-3|true|2.5"},
      {Sprintf("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {Sprintf("[%-6s]", "ab"), "[ab    ]"},
      {Sprintf("[%6s]", "ab"), "[    ab]"},
      {Sprintf("[%-5s]", "héé"), "[héé  ]"},  // width counts code points
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%.1f%%", 75.0), "75.0%"},
      {Sprintf("%x %X", 255u, 255u), "ff FF"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("done", 1), "done%!(EXTRA int=1)"},
      {Sprintf("%v %v %v", 1e6, 123456.0, 1e-5), "1e+06 123456 1e-05"},
      {Sprintf("%.2s", "héllo"), "hé"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, EscapesAndKeepsPrintable) {
  EXPECT_EQ(Quote("tab\there"), R"("tab\there")");
  EXPECT_EQ(Quote("\x01"), R"("\x01")");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\xff")");
  // Printable text beyond ASCII stays as it is; U+0085 and U+2028 below are valid but not
  // printable, so they are escaped by code point.
  EXPECT_EQ(Quote("naïve ✓"), "\"naïve ✓\"");
  EXPECT_EQ(Quote("\xc2\x85"), R"("\u0085")");
  EXPECT_EQ(Quote("\u2028"), R"("\u2028")");
}

TEST(Escape, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("../x y/z"), "..%2Fx%20y%2Fz");
  EXPECT_EQ(PathEscape("dev-1"), "dev-1");
}

TEST(Width, PadAndCut) {
  EXPECT_EQ(RuneCount("日本語"), 3u);
  // An invalid byte counts as one.
  EXPECT_EQ(RuneCount("a\xff"), 2u);
  // Two code points in six bytes, so two spaces are added.
  EXPECT_EQ(PadRight("日本", 4), "日本  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(PadLeft("7", 3), "  7");
  EXPECT_EQ(CutBytes("abcdefgh", 8), "abcdefgh");
  // Nine bytes exceed the limit of 8: five are kept and the three dots fill it up.
  EXPECT_EQ(CutBytes("abcdefghi", 8), "abcde...");
}

TEST(Text, Utf8AndControl) {
  EXPECT_TRUE(ValidUTF8("héllo ✓"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
  // Only the ESC byte goes; "[31m" is plain text and stays.
  EXPECT_EQ(StripControl("ev\x1b[31mil\r\n\xc2\x9bx"), "ev[31milx");
  EXPECT_EQ(StripTerminalControl("a\x1b]0;title\x07\r\nb\tc\xc2\x9b"), "a]0;title\nb\tc");
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
}

}  // namespace
}  // namespace brisel::text
