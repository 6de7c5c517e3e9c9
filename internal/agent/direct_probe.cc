// The direct-retry monitor: every interval each relayed peer is taken off
// the relay so that its direct path is tried again.
#include "internal/agent/fallback.h"

namespace kavri::agent {

void DirectProbeMonitor::Run(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) return;
  base::Ticker ticker(fb_->clock(), interval);
  while (ticker.Wait(ctx)) Tick();
  ticker.Stop();
}

void DirectProbeMonitor::Tick() {
  for (const auto& key : fb_->RelayedPeers()) (void)fb_->Unrelay(key);
}

}  // namespace kavri::agent
