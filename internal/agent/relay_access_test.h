// The relay tests' window into the Agent record: the relay family's fields
// and the relay client set, override, refresh and self-heal internals.
#pragma once

#include <mutex>

#include "internal/agent/agent.h"
#include "internal/agent/relay_regions.h"

namespace kavri::agent {

// Gives the relay tests entry to an Agent's internals through a stored reference, so the Agent
// must outlive this object. The setters and the locked accessor take a.mu themselves, while the
// other helpers forward straight to the Agent's own methods without taking it. A test can thus put
// the Agent into a state, run one relay step and read the result.
struct relayTestAccess {
  explicit relayTestAccess(Agent& a) : a(a) {}
  Agent& a;

  // f runs with a.mu held. The plain auto return type drops references, so a field that f returns
  // by reference leaves as a copy made under the lock.
  template <typename F>
  auto locked(F f) {
    std::lock_guard lk(a.mu);
    return f(a.relay, a.relayRegions);
  }
  // State "up" with a tunnel key, without a bring-up.
  void setUp(const crypto::PrivateKey& key) {
    // One critical section covers both writes, so a reader that holds a.mu cannot see the state up
    // without the key.
    std::lock_guard lk(a.mu);
    a.session.wgKey = key;
    a.setStateLocked(agent::State::kUp);
  }
  void setState(agent::State s) {
    std::lock_guard lk(a.mu);
    a.setStateLocked(s);
  }
  void setPersister(std::shared_ptr<StatePersister> p) {
    std::lock_guard lk(a.mu);
    a.lifecycle.statePersister = std::move(p);
  }
  void setRouteManager(std::shared_ptr<route::Manager> rm, std::string exitID) {
    std::lock_guard lk(a.mu);
    a.datapath.routeMgr = std::move(rm);
    a.exitNode.activeExitNodeID = std::move(exitID);
  }

  base::Status connectDerpEager(const base::Context& ctx, const std::vector<protocol::DerpRegion>& r) {
    return a.connectDerpEager(ctx, r);
  }
  void teardownEagerToHome() { a.teardownEagerToHome(); }
  base::Status redialDerpRegion(const base::Context& ctx, const std::string& r) { return a.redialDerpRegion(ctx, r); }
  bool probeOverrideAddr(const base::Context& ctx, const protocol::DerpRegion& r) {
    return a.probeOverrideAddr(ctx, r);
  }
  bool dialHostIsBypassed(const std::string& host) { return a.dialHostIsBypassed(host); }
  std::optional<std::map<std::string, std::string>> dialActualSnapshot() { return a.dialActualSnapshot(); }
  std::shared_ptr<overrideFallback> fallback() { return a.overrideFallback(); }
  base::Result<bool> applyRefreshedRegions(const base::Context& ctx, const std::vector<protocol::DerpRegion>& l) {
    return a.applyRefreshedRegions(ctx, l);
  }
  void refreshRegionsAndBypass(const base::Context& ctx) { a.refreshRegionsAndBypass(ctx); }
  void selfHealTick(base::SteadyTime t) { a.selfHealTick(t); }
  void startDiscoRecv(const std::string& region, const derp::ClientPtr& c,
                      const std::shared_ptr<linkfsm::LinkFSM>& fsm) {
    // The background context is never cancelled, so a test cannot end the receive through it.
    a.startDiscoRecv(region, c, base::Context::Background(), fsm);
  }
  std::string relayRegionForPeer(const wg::Key& k) { return a.relayRegionForPeer(k); }
  static std::string expectRegionFor(const std::string& r) { return Agent::expectRegionFor(r); }
};

}  // namespace kavri::agent
