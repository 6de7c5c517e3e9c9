/*
 * Checks the stability bookkeeping: which failures count, when the relay pin sets in and what
 * lifts it again. Failed episodes are fed straight into maintainStabilityLocked with chosen times,
 * so neither the fake clock nor the tick loop has to run. Signals enter through the machine's
 * public methods, and the nudges they leave are read back one by one. Stability has to be switched
 * on before a NAT class is given, or the class is dropped.
 */
#include "internal/agent/linkfsm/testutil_test.h"

namespace kavri::agent::linkfsm {
namespace {

class LinkfsmStabilityTest : public MachineFixture {
 protected:
  // A failed direct episode: direct_preferred to direct_lost at t.
  void Fail(SteadyTime t) {
    std::lock_guard lock(m->mu());
    // Only the bookkeeping runs; the peer's own state field is not changed.
    m->maintainStabilityLocked(P(), State::kDirectPreferred, State::kDirectLost, t);
  }
  // Takes the lock itself, so tests call it before they lock m->mu().
  bool Pinned() {
    std::lock_guard lock(m->mu());
    return P().autoPinnedRelay;
  }
};

TEST_F(LinkfsmStabilityTest, SignalsNeedStabilityOn) {
  m->SetLocalNATSignal(NATClass::kSymmetric, false);
  m->OnLocalEndpointChanged("203.0.113.1:1");
  EXPECT_EQ(TakeNudge(), "");
  {
    std::lock_guard lock(m->mu());
    EXPECT_EQ(P().natKnown, NATClass::kUnknown);
  }
  m->SetStabilityEnabled(true);
  // Repeating the same value changes nothing, so the two reads below find one nudge and then none.
  m->SetStabilityEnabled(true);
  EXPECT_EQ(TakeNudge(), "link-stability-toggle");
  EXPECT_EQ(TakeNudge(), "");
  m->SetLocalNATSignalExternal(2, false);
  EXPECT_EQ(TakeNudge(), "nat-signal");
  {
    std::lock_guard lock(m->mu());
    EXPECT_EQ(P().natKnown, NATClass::kSymmetric);
  }
  // The first public endpoint is only stored; a new one re-arms and nudges.
  m->OnLocalEndpointChanged("203.0.113.1:1");
  EXPECT_EQ(TakeNudge(), "");
  // Leaves one failure on record, so the zero checked further down proves that the new endpoint
  // cleared it.
  Fail(Now());
  m->OnLocalEndpointChanged("203.0.113.1:1");
  EXPECT_EQ(TakeNudge(), "");
  m->OnLocalEndpointChanged("203.0.113.2:1");
  EXPECT_EQ(TakeNudge(), "local-endpoint-change");
  {
    std::lock_guard lock(m->mu());
    EXPECT_EQ(P().failedDirectEpisodes, 0);
  }
  // The peer's endpoint: first stored, a change re-arms.
  m->OnPeerEndpointChanged(pk, "198.51.100.1:1");
  EXPECT_EQ(TakeNudge(), "");
  m->OnPeerEndpointChanged(pk, "198.51.100.2:1");
  EXPECT_EQ(TakeNudge(), "peer-endpoint-change");
  // A key that was not added is ignored, without a nudge.
  m->OnPeerEndpointChanged(KeyOf(9), "198.51.100.2:1");
  EXPECT_EQ(TakeNudge(), "");
}

TEST_F(LinkfsmStabilityTest, ConfidentSymmetricPinnedAtSecondFailure) {
  m->SetStabilityEnabled(true);
  m->SetLocalNATSignal(NATClass::kSymmetric, false);
  SteadyTime t = Now();
  Fail(t);
  {
    std::lock_guard lock(m->mu());
    // The first counted failure gives the 15 s step, so the gate is still closed at 14 s.
    EXPECT_EQ(P().directCommitDeadline, t + 15s);
    EXPECT_TRUE(P().recoverGated(t + 14s, m->cfgLocked()));
  }
  EXPECT_FALSE(Pinned());
  Fail(t + 30s);  // too soon after the last counted one: not counted
  EXPECT_FALSE(Pinned());
  // Exactly 60 s after the first failure, which counts because the ignored one at 30 s did not
  // move the stamp. It is the second, the limit for a confident symmetric NAT.
  Fail(t + 60s);
  EXPECT_TRUE(Pinned());
  EXPECT_EQ(m->LinkMode(pk), "relay");
  {
    std::lock_guard lock(m->mu());
    // Two episodes give the 1 min step, counted from the second failure.
    EXPECT_EQ(P().directCommitDeadline, t + 60s + 1min);
  }
}

TEST_F(LinkfsmStabilityTest, LowConfidencePinnedAtFifth) {
  m->SetStabilityEnabled(true);
  m->SetLocalNATSignal(NATClass::kSymmetric, true);
  SteadyTime t = Now();
  // One minute apart is just enough for each failure to count.
  for (int i = 0; i < 4; i++) {
    Fail(t + i * 1min);
    EXPECT_FALSE(Pinned()) << i;
    std::lock_guard lock(m->mu());
    // The deadline is set here as well, but low confidence keeps the gate open.
    EXPECT_FALSE(P().recoverGated(t + i * 1min, m->cfgLocked()));
  }
  Fail(t + 4min);
  EXPECT_TRUE(Pinned());
}

TEST_F(LinkfsmStabilityTest, StaticNeverPinnedAndCapped) {
  m->SetStabilityEnabled(true);
  m->SetLocalNATSignal(NATClass::kCone, false);
  m->SetPeerStaticEndpoint(true, pk);
  SteadyTime t = Now();
  for (int i = 0; i < 6; i++) Fail(t + i * 1min);
  std::lock_guard lock(m->mu());
  EXPECT_FALSE(P().autoPinnedRelay);
  EXPECT_EQ(P().failedDirectEpisodes, 6);
  // The last failure is at t + 5 min. Six episodes would mean 2 h by the table, but the static cap
  // cuts that to 5 min.
  EXPECT_EQ(P().directCommitDeadline, t + 5min + 5min);
}

TEST_F(LinkfsmStabilityTest, SettledStretchForgives) {
  m->SetStabilityEnabled(true);
  m->SetLocalNATSignal(NATClass::kCone, false);
  SteadyTime t = Now();
  // Five counted failures reach the general limit, which applies to a cone NAT.
  for (int i = 0; i < 5; i++) Fail(t + i * 1min);
  EXPECT_TRUE(Pinned());
  std::lock_guard lock(m->mu());
  peerLink& p = P();
  SteadyTime s = t + 10min;
  m->maintainStabilityLocked(p, State::kDirectLost, State::kDirectPreferred, s);
  EXPECT_EQ(p.stabilityEpoch, s);
  // The state does not change, as on a quiet tick. At 29 s the pin still stands; at 30 s the
  // settle window is full and the whole record is cleared.
  m->maintainStabilityLocked(p, State::kDirectPreferred, State::kDirectPreferred, s + 29s);
  EXPECT_TRUE(p.autoPinnedRelay);
  m->maintainStabilityLocked(p, State::kDirectPreferred, State::kDirectPreferred, s + 30s);
  EXPECT_FALSE(p.autoPinnedRelay);
  EXPECT_EQ(p.failedDirectEpisodes, 0);
  EXPECT_TRUE(base::IsUnset(p.directCommitDeadline));
}

}  // namespace
}  // namespace kavri::agent::linkfsm
