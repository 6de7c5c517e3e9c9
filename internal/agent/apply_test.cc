// Peer-list application on a Mock tunnel with a recording route manager:
// tunnel peers, vetting of entries and routes, digests, events, the exit
// auto-clear, the subnet-route pass, the name table, the route sources and
// the link machine's nudge debounce, and the re-applications of the list in
// place.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/datapath_fakes_test.h"
#include "internal/agent/exit_fakes_test.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/fallback.h"
#include "internal/agent/metrics.h"
#include "internal/base/log_testutil.h"
#include "internal/base/logger.h"
#include "internal/forward/manager.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// Keeps the last table.
class tableDNS final : public magicdns::Server {
 public:
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  std::string Addr() const override { return "127.0.0.1:53"; }
  std::string Suffix() const override { return "kavri"; }
  void SetTable(const std::map<std::string, protocol::Device>& t) override {
    std::lock_guard lk(mu);
    table = t;
    ++sets;
  }
  void SetUpstream(const std::vector<std::string>&) override {}
  void SetDomainRouting(const std::map<std::string, std::vector<std::string>>&) override {}
  std::map<std::string, protocol::Device> Table() {
    std::lock_guard lk(mu);
    return table;
  }
  int sets = 0;

 private:
  std::mutex mu;
  std::map<std::string, protocol::Device> table;
};

std::string keyText(uint8_t seed) {
  crypto::PublicKey k;
  k.bytes.fill(seed);
  return k.Base64();
}

protocol::Device dev(const std::string& id, uint8_t seed, const std::string& vip) {
  protocol::Device d;
  d.ID = id;
  d.Hostname = id;
  d.PublicKey = keyText(seed);
  d.VirtualIP = vip;
  return d;
}

struct ApplyFixture {
  // engine: the tunnel the agent is given; the Mock when none.
  explicit ApplyFixture(const std::shared_ptr<wg::Tunnel>& engine = nullptr) {
    a = Agent::New(apiclient::Client::New("http://127.0.0.1:9").value(), engine ? engine : tun, broker);
    EXPECT_TRUE(tun->Start().has_value());
    agentTestAccess t(*a);
    crypto::PrivateKey k;
    k.bytes.fill(9);
    t.locked([&](agentTestAccess& x) {
      x.wgKey() = k;
      x.device().ID = "self";
      x.device().VirtualIP = "10.168.0.1";
      x.state() = agent::State::kUp;
      x.acceptRoutes() = true;
    });
    self = dev("self", 0, "10.168.0.1");
    self.PublicKey = k.Public().Base64();
    a->SetRouteManager(routes);
    a->SetLANSubnetsFunc([] { return std::vector<netx::Prefix>{netx::Prefix::MustParse("192.168.1.0/24")}; });
    events = broker->Subscribe(base::Context::Background());
  }
  void Apply(std::vector<protocol::Device> peers, std::string version = "v1") {
    protocol::PeerList l;
    l.Version = std::move(version);
    l.Peers = std::move(peers);
    agentTestAccess(*a).applyPeerListReason("coord-poll", l);
  }
  std::vector<std::string> EventLines() {
    std::vector<std::string> out;
    while (auto ev = events.TryRecv()) {
      std::string line = ev->Type;
      if (auto* d = std::get_if<protocol::Device>(&ev->Data)) line += " " + d->ID;
      if (auto* m = std::get_if<EventMap>(&ev->Data)) {
        for (const auto& [k, v] : *m) {
          if (auto* s = std::get_if<std::string>(&v)) line += " " + k + "=" + *s;
        }
      }
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  std::shared_ptr<recordingRoutes> routes = std::make_shared<recordingRoutes>();
  base::Chan<Event> events{1};
  std::shared_ptr<Agent> a;
  protocol::Device self;
};

TEST(ApplyTest, TunnelPeersFromTheList) {
  ApplyFixture f;
  base::LogCapture logs;
  agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.activeExitNodeID() = "exit"; });

  auto lanPeer = dev("lan", 2, "10.168.0.6");
  lanPeer.Endpoint = "198.18.0.6:41641";
  lanPeer.LocalEndpoints = {"not-an-endpoint", "192.168.1.20:41641"};
  auto exitPeer = dev("exit", 3, "10.168.0.7");
  exitPeer.VirtualIPv6 = "fd5e:9a2c:4b71:1::7";
  auto router = dev("router", 4, "10.168.0.5");
  router.Endpoint = "198.18.0.5:41641";
  router.AdvertisedRoutes = {"192.168.10.7/24", "0.0.0.0/0", "10.168.0.7/32", "-v", "192.168.10.0/24"};
  auto badKey = dev("badkey", 5, "10.168.0.8");
  badKey.PublicKey = "AAAA";
  auto zeroKey = dev("zerokey", 0, "10.168.0.9");
  auto noVIP = dev("novip", 6, "");
  auto badV6 = dev("badv6", 7, "10.168.0.10");
  badV6.VirtualIPv6 = "10.0.0.1";
  auto derpEp = dev("derpep", 8, "10.168.0.11");
  derpEp.Endpoint = "derp:" + keyText(8);
  auto quiet = dev("quiet", 10, "10.168.0.12");

  f.Apply({f.self, lanPeer, exitPeer, router, badKey, zeroKey, noVIP, badV6, derpEp, quiet});

  struct want {
    std::string id;
    std::string endpoint;
    std::vector<std::string> allowed;
    int keepalive;
  };
  std::vector<want> wants = {
      {"lan", "192.168.1.20:41641", {"10.168.0.6/32"}, 25},
      {"exit", "", {"10.168.0.7/32", "fd5e:9a2c:4b71:1::7/128", "0.0.0.0/0", "::/0"}, 25},
      {"router", "198.18.0.5:41641", {"10.168.0.5/32", "192.168.10.0/24"}, 25},
      {"derpep", "", {"10.168.0.11/32"}, 0},
      {"quiet", "", {"10.168.0.12/32"}, 0},
  };
  auto got = f.tun->LastPeers();
  ASSERT_EQ(got.size(), wants.size());
  std::map<std::string, uint8_t> seeds = {{"lan", 2}, {"exit", 3}, {"router", 4}, {"derpep", 8}, {"quiet", 10}};
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(got[i].PublicKey, keyText(seeds[wants[i].id]));
    EXPECT_EQ(got[i].Endpoint, wants[i].endpoint);
    EXPECT_EQ(got[i].AllowedIPs, wants[i].allowed);
    EXPECT_EQ(got[i].PersistentKeepalive, wants[i].keepalive);
  }
  // Refused routes are listed with their source; the masked duplicate is
  // taken once.
  EXPECT_EQ(f.a->ExcludedSubnetRoutes(),
            (std::vector<std::string>{"-v from router", "0.0.0.0/0 from router", "10.168.0.7/32 from router"}));
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"add 192.168.10.0/24 via 10.168.0.5"}));
  EXPECT_EQ(f.a->Status().SubnetRoutesAccepted, (std::vector<std::string>{"192.168.10.0/24"}));
  EXPECT_EQ(agentMetrics().subnetRoutesInstalled.Value(), 1);
  EXPECT_EQ(agentMetrics().wgPeers.Value(), 10);
  for (const char* id : {"badkey", "zerokey", "novip", "badv6"}) {
    EXPECT_TRUE(logs.Contains(fmt::format("agent: peer \"{}\" skipped", id))) << id;
  }
  // The peers' endpoints as the tunnel got them.
  EXPECT_EQ(f.a->IntentEndpoints().at(keyText(2)), "192.168.1.20:41641");

  // Applied again: unchanged bad entries are not logged again, routes are
  // left alone.
  logs.Clear();
  f.Apply({f.self, lanPeer, exitPeer, router, badKey, zeroKey, noVIP, badV6, derpEp, quiet});
  EXPECT_FALSE(logs.Contains("skipped"));
  EXPECT_TRUE(f.routes->Take().empty());
}

// A server that rotates bad entries: the agent remembers (to log each
// once) only the bad entries of the list in force, so the set stays as
// small as the list; an entry that comes back is logged again.
TEST(ApplyTest, LoggedBadEntriesAreThoseOfTheCurrentList) {
  ApplyFixture f;
  base::LogCapture logs;
  auto bad = [](int i) {
    auto d = dev("bad" + std::to_string(i), 0, "10.168.1." + std::to_string(i));
    d.PublicKey = "AAAA";
    return d;
  };
  auto good = dev("good", 2, "10.168.0.6");
  auto held = [&] {
    size_t n = 0;
    agentTestAccess(*f.a).locked([&](agentTestAccess& x) { n = x.loggedBadEntries().size(); });
    return n;
  };
  for (int i = 1; i <= 50; ++i) {
    f.Apply({f.self, good, bad(i), bad(i + 1)});
    EXPECT_LE(held(), 2u) << "round " << i;
  }
  EXPECT_TRUE(logs.Contains("agent: peer \"bad50\" skipped"));
  logs.Clear();
  f.Apply({f.self, good, bad(1)});
  EXPECT_TRUE(logs.Contains("agent: peer \"bad1\" skipped")) << "it left the list and came back";
  EXPECT_EQ(held(), 1u);
  f.Apply({f.self, good});
  EXPECT_EQ(held(), 0u);
}

// Routes a bad or careless peer list may carry: none of them may reach the
// host, each refusal says why, and a sound route beside them is installed.
TEST(ApplyTest, RoutesThatWouldHarmTheHostAreRefused) {
  ApplyFixture f;
  base::LogCapture logs;
  f.a->SetHostAddrsFunc([] { return std::vector<netx::Addr>{netx::Addr::MustParse("192.168.50.7")}; });
  struct refusal {
    std::string route;
    std::string why;
  };
  const std::vector<refusal> refusals = {
      {"127.0.0.0/8", "overlaps the loopback range 127.0.0.0/8"},
      {"127.0.0.1/32", "overlaps the loopback range 127.0.0.0/8"},
      {"::1/128", "overlaps the loopback range ::1/128"},
      {"169.254.0.0/16", "overlaps the link-local range 169.254.0.0/16"},
      {"fe80::/64", "overlaps the link-local range fe80::/10"},
      {"224.0.0.0/4", "overlaps the multicast range 224.0.0.0/4"},
      {"ff02::/16", "overlaps the multicast range ff00::/8"},
      {"0.0.0.0/8", "overlaps the unspecified range 0.0.0.0/8"},
      {"::/128", "overlaps the unspecified range ::/128"},
      {"192.168.50.0/24", "holds 192.168.50.7, an address of this host"},
      // Endpoints of peers: the router's own, another peer's listed one and
      // another's LAN candidate in use.
      {"198.18.5.0/24", "holds 198.18.5.5:41641, an endpoint of peer router, so the tunnel's own packets would loop"},
      {"198.18.9.9/32", "holds 198.18.9.9:41641, an endpoint of peer far, so the tunnel's own packets would loop"},
      {"192.168.1.16/28", "holds 192.168.1.20:41641, an endpoint of peer far, so the tunnel's own packets would loop"},
  };
  auto router = dev("router", 4, "10.168.0.5");
  router.Endpoint = "198.18.5.5:41641";
  for (const auto& r : refusals) router.AdvertisedRoutes.push_back(r.route);
  router.AdvertisedRoutes.push_back("10.50.0.0/16");
  auto far = dev("far", 5, "10.168.0.6");
  far.Endpoint = "198.18.9.9:41641";
  // A LAN candidate on this host's LAN is the endpoint in use; one on
  // another LAN is not, and a route may hold it.
  far.LocalEndpoints = {"192.168.1.20:41641"};
  router.LocalEndpoints = {"10.50.0.1:41641"};

  f.Apply({f.self, router, far});
  for (const auto& r : refusals) {
    EXPECT_EQ(logs.LevelOf(fmt::format("agent: subnet route \"{}\" from router refused: {}", r.route, r.why)),
              base::LogLevel::kWarning)
        << r.route;
  }
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"add 10.50.0.0/16 via 10.168.0.5"}));
  EXPECT_EQ(f.a->ExcludedSubnetRoutes().size(), refusals.size());
  auto got = f.tun->LastPeers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AllowedIPs, (std::vector<std::string>{"10.168.0.5/32", "10.50.0.0/16"}));

  // A peer that later shows up inside the accepted route (its endpoint
  // moved there): the route is withdrawn at the next application.
  far.Endpoint = "10.50.3.3:41641";
  f.Apply({f.self, router, far}, "v2");
  EXPECT_TRUE(
      logs.Contains("agent: subnet route \"10.50.0.0/16\" from router refused: holds 10.50.3.3:41641, an "
                    "endpoint of peer far, so the tunnel's own packets would loop"));
  // (far's old listed endpoint, never used, no longer holds its route back)
  EXPECT_EQ(f.routes->Take(),
            (std::vector<std::string>{"add 198.18.9.9/32 via 10.168.0.5", "del 10.50.0.0/16 dev utun"}));
}

// Entries whose overlay address lies outside the overlay never become
// tunnel peers or names; nor do entries claiming one of this host's own
// overlay addresses (as the server gave them or as the interface holds
// them) become tunnel peers.
TEST(ApplyTest, PeersOutsideTheOverlayAreSkipped) {
  ApplyFixture f;
  base::LogCapture logs;
  auto dns = std::make_shared<tableDNS>();
  f.a->SetMagicDNSServer(dns);
  agentTestAccess(*f.a).locked([](agentTestAccess& x) {
    x.device().VirtualIPv6 = "fd5e:9a2c:4b71:1::1";
    x.configuredAddrs() = {"10.168.0.1/16", "10.168.0.2/16"};
  });
  f.self.VirtualIPv6 = "fd5e:9a2c:4b71:1::1";
  auto good = dev("good", 2, "10.168.0.6");
  auto coord = dev("coord", 3, "100.64.0.1");
  auto lo = dev("lo", 4, "127.0.0.1");
  auto v6 = dev("v6", 5, "10.168.0.8");
  v6.VirtualIPv6 = "fd00::8";
  auto twin = dev("twin", 6, "10.168.0.1");
  auto onIface = dev("oniface", 7, "10.168.0.2");
  auto twin6 = dev("twin6", 8, "10.168.0.9");
  twin6.VirtualIPv6 = "fd5e:9a2c:4b71:1::1";
  f.Apply({f.self, good, coord, lo, v6, twin, onIface, twin6});
  auto got = f.tun->LastPeers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PublicKey, keyText(2));
  for (const auto& line : {
           "agent: peer \"coord\" skipped: virtualIP 100.64.0.1 lies outside the overlay network 10.168.0.0/16",
           "agent: peer \"lo\" skipped: virtualIP 127.0.0.1 lies outside the overlay network 10.168.0.0/16",
           "agent: peer \"v6\" skipped: virtualIPv6 fd00::8 lies outside the overlay prefix fd5e:9a2c:4b71:1::/64",
           "agent: peer \"twin\" skipped: virtualIP 10.168.0.1 is this host's own overlay address",
           "agent: peer \"oniface\" skipped: virtualIP 10.168.0.2 is this host's own overlay address",
           "agent: peer \"twin6\" skipped: virtualIPv6 fd5e:9a2c:4b71:1::1 is this host's own overlay address",
       }) {
    EXPECT_EQ(logs.LevelOf(line), base::LogLevel::kWarning) << line;
  }
  auto table = dns->Table();
  EXPECT_TRUE(table.count("good"));
  EXPECT_FALSE(table.count("coord"));
  EXPECT_FALSE(table.count("lo"));
}

// A wedged tunnel is not touched again: the list's peers are not set and not
// recorded as the tunnel's, while the rest of the application goes on.
TEST(ApplyTest, AWedgedTunnelSkipsOnlyTheTunnel) {
  ApplyFixture f;
  base::LogCapture logs;
  auto p = dev("p", 2, "10.168.0.6");
  p.Endpoint = "198.18.0.6:41641";
  f.Apply({f.self, p}, "v1");
  ASSERT_EQ(f.tun->LastPeers().size(), 1u);
  (void)f.EventLines();
  agentTestAccess(*f.a).poisonTunnel("set_peers");

  auto router = dev("router", 3, "10.168.0.7");
  router.Endpoint = "198.18.0.7:41641";
  router.AdvertisedRoutes = {"192.168.10.0/24"};
  f.Apply({f.self, p, router}, "v2");
  EXPECT_TRUE(logs.Contains(
      "agent: SetPeers error: tun set_peers 跳过:隧道已判定 wedged(#210,首次卡死于 set_peers),需要重启进程才能恢复"));
  auto got = f.tun->LastPeers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PublicKey, keyText(2));
  EXPECT_EQ(f.a->IntentEndpoints(), (std::map<std::string, std::string>{{keyText(2), "198.18.0.6:41641"}}));
  EXPECT_EQ(f.EventLines(), (std::vector<std::string>{"peer_added router"}));
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"add 192.168.10.0/24 via 10.168.0.7"}));
}

// A device in front of the Mock whose writes take time on a test clock for
// each peer they carry, as on a busy host, or, hung, never return until the
// test lets them; its Stop then waits for the hung write, as the device's
// own lock makes it.
class timedEngine final : public wg::Tunnel {
 public:
  timedEngine(std::shared_ptr<wg::Mock> mock, const base::FakeClock& clock, base::Duration perPeer, bool hung)
      : hung(hung), mock(std::move(mock)), clock(clock), perPeer(perPeer) {}
  std::shared_ptr<wg::DualBind> Bind() override { return nullptr; }
  int EffectiveMTU() override { return mock->EffectiveMTU(); }
  bool IsRunning() override { return mock->IsRunning(); }
  std::string Name() override { return mock->Name(); }
  base::Result<wg::PeerStats> PeerStats(const std::string& k) override { return mock->PeerStats(k); }
  base::Result<std::vector<wg::PeerInfo>> Peers() override { return mock->Peers(); }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>& peers) override {
    if (spin) {
      // At work until released, as a sound write that gets little CPU.
      clockid_t cpu{};
      (void)pthread_getcpuclockid(pthread_self(), &cpu);
      volatile uint64_t x = 0;
      while (!release.IsOpen()) {
        for (int i = 0; i < 100000; ++i) x = x + 1;
        timespec ts{};
        (void)clock_gettime(cpu, &ts);
        spunNs = ts.tv_sec * 1000000000LL + ts.tv_nsec;
      }
    } else if (hung) {
      release.Wait();
    } else if (perPeer > base::Duration::zero()) {
      (void)clock.Sleep(base::Context::Background(), perPeer * static_cast<int64_t>(peers.size()));
    }
    return mock->SetPeers(peers);
  }
  base::Status Start() override { return mock->Start(); }
  base::Status Stop() override {
    if (hung) release.Wait();
    return mock->Stop();
  }

  gate release;
  std::atomic<bool> hung;
  std::atomic<bool> spin{false};
  std::atomic<int64_t> spunNs{0};  // CPU time of the spinning write so far

 private:
  std::shared_ptr<wg::Mock> mock;
  const base::FakeClock& clock;
  const base::Duration perPeer;
};

// The i-th of many made-up peers: a key of its own and an overlay address.
// Another fill gives other keys for the same addresses.
protocol::Device manyPeer(uint32_t i, uint8_t fill = 0x6b) {
  crypto::PublicKey k;
  k.bytes.fill(fill);
  for (int b = 0; b < 4; ++b) k.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  protocol::Device d;
  d.ID = fmt::format("m{}", i);
  d.Hostname = d.ID;
  d.PublicKey = k.Base64();
  d.VirtualIP = fmt::format("10.168.{}.{}", 100 + (i >> 8), i & 0xff);
  return d;
}

// The apply fixture over a timedEngine, with the tunnel's guard on the
// engine's test clock.
struct timedFixture {
  timedFixture(base::Duration perPeer, bool hung)
      : engine(std::make_shared<timedEngine>(mock, clock, perPeer, hung)), f(engine) {
    EXPECT_TRUE(mock->Start().has_value());
    agentTestAccess(*f.a).setTunOpClock(&clock);
  }
  base::FakeClock clock;
  std::shared_ptr<wg::Mock> mock = std::make_shared<wg::Mock>();
  std::shared_ptr<timedEngine> engine;
  ApplyFixture f;
};

// A write of 15,000 peers that takes 7.5 s of a slow device is slow, not
// hung: it completes, the tunnel is not judged wedged and later lists reach
// it. A device that never returns is still judged wedged, once the deadline
// for that much work has passed (not at the 5 s of a small list).
TEST(ApplyTest, ALargeListOnASlowDeviceIsNotAWedgeButAHungDeviceIs) {
  constexpr size_t kPeers = 15000;
  for (bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "hung device" : "slow device");
    timedFixture tf(500us, hung);
    auto& [clock, mock, engine, f] = tf;
    base::LogCapture logs;
    std::vector<protocol::Device> big{f.self};
    for (uint32_t i = 0; i < kPeers; ++i) big.push_back(manyPeer(i));

    std::atomic<bool> applied{false};
    std::jthread apply([&] {
      f.Apply(big, "big");
      applied = true;
    });
    // The guard waits, and the slow device works, on the test clock.
    ASSERT_TRUE(clock.WaitForSleepers(hung ? 1 : 2, 60s));
    clock.Advance(8s);  // past the 5 s deadline of a small list: the slow write is done
    if (!hung) {
      apply.join();
      EXPECT_FALSE(f.a->Status().TunnelWedged);
      EXPECT_FALSE(logs.Contains("SetPeers error"));
      EXPECT_EQ(mock->LastPeers().size(), kPeers);
      std::jthread shortList([&] { f.Apply({f.self, manyPeer(1), manyPeer(2)}, "short"); });
      ASSERT_TRUE(clock.WaitForSleepers(2, 60s));
      clock.Advance(1ms);
      shortList.join();
      EXPECT_EQ(mock->LastPeers().size(), 2u);
      EXPECT_FALSE(f.a->Status().TunnelWedged);
      continue;
    }
    // Hung: still waited for, then judged wedged at the deadline that
    // 15,000 peers earn.
    ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
    EXPECT_FALSE(applied.load());
    EXPECT_FALSE(f.a->Status().TunnelWedged);
    clock.Advance(tunOpDeadline(5s, kPeers) - 8s);
    apply.join();
    EXPECT_TRUE(logs.Contains("agent: SetPeers error: tun set_peers 超时 20s:隧道 wedged(#210),需要重启进程才能恢复"));
    Status s = f.a->Status();
    EXPECT_TRUE(s.TunnelWedged);
    EXPECT_EQ(s.TunnelWedgedOp, "set_peers");
    engine->release.Open();
  }
}

// Records the subnet router's NAT as the host would see it.
class recordingNAT final : public forward::Manager {
 public:
  base::Result<forward::Result> Enable(const forward::Spec& s) override {
    std::lock_guard lk(mu);
    calls.push_back("enable " + (s.Dests.empty() ? std::string() : s.Dests[0].CIDR));
    return forward::Result{{s.Dests.empty() ? std::string() : s.Dests[0].CIDR}, {}};
  }
  base::Status Disable() override {
    std::function<void()> slow;
    {
      std::lock_guard lk(mu);
      calls.push_back("disable");
      slow = onDisable;
    }
    if (slow) slow();
    return base::Ok();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  // Runs in each Disable (a tear-down that takes time).
  std::function<void()> onDisable;

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

// The host's NAT and DNS recorded, forward-NAT on and the device's own
// LAN advertised; a subnet router and two exit nodes to list.
struct hostFixture {
  explicit hostFixture(ApplyFixture& f) {
    f.a->SetForwardManager(nat);
    f.a->SetDNSManager(sysDNS);
    agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.forwardNAT() = true; });
    f.self.AdvertisedRoutes = {"192.168.1.0/24"};
    router.AdvertisedRoutes = {"192.168.10.0/24"};
    exit1.IsExitNodeCandidate = exit2.IsExitNodeCandidate = true;
  }
  // The device's own entry, the router advertising route, both exit nodes
  // and n peers drawn with fill.
  std::vector<protocol::Device> list(const ApplyFixture& f, uint32_t n, uint8_t fill,
                                     const std::string& route = "192.168.10.0/24") const {
    auto r = router;
    r.AdvertisedRoutes = {route};
    std::vector<protocol::Device> l{f.self, r, exit1, exit2};
    for (uint32_t i = 0; i < n; ++i) l.push_back(manyPeer(i, fill));
    return l;
  }
  std::shared_ptr<recordingNAT> nat = std::make_shared<recordingNAT>();
  std::shared_ptr<recordingDNS> sysDNS = std::make_shared<recordingDNS>();
  protocol::Device router = dev("router", 3, "10.168.0.7");
  protocol::Device exit1 = dev("exit", 4, "10.168.0.8");
  protocol::Device exit2 = dev("exit2", 5, "10.168.0.9");
};

// A device that hangs in the write of a 20,000-entry list replacing
// another holds up the tunnel alone. While the write is waited for,
// exitOpMu is free, and the shutdown's tear-down, Down and an exit-node
// change each end within their own bounds on the guard's clock; the
// tear-downs undo the host's subnet route, exit routes, NAT and DNS.
// - Down's stop waits behind the write for what is left of the plain 5 s
//   since Down began (a slow tear-down before it counts), not for a
//   deadline that grows with the peers the device holds: the device did
//   not stop, Down says so, and the tunnel is judged wedged with the write
//   as the call that holds it; the write's own wait ends with that.
// - Shutdown ends the wait for the write at once (the process ends; the
//   write is left to its thread, not judged), so nothing joined at exit
//   waits for it, and the process knows a tunnel call still runs.
// - Otherwise the write is judged wedged at the deadline its work earns:
//   19,996 peers written and as many removed.
TEST(ApplyTest, AHungWriteHoldsUpOnlyTheTunnel) {
  // With the device's own entry, the router and two exit nodes: 20,000
  // entries, the most a list may have.
  constexpr uint32_t kPeers = 19996;
  const std::vector<std::string> routesUndone = {"uninstall", "del 192.168.10.0/24 dev utun"};
  struct opCase {
    const char* name;
    // What the operation itself waits on the guard's clock (its bound),
    // after undoing the host's NAT took tearDownTakes of it.
    base::Duration waits;
    std::function<base::Status(ApplyFixture&)> run;
    bool undoesHost;
    // The operation's error ("" for success).
    std::string err;
    // How the wait for the write ends: the application's log line, after
    // how much more of the guard's clock, and the wedged call, if any.
    std::string writeEnds;
    base::Duration writeWaits;
    std::string wedgedOp;
    base::Duration tearDownTakes = base::Duration::zero();
  };
  const std::string wedgedAtItsDeadline =
      "agent: SetPeers error: tun set_peers 超时 44.992s:隧道 wedged(#210),需要重启进程才能恢复";
  const std::vector<opCase> cases = {
      // The agent's whole tear-down at exit has 8 s and waits for nothing.
      {"shutdown tear-down", 0s,
       [](ApplyFixture& f) {
         f.a->BeginShutdown();
         return f.a->ShutdownTeardown(base::Context::Background());
       },
       true, "", "agent: SetPeers error: tun set_peers 未完成:进程正在停服,不再等待", 0s, ""},
      {"down", 5s, [](ApplyFixture& f) { return f.a->Down(base::Context::Background()); }, true,
       "stop tunnel: tun stop 超时 5s:隧道 wedged(#210),需要重启进程才能恢复",
       "agent: SetPeers error: tun set_peers 未完成:隧道已判定 wedged(#210,首次卡死于 set_peers),需要重启进程才能恢复",
       0s, "set_peers"},
      {"down after a slow tear-down", 5s, [](ApplyFixture& f) { return f.a->Down(base::Context::Background()); }, true,
       "stop tunnel: tun stop 超时 3s:隧道 wedged(#210),需要重启进程才能恢复",
       "agent: SetPeers error: tun set_peers 未完成:隧道已判定 wedged(#210,首次卡死于 set_peers),需要重启进程才能恢复",
       0s, "set_peers", 2s},
      // The exit-node change leaves its peers for the writer at work.
      {"exit-node use", 0s,
       [](ApplyFixture& f) { return f.a->SetExitNode(base::Context::Background(), "exit2", false); }, false, "",
       wedgedAtItsDeadline, tunOpDeadline(5s, size_t{2} * kPeers), "set_peers"},
  };
  for (const opCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    timedFixture tf(0s, false);
    auto& [clock, mock, engine, f] = tf;
    agentTestAccess t(*f.a);
    hostFixture h(f);
    auto& [nat, sysDNS, router, exit1, exit2] = h;
    auto list = [&](uint8_t fill) { return h.list(f, kPeers, fill); };
    f.Apply(list(0x6b), "v1");
    auto use = f.a->SetExitNode(base::Context::Background(), "exit", false);
    ASSERT_TRUE(use.has_value()) << use.error().text();
    ASSERT_EQ(mock->LastPeers().size(), kPeers + 3);
    ASSERT_EQ(f.routes->Take(), (std::vector<std::string>{"add 192.168.10.0/24 via 10.168.0.7"}));
    auto natSet = nat->Take();
    ASSERT_FALSE(natSet.empty());
    ASSERT_EQ(natSet.back(), "enable 192.168.1.0/24");
    (void)sysDNS->Take();

    engine->hung = true;
    base::LogCapture logs;
    std::jthread apply([&] { f.Apply(list(0x6c), "v2"); });
    ASSERT_TRUE(clock.WaitForSleepers(1, 600s));  // the guard waits for the write
    const base::SteadyTime hungAt = clock.Now();
    (void)nat->Take();  // the application's own reconcile
    if (tc.tearDownTakes > base::Duration::zero()) {
      nat->onDisable = [&clock, d = tc.tearDownTakes] { clock.Advance(d); };
    }
    EXPECT_TRUE(TunnelCallsRunning());
    const bool free = t.exitOpMu().try_lock();
    if (free) t.exitOpMu().unlock();
    EXPECT_TRUE(free) << "the hung write holds exitOpMu";
    if (free) {
      base::Status st = base::Ok();
      base::Chan<bool> opDone(1);
      std::jthread op([&] {
        st = tc.run(f);
        (void)opDone.TrySend(true);
      });
      if (tc.waits > base::Duration::zero()) {
        ASSERT_TRUE(clock.WaitForSleepers(2, 600s));
        clock.Advance(tc.waits - (clock.Now() - hungAt));
      }
      // An operation that waits past its bound is let go by the guard's
      // clock, not left to hang the test.
      if (!opDone.RecvFor(base::Context::Background(), 60s)) clock.Advance(600s);
      op.join();
      EXPECT_LE(clock.Now() - hungAt, tc.waits);
      if (tc.err.empty()) {
        EXPECT_TRUE(st.has_value()) << st.error().text();
      } else {
        EXPECT_EQ(st ? std::string() : st.error().text(), tc.err);
      }
      if (tc.undoesHost) {
        EXPECT_EQ(f.routes->Take(), routesUndone);
        EXPECT_EQ(nat->Take(), (std::vector<std::string>{"disable"}));
        EXPECT_EQ(sysDNS->Take(), (std::vector<std::string>{"restore"}));
      }
    }
    if (tc.writeWaits > base::Duration::zero()) {
      // The write is still waited for, up to the deadline of its work.
      EXPECT_FALSE(logs.Contains("tun set_peers 超时"));
      clock.Advance(hungAt + tc.writeWaits - clock.Now());
    }
    apply.join();
    EXPECT_TRUE(logs.Contains(tc.writeEnds));
    // A write left at the process's stop is no warning: a clean stop leaves
    // none in the journal; one behind a wedged tunnel is.
    EXPECT_EQ(logs.LevelOf(tc.writeEnds), tc.writeEnds.find("进程正在停服") != std::string::npos
                                              ? base::LogLevel::kInfo
                                              : base::LogLevel::kWarning);
    Status s = f.a->Status();
    EXPECT_EQ(s.TunnelWedged, !tc.wedgedOp.empty());
    EXPECT_EQ(s.TunnelWedgedOp, tc.wedgedOp);
    // The device's calls still run (a process would end without its
    // destructors) until it lets them return.
    EXPECT_TRUE(TunnelCallsRunning());
    EXPECT_GE(t.tunCallsRunning(), 1u);
    engine->release.Open();
    for (int i = 0; i < 6000 && t.tunCallsRunning() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.tunCallsRunning(), 0u);
  }
}

// A write that takes 8 s and then returns (a busy host, a device lock held
// by another thread) is judged wedged at its deadline, but only while it
// runs: once it returns the verdict is lifted, the log says so once, the
// list applied meanwhile reaches the tunnel, and so does the next one. A
// write that never returns keeps the verdict.
TEST(ApplyTest, AWedgedVerdictStandsOnlyWhileItsCallRuns) {
  for (bool returns : {true, false}) {
    SCOPED_TRACE(returns ? "returns after 8 s" : "never returns");
    timedFixture tf(0s, false);
    auto& [clock, mock, engine, f] = tf;
    base::LogCapture logs;
    f.Apply({f.self, manyPeer(1)}, "v1");
    ASSERT_EQ(mock->LastPeers().size(), 1u);

    engine->hung = true;
    std::jthread apply([&] { f.Apply({f.self, manyPeer(1), manyPeer(2)}, "v2"); });
    ASSERT_TRUE(clock.WaitForSleepers(1, 600s));
    const base::SteadyTime began = clock.Now();
    clock.Advance(5s + 1ms);  // one peer written
    apply.join();
    ASSERT_TRUE(
        logs.Contains("agent: SetPeers error: tun set_peers 超时 5.001s:隧道 wedged(#210),需要重启进程才能恢复"));
    ASSERT_TRUE(f.a->Status().TunnelWedged);
    // While it stands, lists skip the tunnel and a bring-up is refused.
    f.Apply({f.self, manyPeer(1), manyPeer(2), manyPeer(3)}, "v3");
    EXPECT_TRUE(
        logs.Contains("agent: SetPeers error: tun set_peers 跳过:隧道已判定 wedged(#210,首次卡死于 set_peers)"));
    agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.state() = agent::State::kLoggedIn; });
    auto up = f.a->Up(base::Context::Background());
    EXPECT_EQ(up ? std::string() : up.error().text(), "Up: tunnel wedged (see #210); process restart required");
    agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.state() = agent::State::kUp; });

    if (!returns) {
      clock.Advance(600s);
      EXPECT_TRUE(f.a->Status().TunnelWedged);
      EXPECT_FALSE(logs.Contains("ended after"));
      engine->release.Open();  // let the test's thread go
      ASSERT_TRUE(logs.WaitFor("agent: tun set_peers ended after 10m5.001s", 120s));
      for (int i = 0; i < 6000 && agentTestAccess(*f.a).tunCallsRunning() > 0; ++i) std::this_thread::sleep_for(10ms);
      continue;
    }
    clock.Advance(began + 8s - clock.Now());
    engine->release.Open();
    ASSERT_TRUE(logs.WaitFor(
        "agent: tun set_peers ended after 8s: the tunnel is no longer judged wedged (#210) and is usable again; the "
        "latest peer list is written",
        120s));
    // The list held (v3) is written again on its own.
    for (int i = 0; i < 6000 && mock->LastPeers().size() != 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mock->LastPeers().size(), 3u);
    Status s = f.a->Status();
    EXPECT_FALSE(s.TunnelWedged);
    EXPECT_EQ(s.TunnelWedgedOp, "");
    f.Apply({f.self, manyPeer(4)}, "v4");
    ASSERT_EQ(mock->LastPeers().size(), 1u);
    EXPECT_EQ(mock->LastPeers()[0].PublicKey, manyPeer(4).PublicKey);
    const auto texts = logs.Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const auto& l) { return l.find("ended after") != std::string::npos; }),
              1);
    for (int i = 0; i < 6000 && agentTestAccess(*f.a).tunCallsRunning() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

// A write whose thread keeps using CPU time is at work, however long the
// guard's clock says it takes: it is waited for past its deadline, not
// judged wedged, and its return is its result.
TEST(ApplyTest, AWriteAtWorkPastItsDeadlineIsNotJudged) {
  timedFixture tf(0s, false);
  auto& [clock, mock, engine, f] = tf;
  base::LogCapture logs;
  engine->spin = true;
  std::jthread apply([&] { f.Apply({f.self, manyPeer(1)}, "v1"); });
  const base::SteadyTime began = clock.Now();
  // Each look of the guard (a probe before the deadline, at it, then each
  // second) finds the write's thread has used more CPU time since the
  // last: the test lets it spin a little more before the clock moves on.
  auto spinOn = [&] {
    const int64_t from = engine->spunNs.load();
    for (int i = 0; i < 60000 && engine->spunNs.load() < std::max<int64_t>(from + 2000000, 20000000); ++i) {
      std::this_thread::sleep_for(1ms);
    }
  };
  for (int look = 0; look < 6; ++look) {
    ASSERT_TRUE(clock.WaitForSleepers(1, 600s));
    spinOn();
    clock.Advance(look == 0 ? 4s + 1ms : 1s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1, 600s));
  EXPECT_GE(clock.Now() - began, 9s);
  EXPECT_FALSE(f.a->Status().TunnelWedged);
  EXPECT_FALSE(logs.Contains("超时"));
  engine->release.Open();
  apply.join();
  EXPECT_FALSE(logs.Contains("SetPeers error"));
  EXPECT_EQ(mock->LastPeers().size(), 1u);
}

// Holds the next application of a list in its step that reads the host's
// LAN (exitOpMu held), until released.
struct stepHold {
  explicit stepHold(ApplyFixture& f) {
    f.a->SetLANSubnetsFunc([this] {
      if (hold.exchange(false)) {
        (void)inStep.TrySend(true);
        held.Wait();
      }
      return std::vector<netx::Prefix>{netx::Prefix::MustParse("192.168.1.0/24")};
    });
  }
  // The application is in that step.
  bool Entered() { return inStep.RecvFor(base::Context::Background(), 600s).has_value(); }
  // Someone else waits for exitOpMu.
  static bool OthersWait(agentTestAccess& t) {
    for (int i = 0; i < 60000 && !t.exitOpMu().Contended(); ++i) std::this_thread::sleep_for(1ms);
    return t.exitOpMu().Contended();
  }
  void Release() { held.Open(); }

  gate held;
  base::Chan<bool> inStep{1};
  std::atomic<bool> hold{true};
};

// The host as a tear-down leaves it, when an application of a large list
// is between its steps as Down or the shutdown begins (held here in the
// step that reads the host's LAN): the application stops before its next
// host change, the tear-down undoes what the last one set (the subnet
// route, the exit's routes, NAT, DNS), and nothing of the new list reaches
// the host or the tunnel, during or after it. Neither waits on the guard's
// clock (Down has 5 s of it, the shutdown 8 s).
TEST(ApplyTest, ATearDownStopsAnApplicationBetweenItsSteps) {
  constexpr uint32_t kPeers = 5000;
  struct tearCase {
    const char* name;
    std::function<base::Status(ApplyFixture&)> run;
    base::Duration budget;
  };
  const std::vector<tearCase> cases = {
      {"down", [](ApplyFixture& f) { return f.a->Down(base::Context::Background()); }, 5s},
      {"shutdown",
       [](ApplyFixture& f) {
         f.a->BeginShutdown();
         return f.a->ShutdownTeardown(base::Context::Background());
       },
       8s},
  };
  for (const tearCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    timedFixture tf(0s, false);
    auto& [clock, mock, engine, f] = tf;
    agentTestAccess t(*f.a);
    hostFixture h(f);
    auto& [nat, sysDNS, router, exit1, exit2] = h;
    auto list = [&](uint8_t fill, const std::string& route) { return h.list(f, kPeers, fill, route); };
    f.Apply(list(0x6b, "192.168.10.0/24"), "v1");
    ASSERT_TRUE(f.a->SetExitNode(base::Context::Background(), "exit", false).has_value());
    const auto before = mock->LastPeers();
    ASSERT_EQ(before.size(), kPeers + 3);
    (void)f.routes->Take();
    (void)nat->Take();
    (void)sysDNS->Take();

    // The next list's application is held between its steps, exitOpMu held.
    stepHold hold(f);
    std::jthread apply([&] { f.Apply(list(0x6c, "192.168.20.0/24"), "v2"); });
    ASSERT_TRUE(hold.Entered());
    const base::SteadyTime t0 = clock.Now();
    base::Status st = base::Ok();
    std::jthread op([&] { st = tc.run(f); });
    // The tear-down has begun once it waits for exitOpMu.
    ASSERT_TRUE(hold.OthersWait(t));
    hold.Release();
    op.join();
    apply.join();
    EXPECT_TRUE(st.has_value()) << st.error().text();
    EXPECT_LE(clock.Now() - t0, tc.budget);
    // Only the tear-down's undoing, and none of v2.
    EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"uninstall", "del 192.168.10.0/24 dev utun"}));
    EXPECT_EQ(nat->Take(), (std::vector<std::string>{"disable"}));
    EXPECT_EQ(sysDNS->Take(), (std::vector<std::string>{"restore"}));
    // The tunnel kept v1 (Down stopped it; at exit it is left to the process).
    EXPECT_EQ(mock->LastPeers().size(), before.size());
    EXPECT_EQ(mock->LastPeers()[0].PublicKey, before[0].PublicKey);
    EXPECT_EQ(mock->IsRunning(), std::string(tc.name) != "down");
    // After it, an exit-node change does not put routes or DNS back either.
    auto use = f.a->SetExitNode(base::Context::Background(), "exit", true);
    EXPECT_FALSE(use.has_value());
    EXPECT_TRUE(f.routes->Take().empty());
    EXPECT_TRUE(sysDNS->Take().empty());
  }
}

// An exit-node change or a short list that comes while a large list is
// applied waits for one step of it, not for all of it: the large
// application lets them have exitOpMu at its next step and, overtaken by
// what they applied, stops there (it never gets to its route step, which
// asks for the host's addresses). The last word is theirs.
TEST(ApplyTest, ALargeApplicationLetsOthersGoBetweenItsSteps) {
  constexpr uint32_t kPeers = 5000;
  struct cutCase {
    const char* name;
    std::function<void(ApplyFixture&)> run;
    size_t peersAfter;
  };
  const std::vector<cutCase> cases = {
      {"exit-node use",
       [](ApplyFixture& f) { ASSERT_TRUE(f.a->SetExitNode(base::Context::Background(), "exit", false).has_value()); },
       kPeers + 2},
      {"a short list",
       [](ApplyFixture& f) {
         f.Apply({f.self, dev("router", 3, "10.168.0.7")}, "short");
       },
       1},
  };
  for (const cutCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ApplyFixture f;
    agentTestAccess t(*f.a);
    auto router = dev("router", 3, "10.168.0.7");
    router.AdvertisedRoutes = {"192.168.10.0/24"};
    auto exit1 = dev("exit", 4, "10.168.0.8");
    exit1.IsExitNodeCandidate = true;
    std::vector<protocol::Device> big{f.self, router, exit1};
    for (uint32_t i = 0; i < kPeers; ++i) big.push_back(manyPeer(i));
    std::mutex callersMu;
    std::set<std::thread::id> routeSteps;
    f.a->SetHostAddrsFunc([&] {
      std::lock_guard lk(callersMu);
      routeSteps.insert(std::this_thread::get_id());
      return std::vector<netx::Addr>{};
    });
    stepHold hold(f);
    std::thread::id bigThread;
    std::jthread apply([&] {
      bigThread = std::this_thread::get_id();
      f.Apply(big, "big");
    });
    ASSERT_TRUE(hold.Entered());
    std::jthread other([&] { tc.run(f); });
    ASSERT_TRUE(hold.OthersWait(t));
    hold.Release();
    other.join();
    apply.join();
    {
      std::lock_guard lk(callersMu);
      EXPECT_FALSE(routeSteps.contains(bigThread)) << "the large application went on after it was overtaken";
    }
    EXPECT_EQ(f.tun->LastPeers().size(), tc.peersAfter);
  }
}

// A hung write's deadline counts what it writes and removes against what
// the device holds, not the whole list and the whole list before: with
// 1,000 of 19,999 peers replaced by others it is judged wedged at 5 s +
// 2,000 ms (1,000 written, 1,000 removed); with 1,000 peers keeping their
// keys and moving their endpoints, at 5 s + 1,000 ms (1,000 written again).
TEST(ApplyTest, AWritesDeadlineCountsTheChangedPeers) {
  constexpr uint32_t kPeers = 19999;  // 20,000 entries with the own
  struct workCase {
    const char* name;
    // The i-th peer of the new list, from the one before.
    std::function<protocol::Device(uint32_t i, protocol::Device before)> after;
    base::Duration deadline;
    const char* wedged;
  };
  const std::vector<workCase> cases = {
      {"1,000 peers replaced by others",
       [](uint32_t i, protocol::Device d) {
         if (i >= 1000) return d;
         auto other = manyPeer(i, 0x6c);
         other.Endpoint = d.Endpoint;
         return other;
       },
       7s, "agent: SetPeers error: tun set_peers 超时 7s:隧道 wedged(#210),需要重启进程才能恢复"},
      {"1,000 peers keep their keys and move their endpoints",
       [](uint32_t i, protocol::Device d) {
         if (i < 1000) d.Endpoint = fmt::format("198.19.{}.{}:41641", i / 250, i % 250 + 1);
         return d;
       },
       6s, "agent: SetPeers error: tun set_peers 超时 6s:隧道 wedged(#210),需要重启进程才能恢复"},
  };
  for (const workCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    timedFixture tf(0s, false);
    auto& [clock, mock, engine, f] = tf;
    std::vector<protocol::Device> before{f.self}, after{f.self};
    for (uint32_t i = 0; i < kPeers; ++i) {
      auto d = manyPeer(i);
      d.Endpoint = fmt::format("198.18.{}.{}:41641", i / 250, i % 250 + 1);
      before.push_back(d);
      after.push_back(tc.after(i, d));
    }
    f.Apply(before, "v1");
    ASSERT_EQ(mock->LastPeers().size(), kPeers);

    engine->hung = true;
    base::LogCapture logs;
    std::jthread apply([&] { f.Apply(after, "v2"); });
    ASSERT_TRUE(clock.WaitForSleepers(1, 600s));
    clock.Advance(tc.deadline - 1ms);
    ASSERT_TRUE(clock.WaitForSleepers(1, 60s)) << "judged before its deadline";
    EXPECT_FALSE(logs.Contains("tun set_peers 超时"));
    clock.Advance(1ms);
    // Judged at that deadline; a later one would keep the write waited for,
    // and the device's return then ends the test.
    EXPECT_TRUE(logs.WaitFor(tc.wedged, 120s));
    engine->release.Open();
    apply.join();
  }
}

// Once the agent shuts down, a list (a poll's or a re-application) changes
// nothing: the tear-down is not kept waiting behind it.
TEST(ApplyTest, NothingIsAppliedOnceTheAgentShutsDown) {
  ApplyFixture f;
  auto p = dev("p", 2, "10.168.0.6");
  f.Apply({f.self, p}, "v1");
  ASSERT_EQ(f.tun->LastPeers().size(), 1u);
  (void)f.EventLines();
  f.a->BeginShutdown();
  f.Apply({f.self, p, dev("q", 3, "10.168.0.7")}, "v2");
  agentTestAccess(*f.a).reapplyPeerList("nudge:transition");
  EXPECT_EQ(f.tun->LastPeers().size(), 1u);
  EXPECT_TRUE(f.EventLines().empty());
  EXPECT_EQ(f.a->Peers().size(), 2u);
}

// The device's own entry missing from three non-empty lists in a row is
// warned about once; an empty list or the entry's return starts the count
// again.
TEST(ApplyTest, OwnEntryMissingThreeTimesIsWarnedOnce) {
  ApplyFixture f;
  base::LogCapture logs;
  const std::string warning =
      "agent: WARN self-entry absent from /v1/peers (3 non-empty syncs) — exit-advertise reconcile inert; check "
      "X-Device-Id / coord";
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& t : logs.Texts()) n += t == warning;
    return n;
  };
  auto p = dev("p", 2, "10.168.0.6");
  struct Step {
    std::vector<protocol::Device> list;
    size_t want;  // warnings so far
  };
  const std::vector<Step> steps = {
      {{p}, 0},         {{p}, 0}, {{}, 0},             // an empty list starts again
      {{p}, 0},         {{p}, 0}, {{p}, 1}, {{p}, 1},  // the third in a row, and only once
      {{f.self, p}, 1}, {{p}, 1}, {{p}, 1}, {{p}, 2},  // back, then gone three times again
  };
  int version = 0;
  for (const auto& s : steps) {
    f.Apply(s.list, "v" + std::to_string(++version));
    EXPECT_EQ(warnings(), s.want) << "after list " << version;
  }
}

// A list past the limit is refused whole and the previous one kept; it is
// logged once for its version.
TEST(ApplyTest, ListPastTheLimitIsRefusedWhole) {
  ApplyFixture f;
  base::LogCapture logs;
  f.a->SetMaxPeers(3);
  auto a = dev("a", 2, "10.168.0.6");
  auto b = dev("b", 3, "10.168.0.7");
  f.Apply({f.self, a, b}, "v1");
  ASSERT_EQ(f.tun->LastPeers().size(), 2u);
  f.EventLines();

  auto c = dev("c", 4, "10.168.0.8");
  auto d = dev("d", 5, "10.168.0.9");
  for (int i = 0; i < 2; ++i) f.Apply({f.self, a, c, d}, "v2");
  EXPECT_EQ(f.tun->LastPeers().size(), 2u);
  EXPECT_EQ(f.a->Peers().size(), 3u);
  EXPECT_EQ(f.tun->LastPeers()[1].PublicKey, keyText(3)) << "b stays";
  EXPECT_TRUE(f.EventLines().empty());
  const std::string line =
      "agent: ERROR peer list version \"v2\" refused: 4 entries is more than the limit of 3 (--max-peers); keeping "
      "the previous list of 3 entries";
  auto texts = logs.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1);
  EXPECT_EQ(logs.LevelOf(line), base::LogLevel::kError);

  // A list within the limit applies again; no limit takes any length.
  f.Apply({f.self, a, c}, "v3");
  EXPECT_EQ(f.tun->LastPeers()[1].PublicKey, keyText(4));
  f.a->SetMaxPeers(0);
  f.Apply({f.self, a, b, c, d}, "v4");
  EXPECT_EQ(f.tun->LastPeers().size(), 4u);
}

// A new list from the server logs its way to the tunnel once, with the
// time of each step; the same version again, a re-application of the held
// list and a refused list log nothing.
TEST(ApplyTest, ANewListLogsTheTimeOfItsStepsOnce) {
  ApplyFixture f;
  base::LogCapture logs;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& t : logs.Texts()) {
      if (t.starts_with("agent: peer list \"")) out.push_back(t);
    }
    return out;
  };
  auto a = dev("a", 2, "10.168.0.6");
  auto b = dev("b", 3, "10.168.0.7");
  f.Apply({f.self, a, b}, "v1");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("agent: peer list \"v1\" applied: 3 entries in ")) << got[0];
  for (const char* step : {"(until exitOpMu ", ", bookkeeping ", ", relay and link machine ", ", tunnel peers built ",
                           ", routes and reconcilers ", ", the rest under exitOpMu ", ", tunnel write "}) {
    EXPECT_NE(got[0].find(step), std::string::npos) << step << " in " << got[0];
  }

  f.Apply({f.self, a, b}, "v1");
  agentTestAccess(*f.a).reapplyPeerList("nudge:direct");
  f.a->SetMaxPeers(2);
  f.Apply({f.self, a, b, dev("c", 4, "10.168.0.8")}, "v2");
  EXPECT_EQ(lines().size(), 1u);
  f.a->SetMaxPeers(0);
  f.Apply({f.self, a}, "v3");
  got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with("agent: peer list \"v3\" applied: 2 entries in ")) << got[1];
}

// Freed memory goes back to the system after the list lost 1,000 entries
// or more, never after it grew.
TEST(ApplyTest, HeapIsGivenBackAfterALargeShrinkOnly) {
  ApplyFixture f;
  f.a->SetMaxPeers(0);
  auto list = [&](size_t n) {
    std::vector<protocol::Device> out{f.self};
    for (size_t i = 0; i < n; ++i) {
      auto d = dev(fmt::format("p{}", i), 1, fmt::format("10.168.{}.{}", 1 + i / 200, 2 + i % 200));
      crypto::PublicKey k;
      k.bytes.fill(1);
      k.bytes[0] = static_cast<uint8_t>(i);
      k.bytes[1] = static_cast<uint8_t>(i >> 8);
      d.PublicKey = k.Base64();
      out.push_back(std::move(d));
    }
    return out;
  };
  struct Step {
    size_t peers;
    uint64_t giveBacks;  // so far
  };
  const Step steps[] = {
      {1200, 0},  // grown by 1,201
      {200, 1},   // shrunk by 1,000
      {1199, 1},  // grown by 999
      {1300, 1},  // grown by 101
      {301, 1},   // shrunk by 999
      {0, 1},     // shrunk by 301
      {1500, 1},  // grown by 1,500
      {0, 2},     // shrunk by 1,500
  };
  int version = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.peers);
    f.Apply(list(s.peers), fmt::format("v{}", ++version));
    ASSERT_EQ(f.a->Peers().size(), s.peers + 1);
    EXPECT_EQ(agentTestAccess(*f.a).heapGiveBack().Runs(), s.giveBacks);
  }
}

TEST(ApplyTest, LinkMachinePinsAndRelayEndpoints) {
  ApplyFixture f;
  auto fsm = std::make_shared<fakeLinkFSM>();
  agentTestAccess(*f.a).setLinkFSM(fsm);
  auto p = dev("p", 2, "10.168.0.6");
  p.Endpoint = "198.18.0.6:41641";
  f.Apply({f.self, p});
  auto got = f.tun->LastPeers();
  ASSERT_EQ(got.size(), 1u);
  // The fake link machine has every peer on the relay.
  EXPECT_EQ(got[0].Endpoint, "derp:" + keyText(2));
  EXPECT_EQ(got[0].PersistentKeepalive, 25);
}

// A link machine that appears after the list was applied (a bring-up
// racing the first poll, or a later bring-up over the same list) learns
// every listed peer at the next application, not only peers new to it.
TEST(ApplyTest, ALaterLinkMachineLearnsTheListedPeers) {
  ApplyFixture f;
  auto p = dev("p", 2, "10.168.0.6");
  auto q = dev("q", 3, "10.168.0.7");
  f.Apply({f.self, p, q}, "v1");
  auto fsm = std::make_shared<fakeLinkFSM>();
  agentTestAccess(*f.a).setLinkFSM(fsm);
  auto key = [](uint8_t seed) {
    linkfsm::Key k;
    k.fill(seed);
    return k;
  };
  f.Apply({f.self, p, q}, "v1");
  EXPECT_TRUE(fsm->Knows(key(2)));
  EXPECT_TRUE(fsm->Knows(key(3)));
  // A peer that leaves the list still leaves the machine.
  f.Apply({f.self, p}, "v2");
  EXPECT_TRUE(fsm->Knows(key(2)));
  EXPECT_FALSE(fsm->Knows(key(3)));
}

// A peer whose relay runs on one of the two ends is marked as gaining
// nothing from the relay; the rule reads the peer's own endpoints, this
// device's public endpoint, and only relays given by address.
TEST(ApplyTest, RelayOnEitherEndGivesNoAdvantage) {
  ApplyFixture f;
  auto fsm = std::make_shared<fakeLinkFSM>();
  agentTestAccess(*f.a).setLinkFSM(fsm);
  agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.derpRegion() = "home"; });
  auto regions = [&](std::string host) {
    protocol::DerpRegion r;
    r.RegionID = "home";
    r.Hostname = std::move(host);
    r.Port = 443;
    f.a->SetDerpEagerRegions({r});
  };
  auto onPeer = dev("p", 2, "10.168.0.6");
  onPeer.Endpoint = "198.18.0.6:41641";
  auto onLan = dev("q", 3, "10.168.0.7");
  onLan.LocalEndpoints = {"198.18.0.7:41641"};
  auto other = dev("r", 4, "10.168.0.8");
  other.Endpoint = "198.18.0.9:41641";
  auto key = [](uint8_t seed) {
    linkfsm::Key k;
    k.fill(seed);
    return k;
  };
  auto marks = [&] {
    return std::vector<bool>{fsm->RelayNoAdvantage(key(2)), fsm->RelayNoAdvantage(key(3)),
                             fsm->RelayNoAdvantage(key(4))};
  };
  regions("198.18.0.6");
  f.Apply({f.self, onPeer, onLan, other}, "v1");
  EXPECT_EQ(marks(), (std::vector<bool>{true, false, false}));
  regions("198.18.0.7");
  f.Apply({f.self, onPeer, onLan, other}, "v2");
  EXPECT_EQ(marks(), (std::vector<bool>{false, true, false}));
  // A relay named by host name is never judged the same machine.
  regions("relay.test");
  f.Apply({f.self, onPeer, onLan, other}, "v3");
  EXPECT_EQ(marks(), (std::vector<bool>{false, false, false}));
}

TEST(ApplyTest, DigestsByHand) {
  protocol::Device d;
  d.PublicKey = "k1";
  d.FailoverCapable = true;
  d.HomeRegionID = "1";
  d.LinkPolicy = "relay-only";
  d.LinkPolicyRegion = "7";
  d.PreferredRegion = "2";
  d.Hostname = "h1";
  d.VirtualIP = "10.168.0.5";
  d.AdvertisedRoutes = {"192.168.10.0/24", "10.0.0.0/8"};
  // FNV-1a 64 of the framed pieces, worked out apart from the code.
  EXPECT_EQ(relayInputDigest("1", false, {d}), 7732530184174049946ULL);
  EXPECT_EQ(hostRouteDigest({d}, true, {{"192.168.10.0/24", "d1"}}), 17865673780847377862ULL);
  // Order of the list does not matter; a switch of acceptance does.
  auto e = d;
  e.PublicKey = "k2";
  EXPECT_EQ(relayInputDigest("1", false, {d, e}), relayInputDigest("1", false, {e, d}));
  EXPECT_NE(hostRouteDigest({d}, false, {}), hostRouteDigest({d}, true, {}));
}

TEST(ApplyTest, EventsAndExitAutoClear) {
  ApplyFixture f;
  auto a = dev("a", 2, "10.168.0.6");
  auto b = dev("b", 3, "10.168.0.7");
  f.Apply({f.self, a, b});
  EXPECT_EQ(f.EventLines(), (std::vector<std::string>{"peer_added a", "peer_added b"}));
  f.Apply({f.self, a, b});
  EXPECT_TRUE(f.EventLines().empty());

  agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.activeExitNodeID() = "b"; });
  // An empty list never clears the exit node.
  f.Apply({});
  EXPECT_EQ(f.a->Status().ActiveExitNode, "b");
  EXPECT_EQ(f.EventLines(), (std::vector<std::string>{"peer_removed a", "peer_removed b"}));
  f.Apply({f.self, a});
  EXPECT_EQ(f.a->Status().ActiveExitNode, "");
  EXPECT_EQ(f.EventLines(), (std::vector<std::string>{"exit_node_cleared reason=peer_left_topology", "peer_added a"}));
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"uninstall"}));
}

TEST(ApplyTest, SubnetRoutesFollowTheOwner) {
  ApplyFixture f;
  base::LogCapture logs;
  keystore::testutil::TempDir dir;
  auto persister = NewFilePersister(dir.path() + "/state.json");
  f.a->SetStatePersister(persister);
  auto router = dev("router", 4, "10.168.0.5");
  router.AdvertisedRoutes = {"192.168.10.0/24", "172.20.0.0/16"};
  f.routes->hostOwned = {"172.20.0.0/16"};
  f.Apply({f.self, router});
  EXPECT_EQ(f.routes->Take(),
            (std::vector<std::string>{"add 172.20.0.0/16 via 10.168.0.5", "add 192.168.10.0/24 via 10.168.0.5"}));
  EXPECT_TRUE(logs.Contains("agent: subnet route 172.20.0.0/16 pre-exists (host-owned); not tracking/flushing"));
  EXPECT_EQ(persister->Load().value()->InstalledSubnetCidrs, (std::vector<std::string>{"192.168.10.0/24"}));

  // The same list: nothing to do.
  f.Apply({f.self, router});
  EXPECT_TRUE(f.routes->Take().empty());

  // The owner leaves: only the agent's own route is removed.
  f.Apply({f.self});
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"del 192.168.10.0/24 dev utun"}));
  EXPECT_TRUE(persister->Load().value()->InstalledSubnetCidrs.empty());
  EXPECT_EQ(agentMetrics().subnetRoutesInstalled.Value(), 0);
}

// At this device's exit forwarder each peer is one client, whichever of
// the addresses the tunnel takes from it a query comes from: its overlay
// addresses and the subnet routes it owns, not the exit's default route.
TEST(ApplyTest, ExitForwarderCountsEachPeerAsOneClient) {
  ApplyFixture f;
  auto fwd = std::make_shared<fakeDNSServer>("", "10.168.0.1:53");
  agentTestAccess(*f.a).locked([&](agentTestAccess& x) {
    x.exitForwarder() = fwd;
    x.activeExitNodeID() = "exit";
  });
  auto router = dev("router", 4, "10.168.0.5");
  router.VirtualIPv6 = "fd5e:9a2c:4b71:1::5";
  router.AdvertisedRoutes = {"192.168.10.0/24"};
  auto exitPeer = dev("exit", 3, "10.168.0.7");
  f.Apply({f.self, router, exitPeer});
  auto groups = fwd->clientGroups();
  std::sort(groups.begin(), groups.end(),
            [](const auto& x, const auto& y) { return x.first.String() < y.first.String(); });
  EXPECT_EQ(groups, (magicdns::ClientGroups{{netx::Prefix::MustParse("10.168.0.5/32"), "router"},
                                            {netx::Prefix::MustParse("10.168.0.7/32"), "exit"},
                                            {netx::Prefix::MustParse("192.168.10.0/24"), "router"},
                                            {netx::Prefix::MustParse("fd5e:9a2c:4b71:1::5/128"), "router"}}));
  agentTestAccess(*f.a).locked([&](agentTestAccess& x) { x.exitForwarder() = nullptr; });
}

// Two peers advertise one prefix: the first in list order routes it, unless
// the server lists it as offline while another advertiser is online (a
// router reinstalled without a logout leaves its old entry, offline, often
// ahead of the new one). The conflict is a warning once per change.
TEST(ApplyTest, ASharedRouteGoesToAnOnlineAdvertiser) {
  const base::Time now = base::Time::Now();
  const std::optional<base::Time> online = now.Add(-10s), offline = now.Add(-10min), never;
  struct Case {
    const char* name;
    std::optional<base::Time> first, second;
    std::string via, line;
  };
  const std::string viaFirst =
      "agent: subnet route 192.168.77.0/24 advertised by multiple peers; routing via dev-3; ignoring dev-8";
  const std::string viaSecond =
      "agent: subnet route 192.168.77.0/24 advertised by multiple peers; routing via dev-8, which is online, rather "
      "than dev-3, the first in list order, which the server lists as offline; ignoring dev-3";
  const std::vector<Case> cases = {
      {"first offline, second online", offline, online, "10.168.0.8", viaSecond},
      {"first never seen, second online", never, online, "10.168.0.8", viaSecond},
      {"both online", online, online, "10.168.0.3", viaFirst},
      {"both offline", offline, offline, "10.168.0.3", viaFirst},
      {"first online, second offline", online, offline, "10.168.0.3", viaFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    base::testutil::LeveledLog logs;
    auto oldRouter = dev("dev-3", 3, "10.168.0.3");
    oldRouter.AdvertisedRoutes = {"192.168.77.0/24", "fd77::/64"};
    oldRouter.LastSeenAt = c.first;
    auto newRouter = dev("dev-8", 8, "10.168.0.8");
    newRouter.AdvertisedRoutes = {"fd77::/64", "192.168.77.1/24"};
    newRouter.LastSeenAt = c.second;
    f.Apply({f.self, oldRouter, newRouter});
    EXPECT_EQ(f.routes->Take(),
              (std::vector<std::string>{"add 192.168.77.0/24 via " + c.via, "add fd77::/64 via " + c.via}));
    for (const auto& p : f.tun->LastPeers()) {
      bool owner = p.PublicKey == keyText(c.via == "10.168.0.8" ? 8 : 3);
      EXPECT_EQ(p.AllowedIPs.size(), owner ? 3u : 1u) << p.PublicKey;
    }
    EXPECT_EQ(logs.Of(c.line),
              (std::vector<std::pair<base::LogLevel, std::string>>{{base::LogLevel::kWarning, c.line}}));

    // The same conflict again, from a new list: no line at all.
    f.Apply({f.self, oldRouter, newRouter}, "v2");
    EXPECT_EQ(logs.Of(c.line),
              (std::vector<std::pair<base::LogLevel, std::string>>{{base::LogLevel::kWarning, c.line}}));
    EXPECT_TRUE(f.routes->Take().empty());

    // The old entry goes: the conflict is over, and said to be.
    logs.Clear();
    f.Apply({f.self, newRouter}, "v3");
    EXPECT_EQ(
        logs.Of("is no longer advertised by multiple peers"),
        (std::vector<std::pair<base::LogLevel, std::string>>{
            {base::LogLevel::kWarning, "agent: subnet route 192.168.77.0/24 is no longer advertised by multiple peers"},
            {base::LogLevel::kWarning, "agent: subnet route fd77::/64 is no longer advertised by multiple peers"}}));
  }
}

// "Online" is judged against the time the list came from the server: a
// re-application of the held list three minutes into a coordination
// outage (when every "last seen" is older than the online window) keeps
// the route with the advertiser that was online, and a new list is judged
// at its own arrival. The conflict is one line per owner, however many
// times the list is applied meanwhile.
TEST(ApplyTest, ASharedRouteKeepsItsOwnerThroughAnOutage) {
  base::FakeClock clock;
  ApplyFixture f;
  base::testutil::LeveledLog logs;
  const std::string conflict = "agent: subnet route 192.168.77.0/24 advertised by multiple peers";
  agentTestAccess(*f.a).setClock(&clock);
  const base::Time t = base::Time::FromSystem(clock.WallNow());
  auto oldRouter = dev("dev-3", 3, "10.168.0.3");
  oldRouter.AdvertisedRoutes = {"192.168.77.0/24"};
  oldRouter.LastSeenAt = t.Add(-10min);
  auto newRouter = dev("dev-8", 8, "10.168.0.8");
  newRouter.AdvertisedRoutes = {"192.168.77.0/24"};
  newRouter.LastSeenAt = t.Add(-10s);
  auto ownerKey = [&] {
    for (const auto& p : f.tun->LastPeers()) {
      if (p.AllowedIPs.size() == 2) return p.PublicKey;
    }
    return std::string();
  };

  f.Apply({f.self, oldRouter, newRouter});
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"add 192.168.77.0/24 via 10.168.0.8"}));
  EXPECT_EQ(ownerKey(), keyText(8));

  clock.Advance(3min);
  for (const char* reason : {"route-loop-guard", "coord-poll", "set-accept-routes"}) {
    SCOPED_TRACE(reason);
    agentTestAccess(*f.a).reapplyPeerList(reason);
    EXPECT_TRUE(f.routes->Take().empty());
    EXPECT_EQ(ownerKey(), keyText(8));
  }
  const std::string viaOnline =
      conflict +
      "; routing via dev-8, which is online, rather than dev-3, the first in list order, which the server lists as "
      "offline; ignoring dev-3";
  using L = std::vector<std::pair<base::LogLevel, std::string>>;
  EXPECT_EQ(logs.Of(conflict), (L{{base::LogLevel::kWarning, viaOnline}}));

  // The server answers again with the same times: now both are offline,
  // and the first in list order routes it, which is said once.
  f.Apply({f.self, oldRouter, newRouter}, "v2");
  EXPECT_EQ(ownerKey(), keyText(3));
  agentTestAccess(*f.a).reapplyPeerList("coord-poll");
  EXPECT_EQ(logs.Of(conflict), (L{{base::LogLevel::kWarning, viaOnline},
                                  {base::LogLevel::kWarning, conflict + "; routing via dev-3; ignoring dev-8"}}));
}

// A condition that lasts over passes is one warning when it starts, the
// managed log's at each repeat, and one line when it ends: a refused route
// under a flapping list, a split-DNS enable that keeps failing, a STUN
// server that does not answer.
TEST(ApplyTest, LastingConditionsAreWarnedOncePerChange) {
  struct Site {
    const char* name;
    std::string warning, ended;
    std::function<void(ApplyFixture&, int pass, bool failing)> pass;
  };
  // Split DNS whose enable fails while `failing` says so.
  struct splitManager final : splitdns::Manager {
    std::atomic<bool> failing{true};
    base::Result<splitdns::Result> Enable(const splitdns::Spec&) override {
      if (failing) {
        return base::Fail(base::Error::New(
            "splitdns linux: cannot create link kavri-sdns: exit status 2 (RTNETLINK answers: Operation not "
            "supported)"));
      }
      return splitdns::Result{};
    }
    base::Status Disable() override { return base::Ok(); }
  };
  auto split = std::make_shared<splitManager>();
  std::atomic<bool> stunFails{true};
  base::Context reporterCtx;
  const std::vector<Site> sites = {
      {"refused route",
       R"(agent: subnet route "127.0.0.0/8" from router refused: overlaps the loopback range 127.0.0.0/8)",
       R"(agent: subnet route "127.0.0.0/8" from router is no longer refused)",
       [](ApplyFixture& f, int pass, bool failing) {
         auto router = dev("router", 4, "10.168.0.5");
         router.AdvertisedRoutes = {"192.168.10.0/24"};
         if (failing) router.AdvertisedRoutes.push_back("127.0.0.0/8");
         f.Apply({f.self, router}, "v" + std::to_string(pass));  // a new list every pass
       }},
      {"split-DNS enable failure",
       "agent: split-DNS enable: splitdns linux: cannot create link kavri-sdns: exit status 2 (RTNETLINK answers: "
       "Operation not supported)",
       "agent: split-DNS enable no longer fails",
       [&](ApplyFixture& f, int pass, bool failing) {
         if (pass == 0) {
           f.a->SetSplitManager(split);
           ASSERT_TRUE(f.a->SetSplitDNS(base::Context::Background(), true));
           f.self.SplitDNSRules = {{"corp.example", "10.0.0.53"}};
         }
         split->failing = failing;
         f.Apply({f.self}, "v" + std::to_string(pass));
       }},
      {"STUN failure", "agent: STUN discovery error: read response: i/o timeout",
       "agent: STUN discovery through 198.51.100.3:3478 works again",
       [&](ApplyFixture& f, int pass, bool failing) {
         stunFails = failing;
         if (pass > 0) return f.a->ReportEndpointNow();
         f.a->SetDiscoverFunc([&](const base::Context&, const std::string&, int) -> base::Result<std::string> {
           if (stunFails) return base::Failf("read response: i/o timeout");
           return std::string("203.0.113.50:41641");
         });
         ASSERT_TRUE(f.a->StartEndpointReporter(reporterCtx, "198.51.100.3:3478", 1h));
       }},
  };
  for (const auto& site : sites) {
    SCOPED_TRACE(site.name);
    base::testutil::LeveledLog logs;
    ApplyFixture f;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    reporterCtx = ctx;
    auto lines = [&](const std::string& text) { return logs.Of(text); };
    // A pass has run once its line is in: the warning or its repeat, or
    // when the condition clears, the ended line.
    auto waitLines = [&](const std::string& text, size_t n) {
      for (int i = 0; i < 2000 && lines(text).size() < n; i++) std::this_thread::sleep_for(10ms);
      return lines(text).size();
    };
    using L = std::vector<std::pair<base::LogLevel, std::string>>;
    const auto W = base::LogLevel::kWarning, I = base::LogLevel::kInfo;
    for (int pass = 0; pass < 3; pass++) {
      site.pass(f, pass, true);
      ASSERT_EQ(waitLines(site.warning, pass + 1), static_cast<size_t>(pass + 1)) << "pass " << pass;
    }
    ASSERT_EQ(lines(site.warning), (L{{W, site.warning}, {I, site.warning}, {I, site.warning}}));
    site.pass(f, 3, false);
    ASSERT_EQ(waitLines(site.ended, 1), 1u);
    site.pass(f, 4, false);
    EXPECT_EQ(lines(site.warning).size(), 3u);
    EXPECT_EQ(lines(site.ended), (L{{W, site.ended}}));
    cancel();
  }
}

// Advertised routes that would take half of the host's traffic or capture
// the overlay are refused, in both families, each for its own reason. The
// routes around the overlay start outside it, and the IPv6 ones hold no
// listed address, so only a real overlap check refuses them for that reason.
TEST(ApplyTest, WideAndOverlayRoutesAreRefused) {
  struct refused {
    std::string route;
    std::string why;
  };
  const std::string half = "covers half the address space or more";
  const std::vector<refused> cases = {
      {"0.0.0.0/1", half},
      {"128.0.0.0/1", half},
      {"::/1", half},
      {"8000::/1", half},
      {"10.0.0.0/8", "overlaps the overlay 10.168.0.0/16"},
      {"10.160.0.0/12", "overlaps the overlay 10.168.0.0/16"},
      {"10.168.0.0/15", "overlaps the overlay 10.168.0.0/16"},
      {"10.168.7.0/24", "overlaps the overlay 10.168.0.0/16"},
      {"fd5e:9a2c:4b71::/48", "overlaps the overlay fd5e:9a2c:4b71:1::/64"},
      {"fd5e:9a2c:4b70::/47", "overlaps the overlay fd5e:9a2c:4b71:1::/64"},
      {"fd5e:9a2c:4b71:1:8000::/65", "overlaps the overlay fd5e:9a2c:4b71:1::/64"},
      // Every IPv4 address and a part of them, written as IPv6.
      {"::ffff:0:0/96", "overlaps the IPv4-mapped range ::ffff:0.0.0.0/96"},
      {"::ffff:192.0.2.0/120", "overlaps the IPv4-mapped range ::ffff:0.0.0.0/96"},
      {"::fffe:0:0/95", "overlaps the IPv4-mapped range ::ffff:0.0.0.0/96"},
  };
  ApplyFixture f;
  base::LogCapture logs;
  auto router = dev("router", 4, "10.168.0.5");
  router.Endpoint = "198.18.0.5:41641";
  // Taken: next to the overlay, and an IPv6 LAN.
  router.AdvertisedRoutes = {"10.169.0.0/16", "fd00:77::/64"};
  std::vector<std::string> wantExcluded;
  for (const auto& c : cases) {
    router.AdvertisedRoutes.push_back(c.route);
    wantExcluded.push_back(c.route + " from router");
  }
  f.Apply({f.self, router});
  std::sort(wantExcluded.begin(), wantExcluded.end());
  EXPECT_EQ(f.a->ExcludedSubnetRoutes(), wantExcluded);
  for (const auto& c : cases) {
    EXPECT_TRUE(logs.Contains(fmt::format("agent: subnet route \"{}\" from router refused: {}", c.route, c.why)))
        << c.route;
  }
  auto calls = f.routes->Take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"add 10.169.0.0/16 via 10.168.0.5", "add fd00:77::/64 via 10.168.0.5"}));
  auto got = f.tun->LastPeers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].AllowedIPs, (std::vector<std::string>{"10.168.0.5/32", "10.169.0.0/16", "fd00:77::/64"}));
}

TEST(ApplyTest, RouteSourcesFilterAndPersist) {
  ApplyFixture f;
  keystore::testutil::TempDir dir;
  auto persister = NewFilePersister(dir.path() + "/state.json");
  f.a->SetStatePersister(persister);
  auto devA = dev("dev-a", 2, "10.168.0.6");
  devA.AdvertisedRoutes = {"10.30.0.0/16"};
  auto devC = dev("dev-c", 3, "10.168.0.7");
  devC.AdvertisedRoutes = {"10.20.0.0/16", "10.21.0.0/16"};
  f.Apply({f.self, devA, devC});
  f.routes->Take();

  ASSERT_TRUE(f.a->SetRouteAcceptPeers(base::Context::Background(), {" dev-b", "dev-a", "dev-b", ""}).has_value());
  EXPECT_EQ(f.a->RouteAcceptPeers(), (std::vector<std::string>{"dev-a", "dev-b"}));
  EXPECT_EQ(persister->Load().value()->RouteAcceptPeers, (std::vector<std::string>{"dev-a", "dev-b"}));
  // The re-application dropped dev-c's routes and lists them.
  EXPECT_EQ(f.a->ExcludedSubnetRoutes(),
            (std::vector<std::string>{"10.20.0.0/16 from dev-c", "10.21.0.0/16 from dev-c"}));
  auto calls = f.routes->Take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"del 10.20.0.0/16 dev utun", "del 10.21.0.0/16 dev utun"}));

  // A failed save keeps the previous list and re-applies nothing.
  f.a->SetStatePersister(std::make_shared<failingSavePersister>());
  EXPECT_FALSE(f.a->SetRouteAcceptPeers(base::Context::Background(), {}).has_value());
  EXPECT_EQ(f.a->RouteAcceptPeers(), (std::vector<std::string>{"dev-a", "dev-b"}));
  EXPECT_TRUE(f.routes->Take().empty());
}

TEST(ApplyTest, NameTableFirstEntryWins) {
  ApplyFixture f;
  base::LogCapture logs;
  auto dns = std::make_shared<tableDNS>();
  f.a->SetMagicDNSServer(dns);
  auto a = dev("a", 2, "10.168.0.6");
  a.Hostname = "box";
  auto b = dev("b", 3, "10.168.0.7");
  b.Hostname = "Box";
  f.self.Hostname = "me";
  f.Apply({f.self, a, b});
  auto t = dns->Table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("box").ID, "a");
  EXPECT_EQ(t.at("me").ID, "self");
  EXPECT_TRUE(logs.Contains("agent: magicdns hostname conflict: \"box\" claimed by a; ignoring b"));
  // A re-application with the same names leaves the table alone.
  f.Apply({f.self, a, b}, "v2");
  EXPECT_EQ(dns->sets, 1);
}

TEST(ApplyTest, NudgesCollapseIntoOneApplication) {
  ApplyFixture f;
  base::LogCapture logs;
  auto fsm = std::make_shared<fakeLinkFSM>();
  agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.nudgeDebounceWindow() = 300ms; });
  f.a->SetLinkFSMFactory([fsm](const linkfsm::Config&) { return fsm; });
  f.Apply({f.self, dev("p", 2, "10.168.0.6")}, "v7");
  // A bring-up's tasks run the nudge loop; here it is driven through a
  // scoped run of the tasks.
  base::TaskGroup tasks;
  tasks.Go([&](const base::Context& c) { agentTestAccess(*f.a).linkFSMNudgeLoop(c, fsm); });
  for (const char* r : {"b", "a", "b"}) {
    fsm->Nudge(r);
    ASSERT_TRUE(fsm->WaitTaken());
  }
  ASSERT_TRUE(logs.WaitFor("agent: linkFSMNudgeLoop fired reason=\"a,b\" version=\"v7\" peers=2"));
  tasks.Stop();
  int fired = 0;
  for (const auto& l : logs.Texts()) fired += l.find("linkFSMNudgeLoop fired") != std::string::npos;
  EXPECT_EQ(fired, 1);
}

// The fallback monitor's nudges re-apply the list only while no link
// machine runs. The bring-up starts their loop before it makes its link
// machine: a machine made meanwhile ends the loop at the next nudge, with
// nothing re-applied (a large mesh's silent peers would otherwise have the
// whole list re-applied at every direct retry).
TEST(ApplyTest, FallbackNudgesReapplyOnlyWithoutALinkMachine) {
  ApplyFixture f;
  auto p = dev("p", 2, "10.168.0.6");
  p.Endpoint = "198.18.0.6:41641";
  f.Apply({f.self, p});
  f.tun->SetPeerStats(p.PublicKey, wg::PeerStats{});  // no handshake yet
  auto endpoint = [&] {
    for (const auto& q : f.tun->LastPeers()) {
      if (q.PublicKey == p.PublicKey) return q.Endpoint;
    }
    return std::string();
  };
  ASSERT_EQ(endpoint(), "198.18.0.6:41641");
  auto fb = std::make_shared<FallbackMonitor>(
      f.tun, [] { return true; }, 180s, 0s);
  agentTestAccess t(*f.a);
  t.setFallback(fb);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto loop = std::async(std::launch::async, [&t, ctx = ctx] { t.fallbackNudgeLoop(ctx); });

  // No link machine: the peer the monitor puts on the relay gets the relay.
  fb->Tick(base::Time::FromSystem(std::chrono::system_clock::now()), f.a->Peers());
  for (int i = 0; i < 5000 && endpoint() != "derp:" + p.PublicKey; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(endpoint(), "derp:" + p.PublicKey);

  auto fsm = std::make_shared<fakeLinkFSM>();
  t.setLinkFSM(fsm);
  ASSERT_TRUE(fb->Unrelay(p.PublicKey));
  const bool ended = loop.wait_for(60s) == std::future_status::ready;
  cancel();
  loop.wait();
  EXPECT_TRUE(ended) << "the loop kept running beside the link machine";
  EXPECT_FALSE(fsm->Knows(crypto::ParsePublicKey(p.PublicKey)->bytes)) << "the nudge re-applied the list";
}

// True once thread tid waits in the kernel on the futex word at addr (a
// std::mutex's lock word is its first member); false after 10 s.
bool waitsOnFutex(pid_t tid, const void* addr) {
  const std::string path = fmt::format("/proc/self/task/{}/syscall", tid);
  const std::string want = fmt::format("{} {:#x} ", SYS_futex, reinterpret_cast<uintptr_t>(addr));
  for (int i = 0; i < 10000; ++i) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (line.starts_with(want)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The loops that apply the list in place again for a change on this side
// (a link's mode, a peer moved to or off the relay, a datagram a subnet
// route would loop) wake while another change holds exitOpMu, and a poll's
// newer list lands before their turn. What they apply is the list in
// place when they get it: an older one read before waiting would stay
// until the next change on the server, and a candidate "exit-node ls" had
// just listed would be refused by "exit-node use".
TEST(ApplyTest, AReapplicationNeverPutsBackAnOlderList) {
  using Loop = std::function<void(const base::Context&)>;
  using Wake = std::function<void()>;
  struct loopCase {
    const char* name;
    std::function<std::pair<Loop, Wake>(ApplyFixture&)> make;
  };
  const std::vector<loopCase> cases = {
      {"link machine nudge",
       [](ApplyFixture& f) {
         auto fsm = std::make_shared<fakeLinkFSM>();
         agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.nudgeDebounceWindow() = 1ms; });
         return std::pair<Loop, Wake>{
             [&f, fsm](const base::Context& c) { agentTestAccess(*f.a).linkFSMNudgeLoop(c, fsm); },
             [fsm] { fsm->Nudge("direct"); }};
       }},
      {"route loop guard",
       [](ApplyFixture& f) {
         return std::pair<Loop, Wake>{[&f](const base::Context& c) { agentTestAccess(*f.a).routeLoopGuardLoop(c); },
                                      [sig = agentTestAccess(*f.a).routeLoopSignal()]() mutable { sig.Notify(); }};
       }},
      {"fallback monitor nudge",
       [](ApplyFixture& f) {
         auto fb = std::make_shared<FallbackMonitor>(
             f.tun, [] { return true; }, 180s, 0s);
         agentTestAccess(*f.a).setFallback(fb);
         return std::pair<Loop, Wake>{[&f](const base::Context& c) { agentTestAccess(*f.a).fallbackNudgeLoop(c); },
                                      [fb] { fb->Nudge().Notify(); }};
       }},
  };
  for (const loopCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ApplyFixture f;
    auto p = dev("p", 2, "10.168.0.6");
    f.Apply({f.self, p}, "v1");
    auto [loop, wake] = tc.make(f);
    agentTestAccess t(*f.a);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::atomic<pid_t> tid{0};
    std::thread runner([&, loop = loop] {
      tid = gettid();
      loop(ctx);
    });
    while (tid.load() == 0) std::this_thread::yield();
    {
      std::unique_lock ex(t.exitOpMu());
      wake();
      const bool waiting = waitsOnFutex(tid.load(), &t.exitOpMu());
      EXPECT_TRUE(waiting) << "the loop never waited for exitOpMu";
      if (waiting) {
        protocol::PeerList newer;
        newer.Version = "v2";
        p.IsExitNodeCandidate = true;
        newer.Peers = {f.self, p};
        t.applyPeerListLocked("coord-poll", newer);
      }
    }
    // The loop applies once more, then ends.
    cancel();
    runner.join();
    std::vector<protocol::Device> peers = f.a->Peers();
    auto it = std::find_if(peers.begin(), peers.end(), [](const protocol::Device& d) { return d.ID == "p"; });
    ASSERT_NE(it, peers.end());
    EXPECT_TRUE(it->IsExitNodeCandidate);
    auto use = f.a->SetExitNode(base::Context::Background(), "p", false);
    EXPECT_TRUE(use.has_value()) << use.error().text();
  }
}

}  // namespace
}  // namespace kavri::agent
