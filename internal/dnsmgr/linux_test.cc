/*
 * Runs the Linux DNS manager against a RecordingRunner, which gives scripted answers and records
 * the commands, so no real link or resolver is touched. The recorded lines are checked along with
 * the results, since a command that must not run matters as much as one that must. Whether the
 * manager remembers a link is seen from outside: a later Restore either runs a revert or runs
 * nothing. ClearCalls keeps the commands of one step apart from those before it.
 */
#include "internal/dnsmgr/linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavri::dnsmgr {
namespace {

// One link per line, its name in the second field with a colon. The wanted link comes last, so the
// scan has to pass the others.
const char* kLinks =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT\\    link/loopback 00:00\n"
    "2: eth0: <BROADCAST,MULTICAST,UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT\\    link/ether 52:54\n"
    "7: utun: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1280 qdisc fq_codel state UNKNOWN\\    link/none\n";
// Near misses on both sides of the name. "utun@eth0" fails too, because just the final colon is
// removed before the comparison.
const char* kNoUtun =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536\n"
    "8: utun0: <POINTOPOINT> mtu 1280\n"
    "9: utun@eth0: <POINTOPOINT> mtu 1280\n"
    "10: xutun: <POINTOPOINT> mtu 1280\n";

base::Error ExitStatus1() { return base::Error::New("exit status 1"); }

TEST(DetectWGInterfaceTest, OnlyTheExactName) {
  struct Row {
    std::string output;
    base::Error err;
    // In the failing row the command's own output does not appear in the error; the cause alone
    // does.
    std::string want;  // link, or the error text
  } rows[] = {
      {kLinks, {}, "utun"},
      {kNoUtun, {}, "dnsmgr: WG interface \"utun\" not found"},
      {"", {}, "dnsmgr: WG interface \"utun\" not found"},
      {"Cannot open netlink socket", ExitStatus1(), "dnsmgr: ip link: exit status 1"},
  };
  for (const auto& r : rows) {
    base::RecordingRunner runner;
    runner.On({"ip", "-o", "link", "show"}, r.output, r.err);
    auto got = detectWGInterfaceLinux(runner);
    EXPECT_EQ(got ? *got : got.error().text(), r.want);
    EXPECT_EQ(runner.Lines(), std::vector<std::string>{"ip -o link show"});
  }
}

TEST(LinuxManagerTest, SetAndRestore) {
  struct Row {
    const char* name;
    std::vector<std::string> servers;
    std::string links;
    // An empty error lets that command succeed.
    base::Error dnsErr, domainErr;
    std::string wantErr;
    // The full list in order. It ends at the command that failed, and is empty when the servers
    // are refused before the link is looked up.
    std::vector<std::string> wantLines;
    bool remembered;  // Restore afterwards reverts utun
  } rows[] = {
      {"two servers",
       {"1.1.1.1", "8.8.8.8"},
       kLinks,
       {},
       {},
       "",
       {"ip -o link show", "resolvectl dns utun 1.1.1.1 8.8.8.8", "resolvectl domain utun ~."},
       true},
      {"IPv6 server",
       {"2606:4700:4700::1111"},
       kLinks,
       {},
       {},
       "",
       {"ip -o link show", "resolvectl dns utun 2606:4700:4700::1111", "resolvectl domain utun ~."},
       true},
      {"empty list with nothing changed", {}, kLinks, {}, {}, "", {}, false},
      {"no utun line",
       {"1.1.1.1"},
       kNoUtun,
       {},
       {},
       "dnsmgr: WG interface \"utun\" not found",
       {"ip -o link show"},
       false},
      {"an option in place of a server", {"-h"}, kLinks, {}, {}, "dnsmgr: bad DNS server \"-h\"", {}, false},
      {"a host name", {"1.1.1.1", "dns.example"}, kLinks, {}, {}, "dnsmgr: bad DNS server \"dns.example\"", {}, false},
      {"dns fails",
       {"1.1.1.1"},
       kLinks,
       ExitStatus1(),
       {},
       "dnsmgr: resolvectl dns utun: exit status 1 (Failed to set DNS configuration: Link utun not known)",
       {"ip -o link show", "resolvectl dns utun 1.1.1.1"},
       false},
      {"domain fails",
       {"1.1.1.1"},
       kLinks,
       {},
       ExitStatus1(),
       "dnsmgr: resolvectl domain utun ~.: exit status 1 (Failed to set domain configuration)",
       {"ip -o link show", "resolvectl dns utun 1.1.1.1", "resolvectl domain utun ~."},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::RecordingRunner runner;
    runner.On({"ip", "-o", "link", "show"}, r.links);
    // The rule gives the first words of the command; the link and servers that follow them still
    // match.
    runner.On({"resolvectl", "dns"}, r.dnsErr ? "Failed to set DNS configuration: Link utun not known" : "", r.dnsErr);
    runner.On({"resolvectl", "domain"}, r.domainErr ? "Failed to set domain configuration" : "", r.domainErr);
    linuxManager m(runner);
    auto st = m.Set(r.servers);
    EXPECT_EQ(st ? "" : st.error().text(), r.wantErr);
    EXPECT_EQ(runner.Lines(), r.wantLines);
    runner.ClearCalls();
    // Set stores the link after both resolvectl commands have succeeded, so the rows where one
    // fails expect no revert here.
    EXPECT_TRUE(m.Restore());
    EXPECT_EQ(runner.Lines(),
              r.remembered ? std::vector<std::string>{"resolvectl revert utun"} : std::vector<std::string>{});
    runner.ClearCalls();
    EXPECT_TRUE(m.Restore());  // nothing left to revert
    EXPECT_TRUE(runner.Lines().empty());
  }
}

// An empty list after a successful Set takes the same path as Restore, without looking the link up
// again. No rule is given for resolvectl, and the runner lets such commands succeed.
TEST(LinuxManagerTest, EmptySetRestores) {
  base::RecordingRunner runner;
  runner.On({"ip", "-o", "link", "show"}, kLinks);
  linuxManager m(runner);
  ASSERT_TRUE(m.Set({"9.9.9.9"}));
  runner.ClearCalls();
  ASSERT_TRUE(m.Set({}));
  EXPECT_EQ(runner.Lines(), std::vector<std::string>{"resolvectl revert utun"});
}

// A failed revert whose output contains "not found" counts as done and the link is forgotten.
// Another failure is returned and the link stays remembered.
TEST(LinuxManagerTest, RevertFailures) {
  struct Row {
    std::string output;
    std::string wantErr;
    bool kept;
  } rows[] = {
      {"Failed to revert interface configuration: Link utun not found", "", false},
      // resolvectl ends its words with a line feed; the error stays one line.
      {"Failed to connect to bus: No such file or directory\n",
       "dnsmgr: resolvectl revert utun: exit status 1 (Failed to connect to bus: No such file or directory)", true},
  };
  for (const auto& r : rows) {
    base::RecordingRunner runner;
    runner.On({"ip", "-o", "link", "show"}, kLinks);
    linuxManager m(runner);
    ASSERT_TRUE(m.Set({"1.1.1.1"}));
    runner.On({"resolvectl", "revert"}, r.output, ExitStatus1());
    runner.ClearCalls();
    auto st = m.Restore();
    EXPECT_EQ(st ? "" : st.error().text(), r.wantErr);
    // A kept link is reverted again by the next Restore.
    runner.On({"resolvectl", "revert"}, "");
    // The new rule for the same words takes over from the failing one, so the second Restore can
    // succeed.
    runner.ClearCalls();
    EXPECT_TRUE(m.Restore());
    // One command means the link was still remembered, none that the first Restore had dropped it.
    EXPECT_EQ(runner.Lines().size(), r.kept ? 1u : 0u);
  }
}

// Two overlapping Sets never interleave their commands.
TEST(LinuxManagerTest, OverlappingSetsRunOneAtATime) {
  base::RecordingRunner runner;
  runner.On({"ip", "-o", "link", "show"}, kLinks);
  // inside counts the handlers running at this moment, and most keeps the highest count seen.
  std::atomic<int> inside{0}, most{0};
  runner.OnCall({"resolvectl"}, [&](const base::RecordingRunner::Call&) {
    int n = ++inside;
    most = std::max(most.load(), n);
    // Gives the other threads a chance to enter while inside is still raised.
    std::this_thread::yield();
    inside--;
    return base::CommandResult{};
  });
  linuxManager m(runner);
  std::vector<std::jthread> threads;
  threads.reserve(4);
  // Four threads with 50 Sets each, at three commands a Set, record 600 lines.
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; j++) EXPECT_TRUE(m.Set({"1.1.1.1"}));
    });
  }
  // Destroying a jthread joins it, so all the Sets are finished before the results are read.
  threads.clear();
  EXPECT_EQ(most.load(), 1);
  auto lines = runner.Lines();
  // Steps through one Set at a time. The threads use equal arguments, yet a mix of two Sets would
  // still break the order within some group of three.
  for (size_t i = 0; i + 2 < lines.size(); i += 3) {
    EXPECT_EQ(lines[i], "ip -o link show");
    EXPECT_EQ(lines[i + 1], "resolvectl dns utun 1.1.1.1");
    EXPECT_EQ(lines[i + 2], "resolvectl domain utun ~.");
  }
}

}  // namespace
}  // namespace kavri::dnsmgr
