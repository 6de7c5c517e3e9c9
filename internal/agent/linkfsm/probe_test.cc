#include <algorithm>

#include "internal/agent/linkfsm/testutil_test.h"
#include "internal/disco/disco.h"

namespace kavri::agent::linkfsm {
namespace {

// Records what the machine sends.
struct recordingSender final : DiscoSender {
  struct Sent {
    std::string path;  // "direct", "relay", "via:<region>", "cmm"
    netx::AddrPort to;
    std::vector<uint8_t> packet;
    SteadyTime at;
  };
  explicit recordingSender(base::FakeClock& c) : clk(c) {}
  base::FakeClock& clk;
  std::vector<netx::AddrPort> targets = {netx::AddrPort::MustParse("10.9.0.2:51820")};
  bool haveRelay = true;
  std::mutex mu;
  std::vector<Sent> sent;
  void add(std::string path, netx::AddrPort to, std::span<const uint8_t> b) {
    std::lock_guard lock(mu);
    sent.push_back({std::move(path), std::move(to), {b.begin(), b.end()}, clk.Now()});
  }
  std::vector<Sent> Of(std::string_view path) {
    std::lock_guard lock(mu);
    std::vector<Sent> out;
    for (auto& s : sent)
      if (s.path == path) out.push_back(s);
    return out;
  }
  std::vector<netx::AddrPort> ResolveDirectTargets(const Key&) override { return targets; }
  base::Status SendCallMeMaybe(const Key&, const std::vector<netx::AddrPort>& eps) override {
    if (!haveRelay) return base::Failf("no relay client for peer");
    add("cmm", {}, disco::EncodeCallMeMaybe(1, eps, Key{}));
    return {};
  }
  base::Status SendDirectProbe(const Key&, const std::vector<netx::AddrPort>& to, std::span<const uint8_t> p) override {
    add("direct", to.empty() ? netx::AddrPort{} : to[0], p);
    return {};
  }
  base::Status SendRelayProbe(const Key&, std::span<const uint8_t> p) override {
    add("relay", {}, p);
    return {};
  }
  base::Status SendRelayProbeVia(const std::string& region, const Key&, std::span<const uint8_t> p) override {
    add("via:" + region, {}, p);
    return {};
  }
};

class LinkfsmProbeTest : public MachineFixture {
 protected:
  void SetUp() override { BuildWith(DefaultConfig()); }
  void BuildWith(const Config& cfg) {
    sender = std::make_shared<recordingSender>(clk);
    m = std::make_shared<Machine>(cfg, sender, clk);
    emitter = std::make_shared<recordingEmitter>();
    m->SetEmitter(emitter);
    m->SetSelfPubKey(self);
    m->AddPeer(pk);
  }
  // A pending direct ping with the given target, sent now.
  uint64_t Pending(std::string path, std::string target, uint64_t group = 0, bool burst = false) {
    static uint64_t next = 0x1000000000;
    uint64_t n = next += 0x100000000;
    std::lock_guard lock(m->mu());
    P().pendingPings[n] = pendingPing{Now(), std::move(path), std::move(target), burst, group == 1 ? n : group};
    return n;
  }
  std::vector<uint8_t> Pong(uint64_t n) { return disco::EncodePong(n, pk); }
  void DirectPong(uint64_t n, std::string_view src, Duration late = 0ns) {
    base::Time at = WallNow();
    clk.Advance(late);
    m->OnDirectProbeReceivedAt(pk, AP(src), Pong(n), at);
  }

  Key self = KeyOf(9);
  std::shared_ptr<recordingSender> sender;
};

// The reply-address verdict compares addresses only; a mismatching
// source is learned.
TEST_F(LinkfsmProbeTest, RaddrVerdict) {
  struct Case {
    std::string target, src, want;
  };
  for (const auto& c : std::vector<Case>{{"10.7.0.7:51820", "10.7.0.7:3478", "match"},
                                         {"10.7.0.7:51820", "10.8.0.9:51820", "mismatch"},
                                         {"", "10.8.0.10:51820", "unknown"}}) {
    SCOPED_TRACE(c.target + " " + c.src);
    emitter->events.clear();
    uint64_t n = Pending("direct", c.target);
    clk.Advance(20ms);
    DirectPong(n, c.src);
    auto ev = emitter->Named("disco:probe-recv");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<Duration>(ev[0].fields["rtt"]), 20ms);
    EXPECT_EQ(std::get<std::string>(ev[0].fields["raddr"]), c.src);
    EXPECT_EQ(std::get<std::string>(ev[0].fields["target"]), c.target.empty() ? c.src : c.target);
    if (c.want == "unknown") {
      EXPECT_FALSE(ev[0].fields.contains("raddr_match"));
    } else {
      EXPECT_EQ(std::get<bool>(ev[0].fields["raddr_match"]), c.want == "match");
    }
    std::lock_guard lock(m->mu());
    EXPECT_EQ(P().learnedHasLocked(AP(c.src)), c.want == "mismatch");
  }
  std::lock_guard lock(m->mu());
  EXPECT_EQ(P().raddrMatchTotal, 1u);
  EXPECT_EQ(P().raddrMismatchTotal, 1u);
  EXPECT_EQ(P().directConsecOK, 3);
}

// A group measures one sample: the first pong ends it and a sibling's
// late pong is ignored.
TEST_F(LinkfsmProbeTest, GroupEndsOnFirstPong) {
  sender->targets = {AP("10.9.0.2:51820"), AP("10.9.0.3:51820"), AP("10.9.0.4:51820")};
  clk.Advance(200ms);
  m->tickOnce(Now());
  auto pings = sender->Of("direct");
  ASSERT_EQ(pings.size(), 3u);
  {
    std::lock_guard lock(m->mu());
    EXPECT_EQ(P().pendingPings.size(), 4u);  // three direct and one relay
  }
  auto h2 = disco::Decode(pings[1].packet);
  auto h3 = disco::Decode(pings[2].packet);
  ASSERT_TRUE(h2 && h3);
  DirectPong(h2->nonce, "10.9.0.3:51820");
  DirectPong(h3->nonce, "10.9.0.4:51820");
  std::lock_guard lock(m->mu());
  EXPECT_EQ(P().pendingPings.size(), 1u);
  EXPECT_EQ(P().rttDirectRaw.Count(), 1);
  EXPECT_EQ(P().directConsecOK, 1);
  EXPECT_EQ(P().directConsecBad, 0);
}

// A stranger that knows the peer's public key pings us from its own
// address and answers our pings there: its pongs are no direct samples
// and its address is never handed to WireGuard, until WireGuard itself has
// authenticated the peer there. Pongs from the peer list's targets count
// as before.
TEST_F(LinkfsmProbeTest, LearnedEndpointVouchesOnlyOnceWireGuardAuthenticatedThePeerThere) {
  const auto listed = AP("10.9.0.2:51820"), stranger = AP("10.9.0.66:40000");
  auto wg = std::make_shared<fakeWG>();
  m->SetWGStateProvider(wg);
  m->OnDirectProbeReceived(pk, stranger, disco::EncodePing(5, pk));
  // One probe round; answers from the given sources, each to the ping that
  // went to that address.
  auto round = [&](std::vector<netx::AddrPort> answering) {
    sender->sent.clear();
    emitter->events.clear();
    clk.Advance(1s);
    m->tickOnce(Now());
    for (const auto& s : sender->Of("direct")) {
      auto h = disco::Decode(s.packet);
      ASSERT_TRUE(h);
      if (std::find(answering.begin(), answering.end(), s.to) != answering.end()) {
        m->OnDirectProbeReceived(pk, s.to, Pong(h->nonce));
      }
    }
  };
  auto counts = [&] {
    std::lock_guard lock(m->mu());
    return std::pair{P().directConsecOK, P().directConsecBad};
  };

  round({stranger});
  EXPECT_EQ(emitter->Named("disco:probe-unvouched").size(), 1u);
  EXPECT_TRUE(emitter->Named("disco:probe-recv").empty());
  EXPECT_EQ(counts(), std::pair(0, 0));
  EXPECT_FALSE(m->EndpointHints(WallNow(), pk).VerifiedDirect.IsValid());
  // The group stays open: its primary (the stranger, tried first) expires
  // as a failure.
  clk.Advance(DefaultConfig().ProbeTimeout + 1ms);
  m->tickOnce(Now());
  EXPECT_EQ(counts().second, 1);

  // The listed target answers: a sample as ever, though WireGuard has not
  // met the peer at any address yet, so no endpoint is handed over.
  round({stranger, listed});
  EXPECT_EQ(counts(), std::pair(1, 0));
  EXPECT_FALSE(m->EndpointHints(WallNow(), pk).VerifiedDirect.IsValid());

  // WireGuard authenticates the peer at the learned address (a real peer
  // behind a NAT that changed its port): its pongs count, and it becomes
  // the endpoint handed to WireGuard.
  wg->auth = {stranger, 0s};
  round({stranger});
  EXPECT_EQ(counts(), std::pair(2, 0));
  EXPECT_EQ(m->EndpointHints(WallNow(), pk).VerifiedDirect, stranger);

  // WireGuard's latest source moves (a NAT rebinding): the old address
  // proves nothing from then on, though its proof was young.
  wg->auth = {AP("10.9.0.77:1234"), 0s};
  round({stranger});
  EXPECT_FALSE(m->EndpointHints(WallNow(), pk).VerifiedDirect.IsValid());
  EXPECT_EQ(emitter->Named("disco:probe-unvouched").size(), 1u);
  EXPECT_TRUE(emitter->Named("disco:probe-recv").empty());
}

// How old and where WireGuard's authentication is decides whether the
// pong of a learned address counts: only at the engine's latest source
// and within kAuthProofWindow of its last authentication there.
TEST_F(LinkfsmProbeTest, ProofWindowOfWireGuardsAuthentication) {
  const auto learned = AP("10.9.0.66:40000");
  struct Case {
    std::string name;
    WGAuthenticated auth;
    bool vouched;
  };
  for (const auto& c : std::vector<Case>{
           {"never authenticated", {}, false},
           {"authenticated there just now", {learned, 0s}, true},
           {"authenticated there at the window's end", {learned, kAuthProofWindow - 1s}, true},
           {"authenticated there before the window", {learned, kAuthProofWindow + 1s}, false},
           {"authenticated elsewhere", {AP("10.9.0.67:40000"), 0s}, false},
       }) {
    SCOPED_TRACE(c.name);
    BuildWith(DefaultConfig());
    auto wg = std::make_shared<fakeWG>();
    wg->auth = c.auth;
    m->SetWGStateProvider(wg);
    m->OnDirectProbeReceived(pk, learned, disco::EncodePing(5, pk));
    clk.Advance(1s);
    m->tickOnce(Now());
    for (const auto& s : sender->Of("direct")) {
      auto h = disco::Decode(s.packet);
      ASSERT_TRUE(h);
      if (s.to == learned) DirectPong(h->nonce, learned.String());
    }
    EXPECT_EQ(emitter->Named("disco:probe-recv").size(), c.vouched ? 1u : 0u);
    EXPECT_EQ(emitter->Named("disco:probe-unvouched").size(), c.vouched ? 0u : 1u);
    {
      std::lock_guard lock(m->mu());
      EXPECT_EQ(P().directConsecOK, c.vouched ? 1 : 0);
    }
    EXPECT_EQ(m->EndpointHints(WallNow(), pk).VerifiedDirect.IsValid(), c.vouched);
  }
}

// A pong that comes just before WireGuard proves its address is kept on
// its ping and counts once the proof comes, if the ping has not expired
// by then; the proof alone (no answer) counts for nothing. The new proof
// sends the next probe at once.
TEST_F(LinkfsmProbeTest, AnswerBeforeTheProofCountsOnceProven) {
  const auto learned = AP("10.9.0.66:40000");
  for (bool inTime : {true, false}) {
    SCOPED_TRACE(inTime ? "proven before the ping expired" : "proven after");
    BuildWith(DefaultConfig());
    sender->targets = {};
    auto wg = std::make_shared<fakeWG>();
    m->SetWGStateProvider(wg);
    m->OnDirectProbeReceived(pk, learned, disco::EncodePing(5, pk));
    clk.Advance(1s);
    m->tickOnce(Now());
    auto sentPings = [&] {
      std::vector<disco::Header> out;
      for (const auto& s : sender->Of("direct")) {
        if (auto h = disco::Decode(s.packet); h && h->type == disco::TypePing) out.push_back(*h);
      }
      return out;
    };
    auto pings = sentPings();
    ASSERT_EQ(pings.size(), 1u);
    auto h = pings.front();
    clk.Advance(30ms);
    DirectPong(h.nonce, learned.String());
    DirectPong(h.nonce, learned.String());  // a repeat changes nothing
    EXPECT_EQ(emitter->Named("disco:probe-unvouched").size(), 2u);
    clk.Advance(inTime ? 170ms : DefaultConfig().ProbeTimeout + 1ms);
    wg->auth = {learned, 100ms};
    m->tickOnce(Now());
    auto recv = emitter->Named("disco:probe-recv");
    std::lock_guard lock(m->mu());
    EXPECT_EQ(sentPings().size(), 2u);
    if (inTime) {
      ASSERT_EQ(recv.size(), 1u);
      EXPECT_EQ(std::get<Duration>(recv[0].fields["rtt"]), 30ms);
      EXPECT_EQ(P().directConsecOK, 1);
      EXPECT_EQ(P().directConsecBad, 0);
      EXPECT_EQ(P().verifiedDirect, learned);
    } else {
      EXPECT_TRUE(recv.empty());
      EXPECT_EQ(P().directConsecOK, 0);
      EXPECT_EQ(P().directConsecBad, 1);
    }
    EXPECT_FALSE(P().pendingPings.contains(h.nonce));
  }
}

// Pings are answered on the path they came by.
TEST_F(LinkfsmProbeTest, PingAnsweredOnItsPath) {
  m->OnDirectProbeReceived(pk, AP("10.9.0.7:40000"), disco::EncodePing(77, pk));
  m->OnRelayProbeReceivedAtVia(pk, disco::EncodePing(78, pk), WallNow(), "3");
  m->OnRelayProbeReceivedAtVia(pk, disco::EncodePing(79, pk), WallNow(), "");
  auto d = sender->Of("direct");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].to, AP("10.9.0.7:40000"));
  auto h = disco::Decode(d[0].packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, disco::TypePong);
  EXPECT_EQ(h->nonce, 77u);
  EXPECT_EQ(h->sender, self);
  ASSERT_EQ(sender->Of("via:3").size(), 1u);
  ASSERT_EQ(sender->Of("relay").size(), 1u);
  std::lock_guard lock(m->mu());
  EXPECT_TRUE(P().learnedHasLocked(AP("10.9.0.7:40000")));
  // Unknown peers, garbage and pongs on the wrong path change nothing.
}

TEST_F(LinkfsmProbeTest, DroppedWithoutTrace) {
  uint64_t relay = Pending("relay", "derp:x");
  m->OnDirectProbeReceived(KeyOf(3), AP("10.9.0.7:1"), disco::EncodePing(1, pk));
  m->OnDirectProbeReceived(pk, AP("10.9.0.7:1"), std::vector<uint8_t>{1, 2, 3});
  DirectPong(relay, "10.9.0.7:1");  // a relay nonce on the direct path
  m->OnDirectProbeReceived(pk, AP("10.9.0.7:1"), disco::EncodeCallMeMaybe(5, {}, pk));
  EXPECT_TRUE(sender->sent.empty());
  EXPECT_TRUE(emitter->events.empty());
  std::lock_guard lock(m->mu());
  EXPECT_EQ(P().pendingPings.size(), 1u);
}

// Late handling marks the sample as churn and holds quality decisions
// back; a late region pong is thrown away.
TEST_F(LinkfsmProbeTest, RelayPongLateIsChurn) {
  uint64_t n = Pending("relay", "derp:x");
  {
    std::lock_guard lock(m->mu());
    P().pendingRegionProbes[42] = regionPending{"7", Now()};
  }
  base::Time at = WallNow();
  clk.Advance(600ms);
  m->OnRelayProbeReceivedAtVia(pk, Pong(n), at, "");
  m->OnRelayProbeReceivedAtVia(pk, Pong(42), at, "7");
  EXPECT_FALSE(m->RecvHealthy());
  std::lock_guard lock(m->mu());
  EXPECT_EQ(P().rttRelay.EWMA(), 600ms);
  EXPECT_TRUE(P().lastRelayMeasuredDuringChurn);
  EXPECT_TRUE(P().rttByRegion.empty() || P().rttByRegion["7"]->Count() == 0);
  EXPECT_TRUE(P().pendingRegionProbes.empty());
  EXPECT_EQ(P().directConsecOK, 0);
}

TEST_F(LinkfsmProbeTest, RegionPongObserved) {
  {
    std::lock_guard lock(m->mu());
    P().pendingRegionProbes[42] = regionPending{"7", Now()};
  }
  clk.Advance(25ms);
  m->OnRelayProbeReceivedAtVia(pk, Pong(42), WallNow(), "7");
  EXPECT_TRUE(emitter->events.empty());
  auto s = m->SnapshotForPeer(pk);
  ASSERT_TRUE(s.RelayRTTByRegion.has_value());
  EXPECT_EQ(s.RelayRTTByRegion->at("7"), 25);
}

// Pong bookkeeping by the peer's situation.
TEST_F(LinkfsmProbeTest, PongBookkeeping) {
  {
    std::lock_guard lock(m->mu());
    P().state = State::kRelayOnly;
    P().directConsecBad = 4;
    P().reconcileBackoff = 4s;
  }
  uint64_t n = Pending("direct", "10.9.0.2:51820");
  base::Time at = WallNow();
  DirectPong(n, "10.9.0.2:51820", 10ms);
  {
    std::lock_guard lock(m->mu());
    EXPECT_EQ(P().relayOnlyConfirmUntil, m->toSteady(at) + 30s);
  }
  uint64_t b = Pending("direct", "10.9.0.2:51820", 1, true);
  DirectPong(b, "10.9.0.2:51820");
  std::lock_guard lock(m->mu());
  EXPECT_EQ(P().directConsecOK, 2);
  EXPECT_EQ(P().directRecentN, 1);  // the burst pong is not in the history
  EXPECT_EQ(P().directConsecBad, 0);
  EXPECT_EQ(P().reconcileBackoff, 0ns);
}

TEST_F(LinkfsmProbeTest, WarmupUnsettledFeedsRawOnly) {
  Config c = DefaultConfig();
  c.WarmupEnabled = true;
  BuildWith(c);
  {
    std::lock_guard lock(m->mu());
    P().directConsecBad = 3;
  }
  uint64_t n = Pending("direct", "10.9.0.2:51820");
  clk.Advance(10ms);
  DirectPong(n, "10.9.0.2:51820");
  std::lock_guard lock(m->mu());
  EXPECT_EQ(P().rttDirectRaw.Count(), 1);
  EXPECT_EQ(P().rttDirect.Count(), 0);
  EXPECT_EQ(P().directConsecOK, 0);
  EXPECT_EQ(P().directConsecBad, 0);
}

// Sending: a peer in direct_lost asks through the relay at most once per
// throttle window and reports what it held back.
TEST_F(LinkfsmProbeTest, CallMeMaybeSend) {
  {
    std::lock_guard lock(m->mu());
    applyTransition(P(), State::kDirectLost, Now(), "test", m->cfgLocked());
  }
  for (int i = 0; i < 5 * 40; i++) {  // 40 s of ticks
    clk.Advance(200ms);
    m->tickOnce(Now());
  }
  auto cmm = sender->Of("cmm");
  ASSERT_EQ(cmm.size(), 2u);
  EXPECT_EQ(cmm[0].packet.size(), 46u);
  EXPECT_EQ(cmm[1].at - cmm[0].at, 30s);
  auto ev = emitter->Named("linkfsm:callmemaybe");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<std::string>(ev[0].fields["dir"]), "send");
  EXPECT_TRUE(std::get<bool>(ev[0].fields["sent"]));
  EXPECT_EQ(std::get<uint64_t>(ev[0].fields["suppressed"]), 0u);
  EXPECT_EQ(std::get<uint64_t>(ev[1].fields["suppressed"]), 149u);
  EXPECT_EQ(std::get<Duration>(ev[1].fields["window"]), 30s);
  EXPECT_EQ(std::get<Duration>(ev[1].fields["state_age"]), 30s);

  // Without a relay client the send is reported as not sent.
  sender->haveRelay = false;
  for (int i = 0; i < 5 * 31; i++) {
    clk.Advance(200ms);
    m->tickOnce(Now());
  }
  ev = emitter->Named("linkfsm:callmemaybe");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_FALSE(std::get<bool>(ev[2].fields["sent"]));
}

// Receiving: five direct groups a second apart, a second call within
// the window suppressed and counted, a forced relay stops a burst.
TEST_F(LinkfsmProbeTest, CallMeMaybeReceive) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread runner([&, c = ctx] { m->Run(c); });
  ASSERT_TRUE(clk.WaitForSleepers(1));
  // Keep the tick quiet: nothing of the regular schedule is due.
  {
    std::lock_guard lock(m->mu());
    P().lastDirectProbeAt = Now() + 1h;
    P().lastRelayProbeAt = Now() + 1h;
  }
  auto cmm = disco::EncodeCallMeMaybe(1, {}, pk);
  m->OnRelayProbeReceivedAtVia(pk, cmm, WallNow(), "1");
  auto ev = emitter->Named("linkfsm:callmemaybe");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<std::string>(ev[0].fields["dir"]), "recv");
  EXPECT_EQ(std::get<uint64_t>(ev[0].fields["suppressed"]), 0u);
  EXPECT_EQ(std::get<Duration>(ev[0].fields["window"]), 30s);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(clk.WaitForSleepers(2));  // the ticker and the burst
    clk.Advance(1s);
  }
  ASSERT_TRUE(clk.WaitForSleepers(1));
  // The last group is sent right after the burst wakes; wait for it.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sender->Of("direct").size() < 5 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  auto d = sender->Of("direct");
  ASSERT_EQ(d.size(), 5u);
  for (size_t i = 1; i < d.size(); i++) EXPECT_EQ(d[i].at - d[i - 1].at, 1s);

  clk.Advance(6s);  // 10 s after the first
  ASSERT_TRUE(clk.WaitForSleepers(1));
  m->OnRelayProbeReceivedAtVia(pk, cmm, WallNow(), "1");
  EXPECT_EQ(emitter->Named("linkfsm:callmemaybe").size(), 1u);
  clk.Advance(21s);  // 31 s after the first
  ASSERT_TRUE(clk.WaitForSleepers(1));
  m->OnRelayProbeReceivedAtVia(pk, cmm, WallNow(), "1");
  ev = emitter->Named("linkfsm:callmemaybe");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<uint64_t>(ev[1].fields["suppressed"]), 1u);
  ASSERT_TRUE(clk.WaitForSleepers(2));
  size_t sentBefore = sender->Of("direct").size();
  m->SetForceRelay(true);
  clk.Advance(1s);
  clk.Advance(1s);
  cancel();
  runner.join();  // joins the burst too
  EXPECT_EQ(sender->Of("direct").size(), sentBefore);
}

// Receiving for a peer pinned to the relay, by hand or automatically: no
// event, the held-back count kept, no throttle window opened; once unpinned
// the next call is taken at once and reports the count.
TEST_F(LinkfsmProbeTest, CallMeMaybeForAPinnedPeerIsIgnored) {
  struct Pin {
    std::string name;
    std::function<void(peerLink&, bool)> set;
  };
  for (const auto& pin : std::vector<Pin>{
           {"manual", [](peerLink& p, bool on) { p.pinMode = on ? "relay" : ""; }},
           {"auto", [](peerLink& p, bool on) { p.autoPinnedRelay = on; }},
       }) {
    SCOPED_TRACE(pin.name);
    BuildWith(DefaultConfig());
    {
      std::lock_guard lock(m->mu());
      pin.set(P(), true);
      P().callMeMaybeRecvSuppressed = 2;
    }
    auto cmm = disco::EncodeCallMeMaybe(1, {}, pk);
    for (int i = 0; i < 3; i++) {
      m->OnRelayProbeReceivedAtVia(pk, cmm, WallNow(), "1");
      clk.Advance(1s);
    }
    EXPECT_TRUE(emitter->Named("linkfsm:callmemaybe").empty());
    {
      std::lock_guard lock(m->mu());
      EXPECT_EQ(P().callMeMaybeRecvSuppressed, 2u);
      EXPECT_TRUE(base::IsUnset(P().callMeMaybeLastBurstAt));
      pin.set(P(), false);
    }
    m->OnRelayProbeReceivedAtVia(pk, cmm, WallNow(), "1");
    auto ev = emitter->Named("linkfsm:callmemaybe");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<std::string>(ev[0].fields["dir"]), "recv");
    EXPECT_EQ(std::get<uint64_t>(ev[0].fields["suppressed"]), 2u);
  }
}

// Forced relay: everyone relayed, one nudge; turning it off restarts the
// peers with unknown averages.
TEST_F(LinkfsmProbeTest, ForceRelay) {
  Key other = KeyOf(8);
  m->AddPeer(other);
  {
    std::lock_guard lock(m->mu());
    P().state = State::kDirectPreferred;
    SetRTT(P(), 5ms, 20ms);
  }
  EXPECT_EQ(m->LinkMode(pk), "direct");
  m->SetForceRelay(true);
  m->SetForceRelay(true);
  EXPECT_TRUE(m->ForceRelay());
  EXPECT_EQ(m->LinkMode(pk), "relay");
  EXPECT_EQ(m->LinkMode(other), "relay");
  EXPECT_EQ(TakeNudge(), "force-relay");
  EXPECT_EQ(TakeNudge(), "");
  m->SetForceRelay(false);
  EXPECT_EQ(TakeNudge(), "force-relay");
  auto s = m->SnapshotForPeer(pk);
  EXPECT_EQ(s.State, State::kInit);
  EXPECT_EQ(s.RTTDirect, 0ns);
  EXPECT_EQ(s.RTTRelay, 0ns);
}

TEST_F(LinkfsmProbeTest, SnapshotAndCongestion) {
  {
    std::lock_guard lock(m->mu());
    for (auto [region, rtt, age] : std::vector<std::tuple<std::string, Duration, Duration>>{
             {"1", 40ms, 10s}, {"2", 40ms, 91s}, {"3", 500us, 1s}}) {
      P().rttByRegion[region] = std::make_unique<rttStats>();
      P().rttByRegion[region]->observe(rtt);
      P().lastRegionObservedAt[region] = Now() - age;
    }
  }
  auto s = m->SnapshotForPeer(pk);
  ASSERT_TRUE(s.RelayRTTByRegion.has_value());
  EXPECT_EQ(*s.RelayRTTByRegion, (std::map<std::string, int64_t>{{"1", 40}}));
  EXPECT_FALSE(s.RelayCongested.has_value());
  EXPECT_FALSE(s.RelayBusyEpisodes.has_value());
  EXPECT_EQ(m->SnapshotForPeer(KeyOf(99)).State, State::kInit);

  for (bool c : {true, true, false, true}) {
    clk.Advance(1s);
    m->SetPeerRelayCongestedAt(pk, c, base::Time{});
  }
  s = m->SnapshotForPeer(pk);
  EXPECT_EQ(s.RelayCongested, std::optional<bool>(true));
  EXPECT_EQ(s.RelayBusyEpisodes, std::optional<uint64_t>(2));
}

TEST(LinkfsmFrozenWGTest, MissingKey) {
  frozenWGState f;
  EXPECT_EQ(f.PeerEndpoint(KeyOf(1)), "");
  EXPECT_EQ(f.PeerHandshakeAge(KeyOf(1)), base::kMaxDuration);
  auto wg = std::make_shared<fakeWG>();
  wg->ep = "derp:x";
  wg->age = 5s;
  auto snap = snapshotWGState(wg, {KeyOf(1)});
  EXPECT_EQ(snap->PeerEndpoint(KeyOf(1)), "derp:x");
  EXPECT_EQ(snap->PeerHandshakeAge(KeyOf(1)), 5s);
  wg->ep = "10.0.0.1:1";
  EXPECT_EQ(snap->PeerEndpoint(KeyOf(1)), "derp:x");  // frozen
}

}  // namespace
}  // namespace kavri::agent::linkfsm
