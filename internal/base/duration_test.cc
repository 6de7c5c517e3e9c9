/*
 * Checks formatting, rounding and parsing of durations against fixed tables, and then that
 * formatted text parses back to the same count. The tables concentrate on the places where the
 * result changes shape: steps between units, ties in rounding, and both ends of the int64 range.
 */
#include "internal/base/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSec = 1000000000;

TEST(DurationTest, Format) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // 59s and 60s sit on either side of the first carry, and whole hours show that zero minutes and
  // seconds are still written. The last two rows differ in the final digit because the lowest
  // int64 has a magnitude one above the highest.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {500000, "500\xC2\xB5s"},
      {1234567, "1.234567ms"},
      {100000001, "100.000001ms"},
      {250000000, "250ms"},
      {1500000000, "1.5s"},
      {1600000000, "1.6s"},
      {35200000000, "35.2s"},
      {59 * kSec, "59s"},
      {60 * kSec, "1m0s"},
      {90 * kSec, "1m30s"},
      {299 * kSec, "4m59s"},
      {300 * kSec, "5m0s"},
      {170 * kSec, "2m50s"},
      {180 * kSec, "3m0s"},
      {3600 * kSec, "1h0m0s"},
      // NOLINTBEGIN(bugprone-implicit-widening-of-multiplication-result): the int products are small constants
      {64 * 60 * kSec, "1h4m0s"},
      {2 * 3600 * kSec, "2h0m0s"},
      {366 * 24 * 3600 * kSec, "8784h0m0s"},
      // NOLINTEND(bugprone-implicit-widening-of-multiplication-result)
      {-1500000000, "-1.5s"},
      {-1000, "-1\xC2\xB5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
  }
}

TEST(DurationTest, RoundAndTruncate) {
  // The remainder is 678ns; doubled it exceeds 1000, so the value goes up by 322ns to 12346000ns.
  EXPECT_EQ(FormatDuration(Round(12345678ns, 1us)), "12.346ms");
  EXPECT_EQ(FormatDuration(Round(12345678ns, 1ms)), "12ms");
  EXPECT_EQ(FormatDuration(Round(1500ms, 1s)), "2s");
  // Together with the 1500ms case this pins ties going away from zero; rounding ties to even would
  // give 2s here.
  EXPECT_EQ(FormatDuration(Round(2500ms, 1s)), "3s");
  EXPECT_EQ(FormatDuration(Round(-1500ms, 1s)), "-2s");
  EXPECT_EQ(FormatDuration(Round(299500ms, 1s)), "5m0s");
  EXPECT_EQ(FormatDuration(Truncate(1999ms, 1s)), "1s");
  EXPECT_EQ(FormatDuration(Truncate(-1999ms, 1s)), "-1s");
  EXPECT_EQ(Round(7ns, 0ns), 7ns);
  // Rounding up past the largest value saturates instead of wrapping.
  EXPECT_EQ(Round(Duration::max(), 1h), Duration::max());
  // The remainder is over 47 minutes, more than half of the hour, so the next multiple lies below
  // the range and the result stays at the minimum.
  EXPECT_EQ(Round(Duration::min(), 1h), Duration::min());
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    int64_t ns;
  };
  // Both code points for micro are accepted, a bare zero may carry a sign, and "0.1ns" is cut to 0
  // rather than refused.
  const Case ok[] = {
      {"1m30s", 90 * kSec},
      {"1.5h", 5400 * kSec},
      {".5s", 500000000},
      {"1.s", kSec},
      {"500us", 500000},
      {"500\xC2\xB5s", 500000},
      {"500\xCE\xBCs", 500000},
      {"-1.5s", -1500000000},
      {"+5s", 5 * kSec},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"0.1ns", 0},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : ok) {
    Result<Duration> d = ParseDuration(c.in);
    // Stops the test on a failed parse, before the value is read from the result.
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // "1e3s" reports the unit "e" because a unit ends at the next digit. 9223372036854775808ns is
  // one above the maximum and is valid only with a minus sign.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"3s2", "time: missing unit in duration \"3s2\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1_000s", "time: unknown unit \"_\" in duration \"1_000s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {"1\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
  };
  for (const Bad& b : bad) {
    Result<Duration> d = ParseDuration(b.in);
    ASSERT_FALSE(d) << b.in;
    // Compares the complete message, so a change in wording or quoting shows up here.
    EXPECT_EQ(d.error().text(), b.err);
  }
}

TEST(DurationTest, FormatParsesBack) {
  // 999 and 1001 lie around the step from ns to µs, and -7200000000001 needs a fraction after zero
  // minutes and seconds.
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789012}, int64_t{-7200000000001},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    Result<Duration> d = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(d) << ns;
    EXPECT_EQ(d->count(), ns);
  }
}

}  // namespace
}  // namespace kavri::base
