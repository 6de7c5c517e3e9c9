// Probe receipt: pings are answered on the path they came by; pongs are
// matched to their pending ping and become round-trip samples, loss
// entries, direct successes, learned endpoints and receive-latency
// readings.
#include "internal/agent/linkfsm/machine.h"
#include "internal/base/duration.h"
#include "internal/disco/disco.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {

// With warm-up enabled, nothing feeds the decision values until the peer is settled; with it
// disabled, every sample counts from the first.
bool admitToDecision(const peerLink& p, const Config& cfg) { return !cfg.WarmupEnabled || p.settled; }

// The raw average takes every round trip, so it already holds data while warm-up keeps the
// decision average untouched. settledCount grows only with samples that also reached the decision
// average, and only when warm-up is enabled.
void observeSample(peerLink& p, rttStats& raw, rttStats& decision, Duration rtt, const Config& cfg) {
  raw.observe(rtt);
  if (admitToDecision(p, cfg)) {
    decision.observe(rtt);
    if (cfg.WarmupEnabled) p.settledCount++;
  }
}

// The ping's target as an address; invalid when it has none.
netx::AddrPort targetOf(const pendingPing& ping) {
  // Text that doesn't parse as an address gives the same invalid result as an empty target, which
  // callers must treat as unknown.
  if (ping.target.empty()) return {};
  auto t = netx::AddrPort::Parse(ping.target);
  return t ? *t : netx::AddrPort{};
}

}  // namespace

// How late the receive path handled a probe; 500 ms or more is churn and
// holds quality decisions back.
void Machine::recordDequeueLocked(peerLink& p, bool direct, SteadyTime handled, SteadyTime at) {
  // An unset arrival time reads as no delay. The clamp covers an arrival that, converted from wall
  // time, lands after the handling time.
  Duration latency = base::IsUnset(at) ? 0ns : handled - at;
  if (latency < 0ns) latency = 0ns;
  bool churn = latency >= 500ms;
  if (direct) {
    p.lastDirectDequeueLatency = latency;
    p.lastDirectMeasuredDuringChurn = churn;
  } else {
    p.lastRelayDequeueLatency = latency;
    p.lastRelayMeasuredDuringChurn = churn;
  }
  // Three slots are overwritten in turn (0, 1, 2, 0), and the fill count stops at 3, so it tells
  // how many slots hold a real reading.
  p.dequeueChurnRing[static_cast<size_t>(p.dequeueRingPos)] = churn;
  p.dequeueRingPos = (p.dequeueRingPos + 1) % 3;
  if (p.dequeueRingFill < 3) p.dequeueRingFill++;
  if (churn) extendRecvUnhealthyLocked(handled);
}

void Machine::OnDirectProbeReceived(const Key& sender, const netx::AddrPort& src, std::span<const uint8_t> payload) {
  OnDirectProbeReceivedAt(sender, src, payload, base::Time::FromSystem(clock_.WallNow()));
}

void Machine::OnDirectProbeReceivedAt(const Key& pk, const netx::AddrPort& src, std::span<const uint8_t> payload,
                                      base::Time atWall) {
  // Read before the lock is taken, so time spent waiting for mu_ doesn't end up in the round trip
  // or the receive latency.
  SteadyTime handled = clock_.Now();
  SteadyTime at = toSteady(atWall);
  if (base::IsUnset(at)) at = handled;
  auto h = disco::Decode(payload);
  if (!h) return;
  std::unique_lock lock(mu_);
  peerLink* p = peerLocked(pk);
  if (p == nullptr) return;
  // These copies are taken under the lock and keep the objects alive once it is released, even if
  // a setter replaces them meanwhile.
  Key self = selfPubKey_;
  auto sender = sender_;
  auto metrics = metrics_;
  auto emitter = emitter_;
  // The pong goes to the address the ping came from, whatever endpoint is on record, and is sent
  // only after the lock is released.
  if (h->type == disco::TypePing) {
    p->learnLocked(src, at, "ping", cfg_);
    lock.unlock();
    if (sender) (void)sender->SendDirectProbe(pk, {src}, disco::EncodePong(h->nonce, self));
    return;
  }
  if (h->type != disco::TypePong) return;
  // A duplicate pong ends here, because accepting the first one erased its entry. So does the pong
  // to a relay ping that arrives directly.
  auto it = p->pendingPings.find(h->nonce);
  if (it == p->pendingPings.end() || it->second.path != "direct") return;
  pendingPing& ping = it->second;
  // Anyone who can send UDP can answer a ping sent to its own address with
  // any public key. A pong therefore vouches for its target only when the
  // peer list names the target or WireGuard proves the peer there; any
  // other is no direct sample and nothing is learned from it. The ping
  // stays pending with its first such answer, which counts after all if
  // WireGuard proves the target before the ping expires (the peer's own
  // WireGuard packets may come just after its pong); a group primary that
  // stays unproven expires as a failure.
  if (ping.learnedOnly && !p->authenticatedLocked(targetOf(ping), at)) {
    // Only the first answer is kept. A later one must not overwrite its times, since the round
    // trip is computed from them if the proof arrives.
    if (!ping.answerSrc.IsValid()) {
      ping.answerSrc = src;
      ping.answeredAt = at;
      ping.answerHandled = handled;
      p->answersAwaitProof = true;
    }
    // Copied while the lock is held, because ping refers into the map and may be gone after the
    // unlock.
    std::string target = ping.target.empty() ? src.String() : ping.target;
    lock.unlock();
    if (emitter) {
      emitter->Emit("disco:probe-unvouched", peerShort(pk),
                    {{"path", std::string("direct")},
                     {"target", target},
                     {"nonce", nonceText(h->nonce)},
                     {"raddr", src.String()}});
    }
    return;
  }
  // This erases the pending entry, so neither ping nor it may be used afterwards.
  directPongReceipt r = acceptDirectPongLocked(pk, *p, h->nonce, src, at, handled);
  lock.unlock();
  reportDirectPong(r, metrics.get(), emitter.get());
}

// The caller holds mu_ and has checked that the nonce is pending; the lookup is dereferenced
// without a test. It serves both a pong accepted on arrival and one accepted later from its stored
// times.
directPongReceipt Machine::acceptDirectPongLocked(const Key& pk, peerLink& p, uint64_t nonce, const netx::AddrPort& src,
                                                  SteadyTime at, SteadyTime handled) {
  auto it = p.pendingPings.find(nonce);
  // A copy, because the group is still needed after the entry is erased.
  const pendingPing ping = it->second;
  directPongReceipt r;
  r.pk = pk;
  r.nonce = nonce;
  r.src = src;
  // Measured to the handling time, not to the moment of proof: sent at 0 ms, handled at 40 ms and
  // proven at 900 ms still gives 40 ms.
  r.rtt = handled - ping.sentAt;
  r.target = ping.target.empty() ? src.String() : ping.target;
  r.verdict = "unknown";
  netx::AddrPort targetAddr = targetOf(ping);
  // Only the IP addresses are compared, so a pong from another port of the target is still a
  // match. Unmapping lets an IPv4-mapped source equal its plain IPv4 form.
  if (targetAddr.IsValid()) r.verdict = src.addr().Unmap() == targetAddr.addr().Unmap() ? "match" : "mismatch";
  if (r.verdict == "match") p.raddrMatchTotal++;
  if (r.verdict == "mismatch") {
    p.raddrMismatchTotal++;
    p.learnLocked(src, at, "pong-mismatch", cfg_);
  }
  auto [verified, ok] = p.touchLearnedPongLocked(src, targetAddr, at);
  // WireGuard is only ever handed an endpoint it has authenticated the
  // peer at (EndpointHints), so only such a one becomes the verified one.
  if (ok && p.authenticatedLocked(verified, at)) p.updateVerifiedDirectLocked(verified, at, cfg_);
  // Unlike the verdict, this needs the port to agree too. Only the first such pong sets holdSince;
  // later ones leave it alone.
  if (p.roamActiveLocked() && !p.roam.held && netx::AddrPort(src.addr().Unmap(), src.port()) == p.roam.addr) {
    p.roam.held = true;
    p.roam.holdSince = at;
    r.held = p.roam.addr;
  }
  observeSample(p, p.rttDirectRaw, p.rttDirect, r.rtt, cfg_);
  // Loss is recorded outside the warm-up gate, as is the reset of directConsecBad below.
  p.lossDirect.received(handled, cfg_.LossWindow);
  if (admitToDecision(p, cfg_)) {
    p.directConsecOK++;
    // Burst pongs extend the run of successes but stay out of the bit history. Shifting in a
    // success turns 0110 (6) into 1101 (13); the cast drops the oldest bit, and the count stops at
    // the 16 bits there are.
    if (!ping.fromBurst) {
      p.directRecent = static_cast<uint16_t>(p.directRecent * 2 + 1);
      if (p.directRecentN < 16) p.directRecentN++;
    }
  }
  p.directConsecBad = 0;
  if (p.state == State::kRelayOnly && cfg_.RelayOnlyConfirmWindow > 0ns) {
    p.relayOnlyConfirmUntil = at + cfg_.RelayOnlyConfirmWindow;
  }
  p.reconcileBackoff = 0ns;
  p.pendingPings.erase(it);
  // One answer settles the whole group, so its siblings can't expire later as failures. Group 0
  // means ungrouped; without this test, one pong would erase all ungrouped direct pings.
  if (ping.group != 0) {
    std::erase_if(p.pendingPings,
                  [&](const auto& e) { return e.second.path == "direct" && e.second.group == ping.group; });
  }
  recordDequeueLocked(p, true, handled, at);
  return r;
}

// Called with mu_ held; the receipts go to out so they can be reported after the unlock. Nonces
// are collected first because accepting an answer erases entries, its siblings included, which
// would break the loop over the map.
void Machine::acceptProvenAnswersLocked(const Key& pk, peerLink& p, SteadyTime now,
                                        std::vector<directPongReceipt>& out) {
  if (!p.answersAwaitProof) return;
  std::vector<uint64_t> answered;
  bool waiting = false;
  for (const auto& [nonce, ping] : p.pendingPings) {
    if (!ping.answerSrc.IsValid()) continue;
    if (ping.path == "direct" && now - ping.sentAt <= cfg_.ProbeTimeout && p.authenticatedLocked(targetOf(ping), now)) {
      answered.push_back(nonce);
    } else {
      // Unproven and expired answers both keep the flag set while they remain in the map; the
      // first pass that finds none left clears it.
      waiting = true;
    }
  }
  p.answersAwaitProof = waiting;
  for (uint64_t nonce : answered) {
    auto it = p.pendingPings.find(nonce);
    if (it == p.pendingPings.end()) continue;  // a group sibling's answer ended it
    // The source is passed on by reference, so it must come from a copy that outlives the erased
    // entry.
    const pendingPing ping = it->second;
    out.push_back(acceptDirectPongLocked(pk, p, nonce, ping.answerSrc, ping.answeredAt, ping.answerHandled));
  }
}

// Works from the receipt alone and touches no peer record, so it needs no lock. Either pointer may
// be null.
void Machine::reportDirectPong(const directPongReceipt& r, MetricsHook* metrics, linklog::Emitter* emitter) {
  if (metrics != nullptr) {
    metrics->OnDiscoRTT("direct", r.rtt);
    metrics->OnDiscoProbe("ok", "direct");
    metrics->OnDiscoRaddrMatch("direct", r.verdict);
  }
  if (emitter == nullptr) return;
  linklog::Fields f{{"path", std::string("direct")},
                    {"target", r.target},
                    {"rtt", base::Round(r.rtt, 1us)},
                    {"nonce", nonceText(r.nonce)},
                    {"raddr", r.src.String()}};
  // The field is left out when the target was no address, so its absence means unknown, not
  // mismatch.
  if (r.verdict != "unknown") f["raddr_match"] = r.verdict == "match";
  emitter->Emit("disco:probe-recv", peerShort(r.pk), f);
  if (r.held.IsValid()) {
    emitter->Emit("linkfsm:roam-grace", peerShort(r.pk), {{"phase", std::string("held")}, {"addr", r.held.String()}});
  }
}

void Machine::OnRelayProbeReceived(const Key& sender, std::span<const uint8_t> payload) {
  OnRelayProbeReceivedAtVia(sender, payload, base::Time::FromSystem(clock_.WallNow()), "");
}

void Machine::OnRelayProbeReceivedAt(const Key& sender, std::span<const uint8_t> payload, base::Time at) {
  OnRelayProbeReceivedAtVia(sender, payload, at, "");
}

void Machine::OnRelayProbeReceivedAtVia(const Key& pk, std::span<const uint8_t> payload, base::Time atWall,
                                        const std::string& region) {
  SteadyTime handled = clock_.Now();
  SteadyTime at = toSteady(atWall);
  if (base::IsUnset(at)) at = handled;
  auto h = disco::Decode(payload);
  if (!h) return;
  std::unique_lock lock(mu_);
  peerLink* p = peerLocked(pk);
  if (p == nullptr) return;
  Key self = selfPubKey_;
  auto sender = sender_;
  auto metrics = metrics_;
  auto emitter = emitter_;
  // A relay ping teaches no endpoint. The answer returns through the region it came by, or by the
  // plain relay send when none was given.
  if (h->type == disco::TypePing) {
    lock.unlock();
    if (!sender) return;
    auto pong = disco::EncodePong(h->nonce, self);
    if (!region.empty()) {
      (void)sender->SendRelayProbeVia(region, pk, pong);
    } else {
      (void)sender->SendRelayProbe(pk, pong);
    }
    return;
  }
  if (h->type == disco::TypeCallMeMaybe) {
    // mu_ is not recursive, so it is released before another handler of the machine is entered.
    lock.unlock();
    OnCallMeMaybeReceivedAt(pk, {}, atWall);
    return;
  }
  if (h->type != disco::TypePong) return;
  // Probes of relay regions have their own table. A match returns early and leaves the relay
  // averages, loss and receive latency untouched.
  if (auto rit = p->pendingRegionProbes.find(h->nonce); rit != p->pendingRegionProbes.end()) {
    Duration rtt = handled - rit->second.sentAt;
    std::string probeRegion = rit->second.region;
    p->pendingRegionProbes.erase(rit);
    Duration latency = handled - at;
    // A late-handled pong would charge local delay to the region: a 40 ms trip handled 600 ms late
    // would read 640 ms. The probe is used up either way.
    if (latency < 500ms) {
      // A region's first sample creates a null slot here, which the next line fills.
      auto& stats = p->rttByRegion[probeRegion];
      if (!stats) stats = std::make_unique<rttStats>();
      stats->observe(rtt);
      p->lastRegionObservedAt[probeRegion] = handled;
    }
    return;
  }
  auto it = p->pendingPings.find(h->nonce);
  // A direct ping's nonce coming back over the relay is no sample for either path.
  if (it == p->pendingPings.end() || it->second.path != "relay") return;
  Duration rtt = handled - it->second.sentAt;
  // Copied because the event below needs it after the entry is erased and the lock released.
  std::string target = it->second.target;
  observeSample(*p, p->rttRelayRaw, p->rttRelay, rtt, cfg_);
  p->lossRelay.received(handled, cfg_.LossWindow);
  p->pendingPings.erase(it);
  recordDequeueLocked(*p, false, handled, at);
  lock.unlock();
  if (metrics) {
    metrics->OnDiscoRTT("relay", rtt);
    metrics->OnDiscoProbe("ok", "relay");
  }
  if (emitter) {
    emitter->Emit("disco:probe-recv", peerShort(pk),
                  {{"path", std::string("relay")},
                   {"target", target},
                   {"rtt", base::Round(rtt, 1us)},
                   {"nonce", nonceText(h->nonce)}});
  }
}

}  // namespace kavri::agent::linkfsm
