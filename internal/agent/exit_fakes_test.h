// The tests' window into the exit-node client of the Agent, and recording
// stand-ins for what cannot run here or must be watched: the host's
// system DNS, the link-event emitter and the bus.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/agent.h"

namespace kavri::agent {

struct exitTestAccess {
  explicit exitTestAccess(Agent& a) : a(a) {}
  Agent& a;
  using watchdogState = Agent::exitWatchdogState;

  // Runs f(exitNode, dns, relay, datapath, peerSync, lifecycle) with mu held.
  template <typename F>
  void locked(F f) {
    std::lock_guard lk(a.mu);
    f(a.exitNode, a.dns, a.relay, a.datapath, a.peerSync, a.lifecycle);
  }
  template <typename F>
  auto read(F f) {
    std::lock_guard lk(a.mu);
    return f(a.exitNode, a.dns, a.relay, a.datapath, a.peerSync, a.lifecycle);
  }
  std::vector<std::string> candidateBypassHosts() { return a.candidateBypassHosts(); }
  std::vector<std::string> effectiveExitDNS() { return a.effectiveExitDNS(); }
  bool dnsServersIsDefault(const std::vector<std::string>& l) { return a.dnsServersIsDefault(l); }
  void applyExitDNS() {
    std::lock_guard ex(a.exitOpMu);
    a.applyExitDNS(base::Context::Background());
  }
  void stopAndDrainDNSRefresh() { a.stopAndDrainDNSRefresh(); }
  void stopExitForwarderProbe() { a.stopExitForwarderProbe(); }
  // A control action as the diagnostics worker runs it.
  base::Result<std::string> control(const std::string& action, const std::string& params) {
    return a.runControlAction(base::Context::Background(), action, params);
  }
  base::Status reapply() { return a.reapplyActiveExitBypass(base::Context::Background()); }
  std::pair<bool, base::Error> reinstall() { return a.reinstallExitForLocalRoam(base::Context::Background()); }
  base::Duration gwBackoff(int n) { return a.gwBackoff(n); }
  void watchdogTick(watchdogState& st, base::SteadyTime now) { a.exitWatchdogTick(st, now); }
  void teardownDatapath() {
    std::lock_guard ex(a.exitOpMu);
    a.teardownDatapathLocked();
  }
  void startExitClientTasks(base::TaskGroup& g) { a.startExitClientTasks(g); }
  void exitDNSReconcileLoop(const base::Context& c) { a.exitDNSReconcileLoop(c); }
  void restoreActiveExitFromState() { a.restoreActiveExitFromState(base::Context::Background()); }
  void roamLoop(const base::Context& c) { a.exitRoamDebounceLoop(c); }
  void gatewayLoop(const base::Context& c) { a.exitGatewayRefreshLoop(c); }
  void watchdogLoop(const base::Context& c) { a.exitWatchdogLoop(c); }
  base::Signal roamSignal() {
    return read([](auto& x, auto&...) { return x.exitRoamSignal; });
  }
  base::Signal gatewaySignal() {
    return read([](auto& x, auto&...) { return x.exitGatewayRefreshSignal; });
  }
  void setClock(const base::Clock* c) {
    locked([&](auto& x, auto&...) { x.armClock = c; });
  }
  void setPeers(std::vector<protocol::Device> peers) {
    locked([&](auto&, auto&, auto&, auto&, auto& ps, auto&) { ps.peers = std::move(peers); });
  }
  std::string activeExit() {
    return read([](auto& x, auto&...) { return x.activeExitNodeID; });
  }
};

// Records "set A B" and "restore"; Set refuses anything but IP literals, as
// the systemd-resolved manager does.
class recordingDNS final : public dnsmgr::DNSManager {
 public:
  base::Status Restore() override {
    if (tap) tap("dns restore");
    std::lock_guard lk(mu);
    calls.push_back("restore");
    return base::Ok();
  }
  base::Status Set(const std::vector<std::string>& servers) override {
    std::lock_guard lk(mu);
    std::string line = "set";
    for (const auto& s : servers) {
      if (!netx::Addr::Parse(s)) return base::Failf("dnsmgr: bad DNS server {}", s);
      line += " " + s;
    }
    calls.push_back(line);
    return base::Ok();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  // Also told of every restore when set (before the first call).
  std::function<void(const std::string&)> tap;
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

// Records each event as its line: "name peer=P k=v ..." (fields in key
// order, "-" for an empty peer).
class recordingEmitter final : public linklog::Emitter {
 public:
  void Emit(std::string_view event, std::string_view peer, const linklog::Fields& fields) override {
    std::string line = std::string(event) + " peer=" + (peer.empty() ? "-" : std::string(peer));
    for (const auto& [k, v] : fields) {
      line += " " + k + "=";
      if (auto* s = std::get_if<std::string>(&v)) line += *s;
      if (auto* i = std::get_if<int64_t>(&v)) line += std::to_string(*i);
    }
    std::lock_guard lk(mu);
    lines.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// The bus events as "type k=v ..." lines, in arrival order.
inline std::vector<std::string> takeEvents(base::Chan<Event>& ch) {
  std::vector<std::string> out;
  while (auto ev = ch.TryRecv()) {
    std::string line = ev->Type;
    if (auto* m = std::get_if<EventMap>(&ev->Data)) {
      for (const auto& [k, v] : *m) {
        if (auto* s = std::get_if<std::string>(&v)) line += " " + k + "=" + *s;
      }
    }
    out.push_back(line);
  }
  return out;
}

inline protocol::Device exitPeer(const std::string& id, uint8_t seed, const std::string& vip,
                                 std::optional<std::string> endpoint) {
  protocol::Device d;
  d.ID = id;
  d.Hostname = id;
  crypto::PublicKey k;
  k.bytes.fill(seed);
  d.PublicKey = k.Base64();
  d.VirtualIP = vip;
  d.Endpoint = std::move(endpoint);
  d.IsExitNodeCandidate = true;
  return d;
}

}  // namespace kavri::agent
