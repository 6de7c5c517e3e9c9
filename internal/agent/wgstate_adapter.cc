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

std::string wgSnapshot::PeerEndpoint(const linkfsm::Key& peer) {
  auto it = peers.find(peer);
  return it == peers.end() ? std::string() : it->second.endpoint;
}

base::Duration wgSnapshot::PeerHandshakeAge(const linkfsm::Key& peer) {
  auto it = peers.find(peer);
  return it == peers.end() ? base::kMaxDuration : ageSince(clock_, it->second.lastHandshake);
}

linkfsm::WGAuthenticated wgSnapshot::PeerAuthenticatedDirect(const linkfsm::Key& peer) {
  auto it = peers.find(peer);
  if (it == peers.end()) return {};
  return authenticated(clock_, it->second.authenticatedEndpoint, it->second.authenticatedAt);
}

base::Duration wgStateAdapter::PeerHandshakeAge(const linkfsm::Key& peer) {
  if (!tun_) return base::kMaxDuration;
  auto st = tun_->PeerStats(keyText(peer));
  if (!st) return base::kMaxDuration;
  return ageSince(clock_, st->LastHandshake);
}

std::string wgStateAdapter::PeerEndpoint(const linkfsm::Key& peer) {
  if (!tun_) return "";
  auto list = tun_->Peers();
  if (!list) return "";
  std::string want = keyText(peer);
  for (const auto& p : *list) {
    if (p.PublicKey == want) return p.Endpoint;
  }
  return "";
}

linkfsm::WGAuthenticated wgStateAdapter::PeerAuthenticatedDirect(const linkfsm::Key& peer) {
  if (!tun_) return {};
  auto list = tun_->Peers();
  if (!list) return {};
  std::string want = keyText(peer);
  for (const auto& p : *list) {
    if (p.PublicKey == want) return authenticated(clock_, p.AuthenticatedEndpoint, p.AuthenticatedAt);
  }
  return {};
}

std::shared_ptr<linkfsm::WGStateProvider> wgStateAdapter::SnapshotWGState(const std::vector<linkfsm::Key>& keys) {
  auto snap = std::make_shared<wgSnapshot>(clock_);
  if (!tun_) return snap;
  auto list = tun_->Peers();
  if (!list) return snap;
  std::map<std::string, const wg::PeerInfo*> index;
  for (const auto& p : *list) index.emplace(p.PublicKey, &p);
  for (const auto& k : keys) {
    auto it = index.find(keyText(k));
    if (it == index.end()) continue;
    const wg::PeerInfo& p = *it->second;
    snap->peers[k] = wgSnapshotPeer{p.LastHandshake, p.Endpoint, p.AuthenticatedEndpoint, p.AuthenticatedAt};
  }
  return snap;
}

}  // namespace kavri::agent
