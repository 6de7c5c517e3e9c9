// The exit node chosen before a restart, brought back at each bring-up.
// Until the exit-node intent is persisted this restore has nothing to
// bring back.
#include "internal/agent/agent.h"

namespace kavri::agent {

void Agent::restoreActiveExitFromState(const base::Context&) {}

}  // namespace kavri::agent
