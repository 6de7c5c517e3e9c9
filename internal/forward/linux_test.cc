// The forwarding managers' command lists against a recording runner.
#include "internal/forward/linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace kavri::forward {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const base::Error kFailed = base::Error::New("exit status 1");

// The host's kernel settings as the commands see them: `cat` reads a
// file's value, `sysctl -w` writes it (by either name form). Files not
// set read "1".
using ProcSys = std::shared_ptr<std::map<std::string, std::string>>;

ProcSys AttachProcSys(base::RecordingRunner& r, std::map<std::string, std::string> initial) {
  auto sys = std::make_shared<std::map<std::string, std::string>>(std::move(initial));
  r.OnCall({"cat"}, [sys](const base::RecordingRunner::Call& c) {
    auto it = sys->find(c.args.at(0));
    base::CommandResult out;
    out.output = (it == sys->end() ? "1" : it->second) + "\n";
    return out;
  });
  r.OnCall({"sysctl", "-w"}, [sys](const base::RecordingRunner::Call& c) {
    const std::string& setting = c.args.at(1);
    std::string name = setting.substr(0, setting.find('='));
    if (name.find('/') == std::string::npos) std::replace(name.begin(), name.end(), '.', '/');
    (*sys)["/proc/sys/" + name] = setting.substr(setting.find('=') + 1);
    return base::CommandResult{};
  });
  return sys;
}

// A host whose forwarding reads 0 (both families), rp_filter 1
// everywhere, and whose routes send 192.168.10.0/24 out of eth1 and
// 10.20.0.0/16 out of the "lan.100" VLAN interface.
ProcSys Host(base::RecordingRunner& r) {
  auto sys =
      AttachProcSys(r, {{"/proc/sys/net/ipv4/ip_forward", "0"}, {"/proc/sys/net/ipv6/conf/all/forwarding", "0"}});
  r.On({"ip", "route", "get", "192.168.10.1"}, "192.168.10.1 dev eth1 src 192.168.10.2 uid 0\n    cache\n");
  r.On({"ip", "route", "get", "10.20.0.1"}, "10.20.0.1 via 10.1.1.1 dev lan.100 src 10.1.1.2\n");
  r.On({"ip", "route", "get", "10.168.9.9"}, "10.168.9.9 dev utun src 10.168.0.2\n");
  r.On({"ip", "route", "show", "default"}, "default via 198.18.0.1 dev eth0 proto static\n");
  return sys;
}

Spec TwoDests() { return Spec{"10.168.0.0/16", "utun", {{"192.168.10.77/24", ""}, {"10.20.0.0/16", ""}}}; }

bool Names(const Lines& lines, std::string_view word) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(word) != l.npos; });
}

TEST(ForwardTest, EnableRunsTheTablesInOrderAndDisablePutsBack) {
  base::RecordingRunner r;
  Host(r);
  linuxManager m(r);
  auto res = m.Enable(TwoDests());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Active, (Lines{"192.168.10.77/24", "10.20.0.0/16"}));
  EXPECT_TRUE(res->Skipped.empty());
  EXPECT_EQ(r.Lines(), (Lines{
                           "cat /proc/sys/net/ipv4/ip_forward",
                           "sysctl -w net.ipv4.ip_forward=1",
                           "iptables -N KAVRI_FWD",
                           "iptables -t nat -N KAVRI_NAT",
                           "iptables -D FORWARD -j KAVRI_FWD",
                           "iptables -I FORWARD 1 -j KAVRI_FWD",
                           "iptables -t nat -D POSTROUTING -j KAVRI_NAT",
                           "iptables -t nat -I POSTROUTING 1 -j KAVRI_NAT",
                           "ip route get 192.168.10.1",
                           "ip route get 10.20.0.1",
                           "iptables -F KAVRI_FWD",
                           "iptables -t nat -F KAVRI_NAT",
                           "cat /proc/sys/net/ipv4/conf/utun/rp_filter",
                           "sysctl -w net.ipv4.conf.utun.rp_filter=2",
                           "iptables -A KAVRI_FWD -o utun -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
                           "cat /proc/sys/net/ipv4/conf/eth1/rp_filter",
                           "sysctl -w net.ipv4.conf.eth1.rp_filter=2",
                           "iptables -A KAVRI_FWD -i utun -s 10.168.0.0/16 -d 192.168.10.77/24 -j ACCEPT",
                           "iptables -t nat -A KAVRI_NAT -s 10.168.0.0/16 -d 192.168.10.77/24 -j MASQUERADE",
                           "cat /proc/sys/net/ipv4/conf/lan.100/rp_filter",
                           "sysctl -w net/ipv4/conf/lan.100/rp_filter=2",
                           "iptables -A KAVRI_FWD -i utun -s 10.168.0.0/16 -d 10.20.0.0/16 -j ACCEPT",
                           "iptables -t nat -A KAVRI_NAT -s 10.168.0.0/16 -d 10.20.0.0/16 -j MASQUERADE",
                       }));

  // The same input in another order: no flush, no rule, no new lookup, and
  // the first call's result.
  r.ClearCalls();
  Spec again = TwoDests();
  std::reverse(again.Dests.begin(), again.Dests.end());
  auto second = m.Enable(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Active, res->Active);
  EXPECT_EQ(r.Lines().size(), 7u) << ::testing::PrintToString(r.Lines());
  EXPECT_FALSE(Names(r.Lines(), "-F")) << ::testing::PrintToString(r.Lines());

  // Each setting goes back once the read shows it still holds our value.
  r.ClearCalls();
  ASSERT_TRUE(m.Disable());
  EXPECT_EQ(r.Lines(), (Lines{
                           "iptables -D FORWARD -j KAVRI_FWD",
                           "iptables -t nat -D POSTROUTING -j KAVRI_NAT",
                           "iptables -F KAVRI_FWD",
                           "iptables -X KAVRI_FWD",
                           "iptables -t nat -F KAVRI_NAT",
                           "iptables -t nat -X KAVRI_NAT",
                           "cat /proc/sys/net/ipv4/conf/eth1/rp_filter",
                           "sysctl -w net.ipv4.conf.eth1.rp_filter=1",
                           "cat /proc/sys/net/ipv4/conf/lan.100/rp_filter",
                           "sysctl -w net/ipv4/conf/lan.100/rp_filter=1",
                           "cat /proc/sys/net/ipv4/conf/utun/rp_filter",
                           "sysctl -w net.ipv4.conf.utun.rp_filter=1",
                           "cat /proc/sys/net/ipv4/ip_forward",
                           "sysctl -w net.ipv4.ip_forward=0",
                       }));

  // Nothing left to put back; the next Enable rebuilds.
  r.ClearCalls();
  ASSERT_TRUE(m.Disable());
  EXPECT_EQ(r.Lines().size(), 6u);
  ASSERT_TRUE(m.Enable(TwoDests()));
  EXPECT_TRUE(Names(r.Lines(), "iptables -F KAVRI_FWD"));
}

TEST(ForwardTest, DestinationsWithoutAUsableEgressAreSkipped) {
  base::RecordingRunner r;
  Host(r);
  r.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, "1\n");  // already on: never touched
  r.On({"cat"}, "2\n");                                   // already loose: never touched
  r.On({"ip", "route", "get", "172.16.0.1"}, "", kFailed);
  linuxManager m(r);
  Spec s{"10.168.0.0/16",
         "utun",
         {{"10.168.9.9/32", ""},    // routed into the tunnel
          {"172.16.0.0/12", ""},    // lookup fails
          {"bogus", ""},            // no prefix: no lookup at all
          {"2001:db8:5::/64", ""},  // IPv6: no command names it
          {"192.168.10.0/24", ""}}};
  auto res = m.Enable(s);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Active, (Lines{"192.168.10.0/24"}));
  EXPECT_EQ(res->Skipped, (Lines{"10.168.9.9/32", "172.16.0.0/12", "bogus", "2001:db8:5::/64"}));
  EXPECT_FALSE(Names(r.Lines(), "2001:db8")) << ::testing::PrintToString(r.Lines());
  EXPECT_FALSE(Names(r.Lines(), "bogus"));
  EXPECT_FALSE(Names(r.Lines(), "sysctl")) << ::testing::PrintToString(r.Lines());

  // A failed lookup is remembered for 30 s, then asked again.
  base::SteadyTime now = base::RealClock().Now();
  m.cache().nowFn = [&] { return now; };
  m.cache().ent.clear();
  r.ClearCalls();
  ASSERT_TRUE(m.Enable(s));
  r.On({"ip", "route", "get", "172.16.0.1"}, "172.16.0.1 dev eth2\n");
  now += 29s;
  r.ClearCalls();
  auto cached = m.Enable(s);
  Lines seen = r.Lines();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ip route get 172.16.0.1"), 0);
  EXPECT_EQ(cached->Skipped.size(), 4u);
  now += 1s;
  auto fresh = m.Enable(s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Active, (Lines{"172.16.0.0/12", "192.168.10.0/24"}));

  // Everything skipped: the chains hold only the conntrack rule.
  linuxManager none(r);
  r.ClearCalls();
  auto empty = none.Enable(Spec{"10.168.0.0/16", "utun", {{"10.168.9.9/32", ""}}});
  ASSERT_TRUE(empty);
  Lines appends;
  for (const auto& l : r.Lines()) {
    if (l.find(" -A ") != l.npos) appends.push_back(l);
  }
  EXPECT_EQ(appends, (Lines{"iptables -A KAVRI_FWD -o utun -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"}));
}

TEST(ForwardTest, FailuresStopWithTheWrapperErrorAndKeepNoDigest) {
  struct Case {
    std::string name;
    std::vector<std::string> failing;  // the prefix that fails
    std::string want;
    bool lists = false;  // the error carries the lists
  };
  const std::vector<Case> cases = {
      {"forwarding", {"sysctl", "-w", "net.ipv4.ip_forward=1"}, "enable ip_forward: exit status 1 (no chain)"},
      {"jump", {"iptables", "-I", "FORWARD"}, "iptables -I FORWARD 1 -j KAVRI_FWD: exit status 1 (no chain)"},
      {"flush", {"iptables", "-t", "nat", "-F"}, "iptables -t nat -F KAVRI_NAT: exit status 1 (no chain)"},
      {"rule",
       {"iptables", "-t", "nat", "-A"},
       "iptables -t nat -A KAVRI_NAT -s 10.168.0.0/16 -d 192.168.10.77/24 -j MASQUERADE: exit status 1 (no chain)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::RecordingRunner r;
    Host(r);
    r.On(c.failing, "  no chain\n", kFailed);
    linuxManager m(r);
    auto res = m.Enable(TwoDests());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.want);
    const Result* lists = base::As<Result>(res.error());
    ASSERT_EQ(lists != nullptr, c.lists);
    if (lists) {
      EXPECT_EQ(lists->Active, (Lines{"192.168.10.77/24", "10.20.0.0/16"}));
    }
    // No digest was kept: the same input rebuilds once the fault is gone.
    r.On(c.failing, "");
    r.ClearCalls();
    ASSERT_TRUE(m.Enable(TwoDests()));
    EXPECT_TRUE(Names(r.Lines(), "iptables -F KAVRI_FWD"));
  }
}

TEST(ForwardTest, BadSpecsChangeNothing) {
  const std::vector<Spec> bad = {
      {"", "utun", {{"192.168.1.0/24", ""}}},
      {"fd5e::/64", "utun", {{"192.168.1.0/24", ""}}},
      {"10.168.0.0/16 -j ACCEPT", "utun", {}},
      {"10.168.0.0/16", "", {}},
      {"10.168.0.0/16", "a/b", {}},
      {"10.168.0.0/16", "utun0123456789ab", {}},
  };
  for (const auto& s : bad) {
    base::RecordingRunner r;
    linuxManager m(r);
    auto res = m.Enable(s);
    ASSERT_FALSE(res) << s.OverlayCIDR << " " << s.TunIface;
    EXPECT_TRUE(res.error().text().starts_with("forward: ")) << res.error().text();
    EXPECT_TRUE(r.Lines().empty());
  }
  base::RecordingRunner r;
  exitLinuxManager e(r, "");
  EXPECT_FALSE(e.Enable(ExitSpec{"10.168.0.0/16", "10.169.0.0/16", "utun"}));
  EXPECT_FALSE(e.Enable(ExitSpec{"fd5e::/64", "", "utun"}));
  EXPECT_FALSE(e.Enable(ExitSpec{"10.168.0.0/16", "", "u tun"}));
  EXPECT_TRUE(r.Lines().empty());
}

TEST(ForwardTest, Helpers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> probes = {
      {"10.0.0.5/32", "10.0.0.5"},    {"10.0.0.4/31", "10.0.0.4"},       {"192.168.10.77/24", "192.168.10.1"},
      {"10.255.255.0/8", "10.0.0.1"}, {"2001:db8::7/64", "2001:db8::7"}, {"2001:db8::/16", "2001::1"},
      {"bogus", std::nullopt},        {"10.0.0.1", std::nullopt},
  };
  for (const auto& [cidr, want] : probes) EXPECT_EQ(probeHost(cidr), want) << cidr;

  EXPECT_EQ(ExcludeOverlapping("10.168.0.0/16", {"10.168.5.0/24", "192.168.1.0/24", "bogus", "10.0.0.0/8", "fd00::/8"}),
            (Lines{"192.168.1.0/24", "fd00::/8"}));
  EXPECT_EQ(ExcludeOverlapping("nope", {"10.168.5.0/24", "bogus"}), (Lines{"10.168.5.0/24", "bogus"}));

  EXPECT_EQ(rpFilterSetting("eth0", "2"), "net.ipv4.conf.eth0.rp_filter=2");
  EXPECT_EQ(rpFilterSetting("eth0.100", "1"), "net/ipv4/conf/eth0.100/rp_filter=1");

  // The digest: order-free over the pairs, sensitive to every field.
  uint64_t d = forwardDigest("10.168.0.0/16", "utun", {{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(d, forwardDigest("10.168.0.0/16", "utun", {{"b", "y"}, {"a", "x"}}));
  EXPECT_NE(d, forwardDigest("10.168.0.0/16", "utun", {{"a", "y"}, {"b", "x"}}));
  EXPECT_NE(d, forwardDigest("10.168.0.0/16", "utun1", {{"a", "x"}, {"b", "y"}}));
  // FNV-1a of "a\0b\0c\0d\0", worked out by hand from the standard constants.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : std::string("a\0b\0c\0d\0", 8)) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
  EXPECT_EQ(exitDigest("a", "b", "c", "d"), h);
}

struct TempDir {
  TempDir() {
    std::string t = "/tmp/fwdtest.XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(ExitForwardTest, EnableRebuildsOnlyOnChangeAndDisableRemovesTheDropIn) {
  base::RecordingRunner r;
  Host(r);
  TempDir dir;
  const std::string dropIn = dir.path + "/99-kavri-exit-forward.conf";
  exitLinuxManager m(r, dropIn);
  ExitSpec s{"10.168.0.0/16", "fd5e:9a2c:4b71:1::/64", "utun"};
  auto res = m.Enable(s);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Egress, "eth0");
  EXPECT_TRUE(res->IPv6);
  Lines want = {
      "ip route show default",
      "cat /proc/sys/net/ipv4/ip_forward",
      "sysctl -w net.ipv4.ip_forward=1",
      "cat /proc/sys/net/ipv4/conf/utun/rp_filter",
      "sysctl -w net.ipv4.conf.utun.rp_filter=2",
      "cat /proc/sys/net/ipv4/conf/eth0/rp_filter",
      "sysctl -w net.ipv4.conf.eth0.rp_filter=2",
      "cat /proc/sys/net/ipv6/conf/all/forwarding",
      "sysctl -w net.ipv6.conf.all.forwarding=1",
  };
  for (std::string p : {"iptables", "ip6tables"}) {
    want.push_back(p + " -N KAVRI_EXIT_FWD");
    want.push_back(p + " -t nat -N KAVRI_EXIT_NAT");
    want.push_back(p + " -t mangle -N KAVRI_EXIT_MANGLE");
  }
  for (std::string p : {"iptables", "ip6tables"}) {
    want.push_back(p + " -D FORWARD -j KAVRI_EXIT_FWD");
    want.push_back(p + " -I FORWARD 1 -j KAVRI_EXIT_FWD");
    want.push_back(p + " -t nat -D POSTROUTING -j KAVRI_EXIT_NAT");
    want.push_back(p + " -t nat -I POSTROUTING 1 -j KAVRI_EXIT_NAT");
    want.push_back(p + " -t mangle -D FORWARD -j KAVRI_EXIT_MANGLE");
    want.push_back(p + " -t mangle -I FORWARD 1 -j KAVRI_EXIT_MANGLE");
  }
  const size_t beforeDigest = want.size();
  for (std::string p : {"iptables", "ip6tables"}) {
    want.push_back(p + " -F KAVRI_EXIT_FWD");
    want.push_back(p + " -t nat -F KAVRI_EXIT_NAT");
    want.push_back(p + " -t mangle -F KAVRI_EXIT_MANGLE");
  }
  for (auto [p, ov, ll] : {std::tuple{"iptables", "10.168.0.0/16", "169.254.0.0/16"},
                           std::tuple{"ip6tables", "fd5e:9a2c:4b71:1::/64", "fe80::/10"}}) {
    std::string prog = p;
    want.push_back(prog + " -A KAVRI_EXIT_FWD -i utun -d " + ll + " -j DROP");
    want.push_back(prog + " -A KAVRI_EXIT_FWD -i utun -s " + ov + " -j ACCEPT");
    want.push_back(prog + " -A KAVRI_EXIT_FWD -o utun -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT");
    want.push_back(prog + " -t nat -A KAVRI_EXIT_NAT -s " + ov + " -o eth0 -j MASQUERADE");
    want.push_back(prog +
                   " -t mangle -A KAVRI_EXIT_MANGLE -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
  }
  EXPECT_EQ(r.Lines(), want);
  EXPECT_EQ(base::ReadFile(dropIn).value(),
            "# Managed by kavri-agent: persist IP forwarding while this host is an exit node.\n"
            "# Written on exit-NAT enable, removed on disable. Do not edit.\n"
            "net.ipv4.ip_forward=1\n"
            "net.ipv6.conf.all.forwarding=1\n");
  EXPECT_EQ(std::filesystem::status(dropIn).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));

  // Unchanged: everything before the digest again (forwarding written
  // without a read, now that its old value is known; rp_filter read, and
  // left at 2), nothing after; the IPv6 flag of the last rebuild stays
  // even when its sysctl fails now.
  r.On({"sysctl", "-w", "net.ipv6.conf.all.forwarding=1"}, "", kFailed);
  r.ClearCalls();
  auto same = m.Enable(s);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->IPv6);
  Lines repairs = {
      "ip route show default",
      "sysctl -w net.ipv4.ip_forward=1",
      "cat /proc/sys/net/ipv4/conf/utun/rp_filter",
      "cat /proc/sys/net/ipv4/conf/eth0/rp_filter",
      "sysctl -w net.ipv6.conf.all.forwarding=1",
  };
  Lines unchanged = r.Lines();
  ASSERT_EQ(unchanged.size(), beforeDigest - 4 - 9) << ::testing::PrintToString(unchanged);  // no ip6tables rows
  EXPECT_EQ(Lines(unchanged.begin(), unchanged.begin() + 5), repairs);

  // IPv4 only: no IPv6 sysctl, the IPv6 setup removed, a three-line
  // drop-in, and a TCPMSS failure only logged.
  r.On({"iptables", "-t", "mangle", "-A"}, "", kFailed);
  r.ClearCalls();
  auto v4 = m.Enable(ExitSpec{"10.168.0.0/16", "", "utun"});
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_FALSE(v4->IPv6);
  EXPECT_FALSE(Names(r.Lines(), "net.ipv6"));
  Lines v4Lines = r.Lines();
  EXPECT_EQ(
      std::count_if(v4Lines.begin(), v4Lines.end(), [](const std::string& l) { return l.starts_with("ip6tables"); }),
      9);
  std::string text = base::ReadFile(dropIn).value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  // Disable: nine commands per family, every setting back as it was, the
  // drop-in gone; a second Disable finds nothing and still succeeds.
  r.ClearCalls();
  ASSERT_TRUE(m.Disable());
  Lines off = r.Lines();
  ASSERT_EQ(off.size(), 26u) << ::testing::PrintToString(off);
  EXPECT_EQ(Lines(off.begin() + 18, off.end()), (Lines{
                                                    "cat /proc/sys/net/ipv4/conf/eth0/rp_filter",
                                                    "sysctl -w net.ipv4.conf.eth0.rp_filter=1",
                                                    "cat /proc/sys/net/ipv4/conf/utun/rp_filter",
                                                    "sysctl -w net.ipv4.conf.utun.rp_filter=1",
                                                    "cat /proc/sys/net/ipv4/ip_forward",
                                                    "sysctl -w net.ipv4.ip_forward=0",
                                                    "cat /proc/sys/net/ipv6/conf/all/forwarding",
                                                    "sysctl -w net.ipv6.conf.all.forwarding=0",
                                                }));
  EXPECT_FALSE(std::filesystem::exists(dropIn));
  r.ClearCalls();
  ASSERT_TRUE(m.Disable());
  EXPECT_EQ(r.Lines().size(), 18u);
}

// Both managers need IPv4 forwarding: the one turned off first leaves it
// on for the other, and the last one puts back what the host had. A
// setting someone else changed meanwhile is theirs and stays.
TEST(SysctlLedgerTest, SettingsGoBackWhenNoManagerNeedsThemAnyLonger) {
  const std::string fwd = "/proc/sys/net/ipv4/ip_forward", v6 = "/proc/sys/net/ipv6/conf/all/forwarding",
                    eth0 = "/proc/sys/net/ipv4/conf/eth0/rp_filter", lo = "/proc/sys/net/ipv4/conf/lo/rp_filter",
                    tun = "/proc/sys/net/ipv4/conf/utun/rp_filter";
  const std::map<std::string, std::string> before = {{fwd, "0"}, {v6, "0"}, {eth0, "0"}, {lo, "0"}, {tun, "0"}};
  struct Case {
    std::string name;
    bool exitFirst;  // which manager is turned off first
  };
  for (const auto& c : {Case{"subnet router off first", false}, Case{"exit off first", true}}) {
    SCOPED_TRACE(c.name);
    base::RecordingRunner r;
    ProcSys sys = AttachProcSys(r, before);
    r.On({"ip", "route", "get", "192.168.10.1"}, "local 192.168.10.1 dev lo table local src 192.168.10.1\n");
    r.On({"ip", "route", "show", "default"}, "default via 198.18.0.1 dev eth0\n");
    auto ledger = std::make_shared<SysctlLedger>(r);
    linuxManager subnet(r, ledger);
    exitLinuxManager exit(r, "", ledger);
    ASSERT_TRUE(subnet.Enable(Spec{"10.168.0.0/16", "utun", {{"192.168.10.0/24", ""}}}));
    ASSERT_TRUE(exit.Enable(ExitSpec{"10.168.0.0/16", "fd5e:9a2c:4b71:1::/64", "utun"}));
    EXPECT_EQ((*sys)[fwd], "1");
    EXPECT_EQ((*sys)[v6], "1");
    EXPECT_EQ((*sys)[eth0], "2");
    EXPECT_EQ((*sys)[lo], "2");
    EXPECT_EQ((*sys)[tun], "2");

    ASSERT_TRUE(c.exitFirst ? exit.Disable() : subnet.Disable());
    EXPECT_EQ((*sys)[fwd], "1");
    EXPECT_EQ((*sys)[tun], "2");
    EXPECT_EQ((*sys)[c.exitFirst ? lo : eth0], "2");
    EXPECT_EQ((*sys)[c.exitFirst ? eth0 : lo], "0");
    EXPECT_EQ((*sys)[v6], c.exitFirst ? "0" : "1");
    ASSERT_TRUE(c.exitFirst ? subnet.Disable() : exit.Disable());
    EXPECT_EQ(*sys, before);
  }

  // Someone else switches forwarding off and on again while it is ours:
  // their value stays; a setting we never changed is never written.
  base::RecordingRunner r;
  ProcSys sys = AttachProcSys(r, {{fwd, "0"}, {v6, "1"}, {eth0, "2"}, {tun, "1"}});
  r.On({"ip", "route", "show", "default"}, "default via 198.18.0.1 dev eth0\n");
  exitLinuxManager exit(r, "");
  ASSERT_TRUE(exit.Enable(ExitSpec{"10.168.0.0/16", "fd5e:9a2c:4b71:1::/64", "utun"}));
  (*sys)[tun] = "0";
  r.ClearCalls();
  ASSERT_TRUE(exit.Disable());
  EXPECT_EQ((*sys)[fwd], "0");
  EXPECT_EQ((*sys)[v6], "1");
  EXPECT_EQ((*sys)[eth0], "2");
  EXPECT_EQ((*sys)[tun], "0");
  Lines writes;
  for (const auto& l : r.Lines()) {
    if (l.starts_with("sysctl")) writes.push_back(l);
  }
  EXPECT_EQ(writes, Lines{"sysctl -w net.ipv4.ip_forward=0"});
}

std::string ReadOr(const std::string& path, const std::string& missing) {
  auto t = base::ReadFile(path);
  return t ? *t : missing;
}

// The record keeps each original from before the write that replaces it
// until it is put back, so that a killed process's changes can be undone:
// by the next process's UseRecord, which leaves alone what someone changed
// since, or by a clean Disable, which empties the record.
TEST(SysctlLedgerTest, TheRecordOutlivesAKilledProcess) {
  const std::string fwd = "/proc/sys/net/ipv4/ip_forward", v6 = "/proc/sys/net/ipv6/conf/all/forwarding",
                    eth0 = "/proc/sys/net/ipv4/conf/eth0/rp_filter", tun = "/proc/sys/net/ipv4/conf/utun/rp_filter",
                    vlan = "/proc/sys/net/ipv4/conf/lan.100/rp_filter";
  const std::map<std::string, std::string> before = {{fwd, "0"}, {v6, "0"}, {eth0, "0"}, {tun, "1"}, {vlan, "1"}};
  const std::string all =
      "net/ipv4/conf/eth0/rp_filter 0 2\n"
      "net/ipv4/conf/lan.100/rp_filter 1 2\n"
      "net/ipv4/conf/utun/rp_filter 1 2\n"
      "net/ipv4/ip_forward 0 1\n"
      "net/ipv6/conf/all/forwarding 0 1\n";
  TempDir dir;
  const std::string record = dir.path + "/" + std::string(kSysctlRecordName);

  // A process enables both roles. Every write finds its original already
  // on disk.
  base::RecordingRunner r;
  ProcSys sys = AttachProcSys(r, before);
  r.On({"ip", "route", "get", "10.20.0.1"}, "10.20.0.1 dev lan.100\n");
  r.On({"ip", "route", "show", "default"}, "default via 198.18.0.1 dev eth0\n");
  Lines missing;
  r.OnCall({"sysctl", "-w"}, [sys, record, &missing](const base::RecordingRunner::Call& c) {
    const std::string& setting = c.args.at(1);
    const std::string name = SysctlSlashName(setting.substr(0, setting.find('=')));
    const std::string path = "/proc/sys/" + name;
    if (sys->at(path) != setting.substr(setting.find('=') + 1) &&
        ReadOr(record, "").find(name + " " + sys->at(path) + " ") == std::string::npos) {
      missing.push_back(setting);
    }
    (*sys)[path] = setting.substr(setting.find('=') + 1);
    return base::CommandResult{};
  });
  {
    auto ledger = std::make_shared<SysctlLedger>(r);
    ledger->UseRecord(record);
    linuxManager subnet(r, ledger);
    exitLinuxManager exit(r, "", ledger);
    ASSERT_TRUE(subnet.Enable(Spec{"10.168.0.0/16", "utun", {{"10.20.0.0/16", ""}}}));
    ASSERT_TRUE(exit.Enable(ExitSpec{"10.168.0.0/16", "fd5e:9a2c:4b71:1::/64", "utun"}));
    EXPECT_EQ(missing, Lines{});
    EXPECT_EQ(ReadOr(record, "(none)"), all);
    EXPECT_EQ(std::filesystem::status(record).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Killed here: nothing is released.
  }

  // Meanwhile the operator sets eth0's filter; the next process puts back
  // everything else, leaves eth0 as the operator set it, and empties the
  // record.
  (*sys)[eth0] = "1";
  r.ClearCalls();
  {
    auto ledger = std::make_shared<SysctlLedger>(r);
    ledger->UseRecord(record);
    auto want = before;
    want[eth0] = "1";
    EXPECT_EQ(*sys, want);
    EXPECT_FALSE(std::filesystem::exists(record));
    Lines writes;
    for (const auto& l : r.Lines()) {
      if (l.starts_with("sysctl")) writes.push_back(l);
    }
    EXPECT_EQ(writes.size(), 4u) << ::testing::PrintToString(writes);
    EXPECT_FALSE(Names(writes, "eth0"));

    // This process's own roles: recorded afresh, and a clean Disable
    // empties the record again.
    linuxManager subnet(r, ledger);
    exitLinuxManager exit(r, "", ledger);
    ASSERT_TRUE(exit.Enable(ExitSpec{"10.168.0.0/16", "", "utun"}));
    ASSERT_TRUE(subnet.Enable(Spec{"10.168.0.0/16", "utun", {}}));
    EXPECT_EQ(ReadOr(record, "(none)"),
              "net/ipv4/conf/eth0/rp_filter 1 2\n"
              "net/ipv4/conf/utun/rp_filter 1 2\n"
              "net/ipv4/ip_forward 0 1\n");
    ASSERT_TRUE(exit.Disable());
    EXPECT_EQ(ReadOr(record, "(none)"),
              "net/ipv4/conf/utun/rp_filter 1 2\n"
              "net/ipv4/ip_forward 0 1\n");
    ASSERT_TRUE(subnet.Disable());
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(*sys, want);
  }
}

// A put-back that fails keeps its line, at start-up and at Release, so the
// next try (or the uninstaller) still knows the original; a write that
// fails leaves nothing to put back.
TEST(SysctlLedgerTest, FailedWritesAndPutBacks) {
  const std::string fwd = "/proc/sys/net/ipv4/ip_forward";
  TempDir dir;
  const std::string record = dir.path + "/" + std::string(kSysctlRecordName);
  base::RecordingRunner r;
  ProcSys sys = AttachProcSys(r, {{fwd, "1"}});
  const std::string line = "net/ipv4/ip_forward 0 1\n";
  ASSERT_TRUE(base::WriteFileAtomic(record, line, 0600));
  for (const char* off : {"net/ipv4/ip_forward=0", "net.ipv4.ip_forward=0"})
    r.On({"sysctl", "-w", off}, "permission denied", kFailed);
  auto ledger = std::make_shared<SysctlLedger>(r);
  ledger->UseRecord(record);
  EXPECT_EQ(ReadOr(record, "(none)"), line);

  // The exit holds forwarding again (its original stays the recorded 0);
  // its release fails to put it back and keeps the line; one that works
  // drops it.
  r.On({"ip", "route", "show", "default"}, "default via 198.18.0.1 dev eth0\n");
  exitLinuxManager exit(r, "", ledger);
  ASSERT_TRUE(exit.Enable(ExitSpec{"10.168.0.0/16", "", "utun"}));
  ASSERT_TRUE(exit.Disable());
  EXPECT_EQ(ReadOr(record, "(none)"), line);
  r.OnCall({"sysctl", "-w", "net.ipv4.ip_forward=0"}, [sys, fwd](const base::RecordingRunner::Call&) {
    (*sys)[fwd] = "0";
    return base::CommandResult{};
  });
  ASSERT_TRUE(exit.Enable(ExitSpec{"10.168.0.0/16", "", "utun"}));
  ASSERT_TRUE(exit.Disable());
  EXPECT_EQ((*sys)[fwd], "0");
  EXPECT_FALSE(std::filesystem::exists(record));

  // A write that fails: its line goes again.
  r.On({"sysctl", "-w", "net.ipv4.ip_forward=1"}, "read-only file system", kFailed);
  EXPECT_FALSE(exit.Enable(ExitSpec{"10.168.0.0/16", "", "utun"}));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// Under load a `cat` of a setting can fail or lose its output, and a
// `sysctl -w` killed at its deadline can still have landed. Whenever the
// process is killed, forwarding is either back off or its original is on
// record, so the next process puts it back.
TEST(SysctlLedgerTest, AKilledProcessLeavesNoChangeOffTheRecord) {
  const std::string fwd = "/proc/sys/net/ipv4/ip_forward";
  enum class Fault { unreadable, outputLost, writeLandsButFails };
  struct Case {
    std::string name;
    Fault fault;
    bool atPutBack;  // else at the first change
  };
  const Case cases[] = {
      {"unreadable at the first change", Fault::unreadable, false},
      {"output lost at the first change", Fault::outputLost, false},
      {"a failed write that landed", Fault::writeLandsButFails, false},
      {"unreadable at the put-back", Fault::unreadable, true},
      {"output lost at the put-back", Fault::outputLost, true},
  };
  const ExitSpec spec{"10.168.0.0/16", "", "utun"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string record = dir.path + "/" + std::string(kSysctlRecordName);
    base::RecordingRunner r;
    // Filters already loose: forwarding is the only setting changed.
    ProcSys sys = AttachProcSys(
        r,
        {{fwd, "0"}, {"/proc/sys/net/ipv4/conf/eth0/rp_filter", "2"}, {"/proc/sys/net/ipv4/conf/utun/rp_filter", "2"}});
    r.On({"ip", "route", "show", "default"}, "default via 198.18.0.1 dev eth0\n");
    bool faulty = false;
    r.OnCall({"cat", fwd}, [&, sys](const base::RecordingRunner::Call&) {
      base::CommandResult out;
      if (faulty && c.fault == Fault::unreadable) {
        out.err = base::Error::New("signal: killed");
      } else if (!faulty || c.fault != Fault::outputLost) {
        out.output = sys->at(fwd) + "\n";
      }
      return out;
    });
    r.OnCall({"sysctl", "-w", "net.ipv4.ip_forward=1"}, [&, sys](const base::RecordingRunner::Call&) {
      (*sys)[fwd] = "1";
      base::CommandResult out;
      if (faulty && c.fault == Fault::writeLandsButFails) out.err = base::Error::New("signal: killed");
      return out;
    });
    auto offOrRecorded = [&] {
      return sys->at(fwd) == "0" || ReadOr(record, "").find("net/ipv4/ip_forward 0 1\n") != std::string::npos;
    };

    auto ledger = std::make_shared<SysctlLedger>(r);
    ledger->UseRecord(record);
    exitLinuxManager exit(r, "", ledger);
    faulty = !c.atPutBack;
    // A first change that cannot be recorded fails, for the caller to
    // try again.
    EXPECT_EQ(static_cast<bool>(exit.Enable(spec)), c.atPutBack);
    EXPECT_TRUE(offOrRecorded()) << ReadOr(record, "(none)");
    faulty = false;
    ASSERT_TRUE(exit.Enable(spec));
    EXPECT_EQ(sys->at(fwd), "1");
    EXPECT_TRUE(offOrRecorded()) << ReadOr(record, "(none)");
    faulty = c.atPutBack;
    ASSERT_TRUE(exit.Disable());
    EXPECT_TRUE(offOrRecorded()) << ReadOr(record, "(none)");

    // Killed here; the next process finds the host as it was.
    faulty = false;
    SysctlLedger next(r);
    next.UseRecord(record);
    EXPECT_EQ(sys->at(fwd), "0");
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

// The agent's user owns the record, and the root uninstaller reads it
// too: a line is taken only when it names exactly a setting the managers
// change, in the one form they write, with the change they make. The cases
// are the ones the uninstaller's rule is tested with.
TEST(SysctlLedgerTest, TheRecordTakesOnlyTheChangesTheManagersMake) {
  struct Case {
    std::string line;
    bool taken;
  };
  auto table = base::ReadFile(KAVRI_SOURCE_DIR "/internal/forward/testdata/sysctl_record_lines.txt");
  ASSERT_TRUE(table) << table.error().text();
  std::vector<Case> cases;
  std::istringstream rows(*table);
  for (std::string line; std::getline(rows, line);) {
    const std::string_view row = line;
    if (row.empty() || row.starts_with('#')) continue;
    const size_t tab = row.find('\t');
    ASSERT_NE(tab, std::string_view::npos) << row;
    ASSERT_TRUE(row.substr(0, tab) == "taken" || row.substr(0, tab) == "refused") << row;
    cases.push_back({std::string(row.substr(tab + 1)), row.substr(0, tab) == "taken"});
  }
  ASSERT_GE(cases.size(), 40u);
  std::string text;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    text += c.line + "\n";
    auto words = base::Fields(c.line);
    if (c.taken) want.push_back(fmt::format("{} {} {}", words[0], words[1], words[2]));
    EXPECT_EQ(words.size() == 3 && RecordableSetting(words[0], words[1], words[2]), c.taken) << c.line;
  }
  std::vector<std::string> got;
  for (const auto& r : SysctlLedger::ParseRecord(text))
    got.push_back(fmt::format("{} {} {}", r.name, r.original, r.wrote));
  EXPECT_EQ(got, want);
  // The last line needs no line feed.
  EXPECT_EQ(SysctlLedger::ParseRecord("net/ipv4/ip_forward 0 1").size(), 1u);

  EXPECT_EQ(SysctlSlashName("net.ipv4.conf.wan+1.rp_filter"), "net/ipv4/conf/wan+1/rp_filter");
  EXPECT_EQ(SysctlSlashName("net/ipv4/conf/lan.100/rp_filter"), "net/ipv4/conf/lan.100/rp_filter");
}

TEST(ExitForwardTest, FailuresAndForwardingState) {
  base::RecordingRunner r;
  r.On({"ip", "route", "show", "default"}, "");
  exitLinuxManager m(r, "");
  auto res = m.Enable(ExitSpec{"10.168.0.0/16", "", "utun"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "exit NAT: cannot resolve default-route egress interface");
  EXPECT_EQ(r.Lines(), (Lines{"ip route show default"}));

  Host(r);
  r.On({"ip6tables", "-t", "nat", "-I"}, "ip6tables: No chain/target/match by that name.\n", kFailed);
  res = m.Enable(ExitSpec{"10.168.0.0/16", "fd5e::/64", "utun"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "ip6tables -t nat -I POSTROUTING 1 -j KAVRI_EXIT_NAT: exit status 1 (ip6tables: No chain/target/match by "
            "that name.)");

  r.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, "1\n");
  EXPECT_TRUE(m.ForwardingEnabled().enabled);
  EXPECT_TRUE(m.ForwardingEnabled().known);
  r.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, "", kFailed);
  EXPECT_FALSE(m.ForwardingEnabled().known);
}

}  // namespace
}  // namespace kavri::forward
