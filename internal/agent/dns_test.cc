#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/logger.h"
#include "internal/wg/mock.h"

namespace kavri::agent {

// The tests' window into the DNS family.
struct dnsTestAccess {
  explicit dnsTestAccess(Agent& a) : a(a) {}
  Agent& a;

  base::Status reconcileSplitDNS() {
    std::lock_guard lk(a.exitOpMu);
    return a.reconcileSplitDNSLocked();
  }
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
  base::Error enableErr, disableErr;
};

const std::vector<protocol::SplitDNSRule> kRules = {{"Corp.Example.", "10.0.0.53"}, {"lab.example", "fd00::53"}};

TEST(ReconcileSplitDNSTest, EnablesOnlyWhenOnUpAndRuled) {
  struct Row {
    const char* name;
    bool toggle;
    State state;
    bool shuttingDown;
    std::vector<protocol::SplitDNSRule> rules;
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
  t.set(false, State::kUp, kRules, "utun");
  st = t.reconcileSplitDNS();
  ASSERT_FALSE(st);
  EXPECT_TRUE(logs.Contains("agent: split-DNS disable: boom"));
}

TEST(ReconcileSplitDNSTest, NoManagerDoesNothing) {
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  dnsTestAccess t(*a);
  t.set(true, State::kUp, kRules, "utun");
  EXPECT_TRUE(t.reconcileSplitDNS());
  EXPECT_TRUE(t.result().Active.empty());
}

}  // namespace
}  // namespace kavri::agent
