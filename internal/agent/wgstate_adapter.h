// What WireGuard does for each peer, as the link state machine asks it:
// the handshake age and the live endpoint, looked up in the tunnel peer by
// peer, and a view that stays frozen for one tick. Only the peers a tick
// asks about are read: the whole device is never read per tick, which with
// a very large mesh would cost more than the tick itself.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agent/linkfsm/linkfsm.h"
#include "internal/base/clock.h"
#include "internal/wg/tunnel.h"

namespace kavri::agent {

// Slots kept from one tick's view for the next: a peer whose endpoints
// are the same objects keeps its texts.
struct wgSlotPool {
  std::mutex mu;
  std::vector<wireguard::PeerLiveSlot> spare;  // guarded by mu
};

// One tick's frozen view: the peers the tick names are read from the
// tunnel in one pass when the view is made, any other peer the first time
// it is asked about; each answers the same for the rest of the tick, and
// ages are measured when asked. Peers asked about in the order they were
// named are found without a search.
class wgSnapshot final : public linkfsm::WGStateProvider {
 public:
  wgSnapshot(std::shared_ptr<wg::Tunnel> tun, const base::Clock& clock, const std::vector<linkfsm::Key>& peers,
             std::shared_ptr<wgSlotPool> pool = nullptr);
  ~wgSnapshot() override;
  wgSnapshot(const wgSnapshot&) = delete;
  wgSnapshot& operator=(const wgSnapshot&) = delete;
  std::string PeerEndpoint(const linkfsm::Key& peer) override;
  void PeerEndpointInto(const linkfsm::Key& peer, std::string& out) override;
  base::Duration PeerHandshakeAge(const linkfsm::Key& peer) override;
  linkfsm::WGAuthenticated PeerAuthenticatedDirect(const linkfsm::Key& peer) override;

 private:
  struct keyHash {
    size_t operator()(const linkfsm::Key& k) const {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  // The peer's slot; null when the tunnel does not know the peer.
  const wireguard::PeerLiveSlot* get(const linkfsm::Key& peer);
  std::optional<size_t> namedIndex(const linkfsm::Key& peer);

  std::shared_ptr<wg::Tunnel> tun_;
  const base::Clock& clock_;
  std::shared_ptr<wgSlotPool> pool_;
  base::Time readAt_;                           // wall time the named peers were read
  std::vector<wireguard::PeerLiveSlot> named_;  // read when made, never changed
  std::atomic<size_t> cursor_{0};               // where the last named peer was found
  std::mutex mu_;
  std::unordered_map<linkfsm::Key, size_t, keyHash> index_;                    // guarded by mu_; built on a miss
  std::unordered_map<linkfsm::Key, wireguard::PeerLiveSlot, keyHash> others_;  // guarded by mu_
};

class wgStateAdapter final : public linkfsm::WGStateProvider, public linkfsm::WGStateSnapshotter {
 public:
  explicit wgStateAdapter(std::shared_ptr<wg::Tunnel> tun, const base::Clock& clock = base::RealClock())
      : tun_(std::move(tun)), clock_(clock) {}
  // The largest duration when there was no handshake or it cannot be read.
  base::Duration PeerHandshakeAge(const linkfsm::Key& peer) override;
  // Empty when unknown.
  std::string PeerEndpoint(const linkfsm::Key& peer) override;
  // None when unknown.
  linkfsm::WGAuthenticated PeerAuthenticatedDirect(const linkfsm::Key& peer) override;
  std::shared_ptr<linkfsm::WGStateProvider> SnapshotWGState(const std::vector<linkfsm::Key>& peers) override;

 private:
  std::shared_ptr<wg::Tunnel> tun_;  // fixed for the agent's life
  const base::Clock& clock_;
  std::shared_ptr<wgSlotPool> pool_ = std::make_shared<wgSlotPool>();
};

}  // namespace kavri::agent
