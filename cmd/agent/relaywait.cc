// The bounded wait for a first relay when auto-up is on and the start found
// none: the budget from the environment and the retrying wait itself.
#include "cmd/agent/relaywait.h"

#include <algorithm>

#include "internal/base/duration.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"

namespace kavri::agentmain {

// Finds a relay in two stages, both driven by a caller-supplied acquire function. The budget read
// from the environment bounds a foreground wait that retries at a fixed pause and hands back the
// client. The background loop instead runs until its context ends, growing its pause and passing
// each client to an install callback, whose failure counts as another failed round.
base::Duration resolveDerpWaitBudget(const EnvLookup& lookup) {
  constexpr std::string_view kVar = "KAVRI_DERP_WAIT_BUDGET";
  const auto v = lookup(kVar).value_or("");
  if (v.empty()) return kDefaultDerpWaitBudget;
  auto d = base::ParseDuration(v);
  if (!d) {
    base::LogWarnf("agent: {}={} 解析失败({}),回落到默认预算 {}", kVar, base::Quote(v), d.error().text(),
                   base::FormatDuration(kDefaultDerpWaitBudget));
    return kDefaultDerpWaitBudget;
  }
  if (*d <= base::Duration::zero()) {
    base::LogWarnf("agent: {}={} 非正数,回落到默认预算 {}", kVar, base::Quote(v),
                   base::FormatDuration(kDefaultDerpWaitBudget));
    return kDefaultDerpWaitBudget;
  }
  return *d;
}

// Acquire runs at least once, and a client it returns is kept even if the budget ran out
// meanwhile. With instant failures, a 20 s budget and a 5 s pause give attempts at about 0, 5, 10
// and 15 s.
RelayAcquired waitForRelay(const base::Context& ctx, base::Duration budget, base::Duration pause,
                           const RelayAcquireFunc& acquire) {
  auto [wctx, cancel] = base::Context::WithTimeout(ctx, budget);
  RelayAcquired out;
  for (;;) {
    auto r = acquire(wctx);
    if (r.err.ok() && r.client) {
      r.found = true;
      cancel();
      return r;
    }
    if (r.client) (void)r.client->Close();
    // Checked before logging, so no retry is announced once the budget or ctx has ended.
    if (wctx.Done()) break;
    const auto left = wctx.Remaining().value_or(base::Duration::zero());
    base::Logf("agent: 仍未拿到 relay({});{} 后重试(等待预算还剩 {})", r.err.ok() ? "<nil>" : r.err.text(),
               base::FormatDuration(pause), base::FormatDuration(base::Truncate(left, std::chrono::seconds(1))));
    if (wctx.WaitFor(pause)) break;
  }
  cancel();
  return out;
}

void reacquireRelayLoop(const base::Context& ctx, base::Duration base, const std::function<bool()>& isUp,
                        const RelayAcquireFunc& acquire, const RelayInstallFunc& install, const base::Clock& clock) {
  base::Duration pause = base;
  base::Duration wait = base;
  for (;;) {
    if (!clock.Sleep(ctx, wait)) return;
    if (!isUp()) {
      // After 30, 60 and 120 s pauses, a down tunnel is polled every 30 s; the next failed attempt
      // still moves on to 240 s.
      wait = base;  // the pause itself stays
      continue;
    }
    auto r = acquire(ctx);
    // From 30 s: 60, 120, 240, then 300, since 480 is capped. A non-positive pause would never
    // grow by doubling, so it jumps to the cap.
    const base::Duration next =
        pause <= base::Duration::zero() ? kReacquireMaxPause : std::min(2 * pause, kReacquireMaxPause);
    if (!r.err.ok() || !r.client) {
      if (r.client) (void)r.client->Close();
      wait = pause = next;
      continue;
    }
    if (auto st = install(r); st) {
      base::Logf("agent: ✅ relay 已在后台补拿并热装进数据面:region={}({}:{})——这台机器重新有中继了", r.region.RegionID,
                 r.region.Hostname, r.region.Port);
      return;
    } else {
      base::LogWarnf("agent: 后台补拿到 relay 但装入数据面失败({});{} 后重试", st.error().text(),
                     base::FormatDuration(next));
    }
    wait = pause = next;
  }
}

}  // namespace kavri::agentmain
