/*
 * Runs the traceroute collector against real kernel networking, so both tests need root and skip
 * without it. The first builds three network namespaces in a row, the middle one routing, and
 * traces from one end to the other, once with the far end answering and once with its ICMP
 * dropped. The traced text is compared down to its column padding. The second test forks a child
 * that gives up root and checks the error text the child sends back through a pipe.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/diag/diag.h"
#include "internal/base/netns_testutil.h"

namespace kavri::agent::diag {
namespace {

using base::testutil::InNetns;
using base::testutil::RunCmd;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ns1 (198.18.1.2) - router (198.18.1.1 | 198.18.2.1) - ns3 (198.18.2.2).
class ChainedNamespaces {
 public:
  ChainedNamespaces() {
    // The process id and a counter keep the names apart between parallel runs and between fixtures
    // of one process.
    static int counter = 0;
    std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    ns1 = "trA" + id;
    router = "trR" + id;
    ns3 = "trC" + id;
  }
  ~ChainedNamespaces() {
    for (const auto& ns : made_) RunCmd({"ip", "netns", "del", ns});
  }
  void Make() {
    for (const auto& ns : {ns1, router, ns3}) {
      ASSERT_TRUE(RunCmd({"ip", "netns", "add", ns}).ok());
      // Noted right after the namespace exists, so the destructor also removes it when a later
      // step fails.
      made_.push_back(ns);
      ASSERT_TRUE(RunCmd({"ip", "-n", ns, "link", "set", "lo", "up"}).ok());
    }
    Link(ns1, "198.18.1.2", router, "198.18.1.1", "a");
    Link(ns3, "198.18.2.2", router, "198.18.2.1", "c");
    // Without forwarding the middle namespace would pass nothing on, and hop 2 would never answer.
    ASSERT_TRUE(RunCmd({"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns1, "route", "add", "default", "via", "198.18.1.1"}).ok());
    // The far end needs a way back too, or its echo replies would not reach ns1.
    ASSERT_TRUE(RunCmd({"ip", "-n", ns3, "route", "add", "default", "via", "198.18.2.1"}).ok());
  }
  std::string ns1, router, ns3;

 private:
  void Link(const std::string& host, const std::string& hostAddr, const std::string& r, const std::string& rAddr,
            const std::string& tag) {
    // made_ holds three names at both calls, so the tag is what tells the links apart: tha3 and
    // tra3, then thc3 and trc3.
    std::string hv = "th" + tag + std::to_string(made_.size()), rv = "tr" + tag + std::to_string(made_.size());
    ASSERT_TRUE(RunCmd({"ip", "link", "add", hv, "netns", host, "type", "veth", "peer", "name", rv, "netns", r}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", host, "addr", "add", hostAddr + "/24", "dev", hv}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", r, "addr", "add", rAddr + "/24", "dev", rv}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", host, "link", "set", hv, "up"}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", r, "link", "set", rv, "up"}).ok());
  }
  std::vector<std::string> made_;
};

base::Result<std::string> traceFrom(const std::string& ns, const std::string& params) {
  base::Result<std::string> out;
  InNetns(ns, [&] { out = collectTraceroute(base::Context::Background(), params, {}); });
  return out;
}

TEST(TracerouteRootTest, ThroughARouterAndWithTheTargetSilent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ChainedNamespaces n;
  // A failed ASSERT inside Make only returns from Make; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(n.Make());

  auto out = traceFrom(n.ns1, R"({"target":"198.18.2.2"})");
  ASSERT_TRUE(out) << out.error().text();
  // The 10-character address is padded to 15 and followed by one more space, hence six spaces.
  EXPECT_THAT(*out, StartsWith("traceroute to 198.18.2.2 (path: ?), max 30 hops\n 1  198.18.1.1      "));
  EXPECT_THAT(*out, HasSubstr("\n 2  198.18.2.2      "));
  EXPECT_THAT(*out, HasSubstr(" (target)\n到达目标 198.18.2.2\n"));

  // Only the far end's input is dropped, so the router still answers hop 1. Hops 2 to 6 are the
  // five silent ones that end the trace.
  ASSERT_TRUE(RunCmd({"ip", "netns", "exec", n.ns3, "iptables", "-A", "INPUT", "-p", "icmp", "-j", "DROP"}).ok());
  auto silent = traceFrom(n.ns1, R"({"target":"198.18.2.2"})");
  ASSERT_TRUE(silent) << silent.error().text();
  EXPECT_THAT(*silent, HasSubstr("\n 1  198.18.1.1      "));
  EXPECT_THAT(*silent, EndsWith(" 2  *\n 3  *\n 4  *\n 5  *\n 6  *\n"
                                "(连续 5 跳无响应,提前停止——可能被防火墙拦截或目标不可达)\n"
                                "未在 30 跳内到达目标 198.18.2.2\n"));
}

TEST(TracerouteRootTest, UnprivilegedFailsToListen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The group goes first, because after giving up the user id the process may no longer change
    // its groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    auto p = dialICMPProber(netx::Addr::MustParse("127.0.0.1"), std::chrono::seconds(1));
    std::string text = p ? "ok" : p.error().text();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  // The parent's own write end has to be closed, or the read loop would never see the end of the
  // pipe.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "listen icmp: socket: operation not permitted");
}

}  // namespace
}  // namespace kavri::agent::diag
