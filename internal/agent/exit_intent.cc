// What the exit-node client needs to outlive the process and the bring-up:
// the active exit, the bypass and exempt addresses, LAN access and the exit
// DNS choice. Kept in the agent, written into the state file, read back at
// start and at every bring-up, where the persisted exit is selected again
// once the peer list shows it.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"

namespace kavri::agent {

std::string Agent::ActiveExitNode() const {
  std::lock_guard lk(mu);
  return exitNode.activeExitNodeID;
}

void Agent::SetExitNodeBypassIPs(const std::vector<std::string>& ips) {
  std::lock_guard lk(mu);
  exitNode.bypassIPs = ips;
}

std::vector<std::string> Agent::ExitNodeBypassIPs() const {
  std::lock_guard lk(mu);
  return exitNode.bypassIPs;
}

void Agent::SetExitLanAccess(bool on) {
  std::lock_guard lk(mu);
  exitNode.exitLanAccess = on;
}

bool Agent::ExitLanAccess() const {
  std::lock_guard lk(mu);
  return exitNode.exitLanAccess;
}

base::Status Agent::SetExitLanAccessPersist(const base::Context&, bool on) {
  return setToggle<bool>(exitNode.exitLanAccess, on,
                         {.record = [](agentstate::AgentState& rec, const bool& v) { rec.ExitLanAccess = v; },
                          .settledLocked =
                              [this](const base::Status& saved) {
                                if (saved) exitNode.exitLanAccessSet = true;
                              }});
}

namespace {

// The exempt list's steps: the record and the outcome for the control
// state.
template <typename Agent>
void noteExemptOutcome(Agent& a, const base::Status& saved) {
  if (saved) {
    a.exemptIPsLastStatus = "success";
    a.exemptIPsLastError.clear();
  } else {
    a.exemptIPsLastStatus = "error";
    a.exemptIPsLastError = saved.error().text();
  }
}

}  // namespace

base::Status Agent::SetExemptIPs(const base::Context&, const std::vector<std::string>& ips) {
  // Stored as given: an entry that does not parse is dropped when an exit
  // is installed, not here.
  return setToggle<std::vector<std::string>>(
      exitNode.exemptIPs, ips,
      {.record = [](agentstate::AgentState& rec, const std::vector<std::string>& v) { rec.ExemptIPs = v; },
       .settledLocked = [this](const base::Status& saved) { noteExemptOutcome(exitNode, saved); }});
}

base::Status Agent::SeedExemptIPs(const base::Context&, const std::vector<std::string>& seeds) {
  return setToggle<std::vector<std::string>>(
      exitNode.exemptIPs, {},
      {.next =
           [&seeds](const std::vector<std::string>& cur) {
             std::vector<std::string> merged;
             std::set<std::string> taken;
             for (const auto* list : {&cur, &seeds}) {
               for (const auto& ip : *list) {
                 if (ip.empty() || !taken.insert(ip).second) continue;
                 merged.push_back(ip);
               }
             }
             return merged;
           },
       .record = [](agentstate::AgentState& rec, const std::vector<std::string>& v) { rec.ExemptIPs = v; },
       .settledLocked = [this](const base::Status& saved) { noteExemptOutcome(exitNode, saved); }});
}

std::vector<std::string> Agent::ExemptIPs() const {
  std::lock_guard lk(mu);
  return exitNode.exemptIPs;
}

std::pair<std::string, std::string> Agent::ExemptIPsLastStatus() const {
  std::lock_guard lk(mu);
  return {exitNode.exemptIPsLastStatus, exitNode.exemptIPsLastError};
}

void Agent::SetExitDNSServers(const std::vector<std::string>& servers) {
  std::lock_guard lk(mu);
  dns.dnsServers = servers;
  dns.dnsServersFromProxy = false;
  dns.exitDNSFromFlag = true;
  settleExitDNSServersLocked({});
}

// The exit-node DNS list from its two sources, in one place for the start-up's
// OS DNS override and every restore of the persisted choice: servers the
// operator gave (the exit-dns flag, or the state file the flag wrote them
// to) win over the magicdns proxy, which fills the list only when the
// operator gave none. fromOperator: the operator's servers just read;
// empty keeps the operator's servers already in the list.
void Agent::settleExitDNSServersLocked(const std::vector<std::string>& fromOperator) {
  if (!fromOperator.empty()) {
    // The state file's copy of this run's flag leaves the flag the source.
    if (fromOperator != dns.dnsServers || dns.dnsServersFromProxy) dns.exitDNSFromFlag = false;
    dns.dnsServers = fromOperator;
    dns.dnsServersFromProxy = false;
  } else if (!dns.magicDNSProxy.empty() && (dns.dnsServers.empty() || dns.dnsServersFromProxy)) {
    dns.dnsServers = {dns.magicDNSProxy};
    dns.dnsServersFromProxy = true;
  }
}

std::string Agent::exitDNSChoiceLineLocked(bool withOSDNS) const {
  const std::string& proxy = dns.magicDNSProxy;
  if (dns.exitDNSDisabled) {
    return fmt::format(
        "agent: magicdns proxy ({}) not set as the exit-node DNS server: exit DNS is disabled ({}); OS DNS "
        "unchanged",
        proxy, exitDNSOperatorNoteLocked());
  }
  std::string line = dns.dnsServersFromProxy
                         ? fmt::format("agent: magicdns proxy ({}) set as the exit-node DNS server", proxy)
                         : fmt::format("agent: exit-node DNS servers [{}] ({}) kept over the magicdns proxy ({})",
                                       fmt::join(dns.dnsServers, " "), exitDNSOperatorNoteLocked(), proxy);
  if (!withOSDNS) return line;
  if (exitNode.activeExitNodeID.empty()) return line + "; OS DNS unchanged (no exit node in use)";
  return line + (dns.dnsServersFromProxy ? "; OS DNS takes it while the exit node is in use"
                                         : "; OS DNS takes them while the exit node is in use");
}

void Agent::PointExitDNSAtMagicDNS(const std::string& host) {
  std::lock_guard ex(exitOpMu);
  std::string line;
  bool reapply = false;
  {
    std::lock_guard lk(mu);
    const std::vector<std::string> before = dns.dnsServers;
    dns.magicDNSProxy = host;
    settleExitDNSServersLocked({});
    reapply = !exitNode.activeExitNodeID.empty() && dns.dnsServers != before;
    line = exitDNSChoiceLineLocked(true);
  }
  base::Log(line);
  // An exit selected before the override: its DNS was applied with the
  // list from before, which the refresh task would keep re-asserting.
  if (reapply) applyExitDNS(base::Context::Background());
}

void Agent::SetExitDNSDisabled(bool disabled) {
  std::lock_guard lk(mu);
  dns.exitDNSDisabled = disabled;
  dns.exitDNSFromFlag = true;
}

std::vector<std::string> Agent::ExitDNSServers() const {
  std::lock_guard lk(mu);
  return dns.dnsServers;
}

bool Agent::ExitDNSDisabled() const {
  std::lock_guard lk(mu);
  return dns.exitDNSDisabled;
}

void Agent::PersistExitDNSIntent(const std::vector<std::string>& servers, bool disabled) {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  auto st = mutateState(p, [&](agentstate::AgentState& rec) {
    rec.ExitDNS = servers;
    rec.ExitDNSDisabled = disabled;
  });
  if (!st) base::LogWarnf("agent: persist exit-dns intent failed (kept previous on-disk state): {}", st.error());
}

void Agent::RestoreExitDNSIntent() {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  if (!p) return;
  auto rec = p->Load();
  if (!rec) {
    base::LogWarnf("agent: restore exit-dns intent: load state: {}", rec.error());
    return;
  }
  if (!rec->has_value()) return;
  std::lock_guard lk(mu);
  if ((*rec)->ExitDNSDisabled) dns.exitDNSDisabled = *(*rec)->ExitDNSDisabled;
  settleExitDNSServersLocked((*rec)->ExitDNS);
}

void Agent::restoreActiveExitFromState(const base::Context& ctx) {
  std::shared_ptr<StatePersister> p;
  const base::Clock* clock;
  base::Duration budget, poll;
  std::function<base::Status(const base::Context&, const std::string&, bool)> selectExit;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
    clock = toggles.clock;
    budget = toggles.restoreExitDeadline;
    poll = toggles.restoreExitPoll;
    selectExit = toggles.setExitNodeFn;
  }
  if (!p) return;
  if (!selectExit) {
    selectExit = [this](const base::Context& c, const std::string& id, bool reapply) {
      return SetExitNode(c, id, reapply);
    };
  }
  auto loaded = p->Load();
  if (!loaded) {
    base::LogWarnf("agent: load state on Up: {}", loaded.error());
    return;
  }
  agentstate::AgentState rec = loaded->value_or(agentstate::AgentState{});
  std::string dnsLine;
  {
    std::lock_guard lk(mu);
    exitNode.exemptIPs = rec.ExemptIPs;
    if (rec.ExitLanAccess) {
      exitNode.exitLanAccess = *rec.ExitLanAccess;
      exitNode.exitLanAccessSet = true;
    }
    if (rec.ExitDNSDisabled) dns.exitDNSDisabled = *rec.ExitDNSDisabled;
    settleExitDNSServersLocked(rec.ExitDNS);
    // Said before the exit is selected again, which applies the list.
    if (!dns.magicDNSProxy.empty()) dnsLine = exitDNSChoiceLineLocked(false);
  }
  if (!dnsLine.empty()) base::Log(dnsLine);
  const std::string id = rec.ActiveExitNodeID;
  if (id.empty()) return;

  auto deadline = clock->Now() + budget;
  while (clock->Before(deadline)) {
    if (ctx.Done()) return;
    bool found = false, candidate = false, empty;
    {
      std::lock_guard lk(mu);
      empty = peerSync.peers.empty();
      for (const auto& d : peerSync.peers) {
        if (d.ID != id) continue;
        found = true;
        candidate = d.IsExitNodeCandidate;
        break;
      }
    }
    if (empty) {
      if (!clock->Sleep(ctx, poll)) return;
      continue;
    }
    if (found && candidate) {
      if (auto st = selectExit(ctx, id, false); !st) {
        base::LogWarnf("agent: restore active exit {}: {}", id, st.error());
        return;
      }
      base::Logf("agent: restored active exit node from state: {}", id);
      bool active;
      {
        std::lock_guard lk(mu);
        active = !exitNode.activeExitNodeID.empty();
      }
      if (active) exitNode.exitGatewayRefreshSignal.Notify();
      return;
    }
    base::Logf("agent: persisted active exit {} no longer valid (found={}, candidate={}); clearing", id, found,
               candidate);
    std::lock_guard ex(exitOpMu);
    std::lock_guard lk(mu);
    // An exit selected meanwhile stays in the file.
    if (exitNode.activeExitNodeID.empty()) saveStateLocked();
    return;
  }
  base::LogWarnf("agent: state restore timed out waiting for peers");
}

}  // namespace kavri::agent
