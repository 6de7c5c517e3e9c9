/*
 * Drives the agent's split-DNS reconcile pass, first against a scripted manager and then against
 * the Linux manager with its commands recorded. Each test plants the toggle, state, rules and
 * tunnel interface straight into the agent through an access struct, runs the pass, and checks
 * what reached the manager, what result the agent kept or what was logged. The struct takes the
 * agent's own locks: one around a whole pass, the other around the planted and read fields.
 */
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/exec.h"
#include "internal/base/logger.h"
#include "internal/splitdns/linux.h"
#include "internal/wg/mock.h"

namespace kavri::agent {

// The tests' window into the DNS family.
struct dnsTestAccess {
  explicit dnsTestAccess(Agent& a) : a(a) {}
  Agent& a;

  // The pass expects exitOpMu to be held by its caller. It takes mu itself for short stretches, so
  // mu is left free here.
  base::Status reconcileSplitDNS() {
    std::lock_guard lk(a.exitOpMu);
    return a.reconcileSplitDNSLocked();
  }
  // All four inputs change under one hold of mu, and the pass copies them under one hold too, so
  // it sees either the old set or the new one.
  void set(bool toggle, State state, std::vector<protocol::SplitDNSRule> rules, std::string iface) {
    std::lock_guard lk(a.mu);
    a.dns.splitDNS = toggle;
    a.setStateLocked(state);
    a.dns.lastSelfSplitDNS = std::move(rules);
    a.datapath.tunIface = std::move(iface);
  }
  splitdns::Result result() {
    std::lock_guard lk(a.mu);
    return a.dns.splitDNSResult;
  }
};

namespace {

// Records Enable and Disable; answers from what the test set.
class fakeSplitManager final : public splitdns::Manager {
 public:
  // The call is recorded before the error is looked at, so a failed attempt still shows in calls
  // and specs. On success the suffixes come back unaltered and in rule order, which lets a test
  // compare them with its input.
  base::Result<splitdns::Result> Enable(const splitdns::Spec& spec) override {
    calls.push_back("enable");
    specs.push_back(spec);
    if (enableErr) return base::Fail(enableErr);
    splitdns::Result r;
    for (const auto& rule : spec.Rules) r.Active.push_back(rule.DomainSuffix);
    r.Unreachable = unreachable;
    return r;
  }
  base::Status Disable() override {
    calls.push_back("disable");
    if (disableErr) return base::Fail(disableErr);
    return base::Ok();
  }

  std::vector<std::string> calls;
  std::vector<splitdns::Spec> specs;
  std::vector<std::string> unreachable;
  // A default error means success. A set one stays in force for every later call until the test
  // replaces it.
  base::Error enableErr, disableErr;
};

// The first suffix has capitals and a trailing dot, so the expectations below show that the agent
// hands suffixes on as they are. The second rule has an IPv6 server.
const std::vector<protocol::SplitDNSRule> kRules = {{"Corp.Example.", "10.0.0.53"}, {"lab.example", "fd00::53"}};

// The first row meets every condition for enabling; each later row breaks just one of them and
// must end in a disable.
TEST(ReconcileSplitDNSTest, EnablesOnlyWhenOnUpAndRuled) {
  struct Row {
    const char* name;
    bool toggle;
    State state;
    bool shuttingDown;
    std::vector<protocol::SplitDNSRule> rules;
    // The one call the pass may make. The whole call list is compared with it, so an extra call
    // fails the row as well.
    std::string want;
  } rows[] = {
      {"on, up, rules", true, State::kUp, false, kRules, "enable"},
      {"off", false, State::kUp, false, kRules, "disable"},
      {"on without rules", true, State::kUp, false, {}, "disable"},
      {"not up", true, State::kLoggedIn, false, kRules, "disable"},
      {"shutting down", true, State::kUp, true, kRules, "disable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
    dnsTestAccess t(*a);
    auto m = std::make_shared<fakeSplitManager>();
    m->unreachable = {"lab.example"};
    a->SetSplitManager(m);
    t.set(r.toggle, r.state, r.rules, "utun");
    // Comes after kUp was planted, so this row differs from the first by the shutdown alone.
    if (r.shuttingDown) a->BeginShutdown();
    ASSERT_TRUE(t.reconcileSplitDNS());
    EXPECT_EQ(m->calls, std::vector<std::string>{r.want});
    if (r.want == "enable") {
      ASSERT_EQ(m->specs.size(), 1u);
      EXPECT_EQ(m->specs[0].TunIface, "utun");
      ASSERT_EQ(m->specs[0].Rules.size(), 2u);
      EXPECT_EQ(m->specs[0].Rules[0].DomainSuffix, "Corp.Example.");
      EXPECT_EQ(m->specs[0].Rules[1].DNSServerIP, "fd00::53");
      EXPECT_EQ(t.result().Active, (std::vector<std::string>{"Corp.Example.", "lab.example"}));
      EXPECT_EQ(t.result().Unreachable, std::vector<std::string>{"lab.example"});
    } else {
      EXPECT_TRUE(t.result().Active.empty());
    }
  }
}

// Runs one agent through three passes: an enable that works, so that there is a result to lose,
// then a failing enable, then a failing disable.
TEST(ReconcileSplitDNSTest, FailuresAreLoggedAndReturned) {
  base::LogCapture logs;
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  dnsTestAccess t(*a);
  auto m = std::make_shared<fakeSplitManager>();
  a->SetSplitManager(m);

  t.set(true, State::kUp, kRules, "utun");
  ASSERT_TRUE(t.reconcileSplitDNS());
  EXPECT_FALSE(t.result().Active.empty());
  m->enableErr = base::Error::New("splitdns: unsupported on this platform/host");
  auto st = t.reconcileSplitDNS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "splitdns: unsupported on this platform/host");
  EXPECT_EQ(logs.LevelOf("agent: split-DNS enable: splitdns: unsupported on this platform/host"),
            base::LogLevel::kWarning);
  EXPECT_TRUE(t.result().Active.empty());  // the failed enable's empty result

  m->disableErr = base::Error::New("boom");
  // enableErr is still set, but with the toggle off the pass goes to Disable and never meets it.
  t.set(false, State::kUp, kRules, "utun");
  st = t.reconcileSplitDNS();
  ASSERT_FALSE(st);
  EXPECT_TRUE(logs.Contains("agent: split-DNS disable: boom"));
}

// The forwarder as the Linux manager sees it; never listens.
class idleForwarder final : public magicdns::Server {
 public:
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  // This address comes back in the "resolvectl dns" lines expected below.
  std::string Addr() const override { return "127.0.0.55:5354"; }
  std::string Suffix() const override { return ""; }
  void SetTable(const std::map<std::string, protocol::Device>&) override {}
  void SetUpstream(const std::vector<std::string>&) override {}
  void SetDomainRouting(const std::map<std::string, std::vector<std::string>>&) override {}
};

// Split DNS off on a host where it was never on: the start-up's flush and
// every later reconcile leave resolved alone (a flush there empties every
// program's DNS cache). What an enable set is undone once.
TEST(ReconcileSplitDNSTest, OffTouchesResolvedOnlyToUndoWhatWasSet) {
  base::RecordingRunner runner;
  runner.On({"resolvectl", "--version"}, "systemd 252 (252.19-1~deb12u1)\n");
  // The link lookup fails as it does when the interface is absent, which gives the manager a host
  // with nothing left over to undo.
  runner.On({"ip", "-d", "link", "show"}, "Device \"kavri-sdns\" does not exist.\n", base::Error::New("exit status 1"));
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  dnsTestAccess t(*a);
  a->SetSplitManager(std::make_shared<splitdns::linuxManager>(runner, std::make_shared<idleForwarder>(),
                                                              [](const std::string&) { return true; }));
  // Returns the resolvectl commands since the last call and clears the record, so each check
  // covers its own phase only. Version probes change nothing on the host and are left out.
  auto resolvectl = [&] {
    std::vector<std::string> out;
    for (const auto& l : runner.Lines()) {
      if (l.starts_with("resolvectl ") && l != "resolvectl --version") out.push_back(l);
    }
    runner.ClearCalls();
    return out;
  };

  t.set(false, State::kUp, kRules, "utun");
  a->FlushSplitDNSOnStart();
  // The agent calls Disable on every pass with the toggle off and does not remember earlier ones,
  // so the silence has to come from the manager.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(t.reconcileSplitDNS());
  EXPECT_EQ(resolvectl(), std::vector<std::string>{});

  t.set(true, State::kUp, kRules, "utun");
  ASSERT_TRUE(t.reconcileSplitDNS());
  // The second pass sets the server and domains again but does not flush: three commands from the
  // first pass and two from the second make the five expected.
  ASSERT_TRUE(t.reconcileSplitDNS());
  EXPECT_EQ(resolvectl(), (std::vector<std::string>{
                              "resolvectl dns kavri-sdns 127.0.0.55:5354",
                              "resolvectl domain kavri-sdns ~Corp.Example. ~lab.example",
                              "resolvectl flush-caches",
                              "resolvectl dns kavri-sdns 127.0.0.55:5354",
                              "resolvectl domain kavri-sdns ~Corp.Example. ~lab.example",
                          }));

  t.set(false, State::kUp, kRules, "utun");
  // Five passes yield a single revert and a single flush; once the setup is undone, the remaining
  // passes run no resolvectl command.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(t.reconcileSplitDNS());
  EXPECT_EQ(resolvectl(), (std::vector<std::string>{"resolvectl revert kavri-sdns", "resolvectl flush-caches"}));
}

// The inputs would lead to an enable, but the pass returns Ok before using them when no manager is
// set.
TEST(ReconcileSplitDNSTest, NoManagerDoesNothing) {
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  dnsTestAccess t(*a);
  t.set(true, State::kUp, kRules, "utun");
  EXPECT_TRUE(t.reconcileSplitDNS());
  EXPECT_TRUE(t.result().Active.empty());
}

}  // namespace
}  // namespace kavri::agent
