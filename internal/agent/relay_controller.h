// The relay controller: per peer, the relay region (or regions) that
// relayed packets go through, and the set of regions alive enough to carry
// traffic. One controller per installed set of relay clients; the transport
// bind asks it for every relayed packet.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/linklog/emitter.h"
#include "internal/base/context.h"
#include "internal/wg/bind.h"

namespace kavri::agent {

// A peer's relay capability from the peer list.
struct PeerCap {
  bool Capable = false;         // the peer's failoverCapable
  std::string Home;             // its homeRegionID
  std::string PreferredRegion;  // its preferredRegion
};

class RelayController : public wg::RelaySelector, public wg::multiRegionSelector {
 public:
  // Replaces the capability table and takes in the preferred regions.
  virtual void SetPeerCapabilities(const std::map<wg::Key, PeerCap>& caps) = 0;
  // Schedules a rebalance after a jitter.
  virtual void Rebalance(const std::string& reason) = 0;
  // Pins the peer to the region; an empty region removes the pin.
  virtual void SetManualRegion(const std::string& region, const wg::Key& peer) = 0;
  virtual std::vector<std::string> AltRegionsForPeer(const wg::Key& peer) = 0;
  virtual void SetEmitter(std::shared_ptr<linklog::Emitter> emitter) = 0;
  // The periodic work; returns when ctx ends.
  virtual void Run(const base::Context& ctx) = 0;
};

}  // namespace kavri::agent
