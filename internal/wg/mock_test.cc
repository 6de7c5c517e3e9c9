/*
 * Pins down the fake tunnel's contract: which calls need a running tunnel, what counts as a
 * changed peer list, and what outlasts a stop. Each test builds its own Mock, so no state passes
 * between them.
 */
#include "internal/wg/mock.h"

#include <gtest/gtest.h>

namespace kavri::wg {
namespace {

Peer P(const std::string& key, std::string ep, std::vector<std::string> ips, bool keep = false) {
  // The keepalive is fixed at 25, so no step below can differ by it.
  return Peer{key, std::move(ep), std::move(ips), 25, keep};
}

TEST(MockTest, NotRunning) {
  Mock m;
  EXPECT_EQ(m.EffectiveMTU(), 0);
  EXPECT_EQ(m.Name(), "mock0");
  EXPECT_EQ(m.Bind(), nullptr);
  auto r = m.SetPeers({P("a", "", {})});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTunnelNotRunning));
  // The refused SetPeers must not have stored its list.
  EXPECT_TRUE(m.LastPeers().empty());
  EXPECT_TRUE(base::Is(m.Peers().error(), ErrTunnelNotRunning));
  // Stats answer whether running or not.
  m.SetPeerStats("a", PeerStats{base::Time::Unix(10), 1, 2});
  auto st = m.PeerStats("a");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->RxBytes, 1u);
  EXPECT_TRUE(base::Is(m.PeerStats("b").error(), ErrPeerNotFound));
}

TEST(MockTest, ChangedFollowsListEquality) {
  Mock m;
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(m.Start().error().text(), "wg.Mock: already running");
  struct Step {
    const char* name;
    std::vector<Peer> peers;
    bool changed;
  };
  // The steps build on each other: each list is compared with the one from the step before, so
  // their order matters. The "endpoint" step, for example, is a change only because port 5 was
  // stored just before it.
  std::vector<Step> steps = {
      {"first", {P("a", "1.2.3.4:5", {"x", "y"}), P("b", "", {})}, true},
      {"reordered list and prefixes", {P("b", "", {}), P("a", "1.2.3.4:5", {"y", "x"})}, false},
      {"KeepLiveDirect only", {P("b", "", {}, true), P("a", "1.2.3.4:5", {"y", "x"})}, false},
      {"endpoint", {P("b", "", {}, true), P("a", "1.2.3.4:6", {"y", "x"})}, true},
      {"replaced key, same length", {P("c", "", {}), P("a", "1.2.3.4:6", {"y", "x"})}, true},
      {"shorter", {P("c", "", {})}, true},
  };
  for (const auto& s : steps) {
    auto r = m.SetPeers(s.peers);
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(*r, s.changed) << s.name;
    // The list is stored as given, equal or not.
    auto last = m.LastPeers();
    ASSERT_EQ(last.size(), s.peers.size()) << s.name;
    // The "KeepLiveDirect only" step matters here: it reports no change, yet the new flag must be
    // stored.
    EXPECT_EQ(last[0].KeepLiveDirect, s.peers[0].KeepLiveDirect) << s.name;
  }
}

TEST(MockTest, PeersSurviveStopAndCarryStats) {
  Mock m;
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.SetPeers({P("a", "1.2.3.4:5", {"10.0.0.1/32"}), P("b", "", {})}));
  m.SetPeerStats("b", PeerStats{base::Time::Unix(100), 7, 8});
  ASSERT_TRUE(m.Stop());
  EXPECT_FALSE(m.IsRunning());
  ASSERT_TRUE(m.Start());
  auto peers = m.Peers();
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].PublicKey, "a");
  EXPECT_EQ((*peers)[0].AllowedIPs, std::vector<std::string>{"10.0.0.1/32"});
  // No statistics were set for "a", so its handshake time stays zero while "b" carries its own.
  EXPECT_TRUE((*peers)[0].LastHandshake.IsZero());
  EXPECT_EQ((*peers)[1].RxBytes, 7u);
  EXPECT_EQ((*peers)[1].LastHandshake.Unix(), 100);
  m.SetEffectiveMTU(1280);
  EXPECT_EQ(m.EffectiveMTU(), 1280);
}

}  // namespace
}  // namespace kavri::wg
