// Bring-up and tear-down on a real tunnel: a Userspace device ("utun")
// started inside a network namespace, the Linux route manager acting
// there, the local coordination server on loopback. Also the subnet routes
// that accepted peers bring. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/agent/netns_tunnel_test.h"
#include "internal/base/encoding.h"
#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/route/linux.h"
#include "internal/wg/userspace.h"
#include "internal/wireguard/crypto.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using base::testutil::InNetns;
using base::testutil::RunCmd;

// Keeps only the context of the returned pair, so nothing here can cancel it early and the
// deadline alone ends it. Every call starts a fresh budget, 20 s by default.
base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// Each test gets its own namespace, store, server and an agent that is already logged in but not
// up. The tests drive the agent with Up, Down and hand-made peer lists, then compare what `ip`
// reports from the kernel with the agent's own events, metrics and saved state.
class BringupRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, yet gtest still runs TearDown, which therefore finds
    // `a` and `tunnel` null.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    net.Make("kbu");
    // A fatal assertion inside Make leaves only Make itself, so SetUp has to check before it uses
    // the names Make filled in.
    if (HasFatalFailure()) return;
    ns = net.ns_a;
    ASSERT_TRUE(RunCmd({"ip", "-n", ns, "route", "add", "default", "via", "198.18.0.2", "dev", net.veth_a}).ok());
    devserver::Options opts;
    opts.longPoll = 30s;
    server = devserver::Server::Start(store, opts).value();
    client = apiclient::Client::New(server->URL()).value();
    tunnel = std::make_shared<netnsTunnel>(
        ns, std::make_shared<wg::Userspace>(wg::Config{.PrivateKey = base::Base64Encode(wireguard::NewPrivateKey())}));
    runner = std::make_unique<base::testutil::NetnsRunner>(ns);
    a = Agent::New(client, tunnel, broker);
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
    a->SetRouteManager(std::make_shared<route::linuxRouteManager>(*runner));
    a->SetSelfConfigure(true);
    // Subscribed before any Up, so that the events of a bring-up already wait in the channel when
    // next() asks for them.
    events = broker->Subscribe(base::Context::Background());
    store->Register("a@example.com", "pw").value();
    ASSERT_TRUE(a->Login(Ctx(), "a@example.com", "pw").has_value());
  }

  void TearDown() override {
    // A test that stops at a failed ASSERT can leave the agent up. The tunnel is stopped in either
    // case, and errors are ignored because the test's verdict is already in.
    if (a && a->State() == State::kUp) (void)a->Down(Ctx());
    if (tunnel) (void)tunnel->Stop();
  }

  std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    return RunCmd(args).output;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // The next event of that type; none after 10 s.
  std::optional<Event> next(std::string_view type) {
    // Events of other types are consumed on the way, so ask for them in the order they are sent.
    // The 10 s start again with each event received.
    for (;;) {
      auto ev = events.RecvFor(base::Context::Background(), 10s);
      if (!ev) return std::nullopt;
      if (ev->Type == type) return *ev;
    }
  }
  // Hands the list straight to the agent instead of through the server. The version rises with
  // each call: "1", "2", "3" in the subnet test.
  void apply(std::vector<protocol::Device> peers) {
    protocol::PeerList l;
    l.Version = std::to_string(++version);
    l.Peers = std::move(peers);
    agentTestAccess(*a).applyPeerListReason("coord-poll", l);
  }
  std::vector<std::string> persistedCidrs() {
    // No record and a record without routes both come back as an empty list; only a failed load is
    // an error.
    auto rec = agentTestAccess(*a).statePersister()->Load().value();
    return rec ? rec->InstalledSubnetCidrs : std::vector<std::string>{};
  }

  base::testutil::VethPair net;
  std::string ns;
  keystore::testutil::TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<netnsTunnel> tunnel;
  // Declared before `a`, hence destroyed after it: the agent's route manager is built on this
  // runner.
  std::unique_ptr<base::testutil::NetnsRunner> runner;
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  // A placeholder until SetUp replaces it with the broker's subscription.
  base::Chan<Event> events{64};
  std::shared_ptr<Agent> a;
  int version = 0;
};

TEST_F(BringupRootTest, UpConfiguresTheTunnelDownRemovesItUpAgainGetsARelay) {
  // Atomic because the relay hook can run on another thread while the test polls.
  std::atomic<int> dials{0};
  a->SetRelayReacquire([&](const base::Context&) {
    ++dials;
    agentTestAccess(*a).locked([](agentTestAccess& x) { x.derpClis()["1"] = std::make_shared<fakeDerpClient>(true); });
  });

  ASSERT_TRUE(a->Up(Ctx()).has_value());
  EXPECT_EQ(server->Count("POST", "/v1/devices", 200), 1u);
  auto up = next(kEventTunnelUp);
  ASSERT_TRUE(up);
  const std::string vip = std::get<std::string>(std::get<EventMap>(up->Data).at("virtualIP"));
  ASSERT_FALSE(vip.empty());
  EXPECT_TRUE(has(ip({"-o", "addr", "show", "dev", "utun"}), "inet " + vip + "/32"));
  EXPECT_TRUE(has(ip({"link", "show", "dev", "utun"}), ",UP"));
  EXPECT_TRUE(has(ip({"route", "show"}), "10.168.0.0/16 dev utun"));

  ASSERT_TRUE(a->Down(Ctx()).has_value());
  auto down = next(kEventTunnelDown);
  ASSERT_TRUE(down);
  EXPECT_EQ(std::get<std::string>(std::get<EventMap>(down->Data).at("reason")), "user_requested");
  EXPECT_EQ(a->State(), State::kLoggedIn);
  EXPECT_FALSE(has(ip({"route", "show"}), "10.168.0.0/16"));
  EXPECT_FALSE(has(ip({"-o", "addr", "show"}), vip));
  EXPECT_FALSE(a->DerpClient());

  // Up again: registered again, configured again, and the relay is back.
  ASSERT_TRUE(a->Up(Ctx()).has_value());
  // Compared with the address from the first Up: registering again must give the device the same
  // one.
  EXPECT_TRUE(has(ip({"-o", "addr", "show", "dev", "utun"}), "inet " + vip + "/32"));
  // Up does not wait for the relay hook, so poll for at most 1000 × 5 ms, about 5 s.
  for (int i = 0; i < 1000 && !a->DerpClient(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(a->DerpClient());
  // One call of the hook for each of the two Ups.
  EXPECT_EQ(dials.load(), 2);
  ASSERT_TRUE(a->Down(Ctx()).has_value());
}

TEST_F(BringupRootTest, AcceptedSubnetRoutesFollowThePeer) {
  base::LogCapture logs;
  agentTestAccess(*a).locked([](agentTestAccess& x) { x.acceptRoutes() = true; });
  ASSERT_TRUE(a->Up(Ctx()).has_value());
  protocol::Device self;
  agentTestAccess(*a).locked([&](agentTestAccess& x) { self = x.device(); });
  // The peer below takes this address as a fixed value, so the server must not have given it to
  // this device.
  ASSERT_NE(self.VirtualIP, "10.168.0.5");
  // A route the host has already: the agent must leave it alone.
  ASSERT_TRUE(RunCmd({"ip", "-n", ns, "route", "add", "192.168.20.0/24", "via", "10.168.0.5", "dev", "utun"}).ok());

  protocol::Device peer;
  peer.ID = "dev-b";
  peer.Hostname = "b";
  peer.PublicKey = base::Base64Encode(wireguard::PublicFromPrivate(wireguard::NewPrivateKey()));
  peer.VirtualIP = "10.168.0.5";
  // One free prefix and one the host already routes, to tell the two cases apart in a single list.
  peer.AdvertisedRoutes = {"192.168.10.0/24", "192.168.20.0/24"};
  apply({self, peer});
  EXPECT_TRUE(has(ip({"route", "show"}), "192.168.10.0/24 via 10.168.0.5 dev utun"));
  EXPECT_TRUE(logs.Contains("agent: subnet route 192.168.20.0/24 pre-exists (host-owned); not tracking/flushing"));
  // Only the route the agent installed itself is saved, so the count below is 1, while Status
  // lists both accepted prefixes.
  EXPECT_EQ(persistedCidrs(), (std::vector<std::string>{"192.168.10.0/24"}));
  EXPECT_EQ(agentMetrics().subnetRoutesInstalled.Value(), 1);
  EXPECT_EQ(a->Status().SubnetRoutesAccepted, (std::vector<std::string>{"192.168.10.0/24", "192.168.20.0/24"}));

  // The peer leaves: its route goes with it; the host's stays.
  apply({self});
  EXPECT_FALSE(has(ip({"route", "show"}), "192.168.10.0/24"));
  EXPECT_TRUE(has(ip({"route", "show"}), "192.168.20.0/24 via 10.168.0.5 dev utun"));
  EXPECT_EQ(persistedCidrs(), std::vector<std::string>{});
  EXPECT_EQ(agentMetrics().subnetRoutesInstalled.Value(), 0);

  // Back again, then Down takes it away too.
  apply({self, peer});
  EXPECT_TRUE(has(ip({"route", "show"}), "192.168.10.0/24 via 10.168.0.5 dev utun"));
  ASSERT_TRUE(a->Down(Ctx()).has_value());
  EXPECT_FALSE(has(ip({"route", "show"}), "192.168.10.0/24"));
  // Down clears the saved list along with the kernel route, as the peer's departure did above.
  EXPECT_EQ(persistedCidrs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavri::agent
