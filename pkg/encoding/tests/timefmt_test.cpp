/*
 * Tests times held as Unix seconds, nanoseconds and a UTC offset in seconds: formatting, strict
 * parsing, arithmetic and the conversion to and from calendar fields. The offset changes what is
 * shown but not the instant, and many checks turn on that difference. The last group sets the
 * process's own time zone through the environment, so it must not run in parallel with other
 * threads that read the zone. Its fixture puts the old setting back after each test.
 */
#include "pkg/encoding/timefmt.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace brisel::timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t k20261008 = 1791438617;  // 2026-10-08T05:50:17Z

TEST(TimeFormat, RFC3339NanoLayout) {
  struct Case {
    Time t;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped, so 1000 ns prints as .000001 and a whole second
  // has no fraction. Nanoseconds count forward even before 1970: second -1 with 999999999 is one
  // nanosecond before the epoch. An offset of -75 moves the clock by the full 75 seconds, from
  // 05:50:17 to 05:49:02, though only -00:01 is printed. Years above 9999 take a fifth digit.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{k20261008, 0, 0}, "2026-10-08T05:50:17Z"},
      {Time{k20261008, 500000000, 0}, "2026-10-08T05:50:17.5Z"},
      {Time{k20261008, 123456789, 0}, "2026-10-08T05:50:17.123456789Z"},
      {Time{k20261008, 1000, 0}, "2026-10-08T05:50:17.000001Z"},
      {Time{k20261008, 0, 7200}, "2026-10-08T07:50:17+02:00"},
      {Time{k20261008, 0, -18000}, "2026-10-08T00:50:17-05:00"},
      {Time{k20261008, 0, 19800}, "2026-10-08T11:20:17+05:30"},
      {Time{k20261008, 0, -16200}, "2026-10-08T01:20:17-04:30"},
      {Time{k20261008, 0, -6 * 3600}, "2026-10-07T23:50:17-06:00"},  // the day before
      {Time{k20261008, 0, -75}, "2026-10-08T05:49:02-00:01"},       // seconds of an offset are not shown
      {Time{1709251199, 0, 0}, "2024-02-29T23:59:59Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{-1, 999999999, 0}, "1969-12-31T23:59:59.999999999Z"},
      {Time{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.t.sec << " " << c.t.nsec << " " << c.t.offset;
  }
  // This form cuts the half second off and does not round it.
  EXPECT_EQ(FormatRFC3339(Time{k20261008, 500000000, 7200}), "2026-10-08T07:50:17+02:00");
  EXPECT_TRUE(Time{}.IsZero());
  // The extra parentheses are needed: the preprocessor would otherwise take the commas inside the
  // braces as separators between macro arguments.
  EXPECT_FALSE((Time{kZeroUnix, 1, 0}.IsZero()));
  EXPECT_TRUE((Time{kZeroUnix, 0, 3600}.IsZero()));  // the zero instant, whatever the offset
}

TEST(TimeParse, PrintsBackIdentically) {
  // Only texts already in the form the formatter writes can come back unchanged. The list includes
  // both ends of the four-digit years, a leap day and an offset of -23:59, the largest that
  // parsing accepts.
  for (const char* s : {"2026-10-08T05:50:17Z", "2026-10-08T05:50:17.5+02:00", "2026-10-08T05:50:17.123456789-05:00",
                        "2024-02-29T23:59:59+05:30", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
                        "2026-10-08T05:50:17.000001-23:59"}) {
    const auto t = Parse(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
  EXPECT_TRUE(Parse("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeParse, Normalises) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An offset of zero prints as Z whatever its sign was, and lower-case letters are accepted but
  // written as capitals. The tenth digit of a fraction is cut off, not rounded.
  const Case cases[] = {
      {"2026-10-08T05:50:17+00:00", "2026-10-08T05:50:17Z"},
      {"2026-10-08T05:50:17-00:00", "2026-10-08T05:50:17Z"},
      {"2026-10-08t05:50:17z", "2026-10-08T05:50:17Z"},
      {"2026-10-08T05:50:17.500Z", "2026-10-08T05:50:17.5Z"},
      {"2026-10-08T05:50:17.000Z", "2026-10-08T05:50:17Z"},
      {"2026-10-08T05:50:17.1234567891Z", "2026-10-08T05:50:17.123456789Z"},  // past nanoseconds: dropped
  };
  for (const auto& c : cases) {
    const auto t = Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out) << c.in;
  }
}

TEST(TimeParse, KeepsOffsetAndInstant) {
  const auto berlin = Parse("2026-10-08T07:50:17+02:00");
  const auto utc = Parse("2026-10-08T05:50:17Z");
  ASSERT_TRUE(berlin && utc);
  EXPECT_EQ(berlin->offset, 7200);
  // The text says 07:50:17, but the stored second is that of 05:50:17 UTC: parsing takes the
  // offset off and keeps it beside the instant.
  EXPECT_EQ(berlin->sec, k20261008);
  EXPECT_TRUE(berlin->Equal(*utc));
  // Use Equal to ask whether two times are the same moment. The == operator also compares the
  // offset, so these two differ until one is converted.
  EXPECT_NE(*berlin, *utc);  // same instant, shown differently
  EXPECT_EQ(berlin->UTC(), *utc);
  EXPECT_EQ(FormatRFC3339Nano(utc->In(-18000)), "2026-10-08T00:50:17-05:00");
}

TEST(TimeParse, RefusesInvalid) {
  // The dates test the leap year rule: 2025 is not divisible by 4, and 1900 is divisible by 100
  // but not by 400. Hour 24 and second 60 are refused instead of being carried over. The offset
  // needs two-digit parts and a colon, a dot needs digits after it, and a text without a zone is
  // incomplete. Nothing may stand before or after the time.
  for (const char* s : {"", "2026-10-08", "2026-10-08T05:50:17", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z",
                        "1900-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
                        "2026-10-00T00:00:00Z", "2026-10-08T24:00:00Z", "2026-10-08T05:60:00Z",
                        "2026-10-08T05:50:60Z", "2026-10-08 05:50:17Z", "2026-1-08T05:50:17Z",
                        "2026-10-08T5:50:17Z", "2026-10-08T05:50:17+2:00", "2026-10-08T05:50:17+0200",
                        "2026-10-08T05:50:17+24:00", "2026-10-08T05:50:17+02:60", "2026-10-08T05:50:17.Z",
                        "2026-10-08T05:50:17Zjunk", " 2026-10-08T05:50:17Z", "+2026-10-08T05:50:17Z",
                        "2026-10-08T05:50:17.5"}) {
    EXPECT_FALSE(Parse(s).has_value()) << s;
  }
}

TEST(TimeArithmetic, AddSubAndOrder) {
  const Time t{k20261008, 900000000, 7200};
  // 0.9 s plus 0.2 s is 1.1 s, so one second is carried and 0.1 s stays in nsec.
  const Time later = t.Add(nanoseconds(200000000));
  EXPECT_EQ(later.sec, k20261008 + 1);
  EXPECT_EQ(later.nsec, 100000000);
  EXPECT_EQ(later.offset, 7200);
  // Borrows in the other direction: 17.9 s less 1.95 s is 15.95 s, so the seconds drop by two and
  // nsec stays positive. The gap to the later time, 18.1 s, is then the 2.15 s checked below.
  const Time earlier = t.Add(-seconds(1) - nanoseconds(950000000));
  EXPECT_EQ(earlier.sec, k20261008 - 2);
  EXPECT_EQ(earlier.nsec, 950000000);
  EXPECT_EQ(later.Sub(earlier), nanoseconds(2150000000));
  EXPECT_EQ(earlier.Sub(later), -nanoseconds(2150000000));

  // Order ignores the offset: an instant shown at +14:00 is not later than itself at UTC.
  const Time far_east = t.In(14 * 3600);
  EXPECT_FALSE(far_east.After(t));
  EXPECT_FALSE(far_east.Before(t));
  EXPECT_TRUE(far_east.Equal(t));
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));

  // More than ~292 years apart saturates instead of wrapping around.
  EXPECT_EQ(t.Sub(Time{}), nanoseconds::max());
  // With the operands swapped the result stops at the other end of the range.
  EXPECT_EQ(Time{}.Sub(t), nanoseconds::min());
}

TEST(TimeCivil, DateCarriesOverflowingFields) {
  // Unlike parsing, Date accepts fields outside their range and carries them. Month 13 is January
  // of the next year, and day 0 is the last day of the month before. In the third case 25 hours
  // and 1.5 s from 29 February give 01:00:01.5 on 1 March, with the clock read at the given
  // offset.
  EXPECT_EQ(FormatRFC3339Nano(Date(2026, 13, 1, 0, 0, 0, 0, 0)), "2027-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Date(2026, 3, 0, 0, 0, 0, 0, 0)), "2026-02-28T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Date(2024, 2, 29, 25, 0, 0, 1500000000, 3600)), "2024-03-01T01:00:01.5+01:00");
  // Calendar fields are those of the time's own offset: 05:50:17 UTC less five hours is 00:50:17,
  // still on the 8th.
  const Civil c = ToCivil(Time{k20261008, 42, -18000});
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 10);
  EXPECT_EQ(c.day, 8);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.minute, 50);
  EXPECT_EQ(c.second, 17);
  EXPECT_EQ(c.nsec, 42);
}

// Runs with the process's zone set to a POSIX TZ rule (no zone database needed).
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is set again.
    if (tz != nullptr) saved_ = tz;
  }
  // Also runs after a failed test, so a changed zone does not leak into the tests that follow.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own copy of the zone rules, and this makes it read the variable
    // again.
    tzset();
  }
  // Call this before the first local conversion of a test.
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from being set to an empty text, so the two are
  // restored in different ways.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, UTC) {
  Use("UTC0");
  const Time now = Now();
  EXPECT_EQ(now.offset, 0);
  EXPECT_EQ(FormatRFC3339Nano(now).back(), 'Z');
  EXPECT_EQ(FormatRFC3339Nano(Unix(k20261008, 250000000)), "2026-10-08T05:50:17.25Z");
}

TEST_F(LocalZone, FixedHalfHourOffset) {
  // In a POSIX rule the sign is the opposite of the usual one: -5:30 means five and a half hours
  // east of UTC, or 19800 seconds. The angle brackets allow a zone name with a sign and digits in
  // it.
  Use("<+0530>-5:30");
  EXPECT_EQ(Now().offset, 19800);
  EXPECT_EQ(FormatRFC3339Nano(Unix(0)), "1970-01-01T05:30:00+05:30");
  EXPECT_EQ(FormatRFC3339Nano(Time{k20261008, 0, 0}.Local()), "2026-10-08T11:20:17+05:30");
}

TEST_F(LocalZone, DaylightSavingFollowsTheInstant) {
  // One hour east of UTC in winter and, as no summer offset is given, one hour more in summer.
  // Summer time runs from the last Sunday in March to the last Sunday in October, so July and
  // January fall on different sides. The offset has to come from the instant being converted, not
  // from the date on which the test runs.
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  const Time summer = Unix(1782907200);  // 2026-07-01T12:00:00Z
  const Time winter = Unix(1768478400);  // 2026-01-15T12:00:00Z
  EXPECT_EQ(summer.offset, 7200);
  EXPECT_EQ(winter.offset, 3600);
  EXPECT_EQ(FormatRFC3339Nano(summer), "2026-07-01T14:00:00+02:00");
  EXPECT_EQ(FormatRFC3339Nano(winter), "2026-01-15T13:00:00+01:00");
  // nsec outside 0..999999999 is carried into the seconds.
  EXPECT_EQ(FormatRFC3339Nano(Unix(1782907200, -500000000)), "2026-07-01T13:59:59.5+02:00");
  // What a local time prints reads back as the same instant and offset.
  EXPECT_EQ(Parse(FormatRFC3339Nano(summer)), summer);
}

}  // namespace
}  // namespace brisel::timefmt
