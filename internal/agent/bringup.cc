// Bring-up and tear-down. Only the part the session needs is here so far:
// Down refuses an agent that is not up, and the data-path tear-down marks
// the exit data path down (nothing else is installed yet).
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/quote.h"

namespace kavri::agent {

base::Status Agent::Down(const base::Context&) {
  agent::State s = State();
  if (s != agent::State::kUp) return base::Failf("Down: agent in state {}, need up", base::Quote(String(s)));
  return base::Failf("Down: tear-down of a running tunnel is not available in this build");
}

void Agent::teardownDatapathLocked() { datapath.exitDatapathDown.store(true); }

}  // namespace kavri::agent
