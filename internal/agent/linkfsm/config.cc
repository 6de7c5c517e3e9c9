// The tuning record's defaults and the merge of operator overrides.
#include "internal/agent/linkfsm/linkfsm.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

// Builds the link machine's default tuning and lays overrides over an existing record.
// DefaultConfig returns a complete base; MergeConfig then changes that base in place, field by
// field, and treats a zero value in the override as "not given". Neither touches shared state, so
// a caller that merges into a live record must do its own locking.
Config DefaultConfig() {
  Config c;
  c.ProbeActiveInterval = 5s;
  c.ProbeProbingInterval = 1s;
  c.ProbeTimeout = 3s;
  c.CooldownSoft = 30s;
  c.CooldownHard = 40s;
  c.SamplesBackToDirect = 5;
  c.SamplesBackToDirectStrict = 7;
  c.QualityRatio = 0.8;
  c.RelayRTTHighBypass = 100ms;
  // The shortest time between two bursts for one peer. It is well above the four 1 s gaps of a
  // burst, so a peer's bursts do not normally overlap.
  c.CallMeMaybeThrottle = 30s;
  // Also the window over which SnapshotForPeer computes both loss percentages.
  c.LossWindow = 30s;
  c.FailRoundsToRelayOnly = 20;
  c.UnstableLookback = 1min;
  c.UnstableFlipsTrigger = 2;
  c.UnstableDuration = 5min;
  // Zero is also what MergeConfig reads as "not given", so an override can raise this and the next
  // field but cannot put them back to zero.
  c.WGFreshHandshakeWindow = 0s;
  c.WGStaleHandshakeWindow = 0s;
  c.DegradeConsecBad = 2;
  c.DetectMult = 3;
  c.MaxDegradeDwell = 20s;
  c.DegradeRTTRatio = 1.5;
  c.RelayRTTCoLocatedFloor = 20ms;
  c.AbsoluteHealthyDirectRTT = 60ms;
  // While this is off, recoverGateStepLocked keeps the gate reset and reports nothing. The shadow
  // reroute needs the opposite: this off and QualityRerouteMeasure on.
  c.QualityRerouteEnabled = false;
  c.QualityRerouteMeasure = false;
  c.LANRerouteCeiling = 100ms;
  c.LANRecoverCeiling = 80ms;
  c.LANDirectMaxLossPct = 15;
  c.LANRelayAdvantageRatio = 1.25;
  c.CrossNetRerouteRatio = 2.0;
  c.RelayFastRerouteRatio = 3.0;
  c.QualityRecoverRatio = 0.8;
  c.QualityRerouteDwell = 20s;
  // Time a relayed peer must hold in the recovery gate, dips taken out, before
  // recoverGateStepLocked looks for a reason that still blocks its return.
  c.QualityRecoverStableDuration = 8min;
  c.RelayJitterRerouteGuard = 0.5;
  c.RecoverSymmetryEnabled = true;
  c.RecoverSymmetryRatio = 1.1;
  c.RelayRegionStableCooldown = 1min;
  c.WatchBandMaxLossPct = 30;
  c.CompareProbeEnabled = false;
  c.StabilityEnabled = false;
  c.StabilityK = 5;
  c.StabilitySymmetricK = 2;
  c.StabilitySettleWindow = 30s;
  c.StabilityReattemptCap = 2h;
  c.StabilityReattemptCapStatic = 5min;
  // MergeConfig does not take this switch, so with a record made by these two functions
  // warmupSettleStepLocked returns at once.
  c.WarmupEnabled = false;
  c.WarmupWindow = 90s;
  // Counted from connectedAt: settleCheck fails at 14 s and can pass from 15 s on.
  c.SettleFloor = 15s;
  c.MinRewarmInterval = 5min;
  c.LearnedEndpointTTL = 10min;
  c.LearnedEndpointMax = 3;
  c.RoamGraceRounds = 5;
  c.RoamGraceWindow = 10s;
  c.RoamGraceProbeInterval = 1s;
  c.RoamHoldMax = 10min;
  c.RelayOnlyConfirmWindow = 30s;
  // A dip of exactly 30 s is tolerated; with one tick a second the gate resets at 31 s.
  c.QualityRecoverDipTolerance = 30s;
  return c;
}

// b is both the base and the result, and o is only read. A new Config field needs a line here as
// well, or its override is silently ignored.
void MergeConfig(Config& b, const Config& o) {
  auto take = [](auto& dst, const auto& src) {
    // Compares with the value-initialized type: an override of 0 s leaves CooldownSoft at 30 s,
    // one of 45 s replaces it. remove_cvref_t is needed because src is a const reference, which
    // cannot be value-initialized.
    if (src != std::remove_cvref_t<decltype(src)>{}) dst = src;
  };
  take(b.ProbeActiveInterval, o.ProbeActiveInterval);
  take(b.ProbeProbingInterval, o.ProbeProbingInterval);
  take(b.ProbeTimeout, o.ProbeTimeout);
  take(b.CooldownSoft, o.CooldownSoft);
  take(b.CooldownHard, o.CooldownHard);
  take(b.SamplesBackToDirect, o.SamplesBackToDirect);
  take(b.SamplesBackToDirectStrict, o.SamplesBackToDirectStrict);
  take(b.QualityRatio, o.QualityRatio);
  take(b.RelayRTTHighBypass, o.RelayRTTHighBypass);
  take(b.CallMeMaybeThrottle, o.CallMeMaybeThrottle);
  take(b.LossWindow, o.LossWindow);
  take(b.FailRoundsToRelayOnly, o.FailRoundsToRelayOnly);
  take(b.UnstableLookback, o.UnstableLookback);
  take(b.UnstableFlipsTrigger, o.UnstableFlipsTrigger);
  take(b.UnstableDuration, o.UnstableDuration);
  take(b.WGFreshHandshakeWindow, o.WGFreshHandshakeWindow);
  take(b.WGStaleHandshakeWindow, o.WGStaleHandshakeWindow);
  take(b.DegradeConsecBad, o.DegradeConsecBad);
  take(b.DetectMult, o.DetectMult);
  take(b.MaxDegradeDwell, o.MaxDegradeDwell);
  take(b.DegradeRTTRatio, o.DegradeRTTRatio);
  take(b.RelayRTTCoLocatedFloor, o.RelayRTTCoLocatedFloor);
  take(b.AbsoluteHealthyDirectRTT, o.AbsoluteHealthyDirectRTT);
  // A false here looks the same as "not given", so an override can turn these two switches on but
  // not off. Machine::SetQualityRerouteMeasure sets the second one both ways at run time.
  if (o.QualityRerouteEnabled) b.QualityRerouteEnabled = true;
  if (o.QualityRerouteMeasure) b.QualityRerouteMeasure = true;
  take(b.LANRerouteCeiling, o.LANRerouteCeiling);
  take(b.LANRecoverCeiling, o.LANRecoverCeiling);
  take(b.LANDirectMaxLossPct, o.LANDirectMaxLossPct);
  take(b.LANRelayAdvantageRatio, o.LANRelayAdvantageRatio);
  take(b.CrossNetRerouteRatio, o.CrossNetRerouteRatio);
  take(b.RelayFastRerouteRatio, o.RelayFastRerouteRatio);
  take(b.QualityRecoverRatio, o.QualityRecoverRatio);
  take(b.QualityRerouteDwell, o.QualityRerouteDwell);
  take(b.QualityRecoverStableDuration, o.QualityRecoverStableDuration);
  take(b.RelayJitterRerouteGuard, o.RelayJitterRerouteGuard);
  take(b.RelayRegionStableCooldown, o.RelayRegionStableCooldown);
  take(b.WatchBandMaxLossPct, o.WatchBandMaxLossPct);
  // On only, like the quality switches above.
  if (o.StabilityEnabled) b.StabilityEnabled = true;
  take(b.StabilityK, o.StabilityK);
  take(b.StabilitySymmetricK, o.StabilitySymmetricK);
  take(b.StabilitySettleWindow, o.StabilitySettleWindow);
  take(b.StabilityReattemptCap, o.StabilityReattemptCap);
  take(b.WarmupWindow, o.WarmupWindow);
  take(b.SettleFloor, o.SettleFloor);
  take(b.MinRewarmInterval, o.MinRewarmInterval);
  take(b.LearnedEndpointTTL, o.LearnedEndpointTTL);
  take(b.LearnedEndpointMax, o.LearnedEndpointMax);
  take(b.RoamGraceRounds, o.RoamGraceRounds);
  take(b.RoamGraceWindow, o.RoamGraceWindow);
  take(b.RoamGraceProbeInterval, o.RoamGraceProbeInterval);
  take(b.RoamHoldMax, o.RoamHoldMax);
  take(b.RelayOnlyConfirmWindow, o.RelayOnlyConfirmWindow);
  take(b.QualityRecoverDipTolerance, o.QualityRecoverDipTolerance);
  // Never from an override: RecoverSymmetryEnabled, RecoverSymmetryRatio,
  // CompareProbeEnabled, StabilityReattemptCapStatic, WarmupEnabled.
}

}  // namespace kavri::agent::linkfsm
