#include "internal/agent/linkfsm/testutil_test.h"

namespace kavri::agent::linkfsm {
namespace {

std::vector<std::string> Addrs(const peerLink& p) {
  std::vector<std::string> out;
  out.reserve(p.learned.size());
  for (const auto& e : p.learned) out.push_back(e.addr.String());
  return out;
}

std::vector<std::string> Strs(const std::vector<netx::AddrPort>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

class LinkfsmLearnedTest : public ::testing::Test {
 protected:
  base::FakeClock clk;
  SteadyTime t0 = clk.Now();
  Config cfg = DefaultConfig();
  peerLink p;
};

TEST_F(LinkfsmLearnedTest, Eviction) {
  // A answered; B and C never did, B seen first: D evicts B.
  p.learnLocked(AP("10.0.0.1:1"), t0, "ping", cfg);
  p.learnLocked(AP("10.0.0.2:1"), t0 + 1s, "ping", cfg);
  p.learnLocked(AP("10.0.0.3:1"), t0 + 2s, "ping", cfg);
  p.touchLearnedPongLocked(AP("10.0.0.1:1"), {}, t0 + 3s);
  p.learnLocked(AP("10.0.0.4:1"), t0 + 4s, "ping", cfg);
  EXPECT_EQ(Addrs(p), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.3:1", "10.0.0.4:1"}));

  // All answered, none verified: the earliest lastSeen goes.
  for (auto& e : p.learned) e.lastPongAt = t0 + 5s;
  p.learned[1].lastSeen = t0;  // 10.0.0.3
  p.learnLocked(AP("10.0.0.5:1"), t0 + 6s, "ping", cfg);
  EXPECT_EQ(Addrs(p), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.4:1", "10.0.0.5:1"}));

  // With room for one and that one verified, nothing new is learned.
  peerLink one;
  cfg.LearnedEndpointMax = 1;
  one.learnLocked(AP("10.0.0.1:1"), t0, "ping", cfg);
  one.verifiedDirect = AP("10.0.0.1:1");
  one.learnLocked(AP("10.0.0.2:1"), t0 + 1s, "ping", cfg);
  EXPECT_EQ(Addrs(one), std::vector<std::string>{"10.0.0.1:1"});
}

TEST_F(LinkfsmLearnedTest, LearnForms) {
  p.learnLocked(AP("[::ffff:10.0.0.9]:443"), t0, "ping", cfg);
  p.learnLocked(AP("10.0.0.9:443"), t0 + 1s, "live", cfg);
  ASSERT_EQ(Addrs(p), std::vector<std::string>{"10.0.0.9:443"});
  EXPECT_EQ(p.learned[0].source, "ping");
  EXPECT_EQ(p.learned[0].lastSeen, t0 + 1s);
  for (auto bad : {"127.0.0.1:1", "198.18.0.2:1", "[fe80::1]:1"}) p.learnLocked(AP(bad), t0, "ping", cfg);
  EXPECT_EQ(p.learned.size(), 1u);
  cfg.LearnedEndpointMax = 0;
  p.learnLocked(AP("10.0.0.8:1"), t0, "ping", cfg);
  EXPECT_EQ(p.learned.size(), 1u);
}

TEST_F(LinkfsmLearnedTest, PruneAgesOutButKeepsBackoff) {
  p.learnLocked(AP("10.0.0.1:1"), t0, "ping", cfg);
  p.learnLocked(AP("10.0.0.2:1"), t0, "ping", cfg);
  p.learned[1].backoffUntil = t0 + 30min;
  p.pruneLearnedLocked(t0 + 10min, cfg);
  EXPECT_EQ(p.learned.size(), 2u);
  p.pruneLearnedLocked(t0 + 10min + 1ns, cfg);
  EXPECT_EQ(Addrs(p), std::vector<std::string>{"10.0.0.2:1"});
  p.pruneLearnedLocked(t0 + 30min, cfg);
  EXPECT_TRUE(p.learned.empty());
}

TEST_F(LinkfsmLearnedTest, MergeTargets) {
  // X given; Y answered 5 s ago; Z seen 1 s ago: Z, Y, X.
  SteadyTime now = t0 + 1min;
  p.learnLocked(AP("10.0.0.25:1"), now - 30s, "ping", cfg);  // Y
  p.touchLearnedPongLocked(AP("10.0.0.25:1"), {}, now - 5s);
  p.learnLocked(AP("10.0.0.26:1"), now - 1s, "ping", cfg);  // Z
  auto x = AP("10.0.0.24:1");
  EXPECT_EQ(Strs(p.mergeLearnedTargetsLocked({x}, now, cfg)),
            (std::vector<std::string>{"10.0.0.26:1", "10.0.0.25:1", "10.0.0.24:1"}));

  // One in back-off is left out; a target equal to a learned one (mapped
  // form too) is listed once, at the learned position.
  p.learned[1].backoffUntil = now + 1s;
  EXPECT_EQ(Strs(p.mergeLearnedTargetsLocked({AP("[::ffff:10.0.0.25]:1"), x}, now, cfg)),
            (std::vector<std::string>{"10.0.0.25:1", "10.0.0.24:1"}));
  p.learned[1].backoffUntil = base::kUnsetTime;
  EXPECT_EQ(Strs(p.mergeLearnedTargetsLocked({AP("[::ffff:10.0.0.25]:1"), x}, now, cfg)),
            (std::vector<std::string>{"10.0.0.26:1", "10.0.0.25:1", "10.0.0.24:1"}));
}

TEST_F(LinkfsmLearnedTest, PongsAndVerifiedEndpoint) {
  auto s = AP("10.0.0.1:1"), t = AP("10.0.0.2:1");
  EXPECT_FALSE(p.touchLearnedPongLocked(s, t, t0).second);
  p.learnLocked(s, t0, "pong-mismatch", cfg);
  p.learnLocked(t, t0, "ping", cfg);
  p.learned[1].episodes = 3;
  p.learned[1].backoffUntil = t0 + 1h;
  auto [hit, ok] = p.touchLearnedPongLocked(s, t, t0 + 1s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(hit, s);
  EXPECT_EQ(p.learned[0].lastPongAt, t0 + 1s);
  EXPECT_EQ(p.learned[1].lastPongAt, t0 + 1s);
  EXPECT_EQ(p.learned[1].episodes, 0);
  EXPECT_TRUE(base::IsUnset(p.learned[1].backoffUntil));

  // In direct_preferred (5 s interval, 3 s timeout) the verified endpoint,
  // while WireGuard proves it, holds while its answer is at most 13 s old.
  p.state = State::kDirectPreferred;
  p.noteAuthenticatedLocked(s, t0 + 1s, t0 + 1s, cfg);
  p.updateVerifiedDirectLocked(s, t0 + 1s, cfg);
  EXPECT_EQ(p.verifiedDirect, s);
  p.updateVerifiedDirectLocked(t, t0 + 14s, cfg);
  EXPECT_EQ(p.verifiedDirect, s);
  p.updateVerifiedDirectLocked(t, t0 + 14s + 1ns, cfg);
  EXPECT_EQ(p.verifiedDirect, t);

  // Once WireGuard proves the peer at another source, the verified one
  // holds nothing: the next answer replaces it at once.
  p.updateVerifiedDirectLocked(s, t0 + 15s, cfg);
  ASSERT_EQ(p.verifiedDirect, s);
  p.noteAuthenticatedLocked(t, t0 + 16s, t0 + 16s, cfg);
  EXPECT_FALSE(p.authenticatedLocked(s, t0 + 16s));
  p.updateVerifiedDirectLocked(t, t0 + 16s, cfg);
  EXPECT_EQ(p.verifiedDirect, t);
}

// Only the engine's latest authenticated source is proven, and only for
// kAuthProofWindow after WireGuard last authenticated the peer there.
TEST_F(LinkfsmLearnedTest, ProofIsTheLatestSourceWhileFresh) {
  auto a = AP("10.0.0.1:1"), b = AP("10.0.0.2:1");
  EXPECT_FALSE(p.authenticatedLocked(a, t0));
  p.noteAuthenticatedLocked(AP("[::ffff:10.0.0.1]:1"), t0, t0 + 1s, cfg);
  EXPECT_TRUE(p.authenticatedLocked(a, t0 + kAuthProofWindow));
  EXPECT_FALSE(p.authenticatedLocked(a, t0 + kAuthProofWindow + 1ns));
  EXPECT_FALSE(p.authenticatedLocked(b, t0 + 1s));
  // The same source read again with its old time proves nothing longer.
  p.noteAuthenticatedLocked(a, t0, t0 + 30s, cfg);
  EXPECT_FALSE(p.authenticatedLocked(a, t0 + kAuthProofWindow + 1ns));
  // A NAT rebinding: b is proven, a no longer is, though a's proof was
  // younger than the window.
  p.noteAuthenticatedLocked(b, t0 + 40s, t0 + 40s, cfg);
  EXPECT_TRUE(p.authenticatedLocked(b, t0 + 40s));
  EXPECT_FALSE(p.authenticatedLocked(a, t0 + 40s));
  // An authentication read only after the window proves nothing and is
  // not learned.
  peerLink late;
  late.noteAuthenticatedLocked(a, t0, t0 + kAuthProofWindow + 1s, cfg);
  EXPECT_FALSE(late.authenticatedLocked(a, t0 + kAuthProofWindow + 1s));
  EXPECT_TRUE(late.learned.empty());
}

// Pings in the peer's name from ever new addresses (anyone can send them)
// neither crowd out nor hold back the address WireGuard proves: it is
// learned at once whatever the slots hold, never evicted, and probed
// first.
TEST_F(LinkfsmLearnedTest, ProvenAddressTakesItsPlaceAndKeepsIt) {
  auto real = AP("100.64.0.9:5000"), listed = AP("100.64.0.9:51820");
  // Three strangers, one of them answered once and verified.
  p.learnLocked(AP("100.64.0.66:40000"), t0, "ping", cfg);
  p.learnLocked(AP("100.64.0.66:40001"), t0, "ping", cfg);
  p.learnLocked(AP("100.64.0.66:40002"), t0, "ping", cfg);
  p.learned[0].lastPongAt = t0;
  p.verifiedDirect = p.learned[0].addr;
  p.learned[1].lastPongAt = t0;
  p.learned[2].lastPongAt = t0;
  p.noteAuthenticatedLocked(real, t0 + 1s, t0 + 1s, cfg);
  ASSERT_TRUE(p.learnedHasLocked(real));
  EXPECT_EQ(p.learned.size(), 3u);
  EXPECT_EQ(p.findLearnedLocked(real)->source, "live");
  // 200 more ports, 50 a second: the proven address stays, and it leads
  // the probe targets.
  SteadyTime t = t0 + 1s;
  for (int i = 0; i < 200; i++) {
    t += 20ms;
    p.learnLocked(netx::AddrPort(AP("100.64.0.66:1").addr(), static_cast<uint16_t>(41000 + i)), t, "ping", cfg);
    ASSERT_TRUE(p.learnedHasLocked(real)) << i;
  }
  auto targets = p.mergeLearnedTargetsLocked({listed}, t, cfg);
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets.front(), real);
  EXPECT_EQ(targets.back(), listed);
  // Once its proof has ended it is an entry like the others.
  t = t0 + 1s + kAuthProofWindow + 1ns;
  p.learnLocked(AP("100.64.0.66:42000"), t, "ping", cfg);
  p.learnLocked(AP("100.64.0.66:42001"), t, "ping", cfg);
  p.learnLocked(AP("100.64.0.66:42002"), t, "ping", cfg);
  EXPECT_FALSE(p.learnedHasLocked(real));
}

}  // namespace
}  // namespace kavri::agent::linkfsm
