// Points in time with a zone offset, and their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::timefmt {

// Unix seconds of 0001-01-01T00:00:00Z, the zero time (what a default-made Time holds).
inline constexpr std::int64_t kZeroUnix = -62135596800;

// An instant (`sec`, `nsec`) and the offset it is shown in. Two times with different offsets can
// be the same instant: compare with Before/After/Equal; == also compares the offset.
struct Time {
  std::int64_t sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;         // 0..999999999
  std::int32_t offset = 0;       // seconds east of UTC

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  Time UTC() const { return In(0); }
  Time In(std::int32_t offset_seconds) const { return Time{sec, nsec, offset_seconds}; }
  // The same instant in the local zone of this process (TZ).
  Time Local() const;

  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }

  Time Add(std::chrono::nanoseconds d) const;
  // this - o, saturated at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& o) const;

  friend bool operator==(const Time&, const Time&) = default;
};

// The current time in the local zone.
Time Now();
// The given Unix time in the local zone; nsec may lie outside 0..999999999.
Time Unix(std::int64_t sec, std::int64_t nsec = 0);
// Offset of the local zone (seconds east of UTC) at the given Unix second.
std::int32_t LocalOffset(std::int64_t unix_sec);

// Wall-clock fields of a time in its own offset.
struct Civil {
  std::int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nsec = 0;
};
Civil ToCivil(const Time& t);
// The time with these wall-clock fields at `offset`; fields out of range carry over (month 13 is
// January of the next year, day 0 the last day of the month before).
Time Date(std::int64_t year, int month, int day, int hour, int minute, int second, std::int64_t nsec,
          std::int32_t offset);

bool IsLeapYear(std::int64_t year);
int DaysInMonth(std::int64_t year, int month);

// 2006-01-02T15:04:05.999999999Z07:00: fraction trimmed of trailing zeros and left out when zero;
// "Z" for offset 0, else ±hh:mm. The zero time gives 0001-01-01T00:00:00Z.
std::string FormatRFC3339Nano(const Time& t);
void AppendRFC3339Nano(std::string& out, const Time& t);
// 2006-01-02T15:04:05Z07:00, without the fraction.
std::string FormatRFC3339(const Time& t);

// Reads RFC 3339 text: YYYY-MM-DDTHH:MM:SS, an optional fraction (digits past the ninth are
// dropped), then Z or ±hh:mm; "t" and "z" are accepted too. The offset read is kept, so the
// time prints back the same (except +00:00, which prints as Z). Invalid dates, fields out of range
// and anything left over give nullopt.
std::optional<Time> Parse(std::string_view text);

}  // namespace brisel::timefmt
