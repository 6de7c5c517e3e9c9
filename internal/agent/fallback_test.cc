#include <gtest/gtest.h>

#include "internal/agent/fallback.h"
#include "internal/agent/wgstate_adapter.h"
#include "internal/base/encoding.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

std::string KeyText(uint8_t b) {
  linkfsm::Key k{};
  k.fill(b);
  return base::Base64Encode(std::span<const uint8_t>(k));
}

struct FallbackFixture {
  base::FakeClock clk;
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  bool avail = true;
  std::shared_ptr<FallbackMonitor> fb = std::make_shared<FallbackMonitor>(
      tun, [this] { return avail; }, 10s, 15s, clk);
  std::vector<protocol::Device> peers;
  base::Time Now() { return base::Time::FromSystem(clk.WallNow()); }
  void AddPeer(uint8_t b) {
    wg::Peer p;
    p.PublicKey = KeyText(b);
    (void)tun->SetPeers({p});
    tun->SetPeerStats(p.PublicKey, wg::PeerStats{});  // never shaken hands
    protocol::Device d;
    d.PublicKey = KeyText(b);
    peers.push_back(d);
  }
};

// A never-handshaken peer goes to the relay on the first tick only when a
// relay is available; the direct-retry monitor takes it off with a grace.
TEST(AgentFallbackTest, NeverHandshakenGoesToRelay) {
  FallbackFixture f;
  f.AddPeer(1);
  f.avail = false;
  f.fb->Tick(f.Now(), f.peers);
  EXPECT_FALSE(f.fb->IsRelayed(KeyText(1)));
  EXPECT_FALSE(f.fb->Nudge().TryTake());
  f.avail = true;
  f.fb->Tick(f.Now(), f.peers);
  EXPECT_TRUE(f.fb->IsRelayed(KeyText(1)));
  EXPECT_TRUE(f.fb->Nudge().TryTake());

  DirectProbeMonitor dp(f.fb);
  dp.Tick();
  EXPECT_FALSE(f.fb->IsRelayed(KeyText(1)));
  EXPECT_TRUE(f.fb->Nudge().TryTake());
  EXPECT_FALSE(f.fb->Unrelay(KeyText(1)));
  EXPECT_FALSE(f.fb->Nudge().TryTake());
  f.fb->Tick(f.Now(), f.peers);  // inside the grace
  EXPECT_FALSE(f.fb->IsRelayed(KeyText(1)));
  f.clk.Advance(16s);
  f.fb->Tick(f.Now(), f.peers);
  EXPECT_TRUE(f.fb->IsRelayed(KeyText(1)));

  // Gone from the peer list: dropped, with a signal.
  f.fb->Nudge().TryTake();
  f.fb->Tick(f.Now(), {});
  EXPECT_FALSE(f.fb->IsRelayed(KeyText(1)));
  EXPECT_TRUE(f.fb->Nudge().TryTake());
}

TEST(AgentWGStateTest, NeverAndUnknown) {
  base::FakeClock clk;
  auto tun = std::make_shared<wg::Mock>();
  wg::Peer p;
  p.PublicKey = KeyText(1);
  (void)tun->SetPeers({p});
  wgStateAdapter a(tun, clk);
  linkfsm::Key k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  EXPECT_EQ(a.PeerHandshakeAge(k1), base::kMaxDuration);
  auto snap = a.SnapshotWGState({k1, k2});
  EXPECT_EQ(snap->PeerHandshakeAge(k1), base::kMaxDuration);
  EXPECT_EQ(snap->PeerHandshakeAge(k2), base::kMaxDuration);
  EXPECT_EQ(snap->PeerEndpoint(k2), "");
  wgStateAdapter none(nullptr, clk);
  EXPECT_EQ(none.PeerEndpoint(k1), "");
  EXPECT_EQ(none.PeerHandshakeAge(k1), base::kMaxDuration);
}

// A tick's view answers the same all through the tick, for the peers it
// was made for and for one it was not (read when first asked about).
TEST(AgentWGStateTest, ASnapshotStaysFrozenForTheTick) {
  base::FakeClock clk;
  auto tun = std::make_shared<wg::Mock>();
  ASSERT_TRUE(tun->Start());
  auto peer = [](uint8_t b, std::string endpoint) {
    wg::Peer p;
    p.PublicKey = KeyText(b);
    p.Endpoint = std::move(endpoint);
    return p;
  };
  (void)tun->SetPeers({peer(1, "198.18.0.1:1"), peer(3, "198.18.0.3:3")});
  wgStateAdapter a(tun, clk);
  linkfsm::Key k1{}, k2{}, k3{};
  k1.fill(1);
  k2.fill(2);
  k3.fill(3);
  auto snap = a.SnapshotWGState({k1, k2});
  (void)tun->SetPeers({peer(1, "198.18.0.9:9"), peer(2, "198.18.0.2:2"), peer(3, "derp:" + KeyText(3))});
  EXPECT_EQ(snap->PeerEndpoint(k1), "198.18.0.1:1");
  EXPECT_EQ(snap->PeerEndpoint(k2), "");  // unknown when the view was made
  EXPECT_EQ(snap->PeerEndpoint(k3), "derp:" + KeyText(3));
  (void)tun->SetPeers({});
  EXPECT_EQ(snap->PeerEndpoint(k3), "derp:" + KeyText(3));
  EXPECT_EQ(a.SnapshotWGState({k1})->PeerEndpoint(k1), "");

  // Views made one after another reuse what the last one read: each still
  // says what the tunnel says when it is made, in any order of asking.
  snap.reset();
  for (const auto& set : {std::vector<wg::Peer>{peer(1, "198.18.0.1:1"), peer(2, "derp:" + KeyText(2))},
                          std::vector<wg::Peer>{peer(2, "198.18.0.2:2")},
                          std::vector<wg::Peer>{peer(1, "198.18.0.7:7"), peer(3, "198.18.0.3:3")}}) {
    (void)tun->SetPeers(set);
    auto view = a.SnapshotWGState({k1, k2, k3});
    std::map<linkfsm::Key, std::string> want{{k1, ""}, {k2, ""}, {k3, ""}};
    for (const auto& p : set) want[p.PublicKey == KeyText(1) ? k1 : p.PublicKey == KeyText(2) ? k2 : k3] = p.Endpoint;
    EXPECT_EQ(view->PeerEndpoint(k3), want[k3]);
    EXPECT_EQ(view->PeerEndpoint(k1), want[k1]);
    EXPECT_EQ(view->PeerEndpoint(k2), want[k2]);
  }
}

}  // namespace
}  // namespace kavri::agent
