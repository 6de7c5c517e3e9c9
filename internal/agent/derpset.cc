// The set of relay clients by region. Only what the multi-relay toggle
// calls exists so far, without effect: eager registration with several
// regions comes with the relay region set.
#include "internal/agent/agent.h"

namespace kavri::agent {

base::Status Agent::WireEagerDerp(const base::Context&) { return base::Ok(); }

base::Result<bool> Agent::refreshDerpRegionsOnce(const base::Context&) { return false; }

void Agent::teardownEagerToHome() {}

}  // namespace kavri::agent
