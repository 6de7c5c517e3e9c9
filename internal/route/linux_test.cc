/*
 * Drives linuxRouteManager against a recording runner and compares the ip command lines it issues,
 * word for word and in order, with the expected ones. A test first registers canned answers keyed
 * by the leading words of a command, then calls the manager, then reads back both the result and
 * the recorded lines. The mutation tests cover single add and delete calls, the readback tests
 * cover parsing of ip listings, and the exit tests cover the stateful Install and Uninstall pair.
 * Answers must be registered before the call that needs them, and one registered again for the
 * same words replaces the earlier one.
 */
#include "internal/route/linux.h"

#include <gtest/gtest.h>

#include "internal/base/logger.h"
#include "internal/base/text.h"

namespace kavri::route {
namespace {

using Lines = std::vector<std::string>;

// Shared by the failing answers so that a test can ask with base::Is whether a returned error
// still wraps this very cause, besides comparing its text.
const base::Error kExit2 = base::Error::New("exit status 2");

struct Fixture {
  // Declared before the manager because members are constructed in declaration order and the
  // manager's constructor takes this runner.
  base::RecordingRunner run;
  linuxRouteManager m{run};

  Fixture() {
    run.On({"ip", "route", "show", "default"}, "default via 192.168.1.1 dev eth0 proto dhcp metric 100 \n");
    // Success with empty output is how ip reports that there is no IPv6 default route. Install
    // then leaves IPv6 alone, so tests that need IPv6 routes override this answer.
    run.On({"ip", "-6", "route", "show", "default"}, "");
  }
  // Makes commands that start with these words exit with kExit2 and print the given output. The
  // output matters as much as the exit, since the manager decides by its text whether a failure
  // can be ignored.
  void fail(std::vector<std::string> prefix, std::string output) {
    run.On(std::move(prefix), std::move(output), kExit2);
  }
};

// Each row runs one operation against one canned answer. A failed ip command still counts as
// success when its text says the wanted state already holds, such as File exists on an add or No
// such process on a delete. Which texts are tolerated depends on the operation: Cannot find device
// is fine for RemoveSubnetRoute but an error for RemoveDeviceRoute, and LinkUp does not accept
// File exists.
TEST(LinuxRouteMutationTest, CommandsToleratedOutputsAndErrors) {
  struct Case {
    std::string name;
    std::function<base::Status(linuxRouteManager&)> op;
    // Serves twice: split into words it is the key for the canned answer, and whole it is the one
    // command the operation is expected to issue.
    std::string line;
    std::string output;  // ip's answer; with fails, its exit is "exit status 2"
    bool fails;
    std::string wantErr;  // empty: success
  };
  std::vector<Case> cases = {
      {"assign", [](auto& m) { return m.AssignIP("utun", "10.168.0.5/32"); }, "ip address add 10.168.0.5/32 dev utun",
       "", false, ""},
      {"assign exists", [](auto& m) { return m.AssignIP("utun", "10.168.0.5/32"); },
       "ip address add 10.168.0.5/32 dev utun", "RTNETLINK answers: File exists\n", true, ""},
      {"assign present, kernel's own words", [](auto& m) { return m.AssignIP("utun", "10.168.0.5/32"); },
       "ip address add 10.168.0.5/32 dev utun", "Error: ipv4: Address already assigned.\n", true, ""},
      {"assign v6 present", [](auto& m) { return m.AssignIP("utun", "fd5e::5/128"); },
       "ip address add fd5e::5/128 dev utun", "Error: ipv6: address already assigned.\n", true, ""},
      {"remove ip absent, kernel's own words", [](auto& m) { return m.RemoveIP("utun", "10.168.0.5/32"); },
       "ip address del 10.168.0.5/32 dev utun", "Error: ipv4: Address not found.\n", true, ""},
      {"assign fails", [](auto& m) { return m.AssignIP("utun", "10.168.0.5/32"); },
       "ip address add 10.168.0.5/32 dev utun", "Cannot find device \"utun\"\n", true,
       "ip address add 10.168.0.5/32 dev utun: exit status 2"},
      {"remove ip absent", [](auto& m) { return m.RemoveIP("utun", "10.168.0.5/32"); },
       "ip address del 10.168.0.5/32 dev utun", "RTNETLINK answers: Cannot assign requested address\n", true, ""},
      {"remove ip fails", [](auto& m) { return m.RemoveIP("utun", "10.168.0.5/32"); },
       "ip address del 10.168.0.5/32 dev utun", "Cannot find device \"utun\"\n", true,
       "ip address del 10.168.0.5/32 dev utun: exit status 2"},
      {"link up", [](auto& m) { return m.LinkUp("utun"); }, "ip link set utun up", "", false, ""},
      {"link up has no tolerated text", [](auto& m) { return m.LinkUp("utun"); }, "ip link set utun up",
       "RTNETLINK answers: File exists\n", true, "ip link set utun up: exit status 2"},
      {"device route exists", [](auto& m) { return m.AddDeviceRoute("10.168.0.0/16", "utun"); },
       "ip route add 10.168.0.0/16 dev utun", "RTNETLINK answers: File exists\n", true, ""},
      {"device route fails", [](auto& m) { return m.AddDeviceRoute("10.168.0.0/16", "utun"); },
       "ip route add 10.168.0.0/16 dev utun", "Error: Nexthop device is not up.\n", true,
       "ip route add 10.168.0.0/16 dev utun: exit status 2"},
      {"remove device route absent", [](auto& m) { return m.RemoveDeviceRoute("10.168.0.0/16", "utun"); },
       "ip route del 10.168.0.0/16 dev utun", "RTNETLINK answers: No such process\n", true, ""},
      {"remove device route fails", [](auto& m) { return m.RemoveDeviceRoute("10.168.0.0/16", "utun"); },
       "ip route del 10.168.0.0/16 dev utun", "Cannot find device \"utun\"\n", true,
       "ip route del 10.168.0.0/16 dev utun: exit status 2"},
      {"remove subnet route absent", [](auto& m) { return m.RemoveSubnetRoute("192.168.50.0/24", "utun"); },
       "ip route del 192.168.50.0/24 dev utun", "RTNETLINK answers: No such process\n", true, ""},
      {"remove subnet route, tunnel gone", [](auto& m) { return m.RemoveSubnetRoute("192.168.50.0/24", "utun"); },
       "ip route del 192.168.50.0/24 dev utun", "Cannot find device \"utun\"\n", true, ""},
      {"remove subnet route fails", [](auto& m) { return m.RemoveSubnetRoute("192.168.50.0/24", "utun"); },
       "ip route del 192.168.50.0/24 dev utun", "RTNETLINK answers: Operation not permitted\n", true,
       "ip route del 192.168.50.0/24 dev utun: exit status 2 (RTNETLINK answers: Operation not permitted\n)"},
      {"add subnet route fails",
       [](auto& m) -> base::Status {
         // AddSubnetRoute yields a bool on success, while the table needs a Status, so the flag is
         // dropped here and the error passed on. AddSubnetRouteReportsWhetherItAdded checks the
         // flag.
         auto r = m.AddSubnetRoute("192.168.50.0/24", "10.168.0.7", "utun");
         if (!r) return base::Fail(r.error());
         return base::Ok();
       },
       "ip route add 192.168.50.0/24 via 10.168.0.7", "Error: Nexthop has invalid gateway.\n", true,
       "ip route add 192.168.50.0/24 via 10.168.0.7: exit status 2 (Error: Nexthop has invalid gateway.\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner and manager per row keep one row's answers and recorded calls out of the
    // next.
    base::RecordingRunner run;
    linuxRouteManager m(run);
    auto words = base::Fields(c.line);
    // The key is the full command, so a wrongly built command misses the canned failure as well as
    // the line check below. A default-constructed Error stands for exit status zero.
    run.On(std::vector<std::string>(words.begin(), words.end()), c.output, c.fails ? kExit2 : base::Error());
    auto st = c.op(m);
    // Equality with a one-element list also rules out extra commands, such as a probe beforehand
    // or a retry after a failure.
    EXPECT_EQ(run.Lines(), Lines{c.line});
    if (c.wantErr.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not read on
      // a successful result.
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      // The subnet route operations append ip's output in parentheses, its trailing newline
      // included, while the address, link and device route operations give just the command and
      // the exit status.
      EXPECT_EQ(st.error().text(), c.wantErr);
      EXPECT_TRUE(base::Is(st.error(), kExit2));
    }
  }
}

// The returned bool tells a caller whether this call created the route: true for a new one, false
// when ip answers File exists. Both are successes, so a caller that should undo only its own
// routes has to look at the value and not just at the status.
TEST(LinuxRouteMutationTest, AddSubnetRouteReportsWhetherItAdded) {
  Fixture f;
  auto added = f.m.AddSubnetRoute("192.168.50.0/24", "10.168.0.7", "utun");
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added);
  // These words do not match the IPv6 commands, whose second word is -6, so that family gets its
  // own answer further down.
  f.fail({"ip", "route", "add"}, "RTNETLINK answers: File exists\n");
  added = f.m.AddSubnetRoute("192.168.50.0/24", "10.168.0.7", "utun");
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  EXPECT_EQ(f.run.Lines(),
            (Lines{"ip route add 192.168.50.0/24 via 10.168.0.7", "ip route add 192.168.50.0/24 via 10.168.0.7"}));

  // An IPv6 prefix cannot go via an IPv4 next hop: it goes into the
  // tunnel's interface.
  f.run.ClearCalls();
  added = f.m.AddSubnetRoute("2001:db8::/32", "10.168.0.7", "utun");
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_TRUE(*added);
  f.fail({"ip", "-6", "route", "add"}, "RTNETLINK answers: File exists\n");
  added = f.m.AddSubnetRoute("2001:db8::/32", "10.168.0.7", "utun");
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  // Replaces the File exists answer for the same words, turning a tolerated failure into a real
  // one.
  f.fail({"ip", "-6", "route", "add"}, "Cannot find device \"utun\"\n");
  added = f.m.AddSubnetRoute("2001:db8::/32", "10.168.0.7", "utun");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(),
            "ip -6 route add 2001:db8::/32 dev utun: exit status 2 (Cannot find device \"utun\"\n)");
  // Parentheses pick the count constructor, giving three copies of the line: one for the add, one
  // for the route that exists and one for the missing device.
  EXPECT_EQ(f.run.Lines(), Lines(3, "ip -6 route add 2001:db8::/32 dev utun"));
}

// The two /1 halves together cover the whole address space and are more specific than a /0, so
// they override the default route without replacing it. Flushing names either the utun device or
// the proto 107 tag, which keeps the host's own routes out of reach. With false no unreachable
// routes are listed.
TEST(LinuxRouteMutationTest, FlushSplitDefaultRoutesOnlyTakesOurRoutes) {
  Fixture f;
  // Answers every flush command with a failure, as on a host with nothing to clean up. All six
  // must still be issued and the call must succeed.
  f.fail({"ip"}, "RTNETLINK answers: No such process\n");
  EXPECT_TRUE(f.m.FlushSplitDefaultRoutes(false).has_value());
  EXPECT_EQ(f.run.Lines(), (Lines{"ip route del 0.0.0.0/1 dev utun", "ip route del 128.0.0.0/1 dev utun",
                                  "ip -6 route del ::/1 dev utun", "ip -6 route del 8000::/1 dev utun",
                                  "ip route flush proto 107", "ip -6 route flush proto 107"}));
}

// The IPv6 unreachable halves without the marker: taken only when the
// state says an earlier build left them, and then only in the shape that
// build gave them; the host's own unreachable routes stay.
TEST(LinuxRouteMutationTest, FlushTakesUnmarkedHalvesOnlyWhenAnEarlierBuildLeftThem) {
  // What `ip -6 route add unreachable ::/1` (and 8000::/1) makes.
  const std::string pair =
      "unreachable ::/1 dev lo metric 1024 pref medium\nunreachable 8000::/1 dev lo metric 1024 pref medium\n";
  // The listing shows no proto for these routes, and the delete spells that out as proto boot.
  // Giving protocol and metric makes the delete match just that route: with another unreachable
  // 8000::/1 at metric 4096 beside it, the one at 1024 goes and the other stays.
  const Lines dels = {"ip -6 route del unreachable ::/1 proto boot metric 1024",
                      "ip -6 route del unreachable 8000::/1 proto boot metric 1024"};
  struct Case {
    std::string name;
    std::string listing;
    // Passed to FlushSplitDefaultRoutes as the state's record that an earlier build left the
    // halves.
    bool ours;
    Lines want;  // after the listing
  };
  const std::vector<Case> cases = {
      {"the host's own pair, no record", pair, false, {}},
      {"the pair an earlier build left", pair, true, dels},
      {"one half alone",
       "unreachable ::/1 dev lo metric 1024 pref medium\n",
       true,
       {"ip -6 route del unreachable ::/1 proto boot metric 1024"}},
      {"the host's own, at another metric",
       "unreachable ::/1 dev lo metric 4096 pref medium\nunreachable 8000::/1 dev lo metric 4096 pref medium\n",
       true,
       {}},
      {"the pair beside the host's own", pair + "unreachable 8000::/1 dev lo metric 4096 pref medium\n", true, dels},
      {"the host's own, another protocol",
       "unreachable ::/1 dev lo proto static metric 1024 pref medium\n"
       "unreachable 8000::/1 dev lo proto static metric 1024 pref medium\n",
       true,
       {}},
      {"other prefixes", "unreachable 2001:db8::/32 dev lo metric 1024 pref medium\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.run.On({"ip", "-6", "route", "show", "type", "unreachable"}, c.listing);
    base::LogCapture logs;
    EXPECT_TRUE(f.m.FlushSplitDefaultRoutes(c.ours).has_value());
    Lines got = f.run.Lines();
    // The six unconditional flush commands come first. Asserting the count keeps the slice below
    // from starting past the end of the list.
    ASSERT_GE(got.size(), 6u);
    Lines after(got.begin() + 6, got.end());
    // With the record set, the seventh command is the listing; it is dropped so that want holds
    // just the deletes. Without the record nothing may follow the first six, not even the listing.
    if (c.ours) {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.front(), "ip -6 route show type unreachable");
      after.erase(after.begin());
    }
    EXPECT_EQ(after, c.want);
    // The log line goes with an actual removal: a listing without a matching route leaves the log
    // without it, even when the record is set.
    EXPECT_EQ(logs.Contains("an earlier build left behind"), !c.want.empty());
  }
}

TEST(LinuxRouteReadbackTest, HasIPComparesParsedPrefixesExactly) {
  // The doubled backslash is a single one in the output: ip -o prints it in place of a line break,
  // so each address stays on one line.
  const std::string listing =
      "7: utun    inet 10.168.0.5/32 scope global utun\\       valid_lft forever preferred_lft forever\n"
      "7: utun    inet6 fd5e:9a2c:4b71:1::5/128 scope global \\       valid_lft forever preferred_lft forever\n";
  struct Case {
    std::string prefix;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"10.168.0.5/32", true},
                                         {"10.168.0.5/16", false},
                                         {"10.168.0.6/32", false},
                                         {"fd5e:9a2c:4b71:1:0::5/128", true},
                                         {"fd5e:9a2c:4b71:1::5/64", false}}) {
    SCOPED_TRACE(c.prefix);
    base::RecordingRunner run;
    linuxRouteManager m(run);
    run.On({"ip", "-o", "addr", "show", "dev", "utun"}, listing);
    auto got = m.HasIP("utun", c.prefix);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(run.Lines(), Lines{"ip -o addr show dev utun"});
  }
}

TEST(LinuxRouteReadbackTest, HasDeviceRouteMasksBothSidesAndPicksTheFamily) {
  Fixture f;
  f.run.On({"ip", "route", "show", "dev", "utun"},
           "10.168.0.0/16 proto kernel scope link src 10.168.0.5\n10.168.0.9 scope link\n");
  f.run.On({"ip", "-6", "route", "show", "dev", "utun"}, "fd5e:9a2c:4b71:1::/64 proto kernel metric 256 pref medium\n");
  struct Case {
    std::string prefix;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"10.168.0.1/16", true},
                                         {"10.168.0.0/24", false},
                                         {"10.168.0.9/32", false},  // a bare host route never matches
                                         {"fd5e:9a2c:4b71:1::1/64", true},
                                         {"fd5e:9a2c:4b71:2::/64", false}}) {
    SCOPED_TRACE(c.prefix);
    auto got = f.m.HasDeviceRoute(c.prefix, "utun");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  f.run.ClearCalls();
  // A listing that fails must come back as an error and not as false, which a caller would read as
  // the route being absent.
  f.fail({"ip", "-6", "route", "show", "dev", "utun"}, "");
  auto got = f.m.HasDeviceRoute("fd5e:9a2c:4b71:1::/64", "utun");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "ip -6 route show dev utun: exit status 2");
}

TEST(LinuxRouteReadbackTest, CheckOverlayCollisionFindsTheSameOrAMoreSpecificRoute) {
  Fixture f;
  f.run.On({"ip", "route", "show"},
           "default via 192.168.1.1 dev eth0\n"
           "10.0.0.0/8 dev eth1\n"
           "10.169.0.0/16 dev eth2\n"
           "10.168.0.7 dev eth3 scope link\n"
           "  10.168.5.0/24 dev eth1 proto kernel scope link  \n");
  auto got = f.m.CheckOverlayCollision("10.168.0.0/16");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "10.168.5.0/24 dev eth1 proto kernel scope link");

  f.run.On({"ip", "route", "show"}, "default via 192.168.1.1 dev eth0\n10.0.0.0/8 dev eth1\n");
  got = f.m.CheckOverlayCollision("10.168.0.0/16");
  ASSERT_TRUE(got.has_value());
  // An empty string in a successful result means no collision; the error side is kept for bad
  // prefixes and failed commands.
  EXPECT_EQ(*got, "");
}

// A prefix without a slash is rejected while parsing, so a bad argument cannot reach ip. Each
// method puts its own label in front of the shared parse error.
TEST(LinuxRouteReadbackTest, BadPrefixesFailBeforeAnyCommand) {
  Fixture f;
  auto a = f.m.HasIP("utun", "10.168.0.5");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "bad ipCIDR \"10.168.0.5\": netip.ParsePrefix(\"10.168.0.5\"): no '/'");
  auto b = f.m.HasDeviceRoute("10.168.0.0", "utun");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "bad cidr \"10.168.0.0\": netip.ParsePrefix(\"10.168.0.0\"): no '/'");
  auto c = f.m.CheckOverlayCollision("10.168.0.0");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "bad overlay cidr \"10.168.0.0\": netip.ParsePrefix(\"10.168.0.0\"): no '/'");
  EXPECT_TRUE(f.run.Lines().empty());
  // Here the prefix is valid, yet the call succeeds with an empty list and still issues no
  // command.
  auto stale = f.m.RemoveStaleOverlayRoutes({"10.168.0.0/16"}, {"utun"});
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->empty());
  EXPECT_TRUE(f.run.Lines().empty());
}

TEST(LinuxRouteBypassTest, ClassifyParsesWholeEntries) {
  base::LogCapture logs;
  auto got = classifyBypass({"198.51.100.7", "192.0.2.9/24", "::ffff:198.18.5.8", "2001:db8::5", "2001:db8::1:2/112",
                             "::ffff:198.18.6.0/120", "relay.example.com", "", "1.2.3.4/33", "1.2.3.4/x",
                             "fe80::1%eth0", "0.0.0.0/0", "128.0.0.0/1", "::/1", "::ffff:0.0.0.0/96", "10.0.0.1/32"});
  EXPECT_EQ(got.v4, (Lines{"198.51.100.7", "192.0.2.0/24", "198.18.5.8", "198.18.6.0/24", "10.0.0.1/32"}));
  EXPECT_EQ(got.v6, (Lines{"2001:db8::5", "2001:db8::1:0/112"}));
  EXPECT_TRUE(logs.Contains(
      "route: refusing default-route-shaped bypass entry \"128.0.0.0/1\" (would leak all traffic around the exit)"));
  EXPECT_TRUE(logs.Contains("bypass entry \"::ffff:0.0.0.0/96\""));
  EXPECT_FALSE(logs.Contains("relay.example.com"));

  for (auto [entry, want] : std::vector<std::pair<std::string, bool>>{{"0.0.0.0/0", true},
                                                                      {"128.0.0.0/1", true},
                                                                      {"::/0", true},
                                                                      {"8000::/1", true},
                                                                      {"10.0.0.0/2", false},
                                                                      {"0.0.0.0", false},
                                                                      {"x/0", false}}) {
    EXPECT_EQ(IsDefaultRouteShaped(entry), want) << entry;
  }
}

TEST(LinuxRouteExitTest, InstallWithoutIPv6Gateway) {
  Fixture f;
  ASSERT_TRUE(f.m.Install("10.168.0.9", "", {"198.51.100.7", "203.0.113.9/24", "2001:db8::5", "relay.example"}));
  // The bypass routes go in before the two halves, so bypassed addresses already have their own
  // path when the halves take over the rest. Without an IPv6 gateway the IPv6 bypass entry is
  // skipped and no IPv6 halves are added. A bare address is installed as a /32.
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip route show default",
                               "ip -6 route show default",
                               "ip -4 route show scope link",
                               "ip route add 198.51.100.7/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route add 203.0.113.0/24 via 192.168.1.1 dev eth0 proto 107",
                               "ip route add 0.0.0.0/1 via 10.168.0.9",
                               "ip route add 128.0.0.0/1 via 10.168.0.9",
                           }));
  auto b = f.m.InstalledBypass();
  ASSERT_TRUE(b.has_value());
  // Reported in the normalized form of classifyBypass, so the bare address appears without the /32
  // used in the command.
  EXPECT_EQ(b->v4, (Lines{"198.51.100.7", "203.0.113.0/24"}));
  EXPECT_TRUE(b->v6.empty());
  EXPECT_EQ(f.m.InstalledGateway(), "192.168.1.1");

  // A second Install is refused until Uninstall, even for another exit node, and the error names
  // the one in place.
  auto again = f.m.Install("10.168.0.10", "", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "linuxRouteManager: already installed for 10.168.0.9");

  f.run.ClearCalls();
  EXPECT_TRUE(f.m.Uninstall().has_value());
  // The halves go first, so bypassed addresses keep their direct path for as long as traffic is
  // still drawn into the tunnel. Each delete repeats the words of its add.
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip route del 0.0.0.0/1 via 10.168.0.9",
                               "ip route del 128.0.0.0/1 via 10.168.0.9",
                               "ip route del 198.51.100.7/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route del 203.0.113.0/24 via 192.168.1.1 dev eth0 proto 107",
                           }));
  EXPECT_EQ(f.m.InstalledGateway(), "");
  EXPECT_TRUE(f.m.InstalledBypass()->v4.empty());
  // Uninstall forgets what it removed, so repeating it succeeds and issues nothing.
  f.run.ClearCalls();
  EXPECT_TRUE(f.m.Uninstall().has_value());
  EXPECT_TRUE(f.run.Lines().empty());
}

// A bypass entry on one of the host's own links (an exit node on the same
// LAN) keeps going there directly, not through the gateway, which need not
// send it back onto the link; one that only overlaps a link, or lies on
// the tunnel's, goes through the gateway.
TEST(LinuxRouteExitTest, BypassOnTheHostsOwnLinkStaysOnIt) {
  Fixture f;
  // Two links overlap here to test that the longest match wins. The utun line is the tunnel's own,
  // the wg7 line is a bare host address, and the unreachable line names no device to route to.
  f.run.On({"ip", "-4", "route", "show", "scope", "link"},
           "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20 metric 100 \n"
           "192.168.1.128/25 dev br1 proto kernel scope link src 192.168.1.130 \n"
           "10.168.0.0/16 dev utun scope link \n"
           "198.18.9.9 dev wg7 scope link \n"
           "unreachable 198.18.10.0/24 scope link \n");
  ASSERT_TRUE(f.m.Install("10.168.0.9", "",
                          {"192.168.1.7", "192.168.1.200", "192.168.1.0/25", "192.168.0.0/16", "10.168.0.5",
                           "198.18.9.9", "198.18.10.1", "198.51.100.7"}));
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip route show default",
                               "ip -6 route show default",
                               "ip -4 route show scope link",
                               "ip route add 192.168.1.7/32 dev eth0 proto 107",
                               "ip route add 192.168.1.200/32 dev br1 proto 107",
                               "ip route add 192.168.1.0/25 dev eth0 proto 107",
                               "ip route add 192.168.0.0/16 via 192.168.1.1 dev eth0 proto 107",
                               "ip route add 10.168.0.5/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route add 198.18.9.9/32 dev wg7 proto 107",
                               "ip route add 198.18.10.1/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route add 198.51.100.7/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route add 0.0.0.0/1 via 10.168.0.9",
                               "ip route add 128.0.0.0/1 via 10.168.0.9",
                           }));
  EXPECT_EQ(f.m.InstalledBypass()->v4, (Lines{"192.168.1.7", "192.168.1.200", "192.168.1.0/25", "192.168.0.0/16",
                                              "10.168.0.5", "198.18.9.9", "198.18.10.1", "198.51.100.7"}));
  f.run.ClearCalls();
  ASSERT_TRUE(f.m.Uninstall().has_value());
  // Uninstall asks ip for no new listing: it works from what Install remembered, so a route added
  // on a link is deleted on that link and not via the gateway.
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip route del 0.0.0.0/1 via 10.168.0.9",
                               "ip route del 128.0.0.0/1 via 10.168.0.9",
                               "ip route del 192.168.1.7/32 dev eth0 proto 107",
                               "ip route del 192.168.1.200/32 dev br1 proto 107",
                               "ip route del 192.168.1.0/25 dev eth0 proto 107",
                               "ip route del 192.168.0.0/16 via 192.168.1.1 dev eth0 proto 107",
                               "ip route del 10.168.0.5/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route del 198.18.9.9/32 dev wg7 proto 107",
                               "ip route del 198.18.10.1/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route del 198.51.100.7/32 via 192.168.1.1 dev eth0 proto 107",
                           }));

  // A host whose links cannot be listed keeps every entry on the gateway.
  Fixture g;
  g.fail({"ip", "-4", "route", "show", "scope", "link"}, "Error: oops\n");
  ASSERT_TRUE(g.m.Install("10.168.0.9", "", {"192.168.1.7"}));
  // Index 3 is the first change, after the three queries. The failed listing does not fail
  // Install.
  EXPECT_EQ(g.run.Lines()[3], "ip route add 192.168.1.7/32 via 192.168.1.1 dev eth0 proto 107");
}

TEST(LinuxRouteExitTest, InstallWithLinkLocalIPv6Gateway) {
  for (bool exit6 : {false, true}) {
    SCOPED_TRACE(exit6 ? "exit node with IPv6" : "exit node without IPv6");
    Fixture f;
    // A link-local gateway is meaningful only together with its interface, so the IPv6 bypass
    // commands have to carry dev eth0 as well.
    f.run.On({"ip", "-6", "route", "show", "default"},
             "default via fe80::1 dev eth0 proto ra metric 1024 expires 1798sec pref medium\n");
    // A bypass route the host already has stays the host's.
    f.run.On({"ip", "route", "add", "198.18.5.7/32"}, "RTNETLINK answers: File exists\n", kExit2);
    ASSERT_TRUE(f.m.Install("10.168.0.9", exit6 ? "fd5e:9a2c:4b71:1::9" : "", {"198.18.5.7", "2001:db8::5"}));
    Lines want = {
        "ip route show default",
        "ip -6 route show default",
        "ip -4 route show scope link",
        "ip route add 198.18.5.7/32 via 192.168.1.1 dev eth0 proto 107",
        "ip -6 route add 2001:db8::5/128 via fe80::1 dev eth0 proto 107",
        "ip route add 0.0.0.0/1 via 10.168.0.9",
        "ip route add 128.0.0.0/1 via 10.168.0.9",
    };
    // With an IPv6 peer the halves lead to it. Without one they are made unreachable, as IPv6
    // traffic would otherwise keep leaving through fe80::1, outside the exit node. The bypass /128
    // is more specific than a /1 and works in both cases.
    if (exit6) {
      want.push_back("ip -6 route add ::/1 via fd5e:9a2c:4b71:1::9 metric 1");
      want.push_back("ip -6 route add 8000::/1 via fd5e:9a2c:4b71:1::9 metric 1");
    } else {
      want.push_back("ip -6 route add unreachable ::/1 proto 107 metric 1");
      want.push_back("ip -6 route add unreachable 8000::/1 proto 107 metric 1");
    }
    EXPECT_EQ(f.run.Lines(), want);
    auto b = f.m.InstalledBypass();
    // The address whose route already existed is still reported as bypassed, because its traffic
    // does go around the tunnel.
    EXPECT_EQ(b->v4, Lines{"198.18.5.7"});
    EXPECT_EQ(b->v6, Lines{"2001:db8::5"});

    f.run.ClearCalls();
    ASSERT_TRUE(f.m.Uninstall().has_value());
    want = {"ip route del 0.0.0.0/1 via 10.168.0.9", "ip route del 128.0.0.0/1 via 10.168.0.9"};
    if (exit6) {
      want.push_back("ip -6 route del ::/1 via fd5e:9a2c:4b71:1::9 metric 1");
      want.push_back("ip -6 route del 8000::/1 via fd5e:9a2c:4b71:1::9 metric 1");
    } else {
      want.push_back("ip -6 route del unreachable ::/1 proto 107 metric 1");
      want.push_back("ip -6 route del unreachable 8000::/1 proto 107 metric 1");
    }
    want.push_back("ip -6 route del 2001:db8::5/128 via fe80::1 dev eth0 proto 107");
    EXPECT_EQ(f.run.Lines(), want);
  }
}

TEST(LinuxRouteExitTest, FailureRollsBackAndLeavesNothingInstalled) {
  Fixture f;
  // Fails the last step of the IPv4 sequence, so that there is a bypass route and one half to
  // undo.
  f.fail({"ip", "route", "add", "128.0.0.0/1"}, "Error: Nexthop has invalid gateway.\n");
  auto st = f.m.Install("10.168.0.9", "", {"198.51.100.7"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "add 128.0.0.0/1: exit status 2 (Error: Nexthop has invalid gateway.\n)");
  // The rollback follows the order of Uninstall and also tries the half whose add failed. The
  // caller gets the error of the add, not of the cleanup.
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip route show default",
                               "ip -6 route show default",
                               "ip -4 route show scope link",
                               "ip route add 198.51.100.7/32 via 192.168.1.1 dev eth0 proto 107",
                               "ip route add 0.0.0.0/1 via 10.168.0.9",
                               "ip route add 128.0.0.0/1 via 10.168.0.9",
                               "ip route del 0.0.0.0/1 via 10.168.0.9",
                               "ip route del 128.0.0.0/1 via 10.168.0.9",
                               "ip route del 198.51.100.7/32 via 192.168.1.1 dev eth0 proto 107",
                           }));
  EXPECT_EQ(f.m.InstalledGateway(), "");
  EXPECT_TRUE(f.m.InstalledBypass()->v4.empty());
  f.run.ClearCalls();
  EXPECT_TRUE(f.m.Uninstall().has_value());
  EXPECT_TRUE(f.run.Lines().empty());
  // Lets the add succeed again to show that the failed attempt did not leave the manager marked as
  // installed.
  f.run.On({"ip", "route", "add", "128.0.0.0/1"}, "");
  EXPECT_TRUE(f.m.Install("10.168.0.9", "", {}).has_value());
}

TEST(LinuxRouteExitTest, BypassFailureAndGatewayDiscoveryErrors) {
  {
    Fixture f;
    f.fail({"ip", "route", "add", "198.51.100.8/32"}, "Error: Nexthop has invalid gateway.\n");
    auto st = f.m.Install("10.168.0.9", "", {"198.51.100.7", "198.51.100.8"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "add v4 bypass 198.51.100.8: exit status 2 (Error: Nexthop has invalid gateway.\n)");
    // The failure on the second entry takes back the first, which had already been added.
    EXPECT_EQ(f.run.Lines().back(), "ip route del 198.51.100.7/32 via 192.168.1.1 dev eth0 proto 107");
    EXPECT_EQ(f.m.InstalledGateway(), "");
  }
  struct Case {
    std::string output;
    bool fails;
    std::string want;
  };
  // A default route without a next hop, as on a point-to-point link, counts as no gateway, just
  // like an empty listing. The message quotes the output with its newline escaped. A failing
  // command is reported as such instead.
  for (const auto& c : std::vector<Case>{
           {"default dev ppp0 scope link\n", false,
            "discover v4 default gw: no default gateway found in: \"default dev ppp0 scope link\\n\""},
           {"", false, "discover v4 default gw: no default gateway found in: \"\""},
           {"", true, "discover v4 default gw: ip route show default: exit status 2"},
       }) {
    Fixture f;
    f.run.On({"ip", "route", "show", "default"}, c.output, c.fails ? kExit2 : base::Error());
    auto st = f.m.Install("10.168.0.9", "", {"198.51.100.7"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    // Discovery comes before any change, so a failure here ends Install after one query and there
    // is nothing to roll back.
    EXPECT_EQ(f.run.Lines(), Lines{"ip route show default"});
    EXPECT_EQ(f.m.InstalledGateway(), "");
  }
  Fixture f;
  // The gateway can be read without an Install, whereas InstalledGateway stays empty until one
  // succeeds.
  auto gw = f.m.CurrentGateway4();
  ASSERT_TRUE(gw.has_value());
  EXPECT_EQ(*gw, "192.168.1.1");
}

}  // namespace
}  // namespace kavri::route
