// Wall-clock time: an instant with nanosecond precision plus the UTC offset
// it was made or parsed with. The zero value is 0001-01-01T00:00:00Z and
// means "unset". For timeouts and intervals use the steady clock instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

// Layouts in Go's reference-time notation (Mon Jan 2 15:04:05 MST 2006).
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLogStamp = "2006/01/02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";

class Time {
 public:
  Time() = default;  // the zero time

  // Now in the local offset.
  static Time Now();
  // The instant sec/nsec after 1970-01-01 UTC, in the local offset (like
  // Go's time.Unix); nsec outside [0, 1e9) is carried into seconds.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // A civil time at a fixed offset (seconds east of UTC). Fields out of
  // range are normalised (month 13 is January of the next year).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offset = 0);

  // Parses `value` by a layout of the reference-time numeric elements
  // (2006 06 01 1 02 2 _2 15 03 3 04 4 05 5 PM, fractions .000 / .999,
  // zones Z07:00 Z0700 -07:00 -0700), literals matching exactly. Without a
  // zone in the layout the value is read as UTC, or as local time when
  // `local` is true. Errors have Go's texts: `parsing time "x" as
  // "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
  static Result<Time> Parse(std::string_view layout, std::string_view value, bool local = false);
  // YYYY-MM-DDTHH:MM:SS[.digits](Z|±hh:mm): upper-case "T" and "Z" only,
  // two-digit fields, a fraction of any length (digits past the ninth are
  // ignored); the parsed offset is kept.
  static Result<Time> ParseRFC3339(std::string_view value);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  // Nanoseconds since 1970; saturates outside the int64 range.
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystem() const;
  // Seconds east of UTC.
  int Offset() const { return offset_; }

  Time UTC() const { return In(0); }
  // The same instant in the local offset in force at that instant.
  Time Local() const;
  Time In(int offset) const;

  Time Add(Duration d) const;
  // this - other, saturating at the int64 limits (a zero `other` gives the
  // maximum, so "now - unset >= interval" holds).
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Cut down / rounded (halves up) to a multiple of d since the zero time.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  // Civil fields in the value's offset.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday

  // Formats by a layout of the reference-time elements (the parse elements
  // plus Jan, January, Mon, Monday, 002 and MST). A zero offset prints "Z"
  // for the Z-zone elements.
  std::string Format(std::string_view layout) const;
  // "2026-03-07T09:05:03+08:00"; "0001-01-01T00:00:00Z" for the zero time.
  std::string RFC3339() const { return Format(kRFC3339); }
  // With the fraction, trailing zeros dropped: "2026-03-07T09:05:03.042Z".
  std::string RFC3339Nano() const { return Format(kRFC3339Nano); }

  friend bool operator==(const Time& a, const Time& b) = default;

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
};

}  // namespace kavri::base
