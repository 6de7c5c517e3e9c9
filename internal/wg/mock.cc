/*
 * Keeps the fake tunnel's state in memory behind one mutex, which each method here takes for its
 * whole body. SetPeers stores the list, and Peers joins it with the separately stored statistics
 * on each call, so the two can be set in either order. Both need a preceding Start.
 */
#include "internal/wg/mock.h"

namespace kavri::wg {

bool mockPeersEqual(const std::vector<Peer>& old, const std::vector<Peer>& now) {
  if (old.size() != now.size()) return false;
  std::map<std::string, const Peer*> index;
  // The index points into `old`, so that vector must stay unmodified until the comparison ends.
  for (const auto& p : old) index[p.PublicKey] = &p;
  for (const auto& p : now) {
    auto it = index.find(p.PublicKey);
    if (it == index.end() || !peersEqual(*it->second, p)) return false;
  }
  return true;
}

int Mock::EffectiveMTU() {
  std::lock_guard lock(mu);
  return effMTU;
}

bool Mock::IsRunning() {
  std::lock_guard lock(mu);
  return running;
}

base::Result<wg::PeerStats> Mock::PeerStats(const std::string& publicKey) {
  std::lock_guard lock(mu);
  auto it = peerStats.find(publicKey);
  if (it == peerStats.end()) return base::Fail(ErrPeerNotFound);
  return it->second;
}

base::Result<std::vector<PeerInfo>> Mock::Peers() {
  std::lock_guard lock(mu);
  if (!running) return base::Fail(ErrTunnelNotRunning);
  std::vector<PeerInfo> out;
  for (const auto& p : lastPeers) {
    PeerInfo info{p.PublicKey, p.Endpoint, p.AllowedIPs, {}, 0, 0};
    // A peer without stored statistics is still listed, with zero counters and no handshake time.
    if (auto it = peerStats.find(p.PublicKey); it != peerStats.end()) {
      info.LastHandshake = it->second.LastHandshake;
      info.RxBytes = it->second.RxBytes;
      info.TxBytes = it->second.TxBytes;
    }
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<bool> Mock::SetPeers(const std::vector<Peer>& peers) {
  std::lock_guard lock(mu);
  if (!running) return base::Fail(ErrTunnelNotRunning);
  // Compare before storing; after the assignment the old list is gone.
  bool changed = !mockPeersEqual(lastPeers, peers);
  lastPeers = peers;
  return changed;
}

base::Status Mock::Start() {
  std::lock_guard lock(mu);
  if (running) return base::Failf("wg.Mock: already running");
  running = true;
  return base::Ok();
}

base::Status Mock::Stop() {
  std::lock_guard lock(mu);
  // Stopping a tunnel that is not running also succeeds, unlike a second Start.
  running = false;
  return base::Ok();
}

void Mock::SetPeerStats(const std::string& publicKey, const wg::PeerStats& stats) {
  std::lock_guard lock(mu);
  peerStats[publicKey] = stats;
}

void Mock::SetEffectiveMTU(int mtu) {
  std::lock_guard lock(mu);
  effMTU = mtu;
}

std::vector<Peer> Mock::LastPeers() {
  std::lock_guard lock(mu);
  return lastPeers;
}

}  // namespace kavri::wg
