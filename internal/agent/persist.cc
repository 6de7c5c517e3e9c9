// The agent's own writes of the state file: the active exit node, and the
// loaded record.
#include "internal/agent/agent.h"
#include "internal/base/logger.h"

namespace kavri::agent {

void Agent::saveStateLocked() {
  std::string exitID = exitNode.activeExitNodeID;
  // The exit routes of this build carry its route protocol: an unmarked
  // IPv6 unreachable route the next start finds is not from this exit.
  auto st = mutateState(lifecycle.statePersister, [&exitID](agentstate::AgentState& rec) {
    rec.ActiveExitNodeID = exitID;
    rec.ExitRoutesMarked = true;
  });
  if (!st) {
    base::LogWarnf(
        "agent: persist active exit node failed (kept previous on-disk state to avoid clobbering credentials): {}",
        st.error());
  }
}

agentstate::AgentState Agent::loadState() const {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  if (p) {
    if (auto rec = p->Load(); rec && rec->has_value()) return std::move(**rec);
  }
  return agentstate::AgentState{};
}

}  // namespace kavri::agent
