// Relay self-heal on a fake clock with the wedge detector set by the test:
// the Tier-1 re-dial schedule, the server-forward wedge, the Tier-2 gates in
// order, the persisted re-exec budget across agents, grace and recovery.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/relay_access_test.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/endpoint.h"
#include "internal/wg/mock.h"
#include "internal/wireguard/crypto.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// The `.invalid` name cannot resolve, so a dial that got past the fixture's fake dial function
// would fail instead of reaching a real relay.
protocol::DerpRegion Region(std::string id) {
  protocol::DerpRegion r;
  r.RegionID = std::move(id);
  r.Hostname = "relay-" + r.RegionID + ".invalid";
  r.Port = 443;
  return r;
}

// An agent in the up state whose only client is for r1, with the dial and re-exec hooks replaced
// by counters. The eager list names r1 and r2, so `resolveDerpRegionMeta` finds either one locally
// and never asks the coordination client, whose address serves nothing. The hooks capture `this`,
// so a fixture must not be copied or moved.
struct HealFixture {
  explicit HealFixture(std::shared_ptr<StatePersister> p = nullptr) {
    a = Agent::New(apiclient::Client::New("http://127.0.0.1:1").value(), tun, broker);
    relayTestAccess t(*a);
    t.locked([&](auto& relay, auto& rr) {
      rr.clock = &clock;
      rr.requestReexecFn = [this] {
        ++reexecs;
        return base::Ok();
      };
      relay.relaySelfHealEnabled = true;
      relay.derpDialFn = [this](const base::Context&, const protocol::DerpRegion& r,
                                const wg::Key&) -> base::Result<derp::ClientPtr> {
        ++dials[r.RegionID];
        auto c = std::make_shared<fakeDerpClient>(true);
        // `everReplied` is read at dial time. Changing it later does not touch an installed
        // client; a test has to re-dial to get a client with the new value.
        c->replied = everReplied;
        return derp::ClientPtr(c);
      };
      return 0;
    });
    t.setPersister(std::move(p));
    a->SetDerpRegion("r1");
    a->SetDerpEagerRegions({Region("r1"), Region("r2")});
    // This has to come before the eager connect, which refuses any state but up.
    t.setUp(crypto::PrivateKey{wireguard::NewPrivateKey()});
    // The install counts as a dial, so `dials["r1"]` is 1 before a test's first tick.
    EXPECT_TRUE(t.connectDerpEager(base::Context::Background(), {Region("r1")}).has_value());
    start = clock.Now();
  }
  void Wedge(const std::string& r, const std::string& reason = "data-stalled") {
    relayTestAccess(*a).locked([&](auto& relay, auto&) {
      relay.relayWedge->wedged[r] = true;
      relay.relayWedge->reason[r] = reason;
      return 0;
    });
  }
  // Drops the verdict only. The reason entry stays behind and the next `Wedge` overwrites it.
  void Unwedge(const std::string& r) {
    relayTestAccess(*a).locked([&](auto& relay, auto&) {
      relay.relayWedge->wedged.erase(r);
      return 0;
    });
  }
  // Ticks every 30 s from `from` through `to` of the test's time line.
  void TicksThrough(base::Duration from, base::Duration to) {
    // Both ends are included: 0s to 120s gives five ticks, and equal bounds give one. The tick
    // time is passed in as an argument and the fake clock does not move, so whatever reads the
    // clock itself sees no time pass.
    for (auto d = from; d <= to; d += 30s) relayTestAccess(*a).selfHealTick(start + d);
  }

  // The agent keeps this object's address. It is declared before `a` so that it is destroyed after
  // it.
  base::FakeClock clock;
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  std::shared_ptr<Agent> a;
  bool everReplied = true;
  std::map<std::string, int> dials;
  int reexecs = 0;
  base::SteadyTime start;
};

// Counts log entries, not occurrences, so a needle found twice in one entry adds one. A capture
// keeps growing during a test, so later expectations include the earlier hits.
size_t Count(const base::LogCapture& log, std::string_view needle) {
  size_t n = 0;
  for (const auto& t : log.Texts()) n += t.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RelaySelfHealTest, TierOneRedialsBackOff) {
  HealFixture f;
  f.Wedge("r1");
  base::LogCapture log;
  std::vector<int> redialAt;
  for (int s = 0; s <= 660; s += 30) {
    // Comparing the count around a single tick ties each dial to the second it happened in.
    int before = f.dials["r1"];
    relayTestAccess(*f.a).selfHealTick(f.start + std::chrono::seconds(s));
    if (f.dials["r1"] != before) redialAt.push_back(s);
  }
  // The gaps are 30, 60, 120, 150, 150 and 150 s: they double from 30 s and then stay at 150 s.
  EXPECT_EQ(redialAt, (std::vector<int>{0, 30, 90, 210, 360, 510, 660}));
  for (const auto& next : {"30s", "1m0s", "2m0s", "2m30s"}) {
    EXPECT_TRUE(log.Contains(fmt::format("agent: relay self-heal region=\"r1\" Tier-1 redial (next in {})", next)))
        << next;
  }
  // The dials at 0, 30 and 90 s announce 30s, 1m0s and 2m0s. Those at 210, 360, 510 and 660 s each
  // announce 2m30s, which makes four.
  EXPECT_EQ(Count(log, "Tier-1 redial (next in 2m30s)"), 4u);
  EXPECT_FALSE(f.a->SelfHealExhausted()) << "too short for Tier 2";
  EXPECT_EQ(f.reexecs, 0);
}

TEST(RelaySelfHealTest, OffOrInGraceDoesNothing) {
  HealFixture f;
  f.Wedge("r1");
  relayTestAccess(*f.a).locked([](auto& relay, auto&) { return relay.relaySelfHealEnabled = false; });
  f.TicksThrough(0s, 120s);
  EXPECT_EQ(f.dials["r1"], 1) << "only the first install";
  relayTestAccess(*f.a).locked([](auto& relay, auto&) { return relay.relaySelfHealEnabled = true; });
  // The resume grace runs on the wall clock: 90 s from now.
  auto until = base::Time::FromSystem(f.clock.WallNow()).Add(90s).UnixNano();
  relayTestAccess(*f.a).locked([&](auto& relay, auto&) {
    relay.resumeGraceUntil.store(until);
    return 0;
  });
  // The tick at 180s lies more than 90 s after the start, yet the grace still holds, because the
  // wall clock has not moved.
  f.TicksThrough(150s, 180s);
  EXPECT_EQ(f.dials["r1"], 1) << "inside the resume grace";
  // One second past the 90 s deadline, so the next tick may dial.
  f.clock.Advance(91s);
  f.TicksThrough(210s, 210s);
  EXPECT_EQ(f.dials["r1"], 2);
}

TEST(RelaySelfHealTest, ServerForwardWedgeRedialsOnceAndNeedsAttention) {
  HealFixture f;
  f.everReplied = false;
  // The installed client never got a reply from its relay.
  ASSERT_TRUE(relayTestAccess(*f.a).redialDerpRegion(base::Context::Background(), "r1").has_value());
  // This is 2: the fixture's install and the replacement just dialled with `everReplied` false.
  int base = f.dials["r1"];
  f.Wedge("r1");
  base::LogCapture log;
  // Eleven ticks. An ordinary wedge would have been re-dialled at 0, 30, 90 and 210 s; here there
  // is one dial in all.
  f.TicksThrough(0s, 300s);
  EXPECT_EQ(f.dials["r1"], base + 1);
  EXPECT_EQ(Count(log,
                  "agent: relay self-heal region=\"r1\" server-forward-wedge: one redial issued, raising "
                  "needs-attention (no re-exec)"),
            1u);
  EXPECT_EQ(Count(log,
                  "agent: relay self-heal region=\"r1\" → relay-server-forward-wedge needs-attention (no "
                  "re-exec)"),
            1u);
  EXPECT_TRUE(f.a->SelfHealExhausted());
  EXPECT_EQ(f.a->SelfHealReason(), "relay-server-forward-wedge");
  EXPECT_EQ(f.reexecs, 0);

  // Recovery clears the flag once, with its line.
  f.Unwedge("r1");
  // Two healthy ticks against one expected recovery line show that clearing is not repeated.
  f.TicksThrough(330s, 360s);
  EXPECT_FALSE(f.a->SelfHealExhausted());
  EXPECT_EQ(f.a->SelfHealReason(), "");
  EXPECT_EQ(Count(log, "agent: relay self-heal recovered; clearing needs-attention"), 1u);
  // A new episode logs its lines again.
  f.Wedge("r1");
  f.TicksThrough(390s, 390s);
  EXPECT_EQ(Count(log, "→ relay-server-forward-wedge needs-attention (no re-exec)"), 2u);
}

// Each phase satisfies the gate that blocked the phase before, so the next reason to appear in the
// log shows which check comes after it. The phases share one agent and one capture and depend on
// their order.
TEST(RelaySelfHealTest, TierTwoGatesInOrderAndTheBudgetOutlivesTheAgent) {
  keystore::testutil::TempDir dir;
  auto persister = NewFilePersister(dir.path() + "/state.json");
  ASSERT_TRUE(mutateState(persister, [](agentstate::AgentState&) {}).has_value());
  HealFixture f(persister);
  f.Wedge("r1");
  base::LogCapture log;
  auto blocked = [](const std::string& text) {
    return fmt::format("agent: relay self-heal region=\"r1\" sustained but {} → needs-attention, no re-exec", text);
  };

  // 18 minutes of wedged samples with re-wedges after re-dials; one region.
  f.TicksThrough(0s, 1050s);
  EXPECT_FALSE(f.a->SelfHealExhausted());
  f.TicksThrough(1080s, 1110s);
  EXPECT_EQ(Count(log, blocked("no healthy R' (cannot prove local-only)")), 1u);
  EXPECT_TRUE(f.a->SelfHealExhausted());
  EXPECT_EQ(f.a->SelfHealReason(), "reexec-blocked");

  // A healthy second region; the tunnel carries a peer of r1 directly.
  relayTestAccess t(*f.a);
  // This installs a second client and with it a new relay controller. The peer search below must
  // come afterwards, since it asks which of the two regions a key belongs to.
  ASSERT_TRUE(t.connectDerpEager(base::Context::Background(), {Region("r2")}).has_value());
  wg::Key peer{};
  // The counter is spread over two key bytes: 300 becomes 44 in the first and 1 in the second. If
  // no key lands on r1, the assertion after the loop stops the test.
  for (int i = 1; i < 1000; ++i) {
    peer[0] = static_cast<uint8_t>(i);
    peer[1] = static_cast<uint8_t>(i >> 8);
    if (t.relayRegionForPeer(peer) == "r1") break;
  }
  ASSERT_EQ(t.relayRegionForPeer(peer), "r1");
  crypto::PublicKey pk{peer};
  ASSERT_TRUE(f.tun->Start().has_value());
  // A plain address and port stands for a direct path; the relay endpoint text used further down
  // puts the same peer back on the relay.
  ASSERT_TRUE(f.tun->SetPeers({wg::Peer{pk.Base64(), "198.18.0.5:41641", {}, 0, false}}).has_value());
  f.TicksThrough(1140s, 1140s);
  EXPECT_EQ(Count(log, blocked("peers carried by healthy direct path (T2b)")), 1u);

  // Relayed again: every gate passes; the re-exec is recorded and asked for.
  ASSERT_TRUE(f.tun->SetPeers({wg::Peer{pk.Base64(), wg::DerpEndpointText(peer), {}, 0, false}}).has_value());
  f.TicksThrough(1170s, 1170s);
  EXPECT_TRUE(log.Contains(
      "agent: relay self-heal region=\"r1\" FAIL-SAFE Tier-2 re-exec (T2-local proof present, sustained wedge)"));
  // The hook only counts, so the process lives on and the next ticks can meet the spent budget.
  EXPECT_EQ(f.reexecs, 1);
  auto rec = persister->Load();
  ASSERT_TRUE(rec && *rec);
  EXPECT_FALSE((*rec)->LastReexecAt.IsZero());
  f.TicksThrough(1200s, 1230s);
  EXPECT_EQ(Count(log, blocked("24h re-exec budget unavailable (cooldown/fail-closed)")), 1u);
  EXPECT_EQ(f.reexecs, 1);

  // A new agent on the same state file: Tier 2 stays blocked.
  HealFixture g(persister);
  // 23 hours later is still inside the 24 hour budget. This agent has made no re-exec of its own,
  // so only the record in the shared file can hold it back.
  g.clock.SetWall(f.clock.WallNow() + 23h);
  ASSERT_TRUE(relayTestAccess(*g.a).connectDerpEager(base::Context::Background(), {Region("r2")}).has_value());
  g.Wedge("r1");
  g.TicksThrough(0s, 1110s);
  EXPECT_EQ(Count(log, blocked("24h re-exec budget unavailable (cooldown/fail-closed)")), 2u);
  EXPECT_EQ(g.reexecs, 0);

  // A state file that cannot be written blocks Tier 2 too.
  relayTestAccess(*g.a).setPersister(std::make_shared<failingSavePersister>());
  // The reason changes from the budget to the failed write, so the budget is checked first and the
  // timestamp is written before a re-exec is requested.
  g.TicksThrough(1140s, 1140s);
  EXPECT_EQ(Count(log, blocked("could not persist re-exec timestamp (fail-closed)")), 1u);
  EXPECT_EQ(g.reexecs, 0);

  // A state file that cannot be read holds no proof that the budget is
  // free: it counts as spent.
  const std::string junk = dir.path() + "/junk.json";
  // The JSON breaks off after the key, so the file exists but cannot be parsed.
  ASSERT_TRUE(base::WriteFileAtomic(junk, "{\"lastReexecAt\": "));
  relayTestAccess(*g.a).setPersister(NewFilePersister(junk));
  g.TicksThrough(1170s, 1170s);
  EXPECT_EQ(Count(log, blocked("24h re-exec budget unavailable (cooldown/fail-closed)")), 3u);
  EXPECT_EQ(g.reexecs, 0);
}

}  // namespace
}  // namespace kavri::agent
