// The tick's per-peer bookkeeping after evaluation: the recovery gate (how
// long a relayed peer has continuously qualified for a quality-based
// return, dips tolerated), the shadow reroute of the "measure" mode, and
// the warm-up settle. Each returns the work record the tick emits after it
// releases the lock.
#include "internal/agent/linkfsm/machine.h"

#include "internal/base/duration.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {

// Advances the peerLink fields that carry history from one tick to the next: the recovery gate's
// stamps, the shadow breach and the settled flag. The step functions must run with the peer's lock
// held; they change those fields and return a record by value. emitGateHold and emitShadowReroute
// need only that record, so they can run after the lock is released. An unset stamp means that no
// run is in progress.
constexpr Duration kGateReportAfter = 120s;
constexpr Duration kGateReportEvery = 300s;

bool isRelayish(State s) { return s == State::kRelayOnly || s == State::kDirectLost; }

// Clears the report stamps as well, so a new run reports at its own 120 s and does not wait out
// the previous run's interval.
void resetGate(peerLink& p) {
  p.recoverGateSince = base::kUnsetTime;
  p.recoverGateDipSince = base::kUnsetTime;
  p.recoverGateHoldLastEmit = base::kUnsetTime;
  p.recoverBlockedLastEmit = base::kUnsetTime;
}

}  // namespace

// Call it on every tick, even when nothing is reported: the stamps move as a side effect, and
// nullopt only means that there is no event to emit.
std::optional<gateHold> recoverGateStepLocked(peerLink& p, SteadyTime now, const Config& cfg) {
  const bool holds = !p.directIsLAN && cfg.QualityRerouteEnabled && recoverQualityHolds(p, cfg);
  // Only a lapse in quality counts as a dip. Switching the feature off, leaving the relay states
  // or becoming a LAN peer resets the gate at once.
  if (!holds || !isRelayish(p.state)) {
    // NOLINTNEXTLINE(bugprone-branch-clone): two different reasons to reset
    if (!cfg.QualityRerouteEnabled || base::IsUnset(p.recoverGateSince) || !isRelayish(p.state) || p.directIsLAN) {
      resetGate(p);
    } else if (base::IsUnset(p.recoverGateDipSince)) {
      p.recoverGateDipSince = now;
    } else if (now - p.recoverGateDipSince > cfg.QualityRecoverDipTolerance) {
      resetGate(p);
    }
    return std::nullopt;
  }

  Duration dip = base::IsUnset(p.recoverGateDipSince) ? 0ns : now - p.recoverGateDipSince;
  if (base::IsUnset(p.recoverGateSince)) {
    p.recoverGateSince = now;
  } else if (dip > 0ns) {
    // Moving the start forward removes the dip. Held from 0 s, dipped at 100 s and back at 120 s:
    // the start becomes 20 s and open reads 100 s.
    p.recoverGateSince += dip;  // time in a dip does not count as holding
  }
  p.recoverGateDipSince = base::kUnsetTime;
  Duration open = now - p.recoverGateSince;
  if (open < kGateReportAfter) return std::nullopt;

  // The two reports have separate 300 s limits. The hold report stays silent while the relay is
  // marked as having no advantage; the blocked report also needs the full stable time.
  bool holdDue = base::Since(now, p.recoverGateHoldLastEmit) >= kGateReportEvery && !relayNoAdvantageActive(p, cfg);
  bool blockDue =
      open >= cfg.QualityRecoverStableDuration && base::Since(now, p.recoverBlockedLastEmit) >= kGateReportEvery;
  if (!holdDue && !blockDue) return std::nullopt;

  gateHold g;
  g.pk = p.pubkey;
  g.open = open;
  g.need = cfg.QualityRecoverStableDuration;
  g.consecOK = p.directConsecOK;
  g.samplesNeed = samplesNeeded(p, now, cfg);
  g.dip = dip;
  if (holdDue) {
    p.recoverGateHoldLastEmit = now;
    g.emitHold = true;
    g.rd = p.rttDirect.EWMA();
    g.rr = p.rttRelay.EWMA();
    g.state = std::string(String(p.state));
    g.gated = p.recoverGated(now, cfg);
    if (base::Before(now, p.cooldownUntil)) g.cooldownLeft = p.cooldownUntil - now;
  }
  if (blockDue) {
    std::string reason = recoverBlockReason(p, now, cfg);
    // These two reasons are not reported and leave the stamp alone, so the next tick asks again.
    // The record can then carry neither report, and emitGateHold emits nothing for it.
    if (!reason.empty() && reason != "persistence" && reason != "quality") {
      g.blockReason = reason;
      p.recoverBlockedLastEmit = now;
    }
  }
  return g;
}

std::optional<shadowRerouteRecord> shadowRerouteStepLocked(peerLink& p, SteadyTime now, bool recvHealthy,
                                                           const Config& cfg) {
  if (!cfg.QualityRerouteMeasure || cfg.QualityRerouteEnabled) return std::nullopt;
  // The trigger functions read the switch from the config, so they get a copy with it on. The live
  // config and the peer's state stay unchanged.
  Config enforced = cfg;
  enforced.QualityRerouteEnabled = true;

  bool breach = isDirectObserve(p.state) && !degradeTriggered(p, enforced).empty() && qualMarginBad(p, enforced);
  if (!breach) {
    p.shadowQualBreachSince = base::kUnsetTime;
  } else if (base::IsUnset(p.shadowQualBreachSince)) {
    p.shadowQualBreachSince = now;
  }
  // The breach start is passed in so that the dwell can be measured. With 100 ms direct, 30 ms
  // relay and a 60 ms threshold, a breach starting at 0 s yields its reason at 20 s.
  std::string reason = breach ? qualityRerouteTriggered(p, now, recvHealthy, p.shadowQualBreachSince, enforced) : "";
  if (reason.empty()) {
    p.shadowRerouteActive = false;
    return std::nullopt;
  }
  // One record per episode: the flag stays set until a tick finds no reason, and only then can
  // another record follow.
  if (p.shadowRerouteActive) return std::nullopt;
  p.shadowRerouteActive = true;
  shadowRerouteRecord s;
  s.pk = p.pubkey;
  s.reason = reason;
  s.rd = p.rttDirect.EWMA();
  s.rr = p.rttRelay.EWMA();
  s.threshold =
      p.directIsLAN ? cfg.LANRerouteCeiling : Duration(static_cast<int64_t>(crossNetRerouteThreshold(s.rr, enforced)));
  s.dwell = base::IsUnset(p.shadowQualBreachSince) ? 0ns : now - p.shadowQualBreachSince;
  return s;
}

// Needs the settle floor to have passed, a healthy receiver, at least three filled ring entries
// and no churn in the ring.
bool settleCheck(const peerLink& p, SteadyTime now, bool recvHealthy, const Config& cfg) {
  if (now < p.connectedAt + cfg.SettleFloor) return false;
  if (!recvHealthy) return false;
  if (p.dequeueRingFill <= 2) return false;
  for (bool churn : p.dequeueChurnRing) {
    if (churn) return false;
  }
  return true;
}

// A raw average of 0 is skipped, so a path without samples is not seeded with a false zero. With
// 20 ms direct and nothing for the relay, only rttDirect gets a value.
void seedDecisionFromRawAndSettle(peerLink& p) {
  if (Duration raw = p.rttDirectRaw.EWMA(); raw > 0ns) p.rttDirect.observe(raw);
  if (Duration raw = p.rttRelayRaw.EWMA(); raw > 0ns) p.rttRelay.observe(raw);
  p.settled = true;
}

// Must run before next is stored in p.state, since leaving init is recognized by comparing the
// two.
void warmupSettleStepLocked(peerLink& p, SteadyTime now, bool recvHealthy, State next, const Config& cfg) {
  if (!cfg.WarmupEnabled) return;
  if (!p.settled && p.state == State::kInit) {
    if (settleCheck(p, now, recvHealthy, cfg)) {
      p.settled = true;
      p.settledCount = 0;
    } else if (!base::Before(now, p.warmupUntil) && p.settledCount < 2) {
      // The warm-up time is over and the check still fails: settle on the raw averages instead of
      // waiting longer.
      seedDecisionFromRawAndSettle(p);
    }
  }
  // A first transition out of init always starts from seeded averages.
  if (!p.settled && p.state == State::kInit && next != p.state) seedDecisionFromRawAndSettle(p);
}

void emitGateHold(linklog::Emitter& out, const gateHold& g) {
  std::string peer = peerShort(g.pk);
  if (g.emitHold) {
    out.Emit("linkfsm:recover-gate-hold", peer,
             {{"rttDirect", base::Round(g.rd, 1us)},
              {"rttRelay", base::Round(g.rr, 1us)},
              {"open", base::Round(g.open, 1s)},
              {"need", base::Round(g.need, 1s)},
              {"state", g.state},
              {"consecOK", int64_t{g.consecOK}},
              {"samplesNeed", int64_t{g.samplesNeed}},
              {"cooldownLeft", base::Round(g.cooldownLeft, 1s)},
              {"gated", g.gated},
              {"dip", base::Round(g.dip, 1s)}});
  }
  if (!g.blockReason.empty()) {
    out.Emit("linkfsm:recover-blocked", peer,
             {{"reason", g.blockReason},
              {"consecOK", int64_t{g.consecOK}},
              {"samplesNeed", int64_t{g.samplesNeed}},
              {"open", base::Round(g.open, 1s)}});
  }
}

// thresholdMs carries a Duration like the other times, not a bare count of milliseconds.
void emitShadowReroute(linklog::Emitter& out, const shadowRerouteRecord& s) {
  out.Emit("linkfsm:phasec-would-reroute", peerShort(s.pk),
           {{"reason", s.reason},
            {"rttDirect", base::Round(s.rd, 1us)},
            {"rttRelay", base::Round(s.rr, 1us)},
            {"thresholdMs", base::Round(s.threshold, 1us)},
            {"dwell", base::Round(s.dwell, 1s)}});
}

}  // namespace kavri::agent::linkfsm
