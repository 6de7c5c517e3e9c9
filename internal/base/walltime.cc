/*
 * Keeps a time as seconds since 0001-01-01 UTC, nanoseconds within that second and a UTC offset,
 * and converts it to and from Unix counts, civil dates and text. The factories bring nanoseconds
 * into 0..999999999, and the arithmetic keeps them there. The offset doesn't move the instant:
 * Split applies it when calendar fields are wanted. Format and Parse both walk a layout through
 * NextChunk, one writing each element and the other consuming it from the value; Parse then hands
 * the fields to Date, which turns them back into seconds.
 */
#include "internal/base/walltime.h"

#include <time.h>

#include <limits>

#include "internal/base/quote.h"

namespace kavri::base {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
// Seconds from 0001-01-01 to 1970-01-01 (proleptic Gregorian).
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kSecPerDay = 86400;

// Days since 1970-01-01 of a civil date (any year; months 1..12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is taken to start in March, so the leap day comes last: January and February belong
  // to the year before.
  y -= m <= 2;
  // Whole 400-year blocks, rounded down also for negative years: y = -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months from March follow a pattern of 153 days per five months. 1 March gives 0 and 1 January
  // (month index 10) gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make one block, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 that is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, through the same March-based years and 400-year blocks.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year in the block:
  // 135080 becomes 134991, year 369. The last term keeps day 146096, the leap day closing the
  // block, in year 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, so 10 is January; the return moves January and February into the
  // next year.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

// Rounds down where C++ division rounds towards zero: -1 / 1000 is 0, but FloorDiv gives -1. The
// remainder a - q * b is then never negative for a positive b.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, since it indexes the table directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The local UTC offset in force at a Unix second.
int LocalOffsetAt(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Month names are indexed by month - 1 and day names by weekday with Sunday as 0.
constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Layout elements.
enum class Std {
  kNone,
  kLongMonth,       // January
  kMonth,           // Jan
  kNumMonth,        // 1
  kZeroMonth,       // 01
  kLongWeekDay,     // Monday
  kWeekDay,         // Mon
  kDay,             // 2
  kUnderDay,        // _2
  kZeroDay,         // 02
  kZeroYearDay,     // 002
  kHour,            // 15
  kHour12,          // 3
  kZeroHour12,      // 03
  kMinute,          // 4
  kZeroMinute,      // 04
  kSecond,          // 5
  kZeroSecond,      // 05
  kLongYear,        // 2006
  kYear,            // 06
  kPM,              // PM
  kpm,              // pm
  kTZ,              // MST
  kISO8601TZ,       // Z0700
  kISO8601ColonTZ,  // Z07:00
  kNumTZ,           // -0700
  kNumColonTZ,      // -07:00
  kFracSecond0,     // .000 (fixed digits)
  kFracSecond9,     // .999 (trailing zeros dropped)
};

// One step through a layout: literal text, the element after it and what remains. std is kNone
// when no element is left, and prefix then holds all the text. The views point into the layout.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view elem;  // the layout text of the element
  int digits = 0;         // fraction digits
  char sep = '.';         // fraction separator
  std::string_view suffix;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The next element of a layout, like Go's nextStdChunk (numeric and
// English-name elements).
Chunk NextChunk(std::string_view layout) {
  // The leftmost element wins, and at one position the longer spelling is tried first, or
  // "January" would be read as "Jan" followed by "uary".
  for (size_t i = 0; i < layout.size(); ++i) {
    const std::string_view rest = layout.substr(i);
    auto hit = [&](Std std, size_t len) {
      Chunk c;
      c.prefix = layout.substr(0, i);
      c.std = std;
      c.elem = layout.substr(i, len);
      c.suffix = layout.substr(i + len);
      return c;
    };
    switch (layout[i]) {
      case 'J':
        if (StartsWith(rest, "January")) return hit(Std::kLongMonth, 7);
        if (StartsWith(rest, "Jan")) return hit(Std::kMonth, 3);
        break;
      case 'M':
        if (StartsWith(rest, "Monday")) return hit(Std::kLongWeekDay, 6);
        if (StartsWith(rest, "Mon")) return hit(Std::kWeekDay, 3);
        if (StartsWith(rest, "MST")) return hit(Std::kTZ, 3);
        break;
      case '0':
        // "01" to "06" index the table by their second digit: "05" gives entry 4, kZeroSecond.
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                          Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return hit(kZero[rest[1] - '1'], 2);
        }
        if (StartsWith(rest, "002")) return hit(Std::kZeroYearDay, 3);
        break;
      case '1':
        // A "1" not followed by 5 is the month, so a literal 1 can't stand by itself in a layout;
        // 2, 3, 4 and 5 are claimed in the same way.
        if (StartsWith(rest, "15")) return hit(Std::kHour, 2);
        return hit(Std::kNumMonth, 1);
      case '2':
        if (StartsWith(rest, "2006")) return hit(Std::kLongYear, 4);
        return hit(Std::kDay, 1);
      case '_':
        // In "_2006" the underscore is literal and the year follows, so it's passed over here and
        // the year is found at the next position.
        if (StartsWith(rest, "_2") && !StartsWith(rest, "_2006")) return hit(Std::kUnderDay, 2);
        break;
      case '3':
        return hit(Std::kHour12, 1);
      case '4':
        return hit(Std::kMinute, 1);
      case '5':
        return hit(Std::kSecond, 1);
      case 'P':
        if (StartsWith(rest, "PM")) return hit(Std::kPM, 2);
        break;
      case 'p':
        if (StartsWith(rest, "pm")) return hit(Std::kpm, 2);
        break;
      case '-':
        if (StartsWith(rest, "-07:00")) return hit(Std::kNumColonTZ, 6);
        if (StartsWith(rest, "-0700")) return hit(Std::kNumTZ, 5);
        break;
      case 'Z':
        if (StartsWith(rest, "Z07:00")) return hit(Std::kISO8601ColonTZ, 6);
        if (StartsWith(rest, "Z0700")) return hit(Std::kISO8601TZ, 5);
        break;
      case '.':
      case ',':
        // A fraction is a run of one digit, all 0 or all 9, with no other digit after it. ".000"
        // gives 3 digits, while the point in "15.04" stays literal because a 4 follows the 0.
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          const char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          if (!IsDigitAt(rest, j)) {
            Chunk c = hit(ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j);
            c.digits = static_cast<int>(j - 1);
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

// width counts digits without the sign: -5 at width 4 gives "-0005". A longer number is written
// whole.
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNsPerSec) {
    // sec must be adjusted first, as both lines divide the original nsec. nsec = -1 takes one
    // second off and leaves 999999999.
    sec += FloorDiv(nsec, kNsPerSec);
    nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  }
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = LocalOffsetAt(sec);
  return t;
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

// Rounding down keeps the nanoseconds non-negative before 1970: -1 ms becomes second -1 plus
// 999000000 ns.
Time Time::UnixMilli(int64_t ms) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNsPerSec), ns - FloorDiv(ns, kNsPerSec) * kNsPerSec);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offset) {
  // Normalise like Go: months into years, then everything into seconds.
  int64_t y = year;
  // Months count from 0 here so that rounding down carries into the year: month 13 becomes January
  // of the next year and month 0 December of the one before.
  int64_t m = month - 1;
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  int64_t total_ns = nsec;
  int64_t s = static_cast<int64_t>(sec) + FloorDiv(total_ns, kNsPerSec);
  total_ns -= FloorDiv(total_ns, kNsPerSec) * kNsPerSec;
  // The day is added to the first of the month, so it may run over: 30 February 2024 becomes 1
  // March.
  const int64_t days = DaysFromCivil(y, static_cast<int>(m) + 1, 1) + (day - 1);
  // The fields are read in the zone at offset, so it is subtracted to reach UTC: 12:00 at +3600 is
  // 11:00 UTC.
  const int64_t unix =
      days * kSecPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + s - offset;
  Time t;
  t.sec_ = unix + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(total_ns);
  t.offset_ = offset;
  return t;
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

// nsec_ counts forward from the second also before 1970, so second -1 with 999000000 ns gives -1.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }

int64_t Time::UnixNano() const {
  // 64-bit nanoseconds reach from about 1677 to 2262. The product is formed in 128 bits and
  // clamped to that range, where a 64-bit one would overflow.
  const __int128 v = static_cast<__int128>(Unix()) * kNsPerSec + nsec_;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::Local() const {
  Time t = *this;
  t.offset_ = LocalOffsetAt(Unix());
  return t;
}

// Same instant, other wall clock: the seconds stay as they are.
Time Time::In(int offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  const int64_t n = d.count();
  int64_t ds = n / kNsPerSec;
  // The remainder has the sign of d, so the sum lies between -999999999 and 1999999998 and one
  // carry is enough. Adding -1 ns to a whole second borrows one and leaves 999999999.
  int64_t dn = n % kNsPerSec;
  int64_t ns = nsec_ + dn;
  if (ns >= kNsPerSec) {
    ++ds;
    ns -= kNsPerSec;
  } else if (ns < 0) {
    --ds;
    ns += kNsPerSec;
  }
  t.sec_ += ds;
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Duration Time::Sub(const Time& o) const {
  // Works on the instants, so differing offsets don't matter; a gap too wide for a Duration is
  // clamped.
  const __int128 v = (static_cast<__int128>(sec_) - o.sec_) * kNsPerSec + (nsec_ - o.nsec_);
  if (v > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (v < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(v));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from 0001-01-01 UTC and not from local midnight, so truncating to
  // 24 hours gives midnight UTC whatever the offset.
  const __int128 total = static_cast<__int128>(sec_) * kNsPerSec + nsec_;
  const __int128 r = total % d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  const __int128 total = static_cast<__int128>(sec_) * kNsPerSec + nsec_;
  const int64_t r = static_cast<int64_t>(total % d.count());
  // Half rounds up: with d = 10 and r = 5, 10 < 10 is false and 5 is added. The doubling is
  // unsigned because 2 * r can pass the int64_t limit.
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.count())) {
    return Add(Duration(-r));
  }
  return Add(Duration(d.count() - r));
}

namespace {

// The calendar view of a time in its own zone: yday counts from 1, wday from 0 for Sunday.
struct Fields {
  int64_t year;
  int month, day, hour, min, sec, yday, wday;
};

Fields Split(int64_t internal_sec, int offset) {
  // The offset goes in before the split, so a day starts at local midnight.
  const int64_t unix = internal_sec - kUnixToInternal + offset;
  // Rounding down keeps secs in 0..86399: second -1 is day -1 with 86399 left, 23:59:59 on
  // 1969-12-31.
  const int64_t days = FloorDiv(unix, kSecPerDay);
  const int64_t secs = unix - days * kSecPerDay;
  const Civil c = CivilFromDays(days);
  Fields f;
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<int>(secs / 3600);
  f.min = static_cast<int>(secs / 60 % 60);
  f.sec = static_cast<int>(secs % 60);
  f.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  // 1970-01-01 was a Thursday.
  f.wday = static_cast<int>(((days % 7) + 11) % 7);
  return f;
}

}  // namespace

int Time::Year() const { return static_cast<int>(Split(sec_, offset_).year); }
int Time::Month() const { return Split(sec_, offset_).month; }
int Time::Day() const { return Split(sec_, offset_).day; }
int Time::Hour() const { return Split(sec_, offset_).hour; }
int Time::Minute() const { return Split(sec_, offset_).min; }
int Time::Second() const { return Split(sec_, offset_).sec; }
int Time::Weekday() const { return Split(sec_, offset_).wday; }

std::string Time::Format(std::string_view layout) const {
  const Fields f = Split(sec_, offset_);
  std::string out;
  while (!layout.empty()) {
    const Chunk c = NextChunk(layout);
    out += c.prefix;
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kNone:
        break;
      case Std::kLongMonth:
        out += kLongMonths[f.month - 1];
        break;
      case Std::kMonth:
        out += kShortMonths[f.month - 1];
        break;
      case Std::kNumMonth:
        AppendInt(out, f.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(out, f.month, 2);
        break;
      case Std::kLongWeekDay:
        out += kLongDays[f.wday];
        break;
      case Std::kWeekDay:
        out += kShortDays[f.wday];
        break;
      case Std::kDay:
        AppendInt(out, f.day, 0);
        break;
      case Std::kUnderDay:
        if (f.day < 10) out += ' ';
        AppendInt(out, f.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(out, f.day, 2);
        break;
      case Std::kZeroYearDay:
        AppendInt(out, f.yday, 3);
        break;
      case Std::kHour:
        AppendInt(out, f.hour, 2);
        break;
      case Std::kHour12:
        AppendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 0);
        break;
      case Std::kZeroHour12:
        AppendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 2);
        break;
      case Std::kMinute:
        AppendInt(out, f.min, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(out, f.min, 2);
        break;
      case Std::kSecond:
        AppendInt(out, f.sec, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(out, f.sec, 2);
        break;
      case Std::kLongYear:
        AppendInt(out, f.year, 4);
        break;
      case Std::kYear:
        // Kept non-negative for years before 0: -1 gives 99.
        AppendInt(out, ((f.year % 100) + 100) % 100, 2);
        break;
      case Std::kPM:
        out += f.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        out += f.hour >= 12 ? "pm" : "am";
        break;
      case Std::kTZ:
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kNumTZ:
      case Std::kNumColonTZ: {
        if (offset_ == 0 && (c.std == Std::kISO8601TZ || c.std == Std::kISO8601ColonTZ)) {
          out += 'Z';
          break;
        }
        if (offset_ == 0 && c.std == Std::kTZ) {
          out += "UTC";
          break;
        }
        // The sign is written before zone is made positive, so the hours and minutes come out
        // unsigned: -19800 s is -330 minutes and becomes "-05:30".
        int zone = offset_ / 60;
        out += zone < 0 ? '-' : '+';
        if (zone < 0) zone = -zone;
        AppendInt(out, zone / 60, 2);
        if (c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ) out += ':';
        AppendInt(out, zone % 60, 2);
        break;
      }
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // The digits are cut, not rounded: 1999999 ns under ".000" gives ".001".
        std::string digits = fmt::format("{:09d}", nsec_).substr(0, static_cast<size_t>(c.digits));
        if (c.std == Std::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // Nothing is left of a zero fraction, so the separator is dropped with it.
          if (digits.empty()) break;
        }
        out += c.sep;
        out += digits;
        break;
      }
    }
  }
  return out;
}

namespace {

// Go's getnum: one or two digits; `fixed` demands two.
bool GetNum(std::string_view& s, bool fixed, int* v) {
  // Every failing return leaves s and v as they were, so the caller can report the text.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *v = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Go's skip: matches a literal prefix; a space matches any run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // An exhausted value also matches, so a space at the end of the layout is optional.
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Up to 9 digits of a fraction after its separator; more are ignored.
int ParseNanos(std::string_view digits) {
  int ns = 0;
  int i = 0;
  for (; i < 9 && i < static_cast<int>(digits.size()); ++i) ns = ns * 10 + (digits[static_cast<size_t>(i)] - '0');
  // Scales to nine digits: "12" is multiplied by ten seven times to 120000000.
  for (; i < 9; ++i) ns *= 10;
  return ns;
}

}  // namespace

// Consumes value from the front in step with the layout. A case clears ok when the text has the
// wrong shape and sets range_err when a number is out of bounds; both are reported after the
// switch. Checks that need several fields wait until the layout is done, as elements may come in
// any order.
Result<Time> Time::Parse(std::string_view layout0, std::string_view value0, bool local) {
  std::string_view layout = layout0;
  std::string_view value = value0;
  auto cannot = [&](std::string_view elem, std::string_view rest) {
    return Fail(Errorf("parsing time {} as {}: cannot parse {} as {}", QuoteTimeText(value0), QuoteTimeText(layout0),
                       QuoteTimeText(rest), QuoteTimeText(elem)));
  };
  auto message = [&](std::string_view msg) { return Fail(Errorf("parsing time {}{}", QuoteTimeText(value0), msg)); };
  int64_t year = 1;
  // -1 marks a date part the value hasn't given; the defaults are filled in at the end.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm_set = false, am_set = false;
  bool zone_set = false;
  int zone_offset = 0;
  while (true) {
    const Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return cannot(c.prefix, value);
    if (c.std == Std::kNone) {
      if (!value.empty()) return message(": extra text: " + QuoteTimeText(value));
      break;
    }
    layout = c.suffix;
    // Cases may consume part of the text before they fail, so the error quotes this copy.
    const std::string_view hold = value;
    bool ok = true;
    std::string_view range_err;
    switch (c.std) {
      case Std::kLongYear: {
        if (value.size() < 4 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2) ||
            !IsDigitAt(value, 3)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
        value.remove_prefix(4);
        break;
      }
      case Std::kYear: {
        int y = 0;
        if (value.size() < 2 || !GetNum(value, true, &y)) {
          ok = false;
          break;
        }
        // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Std::kLongMonth:
      case Std::kMonth: {
        ok = false;
        const auto& names = c.std == Std::kLongMonth ? kLongMonths : kShortMonths;
        for (int i = 0; i < 12; ++i) {
          if (StartsWith(value, names[i])) {
            month = i + 1;
            value.remove_prefix(names[i].size());
            ok = true;
            break;
          }
        }
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, c.std == Std::kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Std::kLongWeekDay:
      case Std::kWeekDay: {
        ok = false;
        // The weekday is matched and dropped; it isn't compared with the date.
        const auto& names = c.std == Std::kLongWeekDay ? kLongDays : kShortDays;
        for (const auto& n : names) {
          if (StartsWith(value, n)) {
            value.remove_prefix(n.size());
            ok = true;
            break;
          }
        }
        break;
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range depends on month and year, which may come later, so it's checked after
        // the loop.
        ok = GetNum(value, c.std == Std::kZeroDay, &day);
        break;
      case Std::kZeroYearDay: {
        if (value.size() < 3 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2)) {
          ok = false;
          break;
        }
        yday = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
        value.remove_prefix(3);
        if (yday < 1 || yday > 366) range_err = "day-of-year";
        break;
      }
      case Std::kHour:
        ok = GetNum(value, false, &hour);
        if (ok && (hour < 0 || hour >= 24)) range_err = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, c.std == Std::kZeroHour12, &hour);
        // 0 to 12 are accepted, and AM or PM is applied after the loop because it may follow the
        // hour.
        if (ok && (hour < 0 || hour > 12)) range_err = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, c.std == Std::kZeroMinute, &min);
        if (ok && (min < 0 || min >= 60)) range_err = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(value, c.std == Std::kZeroSecond, &sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the value that the layout does not spell out.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          const Chunk next = NextChunk(layout);
          // The layout's own fraction element will read these digits, so they're left in place.
          if (next.prefix.empty() && (next.std == Std::kFracSecond0 || next.std == Std::kFracSecond9)) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          // n is one past the last digit: ".123" ends with n = 4 and passes "123".
          nsec = ParseNanos(value.substr(1, n - 1));
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        const std::string_view p = value.substr(0, 2);
        if (p == (c.std == Std::kPM ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (c.std == Std::kPM ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        break;
      }
      case Std::kTZ: {
        if (StartsWith(value, "UTC")) {
          value.remove_prefix(3);
          zone_set = true;
          zone_offset = 0;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kNumTZ:
      case Std::kNumColonTZ: {
        if ((c.std == Std::kISO8601TZ || c.std == Std::kISO8601ColonTZ) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_set = true;
          zone_offset = 0;
          break;
        }
        std::string_view sign, hh, mm;
        if (c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1);
          hh = value.substr(1, 2);
          mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1);
          hh = value.substr(1, 2);
          mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0;
        ok = GetNum(hh, true, &h) && GetNum(mm, true, &m);
        if (!ok) break;
        // An offset is 00:00 to 23:59: a wider one would be written back
        // normalised ("+24:60" as "+25:00"), text that no longer parses.
        if (h > 23) range_err = "time zone offset hour";
        if (m > 59) range_err = "time zone offset minute";
        // Seconds east of UTC: "+05:30" gives 330 minutes, 19800.
        zone_offset = (h * 60 + m) * 60;
        if (sign == "-") {
          zone_offset = -zone_offset;
        } else if (sign != "+") {
          ok = false;
        }
        zone_set = true;
        break;
      }
      case Std::kFracSecond0: {
        const size_t n = 1 + static_cast<size_t>(c.digits);
        if (value.size() < n || (value[0] != '.' && value[0] != ',')) {
          ok = false;
          break;
        }
        for (size_t i = 1; i < n; ++i) {
          if (!IsDigitAt(value, i)) ok = false;
        }
        if (!ok) break;
        nsec = ParseNanos(value.substr(1, n - 1));
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        // This fraction is optional: without it the value stays untouched and nsec stays as it
        // was.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;
        size_t i = 1;
        while (i < 10 && IsDigitAt(value, i)) ++i;
        nsec = ParseNanos(value.substr(1, i - 1));
        value.remove_prefix(i);
        break;
      }
      case Std::kNone:
        break;
    }
    if (!range_err.empty()) return message(fmt::format(": {} out of range", range_err));
    if (!ok) return cannot(c.elem, hold);
  }
  // 12 PM stays 12 and 12 AM becomes 0.
  if (pm_set && hour < 12) hour += 12;
  if (am_set && hour == 12) hour = 0;
  if (yday >= 0) {
    int m = 0, d = 0;
    if (month < 0 || day < 0) {
      if (yday > (IsLeap(year) ? 366 : 365)) return message(": day-of-year out of range");
      // Takes whole months off until the rest fits: day 60 of 2023 loses 31 and 28 and becomes 1
      // March, while in 2024 it stops at 29 February.
      int left = yday;
      m = 1;
      while (left > DaysIn(m, year)) left -= DaysIn(m++, year);
      d = left;
      if (month >= 0 && month != m) return message(": day-of-year does not match month");
      if (day >= 0 && day != d) return message(": day-of-year does not match day");
      month = m;
      day = d;
    }
  }
  // Filled in after the day-of-year step, which relies on -1 to see what is absent.
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // month is within 1..12 by now, as DaysIn requires, and year is final, so 29 February passes in
  // leap years alone.
  if (day < 1 || day > DaysIn(month, year)) return message(": day out of range");
  if (zone_set) {
    return Date(static_cast<int>(year), month, day, hour, min, sec, nsec, zone_offset);
  }
  if (local) {
    // Read the civil time as local: guess the offset, then re-check it at
    // the instant found (they differ only across a zone change).
    const Time utc = Date(static_cast<int>(year), month, day, hour, min, sec, nsec, 0);
    const int off1 = LocalOffsetAt(utc.Unix());
    int off = off1;
    // With a change from +3600 to +7200 at 01:00 UTC, civil 01:30 first gives 7200; looking again
    // at 23:30 UTC gives 3600, which is used.
    const int off2 = LocalOffsetAt(utc.Unix() - off1);
    if (off2 != off1) off = off2;
    return Date(static_cast<int>(year), month, day, hour, min, sec, nsec, off);
  }
  return Date(static_cast<int>(year), month, day, hour, min, sec, nsec, 0);
}

Result<Time> Time::ParseRFC3339(std::string_view value) {
  Result<Time> t = Parse(kRFC3339, value);
  if (!t) return t;
  // The layout reads a one-digit hour ("T9:05"); RFC 3339 does not.
  constexpr size_t kHourAt = std::string_view("2006-01-02T").size();
  // Position 11 holds the first hour digit and 12 must hold the second: in "2024-01-02T9:05:00Z"
  // it is a colon, and the error quotes "9:05:00Z".
  if (value.size() > kHourAt + 1 && !IsDigitAt(value, kHourAt + 1)) {
    return Fail(Errorf("parsing time {} as {}: cannot parse {} as {}", QuoteTimeText(value), QuoteTimeText(kRFC3339),
                       QuoteTimeText(value.substr(kHourAt)), QuoteTimeText("15")));
  }
  return t;
}

}  // namespace kavri::base
