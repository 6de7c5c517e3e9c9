#include "internal/magicdns/lanes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "internal/magicdns/local_server.h"

namespace kavri::magicdns {
namespace {

TEST(LaneBoundTest, MayTake) {
  const Bound b{10, 5, 4};
  struct Row {
    int client;
    int zone;
    int used;
    bool want;
  } rows[] = {
      {0, 0, 0, true},   {0, 0, 9, true},  // a client holding nothing takes the reserve too
      {0, 0, 10, false},                   // but not beyond the capacity
      {3, 0, 7, true},                     // a new zone of a busy client: all but half the reserve
      {3, 0, 8, false},                    //
      {3, 2, 5, true},                     // a busy key: more than the reserve free, below the share
      {3, 2, 6, false},                    // the reserve is kept
      {5, 1, 0, false},                    // its client at the share
      {5, 5, 0, false},  {4, 4, 0, true},  // its zone at the share
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MayTake(b, {r.client, r.zone}, r.used), r.want)
        << "client " << r.client << " zone " << r.zone << " used " << r.used;
  }
}

TEST(LaneBoundTest, ZoneOf) {
  struct Row {
    const char* name;
    const char* zone;
  } rows[] = {
      {"www.ordinary.example", "ordinary.example"},
      {"r17.slow.example", "slow.example"},
      {"example", "example"},
      {"a\\.b.example", "example"},  // an escaped dot is inside the first label
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ZoneOf(r.name), r.zone) << r.name;
}

ForwardJob Job(const std::string& lane, const std::string& client, const std::string& zone, int i) {
  ForwardJob j;
  j.request = fmt::format("{}/{}/{}#{}", lane, client, zone, i);
  j.key = {lane, client, zone};
  return j;
}

// Takes jobs as the forwarders would, each held until given back.
std::vector<ForwardJob> TakeAll(ForwardQueue& q) {
  std::vector<ForwardJob> out;
  while (auto j = q.TryTake()) out.push_back(std::move(*j));
  return out;
}

// Floods offered in turn as the readers would see them: what they queue
// and take leaves the reserves, so another client's request is queued and
// taken at once, and the flood takes no more while only the reserve is
// free. A lone flooded key takes every forwarder outside the reserve.
TEST(ForwardQueueTest, FloodsLeaveTheReserves) {
  constexpr int kFlood = static_cast<int>(kForwardQueue);
  const int share = static_cast<int>(kQueueShare);
  struct Row {
    const char* flood;
    int keys;                               // flooded keys, offered in turn
    std::function<ShareKey(int, int)> key;  // of the i-th request of key k
    int queued;                             // requests the flood may queue in all
    int taken;                              // forwarders it may hold in all
  } rows[] = {
      {"one zone of one client", 1,
       [](int, int) {
         return ShareKey{"up", "10.0.0.1", "slow.example"};
       },
       share, kForwarders - kIdleReserve},
      {"a new zone each from one client", 1,
       [](int i, int) {
         return ShareKey{"up", "10.0.0.1", fmt::format("z{}.example", i)};
       },
       static_cast<int>(kForwardQueue - kQueueReserve / 2), kForwarders - kIdleReserve / 2},
      {"two dead domains", 2,
       [](int, int k) {
         return ShareKey{fmt::format("dead{}", k), "127.0.0.1", "d.example"};
       },
       2 * share, kForwarders - kIdleReserve},
      {"four dead domains", 4,
       [](int, int k) {
         return ShareKey{fmt::format("dead{}", k), "127.0.0.1", "d.example"};
       },
       static_cast<int>(kForwardQueue - kQueueReserve), kForwarders - kIdleReserve},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.flood);
    ForwardQueue q(kForwarderBound, kQueueBound);
    int queued = 0;
    for (int i = 0; i < kFlood; i++) {
      for (int k = 0; k < r.keys; k++) {
        ShareKey key = r.key(i, k);
        queued += q.Offer(Job(key.lane, key.client, key.zone, i)) ? 1 : 0;
      }
    }
    EXPECT_EQ(queued, r.queued);
    auto taken = TakeAll(q);
    ASSERT_EQ(static_cast<int>(taken.size()), r.taken);

    ASSERT_TRUE(q.Offer(Job("up", "10.0.0.2", "ordinary.example", 0)));
    auto other = q.TryTake();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->key.client, "10.0.0.2");
    // The flood stays off the reserve.
    EXPECT_FALSE(q.TryTake());
    q.Done(other->key);
    EXPECT_FALSE(q.TryTake());
    // One of its forwarders free again: it takes that one, no more.
    q.Done(taken[0].key);
    auto more = TakeAll(q);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_NE(more[0].key.client, "10.0.0.2");
  }
}

// While a flood holds all it may, a free forwarder goes to the key that
// holds the fewest, at each level.
TEST(ForwardQueueTest, TheKeyHoldingFewestGoesFirst) {
  struct Row {
    const char* level;
    ShareKey flood, other;
  } rows[] = {
      {"lane", {"dead", "127.0.0.1", "d.example"}, {"live", "127.0.0.1", "d.example"}},
      {"client", {"up", "10.0.0.1", "slow.example"}, {"up", "10.0.0.2", "slow.example"}},
      {"zone", {"up", "127.0.0.1", "slow.example"}, {"up", "127.0.0.1", "ordinary.example"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.level);
    ForwardQueue q(kForwarderBound, kQueueBound);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(q.Offer(Job(r.flood.lane, r.flood.client, r.flood.zone, i)));
    auto flood = TakeAll(q);
    ASSERT_EQ(static_cast<int>(flood.size()), kForwarders - kIdleReserve);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Offer(Job(r.other.lane, r.other.client, r.other.zone, i)));
    // The first goes at once, on the reserve.
    auto first = TakeAll(q);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].request, Job(r.other.lane, r.other.client, r.other.zone, 0).request);
    // Once more than the reserve is free, each forwarder the flood gives
    // back goes to the other key while it waits, though the flood's
    // requests came first.
    q.Done(flood[1].key);
    for (int i = 1; i < 3; i++) {
      q.Done(flood[i + 1].key);
      auto next = TakeAll(q);
      ASSERT_EQ(next.size(), 1u) << i;
      EXPECT_EQ(next[0].request, Job(r.other.lane, r.other.client, r.other.zone, i).request);
    }
    q.Done(flood[0].key);
    auto again = TakeAll(q);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].key.zone, r.flood.zone);
  }
}

TEST(ForwardQueueTest, KeysAreTakenInTurn) {
  for (const char* level : {"lane", "client", "zone"}) {
    SCOPED_TRACE(level);
    auto job = [&](const std::string& k, int i) {
      const std::string l = level;
      return Job(l == "lane" ? k : "up", l == "client" ? k : "127.0.0.1", l == "zone" ? k : "z.example", i);
    };
    ForwardQueue q(kForwarderBound, kQueueBound);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Offer(job("a", i)));
    ASSERT_TRUE(q.Offer(job("b", 0)));
    ASSERT_TRUE(q.Offer(job("c", 0)));
    std::vector<std::string> order;
    for (const auto& j : TakeAll(q)) order.push_back(j.request);
    EXPECT_EQ(order, (std::vector<std::string>{job("a", 0).request, job("b", 0).request, job("c", 0).request,
                                               job("a", 1).request, job("a", 2).request}));
  }
}

// The TCP form: held without a queue, under the same rule.
TEST(ForwardQueueTest, HoldWithoutQueue) {
  ForwardQueue q(kForwarderBound, kQueueBound);
  const ShareKey flood{"up", "127.0.0.1", "slow.example"};
  int held = 0;
  while (held < kForwarders && q.TryHold(flood)) held++;
  EXPECT_EQ(held, kForwarders - kIdleReserve);
  EXPECT_TRUE(q.TryHold({"up", "127.0.0.1", "ordinary.example"}));
  EXPECT_TRUE(q.TryHold({"up", "10.0.0.2", "slow.example"}));
  for (int i = 0; i < 3; i++) q.Done(flood);
  EXPECT_TRUE(q.TryHold(flood));
  EXPECT_FALSE(q.TryHold(flood));
}

TEST(ForwardQueueTest, ClosedQueueTakesAndGivesNothing) {
  ForwardQueue q(kForwarderBound, kQueueBound);
  ASSERT_TRUE(q.Offer(Job("a", "c", "z", 0)));
  q.Close();
  EXPECT_FALSE(q.Offer(Job("a", "c", "z", 1)));
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(q.Take(base::Context::Background()));
  EXPECT_FALSE(q.TryHold({"a", "c", "z"}));
}

}  // namespace
}  // namespace kavri::magicdns
