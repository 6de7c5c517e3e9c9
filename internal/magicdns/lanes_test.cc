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
    Held h;
    int used;
    bool want;
  } rows[] = {
      {{0, 0, 0, false}, 9, true},    // a new lane takes the last unit
      {{0, 0, 0, false}, 10, false},  // but not beyond the capacity
      {{3, 0, 0, false}, 7, true},    // a new client of a busy lane: all but half the reserve
      {{3, 0, 0, false}, 8, false},   //
      {{3, 3, 0, false}, 5, true},    // a new zone of a busy client: more than the reserve free
      {{3, 3, 0, false}, 6, false},   // no privilege of its own
      {{3, 3, 3, false}, 6, false},   //
      {{9, 5, 1, false}, 0, false},   // its client at the share
      {{3, 3, 0, true}, 7, true},     // a recent zone: all but half the reserve
      {{3, 3, 2, true}, 8, false},    //
      {{9, 6, 1, true}, 0, true},     // and past the share by half the reserve
      {{9, 7, 1, true}, 0, false},    //
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MayTake(b, r.h, r.used), r.want) << "lane " << r.h.lane << " client " << r.h.client << " zone "
                                               << r.h.zone << " recent " << r.h.recent << " used " << r.used;
  }
}

// Every address of this host is one client, and so are the addresses of
// one group (the longest prefix wins); any other address is its own.
TEST(LaneBoundTest, ClientOf) {
  const ClientGroups groups{{netx::Prefix::MustParse("10.168.0.7/32"), "peer-7"},
                            {netx::Prefix::MustParse("192.168.7.0/24"), "peer-7"},
                            {netx::Prefix::MustParse("192.168.0.0/16"), "peer-9"},
                            {netx::Prefix::MustParse("127.0.9.0/24"), "peer-x"}};
  struct Row {
    const char* addr;
    const char* client;
  } rows[] = {
      {"127.0.0.1", "localhost"},        {"127.201.7.33", "localhost"},   {"::1", "localhost"},
      {"::ffff:127.0.0.2", "localhost"}, {"127.0.9.1", "peer-x"},  // a group comes first
      {"10.168.0.7", "peer-7"},          {"192.168.7.20", "peer-7"},      {"192.168.8.20", "peer-9"},
      {"10.168.0.8", "10.168.0.8"},      {"::ffff:10.0.0.2", "10.0.0.2"}, {"fd00::2", "fd00::2"},
  };
  for (const auto& r : rows) EXPECT_EQ(ClientOf(netx::Addr::MustParse(r.addr), groups), r.client) << r.addr;
}

// A zone is recent from its second answer; zones answered once each, in
// any number, push no recent zone out; the recent ones are bounded.
TEST(LaneBoundTest, RecentZones) {
  RecentZones r(2, 4);
  const ShareKey www{"up", "localhost", "zzz.test"};
  r.Answered(www);
  EXPECT_FALSE(r.Has(www));
  r.Answered(www);
  EXPECT_TRUE(r.Has(www));
  EXPECT_FALSE(r.Has({"up", "10.0.0.2", "zzz.test"}));  // per client
  for (int i = 0; i < 100; i++) r.Answered({"up", "localhost", fmt::format("z{}.example", i)});
  EXPECT_TRUE(r.Has(www));
  // Answered once, then pushed out of those seen once: not recent.
  EXPECT_FALSE(r.Has({"up", "localhost", "z0.example"}));
  r.Answered({"up", "localhost", "z99.example"});
  EXPECT_TRUE(r.Has({"up", "localhost", "z99.example"}));
  for (const char* z : {"a.test", "b.test"}) {
    r.Answered({"up", "localhost", z});
    r.Answered({"up", "localhost", z});
  }
  EXPECT_FALSE(r.Has(www));  // the oldest of three recent ones, at a bound of two
  EXPECT_TRUE(r.Has({"up", "localhost", "b.test"}));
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

std::shared_ptr<RecentZones> Recent() { return std::make_shared<RecentZones>(kRecentZones, kSeenZones); }

// Makes key's zone recent, as two answers do.
void Answer(RecentZones& r, const ShareKey& key) {
  r.Answered(key);
  r.Answered(key);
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
// free. A lone flooded key takes every forwarder outside the reserve, and
// a new zone each is no more than one zone.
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
       share, kForwarders - kIdleReserve},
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
    ForwardQueue q(kForwarderBound, kQueueBound, Recent(), kQueuedQueryMaxAge);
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

// While a flood holds all it may, a free forwarder goes to the lane or
// client that holds the fewest (the zones: RecentZonesThenArrival).
TEST(ForwardQueueTest, TheKeyHoldingFewestGoesFirst) {
  struct Row {
    const char* level;
    ShareKey flood, other;
  } rows[] = {
      {"lane", {"dead", "127.0.0.1", "d.example"}, {"live", "127.0.0.1", "d.example"}},
      {"client", {"up", "10.0.0.1", "slow.example"}, {"up", "10.0.0.2", "slow.example"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.level);
    ForwardQueue q(kForwarderBound, kQueueBound, Recent(), kQueuedQueryMaxAge);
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
    ForwardQueue q(kForwarderBound, kQueueBound, Recent(), kQueuedQueryMaxAge);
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
  auto recent = Recent();
  Answer(*recent, {"up", "localhost", "ordinary.example"});
  ForwardQueue q(kForwarderBound, kQueueBound, recent, kQueuedQueryMaxAge);
  const ShareKey flood{"up", "localhost", "slow.example"};
  int held = 0;
  while (held < kForwarders && q.TryHold(flood)) held++;
  EXPECT_EQ(held, kForwarders - kIdleReserve);
  EXPECT_FALSE(q.TryHold({"up", "localhost", "new.example"}));
  EXPECT_TRUE(q.TryHold({"up", "localhost", "ordinary.example"}));
  EXPECT_TRUE(q.TryHold({"up", "10.0.0.2", "slow.example"}));
  for (int i = 0; i < 3; i++) q.Done(flood);
  EXPECT_TRUE(q.TryHold(flood));
  EXPECT_FALSE(q.TryHold(flood));
}

// Clients that ask once each hold no more of their lane than a new
// client may take: another lane's query is taken at once, and so is a
// busy client's query for a zone answered recently.
TEST(ForwardQueueTest, ManyClientsOnceEachLeaveTheOtherLanes) {
  for (int clients : {kForwarders - kIdleReserve, kForwarders}) {
    SCOPED_TRACE(fmt::format("{} clients", clients));
    ForwardQueue q(kForwarderBound, kQueueBound, Recent(), kQueuedQueryMaxAge);
    for (int c = 0; c < clients; c++)
      ASSERT_TRUE(q.Offer(Job("dead", fmt::format("10.0.0.{}", c + 1), "d.example", 0)));
    auto dead = TakeAll(q);
    EXPECT_EQ(static_cast<int>(dead.size()), std::min(clients, kForwarders - kIdleReserve / 2));
    ASSERT_TRUE(q.Offer(Job("live", "10.0.0.1", "live.example", 0)));
    auto live = TakeAll(q);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].key.lane, "live");
  }
}

// Within a client, a recent zone goes before the others, whatever its
// name; among zones otherwise equal the first to arrive goes first, not
// the first in name order.
TEST(ForwardQueueTest, RecentZonesThenArrival) {
  auto recent = Recent();
  Answer(*recent, {"up", "localhost", "zzz.test"});
  ForwardQueue q(kForwarderBound, kQueueBound, recent, kQueuedQueryMaxAge);
  // The client is busy: its first request holds a forwarder.
  ASSERT_TRUE(q.Offer(Job("up", "localhost", "first.example", 0)));
  ASSERT_EQ(TakeAll(q).size(), 1u);
  for (const char* z : {"q2.example", "q1.example", "zzz.test", "aaa.example"}) {
    ASSERT_TRUE(q.Offer(Job("up", "localhost", z, 0)));
  }
  std::vector<std::string> order;
  for (const auto& j : TakeAll(q)) order.push_back(j.key.zone);
  EXPECT_EQ(order, (std::vector<std::string>{"zzz.test", "q2.example", "q1.example", "aaa.example"}));
}

// A request that waited longer than a stub resolver waits is dropped when
// a forwarder looks for work or a request is offered, and counted.
TEST(ForwardQueueTest, OldRequestsAreDropped) {
  base::FakeClock clock;
  ForwardQueue q(kForwarderBound, kQueueBound, Recent(), kQueuedQueryMaxAge, clock);
  const double before = ExpiredQueries().Value();
  // The forwarders busy, so that requests wait.
  int holders = 0;
  while (q.TryHold({"up", fmt::format("10.0.1.{}", holders), "z.example"})) holders++;
  ASSERT_GT(holders, kIdleReserve);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Offer(Job("up", "10.0.0.1", fmt::format("old{}.example", i), i)));
  clock.Advance(kQueuedQueryMaxAge / 2);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(q.Offer(Job("up", "10.0.0.2", "new.example", i)));
  clock.Advance(kQueuedQueryMaxAge / 2 + std::chrono::milliseconds(1));
  for (int c = 0; c < kIdleReserve; c++) q.Done({"up", fmt::format("10.0.1.{}", c), "z.example"});
  auto taken = TakeAll(q);
  ASSERT_EQ(taken.size(), 2u);
  for (const auto& j : taken) EXPECT_EQ(j.key.zone, "new.example");
  EXPECT_EQ(q.Expired(), 3u);
  EXPECT_EQ(ExpiredQueries().Value() - before, 3);

  // Offering expires the old ones too.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Offer(Job("up", "10.0.0.3", "late.example", i)));
  clock.Advance(kQueuedQueryMaxAge + std::chrono::milliseconds(1));
  ASSERT_TRUE(q.Offer(Job("up", "10.0.0.4", "x.example", 0)));
  EXPECT_EQ(q.Expired(), 6u);
}

TEST(ForwardQueueTest, ClosedQueueTakesAndGivesNothing) {
  ForwardQueue q(kForwarderBound, kQueueBound, Recent(), kQueuedQueryMaxAge);
  ASSERT_TRUE(q.Offer(Job("a", "c", "z", 0)));
  q.Close();
  EXPECT_FALSE(q.Offer(Job("a", "c", "z", 1)));
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(q.Take(base::Context::Background()));
  EXPECT_FALSE(q.TryHold({"a", "c", "z"}));
}

}  // namespace
}  // namespace kavri::magicdns
