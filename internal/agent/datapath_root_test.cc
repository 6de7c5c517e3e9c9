// Self-configuration, repair and the reconcile loop on a real tunnel: a
// started Userspace ("utun") inside a namespace whose veth's far end is
// the default gateway, with the Linux route manager acting there. Needs
// root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/datapath_fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/base/encoding.h"
#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"
#include "internal/route/linux.h"
#include "internal/wg/userspace.h"
#include "internal/wireguard/crypto.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using base::testutil::InNetns;
using base::testutil::RunCmd;

// Checks the Agent's data-path methods against what the kernel reports. The fixture builds a
// namespace, starts a tunnel in it and gives the Agent a route manager whose commands run there. A
// test then configures the interface, changes the host or the device address behind the Agent's
// back, and reads `ip` output together with logs, ledger and counters. The tunnel has to be
// started before its name is captured, and the name captured before anything is configured.
// Counters come from agentMetrics(), not from the fixture's Agent, so they are compared with a
// value read beforehand.
double reconcileCount(const std::string& result) {
  return agentMetrics().datapathReconcile.WithLabelValues(result).Value();
}

class DatapathRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    net.Make("kdp");
    // A fatal failure inside Make ends only Make itself, so SetUp has to look for it and stop
    // before using a half-built namespace.
    if (HasFatalFailure()) return;
    ns = net.ns_a;
    ASSERT_TRUE(RunCmd({"ip", "-n", ns, "route", "add", "default", "via", "198.18.0.2", "dev", net.veth_a}).ok());
    tunnel = std::make_shared<wg::Userspace>(wg::Config{.PrivateKey = base::Base64Encode(wireguard::NewPrivateKey())});
    base::Status st;
    // The device belongs to the namespace in which it is created, so Start runs inside ns; the
    // route manager's commands would not find it elsewhere.
    InNetns(ns, [&] { st = tunnel->Start(); });
    ASSERT_TRUE(st.has_value()) << st.error().text();
    runner = std::make_unique<base::testutil::NetnsRunner>(ns);
    rm = std::make_shared<route::linuxRouteManager>(*runner);
    a = Agent::New(nullptr, tunnel, std::make_shared<Broker>());
    t = std::make_unique<datapathTestAccess>(*a);
    a->SetRouteManager(rm);
    a->SetSelfConfigure(true);
    t->setDevice("10.168.0.5", "");
    t->captureTunIface(tunnel);
    ASSERT_EQ(t->tunIface(), "utun");
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when tunnel may still be null.
    if (tunnel) InNetns(ns, [&] { (void)tunnel->Stop(); });
  }

  // A failing command is reported without ending the test, and its output is still returned to the
  // caller.
  std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    auto r = RunCmd(args);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
  bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  base::testutil::VethPair net;
  std::string ns;
  std::shared_ptr<wg::Userspace> tunnel;
  // Declared before rm and a, so it is destroyed after them: rm is built over *runner, and the
  // Agent shares rm.
  std::unique_ptr<base::testutil::NetnsRunner> runner;
  std::shared_ptr<route::linuxRouteManager> rm;
  std::shared_ptr<Agent> a;
  std::unique_ptr<datapathTestAccess> t;
};

TEST_F(DatapathRootTest, ConfigureReadBackAndTearDown) {
  ASSERT_TRUE(t->configureInterface().has_value());
  EXPECT_TRUE(has(ip({"-o", "addr", "show", "dev", "utun"}), "inet 10.168.0.5/32"));
  EXPECT_TRUE(has(ip({"link", "show", "dev", "utun"}), ",UP"));
  EXPECT_TRUE(has(ip({"route", "show"}), "10.168.0.0/16 dev utun"));
  EXPECT_TRUE(t->verifyDatapathReadback().has_value());

  t->teardownInterface();
  EXPECT_FALSE(has(ip({"-o", "addr", "show", "dev", "utun"}), "10.168.0.5"));
  EXPECT_FALSE(has(ip({"route", "show"}), "10.168.0.0/16"));
}

TEST_F(DatapathRootTest, OverlayCollisionStopsUnlessForced) {
  ip({"addr", "add", "10.168.5.1/24", "dev", net.veth_a});
  auto st = t->configureInterface();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "overlay CIDR 10.168.0.0/16 collides with existing route \"10.168.5.0/24 dev " +
                                   net.veth_a +
                                   " proto kernel scope link src 10.168.5.1\"; pick a different COORD_OVERLAY_CIDR "
                                   "or pass --force");
  // The collision is found before the address is assigned, so a refused configuration leaves utun
  // without it.
  EXPECT_FALSE(has(ip({"-o", "addr", "show", "dev", "utun"}), "10.168.0.5"));

  a->SetForceStart(true);
  base::LogCapture logs;
  ASSERT_TRUE(t->configureInterface().has_value());
  EXPECT_TRUE(logs.Contains("agent: WARNING overlay CIDR 10.168.0.0/16 collides with \"10.168.5.0/24 dev " +
                            net.veth_a + " proto kernel scope link src 10.168.5.1\"; proceeding (--force)"));
  // Both routes now coexist. The read-back asks whether the /16 is on utun, which the veth's
  // narrower /24 does not change.
  EXPECT_TRUE(t->verifyDatapathReadback().has_value());
}

TEST_F(DatapathRootTest, LoopPutsBackADeletedRouteAndCountsABusyTick) {
  ASSERT_TRUE(t->configureInterface().has_value());
  uint64_t epoch = t->up();
  // Set before the loop thread starts, so its checks come 200 ms apart.
  t->locked([](auto&, auto&, auto& dp) { dp.datapathReconcileTick = 200ms; });
  base::LogCapture logs;
  double repaired = reconcileCount("repaired"), busy = reconcileCount("busy");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread loop([&, ctx = ctx] { t->loop(ctx, epoch); });

  ip({"route", "del", "10.168.0.0/16", "dev", "utun"});
  ASSERT_TRUE(logs.WaitFor("agent: ⚠️ 数据面【自愈】"));
  EXPECT_TRUE(has(ip({"route", "show"}), "10.168.0.0/16 dev utun"));
  EXPECT_TRUE(logs.Contains("agent: ⚠️ 数据面对账【修复了】utun:"));
  EXPECT_TRUE(logs.Contains("去查那个东西(系统网络重置 / 另一个 VPN 刷表 / 睡眠唤醒 / 手滑 route delete)。epoch=1"));
  EXPECT_EQ(reconcileCount("repaired"), repaired + 1);
  EXPECT_EQ(t->repairs().repairs, 1);

  // A holder keeps the lock past one check's 3 s wait: one busy tick.
  ASSERT_TRUE(t->acquire(base::Context(), 5s));
  // With the lock held, a check starts within about 200 ms and gives up 3 s later. Releasing right
  // after this line keeps the count at one, since a second busy tick would need another full 3 s
  // wait.
  ASSERT_TRUE(logs.WaitFor("agent: 数据面对账:3s 内没拿到数据面锁,跳过本轮(有 up/down 在跑,或隧道已 wedged)"));
  t->release();
  EXPECT_EQ(reconcileCount("busy"), busy + 1);
  cancel();
  loop.join();
  // Read again after the join: cancelling the loop must not add a busy tick.
  EXPECT_EQ(reconcileCount("busy"), busy + 1);
}

TEST_F(DatapathRootTest, AddressSwapMovesTheAddressOrLeavesTheHostAlone) {
  ASSERT_TRUE(t->configureInterface().has_value());
  t->up();
  t->setDevice("10.168.0.6", "");
  // The new address is read from the device set just before; the arguments name the old one, which
  // is to be removed.
  ASSERT_TRUE(t->reconfigureSelfAddress("10.168.0.5", "").has_value());
  std::string addrs = ip({"-o", "addr", "show", "dev", "utun"});
  EXPECT_TRUE(has(addrs, "inet 10.168.0.6/32")) << addrs;
  EXPECT_FALSE(has(addrs, "10.168.0.5")) << addrs;
  EXPECT_EQ(t->getLedger().addrs, std::vector<std::string>{"10.168.0.6/32"});

  ASSERT_TRUE(t->acquire(base::Context(), 1s));
  t->setDevice("10.168.0.7", "");
  auto st = t->reconfigureSelfAddress("10.168.0.6", "");
  t->release();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "self VIP 热换:3s 内没拿到数据面锁(有 up/down/对账在跑,或隧道已 wedged #210)——一个字节都没动,下一次 peer "
            "sync 会重试");
  EXPECT_EQ(ip({"-o", "addr", "show", "dev", "utun"}), addrs);
  EXPECT_EQ(t->getLedger().addrs, std::vector<std::string>{"10.168.0.6/32"});
}

}  // namespace
}  // namespace kavri::agent
