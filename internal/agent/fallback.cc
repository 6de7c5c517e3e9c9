// The relay-fallback monitor. Until its decision rules are built it moves
// no peer to the relay: every peer keeps the endpoint the peer list gives
// it, and Run only waits for the end of its bring-up.
#include "internal/agent/fallback.h"

namespace kavri::agent {

FallbackMonitor::FallbackMonitor(std::shared_ptr<wg::Tunnel> tun, std::function<bool()> derpAvail,
                                 base::Duration threshold, base::Duration graceDur)
    : tun_(std::move(tun)), derpAvail_(std::move(derpAvail)), threshold_(threshold), graceDur_(graceDur) {}

void FallbackMonitor::Run(const base::Context& ctx, base::Duration,
                          const std::function<std::vector<protocol::Device>()>&) {
  ctx.Wait();
}

bool FallbackMonitor::IsRelayed(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = relayed_.find(key);
  return it != relayed_.end() && it->second;
}

bool FallbackMonitor::Unrelay(const std::string& key) {
  std::lock_guard lk(mu_);
  return relayed_.erase(key) > 0;
}

std::vector<std::string> FallbackMonitor::RelayedPeers() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, on] : relayed_) {
    if (on) out.push_back(k);
  }
  return out;
}

void FallbackMonitor::SetGraceDuration(base::Duration d) {
  std::lock_guard lk(mu_);
  graceDur_ = d;
}

}  // namespace kavri::agent
