/*
 * Converts between instants, wall-clock fields and RFC 3339 text. Parse checks the text and hands
 * the fields to Date, which joins them into seconds through a day count; formatting goes the other
 * way, from ToCivil through CivilFromDays to padded digits. Seconds are held in UTC: the offset is
 * added before they are split into fields and subtracted when fields are joined. Nanoseconds
 * outside one second are carried into the seconds before a Time is built.
 */
#include "pkg/encoding/timefmt.hpp"

#include <time.h>


namespace brisel::timefmt {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward minus infinity, where C++ division truncates toward zero: -1 / 86400 is 0, but
// FloorDiv gives -1. Times before the epoch need this to get a remainder that is not negative. `b`
// must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, any day).
std::int64_t DaysFromCivil(std::int64_t y, int m, std::int64_t d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the shifted year and does not move the months after it.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5;  // day of year of the 1st of the month
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is simply added, so day 0 gives the day before the 1st. An era is 400 years or 146097
  // days, and subtracting 719468 makes the epoch day 0.
  return era * 146097 + doe - 719468 + (d - 1);
}

// Inverse of DaysFromCivil, using the same years that start in March.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the last day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, whereas 146000 would give 400, outside the
  // era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

void AppendPadded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Negates as unsigned, because -v would overflow for the smallest int64.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  // The minus sign does not count toward the width: -5 at width 4 gives -0005.
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendRFC3339(std::string& out, const Time& t, bool with_fraction) {
  const Civil c = ToCivil(t);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  if (with_fraction && c.nsec != 0) {
    char digits[9];
    std::int32_t v = c.nsec;
    // Fills all nine places, leading zeros included: 5000000 becomes 005000000 and prints as .005.
    // The trimming below needs no lower bound, since nsec is not zero here and some digit stops
    // it.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  if (t.offset == 0) {
    out.push_back('Z');
    return;
  }
  // Whole minutes only, truncated toward zero, as RFC 3339 has no seconds in offsets.
  int zone = t.offset / 60;
  // The sign is written first so that / and % work on a positive number: -19800 seconds are -330
  // minutes and print as -05:30.
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendPadded(out, zone / 60, 2);
  out.push_back(':');
  AppendPadded(out, zone % 60, 2);
}

// Fixed-width decimal field; false when a character is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // `out` changes only when the whole field is valid.
  out = v;
  return true;
}

}  // namespace

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Keeps the index into kDays in range.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// The offset belongs to the given second, as daylight saving can change it during the year. When
// the conversion fails, the result is 0, the same as UTC.
std::int32_t LocalOffset(std::int64_t unix_sec) {
  const time_t tt = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

Time Time::Local() const { return In(LocalOffset(sec)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  const std::int64_t count = d.count();
  std::int64_t s = sec + count / kNanosPerSecond;
  // The remainder keeps the sign of `d`, so the sum lies between -999999999 and 1999999998 and one
  // carry is enough. With nsec 200000000 and -500 ms it is -300000000, which becomes 700000000 and
  // one second less.
  std::int64_t ns = nsec + count % kNanosPerSecond;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++s;
  } else if (ns < 0) {
    ns += kNanosPerSecond;
    --s;
  }
  return Time{s, static_cast<std::int32_t>(ns), offset};
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // Saturate like the peers' Sub: a distance beyond ~292 years is clamped, not wrapped.
  const auto clamp = [](bool positive) {
    return positive ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  };
  std::int64_t secs = 0, nanos = 0, total = 0;
  // Each step that can overflow is checked by itself, and the sign of its operands picks the limit
  // to return.
  if (__builtin_sub_overflow(sec, o.sec, &secs)) return clamp(sec > o.sec);
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &nanos)) return clamp(secs > 0);
  if (__builtin_add_overflow(nanos, static_cast<std::int64_t>(nsec - o.nsec), &total)) return clamp(nanos > 0);
  return std::chrono::nanoseconds(total);
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Unix(std::int64_t sec, std::int64_t nsec) {
  // Both lines need the old nsec, so the seconds are adjusted first: nsec -1 takes one second off
  // and leaves 999999999. The offset is then looked up for the adjusted second.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  return Time{sec, static_cast<std::int32_t>(nsec), LocalOffset(sec)};
}

Civil ToCivil(const Time& t) {
  const std::int64_t local = t.sec + t.offset;
  // Floor division keeps `secs` in 0..86399 before the epoch too: local second -1 is day -1 with
  // 86399 seconds, or 23:59:59.
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  return c;
}

Time Date(std::int64_t year, int month, int day, int hour, int minute, int second, std::int64_t nsec,
          std::int32_t offset) {
  // Carry the month into the year first; days and smaller units are linear from there.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  // Month 0 gives m0 = -1, which takes one year off and leaves 11, December; month 13 gives 12,
  // which adds a year and leaves January.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  const std::int64_t days = DaysFromCivil(year, static_cast<int>(m0 + 1), day);
  std::int64_t sec = days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                     static_cast<std::int64_t>(minute) * 60 + second - offset;
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  return Time{sec, static_cast<std::int32_t>(nsec), offset};
}

void AppendRFC3339Nano(std::string& out, const Time& t) { AppendRFC3339(out, t, true); }

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  // Longest text with a four-digit year: 19 characters up to the seconds, 10 for the fraction and
  // 6 for the offset.
  out.reserve(35);
  AppendRFC3339(out, t, true);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  AppendRFC3339(out, t, false);
  return out;
}

std::optional<Time> Parse(std::string_view s) {
  // 2006-01-02T15:04:05
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes first because the direct accesses to `s` rely on it; 20 is the 19 fixed
  // characters and at least one for the zone.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Once scale has reached 1, further digits are skipped but still consumed. For ".5" scale
      // drops to 100000000 and nsec becomes 500000000.
      if (scale > 1) {
        scale /= 10;
        nsec += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  // The whole rest has to be the zone, so text after it is refused by the length test, as is a
  // missing zone.
  const std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  // The fields are already in range, so nothing carries over in Date; it only subtracts the offset
  // to reach UTC.
  return Date(year, month, day, hour, minute, second, nsec, offset);
}

}  // namespace brisel::timefmt
