// The persisted switches of the data path (accept subnet routes, forwarding
// NAT, split DNS), the boot flushes that undo what an earlier process left
// on the host, the background flush of leftover subnet routes, and this
// device's exit candidacy and advertised routes at the coordination server.
#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"

namespace kavri::agent {

namespace {

// The budgets the flush lines print; the deadlines themselves are 15 s and
// 295 s, kept a little short of what the service manager allows.
constexpr base::Duration kFlushOnStartBudget = std::chrono::seconds(20);
constexpr base::Duration kResumeFlushBudget = std::chrono::seconds(300);

}  // namespace

// ---- toggles ----

base::Status Agent::setResyncToggle(bool& field, bool on, const char* name,
                                    void (*set)(agentstate::AgentState&, bool)) {
  return setToggle<bool>(field, on,
                         {.announce =
                              [name](const toggleChange<bool>& c) {
                                base::Logf("agent: {}(on={}) prev={} persist={}", name, c.to, c.from, c.persister);
                              },
                          .live = [this](const toggleChange<bool>&) { TriggerResync(); },
                          .record = [set](agentstate::AgentState& rec, const bool& v) { set(rec, v); }});
}

base::Status Agent::SetAcceptRoutes(const base::Context&, bool on) {
  return setResyncToggle(datapath.acceptRoutes, on, "SetAcceptRoutes",
                         [](agentstate::AgentState& r, bool v) { r.AcceptRoutes = v; });
}

base::Status Agent::SetForwardNAT(const base::Context&, bool on) {
  return setResyncToggle(datapath.forwardNAT, on, "SetForwardNAT",
                         [](agentstate::AgentState& r, bool v) { r.ForwardNAT = v; });
}

base::Status Agent::SetSplitDNS(const base::Context&, bool on) {
  return setResyncToggle(dns.splitDNS, on, "SetSplitDNS", [](agentstate::AgentState& r, bool v) { r.SplitDNS = v; });
}

bool Agent::ForwardNAT() const {
  std::lock_guard lk(mu);
  return datapath.forwardNAT;
}

bool Agent::SplitDNS() const {
  std::lock_guard lk(mu);
  return dns.splitDNS;
}

base::Status Agent::RestoreAcceptRoutesFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) {
    if (r.AcceptRoutes) datapath.acceptRoutes = *r.AcceptRoutes;
  });
}

base::Status Agent::RestoreForwardNATFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) {
    if (r.ForwardNAT) datapath.forwardNAT = *r.ForwardNAT;
  });
}

base::Status Agent::RestoreSplitDNSFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) {
    if (r.SplitDNS) dns.splitDNS = *r.SplitDNS;
  });
}

// ---- boot flushes ----

void Agent::FlushForwardNATOnStart() {
  std::shared_ptr<forward::Manager> m;
  {
    std::lock_guard lk(mu);
    m = datapath.forwardMgr;
  }
  if (m) (void)m->Disable();
}

void Agent::FlushExitNATOnStart() {
  std::shared_ptr<forward::ExitManager> m;
  {
    std::lock_guard lk(mu);
    m = exitNode.exitNATMgr;
  }
  if (m) (void)m->Disable();
}

void Agent::FlushSplitDNSOnStart() {
  std::shared_ptr<splitdns::Manager> m;
  {
    std::lock_guard lk(mu);
    m = dns.splitMgr;
  }
  if (m) (void)m->Disable();
}

void Agent::FlushExitRoutesOnStart() {
  std::shared_ptr<dnsmgr::DNSManager> dm;
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    dm = dns.dnsMgr;
    rm = datapath.routeMgr;
    p = lifecycle.statePersister;
  }
  if (dm) (void)dm->Restore();
  if (!rm) return;
  // Unmarked IPv6 unreachable halves are ours only when the state names an
  // exit node that a build from before the route marker had in use; the
  // same routes are otherwise the host's own (`ip -6 route add unreachable
  // ::/1` makes exactly that shape) and stay.
  bool unmarkedHalvesOurs = false;
  if (p) {
    auto rec = p->Load();
    unmarkedHalvesOurs = rec && rec->has_value() && !(*rec)->ActiveExitNodeID.empty() && !(*rec)->ExitRoutesMarked;
  }
  // Only our exit routes: after a crash the host's own routes of those
  // prefixes stay.
  (void)rm->FlushSplitDefaultRoutes(unmarkedHalvesOurs);
  if (!unmarkedHalvesOurs) return;
  // They are gone now: a later start, also one before the exit is selected
  // again, leaves the unmarked halves it finds alone.
  auto st = mutateStateWhen(p, [](agentstate::AgentState& rec) {
    if (rec.ActiveExitNodeID.empty() || rec.ExitRoutesMarked) return false;
    rec.ExitRoutesMarked = true;
    return true;
  });
  if (!st) base::LogWarnf("agent: record the exit routes' marker: {}", st.error());
}

// The leftover subnet routes were installed into the tunnel's interface;
// removing them there only leaves a route of the same prefix that the host
// has on another interface alone, and a missing tunnel counts as removed.
void Agent::FlushSubnetRoutesOnStart() {
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<StatePersister> p;
  base::Duration budget;
  const base::Clock* clock;
  std::string iface;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    p = lifecycle.statePersister;
    budget = datapath.flushSubnetDeadline;
    clock = toggles.clock;
    iface = datapath.tunIface.empty() ? "utun" : datapath.tunIface;
  }
  if (!rm || !p) return;
  auto rec = p->Load();
  if (!rec || !rec->has_value() || (*rec)->InstalledSubnetCidrs.empty()) return;
  const auto& cidrs = (*rec)->InstalledSubnetCidrs;

  auto deadline = clock->Now() + budget;
  std::vector<std::string> remaining;
  for (size_t i = 0; i < cidrs.size(); ++i) {
    if (!clock->Before(deadline)) {
      remaining.assign(cidrs.begin() + static_cast<std::ptrdiff_t>(i), cidrs.end());
      base::LogWarnf(
          "agent: WARNING FlushSubnetRoutesOnStart over its {} budget after {} entries, {} remaining: giving them "
          "up so start-up goes on (the local API must come up first and the machine must stay reachable for "
          "diagnosis); ResumeFlushSubnetRoutes clears them in the background once the local API listens, and they "
          "stay in state.json meanwhile",
          base::V(kFlushOnStartBudget), i, remaining.size());
      break;
    }
    if (auto st = rm->RemoveSubnetRoute(cidrs[i], iface); !st) {
      base::LogWarnf("agent: FlushSubnetRoutesOnStart RemoveSubnetRoute({}): {}", cidrs[i], st.error());
    }
  }
  {
    std::lock_guard lk(mu);
    datapath.pendingFlushSubnetCidrs = std::set<std::string>(remaining.begin(), remaining.end());
  }
  persistInstalledSubnetRoutes({});
}

void Agent::ResumeFlushSubnetRoutes(const base::Context& ctx) {
  std::shared_ptr<route::Manager> rm;
  std::vector<std::string> pending;
  base::Duration budget;
  const base::Clock* clock;
  std::string iface;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    pending.assign(datapath.pendingFlushSubnetCidrs.begin(), datapath.pendingFlushSubnetCidrs.end());
    budget = toggles.resumeFlushDeadline;
    clock = toggles.clock;
    iface = datapath.tunIface.empty() ? "utun" : datapath.tunIface;
  }
  if (!rm || pending.empty()) return;
  // The set is ordered already: ascending byte order.
  base::Logf(
      "agent: ResumeFlushSubnetRoutes:boot 时超预算没清完的 {} 条孤儿子网路由,改在后台接着清(本地 API 已开,不再堵 "
      "boot)",
      pending.size());

  auto deadline = clock->Now() + budget;
  int cleared = 0, skipped = 0;
  for (const auto& cidr : pending) {
    if (ctx.Done() || !clock->Before(deadline)) break;
    std::lock_guard ex(exitOpMu);
    bool installed;
    {
      std::lock_guard lk(mu);
      installed = datapath.installedSubnetRoutes.count(cidr) > 0;
    }
    if (installed) {
      ++skipped;  // the peer-list application owns it now
    } else {
      if (auto st = rm->RemoveSubnetRoute(cidr, iface); !st) {
        base::LogWarnf("agent: ResumeFlushSubnetRoutes RemoveSubnetRoute({}): {}", cidr, st.error());
      }
      ++cleared;
    }
    std::lock_guard lk(mu);
    datapath.pendingFlushSubnetCidrs.erase(cidr);
  }

  size_t left;
  {
    std::lock_guard ex(exitOpMu);
    std::vector<std::string> installed;
    {
      std::lock_guard lk(mu);
      left = datapath.pendingFlushSubnetCidrs.size();
      for (const auto& [cidr, _] : datapath.installedSubnetRoutes) installed.push_back(cidr);
    }
    persistInstalledSubnetRoutes(installed);
  }
  if (left == 0) {
    base::Logf("agent: ResumeFlushSubnetRoutes 完成:已清 {} 条、跳过 {} 条(已被 reconcile 接管),孤儿清零", cleared,
               skipped);
  } else {
    base::Logf(
        "agent: ★ ResumeFlushSubnetRoutes 超出预算({})/ 被取消:已清 {} 条、跳过 {} 条(已被 reconcile 接管),【还剩 {} "
        "条没清】—— 它们仍在 state.json 里,下次启动接着清。",
        base::V(kResumeFlushBudget), cleared, skipped, left);
  }
}

// ---- exit candidacy and advertised routes ----

base::Status Agent::setExitCandidateOnCoord(const base::Context& ctx, bool candidate) {
  std::string id;
  {
    std::lock_guard lk(mu);
    id = session.device.ID;
  }
  if (id.empty()) return base::Failf("setExitCandidateOnCoord: device not registered");
  auto c = apiClient();
  if (!c) return base::Failf("setExitCandidateOnCoord: no coordination client");
  auto r = c->UpdateExitNode(ctx, id, candidate);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Agent::MigrateAdvertiseFlag(const base::Context& ctx) {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  if (loadState().MigratedAdvertiseFlag) {
    base::Logf(
        "agent: --advertise-exit-node is a one-shot migration, already applied; exit-candidate is controlled by "
        "coord/webui — the flag no longer forces it on");
    return base::Ok();
  }
  auto markMigrated = [&] {
    return mutateState(p, [](agentstate::AgentState& rec) { rec.MigratedAdvertiseFlag = true; });
  };
  if (auto st = setExitCandidateOnCoord(ctx, true); !st) {
    if (auto* api = base::As<apiclient::APIError>(st.error()); api && api->Status == 400) {
      base::Logf("agent: --advertise-exit-node 迁移被 coord 按产品规则拒绝({});这是稳定结论,标记为已迁移、不再重试",
                 st.error());
      return markMigrated();
    }
    return st;
  }
  exitNode.exitAdvertiseReconcileSignal.Notify();
  return markMigrated();
}

base::Status Agent::AdvertiseExitNode(const base::Context& ctx, bool on) {
  agent::State s;
  {
    std::lock_guard lk(mu);
    s = lifecycle.state;
  }
  if (s != agent::State::kUp)
    return base::Failf("AdvertiseExitNode: agent in state {}, need up", base::Quote(String(s)));
  if (auto st = setExitCandidateOnCoord(ctx, on); !st) return base::Fail(base::Wrap(st.error(), "AdvertiseExitNode"));
  {
    std::lock_guard lk(mu);
    exitNode.advertiseExitNode = on;
  }
  exitNode.exitAdvertiseReconcileSignal.Notify();
  return base::Ok();
}

void Agent::SetAdvertisedRoutes(const std::vector<std::string>& routes) {
  std::lock_guard lk(mu);
  datapath.advertisedRoutes = routes;
}

base::Status Agent::AdvertiseRoutes(const base::Context& ctx) {
  agent::State s;
  std::string id;
  std::vector<std::string> routes;
  {
    std::lock_guard lk(mu);
    s = lifecycle.state;
    id = session.device.ID;
    routes = datapath.advertisedRoutes;
  }
  if (s != agent::State::kUp) return base::Failf("AdvertiseRoutes: agent in state {}, need up", base::Quote(String(s)));
  if (id.empty()) return base::Failf("AdvertiseRoutes: device not registered");
  auto c = apiClient();
  if (!c) return base::Failf("AdvertiseRoutes: no coordination client");
  if (auto r = c->UpdateAdvertisedRoutes(ctx, id, routes); !r) {
    return base::Fail(base::Wrap(r.error(), "AdvertiseRoutes"));
  }
  return base::Ok();
}

}  // namespace kavri::agent
