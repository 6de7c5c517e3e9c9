// The tick loop: five times a second every peer is evaluated and its
// probes scheduled, unanswered pings expire, the live WireGuard path is
// compared with the intent and roam trials advance. All work that leaves
// the machine (sends, events, metrics, nudges) is collected under the lock
// and carried out after it is released.
#include <algorithm>
#include <cstdio>

#include "internal/agent/linkfsm/machine.h"
#include "internal/base/duration.h"
#include "internal/disco/disco.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {

// A copy of the peer's figures from just before a transition, so the event shows what led to it
// even though it is sent after the lock is gone.
struct change {
  Key pk{};
  State from{}, to{};
  Action act;
  int directConsecBad = 0;
  int lossPct = 0;
  Duration rttDirect{}, rttRelay{};
  Duration timeInState{};
  int flipsLen = 0;
  SteadyTime unstableUntil{};
  bool linkModeChanged = false;
};
// Carries how many sends the throttle held back since the last one.
struct callMeMaybeSendRecord {
  Key pk{};
  uint64_t suppressed = 0;
  Duration window{};
  Duration stateAge{};
};
// Holds only the nonce of the round's first ping; expandAndSendDirectGroup finds the targets
// later, outside tickOnce's lock.
struct directProbe {
  Key pk{};
  uint64_t primary = 0;
};
struct probeReq {
  Key pk{};
  uint64_t nonce = 0;
};
struct regionProbeReq {
  Key pk{};
  std::string region;
  uint64_t nonce = 0;
};
// Copied out because the pending ping is erased in the same step.
struct probeTimeout {
  Key pk{};
  uint64_t nonce = 0;
  std::string path, target;
  Duration waited{};
};
struct liveFlip {
  Key pk{};
  std::string from, to, intent;
  uint64_t suppressed = 0;
};
struct roamEvent {
  Key pk{};
  std::string phase;
  netx::AddrPort addr;
};

// Stops at the largest value, so a long run of suppressed events cannot wrap to a small count.
void saturatingInc(uint64_t& v) {
  if (v != UINT64_MAX) ++v;
}

}  // namespace

// Prints the upper 32 bits as eight hex digits, which with the terminator fill the buffer exactly.
std::string nonceText(uint64_t nonce) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(nonce >> 32));
  return buf;
}

// Adds one failed round. The history gains a zero as its newest bit, so 0b0111 becomes 0b1110, and
// its length stops at 16, the width of the field.
void recordDirectFailure(peerLink& p) {
  p.directConsecBad++;
  p.directConsecOK = 0;
  p.directRecent = static_cast<uint16_t>(p.directRecent << 1);
  if (p.directRecentN < 16) p.directRecentN++;
  // Ends the confirmation window, so probeIntervalLocked drops back from fast probing to the
  // relay-only interval.
  if (p.state == State::kRelayOnly) p.relayOnlyConfirmUntil = base::kUnsetTime;
}

// Blocks until the context ends. The context is stored before the first tick, and bursts are
// joined only after the last one.
void Machine::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(burstMu_);
    runCtx_ = ctx;
  }
  base::Ticker ticker(clock_, 200ms);
  while (ticker.Wait(ctx)) tickOnce(clock_.Now());
  ticker.Stop();
  joinBursts();
}

// Works in phases: copy the keys and the provider under the lock, query WireGuard without it, then
// lock again to evaluate every peer and collect records, and finally act on those records
// unlocked.
void Machine::tickOnce(SteadyTime now) {
  std::vector<Key> keys;
  std::shared_ptr<WGStateProvider> wg;
  {
    std::lock_guard lock(mu_);
    if (forceRelay_) return;
    keys.reserve(peers_.size());
    for (const auto& [k, p] : peers_) keys.push_back(k);
    wg = wgState_;
  }
  std::shared_ptr<WGStateProvider> snap;
  // The query runs unlocked so that a slow one does not hold up other callers. Peers may come or
  // go meanwhile, so the main pass walks peers_ afresh and not this key list.
  if (wg && !keys.empty()) snap = snapshotWGState(wg, keys);

  std::vector<change> changes;
  std::vector<callMeMaybeSendRecord> cmms;
  std::vector<directProbe> directs;
  std::vector<probeReq> relays;
  std::vector<regionProbeReq> regions;
  std::vector<probeTimeout> timeouts;
  std::vector<liveFlip> flips;
  std::vector<roamEvent> roams;
  std::vector<gateHold> holds;
  std::vector<shadowRerouteRecord> shadows;
  std::vector<directPongReceipt> pongs;
  bool nudgeReconcile = false, nudgeRoamExpired = false, nudgeRoam = false;
  int soft = 0, hard = 0, unstable = 0;
  Key self{};
  std::shared_ptr<DiscoSender> sender;
  std::shared_ptr<MetricsHook> metrics;
  std::shared_ptr<linklog::Emitter> emitter;
  {
    std::lock_guard lock(mu_);
    // Tested again, since relay forcing may have been switched on while the lock was free.
    if (forceRelay_) return;
    const bool healthy = recvHealthyLocked(now);
    std::string live;  // each peer's live endpoint; its storage serves them all
    for (auto& [pk, pp] : peers_) {
      peerLink& p = *pp;
      if (snap) {
        WGAuthenticated auth = snap->PeerAuthenticatedDirect(pk);
        // A negative or maximal age carries no usable time and is skipped; otherwise the age is
        // turned into a point in time.
        if (auth.Addr.IsValid() && auth.Age >= 0ns && auth.Age < base::kMaxDuration &&
            p.noteAuthenticatedLocked(auth.Addr, now - auth.Age, now, cfg_)) {
          // A new address proven while pings to unproven learned targets
          // wait: probe at once rather than at the next round, so that
          // the peer's answers from there count sooner.
          if (std::any_of(p.pendingPings.begin(), p.pendingPings.end(),
                          [](const auto& e) { return e.second.path == "direct" && e.second.learnedOnly; })) {
            p.lastDirectProbeAt = base::kUnsetTime;
          }
        }
      }
      // Placed after the authenticated address is noted and before evaluate, so the decision rests
      // on what both steps leave in the peer.
      acceptProvenAnswersLocked(pk, p, now, pongs);
      // A cooling peer is counted as hard while it is also marked unstable, otherwise as soft. The
      // unstable total is counted on its own, cooldown or not.
      if (base::Before(now, p.cooldownUntil)) {
        if (base::Before(now, p.unstableUntil)) {
          hard++;
        } else {
          soft++;
        }
      }
      if (base::Before(now, p.unstableUntil)) unstable++;

      // The result is not applied yet, so the steps up to the comparison with next still see the
      // old state.
      auto [next, act] = evaluate(p, now, snap.get(), healthy, cfg_);
      if (qualBreachHolds(p, cfg_)) {
        // Marks the start of an unbroken breach. One tick without a breach clears it, and the time
        // starts over.
        if (base::IsUnset(p.qualBreachSince)) p.qualBreachSince = now;
      } else {
        p.qualBreachSince = base::kUnsetTime;
      }
      if (auto g = recoverGateStepLocked(p, now, cfg_)) holds.push_back(std::move(*g));
      if (auto s = shadowRerouteStepLocked(p, now, healthy, cfg_)) shadows.push_back(std::move(*s));
      warmupSettleStepLocked(p, now, healthy, next, cfg_);

      if (next == p.state) {
        if (act.SendCallMeMaybe) {
          p.callMeMaybeLastSent = now;
          Duration age = now - p.enteredAt;
          // Guards against an entry time later than now, which would report a negative age.
          if (age < 0ns) age = 0ns;
          cmms.push_back({pk, p.callMeMaybeSuppressed, cfg_.CallMeMaybeThrottle,
                          std::chrono::duration_cast<std::chrono::seconds>(age)});
          // Cleared only after the record has taken the count, so the event tells how many sends
          // were held back.
          p.callMeMaybeSuppressed = 0;
        } else if (act.CallMeMaybeThrottle) {
          saturatingInc(p.callMeMaybeSuppressed);
        }
        // Called without a transition too, so a direct stretch can settle.
        maintainStabilityLocked(p, p.state, p.state, now);
      } else {
        change c;
        c.pk = pk;
        c.from = p.state;
        c.to = next;
        c.act = act;
        // All figures are read before applyTransition, which may change them.
        c.directConsecBad = p.directConsecBad;
        c.lossPct = p.lossDirect.LossPct(now, cfg_.LossWindow);
        c.rttDirect = p.rttDirect.EWMA();
        c.rttRelay = p.rttRelay.EWMA();
        c.timeInState = base::Round(now - p.enteredAt, 1ms);
        c.flipsLen = static_cast<int>(p.flipsInLastMinute.size());
        c.unstableUntil = p.unstableUntil;
        std::string mode(linkModeForState(next));
        // Several states can share one link mode. Only a change of mode leads to a nudge later,
        // not each change of state.
        if (mode != p.lastLinkMode) {
          c.linkModeChanged = true;
          p.lastLinkMode = mode;
        }
        changes.push_back(std::move(c));
        // applyTransition overwrites the state, and the stability step needs both the old and the
        // new one.
        State old = p.state;
        applyTransition(p, next, now, act.Reason, cfg_);
        // The transition may have ended a trial by promotion. The field is cleared after the
        // report, so it is reported once.
        if (p.pendingRoamPromoted.IsValid()) {
          roams.push_back({pk, "promoted", p.pendingRoamPromoted});
          p.pendingRoamPromoted = {};
        }
        maintainStabilityLocked(p, old, next, now);
      }

      // Direct probe.
      Duration interval = probeIntervalLocked(p, now);
      // The interval was worked out after any transition, so a new state sets the pace at once.
      // Zero or less turns direct probing off.
      if (interval > 0ns && base::Since(now, p.lastDirectProbeAt) >= interval) {
        uint64_t nonce = disco::MakeNonce();
        // A placeholder without a target, which expandAndSendDirectGroup fills in. A group equal
        // to its own nonce marks the ping as the primary of the round.
        p.pendingPings[nonce] = pendingPing{now, "direct", "", false, nonce};
        // Counted once per round, however many targets the round is sent to.
        p.lossDirect.sent(now, cfg_.LossWindow);
        p.lastDirectProbeAt = now;
        directs.push_back({pk, nonce});
        // These are the rounds that roamTickLocked holds against RoamGraceRounds.
        if (p.roamActiveLocked()) p.roam.rounds++;
      }
      // Relay probe.
      if (base::Since(now, p.lastRelayProbeAt) >= 5s) {
        uint64_t nonce = disco::MakeNonce();
        // Group 0, since a relay ping has no siblings.
        p.pendingPings[nonce] = pendingPing{now, "relay", "derp:" + peerShort(pk), false, 0};
        p.lossRelay.sent(now, cfg_.LossWindow);
        p.lastRelayProbeAt = now;
        relays.push_back({pk, nonce});
      }
      // Region compare probes.
      if (cfg_.CompareProbeEnabled && recvHealthyLocked(now) && base::Since(now, p.lastRegionProbeAt) >= 30s) {
        for (const auto& region : p.altRegions) {
          uint64_t nonce = disco::MakeNonce();
          p.pendingRegionProbes[nonce] = regionPending{region, now};
          regions.push_back({pk, region, nonce});
        }
        p.lastRegionProbeAt = now;
      }
      // Unanswered region probes are dropped without an event or a failure count.
      std::erase_if(p.pendingRegionProbes,
                    [&](const auto& e) { return now - e.second.sentAt > 2 * cfg_.ProbeTimeout; });
      // Ping timeouts.
      for (auto it = p.pendingPings.begin(); it != p.pendingPings.end();) {
        const pendingPing& pp2 = it->second;
        // Relay pings get twice the time. A ping exactly at its limit is still kept.
        Duration limit = pp2.path == "relay" ? 2 * cfg_.ProbeTimeout : cfg_.ProbeTimeout;
        Duration waited = now - pp2.sentAt;
        if (waited <= limit) {
          ++it;
          continue;
        }
        // Only the primary, or a ping without a group, counts as a failure. A round to three
        // targets that all stay silent adds one failure, not three, and burst pings add none.
        if (pp2.path == "direct" && !pp2.fromBurst && (pp2.group == 0 || pp2.group == it->first)) {
          recordDirectFailure(p);
        }
        timeouts.push_back({pk, it->first, pp2.path, pp2.target, waited});
        it = p.pendingPings.erase(it);
      }
      // Live path against intent.
      std::string liveKind;
      std::string intent = effectivePeerModeLocked(&p);
      live.clear();
      if (snap) {
        snap->PeerEndpointInto(pk, live);
        if (live.starts_with("derp:")) {
          liveKind = "derp";
        } else if (!live.empty()) {
          liveKind = "direct";
        }
        // The first known kind is no flip. An unknown kind does not overwrite the last one, so
        // direct, unknown, relay still counts as a flip.
        if (!liveKind.empty() && !p.lastLiveKind.empty() && liveKind != p.lastLiveKind) {
          // At most one flip event per second for a peer; those in between are counted and
          // reported with the next.
          if (base::Since(now, p.lastLiveFlipAt) >= 1s) {
            flips.push_back({pk, p.lastLiveKind, liveKind, intent, p.liveFlipSuppressed});
            p.lastLiveFlipAt = now;
            p.liveFlipSuppressed = 0;
          } else {
            saturatingInc(p.liveFlipSuppressed);
          }
        }
        if (!liveKind.empty()) p.lastLiveKind = liveKind;
      }
      if (!p.roamActiveLocked()) {
        // Without a snapshot the live path is unknown, so there is nothing to compare with the
        // intent.
        if (!snap) continue;
        bool liveDirect = !live.empty() && !live.starts_with("derp:");
        if (intent == "relay" && liveDirect) {
          auto parsed = netx::AddrPort::Parse(live);
          if (parsed) {
            // Folded to plain IPv4 as in OnObservedDirectEndpointAt, so both ways of starting a
            // trial use the same learned entry.
            netx::AddrPort addr(parsed->addr().Unmap(), parsed->port());
            if (p.canStartRoamLocked(addr, now, cfg_)) {
              p.learnLocked(addr, now, "live", cfg_);
              p.startRoamLocked(addr, now, cfg_);
              roams.push_back({pk, "start", addr});
              nudgeRoam = true;
              // Skips the reconcile nudge, because the trial tolerates this mismatch on purpose.
              continue;
            }
          }
        }
        bool mismatch = (intent == "direct" && live.starts_with("derp:")) || (intent == "relay" && liveDirect);
        // The wait grows with each nudge: from a back-off of zero, and if nothing else changes it,
        // 1 s, 2 s, 4 s and then 5 s each time.
        if (mismatch && base::Since(now, p.lastReconcileNudgeAt) >= p.reconcileBackoff + 1s) {
          p.lastReconcileNudgeAt = now;
          p.reconcileBackoff = std::min<Duration>(2 * p.reconcileBackoff + 1s, 4s);
          nudgeReconcile = true;
        }
      } else {
        // Copied first because roamTickLocked clears the trial when it ends, and the event needs
        // the address.
        netx::AddrPort addr = p.roam.addr;
        std::string phase = p.roamTickLocked(now, liveKind, cfg_);
        if (!phase.empty()) {
          roams.push_back({pk, phase, addr});
          nudgeRoamExpired = true;
        }
      }
    }
    // Taken under the lock as shared pointers, so the objects stay alive for the sends below even
    // if they are replaced meanwhile.
    self = selfPubKey_;
    sender = sender_;
    metrics = metrics_;
    emitter = emitter_;
  }

  for (const auto& r : pongs) reportDirectPong(r, metrics.get(), emitter.get());
  if (nudgeReconcile) nudge("f1b-reconcile");
  if (nudgeRoamExpired) nudge("roam-grace-expired");
  if (nudgeRoam) nudge("roam-grace");
  if (emitter) {
    for (const auto& r : roams) {
      emitter->Emit("linkfsm:roam-grace", peerShort(r.pk), {{"phase", r.phase}, {"addr", r.addr.String()}});
    }
  }
  // Reported on each completed tick, zeros included, so the totals can also fall.
  if (metrics) metrics->OnAggregate(soft, hard, unstable);
  if (emitter) {
    for (const auto& g : holds) emitGateHold(*emitter, g);
    for (const auto& f : flips) {
      emitter->Emit("wgendp:live-flip", peerShort(f.pk),
                    {{"from", f.from}, {"to", f.to}, {"intent", f.intent}, {"suppressed", f.suppressed}});
    }
  }
  for (const auto& c : changes) {
    if (c.from == c.to) continue;
    // Nudges even when no emitter is set, so it has to come before the check that skips the event.
    if (c.linkModeChanged) nudge("transition");
    if (metrics) metrics->OnStateTransition(c.from, c.to);
    if (!emitter) continue;
    std::string until = "none";
    // An instability that is unset or already over is shown as none, otherwise as the time left.
    if (!base::IsUnset(c.unstableUntil) && base::Before(now, c.unstableUntil)) {
      until = "+" + base::FormatDuration(base::Round(c.unstableUntil - now, 1s));
    }
    emitter->Emit("linkfsm:transition", peerShort(c.pk),
                  {{"from", std::string(String(c.from))},
                   {"to", std::string(String(c.to))},
                   {"reason", c.act.Reason},
                   {"directConsecBad", int64_t{c.directConsecBad}},
                   {"lossPct", int64_t{c.lossPct}},
                   {"rttDirect", base::Round(c.rttDirect, 1us)},
                   {"rttRelay", base::Round(c.rttRelay, 1us)},
                   {"timeInState", c.timeInState},
                   {"flipsInLastMinute", int64_t{c.flipsLen}},
                   {"unstableUntil", until}});
  }
  for (const auto& r : cmms) {
    // A missing sender or a failed send is reported as sent being false. The throttle time was
    // already set, so there is no early retry.
    bool sent = sender && sender->SendCallMeMaybe(r.pk, {}).has_value();
    if (emitter) {
      emitter->Emit("linkfsm:callmemaybe", peerShort(r.pk),
                    {{"dir", std::string("send")},
                     {"sent", sent},
                     {"state_age", r.stateAge},
                     {"suppressed", r.suppressed},
                     {"window", r.window}});
    }
  }
  if (sender) {
    // Results are ignored because the ping is already pending: a failed send later shows up as a
    // timeout.
    for (const auto& r : relays) (void)sender->SendRelayProbe(r.pk, disco::EncodePing(r.nonce, self));
    for (const auto& r : regions) (void)sender->SendRelayProbeVia(r.region, r.pk, disco::EncodePing(r.nonce, self));
  }
  // Runs after the lock is released, since the call takes mu_ itself.
  for (const auto& d : directs) expandAndSendDirectGroup(d.pk, d.primary, now, false);
  if (emitter) {
    for (const auto& t : timeouts) {
      emitter->Emit("disco:probe-timeout", peerShort(t.pk),
                    {{"path", t.path},
                     {"target", t.target},
                     {"waited", base::Round(t.waited, 1ms)},
                     {"reason", std::string("no-recv")},
                     {"nonce", nonceText(t.nonce)}});
    }
    for (const auto& s : shadows) emitShadowReroute(*emitter, s);
  }
}

// Turns one pending primary ping into a ping per target. The lock is dropped while the sender
// resolves targets, then taken again to merge learned addresses and register the extra nonces.
void Machine::expandAndSendDirectGroup(const Key& pk, uint64_t primary, SteadyTime now, bool fromBurst) {
  std::shared_ptr<DiscoSender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  if (!sender) return;
  std::vector<netx::AddrPort> resolved = sender->ResolveDirectTargets(pk);
  std::vector<std::pair<uint64_t, netx::AddrPort>> sends;
  Key self{};
  {
    std::lock_guard lock(mu_);
    peerLink* p = peerLocked(pk);
    if (p == nullptr) return;
    auto it = p->pendingPings.find(primary);
    // The primary may have been answered or timed out while the lock was free; the round is then
    // over and nothing is sent.
    if (it == p->pendingPings.end() || it->second.path != "direct") return;
    std::vector<netx::AddrPort> targets = p->mergeLearnedTargetsLocked(resolved, now, cfg_);
    // The primary stays pending without a target, so a peer with nowhere to probe still times out
    // and, outside a burst, counts a failed round.
    if (targets.empty()) return;
    // Whether a target is only known from learning (a ping's source, a
    // pong's), not from the peer list.
    auto learnedOnly = [&](const netx::AddrPort& t) {
      // Both sides are unmapped, so an IPv6-mapped spelling is not mistaken for a learned address.
      netx::AddrPort k(t.addr().Unmap(), t.port());
      return std::none_of(resolved.begin(), resolved.end(),
                          [&](const netx::AddrPort& r) { return netx::AddrPort(r.addr().Unmap(), r.port()) == k; });
    };
    // The first target takes the primary nonce, which is the one that counts for the round.
    it->second.target = targets[0].String();
    it->second.learnedOnly = learnedOnly(targets[0]);
    sends.emplace_back(primary, targets[0]);
    for (size_t i = 1; i < targets.size(); ++i) {
      uint64_t nonce = disco::MakeNonce();
      // Siblings carry the primary's nonce as their group, so the timeout loop does not count them
      // as further failures. All are registered before sending, so a quick pong finds its entry.
      p->pendingPings[nonce] =
          pendingPing{now, "direct", targets[i].String(), fromBurst, primary, learnedOnly(targets[i])};
      sends.emplace_back(nonce, targets[i]);
    }
    self = selfPubKey_;
  }
  for (const auto& [nonce, target] : sends) {
    (void)sender->SendDirectProbe(pk, {target}, disco::EncodePing(nonce, self));
  }
}

}  // namespace kavri::agent::linkfsm
