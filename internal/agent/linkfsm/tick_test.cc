#include <deque>
#include <functional>

#include "internal/agent/linkfsm/testutil_test.h"
#include "internal/disco/disco.h"

namespace kavri::agent::linkfsm {
namespace {

// Two machines joined in-process: each one's sender queues its packets,
// and the test delivers them a few milliseconds later, dropping the
// direct path when asked.
struct wire {
  base::FakeClock& clk;
  std::deque<std::function<void()>> queue;
  bool dropDirect = false;
  bool dropRelay = false;
  // Delivers rounds 5 ms apart until nothing is left.
  void Flush() {
    for (int round = 0; round < 8 && !queue.empty(); ++round) {
      clk.Advance(5ms);
      auto batch = std::move(queue);
      queue.clear();
      for (auto& f : batch) f();
    }
  }
};

struct pairSender final : DiscoSender {
  wire* w = nullptr;
  Key self{}, peerKey{};
  netx::AddrPort selfAddr, peerAddr;
  std::weak_ptr<Machine> peer;
  std::vector<std::vector<uint8_t>> cmm;  // call-me-maybe packets sent
  bool haveRelay = true;
  int directSends = 0, relaySends = 0;

  std::vector<netx::AddrPort> ResolveDirectTargets(const Key&) override { return {peerAddr}; }
  base::Status SendCallMeMaybe(const Key& pk, const std::vector<netx::AddrPort>& eps) override {
    if (!haveRelay) return base::Failf("no relay client for peer");
    auto pkt = disco::EncodeCallMeMaybe(1, eps, self);
    cmm.push_back(pkt);
    return SendRelayProbe(pk, pkt);
  }
  base::Status SendDirectProbe(const Key&, const std::vector<netx::AddrPort>&,
                               std::span<const uint8_t> packet) override {
    directSends++;
    if (w->dropDirect) return {};
    std::vector<uint8_t> b(packet.begin(), packet.end());
    w->queue.push_back([this, b] {
      if (auto m = peer.lock()) m->OnDirectProbeReceived(self, selfAddr, b);
    });
    return {};
  }
  base::Status SendRelayProbe(const Key&, std::span<const uint8_t> packet) override {
    relaySends++;
    if (w->dropRelay) return {};
    std::vector<uint8_t> b(packet.begin(), packet.end());
    w->queue.push_back([this, b] {
      if (auto m = peer.lock()) m->OnRelayProbeReceivedAtVia(self, b, base::Time::FromSystem(w->clk.WallNow()), "");
    });
    return {};
  }
  base::Status SendRelayProbeVia(const std::string&, const Key& pk, std::span<const uint8_t> packet) override {
    return SendRelayProbe(pk, packet);
  }
};

class LinkfsmTwoMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(DefaultConfig()); }
  void Build(const Config& cfg) {
    sa = std::make_shared<pairSender>();
    sb = std::make_shared<pairSender>();
    sa->w = sb->w = &net;
    sa->self = sb->peerKey = ka;
    sb->self = sa->peerKey = kb;
    sa->selfAddr = sb->peerAddr = AP("10.9.0.1:51820");
    sb->selfAddr = sa->peerAddr = AP("10.9.0.2:51820");
    a = std::make_shared<Machine>(cfg, sa, clk);
    b = std::make_shared<Machine>(cfg, sb, clk);
    sa->peer = b;
    sb->peer = a;
    ea = std::make_shared<recordingEmitter>();
    eb = std::make_shared<recordingEmitter>();
    a->SetEmitter(ea);
    b->SetEmitter(eb);
    a->SetSelfPubKey(ka);
    b->SetSelfPubKey(kb);
    a->AddPeer(kb);
    b->AddPeer(ka);
  }
  // One 200 ms tick of both machines with the packets it produced
  // delivered; nudges of a are collected.
  void Step() {
    clk.Advance(200ms - 5ms * stepFlushRounds);
    a->tickOnce(clk.Now());
    b->tickOnce(clk.Now());
    stepFlushRounds = 0;
    while (!net.queue.empty() && stepFlushRounds < 8) {
      clk.Advance(5ms);
      auto batch = std::move(net.queue);
      net.queue.clear();
      for (auto& f : batch) f();
      stepFlushRounds++;
    }
    if (a->Nudges().TryTake()) nudgesA.push_back(a->TakePendingReason());
  }
  void StepFor(Duration d) {
    for (auto end = clk.Now() + d; clk.Now() < end;) Step();
  }
  State StateA() {
    std::lock_guard lock(a->mu());
    return a->peerLocked(kb)->state;
  }
  // Steps until a's peer is in want, at most limit; the time it took.
  Duration StepUntil(State want, Duration limit) {
    SteadyTime start = clk.Now();
    while (StateA() != want && clk.Now() - start < limit) Step();
    return clk.Now() - start;
  }

  base::FakeClock clk;
  wire net{clk, {}};
  int stepFlushRounds = 0;
  Key ka = KeyOf(1), kb = KeyOf(2);
  std::shared_ptr<pairSender> sa, sb;
  std::shared_ptr<Machine> a, b;
  std::shared_ptr<recordingEmitter> ea, eb;
  std::vector<std::string> nudgesA;
};

class LinkfsmTickTest : public MachineFixture {};

std::string Str(const linklog::FieldValue& v) { return std::get<std::string>(v); }

// The whole life of a link: direct after five pongs, degraded and lost
// when direct goes dark, relay-only after the failure rounds, then direct
// probes only once a minute.
TEST_F(LinkfsmTwoMachinesTest, DirectThenLostThenRelayOnly) {
  EXPECT_LT(StepUntil(State::kDirectPreferred, 10s), 10s);
  auto tr = ea->Named("linkfsm:transition");
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(Str(tr[0].fields["from"]), "init");
  EXPECT_EQ(Str(tr[0].fields["to"]), "direct_preferred");
  EXPECT_EQ(Str(tr[0].fields["reason"]), "disco-5-ok");
  EXPECT_EQ(tr[0].peer, peerShort(kb));
  EXPECT_EQ(a->LinkMode(kb), "direct");
  EXPECT_FALSE(ea->Named("disco:probe-recv").empty());
  StepFor(10s);
  EXPECT_EQ(StateA(), State::kDirectPreferred);

  net.dropDirect = true;
  EXPECT_LT(StepUntil(State::kDirectDegrade, 20s), 20s);
  EXPECT_LT(StepUntil(State::kDirectLost, 20s), 20s);
  EXPECT_EQ(a->LinkMode(kb), "relay");
  EXPECT_LT(StepUntil(State::kRelayOnly, 200s), 200s);
  tr = ea->Named("linkfsm:transition");
  ASSERT_EQ(tr.size(), 4u);
  EXPECT_EQ(Str(tr[1].fields["reason"]), "disco-degrade-consecbad");
  EXPECT_EQ(Str(tr[2].fields["reason"]), "disco-lost-consecbad");
  EXPECT_EQ(Str(tr[3].fields["to"]), "relay_only");
  EXPECT_EQ(Str(tr[3].fields["reason"]), "disco-fail-rounds");
  // One transition nudge per link mode change: none for preferred → degrade
  // nor for lost → relay-only.
  EXPECT_EQ(std::count(nudgesA.begin(), nudgesA.end(), "transition"), 2);

  // Direct timeouts wait 3 s and are seen on the first tick after.
  auto to = ea->Named("disco:probe-timeout");
  ASSERT_FALSE(to.empty());
  bool sawDirect = false;
  for (auto& e : to) {
    EXPECT_EQ(Str(e.fields["reason"]), "no-recv");
    EXPECT_EQ(Str(e.fields["nonce"]).size(), 8u);
    if (Str(e.fields["path"]) == "direct") {
      sawDirect = true;
      EXPECT_EQ(Str(e.fields["target"]), "10.9.0.2:51820");
      auto waited = std::get<Duration>(e.fields["waited"]);
      EXPECT_GT(waited, 3s);
      EXPECT_LE(waited, 3200ms);
    }
  }
  EXPECT_TRUE(sawDirect);

  // In relay_only direct probes go every 60 s.
  int before = sa->directSends;
  StepFor(120s);
  EXPECT_EQ(sa->directSends - before, 2);
  EXPECT_EQ(StateA(), State::kRelayOnly);
}

// A relay ping that gets no answer expires only after twice the probe
// timeout and counts no direct failure.
TEST_F(LinkfsmTwoMachinesTest, RelayPingTimeout) {
  net.dropRelay = true;
  StepFor(7s);
  auto to = ea->Named("disco:probe-timeout");
  std::vector<Duration> relayWaits;
  for (auto& e : to) {
    if (Str(e.fields["path"]) == "relay") {
      relayWaits.push_back(std::get<Duration>(e.fields["waited"]));
      EXPECT_EQ(Str(e.fields["target"]), "derp:" + peerShort(kb));
    }
  }
  ASSERT_EQ(relayWaits.size(), 1u);
  EXPECT_GT(relayWaits[0], 6s);
  EXPECT_LE(relayWaits[0], 6200ms);
  std::lock_guard lock(a->mu());
  EXPECT_EQ(a->peerLocked(kb)->directConsecBad, 0);
}

// With forced relay a tick sends nothing, emits nothing.
TEST_F(LinkfsmTwoMachinesTest, ForceRelayTickDoesNothing) {
  a->SetForceRelay(true);
  b->SetForceRelay(true);
  StepFor(5s);
  EXPECT_EQ(sa->directSends, 0);
  EXPECT_EQ(sa->relaySends, 0);
  EXPECT_EQ(sb->directSends, 0);
  EXPECT_TRUE(ea->Named("linkfsm:transition").empty());
}

// A lasting disagreement between the live path and the intent nudges
// 1, 2, 4, 5 and 5 s apart after the last transition.
TEST_F(LinkfsmTickTest, ReconcileBackoff) {
  auto wg = std::make_shared<fakeWG>();
  wg->ep = "192.0.2.1:51820";
  m->SetWGStateProvider(wg);
  m->SetPeerPin("relay", pk);  // a pinned peer never starts a roam trial
  TakeNudge();
  SteadyTime start = Now();
  {
    std::lock_guard lock(m->mu());
    applyTransition(P(), State::kRelayOnly, start, "test", m->cfgLocked());
    P().lastLinkMode = "relay";
  }
  std::vector<int64_t> at;
  for (int i = 0; i < 100; i++) {
    clk.Advance(200ms);
    m->tickOnce(Now());
    if (TakeNudge() == "f1b-reconcile")
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Now() - start).count());
  }
  EXPECT_EQ(at, (std::vector<int64_t>{1000, 3000, 7000, 12000, 17000}));
}

// An unpinned relayed peer whose WireGuard talks direct starts a roam
// trial and nudges "roam-grace".
TEST_F(LinkfsmTickTest, LiveDirectStartsRoam) {
  auto wg = std::make_shared<fakeWG>();
  wg->ep = "10.1.2.3:51820";
  m->SetWGStateProvider(wg);
  clk.Advance(200ms);
  m->tickOnce(Now());
  EXPECT_EQ(TakeNudge(), "roam-grace");
  auto ev = emitter->Named("linkfsm:roam-grace");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<std::string>(ev[0].fields["phase"]), "start");
  EXPECT_EQ(std::get<std::string>(ev[0].fields["addr"]), "10.1.2.3:51820");
}

// Pins set for many peers at once do what SetPeerPin does: a roam trial
// under way ends ("overridden"), the machine is nudged, and the answers
// are those after the pin; a peer the machine does not know is relayed.
TEST_F(LinkfsmTickTest, PinPeersEndsARoamTrialAsSetPeerPinDoes) {
  auto wg = std::make_shared<fakeWG>();
  wg->ep = "10.1.2.3:51820";
  m->SetWGStateProvider(wg);
  clk.Advance(200ms);
  m->tickOnce(Now());
  ASSERT_EQ(TakeNudge(), "roam-grace");
  auto got = m->PinPeers(WallNow(), {{pk, "direct"}, {KeyOf(9), "direct"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].linkMode, "direct");
  EXPECT_EQ(got[1].linkMode, "relay");
  EXPECT_FALSE(got[1].hints.VerifiedDirect.IsValid());
  EXPECT_EQ(TakeNudge(), "pin-change");
  auto ev = emitter->Named("linkfsm:roam-grace");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<std::string>(ev[1].fields["phase"]), "overridden");
  EXPECT_EQ(std::get<std::string>(ev[1].fields["addr"]), "10.1.2.3:51820");
  EXPECT_EQ(m->LinkMode(pk), "direct");
}

// Two live-path flips within a second make one event; the next reports
// the one held back.
TEST_F(LinkfsmTickTest, LiveFlipSuppressed) {
  auto wg = std::make_shared<fakeWG>();
  m->SetWGStateProvider(wg);
  m->SetPeerPin("relay", pk);
  auto tick = [&](std::string ep) {
    wg->ep = std::move(ep);
    clk.Advance(200ms);
    m->tickOnce(Now());
  };
  tick("derp:x");
  tick("192.0.2.1:51820");  // flip 1: reported
  tick("derp:x");           // within 1 s: held back
  for (int i = 0; i < 5; i++) tick("derp:x");
  tick("192.0.2.1:51820");  // reported with suppressed 1
  auto ev = emitter->Named("wgendp:live-flip");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<std::string>(ev[0].fields["from"]), "derp");
  EXPECT_EQ(std::get<std::string>(ev[0].fields["to"]), "direct");
  EXPECT_EQ(std::get<std::string>(ev[0].fields["intent"]), "relay");
  EXPECT_EQ(std::get<uint64_t>(ev[0].fields["suppressed"]), 0u);
  EXPECT_EQ(std::get<uint64_t>(ev[1].fields["suppressed"]), 1u);
}

// Run ticks on the machine's clock until its context ends.
TEST_F(LinkfsmTwoMachinesTest, RunTicksOnTheClock) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread runner([&, c = ctx] { a->Run(c); });
  ASSERT_TRUE(clk.WaitForSleepers(1));
  clk.Advance(200ms);
  ASSERT_TRUE(clk.WaitForSleepers(1));
  // The first tick sent a direct and a relay ping.
  EXPECT_EQ(sa->directSends, 1);
  EXPECT_EQ(sa->relaySends, 1);
  cancel();
  runner.join();
}

}  // namespace
}  // namespace kavri::agent::linkfsm
