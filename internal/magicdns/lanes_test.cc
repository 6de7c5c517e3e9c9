#include "internal/magicdns/lanes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <future>
#include <random>
#include <set>

#include "internal/magicdns/local_server.h"
#include "internal/metrics/registry.h"

namespace kavri::magicdns {

// The tests' view into a queue's index: what it picks against a walk over
// every waiting zone, which is how the queue picked before it kept one.
class ForwardQueueProbe {
 public:
  explicit ForwardQueueProbe(ForwardQueue& q) : q_(q) {}

  // The first difference between the index and the walk, or nothing: the
  // order of every waiting zone (by its first request's seq), the first
  // few, the first that may take a forwarder, and the requests by seq.
  std::optional<std::string> Check() {
    std::lock_guard lk(q_.mu_);
    using Ref = std::tuple<int, uint64_t, int, uint64_t, int, int, int, uint64_t>;
    std::vector<Ref> all;
    std::optional<Ref> best;
    std::map<uint64_t, const ForwardQueue::Zone*> queued;
    const Bound b = q_.BoundLocked();
    for (const auto& [ln, lane] : q_.lanes_) {
      for (const auto& [cn, client] : lane.clients) {
        for (const auto& [zn, zone] : client.zones) {
          for (const ForwardJob& j : zone.waiting) queued.emplace(j.seq, &zone);
          if (zone.waiting.empty()) continue;
          const int domainHeld = client.domains.at(zone.domain).held;
          const Ref r{lane.held,   lane.served,
                      client.held, client.served,
                      domainHeld,  -static_cast<int>(zone.answered),
                      zone.held,   zone.waiting.front().seq};
          all.push_back(r);
          if (q_.MayForwardLocked(b, {lane.held, client.held, zone.held, zone.answered == Answered::kMarked},
                                  domainHeld, ln, cn, zone.domain, q_.held_) &&
              (!best || r < *best)) {
            best = r;
          }
        }
      }
    }
    std::sort(all.begin(), all.end());
    auto seqs = [](const std::vector<ForwardQueue::Pick>& picks) {
      std::vector<uint64_t> out;
      out.reserve(picks.size());
      for (const auto& p : picks) out.push_back(p.zone->waiting.front().seq);
      return out;
    };
    std::vector<uint64_t> want;
    want.reserve(all.size());
    for (const Ref& r : all) want.push_back(std::get<7>(r));
    if (auto got = seqs(q_.RankedLocked(all.size() + 1)); got != want) {
      return fmt::format("ranked: index {} walk {}", fmt::join(got, ","), fmt::join(want, ","));
    }
    want.resize(std::min<size_t>(want.size(), 3));
    if (auto got = seqs(q_.RankedLocked(3)); got != want) {
      return fmt::format("first 3: index {} walk {}", fmt::join(got, ","), fmt::join(want, ","));
    }
    const auto pick = q_.BestLocked(true);
    const uint64_t got = pick ? pick->zone->waiting.front().seq : 0;
    if (got != (best ? std::get<7>(*best) : 0)) {
      return fmt::format("may take: index {} walk {}", got, best ? std::get<7>(*best) : 0);
    }
    if (queued != std::map<uint64_t, const ForwardQueue::Zone*>(q_.queued_.begin(), q_.queued_.end())) {
      return fmt::format("{} requests by seq, {} waiting", q_.queued_.size(), queued.size());
    }
    return std::nullopt;
  }

  // Drops the requests past their age: true when exactly those older than
  // maxAge went.
  bool Expire(base::Duration maxAge) {
    std::lock_guard lk(q_.mu_);
    const base::SteadyTime now = q_.clock_.Now();
    std::set<uint64_t> want;
    for (const auto& [seq, queued] : WaitingLocked()) {
      if (now - queued <= maxAge) want.insert(seq);
    }
    q_.ExpireLocked();
    std::set<uint64_t> left;
    for (const auto& [seq, queued] : WaitingLocked()) left.insert(seq);
    return left == want;
  }

  void Withdraw(const ShareKey& key, const std::shared_ptr<Grant>& grant) {
    std::lock_guard lk(q_.mu_);
    q_.WithdrawLocked(key, grant);
  }

 private:
  // Every waiting request's seq and when it was queued.
  std::map<uint64_t, base::SteadyTime> WaitingLocked() {
    std::map<uint64_t, base::SteadyTime> out;
    for (const auto& [ln, lane] : q_.lanes_) {
      for (const auto& [cn, client] : lane.clients) {
        for (const auto& [zn, zone] : client.zones) {
          for (const ForwardJob& j : zone.waiting) out.emplace(j.seq, j.queued);
        }
      }
    }
    return out;
  }

  ForwardQueue& q_;
};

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

// The count of expired queries is on a scrape before any query expired
// (nothing here has touched it before the scrape), at zero in a process
// where none did: a scrape tells "none" from "not exported".
TEST(LaneBoundTest, ExpiredQueriesAreExportedFromTheStart) {
  const metrics::Gathered g = metrics::ProcessRegistry().Gather();
  auto f = std::find_if(g.families.begin(), g.families.end(), [](const metrics::MetricFamily& m) {
    return m.name == "kavri_agent_dns_queries_expired_total";
  });
  ASSERT_NE(f, g.families.end());
  EXPECT_EQ(f->type, metrics::MetricType::kCounter);
  ASSERT_EQ(f->metrics.size(), 1u);
  EXPECT_TRUE(f->metrics[0].labels.empty());
  EXPECT_EQ(f->metrics[0].value, ExpiredQueries().Value());
}

// A zone is marked by its second answer and stays so while it is answered
// within the time kept; zones answered once each, in any number, take no
// mark. A client's marks are its own: another client's zones answered
// twice, more than its room, take none of them; and a client whose room is
// full makes a new mark only once an old one aged out.
TEST(LaneBoundTest, RecentZones) {
  base::FakeClock clock;
  const auto keep = std::chrono::minutes(10);
  RecentZones r(2, 4, 3, keep, clock);
  auto twice = [&](const ShareKey& k) {
    r.Answer(k);
    r.Answer(k);
  };
  const ShareKey www{"up", "localhost", "zzz.test"};
  EXPECT_EQ(r.Of(www), Answered::kNever);
  r.Answer(www);
  EXPECT_EQ(r.Of(www), Answered::kOnce);
  r.Answer(www);
  EXPECT_EQ(r.Of(www), Answered::kMarked);
  EXPECT_EQ(r.Of({"up", "10.0.0.2", "zzz.test"}), Answered::kNever);  // per client
  for (int i = 0; i < 100; i++) r.Answer({"up", "localhost", fmt::format("z{}.example", i)});
  EXPECT_TRUE(r.Has(www));
  // Answered once, then pushed out of those answered once: never.
  EXPECT_EQ(r.Of({"up", "localhost", "z0.example"}), Answered::kNever);
  EXPECT_EQ(r.Of({"up", "localhost", "z99.example"}), Answered::kOnce);

  // Another client asks 300 zones twice: it fills its own room only.
  for (int i = 0; i < 300; i++) twice({"up", "10.0.0.9", fmt::format("f{}.example", i)});
  EXPECT_TRUE(r.Has(www));
  EXPECT_TRUE(r.Has({"up", "10.0.0.9", "f0.example"}));
  EXPECT_FALSE(r.Has({"up", "10.0.0.9", "f299.example"}));
  // Three clients are kept.
  r.Answer({"up", "10.0.0.3", "c.example"});
  r.Answer({"up", "10.0.0.4", "d.example"});
  EXPECT_EQ(r.Of({"up", "10.0.0.4", "d.example"}), Answered::kNever);

  // The client's room is full (two marks): a third zone waits.
  twice({"up", "localhost", "a.test"});
  twice({"up", "localhost", "b.test"});
  EXPECT_TRUE(r.Has({"up", "localhost", "a.test"}));
  EXPECT_FALSE(r.Has({"up", "localhost", "b.test"}));
  EXPECT_EQ(r.Of({"up", "localhost", "b.test"}), Answered::kOnce);
  // www is answered again halfway: a.test ages out first, then b.test
  // takes its place at its next answer.
  clock.Advance(keep / 2);
  r.Answer(www);
  clock.Advance(keep / 2 + std::chrono::seconds(1));
  EXPECT_EQ(r.Of({"up", "localhost", "a.test"}), Answered::kNever);
  EXPECT_TRUE(r.Has(www));
  r.Answer({"up", "localhost", "b.test"});
  r.Answer({"up", "localhost", "b.test"});
  EXPECT_TRUE(r.Has({"up", "localhost", "b.test"}));

  // A fourth client is kept once one of the three has nothing left.
  clock.Advance(keep + std::chrono::seconds(1));
  r.Answer({"up", "10.0.0.4", "d.example"});
  EXPECT_EQ(r.Of({"up", "10.0.0.4", "d.example"}), Answered::kOnce);
}

// With every client's room full (300 clients, each with two answers in
// each of 256 zones), an answer for a client that is not kept looks at one
// entry, not at the others' zones, and keeps nothing; the kept clients'
// marks stay. Once the client answered least lately has nothing left, the
// new one takes its place, again at the cost of a look or two.
TEST(LaneBoundTest, AClientPastTheKeptCostsALook) {
  base::FakeClock clock;
  RecentZones r(kRecentZones, kSeenZones, kRecentClients, kRecentZoneKeep, clock);
  for (int c = 0; c < 300; c++) {
    for (int z = 0; z < 256; z++) {
      const ShareKey k{"up", fmt::format("peer-{}", c), fmt::format("z{}.example", z)};
      r.Answer(k);
      r.Answer(k);
    }
  }
  const ShareKey late{"up", "peer-300", "z0.example"};
  const uint64_t before = r.Looked();
  for (int i = 0; i < 100; i++) r.Answer(late);
  EXPECT_LE(r.Looked() - before, 100u);
  EXPECT_EQ(r.Of(late), Answered::kNever);
  EXPECT_EQ(r.Of({"up", "peer-0", "z255.example"}), Answered::kMarked);
  EXPECT_EQ(r.Of({"up", "peer-299", "z0.example"}), Answered::kNever);  // never kept: 256 before it

  clock.Advance(kRecentZoneKeep / 2);
  r.Answer({"up", "peer-1", "z0.example"});
  clock.Advance(kRecentZoneKeep / 2 + std::chrono::seconds(1));
  const uint64_t aged = r.Looked();
  r.Answer(late);
  EXPECT_LE(r.Looked() - aged, 4u);
  EXPECT_EQ(r.Of(late), Answered::kOnce);
  EXPECT_EQ(r.Of({"up", "peer-1", "z0.example"}), Answered::kMarked);
}

TEST(LaneBoundTest, DomainOf) {
  struct Row {
    const char* zone;
    const char* domain;
  } rows[] = {
      {"z17.evil.test", "evil.test"},   {"b.z17.evil.test", "z17.evil.test"},
      {"evil.test", "evil.test"},       {"test", "test"},
      {"a\\.b.evil.test", "evil.test"}, {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(DomainOf(r.zone), r.domain) << r.zone;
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

std::shared_ptr<RecentZones> Recent(const base::Clock& clock = base::RealClock()) {
  return std::make_shared<RecentZones>(kRecentZones, kSeenZones, kRecentClients, kRecentZoneKeep, clock);
}

// The server's queue, on clock (which never moves unless told to, so no
// forward ages enough to be jostled).
std::unique_ptr<ForwardQueue> Queue(const base::Clock& clock, const std::shared_ptr<RecentZones>& recent = nullptr) {
  return std::make_unique<ForwardQueue>(kForwarderBound, kQueueBound, recent ? recent : Recent(clock),
                                        kQueuedQueryMaxAge, kJostleAge, clock);
}

// Marks key's zone, as two answers do.
void Answer(RecentZones& r, const ShareKey& key) {
  r.Answer(key);
  r.Answer(key);
}

// A job taken with its forwarder.
struct Taken : ForwardJob {
  Hold hold;
};

std::optional<Taken> TakeOne(ForwardQueue& q) {
  auto t = q.TryTake();
  if (!t) return std::nullopt;
  Taken out{std::move(t->first), std::move(t->second)};
  return out;
}

// Takes jobs as the forwarders would, each held until given back.
std::vector<Taken> TakeAll(ForwardQueue& q) {
  std::vector<Taken> out;
  while (auto j = TakeOne(q)) out.push_back(std::move(*j));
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
    base::FakeClock clock;
    auto qp = Queue(clock);
    ForwardQueue& q = *qp;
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
    auto other = TakeOne(q);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->key.client, "10.0.0.2");
    // The flood stays off the reserve.
    EXPECT_FALSE(q.TryTake());
    q.Done(other->hold);
    EXPECT_FALSE(q.TryTake());
    // One of its forwarders answered: it takes that one, no more.
    q.Done(taken[0].hold, true);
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
    base::FakeClock clock;
    auto qp = Queue(clock);
    ForwardQueue& q = *qp;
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
    q.Done(flood[1].hold);
    for (int i = 1; i < 3; i++) {
      q.Done(flood[i + 1].hold);
      auto next = TakeAll(q);
      ASSERT_EQ(next.size(), 1u) << i;
      EXPECT_EQ(next[0].request, Job(r.other.lane, r.other.client, r.other.zone, i).request);
    }
    // Its forwards ended unanswered; once one is answered, it takes the
    // forwarder that comes free.
    q.Done(flood[0].hold, true);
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
    base::FakeClock clock;
    auto qp = Queue(clock);
    ForwardQueue& q = *qp;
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
  base::FakeClock clock;
  auto recent = Recent(clock);
  Answer(*recent, {"up", "localhost", "ordinary.example"});
  auto qp = Queue(clock, recent);
  ForwardQueue& q = *qp;
  const ShareKey flood{"up", "localhost", "slow.example"};
  std::vector<Hold> held;
  while (held.size() < kForwarders) {
    auto h = q.TryHold(flood);
    if (!h) break;
    held.push_back(*h);
  }
  EXPECT_EQ(static_cast<int>(held.size()), kForwarders - kIdleReserve);
  EXPECT_FALSE(q.TryHold({"up", "localhost", "new.example"}));
  EXPECT_TRUE(q.TryHold({"up", "localhost", "ordinary.example"}));
  EXPECT_TRUE(q.TryHold({"up", "10.0.0.2", "slow.example"}));
  // Its forwards end unanswered: its domain holds no more than half the
  // reserve until one is answered again; the client's other domains may.
  for (int i = 0; i < 3; i++) q.Done(held[i]);
  EXPECT_FALSE(q.TryHold(flood));
  auto other = q.TryHold({"up", "localhost", "other.test"});
  EXPECT_TRUE(other);
  q.Done(*other);
  q.Done(held[3], true);
  EXPECT_TRUE(q.TryHold(flood));
  EXPECT_TRUE(q.TryHold(flood));
  EXPECT_FALSE(q.TryHold(flood));
}

// Clients that ask once each hold no more of their lane than a new
// client may take: another lane's query is taken at once, and so is a
// busy client's query for a zone answered recently.
TEST(ForwardQueueTest, ManyClientsOnceEachLeaveTheOtherLanes) {
  for (int clients : {kForwarders - kIdleReserve, kForwarders}) {
    SCOPED_TRACE(fmt::format("{} clients", clients));
    base::FakeClock clock;
    auto qp = Queue(clock);
    ForwardQueue& q = *qp;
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

// Within a client, a zone answered lately goes before the others, a
// marked one first, whatever its name and however often it was served;
// among zones otherwise equal the first to arrive goes first, not the
// first in name order nor the one served longest ago.
TEST(ForwardQueueTest, ZonesAnsweredLatelyThenArrival) {
  base::FakeClock clock;
  auto recent = Recent(clock);
  Answer(*recent, {"up", "localhost", "zzz.test"});
  auto qp = Queue(clock, recent);
  ForwardQueue& q = *qp;
  // Served before: one answered, one not.
  for (const char* z : {"mmm.test", "nnn.test"}) {
    ASSERT_TRUE(q.Offer(Job("up", "localhost", z, 0)));
    auto t = TakeOne(q);
    ASSERT_TRUE(t);
    q.Done(t->hold, std::string(z) == "mmm.test");
  }
  // The client is busy: its first request holds a forwarder.
  ASSERT_TRUE(q.Offer(Job("up", "localhost", "first.example", 0)));
  ASSERT_EQ(TakeAll(q).size(), 1u);
  for (const char* z : {"q2.example", "q1.example", "nnn.test", "mmm.test", "zzz.test", "aaa.example"}) {
    ASSERT_TRUE(q.Offer(Job("up", "localhost", z, 0)));
  }
  std::vector<std::string> order;
  for (const auto& j : TakeAll(q)) order.push_back(j.key.zone);
  EXPECT_EQ(order,
            (std::vector<std::string>{"zzz.test", "mmm.test", "q2.example", "q1.example", "nnn.test", "aaa.example"}));
}

// A request that waited longer than a stub resolver waits is dropped when
// a forwarder looks for work or a request is offered, and counted.
TEST(ForwardQueueTest, OldRequestsAreDropped) {
  base::FakeClock clock;
  auto qp = Queue(clock);
  ForwardQueue& q = *qp;
  const double before = ExpiredQueries().Value();
  // The forwarders busy, so that requests wait.
  std::vector<Hold> holders;
  while (auto h = q.TryHold({"up", fmt::format("10.0.1.{}", holders.size()), "z.example"})) holders.push_back(*h);
  ASSERT_GT(static_cast<int>(holders.size()), kIdleReserve);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Offer(Job("up", "10.0.0.1", fmt::format("old{}.example", i), i)));
  clock.Advance(kQueuedQueryMaxAge / 2);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(q.Offer(Job("up", "10.0.0.2", "new.example", i)));
  clock.Advance(kQueuedQueryMaxAge / 2 + std::chrono::milliseconds(1));
  for (int c = 0; c < kIdleReserve; c++) q.Done(holders[c]);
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

// A client's queue places are all taken by its flood; a request of
// another of its zones takes the newest place of the flood's zone where it
// ranks ahead of it (answered more lately, or waiting fewer even with
// itself), and is then forwarded among the first; it is refused beside
// invented zones that wait one request each, as they are.
TEST(ForwardQueueTest, AFullClientMakesRoomForItsZonesThatRankAhead) {
  struct Row {
    const char* what;
    const char* flood;  // format of the flooded zones
    bool floodMarked;
    Answered answered;  // of the other zone, aaa.test
    bool queued;
  } rows[] = {
      {"invented zones, then a new zone", "z{}.example", false, Answered::kNever, false},
      {"invented zones, then a zone answered once", "z{}.example", false, Answered::kOnce, true},
      {"one zone, then a new zone", "slow.example", false, Answered::kNever, true},
      {"a marked zone, then another marked zone", "fz.flood", true, Answered::kMarked, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    base::FakeClock clock;
    auto recent = Recent(clock);
    if (r.floodMarked) Answer(*recent, {"up", "localhost", "fz.flood"});
    const ShareKey other{"up", "localhost", "aaa.test"};
    if (r.answered == Answered::kMarked) Answer(*recent, other);
    if (r.answered == Answered::kOnce) recent->Answer(other);
    auto qp = Queue(clock, recent);
    ForwardQueue& q = *qp;
    int queued = 0;
    for (int i = 0; i < static_cast<int>(kForwardQueue); i++) {
      queued += q.Offer(Job("up", "localhost", fmt::format(fmt::runtime(r.flood), i), i)) ? 1 : 0;
    }
    ASSERT_EQ(queued, q.Waiting());
    ASSERT_LT(queued, static_cast<int>(kForwardQueue)) << "the client's places are not all taken";
    EXPECT_EQ(q.Offer(Job(other.lane, other.client, other.zone, 0)), r.queued);
    EXPECT_EQ(q.Waiting(), queued);
    if (!r.queued) continue;
    int found = 0;
    for (const auto& t : TakeAll(q)) found += t.key.zone == other.zone ? 1 : 0;
    EXPECT_EQ(found, 1);
  }
}

// A flood holds every forwarder it may; then another query asks for one
// and may take none. Once the flood's forwards are older than kJostleAge,
// the oldest of one gives its forwarder to that query, where the query's
// zone ranks ahead of the flood's (answered more lately, or holding fewer)
// or both were never answered; never for the flood's own zone. The
// forwarder passes to that query at once, even where the client's share
// would not let it take a free one; the jostled forward's context ends and
// its Done gives nothing back twice.
// Both forms: a request that waits (UDP) and a query held without a queue
// (TCP).
TEST(ForwardQueueTest, OldForwardsAreJostled) {
  struct Row {
    const char* what;
    const char* flood;  // format of the flooded zones, all of client localhost
    bool floodMarked;   // the flood's zone was answered twice before
    const char* zone;   // the other query's zone, of localhost too
    Answered answered;  // how lately it was answered
    bool jostled;
  } rows[] = {
      {"a new zone beside invented zones", "z{}.example", false, "aaa.test", Answered::kNever, true},
      {"a new zone beside invented zones under one parent", "z{}.victim.example", false, "aaa.test", Answered::kNever,
       true},
      {"another new zone under the flood's parent", "z{}.victim.example", false, "new.victim.example", Answered::kNever,
       false},
      {"a zone answered once beside invented zones", "z{}.example", false, "aaa.test", Answered::kOnce, true},
      {"a marked zone beside a flood of a marked zone", "fz.flood", true, "ordinary.example", Answered::kMarked, true},
      {"a new zone beside a flood of a marked zone", "fz.flood", true, "aaa.test", Answered::kNever, true},
      {"the flood's own zone", "fz.flood", false, "fz.flood", Answered::kNever, false},
  };
  for (bool tcp : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(fmt::format("{}{}", r.what, tcp ? " (TCP)" : ""));
      base::FakeClock clock;
      auto recent = Recent(clock);
      const ShareKey other{"up", "localhost", r.zone};
      if (r.floodMarked) Answer(*recent, {"up", "localhost", "fz.flood"});
      if (r.answered == Answered::kMarked) Answer(*recent, other);
      if (r.answered == Answered::kOnce) recent->Answer(other);
      auto qp = Queue(clock, recent);
      ForwardQueue& q = *qp;
      auto floodKey = [&](int i) { return ShareKey{"up", "localhost", fmt::format(fmt::runtime(r.flood), i)}; };

      std::vector<Hold> flood;
      for (int i = 0; i < kForwarders; i++) {
        if (auto h = q.TryHold(floodKey(i))) flood.push_back(*h);
      }
      ASSERT_GE(static_cast<int>(flood.size()), kForwarders - kIdleReserve);
      auto ask = [&]() -> std::optional<Hold> {
        if (tcp) return q.TryHold(other);
        auto t = TakeOne(q);
        if (!t) return std::nullopt;
        EXPECT_EQ(t->key.zone, r.zone);
        return t->hold;
      };
      if (!tcp) {
        // A flood of one zone waits too, ahead of the other query: it has
        // no forward to jostle, and the one after it is looked at.
        if (std::string_view(r.flood).find("{}") == std::string_view::npos) {
          ASSERT_TRUE(q.Offer(Job("up", "localhost", r.flood, 999)));
        }
        ASSERT_TRUE(q.Offer(Job("up", "localhost", r.zone, 1000)));
      }
      ASSERT_FALSE(ask()) << "the query may take a forwarder without a jostle";

      // Younger than kJostleAge: kept.
      clock.Advance(kJostleAge - std::chrono::milliseconds(1));
      EXPECT_EQ(q.Jostle(), 0);
      ASSERT_FALSE(ask());
      clock.Advance(std::chrono::milliseconds(1));
      if (!tcp) {
        EXPECT_EQ(q.Jostle(), r.jostled ? 1 : 0);
      }
      auto got = ask();
      ASSERT_EQ(got.has_value(), r.jostled);
      int ended = 0;
      for (const auto& h : flood) ended += h.ctx.Done() ? 1 : 0;
      EXPECT_EQ(ended, r.jostled ? 1 : 0);
      if (!r.jostled) continue;
      // The first half always runs to completion.
      const size_t first = kForwarders / 2;
      EXPECT_TRUE(flood[first].ctx.Done()) << "the oldest of the half that may be jostled is jostled";
      EXPECT_FALSE(got->ctx.Done());
      if (tcp) continue;
      // The jostled forward ends later: its forwarder was passed on already.
      const ShareKey k = floodKey(1000);
      ASSERT_TRUE(q.Offer(Job(k.lane, k.client, k.zone, 0)));
      q.Done(flood[first]);
      EXPECT_FALSE(TakeOne(q));
      q.Done(flood[first + 1], true);
      EXPECT_TRUE(TakeOne(q));
    }
  }
}

// A flood of invented zones under one parent holds every forwarder but
// one, which a new name of another domain holds. However long they have
// gone unanswered (an upstream far away, before its first answer has set
// the jostle's age), a waiting query of the flood takes nothing: not the
// name's forward, as the flood's domain holds more, nor one of the
// flood's own, as zones of one domain that were never answered stand
// level and a move would only throw an answer away.
TEST(ForwardQueueTest, AFloodUnderOneParentTakesNothingFromAnotherDomain) {
  base::FakeClock clock;
  auto qp = Queue(clock);
  ForwardQueue& q = *qp;
  auto flood = [](int i) { return ShareKey{"up", "localhost", fmt::format("z{}.victim.example", i)}; };
  std::vector<Hold> held;
  held.reserve(static_cast<size_t>(kForwarders));
  for (int i = 0; i < kForwarders / 2; i++) held.push_back(*q.TryHold(flood(i)));
  // The first of the half that may be jostled.
  const Hold name = *q.TryHold({"up", "localhost", "www.example.org"});
  for (int i = kForwarders / 2; static_cast<int>(held.size()) + 1 < kForwarders - kIdleReserve; i++) {
    held.push_back(*q.TryHold(flood(i)));
  }
  ASSERT_TRUE(q.Offer(Job("up", "localhost", "z999.victim.example", 0)));
  ASSERT_FALSE(TakeOne(q)) << "the flood may take a forwarder without a jostle";
  // Past the jostle's age, while the flood's query may still wait.
  clock.Advance(kQueuedQueryMaxAge - std::chrono::seconds(1));
  EXPECT_EQ(q.Jostle(), 0);
  EXPECT_EQ(q.Waiting(), 1);
  EXPECT_FALSE(name.ctx.Done());
  for (const auto& h : held) EXPECT_FALSE(h.ctx.Done());
}

// A query whose caller forwards it itself (the TCP form) and that may not
// take a forwarder waits its turn: the forwarders that come free go to the
// waiting callers in the order a forwarder takes requests (a zone answered
// before ranks ahead), a forward that ages past kJostleAge is jostled for
// one, and a caller waits no longer than kQueuedQueryMaxAge, its context
// or the queue's close. Whoever gives up leaves nothing waiting.
TEST(ForwardQueueTest, AwaitHoldWaitsItsTurn) {
  base::FakeClock clock;
  auto recent = Recent(clock);
  const ShareKey fresh{"up", "localhost", "new.example"};
  const ShareKey once{"up", "localhost", "once.example"};
  recent->Answer(once);
  auto qp = Queue(clock, recent);
  ForwardQueue& q = *qp;
  // A flood of one zone holds every forwarder it may, so none may be
  // jostled for it while its forwards are young.
  std::vector<Hold> flood;
  while (auto h = q.TryHold({"up", "localhost", "slow.example"})) flood.push_back(*h);
  ASSERT_EQ(static_cast<int>(flood.size()), kForwarders - kIdleReserve);
  auto await = [&](const ShareKey& k, const base::Context& ctx = base::Context::Background()) {
    return std::async(std::launch::async, [&q, k, ctx] { return q.AwaitHold(k, ctx); });
  };
  auto waitingNow = [&](int n) {
    for (int i = 0; i < 6000 && q.Waiting() != n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return q.Waiting() == n;
  };

  // The first free forwarder goes to the zone answered before, though it
  // came second; the next to the other.
  auto a = await(fresh);
  ASSERT_TRUE(waitingNow(1));
  auto b = await(once);
  ASSERT_TRUE(waitingNow(2));
  q.Done(flood[0]);
  auto hb = b.get();
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->key.zone, once.zone);
  EXPECT_EQ(q.Waiting(), 1);
  q.Done(flood[1]);
  auto ha = a.get();
  ASSERT_TRUE(ha);
  EXPECT_EQ(ha->key.zone, fresh.zone);
  EXPECT_EQ(q.Waiting(), 0);

  // The flood's oldest forward is jostled for a waiting caller once it has
  // aged past kJostleAge, not before.
  auto c = await({"up", "localhost", "other.example"});
  ASSERT_TRUE(waitingNow(1));
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(60)));
  clock.Advance(kJostleAge - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(60)));
  EXPECT_EQ(c.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  auto hc = c.get();
  ASSERT_TRUE(hc);
  EXPECT_FALSE(hc->ctx.Done());
  int ended = 0;
  for (const auto& h : flood) ended += h.ctx.Done() ? 1 : 0;
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(flood[kForwarders / 2].ctx.Done()) << "the oldest of the half that may be jostled is jostled";

  // Past the age, its context ended, the queue closed: nothing, and
  // nothing left waiting. (Of the flood's own zone, which jostles none of
  // its forwards.)
  const ShareKey own{"up", "localhost", "slow.example"};
  const uint64_t expired = q.Expired();
  auto old = await(own);
  ASSERT_TRUE(waitingNow(1));
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(60)));
  clock.Advance(kQueuedQueryMaxAge + std::chrono::milliseconds(1));
  EXPECT_FALSE(old.get());
  EXPECT_EQ(q.Expired(), expired + 1);
  EXPECT_EQ(q.Waiting(), 0);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto gone = await(own, ctx);
  ASSERT_TRUE(waitingNow(1));
  cancel();
  EXPECT_FALSE(gone.get());
  EXPECT_EQ(q.Waiting(), 0);

  auto closed = await(own);
  ASSERT_TRUE(waitingNow(1));
  q.Close();
  EXPECT_FALSE(closed.get());
}

// Two lanes whose waiting queries may take no free forwarder: one lane
// takes an old forward of the other only where the other holds at least
// two more, so two lanes at their bound that differ by one never take
// forwarders from each other in turn.
TEST(ForwardQueueTest, LanesAtTheirBoundDoNotJostleEachOther) {
  struct Row {
    Bound bound;
    int a, b;  // forwards lanes A and B hold, A's first
    int jostled;
  } rows[] = {
      {{9, 9, 2}, 3, 4, 0},
      {{10, 10, 2}, 3, 5, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} and {} of {}", r.a, r.b, r.bound.capacity));
    base::FakeClock clock;
    ForwardQueue q(r.bound, kQueueBound, Recent(clock), kQueuedQueryMaxAge, kJostleAge, clock);
    std::vector<Hold> held;
    held.reserve(static_cast<size_t>(r.a) + static_cast<size_t>(r.b));
    for (int i = 0; i < r.a; i++) held.push_back(*q.TryHold({"A", "a", "a.example"}));
    for (int i = 0; i < r.b; i++) held.push_back(*q.TryHold({"B", "b", "b.example"}));
    // Of their own zones: no forward of its lane is jostled for either.
    ASSERT_TRUE(q.Offer(Job("A", "a", "a.example", 0)));
    ASSERT_TRUE(q.Offer(Job("B", "b", "b.example", 0)));
    ASSERT_FALSE(TakeOne(q)) << "a free forwarder may be taken";
    int jostled = 0;
    for (int round = 0; round < 3; round++) {
      clock.Advance(kJostleAge);
      jostled += q.Jostle();
    }
    EXPECT_EQ(jostled, r.jostled);
  }
}

// A caller waiting for a forwarder wakes past its query's maximum age,
// not at it (where nothing is dropped yet, so a wake then would find its
// deadline passed and never sleep again).
TEST(ForwardQueueTest, AWaitingCallerSleepsUntilPastItsAge) {
  base::FakeClock clock;
  auto qp = Queue(clock);
  ForwardQueue& q = *qp;
  const ShareKey own{"up", "localhost", "slow.example"};
  std::vector<Hold> flood;
  while (auto h = q.TryHold(own)) flood.push_back(*h);
  auto waiter = std::async(std::launch::async, [&] { return q.AwaitHold(own, base::Context::Background()); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(60)));
  clock.Advance(kQueuedQueryMaxAge);
  const bool slept = clock.WaitForSleepers(1, std::chrono::seconds(5));
  const bool early = waiter.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const uint64_t expiredAtAge = q.Expired();
  // Past it, the query is dropped (and a waiter that never slept ends).
  clock.Advance(base::Duration(1));
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(slept) << "it does not sleep at its age";
  EXPECT_FALSE(early);
  EXPECT_EQ(expiredAtAge, 0u);
  EXPECT_EQ(q.Expired(), 1u);
}

TEST(ForwardQueueTest, ClosedQueueTakesAndGivesNothing) {
  base::FakeClock clock;
  auto qp = Queue(clock);
  ForwardQueue& q = *qp;
  ASSERT_TRUE(q.Offer(Job("a", "c", "z", 0)));
  q.Close();
  EXPECT_FALSE(q.Offer(Job("a", "c", "z", 1)));
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(q.Take(base::Context::Background()));
  EXPECT_FALSE(q.TryHold({"a", "c", "z"}));
}

// The index picks as a walk over every waiting zone would, through
// random offers, takes, answers and failures, holds past the queue,
// jostles, withdrawals and expiry, on bounds small enough that each rule
// of who may take bites (a lane or client at its bound, marked zones past
// the share, failing domains at theirs) and on the server's own.
TEST(ForwardQueueTest, TheIndexPicksAsAWalkOverEveryZone) {
  struct Row {
    uint32_t seed;
    Bound forwarders;
    Bound queue;
    Growth growth;
    int lanes, clients;
    // The zones of one domain but one (so that its failures bite), else
    // zones of many domains too.
    bool oneDomain;
    int answered;  // percent of the forwards given back answered
  } rows[] = {
      {1, {8, 4, 4}, {64, 24, 8}, {}, 3, 4, false, 65},
      {2, {8, 4, 4}, {64, 24, 8}, {}, 3, 4, false, 65},
      {3, {6, 6, 2}, {32, 32, 4}, {}, 3, 4, false, 65},
      {4, {12, 3, 6}, {48, 12, 12}, {}, 3, 4, false, 65},
      {5, {12, 3, 6}, {48, 12, 12}, {}, 1, 1, false, 80},  // one client past its share
      {6, {8, 8, 4}, {64, 24, 8}, {}, 1, 2, true, 10},
      {7, {12, 6, 8}, {64, 32, 8}, {}, 1, 2, true, 10},
      {8, kForwarderBound, kQueueBound, kForwarderGrowth, 3, 4, false, 65},
      {9, kForwarderBound, kQueueBound, kForwarderGrowth, 1, 2, true, 10},
      // One client's unkept forwards jostled for its zones of other domains.
      {10, {8, 8, 2}, {64, 64, 8}, {}, 1, 1, false, 5},
      {11, {10, 10, 2}, {64, 64, 8}, {}, 1, 2, false, 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seed);
    std::vector<std::string> lanes, clients, zones;
    for (int i = 0; i < r.lanes; i++) lanes.push_back(fmt::format("up{}", i));
    for (int i = 0; i < r.clients; i++) clients.push_back(i == 0 ? "localhost" : fmt::format("10.0.0.{}", i));
    // Zones of one domain, zones each a domain of its own, and names of
    // one label.
    for (int i = 0; i < 6; i++) zones.push_back(fmt::format("z{}.evil.test", i));
    if (!r.oneDomain) {
      for (int i = 0; i < 6; i++) zones.push_back(fmt::format("w{}.test", i));
    }
    zones.emplace_back("local");
    std::mt19937 rng(r.seed);
    auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
    base::FakeClock clock;
    ForwardQueue q(r.forwarders, r.queue, Recent(clock), kQueuedQueryMaxAge, kJostleAge, clock, r.growth);
    ForwardQueueProbe probe(q);
    std::vector<Hold> holds;
    std::vector<std::pair<ShareKey, std::shared_ptr<Grant>>> grants;
    for (int op = 0; op < 3000; op++) {
      const ShareKey key{pick(lanes), pick(clients), pick(zones)};
      const int what = std::uniform_int_distribution<int>(0, 99)(rng);
      std::string did;
      if (what < 35) {
        ForwardJob j = Job(key.lane, key.client, key.zone, op);
        if (what < 8) {
          j.grant = std::make_shared<Grant>();
          grants.emplace_back(key, j.grant);
        }
        did = "offer";
        (void)q.Offer(std::move(j));
      } else if (what < 55) {
        did = "take";
        if (auto t = q.TryTake()) holds.push_back(std::move(t->second));
      } else if (what < 75 && !holds.empty()) {
        // Answered (twice marks the zone), or not (its domain fails); a
        // jostled forward's late answer first, as its zone counts it.
        did = "done";
        auto i = std::find_if(holds.begin(), holds.end(), [](const Hold& h) { return h.ctx.Done(); });
        const bool late = i != holds.end();
        if (!late) i = holds.begin() + std::uniform_int_distribution<std::ptrdiff_t>(0, std::ssize(holds) - 1)(rng);
        q.Done(*i, late || std::uniform_int_distribution<int>(0, 99)(rng) < r.answered);
        holds.erase(i);
      } else if (what < 80) {
        did = "hold";
        if (auto h = q.TryHold(key)) holds.push_back(std::move(*h));
      } else if (what < 85) {
        did = "jostle";
        (void)q.Jostle();
      } else if (what < 93) {
        did = "advance";
        clock.Advance(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
      } else if (what < 97) {
        did = "expire";
        ASSERT_TRUE(probe.Expire(kQueuedQueryMaxAge)) << "op " << op;
      } else if (!grants.empty()) {
        did = "withdraw";
        auto g = grants[std::uniform_int_distribution<size_t>(0, grants.size() - 1)(rng)];
        if (!g.second->hold) probe.Withdraw(g.first, g.second);
      }
      // Forwarders passed to waiting callers are theirs to give back.
      for (auto& [k, g] : grants) {
        if (g->hold) {
          holds.push_back(std::move(*g->hold));
          g->hold.reset();
        }
      }
      std::erase_if(grants, [](const auto& g) { return g.second->dropped; });
      const auto diff = probe.Check();
      ASSERT_FALSE(diff) << "op " << op << " (" << did << "): " << *diff;
    }
  }
}
}  // namespace
}  // namespace kavri::magicdns
