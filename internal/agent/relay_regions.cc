// The region picker, the address-to-region mapping, the region-table
// helpers and the dial-override fallback bookkeeping.
#include "internal/agent/relay_regions.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "internal/netx/addr.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {

// Builds the address from Hostname and Port alone, so a dial override never shows up in probes or
// in MapOverrideToRegion. JoinHostPort brackets an IPv6 literal: "::1" with port 3478 becomes
// "[::1]:3478".
std::string hostPort(const protocol::DerpRegion& r) { return netx::JoinHostPort(r.Hostname, std::to_string(r.Port)); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// ---- picker ----

std::vector<DerpProbeResult> DerpPicker::ProbeAll(const base::Context& ctx) const {
  // Sized in full before a thread starts: each probe writes just its own slot, so the slots need
  // no lock and the vector must not grow while probes run.
  std::vector<DerpProbeResult> out(regions.size());
  std::vector<std::jthread> probes;
  probes.reserve(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    out[i].Region = regions[i];
    probes.emplace_back([this, &ctx, &out, i] {
      auto [pctx, cancel] = base::Context::WithTimeout(ctx, timeout);
      auto start = base::RealClock().Now();
      // A zero (or negative) timeout fails at once rather than racing the
      // connect against an expired deadline.
      if (timeout <= base::Duration::zero()) {
        out[i].LatencyMs = -1;
        cancel();
        return;
      }
      auto fd = netx::DialTCP(pctx, hostPort(regions[i]), control);
      cancel();
      if (!fd) {
        out[i].LatencyMs = -1;
        return;
      }
      fd->reset();
      // Whole milliseconds, rounded down, so a fast connect yields 0. That is a valid latency;
      // failure is told apart by being negative.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().Now() - start).count();
      out[i].LatencyMs = std::max<int64_t>(ms, 0);
    });
  }
  // Must come before the return, because the threads still write into out through a reference
  // until they are joined.
  probes.clear();  // joins every probe
  return out;
}

// Ids compare as text, so on equal latency "10" beats "9". The tie rule makes the choice
// independent of the order of results.
std::optional<protocol::DerpRegion> DerpPicker::Pick(const std::vector<DerpProbeResult>& results) {
  const DerpProbeResult* best = nullptr;
  for (const auto& r : results) {
    if (r.LatencyMs < 0) continue;
    if (!best || r.LatencyMs < best->LatencyMs ||
        (r.LatencyMs == best->LatencyMs && r.Region.RegionID < best->Region.RegionID)) {
      best = &r;
    }
  }
  if (!best) return std::nullopt;
  return best->Region;
}

// Both sides are lowercased and compared as one host:port string, so the port has to match as
// well. With two equal entries the first in the table wins.
std::string MapOverrideToRegion(const std::string& addr, const std::vector<protocol::DerpRegion>& regions) {
  std::string want = lower(std::string(base::TrimSpace(addr)));
  for (const auto& r : regions) {
    if (lower(hostPort(r)) == want) return r.RegionID;
  }
  return "";
}

// ---- region-table helpers ----

protocol::DerpRegion canonicalRegion(const protocol::DerpRegion& r) {
  protocol::DerpRegion c = r;
  c.DialHost.clear();
  c.DialPort = 0;
  return c;
}

std::string canonicalAddr(const protocol::DerpRegion& r) { return canonicalRegion(r).DialAddr(); }

// Reserves the canonical addresses first, then lets overrides claim what is left. Canonical
// addresses of overridden regions are reserved too, since a region can fall back to its own at any
// time.
std::vector<protocol::DerpRegion> sanitizeDialOverrides(const std::vector<protocol::DerpRegion>& in) {
  std::vector<protocol::DerpRegion> out = in;
  std::map<std::string, std::string> canonOwner;  // canonical address → region id
  for (const auto& r : out) {
    auto addr = canonicalAddr(r);
    if (auto it = canonOwner.find(addr); it != canonOwner.end()) {
      base::LogWarnf(
          "agent: regions {} and {} share canonical dial address {} and neither is an override — the region table "
          "itself is misconfigured; leaving both as-is",
          it->second, r.RegionID, addr);
      // The first region in table order stays the owner; the later one is logged and left alone.
      continue;
    }
    canonOwner[addr] = r.RegionID;
  }
  std::vector<size_t> overridden;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].DialHost.empty() || out[i].DialPort != 0) overridden.push_back(i);
  }
  // Sorts indices, not regions, so the output keeps the table's order. Going by id makes the
  // smaller id keep a contested override however the table is ordered.
  std::stable_sort(overridden.begin(), overridden.end(),
                   [&](size_t a, size_t b) { return out[a].RegionID < out[b].RegionID; });
  std::map<std::string, std::string> claimed;  // effective address → region id
  for (size_t i : overridden) {
    auto& r = out[i];
    auto eff = r.DialAddr();
    std::string other;
    // A region whose override equals its own canonical address is no collision, hence the id
    // check.
    if (auto it = canonOwner.find(eff); it != canonOwner.end() && it->second != r.RegionID) {
      other = it->second;
    } else if (auto ct = claimed.find(eff); ct != claimed.end()) {
      other = ct->second;
    }
    if (other.empty()) {
      claimed[eff] = r.RegionID;
      continue;
    }
    base::LogWarnf(
        "agent: dial override for region {} ({}) collides with region {}; dropping the override and dialing {} "
        "instead — two regions on one relay process would make this device register twice under one public key",
        r.RegionID, eff, other, canonicalAddr(r));
    r.DialHost.clear();
    r.DialPort = 0;
  }
  return out;
}

// Entries are keyed by region id, so a reordered table compares equal. The canonical address
// counts beside the dial address because it is what a fallback would dial.
bool sameRegionDialSet(const std::vector<protocol::DerpRegion>& a, const std::vector<protocol::DerpRegion>& b) {
  if (a.size() != b.size()) return false;
  using entry = std::tuple<std::string, std::string, bool>;
  auto index = [](const std::vector<protocol::DerpRegion>& l) {
    std::map<std::string, entry> m;
    for (const auto& r : l) m[r.RegionID] = entry{r.DialAddr(), canonicalAddr(r), r.TLS};
    return m;
  };
  return index(a) == index(b);
}

// ---- override fallback ----

base::Duration overrideFallback::effectiveCooldown(int trips) {
  // Trips 0 and 1 give 60 s, 2 gives 120 s, and 7 or more stay at 3840 s; the cap also keeps the
  // shift small.
  int shift = std::min(std::max(trips - 1, 0), 6);
  return base::Duration(60s) * (int64_t{1} << shift);
}

void overrideFallback::OnDialResult(const std::string& region, bool success, base::SteadyTime now) {
  std::lock_guard lk(mu);
  auto& s = state[region];
  if (success) {
    if (!base::IsUnset(s.fellBackAt)) {
      auto period = effectiveCooldown(s.trips);
      // Uses the same boundary as UseCanonical. An earlier success came while the canonical
      // address was in use and proves nothing about the override, so it changes nothing. Trips
      // survive the restore, which is why the next fallback lasts longer.
      if (now - s.fellBackAt >= period) {
        base::Logf("agent: dial override for region {} dialled clean after the {} cooldown; restoring the override",
                   region, base::V(period));
        s.fails = 0;
        s.fellBackAt = base::kUnsetTime;
      }
      return;
    }
    s.fails = 0;
    return;
  }
  ++s.fails;
  if (s.fails < 3) return;
  if (base::IsUnset(s.fellBackAt)) {
    ++s.trips;
    base::LogWarnf(
        "agent: dial override for region {} failed {} times in a row; falling back to the canonical address for {} "
        "(trip {}) — a pinned pair would otherwise black-hole rather than degrade",
        region, s.fails, base::V(effectiveCooldown(s.trips)), s.trips);
  }
  // Also reached by failures while fallen back: fails is still 3 or more, so one failed retry of
  // the override restarts the period, without a new trip.
  s.fellBackAt = now;
}

void overrideFallback::OnWedged(const std::string& region, base::Duration wedgedFor, base::SteadyTime now) {
  std::lock_guard lk(mu);
  auto& s = state[region];
  if (wedgedFor < 90s || !base::IsUnset(s.fellBackAt)) return;
  s.fellBackAt = now;
  // Puts the count at the threshold, so the next failed dial restarts the period at once instead
  // of needing three.
  s.fails = 3;
  ++s.trips;
  auto secs = std::chrono::duration_cast<base::Duration>(std::chrono::round<std::chrono::seconds>(wedgedFor));
  base::LogWarnf(
      "agent: region {} has been wedged for {} while dialling its override address; falling back to canonical. The "
      "client's own redial loop reuses the address it was built with, so nothing else would ever move it off a dead "
      "front door.",
      region, base::V(secs));
}

bool overrideFallback::UseCanonical(const std::string& region, base::SteadyTime now) {
  std::lock_guard lk(mu);
  auto it = state.find(region);
  if (it == state.end() || base::IsUnset(it->second.fellBackAt)) return false;
  // Once the period is over this turns false although fellBackAt stays set: the override gets a
  // trial dial, and OnDialResult then either restores it or restarts the period.
  return now - it->second.fellBackAt < effectiveCooldown(it->second.trips);
}

void overrideFallback::ClearTrips(const std::string& region) {
  std::lock_guard lk(mu);
  // Leaves a running fallback in place, but its period is from now on measured as 60 s.
  state[region].trips = 0;
}

overrideFallback::overrideRegionState overrideFallback::Snapshot(const std::string& region) {
  std::lock_guard lk(mu);
  auto it = state.find(region);
  return it == state.end() ? overrideRegionState{} : it->second;
}

}  // namespace kavri::agent
