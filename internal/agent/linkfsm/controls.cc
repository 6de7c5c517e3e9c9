// The controls the agent core and its reporters use beside the wiring:
// the frozen WireGuard view the tick reads, per-peer snapshots for the
// link status, relay congestion and the measure-only quality switch.
#include "internal/agent/linkfsm/machine.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

// Gives callers a steady view of peers and takes in outside signals about them. snapshotWGState
// copies the provider's answers into a frozenWGState, whose lookups then need no provider and
// return a default for a peer not in the map. The Machine methods work under mu_ on live peer
// state: SetPeerRelayCongestedAt records congestion, and SnapshotForPeer returns it by value with
// the averages.
std::string frozenWGState::PeerEndpoint(const Key& peer) {
  auto it = peers.find(peer);
  return it == peers.end() ? std::string() : it->second.endpoint;
}

// A missing peer gets the largest age, so it reads as long stale and not as freshly shaken.
Duration frozenWGState::PeerHandshakeAge(const Key& peer) {
  auto it = peers.find(peer);
  return it == peers.end() ? base::kMaxDuration : it->second.age;
}

WGAuthenticated frozenWGState::PeerAuthenticatedDirect(const Key& peer) {
  auto it = peers.find(peer);
  return it == peers.end() ? WGAuthenticated{} : it->second.authenticated;
}

std::shared_ptr<WGStateProvider> snapshotWGState(const std::shared_ptr<WGStateProvider>& wg,
                                                 const std::vector<Key>& peers) {
  if (!wg) return nullptr;
  // A provider that can snapshot itself does so; otherwise each key costs three separate calls.
  // The copy built below keeps no reference to wg.
  if (auto* s = dynamic_cast<WGStateSnapshotter*>(wg.get())) return s->SnapshotWGState(peers);
  auto frozen = std::make_shared<frozenWGState>();
  for (const auto& k : peers)
    frozen->peers[k] = frozenWGPeer{wg->PeerHandshakeAge(k), wg->PeerEndpoint(k), wg->PeerAuthenticatedDirect(k)};
  return frozen;
}

bool Machine::ForceRelay() {
  std::lock_guard lock(mu_);
  return forceRelay_;
}

void Machine::SetQualityRerouteMeasure(bool on) {
  std::lock_guard lock(mu_);
  // An unchanged value returns early and so causes no needless nudge.
  if (cfg_.QualityRerouteMeasure == on) return;
  cfg_.QualityRerouteMeasure = on;
  nudgeLocked("quality-reroute-measure");
}

void Machine::SetPeerRelayCongestedAt(const Key& peer, bool congested, base::Time at) {
  SteadyTime t = at.IsZero() ? clock_.Now() : toSteady(at);
  std::lock_guard lock(mu_);
  peerLink* p = peerLocked(peer);
  if (p == nullptr) return;
  // Set by a "not congested" report too, so the snapshot can tell that answer from no report at
  // all.
  p->relayCongestionKnown = true;
  if (!congested) {
    p->relayCongestedSince = base::kUnsetTime;
    return;
  }
  // Only the step from clear to congested opens an episode and sets its start. Reports of true,
  // true, false, true count two episodes.
  if (base::IsUnset(p->relayCongestedSince)) {
    p->relayCongestedSince = t;
    p->relayBusyEpisodes++;
  }
}

PeerSnapshot Machine::SnapshotForPeer(const Key& peer) {
  std::lock_guard lock(mu_);
  peerLink* p = peerLocked(peer);
  if (p == nullptr) return {};
  SteadyTime now = clock_.Now();
  PeerSnapshot s;
  std::map<std::string, int64_t> regions;
  for (const auto& [region, stats] : p->rttByRegion) {
    auto seen = p->lastRegionObservedAt.find(region);
    // Regions last observed more than 90 s ago are left out, so an old average does not pass for a
    // current one.
    if (!stats || seen == p->lastRegionObservedAt.end() || base::Since(now, seen->second) > 90s) continue;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(stats->EWMA()).count();
    // An average under 1 ms truncates to 0 and is dropped too. If no region remains,
    // RelayRTTByRegion stays unset.
    if (ms > 0) regions[region] = ms;
  }
  if (!regions.empty()) s.RelayRTTByRegion = std::move(regions);
  s.State = p->state;
  s.RTTDirect = p->rttDirect.EWMA();
  s.RTTRelay = p->rttRelay.EWMA();
  s.DirectJitter = p->rttDirect.Jitter();
  s.RelayJitter = p->rttRelay.Jitter();
  s.LossPct = p->lossDirect.LossPct(now, cfg_.LossWindow);
  s.RelayLossPct = p->lossRelay.LossPct(now, cfg_.LossWindow);
  s.Settled = p->settled;
  s.RelayNoAdvantage = p->relayNoAdvantage;
  s.RaddrMatchTotal = p->raddrMatchTotal;
  s.RaddrMismatchTotal = p->raddrMismatchTotal;
  if (p->relayCongestionKnown) {
    s.RelayCongested = !base::IsUnset(p->relayCongestedSince);
    s.RelayBusyEpisodes = p->relayBusyEpisodes;
  }
  return s;
}

}  // namespace kavri::agent::linkfsm
