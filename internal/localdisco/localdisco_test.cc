/*
 * Checks the name and flag rules and the two filters on hand-built interfaces, then runs the whole
 * path on real links in a network namespace. The hand-built cases need no system access, while the
 * fixture runs the ip tool to create the namespace and its links, which takes root rights. Both
 * halves use the same overlay exclusions and port, so their expected lists can be read side by
 * side.
 */
#include "internal/localdisco/localdisco.h"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/netns_testutil.h"

namespace kavri::localdisco {
namespace {

using base::testutil::RunCmd;

netx::Prefix P(std::string_view s) { return netx::Prefix::MustParse(s); }
const std::vector<netx::Prefix> kOverlay = {P("10.168.0.0/16"), P("fd5e:9a2c:4b71:1::/64")};

LanInterface Iface(std::string name, unsigned flags, std::vector<netx::Prefix> addrs) {
  // Worked out before the return, where name is moved from first; braced initializers are
  // evaluated left to right.
  std::string kind = UnixKind(name);
  return {std::move(name), flags, std::move(kind), std::move(addrs)};
}

TEST(LocaldiscoTest, Kinds) {
  struct Case {
    std::string_view name, kind;
  } cases[] = {
      {"Docker0", "virtual"}, {"VETH1", "virtual"}, {"br-1a2b", "virtual"}, {"utun", "virtual"}, {"wg0", "virtual"},
      {"ts0", "virtual"},     {"llw0", "virtual"},  {"wlan0", "wifi"},      {"wlp2s0", "wifi"},  {"enp3s0", "wifi"},
      {"en0", "wifi"},        {"eth0", "ethernet"}, {"bond0", "ethernet"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnixKind(c.name), c.kind) << c.name;
  // Each refusal breaks one condition of the accepted eth0 in the last check: point-to-point, not
  // up, loopback, virtual name.
  EXPECT_FALSE(IsPhysicalLAN(Iface("eth0", IFF_UP | IFF_POINTOPOINT, {})));
  EXPECT_FALSE(IsPhysicalLAN(Iface("eth0", 0, {})));
  EXPECT_FALSE(IsPhysicalLAN(Iface("lo", IFF_UP | IFF_LOOPBACK, {})));
  EXPECT_FALSE(IsPhysicalLAN(Iface("docker0", IFF_UP, {})));
  EXPECT_TRUE(IsPhysicalLAN(Iface("eth0", IFF_UP, {})));
}

TEST(LocaldiscoTest, CandidatesAndSubnets) {
  std::vector<LanInterface> ifaces = {
      Iface("eth1", IFF_UP, {P("192.168.1.20/24"), P("10.168.3.4/16"), P("8.8.8.8/24"), P("::ffff:10.0.0.9/120")}),
      Iface("wlan0", IFF_UP,
            {P("2001:470:1:2::10/64"), P("2001:470:1:2::5/64"), P("2001:470:9:9::7/64"), P("fe80::1/64"),
             P("fd00::1/64"), P("2001:db8::1/64"), P("192.168.1.20/24")}),
      Iface("eth2", IFF_UP | IFF_POINTOPOINT, {P("10.9.9.9/24")}),
      Iface("eth3", 0, {P("10.9.8.9/24")}),
  };
  std::vector<Candidate> want = {
      {"10.0.0.9:51820", "eth1", "ethernet"},
      {"192.168.1.20:51820", "eth1", "ethernet"},  // met again on wlan0: the first interface keeps it
      {"[2001:470:1:2::5]:51820", "wlan0", "wifi"},
      {"[2001:470:9:9::7]:51820", "wlan0", "wifi"},
  };
  EXPECT_EQ(LanCandidates(ifaces, 51820, kOverlay), want);
  EXPECT_TRUE(LanCandidates(ifaces, 0, kOverlay).empty());
  EXPECT_TRUE(LanCandidates(ifaces, -1, kOverlay).empty());
  EXPECT_EQ(SubnetsFrom(ifaces, kOverlay),
            (std::vector<netx::Prefix>{P("192.168.1.0/24"), P("10.0.0.0/24"), P("192.168.1.0/24")}));
  EXPECT_EQ(SubnetsFrom({Iface("eth0", IFF_UP, {P("172.16.5.9/12"), P("1.2.3.4/24")})}, {}),
            std::vector<netx::Prefix>{P("172.16.0.0/12")});
}

// The real interface list of a namespace built for the test. The kernel
// here has no dummy links, so each "physical" link is one end of a veth
// pair whose other end carries a virtual name.
class LocaldiscoRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from using the same namespace
    // name.
    ns_ = "h18ld" + std::to_string(getpid());
    ASSERT_TRUE(RunCmd({"ip", "netns", "add", ns_}).ok());
    // Reached only if the namespace was created, since a failed ASSERT returns from SetUp.
    // TearDown still runs then, and must not delete a namespace this test did not make.
    made_ = true;
  }
  void TearDown() override {
    if (made_) RunCmd({"ip", "netns", "del", ns_});
  }
  void Ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns_});
    auto r = RunCmd(args);
    // A failed ASSERT leaves only this helper: the test is marked failed, but its later steps
    // still run.
    ASSERT_TRUE(r.ok()) << fmt::format("{}", fmt::join(args, " "));
  }
  // n must differ for each link, as it names the peer end within the same namespace.
  void Link(const std::string& name, int n, bool up, const std::vector<std::string>& addrs) {
    Ip({"link", "add", name, "type", "veth", "peer", "name", "vethp" + std::to_string(n)});
    for (const auto& a : addrs) {
      if (a.find(':') != std::string::npos) {
        // nodad skips duplicate address detection, so the address does not start out tentative.
        Ip({"-6", "addr", "add", a, "dev", name, "nodad"});
      } else {
        Ip({"addr", "add", a, "dev", name});
      }
    }
    // IFF_UP is the administrative state, so it is set even though the peer end stays down.
    if (up) Ip({"link", "set", name, "up"});
  }
  std::string ns_;
  bool made_ = false;
};

TEST_F(LocaldiscoRootTest, DiscoverInNamespace) {
  Link("eth0", 0, true, {"10.0.0.5/24"});
  Link("wlan0", 1, true, {"192.168.1.2/24", "2001:470:1:2::10/64", "2001:470:1:2::5/64"});
  Link("enp3s0", 2, true, {"172.16.5.9/12"});
  // The next three links each fail one rule: docker0 by name, eth1 by the exclusion, eth2 by being
  // left down.
  Link("docker0", 3, true, {"172.17.0.1/16"});
  Link("eth1", 4, true, {"10.168.3.4/16"});
  Link("eth2", 5, false, {"192.168.7.7/24"});
  // The name eth9 looks physical and the link is brought up, so the point-to-point flag alone must
  // refuse it.
  Ip({"tuntap", "add", "dev", "eth9", "mode", "tun"});
  Ip({"addr", "add", "192.168.50.1", "peer", "192.168.50.2", "dev", "eth9"});
  Ip({"link", "set", "eth9", "up"});

  std::vector<Candidate> got, none;
  std::vector<netx::Prefix> subnets;
  std::vector<LanInterface> ifaces;
  // Only the calls run inside the namespace; the results are captured by reference and checked
  // afterwards.
  base::testutil::InNetns(ns_, [&] {
    got = DiscoverDetailed(51820, kOverlay);
    none = DiscoverDetailed(0, kOverlay);
    subnets = LocalSubnets(kOverlay);
    ifaces = RealInterfaces();
  });
  std::vector<Candidate> want = {
      {"10.0.0.5:51820", "eth0", "ethernet"},
      {"172.16.5.9:51820", "enp3s0", "wifi"},
      {"192.168.1.2:51820", "wlan0", "wifi"},
      {"[2001:470:1:2::5]:51820", "wlan0", "wifi"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(none.empty());
  // Follows the order the links were created in, which is index order; by name, enp3s0 would come
  // first.
  EXPECT_EQ(subnets, (std::vector<netx::Prefix>{P("10.0.0.0/24"), P("192.168.1.0/24"), P("172.16.0.0/12")}));
  // The point-to-point TUN device is listed with its flags, and refused.
  auto tun = std::find_if(ifaces.begin(), ifaces.end(), [](const auto& i) { return i.Name == "eth9"; });
  // Must be an ASSERT: the lines below dereference tun.
  ASSERT_NE(tun, ifaces.end());
  EXPECT_NE(tun->Flags & IFF_POINTOPOINT, 0u);
  EXPECT_FALSE(IsPhysicalLAN(*tun));
}

}  // namespace
}  // namespace kavri::localdisco
