// The exit node as a client, on a Mock tunnel with a scripted route
// manager and a recording system DNS: bypass host resolution, selection
// and clearing, the exit DNS rules, upkeep on a fake clock and the
// data-path tear-down.
#include <gtest/gtest.h>

#include <netdb.h>

#include <filesystem>
#include <thread>

#include "internal/agent/exit_fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/logger.h"
#include "internal/netx/lookup.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& l) {
  std::string out;
  // The separator goes in once out has text: {"a", "b"} gives "a b" and an empty list gives an
  // empty string, which shows up as "[]" in an install line.
  for (const auto& s : l) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Records the exit-routing calls. Install fails while installFails > 0;
// CurrentGateway4 answers gw (an error when gwMissing); each subnet-route
// removal advances the clock by removeCost and fails for failPrefix.
class exitRoutes final : public route::Manager {
 public:
  base::Status AddDeviceRoute(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<bool> AddSubnetRoute(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  base::Status AssignIP(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<std::string> CheckOverlayCollision(const std::string&) override { return std::string(); }
  base::Result<std::string> CurrentGateway4() override {
    std::lock_guard lk(mu);
    // Counted before the gwMissing check, so a lookup that finds no gateway counts as a check too.
    ++gwChecks;
    if (gwMissing) return base::Failf("no default route");
    return gw;
  }
  base::Status FlushSplitDefaultRoutes(bool) override { return base::Ok(); }
  base::Result<bool> HasDeviceRoute(const std::string&, const std::string&) override { return true; }
  base::Result<bool> HasIP(const std::string&, const std::string&) override { return true; }
  base::Status Install(const std::string& v4, const std::string& v6, const std::vector<std::string>& bypass) override {
    std::lock_guard lk(mu);
    calls.push_back("install " + v4 + " " + v6 + " [" + joined(bypass) + "]");
    // A countdown rather than a flag: 1 fails the new set and lets a rollback through, 2 fails the
    // rollback as well.
    if (installFails > 0) {
      --installFails;
      return base::Failf("RTNETLINK answers: Network is unreachable");
    }
    // Remembers the gateway in force at the moment of a successful install. A later SetGateway
    // changes gw but not this value, and that difference is what a gateway refresh reacts to.
    installedGw = gw;
    return base::Ok();
  }
  base::Result<Bypass> InstalledBypass() override { return Bypass{}; }
  std::string InstalledGateway() override {
    std::lock_guard lk(mu);
    return installedGw;
  }
  base::Status LinkUp(const std::string&) override { return base::Ok(); }
  base::Status RemoveDeviceRoute(const std::string&, const std::string&) override { return base::Ok(); }
  base::Status RemoveIP(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<std::vector<std::string>> RemoveStaleOverlayRoutes(const std::vector<std::string>&,
                                                                  const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  base::Status RemoveSubnetRoute(const std::string& prefix, const std::string& iface) override {
    // The tap is called before mu is taken, so a callback with a lock of its own cannot get
    // entangled with this one.
    if (tap) tap("del " + prefix);
    // Makes a removal cost fake time, so a test can use up the tear-down's budget without waiting.
    // Without a clock, removals are free.
    if (clock) clock->Advance(removeCost);
    std::lock_guard lk(mu);
    calls.push_back("del " + prefix + " dev " + iface);
    // A failing removal has already been recorded above, so tests can see that it was tried.
    if (prefix == failPrefix) return base::Failf("RTNETLINK answers: Operation not permitted");
    return base::Ok();
  }
  base::Status Uninstall() override {
    if (tap) tap("uninstall");
    std::lock_guard lk(mu);
    calls.push_back("uninstall");
    // With no routes installed there is no gateway to report until the next successful Install.
    installedGw.clear();
    return base::Ok();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    // Hands over the calls and empties the list, so an expectation covers just what happened since
    // the previous Take().
    return std::exchange(calls, {});
  }
  void SetGateway(const std::string& g, bool missing = false) {
    std::lock_guard lk(mu);
    gw = g;
    gwMissing = missing;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string gw = "192.0.2.1", installedGw;
  bool gwMissing = false;
  int installFails = 0;
  int gwChecks = 0;
  std::function<void(const std::string&)> tap;
  base::FakeClock* clock = nullptr;
  base::Duration removeCost{};
  std::string failPrefix;
};

// An "up" agent on a Mock tunnel with the exit peers A (direct endpoint)
// and B, a scripted route manager, a recording DNS manager and emitter,
// and a state file.
struct exitFixture {
  exitFixture() {
    EXPECT_TRUE(tun->Start().has_value());
    char tmpl[] = "/tmp/kexitXXXXXX";
    // mkdtemp replaces the X's in tmpl with a unique suffix, giving each fixture a directory and
    // state file of its own.
    dir = mkdtemp(tmpl);
    a->SetStatePersister(NewFilePersister(dir + "/state.json"));
    a->SetRouteManager(routes);
    a->SetDNSManager(dnsm);
    x.setClock(&clock);
    x.locked([&](auto& ex, auto& dns, auto& relay, auto&, auto& ps, auto& lc) {
      lc.state = State::kUp;
      ex.bypassIPs = {"198.51.100.7"};
      ex.resolvedBypass = {"203.0.113.5"};
      relay.emitter = emitter;
      // Zero keeps the refresh task from starting. It would sleep on the fake clock and repeat
      // "set" lines, upsetting both the sleeper waits and the DNS expectations.
      dns.dnsRefreshInterval = base::Duration::zero();
      // A has a direct endpoint, which becomes part of its bypass list. B has none, so an install
      // for B carries the two configured addresses and nothing more.
      ps.peers = {exitPeer("A", 1, "10.168.0.7", "198.18.0.7:41641"), exitPeer("B", 2, "10.168.0.8", std::nullopt)};
      ps.topo = "v1";
    });
    events = broker->Subscribe(base::Context::Background());
  }
  ~exitFixture() {
    // The agent is dropped before its directory is deleted, so it does not write state into a path
    // that is already gone.
    a.reset();
    std::filesystem::remove_all(dir);
  }
  std::string persistedExit() {
    auto rec = agentstate::Load(dir + "/state.json");
    return rec ? rec->ActiveExitNodeID : "<none>";
  }

  // Declaration order matters from here on: the agent's initializer uses tun and broker, and x
  // binds to *a, so these members have to come first. The clock is declared ahead of the agent and
  // so is destroyed after it.
  base::FakeClock clock;
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  std::shared_ptr<exitRoutes> routes = std::make_shared<exitRoutes>();
  std::shared_ptr<recordingDNS> dnsm = std::make_shared<recordingDNS>();
  std::shared_ptr<recordingEmitter> emitter = std::make_shared<recordingEmitter>();
  std::string dir;
  std::shared_ptr<Agent> a = Agent::New(apiclient::Client::New("http://127.0.0.1:9").value(), tun, broker);
  exitTestAccess x{*a};
  base::Chan<Event> events{1};
};

// ---- bypass host resolution ----

TEST(ExitBypassTest, CandidatesAndRefreshWithCache) {
  // Neither an API client nor a tunnel is given: working out and resolving the bypass hosts gets
  // by without them.
  auto a = Agent::New(nullptr, nullptr, std::make_shared<Broker>());
  exitTestAccess x(*a);
  std::mutex mu;
  std::vector<std::string> asked;
  std::map<std::string, std::pair<std::vector<std::string>, bool>> answers = {
      {"relay-a.example", {{"192.0.2.10", "2001:db8::10"}, true}},
      {"relay-b.example", {{"192.0.2.11", "192.0.2.10"}, true}},
  };
  x.locked([&](auto& ex, auto&, auto& relay, auto&...) {
    relay.derpServer = "relay-a.example:443";
    // The first region has a host name and a separate dial host, and both must be reachable
    // outside the exit. The second repeats the relay server's own host, which must not be listed
    // twice.
    protocol::DerpRegion r1, r2;
    r1.Hostname = "relay-b.example";
    r1.DialHost = "203.0.113.9";
    r2.Hostname = "relay-a.example";
    relay.derpEagerRegions = {r1, r2};
    ex.resolveHostsFn = [&](const base::Context& ctx, const std::string& host) {
      {
        std::lock_guard lk(mu);
        asked.push_back(host);
      }
      // Literals go to the real function, which answers them without a lookup; names are answered
      // from the table.
      if (auto a = netx::Addr::Parse(host)) return resolveHostIPs(ctx, host);
      std::lock_guard lk(mu);
      return answers[host];
    };
  });
  // The server comes first with its port cut off, then each region's host name followed by its
  // dial host. The second region adds nothing, as relay-a.example is already there.
  EXPECT_EQ(x.candidateBypassHosts(), (std::vector<std::string>{"relay-a.example", "relay-b.example", "203.0.113.9"}));
  auto resolved = [&] { return x.read([](auto& ex, auto&...) { return ex.resolvedBypass; }); };

  a->RefreshResolvedBypass(base::Context::Background());
  // Addresses follow the order of the hosts. relay-b.example answered .11 and .10, but .10 came in
  // with relay-a.example, so .11 is all it adds.
  EXPECT_EQ(resolved(), (std::vector<std::string>{"192.0.2.10", "2001:db8::10", "192.0.2.11", "203.0.113.9"}));

  // A failing host keeps its cached addresses; a success without addresses
  // empties its entry.
  {
    // The bool tells the two cases apart: false means the lookup failed and says nothing about the
    // host, true with an empty list means that the host has no addresses now.
    std::lock_guard lk(mu);
    answers["relay-a.example"] = {{}, false};
    answers["relay-b.example"] = {{}, true};
  }
  a->RefreshResolvedBypass(base::Context::Background());
  EXPECT_EQ(resolved(), (std::vector<std::string>{"192.0.2.10", "2001:db8::10", "203.0.113.9"}));
  // at() throws on a missing key, so this also shows that the entry is still in the cache, with an
  // empty list.
  EXPECT_TRUE(x.read([](auto& ex, auto&...) { return ex.bypassResolveCache.at("relay-b.example").empty(); }));

  // No relay at all: the list empties.
  x.locked([](auto&, auto&, auto& relay, auto&...) {
    relay.derpServer.clear();
    relay.derpEagerRegions.clear();
  });
  a->RefreshResolvedBypass(base::Context::Background());
  EXPECT_TRUE(resolved().empty());
}

// A server without a port is taken whole, and a bracketed IPv6 address loses both brackets and
// port. ":443" and "" contain no host, so they must yield no candidate rather than an empty one.
TEST(ExitBypassTest, CandidateForms) {
  struct tc {
    std::string server;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<tc>{
           {"relay.example", {"relay.example"}}, {"[2001:db8::1]:443", {"2001:db8::1"}}, {":443", {}}, {"", {}}}) {
    auto a = Agent::New(nullptr, nullptr, std::make_shared<Broker>());
    exitTestAccess x(*a);
    x.locked([&](auto&, auto&, auto& relay, auto&...) { relay.derpServer = c.server; });
    EXPECT_EQ(x.candidateBypassHosts(), c.want) << c.server;
  }
}

TEST(ExitBypassTest, ResolveHostIPsFamiliesAndLiterals) {
  // Counts resolver calls so that the literal cases can show they made none; atomic, so the count
  // holds whichever threads make the calls.
  std::atomic<int> lookups{0};
  netx::Resolver r([&](const std::string&, netx::Family fam, std::vector<netx::Addr>* out) {
    ++lookups;
    // 0 is getaddrinfo's success code, and the stub answers per address family as the real lookup
    // would.
    if (fam == netx::Family::kIPv4) {
      out->push_back(netx::Addr::MustParse("192.0.2.1"));
      return 0;
    }
    // The IPv6 lookup: a mapped IPv4 answer is not an IPv6 address.
    out->push_back(netx::Addr::MustParse("::ffff:192.0.2.1"));
    out->push_back(netx::Addr::MustParse("2001:db8::1"));
    return 0;
  });
  auto [ips, ok] = resolveHostIPsWith(r, base::Context::Background(), "relay.example");
  EXPECT_TRUE(ok);
  // Sorted because the order in which the two families arrive is not what is being checked.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));

  // Literals come back in canonical form: an IPv4-mapped address as plain IPv4, and
  // "2001:DB8::0:1" in lower case and shortened. Comparing bypass entries as text relies on a
  // single spelling per address.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"203.0.113.9", "203.0.113.9"}, {"::ffff:203.0.113.9", "203.0.113.9"}, {"2001:DB8::0:1", "2001:db8::1"}}) {
    lookups = 0;
    auto [l, lok] = resolveHostIPsWith(r, base::Context::Background(), in);
    EXPECT_TRUE(lok);
    EXPECT_EQ(l, std::vector<std::string>{want}) << in;
    EXPECT_EQ(lookups, 0) << in;
  }

  // Only the IPv4 lookup answering is enough; both failing is not.
  netx::Resolver v4only([](const std::string&, netx::Family fam, std::vector<netx::Addr>* out) {
    if (fam != netx::Family::kIPv4) return EAI_NONAME;
    out->push_back(netx::Addr::MustParse("192.0.2.2"));
    return 0;
  });
  EXPECT_EQ(resolveHostIPsWith(v4only, base::Context::Background(), "h").first, std::vector<std::string>{"192.0.2.2"});
  EXPECT_TRUE(resolveHostIPsWith(v4only, base::Context::Background(), "h").second);
  netx::Resolver none([](const std::string&, netx::Family, std::vector<netx::Addr>*) { return EAI_NONAME; });
  // A false here is what makes RefreshResolvedBypass keep a host's cached addresses instead of
  // emptying them.
  EXPECT_FALSE(resolveHostIPsWith(none, base::Context::Background(), "h").second);
}

TEST(ExitBypassTest, RealLookupOfLocalhostEndsWithinTheDeadline) {
  // The context allows 15 s while the check below demands less than 11 s, so passing depends on
  // the function's own limit and not on the caller's deadline.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 15s);
  auto start = std::chrono::steady_clock::now();
  auto [ips, ok] = resolveHostIPs(ctx, "localhost");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  EXPECT_TRUE(ok);
  // Looks for the IPv4 loopback among the answers instead of comparing the list, since a host may
  // also give ::1 for this name.
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end()) << joined(ips);
  cancel();
}

// ---- selection helpers ----

TEST(ExitSelectTest, BypassComposition) {
  // The arguments are the configured addresses, the resolved ones, the exit's direct host, the
  // LAN-access switch and the exempt list. Empty strings are dropped and a repeated entry keeps
  // its first place.
  EXPECT_EQ(buildExitBypass({"a", "", "b"}, {"b", "c"}, "", false, {}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(buildExitBypass({"198.51.100.7"}, {}, "198.18.0.7", true, {"10.0.0.0/8", "192.0.2.0/24", ""}),
            (std::vector<std::string>{"198.51.100.7", "198.18.0.7", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                      "fc00::/7", "192.0.2.0/24"}));
  // An exit whose host was also configured by the operator appears once.
  EXPECT_EQ(buildExitBypass({"198.18.0.7"}, {}, "198.18.0.7", false, {}), std::vector<std::string>{"198.18.0.7"});
  // Exempt entries that do not parse, and /0 and /1, stay on the exit.
  EXPECT_EQ(buildExitBypass({}, {}, "", false,
                            {"0.0.0.0/0", "128.0.0.0/1", "::/0", "8000::/1", "example.com", "192.0.2.0/33",
                             "203.0.113.0/2", "2001:db8::1", "192.0.2.9"}),
            (std::vector<std::string>{"203.0.113.0/2", "2001:db8::1", "192.0.2.9"}));
}

TEST(ExitSelectTest, HostsFromEndpoints) {
  struct tc {
    // host is whatever stands before the port; direct is the same value when it is an IP address
    // and empty when it is not.
    std::string ep, host, direct;
  };
  for (const auto& c : std::vector<tc>{
           {"", "", ""},
           {"198.18.0.7:41641", "198.18.0.7", "198.18.0.7"},
           {"[2001:db8::7]:41641", "2001:db8::7", "2001:db8::7"},
           {"exit.example:41641", "exit.example", ""},
           {"derp:AAAA", "derp", ""},
           {"1.2.3.4:5:6", "1.2.3.4:5:6", ""},
           {"198.18.0.7", "198.18.0.7", "198.18.0.7"},
           {"2001:db8::7", "2001:db8::7", "2001:db8::7"},
       }) {
    EXPECT_EQ(hostFromEndpoint(c.ep), c.host) << c.ep;
    EXPECT_EQ(directHostFromEndpoint(c.ep), c.direct) << c.ep;
  }
  std::vector<protocol::Device> peers = {exitPeer("A", 1, "10.168.0.7", "198.18.0.9:1"),
                                         exitPeer("B", 2, "10.168.0.8", std::nullopt)};
  // The result pairs the peer's current direct host with whether it differs from the host in use.
  // No exit, or an exit missing from the peer list, counts as no mismatch, so a gap in the list
  // does not cause a reinstall.
  EXPECT_EQ(exitRoamMismatch("", "x", peers), std::make_pair(std::string(), false));
  EXPECT_EQ(exitRoamMismatch("C", "x", peers), std::make_pair(std::string(), false));
  EXPECT_EQ(exitRoamMismatch("A", "198.18.0.7", peers), std::make_pair(std::string("198.18.0.9"), true));
  EXPECT_EQ(exitRoamMismatch("A", "198.18.0.9", peers), std::make_pair(std::string("198.18.0.9"), false));
  // B has no endpoint now although a direct host is in use: a mismatch with an empty new host,
  // meaning that the exit went from direct to relayed.
  EXPECT_EQ(exitRoamMismatch("B", "198.18.0.8", peers), std::make_pair(std::string(), true));
}

TEST(ExitSelectTest, RefusalsInOrder) {
  exitFixture f;
  f.x.locked([](auto&, auto&, auto&, auto&, auto& ps, auto& lc) {
    lc.state = State::kLoggedIn;
    // The peer list is copied, changed and assigned back as a whole rather than edited in place.
    auto list = ps.peers.list();
    list.push_back(exitPeer("N", 3, "10.168.0.9", std::nullopt));
    list.back().IsExitNodeCandidate = false;
    ps.peers = std::move(list);
  });
  auto err = [&](const std::string& id) {
    auto st = f.a->SetExitNode(base::Context::Background(), id, false);
    return st ? std::string("ok") : st.error().text();
  };
  // A is a valid exit here, so the agent's state is the one thing that can refuse it.
  EXPECT_EQ(err("A"), "SetExitNode: agent in state \"logged_in\", need up");
  auto cl = f.a->ClearExitNode(base::Context::Background());
  ASSERT_FALSE(cl.has_value());
  EXPECT_EQ(cl.error().text(), "ClearExitNode: agent in state \"logged_in\", need up");
  // With the agent up, the checks on the device itself get their turn.
  f.x.locked([](auto&, auto&, auto&, auto&, auto&, auto& lc) { lc.state = State::kUp; });
  EXPECT_EQ(err("Z"), "SetExitNode: device \"Z\" not in peer set");
  EXPECT_EQ(err("N"), "SetExitNode: device \"N\" is not an exit-node candidate");
  f.a->SetRouteManager(nullptr);
  EXPECT_EQ(err("A"), "SetExitNode: route manager not configured");
  // The route manager is still absent at this point, yet the error changes, so the shutdown check
  // comes before the route manager check.
  f.a->BeginShutdown();
  EXPECT_EQ(err("A"), "SetExitNode: agent is shutting down");
  // None of the refusals got as far as a route command or an event.
  EXPECT_TRUE(f.routes->Take().empty());
  EXPECT_TRUE(takeEvents(f.events).empty());

  // No exit active: clearing succeeds without a command.
  EXPECT_TRUE(f.a->ClearExitNode(base::Context::Background()).has_value());
  EXPECT_TRUE(f.routes->Take().empty());
  EXPECT_TRUE(f.dnsm->Take().empty());
}

TEST(ExitSelectTest, AgainWithoutForceIsANoOpWithForceAReinstall) {
  exitFixture f;
  f.x.locked([](auto& ex, auto&, auto&, auto&, auto& ps, auto&) {
    // The exempt range is one that LAN access brings in anyway, so it must appear once in the
    // install line.
    ex.exitLanAccess = true;
    ex.exemptIPs = {"10.0.0.0/8"};
    auto list = ps.peers.list();
    // The peer now announces a DNS forwarder, which makes the exit's overlay address the expected
    // DNS server.
    list[0].DNSForwarderActive = true;
    ps.peers = std::move(list);
  });
  ASSERT_TRUE(f.a->SetExitNode(base::Context::Background(), "A", false).has_value());
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{"install 10.168.0.7  [198.51.100.7 203.0.113.5 198.18.0.7 "
                                                       "10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 fc00::/7]"});
  // The exit's own forwarder is the resolver while it answers.
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"set 10.168.0.7"});
  takeEvents(f.events);
  // The peers were re-applied: the exit carries every address.
  auto lastA = [&] {
    for (const auto& p : f.tun->LastPeers()) {
      // Peers are matched by public key. exitPeer derives the key from its seed, so seed 1 gives
      // A's key whatever the other arguments are.
      if (p.PublicKey == exitPeer("A", 1, "", std::nullopt).PublicKey) return joined(p.AllowedIPs);
    }
    return std::string("<none>");
  };
  EXPECT_NE(lastA().find("0.0.0.0/0"), std::string::npos) << lastA();

  ASSERT_TRUE(f.a->SetExitNode(base::Context::Background(), "A", false).has_value());
  EXPECT_TRUE(f.routes->Take().empty());
  EXPECT_TRUE(f.dnsm->Take().empty());
  EXPECT_TRUE(takeEvents(f.events).empty());

  // Forcing the same exit removes and reinstalls its routes, hence two route calls, sets DNS again
  // and publishes the event a second time.
  ASSERT_TRUE(f.a->SetExitNode(base::Context::Background(), "A", true).has_value());
  EXPECT_EQ(f.routes->Take().size(), 2u);
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"set 10.168.0.7"});
  EXPECT_EQ(takeEvents(f.events), std::vector<std::string>{"exit_node_set deviceId=A virtualIP=10.168.0.7"});
  EXPECT_EQ(f.persistedExit(), "A");
  // The announced forwarder started a probe; it is ended here, before the fixture goes.
  f.x.stopExitForwarderProbe();
}

TEST(ExitSelectTest, ControlActionsReinstallOnlyWhenAskedTo) {
  exitFixture f;
  // Left without its closing bracket, so the expectations below can either close it or append
  // further bypass entries.
  const std::string base = "install 10.168.0.7  [198.51.100.7 203.0.113.5 198.18.0.7";
  auto r = f.x.control("set_exit_node", R"({"exitNode":"A"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->find(R"("exitNode":"A")"), std::string::npos) << *r;
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{base + "]"});
  // The active exit again with no other key: nothing changes.
  ASSERT_TRUE(f.x.control("set_exit_node", R"({"exitNode":"A","seedExempt":null,"lanAccess":null})"));
  EXPECT_TRUE(f.routes->Take().empty());
  // An empty seed list is a request to reinstall.
  ASSERT_TRUE(f.x.control("set_exit_node", R"({"exitNode":"A","seedExempt":[]})"));
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"uninstall", base + "]"}));
  // Seeds are merged and the LAN-access choice stored before the reinstall
  // that puts them in force.
  r = f.x.control("set_exit_node", R"({"exitNode":"A","seedExempt":["192.0.2.44"],"lanAccess":true})");
  ASSERT_TRUE(r) << r.error().text();
  // The new seed follows the LAN ranges, showing that both settings were already in place when
  // this single reinstall put its list together.
  EXPECT_EQ(f.routes->Take(),
            (std::vector<std::string>{"uninstall", base + " 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 fc00::/7 "
                                                          "192.0.2.44]"}));
  EXPECT_NE(r->find(R"("exemptIPs":["192.0.2.44"])"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("exitLanAccess":true)"), std::string::npos) << *r;
  // reapply_exit_node reinstalls the active exit.
  ASSERT_TRUE(f.x.control("reapply_exit_node", ""));
  EXPECT_EQ(f.routes->Take().size(), 2u);
  // An empty exit node clears it.
  r = f.x.control("set_exit_node", R"({"exitNode":""})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->find(R"("exitNode":"")"), std::string::npos) << *r;
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{"uninstall"});
  f.x.stopExitForwarderProbe();
}

TEST(ExitSelectTest, SwitchWhoseInstallFailsLeavesNoExit) {
  exitFixture f;
  ASSERT_TRUE(f.a->SetExitNode(base::Context::Background(), "A", false).has_value());
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{"install 10.168.0.7  [198.51.100.7 203.0.113.5 198.18.0.7]"});
  EXPECT_EQ(f.persistedExit(), "A");
  EXPECT_EQ(takeEvents(f.events), std::vector<std::string>{"exit_node_set deviceId=A virtualIP=10.168.0.7"});
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"set 1.1.1.1 8.8.8.8"});

  // The old exit's routes are removed before the new ones go in, so a failure at that point has
  // nothing left to fall back on. The switch ends with no exit instead of returning to A.
  f.routes->installFails = 1;
  auto st = f.a->SetExitNode(base::Context::Background(), "B", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "SetExitNode: install routes: RTNETLINK answers: Network is unreachable");
  // B has no endpoint, so its list ends after the two configured addresses.
  EXPECT_EQ(f.routes->Take(),
            (std::vector<std::string>{"uninstall", "install 10.168.0.8  [198.51.100.7 203.0.113.5]"}));
  EXPECT_EQ(f.x.activeExit(), "");
  // The persisted choice is cleared along with the one in memory; otherwise the next bring-up
  // would select A, which the user had asked to leave.
  EXPECT_EQ(f.persistedExit(), "");
  EXPECT_EQ(takeEvents(f.events), std::vector<std::string>{"exit_node_cleared reason=switch_failed"});
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"restore"});

  // The same failure with no exit active returns the error only.
  f.routes->installFails = 1;
  // Nothing was in use before, so there is no exit to report as cleared and no DNS override to
  // undo.
  st = f.a->SetExitNode(base::Context::Background(), "B", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "SetExitNode: install routes: RTNETLINK answers: Network is unreachable");
  EXPECT_TRUE(takeEvents(f.events).empty());
  EXPECT_TRUE(f.dnsm->Take().empty());
}

// The exit the state names is selected again at each bring-up; when its
// routes cannot go in, that is a warning, the status names no exit in use,
// and the state keeps the choice for the next bring-up.
TEST(ExitSelectTest, ARestoreWhoseInstallFailsWarnsAndLeavesNoExitInUse) {
  exitFixture f;
  agentstate::AgentState rec;
  rec.ActiveExitNodeID = "A";
  // Written straight to the file, as an earlier run would have left it.
  ASSERT_TRUE(agentstate::Save(f.dir + "/state.json", &rec));
  f.routes->installFails = 1;
  base::LogCapture logs;
  // A is already in the peer list and is a candidate, so the restore selects it on the first pass
  // without sleeping on the clock.
  f.x.restoreActiveExitFromState();
  const std::string line =
      "agent: restore active exit A: SetExitNode: install routes: RTNETLINK answers: Network is unreachable";
  EXPECT_EQ(logs.LevelOf(line), base::LogLevel::kWarning);
  EXPECT_EQ(f.a->Status().ActiveExitNode, "");
  // A failed restore leaves the file alone, in contrast to a failed switch, which clears it.
  EXPECT_EQ(f.persistedExit(), "A");
  EXPECT_TRUE(takeEvents(f.events).empty());

  // The next bring-up selects it.
  (void)f.routes->Take();
  // installFails is back at 0 after the first attempt, so the same call now gets through.
  f.x.restoreActiveExitFromState();
  EXPECT_EQ(f.a->Status().ActiveExitNode, "A");
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{"install 10.168.0.7  [198.51.100.7 203.0.113.5 198.18.0.7]"});
}

// ---- exit DNS rules ----

TEST(ExitDNSTest, ParseFlag) {
  struct tc {
    std::string in;
    bool disabled;
    std::vector<std::string> servers;
  };
  // "none" is recognised in any case and with blanks around it. Otherwise the text is split at
  // commas, items are trimmed and empty ones dropped. A name such as dns.example passes, as
  // parsing does not check that an item is an address.
  for (const auto& c : std::vector<tc>{{"  NONE ", true, {}},
                                       {"None", true, {}},
                                       {"", false, {}},
                                       {"9.9.9.9, ,149.112.112.112", false, {"9.9.9.9", "149.112.112.112"}},
                                       {" dns.example ,", false, {"dns.example"}}}) {
    auto [d, l] = ParseExitDNSFlag(c.in);
    EXPECT_EQ(d, c.disabled) << c.in;
    EXPECT_EQ(l, c.servers) << c.in;
  }
}

TEST(ExitDNSTest, EffectiveListRules) {
  struct tc {
    std::string name;
    // The defaults describe an active exit with nothing unusual, so a case names just what it
    // changes.
    bool disabled = false, active = true, failing = false, lan = false, healthy = true;
    std::vector<std::string> servers{};
    std::string forwarder{};
    std::vector<std::string> want{};
  };
  const std::vector<std::string> defaults = {"1.1.1.1", "8.8.8.8"};
  // An empty result means that the OS resolver is left alone. Disabling and a failing reinstall
  // win over configured servers, configured servers win over the forwarder and over LAN access,
  // and the built-in pair is the last resort.
  for (const auto& c : std::vector<tc>{
           {.name = "disabled wins", .disabled = true, .servers = {"9.9.9.9"}, .want = {}},
           {.name = "reinstall failing", .failing = true, .servers = {"9.9.9.9"}, .want = {}},
           {.name = "operator over forwarder", .servers = {"9.9.9.9"}, .forwarder = "10.168.0.7", .want = {"9.9.9.9"}},
           {.name = "healthy forwarder", .forwarder = "10.168.0.7", .want = {"10.168.0.7"}},
           {.name = "unhealthy forwarder", .healthy = false, .forwarder = "10.168.0.7", .want = defaults},
           {.name = "defaults", .want = defaults},
           {.name = "LAN access", .lan = true, .want = {}},
           {.name = "LAN access, operator", .lan = true, .servers = {"192.168.1.1"}, .want = {"192.168.1.1"}},
           {.name = "no exit, failing mark ignored", .active = false, .failing = true, .want = defaults},
       }) {
    // A new fixture per case, so that no setting carries over from the one before.
    exitFixture f;
    f.x.locked([&](auto& ex, auto& dns, auto&...) {
      dns.exitDNSDisabled = c.disabled;
      dns.dnsServers = c.servers;
      ex.activeExitNodeID = c.active ? "A" : "";
      ex.exitReinstallFailing = c.failing;
      ex.exitLanAccess = c.lan;
      ex.activeExitForwarder = c.forwarder;
      ex.exitForwarderHealthy = c.healthy;
    });
    EXPECT_EQ(f.x.effectiveExitDNS(), c.want) << c.name;
  }
  exitFixture f;
  // With no list configured the built-in pair counts as the default. The same two addresses given
  // as configured servers do not, so the test looks at where the list came from and not just at
  // its content.
  EXPECT_TRUE(f.x.dnsServersIsDefault(defaults));
  f.x.locked([](auto&, auto& dns, auto&...) { dns.dnsServers = {"1.1.1.1", "8.8.8.8"}; });
  EXPECT_FALSE(f.x.dnsServersIsDefault(defaults));
}

// The OS DNS override and the operator's exit DNS choice together: one
// precedence, whether the start-up's override or a bring-up's restore of
// the persisted choice comes first, and the DNS manager gets what the log
// names.
TEST(ExitDNSTest, OperatorServersWinOverTheMagicDNSProxyAtStartAndAtEveryRestore) {
  const std::string kept =
      "agent: exit-node DNS servers [192.0.2.53] (from --exit-dns; --exit-dns= clears it) kept over the magicdns "
      "proxy (127.0.0.1)";
  const std::string proxy = "agent: magicdns proxy (127.0.0.1) set as the exit-node DNS server";
  const std::string off =
      "agent: magicdns proxy (127.0.0.1) not set as the exit-node DNS server: exit DNS is disabled "
      "(--exit-dns=none; --exit-dns= clears it); OS DNS unchanged";
  const std::string noExit = "; OS DNS unchanged (no exit node in use)";
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> flag;  // --exit-dns: servers, or none for "none"
    bool overrideFirst;
    std::vector<std::string> lines;  // at start, then at the next bring-up's restore
    std::vector<std::string> dns;    // at start (after both steps), then at the next bring-up
  };
  const std::vector<Case> cases = {
      {"servers, override first",
       std::vector<std::string>{"192.0.2.53"},
       true,
       {kept + noExit, kept, kept},
       {"set 192.0.2.53", "set 192.0.2.53"}},
      {"servers, restore first",
       std::vector<std::string>{"192.0.2.53"},
       false,
       {kept + "; OS DNS takes them while the exit node is in use", kept},
       {"set 192.0.2.53", "set 192.0.2.53"}},
      {"no servers, override first",
       std::vector<std::string>{},
       true,
       {proxy + noExit, proxy, proxy},
       {"set 127.0.0.1", "set 127.0.0.1"}},
      // The exit selected before the override took the built-in default;
      // the override moves it to the proxy at once.
      {"no servers, restore first",
       std::vector<std::string>{},
       false,
       {proxy + "; OS DNS takes it while the exit node is in use", proxy},
       {"set 1.1.1.1 8.8.8.8", "set 127.0.0.1", "set 127.0.0.1"}},
      {"none", std::nullopt, true, {off, off, off}, {"restore", "restore"}},
  };
  // A case plays one start and then a second bring-up. The override and the restore run in either
  // order at the start, and the log lines and DNS calls of the whole run are compared at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exitFixture f;
    agentstate::AgentState rec;
    rec.ActiveExitNodeID = "A";
    ASSERT_TRUE(agentstate::Save(f.dir + "/state.json", &rec));
    // As the start-up road applies and persists the flag.
    if (!c.flag) {
      f.a->SetExitDNSDisabled(true);
      // Persisting changes the two exit DNS entries of the existing record, so the exit saved just
      // above survives and can be restored.
      f.a->PersistExitDNSIntent({}, true);
    } else {
      // An empty list stands for a start without the flag: nothing is set on the agent, so the
      // magicdns proxy may fill the list.
      if (!c.flag->empty()) f.a->SetExitDNSServers(*c.flag);
      f.a->PersistExitDNSIntent(*c.flag, false);
    }
    base::LogCapture logs;
    // No exit is active yet, so this chooses the list and logs it without touching the OS DNS; the
    // restore that follows applies it.
    if (c.overrideFirst) f.a->PointExitDNSAtMagicDNS("127.0.0.1");
    f.x.restoreActiveExitFromState();
    ASSERT_EQ(f.x.activeExit(), "A");
    if (!c.overrideFirst) f.a->PointExitDNSAtMagicDNS("127.0.0.1");
    // The next bring-up: the exit is selected again from the state file.
    f.x.locked([](auto& ex, auto&...) { ex.activeExitNodeID.clear(); });
    f.x.restoreActiveExitFromState();
    ASSERT_EQ(f.x.activeExit(), "A");

    std::vector<std::string> lines;
    for (const auto& l : logs.Texts()) {
      // (the lines of the start-up's override and of the restores, not
      // those of each application)
      if (l.find("magicdns proxy") != std::string::npos && !l.starts_with("agent: exit-node DNS: ")) {
        lines.push_back(l);
      }
    }
    EXPECT_EQ(lines, c.lines);
    // When exit DNS is disabled the effective list is empty, so applying it shows up as "restore"
    // instead of "set".
    EXPECT_EQ(f.dnsm->Take(), c.dns);
  }
}

TEST(ExitDNSTest, RefreshTaskReassertsUntilStopped) {
  exitFixture f;
  f.x.locked([](auto& ex, auto& dns, auto&...) {
    dns.dnsRefreshInterval = 30s;
    ex.activeExitNodeID = "A";
  });
  base::LogCapture logs;
  // Sets the servers at once and leaves the refresh task sleeping for its first 30 s.
  f.x.applyExitDNS();
  EXPECT_TRUE(
      logs.Contains("agent: using built-in default 1.1.1.1,8.8.8.8; if this exit egresses in a "
                    "DNS-poisoning region, set --exit-dns to a trusted resolver"));
  // The task has to be asleep on the clock before time moves, and asleep again before the calls
  // are read; otherwise the second "set" might still be on its way.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(30s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.dnsm->Take(), (std::vector<std::string>{"set 1.1.1.1 8.8.8.8", "set 1.1.1.1 8.8.8.8"}));
  // Stopping waits for the task to end, so no refresh can slip in afterwards. The zero sleepers
  // and the quiet 60 s below depend on that.
  f.x.stopAndDrainDNSRefresh();
  EXPECT_EQ(f.clock.Sleepers(), 0u);
  f.clock.Advance(60s);
  EXPECT_TRUE(f.dnsm->Take().empty());

  // An empty list restores and stops the task.
  f.x.locked([](auto&, auto& dns, auto&...) { dns.exitDNSDisabled = true; });
  f.x.applyExitDNS();
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"restore"});
  // The switch was written directly, without marking this start's flag as its source, so the
  // message names the state file.
  EXPECT_TRUE(logs.Contains(
      "agent: exit DNS is disabled (--exit-dns=none of an earlier start, kept in the state file; --exit-dns= clears "
      "it), leaving OS resolver unchanged (queries may leak/black-hole through the exit)"));
}

// Every line about the exit-node DNS list names where the list comes from
// (this start's flag, the state file an earlier flag wrote, the exit's own
// forwarder, the built-in default) and how the operator changes it: after
// a reinstall without --exit-dns the state file's list stays in force and
// must not be called the flag's, and with no list of its own the agent
// uses the exit's forwarder, not the built-in default.
TEST(ExitDNSTest, TheLogNamesWhereTheListComesFrom) {
  const std::string defaults =
      "agent: using built-in default 1.1.1.1,8.8.8.8; if this exit egresses in a DNS-poisoning region, set "
      "--exit-dns to a trusted resolver";
  const std::string noList =
      "no list of its own: the exit node's DNS forwarder while it answers, else the built-in default "
      "1.1.1.1,8.8.8.8 (the OS resolver with LAN access on); --exit-dns=<servers> sets one";
  struct Case {
    std::string name;
    std::function<void(Agent&)> start;  // as the start-up road sets the choice
    bool forwarder;                     // the exit's forwarder answers
    // posture is the exact text of ExitDNSPostureString(); applied is how the last DNS line in the
    // log has to begin once the list has been applied.
    std::string posture, applied;
  };
  const std::vector<Case> cases = {
      {"this start's flag",
       [](Agent& a) {
         a.SetExitDNSServers({"192.0.2.53", "192.0.2.54"});
         a.PersistExitDNSIntent({"192.0.2.53", "192.0.2.54"}, false);
       },
       true, "list: 192.0.2.53,192.0.2.54 (from --exit-dns; --exit-dns= clears it)",
       "agent: exit-node DNS servers [192.0.2.53 192.0.2.54] set (from --exit-dns; --exit-dns= clears it)"},
      {"the state file of an earlier flag",
       [](Agent& a) {
         a.PersistExitDNSIntent({"192.0.2.53"}, false);
         a.RestoreExitDNSIntent();
       },
       true, "list: 192.0.2.53 (from the state file, given by --exit-dns at an earlier start; --exit-dns= clears it)",
       "agent: exit-node DNS servers [192.0.2.53] set (from the state file, given by --exit-dns at an earlier start; "
       "--exit-dns= clears it)"},
      {"no list, the exit's forwarder", [](Agent& a) { a.RestoreExitDNSIntent(); }, true, noList,
       "agent: exit-node DNS: the exit node's DNS forwarder 10.168.0.7 set (no --exit-dns list; "
       "--exit-dns=<servers> takes its place)"},
      {"no list, no forwarder", [](Agent& a) { a.RestoreExitDNSIntent(); }, false, noList, defaults},
      {"cleared by this start's flag",
       [](Agent& a) {
         a.SetExitDNSServers({});
         a.PersistExitDNSIntent({}, false);
       },
       false,
       "no list of its own (--exit-dns= cleared it): the exit node's DNS forwarder while it answers, else the "
       "built-in default 1.1.1.1,8.8.8.8 (the OS resolver with LAN access on); --exit-dns=<servers> sets one",
       defaults},
      {"none, this start's flag",
       [](Agent& a) {
         a.SetExitDNSDisabled(true);
         a.PersistExitDNSIntent({}, true);
       },
       true, "disabled (--exit-dns=none; --exit-dns= clears it)",
       "agent: exit DNS is disabled (--exit-dns=none; --exit-dns= clears it), leaving OS resolver unchanged"},
      {"none, the state file",
       [](Agent& a) {
         a.PersistExitDNSIntent({}, true);
         a.RestoreExitDNSIntent();
       },
       true, "disabled (--exit-dns=none of an earlier start, kept in the state file; --exit-dns= clears it)",
       "agent: exit DNS is disabled (--exit-dns=none of an earlier start, kept in the state file; --exit-dns= "
       "clears it), leaving OS resolver unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exitFixture f;
    // Runs before the exit is written to the file, so the posture is first checked with no exit in
    // use.
    c.start(*f.a);
    EXPECT_EQ(f.a->ExitDNSPostureString(), c.posture);
    // The exit is selected again at the bring-up, from the state file.
    auto loaded = agentstate::Load(f.dir + "/state.json");
    // Some cases persist nothing and so leave no file behind; they continue from an empty record.
    // The others keep the exit DNS entries they saved.
    agentstate::AgentState rec = loaded ? *loaded : agentstate::AgentState{};
    rec.ActiveExitNodeID = "A";
    ASSERT_TRUE(agentstate::Save(f.dir + "/state.json", &rec));
    base::LogCapture logs;
    f.x.restoreActiveExitFromState();
    ASSERT_EQ(f.x.activeExit(), "A");
    // Peer A announces no forwarder, so the one a case calls for is put in place by hand before
    // the list is applied again.
    f.x.locked([&](auto& ex, auto&...) {
      ex.activeExitForwarder = c.forwarder ? "10.168.0.7" : "";
      ex.exitForwarderHealthy = true;
    });
    f.x.applyExitDNS();
    EXPECT_EQ(f.a->ExitDNSPostureString(), c.posture);  // the bring-up's restore keeps the source
    std::vector<std::string> lines;
    for (const auto& l : logs.Texts()) {
      if (l.find("exit-node DNS") != std::string::npos || l.find("exit DNS is") != std::string::npos ||
          l.find("built-in default") != std::string::npos) {
        lines.push_back(l);
      }
    }
    ASSERT_FALSE(lines.empty());
    // The restore may have logged DNS lines of its own, so the last one is taken. It is compared
    // by its beginning, since a line may carry on after the expected part.
    EXPECT_TRUE(lines.back().starts_with(c.applied)) << lines.back();
    f.x.stopExitForwarderProbe();
  }
}

TEST(ExitDNSTest, ProbeCountsWithDwell) {
  exitFixture f;
  std::atomic<bool> answering{true};
  std::atomic<int> probes{0};
  // The probe function is shared by the whole process, so the previous one is kept and put back at
  // the end.
  auto prev = SetExitForwarderProbeFunc([&](const std::string& addr) -> base::Status {
    ++probes;
    // A probe sent to any other address fails, so the recovery below also shows that the right
    // address is asked.
    if (addr != "10.168.0.7") return base::Failf("wrong address {}", addr);
    if (!answering) return base::Failf("read udp: connection refused");
    return base::Ok();
  });
  f.x.locked([](auto& ex, auto&...) {
    ex.activeExitNodeID = "A";
    ex.activeExitForwarder = "10.168.0.7";
    ex.exitForwarderHealthy = true;
    // The dwell of 60 s is six probe intervals, long enough for three good answers to arrive well
    // before it is over.
    ex.exitForwarderProbeInterval = 10s;
    ex.exitForwarderMinDwell = 60s;
  });
  f.x.applyExitDNS();
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"set 10.168.0.7"});
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  auto healthy = [&] { return f.x.read([](auto& ex, auto&...) { return ex.exitForwarderHealthy; }); };
  auto tick = [&](bool ok) {
    // The answer is chosen before the clock moves, because the probe may run as soon as it does.
    answering = ok;
    f.clock.Advance(10s);
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
  };
  tick(false);
  tick(false);
  // One good answer after two failures starts the count over, so the next two failures leave the
  // mark healthy.
  tick(true);
  EXPECT_TRUE(healthy());
  tick(false);
  tick(false);
  // Re-applying for the same address keeps the running probe and its
  // counts: the next failure is the third.
  f.x.applyExitDNS();
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  tick(false);
  EXPECT_FALSE(healthy());
  // Three answers within 60 s of that change wait for the dwell.
  for (int i = 0; i < 5; ++i) tick(true);
  EXPECT_FALSE(healthy());
  tick(true);
  EXPECT_TRUE(healthy());
  // Five ticks before the second apply, one after it and six good ones make 12. A second probe
  // started by that apply would have raised the number.
  EXPECT_EQ(probes, 12);
  // Stopped before the old function is put back and before the locals that the stub captures go
  // out of scope.
  f.x.stopExitForwarderProbe();
  EXPECT_EQ(f.x.read([](auto& ex, auto&...) { return ex.probeForVIP; }), "");
  SetExitForwarderProbeFunc(prev);
}

// ---- upkeep on the fake clock ----

// Waits until the loop took the signal and blocks on the clock again.
void settle(base::FakeClock& clock, const base::Signal& s) {
  // The loop runs in real time on its own thread, so the signal is polled for. Moving the clock
  // before the loop has taken it would shift the start of the delay being measured.
  for (int i = 0; i < 10000 && s.Pending(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(s.Pending());
  ASSERT_TRUE(clock.WaitForSleepers(1));
}

// An active exit A installed through gateway 192.0.2.1, with the loops of
// the test running on a group of their own.
struct upkeepFixture : exitFixture {
  upkeepFixture() {
    EXPECT_TRUE(a->SetExitNode(base::Context::Background(), "A", false).has_value());
    // Drops what the selection itself recorded, so the expectations cover upkeep alone.
    routes->Take();
    dnsm->Take();
    takeEvents(events);
  }
  // Runs before the base destructor, so the loops have ended by the time the agent is dropped.
  ~upkeepFixture() { tasks.Stop(); }
  base::TaskGroup tasks;
};

TEST(ExitUpkeepTest, RoamSignalsDebounceIntoOneReapply) {
  upkeepFixture f;
  f.x.setPeers({exitPeer("A", 1, "10.168.0.7", "198.18.0.9:41641")});
  auto roam = f.x.roamSignal();
  f.tasks.Go([&](const base::Context& c) { f.x.roamLoop(c); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  roam.Notify();
  settle(f.clock, roam);
  f.clock.Advance(2s);
  // The second signal, 2 s after the first, starts the 3 s wait again. The reapply is thus due at
  // 5 s and not at 3 s, and one run serves both signals.
  roam.Notify();
  settle(f.clock, roam);
  f.clock.Advance(3s - 1ms);
  EXPECT_TRUE(f.routes->Take().empty());
  f.clock.Advance(1ms);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"uninstall",
                                                        "install 10.168.0.7  [198.51.100.7 203.0.113.5 "
                                                        "198.18.0.9]"}));
  EXPECT_EQ(f.emitter->Take(),
            std::vector<std::string>{"exit:roam peer=A from=198.18.0.7 to=198.18.0.9 vip=10.168.0.7"});
  EXPECT_EQ(f.x.read([](auto& ex, auto&...) { return ex.activeExitEndpointHost; }), "198.18.0.9");
}

TEST(ExitUpkeepTest, ReapplyRollsBackOrTearsDown) {
  upkeepFixture f;
  // To a relay endpoint: no direct host in the new set.
  f.x.setPeers({exitPeer("A", 1, "10.168.0.7", "derp:AAAA")});
  f.routes->installFails = 1;
  auto st = f.x.reapply();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "reapplyActiveExitBypass: install new set: RTNETLINK answers: Network is unreachable (rolled back to "
            "last-working)");
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"uninstall", "install 10.168.0.7  [198.51.100.7 203.0.113.5]",
                                                        "install 10.168.0.7  [198.51.100.7 203.0.113.5 198.18.0.7]"}));
  // The old host stays on record after a rollback, matching the routes that are in place.
  EXPECT_EQ(f.x.read([](auto& ex, auto&...) { return ex.activeExitEndpointHost; }), "198.18.0.7");

  // Now the rollback fails too. With neither set installed the exit cannot be kept, so it is
  // cleared from memory and from the file, and DNS is restored.
  f.routes->installFails = 2;
  base::LogCapture logs;
  st = f.x.reapply();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "reapplyActiveExitBypass: install (RTNETLINK answers: Network is unreachable) and rollback failed "
            "(RTNETLINK answers: Network is unreachable)");
  EXPECT_TRUE(
      logs.Contains("agent: exit-roam reapply install failed (RTNETLINK answers: Network is unreachable) AND "
                    "rollback failed (RTNETLINK answers: Network is unreachable); tearing down to no-exit"));
  EXPECT_EQ(f.x.activeExit(), "");
  EXPECT_EQ(f.persistedExit(), "");
  EXPECT_EQ(takeEvents(f.events), std::vector<std::string>{"exit_node_cleared reason=reapply_failed"});
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"restore"});

  // Relay to direct succeeds and emits the roam with an empty "from".
  EXPECT_TRUE(f.a->SetExitNode(base::Context::Background(), "A", false).has_value());
  f.x.setPeers({exitPeer("A", 1, "10.168.0.7", "198.18.0.9:41641")});
  f.emitter->Take();
  ASSERT_TRUE(f.x.reapply().has_value());
  EXPECT_EQ(f.emitter->Take(), std::vector<std::string>{"exit:roam peer=A from= to=198.18.0.9 vip=10.168.0.7"});
}

TEST(ExitUpkeepTest, GatewayChecksBackOffThenStop) {
  upkeepFixture f;
  // The wait doubles from 2 s: 2, 4, 8, 16. The fifth would be 32 s and is held at 30 s, as are
  // all later ones checked here.
  EXPECT_EQ(f.x.gwBackoff(1), 2s);
  EXPECT_EQ(f.x.gwBackoff(5), 30s);
  EXPECT_EQ(f.x.gwBackoff(9), 30s);
  auto sig = f.x.gatewaySignal();
  f.tasks.Go([&](const base::Context& c) { f.x.gatewayLoop(c); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  sig.Notify();
  settle(f.clock, sig);
  int checks = 0;
  // The first check comes 1.5 s after the signal, the next five after the backoff steps. Stopping
  // 1 ms short and then adding it pins the moment of each check from both sides.
  for (auto gap : {1500ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms}) {
    f.clock.Advance(gap - 1ms);
    EXPECT_EQ(f.routes->gwChecks, checks) << gap.count();
    f.clock.Advance(1ms);
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    EXPECT_EQ(f.routes->gwChecks, ++checks) << gap.count();
  }
  // Six checks that found the gateway unchanged end the round; ten more minutes bring no further
  // check until another signal comes.
  f.clock.Advance(10min);
  EXPECT_EQ(f.routes->gwChecks, checks);
  EXPECT_TRUE(f.routes->Take().empty());

  // A new gateway: one reinstall through it and the refresh event.
  f.routes->SetGateway("192.0.2.254");
  sig.Notify();
  settle(f.clock, sig);
  f.clock.Advance(1500ms);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.routes->Take(),
            (std::vector<std::string>{"uninstall", "install 10.168.0.7  [198.51.100.7 203.0.113.5 198.18.0.7]"}));
  EXPECT_EQ(f.emitter->Take(), std::vector<std::string>{"exit:gateway-refresh peer=A from=192.0.2.1 to=192.0.2.254"});
  // Moving the routes to another gateway does not change the DNS list, so it is not applied again.
  EXPECT_TRUE(f.dnsm->Take().empty());
}

TEST(ExitUpkeepTest, NoGatewayRetriesEvery30sAndDropsTheDNSOverrideOnce) {
  upkeepFixture f;
  // From here the gateway lookup returns an error, as on a host that has lost its default route.
  f.routes->SetGateway("", true);
  auto sig = f.x.gatewaySignal();
  f.tasks.Go([&](const base::Context& c) { f.x.gatewayLoop(c); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  sig.Notify();
  settle(f.clock, sig);
  f.clock.Advance(1500ms);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // Without a gateway the gap stays at 30 s. With the first check at 1.5 s this makes four checks,
  // and one retry event for each.
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(30s);
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
  }
  EXPECT_EQ(f.routes->gwChecks, 4);
  EXPECT_EQ(f.emitter->Take(), std::vector<std::string>(4, "exit:gateway-refresh-retry peer=A reason=no_gateway"));
  // The first failure withdraws the DNS override and the later ones find it already withdrawn.
  // Left in place, it would point the host at servers it cannot reach through the exit.
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"restore"});
  EXPECT_TRUE(f.x.read([](auto& ex, auto&...) { return ex.exitReinstallFailing; }));

  // The gateway back (unchanged): the mark clears and DNS is set again.
  f.routes->SetGateway("192.0.2.1");
  f.clock.Advance(30s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.dnsm->Take(), std::vector<std::string>{"set 1.1.1.1 8.8.8.8"});
  EXPECT_FALSE(f.x.read([](auto& ex, auto&...) { return ex.exitReinstallFailing; }));
}

TEST(ExitUpkeepTest, WatchdogTearsDownAfterMoreThan90s) {
  upkeepFixture f;
  // Marked unhealthy by hand with no probe running, so nothing can turn the mark back during the
  // test.
  f.x.locked([](auto& ex, auto&...) {
    ex.activeExitForwarder = "10.168.0.7";
    ex.exitForwarderHealthy = false;
  });
  f.tasks.Go([&](const base::Context& c) { f.x.watchdogLoop(c); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  base::LogCapture logs;
  // The first tick, at 15 s, starts the unhealthy stretch. At 105 s it has lasted exactly 90 s,
  // which is not yet more than the limit.
  for (int tick = 1; tick <= 7; ++tick) {  // 15 s .. 105 s
    f.clock.Advance(15s);
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
  }
  EXPECT_EQ(f.x.activeExit(), "A");
  // The tick at 120 s measures 105 s, the first value above 90, and that is the number in the
  // event.
  f.clock.Advance(15s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.x.activeExit(), "");
  EXPECT_EQ(f.emitter->Take(), std::vector<std::string>{"exit:watchdog-teardown peer=A unhealthy_secs=105"});
  EXPECT_EQ(takeEvents(f.events), std::vector<std::string>{"exit_node_cleared reason=watchdog-exit-datapath-dead"});
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{"uninstall"});
  // The watchdog clears the persisted choice as well, so the dead exit is not selected again at
  // the next bring-up.
  EXPECT_EQ(f.persistedExit(), "");
}

TEST(ExitUpkeepTest, WatchdogForgivesARecoveryAndIgnoresAnExitWithoutForwarder) {
  upkeepFixture f;
  exitTestAccess::watchdogState st;
  auto t0 = f.clock.Now();
  // No forwarder and no failing reinstall: never unhealthy.
  for (int i = 0; i < 10; ++i) f.x.watchdogTick(st, t0 + i * 15s);
  EXPECT_EQ(f.x.activeExit(), "A");
  // Unhealthy for 100 s, then healthy: the stretch restarts.
  f.x.locked([](auto& ex, auto&...) {
    ex.activeExitForwarder = "10.168.0.7";
    ex.exitForwarderHealthy = false;
  });
  f.x.watchdogTick(st, t0);
  // 90 s on the dot is still within the limit; the healthy tick at 100 s then wipes the stretch.
  f.x.watchdogTick(st, t0 + 90s);
  f.x.locked([](auto& ex, auto&...) { ex.exitForwarderHealthy = true; });
  f.x.watchdogTick(st, t0 + 100s);
  f.x.locked([](auto& ex, auto&...) { ex.exitForwarderHealthy = false; });
  // The new stretch begins at 105 s, so 195 s makes 90 s and is tolerated, while 196 s makes 91 s
  // and tears the exit down.
  f.x.watchdogTick(st, t0 + 105s);
  f.x.watchdogTick(st, t0 + 195s);
  EXPECT_EQ(f.x.activeExit(), "A");
  f.x.watchdogTick(st, t0 + 196s);
  EXPECT_EQ(f.x.activeExit(), "");
  EXPECT_EQ(f.emitter->Take(), std::vector<std::string>{"exit:watchdog-teardown peer=A unhealthy_secs=91"});
}

// ---- the data-path tear-down ----

class journalNAT final : public forward::Manager {
 public:
  explicit journalNAT(std::function<void(const std::string&)> tap) : tap(std::move(tap)) {}
  base::Result<forward::Result> Enable(const forward::Spec&) override { return forward::Result{}; }
  base::Status Disable() override {
    tap("forward disable");
    // Fails after having recorded the call, to show that the tear-down logs the error and carries
    // on with the later steps.
    return base::Failf("iptables: Resource temporarily unavailable");
  }
  std::function<void(const std::string&)> tap;
};
class journalSplit final : public splitdns::Manager {
 public:
  explicit journalSplit(std::function<void(const std::string&)> tap) : tap(std::move(tap)) {}
  base::Result<splitdns::Result> Enable(const splitdns::Spec&) override { return splitdns::Result{}; }
  base::Status Disable() override {
    tap("split disable");
    return base::Ok();
  }
  std::function<void(const std::string&)> tap;
};
class journalExitNAT final : public forward::ExitManager {
 public:
  explicit journalExitNAT(std::function<void(const std::string&)> tap) : tap(std::move(tap)) {}
  base::Result<forward::ExitResult> Enable(const forward::ExitSpec&) override { return forward::ExitResult{}; }
  base::Status Disable() override {
    tap("exit-nat disable");
    return base::Ok();
  }
  Forwarding ForwardingEnabled() override { return {}; }
  std::function<void(const std::string&)> tap;
};

TEST(ExitTeardownTest, FiveStepsInOrderWithinTheSubnetBudget) {
  upkeepFixture f;
  // One journal is shared by the routes, the DNS manager and the three managers below, because the
  // order across them is what matters here.
  std::mutex mu;
  std::vector<std::string> journal;
  auto tap = [&](const std::string& s) {
    std::lock_guard lk(mu);
    journal.push_back(s);
  };
  f.routes->tap = tap;
  f.dnsm->tap = tap;
  // A removal costs 1.5 s of a 2 s budget. After the first, 1.5 s have gone and another may start;
  // after the second it is 3 s, so the remaining three are left.
  f.routes->clock = &f.clock;
  f.routes->removeCost = 1500ms;
  f.a->SetForwardManager(std::make_shared<journalNAT>(tap));
  f.a->SetSplitManager(std::make_shared<journalSplit>(tap));
  f.a->SetExitNATManager(std::make_shared<journalExitNAT>(tap));
  f.x.locked([](auto& ex, auto& dns, auto&, auto& dp, auto&...) {
    dp.clearSubnetDeadline = 2s;
    for (auto c : {"192.168.1.0/24", "192.168.2.0/24", "192.168.3.0/24", "192.168.4.0/24", "192.168.5.0/24"}) {
      dp.installedSubnetRoutes[c] = "utun";
    }
    dp.acceptedSubnetRoutes = {"192.168.1.0/24"};
    // Left over from an earlier run. It is not removed here but has to stay on the list of routes
    // still to be flushed.
    dp.pendingFlushSubnetCidrs = {"10.9.0.0/16"};
    // Given content so that the checks at the end can see the three results being emptied.
    dp.forwardNATResult.Active = {"x"};
    dns.splitDNSResult.Active = {"corp"};
    ex.exitNATResult.Egress = "eth0";
  });
  // The gauge belongs to the whole process, so it gets a known value that differs from the
  // expected 0.
  agentMetrics().subnetRoutesInstalled.Set(5);
  base::LogCapture logs;
  f.x.teardownDatapath();

  // DNS goes back before the exit routes are taken out, so the host is not left asking servers
  // that were meant to be reached through the exit. The failing forward step does not keep the two
  // after it from running.
  EXPECT_EQ(journal, (std::vector<std::string>{"dns restore", "uninstall", "del 192.168.1.0/24", "del 192.168.2.0/24",
                                               "forward disable", "split disable", "exit-nat disable"}));
  EXPECT_TRUE(logs.Contains(
      "agent: ★ clearSubnetRoutes 超出整体预算(2s):已清 2 条,【还剩 3 条没清】—— "
      "放弃剩余并返回(绝不持着数据面锁继续磨:并发的 Down / re-exec gracefulDown 还等着它,拖过 Gate1 会让回滚 "
      "O_TRUNC 撞上 execve ⇒ AMFI SIGKILL);没清完的持久化下来,下次启动的 FlushSubnetRoutesOnStart 接着清。"));
  EXPECT_TRUE(logs.Contains("agent: forward-NAT teardown: iptables: Resource temporarily unavailable"));
  auto rec = agentstate::Load(f.dir + "/state.json");
  ASSERT_TRUE(rec.has_value());
  // The older pending range and the three routes that were not reached are saved together, so a
  // later start can remove them.
  EXPECT_EQ(rec->InstalledSubnetCidrs,
            (std::vector<std::string>{"10.9.0.0/16", "192.168.3.0/24", "192.168.4.0/24", "192.168.5.0/24"}));
  // The persisted exit stays for the next bring-up's restore.
  EXPECT_EQ(rec->ActiveExitNodeID, "A");
  // The exit is gone from memory although the file still names it; this is how a tear-down differs
  // from clearing the exit.
  EXPECT_EQ(f.x.activeExit(), "");
  EXPECT_EQ(agentMetrics().subnetRoutesInstalled.Value(), 0);
  f.x.read([](auto& ex, auto& dns, auto&, auto& dp, auto&...) {
    // The installed map is emptied even though three routes remain; from now on they are tracked
    // in the pending list, whose four entries match the saved ones.
    EXPECT_TRUE(dp.installedSubnetRoutes.empty());
    EXPECT_TRUE(dp.acceptedSubnetRoutes.empty());
    EXPECT_EQ(dp.pendingFlushSubnetCidrs.size(), 4u);
    EXPECT_TRUE(dp.forwardNATResult.Active.empty());
    EXPECT_TRUE(dns.splitDNSResult.Active.empty());
    EXPECT_EQ(ex.exitNATResult.Egress, "");
    return 0;
  });
}

TEST(ExitTeardownTest, AFailedRemovalStaysPendingAndNoExitRunsNoExitCommand) {
  // The plain fixture has no exit in use, so the tear-down has no DNS to restore and no exit
  // routes to uninstall.
  exitFixture f;
  f.routes->failPrefix = "192.168.2.0/24";
  f.x.locked([](auto&, auto&, auto&, auto& dp, auto&...) {
    for (auto c : {"192.168.1.0/24", "192.168.2.0/24", "192.168.3.0/24"}) dp.installedSubnetRoutes[c] = "utun";
  });
  base::LogCapture logs;
  f.x.teardownDatapath();
  // The second removal fails and the third is still tried: one bad route does not hold up the
  // rest.
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"del 192.168.1.0/24 dev utun", "del 192.168.2.0/24 dev utun",
                                                        "del 192.168.3.0/24 dev utun"}));
  EXPECT_TRUE(f.dnsm->Take().empty());
  EXPECT_TRUE(logs.Contains(
      "agent: subnet route remove on teardown: 192.168.2.0/24: RTNETLINK answers: Operation not permitted"));
  auto rec = agentstate::Load(f.dir + "/state.json");
  ASSERT_TRUE(rec.has_value());
  // Just the failed route is saved for a later attempt; the two that were removed are not.
  EXPECT_EQ(rec->InstalledSubnetCidrs, std::vector<std::string>{"192.168.2.0/24"});

  // Nothing installed: nothing persisted, the gauge still 0.
  agentMetrics().subnetRoutesInstalled.Set(3);
  // An unchanged modification time shows that the second tear-down did not write the file at all,
  // not even with equal content.
  auto before = std::filesystem::last_write_time(f.dir + "/state.json");
  f.x.teardownDatapath();
  EXPECT_EQ(std::filesystem::last_write_time(f.dir + "/state.json"), before);
  // The gauge is reset on this path too, so a stale 3 does not outlive a tear-down that found
  // nothing to remove.
  EXPECT_EQ(agentMetrics().subnetRoutesInstalled.Value(), 0);
}

}  // namespace
}  // namespace kavri::agent
