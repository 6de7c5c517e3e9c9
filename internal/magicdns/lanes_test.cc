#include "internal/magicdns/lanes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/magicdns/local_server.h"

namespace kavri::magicdns {
namespace {

TEST(LaneBoundTest, MayTake) {
  const Bound b{10, 5, 2};
  struct Row {
    int held;
    int used;
    bool want;
  } rows[] = {
      {0, 0, true},   {0, 9, true},   // a key holding nothing takes the reserve too
      {0, 10, false},                 // but not beyond the capacity
      {1, 7, true},   {4, 7, true},   // more than the reserve free, below the share
      {1, 8, false},  {4, 8, false},  // the reserve is kept
      {5, 5, false},                  // at its share
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MayTake(b, r.held, r.used), r.want) << "held " << r.held << " used " << r.used;
  }
}

ForwardJob Job(const std::string& lane, int i) {
  ForwardJob j;
  j.request = fmt::format("{}#{}", lane, i);
  j.lane = lane;
  return j;
}

// Takes jobs as the forwarders would, each held until given back.
std::vector<ForwardJob> TakeAll(ForwardQueue& q) {
  std::vector<ForwardJob> out;
  while (auto j = q.TryTake()) out.push_back(std::move(*j));
  return out;
}

// Lanes flooded with more requests than they may queue or forward, offered
// in turn as the readers would see them: what they queue and take leaves
// the reserves, so another lane's request is queued and taken at once.
TEST(ForwardQueueTest, FloodedLanesLeaveTheReserves) {
  constexpr int kFlood = static_cast<int>(kForwardQueue);
  struct Row {
    int lanes;
    int queued;  // requests the flooded lanes may queue in all
    int taken;   // forwarders they may hold in all
  } rows[] = {
      {1, static_cast<int>(kLaneQueue), kLaneShare},
      {2, 2 * static_cast<int>(kLaneQueue), kForwarders - kIdleReserve},
      {4, static_cast<int>(kForwardQueue - kQueueReserve), kForwarders - kIdleReserve},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} flooded lanes", r.lanes));
    ForwardQueue q(kForwarderBound, kQueueBound);
    int queued = 0;
    for (int i = 0; i < kFlood; i++) {
      for (int l = 0; l < r.lanes; l++) queued += q.Offer(Job(fmt::format("dead{}", l), i)) ? 1 : 0;
    }
    EXPECT_EQ(queued, r.queued);
    EXPECT_EQ(static_cast<int>(TakeAll(q).size()), r.taken);

    ASSERT_TRUE(q.Offer(Job("live", 0)));
    auto live = q.TryTake();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->lane, "live");
    // The flooded lanes stay off the reserve.
    EXPECT_FALSE(q.TryTake());
    q.Done("live");
    EXPECT_FALSE(q.TryTake());
    // Once more than the reserve is free again, the flooded lanes go on
    // up to it.
    q.Done("dead0");
    q.Done("dead0");
    auto more = TakeAll(q);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_TRUE(more[0].lane.starts_with("dead") && more[1].lane.starts_with("dead"));
  }
}

TEST(ForwardQueueTest, LanesAreTakenInTurn) {
  ForwardQueue q(kForwarderBound, kQueueBound);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Offer(Job("a", i)));
  ASSERT_TRUE(q.Offer(Job("b", 0)));
  ASSERT_TRUE(q.Offer(Job("c", 0)));
  std::vector<std::string> order;
  for (const auto& j : TakeAll(q)) order.push_back(j.request);
  EXPECT_EQ(order, (std::vector<std::string>{"a#0", "b#0", "c#0", "a#1", "a#2"}));
}

TEST(ForwardQueueTest, ClosedQueueTakesAndGivesNothing) {
  ForwardQueue q(kForwarderBound, kQueueBound);
  ASSERT_TRUE(q.Offer(Job("a", 0)));
  q.Close();
  EXPECT_FALSE(q.Offer(Job("a", 1)));
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(q.Take(base::Context::Background()));
}

}  // namespace
}  // namespace kavri::magicdns
