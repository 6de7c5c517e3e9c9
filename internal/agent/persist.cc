// The agent's own writes of the state file: the active exit node, and the
// relay-only toggle, the model of every persisted runtime toggle.
#include "internal/agent/agent.h"
#include "internal/base/logger.h"

namespace kavri::agent {

void Agent::saveStateLocked() {
  std::string exitID = activeExitNodeID;
  auto st = mutateState(statePersister, [&exitID](agentstate::AgentState& rec) { rec.ActiveExitNodeID = exitID; });
  if (!st) {
    base::Logf(
        "agent: persist active exit node failed (kept previous on-disk state to avoid clobbering credentials): {}",
        st.error());
  }
}

agentstate::AgentState Agent::loadState() const {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = statePersister;
  }
  if (p) {
    if (auto rec = p->Load(); rec && rec->has_value()) return std::move(**rec);
  }
  return agentstate::AgentState{};
}

base::Status Agent::SetForceRelay(const base::Context&, bool on) {
  bool prev;
  std::shared_ptr<StatePersister> p;
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  {
    std::lock_guard lk(mu);
    prev = forceRelay;
    forceRelay = on;
    p = statePersister;
    fsm = linkfsm;
  }
  base::Logf("agent: SetForceRelay(on={}) prev={} fsm={} persist={}", on, prev, fsm != nullptr, p != nullptr);
  if (fsm) {
    fsm->SetForceRelay(on);
    base::Logf("agent: SetForceRelay → fsm.SetForceRelay({}) returned (nudge should fire)", on);
  }
  auto saved = mutateState(p, [on](agentstate::AgentState& rec) { rec.ForceRelay = on; });
  if (!saved) {
    {
      std::lock_guard lk(mu);
      forceRelay = prev;
    }
    if (fsm) fsm->SetForceRelay(prev);
    return saved;
  }
  return base::Ok();
}

bool Agent::ForceRelay() const {
  std::lock_guard lk(mu);
  return forceRelay;
}

}  // namespace kavri::agent
