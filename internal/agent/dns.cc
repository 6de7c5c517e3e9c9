// DNS on the host: split DNS through its manager.
#include "internal/agent/agent.h"
#include "internal/base/logger.h"

namespace kavri::agent {

base::Status Agent::reconcileSplitDNSLocked() {
  std::shared_ptr<splitdns::Manager> m;
  bool on = false, up = false;
  std::vector<protocol::SplitDNSRule> rules;
  std::string iface;
  {
    std::lock_guard lk(mu);
    m = dns.splitMgr;
    on = dns.splitDNS;
    // A data path marked down (Down in progress) counts as not up.
    up = lifecycle.state == State::kUp && !lifecycle.shuttingDown.load() && !datapath.exitDatapathDown.load();
    rules = dns.lastSelfSplitDNS;
    iface = datapath.tunIface;
  }
  if (!m) return base::Ok();

  // A failing enable is said when it starts or its error changes, and
  // when it ends (it works, or split DNS goes off); the passes between go
  // to the managed log only.
  if (on && up && !rules.empty()) {
    splitdns::Spec spec;
    spec.TunIface = iface;
    for (const auto& r : rules) spec.Rules.push_back({r.DomainSuffix, r.DNSServerIP});
    auto res = m->Enable(spec);
    {
      std::lock_guard lk(mu);
      dns.splitDNSResult = res ? *res : splitdns::Result{};
    }
    if (!res) {
      dns.splitDNSConditions.Holds("enable", fmt::format("agent: split-DNS enable: {}", res.error()),
                                   "agent: split-DNS enable no longer fails");
      return base::Fail(res.error());
    }
    dns.splitDNSConditions.Ends("enable");
    return base::Ok();
  }

  dns.splitDNSConditions.Ends("enable");
  auto st = m->Disable();
  {
    std::lock_guard lk(mu);
    dns.splitDNSResult = {};
  }
  if (!st) {
    base::LogWarnf("agent: split-DNS disable: {}", st.error());
    return st;
  }
  return base::Ok();
}

}  // namespace kavri::agent
