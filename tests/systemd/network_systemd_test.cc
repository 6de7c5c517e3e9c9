// DNS through systemd-resolved and routes through peers, under the shipped
// unit (a non-root agent with CAP_NET_ADMIN): the local DNS server as the
// system resolver while an exit node is in use, split DNS, a subnet route
// accepted from a peer, and an exit node serving a client.
#include <gtest/gtest.h>

#include <map>

#include "internal/base/netns_testutil.h"
#include "internal/base/text.h"
#include "internal/magicdns/local_server.h"
#include "tests/systemd/machine.h"

namespace kavri::systemdtest {
namespace {

using e2e::Eventually;
using e2e::Mark;

// A DNS server in the internet namespace that answers "<label>.test" from
// a table; nothing else.
std::shared_ptr<magicdns::Server> ZoneServer(Mesh& mesh, const std::string& listen,
                                             const std::map<std::string, std::string>& names) {
  std::shared_ptr<magicdns::Server> s = magicdns::New("test", listen);
  std::map<std::string, protocol::Device> table;
  for (const auto& [label, ip] : names) {
    protocol::Device d;
    d.Hostname = label;
    d.VirtualIP = ip;
    table[label] = d;
  }
  s->SetTable(table);
  s->SetUpstream({});
  base::testutil::InNetns(mesh.InternetNs(), [&] {
    auto st = s->Start(base::Context::Background());
    ASSERT_TRUE(st) << st.error().text();
  });
  return s;
}

void QueueAction(Mesh& mesh, const Host& h, const std::string& id, const std::string& action,
                 const std::string& params) {
  auto dev = mesh.Device(h);
  ASSERT_TRUE(dev.has_value()) << h.hostname;
  protocol::DiagRequest req;
  req.ID = id;
  req.Action = action;
  req.Params = base::json::RawValue{params};
  mesh.store->QueueDiag(dev->ID, req);
}

// The client waits until the exit node offers itself, then uses it.
void UseExitNode(Machines& ms, const Machine& client, const Machine& exit, const std::string& name) {
  ASSERT_TRUE(Eventually([&] {
    return ms.Kavri(client, {"exit-node", "ls"}).output.find(name) != std::string::npos;
  })) << ms.Kavri(client, {"exit-node", "ls"}).output
      << ms.Journal(exit);
  auto use = ms.Kavri(client, {"exit-node", "use", name});
  ASSERT_TRUE(use.ok()) << use.output << ms.Journal(client);
}

using NetworkSystemdTest = SystemdTest;

TEST_F(NetworkSystemdTest, MagicAndSplitDNSThroughResolved) {
  // The host's own DNS server (resolved's upstream) and a corporate one
  // that a split-DNS rule names; each answers the two names differently.
  std::shared_ptr<magicdns::Server> global, corp;
  ASSERT_NO_FATAL_FAILURE(BootHosts("ab", {}, [&] {
    ASSERT_TRUE(mesh.Exec(mesh.InternetNs(), {"ip", "addr", "add", "100.64.0.53/24", "dev", "br0"}).ok());
    global = ZoneServer(mesh, "100.64.0.1:53", {{"web.corp", "198.18.9.9"}, {"web.other", "198.18.9.8"}});
    corp = ZoneServer(mesh, "100.64.0.53:53", {{"web.corp", "198.18.9.10"}, {"web.other", "198.18.9.11"}});
  }));
  Machines& ms = *machines;
  Host& ha = H('a');
  Host& hb = H('b');
  Machine& a = M('a');
  Machine& b = M('b');

  // a: resolved's upstream is the host's DNS server; split DNS needs a
  // link kavri-sdns, which this kernel cannot make as a dummy, so a veth
  // pair of that name stands in.
  auto prep = ms.Sh(a,
                    "mkdir -p /etc/systemd/resolved.conf.d && printf '[Resolve]\\nDNS=100.64.0.1\\n' > "
                    "/etc/systemd/resolved.conf.d/upstream.conf && systemctl restart systemd-resolved && "
                    "ip link add kavri-sdns type veth peer name kavri-sdnsp && ip link set kavri-sdnsp up");
  ASSERT_TRUE(prep.ok()) << prep.output;
  EXPECT_NE(ms.Run(a, {"getent", "hosts", "web.corp.test"}).output.find("198.18.9.9"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(ms.Install(a, {"--magic-dns", "--magic-dns-os-override"}));
  ASSERT_NO_FATAL_FAILURE(ms.Install(b, {"--advertise-exit-node"}));
  ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(a));
  ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(b));
  Mark("both up");

  // The system resolver override points the DNS of an exit node in use at
  // the agent's own server: its address and the catch-all routing domain
  // on the tunnel's link.
  ASSERT_NO_FATAL_FAILURE(UseExitNode(ms, a, b, "host-b"));
  std::string status;
  EXPECT_TRUE(Eventually([&] {
    status = ms.Run(a, {"resolvectl", "status", "utun"}).output;
    return status.find("127.0.0.1") != std::string::npos && status.find("~.") != std::string::npos;
  })) << status
      << ms.Journal(a);
  // A peer's name through resolved, by the resolver library and by resolved.
  const std::string peer = "host-b.kavri.local";
  EXPECT_TRUE(Eventually([&] {
    return ms.Run(a, {"getent", "ahostsv4", peer}).output.find(hb.overlay) != std::string::npos;
  })) << ms.Run(a, {"getent", "ahostsv4", peer}).output
      << ms.Journal(a);
  EXPECT_NE(ms.Run(a, {"resolvectl", "query", peer}).output.find(hb.overlay), std::string::npos)
      << ms.Run(a, {"resolvectl", "query", peer}).output;
  // Other names go on to resolved's real upstream, not back to its stub.
  auto other = ms.Run(a, {"resolvectl", "query", "web.corp.test"});
  EXPECT_NE(other.output.find("198.18.9.9"), std::string::npos) << other.output << ms.Journal(a);

  // Split DNS: names under the rule go to the rule's server, others not.
  // While split DNS is off, the agent's reconciles leave resolved's cache
  // alone: from here to the enable below, the only flush is the enable's.
  auto flushes = [&] {
    auto j = ms.Run(a, {"journalctl", "--no-pager", "-q", "-o", "cat", "-u", "systemd-resolved"}).output;
    size_t n = 0;
    for (size_t at = j.find("Flushed all caches."); at != std::string::npos; at = j.find("Flushed all caches.", at + 1))
      n++;
    return n;
  };
  const size_t flushesBefore = flushes();
  const auto dev = mesh.Device(ha);
  ASSERT_TRUE(dev.has_value());
  ASSERT_TRUE(mesh.store->SetSplitDNSRules(dev->ID, {{"other.test", "100.64.0.53"}}));
  ASSERT_TRUE(mesh.store->SetSplitDNSRules(dev->ID, {{"corp.test", "100.64.0.53"}}));
  ASSERT_NO_FATAL_FAILURE(QueueAction(mesh, ha, "sdns1", "set_split_dns", R"({"on":true})"));
  std::string link;
  EXPECT_TRUE(Eventually([&] {
    link = ms.Run(a, {"resolvectl", "status", "kavri-sdns"}).output;
    return link.find("~corp.test") != std::string::npos;
  })) << link
      << ms.Journal(a);
  std::string q;
  EXPECT_TRUE(Eventually([&] {
    q = ms.Run(a, {"resolvectl", "query", "--cache=no", "web.corp.test"}).output;
    return q.find("198.18.9.10") != std::string::npos;
  })) << q
      << link << ms.Journal(a);
  EXPECT_EQ(flushes(), flushesBefore + 1) << ms.Journal(a);
  EXPECT_NE(ms.Run(a, {"getent", "hosts", "web.corp.test"}).output.find("198.18.9.10"), std::string::npos);
  q = ms.Run(a, {"resolvectl", "query", "--cache=no", "web.other.test"}).output;
  EXPECT_NE(q.find("198.18.9.8"), std::string::npos) << q;

  // A failure at run time is in the service's journal with its priority,
  // not only in the agent's own log: with the link gone, the next
  // reconcile cannot set it up.
  ASSERT_TRUE(ms.Run(a, {"ip", "link", "del", "kavri-sdns"}).ok());
  ASSERT_NO_FATAL_FAILURE(QueueAction(mesh, ha, "sdns2", "set_split_dns", R"({"on":true})"));
  std::string warnings;
  EXPECT_TRUE(Eventually([&] {
    warnings = ms.Run(a, {"journalctl", "--no-pager", "-q", "-o", "cat", "-p", "warning", "-u", "kavri-agent"}).output;
    return warnings.find("agent: split-DNS enable: splitdns linux: ") != std::string::npos;
  })) << warnings
      << ms.Journal(a);
  // Routine lines stay in the agent's own log: the link machine's
  // transitions (whatever their reason says) are not warnings, nor is the
  // start of the local API or of the name server.
  const std::string own = ms.Logs(a);
  for (const char* routine : {"agent: local API listening on ", "agent: magicdns listening on "})
    EXPECT_NE(own.find(routine), std::string::npos) << routine << "\n" << own;
  for (const char* routine : {"linkfsm:", "agent: local API listening on ", "agent: magicdns listening on "})
    EXPECT_EQ(warnings.find(routine), std::string::npos) << routine << "\n" << warnings;

  (void)global->Stop();
  (void)corp->Stop();
}

// Counts ICMP packets from src to dst seen in a namespace's INPUT chain.
std::string Counter(Mesh& mesh, const std::string& ns) {
  return mesh.Exec(ns, {"iptables", "-L", "INPUT", "-v", "-n", "-x"}).output;
}

uint64_t Packets(const std::string& listing, const std::string& src) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    auto f = base::Fields(line);
    if (f.size() >= 7 && std::find(f.begin(), f.end(), src) != f.end()) return std::stoull(std::string(f[0]));
  }
  return 0;
}

// What the agent changes on a host and must put back: forwarding and
// reverse-path filtering, every route and rule, and the packet filter.
std::string Footprint(Machines& ms, const Machine& m) {
  return ms
      .Sh(m,
          "grep -r . /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv4/conf/*/rp_filter "
          "/proc/sys/net/ipv4/conf/*/forwarding /proc/sys/net/ipv6/conf/*/forwarding; "
          "ip route show table all; ip -6 route show table all; ip rule; ip -6 rule; "
          "for t in filter nat mangle; do iptables -t $t -S; ip6tables -t $t -S; done; "
          "ls /etc/sysctl.d")
      .output;
}

// Waits until the host's footprint is `want` again; reports the difference.
void FootprintReturns(Machines& ms, const Machine& m, const std::string& want, const std::string& when) {
  std::string got;
  EXPECT_TRUE(Eventually([&] { return (got = Footprint(ms, m)) == want; }, 20s))
      << m.host->hostname << " after " << when << "\nbefore:\n"
      << want << "\nnow:\n"
      << got << ms.Journal(m);
}

TEST_F(NetworkSystemdTest, SubnetRouteAndExitNodeLeaveNothingBehind) {
  // b routes a LAN no one else reaches; the "internet" holds an address
  // only reachable back through NAT on an exit.
  const std::string pub = "198.18.88.1";
  ASSERT_NO_FATAL_FAILURE(BootHosts("abc", {}, [&] {
    mesh.AddNetworkBehind(H('b'), "10.77.0.0/24", "l");
    ASSERT_FALSE(HasFatalFailure());
    const std::string inet = mesh.InternetNs();
    ASSERT_TRUE(mesh.Exec(inet, {"ip", "addr", "add", pub + "/32", "dev", "br0"}).ok());
    for (char l : {'a', 'c'}) {
      ASSERT_TRUE(mesh.Exec(inet, {"iptables", "-A", "INPUT", "-s", H(l).underlay, "-d", pub, "-p", "icmp"}).ok());
    }
  }));
  Machines& ms = *machines;
  const std::string inet = mesh.InternetNs();
  Host& ha = H('a');
  Host& hb = H('b');
  Host& hc = H('c');
  Machine& a = M('a');
  Machine& b = M('b');
  Machine& c = M('c');
  // Each host as it was before the agent came: no forwarding, and strict
  // or no reverse-path filtering, as a host may have it (set from outside:
  // the machines see /proc/sys read-only).
  std::map<char, std::string> bare;
  for (char l : {'a', 'b', 'c'}) {
    auto prep = mesh.Exec(
        H(l), {"sysctl", "-qw", "net.ipv4.ip_forward=0", "net.ipv6.conf.all.forwarding=0",
               "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.lo.rp_filter=0", "net.ipv4.conf.eth0.rp_filter=1"});
    ASSERT_TRUE(prep.ok()) << prep.output;
    bare[l] = Footprint(ms, M(l));
  }
  ASSERT_NO_FATAL_FAILURE(ms.Install(a, {"--accept-routes", "--exit-dns=100.64.0.1"}));
  ASSERT_NO_FATAL_FAILURE(ms.Install(b));
  ASSERT_NO_FATAL_FAILURE(ms.Install(c));
  for (Machine* m : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(*m));
  Mark("three up");
  const std::string upB = Footprint(ms, b), upC = Footprint(ms, c);

  // A subnet route: b advertises its LAN and routes for it with NAT (it
  // must switch on forwarding itself); a accepts it.
  const auto bdev = mesh.Device(hb);
  ASSERT_TRUE(bdev.has_value());
  auto adv =
      mesh.CoordCall("PATCH", "/v1/devices/" + bdev->ID + "/advertised-routes", R"({"routes":["10.77.0.0/24"]})");
  ASSERT_TRUE(adv.ok()) << adv.output;
  ASSERT_NO_FATAL_FAILURE(QueueAction(mesh, hb, "fwd1", "set_forward_nat", R"({"on":true})"));
  EXPECT_TRUE(Eventually([&] {
    return ms.Run(a, {"ip", "route", "get", "10.77.0.2"}).output.find("dev utun") != std::string::npos;
  })) << ms.Run(a, {"ip", "route", "show", "table", "all"}).output
      << ms.Journal(a);
  EXPECT_TRUE(Eventually([&] {
    return ms.Run(a, {"ping", "-c", "1", "-W", "2", "10.77.0.2"}, 10s).ok();
  })) << "a never reached the LAN behind b\n"
      << ms.Journal(b) << ms.Run(b, {"iptables-save"}).output;
  EXPECT_EQ(base::TrimSpace(ms.Run(b, {"cat", "/proc/sys/net/ipv4/ip_forward"}).output), "1");

  // The exit node: c offers itself; a uses it.
  const auto cdev = mesh.Device(hc);
  ASSERT_TRUE(cdev.has_value());
  const std::string candidate = "/v1/devices/" + cdev->ID + "/exit-node";
  ASSERT_TRUE(mesh.CoordCall("PATCH", candidate, R"({"isExitNodeCandidate":true})").ok());
  auto useExit = [&] { UseExitNode(ms, a, c, "host-c"); };
  // Traffic leaves through c: the internet sees c's address, never a's,
  // and the answers find their way back only through c's NAT.
  auto throughExit = [&] {
    EXPECT_TRUE(Eventually([&] {
      return ms.Run(a, {"ping", "-c", "1", "-W", "2", pub}, 10s).ok();
    })) << "a never reached the internet through c\n"
        << ms.Journal(a) << ms.Journal(c) << ms.Run(c, {"iptables-save"}).output;
  };
  const std::string beforeExit = Footprint(ms, a);
  ASSERT_NO_FATAL_FAILURE(useExit());
  EXPECT_TRUE(Eventually([&] {
    return ms.Run(a, {"ip", "route", "get", pub}).output.find("dev utun") != std::string::npos;
  })) << ms.Run(a, {"ip", "route", "show", "table", "all"}).output
      << ms.Journal(a);
  throughExit();
  const std::string seen = Counter(mesh, inet);
  EXPECT_GT(Packets(seen, hc.underlay), 0u) << seen;
  EXPECT_EQ(Packets(seen, ha.underlay), 0u) << seen;
  // The client's DNS goes to the exit's DNS servers through resolved.
  std::string dns;
  EXPECT_TRUE(Eventually([&] {
    dns = ms.Run(a, {"resolvectl", "status", "utun"}).output;
    return dns.find("100.64.0.1") != std::string::npos && dns.find("~.") != std::string::npos;
  })) << dns
      << ms.Journal(a);
  Mark("roles in place");

  // Each role off: the host as it was before it took the role (a's bypass
  // routes gone with its exit routes, b's and c's forwarding and
  // reverse-path filtering back), and a's DNS settings reverted.
  auto off = ms.Kavri(a, {"exit-node", "clear"});
  ASSERT_TRUE(off.ok()) << off.output;
  FootprintReturns(ms, a, beforeExit, "exit-node clear");
  EXPECT_TRUE(Eventually([&] {
    dns = ms.Run(a, {"resolvectl", "status", "utun"}).output;
    return dns.find("100.64.0.1") == std::string::npos && dns.find("~.") == std::string::npos;
  })) << dns;
  ASSERT_NO_FATAL_FAILURE(QueueAction(mesh, hb, "fwd2", "set_forward_nat", R"({"on":false})"));
  FootprintReturns(ms, b, upB, "forward NAT off");
  ASSERT_TRUE(mesh.CoordCall("PATCH", candidate, R"({"isExitNodeCandidate":false})").ok());
  FootprintReturns(ms, c, upC, "exit candidacy off");
  Mark("roles off");

  // The roles again, then a clean stop of every agent: each host as it was
  // before the agent came.
  ASSERT_NO_FATAL_FAILURE(QueueAction(mesh, hb, "fwd3", "set_forward_nat", R"({"on":true})"));
  ASSERT_TRUE(mesh.CoordCall("PATCH", candidate, R"({"isExitNodeCandidate":true})").ok());
  ASSERT_NO_FATAL_FAILURE(useExit());
  throughExit();
  EXPECT_TRUE(Eventually([&] { return ms.Run(b, {"iptables", "-S", "KAVRI_FWD"}).ok(); }));
  for (char l : {'a', 'b', 'c'}) {
    auto stop = ms.Run(M(l), {"systemctl", "stop", "kavri-agent"});
    ASSERT_TRUE(stop.ok()) << stop.output;
    FootprintReturns(ms, M(l), bare[l], "a clean stop");
  }
  Mark("stopped");

  // Started again, every agent restores its roles by itself; the removal
  // of everything (its stop included) leaves each host as it was.
  for (char l : {'a', 'b', 'c'}) ASSERT_TRUE(ms.Run(M(l), {"systemctl", "start", "kavri-agent"}).ok());
  throughExit();
  EXPECT_TRUE(Eventually([&] { return ms.Run(b, {"iptables", "-S", "KAVRI_FWD"}).ok(); })) << ms.Journal(b);
  for (char l : {'a', 'b', 'c'}) {
    auto purge = ms.Run(M(l), {"/usr/local/share/kavri/uninstall-linux.sh", "--purge"}, 120s);
    ASSERT_TRUE(purge.ok()) << purge.output;
    FootprintReturns(ms, M(l), bare[l], "uninstall-linux.sh --purge");
  }
}

// The unit's main process id ("0" when none runs).
std::string MainPID(Machines& ms, const Machine& m) {
  return std::string(
      base::TrimSpace(ms.Run(m, {"systemctl", "show", "-p", "MainPID", "--value", "kavri-agent"}).output));
}

// The value of a kernel setting in a machine (its file under /proc/sys).
std::string Setting(Machines& ms, const Machine& m, const std::string& slash) {
  return std::string(base::TrimSpace(ms.Run(m, {"cat", "/proc/sys/" + slash}).output));
}

// Runs a shell command line in the machine as the service user.
base::CommandResult AsKavri(Machines& ms, const Machine& m, const std::string& script) {
  return ms.Run(m, {"setpriv", "--reuid=kavri", "--regid=kavri", "--clear-groups", "sh", "-c", script});
}

// An agent killed with SIGKILL never puts anything back itself. Restarted
// by systemd, the next run does it before it starts; killed for good, the
// uninstaller does: forwarding and reverse-path filtering (of an interface
// whose name holds a "+" too), the packet filter's chains (IPv4 and IPv6)
// and the client's bypass routes (IPv4 and IPv6: the relay is reached over
// both). The record of settings is the service user's file, so the root
// uninstaller takes from it only what the agent itself changes.
TEST_F(NetworkSystemdTest, AKilledAgentLeavesNothingBehind) {
  const std::string pub = "198.18.88.1";
  const std::string wan = "wan+1";
  MeshOptions dual;
  dual.ipv6 = true;
  ASSERT_NO_FATAL_FAILURE(BootHosts("ac", dual, [&] {
    // c's LAN behind an interface named wan+1.
    mesh.AddNetworkBehind(H('c'), "10.77.0.0/24", "l");
    ASSERT_FALSE(HasFatalFailure());
    const std::string shown = mesh.Exec(H('c'), {"ip", "-o", "-4", "addr", "show", "to", "10.77.0.1"}).output;
    const auto words = base::Fields(shown);
    ASSERT_GE(words.size(), 2u) << shown;
    const std::string port(words[1]);
    for (const std::vector<std::string>& step : {std::vector<std::string>{"ip", "link", "set", "dev", port, "down"},
                                                 {"ip", "link", "set", "dev", port, "name", wan},
                                                 {"ip", "link", "set", "dev", wan, "up"}}) {
      auto r = mesh.Exec(H('c'), step);
      ASSERT_TRUE(r.ok()) << r.output;
    }
    ASSERT_TRUE(Eventually([&] {
      return mesh.Exec(H('c'), {"ip", "-6", "route", "show", "table", "local", "dev", wan})
                 .output.find("local fe80::") != std::string::npos;
    }));
    ASSERT_TRUE(mesh.Exec(mesh.InternetNs(), {"ip", "addr", "add", pub + "/32", "dev", "br0"}).ok());
  }));
  Machines& ms = *machines;
  Host& hc = H('c');
  Machine& a = M('a');
  Machine& c = M('c');
  // Hosts that neither forward nor filter by reverse path (but strictly on
  // c's LAN); root may write the kernel's network settings, as on a host
  // of its own (the machines mount /proc/sys read-only).
  std::map<char, std::string> bare;
  for (char l : {'a', 'c'}) {
    std::vector<std::string> prep = {"sysctl",
                                     "-qw",
                                     "net.ipv4.ip_forward=0",
                                     "net.ipv6.conf.all.forwarding=0",
                                     "net.ipv4.conf.all.rp_filter=0",
                                     "net.ipv4.conf.default.rp_filter=0",
                                     "net.ipv4.conf.lo.rp_filter=0",
                                     "net.ipv4.conf.eth0.rp_filter=0"};
    if (l == 'c') prep.push_back("net.ipv4.conf." + wan + ".rp_filter=1");
    auto set = mesh.Exec(H(l), prep);
    ASSERT_TRUE(set.ok()) << set.output;
    auto rw = ms.Sh(M(l), "mount -o remount,bind,rw /proc/sys/net 2>/dev/null || mount -o remount,bind,rw /proc/sys");
    ASSERT_TRUE(rw.ok()) << rw.output;
    bare[l] = Footprint(ms, M(l));
  }
  ASSERT_NE(bare['a'].find("default via fd64::1"), std::string::npos) << bare['a'];
  // Settings the agent never changes, as the host has them.
  const std::vector<std::string> untouchable = {"net/ipv4/ip_unprivileged_port_start", "net/ipv4/tcp_syncookies",
                                                "net/ipv6/conf/all/disable_ipv6", "net/ipv4/conf/all/forwarding"};
  std::map<std::string, std::string> held;
  for (const auto& s : untouchable) held[s] = Setting(ms, c, s);
  ASSERT_EQ(held["net/ipv4/ip_unprivileged_port_start"], "1024");
  ASSERT_NO_FATAL_FAILURE(ms.Install(a));
  ASSERT_NO_FATAL_FAILURE(ms.Install(c));
  for (Machine* m : {&a, &c}) ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(*m));

  // c: an exit node that also routes its LAN with forward NAT; a uses it.
  const auto cdev = mesh.Device(hc);
  ASSERT_TRUE(cdev.has_value());
  // A part of the LAN whose egress is wan+1 (the first address of the
  // whole LAN is c's own).
  auto adv =
      mesh.CoordCall("PATCH", "/v1/devices/" + cdev->ID + "/advertised-routes", R"({"routes":["10.77.0.128/25"]})");
  ASSERT_TRUE(adv.ok()) << adv.output;
  const std::string candidate = "/v1/devices/" + cdev->ID + "/exit-node";
  auto roles = [&](bool on, const std::string& id) {
    ASSERT_TRUE(
        mesh.CoordCall("PATCH", candidate, on ? R"({"isExitNodeCandidate":true})" : R"({"isExitNodeCandidate":false})")
            .ok());
    ASSERT_NO_FATAL_FAILURE(QueueAction(mesh, hc, id, "set_forward_nat", on ? R"({"on":true})" : R"({"on":false})"));
  };
  auto chains = [&] {
    return ms.Run(c, {"iptables", "-S", "KAVRI_FWD"}).ok() && ms.Run(c, {"iptables", "-S", "KAVRI_EXIT_FWD"}).ok() &&
           ms.Run(c, {"ip6tables", "-S", "KAVRI_EXIT_FWD"}).ok();
  };
  auto serving = [&] {
    // c may show in the list before it counts as online again.
    base::CommandResult use;
    ASSERT_TRUE(Eventually([&] {
      return (use = ms.Kavri(a, {"exit-node", "use", "host-c"})).ok();
    })) << use.output
        << ms.Kavri(a, {"exit-node", "ls"}).output << ms.Journal(c);
    EXPECT_TRUE(Eventually([&] {
      return ms.Run(a, {"ping", "-c", "1", "-W", "2", pub}, 10s).ok();
    })) << "a never reached the internet through c\n"
        << ms.Journal(a) << ms.Journal(c);
    EXPECT_TRUE(Eventually(chains)) << ms.Run(c, {"iptables-save"}).output << ms.Run(c, {"ip6tables-save"}).output;
    EXPECT_EQ(Setting(ms, c, "net/ipv4/ip_forward"), "1");
    // The LAN's interface loosened for the subnet route.
    EXPECT_TRUE(Eventually([&] { return Setting(ms, c, "net/ipv4/conf/" + wan + "/rp_filter") == "2"; }))
        << ms.Journal(c);
    // The bypass routes of both families: the relay's IPv6 address, too.
    EXPECT_NE(ms.Run(a, {"ip", "route", "show", "proto", "107"}).output, "");
    EXPECT_TRUE(Eventually([&] {
      return ms.Run(a, {"ip", "-6", "route", "show", "proto", "107"}).output != "";
    })) << ms.Run(a, {"ip", "-6", "route", "show", "table", "all"}).output
        << ms.Journal(a);
  };
  ASSERT_NO_FATAL_FAILURE(roles(true, "fwd1"));
  ASSERT_NO_FATAL_FAILURE(serving());
  Mark("c serves");

  // Killed and restarted by systemd; with the roles off and a clean stop,
  // c is as it was before the agent came.
  const std::string pid = MainPID(ms, c);
  auto kill = ms.Run(c, {"systemctl", "kill", "-s", "KILL", "kavri-agent"});
  ASSERT_TRUE(kill.ok()) << kill.output;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string now = MainPID(ms, c);
        return now != pid && now != "0";
      },
      60s))
      << ms.Journal(c);
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(c));
  EXPECT_TRUE(Eventually(chains)) << ms.Journal(c);
  // The chains outlive the killed run, and its record goes at start-up
  // (before the local API serves): forwarding on record again is the
  // restarted run's own, after its put-back.
  const std::string record = "/var/lib/kavri-agent/sysctl-originals";
  const auto recordText = [&] {
    auto r = ms.Run(c, {"cat", record});
    return r.ok() ? r.output : std::string();
  };
  EXPECT_TRUE(Eventually([&] { return recordText().find("net/ipv4/ip_forward 0 1\n") != std::string::npos; }))
      << recordText() << ms.Journal(c);
  ASSERT_NO_FATAL_FAILURE(roles(false, "fwd2"));
  EXPECT_TRUE(Eventually([&] {
    return !ms.Run(c, {"iptables", "-S", "KAVRI_FWD"}).ok() && !ms.Run(c, {"iptables", "-S", "KAVRI_EXIT_FWD"}).ok();
  })) << ms.Journal(c);
  // The roles off put the settings back by themselves (after their chains
  // go), before any stop.
  EXPECT_TRUE(Eventually([&] {
    return !ms.Run(c, {"test", "-e", record}).ok() && Setting(ms, c, "net/ipv4/ip_forward") == "0";
  })) << recordText()
      << ms.Journal(c);
  auto stop = ms.Run(c, {"systemctl", "stop", "kavri-agent"});
  ASSERT_TRUE(stop.ok()) << stop.output;
  FootprintReturns(ms, c, bare['c'], "a kill, a restart, the roles off and a clean stop");
  EXPECT_FALSE(ms.Run(c, {"test", "-e", record}).ok());
  Mark("restarted and stopped");

  // The roles again; both agents killed, and both removed before systemd
  // starts them again: each host as it was before the install.
  ASSERT_TRUE(ms.Run(c, {"systemctl", "start", "kavri-agent"}).ok());
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(c));
  ASSERT_NO_FATAL_FAILURE(roles(true, "fwd3"));
  ASSERT_NO_FATAL_FAILURE(serving());
  for (Machine* m : {&a, &c}) {
    // The restart waits until the uninstaller has run.
    auto slow = ms.Sh(*m,
                      "mkdir -p /run/systemd/system/kavri-agent.service.d && printf '[Service]\\nRestartSec=1h\\n' > "
                      "/run/systemd/system/kavri-agent.service.d/restart.conf && systemctl daemon-reload");
    ASSERT_TRUE(slow.ok()) << slow.output;
    kill = ms.Run(*m, {"systemctl", "kill", "-s", "KILL", "kavri-agent"});
    ASSERT_TRUE(kill.ok()) << kill.output;
    EXPECT_TRUE(Eventually([&] {
      return base::TrimSpace(ms.Run(*m, {"systemctl", "show", "-p", "SubState", "--value", "kavri-agent"}).output) ==
             "auto-restart";
    })) << ms.Run(*m, {"systemctl", "status", "--no-pager", "kavri-agent"}).output;
  }
  Mark("both killed");
  auto recorded = ms.Run(c, {"cat", record});
  ASSERT_TRUE(recorded.ok()) << recorded.output;
  for (const std::string& line :
       {std::string("net/ipv4/ip_forward 0 1\n"), "net/ipv4/conf/" + wan + "/rp_filter 1 2\n"})
    EXPECT_NE(recorded.output.find(line), std::string::npos) << line << recorded.output;
  // What the service user may add to c's record: settings the agent never
  // changes (that would let every user bind low ports, switch SYN cookies
  // or IPv6 off, or forward), in the form the agent writes and in the
  // dotted one, a negative value, a dotted name with a "+" that would
  // undo the put-back of wan+1, and the reverse of the changes the agent
  // makes (after the agent's own line put forwarding back to 0, "1 0"
  // would switch it on). None of it is written.
  const std::vector<std::string> hostile = {
      "net/ipv4/ip_unprivileged_port_start 0 1024",
      "net.ipv4.ip_unprivileged_port_start 0 1024",
      "net/ipv4/tcp_syncookies 0 1",
      "net.ipv4.tcp_syncookies 0 1",
      "net/ipv6/conf/all/disable_ipv6 1 0",
      "net.ipv6.conf.all.disable_ipv6 1 0",
      "net/ipv4/conf/all/forwarding -1 0",
      "net.ipv4.conf.all.forwarding -1 0",
      "net/ipv4/conf/lo/rp_filter -1 0",
      "net.ipv4.conf." + wan + ".rp_filter 0 1",
      "net/ipv4/ip_forward 1 0",
      "net/ipv6/conf/all/forwarding 1 0",
      "net/ipv4/conf/all/rp_filter 0 1",
  };
  std::string lines;
  for (const auto& l : hostile) lines += " '" + l + "'";
  auto add = AsKavri(ms, c, "printf '%s\\n'" + lines + " >> " + record);
  ASSERT_TRUE(add.ok()) << add.output;
  // And on a, a record of 1 MiB whose every line would switch forwarding
  // on: over the agent's bound, so neither the agent nor the uninstaller
  // reads it.
  add = AsKavri(ms, a, "yes 'net/ipv4/ip_forward 1 0' | head -c 1048576 > " + record);
  ASSERT_TRUE(add.ok()) << add.output;
  for (Machine* m : {&a, &c}) {
    // A generous bound: the run reads at most 64 KiB of the record.
    auto purge = ms.Run(*m, {"/usr/local/share/kavri/uninstall-linux.sh", "--purge"}, 60s);
    ASSERT_TRUE(purge.ok()) << purge.err.text() << "\n" << purge.output;
    // Both hosts were logged in when killed.
    EXPECT_NE(purge.output.find("run `kavri logout --purge`"), std::string::npos) << purge.output;
    FootprintReturns(ms, *m, bare[m->host->letter], "a kill and uninstall-linux.sh --purge");
    EXPECT_TRUE(ms.Run(*m, {"rm", "-rf", "/run/systemd/system/kavri-agent.service.d"}).ok());
  }
  for (const auto& s : untouchable) EXPECT_EQ(Setting(ms, c, s), held[s]) << s;
}

// What the uninstaller takes from the agent's state besides the record's
// put-backs: a line it could not put back stays in the record, the
// service user's file still; and the purge names `kavri logout --purge`
// only while the state holds a login, not on a host that never logged in,
// nor after a logout; a purge ends the service user's processes before it
// removes their files.
TEST_F(NetworkSystemdTest, WhatTheUninstallerTakesFromTheAgentsState) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& a = M('a');
  const std::string note = "kavri logout --purge";
  auto purge = [&] {
    auto r = ms.Run(a, {"/usr/local/share/kavri/uninstall-linux.sh", "--purge"}, 60s);
    EXPECT_TRUE(r.ok()) << r.err.text() << "\n" << r.output;
    return r.output;
  };
  auto login = [&] {
    auto r =
        ms.Kavri(a, {"login", std::string("-email=") + e2e::kEmail, std::string("-password=") + e2e::kPassword}, 120s);
    ASSERT_TRUE(r.ok()) << r.output << ms.Journal(a);
  };

  // A record whose setting this machine cannot write (its /proc/sys is
  // read-only): a plain uninstall keeps the line. Forwarding on (set from
  // outside), as the agent's own line says it left it.
  ASSERT_NO_FATAL_FAILURE(ms.Install(a));
  const std::string record = "/var/lib/kavri-agent/sysctl-originals";
  auto on = mesh.Exec(H('a'), {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  ASSERT_TRUE(on.ok()) << on.output;
  const std::string line = "net/ipv4/ip_forward 0 1\n";
  auto add = AsKavri(ms, a, "printf '" + line + "net/ipv4/tcp_syncookies 0 1\\n' > " + record);
  ASSERT_TRUE(add.ok()) << add.output;
  auto plain = ms.Run(a, {"/usr/local/share/kavri/uninstall-linux.sh"}, 60s);
  ASSERT_TRUE(plain.ok()) << plain.output;
  EXPECT_NE(plain.output.find("could not put back net/ipv4/ip_forward="), std::string::npos) << plain.output;
  EXPECT_EQ(ms.Run(a, {"cat", record}).output, line);
  EXPECT_EQ(ms.Run(a, {"stat", "-c", "%U %a", record}).output, "kavri 600\n");

  // Never logged in.
  std::string out = purge();
  EXPECT_EQ(out.find(note), std::string::npos) << out;

  // Logged in: named.
  ASSERT_NO_FATAL_FAILURE(ms.Install(a));
  ASSERT_NO_FATAL_FAILURE(login());
  out = purge();
  EXPECT_NE(out.find(note), std::string::npos) << out;

  // Logged in and out again.
  ASSERT_NO_FATAL_FAILURE(ms.Install(a));
  ASSERT_NO_FATAL_FAILURE(login());
  auto logout = ms.Kavri(a, {"logout"});
  ASSERT_TRUE(logout.ok()) << logout.output;
  const std::string state = ms.Run(a, {"cat", "/var/lib/kavri-agent/state.json"}).output;
  // Besides, a process of the service user that keeps making and renaming
  // files in the state directory while the purge removes it: the purge
  // ends it first, and then the directory and the user go.
  const std::string uid(base::TrimSpace(ms.Run(a, {"id", "-u", "kavri"}).output));
  auto churn = ms.Sh(a,
                     "setsid -f setpriv --reuid=kavri --regid=kavri --clear-groups sh -c "
                     "'cd /var/lib/kavri-agent && while :; do mkdir -p c/d && touch c/d/f && mv c/d c/e; "
                     "rm -rf c/e; done' </dev/null >/dev/null 2>&1");
  ASSERT_TRUE(churn.ok()) << churn.output;
  ASSERT_TRUE(Eventually([&] { return ms.Run(a, {"pgrep", "-U", uid}).ok(); }));
  out = purge();
  EXPECT_EQ(out.find(note), std::string::npos) << out << state;
  EXPECT_FALSE(ms.Run(a, {"test", "-e", "/var/lib/kavri-agent"}).ok()) << out;
  EXPECT_FALSE(ms.Run(a, {"getent", "passwd", "kavri"}).ok()) << out;
  EXPECT_FALSE(ms.Run(a, {"pgrep", "-U", uid}).ok()) << ms.Run(a, {"ps", "-eo", "pid,uid,stat,args"}).output;
}

}  // namespace
}  // namespace kavri::systemdtest
