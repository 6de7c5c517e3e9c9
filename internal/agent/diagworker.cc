// The diagnostics worker: takes the lists of pending diagnostic and
// control requests that the sync loop hands over. Until the collectors
// and control actions are built, the lists are taken and dropped so the
// one-slot queue never stays full.
#include "internal/agent/agent.h"

namespace kavri::agent {

void Agent::diagWorkerLoop(const base::Context& ctx) {
  auto ch = diagnostics.diagCh;
  while (ch.Recv(ctx)) {
  }
}

}  // namespace kavri::agent
