// The tests' window into the data-path part of the Agent, and a tunnel
// whose calls can be made to hang.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/agent/agent.h"

namespace kavri::agent {

struct datapathTestAccess {
  explicit datapathTestAccess(Agent& a) : a(a) {}
  Agent& a;

  bool acquire(const base::Context& ctx, base::Duration d) { return a.acquireDatapath(ctx, d); }
  void release() { a.releaseDatapath(); }
  base::Status tunOp(const std::string& op, base::Duration d, std::function<base::Status()> call) {
    return a.tunOp(op, d, std::move(call));
  }
  // Guarded calls whose threads still run (or lift the verdict that named
  // them).
  size_t tunCallsRunning() {
    std::lock_guard lk(a.datapath.tunCalls->mu);
    return a.datapath.tunCalls->running.size() + a.datapath.tunCalls->lifting;
  }
  void captureTunIface(const std::shared_ptr<wg::Tunnel>& t) { a.captureTunIface(t); }
  base::Status configureInterface() { return a.configureInterface(); }
  base::Status verifyDatapathReadback() { return a.verifyDatapathReadback(); }
  void healStaleOverlayRoutes() { a.healStaleOverlayRoutes(); }
  void teardownInterface() { a.teardownInterface(); }
  Agent::reconcileOutcome reconcileWithin(base::SteadyTime deadline) { return a.reconcileInterfaceWithin(deadline); }
  base::Status reconfigureSelfAddress(const std::string& v4, const std::string& v6) {
    return a.reconfigureSelfAddress(v4, v6);
  }
  void loop(const base::Context& ctx, uint64_t epoch) { a.datapathReconcileLoop(ctx, epoch); }
  bool tickOnce(const base::Context& ctx, uint64_t epoch) { return a.datapathReconcileTickOnce(ctx, epoch); }
  void wake() { a.datapath.datapathReconcileSignal.Notify(); }
  void bumpEpoch() { a.bumpDataplaneEpoch(); }
  void beginShutdown() { a.BeginShutdown(); }

  // Sets fields under mu.
  template <typename F>
  void locked(F f) {
    std::lock_guard lk(a.mu);
    f(a.lifecycle, a.session, a.datapath);
  }
  // The state "up" at a new data-path generation; returns the epoch.
  uint64_t up() {
    std::lock_guard lk(a.mu);
    a.setStateLocked(State::kUp);
    return ++a.datapath.dataplaneEpoch;
  }
  void setDevice(const std::string& v4, const std::string& v6) {
    std::lock_guard lk(a.mu);
    a.session.device.VirtualIP = v4;
    if (v6.empty()) {
      a.session.device.VirtualIPv6.reset();
    } else {
      a.session.device.VirtualIPv6 = v6;
    }
  }
  std::string tunIface() {
    std::lock_guard lk(a.mu);
    return a.datapath.tunIface;
  }
  struct ledger {
    std::string iface;
    std::vector<std::string> addrs;
    std::string route, route6;
    bool operator==(const ledger&) const = default;
  };
  ledger getLedger() {
    std::lock_guard lk(a.mu);
    return {a.datapath.configuredIface, a.datapath.configuredAddrs, a.datapath.configuredRoute,
            a.datapath.configuredRouteV6};
  }
  struct repairRecord {
    std::optional<bool> overlayRouteOK;
    int repairs = 0;
    base::Time lastRepairAt;
  };
  repairRecord repairs() {
    std::lock_guard lk(a.mu);
    return {a.datapath.overlayRouteOK, a.datapath.datapathRepairs, a.datapath.lastRepairAt};
  }
};

// A one-shot gate: calls wait at it until the test opens it.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool IsOpen() {
    std::lock_guard lk(mu);
    return open;
  }
};

// A tunnel whose Stop hangs until the gate opens, as a device whose close
// waits for ever on its bind. Counts the calls that reached it.
class stuckTunnel final : public wg::Tunnel {
 public:
  std::shared_ptr<gate> stopGate = std::make_shared<gate>();
  std::atomic<int> starts{0}, stops{0}, stopsReturned{0};

  std::shared_ptr<wg::DualBind> Bind() override { return nullptr; }
  int EffectiveMTU() override { return 1280; }
  bool IsRunning() override { return true; }
  std::string Name() override { return "utun"; }
  base::Result<wg::PeerStats> PeerStats(const std::string&) override { return wg::PeerStats{}; }
  base::Result<std::vector<wg::PeerInfo>> Peers() override { return std::vector<wg::PeerInfo>{}; }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>&) override { return false; }
  base::Status Start() override {
    ++starts;
    return base::Ok();
  }
  base::Status Stop() override {
    ++stops;
    stopGate->Wait();
    ++stopsReturned;
    return base::Ok();
  }
};

}  // namespace kavri::agent
