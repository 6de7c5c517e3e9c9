// The data-path lock, guarded tunnel calls, interface self-configuration,
// the repair pass and the address swap, over the Linux route manager with
// a recording runner standing in for the host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "internal/agent/datapath_fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/base/logger.h"
#include "internal/route/linux.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Drives the Agent's data-path methods with scripted command replies and checks the exact
// commands, the ledger, the counters and the error and log texts. A typical test marks the Agent
// up, runs configureInterface to fill the ledger, scripts what the kernel would list, and then
// runs a read-back, repair, swap or tear-down that works from that ledger. Calls are cleared
// between steps so that a comparison covers one step. The guarded-call tests use functions that
// hang at a gate, and the loop tests use wake-ups and generation numbers in place of waiting for
// ticks. This shared error lets tests find the cause inside wrapped errors.
const base::Error kExit2 = base::Error::New("exit status 2");

// The counters outlive a fixture, so tests read one before the step and check the difference, not
// the total.
double reconcileCount(const std::string& result) {
  return agentMetrics().datapathReconcile.WithLabelValues(result).Value();
}

// Member order matters: rm is built over run, a over tun and t over *a, so each is made after what
// it needs and destroyed before it.
struct fixture {
  base::RecordingRunner run;
  std::shared_ptr<route::linuxRouteManager> rm = std::make_shared<route::linuxRouteManager>(run);
  std::shared_ptr<wg::Tunnel> tun;
  std::shared_ptr<Agent> a;
  std::unique_ptr<datapathTestAccess> t;

  // The parameter is moved into tun first, so the Agent is built from tun; the parameter itself is
  // empty by then.
  explicit fixture(bool selfConfigure = true, std::shared_ptr<wg::Tunnel> tunnel = std::make_shared<wg::Mock>())
      : tun(std::move(tunnel)),
        a(Agent::New(nullptr, tun, std::make_shared<Broker>())),
        t(std::make_unique<datapathTestAccess>(*a)) {
    a->SetRouteManager(rm);
    a->SetSelfConfigure(selfConfigure);
    t->setDevice("10.168.0.5", "");
    // Written directly because the mock is not started here and would name itself mock0, while the
    // scripted commands speak of utun.
    t->locked([](auto&, auto&, auto& dp) { dp.tunIface = "utun"; });
  }
  // The kernel's listings once the interface is fully configured.
  void kernelHasEverything() {
    // These replies list IPv4 entries alone, which is complete for a device without an IPv6
    // address, as the constructor sets it.
    run.On({"ip", "-o", "addr", "show", "dev", "utun"},
           "9: utun    inet 10.168.0.5/32 scope global utun\\       valid_lft forever preferred_lft forever\n");
    run.On({"ip", "route", "show", "dev", "utun"}, "10.168.0.0/16 scope link \n");
  }
};

// ---- lock and guarded calls ----

TEST(DatapathLockTest, BoundedWaitsAndDoubleRelease) {
  fixture f;
  base::LogCapture logs;
  ASSERT_TRUE(f.t->acquire(base::Context(), 100ms));
  // The lock does not let its own holder in again: a second acquire from the same thread runs out
  // its 100 ms and fails.
  EXPECT_FALSE(f.t->acquire(base::Context(), 100ms));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  auto start = std::chrono::steady_clock::now();
  // The lock is still held and the limit is an hour, so a prompt false can come only from the
  // cancelled context.
  EXPECT_FALSE(f.t->acquire(ctx, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
  f.t->release();
  EXPECT_FALSE(logs.Contains("BUG"));
  // A release without a holder is logged and ignored; the acquire after it shows that the lock
  // still works.
  f.t->release();
  EXPECT_TRUE(logs.Contains("agent: BUG: releaseDatapath 时并未持有数据面锁(忽略)"));
  EXPECT_TRUE(f.t->acquire(base::Context(), 100ms));
  f.t->release();
}

TEST(TunOpTest, ErrorsInTimePassThroughAndDoNotWedge) {
  fixture f;
  // The call fails well inside its 5 s, so the caller gets the call's own error text, with nothing
  // wrapped around it.
  auto st = f.t->tunOp("set_peers", 5s, [] { return base::Status(base::Fail(base::Error::New("device busy"))); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "device busy");
  // A limit of 0s is not taken as a wait that has already run out: the call runs and its success
  // comes back.
  EXPECT_TRUE(f.t->tunOp("start", 0s, [] { return base::Ok(); }).has_value());
  // A call that throws fails with its exception, and the process goes on.
  st = f.t->tunOp("set_peers", 5s, []() -> base::Status { throw std::runtime_error("out of peers"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("out of peers"), std::string::npos) << st.error().text();
  // Neither an error nor an exception marks the tunnel wedged; that verdict is for calls that do
  // not return in time.
  EXPECT_FALSE(f.a->Status().TunnelWedged);
}

TEST(TunOpTest, StopThatHangsWedgesTheTunnelWhileItRuns) {
  auto stuck = std::make_shared<stuckTunnel>();
  fixture f(true, stuck);
  base::LogCapture logs;
  std::shared_ptr<wg::Tunnel> t = stuck;
  // The lambda holds its own shared_ptr because the call goes on after tunOp has returned. A
  // reference to the local t could dangle.
  auto st = f.t->tunOp("stop", 200ms, [t] { return t->Stop(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "tun stop 超时 200ms:隧道 wedged(#210),需要重启进程才能恢复");
  EXPECT_EQ(agentMetrics().tunnelWedged.Value(), 1);
  Status s = f.a->Status();
  EXPECT_TRUE(s.TunnelWedged);
  EXPECT_EQ(s.TunnelWedgedOp, "stop");
  EXPECT_TRUE(logs.Contains("agent: tun stop 超时 200ms —— 判定隧道 wedged(#210"));

  // Refused on the standing verdict without waiting for the 30 s: the error names stop as the
  // first call to hang, and starts stays 0.
  auto start = f.t->tunOp("start", 30s, [t] { return t->Start(); });
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().text(), "tun start 跳过:隧道已判定 wedged(#210,首次卡死于 stop),需要重启进程才能恢复");
  EXPECT_EQ(stuck->starts.load(), 0);
  EXPECT_EQ(stuck->stops.load(), 1);

  // The abandoned call returns late: its result is dropped, and the
  // verdict, which named it, is lifted with it (said once).
  stuck->stopGate->Open();
  ASSERT_TRUE(logs.WaitFor("agent: tun stop ended after", 60s));
  s = f.a->Status();
  EXPECT_FALSE(s.TunnelWedged);
  EXPECT_EQ(s.TunnelWedgedOp, "");
  EXPECT_EQ(agentMetrics().tunnelWedged.Value(), 0);
  // Waits up to 60 s (6000 × 10 ms) for the abandoned thread to finish, including the lifting of
  // the verdict, so that it does not run on past the log capture and the fixture.
  for (int i = 0; i < 6000 && f.t->tunCallsRunning() > 0; ++i) std::this_thread::sleep_for(10ms);
}

// Two calls that hang at once: the first to overrun judges the tunnel
// wedged under one name, and the other's wait ends then, by its own
// overrun or by that judgement, whichever it sees first.
TEST(TunOpTest, TwoOverrunsAtOnceKeepOneName) {
  fixture f;
  base::LogCapture logs;
  // Shared with both lambdas by value, since their calls are still waiting at the gate when the
  // tunOp calls have returned.
  auto g = std::make_shared<gate>();
  base::Status r1, r2;
  {
    // Both threads join at the end of this block, so r1 and r2 can be read below without a lock.
    std::jthread t1([&] {
      r1 = f.t->tunOp("stop", 200ms, [g] {
        g->Wait();
        return base::Ok();
      });
    });
    std::jthread t2([&] {
      r2 = f.t->tunOp("set_peers", 200ms, [g] {
        g->Wait();
        return base::Ok();
      });
    });
  }
  ASSERT_FALSE(r1.has_value());
  ASSERT_FALSE(r2.has_value());
  // Either name may win the race, so the expected texts below are built from the one that was
  // recorded.
  std::string op = f.a->Status().TunnelWedgedOp;
  EXPECT_TRUE(op == "stop" || op == "set_peers") << op;
  int overruns = 0;
  for (const auto& [r, name] : {std::pair{&r1, "stop"}, std::pair{&r2, "set_peers"}}) {
    const std::string text = r->error().text();
    const std::string overran = fmt::format("tun {} 超时 200ms:隧道 wedged(#210),需要重启进程才能恢复", name);
    const std::string ended =
        fmt::format("tun {} 未完成:隧道已判定 wedged(#210,首次卡死于 {}),需要重启进程才能恢复", name, op);
    // If stop overruns first, its text is the timeout. The other call then reports its own
    // timeout, or says that it was ended by the verdict on stop; both are accepted.
    overruns += text == overran ? 1 : 0;
    EXPECT_TRUE(text == overran || text == ended) << text;
  }
  EXPECT_GE(overruns, 1);
  int lines = 0;
  for (const auto& text : logs.Texts()) lines += text.find("判定隧道 wedged(#210") != std::string::npos;
  // An overrun logs one verdict line, and a call ended by the other's verdict logs none, so the
  // two counts agree whether there were one or two overruns.
  EXPECT_EQ(lines, overruns);
  // The gauge is a flag, not a count: it stays 1 even when both calls overrun.
  EXPECT_EQ(agentMetrics().tunnelWedged.Value(), 1);
  g->Open();
}

TEST(TunOpTest, CaptureTunIface) {
  fixture f;
  f.t->locked([](auto&, auto&, auto& dp) { dp.tunIface.clear(); });
  // A null tunnel is accepted and leaves the name empty; a real one supplies its Name().
  f.t->captureTunIface(nullptr);
  EXPECT_EQ(f.t->tunIface(), "");
  f.t->captureTunIface(f.tun);
  EXPECT_EQ(f.t->tunIface(), "mock0");
}

// ---- self-configuration ----

TEST(SelfConfigTest, OffOrWithoutRouteManagerDoesNothing) {
  // With self-configuration off, the four calls below succeed or return without running a command.
  fixture f(false);
  EXPECT_TRUE(f.t->configureInterface().has_value());
  EXPECT_TRUE(f.t->verifyDatapathReadback().has_value());
  f.t->healStaleOverlayRoutes();
  f.t->teardownInterface();
  EXPECT_TRUE(f.run.Lines().empty());

  // Here self-configuration is on, so a missing tunnel is an error and not a quiet no-op. The
  // fixture has set tunIface to utun, and that name does not make up for the null tunnel.
  fixture noTun(true, nullptr);
  auto st = noTun.t->configureInterface();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "configureInterface: a.tun 为 nil(必须在 tun.Start() 之后调用)");

  fixture noIface;
  // An empty interface name is refused as well, before the first command, and the error quotes
  // both the name and the address to show which is missing.
  noIface.t->locked([](auto&, auto&, auto& dp) { dp.tunIface.clear(); });
  st = noIface.t->configureInterface();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "configureInterface: 该配却配不了(iface=\"\" vip=\"10.168.0.5\"):拒绝静默 no-op");
  EXPECT_TRUE(noIface.run.Lines().empty());
}

TEST(SelfConfigTest, ConfiguresAndRecordsTheLedger) {
  fixture f;
  f.t->setDevice("10.168.0.5", "fd5e:9a2c:4b71:1::5");
  base::LogCapture logs;
  ASSERT_TRUE(f.t->configureInterface().has_value());
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip route show",
                               "ip address add 10.168.0.5/32 dev utun",
                               "ip address add fd5e:9a2c:4b71:1::5/128 dev utun",
                               "ip link set utun up",
                               "ip route add 10.168.0.0/16 dev utun",
                               "ip route add fd5e:9a2c:4b71:1::/64 dev utun",
                           }));
  EXPECT_EQ(f.t->getLedger(),
            (datapathTestAccess::ledger{
                "utun", {"10.168.0.5/32", "fd5e:9a2c:4b71:1::5/128"}, "10.168.0.0/16", "fd5e:9a2c:4b71:1::/64"}));
  EXPECT_TRUE(logs.Contains(
      "agent: self-configured utun: [10.168.0.5/32 fd5e:9a2c:4b71:1::5/128] + route 10.168.0.0/16 (v6 route "
      "\"fd5e:9a2c:4b71:1::/64\")"));

  // Tear-down removes routes before addresses and empties the ledger even
  // when the commands fail.
  f.run.ClearCalls();
  // A one-word prefix matches all the `ip` commands, so the first delete already fails; the other
  // three must still be tried.
  f.run.On({"ip"}, "Cannot find device \"utun\"\n", kExit2);
  f.t->teardownInterface();
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip route del 10.168.0.0/16 dev utun",
                               "ip route del fd5e:9a2c:4b71:1::/64 dev utun",
                               "ip address del 10.168.0.5/32 dev utun",
                               "ip address del fd5e:9a2c:4b71:1::5/128 dev utun",
                           }));
  EXPECT_EQ(f.t->getLedger(), datapathTestAccess::ledger{});
  EXPECT_TRUE(logs.Contains("agent: tore down self-config on utun"));
}

TEST(SelfConfigTest, FailedV6AssignmentSkipsTheV6Route) {
  fixture f;
  f.t->setDevice("10.168.0.5", "fd5e:9a2c:4b71:1::5");
  // This longer prefix fails only the IPv6 assignment; the IPv4 one keeps the runner's default
  // success.
  f.run.On({"ip", "address", "add", "fd5e:9a2c:4b71:1::5/128"}, "Error: ipv6: IPv6 is disabled on this device.\n",
           kExit2);
  base::LogCapture logs;
  ASSERT_TRUE(f.t->configureInterface().has_value());
  // The IPv4 route is the last command, so no IPv6 route was tried without its address. The call
  // still succeeds, because IPv6 is best effort.
  EXPECT_EQ(f.run.Lines().back(), "ip route add 10.168.0.0/16 dev utun");
  // The ledger lists what was really installed: the failed IPv6 address is left out and the IPv6
  // route is empty.
  EXPECT_EQ(f.t->getLedger(), (datapathTestAccess::ledger{"utun", {"10.168.0.5/32"}, "10.168.0.0/16", ""}));
  EXPECT_TRUE(
      logs.Contains("agent: assign v6 fd5e:9a2c:4b71:1::5/128 failed (skipping v6 overlay route): "
                    "ip address add fd5e:9a2c:4b71:1::5/128 dev utun: exit status 2"));
  EXPECT_TRUE(logs.Contains("+ route 10.168.0.0/16 (v6 route \"\")"));
}

TEST(SelfConfigTest, FailuresStopAndLeaveWhatWasDoneInTheLedger) {
  struct Case {
    std::string name;
    std::vector<std::string> failing;
    std::string wantErr;
    datapathTestAccess::ledger wantLedger;
  };
  // The expected ledger shows how far the bring-up got. A failed assignment leaves it empty, while
  // a failed link-up or route leaves the interface and address that were already in place. The
  // collision row has no failing command and is checked in its own branch.
  std::vector<Case> cases = {
      {"collision", {}, "", {}},
      {"assign",
       {"ip", "address", "add"},
       "assign 10.168.0.5/32 on utun: ip address add 10.168.0.5/32 dev utun: exit status 2",
       {}},
      {"link up",
       {"ip", "link", "set"},
       "link up utun: ip link set utun up: exit status 2",
       {"utun", {"10.168.0.5/32"}, "", ""}},
      {"overlay route",
       {"ip", "route", "add"},
       "add overlay route 10.168.0.0/16 dev utun: ip route add 10.168.0.0/16 dev utun: exit status 2",
       {"utun", {"10.168.0.5/32"}, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    if (c.failing.empty()) {
      f.run.On({"ip", "route", "show"},
               "default via 198.18.0.2 dev eth0\n10.168.5.0/24 dev eth1 proto kernel scope link src 10.168.5.1 \n");
      auto st = f.t->configureInterface();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(),
                "overlay CIDR 10.168.0.0/16 collides with existing route \"10.168.5.0/24 dev eth1 proto kernel scope "
                "link src 10.168.5.1\"; pick a different COORD_OVERLAY_CIDR or pass --force");
      // The table is read and nothing else runs, so a collision leaves the host unchanged.
      EXPECT_EQ(f.run.Lines(), Lines{"ip route show"});
      continue;
    }
    f.run.On(c.failing, "RTNETLINK answers: Operation not permitted\n", kExit2);
    auto st = f.t->configureInterface();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.wantErr);
    // The added text must keep the runner's error in the chain, or callers could not test for the
    // cause.
    EXPECT_TRUE(base::Is(st.error(), kExit2));
    // What was done stays recorded because tear-down takes its deletes from the ledger; an entry
    // dropped here would stay on the host.
    EXPECT_EQ(f.t->getLedger(), c.wantLedger);
  }
}

TEST(SelfConfigTest, ReadbackStopsOnlyForMissingIPv4) {
  struct Case {
    std::string name;
    std::string addrs;   // `ip -o addr show` output
    std::string routes;  // `ip route show dev utun`
    std::string routes6;
    std::string wantErr;
    std::string wantLog;
  };
  const std::string v4 = "9: utun    inet 10.168.0.5/32 scope global utun\n";
  const std::string v6 = "9: utun    inet6 fd5e:9a2c:4b71:1::5/128 scope global \n";
  const std::string r4 = "10.168.0.0/16 scope link \n";
  const std::string r6 = "fd5e:9a2c:4b71:1::/64 metric 1024 pref medium\n";
  // A missing IPv4 address or route gives an error, while a missing IPv6 one gives a warning and
  // success. In each failing row one listing lacks one entry and the others stay complete.
  std::vector<Case> cases = {
      {"all there", v4 + v6, r4, r6, "", ""},
      {"route missing", v4 + v6, "", r6,
       "overlay route 10.168.0.0/16 不在 utun 上(内核回读):路由没装上,或被别的接口占着", ""},
      {"v4 address missing", v6, r4, r6,
       "VIP 10.168.0.5/32 不在 utun 上(内核回读):地址没装上,或还挂在另一个(并发 Up/re-exec 留下的)接口上 —— "
       "隧道会没有源地址,mesh 全不通",
       ""},
      {"v6 address missing", v4, r4, r6, "",
       "agent: WARNING v6 地址 fd5e:9a2c:4b71:1::5/128 不在 utun 上(内核回读):mesh v6 可能不通(best-effort,不阻断 up)"},
      {"v6 route missing", v4 + v6, r4, "", "",
       "agent: WARNING v6 overlay 路由 fd5e:9a2c:4b71:1::/64 不在 utun 上(内核回读):mesh v6 "
       "可能不通(best-effort,不阻断 "
       "up)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.t->setDevice("10.168.0.5", "fd5e:9a2c:4b71:1::5");
    // Runs on the runner's default replies; the listings are scripted afterwards, so they affect
    // the read-back alone.
    ASSERT_TRUE(f.t->configureInterface().has_value());
    f.run.On({"ip", "-o", "addr", "show", "dev", "utun"}, c.addrs);
    f.run.On({"ip", "route", "show", "dev", "utun"}, c.routes);
    f.run.On({"ip", "-6", "route", "show", "dev", "utun"}, c.routes6);
    base::LogCapture logs;
    auto st = f.t->verifyDatapathReadback();
    if (c.wantErr.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.wantErr);
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs.Contains(c.wantLog));
    }
  }
  // Probe errors never stop a bring-up.
  fixture f;
  ASSERT_TRUE(f.t->configureInterface().has_value());
  // A failed probe differs from an empty listing: empty means the route is gone, which is an
  // error, while a failed command says nothing either way and is logged as a warning.
  f.run.On({"ip"}, "", kExit2);
  base::LogCapture logs;
  EXPECT_TRUE(f.t->verifyDatapathReadback().has_value());
  EXPECT_TRUE(
      logs.Contains("agent: WARNING overlay 路由回读失败(无法判断,继续 up):route 10.168.0.0/16 dev utun: ip "
                    "route show dev utun: exit status 2"));
}

TEST(SelfConfigTest, StaleRouteHealSkipsAConfiguredInterface) {
  fixture f;
  base::LogCapture logs;
  // Nothing is configured yet, so the heal is not skipped. This is checked first because the
  // capture keeps its lines, and the skip message from the second call would hide a mistake here.
  f.t->healStaleOverlayRoutes();
  EXPECT_FALSE(logs.Contains("跳过 stale-route heal"));
  ASSERT_TRUE(f.t->configureInterface().has_value());
  // The ledger now names utun, so an overlay route there is this process's own and must not be
  // handled as a leftover.
  f.t->healStaleOverlayRoutes();
  EXPECT_TRUE(logs.Contains("agent: 跳过 stale-route heal:本进程已持有配好的接口 utun(overlay 路由不是「前任残留」)"));
}

// ---- repair pass ----

TEST(ReconcileTest, OutcomesAndTheirCounts) {
  fixture f;
  // Needed first: ReconcileInterfaceNow refuses to run unless the state is up.
  f.t->up();
  ASSERT_TRUE(f.t->configureInterface().has_value());
  f.kernelHasEverything();

  double healthy = reconcileCount("healthy");
  base::LogCapture logs;
  EXPECT_TRUE(f.a->ReconcileInterfaceNow(base::Context()).has_value());
  EXPECT_EQ(reconcileCount("healthy"), healthy + 1);
  EXPECT_TRUE(logs.Contains("agent: 数据面对账:一切正常(VIP + overlay 路由都在,已【真的探测过】),无需修复"));
  EXPECT_EQ(f.t->repairs().overlayRouteOK, std::optional<bool>(true));
  EXPECT_EQ(f.t->repairs().repairs, 0);

  // A deadline already passed: abandoned before the first command.
  double failed = reconcileCount("failed");
  f.run.ClearCalls();
  // The deadline lies 1 s in the past, so the pass stops at its first step, the address probe that
  // the error names, and counts as failed.
  auto r = f.t->reconcileWithin(base::RealClock().Now() - 1s);
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_EQ(r.err.text(),
            "reconcileInterface: 本轮预算耗尽(发起新命令的截止点已过),在【发起 HasIP(10.168.0.5/32)】之前放弃本轮 —— "
            "绝不持着数据面锁继续磨(Down()/Up() 还等着它);下一轮 tick 再来");
  EXPECT_TRUE(f.run.Lines().empty());
  EXPECT_EQ(reconcileCount("failed"), failed + 1);
  // The earlier true is dropped: a pass that probed nothing leaves the route's state unknown, not
  // good.
  EXPECT_EQ(f.t->repairs().overlayRouteOK, std::nullopt);

  // The ledger names another interface than the tunnel's.
  f.t->locked([](auto&, auto&, auto& dp) { dp.tunIface = "utun9"; });
  // An unset time means no deadline, so the pass gets as far as comparing the interfaces: utun9 is
  // the tunnel's, utun the ledger's. It refuses to install on either.
  r = f.t->reconcileWithin(base::kUnsetTime);
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_EQ(
      r.err.text(),
      "reconcileInterface: 簿记不自洽(当前隧道是 utun9,而账本记的是 utun)——拒绝往一个不是当前隧道的接口上装数据面");
  EXPECT_EQ(reconcileCount("failed"), failed + 2);

  // An IPv4 probe that cannot tell: stop, re-install nothing.
  f.t->locked([](auto&, auto&, auto& dp) { dp.tunIface = "utun"; });
  f.run.On({"ip", "-o", "addr", "show", "dev", "utun"}, "", kExit2);
  f.run.ClearCalls();
  r = f.t->reconcileWithin(base::kUnsetTime);
  EXPECT_EQ(r.err.text(),
            "reconcileInterface: 地址 10.168.0.5/32 探测失败(无法判断,本次跳过,不重装):ip -o addr show dev utun: exit "
            "status 2");
  // The pass ends at the failed address probe. Installing after an unknown answer could change a
  // data path that is in order.
  EXPECT_EQ(f.run.Lines(), Lines{"ip -o addr show dev utun"});
}

TEST(ReconcileTest, PutsBackWhatIsMissing) {
  fixture f;
  f.t->up();
  ASSERT_TRUE(f.t->configureInterface().has_value());
  f.kernelHasEverything();
  // The overlay route is gone until the pass adds it again.
  auto present = std::make_shared<std::atomic<bool>>(false);
  f.run.OnCall({"ip", "route", "show", "dev", "utun"}, [present](const base::RecordingRunner::Call&) {
    return base::CommandResult{*present ? "10.168.0.0/16 scope link \n" : "", {}};
  });
  f.run.OnCall({"ip", "route", "add"}, [present](const base::RecordingRunner::Call&) {
    *present = true;
    return base::CommandResult{};
  });
  double repaired = reconcileCount("repaired");
  base::LogCapture logs;
  f.run.ClearCalls();
  EXPECT_TRUE(f.a->ReconcileInterfaceNow(base::Context()).has_value());
  // The address is probed and found, the link is set up without a probe, and the route is probed,
  // added and probed again. The last read decides the outcome; a successful add alone is not taken
  // as proof.
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip -o addr show dev utun",
                               "ip link set utun up",
                               "ip route show dev utun",
                               "ip route add 10.168.0.0/16 dev utun",
                               "ip route show dev utun",
                           }));
  EXPECT_EQ(reconcileCount("repaired"), repaired + 1);
  EXPECT_TRUE(logs.Contains("agent: 对账:overlay 路由 10.168.0.0/16 不在 utun 上,已补装"));
  EXPECT_TRUE(logs.Contains("agent: ⚠️ 数据面对账【修复了】utun:"));
  EXPECT_TRUE(logs.Contains("路由=10.168.0.0/16 v6路由= 地址=[10.168.0.5/32];修复后回读 overlayRouteOK=true"));
  auto rec = f.t->repairs();
  EXPECT_EQ(rec.overlayRouteOK, std::optional<bool>(true));
  EXPECT_EQ(rec.repairs, 1);
  EXPECT_FALSE(rec.lastRepairAt.IsZero());
}

TEST(ReconcileTest, RepairThatDoesNotLandCountsOnceAsRepaired) {
  fixture f;
  f.t->up();
  ASSERT_TRUE(f.t->configureInterface().has_value());
  f.kernelHasEverything();
  // The add still succeeds by default, but the listing stays empty, so the read-back contradicts
  // it.
  f.run.On({"ip", "route", "show", "dev", "utun"}, "");  // another interface holds it
  double repaired = reconcileCount("repaired"), failed = reconcileCount("failed");
  auto r = f.t->reconcileWithin(base::kUnsetTime);
  // Outcome and counter differ here on purpose of the check: the caller gets "failed" with
  // repaired set, while the metric rises under "repaired" and not under "failed", so one pass is
  // counted once.
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_TRUE(r.repaired);
  EXPECT_EQ(
      r.err.text(),
      "reconcileInterface: 补装了 overlay 路由 10.168.0.0/16,但回读显示它【仍然】不在 utun 上(多半是被另一个接口占着:"
      "残留的 ifscoped clone / 另一个 VPN 客户端)——修复没有落地,需要人工介入");
  EXPECT_EQ(reconcileCount("repaired"), repaired + 1);
  EXPECT_EQ(reconcileCount("failed"), failed);
  // False and not unset: the read-back worked and showed that the route is absent.
  EXPECT_EQ(f.t->repairs().overlayRouteOK, std::optional<bool>(false));
  EXPECT_EQ(f.t->repairs().repairs, 1);
}

TEST(ReconcileTest, RepairNowRefusals) {
  fixture off(false);
  // The state is checked before self-configuration: this Agent has neither, and the error speaks
  // of not being up.
  auto st = off.a->ReconcileInterfaceNow(base::Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "repair_datapath: agent not up(数据面对账只在 up 态有意义;先把它连上)");

  off.t->up();
  double skipped = reconcileCount("skipped");
  base::LogCapture logs;
  // A skipped pass is an error to the caller, since nothing was probed and success would read as
  // "all is well". It has its own counter, "skipped".
  st = off.a->ReconcileInterfaceNow(base::Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "repair_datapath: 跳过,没有对账 —— 这台机器没有可对的账本(--self-configure 关着 = 数据面由外部脚本配的,"
            "或本进程还没配过接口)。这【不是】「一切正常」:一次探测都没做过。这个按钮对它无效");
  EXPECT_TRUE(logs.Contains("agent: 数据面对账:【跳过 —— 没有对账】(未启用自配 / 无 route manager / 无接口簿记)"));
  EXPECT_EQ(reconcileCount("skipped"), skipped + 1);
  EXPECT_TRUE(off.run.Lines().empty());

  // The lock stays busy: refused after 3 s, and the lock is not taken away.
  ASSERT_TRUE(off.t->acquire(base::Context(), 1s));
  st = off.a->ReconcileInterfaceNow(base::Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "repair_datapath: datapath busy(3s 内没拿到数据面锁 —— 要么正有一个 up/down 在跑(它自己就会重建数据面),"
            "要么这条隧道已经 wedged(#210,需重启进程)。过几秒再试一次)");
  // The test still holds the lock after the refusal; if the refused call had released it, this
  // acquire would succeed.
  EXPECT_FALSE(off.t->acquire(base::Context(), 10ms));
  off.t->release();
}

// ---- address swap ----

TEST(AddressSwapTest, MovesTheAddressAndTheLedger) {
  fixture f;
  f.t->setDevice("10.168.0.5", "fd5e:9a2c:4b71:1::5");
  f.t->up();
  ASSERT_TRUE(f.t->configureInterface().has_value());
  f.run.ClearCalls();
  // The device must hold the new address before the swap, which takes the old pair as arguments
  // and reads the new one from the session.
  f.t->setDevice("10.168.0.6", "fd5e:9a2c:4b71:1::5");
  base::LogCapture logs;
  ASSERT_TRUE(f.t->reconfigureSelfAddress("10.168.0.5", "fd5e:9a2c:4b71:1::5").has_value());
  EXPECT_EQ(f.run.Lines(), (Lines{
                               "ip address del 10.168.0.5/32 dev utun",
                               "ip address add 10.168.0.6/32 dev utun",
                               "ip address add fd5e:9a2c:4b71:1::5/128 dev utun",
                           }));
  EXPECT_EQ(f.t->getLedger().addrs, (Lines{"10.168.0.6/32", "fd5e:9a2c:4b71:1::5/128"}));
  EXPECT_EQ(f.t->getLedger().route, "10.168.0.0/16");
  EXPECT_TRUE(
      logs.Contains("agent: self VIP changed 10.168.0.5 -> 10.168.0.6, reconfigured utun(账本已换成 [10.168.0.6/32 "
                    "fd5e:9a2c:4b71:1::5/128])"));

  // A budget already spent: the ledger changes, no command runs, one line.
  f.run.ClearCalls();
  // 1 ns has passed before the first address command could start, which forces the path where the
  // swap gives up.
  f.t->locked([](auto&, auto&, auto& dp) { dp.vipSwapBudget = 1ns; });
  f.t->setDevice("10.168.0.7", "");
  ASSERT_TRUE(f.t->reconfigureSelfAddress("10.168.0.6", "fd5e:9a2c:4b71:1::5").has_value());
  // The ledger takes the new address although the host was not changed, and drops the IPv6 entry
  // the device no longer has. A later repair pass works from it and can install what is missing.
  EXPECT_EQ(f.t->getLedger().addrs, Lines{"10.168.0.7/32"});
  EXPECT_TRUE(logs.Contains(
      "agent: ⚠️ self VIP 热换:整轮预算 1ns 耗尽,放弃剩余地址操作 —— 绝不持着数据面锁继续磨(并发的 Down / re-exec "
      "gracefulDown 还等着它,拖过 dpAcquireDown=10s 会把它饿死);账本已先行换成新地址,下一轮对账 "
      "tick(≤30s)会把没装上的补回来"));
}

TEST(AddressSwapTest, RefusalsTouchNothing) {
  fixture f;
  f.t->up();
  ASSERT_TRUE(f.t->configureInterface().has_value());
  // Taken after configuration, so the cases compare with a filled ledger and would notice a lost
  // entry.
  const auto ledger = f.t->getLedger();
  f.run.ClearCalls();
  struct Case {
    std::string name;
    std::string newV4;
    std::function<void()> arrange, undo;
    std::string wantErr;
  };
  // Two rows have a bad new address, which must be refused before the old one is removed. The
  // other two change the state or hold the lock, and give back what they changed through undo.
  std::vector<Case> cases = {
      {"empty address", "", [] {}, [] {}, "self VIP 热换:新 VIP \"\" 不是 IPv4 地址 —— 一个字节都没动"},
      {"not IPv4", "fd5e::6", [] {}, [] {}, "self VIP 热换:新 VIP \"fd5e::6\" 不是 IPv4 地址 —— 一个字节都没动"},
      {"left up", "10.168.0.6", [&] { f.t->locked([](auto& life, auto&, auto&) { life.state = State::kLoggedIn; }); },
       [&] { f.t->locked([](auto& life, auto&, auto&) { life.state = State::kUp; }); },
       "self VIP 热换:等锁期间 agent 离开了 up 态(state=logged_in)——一个字节都没动"},
      {"lock busy", "10.168.0.6", [&] { ASSERT_TRUE(f.t->acquire(base::Context(), 1s)); }, [&] { f.t->release(); },
       "self VIP 热换:3s 内没拿到数据面锁(有 up/down/对账在跑,或隧道已 wedged #210)——一个字节都没动,下一次 peer sync "
       "会重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.t->setDevice(c.newV4, "");
    c.arrange();
    auto st = f.t->reconfigureSelfAddress("10.168.0.5", "");
    // Undone before the checks, because a failing ASSERT returns at once and would leave the lock
    // held or the state changed.
    c.undo();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.wantErr);
    EXPECT_TRUE(f.run.Lines().empty());
    EXPECT_EQ(f.t->getLedger(), ledger);
  }
  // Comes last, since nothing in this test takes a shutdown back; the cases above would meet it
  // too.
  f.t->beginShutdown();
  f.t->setDevice("10.168.0.6", "");
  auto st = f.t->reconfigureSelfAddress("10.168.0.5", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "self VIP 热换:进程正在停服,放弃(绝不在拆除中的数据面上装地址)");
}

// ---- reconcile loop ----

TEST(ReconcileLoopTest, EndsWhenItsGenerationIsGone) {
  fixture f;
  // The first generation of a new Agent is 1, the epoch that the log lines below name.
  uint64_t epoch = f.t->up();
  ASSERT_TRUE(f.t->configureInterface().has_value());
  f.kernelHasEverything();
  base::LogCapture logs;
  // With a tick of an hour, a check during the test can come only from a wake-up.
  f.t->locked([](auto&, auto&, auto& dp) { dp.datapathReconcileTick = 1h; });
  // A pending wake-up makes the first check run at once.
  f.t->wake();
  double healthy = reconcileCount("healthy");
  std::jthread loop([&] { f.t->loop(base::Context(), epoch); });
  ASSERT_TRUE(logs.WaitFor("agent: 数据面对账循环启动(epoch=1,tick=1h0m0s)"));
  while (reconcileCount("healthy") < healthy + 1) std::this_thread::sleep_for(1ms);

  // The generation goes from 1 to 2 while the state stays up, so the loop must notice the number.
  // The wake-up that follows is needed, or it would sleep until the next tick.
  f.t->bumpEpoch();
  f.t->wake();
  loop.join();
  EXPECT_TRUE(logs.Contains("agent: 数据面对账循环退出(state=up epoch=2,启动时是 1)——这一代的数据面已经没了"));

  // Shutting down ends a check with the lock free again.
  f.t->beginShutdown();
  // Epoch 2 is the current one, so the false, which tells the loop to end, comes from the shutdown
  // and not from a stale generation.
  EXPECT_FALSE(f.t->tickOnce(base::Context(), 2));
  EXPECT_TRUE(logs.Contains("agent: 数据面对账循环退出:进程正在停服(绝不在拆除中的数据面上重装路由)"));
  // Shows that the check gave the lock back, and keeps it held so that the next check has to wait.
  EXPECT_TRUE(f.t->acquire(base::Context(), 10ms));

  // A check waiting for the lock when its context ends: no "busy".
  double busy = reconcileCount("busy");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread waiting([&, ctx = ctx] { EXPECT_FALSE(f.t->tickOnce(ctx, 2)); });
  // The cancel may come before or during the wait for the lock; in both cases the check returns
  // false and adds nothing to "busy", which is meant for a wait that ran out.
  cancel();
  waiting.join();
  EXPECT_EQ(reconcileCount("busy"), busy);
  f.t->release();
}

}  // namespace
}  // namespace kavri::agent
