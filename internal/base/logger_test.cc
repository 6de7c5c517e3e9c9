#include "internal/base/logger.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// Runs the test body with TZ set to zone, then restores it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LoggerTest, PrefixIsLocalTime) {
  ZoneGuard tz("CST-8");
  FakeClock clock;  // 2026-03-07T01:05:03Z
  EXPECT_EQ(LogPrefix(clock.WallNow()), "2026/03/07 09:05:03 ");
  EXPECT_EQ(LogPrefix(clock.WallNow() + 999ms), "2026/03/07 09:05:03 ");
}

TEST(LoggerTest, RecordsGetPrefixAndOneNewline) {
  ZoneGuard tz("UTC0");
  FakeClock clock;
  SetLogClock(&clock);
  LogCapture cap;
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"agent: started", "2026/03/07 01:05:03 agent: started"},
      {"wg: ready\n", "2026/03/07 01:05:03 wg: ready"},
      {"", "2026/03/07 01:05:03 "},
      {"two\nlines", "2026/03/07 01:05:03 two\nlines"},  // prefix on the first only
  };
  for (const auto& c : cases) Log(c.text);
  Logf("derp: region {} up after {}ms", 3, 250);
  SetLogClock(nullptr);
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(recs[i], cases[i].want);
  EXPECT_EQ(cap.Texts()[4], "derp: region 3 up after 250ms");
  EXPECT_TRUE(cap.Contains("region 3"));
}

// A sink that remembers the exact bytes of each Write.
class RawSink : public LogSink {
 public:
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
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Logf("t{} i{}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(SetLogSink(previous), raw);
  ASSERT_EQ(raw->writes.size(), 400u);
  for (const auto& w : raw->writes) {
    ASSERT_EQ(w.back(), '\n');
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
  }
}

// A sink that logs from inside Write (a writer reporting its own trouble).
class ReentrantSink : public LogSink {
 public:
  void Write(std::string_view b) override {
    writes.emplace_back(b);
    if (writes.size() == 1) Log("sink trouble");  // must not deadlock
  }
  std::vector<std::string> writes;
};

TEST(LoggerTest, SinkThatLogsDoesNotDeadlock) {
  auto sink = std::make_shared<ReentrantSink>();
  auto previous = SetLogSink(sink);
  testing::internal::CaptureStderr();
  Log("first");
  Log("second");
  std::string err = testing::internal::GetCapturedStderr();
  SetLogSink(previous);
  EXPECT_EQ(sink->writes.size(), 2u);
  EXPECT_NE(err.find(" sink trouble\n"), std::string::npos);
}

TEST(LoggerTest, CaptureWaitsForARecordFromAnotherThread) {
  LogCapture cap;
  std::thread t([] { Log("agent: stopped cleanly"); });
  EXPECT_TRUE(cap.WaitFor("stopped cleanly"));
  t.join();
  EXPECT_FALSE(cap.WaitFor("never", 1ms));
  cap.Clear();
  EXPECT_TRUE(cap.Records().empty());
}

}  // namespace
}  // namespace kavri::base
