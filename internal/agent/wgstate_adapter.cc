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

wgSnapshot::wgSnapshot(std::shared_ptr<wg::Tunnel> tun, const base::Clock& clock,
                       const std::vector<linkfsm::Key>& peers)
    : tun_(std::move(tun)), clock_(clock) {
  named_.reserve(peers.size());
  for (const auto& k : peers) named_.emplace(k, read(k));
}

std::optional<wgSnapshotPeer> wgSnapshot::read(const linkfsm::Key& peer) const {
  if (!tun_) return std::nullopt;
  auto p = tun_->PeerLive(keyText(peer));
  if (!p) return std::nullopt;
  return wgSnapshotPeer{p->LastHandshake, std::move(p->Endpoint), std::move(p->AuthenticatedEndpoint),
                        p->AuthenticatedAt};
}

const std::optional<wgSnapshotPeer>& wgSnapshot::get(const linkfsm::Key& peer) {
  if (auto it = named_.find(peer); it != named_.end()) return it->second;
  {
    std::lock_guard lk(mu_);
    if (auto it = others_.find(peer); it != others_.end()) return it->second;
  }
  auto v = read(peer);
  std::lock_guard lk(mu_);
  // Elements of an unordered map stay where they are as it grows.
  return others_.emplace(peer, std::move(v)).first->second;
}

std::string wgSnapshot::PeerEndpoint(const linkfsm::Key& peer) {
  const auto& p = get(peer);
  return p ? p->endpoint : std::string();
}

base::Duration wgSnapshot::PeerHandshakeAge(const linkfsm::Key& peer) {
  const auto& p = get(peer);
  return p ? ageSince(clock_, p->lastHandshake) : base::kMaxDuration;
}

linkfsm::WGAuthenticated wgSnapshot::PeerAuthenticatedDirect(const linkfsm::Key& peer) {
  const auto& p = get(peer);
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

std::shared_ptr<linkfsm::WGStateProvider> wgStateAdapter::SnapshotWGState(const std::vector<linkfsm::Key>& peers) {
  return std::make_shared<wgSnapshot>(tun_, clock_, peers);
}

}  // namespace kavri::agent
