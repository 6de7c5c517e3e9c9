// Dial overrides with fallback: a region's override is dialled under a
// 1.5 s deadline, and a failed or misrouted override falls back to the
// canonical address within the same dial. Three failures in a row (or a
// wrong relay) make the region use its canonical address for a period that
// doubles with every fallback episode.
#include "internal/agent/agent.h"
#include "internal/agent/relay_regions.h"
#include "internal/base/logger.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kOverrideDialTimeout = 1500ms;
}  // namespace

base::SteadyTime Agent::relayNow() const {
  const base::Clock* c;
  {
    std::lock_guard lk(mu);
    c = relayRegions.clock;
  }
  return c->Now();
}

std::shared_ptr<overrideFallback> Agent::overrideFallback() {
  std::lock_guard lk(mu);
  if (!relay.overrideFallbackState) relay.overrideFallbackState = std::make_shared<agent::overrideFallback>();
  return relay.overrideFallbackState;
}

Agent::dialOutcome Agent::dialRegionWithFallback(const base::Context& ctx, const DerpDialFunc& dial,
                                                 const protocol::DerpRegion& region, const wg::Key& self) {
  auto now = relayNow();
  auto fb = overrideFallback();
  auto canonical = canonicalRegion(region);
  auto dialCanonical = [&]() {
    dialOutcome o;
    auto c = dial(ctx, canonical, self);
    o.addr = canonical.DialAddr();
    if (c) {
      o.client = *c;
    } else {
      o.err = c.error();
    }
    return o;
  };
  if (region.DialHost.empty() || fb->UseCanonical(region.RegionID, now)) return dialCanonical();

  auto [octx, cancel] = base::Context::WithTimeout(ctx, kOverrideDialTimeout);
  auto c = dial(octx, region, self);
  cancel();
  if (c) {
    fb->OnDialResult(region.RegionID, true, now);
    clearDialOverrideMismatch(region.RegionID);
    return dialOutcome{*c, region.DialAddr(), base::Error()};
  }
  const auto& err = c.error();
  if (base::Is(err, derp::ErrRelayRegionMismatch)) {
    {
      std::lock_guard lk(mu);
      recordRegionMismatchLocked(region.RegionID, err);
      relay.dialOverrideMismatch[region.RegionID] =
          "dial override " + region.DialAddr() + " reached the wrong relay: " + err.text();
    }
    base::LogErrorf("agent: ALARM dial override for region {} ({}) reached the WRONG relay: {} — falling back to {}",
                    region.RegionID, region.DialAddr(), err, canonical.DialAddr());
    for (int i = 0; i < 3; ++i) fb->OnDialResult(region.RegionID, false, now);
  } else {
    fb->OnDialResult(region.RegionID, false, now);
  }
  return dialCanonical();
}

void Agent::clearDialOverrideMismatch(const std::string& region) {
  std::lock_guard lk(mu);
  relay.dialOverrideMismatch.erase(region);
}

std::optional<std::map<std::string, std::string>> Agent::dialActualSnapshot() const {
  std::lock_guard lk(mu);
  if (relay.derpDialActual.empty()) return std::nullopt;
  return relay.derpDialActual;
}

bool Agent::probeOverrideAddr(const base::Context& ctx, const protocol::DerpRegion& region) {
  DerpDialFunc dial;
  crypto::PrivateKey priv;
  {
    std::lock_guard lk(mu);
    dial = relay.derpDialFn;
    priv = session.wgKey;
  }
  wg::Key self = priv.Public().bytes;
  if (!dial) dial = defaultDerpDialWithPoP(priv, nullptr);
  auto [pctx, cancel] = base::Context::WithTimeout(ctx, kOverrideDialTimeout);
  auto c = dial(pctx, region, self);
  cancel();
  // The test registration is not kept.
  if (c && *c) (void)(*c)->Close();
  overrideFallback()->OnDialResult(region.RegionID, c.has_value(), relayNow());
  if (c) return true;
  base::LogWarnf(
      "agent: override probe for region {} ({}) failed: {} — leaving its live client on the canonical address",
      region.RegionID, region.DialAddr(), c.error());
  return false;
}

bool Agent::dialHostIsBypassed(const std::string& host) {
  std::shared_ptr<route::Manager> rm;
  bool exitActive;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    exitActive = !exitNode.activeExitNodeID.empty();
  }
  if (!exitActive || !rm) return true;
  auto b = rm->InstalledBypass();
  // An unknown bypass set keeps the region on its canonical address rather
  // than risk dialling an override into the tunnel.
  if (!b) return false;
  for (const auto* l : {&b->v4, &b->v6}) {
    for (const auto& e : *l) {
      if (e == host) return true;
    }
  }
  return false;
}

}  // namespace kavri::agent
