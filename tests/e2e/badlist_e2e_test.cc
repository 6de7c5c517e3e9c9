// A coordination server that serves a bad peer list for as long as it runs:
// one peer advertises the underlay addresses of itself and of another peer
// (the tunnel's own packets would loop), ranges that only the host may
// route (loopback, link-local, multicast, the host's own address) and a
// sound LAN route; two entries claim overlay addresses outside the overlay
// (the coordination server's and 127.0.0.1). The agent refuses each with a
// log line and the good peers keep talking, the sound route included.
#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(BadListE2eTest, RoutesAndEntriesThatWouldBreakTheHostAreRefused) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree({"--accept-routes"}));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  Host& c = *m.hosts[2];
  m.AddNetworkBehind(b, "10.77.0.0/24", "l");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(m.Exec(b, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}).ok());

  const std::string bID = m.Device(b)->ID;
  const std::vector<std::string> routes = {
      b.underlay + "/32", c.underlay + "/32", "127.0.0.0/8",      "169.254.0.0/16",
      "224.0.0.0/4",      "fe80::/64",        a.underlay + "/32", "10.77.0.0/24",
  };
  protocol::Device coordVIP = devserver::SyntheticPeer(1);
  coordVIP.ID = "dev-coordvip";
  coordVIP.VirtualIP = kServicesAddr;
  protocol::Device loopback = devserver::SyntheticPeer(2);
  loopback.ID = "dev-loopback";
  loopback.VirtualIP = "127.0.0.1";
  m.store->SetPeerListRewrite([=](protocol::PeerList& l) {
    for (auto& d : l.Peers) {
      if (d.ID == bID) d.AdvertisedRoutes = routes;
    }
    l.Peers.push_back(coordVIP);
    l.Peers.push_back(loopback);
  });

  // Each refusal is logged once the list arrives.
  const std::vector<std::string> lines = {
      "from " + bID + " refused: holds " + b.underlay,  // b's endpoint (listed or where packets went)
      "from " + bID + " refused: holds " + c.underlay,
      "\"127.0.0.0/8\" from " + bID + " refused: overlaps the loopback range 127.0.0.0/8",
      "\"169.254.0.0/16\" from " + bID + " refused: overlaps the link-local range 169.254.0.0/16",
      "\"224.0.0.0/4\" from " + bID + " refused: overlaps the multicast range 224.0.0.0/4",
      "\"fe80::/64\" from " + bID + " refused: overlaps the link-local range fe80::/10",
      "\"" + a.underlay + "/32\" from " + bID + " refused: holds " + a.underlay + ", an address of this host",
      "agent: peer \"dev-coordvip\" skipped: virtualIP 100.64.0.1 lies outside the overlay network 10.168.0.0/16",
      "agent: peer \"dev-loopback\" skipped: virtualIP 127.0.0.1 lies outside the overlay network 10.168.0.0/16",
  };
  for (const auto& line : lines) {
    EXPECT_TRUE(Eventually([&] { return m.Log(a).find(line) != std::string::npos; })) << line << "\n" << m.Log(a);
  }

  // The sound route is in, and only it: the underlay and the host-only
  // ranges stay off the tunnel.
  EXPECT_TRUE(Eventually([&] {
    return m.Exec(a, {"ip", "route", "get", "10.77.0.2"}).output.find("dev utun") != std::string::npos;
  })) << m.Log(a);
  for (const auto& addr : {b.underlay, c.underlay, std::string(kServicesAddr)}) {
    EXPECT_NE(m.Exec(a, {"ip", "route", "get", addr}).output.find("dev eth0"), std::string::npos) << addr;
  }
  std::string table = m.Exec(a, {"ip", "route", "show", "table", "all"}).output +
                      m.Exec(a, {"ip", "-6", "route", "show", "table", "all"}).output;
  for (const std::string& bad : std::vector<std::string>{"127.0.0.0/8 via", "169.254.0.0/16 via", "224.0.0.0/4 via",
                                                         "fe80::/64 via", b.underlay + " via", c.underlay + " via"}) {
    EXPECT_EQ(table.find(bad), std::string::npos) << bad << "\n" << table;
  }
  // No tunnel peer for the entries outside the overlay.
  EXPECT_EQ(m.PeerLine(a, kServicesAddr), "");
  EXPECT_EQ(m.PeerLine(a, "127.0.0.1"), "");

  // The good peers and the LAN behind b are reached as before.
  EXPECT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  EXPECT_TRUE(m.Reaches(a, c.overlay)) << m.Log(a);
  EXPECT_TRUE(m.Reaches(b, c.overlay)) << m.Log(b);
  EXPECT_TRUE(m.Reaches(a, "10.77.0.2")) << m.Log(a) << m.Log(b);
  std::string why;
  auto [sent, got] = m.Transfer(a, b, 1 << 20, &why);
  EXPECT_FALSE(sent.empty()) << why;
  EXPECT_EQ(sent, got) << why;
  m.store->SetPeerListRewrite(nullptr);
}

}  // namespace
}  // namespace kavri::e2e
