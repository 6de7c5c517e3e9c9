// Direct endpoints learned from traffic: a short aging list per peer that
// the direct probes try first, with the per-endpoint roam back-off and the
// verified endpoint handed to WireGuard.
#include <algorithm>

#include "internal/agent/linkfsm/machine.h"
#include "internal/iputil/iputil.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {

netx::AddrPort unmapped(const netx::AddrPort& a) { return netx::AddrPort(a.addr().Unmap(), a.port()); }

}  // namespace

learnedEP* peerLink::findLearnedLocked(const netx::AddrPort& addr) {
  for (auto& e : learned) {
    if (e.addr == addr) return &e;
  }
  return nullptr;
}

bool peerLink::learnedHasLocked(const netx::AddrPort& addr) const {
  return std::any_of(learned.begin(), learned.end(), [&](const learnedEP& e) { return e.addr == addr; });
}

void peerLink::learnLocked(const netx::AddrPort& raw, SteadyTime now, std::string_view source, const Config& cfg) {
  if (cfg.LearnedEndpointMax <= 0) return;
  netx::AddrPort addr = unmapped(raw);
  if (iputil::RejectAsProbeTarget(addr.addr())) return;
  if (learnedEP* e = findLearnedLocked(addr)) {
    e->lastSeen = std::max(e->lastSeen, now);
    return;
  }
  if (static_cast<int>(learned.size()) >= cfg.LearnedEndpointMax) {
    // The address WireGuard proves is never the victim, and itself takes
    // the place of any other, the verified one included: anyone may send
    // pings with the peer's key from as many addresses as it likes.
    const bool proven = authenticatedLocked(addr, now);
    auto pick = [&](bool neverAnsweredOnly) {
      auto victim = learned.end();
      for (auto it = learned.begin(); it != learned.end(); ++it) {
        if (authenticatedLocked(it->addr, now)) continue;
        if (!proven && it->addr == verifiedDirect) continue;
        if (neverAnsweredOnly && !base::IsUnset(it->lastPongAt)) continue;
        if (victim == learned.end() || it->lastSeen < victim->lastSeen) victim = it;
      }
      return victim;
    };
    auto victim = pick(true);
    if (victim == learned.end()) victim = pick(false);
    if (victim == learned.end()) return;
    learned.erase(victim);
  }
  learned.push_back(learnedEP{addr, now, now, base::kUnsetTime, std::string(source), 0, base::kUnsetTime});
}

void peerLink::pruneLearnedLocked(SteadyTime now, const Config& cfg) {
  if (learned.empty() || cfg.LearnedEndpointTTL < 1ns) return;
  // An endpoint still backed off after a failed roam trial is kept until
  // the back-off ends, so aging cannot cut a long back-off short.
  std::erase_if(learned, [&](const learnedEP& e) {
    return now - e.lastSeen > cfg.LearnedEndpointTTL && !base::Before(now, e.backoffUntil);
  });
  if (learned.empty()) learned = {};
}

std::vector<netx::AddrPort> peerLink::mergeLearnedTargetsLocked(const std::vector<netx::AddrPort>& targets,
                                                                SteadyTime now, const Config& cfg) {
  pruneLearnedLocked(now, cfg);
  if (learned.empty()) return targets;
  struct cand {
    netx::AddrPort addr;
    SteadyTime key;
  };
  std::vector<cand> cands;
  for (const auto& e : learned) {
    if (base::Before(now, e.backoffUntil)) continue;
    cands.push_back({e.addr, std::max(e.lastSeen, e.lastPongAt)});
  }
  if (cands.empty()) return targets;
  std::stable_sort(cands.begin(), cands.end(), [](const cand& x, const cand& y) { return x.key > y.key; });
  // The address WireGuard proves goes first, so that a round's primary
  // ping (whose loss counts) tries it rather than an unproven address.
  std::stable_partition(cands.begin(), cands.end(), [&](const cand& c) { return authenticatedLocked(c.addr, now); });
  std::vector<netx::AddrPort> out;
  std::vector<netx::AddrPort> seen;
  auto add = [&](const netx::AddrPort& a) {
    netx::AddrPort k = unmapped(a);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return;
    seen.push_back(k);
    out.push_back(a);
  };
  for (const auto& c : cands) add(c.addr);
  for (const auto& t : targets) add(t);
  return out;
}

std::pair<netx::AddrPort, bool> peerLink::touchLearnedPongLocked(const netx::AddrPort& pongSource,
                                                                 const netx::AddrPort& pingTarget, SteadyTime now) {
  if (learned.empty()) return {{}, false};
  netx::AddrPort src = unmapped(pongSource), tgt = unmapped(pingTarget);
  learnedEP* bySrc = nullptr;
  learnedEP* byTgt = nullptr;
  for (auto& e : learned) {
    bool isSrc = e.addr == src;
    bool isTgt = tgt.IsValid() && e.addr == tgt;
    if (!isSrc && !isTgt) continue;
    e.lastPongAt = e.lastSeen = now;
    e.episodes = 0;
    e.backoffUntil = base::kUnsetTime;
    if (isSrc && bySrc == nullptr) bySrc = &e;
    if (isTgt && byTgt == nullptr) byTgt = &e;
  }
  if (bySrc != nullptr) return {bySrc->addr, true};
  if (byTgt != nullptr) return {byTgt->addr, true};
  return {{}, false};
}

void peerLink::updateVerifiedDirectLocked(const netx::AddrPort& addr, SteadyTime now, const Config& cfg) {
  if (!addr.IsValid() || addr == verifiedDirect) return;
  // One that WireGuard no longer proves (the peer proved itself elsewhere
  // since) holds nothing.
  if (verifiedDirect.IsValid() && authenticatedLocked(verifiedDirect, now)) {
    if (const learnedEP* cur = findLearnedLocked(verifiedDirect)) {
      Duration fresh = 2 * probeIntervalForState(state, cfg) + cfg.ProbeTimeout;
      if (base::Since(now, cur->lastPongAt) <= fresh) return;
    }
  }
  verifiedDirect = addr;
}

bool peerLink::noteAuthenticatedLocked(const netx::AddrPort& raw, SteadyTime at, SteadyTime now, const Config& cfg) {
  if (!raw.IsValid() || base::IsUnset(at)) return false;
  netx::AddrPort addr = unmapped(raw);
  if (addr == authDirect && at <= authDirectAt) return false;
  const bool wasProven = authenticatedLocked(addr, now);
  authDirect = addr;
  authDirectAt = at;
  if (!authenticatedLocked(addr, now)) return false;
  learnLocked(addr, std::min(at, now), "live", cfg);
  return !wasProven;
}

bool peerLink::authenticatedLocked(const netx::AddrPort& raw, SteadyTime now) const {
  if (!raw.IsValid() || !authDirect.IsValid() || base::IsUnset(authDirectAt)) return false;
  return unmapped(raw) == authDirect && base::Since(now, authDirectAt) <= kAuthProofWindow;
}

}  // namespace kavri::agent::linkfsm
