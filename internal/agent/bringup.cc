// Bring-up and tear-down: Up takes a logged-in agent to "up" (register,
// start the tunnel, configure its interface, start the tasks of this
// bring-up); Down reverses it under the same data-path lock;
// ShutdownTeardown is the bounded best-effort removal at process exit.
// Also the network-change reconcile and the link-machine nudge glue that
// run as tasks of a bring-up.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/agent/disco_adapter.h"
#include "internal/agent/fallback.h"
#include "internal/agent/linklog/logger.h"
#include "internal/agent/metrics.h"
#include "internal/agent/wgstate_adapter.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/base/threadname.h"
#include "internal/profile/profile.h"
#include "internal/version/version.h"

namespace kavri::agent {

namespace {

// How long Up waits for a concurrent up or down before it fails with "another up/down in flight".
constexpr base::Duration kUpLockWait = std::chrono::seconds(5);
constexpr base::Duration kRegisterTimeout = std::chrono::seconds(45);
constexpr base::Duration kStartTimeout = std::chrono::seconds(30);
constexpr base::Duration kStopTimeout = std::chrono::seconds(5);
// The least a stop behind a running write waits, however long the tear-down
// before it took: the write gets a last chance to return.
constexpr base::Duration kStopBehindWriteMin = std::chrono::seconds(1);
constexpr base::Duration kResumeGrace = std::chrono::seconds(90);
constexpr base::Duration kDefaultNudgeDebounce = std::chrono::milliseconds(50);
// These stand in for a setting left at zero; startBringupTasks makes the choice.
constexpr base::Duration kDefaultFallbackThreshold = std::chrono::seconds(10);
constexpr base::Duration kDefaultFallbackInterval = std::chrono::seconds(2);
constexpr base::Duration kDefaultDirectProbeInterval = std::chrono::seconds(60);
constexpr base::Duration kFallbackGrace = std::chrono::seconds(15);

// Passing one byte less than the zeroed buffer keeps the last byte zero, so a name cut short is
// still terminated. On failure the result is empty and the registration goes out with an empty
// host name.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

// The state alone is not enough: a tear-down can strip the interface or route while the state
// still reads up, and then Up must not report success.
bool Agent::datapathReady() const {
  std::lock_guard lk(mu);
  return lifecycle.state == agent::State::kUp && !datapath.configuredIface.empty() && !datapath.configuredRoute.empty();
}

// Up runs these checks twice: before the data-path lock, to fail at once instead of waiting up to
// 5s, and again under it, because the state may have changed during the wait. The shutdown and
// wedged flags are atomics, the state needs mu.
base::Status Agent::upPreconditions() const {
  std::lock_guard lk(mu);
  if (lifecycle.state != agent::State::kLoggedIn) {
    return base::Failf("Up: agent in state {}, need logged_in", base::Quote(String(lifecycle.state)));
  }
  if (lifecycle.shuttingDown.load()) return base::Failf("Up: agent is shutting down");
  if (datapath.tunPoisoned.load()) return base::Failf("Up: tunnel wedged (see #210); process restart required");
  return base::Ok();
}

base::Status Agent::Up(const base::Context& ctx) {
  // An agent that is up with its interface configured has nothing to add:
  // the second Up succeeds without registering again, also when it waited
  // for the lock behind the first one.
  if (datapathReady()) return base::Ok();
  if (auto st = upPreconditions(); !st) return st;
  if (!acquireDatapath(ctx, kUpLockWait)) return base::Failf("Up: another up/down in flight");
  // Gives the data-path lock back on whichever return follows, including the early ones.
  datapathRelease release{this};
  if (datapathReady()) return base::Ok();
  if (auto st = upPreconditions(); !st) return st;

  // ---- 5: the tunnel key and what the registration names ----
  std::string pub, hostname, token;
  std::vector<std::string> tags;
  {
    std::lock_guard lk(mu);
    // The key is made once and kept in the session, so a retry after a failed bring-up, or an Up
    // after Down, registers with the same public key.
    if (session.wgKey.IsZero()) {
      auto k = crypto::GenerateKey();
      if (!k) return base::Fail(base::Wrap(k.error(), "generate key"));
      session.wgKey = *k;
    }
    pub = session.wgKey.Public().Base64();
    hostname = session.hostnameOverride;
    tags = session.requestedTags;
    token = session.token.Token;
  }
  // Looked up outside mu, and only when no override was set.
  if (hostname.empty()) hostname = hostName();

  // ---- 6: register ----
  auto c = apiClient();
  auto [rctx, rcancel] = base::Context::WithTimeout(ctx, kRegisterTimeout);
  std::string accountID;
  // A token without a readable account ID is no error here; the request then carries an empty one.
  if (auto a = profile::AccountIDFromJWT(token)) accountID = *a;
  auto req = buildRegisterRequest(pub, hostname, "linux", version::Version(), tags, accountID, wallNow());
  std::string answeredBy;
  auto reply = c->RegisterDeviceWithCert(rctx, req, &answeredBy);
  // Ends the timeout context as soon as the call is back instead of letting it live until Up
  // returns.
  rcancel();
  if (!reply) {
    const auto* api = base::As<apiclient::APIError>(reply.error());
    // Only a 503 with the standby code marks the control plane as read-only; another 503 is an
    // ordinary failure. Both still make Up fail, so the retry is the caller's. A later successful
    // registration clears controlPlaneStandby, while everSawStandby503 stays set.
    if (api && api->Status == 503 && api->Code == apiclient::kStandbyReadOnly) {
      std::lock_guard lk(mu);
      session.controlPlaneStandby = true;
      session.everSawStandby503 = true;
      base::Logf(
          "agent: coord in standby (read-only) — registration deferred; auth-key NOT consumed, will retry primary");
    }
    return base::Fail(base::Wrap(reply.error(), "register device"));
  }
  std::shared_ptr<StatePersister> persister;
  {
    std::lock_guard lk(mu);
    session.controlPlaneStandby = false;
    persister = lifecycle.statePersister;
  }
  c->SetDeviceID(reply->ID);
  // An empty refresh token in the reply must not wipe the one the client holds, so tokens are set
  // only when a new one came; the access token is passed back unchanged.
  if (!reply->RefreshToken.empty()) c->SetTokens(c->AccessToken(), reply->RefreshToken);
  if (persister) {
    if (reply->RefreshToken.empty()) {
      base::Logf(
          "agent: registration returned no refresh token; unattended reboot recovery will need a re-login (is coord "
          ">= v1.21?)");
    }
    // DeviceID is written on each registration, the refresh token and its expiry only as a pair
    // and only when the reply has one. A failed write is logged and the bring-up goes on.
    auto saved = mutateStateFabricating(persister, [&](agentstate::AgentState& rec) {
      rec.DeviceID = reply->ID;
      if (!reply->RefreshToken.empty()) {
        rec.RefreshToken = reply->RefreshToken;
        rec.RefreshExpiresAt = reply->RefreshExpiresAt;
      }
    });
    if (!saved) base::LogWarnf("agent: Up: persist deviceID: {}", saved.error());
  }
  seedLongLived(reply->RefreshToken, reply->RefreshExpiresAt);
  if (reply->ClientCert) {
    {
      // The full device record is stored only after the tunnel has started, so the ID is put in
      // place early, ahead of applying the certificate.
      std::lock_guard lk(mu);
      session.device.ID = reply->ID;
    }
    // A certificate that cannot be applied does not stop the bring-up: the agent keeps
    // authenticating with its JWT.
    if (auto st = applyCertBundleFrom(answeredBy, *reply->ClientCert); !st) {
      base::LogWarnf("agent: Up: apply client cert (staying on JWT): {}", st.error());
    }
  }
  {
    std::lock_guard lk(mu);
    // An empty field in the reply keeps the prefix known from before.
    if (!reply->OverlayCIDR.empty()) datapath.overlayCIDR = reply->OverlayCIDR;
    if (!reply->OverlayV6Prefix.empty()) datapath.overlayV6Prefix = reply->OverlayV6Prefix;
  }

  // ---- 7-9: the tunnel ----
  healStaleOverlayRoutes();
  // The closure gets its own copy of the tunnel pointer and does not touch the agent. A null
  // tunnel counts as started.
  auto t = tun;
  // A failed start returns without a rollback, since no interface has been configured yet. From
  // here until the state turns to up, the failure paths go through rollbackBringup.
  if (auto st = tunOp("start", kStartTimeout, [t]() { return t ? t->Start() : base::Ok(); }); !st) {
    return base::Fail(base::Wrap(st.error(), "start tunnel"));
  }
  captureTunIface(t);
  {
    std::lock_guard lk(mu);
    // Keeps just the Device part of the reply; the tokens, certificate and prefixes were dealt
    // with above.
    session.device = static_cast<const protocol::Device&>(*reply);
    ++peerSync.tunRun;
  }
  datapath.tunStopOwed.store(false);  // it started, so it was stopped
  datapath.exitDatapathDown.store(false);

  // ---- 10-12: interface, read-back, the state ----
  if (auto st = configureInterface(); !st) {
    rollbackBringup("interface self-config");
    return base::Fail(base::Wrap(st.error(), "interface self-config"));
  }
  if (auto st = verifyDatapathReadback(); !st) {
    rollbackBringup("kernel readback");
    return base::Fail(base::Wrap(st.error(), "datapath readback"));
  }
  std::string vip;
  uint64_t epoch = 0;
  {
    // Registration and tunnel start ran without mu, so the state is checked again in the same
    // critical section that sets it to up. The lock is a unique_lock because it has to be let go
    // before rollbackBringup, whose stop deadline takes mu itself.
    std::unique_lock lk(mu);
    if (lifecycle.state != agent::State::kLoggedIn) {
      auto s = lifecycle.state;
      lk.unlock();
      rollbackBringup("state changed during bringup");
      return base::Failf("Up: aborted: state changed to {} during bringup", base::Quote(String(s)));
    }
    // ShutdownTeardown goes ahead even when it cannot get the data-path lock, so it can strip the
    // interface under a running Up. The empty names show that; without self-configuration or a
    // route manager they prove nothing and are not checked.
    if (datapath.selfConfigure && datapath.routeMgr &&
        (datapath.configuredIface.empty() || datapath.configuredRoute.empty())) {
      lk.unlock();
      rollbackBringup("datapath torn down during bringup");
      return base::Failf("Up: aborted: 数据面在 bringup 期间被拆掉(并发 shutdown/teardown),拒绝翻 up");
    }
    setStateLocked(agent::State::kUp);
    // The epoch moves together with the state and is handed to this bring-up's reconcile loop,
    // which ties that loop to one bring-up.
    epoch = ++datapath.dataplaneEpoch;
    vip = session.device.VirtualIP;
  }

  // ---- 13-14 ----
  clearReexecFailed();
  // Derived from the background context and not from ctx: the tasks must outlive the call that
  // asked for the bring-up. They end through monCancel, which Down and ShutdownTeardown reach as
  // relay.fallbackCancel.
  auto [mon, monCancel] = base::Context::WithCancel(base::Context::Background());
  // Started from whichever thread asked for the bring-up (a local API
  // connection's too): the tasks' threads are named for what they do.
  auto tasks = std::make_shared<base::TaskGroup>(mon);
  {
    // Must come before startBringupTasks: startDiscoRecv takes the group from relay.monTasks and
    // does nothing while that is null.
    std::lock_guard lk(mu);
    relay.monCtx = mon;
    relay.fallbackCancel = monCancel;
    relay.monTasks = tasks;
  }
  broker->Publish(Event{std::string(kEventTunnelUp), EventMap{{"virtualIP", vip}, {"peerCount", int64_t{0}}}});

  startBringupTasks(mon, *tasks, epoch);

  // ---- 16: local DNS ----
  std::shared_ptr<magicdns::Server> mdns;
  {
    std::lock_guard lk(mu);
    mdns = dns.magicDNS;
  }
  if (mdns) {
    // The agent is already up at this point, so a DNS server that does not start costs only local
    // name resolution.
    if (auto st = mdns->Start(mon); !st) {
      base::LogWarnf("agent: magicdns start failed (running without): {}", st.error());
    } else {
      base::Logf("agent: magicdns listening on {}", mdns->Addr());
    }
  }
  TriggerResync();
  return base::Ok();
}

// Copies the settings in one locked section and then builds the tasks without holding mu, since
// several helpers take it themselves. A setting changed while the agent is up therefore waits for
// the next bring-up. The epoch goes to the reconcile loop alone.
void Agent::startBringupTasks(const base::Context& mon, base::TaskGroup& tasks, uint64_t epoch) {
  linklog::Level level;
  bool fsmDisabled, forceRelay, hasPersister;
  LinkFSMFactory fsmFactory;
  LinkMonFactory monFactory;
  std::shared_ptr<RelayController> rc;
  bool needRelay;
  base::Duration threshold, interval, directInterval;
  {
    std::lock_guard lk(mu);
    level = relay.linkLogLevel;
    fsmDisabled = relay.linkFSMDisable;
    forceRelay = relay.forceRelay;
    fsmFactory = relay.linkFSMFactory;
    monFactory = relay.linkMonFactory;
    rc = relay.relayCtl;
    // Decided before the tasks run, so that a relay client added by one of them does not change
    // the answer.
    needRelay = relay.derpClis.empty() && relay.relayReacquire != nullptr;
    threshold = relay.fallbackThreshold == base::Duration::zero() ? kDefaultFallbackThreshold : relay.fallbackThreshold;
    interval = relay.fallbackInterval == base::Duration::zero() ? kDefaultFallbackInterval : relay.fallbackInterval;
    // Zero means the default and a negative value means zero: 0 gives 60s, -1s gives 0, and 5s
    // stays 5s.
    directInterval = relay.directProbeInterval == base::Duration::zero()  ? kDefaultDirectProbeInterval
                     : relay.directProbeInterval < base::Duration::zero() ? base::Duration::zero()
                                                                          : relay.directProbeInterval;
    hasPersister = lifecycle.statePersister != nullptr;
  }

  // 1-2: the relay-fallback monitor and its nudge task.
  auto fb = std::make_shared<FallbackMonitor>(
      tun, [this] { return derpHealthy(); }, threshold, kFallbackGrace);
  {
    // Published before the nudge task starts, so that task can find the monitor from its first
    // pass.
    std::lock_guard lk(mu);
    relay.fallback = fb;
  }
  tasks.Go(base::Named("relay-fallback", [this, fb, interval](const base::Context& c) {
    fb->Run(c, interval, [this] {
      auto peers = peerSnapshot();
      // The list itself, kept alive by the snapshot that holds it.
      return std::shared_ptr<const std::vector<protocol::Device>>(peers, &peers->devices);
    });
  }));
  tasks.Go(base::Named("fallback-nudge", [this](const base::Context& c) { fallbackNudgeLoop(c); }));
  tasks.Go(base::Named("route-guard", [this](const base::Context& c) { routeLoopGuardLoop(c); }));

  // 3: the link event log and the endpoint flip detector.
  auto logger = linklog::New(level);
  auto flip = std::make_shared<EndpointFlipDetector>();
  flip->SetEmitter(logger);
  {
    std::lock_guard lk(mu);
    relay.emitter = logger;
    relay.endpointFlip = flip;
  }
  logger->StartSummaryLoop(mon);

  // 4: the exit-node tasks.
  startExitClientTasks(tasks);
  tasks.Go(base::Named("exit-advertise", [this](const base::Context& c) { exitAdvertiseReconcileLoop(c); }));

  // 5-6: the data-path reconcile loop of this bring-up, the exit NAT
  // self-heal, and a first exit advertisement pass.
  tasks.Go(base::Named("dp-reconcile", [this, epoch](const base::Context& c) { datapathReconcileLoop(c, epoch); }));
  tasks.Go(base::Named("exit-nat-heal", [this](const base::Context& c) { exitNATSelfHealLoop(c); }));
  // Wakes the advertise loop once now instead of leaving its first pass to a later change.
  exitNode.exitAdvertiseReconcileSignal.Notify();

  // 7: the link state machine and what hangs off it.
  if (fsmDisabled) {
    base::Logf("agent: --link-fsm-disable: LinkFSM not started, using FallbackMonitor");
  } else if (auto fsm = fsmFactory ? fsmFactory(linkFSMConfig())
                                   : linkfsm::New(linkFSMConfig(),
                                                  std::make_shared<discoSenderAdapter>(weak_from_this(), logger))) {
    std::string pub;
    std::map<std::string, derp::ClientPtr> clis;
    {
      std::lock_guard lk(mu);
      if (!session.wgKey.IsZero()) pub = session.wgKey.Public().Base64();
    }
    if (auto k = crypto::ParsePublicKey(pub)) fsm->SetSelfPubKey(k->bytes);
    fsm->SetForceRelay(forceRelay);
    fsm->SetMetricsHook(std::make_shared<fsmMetricsAdapter>());
    if (tun) fsm->SetWGStateProvider(std::make_shared<wgStateAdapter>(tun));
    fsm->SetEmitter(logger);
    {
      // Published only after key, relay mode, metrics, state provider and emitter are set, so that
      // a caller of LinkFSM() does not get a half-configured machine.
      std::lock_guard lk(mu);
      relay.linkfsm = fsm;
    }
    if (auto bind = tun ? tun->Bind() : nullptr) {
      // The handler lives in the tunnel's bind, which can outlast this bring-up. A strong pointer
      // there would keep the machine alive after Down resets it; with the weak one, late packets
      // are dropped.
      std::weak_ptr<linkfsm::LinkFSM> weak = fsm;
      bind->SetDiscoHandler([weak](const wg::Key& sender, std::vector<uint8_t> packet, const netx::AddrPort& src) {
        if (auto m = weak.lock()) m->OnDirectProbeReceived(sender, src, packet);
      });
    }
    // The relay controller runs only alongside a link machine; with the machine disabled it is not
    // started here.
    if (rc) {
      rc->SetEmitter(logger);
      tasks.Go(base::Named("relay-ctl", [rc](const base::Context& c) { rc->Run(c); }));
    }
    {
      // A copy is taken because startDiscoRecv locks mu for each client and so cannot be called
      // with it held.
      std::lock_guard lk(mu);
      clis = relay.derpClis;
    }
    for (const auto& [region, c] : clis) {
      if (c) startDiscoRecv(region, c, mon, fsm);
    }
    tasks.Go(base::Named("link-fsm", [fsm](const base::Context& c) { fsm->Run(c); }));
    tasks.Go(base::Named("link-fsm-nudge", [this, fsm](const base::Context& c) { linkFSMNudgeLoop(c, fsm); }));
  }

  // 8: the direct-retry monitor over the fallback monitor.
  auto dp = std::make_shared<DirectProbeMonitor>(fb);
  tasks.Go(base::Named("direct-retry", [dp, directInterval](const base::Context& c) { dp->Run(c, directInterval); }));

  // 9: the network-change monitor.
  if (monFactory) {
    auto m = monFactory();
    if (!m) {
      // Without a monitor the agent stays up; it just gets no network-change events from this
      // source.
      base::LogWarnf("agent: link monitor unavailable: {}", m.error());
    } else {
      auto lm = *m;
      {
        std::lock_guard lk(mu);
        relay.linkMon = lm;
      }
      tasks.Go(base::Named("link-watch", [this, lm](const base::Context& c) { watchLinkChanges(c, lm->Events()); }));
    }
  }

  // 10: the exit node persisted before a restart.
  if (hasPersister) {
    tasks.Go(base::Named("exit-restore", [this](const base::Context& c) { restoreActiveExitFromState(c); }));
  }

  // Down closed every relay client: the next bring-up gets one back through
  // the re-acquire that start-up uses.
  if (needRelay) {
    std::function<void(const base::Context&)> reacquire;
    {
      std::lock_guard lk(mu);
      reacquire = relay.relayReacquire;
    }
    tasks.Go(base::Named("relay-reacquire", [reacquire](const base::Context& c) { reacquire(c); }));
  }
}

// Layers are applied from weak to strong: library defaults, the tuning from SetLinkFSMTuning, the
// reroute mode, then the two optional switches. Mode "measure" gives enabled=false and
// measure=true whatever the tuning said, while an empty or unknown mode leaves both as merged.
linkfsm::Config Agent::linkFSMConfig() const {
  std::lock_guard lk(mu);
  linkfsm::Config cfg = linkfsm::DefaultConfig();
  if (relay.linkFSMCfgSet) linkfsm::MergeConfig(cfg, relay.linkFSMCfg);
  const auto& mode = relay.qualityRerouteMode;
  if (mode == "off") {
    cfg.QualityRerouteEnabled = false;
    cfg.QualityRerouteMeasure = false;
  } else if (mode == "enforce") {
    cfg.QualityRerouteEnabled = true;
    cfg.QualityRerouteMeasure = false;
  } else if (mode == "measure") {
    cfg.QualityRerouteEnabled = false;
    cfg.QualityRerouteMeasure = true;
  }
  if (relay.linkStability) cfg.StabilityEnabled = *relay.linkStability;
  if (relay.recoverSymmetry) cfg.RecoverSymmetryEnabled = *relay.recoverSymmetry;
  return cfg;
}

// Wires one relay client's probe packets to the link machine, at most once per client. discoWired
// remembers the client by region: the same pointer again is a no-op, while a new client for that
// region replaces the entry and gets its own task. Must be called without mu.
void Agent::startDiscoRecv(const std::string& region, const derp::ClientPtr& c, const base::Context&,
                           const std::shared_ptr<linkfsm::LinkFSM>& fsm) {
  if (!c || !fsm) return;
  std::shared_ptr<base::TaskGroup> tasks;
  {
    std::lock_guard lk(mu);
    auto it = relay.discoWired.find(region);
    if (it != relay.discoWired.end() && it->second == c) return;
    tasks = relay.monTasks;
    if (!tasks) return;  // no bring-up running
    // Recorded in the same locked section as the check, so two concurrent calls cannot both start
    // a receiver for this client.
    relay.discoWired[region] = c;
  }
  c->EnableDisco();
  fsm->NotifyRecvRestart();
  auto q = c->DiscoRecv();
  if (!q) return;
  auto done = c->Done();
  // The task's own context ends with the bring-up's (it derives from it)
  // and also when the task group stops.
  tasks->Go(base::Named("disco-recv", [q = *q, done, fsm, region](const base::Context& g) {
    base::Waiter w(g);
    w.Watch(q).Watch(done);
    while (w.Wait()) {
      while (auto m = q.TryRecv()) fsm->OnRelayProbeReceivedAtVia(m->Src, m->Payload, m->RecvAt, region);
      if (done.Closed() || q.Ended()) return;
    }
  }));
}

void fsmMetricsAdapter::OnAggregate(int softCooldowns, int hardCooldowns, int unstablePeers) {
  agentMetrics().fsmCooldownsActive.WithLabelValues({"soft"}).Set(softCooldowns);
  agentMetrics().fsmCooldownsActive.WithLabelValues({"hard"}).Set(hardCooldowns);
  agentMetrics().fsmUnstablePeers.Set(unstablePeers);
}

void fsmMetricsAdapter::OnDiscoProbe(std::string_view result, std::string_view path) {
  agentMetrics().discoProbes.WithLabelValues({result, path}).Inc();
}

void fsmMetricsAdapter::OnDiscoRTT(std::string_view path, base::Duration rtt) {
  // The duration is turned into seconds as a double: 25ms is observed as 0.025.
  agentMetrics().discoRTT.WithLabelValues({path}).Observe(std::chrono::duration<double>(rtt).count());
}

void fsmMetricsAdapter::OnDiscoRaddrMatch(std::string_view path, std::string_view match) {
  // Folds the outcome into three label values, so an unexpected string becomes "unknown" and not a
  // new time series.
  std::string_view m = match == "match" ? "true" : match == "mismatch" ? "false" : "unknown";
  agentMetrics().discoRaddrMatch.WithLabelValues({path, m}).Inc();
}

void fsmMetricsAdapter::OnStateTransition(linkfsm::State from, linkfsm::State to) {
  agentMetrics().fsmStateTransitions.WithLabelValues({linkfsm::String(from), linkfsm::String(to)}).Inc();
}

base::Duration Agent::tunStopDeadline(base::SteadyTime began) const {
  // The device serves a write before the stop: the stop's wait is for that
  // write, which its own guard judges; a device that does not stop within
  // the plain deadline behind it is wedged. That deadline counts from the
  // start of the tear-down, so that the caller has its answer in 5 s.
  if (tunCallRunning()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(kStopTimeout - (datapath.clock->Now() - began));
    return std::max<base::Duration>(left, kStopBehindWriteMin);
  }
  size_t held = 0;
  {
    std::lock_guard lk(mu);
    held = peerSync.lastIntentEndpoints.size();
  }
  return tunOpDeadline(kStopTimeout, held);
}

// Undoes a bring-up that failed after the tunnel started. The state is not touched: it was never
// set to up, so a later Up may try again. Interface and routes go before the tunnel stops, as in
// Down. The stop deadline counts from here, not from the start of Up. Call without mu held.
void Agent::rollbackBringup(const std::string& reason) {
  base::LogWarnf("agent: bringup 失败({}):回滚已应用的数据面并停止 tunnel(state 留在 logged_in)", reason);
  teardownInterface();
  if (auto st = stopTunnel(datapath.clock->Now()); !st) {
    base::LogWarnf("agent: 回滚时 tun.Stop() 失败(下一轮 Up 可能撞 already running):{}", st.error());
  }
  clearTunIface();
}

// Returns success for a null tunnel. began is the start of the tear-down; the deadline is worked
// out anew for each attempt, so a second stop does not reuse the first one's.
base::Status Agent::stopTunnel(base::SteadyTime began) {
  auto t = tun;
  if (!t) return base::Ok();
  auto stop = [&] { return tunOp("stop", tunStopDeadline(began), [t]() { return t->Stop(); }); };
  // Read before the attempt: this tells a stop that was never tried from one that was tried and
  // failed. Only the first kind is owed.
  const bool skipped = datapath.tunPoisoned.load();
  auto st = stop();
  if (st || !skipped) return st;
  // Not even tried: the tunnel was judged wedged. The stop is made when the
  // verdict is lifted, or now, should it have been lifted meanwhile.
  datapath.tunStopOwed.store(true);
  // The verdict may have been lifted between the attempt and the store above, with nobody left to
  // see the debt. The exchange takes it in one step, so the stop is made here only if it is still
  // owed.
  if (!datapath.tunPoisoned.load() && datapath.tunStopOwed.exchange(false)) return stop();
  return st;
}

// Once past the state check the tear-down runs to its end: a tunnel that does not stop is logged
// and remembered, the rest is still removed, and the state still goes back to logged_in. The
// returned error therefore does not mean that the agent is still up.
base::Status Agent::Down(const base::Context& ctx) {
  if (!acquireDatapath(ctx, kDownLockWait)) return base::Failf("Down: another up/down in flight");
  // Taken after the lock is held, so time spent waiting for another up or down does not eat into
  // the stop deadline.
  const base::SteadyTime began = datapath.clock->Now();
  datapathRelease release{this};
  {
    std::lock_guard lk(mu);
    if (lifecycle.state != agent::State::kUp) {
      return base::Failf("Down: agent in state {}, need up", base::Quote(String(lifecycle.state)));
    }
  }
  // An application in flight makes no further host change from here on,
  // and lets go of exitOpMu at its next step.
  datapath.teardownGen.fetch_add(1);
  // Cancelled before exitOpMu is taken, so that a task holding it is already on its way out.
  CancelMonCtx();
  bumpDataplaneEpoch();
  {
    std::lock_guard ex(exitOpMu);
    teardownDatapathLocked();
  }
  teardownInterface();
  base::Error stopErr;
  if (auto st = stopTunnel(began); !st) {
    base::LogWarnf("agent: Down: stop tunnel 失败(继续拆除,state 仍会翻回 logged_in):{}", st.error());
    stopErr = st.error();
  }
  clearTunIface();
  std::shared_ptr<magicdns::Server> mdns;
  {
    std::lock_guard lk(mu);
    mdns = dns.magicDNS;
  }
  if (mdns) {
    if (auto st = mdns->Stop(); !st) base::LogWarnf("agent: magicdns stop: {}", st.error());
  }
  base::CancelFunc cancel;
  std::shared_ptr<linkmon::Monitor> lm;
  std::shared_ptr<base::TaskGroup> tasks;
  {
    // The handles are moved out under mu and used after it is released: Stop waits for tasks that
    // themselves lock mu, and waiting with it held would deadlock. With monTasks null,
    // startDiscoRecv also starts no further receivers.
    std::lock_guard lk(mu);
    cancel = relay.fallbackCancel;
    lm = relay.linkMon;
    tasks = relay.monTasks;
    relay.fallback.reset();
    relay.fallbackCancel = nullptr;
    relay.monCtx.reset();
    relay.relayCtlCancel = nullptr;
    relay.discoWired.clear();
    relay.linkMon.reset();
    relay.linkfsm.reset();
    relay.monTasks.reset();
  }
  // CancelMonCtx above left the handle in place, so this is normally the second cancel of the same
  // context.
  if (cancel) cancel();
  stopExitForwarderListenerOnly();
  if (lm) (void)lm->Close();
  // The tasks of this bring-up end with its context; wait for them so that
  // none outlives the tear-down.
  if (tasks) tasks->Stop();
  // Relays close only after the bring-up's tasks have ended: a relay
  // re-acquire still running would otherwise put a client back after Down.
  DisconnectDerp();
  agent::State prev;
  {
    std::lock_guard lk(mu);
    prev = lifecycle.state;
    // Only now, with tasks and relays gone, does the state allow a new Up; until here
    // upPreconditions refuses it.
    setStateLocked(agent::State::kLoggedIn);
    datapath.lastSubnetUp = false;
  }
  (void)prev;
  broker->Publish(Event{std::string(kEventTunnelDown), EventMap{{"reason", std::string("user_requested")}}});
  // Reported after the event and the state change, so subscribers hear of the tunnel going down
  // even when its stop failed.
  if (stopErr) return base::Fail(base::Wrap(stopErr, "stop tunnel"));
  return base::Ok();
}

// Does less than Down on purpose of time: it removes the host's routes and interface settings but
// does not stop the tunnel, wait for the tasks or change the state. It reports success in any
// case.
base::Status Agent::ShutdownTeardown(const base::Context&) {
  datapath.teardownGen.fetch_add(1);
  CancelMonCtx();
  bumpDataplaneEpoch();
  // Tries once and does not wait, because an Up or Down stuck in the tunnel could hold the lock
  // past the whole stop budget.
  bool held = datapath.dpSem.TryAcquire();
  if (!held) {
    base::Logf(
        "agent: ShutdownTeardown: 数据面锁被占(up/down 在飞,或 #210 已经卡死了持锁者)——不等,继续 best-effort "
        "拆除(停服预算只有 8s,阻塞就等于带着残留被 SIGKILL)");
  }
  {
    std::lock_guard ex(exitOpMu);
    teardownDatapathLocked();
  }
  teardownInterface();
  // Releasing a lock that was not obtained would let a third party in beside its real holder.
  if (held) releaseDatapath();
  return base::Ok();
}

// Runs the cancel outside mu, since hooks on the context may want that lock. The handle stays in
// relay, so calling this again, or Down afterwards, finds it still there. Without a bring-up it
// does nothing.
void Agent::CancelMonCtx() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu);
    cancel = relay.fallbackCancel;
  }
  if (cancel) cancel();
}

// ---- network-change reconcile and link-machine glue ----

void Agent::watchLinkChanges(const base::Context& ctx, const base::Chan<linkmon::Event>& events) {
  for (;;) {
    auto ev = events.Recv(ctx);
    if (!ev) return;
    std::shared_ptr<linkfsm::LinkFSM> fsm;
    {
      // Read afresh for each event, since Down resets the pointer; the local copy keeps the
      // machine alive through this pass.
      std::lock_guard lk(mu);
      fsm = relay.linkfsm;
    }
    reconcileWithCauseDetail(ev->Cause, ev->Detail);
    bool exitInUse;
    base::Signal refresh;
    {
      std::lock_guard lk(mu);
      exitInUse = !exitNode.activeExitNodeID.empty();
      refresh = exitNode.exitGatewayRefreshSignal;
    }
    // The gateway refresh matters only while traffic leaves through an exit node.
    if (exitInUse) refresh.Notify();
    if (fsm) fsm->OnNetworkChange();
  }
}

void Agent::Reconcile() { reconcileWithCauseDetail("unknown", ""); }
void Agent::ReconcileWithCause(const std::string& cause) { reconcileWithCauseDetail(cause, ""); }

// Mostly sets other loops going instead of repairing things itself: the data-path reconcile, the
// endpoint report and the peer resync are signalled, and only the relay client is told directly to
// reconnect.
void Agent::reconcileWithCauseDetail(const std::string& cause, const std::string& detail) {
  if (!detail.empty()) {
    base::Logf("agent: reconciling after network change (cause={}, detail={})", cause, detail);
  } else {
    base::Logf("agent: reconciling after network change (cause={})", cause);
  }
  // Armed ahead of the reconnect below, so the grace period already covers the relay drop that it
  // causes.
  armResumeGrace("network-change");
  datapath.datapathReconcileSignal.Notify();
  std::shared_ptr<linklog::Emitter> em;
  int64_t n = 0;
  {
    std::lock_guard lk(mu);
    em = relay.emitter;
    n = static_cast<int64_t>(peerSync.peers.size());
  }
  // No emitter exists before the first bring-up, and Reconcile may be called then.
  if (em) {
    linklog::Fields f{{"cause", cause}, {"peersAffected", n}};
    if (!detail.empty()) f["detail"] = detail;
    em->Emit("linkfsm:network-change", "", f);
  }
  endpoints.endpointReportNow.Notify();
  if (auto c = DerpClient()) c->Reconnect();
  TriggerResync();
}

void Agent::ArmResumeGrace(const std::string& reason) { armResumeGrace(reason); }

void Agent::armResumeGrace(const std::string& reason) {
  // Stored as wall-clock nanoseconds in an atomic, so readers need no lock. A new call overwrites
  // the old deadline: armed at 0s and again at 60s, the grace ends at 150s.
  auto until = std::chrono::system_clock::now() + kResumeGrace;
  relay.resumeGraceUntil.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
  base::Logf("agent: relay self-resume grace armed for {} (reason={})", base::V(kResumeGrace), reason);
}

// Gathers bursts of nudges into one re-application of the peer list. The window is fixed by the
// first nudge and not extended by later ones: with 50ms, nudges at 0, 20 and 45ms lead to one pass
// at about 50ms. A steady stream thus cannot put the work off for ever.
void Agent::linkFSMNudgeLoop(const base::Context& ctx, const std::shared_ptr<linkfsm::LinkFSM>& fsm) {
  base::Duration window;
  {
    std::lock_guard lk(mu);
    window = relay.nudgeDebounceWindow;
  }
  if (window <= base::Duration::zero()) window = kDefaultNudgeDebounce;
  auto nudges = fsm->Nudges();
  for (;;) {
    if (!nudges.Wait(ctx)) return;
    // A set drops repeats and sorts: "b", "a", "b" is logged as "a,b".
    std::set<std::string> reasons;
    if (auto r = fsm->TakePendingReason(); !r.empty()) reasons.insert(r);
    auto until = base::RealClock().Now() + window;
    for (;;) {
      auto left = until - base::RealClock().Now();
      if (left <= base::Duration::zero()) break;
      if (!nudges.WaitFor(ctx, left)) {
        // WaitFor returns false both when the window runs out and when the context ends; only the
        // second may skip the re-application.
        if (ctx.Done()) return;
        break;
      }
      if (auto r = fsm->TakePendingReason(); !r.empty()) reasons.insert(r);
    }
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : ",") + r;
    reapplyPeerList("nudge:" + joined, [&](const protocol::PeerList& list) {
      base::Logf("agent: linkFSMNudgeLoop fired reason={} version={} peers={}", base::Quote(joined),
                 base::Quote(list.Version), list.Peers.size());
    });
  }
}

// Like the other setters here this only stores the value; startBringupTasks reads it, so a running
// bring-up is not affected.
void Agent::SetLinkFSMDisable(bool on) {
  std::lock_guard lk(mu);
  relay.linkFSMDisable = on;
}

void Agent::SetLinkFSMTuning(const linkfsm::Config& cfg) {
  std::lock_guard lk(mu);
  relay.linkFSMCfg = cfg;
  // The flag records that a tuning was given at all; without it linkFSMConfig keeps to the
  // defaults and does not merge an untouched config.
  relay.linkFSMCfgSet = true;
}

void Agent::SetLinkLogLevel(linklog::Level level) {
  std::lock_guard lk(mu);
  relay.linkLogLevel = level;
}

void Agent::SetLinkFSMFactory(LinkFSMFactory f) {
  std::lock_guard lk(mu);
  relay.linkFSMFactory = std::move(f);
}

void Agent::SetLinkMonFactory(LinkMonFactory f) {
  std::lock_guard lk(mu);
  relay.linkMonFactory = std::move(f);
}

// An empty function turns the re-acquire off: startBringupTasks then starts no such task, even
// without relay clients.
void Agent::SetRelayReacquire(std::function<void(const base::Context&)> f) {
  std::lock_guard lk(mu);
  relay.relayReacquire = std::move(f);
}

// Null before the first bring-up, after Down and while the machine is disabled, so callers must
// check. The returned pointer keeps the machine alive even if Down runs meanwhile.
std::shared_ptr<linkfsm::LinkFSM> Agent::LinkFSM() const {
  std::lock_guard lk(mu);
  return relay.linkfsm;
}

}  // namespace kavri::agent
