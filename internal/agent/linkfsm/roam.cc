// Roam trials: a direct address WireGuard found by itself gets a short,
// fast-probed chance before the machine sends the peer back to the relay;
// a silent address is backed off with a growing delay. Also the rule that
// sets how often a peer is probed directly.
#include <algorithm>
#include <array>

#include "internal/agent/linkfsm/machine.h"
#include "internal/iputil/iputil.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {

// Shared by roam trials and stability pinning; indexed by an episode count
// clamped to 0..5.
constexpr std::array<Duration, 6> episodeBackoff = {0s, 15s, 1min, 5min, 30min, 2h};

}  // namespace

// The count is clamped into the table, so -1 gives 0 s and 9 gives 2 h. The cap can only shorten a
// delay: with a cap of 30 min, count 5 gives 30 min while count 2 still gives 1 min. A cap of zero
// or less means no cap.
Duration reattemptDelayFor(int count, Duration cap) {
  Duration d = episodeBackoff[std::clamp(count, 0, 5)];
  if (cap > 0ns && cap < d) return cap;
  return d;
}

// Each check is a veto, and the machine calls this with mu_ held. Callers pass the address already
// unmapped, so that the lookup of its learned entry matches.
bool peerLink::canStartRoamLocked(const netx::AddrPort& addr, SteadyTime now, const Config& cfg) {
  // One limit at zero or below switches trials off altogether.
  if (cfg.RoamGraceRounds <= 0 || cfg.RoamGraceWindow <= 0ns || cfg.RoamGraceProbeInterval <= 0ns ||
      cfg.RoamHoldMax <= 0ns || cfg.LearnedEndpointMax <= 0 || cfg.LearnedEndpointTTL <= 0ns) {
    return false;
  }
  if (!pinMode.empty() || autoPinnedRelay) return false;
  if (recoverGated(now, cfg)) return false;
  if (isQualityReason(lastReason)) return false;
  if (iputil::RejectAsProbeTarget(addr.addr())) return false;
  // The back-off belongs to the address, not the peer, so another address may still be tried. At
  // exactly backoffUntil the trial is allowed again.
  if (const learnedEP* e = findLearnedLocked(addr); e != nullptr && base::Before(now, e->backoffUntil)) return false;
  return !roamActiveLocked();
}

// Learning the address first gives the trial an entry on which endRoamLocked can later record the
// result.
void peerLink::startRoamLocked(const netx::AddrPort& addr, SteadyTime now, const Config& cfg) {
  learnLocked(addr, now, "live", cfg);
  roam = roamState{addr, now, 0, false, base::kUnsetTime};
}

// Needs both enough failed probe rounds in a row, counted per peer, and 30 s without a pong from
// the trial address. A missing entry counts as silent.
bool peerLink::roamHeldDeadLocked(SteadyTime now, const Config& cfg) {
  if (directConsecBad < cfg.DetectMult) return false;
  const learnedEP* e = findLearnedLocked(roam.addr);
  if (e == nullptr) return true;
  return base::Since(now, e->lastPongAt) >= 30s;
}

// Returns an empty string while the trial goes on or when there is none, otherwise the outcome,
// with the trial already ended. Overrides are tested first, so a pin that arrives during a trial
// ends it without a back-off.
std::string peerLink::roamTickLocked(SteadyTime now, std::string_view liveKind, const Config& cfg) {
  if (!roamActiveLocked()) return "";
  std::string outcome;
  if (!pinMode.empty() || autoPinnedRelay || recoverGated(now, cfg)) {
    outcome = "overridden";
  } else if (roam.held) {
    // Tested before the hold limit, so a silent address is backed off and not forgiven as a
    // timeout.
    if (roamHeldDeadLocked(now, cfg)) {
      outcome = "dead";
    } else if (base::Since(now, roam.holdSince) > cfg.RoamHoldMax) {
      outcome = "hold-timeout";
    } else if (liveKind.empty() || liveKind == "direct") {
      return "";
    } else {
      outcome = "live-lost";
    }
  } else {
    // Reaching either limit ends the trial, the number of probe rounds or the time window.
    if (roam.rounds < cfg.RoamGraceRounds && base::Since(now, roam.since) < cfg.RoamGraceWindow) return "";
    outcome = "expired";
  }
  endRoamLocked(now, outcome, cfg);
  return outcome;
}

// Failures add an episode and a back-off, while a promotion or a hold timeout clears both. Other
// outcomes leave the learned entry as it is. The trial is cleared in each case.
void peerLink::endRoamLocked(SteadyTime now, std::string_view outcome, const Config& cfg) {
  const netx::AddrPort addr = roam.addr;
  if (outcome == "dead" || outcome == "expired") {
    learnedEP* e = findLearnedLocked(addr);
    // The entry may be gone by now; it is learned again so that the failure is not forgotten.
    if (e == nullptr) {
      learnLocked(addr, now, "live", cfg);
      e = findLearnedLocked(addr);
    }
    if (e != nullptr) {
      // Raised before the table lookup, so the first failure waits 15 s and not the 0 s of count
      // zero.
      e->episodes++;
      e->backoffUntil = now + reattemptDelayFor(e->episodes, cfg.StabilityReattemptCap);
    }
  } else if (outcome == "promoted" || outcome == "hold-timeout") {
    if (learnedEP* e = findLearnedLocked(addr)) {
      e->episodes = 0;
      e->backoffUntil = base::kUnsetTime;
    }
    // Kept on the peer for tickOnce, which reports it once and clears it.
    if (outcome == "promoted") pendingRoamPromoted = addr;
  }
  roam = roamState{};
}

// The first matching rule wins. A held trial does not use the fast interval and falls through to
// the rules for the peer's state.
Duration Machine::probeIntervalLocked(const peerLink& p, SteadyTime now) const {
  if (p.roamActiveLocked() && !p.roam.held) return cfg_.RoamGraceProbeInterval;
  if (p.state == State::kRelayOnly && base::Before(now, p.relayOnlyConfirmUntil)) {
    int need = samplesNeeded(p, now, cfg_);
    // Fast probing lasts while neither test is met: with need at 5, four pongs in a row and four
    // of the last six keep it going.
    if (p.directConsecOK < need && directOKInLast(p, need + 1) < need) return cfg_.ProbeProbingInterval;
  }
  return probeIntervalForState(p.state, cfg_);
}

void Machine::OnObservedDirectEndpoint(const Key& peer, const netx::AddrPort& addr) {
  OnObservedDirectEndpointAt(peer, addr, base::Time::FromSystem(clock_.WallNow()));
}

void Machine::OnObservedDirectEndpointAt(const Key& peer, const netx::AddrPort& raw, base::Time wallNow) {
  // An IPv4-mapped address is folded to plain IPv4, so both spellings share one learned entry and
  // one back-off.
  netx::AddrPort addr(raw.addr().Unmap(), raw.port());
  SteadyTime now = toSteady(wallNow);
  std::shared_ptr<linklog::Emitter> emitter;
  {
    std::lock_guard lock(mu_);
    if (forceRelay_ || wgState_ == nullptr) return;
    peerLink* p = peerLocked(peer);
    if (p == nullptr) return;
    if (effectivePeerModeLocked(p) != "relay" || !p->canStartRoamLocked(addr, now, cfg_)) return;
    p->startRoamLocked(addr, now, cfg_);
    emitter = emitter_;
  }
  // Nudge and emit without the lock.
  nudge("roam-grace");
  if (emitter)
    emitter->Emit("linkfsm:roam-grace", peerShort(peer), {{"phase", std::string("start")}, {"addr", addr.String()}});
}

}  // namespace kavri::agent::linkfsm
