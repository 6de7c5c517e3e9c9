// Region table refresh: every 10 minutes the relay region table is fetched
// and sanitised, stored as the eager list when a region or a dial address
// changed, wired when multi-relay mode needs it, and live clients whose
// dialled address no longer matches are moved; then the exit node's bypass
// list of relay hosts is refreshed.
#include "internal/agent/agent.h"
#include "internal/agent/relay_regions.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kRefreshInterval = 10min;
// Shared by the fetch, the wiring and the re-dials of one pass, so a slow fetch leaves less time
// for moving clients.
constexpr base::Duration kRefreshBudget = 3s;
constexpr base::Duration kBypassBudget = 15s;
}  // namespace

void Agent::StartRelayRegionRefreshLoop(const base::Context& ctx, base::Duration interval) {
  {
    std::lock_guard lk(mu);
    // A second start while the loop runs does nothing, and the running loop keeps its own
    // interval.
    if (relay.relayRefreshRunning) return;
    relay.relayRefreshRunning = true;
  }
  bool started = processTasks.Go([this, ctx, interval](const base::Context& group) {
    // The loop's context ends when either the caller's context or the task group ends.
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    relayRegionRefreshLoop(c, interval);
    cancel();
    std::lock_guard lk(mu);
    relay.relayRefreshRunning = false;
  });
  // The task never ran, so it cannot reset the flag itself. Left set, it would block later starts.
  if (!started) {
    std::lock_guard lk(mu);
    relay.relayRefreshRunning = false;
  }
}

void Agent::relayRegionRefreshLoop(const base::Context& ctx, base::Duration interval) {
  // A zero or negative interval selects the 10 minute default.
  if (interval <= base::Duration::zero()) interval = kRefreshInterval;
  const base::Clock* clk;
  {
    std::lock_guard lk(mu);
    clk = relayRegions.clock;
  }
  base::Ticker ticker(*clk, interval);
  // The first refresh runs at once instead of one interval later.
  refreshRegionsAndBypass(ctx);
  while (ticker.Wait(ctx)) refreshRegionsAndBypass(ctx);
  ticker.Stop();
}

void Agent::refreshRegionsAndBypass(const base::Context& ctx) {
  {
    auto [c, cancel] = base::Context::WithTimeout(ctx, kRefreshBudget);
    if (auto st = refreshDerpRegionsOnce(c); !st) base::LogWarnf("agent: relay region refresh: {}", st.error());
    cancel();
  }
  // The bypass refresh gets its own 15 s from the parent context, so it runs in full even when the
  // region refresh failed or used up its 3 s.
  auto [c, cancel] = base::Context::WithTimeout(ctx, kBypassBudget);
  RefreshResolvedBypass(c);
  cancel();
}

base::Result<bool> Agent::refreshDerpRegionsOnce(const base::Context& ctx) {
  auto list = listRegions(ctx);
  if (!list) return base::Fail(list.error());
  return applyRefreshedRegions(ctx, *list);
}

// Returns whether the dial set changed. A wiring failure is returned as an error instead, even
// though the new list has been stored by then.
base::Result<bool> Agent::applyRefreshedRegions(const base::Context& ctx,
                                                const std::vector<protocol::DerpRegion>& fetched) {
  auto clean = sanitizeDialOverrides(fetched);
  std::vector<protocol::DerpRegion> stored;
  bool multi, failover, up;
  {
    std::lock_guard lk(mu);
    stored = relay.derpEagerRegions;
    multi = relay.multiRelay;
    failover = relay.failoverCapable;
    up = lifecycle.state == agent::State::kUp;
  }
  // Wiring needs a running agent in multi-relay mode without failover and at least two regions. It
  // does not depend on a change, so a wiring that failed is tried again on the next refresh.
  bool wire = up && multi && !failover && clean.size() > 1;
  bool changed = !sameRegionDialSet(stored, clean);
  if (changed) SetDerpEagerRegions(clean);
  base::Status wired = base::Ok();
  if (wire) wired = WireEagerDerp(ctx);
  // Runs after the new list is stored, because it reads that list back, and before the wiring
  // error is returned, so that live clients are still moved.
  reconcileDialAddresses(ctx, up);
  if (!wired) return base::Fail(wired.error());
  return changed;
}

void Agent::reconcileDialAddresses(const base::Context& ctx, bool up) {
  if (!up) return;
  std::vector<protocol::DerpRegion> list;
  std::map<std::string, std::string> actual;
  std::set<std::string> installed;
  {
    // Everything is copied under the lock and the loop works on the copies, since the dials below
    // can block and the helpers take mu themselves.
    std::lock_guard lk(mu);
    list = relay.derpEagerRegions;
    actual = relay.derpDialActual;
    for (const auto& [id, c] : relay.derpClis) installed.insert(id);
  }
  auto now = relayNow();
  auto fb = overrideFallback();
  std::vector<std::string> deferred;
  for (const auto& r : list) {
    const std::string& id = r.RegionID;
    if (!installed.count(id)) continue;
    if (!r.DialHost.empty()) {
      // A wedge on an overridden region is reported before UseCanonical is asked, so it can
      // influence this pass's choice. Its age comes from wall time, as the detector stores that,
      // while the fallback state runs on the steady clock.
      if (auto since = RegionWedgedSince(id); !since.IsZero()) {
        auto wall = relayRegions.clock->WallNow();
        fb->OnWedged(id, base::Time::FromSystem(wall).Sub(since), now);
      }
    }
    auto rec = actual.find(id);
    // Without a recorded address there is nothing to compare, so the client is left alone.
    if (rec == actual.end()) continue;
    std::string canon = canonicalAddr(r);
    std::string want = fb->UseCanonical(id, now) ? canon : r.DialAddr();
    if (want == rec->second) continue;
    // Once the budget is spent, the remaining mismatches are collected, not dialled. Their
    // recorded address is unchanged, so the next refresh finds them again.
    if (ctx.Done()) {
      deferred.push_back(id);
      continue;
    }
    bool ontoOverride = !r.DialHost.empty() && want == r.DialAddr();
    if (ontoOverride) {
      if (!dialHostIsBypassed(r.DialHost)) {
        base::Logf(
            "agent: region {} override {} is not in the installed exit-node bypass set; staying on the canonical "
            "address (moving now would route the relay dial into the tunnel)",
            id, r.DialAddr());
        continue;
      }
      // A client leaving its canonical address must first see the override answer a test dial; on
      // failure it stays put. A client already on another address skips the probe.
      if (rec->second == canon && !probeOverrideAddr(ctx, r)) continue;
    }
    base::Logf("agent: region {} dial address changed to {} (client was on {}); re-dialing", id, want,
               base::Quote(rec->second));
    if (auto st = redialDerpRegion(ctx, id); !st) {
      base::LogWarnf("agent: re-dial region {} after dial-address change: {}", id, st.error());
    }
    // Checked again under the lock, whatever the re-dial returned, because what matters is whether
    // the region still has a client.
    bool has;
    {
      std::lock_guard lk(mu);
      has = relay.derpClis.count(id) > 0;
    }
    if (!has) {
      base::LogWarnf(
          "agent: region {} has no client after the re-dial; installing it at its canonical address {} so the region "
          "cannot be left unreachable",
          id, canon);
      if (auto st = connectDerpEager(ctx, {canonicalRegion(r)}); !st) {
        base::LogWarnf("agent: canonical re-install of region {} failed too: {}", id, st.error());
      }
    } else if (ontoOverride) {
      fb->ClearTrips(id);
    }
  }
  if (!deferred.empty()) {
    base::Logf("agent: dial-address re-dial deferred for {} — refresh budget spent; the next refresh tick retries them",
               base::V(deferred));
  }
}

}  // namespace kavri::agent
