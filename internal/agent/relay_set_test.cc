// The relay client set, dial overrides and the region refresh against
// local relays on loopback (one relay server per region) and the local
// coordination server's region table; the tunnel is the in-memory one with
// a real transport bind under it.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/agent/relay_access_test.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/netx/socket.h"
#include "internal/wg/bind.h"
#include "internal/wg/endpoint.h"
#include "internal/wg/mock.h"
#include "internal/wireguard/crypto.h"
#include "tools/devserver/relay.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// The deadline turns a hang into a failed step; tests that need a tighter budget pass their own.
base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// The in-memory tunnel with a real transport bind, opened at Start.
class bindTunnel final : public wg::Tunnel {
 public:
  // Null before `Start` and after `Stop`. The agent's `DerpDataPlaneRegions` then has no result,
  // and the tests poll that to learn when the bind has been filled.
  std::shared_ptr<wg::DualBind> Bind() override {
    std::lock_guard lk(mu);
    return bind;
  }
  int EffectiveMTU() override { return mock.EffectiveMTU(); }
  bool IsRunning() override { return mock.IsRunning(); }
  std::string Name() override { return mock.Name(); }
  base::Result<wg::PeerStats> PeerStats(const std::string& k) override { return mock.PeerStats(k); }
  base::Result<std::vector<wg::PeerInfo>> Peers() override { return mock.Peers(); }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>& p) override { return mock.SetPeers(p); }
  base::Status Start() override {
    auto b = wg::DualBind::Create();
    // Port 0 lets the system pick a free port, so tests do not collide.
    auto o = b->Open(0);
    if (!o) return base::Fail(o.error());
    {
      // The bind is published only after it opened, so a failed `Start` leaves no half-open one
      // behind.
      std::lock_guard lk(mu);
      bind = b;
      relayRecv = o->receivers[1];
    }
    return mock.Start();
  }
  base::Status Stop() override {
    // The bind is taken out under the lock and closed outside it. A second `Stop` finds none and
    // skips the close.
    std::shared_ptr<wg::DualBind> b;
    {
      std::lock_guard lk(mu);
      b = bind;
      bind.reset();
    }
    if (b) (void)b->Close();
    return mock.Stop();
  }
  // One packet from the bind's relay receive function.
  std::optional<std::pair<std::vector<uint8_t>, std::string>> RecvRelay() {
    // The receive function is copied so that the lock is not held while it waits for a packet;
    // `Stop` can still take the lock meanwhile.
    wireguard::ReceiveFunc f;
    {
      std::lock_guard lk(mu);
      f = relayRecv;
    }
    std::vector<uint8_t> buf(2048);
    // A batch of one: one buffer, one size and one endpoint slot. The buffer is cut to the
    // received size before it is returned, so tests can compare whole packets.
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1] = {0};
    wireguard::EndpointPtr eps[1];
    auto n = f(bufs, sizes, eps);
    if (!n) return std::nullopt;
    buf.resize(sizes[0]);
    return std::make_pair(buf, eps[0]->DstToString());
  }

  // Holds the running state and the peers. The wrapper adds only the bind.
  wg::Mock mock;

 private:
  std::mutex mu;
  std::shared_ptr<wg::DualBind> bind;
  // Empty until `Start` succeeds, so `RecvRelay` must not be called earlier.
  wireguard::ReceiveFunc relayRecv;
};

struct keyPair {
  wireguard::Key priv, pub;
};
keyPair NewKeys() {
  keyPair k;
  k.priv = wireguard::NewPrivateKey();
  k.pub = wireguard::PublicFromPrivate(k.priv);
  return k;
}

// A route manager whose installed bypass set the test names.
class bypassRoutes final : public route::Manager {
 public:
  // The methods besides `InstalledBypass` return fixed values and touch no system route, so the
  // bypass answer is the only thing a test varies here.
  base::Status AddDeviceRoute(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<bool> AddSubnetRoute(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  base::Status AssignIP(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<std::string> CheckOverlayCollision(const std::string&) override { return std::string(); }
  base::Result<std::string> CurrentGateway4() override { return std::string(); }
  base::Status FlushSplitDefaultRoutes(bool) override { return base::Ok(); }
  base::Result<bool> HasDeviceRoute(const std::string&, const std::string&) override { return true; }
  base::Result<bool> HasIP(const std::string&, const std::string&) override { return true; }
  base::Status Install(const std::string&, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Result<Bypass> InstalledBypass() override {
    if (fail) return base::Failf("ip route: query failed");
    return bypass;
  }
  std::string InstalledGateway() override { return ""; }
  base::Status LinkUp(const std::string&) override { return base::Ok(); }
  base::Status RemoveDeviceRoute(const std::string&, const std::string&) override { return base::Ok(); }
  base::Status RemoveIP(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<std::vector<std::string>> RemoveStaleOverlayRoutes(const std::vector<std::string>&,
                                                                  const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  base::Status RemoveSubnetRoute(const std::string&, const std::string&) override { return base::Ok(); }
  base::Status Uninstall() override { return base::Ok(); }

  Bypass bypass;
  // Makes the query fail, for the case where the installed set is unknown.
  bool fail = false;
};

// Both readers look at metrics shared by the process and keyed by region name. Tests reuse names
// such as r2, so a counter has to be compared with its value from before the step.
double Gauge(const std::string& region) { return agentMetrics().derpConnected.WithLabelValues(region).Value(); }
double Mismatches(const std::string& region) {
  return agentMetrics().derpRegionMismatch.WithLabelValues(region).Value();
}

// Starts a coordination server, logs an agent in and runs one relay per region. The region table
// is filled last, because it needs the ports the relays were given.
struct RelaySetFixture {
  // `prefix` goes only into the ID a relay is started with, not into the region table. A non-empty
  // one makes each relay report another region than the table promises.
  explicit RelaySetFixture(const std::vector<std::string>& ids, const std::string& prefix = "") {
    devserver::Options opts;
    // Longer than the 10 s for which a test waits on a poll, so a poll seen in time was not caused
    // by the timeout.
    opts.longPoll = 30s;
    server = devserver::Server::Start(store, opts).value();
    client = apiclient::Client::New(server->URL()).value();
    a = Agent::New(client, tun, broker);
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
    store->Register("a@example.com", "pw").value();
    EXPECT_TRUE(a->Login(Ctx(), "a@example.com", "pw").has_value());
    for (const auto& id : ids) {
      devserver::RelayOptions o;
      o.regionID = prefix + id;
      // A second address of the same relay, which the refresh tests use as the target of an
      // override.
      o.secondListen = "127.0.0.1:0";
      relays[id] = devserver::Relay::Start(o).value();
    }
    store->SetRegions(Regions());
  }
  // `relays` is declared last and therefore destroyed first, so the agent has to let go of its
  // clients here. The separate disconnect also covers a test that leaves the agent out of the up
  // state with clients still installed.
  ~RelaySetFixture() {
    if (a->State() == agent::State::kUp) (void)a->Down(Ctx());
    a->DisconnectDerp();
  }
  protocol::DerpRegion Region(const std::string& id) const {
    protocol::DerpRegion r;
    r.RegionID = id;
    r.RegionName = "Region " + id;
    r.Hostname = "127.0.0.1";
    // The port is read from the running relay, and `at` throws for an ID the fixture was not
    // given.
    r.Port = relays.at(id)->Port();
    return r;
  }
  std::vector<protocol::DerpRegion> Regions() const {
    std::vector<protocol::DerpRegion> out;
    out.reserve(relays.size());
    for (const auto& [id, r] : relays) out.push_back(Region(id));
    return out;
  }
  // A copy of the map with the same client pointers, so comparing them shows whether a client
  // survived or was replaced.
  std::map<std::string, derp::ClientPtr> Clients() {
    return relayTestAccess(*a).locked([](auto& relay, auto&) { return relay.derpClis; });
  }
  std::map<std::string, std::string> DialActual() {
    return relayTestAccess(*a).locked([](auto& relay, auto&) { return relay.derpDialActual; });
  }

  keystore::testutil::TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<bindTunnel> tun = std::make_shared<bindTunnel>();
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  std::shared_ptr<Agent> a;
  std::map<std::string, std::unique_ptr<devserver::Relay>> relays;
};

// Moves on by one character after a hit, so overlapping matches would count as well.
size_t CountIn(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

TEST(RelaySetTest, MultiRelayWiresEveryListedRegionAndTearsDownToHome) {
  RelaySetFixture f({"r1", "r2", "r3"});
  f.a->SetDerpRegion("r1");
  // The callback is stored in the agent, so it captures a raw pointer; a shared one would make the
  // agent own itself.
  f.a->SetRelayReacquire([a = f.a.get()](const base::Context& c) { (void)a->ReacquireDerp(c); });
  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  // The re-acquire runs after `Up` has returned. 2000 rounds of 5 ms allow it about 10 s.
  for (int i = 0; i < 2000 && !f.a->DerpDataPlaneRegions(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(f.a->DerpClient());
  EXPECT_FALSE(f.a->FailoverCapable());
  // The poll must be running before the regions are wired, or there would be none for the resync
  // to cut short.
  f.a->StartSync(base::Context::Background());

  auto listed = f.client->ListDerpRegions(Ctx());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  f.a->SetDerpEagerRegions(*listed);
  // r1 came with the bring-up, so this dials r2 and r3. Going from one client to three turns
  // failover on and triggers the resync.
  ASSERT_TRUE(f.a->WireEagerDerp(Ctx()).has_value());
  for (const auto& id : {"r1", "r2", "r3"}) EXPECT_EQ(Gauge(id), 1) << id;
  EXPECT_TRUE(f.a->FailoverCapable());
  auto dp = f.a->DerpDataPlaneRegions();
  ASSERT_TRUE(dp);
  EXPECT_EQ(*dp, (std::map<std::string, bool>{{"r1", true}, {"r2", true}, {"r3", true}}));
  // The resync cuts the long poll short: the next poll tells the server.
  EXPECT_TRUE(f.server->WaitUntil(
      [](const devserver::Observed& o) {
        for (const auto& r : o.log) {
          // `%3D` is an encoded equals sign. Three of them mean one pair of region and address for
          // each of the three clients.
          if (r.path == "/v1/peers" && r.rawQuery.find("failover=1") != std::string::npos &&
              r.rawQuery.find("dialaddr=") != std::string::npos && CountIn(r.rawQuery, "%3D") == 3) {
            return true;
          }
        }
        return false;
      },
      10s));
  // Nothing listed is missing: a second wiring dials nothing.
  auto before = f.relays["r2"]->Stats().registrations;
  // The registration count on the relay side proves that no new connection was made, which the
  // client map alone would not show.
  ASSERT_TRUE(f.a->WireEagerDerp(Ctx()).has_value());
  EXPECT_EQ(f.relays["r2"]->Stats().registrations, before);

  // Taken before the teardown, so the comparison below proves that home kept its connection and
  // was not dialled again.
  auto home = f.Clients().at("r1");
  relayTestAccess(*f.a).teardownEagerToHome();
  EXPECT_EQ(f.Clients(), (std::map<std::string, derp::ClientPtr>{{"r1", home}}));
  EXPECT_FALSE(f.a->FailoverCapable());
  EXPECT_EQ(Gauge("r1"), 1);
  EXPECT_EQ(Gauge("r2"), 0);
  EXPECT_EQ(Gauge("r3"), 0);
  EXPECT_EQ(*f.a->DerpDataPlaneRegions(), (std::map<std::string, bool>{{"r1", true}}));
  EXPECT_EQ(f.DialActual().count("r2"), 0u);
  // Only the home client left: a second teardown changes nothing.
  relayTestAccess(*f.a).teardownEagerToHome();
  EXPECT_EQ(f.Clients().size(), 1u);
}

TEST(RelaySetTest, TeardownWithoutHomeClientKeepsEverything) {
  RelaySetFixture f({"r1", "r2", "r3"});
  // No relay serves r9, so the home region has no client. The eager connect does not need one.
  f.a->SetDerpRegion("r9");
  // Sets the up state directly, without `Up`. The tunnel is never started and has no bind, so
  // pushing the client set does nothing in this test.
  relayTestAccess(*f.a).setUp(crypto::PrivateKey{NewKeys().priv});
  ASSERT_TRUE(relayTestAccess(*f.a).connectDerpEager(Ctx(), f.Regions()).has_value());
  EXPECT_TRUE(f.a->FailoverCapable());
  base::LogCapture log;
  relayTestAccess(*f.a).teardownEagerToHome();
  EXPECT_EQ(f.Clients().size(), 3u);
  // Three clients remain, but the aborted teardown has still withdrawn the failover claim.
  EXPECT_FALSE(f.a->FailoverCapable());
  EXPECT_TRUE(log.Contains(
      "agent: teardownEagerToHome: home region \"r9\" has no client (key drift) — aborting teardown to avoid an "
      "empty relay set"));
  // Not up: the eager connect refuses and changes nothing.
  relayTestAccess(*f.a).setState(agent::State::kLoggedIn);
  // The state check comes before the dials, so the error carries the state's name and no relay is
  // contacted.
  auto st = relayTestAccess(*f.a).connectDerpEager(Ctx(), f.Regions());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connectDerpEager: agent in state \"logged_in\", need up");
  EXPECT_EQ(relayTestAccess::expectRegionFor("override"), "");
  EXPECT_EQ(relayTestAccess::expectRegionFor("r1"), "r1");
}

TEST(RelaySetTest, DownThenUpReacquiresTheHomeClientAndPacketsFlow) {
  RelaySetFixture f({"r1", "r2"});
  f.a->SetDerpRegion("r1");
  f.a->SetDerpEagerRegions(f.Regions());
  f.a->SetRelayReacquire([a = f.a.get()](const base::Context& c) { (void)a->ReacquireDerp(c); });
  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  for (int i = 0; i < 2000 && !f.a->DerpDataPlaneRegions(); ++i) std::this_thread::sleep_for(5ms);
  // Brings in r2, so that `Down` has more than the home client to remove.
  ASSERT_TRUE(f.a->WireEagerDerp(Ctx()).has_value());
  EXPECT_TRUE(f.a->FailoverCapable());

  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
  EXPECT_FALSE(f.a->DerpClient());
  EXPECT_FALSE(f.a->FailoverCapable()) << "no poll may claim failover without a client";
  // The disconnect also clears the recorded dial addresses, so none may be reported while no
  // client exists.
  EXPECT_FALSE(relayTestAccess(*f.a).dialActualSnapshot());
  EXPECT_EQ(Gauge("r1"), 0);

  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  // The re-acquire runs as a task of the bring-up: wait for the bind.
  for (int i = 0; i < 2000 && !f.a->DerpDataPlaneRegions(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(f.a->DerpClient());
  // The eager list still names two regions, but multi-relay mode is not on in this test, so the
  // re-acquire stops after the home client.
  EXPECT_FALSE(f.a->FailoverCapable());
  auto dp = f.a->DerpDataPlaneRegions();
  ASSERT_TRUE(dp);
  EXPECT_EQ(*dp, (std::map<std::string, bool>{{"r1", true}}));

  // A peer on r1: packets cross the bind and the relay both ways.
  auto peer = NewKeys();
  auto [pctx, pcancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto pc = derp::DialWithPoPControl(pctx, f.relays["r1"]->Addr(), std::nullopt, false, "r1", {}, peer.pub, peer.priv);
  // The context covers the dial only. The connection has to keep working after it is cancelled, as
  // the exchange below relies on it.
  pcancel();
  ASSERT_TRUE(pc);
  std::vector<uint8_t> pkt(200, 0x42);
  std::span<const uint8_t> bufs[1] = {pkt};
  // The endpoint holds only the peer's key. Selecting r1's client for it is up to the bind and the
  // controller.
  ASSERT_TRUE(f.tun->Bind()->Send(bufs, wg::DerpEndpoint(peer.pub)).has_value());
  auto got = (*pc)->Recv().RecvFor(base::Context::Background(), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload, pkt);
  // The answer goes to the sender key the relay reported, which shows that the relay knows the
  // agent under a key that routes back. Its length and content differ from the first packet, so
  // the two cannot be confused.
  ASSERT_TRUE((*pc)->Send(got->SrcKey, std::vector<uint8_t>(64, 0x17)).has_value());
  auto back = f.tun->RecvRelay();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, std::vector<uint8_t>(64, 0x17));
  // The source reads as the peer's relay endpoint, the same form that the sending side takes.
  EXPECT_EQ(back->second, wg::DerpEndpointText(peer.pub));
  (void)(*pc)->Close();
}

TEST(RelaySetTest, OverrideAtAClosedPortFallsBackToTheCanonicalAddress) {
  RelaySetFixture f({"r1", "r2"});
  // Listening on port 0 and closing again yields a port on which nothing listens, so the override
  // is refused quickly instead of timing out.
  base::UniqueFd closed = netx::ListenTCP("127.0.0.1:0").value();
  int closedPort = netx::LocalAddr(closed.get())->port();
  closed.reset();
  auto r2 = f.Region("r2");
  r2.DialHost = "127.0.0.1";
  r2.DialPort = closedPort;
  f.a->SetDerpRegion("r1");
  f.a->SetDerpEagerRegions({f.Region("r1"), r2});
  relayTestAccess t(*f.a);
  t.setUp(crypto::PrivateKey{NewKeys().priv});
  base::LogCapture log;
  // The first failure of the override. The same call goes on to the canonical address, so the
  // connect succeeds and the recorded address is the relay's own.
  ASSERT_TRUE(t.connectDerpEager(Ctx(), {r2}).has_value());
  EXPECT_EQ(f.DialActual().at("r2"), f.relays["r2"]->Addr());
  // The second failure, one short of the limit, so nothing is announced yet.
  ASSERT_TRUE(t.redialDerpRegion(Ctx(), "r2").has_value());
  EXPECT_FALSE(log.Contains("failed 3 times in a row"));
  // The third failure in a row trips the fallback. Failures count across separate calls, although
  // each of them ended with a working client.
  ASSERT_TRUE(t.redialDerpRegion(Ctx(), "r2").has_value());
  EXPECT_TRUE(log.Contains(
      "agent: dial override for region r2 failed 3 times in a row; falling back to the canonical address for 1m0s "
      "(trip 1) — a pinned pair would otherwise black-hole rather than degrade"));
  EXPECT_EQ(f.DialActual().at("r2"), f.relays["r2"]->Addr());
  EXPECT_TRUE(f.Clients().at("r2")->Connected());
  // Fallen back: the next dial goes to the canonical address directly.
  EXPECT_TRUE(t.fallback()->UseCanonical("r2", base::RealClock().Now()));
}

TEST(RelaySetTest, OverrideReachingAnotherRegionRaisesTheAlarm) {
  RelaySetFixture f({"r1", "r2"}, "");
  auto r2 = f.Region("r2");
  auto r1addr = netx::AddrPort::Parse(f.relays["r1"]->Addr()).value();
  r2.DialHost = "127.0.0.1";
  // The address leads to a live relay that serves r1, while the dial for r2 expects r2. The
  // connection itself works and is refused for its region.
  r2.DialPort = r1addr.port();
  relayTestAccess t(*f.a);
  t.setUp(crypto::PrivateKey{NewKeys().priv});
  // The counter may already have been raised by another test, so only the increase is checked.
  double before = Mismatches("r2");
  base::LogCapture log;
  ASSERT_TRUE(t.connectDerpEager(Ctx(), {r2}).has_value());
  EXPECT_TRUE(
      log.Contains(fmt::format("agent: ALARM dial override for region r2 (127.0.0.1:{}) reached the WRONG "
                               "relay: ",
                               r1addr.port())));
  EXPECT_TRUE(log.Contains(fmt::format("— falling back to {}", f.relays["r2"]->Addr())));
  EXPECT_EQ(Mismatches("r2"), before + 1);
  // Kept apart from `regionMismatch`, which the install erases. This entry has to outlive the
  // successful fallback, or the wrong override would go unnoticed.
  auto alarm = t.locked([](auto& relay, auto&) { return relay.dialOverrideMismatch; });
  ASSERT_EQ(alarm.count("r2"), 1u);
  EXPECT_TRUE(
      alarm["r2"].starts_with(fmt::format("dial override 127.0.0.1:{} reached the wrong relay: ", r1addr.port())));
  EXPECT_EQ(f.DialActual().at("r2"), f.relays["r2"]->Addr());
  // A wrong relay trips the fallback at the first attempt, whereas a refused connection needs
  // three.
  EXPECT_TRUE(t.fallback()->UseCanonical("r2", base::RealClock().Now()));
}

TEST(RelaySetTest, RefreshMovesAClientOntoANewOverrideAfterAProbe) {
  RelaySetFixture f({"r1"});
  relayTestAccess t(*f.a);
  t.setUp(crypto::PrivateKey{NewKeys().priv});
  f.a->SetDerpEagerRegions({f.Region("r1")});
  ASSERT_TRUE(t.connectDerpEager(Ctx(), {f.Region("r1")}).has_value());
  auto old = f.Clients().at("r1");
  // The baseline after the initial connect, so that only the refresh's own registrations are
  // counted below.
  auto regs = f.relays["r1"]->Stats().registrations;

  auto moved = f.Region("r1");
  auto front = netx::AddrPort::Parse(f.relays["r1"]->SecondAddr()).value();
  moved.DialHost = "127.0.0.1";
  moved.DialPort = front.port();
  base::LogCapture log;
  ASSERT_TRUE(t.applyRefreshedRegions(Ctx(3s), {moved}).has_value());
  EXPECT_EQ(f.a->DerpEagerRegions(), std::vector<protocol::DerpRegion>{moved});
  EXPECT_TRUE(log.Contains(fmt::format("agent: region r1 dial address changed to {} (client was on \"{}\"); re-dialing",
                                       f.relays["r1"]->SecondAddr(), f.relays["r1"]->Addr())));
  // The probe registers once and is discarded, then the move registers again: two more than
  // before.
  EXPECT_EQ(f.relays["r1"]->Stats().registrations, regs + 2) << "a throw-away registration, then the move";
  EXPECT_EQ(f.DialActual().at("r1"), f.relays["r1"]->SecondAddr());
  EXPECT_NE(f.Clients().at("r1"), old);
  // The move closes the client it replaces.
  EXPECT_FALSE(old->Connected());

  // A move whose dial fails keeps the region's client.
  auto current = f.Clients().at("r1");
  t.locked([](auto& relay, auto&) {
    // The refresh below leads back to the plain address, so it wants another move, and this
    // function makes that dial fail.
    relay.derpDialFn = [](const base::Context&, const protocol::DerpRegion&,
                          const wg::Key&) -> base::Result<derp::ClientPtr> {
      return base::Failf("dial refused by the test");
    };
    return 0;
  });
  // The failed move is logged and the refresh as a whole still succeeds.
  ASSERT_TRUE(t.applyRefreshedRegions(Ctx(3s), {f.Region("r1")}).has_value());
  EXPECT_TRUE(log.Contains("agent: re-dial region r1 after dial-address change: dial refused by the test"));
  EXPECT_EQ(f.Clients().at("r1"), current);
  EXPECT_TRUE(current->Connected());
  // The recorded address has to go on describing the client that stayed, not the one that was
  // tried.
  EXPECT_EQ(f.DialActual().at("r1"), f.relays["r1"]->SecondAddr());
}

TEST(RelaySetTest, RefreshDefersMovesOnceTheBudgetIsSpentAndRespectsTheBypassSet) {
  RelaySetFixture f({"r1", "r2"});
  relayTestAccess t(*f.a);
  t.setUp(crypto::PrivateKey{NewKeys().priv});
  ASSERT_TRUE(t.connectDerpEager(Ctx(), f.Regions()).has_value());
  auto moved = f.Regions();
  for (auto& r : moved) {
    // Both regions get an override to their second address, so a refresh has two moves to make.
    r.DialHost = "127.0.0.1";
    r.DialPort = netx::AddrPort::Parse(f.relays[r.RegionID]->SecondAddr()).value().port();
  }
  base::LogCapture log;
  // A context that is cancelled beforehand stands for a refresh with no time left. Both regions
  // are then named in the deferral line.
  auto [spent, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  (void)t.applyRefreshedRegions(spent, moved);
  EXPECT_TRUE(log.Contains(
      "agent: dial-address re-dial deferred for [r1 r2] — refresh budget spent; the next refresh tick retries them"));

  // An exit node whose installed bypass set lacks the override host.
  auto rm = std::make_shared<bypassRoutes>();
  rm->bypass.v4 = {"198.18.0.9"};
  t.setRouteManager(rm, "exit-1");
  EXPECT_FALSE(t.dialHostIsBypassed("127.0.0.1"));
  EXPECT_TRUE(t.dialHostIsBypassed("198.18.0.9"));
  rm->fail = true;
  EXPECT_FALSE(t.dialHostIsBypassed("198.18.0.9")) << "an unknown bypass set keeps the canonical address";
  rm->fail = false;
  (void)t.applyRefreshedRegions(Ctx(3s), moved);
  EXPECT_TRUE(log.Contains(fmt::format(
      "agent: region r1 override {} is not in the installed exit-node bypass set; staying on the canonical address "
      "(moving now would route the relay dial into the tunnel)",
      f.relays["r1"]->SecondAddr())));
  // Neither the spent budget nor the missing bypass moved the client, so it is still on its first
  // address.
  EXPECT_EQ(f.DialActual().at("r1"), f.relays["r1"]->Addr());
  t.setRouteManager(nullptr, "");
  // Without an exit node there is no tunnel route to avoid, so any host is acceptable.
  EXPECT_TRUE(t.dialHostIsBypassed("127.0.0.1"));
}

TEST(RelaySetTest, RegionRefreshLoopRunsOnce) {
  RelaySetFixture f({"r1", "r2"});
  // Atomic because the loop fetches on its own task while the test reads the count.
  std::atomic<int> fetches{0};
  relayTestAccess(*f.a).locked([&](auto& relay, auto&) {
    relay.listRegionsFn = [&](const base::Context&) -> base::Result<std::vector<protocol::DerpRegion>> {
      ++fetches;
      return f.Regions();
    };
    return 0;
  });
  f.a->StartRelayRegionRefreshLoop(base::Context::Background(), 0s);
  f.a->StartRelayRegionRefreshLoop(base::Context::Background(), 0s);
  // Waits for the list that the first fetch stores. It starts out empty, so two entries mean that
  // the refresh has been applied.
  for (int i = 0; i < 2000 && f.a->DerpEagerRegions().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.a->DerpEagerRegions(), f.Regions());
  EXPECT_EQ(fetches.load(), 1) << "one loop, first refresh at once, the next after 10 minutes";
}

// One disco receive task per relay client: wiring the same client again
// starts nothing; the client a redial brings is wired anew.
TEST(RelaySetTest, DiscoReceiveIsStartedOncePerClient) {
  auto a = Agent::New(apiclient::Client::New("http://127.0.0.1:1").value(), std::make_shared<wg::Mock>(),
                      std::make_shared<agent::Broker>());
  relayTestAccess t(*a);
  // The receive task runs in this group, which the test supplies because no bring-up creates one
  // here.
  auto tasks = std::make_shared<base::TaskGroup>();
  t.locked([&](auto& relay, auto&) {
    relay.monTasks = tasks;
    return 0;
  });
  auto fsm = std::make_shared<fakeLinkFSM>();
  auto first = std::make_shared<fakeDerpClient>(true);
  // Four buffered slots let the send below succeed even if the receive task is not waiting yet.
  first->disco = base::Chan<derp::DiscoIn>(4);
  for (int i = 0; i < 3; i++) t.startDiscoRecv("r1", first, fsm);
  EXPECT_EQ(first->discoEnables.load(), 1);
  EXPECT_EQ(fsm->recvRestarts.load(), 1);
  ASSERT_TRUE(first->disco->TrySend(derp::DiscoIn{}));
  // The packet is handled on another task, so the test polls for up to about 10 s.
  for (int i = 0; i < 10000 && fsm->relayProbes.load() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fsm->relayProbes.load(), 1);

  // Same region, different client. The check goes by client, since a check by region alone would
  // leave the client from a re-dial without a receiver.
  auto second = std::make_shared<fakeDerpClient>(true);
  second->disco = base::Chan<derp::DiscoIn>(4);
  t.startDiscoRecv("r1", second, fsm);
  t.startDiscoRecv("r1", second, fsm);
  EXPECT_EQ(second->discoEnables.load(), 1);
  // One restart for each client: the five calls in all led to two.
  EXPECT_EQ(fsm->recvRestarts.load(), 2);
  // Ends the receive tasks while the fakes they use still exist.
  tasks->Stop();
}

}  // namespace
}  // namespace kavri::agent
