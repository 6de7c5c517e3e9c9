/*
 * Checks the time arithmetic, FakeClock, Ticker and the backoff helpers, mostly on simulated time.
 * Tests with a second thread use a handshake: WaitForSleepers until that thread is blocked, then
 * Advance or cancel. Without the first step the thread could compute its deadline from a clock
 * that had already moved, and stay blocked.
 */
#include "internal/base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/backoff.h"
#include "internal/base/sync.h"

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, UnsetTimesSaturate) {
  const SteadyTime now = SteadyTime(5s);
  struct Case {
    const char* name;
    SteadyTime t;
    Duration since;
    Duration until;
    bool before;
  };
  const Case cases[] = {
      {"unset", kUnsetTime, kMaxDuration, kMinDuration, false},
      {"past", now - 2s, 2s, -2s, false},
      {"future", now + 3s, -3s, 3s, true},
      {"now", now, 0s, 0s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Since(now, c.t), c.since) << c.name;
    EXPECT_EQ(Until(now, c.t), c.until) << c.name;
    EXPECT_EQ(Before(now, c.t), c.before) << c.name;
  }
  // "now − unset ≥ interval" holds for any interval, so first probes fire.
  FakeClock fc;
  // Since returns kMaxDuration here, about 292 years in nanoseconds, so even a hundred-year
  // interval has passed.
  EXPECT_GE(fc.Since(kUnsetTime), 24h * 365 * 100);
  EXPECT_FALSE(fc.Before(kUnsetTime));
  EXPECT_NE(fc.Now(), kUnsetTime);
  EXPECT_NE(RealClock().Now(), kUnsetTime);
}

TEST(ClockTest, SinceDoesNotOverflowAtTheEdges) {
  // Both true differences are outside the range of Duration, one at each end.
  EXPECT_EQ(Since(SteadyTime::max(), SteadyTime::min()), kMaxDuration);
  EXPECT_EQ(Since(SteadyTime::min(), SteadyTime::max()), kMinDuration);
}

TEST(ClockTest, FakeSleepWakesOnAdvance) {
  FakeClock clock;
  // -1 means Sleep has not returned; the thread stores 1 for a deadline reached and 0 for a sleep
  // cut short.
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.Sleep(Context(), 10s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(result.load(), -1);  // not woken before its time
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ClockTest, SleepEndsEarlyWhenContextEnds) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> result{-1};
  std::thread t([&, ctx = ctx] { result = clock.Sleep(ctx, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Time does not move here: the context's callback alone notifies the sleeper, which tests the
  // context before the time.
  cancel();
  t.join();
  EXPECT_EQ(result.load(), 0);
  // The real clock's sleep too.
  EXPECT_FALSE(RealClock().Sleep(ctx, 1h));
}

TEST(ClockTest, FakeWallTimeMovesWithAdvance) {
  FakeClock clock;
  auto w = clock.WallNow();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.WallNow() - w, 1500ms);
  clock.SetWall(w - 1h);  // a wall step back leaves monotonic time alone
  EXPECT_EQ(clock.WallNow(), w - 1h);
}

TEST(TickerTest, FirstTickAfterOnePeriodAndMissedTicksCollapse) {
  FakeClock clock;
  const SteadyTime start = clock.Now();
  Ticker t(clock, 10s);
  EXPECT_FALSE(t.TryTake());
  clock.Advance(9s);
  EXPECT_FALSE(t.TryTake());
  clock.Advance(1s);
  EXPECT_EQ(t.TryTake(), start + 10s);
  EXPECT_FALSE(t.TryTake());
  // Three periods missed: one pending tick, no burst, phase kept.
  clock.Advance(35s);
  // The clock stands at start + 45s, so the ticks of 20s, 30s and 40s are due: the earliest is
  // returned, and the next one is the first scheduled time after now.
  EXPECT_EQ(t.TryTake(), start + 20s);
  EXPECT_FALSE(t.TryTake());
  EXPECT_EQ(t.Next(), start + 50s);
}

TEST(TickerTest, ResetStopAndNonPositivePeriods) {
  FakeClock clock;
  Ticker t(clock, 10s);
  clock.Advance(10s);
  t.Reset(4s);  // drops the pending tick, restarts from now
  EXPECT_FALSE(t.TryTake());
  clock.Advance(4s);
  EXPECT_TRUE(t.TryTake());
  t.Stop();
  clock.Advance(1h);
  EXPECT_FALSE(t.TryTake());
  EXPECT_FALSE(t.Next());
  // Neither period sets a next tick, so TryTake returns before it divides by the period.
  for (Duration p : {0s, -1s}) {
    Ticker z(clock, p);
    clock.Advance(1h);
    EXPECT_FALSE(z.TryTake()) << p.count();
  }
}

TEST(TickerTest, WaitIsWokenByAdvance) {
  FakeClock clock;
  Ticker t(clock, 200ms);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> ticks{0};
  std::thread loop([&, ctx = ctx] {
    while (t.Wait(ctx)) ++ticks;
  });
  for (int i = 1; i <= 3; ++i) {
    // Waiting again means the previous tick was counted.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // A sleeper woken by Advance is no longer counted, so from the second round on a count of 1
    // means the loop has passed ++ticks and blocked again.
    EXPECT_EQ(ticks.load(), i - 1);
    clock.Advance(200ms);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  loop.join();
  EXPECT_EQ(ticks.load(), 3);
}

TEST(BackoffTest, JitterFormula) {
  struct Case {
    Duration interval;
    double r;
    Duration want;
  };
  // The expected values follow interval / 5 × (2r − 1): for 10s, r = 0 gives −2s, r = 0.75 gives
  // 1s, and r just under 1 stays below 2s.
  const Case cases[] = {
      {10s, 0.0, -2s},  {10s, 0.5, 0s}, {10s, 0.75, 1s}, {10s, 0.999999, Duration(1999996000)},
      {1ns, 0.9, 0ns},  // truncated toward zero
      {30s, 0.25, -3s},
  };
  for (const auto& c : cases) EXPECT_EQ(Jitter(c.interval, c.r), c.want) << c.r;
  for (int i = 0; i < 100; ++i) {
    Duration j = Jitter(10s);
    EXPECT_GE(j, -2s);
    EXPECT_LT(j, 2s);
  }
}

TEST(BackoffTest, DoublesToTheCapAndResets) {
  Backoff b(200ms, 30s);
  std::vector<Duration> got;
  got.reserve(10);
  for (int i = 0; i < 10; ++i) got.push_back(b.Next());
  std::vector<Duration> want = {200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s};
  EXPECT_EQ(got, want);
  b.Reset();
  EXPECT_EQ(b.Next(), 200ms);
  // Doubling 1s would give 2s, which is over the cap, so the second delay is the cap itself.
  Backoff odd(1s, 1500ms);
  EXPECT_EQ(odd.Next(), 1s);
  EXPECT_EQ(odd.Next(), 1500ms);
}

}  // namespace
}  // namespace kavri::base
