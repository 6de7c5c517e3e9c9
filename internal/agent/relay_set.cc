// The relay client set: one relay client per region the agent is
// registered with, the home client, the eager connect of many regions in
// multi-relay mode, the teardown back to the home region, the re-dial of
// one region, the disconnect at Down and its re-acquire, the region-mismatch
// alarm and the default dial function.
//
// Every eager connect and every teardown that closes clients ends with a
// fresh relay controller over the resulting set, started before the old one
// is cancelled, and a push of the set and the controller into the bind.
#include <algorithm>
#include <set>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/agent/relay_regions.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/base/threadname.h"
#include "internal/wg/bind.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {

wg::Key publicOf(const crypto::PrivateKey& k) { return k.Public().bytes; }

// A home region may not be set yet; skipping the empty name avoids a gauge series with an empty
// label.
void setConnectedGauge(const std::string& region, double v) {
  if (!region.empty()) agentMetrics().derpConnected.WithLabelValues(region).Set(v);
}

}  // namespace

// The start-up's override client has no region of its own to expect.
std::string Agent::expectRegionFor(const std::string& region) { return region == "override" ? "" : region; }

// Dials one region and ties the connection to the region ID it expects to find there. For the
// region named "override" the expectation is empty, the same rule as in `expectRegionFor`. `self`
// has to be the public half of `priv`; the callers here derive both from the session key.
base::Result<derp::ClientPtr> DialDerpRegion(const base::Context& ctx, const protocol::DerpRegion& region,
                                             const wg::Key& self, const crypto::PrivateKey& priv,
                                             const netx::SocketControl& control) {
  std::optional<derp::TlsConfig> tls;
  // The TLS server name comes from `Hostname`, not from `DialAddr()`, so it stays the region's own
  // name when the two differ.
  if (region.TLS) tls = derp::TlsConfig{.ServerName = region.Hostname, .RootCAsPEM = "", .MinVersion = 0};
  const std::string expect = region.RegionID == "override" ? "" : region.RegionID;
  auto c = derp::DialWithPoPControl(ctx, region.DialAddr(), tls, region.TLS, expect, control, self, priv.bytes);
  if (!c) return base::Fail(c.error());
  return derp::ClientPtr(*c);
}

// Key and control are captured by value, so the returned function does not depend on the agent's
// lifetime and goes on using the key it was made with.
DerpDialFunc Agent::defaultDerpDialWithPoP(const crypto::PrivateKey& priv, netx::SocketControl control) {
  return [priv, control = std::move(control)](const base::Context& ctx, const protocol::DerpRegion& region,
                                              const wg::Key& self) -> base::Result<derp::ClientPtr> {
    return DialDerpRegion(ctx, region, self, priv, control);
  };
}

// ---- home client ----

void Agent::SetDerpClient(const derp::ClientPtr& c) {
  // The old client is replaced in the map under the lock and closed as the last step, outside it.
  // By then the map already points to the new client, so a late callback from the old one no
  // longer counts as coming from the installed client.
  derp::ClientPtr prev;
  std::string home;
  {
    std::lock_guard lk(mu);
    home = relay.derpRegion;
    if (auto it = relay.derpClis.find(home); it != relay.derpClis.end()) prev = it->second;
    if (c) {
      relay.derpClis[home] = c;
    } else {
      // A null client means removal: the home entry goes, the gauge drops to 0 and the old client
      // is closed below.
      relay.derpClis.erase(home);
    }
  }
  // The alarm's callbacks ignore a client that is not in the map, so the map entry has to exist
  // first.
  if (c && !home.empty()) installRegionMismatchAlarm(c, home);
  setConnectedGauge(home, c ? 1 : 0);
  if (c && !home.empty()) {
    std::optional<base::Context> mon;
    std::shared_ptr<linkfsm::LinkFSM> fsm;
    {
      std::lock_guard lk(mu);
      mon = relay.monCtx;
      fsm = relay.linkfsm;
    }
    // Needs both the monitor context and the link state machine. They are copied out under the
    // lock so that this call runs without it.
    if (mon && fsm) startDiscoRecv(home, c, *mon, fsm);
  }
  // Setting the client that is already installed must not close it.
  if (prev && prev != c) (void)prev->Close();
}

// Stores the list and dials nothing. `WireEagerDerp` and `ReacquireDerp` connect it later, and
// `resolveDerpRegionMeta` looks here before it asks the server.
void Agent::SetDerpEagerRegions(std::vector<protocol::DerpRegion> regions) {
  std::lock_guard lk(mu);
  relay.derpEagerRegions = std::move(regions);
}

std::vector<protocol::DerpRegion> Agent::DerpEagerRegions() const {
  std::lock_guard lk(mu);
  return relay.derpEagerRegions;
}

base::Status Agent::WireEagerDerp(const base::Context& ctx) {
  std::vector<protocol::DerpRegion> list;
  {
    std::lock_guard lk(mu);
    list = relay.derpEagerRegions;
  }
  // Multi-relay needs at least two regions. With an empty list or a single region this succeeds
  // without dialling, so a lone region is not connected from here.
  if (list.size() <= 1) return base::Ok();
  return connectDerpEager(ctx, list);
}

base::Status Agent::ConnectDerpEager(const base::Context& ctx, const std::vector<protocol::DerpRegion>& regions) {
  return connectDerpEager(ctx, regions);
}

// ---- the eager connect ----

base::Status Agent::connectDerpEager(const base::Context& ctx, const std::vector<protocol::DerpRegion>& regions) {
  // Works in three steps: copy key and dial function under the lock, dial without it, then let
  // `installDialled` take the lock again. A region that fails is recorded and skipped, so success
  // does not mean that a given region is connected. An error comes back only when the agent is not
  // up, either now or at the install.
  wg::Key self;
  crypto::PrivateKey priv;
  DerpDialFunc dial;
  std::set<std::string> installed;
  {
    std::lock_guard lk(mu);
    if (lifecycle.state != agent::State::kUp) {
      return base::Failf("connectDerpEager: agent in state {}, need up", base::Quote(String(lifecycle.state)));
    }
    self = publicOf(session.wgKey);
    priv = session.wgKey;
    dial = relay.derpDialFn;
    // Regions that already have an entry are left alone: with r1 installed and r1 and r2 asked
    // for, only r2 is dialled. Replacing an existing client is the job of `redialDerpRegion`.
    for (const auto& [id, c] : relay.derpClis) installed.insert(id);
  }
  if (!dial) dial = defaultDerpDialWithPoP(priv, nullptr);

  // One region after another, never in parallel.
  std::vector<std::pair<std::string, dialOutcome>> dialled;
  for (const auto& r : regions) {
    if (installed.count(r.RegionID)) continue;
    (void)agentMetrics().derpRegionMismatch.WithLabelValues(r.RegionID);
    auto o = dialRegionWithFallback(ctx, dial, r, self);
    // A dial that returns neither an error nor a client counts as a failure too and gets an error
    // text of its own.
    if (o.err || !o.client) {
      base::Error err = o.err ? o.err : base::Errorf("dial returned no client");
      {
        std::lock_guard lk(mu);
        relay.eagerFailedRegions[r.RegionID] = err.text();
        // A wrong-region answer is also kept as a mismatch and counted in the metric, apart from
        // the general failure text.
        if (base::Is(err, derp::ErrRelayRegionMismatch)) recordRegionMismatchLocked(r.RegionID, err);
      }
      base::LogWarnf("agent: eager DERP register region {} failed: {}", r.RegionID, err);
      continue;
    }
    // Only outcomes with a client get this far. `installDialled` uses the pointers without
    // checking them.
    dialled.emplace_back(r.RegionID, std::move(o));
  }

  // Called even if nothing was dialled, so the controller and the bind are refreshed in that case
  // as well.
  return installDialled(dialled, self);
}

// Builds a controller over a copy of the client set and makes it the agent's current one. The
// callers release `mu` first, since it is taken in here. The result is returned so that the bind
// receives the same controller as the agent.
std::shared_ptr<RelayController> Agent::installRelayController(const std::map<std::string, derp::ClientPtr>& set,
                                                               const wg::Key& self) {
  std::vector<std::string> ids;
  wg::DerpClientMap clients;
  for (const auto& [id, c] : set) {
    ids.push_back(id);  // the map is sorted ascending
    clients[id] = c;
  }
  auto rc = NewRelayController(ids, clients, self);

  std::shared_ptr<linklog::Emitter> em;
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  std::shared_ptr<base::TaskGroup> tasks;
  std::optional<base::Context> child;
  base::CancelFunc prevCancel;
  {
    std::lock_guard lk(mu);
    em = relay.emitter;
    fsm = relay.linkfsm;
    tasks = relay.monTasks;
    // The child context ends with the monitor's, so stopping the monitor also stops the
    // controller. Without a monitor context the controller is stored but not run, and the previous
    // cancel function stays in place.
    if (relay.monCtx) {
      auto [c, cancel] = base::Context::WithCancel(*relay.monCtx);
      child = c;
      prevCancel = relay.relayCtlCancel;
      relay.relayCtlCancel = cancel;
    }
    relay.relayCtl = rc;
    relay.relaySelector = rc;
  }
  if (child) {
    // Emitter and callbacks are attached before the task starts, so `Run` does not begin without
    // them.
    if (em) rc->SetEmitter(em);
    if (fsm) {
      // The weak pointer keeps the controller from holding the state machine alive. Once that is
      // gone, the callbacks do nothing.
      std::weak_ptr<linkfsm::LinkFSM> w = fsm;
      rc->SetOnRegionChange([w](const wg::Key& peer) {
        if (auto f = w.lock()) f->NotifyRelayRegionChanged(peer);
      });
      rc->SetOnRegionSetChange([w] {
        if (auto f = w.lock()) f->NotifyRelayRegionSetChanged();
      });
    }
    // The new controller's task starts before the old one is cancelled.
    if (tasks) tasks->Go(base::Named("relay-ctl", [rc, c = *child](const base::Context&) { rc->Run(c); }));
    if (prevCancel) prevCancel();
  }
  return rc;
}

// Gives the bind its clients and the selector in one call, so that the two match. Without a
// tunnel, or with a tunnel that has no bind, there is nothing to update and the call returns
// quietly.
void Agent::pushDerpSetToBind(const std::map<std::string, derp::ClientPtr>& set,
                              const std::shared_ptr<RelayController>& rc) {
  auto t = tun;
  if (!t) return;
  auto b = t->Bind();
  if (!b) return;
  wg::DerpClientMap clients;
  for (const auto& [id, c] : set) clients[id] = c;
  b->SetDerpClients(std::move(clients), rc);
}

// ---- teardown, re-dial, disconnect ----

void Agent::teardownEagerToHome() {
  // Sorts the clients into those to close and the one to keep, cuts the maps down under the lock,
  // and closes the rest after releasing it. With r1, r2 and r3 installed and r1 as home, r2 and r3
  // are closed and r1 keeps its connection.
  std::vector<std::pair<std::string, derp::ClientPtr>> closing;
  std::map<std::string, derp::ClientPtr> kept;
  wg::Key self;
  {
    std::lock_guard lk(mu);
    const std::string home = relay.derpRegion;
    derp::ClientPtr homeCli;
    if (auto it = relay.derpClis.find(home); it != relay.derpClis.end()) homeCli = it->second;
    for (const auto& [id, c] : relay.derpClis) {
      // Without a home client every entry lands in `closing`. That tells the two early returns
      // apart: an empty list means there is nothing to do, a full one with no home client means
      // abort.
      if (id != home || !homeCli) closing.emplace_back(id, c);
    }
    if (closing.empty()) {
      // With at most the home client left there is no failover to claim. The set is unchanged, so
      // the controller and the bind stay as they are.
      relay.failoverCapable = false;
      return;
    }
    if (!homeCli) {
      base::LogWarnf(
          "agent: teardownEagerToHome: home region {} has no client (key drift) — aborting teardown to avoid an "
          "empty relay set",
          base::Quote(home));
      relay.failoverCapable = false;
      return;
    }
    relay.derpClis = {{home, homeCli}};
    // The recorded dial addresses must describe installed clients only, so they shrink together
    // with the map.
    std::erase_if(relay.derpDialActual, [&](const auto& e) { return e.first != home; });
    relay.failoverCapable = false;
    relay.eagerFailedRegions.clear();
    self = publicOf(session.wgKey);
    kept = relay.derpClis;
  }
  // The map no longer holds these clients, so an alarm callback from one of them is ignored.
  for (const auto& [id, c] : closing) {
    if (c) (void)c->Close();
    setConnectedGauge(id, 0);
  }
  auto rc = installRelayController(kept, self);
  pushDerpSetToBind(kept, rc);
  TriggerResync();
}

// Replaces the client of a region that is already in the set. It also returns success when the
// region has no entry or no metadata, so success does not prove that a dial took place.
base::Status Agent::redialDerpRegion(const base::Context& ctx, const std::string& region) {
  {
    std::lock_guard lk(mu);
    if (!relay.derpClis.count(region)) return base::Ok();
  }
  auto meta = resolveDerpRegionMeta(ctx, region);
  if (!meta) {
    base::Logf(
        "agent: relay self-heal Tier 1: no region metadata for region {}; leaving its client installed (deferring to "
        "Tier 2)",
        base::Quote(region));
    return base::Ok();
  }
  // Make before break: the new client is dialled first and replaces the old
  // one in the eager connect's install step, so a failed re-dial keeps the
  // region's old client.
  wg::Key self;
  crypto::PrivateKey priv;
  DerpDialFunc dial;
  {
    std::lock_guard lk(mu);
    if (lifecycle.state != agent::State::kUp) {
      return base::Failf("connectDerpEager: agent in state {}, need up", base::Quote(String(lifecycle.state)));
    }
    self = publicOf(session.wgKey);
    priv = session.wgKey;
    dial = relay.derpDialFn;
  }
  if (!dial) dial = defaultDerpDialWithPoP(priv, nullptr);
  auto o = dialRegionWithFallback(ctx, dial, *meta, self);
  // Unlike the eager connect, a failed dial is returned to the caller here. The client map and the
  // recorded address stay untouched, and the failure text remains until a later install of the
  // region erases it.
  if (o.err || !o.client) {
    base::Error err = o.err ? o.err : base::Errorf("dial returned no client");
    {
      std::lock_guard lk(mu);
      relay.eagerFailedRegions[region] = err.text();
      if (base::Is(err, derp::ErrRelayRegionMismatch)) recordRegionMismatchLocked(region, err);
    }
    base::LogWarnf("agent: re-dial of region {} failed, keeping its current client: {}", region, err);
    return base::Fail(err);
  }
  return installDialled({{region, std::move(o)}}, self);
}

// Puts dialled clients into the set, then renews what depends on it: controller, disco receive,
// gauges, bind. Each outcome must carry a non-null client. The lock covers only the change of the
// maps; the later steps work on a copy of the set.
base::Status Agent::installDialled(const std::vector<std::pair<std::string, dialOutcome>>& dialled,
                                   const wg::Key& self) {
  std::map<std::string, derp::ClientPtr> set;
  bool became = false;
  {
    std::lock_guard lk(mu);
    // The dials ran without the lock, so the state checked before them may no longer hold.
    if (lifecycle.state != agent::State::kUp) {
      // Down came between the dials and the install: nothing new is kept.
      for (const auto& [id, o] : dialled) (void)o.client->Close();
      return base::Failf("connectDerpEager: agent in state {}, need up", base::Quote(String(lifecycle.state)));
    }
    for (const auto& [id, o] : dialled) {
      // A region can have no entry, a null entry or this very client; only a different live one is
      // closed.
      if (auto it = relay.derpClis.find(id); it != relay.derpClis.end() && it->second && it->second != o.client) {
        (void)it->second->Close();
      }
      relay.derpClis[id] = o.client;
      // This is the address that was really reached, which can be the canonical one although an
      // override was configured.
      relay.derpDialActual[id] = o.addr;
      // A successful install ends both the failure and the mismatch recorded for the region.
      relay.eagerFailedRegions.erase(id);
      relay.regionMismatch.erase(id);
      installRegionMismatchAlarm(o.client, id);
    }
    bool was = relay.failoverCapable;
    relay.failoverCapable = relay.derpClis.size() > 1;
    // True only on the step from no failover to failover. Going from one client to two triggers a
    // resync below; going from two to three does not.
    became = relay.failoverCapable && !was;
    set = relay.derpClis;
  }

  auto rc = installRelayController(set, self);

  std::optional<base::Context> mon;
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  {
    std::lock_guard lk(mu);
    mon = relay.monCtx;
    fsm = relay.linkfsm;
  }
  if (mon && fsm) {
    // Only the new clients are wired here; those that were installed before are not in `dialled`.
    for (const auto& [id, o] : dialled) startDiscoRecv(id, o.client, *mon, fsm);
  }
  for (const auto& [id, o] : dialled) setConnectedGauge(id, 1);
  pushDerpSetToBind(set, rc);
  if (became) TriggerResync();
  return base::Ok();
}

// The stored eager list answers first, and the server is asked only on a miss, with the lock
// released. A failed fetch and an unknown region both give an empty result; the failed fetch is
// logged as well.
std::optional<protocol::DerpRegion> Agent::resolveDerpRegionMeta(const base::Context& ctx, const std::string& region) {
  {
    std::lock_guard lk(mu);
    for (const auto& r : relay.derpEagerRegions) {
      if (r.RegionID == region) return r;
    }
  }
  auto list = listRegions(ctx);
  if (!list) {
    base::LogWarnf("agent: relay self-heal Tier 1: region metadata fetch failed: {}", list.error());
    return std::nullopt;
  }
  for (const auto& r : *list) {
    if (r.RegionID == region) return r;
  }
  return std::nullopt;
}

base::Result<std::vector<protocol::DerpRegion>> Agent::listRegions(const base::Context& ctx) {
  ListRegionsFunc fn;
  {
    std::lock_guard lk(mu);
    fn = relay.listRegionsFn;
  }
  // An injected function takes precedence over the coordination client, which is how a test can
  // supply regions without a server.
  if (fn) return fn(ctx);
  auto c = apiClient();
  if (!c) return base::Failf("no coordination client");
  return c->ListDerpRegions(ctx);
}

// Swapping the map out leaves the agent with an empty set at once, so a second call finds nothing
// to close. The home region and the eager list are kept, since `ReacquireDerp` reads them to
// connect again.
void Agent::DisconnectDerp() {
  std::map<std::string, derp::ClientPtr> clis;
  base::CancelFunc ctlCancel;
  {
    std::lock_guard lk(mu);
    clis.swap(relay.derpClis);
    relay.derpDialActual.clear();
    // Nothing is installed any more: no poll may claim failover, and the
    // controller over the closed clients ends.
    relay.failoverCapable = false;
    ctlCancel = relay.relayCtlCancel;
    // Cleared so that the next controller install does not cancel this one a second time.
    relay.relayCtlCancel = nullptr;
  }
  // The controller is told to stop before its clients are closed.
  if (ctlCancel) ctlCancel();
  for (auto& [region, c] : clis) {
    if (c) (void)c->Close();
    setConnectedGauge(region, 0);
  }
}

base::Status Agent::ReacquireDerp(const base::Context& ctx) {
  std::string home;
  std::vector<protocol::DerpRegion> eager;
  bool multi;
  {
    std::lock_guard lk(mu);
    home = relay.derpRegion;
    eager = relay.derpEagerRegions;
    multi = relay.multiRelay;
  }
  if (home.empty()) return base::Failf("agent: relay re-acquire: no home region");
  auto meta = resolveDerpRegionMeta(ctx, home);
  if (!meta) return base::Failf("agent: relay re-acquire: home region {} unknown", base::Quote(home));
  // The home region is connected alone, so that it does not wait for slow dials to the others. The
  // second connect, made only in multi-relay mode, skips it if it is already installed.
  if (auto st = connectDerpEager(ctx, {*meta}); !st) return st;
  if (multi && eager.size() > 1) return connectDerpEager(ctx, eager);
  return base::Ok();
}

// Reports what the bind holds, which is separate from the agent's own client map. An empty result
// means no tunnel, no bind or no set; a false value marks a region whose client is null.
std::optional<std::map<std::string, bool>> Agent::DerpDataPlaneRegions() const {
  auto t = tun;
  if (!t) return std::nullopt;
  auto b = t->Bind();
  if (!b) return std::nullopt;
  auto m = b->DerpClients();
  if (!m) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [id, c] : *m) out[id] = c != nullptr;
  return out;
}

// ---- single-home dials ----

base::Status Agent::ConnectDerp(const base::Context& ctx, const std::string& addr) {
  // Dials in plain text, expects no particular region, and hands the client to
  // `installHomeDialled`. The key is copied under the lock so that the dial can run without it.
  crypto::PrivateKey priv;
  {
    std::lock_guard lk(mu);
    if (lifecycle.state != agent::State::kUp) {
      return base::Failf("ConnectDerp: agent in state {}, need up", base::Quote(String(lifecycle.state)));
    }
    priv = session.wgKey;
  }
  auto c = derp::DialWithPoPControl(ctx, addr, std::nullopt, false, "", nullptr, publicOf(priv), priv.bytes);
  if (!c) return base::Fail(base::Wrap(c.error(), "ConnectDerp"));
  installHomeDialled(*c);
  return base::Ok();
}

// As `ConnectDerp`, but with the caller's TLS settings, and the dial error is passed on without a
// prefix.
base::Status Agent::ConnectDerpTLS(const base::Context& ctx, const std::string& addr, const derp::TlsConfig& tls) {
  crypto::PrivateKey priv;
  {
    std::lock_guard lk(mu);
    if (lifecycle.state != agent::State::kUp) return base::Failf("agent: ConnectDerpTLS requires Up");
    priv = session.wgKey;
  }
  auto c = derp::DialWithPoPControl(ctx, addr, tls, true, "", nullptr, publicOf(priv), priv.bytes);
  if (!c) return base::Fail(c.error());
  installHomeDialled(*c);
  return base::Ok();
}

// Swaps the home entry, sets the gauge and closes the old client. It does not build a controller
// or push to the bind.
void Agent::installHomeDialled(const derp::ClientPtr& c) {
  derp::ClientPtr prev;
  std::string home;
  {
    std::lock_guard lk(mu);
    home = relay.derpRegion;
    if (auto it = relay.derpClis.find(home); it != relay.derpClis.end()) prev = it->second;
    relay.derpClis[home] = c;
  }
  setConnectedGauge(home, 1);
  if (prev && prev != c) (void)prev->Close();
}

// Replaces the stored dial function, so it applies from the next dial on. Installed clients keep
// their connections.
void Agent::SetDerpDialControl(netx::SocketControl control) {
  std::lock_guard lk(mu);
  relay.derpDialFn = defaultDerpDialWithPoP(session.wgKey, std::move(control));
}

// ---- region-mismatch alarm ----

void Agent::installRegionMismatchAlarm(const derp::ClientPtr& c, const std::string& region) {
  if (!c || region.empty()) return;
  (void)agentMetrics().derpRegionMismatch.WithLabelValues(region);
  // The client holds these callbacks. A strong pointer to the client would be a cycle, and one to
  // the agent would let its own client keep it alive.
  std::weak_ptr<Agent> wa = weak_from_this();
  std::weak_ptr<derp::Client> wc = c;
  // Call with `mu` held. It compares the client itself and not just the region name, so a client
  // that was replaced by a re-dial can neither raise nor clear the alarm of its successor.
  auto isInstalled = [wc, region](Agent& a) {
    auto cur = wc.lock();
    auto it = a.relay.derpClis.find(region);
    return cur && it != a.relay.derpClis.end() && it->second == cur;
  };
  c->SetRegionMismatchAlarm(
      [wa, region, isInstalled](const base::Error& err) {
        auto a = wa.lock();
        if (!a) return;
        {
          std::lock_guard lk(a->mu);
          if (!isInstalled(*a)) return;
          a->recordRegionMismatchLocked(region, err);
        }
        base::LogWarnf("agent: DERP region {} reconnect rejected: {}", region, err);
      },
      [wa, region, isInstalled] {
        auto a = wa.lock();
        if (!a) return;
        bool had = false;
        {
          std::lock_guard lk(a->mu);
          if (!isInstalled(*a)) return;
          // Read before the entry is erased, so that a reconnect with no mismatch on record logs
          // nothing.
          had = a->relay.regionMismatch.count(region) > 0;
          a->clearRegionMismatchLocked(region);
        }
        if (had) base::Logf("agent: DERP region {} region-mismatch cleared (reconnect succeeded)", region);
      });
}

// The caller holds `mu`. The map keeps the latest text per region, while the counter goes up with
// each rejection.
void Agent::recordRegionMismatchLocked(const std::string& region, const base::Error& err) {
  relay.regionMismatch[region] = err.text();
  agentMetrics().derpRegionMismatch.WithLabelValues(region).Inc();
}

// The caller holds `mu`. Erasing a region that has no entry is harmless, and the counter is not
// lowered.
void Agent::clearRegionMismatchLocked(const std::string& region) { relay.regionMismatch.erase(region); }

}  // namespace kavri::agent
