// Stability pinning: failed direct episodes are counted per peer, each
// moves a re-attempt deadline out, and enough of them pin the peer to the
// relay; a settled direct stretch forgives them. The NAT facts come from
// the endpoint discovery.
#include "internal/agent/linkfsm/machine.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {

// A symmetric NAT has its own threshold only when the class is certain; with low confidence the
// general one applies.
int stabilityK(const peerLink& p, const Config& cfg) {
  return p.natKnown == NATClass::kSymmetric && !p.natLowConfidence ? cfg.StabilitySymmetricK : cfg.StabilityK;
}

}  // namespace

// maintainStabilityLocked sets the deadline whatever the NAT class, but it holds back only peers
// behind a confident symmetric NAT.
bool peerLink::recoverGated(SteadyTime now, const Config& cfg) const {
  return cfg.StabilityEnabled && natKnown == NATClass::kSymmetric && !natLowConfidence &&
         base::Before(now, directCommitDeadline);
}

// An unset epoch means no direct stretch is running. Warm-up uses the same test, so either feature
// enables it.
bool peerLink::stabilitySettled(SteadyTime now, const Config& cfg) const {
  if ((!cfg.StabilityEnabled && !cfg.WarmupEnabled) || base::IsUnset(stabilityEpoch)) return false;
  return now >= stabilityEpoch + cfg.StabilitySettleWindow;
}

// Forgets failures, deadline, automatic pin and the current stretch. The NAT class and a manual
// pin stay.
void peerLink::rearmEpisodesLocked() {
  failedDirectEpisodes = 0;
  lastEpisodeAt = base::kUnsetTime;
  directCommitDeadline = base::kUnsetTime;
  autoPinnedRelay = false;
  stabilityEpoch = base::kUnsetTime;
}

// tickOnce calls this for each peer on each tick, with from equal to to when nothing changed;
// without those calls a quiet direct stretch would not be seen to settle.
void Machine::maintainStabilityLocked(peerLink& p, State from, State to, SteadyTime now) {
  if (!cfg_.StabilityEnabled) return;
  const bool fromDirect = isDirectObserve(from), toDirect = isDirectObserve(to);
  if (fromDirect && (to == State::kDirectLost || to == State::kRelayOnly)) {
    // Failures close together count once: at t, t+30 s and t+60 s two are counted. The stamp moves
    // only on a counted failure, so constant flapping cannot put off the next count.
    if (base::Since(now, p.lastEpisodeAt) >= 60s) {
      p.failedDirectEpisodes++;
      p.lastEpisodeAt = now;
      Duration cap = cfg_.StabilityReattemptCap;
      // The static cap can lower the general cap but not raise it.
      if (p.staticEndpoint && cfg_.StabilityReattemptCapStatic > 0ns && cfg_.StabilityReattemptCapStatic < cap) {
        cap = cfg_.StabilityReattemptCapStatic;
      }
      p.directCommitDeadline = now + reattemptDelayFor(p.failedDirectEpisodes, cap);
    }
    // Cleared even when the failure was too soon to count, since the direct stretch is over either
    // way.
    p.stabilityEpoch = base::kUnsetTime;
  }
  // Moves between direct states do not restart the stretch.
  if (toDirect && !fromDirect) p.stabilityEpoch = now;
  // Forgiveness comes before the threshold test; otherwise the old count would pin a settled peer
  // again at once.
  if (toDirect && p.stabilitySettled(now, cfg_)) {
    p.failedDirectEpisodes = 0;
    p.lastEpisodeAt = base::kUnsetTime;
    p.directCommitDeadline = base::kUnsetTime;
    p.autoPinnedRelay = false;
  }
  // Failures are counted for these peers too, so a NAT class that arrives later can pin a peer on
  // its existing count.
  if (!p.pinMode.empty() || p.autoPinnedRelay || p.staticEndpoint || p.natKnown == NATClass::kUnknown) return;
  if (p.failedDirectEpisodes >= stabilityK(p, cfg_)) {
    p.autoPinnedRelay = true;
    // The trial is dropped without endRoamLocked, so it leaves no back-off and no reported
    // outcome.
    p.roam = roamState{};
  }
}

void Machine::SetStabilityEnabled(bool on) {
  std::lock_guard lock(mu_);
  if (cfg_.StabilityEnabled == on) return;
  // Done in both directions, so counts and pins from before a switch do not carry over.
  for (auto& [k, p] : peers_) p->rearmEpisodesLocked();
  cfg_.StabilityEnabled = on;
  nudgeLocked("link-stability-toggle");
}

void Machine::SetLocalNATSignal(NATClass cls, bool lowConfidence) {
  std::lock_guard lock(mu_);
  // A class reported while stability is off is not kept for later.
  if (!cfg_.StabilityEnabled) return;
  for (auto& [k, p] : peers_) {
    p->natKnown = cls;
    p->natLowConfidence = lowConfidence;
  }
  nudgeLocked("nat-signal");
}

void Machine::SetLocalNATSignalExternal(int cls, bool lowConfidence) {
  // 1 is cone, 2 is symmetric, and any other value becomes unknown, which prevents automatic
  // pinning.
  NATClass c = cls == 1 ? NATClass::kCone : cls == 2 ? NATClass::kSymmetric : NATClass::kUnknown;
  SetLocalNATSignal(c, lowConfidence);
}

void Machine::OnLocalEndpointChanged(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  if (!cfg_.StabilityEnabled) return;
  bool rearmed = false;
  for (auto& [k, p] : peers_) {
    if (p->lastLocalEndpoint == endpoint) continue;
    // A first endpoint is no change, so it is stored without forgiving anything.
    if (!p->lastLocalEndpoint.empty()) {
      p->rearmEpisodesLocked();
      rearmed = true;
    }
    p->lastLocalEndpoint = endpoint;
  }
  if (rearmed) nudgeLocked("local-endpoint-change");
}

void Machine::OnPeerEndpointChanged(const Key& peer, const std::string& endpoint) {
  std::lock_guard lock(mu_);
  if (!cfg_.StabilityEnabled) return;
  peerLink* p = peerLocked(peer);
  if (p == nullptr || p->lastPeerEndpoint == endpoint) return;
  // Tests the old value, so the new endpoint may only be stored after this block.
  if (!p->lastPeerEndpoint.empty()) {
    p->rearmEpisodesLocked();
    nudgeLocked("peer-endpoint-change");
  }
  p->lastPeerEndpoint = endpoint;
}

}  // namespace kavri::agent::linkfsm
