// The agent's read-side views: the status snapshot, copies of the peer
// list and of the tunnel's peers, relay availability, coordination
// reachability and the probe-down table. Each takes mu for a short copy;
// none holds it across a call into the tunnel or a relay client.
#include <algorithm>

#include "internal/agent/agent.h"

namespace kavri::agent {

derp::ClientPtr Agent::derpClientLocked() const {
  if (auto it = derpClis.find(derpRegion); it != derpClis.end() && it->second) return it->second;
  for (const auto& [region, c] : derpClis) {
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
  derp::ClientPtr relay;
  {
    std::lock_guard lk(mu);
    s.State = state;
    s.LoggedIn = state == agent::State::kLoggedIn || state == agent::State::kUp;
    s.VPNUp = state == agent::State::kUp;
    s.VirtualIP = device.VirtualIP;
    std::string selfKey = wgKey.IsZero() ? std::string() : wgKey.Public().Base64();
    const std::string& selfID = device.ID;
    for (const auto& p : peers) {
      bool self = (!selfKey.empty() && p.PublicKey == selfKey) || (!selfID.empty() && p.ID == selfID);
      if (!self) ++s.PeerCount;
    }
    s.ActiveExitNode = activeExitNodeID;
    s.ACLApplied = aclApplied;
    if (magicDNS) {
      s.MagicDNSEnabled = true;
      s.MagicDNSSuffix = magicDNS->Suffix();
      s.MagicDNSAddr = magicDNS->Addr();
    }
    s.SubnetRoutesAccepted = acceptedSubnetRoutes;
    relay = derpClientLocked();
  }
  std::sort(s.SubnetRoutesAccepted.begin(), s.SubnetRoutesAccepted.end());
  s.DerpAvailable = relay && relay->Connected();
  s.TunnelWedged = tunPoisoned.load();
  if (auto op = tunPoisonedOp.load()) s.TunnelWedgedOp = *op;
  s.ReexecFailed = reexecFailedFlag.load();
  if (auto reason = reexecFailedReason.load()) s.ReexecFailedReason = *reason;
  return s;
}

std::vector<protocol::Device> Agent::Peers() const {
  std::lock_guard lk(mu);
  return peers;
}

base::Result<std::vector<wg::PeerInfo>> Agent::WGPeers() const {
  if (!tun) return std::vector<wg::PeerInfo>{};
  auto got = tun->Peers();
  if (!got) {
    if (base::Is(got.error(), wg::ErrTunnelNotRunning)) return std::vector<wg::PeerInfo>{};
    return base::Fail(got.error());
  }
  return got;
}

std::map<std::string, std::string> Agent::IntentEndpoints() const {
  std::lock_guard lk(mu);
  return lastIntentEndpoints;
}

bool Agent::derpHealthy() const {
  derp::ClientPtr relay = DerpClient();
  return relay && relay->Connected();
}

void Agent::setCoordOK(bool ok) {
  std::lock_guard lk(mu);
  if (ok) {
    coordUnreachableSince = base::Time();
  } else if (coordUnreachableSince.IsZero()) {
    coordUnreachableSince = base::Time::Now();
  }
  coordOK = ok;
}

bool Agent::coordReachable() const {
  std::lock_guard lk(mu);
  return coordOK;
}

void Agent::setProbeDown(const std::string& peerKey, bool down) {
  std::lock_guard lk(mu);
  probeHealth[peerKey] = down;
}

}  // namespace kavri::agent
