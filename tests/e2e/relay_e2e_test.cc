// Direct and relayed paths: with direct UDP between two hosts dropped in
// one of them (the relay's TCP and STUN spared), traffic moves onto the
// relay and `kavri peers` says so; with the rule gone the pair returns to
// the direct path and stays there. A relay server that goes away and
// comes back is dialled again.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// Shortened link machine times: probes every second, short cooldowns.
const std::vector<std::string> kQuickLinks = {"--probe-active=1s", "--cooldown-soft=2s", "--cooldown-hard=2s"};

// The MODE column of `kavri peers` on h for the overlay address.
std::string Mode(Mesh& m, const Host& h, const std::string& overlay) {
  std::istringstream in(m.PeerLine(h, overlay));
  std::string vip, mode;
  in >> vip >> mode;
  return mode;
}

// Drops (op "-A") or lets through again (op "-D") UDP between h and the
// peer's underlay address.
void DirectUDP(Mesh& m, const Host& h, const Host& peer, const std::string& op) {
  for (const auto& rule : {std::vector<std::string>{"iptables", op, "OUTPUT", "-p", "udp", "-d", peer.underlay, "-j", "DROP"},
                           std::vector<std::string>{"iptables", op, "INPUT", "-p", "udp", "-s", peer.underlay, "-j", "DROP"}}) {
    auto r = m.Exec(h, rule);
    ASSERT_TRUE(r.ok()) << r.output;
  }
}

TEST(RelayE2eTest, DISABLED_BlockedDirectUdpMovesThePairToTheRelayAndBack) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree(kQuickLinks, kQuickLinks, kQuickLinks));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  ASSERT_TRUE(Eventually([&] { return Mode(m, a, b.overlay) == "direct"; }, 30s))
      << m.Kavri(a, {"peers"}).output << m.Log(a);

  ASSERT_NO_FATAL_FAILURE(DirectUDP(m, a, b, "-A"));
  EXPECT_TRUE(Eventually([&] { return Mode(m, a, b.overlay) == "relay"; }, 45s))
      << m.Kavri(a, {"peers"}).output << m.Log(a);
  EXPECT_TRUE(m.Reaches(a, b.overlay, 20s)) << "traffic goes on through the relay";
  EXPECT_TRUE(m.Reaches(b, a.overlay, 20s));
  EXPECT_GT(m.relay->Stats().forwarded, 0u);
  // a and c are untouched.
  EXPECT_EQ(Mode(m, a, m.hosts[2]->overlay), "direct");

  ASSERT_NO_FATAL_FAILURE(DirectUDP(m, a, b, "-D"));
  EXPECT_TRUE(Eventually([&] { return Mode(m, a, b.overlay) == "direct"; }, 60s))
      << m.Kavri(a, {"peers"}).output << m.Log(a);
  // Back on direct, it stays there.
  for (int i = 0; i < 10; i++) {
    EXPECT_TRUE(m.Ping(a, b.overlay));
    EXPECT_EQ(Mode(m, a, b.overlay), "direct") << m.Kavri(a, {"peers"}).output;
  }
}

TEST(RelayE2eTest, RelayedPairRecoversAfterTheRelayRestarts) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  // The pair talks through the relay only.
  for (Host* h : {&a, &b}) {
    auto r = m.Kavri(*h, {"relay-only", "on"});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  ASSERT_TRUE(Eventually([&] { return Mode(m, a, b.overlay) == "relay"; }, 30s)) << m.Kavri(a, {"peers"}).output;
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  const size_t registered = m.relay->Registrations().size();

  m.StopRelay();
  EXPECT_FALSE(m.Ping(a, b.overlay)) << "nothing else carries the pair";
  ASSERT_NO_FATAL_FAILURE(m.RestartRelay());
  EXPECT_TRUE(Eventually([&] { return m.relay->Registrations().size() >= registered + 2; }, 60s))
      << "both agents dial the relay again\n"
      << m.Log(a);
  EXPECT_TRUE(m.Reaches(a, b.overlay, 30s)) << m.Log(a);
  EXPECT_TRUE(m.Reaches(b, a.overlay, 30s)) << m.Log(b);
}

}  // namespace
}  // namespace kavri::e2e
