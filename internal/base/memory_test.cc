#include "internal/base/memory.h"

#include <atomic>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// Counts the give-backs; the later ones run on the group's task.
struct giveBackFixture {
  FakeClock clock;
  std::atomic<int> trims{0};
  TaskGroup tasks;
  HeapGiveBack g{clock, [this] { ++trims; }};
};

TEST(HeapGiveBackTest, AtOnceThenTwiceLaterWithOneScheduleAtATime) {
  giveBackFixture f;
  f.g.Run(f.tasks);
  EXPECT_EQ(f.trims, 1);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // While the later runs are pending a second call gives back only now.
  f.g.Run(f.tasks);
  EXPECT_EQ(f.trims, 2);
  EXPECT_EQ(f.g.Runs(), 2u);
  ASSERT_EQ(f.tasks.Running(), 1u);

  f.clock.Advance(5s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.trims, 3);
  f.clock.Advance(25s);
  f.tasks.Wait();
  EXPECT_EQ(f.trims, 4);
  EXPECT_EQ(f.tasks.Running(), 0u);

  // Done: the next call schedules the later runs again, and a stop ends
  // them without another give-back.
  f.g.Run(f.tasks);
  EXPECT_EQ(f.trims, 5);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.tasks.Stop();
  EXPECT_EQ(f.trims, 5);

  // A stopped group takes no task; the give-back at once still runs, every
  // time.
  f.g.Run(f.tasks);
  f.g.Run(f.tasks);
  EXPECT_EQ(f.trims, 7);
  EXPECT_EQ(f.g.Runs(), 5u);
}

TEST(HeapGiveBackTest, TheLaterRunsOutliveTheObjectUntilTheGroupStops) {
  FakeClock clock;
  std::atomic<int> trims{0};
  TaskGroup tasks;
  {
    HeapGiveBack g(clock, [&trims] { ++trims; });
    g.Run(tasks);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(trims, 2);
  tasks.Stop();
}

}  // namespace
}  // namespace kavri::base
