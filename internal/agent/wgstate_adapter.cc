#include "internal/agent/wgstate_adapter.h"

#include "internal/base/encoding.h"

namespace kavri::agent {

namespace {

std::string keyText(const linkfsm::Key& k) { return base::Base64Encode(std::span<const uint8_t>(k)); }

base::Duration ageSince(const base::Clock& clock, base::Time t) {
  if (t.IsZero()) return base::kMaxDuration;
  return std::chrono::duration_cast<base::Duration>(clock.WallNow() - t.ToSystem());
}

// The authenticated source as the link machine takes it; none when the
// text is not an address and port.
linkfsm::WGAuthenticated authenticated(const base::Clock& clock, const std::string& endpoint, base::Time at) {
  if (endpoint.empty() || at.IsZero()) return {};
  auto addr = netx::AddrPort::Parse(endpoint);
  if (!addr) return {};
  base::Duration age = ageSince(clock, at);
  return {netx::AddrPort(addr->addr().Unmap(), addr->port()),
          age < base::Duration::zero() ? base::Duration::zero() : age};
}

}  // namespace

std::optional<wgSnapshotPeer> wgSnapshot::get(const linkfsm::Key& peer) {
  {
    std::lock_guard lk(mu_);
    if (auto it = seen_.find(peer); it != seen_.end()) return it->second;
  }
  std::optional<wgSnapshotPeer> v;
  if (tun_) {
    if (auto p = tun_->PeerLive(keyText(peer))) {
      v = wgSnapshotPeer{p->LastHandshake, p->Endpoint, p->AuthenticatedEndpoint, p->AuthenticatedAt};
    }
  }
  std::lock_guard lk(mu_);
  return seen_.emplace(peer, v).first->second;
}

std::string wgSnapshot::PeerEndpoint(const linkfsm::Key& peer) {
  auto p = get(peer);
  return p ? p->endpoint : std::string();
}

base::Duration wgSnapshot::PeerHandshakeAge(const linkfsm::Key& peer) {
  auto p = get(peer);
  return p ? ageSince(clock_, p->lastHandshake) : base::kMaxDuration;
}

linkfsm::WGAuthenticated wgSnapshot::PeerAuthenticatedDirect(const linkfsm::Key& peer) {
  auto p = get(peer);
  if (!p) return {};
  return authenticated(clock_, p->authenticatedEndpoint, p->authenticatedAt);
}

base::Duration wgStateAdapter::PeerHandshakeAge(const linkfsm::Key& peer) {
  if (!tun_) return base::kMaxDuration;
  auto st = tun_->PeerLive(keyText(peer));
  if (!st) return base::kMaxDuration;
  return ageSince(clock_, st->LastHandshake);
}

std::string wgStateAdapter::PeerEndpoint(const linkfsm::Key& peer) {
  if (!tun_) return "";
  auto p = tun_->PeerLive(keyText(peer));
  return p ? p->Endpoint : "";
}

linkfsm::WGAuthenticated wgStateAdapter::PeerAuthenticatedDirect(const linkfsm::Key& peer) {
  if (!tun_) return {};
  auto p = tun_->PeerLive(keyText(peer));
  if (!p) return {};
  return authenticated(clock_, p->AuthenticatedEndpoint, p->AuthenticatedAt);
}

std::shared_ptr<linkfsm::WGStateProvider> wgStateAdapter::SnapshotWGState(const std::vector<linkfsm::Key>&) {
  return std::make_shared<wgSnapshot>(tun_, clock_);
}

}  // namespace kavri::agent
