// The subnet-router and exit-node NAT: when this device should route for
// its advertised subnets or serve as an exit node, and the exit self-heal
// that puts the exit setup back when something on the host undid part of
// it.
#include <linux/capability.h>
#include <unistd.h>

#include <atomic>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/agent.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/forward/linux.h"

namespace kavri::agent {

namespace {

constexpr base::Duration kExitNATSelfHealInterval = std::chrono::seconds(30);

std::shared_mutex euidMu;
std::function<uint32_t()> euidFn;  // guarded by euidMu; none: geteuid

// Whether CAP_NET_ADMIN is in this process's effective set, as the kernel
// reports it in /proc/self/status ("CapEff:" and a hexadecimal mask).
bool netAdminEffective() {
  auto text = base::ReadFileLimit("/proc/self/status", 1 << 16);
  if (!text) return false;
  const size_t at = text->find("\nCapEff:");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::strtoull(text->c_str() + at + 8, nullptr, 16);
  return (mask >> CAP_NET_ADMIN) & 1;
}

// Whether this process may change the packet filter and forwarding: root,
// or an effective CAP_NET_ADMIN (the shipped unit's user). With a test's
// euid in place, the euid alone answers.
bool mayAdminNetwork() {
  {
    std::shared_lock lk(euidMu);
    if (euidFn) return euidFn() == 0;
  }
  return ::geteuid() == 0 || netAdminEffective();
}

}  // namespace

uint32_t currentEuid() {
  std::shared_lock lk(euidMu);
  return euidFn ? euidFn() : static_cast<uint32_t>(::geteuid());
}

std::function<uint32_t()> SetCurrentEuidFunc(std::function<uint32_t()> fn) {
  std::unique_lock lk(euidMu);
  return std::exchange(euidFn, std::move(fn));
}

base::Status Agent::reconcileForwardNATLocked() {
  std::shared_ptr<forward::Manager> m;
  std::shared_ptr<forward::ExitManager> exitMgr;
  bool on = false, up = false;
  std::string iface, overlay;
  std::vector<std::string> dests;
  std::vector<std::string> checkForwarding;  // advertised IPv4 routes, when forwarding is to be checked
  {
    std::lock_guard lk(mu);
    m = datapath.forwardMgr;
    exitMgr = exitNode.exitNATMgr;
    on = datapath.forwardNAT;
    // A data path marked down (Down in progress) counts as not up, so an
    // application between the tear-down's steps cannot put NAT back.
    up = lifecycle.state == State::kUp && !lifecycle.shuttingDown.load() && !datapath.exitDatapathDown.load();
    iface = datapath.tunIface;
    overlay = datapath.overlayCIDR.empty() ? std::string(kDefaultOverlayCIDR) : datapath.overlayCIDR;
    dests = forward::ExcludeOverlapping(overlay, datapath.lastSelfAdvertised);
    // A subnet router forwards nothing with IPv4 forwarding off, and only
    // forward-NAT switches it on; the agent leaves the host's setting to
    // the operator otherwise, and says so once for each advertised set.
    std::vector<std::string> v4;
    for (const auto& d : dests) {
      if (d.find(':') == std::string::npos) v4.push_back(d);
    }
    if (on || !up || v4.empty()) {
      datapath.forwardingCheckedFor.clear();
    } else if (v4 != datapath.forwardingCheckedFor) {
      datapath.forwardingCheckedFor = v4;
      checkForwarding = std::move(v4);
    }
  }
  if (!checkForwarding.empty() && exitMgr) {
    if (auto f = exitMgr->ForwardingEnabled(); f.known && !f.enabled) {
      base::LogWarnf(
          "agent: warning: this device advertises subnet routes {} but IPv4 forwarding is off "
          "(net.ipv4.ip_forward=0): nothing reaches them through this device until it is turned on",
          fmt::join(checkForwarding, ", "));
    }
  }
  if (!m) return base::Ok();

  if (on && up && !dests.empty()) {
    forward::Spec spec{overlay, iface, {}};
    for (const auto& d : dests) spec.Dests.push_back({d, ""});
    auto res = m->Enable(spec);
    {
      std::lock_guard lk(mu);
      if (res) {
        datapath.forwardNATResult = *res;
      } else {
        // A failed destination rule still tells which destinations were
        // classified how.
        const forward::Result* partial = base::As<forward::Result>(res.error());
        datapath.forwardNATResult = partial ? *partial : forward::Result{};
      }
    }
    if (!res) {
      base::LogWarnf("agent: forward-NAT enable: {}", res.error());
      return base::Fail(res.error());
    }
    return base::Ok();
  }

  auto st = m->Disable();
  {
    std::lock_guard lk(mu);
    datapath.forwardNATResult = {};
  }
  if (!st) {
    base::LogWarnf("agent: forward-NAT disable: {}", st.error());
    return st;
  }
  return base::Ok();
}

base::Status Agent::reconcileExitNATLocked() {
  std::shared_ptr<forward::ExitManager> m;
  bool cand = false, up = false, usesExit = false;
  std::string overlay4, overlay6, iface;
  {
    std::lock_guard lk(mu);
    m = exitNode.exitNATMgr;
    cand = exitNode.lastSelfCand;
    up = lifecycle.state == State::kUp && !lifecycle.shuttingDown.load() && !datapath.exitDatapathDown.load();
    overlay4 = datapath.overlayCIDR;
    overlay6 = datapath.overlayV6Prefix;
    iface = datapath.tunIface;
    usesExit = !exitNode.activeExitNodeID.empty();
  }
  if (!m) return base::Ok();

  // An agent that may not change the packet filter (neither root nor
  // holding CAP_NET_ADMIN) never installs exit NAT itself.
  const bool mayAdmin = mayAdminNetwork();
  if (cand && !mayAdmin) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      base::LogWarnf("agent: exit NAT skipped: this process is not root and holds no CAP_NET_ADMIN");
    }
  }
  if (!cand || !up || usesExit || !mayAdmin) {
    auto st = m->Disable();
    {
      std::lock_guard lk(mu);
      exitNode.exitNATResult = {};
    }
    if (!st) {
      base::LogWarnf("agent: exit-NAT disable: {}", st.error());
      return st;
    }
    return base::Ok();
  }

  forward::ExitSpec spec{overlay4.empty() ? std::string(kDefaultOverlayCIDR) : overlay4,
                         overlay6.empty() ? std::string(kDefaultOverlayV6Prefix) : overlay6, iface};
  auto res = m->Enable(spec);
  {
    std::lock_guard lk(mu);
    exitNode.exitNATResult = res ? *res : forward::ExitResult{};
  }
  if (!res) {
    base::LogWarnf("agent: exit-NAT enable: {}", res.error());
    return base::Fail(res.error());
  }
  return base::Ok();
}

void Agent::exitNATSelfHealLoop(const base::Context& ctx) {
  base::Duration interval;
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    interval = exitNode.exitNATSelfHealInterval > base::Duration::zero() ? exitNode.exitNATSelfHealInterval
                                                                         : kExitNATSelfHealInterval;
    clock = session.clock;
  }
  base::Ticker ticker(*clock, interval);
  base::Waiter w(ctx, *clock);
  w.Watch(ticker);
  while (w.Wait()) {
    if (ticker.TryTake()) exitNATSelfHealTick();
  }
  ticker.Stop();
}

void Agent::exitNATSelfHealTick() {
  if (!mayAdminNetwork()) return;
  {
    std::lock_guard lk(mu);
    bool wanted = exitNode.exitNATMgr && exitNode.lastSelfCand && lifecycle.state == State::kUp &&
                  !lifecycle.shuttingDown.load() && !datapath.exitDatapathDown.load() &&
                  exitNode.activeExitNodeID.empty();
    if (!wanted) return;  // the tick never disables
  }
  std::lock_guard op(exitOpMu);
  if (auto st = reconcileExitNATLocked(); !st) base::LogWarnf("agent: exit-NAT self-heal: {}", st.error());
}

}  // namespace kavri::agent
