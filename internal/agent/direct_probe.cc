// The direct-retry monitor. With a fallback monitor that relays nobody
// there is nothing to retry: Run only waits for the end of its bring-up.
#include "internal/agent/fallback.h"

namespace kavri::agent {

void DirectProbeMonitor::Run(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) return;
  ctx.Wait();
}

}  // namespace kavri::agent
