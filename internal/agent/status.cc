// The agent's read-side views: the status snapshot, copies of the peer
// list and of the tunnel's peers, relay availability, coordination
// reachability and the probe-down table. Each takes mu for a short copy;
// none holds it across a call into the tunnel or a relay client.
#include <algorithm>

#include "internal/agent/agent.h"

namespace kavri::agent {

// Builds the answers other code gets about the agent's condition, mostly by copying fields under
// mu and doing slower work after release. Relay questions all go through this choice of client:
// the home region's if there is one, else the first non-null client in the map, else null. The
// caller must hold mu, which is why Status calls it directly while derpHealthy goes through
// DerpClient, which locks.
derp::ClientPtr Agent::derpClientLocked() const {
  if (auto it = relay.derpClis.find(relay.derpRegion); it != relay.derpClis.end() && it->second) return it->second;
  for (const auto& [region, c] : relay.derpClis) {
    if (c) return c;
  }
  return nullptr;
}

derp::ClientPtr Agent::DerpClient() const {
  std::lock_guard lk(mu);
  return derpClientLocked();
}

agent::Status Agent::Status() const {
  agent::Status s;
  derp::ClientPtr relayCli;
  {
    std::lock_guard lk(mu);
    s.State = lifecycle.state;
    s.LoggedIn = lifecycle.state == agent::State::kLoggedIn || lifecycle.state == agent::State::kUp;
    s.VPNUp = lifecycle.state == agent::State::kUp;
    s.VirtualIP = session.device.VirtualIP;
    // A zero key gives an empty selfKey, which the loop below ignores, so a peer with an empty key
    // is not taken for this node.
    std::string selfKey = session.wgKey.IsZero() ? std::string() : session.wgKey.Public().Base64();
    const std::string& selfID = session.device.ID;
    for (const auto& p : peerSync.peers) {
      // A match on either key or ID marks this node's own entry: a list of three that includes it
      // gives a PeerCount of 2.
      bool self = (!selfKey.empty() && p.PublicKey == selfKey) || (!selfID.empty() && p.ID == selfID);
      if (!self) ++s.PeerCount;
    }
    s.ActiveExitNode = exitNode.activeExitNodeID;
    s.ACLApplied = peerSync.aclApplied;
    if (dns.magicDNS) {
      s.MagicDNSEnabled = true;
      s.MagicDNSSuffix = dns.magicDNS->Suffix();
      s.MagicDNSAddr = dns.magicDNS->Addr();
    }
    s.SubnetRoutesAccepted = datapath.acceptedSubnetRoutes;
    relayCli = derpClientLocked();
  }
  // Sorting works on the copy in s, so it needs no lock and leaves the agent's own order alone.
  std::sort(s.SubnetRoutesAccepted.begin(), s.SubnetRoutesAccepted.end());
  s.DerpAvailable = relayCli && relayCli->Connected();
  // These atomics are read after mu is released, so they may be slightly newer than the fields
  // copied above.
  s.TunnelWedged = datapath.tunPoisoned.load();
  if (auto op = datapath.tunPoisonedOp.load()) s.TunnelWedgedOp = *op;
  s.ReexecFailed = lifecycle.reexecFailedFlag.load();
  if (auto reason = lifecycle.reexecFailedReason.load()) s.ReexecFailedReason = *reason;
  return s;
}

// The snapshot pointer is taken under mu, but the device list is copied after release; the pointer
// keeps the snapshot alive meanwhile.
std::vector<protocol::Device> Agent::Peers() const { return peerSnapshot()->devices; }

std::shared_ptr<const sharedPeerList::snapshot> Agent::peerSnapshot() const {
  std::lock_guard lk(mu);
  return peerSync.peers.shared();
}

base::Result<std::vector<wg::PeerInfo>> Agent::WGPeers() const {
  if (!tun) return std::vector<wg::PeerInfo>{};
  auto got = tun->Peers();
  if (!got) {
    // A stopped tunnel reads as an empty list, just like no tunnel; other errors reach the caller.
    if (base::Is(got.error(), wg::ErrTunnelNotRunning)) return std::vector<wg::PeerInfo>{};
    return base::Fail(got.error());
  }
  return got;
}

std::map<std::string, std::string> Agent::IntentEndpoints() const {
  std::lock_guard lk(mu);
  return peerSync.lastIntentEndpoints;
}

bool Agent::derpHealthy() const {
  derp::ClientPtr relayCli = DerpClient();
  return relayCli && relayCli->Connected();
}

void Agent::setCoordOK(bool ok) {
  std::lock_guard lk(mu);
  if (ok) {
    peerSync.coordUnreachableSince = base::Time();
  } else if (peerSync.coordUnreachableSince.IsZero()) {
    // Only the first failure in a row sets the time: failures at 10:00 and 10:05 leave 10:00, and
    // a success clears it.
    peerSync.coordUnreachableSince = base::Time::Now();
  }
  peerSync.coordOK = ok;
}

bool Agent::coordReachable() const {
  std::lock_guard lk(mu);
  return peerSync.coordOK;
}

void Agent::setProbeDown(const std::string& peerKey, bool down) {
  std::lock_guard lk(mu);
  // A recovered peer keeps its entry with the value false; nothing is erased here.
  diagnostics.probeHealth[peerKey] = down;
}

}  // namespace kavri::agent
