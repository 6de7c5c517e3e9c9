/*
 * Checks when a roam trial may start, how it ends and how fast it is probed. Some cases drive a
 * bare peerLink with explicit times, so limits can be tested to the nanosecond; others go through
 * the Machine and its fake clock. The bare cases set the round count, held flag or pong time by
 * hand and let roamTickLocked name the outcome, then read the learned entry to see what the trial
 * left behind. Access to the machine's own peer needs m->mu() held, while calls to its public
 * methods are made with the lock released.
 */
#include "internal/agent/linkfsm/testutil_test.h"

namespace kavri::agent::linkfsm {
namespace {

class LinkfsmRoamTest : public MachineFixture {
 protected:
  // The provider must be set because OnObservedDirectEndpointAt returns early without one.
  void SetUp() override {
    MachineFixture::SetUp();
    wg = std::make_shared<fakeWG>();
    m->SetWGStateProvider(wg);
  }
  std::shared_ptr<fakeWG> wg;
  netx::AddrPort addr = AP("100.64.7.2:41641");
};

TEST_F(LinkfsmRoamTest, BackoffTable) {
  EXPECT_EQ(reattemptDelayFor(0, 2h), 0s);
  EXPECT_EQ(reattemptDelayFor(9, 0ns), 2h);
  EXPECT_EQ(reattemptDelayFor(-1, 2h), 0s);

  // Failed trials at one address: 15 s, 1 min, 5 min, 30 min, then 2 h.
  std::vector<Duration> got;
  Config cfg = DefaultConfig();
  peerLink p;
  SteadyTime t = Now();
  // Each pass starts its trial at the very end of the previous back-off, which shows that the
  // deadline itself is already allowed, while 1 ns earlier is refused.
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(p.canStartRoamLocked(addr, t, cfg)) << i;
    p.startRoamLocked(addr, t, cfg);
    // With the rounds used up, the trial expires at its own start time and the clock need not
    // move.
    p.roam.rounds = cfg.RoamGraceRounds;
    EXPECT_EQ(p.roamTickLocked(t, "direct", cfg), "expired");
    got.push_back(p.findLearnedLocked(addr)->backoffUntil - t);
    EXPECT_FALSE(p.canStartRoamLocked(addr, t + got.back() - 1ns, cfg));
    t += got.back();
  }
  // The sixth failure repeats 2 h because the count is clamped to 5.
  EXPECT_EQ(got, (std::vector<Duration>{15s, 1min, 5min, 30min, 2h, 2h}));
  // The next episode is the seventh, worth 2 h in the table, so the 30 min seen below can only
  // come from the cap.
  cfg.StabilityReattemptCap = 30min;
  p.startRoamLocked(addr, t, cfg);
  p.endRoamLocked(t, "dead", cfg);
  EXPECT_EQ(p.findLearnedLocked(addr)->backoffUntil - t, 30min);
}

// Through the machine: a 30 min back-off still refuses a trial 20 min
// later, although the entry was last seen longer ago than the learned TTL.
TEST_F(LinkfsmRoamTest, LongBackoffOutlivesTheTTL) {
  {
    std::lock_guard lock(m->mu());
    auto& p = P();
    p.learnLocked(addr, Now(), "live", m->cfgLocked());
    // Expiry raises this to 4, which the table maps to 30 min.
    p.findLearnedLocked(addr)->episodes = 3;
    p.roam = roamState{addr, Now(), 0, false, base::kUnsetTime};
    p.endRoamLocked(Now(), "expired", m->cfgLocked());
    EXPECT_EQ(p.findLearnedLocked(addr)->backoffUntil, Now() + 30min);
  }
  clk.Advance(20min);
  EXPECT_EQ(m->EndpointHints(WallNow(), pk).HoldLiveDirect, false);  // prunes
  m->OnObservedDirectEndpoint(pk, addr);
  EXPECT_TRUE(emitter->Named("linkfsm:roam-grace").empty());
  {
    std::lock_guard lock(m->mu());
    EXPECT_FALSE(P().roamActiveLocked());
    EXPECT_NE(P().findLearnedLocked(addr), nullptr);
  }
  // 20 min and 10 min together reach the end of the back-off exactly. The address comes in its
  // IPv6-mapped form and has to be reported as plain IPv4.
  clk.Advance(10min);
  m->OnObservedDirectEndpoint(pk, AP("[::ffff:100.64.7.2]:41641"));
  auto ev = emitter->Named("linkfsm:roam-grace");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].peer, peerShort(pk));
  EXPECT_EQ(std::get<std::string>(ev[0].fields.at("phase")), "start");
  EXPECT_EQ(std::get<std::string>(ev[0].fields.at("addr")), "100.64.7.2:41641");
  EXPECT_EQ(TakeNudge(), "roam-grace");
  // The same hint was false during the back-off; the running trial turns it on.
  EXPECT_TRUE(m->EndpointHints(WallNow(), pk).HoldLiveDirect);
}

// Every case changes a fresh peer or a copy of the default config. The accepted start at the end
// shows that the unchanged defaults refuse nothing, so each refusal is due to its case.
TEST_F(LinkfsmRoamTest, StartRefusals) {
  Config cfg = DefaultConfig();
  SteadyTime t = Now();
  struct Case {
    std::string name;
    std::function<void(peerLink&, Config&)> setup;
  } cases[] = {
      {"quality reason", [](peerLink& p, Config&) { p.lastReason = "quality-lan-rtt"; }},
      {"pin", [](peerLink& p, Config&) { p.pinMode = "direct"; }},
      {"auto pin", [](peerLink& p, Config&) { p.autoPinnedRelay = true; }},
      {"rounds off", [](peerLink&, Config& c) { c.RoamGraceRounds = 0; }},
      {"gated",
       [t](peerLink& p, Config& c) {
         // recoverGated needs stability on, a symmetric class and a deadline still ahead at the
         // same time, so all three are set.
         c.StabilityEnabled = true;
         p.natKnown = NATClass::kSymmetric;
         p.directCommitDeadline = t + 1s;
       }},
      {"active", [](peerLink& p, Config&) { p.roam.addr = AP("100.64.0.9:1"); }},
  };
  for (const auto& c : cases) {
    peerLink p;
    Config k = cfg;
    c.setup(p, k);
    EXPECT_FALSE(p.canStartRoamLocked(addr, t, k)) << c.name;
  }
  peerLink p;
  // Nothing is set on this peer, so the refusal comes from the probe target check on the address.
  EXPECT_FALSE(p.canStartRoamLocked(AP("198.18.0.2:1"), t, cfg));
  EXPECT_TRUE(p.canStartRoamLocked(addr, t, cfg));
}

TEST_F(LinkfsmRoamTest, HeldTrialOutcomes) {
  Config cfg = DefaultConfig();
  SteadyTime t = Now();
  // The pong is stamped at t, so the 30 s of silence and the hold limit run from the same moment.
  auto held = [&](peerLink& p) {
    p.startRoamLocked(addr, t, cfg);
    p.roam.held = true;
    p.roam.holdSince = t;
    p.touchLearnedPongLocked(addr, {}, t);
  };
  peerLink a;
  held(a);
  // An unknown live path does not end a held trial; only one known to be on the relay does.
  EXPECT_EQ(a.roamTickLocked(t + 1s, "", cfg), "");
  EXPECT_EQ(a.roamTickLocked(t + 1s, "derp", cfg), "live-lost");
  EXPECT_FALSE(a.roamActiveLocked());

  peerLink b;
  held(b);
  b.directConsecBad = 3;
  // Three failures in a row are enough for the default limit, but the last pong is only 29 s old.
  // One second later both conditions hold.
  EXPECT_EQ(b.roamTickLocked(t + 29s, "direct", cfg), "");
  EXPECT_EQ(b.roamTickLocked(t + 30s, "direct", cfg), "dead");
  // The back-off counts from the moment of death, with the 15 s of a first episode.
  EXPECT_EQ(b.findLearnedLocked(addr)->backoffUntil, t + 30s + 15s);

  peerLink c;
  held(c);
  // The hold limit is exclusive: exactly 10 min still holds, 1 ns more does not.
  EXPECT_EQ(c.roamTickLocked(t + 10min, "direct", cfg), "");
  EXPECT_EQ(c.roamTickLocked(t + 10min + 1ns, "direct", cfg), "hold-timeout");

  // Promotion clears the back-off and is kept for the report.
  peerLink d;
  d.learnLocked(addr, t, "live", cfg);
  d.findLearnedLocked(addr)->episodes = 2;
  d.startRoamLocked(addr, t, cfg);
  // Entering the direct state ends the trial as promoted; the test does not call endRoamLocked
  // itself.
  applyTransition(d, State::kDirectPreferred, t, "disco-5-ok", cfg);
  EXPECT_FALSE(d.roamActiveLocked());
  EXPECT_EQ(d.pendingRoamPromoted, addr);
  EXPECT_EQ(d.findLearnedLocked(addr)->episodes, 0);
  EXPECT_TRUE(d.canStartRoamLocked(addr, t, cfg));

  // Not held: expires after 10 s or five rounds.
  peerLink e;
  // No rounds are counted here, so only the time window can end this trial.
  e.startRoamLocked(addr, t, cfg);
  EXPECT_EQ(e.roamTickLocked(t + 10s - 1ns, "direct", cfg), "");
  EXPECT_EQ(e.roamTickLocked(t + 10s, "direct", cfg), "expired");
}

TEST_F(LinkfsmRoamTest, ProbeInterval) {
  std::lock_guard lock(m->mu());
  peerLink& p = P();
  SteadyTime t = Now();
  p.state = State::kRelayOnly;
  p.relayOnlyConfirmUntil = t + 10s;
  // Four pongs in a row and four of the last six: still probing fast.
  p.directRecent = 0b011110;
  p.directRecentN = 6;
  p.directConsecOK = 4;
  EXPECT_EQ(m->probeIntervalLocked(p, t), 1s);
  // The lowest bit is the newest result, so this reads as five pongs in the last six rounds,
  // enough to leave fast probing.
  p.directRecent = 0b011111;
  p.directConsecOK = 5;
  EXPECT_EQ(m->probeIntervalLocked(p, t), 60s);

  p.state = State::kInit;
  // Held, so the state decides: 1 s in kInit, then 5 s in kDirectLost.
  p.roam = roamState{addr, t, 0, true, t};
  EXPECT_EQ(m->probeIntervalLocked(p, t), 1s);
  p.state = State::kDirectLost;
  EXPECT_EQ(m->probeIntervalLocked(p, t), 5s);
  p.roam.held = false;
  // 2 s differs from the 5 s of the state, which proves that the trial's interval takes over once
  // it is no longer held.
  m->cfgLocked().RoamGraceProbeInterval = 2s;
  EXPECT_EQ(m->probeIntervalLocked(p, t), 2s);
}

}  // namespace
}  // namespace kavri::agent::linkfsm
