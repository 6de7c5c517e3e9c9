// The WireGuard endpoint flip detector: one "wgendp:flip" link event each
// time the endpoint configured for a known peer changes.
#include "internal/agent/fallback.h"

namespace kavri::agent {

void EndpointFlipDetector::SetEmitter(std::shared_ptr<linklog::Emitter> emitter) {
  std::lock_guard lk(mu_);
  emitter_ = std::move(emitter);
}

void EndpointFlipDetector::Observe(const std::map<std::string, EndpointInfo>& current) {
  std::lock_guard lk(mu_);
  for (const auto& [peer, info] : current) {
    auto it = last_.find(peer);
    if (it == last_.end()) {
      last_.emplace(peer, info);
      continue;
    }
    if (it->second.Endpoint == info.Endpoint) continue;
    if (emitter_) {
      emitter_->Emit("wgendp:flip", peer,
                     linklog::Fields{{"from", it->second.Endpoint},
                                     {"to", info.Endpoint},
                                     {"by", std::string(info.FromHandshake ? "wg-roaming" : "setpeers")}});
    }
    it->second = info;
  }
}

}  // namespace kavri::agent
