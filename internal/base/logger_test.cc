/*
 * Checks the logger through its public calls, reading results back from a LogCapture or from small
 * sinks defined here. The sink and clock are process-wide, so each test that replaces one restores
 * it before it ends. Expected stamps come from the C library instead of LogPrefix, which keeps the
 * comparison independent of the code under test.
 */
#include "internal/base/logger.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// The local "2006/01/02 15:04:05 " of t by the C library, whatever the
// machine's zone.
std::string LocalStamp(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The stamp takes 20 characters and a NUL, so 32 bytes are enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(LoggerTest, PrefixIsLocalTime) {
  FakeClock clock;  // 2026-03-07T01:05:03Z
  EXPECT_EQ(LogPrefix(clock.WallNow()), LocalStamp(clock.WallNow()));
  EXPECT_EQ(LogPrefix(clock.WallNow() + 999ms), LocalStamp(clock.WallNow()));                  // seconds, not rounded
  // 200 days after 7 March is 23 September, so in a zone with daylight saving the offset can
  // differ from the first case.
  EXPECT_EQ(LogPrefix(clock.WallNow() + 24h * 200), LocalStamp(clock.WallNow() + 24h * 200));  // summer time
}

TEST(LoggerTest, RecordsGetPrefixAndOneNewline) {
  FakeClock clock;
  SetLogClock(&clock);
  const std::string p = LocalStamp(clock.WallNow());
  LogCapture cap;
  struct Case {
    std::string text;
    std::string want;
  };
  // The capture strips one final newline. If the logger doubled the one after "wg: ready", the
  // other would remain and the comparison would fail.
  const Case cases[] = {
      {"agent: started", p + "agent: started"},
      {"wg: ready\n", p + "wg: ready"},
      {"", p},
      {"two\nlines", p + "two\nlines"},  // prefix on the first only
  };
  for (const auto& c : cases) Log(c.text);
  Logf("derp: region {} up after {}ms", 3, 250);
  // Reset before the first ASSERT, which may return early and leave the logger pointing at a
  // destroyed local clock.
  SetLogClock(nullptr);
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(recs[i], cases[i].want);
  EXPECT_EQ(cap.Texts()[4], "derp: region 3 up after 250ms");
  EXPECT_TRUE(cap.Contains("region 3"));
}

// A level changes where a record may go, never its text.
TEST(LoggerTest, LevelTravelsBesideTheSameText) {
  FakeClock clock;
  SetLogClock(&clock);
  LogCapture cap;
  Log("agent: up");
  LogWarnf("agent: peer {} skipped: {}", "\"x\"", "bad key");
  LogError("agent: ERROR refused");
  SetLogClock(nullptr);
  const std::string p = LocalStamp(clock.WallNow());
  EXPECT_EQ(cap.Records(), (std::vector<std::string>{p + "agent: up", p + "agent: peer \"x\" skipped: bad key",
                                                     p + "agent: ERROR refused"}));
  EXPECT_EQ(cap.LevelOf("agent: up"), LogLevel::kInfo);
  EXPECT_EQ(cap.LevelOf("skipped"), LogLevel::kWarning);
  EXPECT_EQ(cap.LevelOf("refused"), LogLevel::kError);
  EXPECT_EQ(cap.LevelOf("not logged"), std::nullopt);
}

// A sink that remembers the exact bytes of each Write.
class RawSink : public LogSink {
 public:
  // WriteAt is not overridden, so the base class drops the level and forwards the bytes here.
  void Write(std::string_view b) override {
    std::lock_guard lk(mu);
    writes.emplace_back(b);
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

TEST(LoggerTest, SinkSwapAndOneWritePerRecordUnderConcurrency) {
  auto raw = std::make_shared<RawSink>();
  auto previous = SetLogSink(raw);
  std::vector<std::thread> ts;
  ts.reserve(4);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Logf("t{} i{}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(SetLogSink(previous), raw);
  // 4 threads times 100 records; the threads are joined and the sink is swapped out, so writes is
  // read without its mutex.
  ASSERT_EQ(raw->writes.size(), 400u);
  for (const auto& w : raw->writes) {
    ASSERT_EQ(w.back(), '\n');
    // The first newline is also the last byte, so no write holds two records.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
  }
}

// A sink that logs from inside Write (a writer reporting its own trouble).
class ReentrantSink : public LogSink {
 public:
  void Write(std::string_view b) override {
    writes.emplace_back(b);
    // Only the first write logs. The nested record bypasses this sink, so writes does not grow
    // from it.
    if (writes.size() == 1) Log("sink trouble");  // must not deadlock
  }
  std::vector<std::string> writes;
};

TEST(LoggerTest, SinkThatLogsDoesNotDeadlock) {
  auto sink = std::make_shared<ReentrantSink>();
  auto previous = SetLogSink(sink);
  // Capturing works on the descriptor, so it also sees the logger's direct writes to fd 2.
  testing::internal::CaptureStderr();
  Log("first");
  Log("second");
  std::string err = testing::internal::GetCapturedStderr();
  SetLogSink(previous);
  EXPECT_EQ(sink->writes.size(), 2u);
  // The leading space is the end of the prefix: nested records are stamped too.
  EXPECT_NE(err.find(" sink trouble\n"), std::string::npos);
}

TEST(LoggerTest, CaptureWaitsForARecordFromAnotherThread) {
  LogCapture cap;
  std::thread t([] { Log("agent: stopped cleanly"); });
  // Passes whether the thread logs before or during the wait.
  EXPECT_TRUE(cap.WaitFor("stopped cleanly"));
  t.join();
  EXPECT_FALSE(cap.WaitFor("never", 1ms));
  cap.Clear();
  EXPECT_TRUE(cap.Records().empty());
}

}  // namespace
}  // namespace kavri::base
