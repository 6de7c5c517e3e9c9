// The link state machine at work between two agents: each has a real
// tunnel ("utun") in a namespace of its own, the two namespaces joined by a
// veth pair on a private underlay; the local coordination server and a
// local relay run on loopback. Disco finds the direct path, an iptables
// rule that drops direct UDP moves the peers onto the relay, and removing
// it brings them back. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/netns_tunnel_test.h"
#include "internal/base/encoding.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/route/linux.h"
#include "internal/wireguard/crypto.h"
#include "tools/devserver/relay.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using base::testutil::RunCmd;

base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

constexpr int kPort = 51820;

// One agent in its namespace.
struct node {
  std::string ns, underlay;
  keystore::testutil::TempDir dir;
  std::shared_ptr<netnsTunnel> tunnel;
  std::unique_ptr<base::testutil::NetnsRunner> runner;
  std::shared_ptr<Agent> a;
  crypto::PrivateKey key;
  std::string pub, shortKey, vip;
};

class LinkPathE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    net.Make("klk", "100.64.26.0/24");
    if (HasFatalFailure()) return;
    devserver::Options opts;
    opts.longPoll = 30s;
    server = devserver::Server::Start(store, opts).value();
    devserver::RelayOptions ro;
    ro.regionID = "r1";
    relay = devserver::Relay::Start(ro).value();
    protocol::DerpRegion r;
    r.RegionID = "r1";
    r.RegionName = "Region r1";
    r.Hostname = "127.0.0.1";
    r.Port = relay->Port();
    store->SetRegions({r});
    store->Register("a@example.com", "pw").value();
    a.ns = net.ns_a;
    a.underlay = net.addr_a;
    b.ns = net.ns_b;
    b.underlay = net.addr_b;
    for (node* n : {&a, &b}) {
      setUpNode(*n);
      if (HasFatalFailure()) return;
    }
  }

  void setUpNode(node& n) {
    n.key.bytes = wireguard::NewPrivateKey();
    n.pub = n.key.Public().Base64();
    n.shortKey = n.pub.substr(0, 8);
    wg::Config cfg;
    cfg.PrivateKey = base::Base64Encode(n.key.bytes);
    cfg.ListenPort = kPort;
    n.tunnel = std::make_shared<netnsTunnel>(n.ns, std::make_shared<wg::Userspace>(cfg));
    n.runner = std::make_unique<base::testutil::NetnsRunner>(n.ns);
    n.a = Agent::New(apiclient::Client::New(server->URL()).value(), n.tunnel, std::make_shared<agent::Broker>());
    n.a->SetStateDir(n.dir.path());
    n.a->SetCoordURL(server->URL());
    n.a->SetRouteManager(std::make_shared<route::linuxRouteManager>(*n.runner));
    n.a->SetSelfConfigure(true);
    n.a->SetListenPort(kPort);
    n.a->SetLinkLogLevel(linklog::Level::kDebug);
    // The agent's own threads live in the host's namespace: its LAN is
    // none of the test's business.
    n.a->SetLANSubnetsFunc([] { return std::vector<netx::Prefix>{}; });
    // Shortened tuning: faster direct probes, short cooldowns, and no
    // unstable pin from the test's own flips.
    linkfsm::Config t;
    t.ProbeActiveInterval = 1s;
    t.CooldownSoft = 2s;
    t.CooldownHard = 2s;
    t.UnstableFlipsTrigger = 50;
    n.a->SetLinkFSMTuning(t);
    n.a->SetDerpRegion("r1");
    n.a->SetRelayReacquire([w = std::weak_ptr<Agent>(n.a)](const base::Context& c) {
      if (auto ag = w.lock()) (void)ag->ReacquireDerp(c);
    });
    agentTestAccess(*n.a).locked([&](agentTestAccess& x) { x.wgKey() = n.key; });
    ASSERT_TRUE(n.a->Login(Ctx(), "a@example.com", "pw").has_value());
  }

  void TearDown() override {
    syncCancel();
    for (node* n : {&a, &b}) {
      if (n->a && n->a->State() == State::kUp) (void)n->a->Down(Ctx());
      if (n->tunnel) (void)n->tunnel->Stop();
    }
  }

  // Blocks until some log line holds every part; real time, at most limit.
  bool waitLine(const std::vector<std::string>& parts, base::Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& t : logs.Texts()) {
        bool all = true;
        for (const auto& p : parts) all = all && t.find(p) != std::string::npos;
        if (all) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Blocks until from's tunnel intent for to is want; at most limit.
  bool waitIntent(node& from, node& to, const std::string& want, base::Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = from.a->IntentEndpoints();
      if (auto it = m.find(to.pub); it != m.end() && it->second == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A ping from from's namespace to to's overlay address gets through
  // within a few tries.
  bool pings(node& from, node& to) {
    for (int i = 0; i < 10; ++i) {
      if (RunCmd({"ip", "netns", "exec", from.ns, "ping", "-c", "1", "-W", "1", to.vip}).ok()) return true;
    }
    return false;
  }
  std::string iptablesB(const std::string& op) {
    auto r = RunCmd({"ip", "netns", "exec", b.ns, "iptables", op, "INPUT", "-p", "udp", "--dport",
                     std::to_string(kPort), "-j", "DROP"});
    return r.ok() ? "" : r.output;
  }

  base::testutil::VethPair net;
  base::LogCapture logs;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<devserver::Relay> relay;
  node a, b;
  base::CancelFunc syncCancel = [] {};
};

TEST_F(LinkPathE2eTest, DirectFoundByDiscoRelayWhenDroppedDirectAgain) {
  auto [syncCtx, cancel] = base::Context::WithCancel(base::Context::Background());
  syncCancel = cancel;
  for (node* n : {&a, &b}) {
    ASSERT_TRUE(n->a->Up(Ctx()).has_value());
    n->vip = n->a->Status().VirtualIP;
    // The endpoint report the endpoint reporter would send.
    ASSERT_TRUE(n->a->APIClient()
                    ->ReportEndpoint(Ctx(), n->a->DeviceID(), n->underlay + ":" + std::to_string(kPort), "", {}, {})
                    .has_value());
    n->a->StartSync(syncCtx);
  }

  // Disco finds the direct path; both ends' pongs come from the tunnel's
  // own port.
  std::string bDirect = b.underlay + ":" + std::to_string(kPort);
  std::string aDirect = a.underlay + ":" + std::to_string(kPort);
  ASSERT_TRUE(waitLine({"linkfsm:transition peer=" + b.shortKey, "reason=disco-5-ok", "to=direct_preferred"}, 30s));
  EXPECT_TRUE(waitLine({"disco:probe-recv peer=" + b.shortKey, "path=direct", "raddr=" + bDirect}, 5s));
  EXPECT_TRUE(waitLine({"disco:probe-recv peer=" + a.shortKey, "path=direct", "raddr=" + aDirect}, 30s));
  ASSERT_TRUE(waitIntent(a, b, bDirect, 10s));
  EXPECT_NE(RunCmd({"ip", "-n", a.ns, "route", "get", b.vip}).output.find("dev utun"), std::string::npos);
  EXPECT_TRUE(pings(a, b));

  // Direct UDP into b dropped: both ends move the other onto the relay,
  // and traffic still flows.
  ASSERT_EQ(iptablesB("-A"), "");
  EXPECT_TRUE(waitIntent(a, b, "derp:" + b.pub, 60s));
  EXPECT_TRUE(waitIntent(b, a, "derp:" + a.pub, 60s));
  EXPECT_TRUE(pings(a, b));

  // Without the rule the peers return to the direct path.
  ASSERT_EQ(iptablesB("-D"), "");
  EXPECT_TRUE(waitIntent(a, b, bDirect, 90s));
  EXPECT_TRUE(waitIntent(b, a, aDirect, 90s));
  EXPECT_TRUE(pings(a, b));
}

}  // namespace
}  // namespace kavri::agent
