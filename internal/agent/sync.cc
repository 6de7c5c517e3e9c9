// The peer-list sync loop: one long poll of GET /v1/peers at a time, every
// list applied, coordination servers merged, diagnostic requests handed
// on; TriggerResync cancels the poll in flight and asks for the full list.
#include <fmt/format.h>
#include <malloc.h>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/threadname.h"

namespace kavri::agent {

namespace {

constexpr base::Duration kPollTimeout = std::chrono::seconds(35);
constexpr base::Duration kFirstBackoff = std::chrono::milliseconds(200);
constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);

}  // namespace

void Agent::StartSync(const base::Context& ctx) {
  base::Context child;
  bool diag = false;
  {
    std::lock_guard lk(mu);
    if (peerSync.syncRunning) return;
    peerSync.syncRunning = true;
    diag = diagnostics.diagDeps != nullptr;
    auto [c, cancel] = base::Context::WithCancel(ctx);
    child = c;
    peerSync.syncCancel = cancel;
  }
  if (diag) processTasks.Go(base::Named("diag-worker", [this, child](const base::Context&) { diagWorkerLoop(child); }));
  processTasks.Go(base::Named("coord-return", [this, child](const base::Context&) { coordReturnLoop(child); }));
  processTasks.Go(base::Named("peer-sync", [this, child](const base::Context&) {
    syncLoop(child);
    std::lock_guard lk(mu);
    peerSync.syncRunning = false;
  }));
}

void Agent::TriggerResync() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu);
    peerSync.forceResync = true;
    cancel = peerSync.cancelPoll;
  }
  if (cancel) cancel();
}

bool Agent::takeForceResync() {
  std::lock_guard lk(mu);
  bool f = peerSync.forceResync;
  peerSync.forceResync = false;
  return f;
}

void Agent::setCancelPoll(base::CancelFunc cancel) {
  std::lock_guard lk(mu);
  peerSync.cancelPoll = std::move(cancel);
}

std::string Agent::configuredV4() const {
  std::vector<std::string> addrs;
  {
    std::lock_guard lk(mu);
    addrs = datapath.configuredAddrs;
  }
  for (const auto& a : addrs) {
    if (a.find(':') != std::string::npos) continue;
    if (auto p = netx::Prefix::Parse(a); p && p->addr().Is4()) return p->addr().String();
  }
  return "";
}

void Agent::syncLoop(const base::Context& ctx) {
  const base::Clock& clk = *peerSync.syncClock;
  auto done = [&] { return ctx.Done(); };
  base::SteadyTime lastFull = clk.Now();
  base::Duration floor = resyncFloorOrDefault();
  base::Duration backoff = kFirstBackoff;
  std::string since = "0";
  while (!done()) {
    if (takeForceResync()) since = "0";
    if (since != "0" && clk.Since(lastFull) >= floor) since = "0";

    // While logged out there is no session to poll with: wait for one.
    if (State() == agent::State::kLoggedOut) {
      if (!clk.Sleep(ctx, kFirstBackoff)) return;
      since = "0";
      continue;
    }

    auto [pctx, pcancel] = base::Context::WithTimeout(ctx, kPollTimeout);
    setCancelPoll(pcancel);
    // A TriggerResync between the flag check above and setCancelPoll found
    // no poll to cancel: check again now that the cancel is published. The
    // same for a logout: one that ended the session since the check at the
    // top means no poll is sent; a later one cancels this poll before
    // Logout returns.
    bool loggedOut = false;
    {
      std::lock_guard lk(mu);
      if (lifecycle.state == agent::State::kLoggedOut) {
        peerSync.cancelPoll = nullptr;
        loggedOut = true;
      } else if (peerSync.forceResync) {
        peerSync.forceResync = false;
        since = "0";
      }
    }
    if (loggedOut) {
      pcancel();
      continue;
    }
    auto start = base::RealClock().Now();
    std::string home;
    bool failover = false;
    std::map<std::string, std::string> dial;
    {
      std::lock_guard lk(mu);
      home = relay.derpRegion;
      failover = relay.failoverCapable;
      dial = relay.derpDialActual;
    }
    auto c = apiClient();
    auto got = c->ListPeers(pctx, since, configuredV4(), home, failover, dial);
    pcancel();
    setCancelPoll(nullptr);
    agentMetrics().syncPollDuration.Observe(std::chrono::duration<double>(base::RealClock().Now() - start).count());

    if (!got) {
      if (done()) return;
      // Cancelled by a logout: the loop waits for the next session quietly.
      if (State() == agent::State::kLoggedOut) continue;
      if (takeForceResync()) {
        since = "0";
        continue;
      }
      base::LogWarnf("agent: ListPeers error (will retry in {}): {}", base::V(backoff), got.error());
      setCoordOK(false);
      agentMetrics().syncPolls.WithLabelValues("error").Inc();
      if (!clk.Sleep(ctx, backoff)) return;
      backoff = std::min(backoff * 2, kMaxBackoff);
      since = "0";
      continue;
    }
    // A logout while the poll was held: the list belongs to no session.
    if (State() == agent::State::kLoggedOut) continue;
    applyPeerListReason("coord-poll", *got);
    applyLearnedCoordServers(*got);
    if (!got->PendingDiag.empty()) (void)diagnostics.diagCh.TrySend(got->PendingDiag);
    setCoordOK(true);
    agentMetrics().syncPolls.WithLabelValues("ok").Inc();
    if (since == "0") lastFull = clk.Now();
    backoff = kFirstBackoff;
    since = got->Version.empty() ? "0" : got->Version;
    // A large list leaves its decoded copy, and what it replaced, freed in
    // the allocator's arenas, and the churn of a large mesh adds to them
    // between polls: the free pages go back to the system once per list,
    // so that an idle agent's resident memory follows what it holds.
    got = base::Result<protocol::PeerList>(protocol::PeerList{});
    malloc_trim(0);
  }
}

}  // namespace kavri::agent
