/*
 * Checks Time through its public methods: formatting, Unix conversion, arithmetic, and parsing
 * with exact error texts. Expected values are fixed strings and numbers, so cases build instants
 * with Date or Unix and bring them to a known offset before comparing text. Tests that depend on
 * the local offset first create a LocalZone, which changes the TZ variable of the whole process
 * until the end of its scope.
 */
#include "internal/base/walltime.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// Runs the test body with TZ set to a fixed zone, restoring it after. Set
// and restored on the test's own thread while no thread of it reads TZ.
// NOLINTBEGIN(concurrency-mt-unsafe): see above
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive a change to the environment.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; without it local conversions could keep using the previous
    // zone.
    tzset();
  }
  ~LocalZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    // Runs after TZ is put back, so later tests in the process see the original zone again.
    tzset();
  }
  // NOLINTEND(concurrency-mt-unsafe)

 private:
  std::string old_;
};

TEST(WallTimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  // 719162 days lie between 0001-01-01 and 1970-01-01, and 719162 * 86400 = 62135596800.
  EXPECT_EQ(zero.Unix(), -62135596800);
  Result<Time> parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  // now - unset saturates, so "since the last report >= interval" holds.
  EXPECT_EQ(Time::Now().Sub(zero), Duration::max());
  // About two thousand years do not fit in int64 nanoseconds, which span roughly 292 years either
  // way, so the negative difference stops at the minimum.
  EXPECT_EQ(zero.Sub(Time::Now()), Duration::min());
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(WallTimeTest, FormatForms) {
  // 42000000 ns is .042 s, and the offset is 28800 s. In UTC the clock reads 09:05:03 - 8 h =
  // 01:05:03 on the same day.
  const Time t = Time::Date(2026, 3, 7, 9, 5, 3, 42000000, 8 * 3600);
  EXPECT_EQ(t.RFC3339(), "2026-03-07T09:05:03+08:00");
  EXPECT_EQ(t.RFC3339Nano(), "2026-03-07T09:05:03.042+08:00");
  EXPECT_EQ(t.UTC().RFC3339(), "2026-03-07T01:05:03Z");
  EXPECT_EQ(t.UTC().RFC3339Nano(), "2026-03-07T01:05:03.042Z");
  EXPECT_EQ(t.Format(kLogStamp), "2026/03/07 09:05:03");
  EXPECT_EQ(t.Format(kDateOnly), "2026-03-07");
  EXPECT_EQ(t.Format("2006-01-02 15:04"), "2026-03-07 09:05");
  EXPECT_EQ(t.Format("agent-2006-01-02T15-04-05.000.log"), "agent-2026-03-07T09-05-03.042.log");
  // Here the final Z is a literal, since only Z07:00 and Z0700 are zone elements. The .000000000
  // form keeps trailing zeros, where .999999999 drops them.
  EXPECT_EQ(t.UTC().Format(".stale-20060102T150405.000000000Z"), ".stale-20260307T010503.042000000Z");
  // _2 pads the day to two columns, hence two spaces before the 7, while 3 prints the hour
  // unpadded.
  EXPECT_EQ(t.Format("Mon Jan _2 3:04PM -0700"), "Sat Mar  7 9:05AM +0800");
  EXPECT_EQ(Time::Date(2026, 3, 7, 9, 5, 3, 123456789, 8 * 3600).RFC3339Nano(), "2026-03-07T09:05:03.123456789+08:00");
  EXPECT_EQ(Time::Date(2026, 3, 7, 9, 5, 3, 0, -(5 * 3600 + 30 * 60)).RFC3339Nano(), "2026-03-07T09:05:03-05:30");
  // Normalisation: month 13 is January next year, second 60 the next minute.
  EXPECT_EQ(Time::Date(2025, 13, 1, 0, 0, 60, 0).RFC3339(), "2026-01-01T00:01:00Z");
}

TEST(WallTimeTest, LocalOffsetZeroPrintsZ) {
  // POSIX rule: GMT at offset 0, BST one hour ahead from the last Sunday of March at 01:00 until
  // the last Sunday of October.
  LocalZone zone("GMT0BST,M3.5.0/1,M10.5.0");  // London, without tzdata
  // Winter in London is UTC+0: the local form still prints "Z".
  const Time winter = Time::Date(2026, 1, 15, 12, 0, 0, 0).Local();
  EXPECT_EQ(winter.Offset(), 0);
  EXPECT_EQ(winter.RFC3339(), "2026-01-15T12:00:00Z");
  const Time summer = Time::Date(2026, 7, 15, 12, 0, 0, 0).Local();
  EXPECT_EQ(summer.RFC3339(), "2026-07-15T13:00:00+01:00");
}

TEST(WallTimeTest, UnixConversions) {
  // Unix returns the local offset, so UTC() is needed for text that does not depend on the
  // machine's zone.
  const Time t = Time::Unix(1772845503, 42000000).UTC();
  EXPECT_EQ(t.RFC3339Nano(), "2026-03-07T01:05:03.042Z");
  EXPECT_EQ(t.Unix(), 1772845503);
  EXPECT_EQ(t.UnixMilli(), 1772845503042);
  EXPECT_EQ(t.UnixNano(), 1772845503042000000);
  // A negative count borrows from the seconds to keep nsec in [0, 1e9): -1 ms becomes second -1
  // plus 999000000 ns.
  EXPECT_EQ(Time::UnixMilli(-1).UTC().RFC3339Nano(), "1969-12-31T23:59:59.999Z");
  // operator== compares offsets too, and FromSystem yields the local one, so the expected side is
  // converted with Local(). Equal below needs no such step.
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t.Local());
  EXPECT_TRUE(Time::FromSystem(t.ToSystem()).Equal(t));
}

TEST(WallTimeTest, Arithmetic) {
  const Time t = Time::Date(2026, 3, 7, 23, 59, 59, 900000000);
  // .9 s + .2 s carries one second, which here rolls over minute, hour and day.
  EXPECT_EQ(t.Add(200ms).RFC3339Nano(), "2026-03-08T00:00:00.1Z");
  EXPECT_EQ(t.Add(-1h).RFC3339(), "2026-03-07T22:59:59Z");
  EXPECT_EQ(t.Add(200ms).Sub(t), 200ms);
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_TRUE(t.Add(1ns).After(t));
  EXPECT_TRUE(t.Equal(t.In(3600)));
  // Same instant, but the offsets 0 and 3600 differ, so the defaulted operator== is false where
  // Equal is true.
  EXPECT_FALSE(t == t.In(3600));
  EXPECT_EQ(t.Truncate(1s).RFC3339Nano(), "2026-03-07T23:59:59Z");
  EXPECT_EQ(t.Round(1s).RFC3339Nano(), "2026-03-08T00:00:00Z");
  EXPECT_EQ(t.Weekday(), 6);
}

TEST(WallTimeTest, ParseRFC3339) {
  struct Case {
    const char* in;
    const char* nano;  // RFC3339Nano of the result, in its own offset
    int offset;
  };
  // Accepted edge cases: -00:00 is plain offset 0 and prints as Z, a tenth fraction digit is cut
  // rather than rounded, and -23:59 gives -(82800 + 3540) = -86340 seconds.
  const Case ok[] = {
      {"2026-03-07T09:05:03.042Z", "2026-03-07T09:05:03.042Z", 0},
      {"2026-03-07T09:05:03.123456789+08:00", "2026-03-07T09:05:03.123456789+08:00", 8 * 3600},
      {"2026-03-07T09:05:03+08:00", "2026-03-07T09:05:03+08:00", 8 * 3600},
      {"2026-03-07T09:05:03-00:00", "2026-03-07T09:05:03Z", 0},
      {"2026-03-07T09:05:03.1234567891Z", "2026-03-07T09:05:03.123456789Z", 0},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"2026-03-07T09:05:03-23:59", "2026-03-07T09:05:03-23:59", -(23 * 3600 + 59 * 60)},
  };
  for (const Case& c : ok) {
    Result<Time> t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->RFC3339Nano(), c.nano);
    EXPECT_EQ(t->Offset(), c.offset);
  }
  EXPECT_TRUE(Time::ParseRFC3339("2026-03-07T09:05:03+08:00")->Equal(*Time::ParseRFC3339("2026-03-07T01:05:03Z")));

  struct Bad {
    const char* in;
    const char* err;
  };
  // Two shapes of error: a mismatch with the layout quotes the layout, the unread rest of the
  // input and the element expected there; a field out of range or trailing text gives only the
  // input and the reason.
  const Bad bad[] = {
      {"2026-03-07t09:05:03Z",
       R"(parsing time "2026-03-07t09:05:03Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t09:05:03Z" as "T")"},
      {"2026-03-07 09:05:03Z",
       R"(parsing time "2026-03-07 09:05:03Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 09:05:03Z" as "T")"},
      {"2026-03-07T09:05:03z",
       R"(parsing time "2026-03-07T09:05:03z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-13-07T09:05:03Z", R"(parsing time "2026-13-07T09:05:03Z": month out of range)"},
      {"2026-02-30T09:05:03Z", R"(parsing time "2026-02-30T09:05:03Z": day out of range)"},
      {"2026-03-07T24:05:03Z", R"(parsing time "2026-03-07T24:05:03Z": hour out of range)"},
      {"2026-03-07T09:05:03Zjunk", R"(parsing time "2026-03-07T09:05:03Zjunk": extra text: "junk")"},
      {"2026-03-07T9:05:03Z",
       R"(parsing time "2026-03-07T9:05:03Z" as "2006-01-02T15:04:05Z07:00": cannot parse "9:05:03Z" as "15")"},
      {"2026-03-07T09:05:03+24:00", R"(parsing time "2026-03-07T09:05:03+24:00": time zone offset hour out of range)"},
      {"2026-03-07T09:05:03+23:60",
       R"(parsing time "2026-03-07T09:05:03+23:60": time zone offset minute out of range)"},
      {"2026-03-07T09:05:03+0800",
       R"(parsing time "2026-03-07T09:05:03+0800" as "2006-01-02T15:04:05Z07:00": cannot parse "+0800" as "Z07:00")"},
  };
  for (const Bad& b : bad) {
    Result<Time> t = Time::ParseRFC3339(b.in);
    // Must stop the test here, as error() is read next and only a failed result has one.
    ASSERT_FALSE(t) << b.in;
    EXPECT_EQ(t.error().text(), b.err);
  }
}

TEST(WallTimeTest, ParseLocalArchiveStamp) {
  // POSIX offsets count west as positive, so -8 means eight hours east.
  LocalZone zone("CST-8");  // UTC+8, without tzdata
  const Time t = Time::Date(2026, 3, 7, 9, 5, 3, 42000000, 8 * 3600);
  const std::string stamp = t.Local().Format("2006-01-02T15-04-05.000");
  EXPECT_EQ(stamp, "2026-03-07T09-05-03.042");
  // The stamp carries no zone, so the offset lost in formatting has to come from TZ; the round
  // trip works only while both steps use the same zone.
  Result<Time> back = Time::Parse("2006-01-02T15-04-05.000", stamp, /*local=*/true);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->Equal(t));
  EXPECT_EQ(back->Offset(), 8 * 3600);
  // Without `local` the same text is read as UTC.
  EXPECT_EQ(Time::Parse("2006-01-02T15-04-05.000", stamp)->Sub(t), 8h);
  // .000 requires exactly three fraction digits, and "03.04" has two.
  EXPECT_FALSE(Time::Parse("2006-01-02T15-04-05.000", "2026-03-07T09-05-03.04"));
}

}  // namespace
}  // namespace kavri::base
