// Endpoint reporting and link-status reports against the local
// coordination server and loopback STUN responders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/metrics.h"

#include <thread>
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/netx/socket.h"
#include "internal/stun/test_responder.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {

// Runs an agent against an in-process coordination server and loopback STUN responders, and judges
// it by the requests the server recorded, the log lines, the metrics and the calls on a fake link
// machine. Fixture builds the server, client and logged-in agent; endpointTestAccess reaches into
// the agent, taking a.mu to write, and listedTunnel supplies peers. A test brings the agent up,
// starts a reporter on the context from StartCtx, then waits for a total number of posts. StartCtx
// must come before the reporter and before teardown, because the Fixture destructor calls the
// cancel function it sets.
struct endpointTestAccess {
  Agent& a;
  // An empty optional differs from an empty list: the first means no report at all, the second a
  // report with no links.
  std::optional<std::vector<protocol::LinkStatus>> buildLinkStatus() { return a.buildLinkStatus(); }
  void setClock(const base::Clock* c) {
    std::lock_guard lk(a.mu);
    a.endpoints.clock = c;
  }
  void setLinkFSM(std::shared_ptr<linkfsm::LinkFSM> fsm) {
    std::lock_guard lk(a.mu);
    a.relay.linkfsm = std::move(fsm);
  }
  // Health and home region change under one lock, so a reader holding a.mu can't pair the new
  // value of one with the old value of the other.
  void setRelayHealth(bool healthy, std::string home) {
    std::lock_guard lk(a.mu);
    a.relay.relayHealthy = healthy;
    a.relay.derpRegion = std::move(home);
  }
  void setIntents(std::map<std::string, std::string> m) {
    std::lock_guard lk(a.mu);
    a.peerSync.lastIntentEndpoints = std::move(m);
  }
  // Asks the agent's own discovery, so expected values match whatever interfaces the test host
  // has.
  std::vector<std::string> lanAddrs(int port) { return a.discoverLANCandidates(port).first; }
};

namespace {

using namespace std::chrono_literals;

base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// A tunnel whose peers the test sets.
class listedTunnel final : public wg::Tunnel {
 public:
  std::shared_ptr<wg::DualBind> Bind() override { return nullptr; }
  int EffectiveMTU() override { return 1280; }
  bool IsRunning() override {
    std::lock_guard l(mu);
    return running;
  }
  std::string Name() override { return "list0"; }
  base::Result<wg::PeerStats> PeerStats(const std::string&) override { return base::Failf("no peer"); }
  base::Result<std::vector<wg::PeerInfo>> Peers() override {
    std::lock_guard l(mu);
    return peers;
  }
  // Discards the list, so peers pushed by the agent can't replace the ones given to Set.
  base::Result<bool> SetPeers(const std::vector<wg::Peer>&) override { return false; }
  base::Status Start() override {
    std::lock_guard l(mu);
    running = true;
    return base::Ok();
  }
  // Leaves peers in place; the link-status test relies on the running flag alone to make the rows
  // disappear.
  base::Status Stop() override {
    std::lock_guard l(mu);
    running = false;
    return base::Ok();
  }
  void Set(std::vector<wg::PeerInfo> p) {
    std::lock_guard l(mu);
    peers = std::move(p);
  }
  std::mutex mu;
  bool running = false;
  std::vector<wg::PeerInfo> peers;
};

// A free UDP port on this host.
int FreePort() {
  auto fd = netx::ListenUDP("0.0.0.0:0");
  return fd ? netx::LocalAddr(fd->get())->port() : 0;
}

// Polls pred every 10 ms until it holds or timeout passes.
template <typename P>
bool WaitFor(P pred, base::Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The counters don't belong to a Fixture, so a test reads the value first and then waits for it to
// rise by one.
double Reports(const char* result) { return agentMetrics().stunReports.WithLabelValues({result}).Value(); }

// Members are destroyed in reverse order of declaration: the agent's reference goes before the
// client, server, store and temporary directory it works with.
struct Fixture {
  explicit Fixture(const std::shared_ptr<wg::Tunnel>& tunnel = nullptr) {
    devserver::Options opts;
    opts.longPoll = 30s;
    server = devserver::Server::Start(store, opts).value();
    client = apiclient::Client::New(server->URL()).value();
    a = Agent::New(client, tunnel ? tunnel : std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
    // Hands the agent the same fake that the test holds, whatever the config, so calls on it can
    // be inspected through fsm.
    a->SetLinkFSMFactory([this](const linkfsm::Config&) { return fsm; });
    store->Register("a@example.com", "pw").value();
    EXPECT_TRUE(a->Login(Ctx(), "a@example.com", "pw").has_value());
    port = FreePort();
    a->SetListenPort(port);
  }
  ~Fixture() {
    // Ends the reporter context first, so loops are told to stop before the tunnel goes down.
    cancel();
    if (a->State() == State::kUp) (void)a->Down(Ctx());
  }
  void Up() { ASSERT_TRUE(a->Up(Ctx()).has_value()); }
  std::string EndpointPath() { return "/v1/devices/" + a->DeviceID() + "/endpoint"; }
  size_t Posts(const std::string& path) { return server->Count("POST", path); }
  // n counts posts since the server started, not since this call, and a surplus also passes; exact
  // counts are checked with Posts. On timeout the recorded requests are added to the failure
  // output.
  bool WaitPosts(const std::string& path, size_t n) {
    bool ok = server->WaitUntil([&](const devserver::Observed& o) { return o.Count("POST", path) >= n; }, 10s);
    if (!ok) {
      for (const auto& r : server->Requests())
        ADD_FAILURE() << r.method << " " << r.path << " " << r.status << " " << r.body;
    }
    return ok;
  }
  // The body of the last POST to path, parsed.
  nlohmann::json LastBody(const std::string& path) {
    std::string body;
    for (const auto& r : server->Requests()) {
      if (r.method == "POST" && r.path == path) body = r.body;
    }
    // With no matching POST the body is empty and parse throws, so callers wait for a post first.
    return nlohmann::json::parse(body);
  }

  keystore::testutil::TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<fakeLinkFSM> fsm = std::make_shared<fakeLinkFSM>();
  std::shared_ptr<Agent> a;
  int port = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  base::LogCapture logs;
  void StartCtx() { std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background()); }
};

std::vector<std::string> Strings(const nlohmann::json& v) {
  std::vector<std::string> out;
  // A missing field reads as null and gives an empty list, so an absent field and an empty array
  // compare equal.
  if (!v.is_array()) return out;
  for (const auto& x : v) out.push_back(x.get<std::string>());
  return out;
}

TEST(EndpointReporterTest, STUNTargetsFromRegions) {
  auto region = [](std::string host) {
    protocol::DerpRegion r;
    r.Hostname = std::move(host);
    return r;
  };
  // Four regions give two targets: the empty host and "x" are dropped. The IPv6 literal needs
  // brackets to keep its colons apart from the port, 3478 being the standard STUN port.
  EXPECT_EQ(Agent::STUNTargetsFromRegions({region(""), region("relay1.example"), region("2001:db8::1"), region("x")}),
            (std::vector<std::string>{"relay1.example:3478", "[2001:db8::1]:3478"}));
  EXPECT_TRUE(Agent::STUNTargetsFromRegions({region("")}).empty());
}

TEST(EndpointReporterTest, NeedsUpAndChoosesTheSource) {
  Fixture f;
  f.StartCtx();
  auto early = f.a->ConfigureEndpointReporting(f.ctx, {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "agent: endpoint reporting requires Up");
  EXPECT_EQ(f.a->StartEndpointReporter(f.ctx, "x:1", 0s).error().text(), "agent: StartEndpointReporter requires Up");
  EXPECT_EQ(f.a->StartStaticEndpointReporter(f.ctx, "x:1", 0s).error().text(),
            "agent: StartStaticEndpointReporter requires Up");
  EXPECT_EQ(f.a->StartSTUNResolver(f.ctx, {"x:1"}, 0s, 0s).error().text(), "agent: StartSTUNResolver requires Up");
  EXPECT_EQ(f.a->StartLinkStatusReporter(f.ctx, 0s).error().text(), "agent: StartLinkStatusReporter requires Up");
  f.Up();
  EXPECT_EQ(f.a->StartSTUNResolver(f.ctx, {}, 0s, 0s).error().text(), "agent: StartSTUNResolver requires >=1 target");

  // Nothing to report from: one line, no task.
  ASSERT_TRUE(f.a->ConfigureEndpointReporting(f.ctx, {}));
  EXPECT_TRUE(f.logs.Contains("agent: endpoint reporting disabled (no STUN target, no static endpoint)"));
  EXPECT_EQ(f.a->EndpointSource(), "none");

  // The flag endpoint wins over the server's, which then restarts nothing.
  EndpointReporterSpec spec;
  spec.FlagEndpoint = "198.51.100.1:41641";
  spec.STUNTargets = {"127.0.0.1:9"};
  // One hour keeps a second timed pass out of the test's lifetime, so posts come from the first
  // pass or from explicit requests.
  spec.Interval = 1h;
  ASSERT_TRUE(f.a->ConfigureEndpointReporting(f.ctx, spec));
  // The logged key is source and endpoint joined by a bar; "none|" is what the empty configuration
  // above left behind.
  EXPECT_TRUE(f.logs.Contains("agent: endpoint reporter switching none| -> static-flag|198.51.100.1:41641"));
  EXPECT_TRUE(f.logs.Contains("agent: endpoint source = static-flag (198.51.100.1:41641)"));
  ASSERT_TRUE(f.WaitPosts(f.EndpointPath(), 1));
  f.a->SetCoordStaticEndpoint("198.51.100.2:41641");
  EXPECT_EQ(f.a->EndpointSource(), "static-flag");
  EXPECT_FALSE(f.logs.Contains("static-coord"));
}

TEST(EndpointReporterTest, LegacyReportsOnChangeThenSwitchesToTheServersEndpoint) {
  Fixture f;
  f.Up();
  auto stunSrv = stun::TestResponder::Start("127.0.0.2:0").value();
  f.StartCtx();
  const double okBefore = Reports("ok");
  EndpointReporterSpec spec;
  spec.STUNTargets = {stunSrv->Address()};
  spec.Interval = 1h;
  ASSERT_TRUE(f.a->ConfigureEndpointReporting(f.ctx, spec));
  EXPECT_TRUE(f.logs.Contains("agent: endpoint source = stun legacy (" + stunSrv->Address() + ")"));
  EXPECT_EQ(f.a->EndpointSource(), "stun");

  const std::string path = f.EndpointPath();
  ASSERT_TRUE(f.WaitPosts(path, 1));
  auto body = f.LastBody(path);
  auto eps = Strings(body["endpoints"]);
  ASSERT_EQ(eps.size(), 1u);
  // The responder echoes the probe's source, so this port matches only if the probe left from the
  // agent's listen port.
  EXPECT_TRUE(eps[0].ends_with(":" + std::to_string(f.port))) << eps[0];
  endpointTestAccess x{*f.a};
  EXPECT_EQ(Strings(body["localEndpoints"]), x.lanAddrs(f.port));
  EXPECT_FALSE(body.contains("observedEndpoint"));
  // Counted once the answer is in.
  EXPECT_TRUE(WaitFor([&] { return Reports("ok") >= okBefore + 1; }, 10s));

  // Report-now gives a pass at once; unchanged, it posts nothing. (The
  // third pass starts only after the second has ended.)
  f.a->ReportEndpointNow();
  ASSERT_TRUE(WaitFor([&] { return stunSrv->RequestTimes().size() >= 2; }, 10s));
  f.a->ReportEndpointNow();
  ASSERT_TRUE(WaitFor([&] { return stunSrv->RequestTimes().size() >= 3; }, 10s));
  EXPECT_EQ(f.Posts(path), 1u);

  // A published endpoint replaces STUN; the static loop posts every pass.
  f.a->SetCoordStaticEndpoint("198.51.100.9:41641");
  // Checked without waiting: the switch has to be logged before SetCoordStaticEndpoint returns.
  EXPECT_TRUE(f.logs.Contains("agent: endpoint reporter switching stun| -> static-coord|198.51.100.9:41641"));
  EXPECT_TRUE(f.logs.Contains("agent: endpoint source = static-coord (198.51.100.9:41641)"));
  ASSERT_TRUE(f.WaitPosts(path, 2));
  EXPECT_EQ(Strings(f.LastBody(path)["endpoints"]), (std::vector<std::string>{"198.51.100.9:41641"}));
  EXPECT_TRUE(f.logs.WaitFor(fmt::format("agent: advertised static endpoint 198.51.100.9:41641 (+{} LAN candidate(s))",
                                         x.lanAddrs(f.port).size())));
  f.a->ReportEndpointNow();
  ASSERT_TRUE(f.WaitPosts(path, 3));
  f.a->ReportEndpointNow();
  ASSERT_TRUE(f.WaitPosts(path, 4));

  // Withdrawn: back to STUN, whose new loop reports again.
  f.a->SetCoordStaticEndpoint("");
  EXPECT_TRUE(f.logs.Contains("agent: endpoint reporter switching static-coord|198.51.100.9:41641 -> stun|"));
  // Post five: one from the first STUN loop, one on the switch, two on request, and now one more,
  // since the new loop doesn't treat the endpoint posted by the first as already reported.
  ASSERT_TRUE(f.WaitPosts(path, 5));
}

TEST(EndpointReporterTest, StaticLoopCrossChecksAfter300s) {
  // The clock and what the discover function records outlive the agent,
  // whose reporter task may still wait on them while it is torn down.
  base::FakeClock clk;
  std::mutex mu;
  std::vector<std::string> asked;
  Fixture f;
  f.Up();
  endpointTestAccess x{*f.a};
  // Set before the reporter starts, so that its first sleep is already on the fake clock.
  x.setClock(&clk);
  // Replaces the STUN exchange with a fixed answer unlike the static endpoint. It runs on the
  // reporter's task, hence the lock around asked.
  f.a->SetDiscoverFunc([&](const base::Context&, const std::string& server, int) -> base::Result<std::string> {
    std::lock_guard l(mu);
    asked.push_back(server);
    return std::string("203.0.113.50:41641");
  });
  protocol::DerpRegion noHost, r1, r2;
  noHost.RegionID = "r0";
  r1.RegionID = "r1";
  r1.Hostname = "2001:db8::20";
  r2.RegionID = "r2";
  r2.Hostname = "relay2.example";
  // r0 has no host and is passed over; r1 is then the first usable region, and r2 isn't asked.
  f.a->SetDerpEagerRegions({noHost, r1, r2});
  f.StartCtx();
  ASSERT_TRUE(f.a->StartStaticEndpointReporter(f.ctx, "198.51.100.9:41641", 60s));
  const std::string path = f.EndpointPath();
  ASSERT_TRUE(f.WaitPosts(path, 1));
  for (size_t i = 1; i <= 5; i++) {
    // Advancing before the loop sleeps would move the clock without waking anything, so wait for
    // the sleeper. Posts 1 to 5 fall at 0, 60, 120, 180 and 240 s without an observed endpoint;
    // the fifth advance reaches 300 s and brings post 6, which has one.
    ASSERT_TRUE(clk.WaitForSleepers(1));
    EXPECT_FALSE(f.LastBody(path).contains("observedEndpoint")) << i;
    clk.Advance(60s);
    ASSERT_TRUE(f.WaitPosts(path, i + 1)) << i;
  }
  EXPECT_EQ(f.LastBody(path)["observedEndpoint"], "203.0.113.50:41641");
  // Declared after f, so the lock is released before the Fixture is torn down and a late discover
  // call can't block on it.
  std::lock_guard l(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"[2001:db8::20]:3478"}));
}

TEST(EndpointReporterTest, DiscoveryFailureCountsAnError) {
  Fixture f;
  f.Up();
  auto silent = stun::TestResponder::Start("127.0.0.3:0").value();
  // Far more than the test sends, so no probe gets an answer and discovery ends in a read error.
  silent->IgnoreNext(1000);
  f.StartCtx();
  const double errBefore = Reports("error");
  ASSERT_TRUE(f.a->StartEndpointReporter(f.ctx, silent->Address(), 1h));
  ASSERT_TRUE(f.logs.WaitFor("agent: STUN discovery error: read response: "));
  ASSERT_TRUE(WaitFor([&] { return Reports("error") >= errBefore + 1; }, 10s));
  EXPECT_EQ(f.Posts(f.EndpointPath()), 0u);
}

TEST(EndpointReporterTest, ResolverLoopClassifiesAndReportsOnce) {
  Fixture f;
  f.Up();
  std::vector<std::unique_ptr<stun::TestResponder>> rs;
  for (int i = 2; i <= 4; i++) rs.push_back(stun::TestResponder::Start(fmt::format("127.0.0.{}:0", i)).value());
  auto mapped = netx::AddrPort::MustParse("198.51.100.7:41641");
  // All responders report the same mapping, which is how a NAT that maps independently of the
  // destination looks; hence "cone" below.
  for (auto& r : rs) r->SetMapped(mapped);
  f.a->SetForeignSTUNServer(rs[2]->Address());
  f.StartCtx();
  ASSERT_TRUE(f.a->StartSTUNResolver(f.ctx, {rs[0]->Address(), rs[1]->Address()}, 1h, 1h));
  const std::string path = f.EndpointPath();
  ASSERT_TRUE(f.WaitPosts(path, 1));
  EXPECT_EQ(Strings(f.LastBody(path)["endpoints"]), (std::vector<std::string>{"198.51.100.7:41641"}));
  auto sig = f.a->SelfNATSignal();
  EXPECT_EQ(sig.Mapping, "cone");
  EXPECT_EQ(sig.Confidence, "high");
  EXPECT_EQ(sig.Endpoint, "198.51.100.7:41641");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto calls = f.fsm->toggleCalls();
        return std::find(calls.begin(), calls.end(), "OnLocalEndpointChanged(198.51.100.7:41641)") != calls.end();
      },
      10s));
  auto calls = f.fsm->toggleCalls();
  // Not polled: the NAT signal has to arrive no later than the endpoint change waited for above.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetLocalNATSignal(cone,false)"), calls.end());

  // A fast pass (report-now) with the same endpoint reports nothing.
  const size_t asked = rs[0]->RequestTimes().size();
  f.a->ReportEndpointNow();
  ASSERT_TRUE(WaitFor([&] { return rs[0]->RequestTimes().size() > asked; }, 10s));
  f.a->ReportEndpointNow();
  // A second further request means the first fast pass has finished, so the count below covers its
  // outcome.
  ASSERT_TRUE(WaitFor([&] { return rs[0]->RequestTimes().size() > asked + 1; }, 10s));
  EXPECT_EQ(f.Posts(path), 1u);
}

TEST(LinkStatusTest, RowsAndReport) {
  auto tun = std::make_shared<listedTunnel>();
  Fixture f(tun);
  f.Up();
  endpointTestAccess x{*f.a};
  // No peers: an empty list, "relayHealthy" present.
  f.StartCtx();
  ASSERT_TRUE(f.a->StartLinkStatusReporter(f.ctx, 1h));
  const std::string path = "/v1/devices/" + f.a->DeviceID() + "/link-status";
  ASSERT_TRUE(f.WaitPosts(path, 1));
  {
    std::string body;
    for (const auto& r : f.server->Requests()) {
      if (r.path == path) body = r.body;
    }
    // Compared as raw text: links must be an empty array, not null or absent.
    EXPECT_EQ(body, R"({"links":[],"relayHealthy":true})");
  }

  crypto::PrivateKey k1, k2, k3;
  k1.bytes.fill(1);
  k2.bytes.fill(2);
  k3.bytes.fill(3);
  const std::string p1 = k1.Public().Base64(), p2 = k2.Public().Base64(), p3 = k3.Public().Base64();
  // One peer for each mode: a "derp:" endpoint for relay, an address for direct, and an empty
  // endpoint for none.
  tun->Set({{p1, "derp:" + p1, {}, base::Time{}, 10, 20},
            {p2, "192.0.2.5:51820", {}, base::Time{}, 1, 2},
            {p3, "", {}, base::Time{}, 0, 0}});
  x.setIntents({{p1, "derp:" + p1}, {p2, "192.0.2.5:51820"}});
  x.setRelayHealth(false, "fra");

  // Without a link machine: tunnel fields, intent and relay region only.
  x.setLinkFSM(nullptr);
  auto rows = x.buildLinkStatus();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Mode, "relay");
  EXPECT_EQ((*rows)[0].RelayRegion, "fra");
  EXPECT_EQ((*rows)[0].IntentMode, "relay");
  EXPECT_EQ((*rows)[0].LinkState, "");
  EXPECT_EQ((*rows)[1].Mode, "direct");
  EXPECT_EQ((*rows)[1].RelayRegion, "");
  EXPECT_EQ((*rows)[1].IntentMode, "direct");
  EXPECT_EQ((*rows)[2].Mode, "none");
  EXPECT_EQ((*rows)[2].Endpoint, "");
  EXPECT_EQ((*rows)[2].IntentMode, "");

  // With one: the snapshot's figures in whole milliseconds.
  linkfsm::PeerSnapshot s;
  s.State = linkfsm::State::kDirectPreferred;
  // 1900 microseconds must come out as 1 ms: the fraction is cut off, not rounded.
  s.RTTDirect = std::chrono::microseconds(1900);
  s.RTTRelay = 25ms;
  s.RelayRTTByRegion = std::map<std::string, int64_t>{{"fra", 25}};
  s.Settled = true;
  // Only the second peer gets a snapshot; the first then reads "init".
  f.fsm->SetSnapshot(k2.Public().bytes, s);
  x.setLinkFSM(f.fsm);
  rows = x.buildLinkStatus();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[1].LinkState, "direct_preferred");
  EXPECT_EQ((*rows)[1].DirectRTTms, 1);
  EXPECT_EQ((*rows)[1].RelayRTTms, 25);
  EXPECT_EQ((*rows)[1].RelayRTTByRegion, (std::map<std::string, int64_t>{{"fra", 25}}));
  EXPECT_EQ((*rows)[0].LinkState, "init");

  // The next report carries the unhealthy relay.
  auto [c2, cancel2] = base::Context::WithCancel(base::Context::Background());
  // The first reporter's next pass is an hour away, so a second one on its own context supplies
  // the next report at once.
  ASSERT_TRUE(f.a->StartLinkStatusReporter(c2, 1h));
  ASSERT_TRUE(f.WaitPosts(path, 2));
  cancel2();
  std::string body;
  for (const auto& r : f.server->Requests()) {
    if (r.path == path) body = r.body;
  }
  auto v = nlohmann::json::parse(body);
  EXPECT_EQ(v["relayHealthy"], false);
  ASSERT_EQ(v["links"].size(), 3u);
  EXPECT_EQ(v["links"][0]["relayRegion"], "fra");
  // An empty region is left out of the JSON instead of being sent as an empty string.
  EXPECT_FALSE(v["links"][1].contains("relayRegion"));
  EXPECT_EQ(v["links"][1]["directRttMs"], 1);

  // A stopped tunnel: no rows, no report.
  ASSERT_TRUE(tun->Stop());
  EXPECT_FALSE(x.buildLinkStatus());
}

}  // namespace
}  // namespace kavri::agent
