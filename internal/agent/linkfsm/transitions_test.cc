/*
 * Exercises the link state machine through its decision function, evaluate, its state change,
 * applyTransition, and the predicates, statistics and configuration merge beside them. The first
 * test is a table: a row prepares a fresh peer, configuration and fakeWG, runs one evaluation and
 * compares the resulting state and reason. The other tests build up a peer or a statistic step by
 * step, so the order of their calls matters. Time is read once per test from a fake clock and ages
 * are written as offsets from it, which lets a case sit exactly on a limit.
 */
#include <functional>

#include "internal/agent/linkfsm/testutil_test.h"

namespace kavri::agent::linkfsm {
namespace {

// Appends n answered pings to the history, the newest in the lowest bit. One pong, a timeout and
// four pongs give binary 101111, five answers among the last six. Only the history changes: a test
// that needs directConsecOK sets it itself.
void Pongs(peerLink& p, int n) {
  for (int i = 0; i < n; i++) {
    p.directRecent = static_cast<uint16_t>((p.directRecent << 1) | 1);
    // The count stops at 16, the width of the shifted word; older results have fallen off its top
    // by then.
    p.directRecentN = std::min(16, p.directRecentN + 1);
  }
}
// An unanswered ping shifts in a zero and still raises the count, since otherwise the zero would
// look like a bit that was never written.
void Timeout(peerLink& p) {
  p.directRecent = static_cast<uint16_t>(p.directRecent << 1);
  p.directRecentN = std::min(16, p.directRecentN + 1);
}

// One row per line of the transition table, then the numeric cases that
// decide between moving and staying.
TEST(LinkfsmTransitionTest, Table) {
  base::FakeClock clk;
  // The clock is not advanced in this test, so the time the setups capture is the very time
  // evaluate is given.
  const SteadyTime now = clk.Now();
  struct Row {
    std::string name;
    State from;
    // Runs after the defaults are in place, so a row writes only what it changes. A row that fills
    // in the fakeWG must also set useWG, or evaluate gets a null pointer instead.
    std::function<void(peerLink&, Config&, fakeWG&, bool& useWG)> setup;
    State want;
    std::string reason;  // empty: stays
  };
  // Several rows come in pairs, one meeting a limit and a neighbour just short of it, so that a
  // shifted limit fails one of them: 20 timeouts leave init, 19 do not. The ratio of the averages
  // does not decide alone: 70 ms against 30 ms degrades, 70 ms against 15 ms stays.
  std::vector<Row> rows = {
      {"warmup dead", State::kInit,
       [](peerLink& p, Config& c, fakeWG&, bool&) {
         // Warm-up shortens the patience with a dead path: 10 timeouts in a row suffice here,
         // where the plain rule below needs 20.
         c.WarmupEnabled = true;
         p.directConsecBad = 10;
       },
       State::kRelayOnly, "warmup-direct-dead"},
      {"init fail rounds", State::kInit, [](peerLink& p, Config&, fakeWG&, bool&) { p.directConsecBad = 20; },
       State::kRelayOnly, "disco-fail-rounds"},
      {"init 19 timeouts stays", State::kInit, [](peerLink& p, Config&, fakeWG&, bool&) { p.directConsecBad = 19; },
       State::kInit, ""},
      {"static endpoint", State::kInit,
       [](peerLink& p, Config&, fakeWG&, bool&) {
         p.staticEndpoint = true;
         // Two samples are needed; the next row has one and stays. No pongs are counted in
         // directConsecOK, so the five-pong rule cannot be what moves the peer.
         p.rttDirectRaw.observe(30ms);
         p.rttDirectRaw.observe(30ms);
       },
       State::kDirectPreferred, "static-endpoint-direct"},
      {"static endpoint one sample stays", State::kInit,
       [](peerLink& p, Config&, fakeWG&, bool&) {
         p.staticEndpoint = true;
         p.rttDirectRaw.observe(30ms);
       },
       State::kInit, ""},
      {"warmup lan", State::kInit,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.WarmupEnabled = true;
         // Warm-up has a minute left, so this move comes ahead of the verdict at its end, and
         // without the peer being settled.
         p.warmupUntil = now + 60s;
         p.directIsLAN = true;
         p.rttDirectRaw.observe(10ms);
         p.rttDirectRaw.observe(12ms);
       },
       State::kDirectPreferred, "warmup-lan-direct"},
      {"five ok", State::kInit, [](peerLink& p, Config&, fakeWG&, bool&) { p.directConsecOK = 5; },
       State::kDirectPreferred, "disco-5-ok"},
      {"five ok with warm-up, settled", State::kInit,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.WarmupEnabled = true;
         // While warm-up runs, five pongs count only for a settled peer; the next row leaves this
         // flag out and stays in init.
         p.settled = true;
         p.warmupUntil = now + 60s;
         p.directConsecOK = 5;
       },
       State::kDirectPreferred, "warmup-direct-ok"},
      {"five ok with warm-up, unsettled stays", State::kInit,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.WarmupEnabled = true;
         p.warmupUntil = now + 60s;
         p.directConsecOK = 5;
       },
       State::kInit, ""},
      {"verdict no direct", State::kInit,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.WarmupEnabled = true;
         p.settled = true;
         // The deadline equals now and the verdict is already due, so the end of warm-up is
         // inclusive.
         p.warmupUntil = now;
         // Zero stands for a direct path without an average, which leaves the relay as the only
         // measured choice.
         SetRTT(p, 0ns, 20ms);
       },
       State::kRelayOnly, "warmup-verdict-no-direct"},
      {"verdict relay", State::kInit,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.WarmupEnabled = true;
         p.settled = true;
         p.warmupUntil = now;
         // Direct is five times as slow as the relay and loses. The later row with 30 ms against
         // 20 ms keeps direct, so being slower is not enough by itself.
         SetRTT(p, 100ms, 20ms);
       },
       State::kRelayOnly, "warmup-verdict-relay"},
      {"verdict relay churn-safe", State::kInit,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.WarmupEnabled = true;
         p.settled = true;
         p.warmupUntil = now;
         // With the same averages as the previous row, this flag changes the reason but not the
         // state.
         p.lastRelayMeasuredDuringChurn = true;
         SetRTT(p, 100ms, 20ms);
       },
       State::kRelayOnly, "warmup-verdict-relay-churn-safe"},
      {"verdict direct", State::kInit,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.WarmupEnabled = true;
         p.settled = true;
         p.warmupUntil = now;
         SetRTT(p, 30ms, 20ms);
       },
       State::kDirectPreferred, "warmup-verdict-direct"},
      {"wg fresh from init", State::kInit,
       [](peerLink&, Config& c, fakeWG& wg, bool& use) {
         use = true;
         // A handshake 1 s old lies inside the 5 s window. The row gives neither pongs nor round
         // trips, so the handshake alone carries the move.
         c.WGFreshHandshakeWindow = 5s;
         wg.ep = "192.0.2.1:41641";
         wg.age = 1s;
       },
       State::kDirectPreferred, "wg-fresh-direct"},
      {"wg fresh from relay_only", State::kRelayOnly,
       [](peerLink&, Config& c, fakeWG& wg, bool& use) {
         use = true;
         c.WGFreshHandshakeWindow = 5s;
         wg.ep = "192.0.2.1:41641";
         wg.age = 1s;
       },
       State::kDirectPreferred, "wg-fresh-direct"},
      {"wg fresh over the relay stays", State::kRelayOnly,
       [](peerLink&, Config& c, fakeWG& wg, bool& use) {
         use = true;
         c.WGFreshHandshakeWindow = 5s;
         // The handshake is as fresh as in the two rows before, but it ran over the relay and so
         // says nothing about the direct path.
         wg.ep = "derp:abc";
         wg.age = 1s;
       },
       State::kRelayOnly, ""},
      {"wg stale from direct_preferred", State::kDirectPreferred,
       [](peerLink&, Config& c, fakeWG& wg, bool& use) {
         use = true;
         c.WGStaleHandshakeWindow = 10s;
         wg.ep = "192.0.2.1:41641";
         // One second past the 10 s window; no timeouts are set, so the age alone ends the direct
         // state.
         wg.age = 11s;
       },
       State::kDirectLost, "wg-stale-direct"},
      {"wg stale from direct_degrade", State::kDirectDegrade,
       [](peerLink&, Config& c, fakeWG& wg, bool& use) {
         use = true;
         c.WGStaleHandshakeWindow = 10s;
         wg.ep = "192.0.2.1:41641";
         wg.age = 11s;
       },
       State::kDirectLost, "wg-stale-direct"},
      {"recover from relay_only", State::kRelayOnly,
       [](peerLink& p, Config&, fakeWG&, bool&) {
         p.directConsecOK = 5;
         SetRTT(p, 10ms, 30ms);
       },
       State::kDirectPreferred, "disco-recover-relayonly"},
      {"degrade consecbad", State::kDirectPreferred,
       [](peerLink& p, Config&, fakeWG&, bool&) { p.directConsecBad = 2; }, State::kDirectDegrade,
       "disco-degrade-consecbad"},
      {"degrade lan rtt", State::kDirectPreferred,
       [](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.directIsLAN = true;
         // With no relay average to compare against, the LAN rule has to act on the direct 120 ms
         // alone.
         SetRTT(p, 120ms, 0ns);
       },
       State::kDirectDegrade, "quality-lan-rtt"},
      {"degrade rtt d70 r30", State::kDirectPreferred,
       [](peerLink& p, Config&, fakeWG&, bool&) { SetRTT(p, 70ms, 30ms); }, State::kDirectDegrade, "disco-degrade-rtt"},
      {"d70 r15 stays: relay co-located", State::kDirectPreferred,
       [](peerLink& p, Config&, fakeWG&, bool&) { SetRTT(p, 70ms, 15ms); }, State::kDirectPreferred, ""},
      {"d50 r10 stays: healthy direct", State::kDirectPreferred,
       [](peerLink& p, Config&, fakeWG&, bool&) { SetRTT(p, 50ms, 10ms); }, State::kDirectPreferred, ""},
      {"lost consecbad", State::kDirectDegrade, [](peerLink& p, Config&, fakeWG&, bool&) { p.directConsecBad = 3; },
       State::kDirectLost, "disco-lost-consecbad"},
      {"quality lan rtt", State::kDirectDegrade,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.directIsLAN = true;
         // A peer that entered the state just now cannot have used up the ordinary degrade dwell,
         // so only the quality rule can move it.
         p.enteredAt = now;
         // A breach of exactly 20 s is long enough; the next row has 19 s and stays.
         p.qualBreachSince = now - 20s;
         SetRTT(p, 150ms, 100ms);
       },
       State::kDirectLost, "quality-lan-rtt"},
      {"quality lan rtt before the dwell stays", State::kDirectDegrade,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.directIsLAN = true;
         p.enteredAt = now;
         p.qualBreachSince = now - 19s;
         SetRTT(p, 150ms, 100ms);
       },
       State::kDirectDegrade, ""},
      {"quality lan loss", State::kDirectDegrade,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.directIsLAN = true;
         p.enteredAt = now;
         SetRTT(p, 20ms, 0ns);
         // Ten pings and eight pongs make a loss of 20 %. No start of a breach is set, so the loss
         // moves the peer at once, without the 20 s wait of the round-trip rule.
         for (int i = 0; i < 10; i++) p.lossDirect.sent(now - 1s);
         for (int i = 0; i < 8; i++) p.lossDirect.received(now - 1s);
       },
       State::kDirectLost, "quality-lan-loss"},
      {"quality crossnet", State::kDirectDegrade,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.enteredAt = now;
         p.qualBreachSince = now - 20s;
         // The peer is not marked as LAN, so the direct path is judged against the relay, here at
         // five times its round trip.
         SetRTT(p, 100ms, 20ms);
       },
       State::kDirectLost, "quality-crossnet-rtt"},
      {"quality crossnet held back after a region change", State::kDirectDegrade,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.enteredAt = now;
         p.qualBreachSince = now - 20s;
         // The only difference from the previous row: a region change 59 s ago holds the reroute
         // back although the breach has lasted its 20 s.
         p.relayRegionChangedAt = now - 59s;
         SetRTT(p, 100ms, 20ms);
       },
       State::kDirectDegrade, ""},
      {"degrade dwell", State::kDirectDegrade, [now](peerLink& p, Config&, fakeWG&, bool&) { p.enteredAt = now - 21s; },
       State::kDirectLost, "disco-degrade-dwell"},
      {"watch band: loss 30% stays past the dwell", State::kDirectDegrade,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.enteredAt = now - 21s;
         SetRTT(p, 50ms, 40ms);
         // Three of ten pings lost is 30 %, still tolerated after 21 s in the state, an age at
         // which the plain dwell row leaves it.
         for (int i = 0; i < 10; i++) p.lossDirect.sent(now - 1s);
         for (int i = 0; i < 7; i++) p.lossDirect.received(now - 1s);
       },
       State::kDirectDegrade, ""},
      {"watch band: loss 31% goes", State::kDirectDegrade,
       [now](peerLink& p, Config& c, fakeWG&, bool&) {
         c.QualityRerouteEnabled = true;
         p.enteredAt = now - 21s;
         SetRTT(p, 50ms, 40ms);
         // A hundred pings allow a step of one percent: 69 pongs make a loss of 31 %, and now the
         // dwell takes effect.
         for (int i = 0; i < 100; i++) p.lossDirect.sent(now - 1s);
         for (int i = 0; i < 69; i++) p.lossDirect.received(now - 1s);
       },
       State::kDirectLost, "disco-degrade-dwell"},
      {"recover degrade", State::kDirectDegrade, [](peerLink& p, Config&, fakeWG&, bool&) { p.directConsecOK = 5; },
       State::kDirectPreferred, "disco-recover-degrade"},
      {"lost fail rounds", State::kDirectLost, [](peerLink& p, Config&, fakeWG&, bool&) { p.directConsecBad = 20; },
       State::kRelayOnly, "disco-fail-rounds"},
      {"recover lost", State::kDirectLost,
       [](peerLink& p, Config&, fakeWG&, bool&) {
         p.directConsecOK = 5;
         SetRTT(p, 10ms, 30ms);
       },
       State::kDirectPreferred, "disco-recover-lost"},
      {"recover lost held by the cooldown", State::kDirectLost,
       [now](peerLink& p, Config&, fakeWG&, bool&) {
         p.directConsecOK = 5;
         // Pongs and averages match the previous row, which recovers; a single second of cooldown
         // left is enough to hold the peer.
         p.cooldownUntil = now + 1s;
         SetRTT(p, 10ms, 30ms);
       },
       State::kDirectLost, ""},
      {"recover lost, one lost ping of six forgiven", State::kDirectLost,
       [](peerLink& p, Config&, fakeWG&, bool&) {
         Pongs(p, 1);
         Timeout(p);
         Pongs(p, 4);
         // Four in a row falls short of the five in the other recovery rows; the history makes up
         // for it with five answers among the last six.
         p.directConsecOK = 4;
         SetRTT(p, 10ms, 30ms);
       },
       State::kDirectPreferred, "disco-recover-lost"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Peer, configuration and fakeWG are built anew for each row, so no setup leaks into the next.
    peerLink p;
    p.pubkey = KeyOf(1);
    p.state = row.from;
    // Dwell times start from zero unless a row moves this back, so it has to be set before setup
    // runs.
    p.enteredAt = now;
    Config cfg = DefaultConfig();
    fakeWG wg;
    bool useWG = false;
    row.setup(p, cfg, wg, useWG);
    auto [next, act] = evaluate(p, now, useWG ? &wg : nullptr, true, cfg);
    EXPECT_EQ(String(next), String(row.want));
    EXPECT_EQ(act.Reason, row.reason);
    if (!row.reason.empty()) {
      EXPECT_EQ(act.SwitchedAt, now);
    }
  }
}

TEST(LinkfsmTransitionTest, Predicates) {
  Config cfg = DefaultConfig();
  // The result is in nanoseconds. The factor is not constant: 10 ms gives 30 ms, three times the
  // relay, while 40 ms gives 80 ms, twice the relay.
  EXPECT_DOUBLE_EQ(crossNetRerouteThreshold(10ms, cfg), 30e6);
  EXPECT_DOUBLE_EQ(crossNetRerouteThreshold(40ms, cfg), 80e6);

  base::FakeClock clk;
  SteadyTime now = clk.Now();
  // Four pongs and one timeout among the last six: the sample gate forgives
  // it in direct_lost, not in direct_degrade.
  peerLink p;
  Pongs(p, 1);
  Timeout(p);
  Pongs(p, 4);
  p.directConsecOK = 4;
  EXPECT_EQ(directOKInLast(p, 6), 5);
  p.state = State::kDirectLost;
  EXPECT_TRUE(samplesGatePassed(p, now, cfg));
  p.state = State::kDirectDegrade;
  EXPECT_FALSE(samplesGatePassed(p, now, cfg));

  // A direct_lost peer whose last call-me-maybe went out 10 s ago is held
  // back by the throttle; 30 s later it sends.
  peerLink l;
  l.state = State::kDirectLost;
  l.callMeMaybeLastSent = now - 10s;
  auto [s1, a1] = evaluate(l, now, nullptr, true, cfg);
  EXPECT_TRUE(a1.CallMeMaybeThrottle);
  EXPECT_FALSE(a1.SendCallMeMaybe);
  // An age of exactly 30 s is enough to send again.
  l.callMeMaybeLastSent = now - 30s;
  auto [s2, a2] = evaluate(l, now, nullptr, true, cfg);
  EXPECT_TRUE(a2.SendCallMeMaybe);
  // Sending is an action within the state: the peer stays in direct_lost and no reason is given,
  // as none is for any stay.
  EXPECT_EQ(s2, State::kDirectLost);
  EXPECT_TRUE(a2.Reason.empty());

  // Recovery bars with quality reroute on: symmetric d < min(60 ms, 3r) or
  // d < 1.1 r; symmetry off only d < 0.8 r.
  peerLink q;
  cfg.QualityRerouteEnabled = true;
  // The first bar is min(60, 195) = 60 ms, which 70 ms misses; the second is 1.1 x 65 = 71.5 ms,
  // which it meets. One of the two is enough.
  SetRTT(q, 70ms, 65ms);
  EXPECT_TRUE(recoverQualityHolds(q, cfg));
  // Now the bar is 0.8 x 65 = 52 ms: 70 ms fails it and 50 ms passes.
  cfg.RecoverSymmetryEnabled = false;
  EXPECT_FALSE(recoverQualityHolds(q, cfg));
  SetRTT(q, 50ms, 65ms);
  EXPECT_TRUE(recoverQualityHolds(q, cfg));
}

TEST(LinkfsmTransitionTest, ApplyTransition) {
  base::FakeClock clk;
  SteadyTime now = clk.Now();
  Config cfg = DefaultConfig();

  // A quality reroute keeps the relay average it was decided on.
  peerLink q;
  q.state = State::kDirectDegrade;
  q.qualBreachSince = now - 20s;
  SetRTT(q, 100ms, 20ms);
  applyTransition(q, State::kDirectLost, now, "quality-crossnet-rtt", cfg);
  EXPECT_EQ(q.rttDirect.EWMA(), 0ns);
  EXPECT_EQ(q.rttRelay.EWMA(), 20ms);
  EXPECT_TRUE(base::IsUnset(q.qualBreachSince));
  EXPECT_EQ(q.lastReason, "quality-crossnet-rtt");

  // Any other entry into direct_lost restarts both averages.
  peerLink c;
  c.state = State::kDirectDegrade;
  SetRTT(c, 100ms, 20ms);
  // Set so that the check below can see the entry into direct_lost clear the run of timeouts.
  c.directConsecBad = 3;
  applyTransition(c, State::kDirectLost, now, "disco-lost-consecbad", cfg);
  EXPECT_EQ(c.rttDirect.EWMA(), 0ns);
  EXPECT_EQ(c.rttRelay.EWMA(), 0ns);
  EXPECT_EQ(c.directConsecBad, 0);
  EXPECT_EQ(c.cooldownUntil, now + 30s);
  EXPECT_TRUE(base::IsUnset(c.unstableUntil));

  // The second flip within a minute makes the peer unstable for 5 minutes
  // and the next direct_lost takes the 40 s cooldown.
  SteadyTime t2 = now + 20s;
  applyTransition(c, State::kDirectPreferred, t2, "disco-recover-lost", cfg);
  EXPECT_EQ(c.unstableUntil, t2 + 5min);
  // An unstable peer has to show more than the five pongs that suffice in the table.
  EXPECT_EQ(samplesNeeded(c, t2, cfg), 7);
  // Still inside the five unstable minutes, which is what lengthens the cooldown from 30 s to 40
  // s.
  SteadyTime t3 = t2 + 5s;
  applyTransition(c, State::kDirectDegrade, t3, "disco-degrade-consecbad", cfg);
  applyTransition(c, State::kDirectLost, t3, "disco-lost-consecbad", cfg);
  EXPECT_EQ(c.cooldownUntil, t3 + 40s);

  // Between direct states the quality breach survives.
  peerLink d;
  d.state = State::kDirectPreferred;
  d.qualBreachSince = now;
  applyTransition(d, State::kDirectDegrade, now, "disco-degrade-rtt", cfg);
  EXPECT_EQ(d.qualBreachSince, now);
  // A move from one direct state to another is not counted as a flip, so it cannot make a peer
  // unstable.
  EXPECT_TRUE(d.flipsInLastMinute.empty());
}

TEST(LinkfsmTransitionTest, StatsAndConfig) {
  rttStats s;
  s.observe(300ms);
  EXPECT_EQ(s.EWMA(), 300ms);
  EXPECT_EQ(s.Jitter(), 0ns);
  // The new sample weighs one fifth: 300 + 0.2 x (100 - 300) = 260 ms. The next sample equals that
  // average and leaves it unchanged.
  s.observe(100ms);
  EXPECT_EQ(s.EWMA(), 260ms);
  EXPECT_EQ(s.Jitter(), 200ms);
  s.observe(260ms);
  EXPECT_EQ(s.EWMA(), 260ms);
  EXPECT_EQ(s.Jitter(), 160ms);
  EXPECT_EQ(s.Count(), 3);

  base::FakeClock clk;
  SteadyTime now = clk.Now();
  lossStats l;
  // With no pings at all the loss is 0, not a division by zero.
  EXPECT_EQ(l.LossPct(now, 30s), 0);
  // This ping is outside the 30 s window. Of the four inside one is answered, so 3 of 4 are lost,
  // 75 %; with the old one it would be 4 of 5, 80 %.
  l.sent(now - 31s);
  for (int i = 0; i < 4; i++) l.sent(now - 1s);
  l.received(now - 1s);
  EXPECT_EQ(l.LossPct(now, 30s), 75);
  EXPECT_EQ(l.LossPct(now, 60s), 75);  // the old ping is gone for good
  lossStats m;
  for (int i = 0; i < 2; i++) m.sent(now);
  // More pongs than pings would give a negative loss; the result stops at 0.
  for (int i = 0; i < 3; i++) m.received(now);
  EXPECT_EQ(m.LossPct(now, 30s), 0);
  // Written with the window and never read, the lists hold only the
  // window: after a day of pings every 5 s (a pong for every other one) a
  // read over an hour sees the last 30 s, 7 pings and 3 pongs (57 %), not
  // the hour's 720 and 360 (50 %).
  lossStats quiet;
  // The last ping has index 17279, and those from 17273 on are at most 30 s old. Both ends count,
  // which makes seven pings; the pongs are at 17274, 17276 and 17278.
  for (int i = 0; i < 17280; i++) {
    quiet.sent(now + i * 5s, 30s);
    if (i % 2 == 0) quiet.received(now + i * 5s, 30s);
  }
  EXPECT_EQ(quiet.LossPct(now + 17279 * 5s, 1h), 57);

  Config base = DefaultConfig();
  base.QualityRerouteEnabled = true;
  Config o{};
  o.QualityRatio = 0.5;
  o.WarmupEnabled = true;
  o.RecoverSymmetryRatio = 2;
  o.StabilityReattemptCapStatic = 1s;
  o.StabilityEnabled = true;
  o.LearnedEndpointMax = 7;
  // Ratio, stability switch and endpoint limit are taken from the second configuration. Warm-up,
  // symmetry ratio and static cap keep the base's values although the second sets them, and a
  // field it leaves alone, such as the reroute switch, is not reset.
  MergeConfig(base, o);
  EXPECT_EQ(base.DetectMult, 3);
  EXPECT_DOUBLE_EQ(base.QualityRatio, 0.5);
  EXPECT_FALSE(base.WarmupEnabled);
  EXPECT_TRUE(base.QualityRerouteEnabled);
  EXPECT_TRUE(base.StabilityEnabled);
  EXPECT_DOUBLE_EQ(base.RecoverSymmetryRatio, 1.1);
  EXPECT_EQ(base.StabilityReattemptCapStatic, 5min);
  EXPECT_EQ(base.LearnedEndpointMax, 7);
  // A number outside the enumeration still gives a printable name.
  EXPECT_EQ(String(static_cast<State>(9)), "unknown");
}

}  // namespace
}  // namespace kavri::agent::linkfsm
