// The Linux route manager against the kernel, inside a namespace: ns_a is
// the host, its veth's far end (ns_b) the default gateway over IPv4 and,
// through a link-local address, over IPv6. A veth pair inside ns_a named
// "utun" stands in for the tunnel interface. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/netns_testutil.h"
#include "internal/route/linux.h"

namespace kavri::route {
namespace {

using base::testutil::RunCmd;

class LinuxRouteRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    net.Make("krt");
    if (HasFatalFailure()) return;
    const std::string& a = net.ns_a;
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "-n", net.ns_b, "addr", "add", "fe80::2/64", "dev", net.veth_b, "nodad"},
             {"ip", "-n", a, "route", "add", "default", "via", "198.18.0.2", "dev", net.veth_a},
             {"ip", "-n", a, "-6", "route", "add", "default", "via", "fe80::2", "dev", net.veth_a},
             {"ip", "-n", a, "link", "add", "utun", "type", "veth", "peer", "name", "utunp"},
             {"ip", "-n", a, "link", "set", "utunp", "up"},
             {"ip", "-n", a, "link", "set", "utun", "up"},
             {"ip", "-n", a, "addr", "add", "10.168.0.5/32", "dev", "utun"},
             {"ip", "-n", a, "route", "add", "10.168.0.0/16", "dev", "utun"},
             {"ip", "-n", a, "addr", "add", "fd5e:9a2c:4b71:1::5/128", "dev", "utun", "nodad"},
             {"ip", "-n", a, "-6", "route", "add", "fd5e:9a2c:4b71:1::/64", "dev", "utun"},
         }) {
      auto r = RunCmd(cmd);
      ASSERT_TRUE(r.ok()) << r.output;
    }
    runner = std::make_unique<base::testutil::NetnsRunner>(a);
    m = std::make_unique<linuxRouteManager>(*runner);
  }

  std::string routes(bool v6) {
    std::vector<std::string> args{"-n", net.ns_a};
    if (v6) args.push_back("-6");
    args.insert(args.end(), {"route", "show"});
    auto r = base::DefaultRunner().Run("ip", args);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }

  base::testutil::VethPair net;
  std::unique_ptr<base::testutil::NetnsRunner> runner;
  std::unique_ptr<linuxRouteManager> m;
};

TEST_F(LinuxRouteRootTest, InstallRoutesThroughTheExitAndUninstallRestoresTheTable) {
  for (bool exit6 : {true, false}) {
    SCOPED_TRACE(exit6 ? "exit node with IPv6" : "exit node without IPv6");
    const std::string before4 = routes(false), before6 = routes(true);
    ASSERT_TRUE(m->Install("10.168.0.9", exit6 ? "fd5e:9a2c:4b71:1::9" : "",
                           {"198.18.5.7", "192.0.2.9/24", "::ffff:198.18.5.8", "2001:db8::5", "198.18.0.0/24",
                            "relay.example", "0.0.0.0/0", "198.18.0.7"})
                    .has_value());
    const std::string dev = "dev " + net.veth_a;
    const std::string r4 = routes(false), r6 = routes(true);
    for (const auto& want :
         {"198.18.5.7 via 198.18.0.2 " + dev, "192.0.2.0/24 via 198.18.0.2 " + dev, "198.18.5.8 via 198.18.0.2 " + dev,
          std::string("0.0.0.0/1 via 10.168.0.9 dev utun"), std::string("128.0.0.0/1 via 10.168.0.9 dev utun")}) {
      EXPECT_NE(r4.find(want), std::string::npos) << want << "\n" << r4;
    }
    // An address on the host's own link is reached there, as before.
    EXPECT_NE(r4.find("198.18.0.7 " + dev + " proto 107 scope link"), std::string::npos) << r4;
    EXPECT_NE(r6.find("2001:db8::5 via fe80::2 " + dev), std::string::npos) << r6;
    if (exit6) {
      EXPECT_NE(r6.find("::/1 via fd5e:9a2c:4b71:1::9 dev utun"), std::string::npos) << r6;
      EXPECT_NE(r6.find("8000::/1 via fd5e:9a2c:4b71:1::9 dev utun"), std::string::npos) << r6;
    } else {
      EXPECT_NE(r6.find("unreachable ::/1"), std::string::npos) << r6;
      EXPECT_NE(r6.find("unreachable 8000::/1"), std::string::npos) << r6;
    }
    auto b = m->InstalledBypass();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->v4,
              (std::vector<std::string>{"198.18.5.7", "192.0.2.0/24", "198.18.5.8", "198.18.0.0/24", "198.18.0.7"}));
    EXPECT_EQ(b->v6, std::vector<std::string>{"2001:db8::5"});
    EXPECT_EQ(m->InstalledGateway(), "198.18.0.2");

    ASSERT_TRUE(m->Uninstall().has_value());
    // The veth's connected route, given as a bypass entry, was the host's
    // and is still there.
    EXPECT_EQ(routes(false), before4);
    EXPECT_EQ(routes(true), before6);
  }
}

TEST_F(LinuxRouteRootTest, ExitRoutesLeftByADeadProcessAreRemovedAtTheNextStart) {
  // The host has an unreachable route of its own for one half (at another
  // metric, as a host may block a range) and a host route of its own; both
  // must survive.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-n", net.ns_a, "-6", "route", "add", "unreachable", "8000::/1", "metric", "4096"},
           {"ip", "-n", net.ns_a, "route", "add", "198.18.6.6/32", "via", "198.18.0.2"},
       }) {
    auto r = RunCmd(cmd);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  const std::string before4 = routes(false), before6 = routes(true);
  auto reach = [&](const std::string& dst) { return RunCmd({"ip", "-n", net.ns_a, "-6", "route", "get", dst}); };
  ASSERT_TRUE(reach("2001:db8::1").ok());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "killed once" : "killed again after the clean-up");
    // An exit node without IPv6 in use: IPv6 is blocked, the bypass
    // entries routed on the local gateway. The process then dies without
    // removing anything (the routes are the kernel's; they stay as a
    // SIGKILL leaves them).
    ASSERT_TRUE(m->Install("10.168.0.9", "", {"198.18.5.7", "2001:db8::5", "198.18.6.6"}).has_value());
    auto blocked = reach("2001:db8::1");
    EXPECT_FALSE(blocked.ok()) << blocked.output;
    EXPECT_NE(routes(false).find("198.18.5.7 via 198.18.0.2"), std::string::npos) << routes(false);
    m = std::make_unique<linuxRouteManager>(*runner);

    // The next start's clean-up, by a new manager that knows nothing of it.
    ASSERT_TRUE(m->FlushSplitDefaultRoutes(false).has_value());
    auto works = reach("2001:db8::1");
    EXPECT_TRUE(works.ok()) << works.output;
    EXPECT_NE(works.output.find("via fe80::2"), std::string::npos) << works.output;
    EXPECT_EQ(routes(true), before6);
    EXPECT_EQ(routes(false), before4);
  }
}

TEST_F(LinuxRouteRootTest, UnmarkedHalvesAreRemovedAtStartOnlyWhenAnEarlierBuildLeftThem) {
  auto own = RunCmd({"ip", "-n", net.ns_a, "-6", "route", "add", "unreachable", "8000::/1", "metric", "4096"});
  ASSERT_TRUE(own.ok()) << own.output;
  const std::string before = routes(true);
  auto addPair = [&] {
    for (const char* half : {"::/1", "8000::/1"}) {
      auto r = RunCmd({"ip", "-n", net.ns_a, "-6", "route", "add", "unreachable", half});
      ASSERT_TRUE(r.ok()) << r.output;
    }
  };

  // The host's own leak block, as an operator adds it: kept at every
  // start without a record, also around an exit activation.
  addPair();
  const std::string blocked = routes(true);
  ASSERT_FALSE(RunCmd({"ip", "-n", net.ns_a, "-6", "route", "get", "2001:db8::1"}).ok());
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(m->FlushSplitDefaultRoutes(false).has_value());
    EXPECT_EQ(routes(true), blocked);
  }
  for (const char* half : {"::/1", "8000::/1"}) {
    auto r = RunCmd({"ip", "-n", net.ns_a, "-6", "route", "del", "unreachable", half});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  ASSERT_EQ(routes(true), before);

  // What a build from before the marker added for an exit without IPv6,
  // the state saying it had that exit in use: taken.
  addPair();
  ASSERT_TRUE(m->FlushSplitDefaultRoutes(true).has_value());
  EXPECT_EQ(routes(true), before);
  EXPECT_TRUE(RunCmd({"ip", "-n", net.ns_a, "-6", "route", "get", "2001:db8::1"}).ok());
  // The next exit activation finds the prefixes free.
  ASSERT_TRUE(m->Install("10.168.0.9", "", {}).has_value());
  ASSERT_TRUE(m->Uninstall().has_value());
  EXPECT_EQ(routes(true), before);
}

TEST_F(LinuxRouteRootTest, ExitHalvesWinOverTheHostsOwnLeakBlockAndLeaveIt) {
  // The operator's IPv6 leak block, as `ip -6 route add unreachable ::/1`
  // makes it (default metric).
  for (const char* half : {"::/1", "8000::/1"}) {
    auto r = RunCmd({"ip", "-n", net.ns_a, "-6", "route", "add", "unreachable", half});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  const std::string before4 = routes(false), before6 = routes(true);
  auto get = [&](const std::string& dst) { return RunCmd({"ip", "-n", net.ns_a, "-6", "route", "get", dst}); };
  ASSERT_FALSE(get("2001:db8::1").ok()) << "the block holds before any exit";

  for (bool exit6 : {true, false}) {
    SCOPED_TRACE(exit6 ? "exit node with IPv6" : "exit node without IPv6");
    auto st = m->Install("10.168.0.9", exit6 ? "fd5e:9a2c:4b71:1::9" : "", {"198.18.5.7"});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    const std::string r6 = routes(true);
    // Both pairs are in the table, ours at its own metric.
    EXPECT_NE(r6.find("unreachable ::/1 dev lo metric 1024"), std::string::npos) << r6;
    EXPECT_NE(r6.find("unreachable 8000::/1 dev lo metric 1024"), std::string::npos) << r6;
    if (!exit6) {
      EXPECT_NE(r6.find("unreachable 8000::/1 dev lo proto 107 metric 1 "), std::string::npos) << r6;
    }
    for (const char* dst : {"2001:db8::1", "fd00::1", "9000::1"}) {
      auto got = get(dst);
      if (exit6) {
        // Ours wins: IPv6 goes to the exit node through the tunnel.
        EXPECT_TRUE(got.ok()) << dst << ": " << got.output << r6;
        EXPECT_NE(got.output.find("via fd5e:9a2c:4b71:1::9 dev utun"), std::string::npos) << dst << ": " << got.output;
      } else {
        EXPECT_FALSE(got.ok()) << dst << ": " << got.output;
      }
    }
    EXPECT_NE(routes(false).find("0.0.0.0/1 via 10.168.0.9 dev utun"), std::string::npos) << routes(false);

    ASSERT_TRUE(m->Uninstall().has_value());
    EXPECT_EQ(routes(true), before6) << "the host's pair stays, alone";
    EXPECT_EQ(routes(false), before4);
    EXPECT_FALSE(get("2001:db8::1").ok());
  }
}

TEST_F(LinuxRouteRootTest, SubnetRouteRemovalKeepsTheHostsRouteOfTheSamePrefix) {
  const std::string before = routes(false);
  ASSERT_NE(before.find("198.18.0.0/24 dev " + net.veth_a), std::string::npos) << before;
  EXPECT_TRUE(m->RemoveSubnetRoute("198.18.0.0/24", "utun").has_value());
  EXPECT_EQ(routes(false), before);

  auto added = m->AddSubnetRoute("192.168.77.0/24", "10.168.0.9", "utun");
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_TRUE(*added);
  added = m->AddSubnetRoute("192.168.77.0/24", "10.168.0.9", "utun");
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  EXPECT_TRUE(m->RemoveSubnetRoute("192.168.77.0/24", "utun").has_value());
  EXPECT_TRUE(m->RemoveSubnetRoute("192.168.77.0/24", "utun").has_value());
  EXPECT_TRUE(m->RemoveSubnetRoute("192.168.77.0/24", "nosuchdev0").has_value());
  EXPECT_EQ(routes(false), before);

  // An IPv6 prefix goes into the tunnel's interface and comes out again.
  const std::string before6 = routes(true);
  added = m->AddSubnetRoute("2001:db8:77::/48", "10.168.0.9", "utun");
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_TRUE(*added);
  auto got = RunCmd({"ip", "-n", net.ns_a, "-6", "route", "get", "2001:db8:77::5"});
  EXPECT_NE(got.output.find("dev utun"), std::string::npos) << got.output;
  EXPECT_TRUE(m->RemoveSubnetRoute("2001:db8:77::/48", "utun").has_value());
  EXPECT_EQ(routes(true), before6);
}

TEST_F(LinuxRouteRootTest, AddressesAndDeviceRoutesWithReadBack) {
  ASSERT_TRUE(m->AssignIP("utun", "10.168.0.6/32").has_value());
  ASSERT_TRUE(m->AssignIP("utun", "10.168.0.6/32").has_value());  // "File exists"
  EXPECT_TRUE(*m->HasIP("utun", "10.168.0.6/32"));
  EXPECT_FALSE(*m->HasIP("utun", "10.168.0.6/16"));
  ASSERT_TRUE(m->RemoveIP("utun", "10.168.0.6/32").has_value());
  ASSERT_TRUE(m->RemoveIP("utun", "10.168.0.6/32").has_value());  // "Cannot assign"
  EXPECT_FALSE(*m->HasIP("utun", "10.168.0.6/32"));
  EXPECT_TRUE(*m->HasIP("utun", "fd5e:9a2c:4b71:1::5/128"));

  EXPECT_TRUE(*m->HasDeviceRoute("10.168.0.1/16", "utun"));
  EXPECT_TRUE(*m->HasDeviceRoute("fd5e:9a2c:4b71:1::/64", "utun"));
  ASSERT_TRUE(m->AddDeviceRoute("10.168.0.0/16", "utun").has_value());  // "File exists"
  ASSERT_TRUE(m->RemoveDeviceRoute("10.168.0.0/16", "utun").has_value());
  EXPECT_FALSE(*m->HasDeviceRoute("10.168.0.0/16", "utun"));
  ASSERT_TRUE(m->RemoveDeviceRoute("10.168.0.0/16", "utun").has_value());  // "No such process"
  auto up = m->LinkUp("nosuchdev0");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().text(), "ip link set nosuchdev0 up: exit status 1");

  ASSERT_TRUE(m->AddDeviceRoute("10.168.0.0/16", "utun").has_value());
  auto c = m->CheckOverlayCollision("10.168.0.0/16");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, "10.168.0.0/16 dev utun scope link");
  c = m->CheckOverlayCollision("10.169.0.0/16");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, "");
}

}  // namespace
}  // namespace kavri::route
