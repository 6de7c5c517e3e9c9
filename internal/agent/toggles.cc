// Runtime toggles of the relay and link family that survive restarts
// through the state file and reach the running relay set or link state
// machine without a restart. Each goes through setToggle: swap, then the
// live step and the save in the toggle's own order, undo on a failed save.
// The restorers and initialisers bring the persisted values back at start.
#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"

namespace kavri::agent {

namespace {

// Caps the region refresh that SetMultiRelay makes inline, because the caller waits for it. The
// timeout is derived from a parent context, so a cancelled parent ends the refresh sooner.
constexpr base::Duration kMultiRelayRefreshBudget = std::chrono::seconds(3);

// The match is exact and case-sensitive: "Cone", an empty string or a new mapping name gives
// kUnknown.
linkfsm::NATClass natClassOf(const std::string& mapping) {
  if (mapping == "cone") return linkfsm::NATClass::kCone;
  if (mapping == "symmetric") return linkfsm::NATClass::kSymmetric;
  return linkfsm::NATClass::kUnknown;
}

}  // namespace

// Uses liveThenSave, so the link machine moves before the disk write. If the save fails, the live
// step runs again with undo set and the old value: false to true on a full disk calls
// SetForceRelay(true), then SetForceRelay(false).
base::Status Agent::SetForceRelay(const base::Context&, bool on) {
  // Filled in swapLocked and used later by the live step. The shared pointer keeps this machine
  // alive even if relay.linkfsm is replaced in between.
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  return setToggle<bool>(
      relay.forceRelay, on,
      {.order = toggleOrder::liveThenSave,
       .swapLocked = [&](const bool&) { fsm = relay.linkfsm; },
       .announce =
           [&](const toggleChange<bool>& c) {
             base::Logf("agent: SetForceRelay(on={}) prev={} fsm={} persist={}", c.to, c.from, fsm != nullptr,
                        c.persister);
           },
       .live =
           [&](const toggleChange<bool>& c) {
             // No machine is attached while the agent is down; the field and the file still
             // change.
             if (!fsm) return;
             fsm->SetForceRelay(c.to);
             if (!c.undo) {
               base::Logf("agent: SetForceRelay → fsm.SetForceRelay({}) returned (nudge should fire)", c.to);
             }
           },
       .record = [](agentstate::AgentState& rec, const bool& v) { rec.ForceRelay = v; }});
}

bool Agent::ForceRelay() const {
  std::lock_guard lk(mu);
  return relay.forceRelay;
}

// An error from here means the save failed. Once the value is saved, trouble with the relays is
// logged and the call still succeeds, so the persisted choice stands.
base::Status Agent::SetMultiRelay(const base::Context& ctx, bool on) {
  auto st =
      setToggle<bool>(relay.multiRelay, on,
                      {.announce =
                           [&](const toggleChange<bool>& c) {
                             base::Logf("agent: SetMultiRelay(on={}) prev={} persist={}", c.to, c.from, c.persister);
                           },
                       .record = [](agentstate::AgentState& rec, const bool& v) { rec.MultiRelay = v; }});
  // setToggle has already put the old value back, so the running relays must stay as they are.
  if (!st) return st;

  // The live step runs outside the toggle lock: it dials relays.
  bool up, capable, several;
  std::optional<base::Context> mon;
  {
    // Reads all four values under one lock so they describe the same moment, then lets go before
    // the slow relay work. They may be out of date by the time they are used.
    std::lock_guard lk(mu);
    up = lifecycle.state == agent::State::kUp;
    capable = relay.failoverCapable;
    several = relay.derpEagerRegions.size() > 1;
    mon = relay.monCtx;
  }
  // While not up, the field and the file are all there is to change.
  if (!up) return base::Ok();
  // Acts only on a mismatch between the wish and the running set; on while already capable, or off
  // while not capable, falls through to Ok.
  if (on && !capable) {
    // With monCtx set, the relay work follows that context and not the caller's, so the end of the
    // request does not cancel it. The local name does not break base::LogWarnf below: a name
    // before :: is looked up among namespaces and types, not variables.
    const base::Context& base = mon ? *mon : ctx;
    // With two or more eager regions known they can be dialled directly; with none or one the
    // region list is fetched first.
    if (several) {
      if (auto err = WireEagerDerp(base); !err) {
        base::LogWarnf("agent: SetMultiRelay live activation failed: {}", err.error());
      }
    } else {
      auto [rctx, cancel] = base::Context::WithTimeout(base, kMultiRelayRefreshBudget);
      auto changed = refreshDerpRegionsOnce(rctx);
      // Releases the timeout whether or not the refresh succeeded.
      cancel();
      if (!changed) base::LogWarnf("agent: SetMultiRelay refresh regions failed: {}", changed.error());
    }
  } else if (!on && capable) {
    teardownEagerToHome();
  }
  return base::Ok();
}

bool Agent::MultiRelay() const {
  std::lock_guard lk(mu);
  return relay.multiRelay;
}

// Has no live step: the resets happen in the swap itself. A failed save puts back the flag but not
// the cleared health state.
base::Status Agent::SetRelaySelfHeal(const base::Context&, bool on) {
  return setToggle<bool>(relay.relaySelfHealEnabled, on,
                         {.swapLocked =
                              [&](const bool& prev) {
                                // Runs on the change from off to on, so old counts cannot trigger
                                // healing at once. Repeating "on" keeps them: a relay with 3 bad
                                // checks stays at 3.
                                if (on && !prev) {
                                  armResumeGrace("self-heal-enabled");
                                  relay.heal.reset();
                                  if (relay.relayWedge) relay.relayWedge->zeroCounters();
                                  relay.relayHealthy = true;
                                  relay.relayWedged = 0;
                                }
                                // Outside the condition on purpose of reach: switching off, or on
                                // again, also clears the exhausted mark.
                                relay.selfHealExhausted = false;
                                relay.selfHealReason.clear();
                              },
                          .record = [](agentstate::AgentState& rec, const bool& v) { rec.RelaySelfHeal = v; }});
}

bool Agent::RelaySelfHeal() const {
  std::lock_guard lk(mu);
  return relay.relaySelfHealEnabled;
}

base::Status Agent::SetQualityRerouteMode(const base::Context&, const std::string& mode) {
  // Checked before setToggle, so a bad mode touches neither field, file nor machine. The empty
  // string is refused too, although the getter reads an empty field as "off".
  if (mode != "off" && mode != "measure" && mode != "enforce") {
    return base::Failf("invalid quality-reroute mode {}: want off|measure|enforce", base::Quote(mode));
  }
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  return setToggle<std::string>(
      relay.qualityRerouteMode, mode,
      {.swapLocked = [&](const std::string&) { fsm = relay.linkfsm; },
       .announce =
           [&](const toggleChange<std::string>& c) {
             base::Logf("agent: SetQualityRerouteMode(mode={}) prev={} fsm={} persist={}", base::Quote(c.to),
                        base::Quote(c.from), fsm != nullptr, c.persister);
           },
       .live =
           [&](const toggleChange<std::string>& c) {
             // One mode becomes two flags: "measure" gives (true,false), "enforce" gives
             // (false,true) and "off" gives (false,false).
             if (fsm) fsm->SetQualityRerouteMode(c.to == "measure", c.to == "enforce");
           },
       .record = [](agentstate::AgentState& rec, const std::string& v) { rec.QualityRerouteMode = v; }});
}

std::string Agent::QualityRerouteMode() const {
  std::lock_guard lk(mu);
  // Empty means never set. A restored value is returned as it stands, since the restorer does not
  // check it.
  return relay.qualityRerouteMode.empty() ? "off" : relay.qualityRerouteMode;
}

base::Status Agent::SetLinkStability(const base::Context&, bool on) {
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  agent::SelfNATSignal nat;
  // The optional keeps "never set" apart from false, so a failed first save goes back to absent.
  return setToggle<std::optional<bool>>(
      relay.linkStability, on,
      {.swapLocked =
           [&](const std::optional<bool>&) {
             fsm = relay.linkfsm;
             // Copied together with the machine pointer, so the live step needs no second lock.
             nat = endpoints.selfNATSignal;
           },
       .announce =
           [&](const toggleChange<std::optional<bool>>& c) {
             base::Logf("agent: SetLinkStability(on={}) prev={} fsm={} persist={}", on, base::V(c.from), fsm != nullptr,
                        c.persister);
           },
       .live =
           [&](const toggleChange<std::optional<bool>>&) {
             if (!fsm) return;
             // Uses on and not the change's own value, which is right only while this toggle saves
             // first and has no undo pass through the live step.
             fsm->SetStabilityEnabled(on);
             // Without an endpoint there is no signal to pass on. The last argument is true for
             // any confidence but "high": "symmetric" with "low" gives (kSymmetric, true).
             if (on && !nat.Endpoint.empty()) fsm->SetLocalNATSignal(natClassOf(nat.Mapping), nat.Confidence != "high");
           },
       .record = [on](agentstate::AgentState& rec, const std::optional<bool>&) { rec.LinkStability = on; }});
}

bool Agent::LinkStability() const {
  std::lock_guard lk(mu);
  return relay.linkStability.value_or(false);
}

base::Status Agent::SetRecoverSymmetry(const base::Context&, bool on) {
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  return setToggle<std::optional<bool>>(
      relay.recoverSymmetry, on,
      {.swapLocked = [&](const std::optional<bool>&) { fsm = relay.linkfsm; },
       .announce =
           [&](const toggleChange<std::optional<bool>>& c) {
             base::Logf("agent: SetRecoverSymmetry(on={}) prev={} fsm={} persist={}", on, base::V(c.from),
                        fsm != nullptr, c.persister);
           },
       .live =
           [&](const toggleChange<std::optional<bool>>&) {
             if (fsm) fsm->SetRecoverSymmetry(on);
           },
       .record = [on](agentstate::AgentState& rec, const std::optional<bool>&) { rec.RecoverSymmetry = on; }});
}

bool Agent::RecoverSymmetry() const {
  std::lock_guard lk(mu);
  // Unset falls back to the link machine's own default, unlike LinkStability, which falls back to
  // false.
  return relay.recoverSymmetry.value_or(linkfsm::DefaultConfig().RecoverSymmetryEnabled);
}

// ---- restorers ----

base::Status Agent::restoreFromState(const std::function<void(const agentstate::AgentState&)>& copyLocked) {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  // Running without persistence is not an error; the fields keep their values.
  if (!p) return base::Ok();
  // Loads without holding mu, so a slow disk does not block other users of the agent.
  auto rec = p->Load();
  if (!rec) return base::Fail(rec.error());
  // Nothing saved yet leaves the field alone, while a loaded record is copied even where its key
  // is absent.
  if (rec->has_value()) {
    std::lock_guard lk(mu);
    copyLocked(**rec);
  }
  return base::Ok();
}

base::Status Agent::RestoreForceRelayFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) { relay.forceRelay = r.ForceRelay; });
}

// A plain boolean cannot show a missing key, so a record without it sets the field to false.
base::Status Agent::RestoreMultiRelayFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) { relay.multiRelay = r.MultiRelay; });
}

// Fills the persisted slot, not the active flag. InitRelaySelfHealEnabled must run afterwards to
// choose between this value and the command-line flag.
base::Status Agent::RestoreRelaySelfHealFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) { relay.relaySelfHealPersisted = r.RelaySelfHeal; });
}

base::Status Agent::RestoreQualityRerouteModeFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) { relay.qualityRerouteMode = r.QualityRerouteMode; });
}

base::Status Agent::RestoreLinkStabilityFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) { relay.linkStability = r.LinkStability; });
}

base::Status Agent::RestoreRecoverSymmetryFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) { relay.recoverSymmetry = r.RecoverSymmetry; });
}

// ---- initialisers ----

std::pair<bool, std::string> Agent::InitRelaySelfHealEnabled(bool flag) {
  std::lock_guard lk(mu);
  if (relay.relaySelfHealPersisted) {
    relay.relaySelfHealEnabled = *relay.relaySelfHealPersisted;
    return {relay.relaySelfHealEnabled, "persisted"};
  }
  relay.relaySelfHealEnabled = flag;
  return {flag, "flag"};
}

std::optional<bool> Agent::InitLinkStability(bool flag) {
  std::lock_guard lk(mu);
  // The flag reaches the link machine through its tuning; the field stays
  // "never set" so that the status reads what the operator persisted.
  if (relay.linkStability) return relay.linkStability;
  return flag;
}

// Stores the flag when nothing was restored, so the getter then reports it. Run it after the
// restorer: a persisted true beats a false flag.
std::optional<bool> Agent::InitRecoverSymmetry(bool flag) {
  std::lock_guard lk(mu);
  if (!relay.recoverSymmetry) relay.recoverSymmetry = flag;
  return relay.recoverSymmetry;
}

void Agent::SetDerpServer(const std::string& addr) {
  std::lock_guard lk(mu);
  relay.derpServer = addr;
}

std::string Agent::DerpServer() const {
  std::lock_guard lk(mu);
  return relay.derpServer;
}

}  // namespace kavri::agent
