// The machine object: construction and wiring, the nudge, receive health,
// the peer set and the controls the agent core drives.
#include "internal/agent/linkfsm/machine.h"

#include "internal/base/encoding.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

// Eight Base64 characters carry 48 bits, the first six bytes of the key, so two keys that agree in
// those bytes get the same text. It labels log events and must not serve as a lookup key.
std::string peerShort(const Key& k) { return base::Base64Encode(std::span<const uint8_t>(k)).substr(0, 8); }

std::shared_ptr<LinkFSM> New(const Config& cfg, std::shared_ptr<DiscoSender> sender, const base::Clock& clock) {
  return std::make_shared<Machine>(cfg, std::move(sender), clock);
}

Machine::Machine(const Config& cfg, std::shared_ptr<DiscoSender> sender, const base::Clock& clock)
    : cfg_(cfg), sender_(std::move(sender)), clock_(clock) {}

// Carries a wall time over to the steady clock by its distance from the wall clock's present
// reading: a time 5 s before WallNow becomes 5 s before Now. A zero time maps to kUnsetTime rather
// than to a point far in the past.
SteadyTime Machine::toSteady(base::Time t) const {
  if (t.IsZero()) return base::kUnsetTime;
  return clock_.Now() + std::chrono::duration_cast<Duration>(t.ToSystem() - clock_.WallNow());
}

// The map owns the link, so the pointer is good only while mu_ is held: RemovePeers destroys the
// object. Null means the peer is not listed, which callers must check.
peerLink* Machine::peerLocked(const Key& k) {
  auto it = peers_.find(k);
  return it == peers_.end() ? nullptr : it->second.get();
}

void Machine::nudge(std::string_view reason) {
  // The reason is stored before the signal, so whoever the signal wakes finds it there. A reason
  // not yet taken is overwritten: two nudges in a row leave only the second text.
  pendingReason_.store(std::make_shared<const std::string>(reason));
  nudgeCh_.Notify();
}

std::string Machine::TakePendingReason() {
  // Reading and clearing are one atomic step. A reason stored at the same moment is either
  // returned here or kept for the next call, never wiped unread.
  auto r = pendingReason_.exchange(nullptr);
  return r ? *r : std::string();
}

void Machine::SetSelfPubKey(const Key& key) {
  std::lock_guard lock(mu_);
  selfPubKey_ = key;
}

void Machine::SetMetricsHook(std::shared_ptr<MetricsHook> hook) {
  std::lock_guard lock(mu_);
  metrics_ = std::move(hook);
}

void Machine::SetWGStateProvider(std::shared_ptr<WGStateProvider> provider) {
  std::lock_guard lock(mu_);
  wgState_ = std::move(provider);
}

void Machine::SetEmitter(std::shared_ptr<linklog::Emitter> emitter) {
  std::lock_guard lock(mu_);
  emitter_ = std::move(emitter);
}

// The end of the hold itself counts as healthy: with the hold ending at 13 s, a reading at 13 s is
// already true.
bool Machine::recvHealthyLocked(SteadyTime now) const { return !base::Before(now, recvUnhealthyUntil_); }

bool Machine::recvHealthyAt(SteadyTime now) {
  std::lock_guard lock(mu_);
  return recvHealthyLocked(now);
}

bool Machine::RecvHealthy() { return recvHealthyAt(clock_.Now()); }

void Machine::extendRecvUnhealthyLocked(SteadyTime now) {
  SteadyTime until = now + 3s;
  // The hold only ever moves later. A restart at 10 s holds until 13 s, and another at 12 s moves
  // that to 15 s.
  if (base::IsUnset(recvUnhealthyUntil_) || recvUnhealthyUntil_ < until) recvUnhealthyUntil_ = until;
}

void Machine::NotifyRecvRestart() {
  std::lock_guard lock(mu_);
  extendRecvUnhealthyLocked(clock_.Now());
}

// The order of the checks is the precedence: force relay beats any pin, and a pin beats both the
// automatic relay pin and the link state. A pin text other than "relay" or "direct" counts as no
// pin, and an unknown peer gets "relay".
std::string Machine::effectivePeerModeLocked(const peerLink* p) const {
  if (forceRelay_ || p == nullptr) return "relay";
  if (p->pinMode == "relay" || p->pinMode == "direct") return p->pinMode;
  if (!p->autoPinnedRelay && isDirectObserve(p->state)) return "direct";
  return "relay";
}

void Machine::addPeerLocked(const Key& peer, SteadyTime now) {
  // A peer already listed keeps its state, learned endpoints and pin, so the same list can be
  // applied again without restarting its links.
  if (peers_.contains(peer)) return;
  auto p = std::make_unique<peerLink>();
  p->pubkey = peer;
  p->state = State::kInit;
  p->enteredAt = now;
  if (cfg_.WarmupEnabled) {
    p->connectedAt = now;
    p->warmupUntil = now + cfg_.WarmupWindow;
  }
  peers_.emplace(peer, std::move(p));
}

void Machine::AddPeer(const Key& peer) { AddPeers({peer}); }

void Machine::AddPeers(const std::vector<Key>& peers) {
  std::lock_guard lock(mu_);
  // One clock reading under one lock gives all peers new in this batch the same enteredAt.
  const SteadyTime now = clock_.Now();
  for (const auto& k : peers) addPeerLocked(k, now);
}

void Machine::RemovePeer(const Key& peer) { RemovePeers({peer}); }

void Machine::RemovePeers(const std::vector<Key>& peers) {
  std::lock_guard lock(mu_);
  // Unknown or repeated keys are no-ops. The link's whole history goes with it, so a peer added
  // again starts from init.
  for (const auto& k : peers) peers_.erase(k);
}

std::string Machine::LinkMode(const Key& peer) {
  std::lock_guard lock(mu_);
  return effectivePeerModeLocked(peerLocked(peer));
}

// Returns the address of the roam trial the new pin cancelled, or an invalid one when there was
// none, so that the caller can report it once the lock is released. Needs mu_ held.
netx::AddrPort Machine::setPeerPinLocked(std::string_view pin, const Key& peer) {
  peerLink* p = peerLocked(peer);
  // Setting the same pin again neither nudges nor ends a running trial.
  if (p == nullptr || p->pinMode == pin) return {};
  p->pinMode = std::string(pin);
  nudgeLocked("pin-change");
  netx::AddrPort cancelled;
  if (p->roamActiveLocked()) {
    // Copied out first, since the reset on the next line wipes the address.
    cancelled = p->roam.addr;
    p->roam = roamState{};
  }
  return cancelled;
}

void Machine::emitRoamsOverridden(const std::vector<std::pair<Key, netx::AddrPort>>& cancelled,
                                  const std::shared_ptr<linklog::Emitter>& emitter) {
  if (!emitter) return;
  for (const auto& [peer, addr] : cancelled) {
    emitter->Emit("linkfsm:roam-grace", peerShort(peer),
                  {{"phase", std::string("overridden")}, {"addr", addr.String()}});
  }
}

void Machine::SetPeerPin(std::string_view pin, const Key& peer) {
  std::vector<std::pair<Key, netx::AddrPort>> cancelled;
  std::shared_ptr<linklog::Emitter> emitter;
  {
    std::lock_guard lock(mu_);
    if (auto a = setPeerPinLocked(pin, peer); a.IsValid()) cancelled.emplace_back(peer, a);
    // The copy taken under the lock keeps this emitter alive for the call below, even if
    // SetEmitter replaces it in between.
    emitter = emitter_;
  }
  emitRoamsOverridden(cancelled, emitter);
}

std::vector<PinnedPeer> Machine::PinPeers(base::Time wallNow, const std::vector<PeerPin>& pins) {
  const SteadyTime now = toSteady(wallNow);
  std::vector<PinnedPeer> out;
  out.reserve(pins.size());
  std::vector<std::pair<Key, netx::AddrPort>> cancelled;
  std::shared_ptr<linklog::Emitter> emitter;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : pins) {
      if (auto a = setPeerPinLocked(p.pin, p.peer); a.IsValid()) cancelled.emplace_back(p.peer, a);
      // Looked up and answered in the same hold of the lock that set the pin, so the mode and
      // hints reflect it. An unlisted peer still gets an entry, "relay" with empty hints, which
      // keeps the results in step with pins.
      peerLink* link = peerLocked(p.peer);
      out.push_back({effectivePeerModeLocked(link), endpointHintsLocked(link, now)});
    }
    emitter = emitter_;
  }
  emitRoamsOverridden(cancelled, emitter);
  return out;
}

void Machine::SetPeerLAN(bool lan, const Key& peer) {
  std::lock_guard lock(mu_);
  if (peerLink* p = peerLocked(peer)) p->directIsLAN = lan;
}

void Machine::SetPeerStaticEndpoint(bool isStatic, const Key& peer) {
  std::lock_guard lock(mu_);
  if (peerLink* p = peerLocked(peer)) p->staticEndpoint = isStatic;
}

void Machine::SetPeerRelayNoAdvantage(bool noAdvantage, const Key& peer) {
  std::lock_guard lock(mu_);
  if (peerLink* p = peerLocked(peer)) p->relayNoAdvantage = noAdvantage;
}

void Machine::SetPeerPathFacts(const std::vector<PeerPathFacts>& facts) {
  std::lock_guard lock(mu_);
  for (const auto& f : facts) {
    peerLink* p = peerLocked(f.peer);
    if (p == nullptr) continue;
    p->directIsLAN = f.lan;
    p->staticEndpoint = f.staticEndpoint;
    p->relayNoAdvantage = f.relayNoAdvantage;
  }
}

void Machine::SetPeerAltRegions(const std::map<Key, std::vector<std::string>>& regions) {
  std::lock_guard lock(mu_);
  for (auto& [k, p] : peers_) {
    auto it = regions.find(k);
    // The map replaces the whole assignment: a listed peer missing from it loses its regions, so
    // callers must pass the full set each time. Keys of unlisted peers are ignored.
    p->altRegions = it == regions.end() ? std::vector<std::string>{} : it->second;
  }
}

linkfsm::EndpointHints Machine::endpointHintsLocked(peerLink* p, SteadyTime now) {
  if (p == nullptr) return {};
  // Asking for hints also changes the link. Pruning comes first because the next line drops a
  // verified endpoint that has left the learned list; in the other order an endpoint aging out now
  // would be offered once more.
  p->pruneLearnedLocked(now, cfg_);
  if (p->verifiedDirect.IsValid() && !p->learnedHasLocked(p->verifiedDirect)) p->verifiedDirect = {};
  linkfsm::EndpointHints h;
  // Only where WireGuard itself has met the peer: an endpoint that only
  // answered disco may be anyone who knows the peer's public key.
  if (p->authenticatedLocked(p->verifiedDirect, now)) h.VerifiedDirect = p->verifiedDirect;
  // Holding the direct path needs a running roam trial and nothing that decides the mode
  // otherwise. Any pin rules it out, "direct" included.
  h.HoldLiveDirect =
      p->roamActiveLocked() && p->pinMode.empty() && !p->autoPinnedRelay && !forceRelay_ && !p->recoverGated(now, cfg_);
  return h;
}

linkfsm::EndpointHints Machine::EndpointHints(base::Time wallNow, const Key& peer) {
  SteadyTime now = toSteady(wallNow);
  std::lock_guard lock(mu_);
  return endpointHintsLocked(peerLocked(peer), now);
}

void Machine::SetQualityRerouteMode(bool measure, bool enforce) {
  std::lock_guard lock(mu_);
  // Without a real change there is no nudge, which would make the agent re-apply the peer
  // configuration for nothing.
  if (cfg_.QualityRerouteMeasure == measure && cfg_.QualityRerouteEnabled == enforce) return;
  cfg_.QualityRerouteMeasure = measure;
  cfg_.QualityRerouteEnabled = enforce;
  nudgeLocked("quality-reroute-mode");
}

void Machine::SetRecoverSymmetry(bool on) {
  std::lock_guard lock(mu_);
  if (cfg_.RecoverSymmetryEnabled == on) return;
  // Both gate timers restart on either toggle, so time counted under the old rule does not count
  // towards the new one.
  for (auto& [k, p] : peers_) {
    p->recoverGateSince = base::kUnsetTime;
    p->recoverGateDipSince = base::kUnsetTime;
  }
  cfg_.RecoverSymmetryEnabled = on;
  nudgeLocked("recover-symmetry-toggle");
}

void Machine::NotifyRelayRegionChanged(const Key& peer) {
  std::lock_guard lock(mu_);
  if (peerLink* p = peerLocked(peer)) {
    p->relayRegionChangedAt = clock_.Now();
    p->recoverGateSince = base::kUnsetTime;
    p->recoverGateDipSince = base::kUnsetTime;
  }
  // Sent even when the peer is not listed.
  nudgeLocked("relay-region-change");
}

void Machine::NotifyRelayRegionSetChanged() { nudge("relay-region-change"); }

namespace {

// Re-arms warm-up when it is on and the last arm is old enough.
void rearmWarmupLocked(peerLink& p, SteadyTime now, bool full, const Config& cfg) {
  // connectedAt doubles as the time of the last arm. With a 60 s minimum and an arm at 10 s, a
  // call at 69 s changes nothing and one at 70 s re-arms.
  if (!cfg.WarmupEnabled || base::Since(now, p.connectedAt) < cfg.MinRewarmInterval) return;
  p.connectedAt = now;
  p.warmupUntil = now + cfg.WarmupWindow;
  p.settled = false;
  p.settledCount = 0;
  p.dequeueRingFill = p.dequeueRingPos = 0;
  p.rttDirectRaw.reset();
  p.rttRelayRaw.reset();
  // Only a full re-arm forgives the instability penalty and the flip history. A network change
  // asks for it; lifting force relay does not.
  if (full) {
    p.unstableUntil = base::kUnsetTime;
    p.flipsInLastMinute.clear();
    p.lastSwitchAt = base::kUnsetTime;
  }
}

// Back to init from scratch, keeping pins, peer-list facts and the
// statistics the reset does not name.
void restartPeerLocked(peerLink& p, SteadyTime now) {
  p.state = State::kInit;
  p.enteredAt = now;
  p.directConsecOK = p.directConsecBad = 0;
  p.directRecent = 0;
  p.directRecentN = 0;
  p.cooldownUntil = base::kUnsetTime;
  p.lastLinkMode.clear();
  p.lastLiveKind.clear();
  p.lastLiveFlipAt = base::kUnsetTime;
  p.relayOnlyConfirmUntil = base::kUnsetTime;
  p.liveFlipSuppressed = 0;
  p.rttDirect.reset();
  p.rttRelay.reset();
  p.rttDirectRaw.reset();
  p.rttRelayRaw.reset();
  p.qualBreachSince = p.shadowQualBreachSince = base::kUnsetTime;
  p.recoverGateSince = p.recoverGateDipSince = base::kUnsetTime;
  // The list and the verified endpoint are cleared together, as the latter is only kept while it
  // is in the list.
  p.learned.clear();
  p.verifiedDirect = {};
  // The next tick notes WireGuard's source again, and learns it while
  // its proof holds.
  p.authDirect = {};
  // noteAuthenticatedLocked refuses a time no newer than the one stored for the same address.
  // Clearing both fields lets the same source be taken again with its old time.
  p.authDirectAt = base::kUnsetTime;
  p.roam = roamState{};
  p.lastReason.clear();
}

}  // namespace

// The two directions differ. Turning it on only ends roam trials, since effectivePeerModeLocked
// answers "relay" from the flag alone; turning it off restarts each link from init, so the direct
// path has to be earned again.
void Machine::SetForceRelay(bool on) {
  std::vector<std::pair<Key, netx::AddrPort>> overridden;
  std::shared_ptr<linklog::Emitter> emitter;
  {
    std::lock_guard lock(mu_);
    if (forceRelay_ == on) return;
    forceRelay_ = on;
    SteadyTime now = clock_.Now();
    for (auto& [k, p] : peers_) {
      p->callMeMaybeSuppressed = p->callMeMaybeRecvSuppressed = 0;
      if (on) {
        // The address is noted before the reset below erases it, for the event sent after
        // unlocking.
        if (p->roamActiveLocked()) overridden.emplace_back(k, p->roam.addr);
        p->roam = roamState{};
      } else {
        restartPeerLocked(*p, now);
        rearmWarmupLocked(*p, now, false, cfg_);
      }
    }
    nudgeLocked("force-relay");
    emitter = emitter_;
  }
  if (!emitter) return;
  for (const auto& [k, addr] : overridden) {
    emitter->Emit("linkfsm:roam-grace", peerShort(k), {{"phase", std::string("overridden")}, {"addr", addr.String()}});
  }
}

void Machine::OnNetworkChange() {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.Now();
  for (auto& [k, p] : peers_) {
    p->callMeMaybeSuppressed = p->callMeMaybeRecvSuppressed = 0;
    restartPeerLocked(*p, now);
    p->reconcileBackoff = 0ns;
    // Region round-trip times and outstanding region probes belong to the network just left, so
    // they go too. SetForceRelay keeps them, because there the network is the same.
    p->rttByRegion.clear();
    p->pendingRegionProbes.clear();
    p->lastRegionProbeAt = base::kUnsetTime;
    p->lastRegionObservedAt.clear();
    rearmWarmupLocked(*p, now, true, cfg_);
    if (cfg_.StabilityEnabled) p->rearmEpisodesLocked();
  }
  nudgeLocked("network-change");
}

}  // namespace kavri::agent::linkfsm
