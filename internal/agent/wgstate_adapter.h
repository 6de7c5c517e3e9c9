// What WireGuard does for each peer, as the link state machine asks it:
// the handshake age and the live endpoint, read from the tunnel, and a
// frozen copy for all peers of one tick from a single peer-list read.
#pragma once

#include <map>
#include <memory>
#include <string>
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

// One tick's frozen view; ages are measured when asked.
class wgSnapshot final : public linkfsm::WGStateProvider {
 public:
  explicit wgSnapshot(const base::Clock& clock) : clock_(clock) {}
  std::string PeerEndpoint(const linkfsm::Key& peer) override;
  base::Duration PeerHandshakeAge(const linkfsm::Key& peer) override;
  linkfsm::WGAuthenticated PeerAuthenticatedDirect(const linkfsm::Key& peer) override;
  std::map<linkfsm::Key, wgSnapshotPeer> peers;

 private:
  const base::Clock& clock_;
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
