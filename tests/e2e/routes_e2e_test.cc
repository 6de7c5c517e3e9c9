// Routes through peers: a subnet that host c advertises (a LAN namespace
// behind it) and host b serving as exit node towards a "public" network
// only its side routes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "internal/base/text.h"
#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// Every route and rule of the host's namespace.
std::string Routes(Mesh& m, const Host& h) {
  return m.Exec(h, {"ip", "route", "show", "table", "all"}).output + m.Exec(h, {"ip", "rule", "show"}).output +
         m.Exec(h, {"ip", "-6", "route", "show", "table", "all"}).output +
         m.Exec(h, {"ip", "-6", "rule", "show"}).output;
}

TEST(RoutesE2eTest, SubnetRouteIsInstalledAndWithdrawn) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree({"--accept-routes"}));
  Host& a = *m.hosts[0];
  Host& c = *m.hosts[2];
  const std::string lan = m.AddNetworkBehind(c, "10.77.0.0/24", "l");
  ASSERT_FALSE(HasFatalFailure());
  // The LAN has an IPv6 prefix too, on c's port and the LAN host, whose
  // only way out is c.
  const std::string listed = m.Exec(c, {"ip", "-o", "-4", "addr", "show", "to", "10.77.0.1"}).output;
  auto words = base::Fields(listed);  // "7: PORT inet 10.77.0.1/24 ..."
  ASSERT_GT(words.size(), 1u) << listed;
  const std::string port(words[1]);
  for (const auto& [h, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {c.ns, {"ip", "addr", "add", "2001:db8:77::1/64", "dev", port, "nodad"}},
           {lan, {"ip", "addr", "add", "2001:db8:77::2/64", "dev", "eth0", "nodad"}},
           {lan, {"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1"}},
       }) {
    auto r = m.Exec(h, argv);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  // c's owner lets it forward, as for any router (the LAN routes back
  // through c, so no NAT is needed).
  ASSERT_TRUE(m.Exec(c, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}).ok());
  ASSERT_TRUE(m.Exec(c, {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}).ok());
  EXPECT_EQ(m.Exec(a, {"ip", "route", "get", "10.77.0.2"}).output.find("dev utun"), std::string::npos);

  // c's owner advertises the LAN, both families, from the console.
  const std::string id = m.Device(c)->ID;
  auto set = m.CoordCall("PATCH", "/v1/devices/" + id + "/advertised-routes",
                         R"({"routes":["10.77.0.0/24","2001:db8:77::/64"]})");
  ASSERT_TRUE(set.ok()) << set.output;
  for (const std::string dst : {"10.77.0.2", "2001:db8:77::2"}) {
    EXPECT_TRUE(Eventually([&] {
      return m.Exec(a, {"ip", "route", "get", dst}).output.find("dev utun") != std::string::npos;
    })) << dst
        << "\n"
        << Routes(m, a) << m.Log(a);
    EXPECT_TRUE(m.Reaches(a, dst)) << "a reaches the LAN behind c at " << dst << "\n" << m.Log(a) << m.Log(c);
  }

  auto clear = m.CoordCall("PATCH", "/v1/devices/" + id + "/advertised-routes", R"({"routes":[]})");
  ASSERT_TRUE(clear.ok()) << clear.output;
  for (const std::string dst : {"10.77.0.2", "2001:db8:77::2"}) {
    EXPECT_TRUE(Eventually([&] {
      return m.Exec(a, {"ip", "route", "get", dst}).output.find("dev utun") == std::string::npos;
    })) << dst
        << "\n"
        << Routes(m, a);
  }
}

// Hosts a, b and c up, b offering itself as exit node towards a network
// (prefix24, "198.18.77.0/24" style) that only b routes, and a listing the
// offer. The network behind b is a new link of b's, which its agent takes
// for a change of its network, as it would any link but a container's: it
// dials its relay again and starts its link machine over. What is relayed
// to or from b while it redials is lost, as on any host whose network
// changes; so the hosts are ready once b is back at the relay after that
// change (its link machine then chooses its paths anew, which is part of
// what the scenarios meet).
void StartWithExitB(Mesh& m, const std::string& prefix24) {
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree({}, {"--advertise-exit-node"}));
  Host& b = *m.hosts[1];
  const std::string change = "agent: reconciling after network change";
  // Where the log goes on after the change that the new link brings (the
  // first one after `before` changes), or npos before it.
  auto afterChange = [&](const std::string& log, size_t before) {
    size_t at = std::string::npos;
    for (size_t i = 0; i <= before; ++i) {
      at = log.find(change, at == std::string::npos ? 0 : at + 1);
      if (at == std::string::npos) return at;
    }
    return at;
  };
  size_t before = 0;
  const std::string earlier = m.Log(b);
  for (size_t at = earlier.find(change); at != std::string::npos; at = earlier.find(change, at + 1)) ++before;
  ASSERT_NO_FATAL_FAILURE(m.AddNetworkBehind(b, prefix24, "p"));
  ASSERT_TRUE(Eventually([&] {
    const std::string log = m.Log(b);
    const size_t at = afterChange(log, before);
    return at != std::string::npos && log.find("derp: reconnected", at) != std::string::npos;
  })) << "b never took the new link for a change and registered at the relay again\n"
      << m.Log(b);
  const Host& a = *m.hosts[0];
  // b offers itself once its tunnel is up.
  ASSERT_TRUE(Eventually([&] {
    return m.Kavri(a, {"exit-node", "ls"}).output.find("host-b") != std::string::npos;
  })) << m.Kavri(a, {"exit-node", "ls"}).output
      << m.Log(*m.hosts[1]);
}

TEST(RoutesE2eTest, ExitNodeIsUsedAndClearedExactly) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(StartWithExitB(m, "198.18.77.0/24"));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  const std::string before = Routes(m, a);
  EXPECT_EQ(m.Exec(a, {"ip", "route", "get", "198.18.77.2"}).output.find("dev utun"), std::string::npos);

  auto use = m.Kavri(a, {"exit-node", "use", "host-b"});
  ASSERT_TRUE(use.ok()) << use.output << m.Log(a);
  EXPECT_TRUE(Eventually([&] {
    return m.Exec(a, {"ip", "route", "get", "198.18.77.2"}).output.find("dev utun") != std::string::npos;
  })) << Routes(m, a)
      << m.Log(a);
  EXPECT_NE(m.Kavri(a, {"status"}).output.find("exit node:  host-b"), std::string::npos);
  EXPECT_TRUE(m.Reaches(a, "198.18.77.2")) << "a reaches the network only b routes\n" << m.Log(a) << m.Log(b);
  // The coordination server and the relay stay on the underlay.
  EXPECT_NE(m.Exec(a, {"ip", "route", "get", kServicesAddr}).output.find("dev eth0"), std::string::npos);

  auto clear = m.Kavri(a, {"exit-node", "clear"});
  ASSERT_TRUE(clear.ok()) << clear.output;
  EXPECT_TRUE(Eventually([&] { return Routes(m, a) == before; }, 10s)) << "before:\n"
                                                                       << before << "after:\n"
                                                                       << Routes(m, a);
}

// The first request after `exit-node use` is answered, round after round.
// The exit node is on a's own link, and the path to its endpoint stays
// there: this underlay's gateway forwards nothing between its hosts (as a
// router that sends nothing back onto the link it came from), so a's
// packets to b's endpoint sent through it would be lost until the tunnel
// gave up on the direct path.
TEST(RoutesE2eTest, TheFirstRequestAfterUseIsAnswered) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(StartWithExitB(m, "198.18.75.0/24"));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  const std::string toB = m.Exec(a, {"ip", "route", "get", b.underlay}).output;
  ASSERT_EQ(toB.find(" via "), std::string::npos) << toB;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto use = m.Kavri(a, {"exit-node", "use", "host-b"});
    ASSERT_TRUE(use.ok()) << use.output << m.Log(a);
    // One request, never repeated.
    auto first = m.Exec(a, {"ping", "-c", "1", "-W", "10", "198.18.75.2"}, 20s);
    EXPECT_TRUE(first.ok()) << first.output << Routes(m, a) << m.Log(a) << m.Log(b);
    EXPECT_EQ(m.Exec(a, {"ip", "route", "get", b.underlay}).output, toB) << Routes(m, a);
    auto clear = m.Kavri(a, {"exit-node", "clear"});
    ASSERT_TRUE(clear.ok()) << clear.output;
    if (HasFailure()) break;
  }
}

// What the agents change on a host besides routes: packet filters (no
// counters) and the forwarding and reverse-path settings.
std::string Filters(Mesh& m, const Host& h) {
  std::string out;
  for (const char* tool : {"iptables", "ip6tables"}) {
    for (const char* table : {"filter", "nat", "mangle"}) out += m.Exec(h, {tool, "-t", table, "-S"}).output;
  }
  return out + m.Exec(h, {"sysctl", "-a", "-r", "(forwarding|rp_filter)$"}).output;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Host b serves as exit node for host a when a second kavri-agent, an
// enrolment run (--enroll-once, which takes no singleton lock), starts
// beside each live agent: neither run touches the live agent's data path.
TEST(RoutesE2eTest, EnrollOnceBesideALiveExitNodeLeavesItsDataPathAlone) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(StartWithExitB(m, "198.18.79.0/24"));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  auto use = m.Kavri(a, {"exit-node", "use", "host-b"});
  ASSERT_TRUE(use.ok()) << use.output << m.Log(a);
  ASSERT_TRUE(m.Reaches(a, "198.18.79.2")) << m.Log(a) << m.Log(b);

  // b forwards for a, and its record of the settings it changed is kept.
  const std::string record = b.dir + "/state/sysctl-originals";
  ASSERT_NE(ReadAll(record).find("ip_forward"), std::string::npos) << ReadAll(record) << m.Log(b);
  ASSERT_EQ(m.Exec(b, {"sysctl", "-n", "net.ipv4.ip_forward"}).output, "1\n");
  // The three agents are each registered at the relay.
  ASSERT_TRUE(m.relay->WaitUntil([](const devserver::Relay& r) { return r.Clients() == 3; }, 30s));
  for (Host* h : {&b, &a}) {
    SCOPED_TRACE(h->hostname);
    // b's exit-NAT upkeep rewrites its rules every 30 s: the snapshot is
    // one taken between two passes.
    std::string filters;
    ASSERT_TRUE(Eventually([&] {
      filters = Filters(m, *h);
      return Filters(m, *h) == filters;
    }));
    const std::string routes = Routes(m, *h), rec = ReadAll(record);
    auto run = m.RunAgent(*h, {"--enroll-once", "--auth-key", m.CreateAuthKey()});
    // It got as far as the enrolment, which the host's active login
    // refuses: every earlier step of the start-up road has run.
    EXPECT_FALSE(run.ok()) << run.output;
    EXPECT_NE(run.output.find("register-with-key failed"), std::string::npos) << run.output;
    EXPECT_EQ(Routes(m, *h), routes);
    EXPECT_TRUE(Eventually([&] { return Filters(m, *h) == filters; }, 3s)) << filters << Filters(m, *h);
    EXPECT_EQ(ReadAll(record), rec);
    // The relay still sends the live agents' traffic to their own
    // connections (a connection of the same key would take it over).
    EXPECT_EQ(m.relay->Clients(), 3u);
  }
  EXPECT_EQ(m.Exec(b, {"sysctl", "-n", "net.ipv4.ip_forward"}).output, "1\n");
  EXPECT_TRUE(m.Reaches(a, "198.18.79.2")) << m.Log(a) << m.Log(b);
}

// The host's own IPv6 leak block (an unreachable pair at the default
// metric) stays while an exit node is used, cleared, restored at the next
// start and left at a clean stop; the exit's halves win over it meanwhile.
TEST(RoutesE2eTest, ExitNodeWinsOverTheHostsOwnIPv6LeakBlockAndLeavesIt) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(StartWithExitB(m, "198.18.78.0/24"));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  // a has IPv6 on its underlay (a default gateway) and blocks it.
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0"},
        {"ip", "-6", "route", "add", "unreachable", "::/1"},
        {"ip", "-6", "route", "add", "unreachable", "8000::/1"}}) {
    auto r = m.Exec(a, cmd);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  const std::string block = m.Exec(a, {"ip", "-6", "route", "show", "type", "unreachable"}).output;
  ASSERT_NE(block.find("unreachable ::/1 dev lo metric 1024"), std::string::npos) << block;
  auto blockStays = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(m.Exec(a, {"ip", "-6", "route", "show", "type", "unreachable"}).output, block);
    EXPECT_EQ(m.Exec(a, {"ip", "route", "show", "proto", "107"}).output, "");
    EXPECT_EQ(m.Exec(a, {"ip", "-6", "route", "show", "proto", "107"}).output, "");
    EXPECT_EQ(m.Exec(a, {"ip", "route", "show", "0.0.0.0/1"}).output, "");
  };
  auto exitWorks = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(Eventually([&] {
      return m.Exec(a, {"ip", "route", "get", "198.18.78.2"}).output.find("dev utun") != std::string::npos;
    })) << Routes(m, a)
        << m.Log(a);
    auto v6 = m.Exec(a, {"ip", "-6", "route", "get", "2001:db8::1"});
    EXPECT_NE(v6.output.find("dev utun"), std::string::npos) << v6.output << Routes(m, a);
    EXPECT_NE(m.Kavri(a, {"status"}).output.find("exit node:  host-b"), std::string::npos);
    EXPECT_TRUE(m.Reaches(a, "198.18.78.2")) << m.Log(a) << m.Log(b);
  };
  const std::string before = Routes(m, a);

  auto use = m.Kavri(a, {"exit-node", "use", "host-b"});
  ASSERT_TRUE(use.ok()) << use.output << m.Log(a);
  exitWorks("in use");
  auto clear = m.Kavri(a, {"exit-node", "clear"});
  ASSERT_TRUE(clear.ok()) << clear.output;
  EXPECT_EQ(Routes(m, a), before);
  blockStays("cleared");

  // In use at a clean stop: the next start selects it again.
  use = m.Kavri(a, {"exit-node", "use", "host-b"});
  ASSERT_TRUE(use.ok()) << use.output << m.Log(a);
  m.StopAgent(a);
  blockStays("stopped in use");
  ASSERT_NO_FATAL_FAILURE(m.StartAgent(a, {"--auto-up"}));
  ASSERT_NO_FATAL_FAILURE(m.WaitUp(a));
  exitWorks("restored at the next start");
  m.StopAgent(a);
  blockStays("stopped again");
}

}  // namespace
}  // namespace kavri::e2e
