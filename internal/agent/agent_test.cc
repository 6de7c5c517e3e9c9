/*
 * Checks an Agent through its public calls and through agentTestAccess, which reaches fields and
 * internal methods those calls don't expose. Each test builds a fresh agent over a mock tunnel,
 * writes state inside a locked() callback or through a setter, then reads it back with calls such
 * as Status(), Peers() or WGPeers(). Table-driven tests build a new agent per row when rows write
 * agent state that could leak into the next. The transition counters come from agentMetrics() and
 * not from an agent, so that test compares differences and not totals.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include "internal/agent/fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// Member order matters: members are initialised in declaration order, so tun and broker must exist
// before New receives them, and t binds to the agent that a holds. Moving a or t upwards would
// read members that are not yet built.
struct Fixture {
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  std::shared_ptr<Agent> a = Agent::New(nullptr, tun, broker);
  agentTestAccess t{*a};
};

// Fills the whole key with one byte, so the same argument yields the same key pair on each run.
// The tests use different bytes (3, 7, 9) where they need different peers.
crypto::PrivateKey keyWithByte(uint8_t b) {
  crypto::PrivateKey k;
  k.bytes.fill(b);
  return k;
}

// Sets just the two fields the tests match on, ID and public key; the rest keep their defaults.
protocol::Device dev(std::string id, std::string pub) {
  protocol::Device d;
  d.ID = std::move(id);
  d.PublicKey = std::move(pub);
  return d;
}

// Pins the defaults of an agent that has been built but not logged in or configured. The internal
// fields are read in the locked callback, and the public Status() snapshot is compared afterwards.
TEST(AgentNewTest, StartValues) {
  Fixture f;
  EXPECT_EQ(f.a->State(), State::kLoggedOut);
  EXPECT_EQ(f.a->Broker(), f.broker);
  EXPECT_FALSE(f.a->IsShuttingDown());
  f.t.locked([&](agentTestAccess& a) {
    EXPECT_EQ(a.tun(), f.tun);
    EXPECT_TRUE(a.relayHealthy());
    EXPECT_EQ(a.relayWedged(), 0);
    // Guards the dereferences below. Inside a lambda a failed ASSERT returns from the lambda
    // alone, so the checks after the locked call would still run.
    ASSERT_NE(a.relayWedge(), nullptr);
    EXPECT_EQ(a.relayWedge()->threshold, 3);
    EXPECT_TRUE(a.relayWedge()->consecBad.empty());
    EXPECT_TRUE(a.relayWedge()->wedged.empty());
    EXPECT_TRUE(a.relayWedge()->wedgeSince.empty());
    EXPECT_TRUE(a.relayWedge()->reason.empty());
    EXPECT_TRUE(a.installedSubnetRoutes().empty());
    EXPECT_TRUE(a.pendingFlushSubnetCidrs().empty());
    EXPECT_TRUE(a.probeHealth().empty());
    EXPECT_TRUE(a.diagCache().empty());
    EXPECT_TRUE(a.diagDone().empty());
    EXPECT_EQ(a.diagCh().Cap(), 1u);
    EXPECT_EQ(a.certCheckInterval(), 24h);
    EXPECT_EQ(a.certRenewThreshold(), 360h);
    EXPECT_EQ(a.vipSwapBudget(), 3s);
    EXPECT_EQ(a.flushSubnetDeadline(), 15s);
    EXPECT_EQ(a.clearSubnetDeadline(), 15s);
    EXPECT_EQ(a.exitRoamDebounce(), 3s);
    EXPECT_FALSE(a.overlayRouteOK().has_value());
    EXPECT_EQ(a.dataplaneEpoch(), 0u);
    EXPECT_EQ(a.resumeGraceUntil().load(), 0);
    EXPECT_FALSE(a.tunPoisoned().load());
    EXPECT_EQ(a.tunPoisonedOp().load(), nullptr);
    EXPECT_FALSE(a.exitDatapathDown().load());
    EXPECT_FALSE(a.autoUpRunning().load());
    EXPECT_FALSE(a.upgradeInProgress().load());
    EXPECT_FALSE(a.upgradeResultOnce().load());
    EXPECT_EQ(a.statePersister(), nullptr);
    EXPECT_EQ(a.linkLogLevel(), linklog::Level::kOff);
    EXPECT_TRUE(a.wgKey().IsZero());
  });
  // The data-path lock is free.
  EXPECT_TRUE(f.t.dpSem().TryAcquire());
  // Gives back the permit that the successful TryAcquire just took, so the lock is free again for
  // the rest of the test.
  EXPECT_TRUE(f.t.dpSem().Release());

  Status s = f.a->Status();
  EXPECT_EQ(String(s.State), "logged_out");
  EXPECT_EQ(s.PeerCount, 0);
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_FALSE(s.VPNUp);
  EXPECT_FALSE(s.ACLApplied);
  // False although relayHealthy starts out true: availability is worked out from the relay
  // clients, and a new agent has none.
  EXPECT_FALSE(s.DerpAvailable);
  EXPECT_FALSE(s.MagicDNSEnabled);
  EXPECT_TRUE(s.SubnetRoutesAccepted.empty());
  EXPECT_FALSE(s.TunnelWedged);
  EXPECT_FALSE(s.ReexecFailed);
}

// The second call must be harmless: the flag stays up and doesn't toggle back.
TEST(AgentNewTest, ShutdownFlagIsSetOnce) {
  Fixture f;
  f.a->BeginShutdown();
  f.a->BeginShutdown();
  EXPECT_TRUE(f.a->IsShuttingDown());
}

TEST(AgentStateTest, TextsAndTransitionsCounted) {
  EXPECT_EQ(String(State::kLoggedOut), "logged_out");
  EXPECT_EQ(String(State::kLoggingIn), "logging_in");
  EXPECT_EQ(String(State::kLoggedIn), "logged_in");
  EXPECT_EQ(String(State::kUp), "up");

  // The counters outlive a single agent, so other tests in the same process may already have
  // raised them. Reading the values before the first transition lets the checks below look at the
  // increase alone.
  auto& c = agentMetrics().stateTransitions;
  double outIn = c.WithLabelValues("logged_out", "logging_in").Value();
  double inOut = c.WithLabelValues("logging_in", "logged_out").Value();
  double inLogged = c.WithLabelValues("logging_in", "logged_in").Value();

  Fixture f;
  // A failed login returns to where it started and is counted too.
  f.t.setState(State::kLoggingIn);
  f.t.setState(State::kLoggedOut);
  f.t.setState(State::kLoggingIn);
  f.t.setState(State::kLoggedIn);
  EXPECT_EQ(f.a->State(), State::kLoggedIn);
  // The path is out, in, out, in, logged in. That gives two steps from logged_out to logging_in,
  // one back, and one from logging_in to logged_in. The counts are small whole numbers, which a
  // double holds exactly, so comparing for equality is fine.
  EXPECT_EQ(c.WithLabelValues("logged_out", "logging_in").Value() - outIn, 2);
  EXPECT_EQ(c.WithLabelValues("logging_in", "logged_out").Value() - inOut, 1);
  EXPECT_EQ(c.WithLabelValues("logging_in", "logged_in").Value() - inLogged, 1);
}

// An entry counts as the device itself when either its public key or its ID matches, and Status()
// leaves it out of PeerCount. Both are needed, because the key may not be loaded yet and the
// listed key may be out of date.
TEST(AgentStatusTest, PeerCountLeavesOutOwnEntry) {
  const auto own = keyWithByte(7);
  const std::string ownPub = own.Public().Base64();
  const std::string otherPub = keyWithByte(9).Public().Base64();
  struct Case {
    const char* name;
    // When false, wgKey keeps its zero value, so the own entry can be found by ID alone.
    bool haveKey;
    std::string ownID;
    std::vector<protocol::Device> peers;
    int want;
  };
  // In the rotated-key row the list holds "old-key" for d1, so the key comparison misses, but the
  // ID d1 matches and 2 entries give a count of 1. With neither key nor ID known nothing can be
  // excluded, and the same two devices count as 2.
  const std::vector<Case> cases = {
      {"own entry by key", true, "", {dev("d1", ownPub), dev("d2", otherPub)}, 1},
      {"own entry by id when no key yet", false, "d1", {dev("d1", ownPub), dev("d2", otherPub)}, 1},
      {"own entry by id with a rotated key", true, "d1", {dev("d1", "old-key"), dev("d2", otherPub)}, 1},
      {"list without own entry", true, "d1", {dev("d2", otherPub), dev("d3", "k3")}, 2},
      {"nothing known about self", false, "", {dev("d1", ownPub), dev("d2", otherPub)}, 2},
      {"empty list", true, "d1", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.t.locked([&](agentTestAccess& a) {
      if (c.haveKey) a.wgKey() = own;
      a.device().ID = c.ownID;
      a.peers() = c.peers;
    });
    EXPECT_EQ(f.a->Status().PeerCount, c.want);
    // Peers() returns the full list, own entry included; the exclusion applies to the count and
    // not to the list.
    EXPECT_EQ(f.a->Peers().size(), c.peers.size());
  }
}

// Writes the agent's record directly, without a login or a started tunnel, to show that Status()
// is derived from these fields.
TEST(AgentStatusTest, FieldsFromTheRecord) {
  Fixture f;
  f.t.locked([&](agentTestAccess& a) {
    a.state() = State::kUp;
    a.device().VirtualIP = "10.168.0.5";
    a.activeExitNodeID() = "exit-1";
    a.aclApplied() = true;
    a.acceptedSubnetRoutes() = {"192.168.9.0/24", "10.20.0.0/16", "172.16.1.0/24"};
    a.magicDNS() = std::make_shared<fakeDNSServer>("kavri.local", "127.0.0.1:53");
  });
  f.t.poisonTunnel("start");
  f.t.failReexec("execve: permission denied");

  Status s = f.a->Status();
  EXPECT_EQ(s.State, State::kUp);
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_TRUE(s.VPNUp);
  EXPECT_EQ(s.VirtualIP, "10.168.0.5");
  EXPECT_EQ(s.ActiveExitNode, "exit-1");
  EXPECT_TRUE(s.ACLApplied);
  EXPECT_TRUE(s.MagicDNSEnabled);
  EXPECT_EQ(s.MagicDNSSuffix, "kavri.local");
  EXPECT_EQ(s.MagicDNSAddr, "127.0.0.1:53");
  EXPECT_EQ(s.SubnetRoutesAccepted, (std::vector<std::string>{"10.20.0.0/16", "172.16.1.0/24", "192.168.9.0/24"}));
  EXPECT_TRUE(s.TunnelWedged);
  EXPECT_EQ(s.TunnelWedgedOp, "start");
  EXPECT_TRUE(s.ReexecFailed);
  EXPECT_EQ(s.ReexecFailedReason, "execve: permission denied");

  // The agent's own list stays unsorted.
  f.t.locked([&](agentTestAccess& a) { EXPECT_EQ(a.acceptedSubnetRoutes().front(), "192.168.9.0/24"); });
  // Logged in without the tunnel.
  f.t.locked([&](agentTestAccess& a) { a.state() = State::kLoggedIn; });
  // LoggedIn covers both kLoggedIn and kUp, while VPNUp needs kUp, so stepping down one state
  // clears just the second.
  s = f.a->Status();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_FALSE(s.VPNUp);
}

TEST(AgentStatusTest, RelayAvailability) {
  struct Case {
    const char* name;
    std::string home;
    std::map<std::string, bool> clients;  // region → connected
    bool want;
  };
  // A client for the home region decides alone, even when it is down and another region is
  // connected. If the home region has no client, or no home is set, one connected client elsewhere
  // is enough: home "1" with {"2", true} is available, but adding {"1", false} makes it
  // unavailable.
  const std::vector<Case> cases = {
      {"no client at all", "1", {}, false},
      {"home region connected", "1", {{"1", true}, {"2", false}}, true},
      {"home region down, another up: home decides", "1", {{"1", false}, {"2", true}}, false},
      {"only another region, connected", "1", {{"2", true}}, true},
      {"only another region, down", "1", {{"2", false}}, false},
      {"no home region set", "", {{"7", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.a->SetDerpRegion(c.home);
    f.t.locked([&](agentTestAccess& a) {
      for (const auto& [region, up] : c.clients) a.derpClis()[region] = std::make_shared<fakeDerpClient>(up);
    });
    EXPECT_EQ(f.a->Status().DerpAvailable, c.want);
    EXPECT_EQ(f.t.derpHealthy(), c.want);
    // DerpClient() returns a client as soon as one exists, connected or not. The row with region 2
    // down therefore expects a non-null client and no availability.
    EXPECT_EQ(f.a->DerpClient() != nullptr, !c.clients.empty());
  }
}

// The test keeps its own pointer to the client stored in the agent and flips the flag there. No
// agent call happens in between, so a cached answer would fail the second check.
TEST(AgentStatusTest, RelayConnectionIsAskedLive) {
  Fixture f;
  auto c = std::make_shared<fakeDerpClient>(false);
  f.t.locked([&](agentTestAccess& a) { a.derpClis()["1"] = c; });
  EXPECT_FALSE(f.a->Status().DerpAvailable);
  c->connected = true;
  EXPECT_TRUE(f.a->Status().DerpAvailable);
}

// A tunnel whose Peers fails with a given error.
class erroringTunnel final : public wg::Tunnel {
 public:
  explicit erroringTunnel(base::Error err) : err(std::move(err)) {}
  std::shared_ptr<wg::DualBind> Bind() override { return nullptr; }
  int EffectiveMTU() override { return 1280; }
  // Reports a running tunnel, so the error from Peers can't be put down to a stopped one.
  bool IsRunning() override { return true; }
  std::string Name() override { return "err0"; }
  // Passes err without moving it, so the member stays intact and later calls fail with the same
  // text.
  base::Result<wg::PeerStats> PeerStats(const std::string&) override { return base::Fail(err); }
  base::Result<std::vector<wg::PeerInfo>> Peers() override { return base::Fail(err); }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>&) override { return base::Fail(err); }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  base::Error err;
};

// A missing or stopped tunnel counts as having no peers, which is a success with an empty list.
// Other errors from the tunnel must reach the caller, or a broken tunnel would look like an idle
// one.
TEST(AgentPeerViewsTest, WGPeers) {
  Fixture f;
  // Never started, and stopped after a run: empty, no error.
  auto got = f.a->WGPeers();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());

  ASSERT_TRUE(f.tun->Start());
  wg::Peer p;
  p.PublicKey = keyWithByte(3).Public().Base64();
  p.Endpoint = "198.18.0.2:51820";
  p.AllowedIPs = {"10.168.0.2/32"};
  ASSERT_TRUE(f.tun->SetPeers({p}));
  got = f.a->WGPeers();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].PublicKey, p.PublicKey);

  // The peer is not removed first, so the empty list that follows comes from the stop itself.
  ASSERT_TRUE(f.tun->Stop());
  got = f.a->WGPeers();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());

  // Without a tunnel.
  auto bare = Agent::New(nullptr, nullptr, f.broker);
  got = bare->WGPeers();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(bare->TunMTU(), 0);

  // Any other failure is the caller's to see.
  auto broken = Agent::New(nullptr, std::make_shared<erroringTunnel>(base::Error::New("uapi: broken pipe")), f.broker);
  got = broken->WGPeers();
  ASSERT_FALSE(got);
  // The exact text is compared, so wrapping the error or adding a prefix would break this check.
  EXPECT_EQ(got.error().text(), "uapi: broken pipe");
}

// Edits the returned containers and then reads again; a getter handing out a reference to the
// agent's own data would show the edits.
TEST(AgentPeerViewsTest, CopiesDoNotAlias) {
  Fixture f;
  f.t.locked([&](agentTestAccess& a) {
    a.peers() = {dev("d1", "k1")};
    a.lastIntentEndpoints() = {{"k1", "derp:k1"}};
  });
  auto peers = f.a->Peers();
  auto intents = f.a->IntentEndpoints();
  peers[0].ID = "changed";
  intents["k1"] = "198.18.0.9:1";
  EXPECT_EQ(f.a->Peers()[0].ID, "d1");
  EXPECT_EQ(f.a->IntentEndpoints().at("k1"), "derp:k1");
}

TEST(AgentPeerViewsTest, CoordReachability) {
  Fixture f;
  // Not reachable together with a zero time is the starting state, before an outcome has been
  // recorded. After a failure the flag is still false but the time is set, so the two can be told
  // apart.
  EXPECT_FALSE(f.t.coordReachable());
  EXPECT_TRUE(f.t.coordUnreachableSince().IsZero());

  f.t.setCoordOK(false);
  base::Time first = f.t.coordUnreachableSince();
  EXPECT_FALSE(first.IsZero());
  // Later failures keep the start of the stretch.
  f.t.setCoordOK(false);
  f.t.setCoordOK(false);
  EXPECT_EQ(f.t.coordUnreachableSince(), first);
  EXPECT_FALSE(f.t.coordReachable());

  // One success ends the stretch and clears its start time.
  f.t.setCoordOK(true);
  EXPECT_TRUE(f.t.coordReachable());
  EXPECT_TRUE(f.t.coordUnreachableSince().IsZero());
}

TEST(AgentPeerViewsTest, ProbeDownAndEndpointReportSignal) {
  Fixture f;
  f.t.setProbeDown("k1", true);
  f.t.setProbeDown("k2", false);
  f.t.setProbeDown("k1", false);
  f.t.locked([&](agentTestAccess& a) {
    // A recovered peer keeps its entry with the value false and is not erased, and a first report
    // of false creates an entry too.
    EXPECT_EQ(a.probeHealth(), (std::map<std::string, bool>{{"k1", false}, {"k2", false}}));
  });

  // Nothing takes the signal between these calls, so the second must return without waiting for a
  // reader.
  f.a->ReportEndpointNow();
  f.a->ReportEndpointNow();
  f.t.locked([&](agentTestAccess& a) {
    // A burst collapses into one wake-up.
    EXPECT_TRUE(a.endpointReportNow().TryTake());
    EXPECT_FALSE(a.endpointReportNow().TryTake());
  });
}

TEST(AgentSettersTest, DefaultsAndCopies) {
  Fixture f;
  struct FloorCase {
    base::Duration set;
    base::Duration want;
  };
  // Zero and negative floors both fall back to 30s, while a positive value such as 45s is used as
  // given.
  for (const auto& c : std::vector<FloorCase>{{0s, 30s}, {-1s, 30s}, {45s, 45s}}) {
    f.a->SetResyncFloor(c.set);
    EXPECT_EQ(f.t.resyncFloorOrDefault(), c.want);
  }

  EXPECT_EQ(f.t.overlayCIDROrDefault(), "10.168.0.0/16");
  EXPECT_EQ(f.t.overlayV6PrefixOrDefault(), "fd5e:9a2c:4b71:1::/64");
  f.a->SetOverlayCIDR("100.64.0.0/10");
  f.a->SetOverlayV6Prefix("fd00:1::/64");
  EXPECT_EQ(f.t.overlayCIDROrDefault(), "100.64.0.0/10");
  EXPECT_EQ(f.t.overlayV6PrefixOrDefault(), "fd00:1::/64");

  // The caller's vector is changed after the call, both in place and by growing it. The agent must
  // hold its own copy to keep the first two tags.
  std::vector<std::string> tags = {"tag:a", "tag:b"};
  f.a->SetRequestedTags(tags);
  tags[0] = "tag:changed";
  tags.push_back("tag:c");
  f.t.locked([&](agentTestAccess& a) { EXPECT_EQ(a.requestedTags(), (std::vector<std::string>{"tag:a", "tag:b"})); });

  f.a->SetListenPort(51820);
  EXPECT_EQ(f.a->ListenPort(), 51820);
  f.a->SetDirectProbeInterval(-1s);
  f.a->SetFallbackTuning(12s, 3s);
  f.a->SetWGKeyFile("/var/lib/kavri-agent/profiles/a/wg.key");
  EXPECT_EQ(f.a->WGKeyFile(), "/var/lib/kavri-agent/profiles/a/wg.key");
  auto dns = std::make_shared<fakeDNSServer>("kavri.local", "127.0.0.1:53");
  f.a->SetMagicDNSServer(dns);
  EXPECT_EQ(f.a->MagicDNSServer(), dns);
  f.a->SetDiagOptions(f.tun, "/var/lib/kavri-agent/logs/agent.log", "/var/lib/kavri-agent/disconnect", {});
  f.t.locked([&](agentTestAccess& a) {
    // The negative interval is stored as given, unlike the resync floor, whose getter replaces it
    // with a default.
    EXPECT_EQ(a.directProbeInterval(), -1s);
    EXPECT_EQ(a.fallbackThreshold(), 12s);
    EXPECT_EQ(a.fallbackInterval(), 3s);
    ASSERT_NE(a.diagDeps(), nullptr);
    EXPECT_EQ(a.diagDeps()->Tun, f.tun);
    EXPECT_EQ(a.diagDeps()->LogFile, "/var/lib/kavri-agent/logs/agent.log");
    EXPECT_EQ(a.diagDeps()->DisconnectDir, "/var/lib/kavri-agent/disconnect");
    EXPECT_TRUE(a.diagDeps()->StunServers.empty());
  });

  EXPECT_EQ(f.a->DeviceID(), "");
  f.t.locked([&](agentTestAccess& a) { a.device().ID = "dev-42"; });
  EXPECT_EQ(f.a->DeviceID(), "dev-42");
  // SetFallbackTuning above stored two durations but created no fallback object, so this stays
  // null and failover remains unavailable.
  EXPECT_EQ(f.a->Fallback(), nullptr);
  EXPECT_FALSE(f.a->FailoverCapable());
}

// The MTU is changed on the mock after the agent was built, so a value copied at construction
// would fail here.
TEST(AgentSettersTest, TunMTUAsksTheTunnel) {
  Fixture f;
  f.tun->SetEffectiveMTU(1380);
  EXPECT_EQ(f.a->TunMTU(), 1380);
}

// Accepts addresses in 2000::/3, meaning a first group from 2000 to 3fff: 3fff:ffff::1 is just
// inside and 4000::1 just outside. IPv4 is refused in plain and in mapped form, as are unique
// local (fd5e), link-local (fe80) and loopback addresses. The documentation prefix 2001:db8 lies
// within the range and is accepted.
TEST(AgentPublicV6Test, Range) {
  struct Case {
    const char* addr;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"2001:db8::1", true},
                                         {"2606:4700::1111", true},
                                         {"3fff:ffff::1", true},
                                         {"::ffff:1.2.3.4", false},
                                         {"1.2.3.4", false},
                                         {"fd5e:9a2c:4b71:1::2", false},
                                         {"fe80::1", false},
                                         {"::1", false},
                                         {"4000::1", false}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(isPublicV6(netx::Addr::MustParse(c.addr)), c.want);
  }
  // A default-constructed address gives false, so callers may pass an unset one without checking
  // first.
  EXPECT_FALSE(isPublicV6(netx::Addr()));
}

}  // namespace
}  // namespace kavri::agent
