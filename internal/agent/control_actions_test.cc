// Control actions and the control state report: the parsers and their
// errors, the report's keys, order and omission rules, the dispatch, and
// the whole road from a request queued at the local dev server to the
// result it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {

// Opens the agent's inner state and its two control calls to the tests. The accessors take no lock
// themselves, so writes go through locked(). It holds a plain reference, so the agent must outlive
// it.
struct controlTestAccess {
  Agent& a;
  // Runs f(*this) with mu held.
  template <typename F>
  void locked(F f) {
    // The callback should only touch fields. state() and run() lead to controlStateJSON, which
    // takes mu itself, so the tests call them after locked() has returned.
    std::lock_guard lk(a.mu);
    f(*this);
  }
  auto& relay() { return a.relay; }
  auto& lifecycle() { return a.lifecycle; }
  auto& exitNode() { return a.exitNode; }
  auto& datapath() { return a.datapath; }
  auto& endpoints() { return a.endpoints; }
  auto& session() { return a.session; }
  // Uses a context without a deadline and enters behind the diagnostic layer, so unknown names
  // reach the dispatch's own error.
  base::Result<std::string> run(const std::string& action, const std::string& params) {
    return a.runControlAction(base::Context::Background(), action, params);
  }
  base::Result<std::string> state() { return a.controlStateJSON(); }
};

namespace {

using namespace std::chrono_literals;
using keystore::testutil::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps only the context of the returned pair, so here the timeout is what bounds a call.
base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// The start of a report with all its first toggles at their defaults. It stops just before
// "version", whose value depends on the build.
constexpr std::string_view kReportHead =
    R"({"multiRelay":false,"relayOnly":false,"longlived":false,"qualityReroute":"off","exitNode":"",)";

// ---- parsers ----

TEST(ControlActionsTest, Parsers) {
  // The same parser message is expected for empty input and for a lone "{".
  const std::string eof = "unexpected end of JSON input";
  // The prefixes are spelled out again because the constants in control_actions.cc sit in an
  // unnamed namespace, out of reach from here. This also pins their wording.
  const std::string wantBool = R"(control action: bad params (want {"on":bool}): )";
  const std::string wantMode = R"(control action: bad params (want {"mode":string}): )";
  const std::string wantIPs = R"(control action: bad params (want {"ips":[...]}): )";
  const std::string wantExit = R"(control action: bad params (want {"exitNode":string,...}): )";

  struct BoolCase {
    std::string raw;
    // {} is expected to give false, not an error, and "On" is accepted for "on".
    std::optional<bool> on;  // none: an error with the prefix
    // Left empty for {"on":"yes"}: there only the prefix is checked, since the rest is the JSON
    // parser's wording.
    std::string err;         // the whole error text, when pinned
  } bools[] = {
      {"", {}, wantBool + eof},     {"{}", false, ""},           {R"({"on":true,"other":1})", true, ""},
      {R"({"On":true})", true, ""}, {R"({"on":"yes"})", {}, ""}, {"{", {}, wantBool + eof},
  };
  for (const auto& c : bools) {
    auto r = boolParam(c.raw);
    // Rows with a value must parse and are done here; the rest of the loop handles failures only.
    if (c.on) {
      ASSERT_TRUE(r) << c.raw << ": " << r.error().text();
      EXPECT_EQ(*r, *c.on) << c.raw;
      continue;
    }
    ASSERT_FALSE(r) << c.raw;
    EXPECT_THAT(r.error().text(), StartsWith(wantBool)) << c.raw;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().text(), c.err) << c.raw;
    }
  }

  // The parser takes any string and even a missing one, so {} gives an empty mode. Refusing it is
  // left to the setter.
  EXPECT_EQ(modeParam(R"({"mode":"enforce"})").value(), "enforce");
  EXPECT_EQ(modeParam("{}").value(), "");
  EXPECT_EQ(modeParam("").error().text(), wantMode + eof);

  // Addresses and prefixes pass; anything else is refused by name.
  EXPECT_EQ(ipsParam(R"({"ips":["192.0.2.7","2001:db8::1","198.51.100.0/24"]})").value(),
            (std::vector<std::string>{"192.0.2.7", "2001:db8::1", "198.51.100.0/24"}));
  // {} is a valid request for an empty list, unlike the empty text further down.
  EXPECT_TRUE(ipsParam("{}").value().empty());
  // The first address is fine, yet the call fails and quotes the second: one bad entry refuses the
  // list.
  EXPECT_EQ(ipsParam(R"({"ips":["192.0.2.7","-j ACCEPT"]})").error().text(), wantIPs + "invalid address \"-j ACCEPT\"");
  EXPECT_EQ(ipsParam(R"({"ips":[""]})").error().text(), wantIPs + "invalid address \"\"");
  EXPECT_EQ(ipsParam("").error().text(), wantIPs + eof);

  // seedExempt: absent and null are not given, [] is given; lanAccess the
  // same without the list.
  struct ExitCase {
    std::string raw;
    // std::nullopt and an empty vector compare as different, so the third row fails if [] is ever
    // treated as not given.
    std::optional<std::vector<std::string>> seed;
    std::optional<bool> lan;
  } exits[] = {
      {R"({"exitNode":"d1"})", std::nullopt, std::nullopt},
      {R"({"exitNode":"d1","seedExempt":null,"lanAccess":null})", std::nullopt, std::nullopt},
      {R"({"exitNode":"d1","seedExempt":[],"lanAccess":false})", std::vector<std::string>{}, false},
      {R"({"exitNode":"d1","seedExempt":["192.0.2.1"],"lanAccess":true})", std::vector<std::string>{"192.0.2.1"}, true},
  };
  for (const auto& c : exits) {
    auto r = exitNodeParamsExt(c.raw);
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->exitNode, "d1");
    EXPECT_EQ(r->seedExempt, c.seed) << c.raw;
    EXPECT_EQ(r->lanAccess, c.lan) << c.raw;
  }
  // A bad seed address is refused with the exit-node prefix, not with the one for "ips".
  EXPECT_EQ(exitNodeParamsExt(R"({"exitNode":"d1","seedExempt":["x;y"]})").error().text(),
            wantExit + "invalid address \"x;y\"");
  EXPECT_EQ(exitNodeParamsExt("").error().text(), wantExit + eof);
}

TEST(ControlActionsTest, DerivedFields) {
  // Inserted as b, then a, on purpose: the map sorts its keys, so "dial_failed:a" is expected
  // whatever the insertion order.
  const std::map<std::string, std::string> failed{{"b", "refused"}, {"a", "timeout"}};
  // The rows walk down the order of the checks. The first three keep the same failed dials and
  // region count, which shows that the earlier conditions win; the fourth has one region and still
  // reports no dial failure.
  struct Case {
    bool multi, up, capable;
    size_t eager;
    std::map<std::string, std::string> failed;
    std::string want;
  } cases[] = {
      {false, true, true, 3, failed, "off"},
      {true, false, true, 3, failed, "tunnel_down"},
      {true, true, true, 3, failed, ""},
      {true, true, false, 1, failed, "single_region"},
      {true, true, false, 2, failed, "dial_failed:a"},
      {true, true, false, 2, {}, "activating"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failoverReason(c.multi, c.up, c.capable, c.eager, c.failed), c.want) << c.want;
  }

  using P = std::pair<std::string, std::string>;
  // flag is a copy of stun with an endpoint added, so in the first check all three sources are
  // present and the flag must win. Each later check takes one source away.
  EndpointReporterSpec stun, flag, none;
  stun.STUNTargets = {"s:3478"};
  flag = stun;
  flag.FlagEndpoint = "203.0.113.1:41641";
  EXPECT_EQ(endpointSource(flag, "198.51.100.1:1"), (P{"static-flag", "203.0.113.1:41641"}));
  EXPECT_EQ(endpointSource(stun, "198.51.100.1:1"), (P{"static-coord", "198.51.100.1:1"}));
  EXPECT_EQ(endpointSource(stun, ""), (P{"stun", ""}));
  EXPECT_EQ(endpointSource(none, ""), (P{"none", ""}));

  // A default-constructed time is the zero time and gives an empty string.
  EXPECT_EQ(rfc3339OrEmpty(base::Time()), "");
  // 07:08:09.5 at one hour east of UTC: the hour goes back to 06 and the half second is dropped.
  EXPECT_EQ(rfc3339OrEmpty(base::Time::Date(2026, 3, 4, 7, 8, 9, 500000000, 3600)), "2026-03-04T06:08:09Z");
}

// ---- the report ----

// Forwarding as the exit-NAT manager reads it.
class forwardingExitNAT final : public forward::ExitManager {
 public:
  // Answers ForwardingEnabled with the fixed value given here. The other two overrides do nothing
  // and succeed.
  explicit forwardingExitNAT(Forwarding f) : f_(f) {}
  base::Result<forward::ExitResult> Enable(const forward::ExitSpec&) override { return forward::ExitResult{}; }
  base::Status Disable() override { return base::Ok(); }
  Forwarding ForwardingEnabled() override { return f_; }

 private:
  Forwarding f_;
};

// The agent gets no API client, which exercises the report's path without one. The order of
// members matters: t binds to *a, so a has to be initialized first.
struct ControlFixture {
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
  controlTestAccess t{*a};
};

// Shows which keys a fresh agent leaves out and that the empty exempt list is written as null.
TEST(ControlActionsTest, ReportOfAFreshAgent) {
  ControlFixture f;
  auto text = f.t.state();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_THAT(*text, StartsWith(kReportHead));
  EXPECT_THAT(*text, HasSubstr(R"("exemptIPs":null)"));
  // failoverReason itself is present here, with the value "off", because multi-relay is disabled.
  // Only its empty form must not appear. "tunnelWedged" covers tunnelWedgedOp as well, since the
  // check looks for a substring.
  for (const char* absent : {"exitLanAccess", "failoverReason\":\"\"", "overlayRouteOK", "lastRepairAt",
                             "exitNATForwarding", "trustAnchors", "tunnelWedged", "coordServers"}) {
    EXPECT_THAT(*text, Not(HasSubstr(absent))) << absent;
  }
  // get_state answers the same report.
  EXPECT_EQ(f.t.run("get_state", "").value(), *text);
}

// Fills at least one field of each group and then checks both the full list of keys and the
// derived values.
TEST(ControlActionsTest, ReportCarriesEveryFamily) {
  ControlFixture f;
  auto routes = std::make_shared<recordingRoutes>();
  // The first list is IPv4 and the second IPv6, as the report's two bypass keys expect them.
  routes->bypass = {{"192.0.2.9"}, {"2001:db8::9"}};
  f.a->SetRouteManager(routes);
  // The first value is the forwarding state and the second says whether it is known; with both
  // true the report shows true.
  f.a->SetExitNATManager(std::make_shared<forwardingExitNAT>(forward::ExitManager::Forwarding{true, true}));
  TempDir dir;
  f.t.locked([&](controlTestAccess& a) {
    a.relay().multiRelay = true;
    // Two regions are needed: with one, the reason would be "single_region" and the failed dials
    // below would never show.
    a.relay().derpEagerRegions = {protocol::DerpRegion{}, protocol::DerpRegion{}};
    a.relay().eagerFailedRegions = {{"b", "x"}, {"a", "y"}};
    // The keys are strings, so "10" is expected before "9" in the report.
    a.relay().regionMismatch = {{"9", "answered as 3"}, {"10", "answered as 4"}};
    a.relay().relayWedged = 2;
    a.relay().qualityRerouteMode = "measure";
    // Only the state field is set and no tunnel is started. That is enough for the report, which
    // reads "up" from it, and it keeps the failover reason from being "tunnel_down".
    a.lifecycle().state = State::kUp;
    a.exitNode().activeExitNodeID = "dev-exit";
    a.exitNode().exemptIPs = {"192.0.2.1"};
    // False on purpose: together with the flag on the next line it has to appear as false and not
    // be left out.
    a.exitNode().exitLanAccess = false;
    a.exitNode().exitLanAccessSet = true;
    // The egress name alone turns exitNAT to true, and that in turn makes the report ask the
    // manager for the forwarding state.
    a.exitNode().exitNATResult = {"eth0", true};
    // Listed with 10.9 first, while the report is expected to sort 10.1 ahead of it.
    a.datapath().installedSubnetRoutes = {{"10.9.0.0/16", "100.64.0.2"}, {"10.1.0.0/16", "100.64.0.3"}};
    a.datapath().overlayRouteOK = false;
    a.datapath().datapathRepairs = 3;
    // 03:04:05 at two hours west of UTC, so the report has to say 05:04:05Z.
    a.datapath().lastRepairAt = base::Time::Date(2026, 1, 2, 3, 4, 5, 0, -7200);
    a.endpoints().coordStaticEndpoint = "198.51.100.4:41641";
    // The directory is empty, which gives the certDirCAStatus of "missing" checked below.
    a.session().certDir = dir.path();
    a.lifecycle().selfcheck = {"degraded", "unit: drifted"};
  });
  f.t.locked([](controlTestAccess& a) { a.datapath().tunPoisoned = true; });
  agentTestAccess(*f.a).tunPoisonedOp().store(std::make_shared<const std::string>("SetPeers"));

  auto text = f.t.state();
  ASSERT_TRUE(text) << text.error().text();
  auto v = base::json::Parse(*text).value();
  // Keys in the report's order.
  std::vector<std::string> keys;
  // Collected from the parsed document in the order they stand in the text, so the comparison
  // covers order as well as presence.
  for (const auto& m : v.members()) keys.push_back(m.key);
  // Besides the values set above, this holds the keys that are written even at their defaults,
  // such as relayOnly and splitDNS. A new key without an omission mark has to be added here at its
  // place.
  const std::vector<std::string> want = {"multiRelay",
                                         "relayOnly",
                                         "longlived",
                                         "qualityReroute",
                                         "exitNode",
                                         "version",
                                         "up",
                                         "failoverReason",
                                         "relayRegionMismatch",
                                         "relayHealthy",
                                         "relayWedged",
                                         "relaySelfHeal",
                                         "linkStability",
                                         "endpointSource",
                                         "endpointStatic",
                                         "exemptIPs",
                                         "installedBypassV4",
                                         "installedBypassV6",
                                         "exitLanAccess",
                                         "acceptRoutes",
                                         "installedSubnetRoutes",
                                         "forwardNAT",
                                         "splitDNS",
                                         "exitNAT",
                                         "exitNATEgress",
                                         "exitNATIPv6",
                                         "tunnelWedged",
                                         "tunnelWedgedOp",
                                         "overlayRouteOK",
                                         "datapathRepairs",
                                         "lastRepairAt",
                                         "exitNATForwarding",
                                         "certDirCAStatus",
                                         "upgradeConformance",
                                         "upgradeConformanceDetail"};
  // Comparing whole lists catches a missing, an extra and a moved key alike.
  EXPECT_EQ(keys, want) << *text;
  EXPECT_THAT(*text, HasSubstr(R"("qualityReroute":"measure","exitNode":"dev-exit")"));
  EXPECT_THAT(*text, HasSubstr(R"("failoverReason":"dial_failed:a")"));
  EXPECT_THAT(*text, HasSubstr(R"("relayRegionMismatch":{"10":"answered as 4","9":"answered as 3"})"));
  EXPECT_THAT(*text, HasSubstr(R"("endpointSource":"static-coord","endpointStatic":"198.51.100.4:41641")"));
  EXPECT_THAT(*text, HasSubstr(R"("exemptIPs":["192.0.2.1"],"installedBypassV4":["192.0.2.9"])"));
  EXPECT_THAT(*text, HasSubstr(R"("exitLanAccess":false)"));
  EXPECT_THAT(*text,
              HasSubstr(R"("installedSubnetRoutes":["10.1.0.0/16 via 100.64.0.3","10.9.0.0/16 via 100.64.0.2"])"));
  EXPECT_THAT(*text, HasSubstr(R"("exitNAT":true,"exitNATEgress":"eth0","exitNATIPv6":true)"));
  EXPECT_THAT(*text, HasSubstr(R"("tunnelWedged":true,"tunnelWedgedOp":"SetPeers")"));
  EXPECT_THAT(*text, HasSubstr(R"("overlayRouteOK":false,"datapathRepairs":3,"lastRepairAt":"2026-01-02T05:04:05Z")"));
  EXPECT_THAT(*text, HasSubstr(R"("exitNATForwarding":true,"certDirCAStatus":"missing")"));

  // The forwarding state unknown: the key is left out.
  f.a->SetExitNATManager(std::make_shared<forwardingExitNAT>(forward::ExitManager::Forwarding{true, false}));
  EXPECT_THAT(f.t.state().value(), Not(HasSubstr("exitNATForwarding")));
}

// ---- dispatch ----

TEST(ControlActionsTest, DispatchErrorsChangeNothing) {
  ControlFixture f;
  // A known starting list, so that a refused set_exempt_ips which had taken its good address would
  // be noticed.
  ASSERT_TRUE(f.a->SetExemptIPs(base::Context(), {"192.0.2.1"}));
  struct Case {
    std::string action;
    std::string params;
    std::string err;
  } cases[] = {
      {"set_relay_only", "", R"(control action: bad params (want {"on":bool}): unexpected end of JSON input)"},
      {"reapply_exit_node", "", "reapply_exit_node: no active exit to reapply"},
      {"set_quality_reroute", "{}", "invalid quality-reroute mode \"\": want off|measure|enforce"},
      {"set_exempt_ips", R"j({"ips":["192.0.2.2","$(reboot)"]})j",
       R"j(control action: bad params (want {"ips":[...]}): invalid address "$(reboot)")j"},
      {"set_exit_node", R"({"exitNode":"d1","seedExempt":["192.0.2.3","a b"],"lanAccess":true})",
       R"(control action: bad params (want {"exitNode":string,...}): invalid address "a b")"},
      {"get_status", "", "unknown control action \"get_status\""},
  };
  // All rows run on the same agent, so the checks after the loop cover the sum of their effects.
  for (const auto& c : cases) {
    auto r = f.t.run(c.action, c.params);
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().text(), c.err) << c.action;
  }
  EXPECT_FALSE(f.a->ForceRelay());
  EXPECT_EQ(f.a->ExemptIPs(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(f.a->QualityRerouteMode(), "off");
  // The refused set_exit_node also carried lanAccess. It is absent because the addresses are
  // checked before the first setter runs.
  EXPECT_THAT(f.t.state().value(), Not(HasSubstr("exitLanAccess")));
  // An empty exit node clears (lanAccess ignored), which needs the tunnel up.
  auto clear = f.t.run("set_exit_node", R"({"exitNode":"","lanAccess":true})");
  // The failure has to come from clearing, not from parsing, and the next check tells the two
  // apart.
  ASSERT_FALSE(clear);
  EXPECT_THAT(clear.error().text(), Not(HasSubstr("bad params")));
  // lanAccess was true in the request, but the branch for an empty exit node never reads it.
  EXPECT_THAT(f.t.state().value(), Not(HasSubstr("exitLanAccess")));
}

// Each successful setter has to return a report that already shows its new value, and the settings
// have to reach the state file.
TEST(ControlActionsTest, SettersAnswerTheNewState) {
  ControlFixture f;
  TempDir dir;
  const std::string path = dir / "state.json";
  // Installed before the first action, so that the setters have a file to write to.
  f.a->SetStatePersister(NewFilePersister(path));
  // The rows share one agent and run in order. The last one depends on the row before it: {}
  // empties the list just set, and the report goes back to null.
  struct Case {
    std::string action;
    std::string params;
    std::string shows;
  } cases[] = {
      {"set_multi_relay", R"({"on":true})", R"("multiRelay":true)"},
      {"set_relay_only", R"({"on":true})", R"("relayOnly":true)"},
      {"set_quality_reroute", R"({"mode":"enforce"})", R"("qualityReroute":"enforce")"},
      {"set_relay_self_heal", R"({"on":true})", R"("relaySelfHeal":true)"},
      {"set_link_stability", R"({"on":true})", R"("linkStability":true)"},
      {"set_exempt_ips", R"({"ips":["192.0.2.5","198.51.100.0/24"]})",
       R"("exemptIPs":["192.0.2.5","198.51.100.0/24"])"},
      {"set_exempt_ips", "{}", R"("exemptIPs":null)"},
  };
  for (const auto& c : cases) {
    auto r = f.t.run(c.action, c.params);
    ASSERT_TRUE(r) << c.action << ": " << r.error().text();
    EXPECT_THAT(*r, HasSubstr(c.shows)) << c.action;
  }
  // Read once at the end, so the early relay settings must also have survived the later writes.
  // relayOnly is stored under the name forceRelay.
  auto saved = base::ReadFile(path).value();
  EXPECT_THAT(saved, HasSubstr("\"forceRelay\": true"));
  EXPECT_THAT(saved, HasSubstr("\"multiRelay\": true"));
}

// ---- the road through the dev server ----

// Only a guard against a hang: the waits below end on the event they wait
// for, however loaded the machine.
constexpr auto kHangGuard = 120s;

// A dev server, an agent logged in to it and helpers that count and collect results. The test
// itself sets diagPath once it knows the device id; until then the counters match no report.
struct DevserverFixture {
  DevserverFixture() {
    devserver::Options opts;
    // A list of pending requests that comes while the worker still has the
    // last one waiting is dropped, and the next list brings them again. A
    // loaded machine can leave the worker unscheduled for a while, so later
    // lists must come soon even when nothing changes.
    opts.longPoll = 1s;
    // Has to run before the client is made, because the client needs the server's URL.
    server = devserver::Server::Start(store, opts).value();
    a = Agent::New(apiclient::Client::New(server->URL()).value(), tun, std::make_shared<agent::Broker>());
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
    // The account has to exist before the login below.
    store->Register("c@example.com", "pw").value();
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which googletest does
    // not allow in a constructor.
    EXPECT_TRUE(a->Login(Ctx(), "c@example.com", "pw").has_value());
  }
  // Results in the diagnostic reports the server accepted.
  size_t acceptedIn(const devserver::Observed& o) const {
    // Counts results, not requests: one report can carry several, so each "requestId" in its body
    // adds one.
    size_t n = 0;
    for (const auto& r : o.log) {
      // Only reports answered 204 count, so one answered 500 adds nothing until it has been sent
      // again.
      if (r.method != "POST" || r.path != diagPath || r.status != 204) continue;
      for (size_t at = r.body.find("\"requestId\""); at != std::string::npos;
           at = r.body.find("\"requestId\"", at + 1)) {
        ++n;
      }
    }
    return n;
  }
  // Takes the current count without waiting for anything: the predicate stores n and is true at
  // once. WaitUntil serves only as the way to the server's log.
  size_t accepted() {
    size_t n = 0;
    server->WaitUntil([&](const devserver::Observed& o) { return (n = acceptedIn(o)), true; }, 1s);
    return n;
  }
  bool waitAccepted(size_t n) {
    // Accepts more than n, so it cannot show that nothing came twice. The exact check with
    // accepted() does that.
    return server->WaitUntil([&](const devserver::Observed& o) { return acceptedIn(o) >= n; }, kHangGuard);
  }
  std::map<std::string, protocol::DiagResult> results() {
    std::map<std::string, protocol::DiagResult> out;
    // Keyed by request id, so two results for one request would fall together here and show only
    // in the accepted count.
    for (const auto& r : store->Reports(a->DeviceID()).diagResults) out[r.RequestID] = r;
    return out;
  }
  void queue(std::string id, std::string action, std::string params = "") {
    protocol::DiagRequest r;
    r.ID = std::move(id);
    r.Action = std::move(action);
    // The params go in as raw text, so a request can carry an empty string, which the parsers
    // refuse.
    r.Params.text = std::move(params);
    store->QueueDiag(a->DeviceID(), std::move(r));
  }

  // Members are released in reverse order: the agent before the tunnel mock and the server, and
  // the directory last, after everything that may write to it.
  TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<Agent> a;
  std::string diagPath;
};

// Queues requests in three rounds: one alone, then a repeat together with new ones, then one whose
// report the server first refuses.
TEST(ControlDevserverTest, QueuedActionsAreAnsweredOnce) {
  DevserverFixture f;
  const std::string statePath = f.dir / "agent-state.json";
  f.a->SetStatePersister(NewFilePersister(statePath));
  ASSERT_TRUE(f.a->Up(Ctx()));
  // Built from the device id, and set before the first wait because acceptedIn compares paths with
  // it.
  f.diagPath = "/v1/devices/" + f.a->DeviceID() + "/diag-results";
  f.a->SetDiagOptions(f.tun, "", "", {});
  f.a->StartSync(base::Context::Background());

  f.queue("r1", "get_state");
  // A result shows up only after the sync worker has fetched, run and reported the request, so the
  // test waits for the report instead of sleeping.
  ASSERT_TRUE(f.waitAccepted(1));
  auto got = f.results();
  ASSERT_EQ(got.size(), 1u);
  const protocol::DiagResult r1 = got.at("r1");  // a copy: got is replaced below
  EXPECT_EQ(r1.Action, "get_state");
  EXPECT_EQ(r1.Error, "");
  // Bringing the tunnel up changed none of the leading toggles, so the head is the same as for a
  // fresh agent.
  EXPECT_THAT(r1.Output, StartsWith(kReportHead));
  EXPECT_THAT(r1.Output, HasSubstr(R"("up":true)"));
  EXPECT_THAT(r1.Output, HasSubstr(R"("exemptIPs":null)"));
  EXPECT_THAT(r1.Output, Not(HasSubstr("exitLanAccess")));

  // r1 again runs nothing; the others answer with their texts.
  f.queue("r1", "get_state");
  f.queue("r2", "set_relay_only", R"({"on":true})");
  f.queue("r3", "set_relay_only");
  f.queue("r4", "reapply_exit_node");
  f.queue("r5", "x");
  // Five in all: r1 from the first round and r2 to r5. The repeated r1 must not add a sixth.
  ASSERT_TRUE(f.waitAccepted(5));
  got = f.results();
  ASSERT_EQ(got.size(), 5u);
  // An unchanged completion time means the stored result is still the first one and r1 was not run
  // again.
  EXPECT_EQ(got.at("r1").CompletedAt, r1.CompletedAt);
  EXPECT_THAT(got.at("r2").Output, HasSubstr(R"("relayOnly":true)"));
  // A failed action carries only its error; no report comes with it.
  EXPECT_EQ(got.at("r3").Output, "");
  EXPECT_EQ(got.at("r3").Error, R"(control action: bad params (want {"on":bool}): unexpected end of JSON input)");
  EXPECT_EQ(got.at("r4").Error, "reapply_exit_node: no active exit to reapply");
  // "x" is refused by the diagnostic layer with its own text. It never reaches runControlAction,
  // which would say "unknown control action".
  EXPECT_EQ(got.at("r5").Error, "diag: unknown action \"x\"");
  // The action changed the agent itself, and the next check finds it in the state file, so it was
  // more than a line in the report.
  EXPECT_TRUE(f.a->ForceRelay());
  EXPECT_THAT(base::ReadFile(statePath).value(), HasSubstr("\"forceRelay\": true"));
  // Exact, unlike the wait above: a second answer for r1 would make it six.
  EXPECT_EQ(f.accepted(), 5u);

  // A report answered 500 is sent again with the next batch.
  f.server->Script("POST", f.diagPath, devserver::Reply{500, R"({"code":"boom","message":"later"})"}, 1);
  // Its report meets the scripted 500, which is given for one request only.
  f.queue("r6", "get_state");
  // r7 is queued only after the refusal was seen. Otherwise r6 and r7 could share the refused
  // report, and the resend with a later batch would not be tested.
  ASSERT_TRUE(f.server->WaitUntil([&](const devserver::Observed& o) { return o.Count("POST", f.diagPath, 500) >= 1; },
                                  kHangGuard));
  f.queue("r7", "set_relay_only", R"({"on":false})");
  // The five from before plus r6 and r7. The refused attempt is not counted, so seven is reached
  // only if r6 was sent again.
  ASSERT_TRUE(f.waitAccepted(7));
  got = f.results();
  // Seven different ids, so the resent r6 did arrive and no other result was lost.
  EXPECT_EQ(got.size(), 7u);
  // Switches off what r2 switched on, so the value has to come from this run and not from an
  // earlier report.
  EXPECT_THAT(got.at("r7").Output, HasSubstr(R"("relayOnly":false)"));
  ASSERT_TRUE(f.a->Down(Ctx()));
}

}  // namespace
}  // namespace kavri::agent
