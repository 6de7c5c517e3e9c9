// Keeping an exit node working: a roam of the exit peer's direct address
// re-applies the bypass set (rolling back on failure), a local network
// change re-installs the exit routes through the new default gateway
// (with backoff), and a watchdog tears the exit down to direct routing
// when its data path stays dead for more than 90 s. The loops are tasks of
// one bring-up and run on the agent's clock (armNow).
#include "internal/agent/agent.h"
#include "internal/base/logger.h"
#include "internal/base/threadname.h"

namespace kavri::agent {

namespace {

// Returned when the refresh found nothing to re-install. exitGatewayRefreshLoop counts it like a
// failed install and looks again after a backoff, so a gateway that changes some seconds after the
// signal is still picked up.
const base::Error kErrGatewayUnchanged = base::Error::Sentinel("exit roam: gateway unchanged");
// The refresh loop tells this one apart with base::Is and leaves its attempt counter alone, so the
// wait for a gateway has no limit on its number of polls.
const base::Error kErrNoGatewayYet = base::Error::Sentinel("exit roam: no default gateway yet");

constexpr base::Duration kDefaultRoamDebounce = std::chrono::seconds(3);
constexpr base::Duration kDefaultGatewaySettle = std::chrono::milliseconds(1500);
constexpr base::Duration kDefaultGatewayNotReadyPoll = std::chrono::seconds(30);
constexpr base::Duration kGatewayBackoffFirst = std::chrono::seconds(2);
constexpr base::Duration kGatewayBackoffMax = std::chrono::seconds(30);
// Five backoffs lie between six checks. With the default steps these are 2, 4, 8, 16 and 30 s, so
// a round gives up about 60 s after its first check.
constexpr int kGatewayChecks = 6;
constexpr base::Duration kWatchdogTick = std::chrono::seconds(15);
// The comparison in exitWatchdogTick lets exactly 90 s pass. Counted from the first bad tick at 0
// s, the tick at 90 s still waits and the one at 105 s tears down.
constexpr base::Duration kWatchdogGrace = std::chrono::seconds(90);

}  // namespace

base::SteadyTime Agent::armNow() const {
  const base::Clock* c;
  {
    std::lock_guard lk(mu);
    c = exitNode.armClock;
  }
  return c->Now();
}

// Takes mu itself, so the caller must not hold it. The result tells whether the mark flipped,
// which lets the caller redo DNS on a change and not on each repeated failure.
bool Agent::setExitReinstallFailing(bool failing) {
  std::lock_guard lk(mu);
  bool changed = exitNode.exitReinstallFailing != failing;
  exitNode.exitReinstallFailing = failing;
  return changed;
}

// The first failure is attempt 1 and waits 2 s; attempt 4 waits 16 s, and attempt 5 would double
// to 32 s but is capped at 30 s. A set gatewayRefreshBackoffFn replaces the whole calculation and
// runs without mu.
base::Duration Agent::gwBackoff(int attempt) const {
  std::function<base::Duration(int)> fn;
  {
    std::lock_guard lk(mu);
    fn = exitNode.gatewayRefreshBackoffFn;
  }
  if (fn) return fn(attempt);
  base::Duration d = kGatewayBackoffFirst;
  // The loop also stops once d reaches the maximum, so a large attempt number cannot overflow the
  // duration.
  for (int i = 1; i < attempt && d < kGatewayBackoffMax; ++i) d *= 2;
  return std::min(d, kGatewayBackoffMax);
}

// Copies everything in one hold of mu so that the values belong together. The callers hold
// exitOpMu, which keeps the exit from being switched between this copy and their route changes.
// peer stays empty when the active exit is not in the peer list.
Agent::activeExitInputs Agent::readActiveExitInputs() const {
  std::lock_guard lk(mu);
  activeExitInputs in;
  in.id = exitNode.activeExitNodeID;
  in.rm = datapath.routeMgr;
  in.host = exitNode.activeExitEndpointHost;
  in.bypass = exitNode.bypassIPs;
  in.resolved = exitNode.resolvedBypass;
  in.exempt = exitNode.exemptIPs;
  in.lan = exitNode.exitLanAccess;
  in.em = relay.emitter;
  for (const auto& d : peerSync.peers) {
    if (d.ID == in.id) {
      in.peer = d;
      break;
    }
  }
  return in;
}

base::Status Agent::reapplyActiveExitBypass(const base::Context&) {
  // Declared ahead of the lock guard, so it is destroyed after exitOpMu has been released.
  tunnelWriteAfter write(*this);
  std::lock_guard ex(exitOpMu);
  auto in = readActiveExitInputs();
  // The names bind by position to the members of activeExitInputs; a reordering there must be
  // repeated here and in reinstallExitForLocalRoam.
  const auto& [id, rm, oldHost, bypass, resolved, exempt, lan, em, peer] = in;
  if (id.empty() || !rm || !peer) return base::Ok();
  std::string newHost = directHostFromEndpoint(peer->Endpoint.value_or(""));
  if (newHost == oldHost) return base::Ok();

  auto set = buildExitBypass(bypass, resolved, newHost, lan, exempt);
  if (auto u = rm->Uninstall(); !u) return base::Fail(base::Wrap(u.error(), "reapplyActiveExitBypass: uninstall"));
  std::string v6 = peer->VirtualIPv6.value_or("");
  if (auto st = rm->Install(peer->VirtualIP, v6, set); !st) {
    // The stored endpoint host is still oldHost at this point, so after a successful rollback the
    // record and the installed bypass set agree, and the next roam signal tries the new host
    // again.
    auto back = buildExitBypass(bypass, resolved, oldHost, lan, exempt);
    auto rb = rm->Install(peer->VirtualIP, v6, back);
    if (rb) {
      return base::Fail(base::Error::WithCause(
          "reapplyActiveExitBypass: install new set: " + st.error().text() + " (rolled back to last-working)",
          st.error()));
    }
    base::LogWarnf("agent: exit-roam reapply install failed ({}) AND rollback failed ({}); tearing down to no-exit",
                   st.error(), rb.error());
    tearDownExitToDirectLocked("reapply_failed");
    return base::Fail(base::Error::WithCause(
        "reapplyActiveExitBypass: install (" + st.error().text() + ") and rollback failed (" + rb.error().text() + ")",
        st.error()));
  }
  {
    std::lock_guard lk(mu);
    // Stored only once the new set is installed, because this value is what the next call compares
    // the peer's endpoint with.
    exitNode.activeExitEndpointHost = newHost;
  }
  if (em) em->Emit("exit:roam", id, {{"vip", peer->VirtualIP}, {"from", oldHost}, {"to", newHost}});
  return base::Ok();
}

// Yields true when routes were re-installed, false without an error when there is no exit to work
// on, and false with an error when the loop should check again. It keeps the stored endpoint host;
// a move of the peer itself is left to reapplyActiveExitBypass.
std::pair<bool, base::Error> Agent::reinstallExitForLocalRoam(const base::Context& ctx) {
  std::lock_guard ex(exitOpMu);
  auto in = readActiveExitInputs();
  const auto& [id, rm, host, bypass, resolved, exempt, lan, em, peer] = in;
  if (id.empty() || !rm || !peer) return {false, base::Error()};
  // A change of the failing mark changes the effective DNS list.
  auto markFailing = [&](bool failing) {
    if (setExitReinstallFailing(failing)) applyExitDNS(ctx);
  };
  auto gw = rm->CurrentGateway4();
  if (!gw) {
    markFailing(true);
    if (em) em->Emit("exit:gateway-refresh-retry", id, {{"reason", std::string("no_gateway")}});
    return {false, kErrNoGatewayYet};
  }
  std::string old = rm->InstalledGateway();
  // An empty gateway string without an error counts as unchanged, so the installed routes are left
  // alone.
  if (gw->empty() || *gw == old) {
    markFailing(false);
    return {false, kErrGatewayUnchanged};
  }
  auto set = buildExitBypass(bypass, resolved, host, lan, exempt);
  (void)rm->Uninstall();
  if (auto st = rm->Install(peer->VirtualIP, peer->VirtualIPv6.value_or(""), set); !st) {
    markFailing(true);
    if (em) em->Emit("exit:gateway-refresh-retry", id, {{"reason", std::string("install_failed")}});
    return {false, st.error()};
  }
  markFailing(false);
  if (em) em->Emit("exit:gateway-refresh", id, {{"from", old}, {"to", *gw}});
  return {true, base::Error()};
}

// A failing re-install outranks the forwarder's health. With no active forwarder, the re-install
// mark is the only sign of trouble.
bool Agent::exitDatapathUnhealthy() const {
  std::lock_guard lk(mu);
  if (exitNode.activeExitNodeID.empty()) return false;
  if (exitNode.exitReinstallFailing) return true;
  if (!exitNode.activeExitForwarder.empty()) return !exitNode.exitForwarderHealthy;
  return false;
}

void Agent::exitWatchdogTick(exitWatchdogState& st, base::SteadyTime now) {
  if (!exitDatapathUnhealthy()) {
    st.unhealthySince = base::kUnsetTime;
    return;
  }
  if (base::IsUnset(st.unhealthySince)) {
    st.unhealthySince = now;
    return;
  }
  if (now - st.unhealthySince <= kWatchdogGrace) return;
  tunnelWriteAfter write(*this);
  std::lock_guard ex(exitOpMu);
  // Asked again under exitOpMu, since the exit may have recovered or been cleared while this tick
  // waited for the lock.
  if (exitDatapathUnhealthy()) {
    auto stretch = now - st.unhealthySince;
    std::shared_ptr<linklog::Emitter> em;
    std::string id;
    {
      std::lock_guard lk(mu);
      em = relay.emitter;
      // Read before the tear-down resets the exit state.
      id = exitNode.activeExitNodeID;
    }
    tearDownExitToDirectLocked("watchdog-exit-datapath-dead");
    if (em) {
      em->Emit("exit:watchdog-teardown", id,
               {{"unhealthy_secs", int64_t(std::chrono::duration_cast<std::chrono::seconds>(stretch).count())}});
    }
  }
  // Cleared whether or not the tear-down ran, so another one needs a full new grace period.
  st.unhealthySince = base::kUnsetTime;
}

// The caller holds exitOpMu but not mu, which is taken here. Failures of the DNS restore and of
// the route removal do not stop the remaining steps, so the exit state ends up cleared in any
// case.
void Agent::tearDownExitToDirectLocked(const std::string& reason) {
  stopAndDrainDNSRefresh();
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<dnsmgr::DNSManager> dm;
  {
    std::lock_guard lk(mu);
    resetExitStateLocked();
    saveStateLocked();
    rm = datapath.routeMgr;
    dm = dns.dnsMgr;
  }
  stopExitForwarderProbe();
  if (dm) {
    if (auto st = dm->Restore(); !st) {
      base::LogWarnf("agent: DNS restore after exit teardown ({}): {}", reason, st.error());
    }
  }
  if (rm) (void)rm->Uninstall();
  applyPeerListLocked("exit-node:" + reason, snapshotPeerList());
  broker->Publish(Event{std::string(kEventExitNodeCleared), EventMap{{"reason", reason}}});
}

void Agent::exitRoamDebounceLoop(const base::Context& ctx) {
  const base::Clock* clock;
  base::Signal roam;
  {
    std::lock_guard lk(mu);
    clock = exitNode.armClock;
    roam = exitNode.exitRoamSignal;
  }
  base::Waiter w(ctx, *clock);
  w.Watch(roam);
  std::optional<base::SteadyTime> due;  // none: the timer is idle
  while (w.Wait(due)) {
    // Each signal moves the deadline, so a burst ends in one reapply: with the 3 s default,
    // signals at 0 s and 2 s lead to a single run at 5 s.
    if (roam.TryTake()) {
      base::Duration d;
      {
        std::lock_guard lk(mu);
        d = exitNode.exitRoamDebounce;
      }
      if (d < std::chrono::nanoseconds(1)) d = kDefaultRoamDebounce;
      due = clock->Now() + d;
      continue;
    }
    if (due && clock->Now() >= *due) {
      // Cleared before the work, or the next Wait would still have a deadline that has already
      // passed.
      due.reset();
      if (auto st = reapplyActiveExitBypass(ctx); !st) base::LogWarnf("agent: exit-roam reapply: {}", st.error());
    }
  }
}

void Agent::exitGatewayRefreshLoop(const base::Context& ctx) {
  const base::Clock* clock;
  base::Signal sig;
  base::Duration settle, notReady;
  {
    // The delays are read once per run of the loop, so a later change to these fields has no
    // effect until the loop is started again.
    std::lock_guard lk(mu);
    clock = exitNode.armClock;
    sig = exitNode.exitGatewayRefreshSignal;
    settle = exitNode.exitGatewaySettleDelay;
    notReady = exitNode.exitGatewayNotReadyPoll;
  }
  if (settle <= base::Duration::zero()) settle = kDefaultGatewaySettle;
  if (notReady <= base::Duration::zero()) notReady = kDefaultGatewayNotReadyPoll;
  base::Waiter w(ctx, *clock);
  w.Watch(sig);
  std::optional<base::SteadyTime> due;
  int attempt = 0;
  while (w.Wait(due)) {
    if (sig.TryTake()) {
      // A new signal starts a fresh round: it drops the failures counted so far and replaces a
      // pending retry with the settle delay.
      attempt = 0;
      due = clock->Now() + settle;
      continue;
    }
    if (!due || clock->Now() < *due) continue;
    due.reset();
    auto [done, err] = reinstallExitForLocalRoam(ctx);
    (void)done;
    if (!err) {  // NOLINT(bugprone-branch-clone): success and giving up both start over
      attempt = 0;
    } else if (base::Is(err, kErrNoGatewayYet)) {
      due = clock->Now() + notReady;
    } else if (++attempt < kGatewayChecks) {
      due = clock->Now() + gwBackoff(attempt);
    } else {
      attempt = 0;
    }
  }
}

void Agent::exitWatchdogLoop(const base::Context& ctx) {
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    clock = exitNode.armClock;
  }
  exitWatchdogState st;
  base::Ticker ticker(*clock, kWatchdogTick);
  while (ticker.Wait(ctx)) exitWatchdogTick(st, armNow());
  ticker.Stop();
}

// The tasks capture this, so the agent must outlive the group they are started in.
void Agent::startExitClientTasks(base::TaskGroup& tasks) {
  tasks.Go(base::Named("exit-dns-reconc", [this](const base::Context& c) { exitDNSReconcileLoop(c); }));
  tasks.Go(base::Named("exit-roam", [this](const base::Context& c) { exitRoamDebounceLoop(c); }));
  tasks.Go(base::Named("exit-gw-refresh", [this](const base::Context& c) { exitGatewayRefreshLoop(c); }));
  tasks.Go(base::Named("exit-watchdog", [this](const base::Context& c) { exitWatchdogLoop(c); }));
}

}  // namespace kavri::agent
