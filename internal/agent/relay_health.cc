// Relay health: per-region wedge verdicts from the disconnect monitor's
// relay signals, and the agent's health flag and wedged count built on them.
#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/base/logger.h"

namespace kavri::agent {

// A zero time prints as "-". Anything else is converted to UTC first, so 09:05:03 at +08:00 prints
// as 2026-03-07T01:05:03Z.
std::string formatSince(base::Time t) {
  if (t.IsZero()) return "-";
  return t.UTC().RFC3339();
}

// ---------------------------------------------------------------------------
// relayWedgeDetector

void relayWedgeDetector::evaluate(base::Time now, base::Time graceEnd, const relaySignals& sig) {
  // Runs before the early returns, so a region missing from the signals is forgotten during grace
  // or an uplink outage too.
  reapAbsentRegions(sig.regions);
  // Grace wipes streaks and wedges, so stalls seen before or during it count for nothing
  // afterwards. At exactly graceEnd normal judging resumes.
  if (!graceEnd.IsZero() && now.Before(graceEnd)) {
    zeroCounters();
    for (const auto& [region, _] : sig.regions) reason[region] = "grace";
    return;
  }
  // With no reachable anchor a stall says nothing about a single relay, so existing wedges are
  // dropped along with the streaks.
  if (!sig.anchorReachable) {
    for (const auto& [region, _] : sig.regions) clearRegion(region, "uplink-down");
    return;
  }
  for (const auto& [region, s] : sig.regions) {
    if (!s.serverControlReachable) {
      clearRegion(region, "relay-server-down");
    } else if (s.connected && s.dataPathStalled) {
      // A missing counter starts at 0, so the first stall gives 1. With a threshold of 3, stalls
      // one and two report "idle" or "stale" and the third reports "wedge".
      const int bad = ++consecBad[region];
      if (bad < threshold) {
        reason[region] = sig.coordUnreachableSince.IsZero() ? "idle" : "stale";
      } else {
        // The start time is set when the region first crosses the threshold. Later stalls must
        // leave it alone, because callers measure the wedge's age from it.
        if (!regionWedged(region)) {
          wedged[region] = true;
          wedgeSince[region] = now;
        }
        reason[region] = "wedge";
      }
    } else {
      // Read before clearRegion resets the flag. "recovered" therefore lasts one evaluation, and
      // the next healthy one says "idle". A disconnected region lands here too, which ends its
      // streak.
      const bool was = regionWedged(region);
      clearRegion(region, was ? "recovered" : "idle");
    }
  }
}

void relayWedgeDetector::reapAbsentRegions(const std::map<std::string, regionSignals>& current) {
  // Names are copied out first because reapRegion erases from these same maps, which would
  // invalidate an iterator over them. All four are scanned since after zeroCounters a region may
  // survive in reason alone.
  std::set<std::string> known;
  for (const auto& [r, _] : consecBad) known.insert(r);
  for (const auto& [r, _] : wedged) known.insert(r);
  for (const auto& [r, _] : wedgeSince) known.insert(r);
  for (const auto& [r, _] : reason) known.insert(r);
  for (const auto& r : known) {
    if (!current.contains(r)) reapRegion(r);
  }
}

void relayWedgeDetector::reapRegion(const std::string& region) {
  consecBad.erase(region);
  wedged.erase(region);
  wedgeSince.erase(region);
  reason.erase(region);
}

// Unlike reapRegion, this keeps the region known, with a zero streak, a false flag and a reason.
void relayWedgeDetector::clearRegion(const std::string& region, const std::string& why) {
  consecBad[region] = 0;
  wedged[region] = false;
  wedgeSince.erase(region);
  reason[region] = why;
}

// Leaves reason untouched; evaluate overwrites it for the current regions during grace.
void relayWedgeDetector::zeroCounters() {
  consecBad.clear();
  wedged.clear();
  wedgeSince.clear();
}

std::vector<std::string> relayWedgeDetector::wedgedRegions() const {
  std::vector<std::string> out;
  for (const auto& [r, w] : wedged) {
    if (w) out.push_back(r);  // the map keeps byte order
  }
  return out;
}

int relayWedgeDetector::wedgedCount() const {
  // Cleared regions stay in the map as false, so the map's size would overcount.
  return static_cast<int>(std::count_if(wedged.begin(), wedged.end(), [](const auto& kv) { return kv.second; }));
}

std::string relayWedgeDetector::regionReason(const std::string& region) const {
  auto it = reason.find(region);
  return it == reason.end() ? std::string() : it->second;
}

bool relayWedgeDetector::regionWedged(const std::string& region) const {
  auto it = wedged.find(region);
  return it != wedged.end() && it->second;
}

base::Time relayWedgeDetector::regionWedgedSince(const std::string& region) const {
  auto it = wedgeSince.find(region);
  return it == wedgeSince.end() ? base::Time() : it->second;
}

// ---------------------------------------------------------------------------
// Agent

void Agent::evaluateRelayWedge(base::Time now, base::Time graceEnd, const relaySignals& sig) {
  std::lock_guard lk(mu);
  if (!relay.relayWedge) {
    relay.relayHealthy = true;
    relay.relayWedged = 0;
    return;
  }
  const bool prev = relay.relayHealthy;
  std::optional<std::map<std::string, std::string>> prevReasons;
  if (!sig.regions.empty()) {
    prevReasons.emplace();
    // The old reasons must be captured before evaluate overwrites them, since
    // refreshRelayHealthLocked logs just the differences. A vanished region is not in this map and
    // gets no reason line.
    for (const auto& [region, _] : sig.regions) (*prevReasons)[region] = relay.relayWedge->regionReason(region);
  }
  relay.relayWedge->evaluate(now, graceEnd, sig);
  refreshRelayHealthLocked(prev, prevReasons);
}

void Agent::recomputeRelayHealthy() {
  std::lock_guard lk(mu);
  // Passing the current flag as the previous one means a line is logged only if the recount flips
  // it.
  refreshRelayHealthLocked(relay.relayHealthy, std::nullopt);
}

// The caller must hold mu. The count and flag are derived afresh from the detector, and having no
// detector counts as healthy.
void Agent::refreshRelayHealthLocked(bool prevHealthy,
                                     const std::optional<std::map<std::string, std::string>>& prevReasons) {
  const relayWedgeDetector* d = relay.relayWedge.get();
  relay.relayWedged = d != nullptr ? d->wedgedCount() : 0;
  relay.relayHealthy = relay.relayWedged == 0;
  if (d == nullptr) return;
  if (prevReasons) {
    for (const auto& [region, before] : *prevReasons) {
      const std::string now = d->regionReason(region);
      if (now.empty() || now == before) continue;
      base::Logf("agent: relay region {} health reason={} wedged={} since={}", region, now, d->regionWedged(region),
                 formatSince(d->regionWedgedSince(region)));
    }
  }
  if (relay.relayHealthy != prevHealthy) {
    std::string ids;
    for (const auto& r : d->wedgedRegions()) ids += (ids.empty() ? "" : ",") + r;
    base::Logf("agent: relay health {}->{} wedgedRegions={}", prevHealthy, relay.relayHealthy, ids);
  }
}

bool Agent::RelayHealthy() const {
  std::lock_guard lk(mu);
  return relay.relayHealthy;
}

int Agent::RelayWedged() const {
  std::lock_guard lk(mu);
  return relay.relayWedged;
}

std::vector<std::string> Agent::WedgedRegions() const {
  std::lock_guard lk(mu);
  return relay.relayWedge ? relay.relayWedge->wedgedRegions() : std::vector<std::string>{};
}

base::Time Agent::RegionWedgedSince(const std::string& region) const {
  std::lock_guard lk(mu);
  return relay.relayWedge ? relay.relayWedge->regionWedgedSince(region) : base::Time();
}

std::string Agent::RegionHealthReason(const std::string& region) const {
  std::lock_guard lk(mu);
  return relay.relayWedge ? relay.relayWedge->regionReason(region) : std::string();
}

std::shared_ptr<bool> Agent::relayHealthPtr() const {
  std::lock_guard lk(mu);
  // The pointer holds a copy taken under the lock, so later evaluations do not show through it.
  return std::make_shared<bool>(relay.relayHealthy);
}

}  // namespace kavri::agent
