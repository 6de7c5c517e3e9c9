// Small stand-ins for the parts of other subsystems the agent holds, and
// the test's window into the Agent record.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/agent.h"

namespace kavri::agent {

// Reads and writes the record's private fields for tests.
struct agentTestAccess {
  // Keeps only a reference, so the agent must outlive this object, and copies of it all look at
  // the same agent.
  explicit agentTestAccess(Agent& a) : a(a) {}
  Agent& a;

  // A std::mutex is not recursive: while it is held, none of the helpers below that lock it
  // themselves may be called.
  std::mutex& mu() { return a.mu; }
  std::vector<netx::Prefix> overlayExcludePrefixes() { return a.overlayExcludePrefixes(); }
  auto discoverLANCandidates(int port) { return a.discoverLANCandidates(port); }
  // Goes through setStateLocked as the agent does, whereas state() hands out the bare field and
  // writing to that skips whatever the setter does besides.
  void setState(agent::State s) {
    std::lock_guard lk(a.mu);
    a.setStateLocked(s);
  }
  // Runs f(*this) with mu held.
  template <typename F>
  void locked(F f) {
    // f may use the plain field accessors, but setState, setClock or a nested locked() would lock
    // mu a second time on the same thread.
    std::lock_guard lk(a.mu);
    f(*this);
  }
  // Field references; take mu() around them where other tasks may run.
  auto& tun() { return a.tun; }
  auto& heapGiveBack() { return a.heapGiveBack; }
  auto& loggedBadEntries() { return a.peerSync.loggedBadEntries; }
  auto& relayHealthy() { return a.relay.relayHealthy; }
  auto& relayWedged() { return a.relay.relayWedged; }
  auto& selfHealExhausted() { return a.relay.selfHealExhausted; }
  auto& relayWedge() { return a.relay.relayWedge; }
  auto& installedSubnetRoutes() { return a.datapath.installedSubnetRoutes; }
  auto& pendingFlushSubnetCidrs() { return a.datapath.pendingFlushSubnetCidrs; }
  auto& probeHealth() { return a.diagnostics.probeHealth; }
  auto& diagCache() { return a.diagnostics.diagCache; }
  auto& diagDone() { return a.diagnostics.diagDone; }
  auto& diagCh() { return a.diagnostics.diagCh; }
  auto& certCheckInterval() { return a.session.certCheckInterval; }
  auto& certRenewThreshold() { return a.session.certRenewThreshold; }
  auto& vipSwapBudget() { return a.datapath.vipSwapBudget; }
  auto& flushSubnetDeadline() { return a.datapath.flushSubnetDeadline; }
  auto& clearSubnetDeadline() { return a.datapath.clearSubnetDeadline; }
  // exitRoamDebounceLoop reads this at each signal, so a change under mu counts from the next
  // signal on. A value below 1 ns selects the 3 s default.
  auto& exitRoamDebounce() { return a.exitNode.exitRoamDebounce; }
  auto& overlayRouteOK() { return a.datapath.overlayRouteOK; }
  auto& dataplaneEpoch() { return a.datapath.dataplaneEpoch; }
  auto& resumeGraceUntil() { return a.relay.resumeGraceUntil; }
  auto& tunPoisoned() { return a.datapath.tunPoisoned; }
  auto& tunPoisonedOp() { return a.datapath.tunPoisonedOp; }
  // While this is true SetExitNode refuses with an error, even when the state is up.
  auto& exitDatapathDown() { return a.datapath.exitDatapathDown; }
  auto& autoUpRunning() { return a.lifecycle.autoUpRunning; }
  auto& upgradeInProgress() { return a.lifecycle.upgradeInProgress; }
  auto& upgradeResultOnce() { return a.lifecycle.upgradeResultOnce; }
  auto& statePersister() { return a.lifecycle.statePersister; }
  auto& linkLogLevel() { return a.relay.linkLogLevel; }
  auto& wgKey() { return a.session.wgKey; }
  auto& device() { return a.session.device; }
  auto& configuredAddrs() { return a.datapath.configuredAddrs; }
  auto& peers() { return a.peerSync.peers; }
  auto& state() { return a.lifecycle.state; }
  auto& lifecycle() { return a.lifecycle; }
  void upgradeResultStep(const base::Context& ctx) { a.upgradeResultStep(ctx); }
  void startAutoUp(const base::Context& ctx, std::function<base::Status(const base::Context&)> bringUp,
                   std::function<bool()> isUp, std::function<void()> whenDone) {
    a.startAutoUp(ctx, std::move(bringUp), std::move(isUp), std::move(whenDone));
  }
  // An empty string means that no exit is active. Writing it here sets neither the endpoint host
  // nor the forwarder that SetExitNode stores along with it.
  auto& activeExitNodeID() { return a.exitNode.activeExitNodeID; }
  auto& aclApplied() { return a.peerSync.aclApplied; }
  auto& acceptedSubnetRoutes() { return a.datapath.acceptedSubnetRoutes; }
  auto& magicDNS() { return a.dns.magicDNS; }
  auto& exitForwarder() { return a.exitNode.exitForwarder; }
  auto& derpClis() { return a.relay.derpClis; }
  auto& derpRegion() { return a.relay.derpRegion; }
  auto& lastIntentEndpoints() { return a.peerSync.lastIntentEndpoints; }
  auto& endpointReportNow() { return a.endpoints.endpointReportNow; }
  auto& requestedTags() { return a.session.requestedTags; }
  auto& directProbeInterval() { return a.relay.directProbeInterval; }
  auto& fallbackThreshold() { return a.relay.fallbackThreshold; }
  auto& fallbackInterval() { return a.relay.fallbackInterval; }
  auto& diagDeps() { return a.diagnostics.diagDeps; }
  auto& acceptRoutes() { return a.datapath.acceptRoutes; }
  auto& forwardNAT() { return a.datapath.forwardNAT; }
  auto& excludedSubnetRoutes() { return a.datapath.excludedSubnetRoutes; }
  auto& peerSyncClock() { return a.peerSync.syncClock; }
  auto& coordReturnClock() { return a.peerSync.coordReturnClock; }
  auto& coordReturnRand() { return a.peerSync.coordReturnRand; }
  auto& nudgeDebounceWindow() { return a.relay.nudgeDebounceWindow; }
  void coordReturnLoop(const base::Context& c) { a.coordReturnLoop(c); }
  void linkFSMNudgeLoop(const base::Context& c, const std::shared_ptr<linkfsm::LinkFSM>& fsm) {
    a.linkFSMNudgeLoop(c, fsm);
  }
  void applyPeerListReason(const std::string& reason, const protocol::PeerList& l) { a.applyPeerListReason(reason, l); }
  void reapplyPeerList(const std::string& reason) { a.reapplyPeerList(reason); }
  // Caller holds exitOpMu().
  void applyPeerListLocked(const std::string& reason, const protocol::PeerList& l) { a.applyPeerListLocked(reason, l); }
  // Take this before mu, in the order SetExitNode and ClearExitNode use; the reverse order can
  // deadlock with them.
  exitOpLock& exitOpMu() { return a.exitOpMu; }
  void routeLoopGuardLoop(const base::Context& c) { a.routeLoopGuardLoop(c); }
  base::Signal routeLoopSignal() { return a.datapath.routeLoopSignal; }
  void fallbackNudgeLoop(const base::Context& c) { a.fallbackNudgeLoop(c); }
  void setFallback(std::shared_ptr<FallbackMonitor> fb) {
    std::lock_guard lk(a.mu);
    a.relay.fallback = std::move(fb);
  }
  // In spite of the suffix this wrapper takes mu itself, so the caller must not hold it.
  std::vector<std::string> effectiveCoordsLocked() {
    std::lock_guard lk(a.mu);
    return a.effectiveCoordsLocked();
  }
  void setLearnedCoords(std::vector<std::string> l) {
    std::lock_guard lk(a.mu);
    a.session.learnedCoords = std::move(l);
  }

  // Both times are arguments, so a test can place now before or after the end of the grace period
  // without waiting.
  void evaluateRelayWedge(base::Time now, base::Time graceEnd, const relaySignals& sig) {
    a.evaluateRelayWedge(now, graceEnd, sig);
  }
  void recomputeRelayHealthy() { a.recomputeRelayHealthy(); }
  std::shared_ptr<bool> relayHealthPtr() { return a.relayHealthPtr(); }
  void setCoordOK(bool ok) { a.setCoordOK(ok); }
  bool coordReachable() { return a.coordReachable(); }
  base::Time coordUnreachableSince() {
    std::lock_guard lk(a.mu);
    return a.peerSync.coordUnreachableSince;
  }
  bool derpHealthy() { return a.derpHealthy(); }
  void setProbeDown(const std::string& k, bool down) { a.setProbeDown(k, down); }
  base::Duration resyncFloorOrDefault() { return a.resyncFloorOrDefault(); }
  std::string overlayCIDROrDefault() { return a.overlayCIDROrDefault(); }
  std::string overlayV6PrefixOrDefault() { return a.overlayV6PrefixOrDefault(); }
  // Locks mu for the agent's method of the same name; inside locked() this would be a second lock
  // of the same mutex.
  void saveStateLocked() {
    std::lock_guard lk(a.mu);
    a.saveStateLocked();
  }
  agentstate::AgentState loadState() { return a.loadState(); }
  void setLinkFSM(std::shared_ptr<linkfsm::LinkFSM> fsm) {
    std::lock_guard lk(a.mu);
    a.relay.linkfsm = std::move(fsm);
  }
  // Sets the flag and the operation name in two separate stores without mu, so a reader running at
  // the same moment can see the first without the second.
  void poisonTunnel(const std::string& op) {
    a.datapath.tunPoisoned.store(true);
    a.datapath.tunPoisonedOp.store(std::make_shared<const std::string>(op));
  }
  void failReexec(const std::string& reason) {
    a.lifecycle.reexecFailedFlag.store(true);
    a.lifecycle.reexecFailedReason.store(std::make_shared<const std::string>(reason));
  }
  base::SlotLock& dpSem() { return a.datapath.dpSem; }
  // Guarded tunnel calls of this agent whose threads still run.
  size_t tunCallsRunning() {
    // Both numbers are read under one hold of the tunnel calls' own mutex, so the sum describes a
    // single moment.
    std::lock_guard lk(a.datapath.tunCalls->mu);
    return a.datapath.tunCalls->running.size() + a.datapath.tunCalls->lifting;
  }
  // Before anything runs.
  void setTunOpClock(const base::Clock* c) { a.datapath.clock = c; }
  // Replaces the session's clock only; the tunnel calls and the exit loops each have a clock of
  // their own. The pointer is stored as it is, so the clock must outlive its use by the agent.
  void setClock(const base::Clock* c) {
    std::lock_guard lk(a.mu);
    a.session.clock = c;
  }
  base::Time certNotAfter() {
    std::lock_guard lk(a.mu);
    return a.session.certNotAfter;
  }
  base::Status applyCertBundleFrom(const std::string& from, const protocol::ClientCertBundle& b) {
    return a.applyCertBundleFrom(from, b);
  }
  // Runs under the background context, so a test cannot cancel the renewal through a context of
  // its own.
  base::Status renewCert() { return a.renewCert(base::Context::Background()); }
  bool persistMintedEnrollKey(const std::string& stateDir, const std::string& account, const crypto::PrivateKey& k) {
    return a.persistMintedEnrollKey(stateDir, account, k);
  }
  base::Status rebootstrapFallback(const std::string& reason) { return a.rebootstrapFallback(reason); }

  // Families of the persisted toggles; take mu() around them where other
  // tasks may run.
  auto& relay() { return a.relay; }
  auto& exitNode() { return a.exitNode; }
  auto& dnsFields() { return a.dns; }
  auto& datapathFields() { return a.datapath; }
  auto& endpoints() { return a.endpoints; }
  auto& toggles() { return a.toggles; }
  void restoreActiveExitFromState(const base::Context& ctx) { a.restoreActiveExitFromState(ctx); }
};

// Stands in for a relay client without any network. The public atomics can be flipped by the test
// while agent tasks read them, and the counters show which calls arrived.
class fakeDerpClient final : public derp::Client {
 public:
  explicit fakeDerpClient(bool connected) : connected(connected) {}
  std::atomic<bool> connected;
  std::atomic<int> closes{0};

  // Closes the done channel for those waiting on it but leaves connected as it was; a test that
  // wants Connected() to turn false has to clear the flag itself.
  base::Status Close() override {
    ++closes;
    done.Close();
    return base::Ok();
  }
  bool Connected() const override { return connected.load(); }
  base::Chan<wg::DerpMessage> Recv() override { return recv; }
  // Drops the packet and reports success, so neither a send error nor the payload can be observed
  // through this fake.
  base::Status Send(const wg::Key&, std::span<const uint8_t>) override { return base::Ok(); }
  base::Chan<std::monostate> Done() override { return done; }
  void EnableDisco() override { ++discoEnables; }
  std::optional<base::Chan<derp::DiscoIn>> DiscoRecv() override { return disco; }
  void Reconnect() override {}
  base::Status Ping() override { return base::Ok(); }
  // Every instance returns the same default key, so two fakes cannot be told apart by it.
  wg::Key PubKey() const override { return {}; }
  // The callbacks are discarded, so a region mismatch is never raised from here.
  void SetRegionMismatchAlarm(std::function<void(const base::Error&)>, std::function<void()>) override {}
  // The duration is ignored: the flag alone decides, with no time having to pass.
  bool DataPathStalled(base::Duration) const override { return stalled.load(); }
  bool RelayCongested(base::Duration) const override { return congested.load(); }
  bool EverReplied() const override { return replied.load(); }
  void SetLivenessTuning(base::Duration, base::Duration) override {}
  std::atomic<bool> stalled{false}, congested{false}, replied{false};
  std::atomic<int> discoEnables{0};
  std::optional<base::Chan<derp::DiscoIn>> disco;  // none: the client hands out no disco queue

 private:
  base::Chan<wg::DerpMessage> recv{1};
  base::Chan<std::monostate> done{1};
};

// Keeps the client groups it was last given and discards tables, upstreams and domain routes.
// Addr() and Suffix() return the constructor's values, and Start() opens no socket.
class fakeDNSServer final : public magicdns::Server {
 public:
  fakeDNSServer(std::string suffix, std::string addr) : suffix(std::move(suffix)), addr(std::move(addr)) {}
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  std::string Addr() const override { return addr; }
  std::string Suffix() const override { return suffix; }
  void SetTable(const std::map<std::string, protocol::Device>&) override {}
  void SetUpstream(const std::vector<std::string>&) override {}
  void SetDomainRouting(const std::map<std::string, std::vector<std::string>>&) override {}
  void SetClientGroups(const magicdns::ClientGroups& g) override {
    std::lock_guard lk(mu);
    groups = g;
  }
  // Returns a copy made under mu, so the test can inspect it while the agent sets new groups.
  magicdns::ClientGroups clientGroups() {
    std::lock_guard lk(mu);
    return groups;
  }

 private:
  std::string suffix;
  std::string addr;
  std::mutex mu;
  magicdns::ClientGroups groups;
};

// Records the relay-only switch and the toggle calls it is given;
// everything else is inert.
class fakeLinkFSM final : public linkfsm::LinkFSM {
 public:
  // Returns a copy of all the calls so far and does not clear them, so a later look contains the
  // earlier entries too.
  std::vector<bool> forceRelayCalls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // The toggle calls in order, as "SetStabilityEnabled(true)".
  std::vector<std::string> toggleCalls() {
    std::lock_guard lk(mu);
    return toggleLog;
  }

  void SetSelfPubKey(const linkfsm::Key&) override {}
  // Writes both logs under one lock, so their orders agree. It appends directly because note()
  // would lock mu again.
  void SetForceRelay(bool on) override {
    std::lock_guard lk(mu);
    calls.push_back(on);
    toggleLog.push_back(fmt::format("SetForceRelay({})", on));
  }
  void SetMetricsHook(std::shared_ptr<linkfsm::MetricsHook>) override {}
  void SetWGStateProvider(std::shared_ptr<linkfsm::WGStateProvider>) override {}
  void SetEmitter(std::shared_ptr<linklog::Emitter>) override {}
  // Returns at once instead of running until the context ends; only the number of starts is kept.
  void Run(const base::Context&) override { ++runs; }
  base::Signal Nudges() override { return nudges; }
  // Hands out one reason per call, oldest first. An empty string means nothing is pending, so a
  // nudge with an empty reason would look the same to the caller.
  std::string TakePendingReason() override {
    std::lock_guard lk(mu);
    if (pending.empty()) return {};
    auto r = pending.front();
    pending.erase(pending.begin());
    return r;
  }
  // Blocks (real time, at most 5 s) until the agent took every pending
  // reason.
  bool WaitTaken() {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lk(mu);
        // An empty list shows that the reasons were taken, not that the agent has finished acting
        // on them. The lock is dropped before each sleep so that TakePendingReason can get in.
        if (pending.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // A nudge whose pending reason is `reason`.
  void Nudge(const std::string& reason) {
    {
      // The reason is queued before the signal goes out, so a task woken by it finds the reason.
      // mu is released first, so that task does not have to wait for this thread.
      std::lock_guard lk(mu);
      pending.push_back(reason);
    }
    nudges.Notify();
  }
  std::atomic<int> networkChanges{0};
  std::atomic<int> runs{0};
  void OnDirectProbeReceived(const linkfsm::Key&, const netx::AddrPort&, std::span<const uint8_t>) override {}
  void OnRelayProbeReceivedAtVia(const linkfsm::Key&, std::span<const uint8_t>, base::Time,
                                 const std::string&) override {
    ++relayProbes;
  }
  void NotifyRecvRestart() override { ++recvRestarts; }
  std::atomic<int> relayProbes{0}, recvRestarts{0};
  void OnNetworkChange() override { ++networkChanges; }
  void NotifyRelayRegionChanged(const linkfsm::Key&) override {}
  void NotifyRelayRegionSetChanged() override {}
  // known is a set, so adding a peer twice counts once and a single removal forgets it.
  void AddPeer(const linkfsm::Key& peer) override {
    std::lock_guard lk(mu);
    known.insert(peer);
  }
  void RemovePeer(const linkfsm::Key& peer) override {
    std::lock_guard lk(mu);
    known.erase(peer);
  }
  // Whether the peer was added and not removed since.
  bool Knows(const linkfsm::Key& peer) {
    std::lock_guard lk(mu);
    return known.count(peer) > 0;
  }
  // The answer is the same for every key, including peers that were never added.
  std::string LinkMode(const linkfsm::Key&) override { return "relay"; }
  void SetPeerPin(std::string_view, const linkfsm::Key&) override {}
  void SetPeerLAN(bool, const linkfsm::Key&) override {}
  void SetPeerStaticEndpoint(bool, const linkfsm::Key&) override {}
  // Kept apart from known: the value is stored for a peer that was never added, and RemovePeer
  // does not erase it.
  void SetPeerRelayNoAdvantage(bool noAdvantage, const linkfsm::Key& peer) override {
    std::lock_guard lk(mu);
    relayNoAdvantage[peer] = noAdvantage;
  }
  // The last SetPeerRelayNoAdvantage for the peer; false when none came.
  bool RelayNoAdvantage(const linkfsm::Key& peer) {
    std::lock_guard lk(mu);
    // Looked up with find because operator[] would insert an entry for a peer that is merely asked
    // about.
    auto it = relayNoAdvantage.find(peer);
    return it != relayNoAdvantage.end() && it->second;
  }
  void SetPeerAltRegions(const std::map<linkfsm::Key, std::vector<std::string>>&) override {}
  linkfsm::EndpointHints EndpointHints(base::Time, const linkfsm::Key&) override { return {}; }
  // Stays false after SetForceRelay(true) as well; what was requested is in forceRelayCalls().
  bool ForceRelay() override { return false; }
  void SetPeerRelayCongestedAt(const linkfsm::Key&, bool, base::Time) override {}
  // A peer without a stored snapshot gets a default-constructed one, so the caller cannot tell it
  // from a peer whose snapshot was set to the defaults.
  linkfsm::PeerSnapshot SnapshotForPeer(const linkfsm::Key& peer) override {
    std::lock_guard lk(mu);
    auto it = snapshots.find(peer);
    return it == snapshots.end() ? linkfsm::PeerSnapshot{} : it->second;
  }
  void SetSnapshot(const linkfsm::Key& peer, const linkfsm::PeerSnapshot& s) {
    std::lock_guard lk(mu);
    snapshots[peer] = s;
  }
  void SetQualityRerouteMode(bool measure, bool enforce) override {
    // The text is compared literally in tests, and there is no space after the comma: measure on
    // and enforce off give "SetQualityRerouteMode(true,false)".
    note(fmt::format("SetQualityRerouteMode({},{})", measure, enforce));
  }
  void SetRecoverSymmetry(bool on) override { note(fmt::format("SetRecoverSymmetry({})", on)); }
  void SetStabilityEnabled(bool on) override { note(fmt::format("SetStabilityEnabled({})", on)); }
  void SetLocalNATSignal(linkfsm::NATClass cls, bool low) override {
    note(fmt::format("SetLocalNATSignal({},{})", linkfsm::String(cls), low));
  }
  void SetLocalNATSignalExternal(int, bool) override {}
  void OnLocalEndpointChanged(const std::string& ep) override { note(fmt::format("OnLocalEndpointChanged({})", ep)); }
  void OnPeerEndpointChanged(const linkfsm::Key&, const std::string&) override {}
  void OnObservedDirectEndpoint(const linkfsm::Key&, const netx::AddrPort&) override {}
  void OnObservedDirectEndpointAt(const linkfsm::Key&, const netx::AddrPort&, base::Time) override {}

 private:
  // Takes mu, so it must not be called with mu held. The callers build the text first, which keeps
  // the formatting outside the lock.
  void note(std::string call) {
    std::lock_guard lk(mu);
    toggleLog.push_back(std::move(call));
  }
  std::mutex mu;
  std::map<linkfsm::Key, bool> relayNoAdvantage;
  std::set<linkfsm::Key> known;
  std::vector<bool> calls;
  std::vector<std::string> toggleLog;
  std::map<linkfsm::Key, linkfsm::PeerSnapshot> snapshots;
  std::vector<std::string> pending;
  base::Signal nudges;
};

// Records the route manager's subnet-route and flush calls. AddSubnetRoute
// answers "already there" for the prefixes in hostOwned; RemoveSubnetRoute
// fails for those in failRemove and moves clock (when set) on by
// removeCost, as a removal that takes that long; FlushSplitDefaultRoutes
// fails with failFlush.
class recordingRoutes final : public route::Manager {
 public:
  base::Status AddDeviceRoute(const std::string&, const std::string&) override { return base::Ok(); }
  // The call is logged whatever the answer. True means the route was added, false that the host
  // already had it; the interface argument is not part of the log entry.
  base::Result<bool> AddSubnetRoute(const std::string& prefix, const std::string& nextHop,
                                    const std::string&) override {
    std::lock_guard lk(mu);
    calls.push_back("add " + prefix + " via " + nextHop);
    return hostOwned.count(prefix) == 0;
  }
  base::Status AssignIP(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<std::string> CheckOverlayCollision(const std::string&) override { return std::string(); }
  // An empty gateway without an error makes reinstallExitForLocalRoam report an unchanged gateway,
  // so with this fake a refresh never gets as far as its Uninstall.
  base::Result<std::string> CurrentGateway4() override { return std::string(); }
  base::Status FlushSplitDefaultRoutes(bool unmarkedHalvesOurs) override {
    std::lock_guard lk(mu);
    // The argument shows up only in the text, which lets a test tell a plain flush from one that
    // also takes the unmarked halves. It is logged before the failure is returned.
    calls.push_back(unmarkedHalvesOurs ? "flush split-default and unmarked halves" : "flush split-default");
    if (failFlush) return base::Fail(base::Error::New("ip: Cannot find device \"utun\""));
    return base::Ok();
  }
  base::Result<bool> HasDeviceRoute(const std::string&, const std::string&) override { return true; }
  base::Result<bool> HasIP(const std::string&, const std::string&) override { return true; }
  // Succeeds without a log entry, while Uninstall leaves one, so a switch of the exit appears in
  // calls as "uninstall" alone.
  base::Status Install(const std::string&, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Result<Bypass> InstalledBypass() override {
    std::lock_guard lk(mu);
    return bypass;
  }
  std::string InstalledGateway() override { return ""; }
  base::Status LinkUp(const std::string&) override { return base::Ok(); }
  base::Status RemoveDeviceRoute(const std::string&, const std::string&) override { return base::Ok(); }
  base::Status RemoveIP(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<std::vector<std::string>> RemoveStaleOverlayRoutes(const std::vector<std::string>&,
                                                                  const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  base::Status RemoveSubnetRoute(const std::string& prefix, const std::string& iface) override {
    std::lock_guard lk(mu);
    calls.push_back("del " + prefix + " dev " + iface);
    // The time passes before the failure check, so a refused removal costs as much as a successful
    // one. With removeCost at 2 s, three removals move the clock by 6 s.
    if (clock) clock->Advance(removeCost);
    if (failRemove.count(prefix)) {
      return base::Fail(base::Error::New("ip: RTNETLINK answers: Operation not permitted"));
    }
    return base::Ok();
  }
  base::Status Uninstall() override {
    std::lock_guard lk(mu);
    calls.push_back("uninstall");
    return base::Ok();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    // The exchange empties the log, so each Take returns only the calls made since the one before.
    return std::exchange(calls, {});
  }
  // Matched as exact strings: another spelling of the same prefix does not count. The settings
  // from here to bypass are public while mu is private, so fill them in before other threads use
  // the object.
  std::set<std::string> hostOwned;
  std::set<std::string> failRemove;
  bool failFlush = false;
  // Not owned; it must outlive the removals that advance it. Null leaves time alone.
  base::FakeClock* clock = nullptr;
  base::Duration removeCost{};
  Bypass bypass;  // what InstalledBypass answers

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

// A persister whose saves fail, over an in-memory record.
class failingSavePersister final : public StatePersister {
 public:
  // Loads successfully and returns a present but default record rather than none, so the failure
  // under test is confined to saving.
  base::Result<std::optional<agentstate::AgentState>> Load() override {
    return std::optional<agentstate::AgentState>(agentstate::AgentState{});
  }
  // Nothing is kept from the argument, so a Load after a failed Save still returns the default
  // record.
  base::Status Save(const agentstate::AgentState&) override { return base::Fail(base::Error::New("disk full")); }
};

}  // namespace kavri::agent
