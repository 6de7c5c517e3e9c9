// The relay controller on a hand-driven clock: the send choice, the pair
// home, the liveness ticks with their hold-downs, the paced failback and
// the preferred regions, and the no-advantage rule.
#include "internal/agent/relay_controller.h"

#include <gtest/gtest.h>

#include "internal/agent/linklog/logger.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

class liveClient final : public wg::DerpClient {
 public:
  explicit liveClient(bool up) : up(up) {}
  base::Status Close() override { return base::Ok(); }
  bool Connected() const override { return up.load(); }
  base::Chan<wg::DerpMessage> Recv() override { return ch; }
  base::Status Send(const wg::Key&, std::span<const uint8_t>) override { return base::Ok(); }
  std::atomic<bool> up;
  base::Chan<wg::DerpMessage> ch{1};
};

struct recordingEmitter final : linklog::Emitter {
  void Emit(std::string_view event, std::string_view peer, const linklog::Fields& f) override {
    std::lock_guard lk(mu);
    lines.push_back(linklog::FormatLine(event, peer, f));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

wg::Key K(uint8_t b) {
  wg::Key k;
  k.fill(b);
  return k;
}
// Keys that differ in their low bits (keys of one repeated byte all share
// the parity of FNV-1a's lowest bit).
wg::Key KN(int i) {
  wg::Key k{};
  k[0] = static_cast<uint8_t>(i);
  k[1] = static_cast<uint8_t>(i >> 8);
  k[31] = 0x55;
  return k;
}

// A controller over named regions on a clock the test moves.
struct Fixture {
  explicit Fixture(const std::vector<std::string>& ids, wg::Key self = K(1)) {
    std::map<std::string, wg::DerpClientPtr> m;
    for (const auto& id : ids) {
      clis[id] = std::make_shared<liveClient>(true);
      m[id] = clis[id];
    }
    rc = NewRelayController(ids, m, self);
    rc->SetNowFn([this] { return now; });
    rc->SetRandFn([] { return base::Duration::zero(); });
    rc->SetEmitter(em);
    rc->SetOnRegionChange([this](const wg::Key& k) { changed.push_back(k); });
  }
  void At(base::Duration d) {
    now = start + d;
    rc->Tick();
  }
  base::SteadyTime start = base::RealClock().Now();
  base::SteadyTime now = start;
  std::map<std::string, std::shared_ptr<liveClient>> clis;
  std::shared_ptr<RelayController> rc;
  std::shared_ptr<recordingEmitter> em = std::make_shared<recordingEmitter>();
  std::vector<wg::Key> changed;
};

TEST(RelayControllerTest, PairHomeIsFnv1aOfTheOrderedKeysAndBothEndsAgree) {
  // FNV-1a 64 over 32 bytes of 0x01 then 32 bytes of 0x02.
  EXPECT_EQ(pairHash(K(1), K(2)), 0xb1d10a9ef77449c5ULL);
  EXPECT_EQ(pairHash(K(2), K(1)), 0xb1d10a9ef77449c5ULL);
  // 0xb1d10a9ef77449c5 mod 3 = 2: the third region of the sorted list.
  Fixture one({"r3", "r1", "r2"}, K(1));
  Fixture two({"r1", "r2", "r3"}, K(2));
  EXPECT_EQ(one.rc->RelayForSend(K(2)), "r3");
  EXPECT_EQ(two.rc->RelayForSend(K(1)), "r3");
}

TEST(RelayControllerTest, SendChoice) {
  // Peer K(2)'s pair home with self K(1) among {a, b, c} is c.
  struct Case {
    std::string name;
    std::optional<std::map<wg::Key, PeerCap>> caps;
    std::string manual;
    std::vector<std::string> dead;
    std::string want;
    std::vector<std::string> wantFan;
  } cases[] = {
      {"no peer list: pair home, fan-out to all alive", std::nullopt, "", {}, "c", {"a", "b", "c"}},
      {"pair home dead: first other alive", std::nullopt, "", {"c"}, "a", {"a", "b"}},
      {"manual pin wins even when dead", std::nullopt, "b", {"b"}, "b", {"b"}},
      {"capable peer", std::map<wg::Key, PeerCap>{{K(2), {true, "a", ""}}}, "", {}, "c", {"a", "b", "c"}},
      {"not capable: its home alone", std::map<wg::Key, PeerCap>{{K(2), {false, "b", ""}}}, "", {}, "b", {"b"}},
      {"not capable, home dead: first alive",
       std::map<wg::Key, PeerCap>{{K(2), {false, "b", ""}}},
       "",
       {"b"},
       "a",
       {"a", "c"}},
      {"absent from a non-empty map: not capable",
       std::map<wg::Key, PeerCap>{{K(9), {true, "", ""}}},
       "",
       {},
       "a",
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"a", "b", "c"});
    if (c.caps) f.rc->SetPeerCapabilities(*c.caps);
    if (!c.manual.empty()) f.rc->SetManualRegion(c.manual, K(2));
    // Kill regions through two bad ticks each (never the last one).
    for (const auto& d : c.dead) f.clis[d]->up = false;
    f.At(0s);
    f.At(5s);
    EXPECT_EQ(f.rc->RelayForSend(K(2)), c.want);
    EXPECT_EQ(f.rc->RelayRegionsForSend(K(2)), c.wantFan);
  }
}

TEST(RelayControllerTest, NothingAliveAndNoRegions) {
  Fixture none({});
  EXPECT_EQ(none.rc->RelayForSend(K(2)), "");
  EXPECT_TRUE(none.rc->RelayRegionsForSend(K(2)).empty());

  // Built while no client was connected: the pair home alone, though dead.
  std::map<std::string, wg::DerpClientPtr> m{{"a", std::make_shared<liveClient>(false)},
                                             {"b", std::make_shared<liveClient>(false)}};
  auto rc = NewRelayController({"a", "b"}, m, K(1));
  EXPECT_TRUE(rc->AliveSet().empty());
  auto home = rc->RelayForSend(K(2));
  EXPECT_EQ(rc->RelayRegionsForSend(K(2)), std::vector<std::string>{home});
}

TEST(RelayControllerTest, EvictionNeedsTwoBadTicksAndSparesTheLastRegion) {
  Fixture f({"a", "b"});
  f.clis["a"]->up = false;
  f.At(0s);
  EXPECT_EQ(f.rc->AliveSet(), (std::vector<std::string>{"a", "b"}));  // one bad tick
  f.clis["a"]->up = true;
  f.At(5s);  // the counter resets
  f.clis["a"]->up = false;
  f.At(10s);
  EXPECT_EQ(f.rc->AliveSet().size(), 2u);
  f.At(15s);
  EXPECT_EQ(f.rc->AliveSet(), std::vector<std::string>{"b"});
  // b goes down too: the last alive region stays.
  f.clis["b"]->up = false;
  for (int i = 4; i < 10; ++i) f.At(i * 5s);
  EXPECT_EQ(f.rc->AliveSet(), std::vector<std::string>{"b"});
  EXPECT_EQ(f.em->Lines(), std::vector<std::string>{"relay:transition peer=- alive=1 region=a to=dead"});

  Fixture single({"a"});
  single.clis["a"]->up = false;
  for (int i = 0; i < 5; ++i) single.At(i * 5s);
  EXPECT_EQ(single.rc->AliveSet(), std::vector<std::string>{"a"});
}

TEST(RelayControllerTest, HoldDownsAfterEvictions) {
  Fixture f({"a", "b"});
  auto evictAt = [&](base::Duration t) {
    f.clis["a"]->up = false;
    f.At(t - 5s);
    f.At(t);
    ASSERT_EQ(f.rc->AliveSet(), std::vector<std::string>{"b"});
    f.clis["a"]->up = true;
  };
  auto alive = [&] { return f.rc->AliveSet().size() == 2; };
  evictAt(0s);
  f.At(55s);
  EXPECT_FALSE(alive()) << "60 s hold-down after one eviction";
  f.At(60s);
  EXPECT_TRUE(alive());
  evictAt(100s);
  f.At(160s);
  EXPECT_FALSE(alive()) << "two evictions within 300 s: 300 s hold-down";
  f.At(300s);
  EXPECT_FALSE(alive());
  f.At(305s);
  EXPECT_TRUE(alive()) << "the first eviction left the window: 60 s after the second";
}

TEST(RelayControllerTest, FailbackMovesTenPeersBackInPacedBatches) {
  Fixture f({"a", "b"});
  std::vector<wg::Key> homeA;
  for (int i = 2; homeA.size() < 10 && i < 1000; ++i) {
    auto k = KN(i);
    if (f.rc->RelayForSend(k) == "a") homeA.push_back(k);  // also makes it known
  }
  f.At(0s);
  f.clis["a"]->up = false;
  f.At(5s);
  f.At(10s);  // a evicted
  for (const auto& k : homeA) EXPECT_EQ(f.rc->RelayForSend(k), "b");
  f.clis["a"]->up = true;
  f.At(70s);  // 60 s after the eviction: back, with failback pins to b
  std::vector<size_t> batches;
  size_t seen = 0;
  batches.push_back(f.changed.size());
  seen = f.changed.size();
  for (int i = 1; i <= 12; ++i) {
    f.At(70s + i * 5s);
    if (f.changed.size() != seen) {
      batches.push_back(f.changed.size() - seen);
      seen = f.changed.size();
    }
  }
  EXPECT_EQ(batches, (std::vector<size_t>{3, 2, 2, 1, 1, 1}));
  EXPECT_EQ(f.rc->MigrateQueueLen(), 0u);
  for (const auto& k : homeA) EXPECT_EQ(f.rc->RelayForSend(k), "a");
}

TEST(RelayControllerTest, EvictionDropsQueuedPeersAndPinsOfTheRegion) {
  Fixture f({"a", "b"});
  std::vector<wg::Key> homeA;
  for (int i = 2; homeA.size() < 10 && i < 1000; ++i) {
    auto k = KN(i);
    if (f.rc->RelayForSend(k) == "a") homeA.push_back(k);
  }
  f.clis["a"]->up = false;
  f.At(0s);
  f.At(5s);
  f.clis["a"]->up = true;
  f.At(65s);
  EXPECT_EQ(f.rc->MigrateQueueLen(), 7u);
  f.clis["a"]->up = false;
  f.At(70s);
  f.At(75s);
  EXPECT_EQ(f.rc->MigrateQueueLen(), 0u);
}

TEST(RelayControllerTest, PreferredRegions) {
  Fixture f({"a", "b", "c"});
  auto caps = [](std::string pref) { return std::map<wg::Key, PeerCap>{{K(2), {true, "", pref}}}; };
  f.rc->SetPeerCapabilities(caps(""));
  EXPECT_TRUE(f.changed.empty()) << "unchanged preference: no callback";
  f.rc->SetPeerCapabilities(caps("a"));
  EXPECT_EQ(f.rc->RelayForSend(K(2)), "c") << "pending until its arm time";
  f.At(0s);
  EXPECT_EQ(f.rc->RelayForSend(K(2)), "a");
  EXPECT_EQ(f.changed.size(), 1u);
  EXPECT_EQ(f.em->Lines().back(), "relay:transition peer=- alive=3 region=a to=preferred-applied");
  // A change less than 60 s later is ignored until a later update.
  f.now = f.start + 30s;
  f.rc->SetPeerCapabilities(caps("b"));
  f.At(35s);
  EXPECT_EQ(f.rc->RelayForSend(K(2)), "a");
  // Withdrawn after the hold-down: at once, one callback.
  f.now = f.start + 61s;
  f.rc->SetPeerCapabilities(caps(""));
  EXPECT_EQ(f.changed.size(), 2u);
  EXPECT_EQ(f.rc->RelayForSend(K(2)), "c");
}

// A list that shrinks from many peers to a few leaves nothing of the
// others in the controller: known set, pins, preferences (pending and in
// force), their change times and queued migrations. A send for a peer the
// list no longer holds does not bring it back.
TEST(RelayControllerTest, PeersThatLeaveTheListAreForgotten) {
  Fixture f({"a", "b"});
  std::map<wg::Key, PeerCap> many;
  for (int i = 2; i < 1002; ++i) many[KN(i)] = PeerCap{true, "", i % 2 == 0 ? "b" : "a"};
  f.rc->SetPeerCapabilities(many);
  for (const auto& [k, cap] : many) {
    (void)f.rc->RelayForSend(k);
    if (k[0] % 3 == 0) f.rc->SetManualRegion("a", k);
  }
  f.At(0s);  // preferences armed and in force
  // A dies and comes back: failback pins and a migration queue for the
  // peers whose pair home it is.
  f.clis["a"]->up = false;
  f.At(5s);
  f.At(10s);
  f.clis["a"]->up = true;
  f.At(70s);
  // Preferences that wait for their arm time.
  for (auto& [k, cap] : many) cap.PreferredRegion = cap.PreferredRegion == "a" ? "b" : "a";
  f.now = f.start + 140s;
  f.rc->SetPeerCapabilities(many);
  auto held = f.rc->Counts();
  EXPECT_EQ(held.known, 1000u);
  EXPECT_GT(held.manualPins, 300u);
  EXPECT_GT(held.forced, 0u);
  EXPECT_GT(held.migrating, 0u);
  EXPECT_GT(held.pendingPrefs, 0u);
  EXPECT_EQ(held.appliedPrefs, 1000u);
  EXPECT_EQ(held.regionChanges, 1000u);

  const std::map<wg::Key, PeerCap> few = {{KN(3), many[KN(3)]}, {KN(4), many[KN(4)]}, {KN(6), many[KN(6)]}};
  f.rc->SetPeerCapabilities(few);
  auto left = f.rc->Counts();
  for (size_t n : {left.known, left.manualPins, left.forced, left.migrating, left.pendingPrefs, left.appliedPrefs,
                   left.regionChanges}) {
    EXPECT_LE(n, 3u);
  }
  EXPECT_EQ(left.known, 3u);
  EXPECT_EQ(f.rc->RelayForSend(KN(6)), "a") << "the pin of a peer that stays holds";
  (void)f.rc->RelayForSend(KN(500));
  (void)f.rc->RelayRegionsForSend(KN(501));
  EXPECT_EQ(f.rc->Counts().known, 3u);
}

TEST(RelayControllerTest, RebalanceAndRunOnce) {
  Fixture f({"a"});
  f.rc->Rebalance("coord-poll");
  f.rc->Rebalance("nudge");
  EXPECT_TRUE(f.rc->RebalancePending());
  auto lines = f.em->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "relay:rebalance-scheduled peer=- jitterMs=0 reason=nudge");
  f.At(0s);
  EXPECT_FALSE(f.rc->RebalancePending());

  base::FakeClock clock;
  f.rc->SetTickClock(&clock);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&] { f.rc->Run(ctx); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  f.rc->Run(ctx);  // a second Run returns at once
  cancel();
  run.join();
}

TEST(RelayControllerTest, AltRegions) {
  Fixture f({"a", "b", "c"});
  EXPECT_TRUE(f.rc->AltRegionsForPeer(K(2)).empty()) << "no peer list yet";
  f.rc->SetPeerCapabilities({{K(2), {true, "", ""}}, {K(3), {false, "", ""}}});
  EXPECT_EQ(f.rc->AltRegionsForPeer(K(2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.rc->AltRegionsForPeer(K(3)).empty());
}

TEST(RelayControllerTest, NoAdvantage) {
  std::vector<protocol::DerpRegion> regions(2);
  regions[0].RegionID = "ip";
  regions[0].Hostname = "198.18.0.7";
  regions[1].RegionID = "dns";
  regions[1].Hostname = "relay.example";
  protocol::Device peer;
  peer.LocalEndpoints = {"garbage", "[::ffff:198.18.0.7]:41641"};
  EXPECT_TRUE(relayNoAdvantageFor("ip", regions, "", peer));
  EXPECT_FALSE(relayNoAdvantageFor("dns", regions, "198.18.0.7:1", peer));
  EXPECT_FALSE(relayNoAdvantageFor("", regions, "", peer));
  EXPECT_FALSE(relayNoAdvantageFor("nope", regions, "", peer));
  protocol::Device other;
  EXPECT_TRUE(relayNoAdvantageFor("ip", regions, "198.18.0.7:9", other));
  other.Endpoint = "198.18.0.8:9";
  EXPECT_FALSE(relayNoAdvantageFor("ip", regions, "", other));
}

}  // namespace
}  // namespace kavri::agent
