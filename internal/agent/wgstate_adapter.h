// What WireGuard does for each peer, as the link state machine asks it:
// the handshake age and the live endpoint, looked up in the tunnel peer by
// peer, and a view that stays frozen for one tick. Only the peers a tick
// asks about are read: the whole device is never read per tick, which with
// a very large mesh would cost more than the tick itself.
#pragma once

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

struct wgSnapshotPeer {
  base::Time lastHandshake;  // zero when WireGuard reports none
  std::string endpoint;
  std::string authenticatedEndpoint{};  // empty when none
  base::Time authenticatedAt{};
};

// One tick's frozen view: the peers the tick names are read from the
// tunnel when the view is made, any other peer the first time it is asked
// about; each answers the same for the rest of the tick, and ages are
// measured when asked.
class wgSnapshot final : public linkfsm::WGStateProvider {
 public:
  wgSnapshot(std::shared_ptr<wg::Tunnel> tun, const base::Clock& clock, const std::vector<linkfsm::Key>& peers);
  std::string PeerEndpoint(const linkfsm::Key& peer) override;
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
  using peerMap = std::unordered_map<linkfsm::Key, std::optional<wgSnapshotPeer>, keyHash>;
  // Nothing when the tunnel does not know the peer.
  std::optional<wgSnapshotPeer> read(const linkfsm::Key& peer) const;
  // A pointer into the view; nullopt's address when the tunnel does not
  // know the peer.
  const std::optional<wgSnapshotPeer>& get(const linkfsm::Key& peer);

  std::shared_ptr<wg::Tunnel> tun_;
  const base::Clock& clock_;
  peerMap named_;  // read when made, never changed
  std::mutex mu_;
  peerMap others_;  // guarded by mu_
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
};

}  // namespace kavri::agent
