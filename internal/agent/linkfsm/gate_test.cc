#include "internal/agent/linkfsm/testutil_test.h"

namespace kavri::agent::linkfsm {
namespace {

// Scripted histories of one relayed peer, one tick a second, with quality
// reroute enforced; the records go through the event emitters.
class LinkfsmGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.QualityRerouteEnabled = true;
    p.pubkey = KeyOf(7);
    p.state = State::kRelayOnly;
    Qualify(true);
  }
  void Qualify(bool on) { SetRTT(p, on ? 30ms : 200ms, 40ms); }
  // Ticks once a second for d, the gate qualifying or not.
  void Run(Duration d, bool qualifying) {
    Qualify(qualifying);
    for (Duration i = 0s; i < d; i += 1s) Tick();
  }
  void Tick() {
    if (auto g = recoverGateStepLocked(p, now, cfg)) emitGateHold(ev, *g);
    now += 1s;
  }
  Duration Open() const { return now - p.recoverGateSince; }

  base::FakeClock clk;
  SteadyTime now = clk.Now();
  Config cfg = DefaultConfig();
  peerLink p;
  recordingEmitter ev;
};

TEST_F(LinkfsmGateTest, DipsDoNotCount) {
  Run(100s, true);
  Run(20s, false);
  Run(10s, true);
  // Held 100 s + 10 s; the dip of 20 s is not counted (the last tick ran
  // one second before now).
  EXPECT_EQ(now - 1s - p.recoverGateSince, 109s);

  // A dip whose last tick is 30 s after its start is tolerated; one more
  // second (31 s) resets the gate.
  SteadyTime kept = p.recoverGateSince;
  Run(31s, false);
  EXPECT_EQ(p.recoverGateSince, kept);
  Run(1s, false);
  EXPECT_TRUE(base::IsUnset(p.recoverGateSince));
  Run(1s, true);
  EXPECT_EQ(p.recoverGateSince, now - 1s);

  // Leaving the relay states resets it at once.
  p.state = State::kDirectPreferred;
  Tick();
  EXPECT_TRUE(base::IsUnset(p.recoverGateSince));
}

TEST_F(LinkfsmGateTest, HoldAndBlockedReports) {
  Run(122s, true);
  auto holds = ev.Named("linkfsm:recover-gate-hold");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].peer, peerShort(p.pubkey));
  EXPECT_EQ(std::get<Duration>(holds[0].fields.at("open")), 120s);
  EXPECT_EQ(std::get<Duration>(holds[0].fields.at("need")), 8min);
  EXPECT_EQ(std::get<std::string>(holds[0].fields.at("state")), "relay_only");
  EXPECT_EQ(std::get<Duration>(holds[0].fields.at("rttDirect")), 30ms);
  EXPECT_EQ(std::get<int64_t>(holds[0].fields.at("samplesNeed")), 5);
  EXPECT_EQ(std::get<bool>(holds[0].fields.at("gated")), false);

  Run(298s, true);  // ticks at open 122 s .. 419 s
  EXPECT_EQ(ev.Named("linkfsm:recover-gate-hold").size(), 1u);
  Run(1s, true);  // 420 s: 300 s after the first report
  EXPECT_EQ(ev.Named("linkfsm:recover-gate-hold").size(), 2u);
  EXPECT_TRUE(ev.Named("linkfsm:recover-blocked").empty());

  // At 8 minutes the sample gate still blocks: reported with "samples".
  Run(59s, true);
  EXPECT_TRUE(ev.Named("linkfsm:recover-blocked").empty());
  Run(1s, true);
  auto blocked = ev.Named("linkfsm:recover-blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(std::get<std::string>(blocked[0].fields.at("reason")), "samples");
  EXPECT_EQ(std::get<Duration>(blocked[0].fields.at("open")), 8min);
  Run(299s, true);
  EXPECT_EQ(ev.Named("linkfsm:recover-blocked").size(), 1u);
  Run(1s, true);
  EXPECT_EQ(ev.Named("linkfsm:recover-blocked").size(), 2u);
}

TEST_F(LinkfsmGateTest, NoHoldReportWithoutRelayAdvantage) {
  p.relayNoAdvantage = true;
  Run(200s, true);
  EXPECT_TRUE(ev.Named("linkfsm:recover-gate-hold").empty());
}

// In "measure" mode a peer whose cross-network margin is bad for the whole
// dwell gets one would-reroute event per episode and keeps its state.
TEST_F(LinkfsmGateTest, ShadowRerouteOncePerEpisode) {
  cfg.QualityRerouteEnabled = false;
  cfg.QualityRerouteMeasure = true;
  p.state = State::kDirectPreferred;
  SetRTT(p, 100ms, 30ms);  // threshold max(60, min(90, 60)) = 60 ms
  auto tick = [&](int n) {
    for (int i = 0; i < n; i++) {
      if (auto s = shadowRerouteStepLocked(p, now, true, cfg)) emitShadowReroute(ev, *s);
      now += 1s;
    }
  };
  tick(20);  // breach 0..19 s: dwell not yet met
  EXPECT_TRUE(ev.Named("linkfsm:phasec-would-reroute").empty());
  tick(30);
  auto w = ev.Named("linkfsm:phasec-would-reroute");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(std::get<std::string>(w[0].fields.at("reason")), "quality-crossnet-rtt");
  EXPECT_EQ(std::get<Duration>(w[0].fields.at("thresholdMs")), 60ms);
  EXPECT_EQ(std::get<Duration>(w[0].fields.at("dwell")), 20s);
  EXPECT_EQ(p.state, State::kDirectPreferred);

  SetRTT(p, 40ms, 30ms);  // healthy: the episode ends
  tick(1);
  SetRTT(p, 100ms, 30ms);
  tick(25);
  EXPECT_EQ(ev.Named("linkfsm:phasec-would-reroute").size(), 2u);

  cfg.QualityRerouteEnabled = true;  // enforced: the shadow stands aside
  EXPECT_FALSE(shadowRerouteStepLocked(p, now, true, cfg).has_value());
}

TEST_F(LinkfsmGateTest, WarmupSettle) {
  cfg.WarmupEnabled = true;
  p.state = State::kInit;
  p.connectedAt = now;
  p.warmupUntil = now + 90s;
  p.rttDirectRaw.observe(20ms);
  SetRTT(p, 0ns, 0ns);
  p.dequeueRingFill = 3;
  EXPECT_FALSE(settleCheck(p, now + 14s, true, cfg));
  EXPECT_FALSE(settleCheck(p, now + 15s, false, cfg));
  EXPECT_TRUE(settleCheck(p, now + 15s, true, cfg));
  p.dequeueChurnRing[1] = true;
  EXPECT_FALSE(settleCheck(p, now + 15s, true, cfg));

  // Not settled, and the evaluation leaves init: seeded from the raw
  // averages first.
  warmupSettleStepLocked(p, now + 16s, true, State::kRelayOnly, cfg);
  EXPECT_TRUE(p.settled);
  EXPECT_EQ(p.rttDirect.EWMA(), 20ms);
  EXPECT_EQ(p.rttRelay.EWMA(), 0ns);
}

}  // namespace
}  // namespace kavri::agent::linkfsm
