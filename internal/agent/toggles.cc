// Runtime toggles that survive restarts through the state file and reach
// the running relay set or link state machine without a restart. Each goes
// through setToggle: swap, live step, save, undo on a failed save.
#include "internal/agent/agent.h"
#include "internal/base/logger.h"

namespace kavri::agent {

base::Status Agent::SetForceRelay(const base::Context&, bool on) {
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  {
    std::lock_guard lk(mu);
    fsm = relay.linkfsm;
  }
  return setToggle(
      relay.forceRelay, on,
      [&](const toggleChange<bool>& c) {
        if (!c.undo) {
          base::Logf("agent: SetForceRelay(on={}) prev={} fsm={} persist={}", c.to, c.from, fsm != nullptr,
                     c.persister);
        }
        if (!fsm) return;
        fsm->SetForceRelay(c.to);
        if (!c.undo) base::Logf("agent: SetForceRelay → fsm.SetForceRelay({}) returned (nudge should fire)", c.to);
      },
      [](agentstate::AgentState& rec, bool v) { rec.ForceRelay = v; });
}

bool Agent::ForceRelay() const {
  std::lock_guard lk(mu);
  return relay.forceRelay;
}

}  // namespace kavri::agent
