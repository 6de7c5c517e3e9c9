// A peer's life cycle inside the device: started with the device, stopped
// and wiped when the device goes down or the peer is removed, and its
// sessions expired when our own key changes.
#include "internal/wireguard/peer.h"

#include "internal/base/encoding.h"
#include "internal/wireguard/device_impl.h"

namespace kavri::wireguard {

std::string Peer::Name() const {
  // A 32-byte key encodes to 44 characters ending in one '=', so offset 39 takes the last four
  // before the padding.
  std::string b64 = base::Base64Encode(public_key);
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

void DeviceImpl::StartPeer(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(peer->mu);
  peer->running = true;
}

void DeviceImpl::StopPeer(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(peer->mu);
    peer->running = false;
    peer->timers.Stop();
  }
  // Must run after the scope above releases mu: it locks mu again, and std::mutex is not
  // recursive.
  ZeroAndFlushAll(*peer);
}

void DeviceImpl::ZeroAndFlushAll(Peer& peer) {
  std::vector<uint32_t> indices;
  {
    std::lock_guard hs_lock(peer.handshake_mu);
    // Read before Clear. handshake_mu is taken before mu, and the gathered indices are deleted
    // after both are released.
    indices.push_back(peer.handshake.local_index);
    peer.handshake.Clear();
    std::lock_guard lock(peer.mu);
    for (auto* kp : {&peer.previous, &peer.current, &peer.next}) {
      if (*kp) indices.push_back((*kp)->local_index);
      kp->reset();
    }
    peer.staged.clear();
  }
  for (uint32_t idx : indices) DeleteIndex(idx);
}

void DeviceImpl::ExpireCurrentKeypairs(Peer& peer) {
  std::vector<uint32_t> indices;
  {
    std::lock_guard hs_lock(peer.handshake_mu);
    indices.push_back(peer.handshake.local_index);
    peer.handshake.Clear();
    // Backdated one second beyond kRekeyTimeout, so the last handshake counts as older than that
    // interval.
    peer.handshake.last_sent_handshake = clock_.Now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  std::lock_guard lock(peer.mu);
  // These sessions stay in place with their send counter at the limit; previous is left alone.
  for (auto* kp : {&peer.current, &peer.next}) {
    if (*kp) (*kp)->send_nonce = kRejectAfterMessages;
  }
  for (uint32_t idx : indices) DeleteIndex(idx);
}

void DeviceImpl::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock lock(allowed_mu_);
    allowed_ips_.RemoveByPeer(peer);
  }
  StopPeer(peer);
  // A different Peer object under the same key stays. The list entry goes first, as its position
  // is stored in the map entry.
  if (auto it = peers_by_key_.find(peer->public_key); it != peers_by_key_.end() && it->second.peer == peer) {
    peers_.erase(it->second.pos);
    peers_by_key_.erase(it);
  }
}

}  // namespace kavri::wireguard
