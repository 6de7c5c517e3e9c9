// The decision core: the pure evaluation of a peer's next link state, its
// predicates, and the carrying out of a chosen transition. Nothing here
// sends, logs or locks.
#include <algorithm>
#include <bit>

#include "internal/agent/linkfsm/machine.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {

// Ratios are applied to floating-point counts, so a factor such as 1.3 isn't truncated. Both sides
// of a comparison must go through here to share a unit.
double ns(Duration d) { return static_cast<double>(d.count()); }

// x × ratio > other, in floating point.
bool scaledAbove(Duration x, double ratio, Duration other) { return ns(x) * ratio > ns(other); }

// kInit is left out, although linkModeForState reports it as "relay": a first move from init to
// direct is no flip, and init gets no tolerance for a missed probe.
bool isRelayish(State s) { return s == State::kRelayOnly || s == State::kDirectLost; }

}  // namespace

// These strings must match what qualityRerouteTriggered returns; applyTransition uses the answer
// to decide whether the relay RTT average survives a loss of direct.
bool isQualityReason(std::string_view reason) {
  return reason == "quality-lan-rtt" || reason == "quality-lan-loss" || reason == "quality-crossnet-rtt";
}

// A degraded peer still counts as direct, so moving between these two states changes neither the
// link mode nor the flip count.
bool isDirectObserve(State s) { return s == State::kDirectPreferred || s == State::kDirectDegrade; }

std::string_view linkModeForState(State s) { return isDirectObserve(s) ? "direct" : "relay"; }

int samplesNeeded(const peerLink& p, SteadyTime now, const Config& cfg) {
  return base::Before(now, p.unstableUntil) ? cfg.SamplesBackToDirectStrict : cfg.SamplesBackToDirect;
}

// Counts successes in the low n bits of directRecent. Capping k at directRecentN keeps slots
// without a result out: with k = 6, four results and bits 1011, the mask is 0xf and the answer 3.
int directOKInLast(const peerLink& p, int k) {
  int n = std::min(k, p.directRecentN);
  if (n <= 0) return 0;
  uint32_t mask = n >= 16 ? 0xffffu : ((1u << n) - 1);
  return std::popcount(static_cast<uint32_t>(p.directRecent) & mask);
}

// Passes on an unbroken run of n successes. A lost or relay-only peer may also have one miss among
// its last n + 1: with n = 5, two successes after a miss still pass if the three before it were
// good.
bool samplesGatePassed(const peerLink& p, SteadyTime now, const Config& cfg) {
  int n = samplesNeeded(p, now, cfg);
  if (p.directConsecOK >= n) return true;
  if (isRelayish(p.state)) return directOKInLast(p, n + 1) >= n;
  return false;
}

bool relayNoAdvantageActive(const peerLink& p, const Config& cfg) {
  return cfg.RecoverSymmetryEnabled && p.relayNoAdvantage;
}

// The lower of the fixed healthy limit and a share of relay RTT r. With a limit of 50 ms and a
// ratio of 1.5, r = 20 ms gives 30 ms and r = 100 ms gives 50 ms. A ratio of zero or less leaves
// only the fixed limit.
double r1Ceiling(double r, const Config& cfg) {
  double abs = ns(cfg.AbsoluteHealthyDirectRTT);
  if (cfg.RelayFastRerouteRatio > 0) {
    double fast = cfg.RelayFastRerouteRatio * r;
    if (fast < abs) return fast;
  }
  return abs;
}

// Direct RTT must exceed this to lose to the relay. With ratios 0.8 (cross-net) and 1.5 (fast) and
// a healthy limit of 60 ms, a 30 ms relay gives max(24, 45) = 45 ms and a 100 ms relay max(80, 60)
// = 80 ms.
double crossNetRerouteThreshold(Duration r, const Config& cfg) {
  double rr = ns(r);
  return std::max(cfg.CrossNetRerouteRatio * rr,
                  std::min(cfg.RelayFastRerouteRatio * rr, ns(cfg.AbsoluteHealthyDirectRTT)));
}

// Returns the reason to degrade, or an empty string. A zero average means no measurement and never
// triggers an RTT rule.
std::string degradeTriggered(const peerLink& p, const Config& cfg) {
  Duration d = p.rttDirect.EWMA(), r = p.rttRelay.EWMA();
  if (p.directConsecBad >= cfg.DegradeConsecBad) return "disco-degrade-consecbad";
  // Has to precede the healthy-RTT exit below: a LAN path can be over its own ceiling and still
  // under the general limit.
  if (cfg.QualityRerouteEnabled && p.directIsLAN && d > 0ns && d > cfg.LANRerouteCeiling) return "quality-lan-rtt";
  if (cfg.AbsoluteHealthyDirectRTT > 0ns && d > 0ns && d < cfg.AbsoluteHealthyDirectRTT) return "";
  // With quality rerouting off, a relay faster than the co-located floor is no yardstick: its tiny
  // RTT would make a good direct path look many times slower.
  if (!relayNoAdvantageActive(p, cfg) && d > 0ns && r > 0ns && ns(d) > ns(r) * cfg.DegradeRTTRatio &&
      (cfg.QualityRerouteEnabled || r >= cfg.RelayRTTCoLocatedFloor)) {
    return "disco-degrade-rtt";
  }
  return "";
}

// Judges the current averages only; dwell, jitter and loss are left to qualityRerouteTriggered. A
// LAN peer is held to its ceiling and needs no relay measurement.
bool qualMarginBad(const peerLink& p, const Config& cfg) {
  if (!cfg.QualityRerouteEnabled) return false;
  Duration d = p.rttDirect.EWMA(), r = p.rttRelay.EWMA();
  if (p.directIsLAN) return d > 0ns && d > cfg.LANRerouteCeiling;
  if (relayNoAdvantageActive(p, cfg) || d == 0ns || r == 0ns) return false;
  return crossNetRerouteThreshold(r, cfg) < ns(d);
}

bool qualBreachHolds(const peerLink& p, const Config& cfg) {
  if (p.state == State::kDirectPreferred) {
    if (degradeTriggered(p, cfg).empty()) return false;
  } else if (p.state != State::kDirectDegrade) {
    return false;
  }
  return qualMarginBad(p, cfg);
}

// Lets a degraded peer outstay MaxDegradeDwell while its RTT margin and loss are acceptable.
// Without the needed measurements the answer is false, so the dwell limit applies.
bool watchBandStay(const peerLink& p, SteadyTime now, const Config& cfg) {
  Duration d = p.rttDirect.EWMA(), r = p.rttRelay.EWMA();
  if (d == 0ns || (!p.directIsLAN && r == 0ns)) return false;
  if (qualMarginBad(p, cfg)) return false;
  return p.lossDirect.LossPct(now, cfg.LossWindow) <= cfg.WatchBandMaxLossPct;
}

// Decides whether a working direct path should be given up for a better relay. Averages whose last
// sample fell in churn, or unhealthy receiving, block every reason, the loss rule included.
std::string qualityRerouteTriggered(const peerLink& p, SteadyTime now, bool recvHealthy, SteadyTime breachSince,
                                    const Config& cfg) {
  if (!cfg.QualityRerouteEnabled || !recvHealthy || p.lastDirectMeasuredDuringChurn || p.lastRelayMeasuredDuringChurn) {
    return "";
  }
  Duration d = p.rttDirect.EWMA(), r = p.rttRelay.EWMA();
  int loss = p.lossDirect.LossPct(now, cfg.LossWindow);
  // An unset breachSince means no breach is running, so it must not be subtracted from now.
  bool dwellMet = !base::IsUnset(breachSince) && now - breachSince >= cfg.QualityRerouteDwell;
  if (p.directIsLAN) {
    // Being over the ceiling isn't enough; the relay must also be measured and faster by the
    // configured ratio, or the move would gain nothing.
    if (dwellMet && d > 0ns && d > cfg.LANRerouteCeiling && r > 0ns && ns(d) > ns(r) * cfg.LANRelayAdvantageRatio) {
      return "quality-lan-rtt";
    }
    // Loss needs neither the dwell nor a relay RTT.
    if (loss > cfg.LANDirectMaxLossPct) return "quality-lan-loss";
    return "";
  }
  if (relayNoAdvantageActive(p, cfg) || d == 0ns || r == 0ns || !dwellMet) return "";
  // A jittery relay is a poor refuge: at a 40 ms average and a guard of 0.5, jitter above 20 ms
  // keeps the peer direct.
  if (ns(p.rttRelay.Jitter()) > ns(r) * cfg.RelayJitterRerouteGuard) return "";
  if (!base::IsUnset(p.relayRegionChangedAt) && now - p.relayRegionChangedAt < cfg.RelayRegionStableCooldown) {
    return "";
  }
  if (crossNetRerouteThreshold(r, cfg) < ns(d)) return "quality-crossnet-rtt";
  return "";
}

// Both RTTs must be known, even when the relay is flagged as having no advantage. After that the
// flag, the healthy ceiling or the plain ratio is each enough.
bool recoverQualityHolds(const peerLink& p, const Config& cfg) {
  Duration d = p.rttDirect.EWMA(), r = p.rttRelay.EWMA();
  if (d == 0ns || r == 0ns) return false;
  if (relayNoAdvantageActive(p, cfg)) return true;
  double ratio = cfg.QualityRecoverRatio;
  if (cfg.RecoverSymmetryEnabled) {
    if (cfg.AbsoluteHealthyDirectRTT > 0ns && ns(d) < r1Ceiling(ns(r), cfg)) return true;
    if (cfg.RecoverSymmetryRatio > 0) ratio = cfg.RecoverSymmetryRatio;
  }
  return ns(d) < ratio * ns(r);
}

// A degraded peer needs only the sample gate, as it is already on direct. Others must also be past
// the recovery gate and cooldown and have a direct RTT, which applyTransition clears on entering
// kDirectLost.
bool canRecoverToDirect(const peerLink& p, SteadyTime now, const Config& cfg) {
  if (!samplesGatePassed(p, now, cfg)) return false;
  if (p.state == State::kDirectDegrade) return true;
  Duration d = p.rttDirect.EWMA(), r = p.rttRelay.EWMA();
  if (p.recoverGated(now, cfg) || base::Before(now, p.cooldownUntil) || d == 0ns) return false;
  if (cfg.QualityRerouteEnabled && p.directIsLAN) return d < cfg.LANRecoverCeiling;
  if (r == 0ns) return false;
  if (!cfg.QualityRerouteEnabled) {
    // A very slow relay makes direct worth taking unmeasured against it, and a very fast one makes
    // the ratio meaningless; only relays in between are compared.
    if (r > cfg.RelayRTTHighBypass || r < cfg.RelayRTTCoLocatedFloor) return true;
    return scaledAbove(r, cfg.QualityRatio, d);
  }
  if (!recoverQualityHolds(p, cfg)) return false;
  if (relayNoAdvantageActive(p, cfg)) return true;
  // Quality must have held for the whole stable period. applyTransition unsets recoverGateSince,
  // so the wait starts over after each transition.
  return !base::IsUnset(p.recoverGateSince) && now - p.recoverGateSince >= cfg.QualityRecoverStableDuration;
}

// Names the first obstacle in the order canRecoverToDirect tests them, or returns an empty string
// if there is none. Keep the two in step when either changes.
std::string recoverBlockReason(const peerLink& p, SteadyTime now, const Config& cfg) {
  if (!samplesGatePassed(p, now, cfg)) return "samples";
  if (p.state == State::kDirectDegrade) return "";
  if (p.recoverGated(now, cfg)) return "gated";
  if (base::Before(now, p.cooldownUntil)) return "cooldown";
  if (p.rttDirect.EWMA() == 0ns) return "no-direct-rtt";
  if (!canRecoverToDirect(p, now, cfg)) {
    // A missing relay RTT also lands here, since recoverQualityHolds fails on zero.
    if (cfg.QualityRerouteEnabled && !p.directIsLAN && !recoverQualityHolds(p, cfg)) return "quality";
    if (!cfg.QualityRerouteEnabled || p.directIsLAN) return "quality";
    return "persistence";
  }
  return "";
}

namespace {

std::pair<State, Action> to(State next, SteadyTime now, std::string reason) {
  Action a;
  a.SwitchedAt = now;
  a.Reason = std::move(reason);
  return {next, a};
}

}  // namespace

// The first matching rule wins, so the order is the priority: WireGuard evidence comes before
// probe results. The peer isn't modified; a returned state takes effect only through
// applyTransition, and the same state with an empty reason means stay.
std::pair<State, Action> evaluate(const peerLink& p, SteadyTime now, WGStateProvider* wg, bool recvHealthy,
                                  const Config& cfg) {
  const int bad = p.directConsecBad, ok = p.directConsecOK;
  const Duration d = p.rttDirect.EWMA(), r = p.rttRelay.EWMA();
  const Duration abs = cfg.AbsoluteHealthyDirectRTT;

  if (wg != nullptr) {
    Duration age = wg->PeerHandshakeAge(p.pubkey);
    // Asked for every peer five times a second: the text lands in storage
    // the thread keeps rather than in a new string each time.
    thread_local std::string ep;
    wg->PeerEndpointInto(p.pubkey, ep);
    // An empty endpoint is unknown and a "derp:" one is relayed; neither is evidence about the
    // direct path.
    bool liveDirect = !ep.empty() && !ep.starts_with("derp:");
    if (isDirectObserve(p.state) && liveDirect && cfg.WGStaleHandshakeWindow > 0ns &&
        age > cfg.WGStaleHandshakeWindow) {
      return to(State::kDirectLost, now, "wg-stale-direct");
    }
    // A fresh handshake over direct stands in for the probe samples. kDirectLost is excluded, so a
    // peer there must recover through canRecoverToDirect.
    if ((p.state == State::kInit || p.state == State::kRelayOnly) && liveDirect && cfg.WGFreshHandshakeWindow > 0ns &&
        age < cfg.WGFreshHandshakeWindow && (!cfg.WarmupEnabled || p.settled)) {
      return to(State::kDirectPreferred, now, "wg-fresh-direct");
    }
  }

  switch (p.state) {
    case State::kInit: {
      const bool warm = cfg.WarmupEnabled;
      if (warm && bad >= 10) return to(State::kRelayOnly, now, "warmup-direct-dead");
      if (bad >= cfg.FailRoundsToRelayOnly) return to(State::kRelayOnly, now, "disco-fail-rounds");
      Duration rawAvg = p.rttDirectRaw.EWMA();
      int rawCount = p.rttDirectRaw.Count();
      if (p.staticEndpoint && rawCount > 1 && rawAvg > 0ns) {
        return to(State::kDirectPreferred, now, "static-endpoint-direct");
      }
      if (warm && p.directIsLAN && rawCount > 1 && p.rttDirectRaw.Jitter() < 5ms && rawAvg > 0ns &&
          rawAvg < cfg.LANRecoverCeiling) {
        return to(State::kDirectPreferred, now, "warmup-lan-direct");
      }
      if (ok >= cfg.SamplesBackToDirect) {
        if (!warm) return to(State::kDirectPreferred, now, "disco-5-ok");
        if (p.settled) return to(State::kDirectPreferred, now, "warmup-direct-ok");
      }
      // Once the warm-up deadline passes, a settled peer leaves kInit for one side or the other;
      // direct wins unless a rule below objects.
      if (warm && p.settled && !base::Before(now, p.warmupUntil)) {
        if (d == 0ns) return to(State::kRelayOnly, now, "warmup-verdict-no-direct");
        if (abs < 1ns || d >= abs) {
          if (r > 0ns && !p.lastRelayMeasuredDuringChurn && crossNetRerouteThreshold(r, cfg) < ns(d)) {
            return to(State::kRelayOnly, now, "warmup-verdict-relay");
          }
          // A relay RTT taken during churn can't be compared, so a direct path that isn't under
          // the healthy limit goes to the relay.
          if (p.lastRelayMeasuredDuringChurn && d >= abs) {
            return to(State::kRelayOnly, now, "warmup-verdict-relay-churn-safe");
          }
        }
        return to(State::kDirectPreferred, now, "warmup-verdict-direct");
      }
      break;
    }
    case State::kRelayOnly:
      if (canRecoverToDirect(p, now, cfg)) return to(State::kDirectPreferred, now, "disco-recover-relayonly");
      break;
    case State::kDirectPreferred: {
      std::string reason = degradeTriggered(p, cfg);
      if (!reason.empty()) return to(State::kDirectDegrade, now, reason);
      break;
    }
    case State::kDirectDegrade: {
      // Failures are tested before recovery and dwell. The count was zeroed on entering this
      // state, so DetectMult failures are needed from then on.
      if (bad >= cfg.DetectMult) return to(State::kDirectLost, now, "disco-lost-consecbad");
      std::string reason = qualityRerouteTriggered(p, now, recvHealthy, p.qualBreachSince, cfg);
      if (!reason.empty()) return to(State::kDirectLost, now, reason);
      if (base::Since(now, p.enteredAt) > cfg.MaxDegradeDwell &&
          (!cfg.QualityRerouteEnabled || !watchBandStay(p, now, cfg))) {
        return to(State::kDirectLost, now, "disco-degrade-dwell");
      }
      if (canRecoverToDirect(p, now, cfg)) return to(State::kDirectPreferred, now, "disco-recover-degrade");
      break;
    }
    case State::kDirectLost: {
      if (bad >= cfg.FailRoundsToRelayOnly) return to(State::kRelayOnly, now, "disco-fail-rounds");
      if (canRecoverToDirect(p, now, cfg)) return to(State::kDirectPreferred, now, "disco-recover-lost");
      Action a;
      // The peer stays lost, but the action asks for a call-me-maybe unless the last one is too
      // recent. callMeMaybeLastSent is only read here; the caller must update it after sending.
      if (base::Since(now, p.callMeMaybeLastSent) < cfg.CallMeMaybeThrottle) {
        a.CallMeMaybeThrottle = true;
      } else {
        a.SendCallMeMaybe = true;
      }
      return {p.state, a};
    }
  }
  return {p.state, Action{}};
}

// Resets the evidence gathered in the old state so that the new one is judged on its own probes.
// It trusts the caller's choice of next and doesn't check that the move is legal.
void applyTransition(peerLink& p, State next, SteadyTime now, std::string_view reason, const Config& cfg) {
  const State old = p.state;
  p.lastReason = std::string(reason);
  if (p.roamActiveLocked() && isDirectObserve(next)) p.endRoamLocked(now, "promoted", cfg);
  if (old == State::kDirectLost && next != State::kDirectLost) p.callMeMaybeSuppressed = 0;

  p.state = next;
  p.enteredAt = now;
  p.directConsecOK = p.directConsecBad = 0;
  p.directRecent = 0;
  p.directRecentN = 0;
  p.relayOnlyConfirmUntil = base::kUnsetTime;
  p.lastSwitchAt = now;
  // Reconcile nudges are timed from this transition, starting again at the shortest gap.
  p.reconcileBackoff = 0ns;
  p.lastReconcileNudgeAt = now;

  // The breach clock runs on between preferred and degraded, so a breach first seen in preferred
  // counts towards the reroute dwell.
  if (!(isDirectObserve(old) && isDirectObserve(next))) p.qualBreachSince = base::kUnsetTime;
  p.recoverGateSince = base::kUnsetTime;
  p.recoverGateDipSince = base::kUnsetTime;

  // Lost to relay-only counts as a flip too. Old entries are dropped before counting, so only
  // flips within UnstableLookback can mark the link unstable.
  if (isRelayish(old) || isRelayish(next)) {
    p.flipsInLastMinute.push_back(now);
    std::erase_if(p.flipsInLastMinute, [&](SteadyTime t) { return t < now - cfg.UnstableLookback; });
    if (static_cast<int>(p.flipsInLastMinute.size()) >= cfg.UnstableFlipsTrigger) {
      p.unstableUntil = now + cfg.UnstableDuration;
    }
  }

  if (next == State::kDirectLost) {
    // Must follow the flip count above: the flip that makes the link unstable already earns the
    // hard cooldown.
    p.cooldownUntil = now + (base::Before(now, p.unstableUntil) ? cfg.CooldownHard : cfg.CooldownSoft);
    p.rttDirect.reset();
    // After a quality reroute the relay average is kept, as it is the yardstick direct must beat
    // to return.
    if (!isQualityReason(reason)) p.rttRelay.reset();
  }
}

Duration probeIntervalForState(State s, const Config& cfg) {
  switch (s) {
    case State::kInit:
      return 1s;
    case State::kRelayOnly:
      return 60s;
    case State::kDirectPreferred:
      return cfg.ProbeActiveInterval;
    case State::kDirectDegrade:
      return cfg.ProbeProbingInterval;
    case State::kDirectLost:
      return 5s;
  }
  return 0s;
}

}  // namespace kavri::agent::linkfsm
