// The exit-node client against real parts inside a namespace: the Linux
// route manager installing exit routing through the namespace's veth
// default gateway, and the forwarder liveness probe against a real DNS
// forwarder on a loopback address there. The host's system DNS is a
// recording stand-in. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/agent/exit_fakes_test.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/encoding.h"
#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"
#include "internal/magicdns/local_server.h"
#include "internal/route/linux.h"
#include "internal/wg/userspace.h"
#include "internal/wireguard/crypto.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using base::testutil::InNetns;
using base::testutil::RunCmd;

// Runs `ip` in the namespace and keeps the command lines.
class countingRunner final : public base::CommandRunner {
 public:
  explicit countingRunner(std::string ns) : inner(std::move(ns)) {}
  using CommandRunner::Run;
  base::CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                          const base::CommandOptions& opts) override {
    {
      // The lock covers the counter alone and is dropped before the command runs, so Count() does
      // not wait for a slow `ip`.
      std::lock_guard lk(mu);
      ++count;
    }
    return inner.Run(program, args, opts);
  }
  int Count() {
    std::lock_guard lk(mu);
    return count;
  }

 private:
  base::testutil::NetnsRunner inner;
  std::mutex mu;
  int count = 0;
};

// Polls (real time, at most 10 s) until pred holds.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the last sleep, so a condition that came true during it is not reported as
  // a timeout.
  return pred();
}

class ExitRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp but TearDown still runs, with a and tun null; TearDown therefore has to
    // cope with a set-up that stopped at any of these steps.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    net.Make("kex");
    // A fatal assertion inside a helper returns from that helper alone, so the failure has to be
    // looked for here before net's names are used.
    if (HasFatalFailure()) return;
    ns = net.ns_a;
    // The far end of the veth pair becomes the default gateway. The bypass routes expected below
    // go through it.
    ASSERT_TRUE(RunCmd({"ip", "-n", ns, "route", "add", "default", "via", net.addr_b, "dev", net.veth_a}).ok());
    // A started tunnel ("utun") with the overlay behind it.
    tun = std::make_shared<wg::Userspace>(wg::Config{.PrivateKey = base::Base64Encode(wireguard::NewPrivateKey())});
    base::Status started;
    // Started inside the namespace so that the tunnel device appears there, where the next two
    // commands configure it.
    InNetns(ns, [&] { started = tun->Start(); });
    ASSERT_TRUE(started.has_value()) << started.error().text();
    ASSERT_TRUE(RunCmd({"ip", "-n", ns, "link", "set", "utun", "up"}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns, "addr", "add", "10.168.0.5/16", "dev", "utun"}).ok());
    runner = std::make_unique<countingRunner>(ns);
    rm = std::make_shared<route::linuxRouteManager>(*runner);
    a = Agent::New(apiclient::Client::New("http://127.0.0.1:9").value(), tun, broker);
    x = std::make_unique<exitTestAccess>(*a);
    a->SetRouteManager(rm);
    a->SetDNSManager(dnsm);
    a->SetStatePersister(NewFilePersister(net.dir + "/state.json"));
    x->setClock(&clock);
    // The state is written directly instead of going through a bring-up: SetExitNode refuses
    // unless the agent is up, and looks the exit up in this peer list. A refresh interval of zero
    // keeps the DNS refresh task from starting.
    x->locked([&](auto&, auto& dns, auto& relay, auto&, auto& ps, auto& lc) {
      lc.state = State::kUp;
      relay.derpServer = "relay.test:443";
      dns.dnsRefreshInterval = base::Duration::zero();
      ps.peers = {exitPeer("A", 1, "10.168.0.7", "198.18.7.7:41641")};
      ps.topo = "v1";
    });
    events = broker->Subscribe(base::Context::Background());
  }
  void TearDown() override {
    // The loops in tasks call into the agent through x, so they have to end before the agent is
    // dropped. The tunnel is stopped last, in the namespace it was started in.
    tasks.Stop();
    a.reset();
    if (tun) InNetns(ns, [&] { (void)tun->Stop(); });
  }

  std::string routes() {
    auto r = RunCmd({"ip", "-n", ns, "route", "show"});
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  base::testutil::VethPair net;
  std::string ns;
  base::FakeClock clock;
  std::unique_ptr<countingRunner> runner;
  std::shared_ptr<route::linuxRouteManager> rm;
  std::shared_ptr<wg::Userspace> tun;
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  std::shared_ptr<recordingDNS> dnsm = std::make_shared<recordingDNS>();
  std::shared_ptr<Agent> a;
  std::unique_ptr<exitTestAccess> x;
  // Stands in until SetUp replaces it with the broker's subscription.
  base::Chan<Event> events{1};
  base::TaskGroup tasks;
};

TEST_F(ExitRootTest, SelectAndClearInstallAndRemoveTheExitRoutes) {
  // The relay host resolves through the refresh, as at start-up.
  x->locked([](auto& ex, auto&...) {
    ex.resolveHostsFn = [](const base::Context&, const std::string& host) {
      return host == "relay.test" ? std::make_pair(std::vector<std::string>{"198.18.5.5"}, true)
                                  : std::make_pair(std::vector<std::string>{}, false);
    };
  });
  a->RefreshResolvedBypass(base::Context::Background());
  // Taken after the refresh and before the selection, so comparing against it at the end shows
  // that clearing removes exactly what selecting added.
  std::string before = routes();

  ASSERT_TRUE(a->SetExitNode(base::Context::Background(), "A", false).has_value());
  std::string r = routes();
  // Two /1 routes together cover IPv4 and are more specific than the default route, so they win
  // without replacing it. The host routes to the relay and to the exit's endpoint are longer
  // still, which keeps the tunnel's own traffic out of the tunnel.
  EXPECT_TRUE(has(r, "0.0.0.0/1 via 10.168.0.7 dev utun")) << r;
  EXPECT_TRUE(has(r, "128.0.0.0/1 via 10.168.0.7 dev utun")) << r;
  EXPECT_TRUE(has(r, "198.18.5.5 via " + net.addr_b + " dev " + net.veth_a)) << r;
  EXPECT_TRUE(has(r, "198.18.7.7 via " + net.addr_b + " dev " + net.veth_a)) << r;
  auto rec = agentstate::Load(net.dir + "/state.json");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->ActiveExitNodeID, "A");
  EXPECT_EQ(takeEvents(events), std::vector<std::string>{"exit_node_set deviceId=A virtualIP=10.168.0.7"});
  // Peer A announces no DNS forwarder and no servers were configured, which leaves the built-in
  // pair.
  EXPECT_EQ(dnsm->Take(), std::vector<std::string>{"set 1.1.1.1 8.8.8.8"});

  // The same exit again without force: nothing at all.
  int n = runner->Count();
  ASSERT_TRUE(a->SetExitNode(base::Context::Background(), "A", false).has_value());
  EXPECT_EQ(runner->Count(), n);
  EXPECT_TRUE(takeEvents(events).empty());

  ASSERT_TRUE(a->ClearExitNode(base::Context::Background()).has_value());
  EXPECT_EQ(routes(), before);
  EXPECT_EQ(takeEvents(events), std::vector<std::string>{"exit_node_cleared reason=user_requested"});
  EXPECT_EQ(dnsm->Take(), std::vector<std::string>{"restore"});
  // Clearing on request also empties the persisted choice, so a later bring-up has no exit to
  // select again.
  rec = agentstate::Load(net.dir + "/state.json");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->ActiveExitNodeID, "");
}

TEST_F(ExitRootTest, ProbeOfARealForwarderDrivesTheDNSList) {
  auto fwd = magicdns::New("", "127.0.0.1:53");
  base::Status st;
  InNetns(ns, [&] { st = fwd->Start(base::Context::Background()); });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The exit is marked active by hand, with its forwarder on loopback; no routes are needed to
  // watch the probe.
  x->locked([](auto& ex, auto&...) {
    ex.activeExitNodeID = "A";
    ex.activeExitForwarder = "127.0.0.1";
    ex.exitForwarderHealthy = true;
  });
  // The probe and the reconcile loop run inside the namespace: threads
  // started there stay there.
  InNetns(ns, [&] {
    tasks.Go([this](const base::Context& c) { x->exitDNSReconcileLoop(c); });
    // Sets the forwarder as the DNS server and starts the probe that watches it.
    x->applyExitDNS();
  });
  EXPECT_EQ(dnsm->Take(), std::vector<std::string>{"set 127.0.0.1"});
  // An interval of 0: set once, no refresh task.
  EXPECT_FALSE(x->read([](auto&, auto& dns, auto&...) { return dns.dnsRefreshDone.has_value(); }));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the probe's ticker
  auto tick = [&] {
    clock.Advance(30s);
    // The probe sleeps on the clock again once its check is finished, so healthy() read after a
    // tick reflects that tick's answer.
    ASSERT_TRUE(clock.WaitForSleepers(1));
  };
  auto healthy = [&] { return x->read([](auto& ex, auto&...) { return ex.exitForwarderHealthy; }); };
  tick();
  EXPECT_TRUE(healthy());

  base::LogCapture logs;
  // From here the real queries go unanswered. Two failed probes leave the mark alone; the third
  // turns it.
  ASSERT_TRUE(fwd->Stop().has_value());
  tick();
  tick();
  EXPECT_TRUE(healthy());
  tick();
  EXPECT_FALSE(healthy());
  EXPECT_TRUE(
      logs.Contains("agent: exit forwarder 127.0.0.1 unhealthy (3 consecutive probe failures); signalling reconcile"));
  // The reconcile loop works on its own thread in real time, hence the polling. Calls() looks
  // without draining, so Take() below still finds the line.
  ASSERT_TRUE(eventually([&] { return !dnsm->Calls().empty(); }));
  EXPECT_EQ(dnsm->Take(), std::vector<std::string>{"set 1.1.1.1 8.8.8.8"});

  // Back: healthy after three answers (the 60 s dwell has passed by then).
  auto again = magicdns::New("", "127.0.0.1:53");
  InNetns(ns, [&] { st = again->Start(base::Context::Background()); });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  tick();
  tick();
  EXPECT_FALSE(healthy());
  tick();
  EXPECT_TRUE(healthy());
  EXPECT_TRUE(
      logs.Contains("agent: exit forwarder 127.0.0.1 recovered (3 consecutive probe successes); signalling reconcile"));
  ASSERT_TRUE(eventually([&] { return !dnsm->Calls().empty(); }));
  EXPECT_EQ(dnsm->Take(), std::vector<std::string>{"set 127.0.0.1"});
  x->stopExitForwarderProbe();
  // The reconcile loop is still running at this point, so zero sleepers shows that the probe was
  // the one waiting on the clock and that it has ended.
  EXPECT_EQ(clock.Sleepers(), 0u);
  (void)again->Stop();
}

}  // namespace
}  // namespace kavri::agent
