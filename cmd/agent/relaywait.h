// The relay wait at start: when auto-up is on and no relay was obtained,
// the road retries the acquire function within a budget while the local
// API already serves; after the budget a background loop keeps trying
// while the tunnel is up.
#pragma once

#include <functional>
#include <vector>

#include "cmd/agent/flags.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/derp/client.h"
#include "internal/protocol/derp.h"

namespace kavri::agentmain {

inline constexpr base::Duration kDefaultDerpWaitBudget = std::chrono::seconds(20);
inline constexpr base::Duration kDerpWaitRetry = std::chrono::seconds(5);
inline constexpr base::Duration kReacquireBasePause = std::chrono::seconds(30);
inline constexpr base::Duration kReacquireMaxPause = std::chrono::seconds(300);

// What one acquire attempt gave.
struct RelayAcquired {
  derp::ClientPtr client;
  std::vector<protocol::DerpRegion> regions;
  protocol::DerpRegion region;
  base::Error err;
  bool found = false;  // waitForRelay: a client was obtained in time
};
using RelayAcquireFunc = std::function<RelayAcquired(const base::Context&)>;

// KAVRI_DERP_WAIT_BUDGET as a duration; 20 s when unset, unparsable or not
// positive (the last two logged).
base::Duration resolveDerpWaitBudget(const EnvLookup& lookup);

// Calls acquire until it yields a client or budget has passed (or ctx
// ended), pausing between attempts; a client that came with an error is
// closed. Not found: every field empty.
RelayAcquired waitForRelay(const base::Context& ctx, base::Duration budget, base::Duration pause,
                           const RelayAcquireFunc& acquire);

// The relay the wait found before the first "tunnel_up": written once by
// the road, read once by the start-up task.
using PendingLateRelay = base::SharedSlot<const protocol::DerpRegion>;

// Installs an acquired relay; an error keeps the loop going.
using RelayInstallFunc = std::function<base::Status(const RelayAcquired&)>;

// Tries acquire first after base, then after pauses doubling up to 300 s,
// only while isUp says so (while down the timer re-arms with base and no
// attempt is made); ends after one successful install or with ctx.
void reacquireRelayLoop(const base::Context& ctx, base::Duration base, const std::function<bool()>& isUp,
                        const RelayAcquireFunc& acquire, const RelayInstallFunc& install,
                        const base::Clock& clock = base::RealClock());

}  // namespace kavri::agentmain
