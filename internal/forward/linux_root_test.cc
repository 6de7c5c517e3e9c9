// The forwarding managers against the kernel's packet filter, inside
// network namespaces the tests make: a peer, a router whose "utun" stands
// in for the tunnel, and a LAN behind the router; an exit node with two
// candidate default-route interfaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/netns_testutil.h"
#include "internal/base/text.h"
#include "internal/forward/linux.h"

namespace kavri::forward {
namespace {

using base::testutil::InNetns;
using base::testutil::RunCmd;
using Lines = std::vector<std::string>;

using NsRunner = base::testutil::NetnsExecRunner;

// Namespaces made by one test, removed at its end.
struct Namespaces {
  ~Namespaces() {
    for (const auto& ns : made) RunCmd({"ip", "netns", "del", ns});
  }
  std::string Add(const std::string& tag) {
    static int counter = 0;
    std::string ns = "fwd" + tag + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    EXPECT_TRUE(RunCmd({"ip", "netns", "add", ns}).ok());
    made.push_back(ns);
    EXPECT_TRUE(RunCmd({"ip", "-n", ns, "link", "set", "lo", "up"}).ok());
    return ns;
  }
  std::vector<std::string> made;
};

void Must(const std::vector<std::string>& argv) {
  auto r = RunCmd(argv);
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(argv) << ": " << r.err.text() << " " << r.output;
}

std::string In(const std::string& ns, std::vector<std::string> argv, bool* ok = nullptr) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  auto r = RunCmd(argv);
  if (ok) *ok = r.ok();
  return std::string(base::TrimSpace(r.output));
}

bool Names(const Lines& lines, std::string_view word) {
  for (const auto& l : lines) {
    if (l.find(word) != l.npos) return true;
  }
  return false;
}

class ForwardRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(ForwardRootTest, SubnetRouterForwardsAndMasqueradesThenPutsBack) {
  Namespaces nss;
  const std::string peer = nss.Add("p"), router = nss.Add("r"), lan = nss.Add("l");
  // peer --(overlay 10.168/16)-- router "utun" ; router "lan.100" --(192.168.77/24)-- lan
  Must({"ip", "link", "add", "pv", "netns", peer, "type", "veth", "peer", "name", "utun", "netns", router});
  Must({"ip", "link", "add", "lan.100", "netns", router, "type", "veth", "peer", "name", "lv", "netns", lan});
  Must({"ip", "-n", peer, "addr", "add", "10.168.0.2/16", "dev", "pv"});
  Must({"ip", "-n", router, "addr", "add", "10.168.0.1/16", "dev", "utun"});
  Must({"ip", "-n", router, "addr", "add", "192.168.77.254/24", "dev", "lan.100"});
  Must({"ip", "-n", lan, "addr", "add", "192.168.77.2/24", "dev", "lv"});
  for (auto [ns, dev] : {std::pair{peer, "pv"}, {router, "utun"}, {router, "lan.100"}, {lan, "lv"}}) {
    Must({"ip", "-n", ns, "link", "set", dev, "up"});
  }
  Must({"ip", "-n", peer, "route", "add", "192.168.77.0/24", "via", "10.168.0.1"});
  // The router is not .1: the egress lookup probes the network address plus
  // one, and the router's own address would resolve to "lo".
  In(router, {"sysctl", "-w", "net.ipv4.ip_forward=0"});
  In(router, {"sysctl", "-w", "net/ipv4/conf/lan.100/rp_filter=1"});

  NsRunner runner(router);
  linuxManager m(runner);
  Spec spec{"10.168.0.0/16", "utun", {{"192.168.77.0/24", ""}, {"fd00:77::/64", ""}}};
  auto res = m.Enable(spec);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Active, (Lines{"192.168.77.0/24"}));
  EXPECT_EQ(res->Skipped, (Lines{"fd00:77::/64"}));
  EXPECT_FALSE(Names(runner.Take(), "fd00:77"));

  EXPECT_EQ(In(router, {"iptables", "-S", "KAVRI_FWD"}),
            "-N KAVRI_FWD\n"
            "-A KAVRI_FWD -o utun -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
            "-A KAVRI_FWD -s 10.168.0.0/16 -d 192.168.77.0/24 -i utun -j ACCEPT");
  EXPECT_EQ(In(router, {"iptables", "-t", "nat", "-S", "KAVRI_NAT"}),
            "-N KAVRI_NAT\n"
            "-A KAVRI_NAT -s 10.168.0.0/16 -d 192.168.77.0/24 -j MASQUERADE");
  EXPECT_EQ(In(router, {"cat", "/proc/sys/net/ipv4/ip_forward"}), "1");
  EXPECT_EQ(In(router, {"cat", "/proc/sys/net/ipv4/conf/lan.100/rp_filter"}), "2");

  // Someone inserts a rule in front; Enable moves the jumps first again,
  // and with unchanged input it flushes nothing.
  Must({"ip", "netns", "exec", router, "iptables", "-I", "FORWARD", "1", "-p", "icmp", "-j", "ACCEPT"});
  ASSERT_TRUE(m.Enable(spec));
  EXPECT_FALSE(Names(runner.Take(), "-F"));
  std::string fwd = In(router, {"iptables", "-S", "FORWARD"});
  EXPECT_TRUE(fwd.starts_with("-P FORWARD ACCEPT\n-A FORWARD -j KAVRI_FWD\n")) << fwd;

  // A datagram from an overlay source reaches the LAN from the router's
  // address.
  int rx = -1, tx = -1;
  InNetns(lan, [&] {
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40777);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  InNetns(peer, [&] { tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(40777);
  inet_pton(AF_INET, "192.168.77.2", &dst.sin_addr);
  char got[16] = {};
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = -1;
  for (int attempt = 0; attempt < 20 && n < 0; attempt++) {  // the first may wait for neighbour discovery
    ASSERT_EQ(sendto(tx, "hello", 5, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 5);
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 500) == 1) n = recvfrom(rx, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  }
  close(rx);
  close(tx);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  char fromText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
  EXPECT_STREQ(fromText, "192.168.77.254");

  // Disable: no chain, no jump, forwarding and rp_filter put back.
  ASSERT_TRUE(m.Disable());
  bool ok = true;
  In(router, {"iptables", "-S", "KAVRI_FWD"}, &ok);
  EXPECT_FALSE(ok);
  In(router, {"iptables", "-t", "nat", "-S", "KAVRI_NAT"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(In(router, {"iptables", "-S", "FORWARD"}).contains("KAVRI"));
  EXPECT_EQ(In(router, {"cat", "/proc/sys/net/ipv4/ip_forward"}), "0");
  EXPECT_EQ(In(router, {"cat", "/proc/sys/net/ipv4/conf/lan.100/rp_filter"}), "1");
}

TEST_F(ForwardRootTest, ExitNATFollowsTheDefaultRouteAndDisableLeavesNothing) {
  Namespaces nss;
  const std::string exit = nss.Add("e");
  for (std::string dev : {"utun", "eg1", "eg2"}) {
    Must({"ip", "-n", exit, "link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
    Must({"ip", "-n", exit, "link", "set", dev, "up"});
    Must({"ip", "-n", exit, "link", "set", dev + "p", "up"});
  }
  Must({"ip", "-n", exit, "addr", "add", "198.18.5.1/24", "dev", "eg1"});
  Must({"ip", "-n", exit, "addr", "add", "198.18.6.1/24", "dev", "eg2"});
  Must({"ip", "-n", exit, "route", "add", "default", "dev", "eg1"});
  // A host that does not forward and filters strictly on some links: after
  // Disable every setting reads as before.
  for (const char* setting :
       {"net.ipv4.ip_forward=0", "net.ipv6.conf.all.forwarding=0", "net.ipv4.conf.utun.rp_filter=1",
        "net.ipv4.conf.eg1.rp_filter=0", "net.ipv4.conf.eg2.rp_filter=1"}) {
    Must({"ip", "netns", "exec", exit, "sysctl", "-qw", setting});
  }
  auto settings = [&] { return In(exit, {"sysctl", "-a", "-r", "forwarding|rp_filter"}); };
  const std::string before = settings();
  ASSERT_NE(before.find("net.ipv4.conf.eg1.rp_filter = 0"), std::string::npos) << before;
  std::string dir = "/tmp/fwdexit.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  const std::string dropIn = dir + "/99-kavri-exit-forward.conf";

  NsRunner runner(exit);
  exitLinuxManager m(runner, dropIn);
  ExitSpec spec{"10.168.0.0/16", "fd5e:9a2c:4b71:1::/64", "utun"};
  auto res = m.Enable(spec);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Egress, "eg1");
  EXPECT_TRUE(res->IPv6);

  EXPECT_EQ(In(exit, {"iptables", "-S", "KAVRI_EXIT_FWD"}),
            "-N KAVRI_EXIT_FWD\n"
            "-A KAVRI_EXIT_FWD -d 169.254.0.0/16 -i utun -j DROP\n"
            "-A KAVRI_EXIT_FWD -s 10.168.0.0/16 -i utun -j ACCEPT\n"
            "-A KAVRI_EXIT_FWD -o utun -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT");
  EXPECT_EQ(In(exit, {"ip6tables", "-S", "KAVRI_EXIT_FWD"}),
            "-N KAVRI_EXIT_FWD\n"
            "-A KAVRI_EXIT_FWD -d fe80::/10 -i utun -j DROP\n"
            "-A KAVRI_EXIT_FWD -s fd5e:9a2c:4b71:1::/64 -i utun -j ACCEPT\n"
            "-A KAVRI_EXIT_FWD -o utun -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT");
  EXPECT_EQ(In(exit, {"iptables", "-t", "nat", "-S", "KAVRI_EXIT_NAT"}),
            "-N KAVRI_EXIT_NAT\n-A KAVRI_EXIT_NAT -s 10.168.0.0/16 -o eg1 -j MASQUERADE");
  EXPECT_EQ(In(exit, {"ip6tables", "-t", "nat", "-S", "KAVRI_EXIT_NAT"}),
            "-N KAVRI_EXIT_NAT\n-A KAVRI_EXIT_NAT -s fd5e:9a2c:4b71:1::/64 -o eg1 -j MASQUERADE");
  for (const char* prog : {"iptables", "ip6tables"}) {
    EXPECT_EQ(In(exit, {prog, "-t", "mangle", "-S", "KAVRI_EXIT_MANGLE"}),
              "-N KAVRI_EXIT_MANGLE\n"
              "-A KAVRI_EXIT_MANGLE -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu")
        << prog;
    EXPECT_TRUE(In(exit, {prog, "-S", "FORWARD"}).contains("\n-A FORWARD -j KAVRI_EXIT_FWD")) << prog;
    EXPECT_TRUE(In(exit, {prog, "-t", "nat", "-S", "POSTROUTING"}).contains("\n-A POSTROUTING -j KAVRI_EXIT_NAT"));
    EXPECT_TRUE(In(exit, {prog, "-t", "mangle", "-S", "FORWARD"}).contains("\n-A FORWARD -j KAVRI_EXIT_MANGLE"));
  }
  EXPECT_EQ(base::ReadFile(dropIn).value(),
            "# Managed by kavri-agent: persist IP forwarding while this host is an exit node.\n"
            "# Written on exit-NAT enable, removed on disable. Do not edit.\n"
            "net.ipv4.ip_forward=1\n"
            "net.ipv6.conf.all.forwarding=1\n");
  EXPECT_EQ(In(exit, {"cat", "/proc/sys/net/ipv4/ip_forward"}), "1");
  EXPECT_EQ(In(exit, {"cat", "/proc/sys/net/ipv6/conf/all/forwarding"}), "1");
  EXPECT_EQ(In(exit, {"cat", "/proc/sys/net/ipv4/conf/eg1/rp_filter"}), "2");

  // The default route moves: a rebuild with the new -o.
  Must({"ip", "-n", exit, "route", "replace", "default", "dev", "eg2"});
  runner.Take();
  res = m.Enable(spec);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Egress, "eg2");
  EXPECT_TRUE(Names(runner.Take(), "iptables -F KAVRI_EXIT_FWD"));
  EXPECT_EQ(In(exit, {"iptables", "-t", "nat", "-S", "KAVRI_EXIT_NAT"}),
            "-N KAVRI_EXIT_NAT\n-A KAVRI_EXIT_NAT -s 10.168.0.0/16 -o eg2 -j MASQUERADE");

  // IPv4 only: the IPv6 chains go and the drop-in has three lines.
  ASSERT_TRUE(m.Enable(ExitSpec{"10.168.0.0/16", "", "utun"}));
  bool ok = true;
  In(exit, {"ip6tables", "-S", "KAVRI_EXIT_FWD"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(base::ReadFile(dropIn).value(),
            "# Managed by kavri-agent: persist IP forwarding while this host is an exit node.\n"
            "# Written on exit-NAT enable, removed on disable. Do not edit.\n"
            "net.ipv4.ip_forward=1\n");

  ASSERT_TRUE(m.Disable());
  for (const char* prog : {"iptables", "ip6tables"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{prog, "-S", "KAVRI_EXIT_FWD"},
                                                 {prog, "-t", "nat", "-S", "KAVRI_EXIT_NAT"},
                                                 {prog, "-t", "mangle", "-S", "KAVRI_EXIT_MANGLE"}}) {
      In(exit, args, &ok);
      EXPECT_FALSE(ok) << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(In(exit, {prog, "-S", "FORWARD"}).contains("KAVRI"));
  }
  EXPECT_FALSE(std::filesystem::exists(dropIn));
  EXPECT_EQ(settings(), before);
}

// A process killed while an exit node: the next one finds the host's
// originals in the record and puts them back before it starts, all but the
// one the operator changed meanwhile, which stays as the operator set it.
TEST_F(ForwardRootTest, TheRecordPutsBackWhatAKilledProcessChanged) {
  Namespaces nss;
  const std::string exit = nss.Add("k");
  for (std::string dev : {"utun", "eg1"}) {
    Must({"ip", "-n", exit, "link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
    Must({"ip", "-n", exit, "link", "set", dev, "up"});
  }
  Must({"ip", "-n", exit, "addr", "add", "198.18.7.1/24", "dev", "eg1"});
  Must({"ip", "-n", exit, "route", "add", "default", "dev", "eg1"});
  for (const char* setting : {"net.ipv4.ip_forward=0", "net.ipv6.conf.all.forwarding=0",
                              "net.ipv4.conf.utun.rp_filter=1", "net.ipv4.conf.eg1.rp_filter=0"}) {
    Must({"ip", "netns", "exec", exit, "sysctl", "-qw", setting});
  }
  auto settings = [&] { return In(exit, {"sysctl", "-a", "-r", "forwarding|rp_filter"}); };
  const std::string before = settings();
  std::string dir = "/tmp/fwdrec.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  const std::string record = dir + "/" + std::string(kSysctlRecordName);

  NsRunner runner(exit);
  {
    auto ledger = std::make_shared<SysctlLedger>(runner);
    ledger->UseRecord(record);
    exitLinuxManager m(runner, "", ledger);
    auto res = m.Enable(ExitSpec{"10.168.0.0/16", "fd5e:9a2c:4b71:1::/64", "utun"});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(base::ReadFile(record).value_or("(none)"),
              "net/ipv4/conf/eg1/rp_filter 0 2\n"
              "net/ipv4/conf/utun/rp_filter 1 2\n"
              "net/ipv4/ip_forward 0 1\n"
              "net/ipv6/conf/all/forwarding 0 1\n");
    ASSERT_NE(settings(), before);
    // Killed: no Disable.
  }
  Must({"ip", "netns", "exec", exit, "sysctl", "-qw", "net.ipv4.conf.eg1.rp_filter=1"});

  auto ledger = std::make_shared<SysctlLedger>(runner);
  ledger->UseRecord(record);
  std::string want = before;
  const std::string eg1 = "net.ipv4.conf.eg1.rp_filter = ";
  ASSERT_NE(want.find(eg1 + "0"), std::string::npos) << want;
  want.replace(want.find(eg1 + "0"), eg1.size() + 1, eg1 + "1");
  EXPECT_EQ(settings(), want);
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace kavri::forward
