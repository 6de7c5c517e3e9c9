// The data-path tear-down's steps: exit routing and exit DNS, accepted
// subnet routes (within a time budget; what is left is kept for the next
// start's flush), subnet-router NAT, split DNS and exit NAT. Each step logs
// its own failure and the next one still runs; none touches the operator's
// persisted toggles or the persisted exit node.
#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"

namespace kavri::agent {

void Agent::teardownDatapathLocked() {
  datapath.exitDatapathDown.store(true);
  (void)clearExitNodeDatapath();
  clearSubnetRoutes();
  clearForwardNAT();
  clearSplitDNS();
  clearExitNAT();
}

bool Agent::clearExitNodeDatapath() {
  stopExitForwarderProbe();
  stopAndDrainDNSRefresh();
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<dnsmgr::DNSManager> dm;
  bool active;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    dm = dns.dnsMgr;
    active = !exitNode.activeExitNodeID.empty();
    // Not persisted: the next bring-up restores the same exit.
    resetExitStateLocked();
  }
  if (!active) return false;
  if (dm) {
    if (auto st = dm->Restore(); !st) base::LogWarnf("agent: DNS restore on teardown failed: {}", st.error());
  }
  if (rm) {
    if (auto st = rm->Uninstall(); !st) base::LogWarnf("agent: route uninstall on teardown: {}", st.error());
  }
  return true;
}

void Agent::clearSubnetRoutes() {
  std::shared_ptr<route::Manager> rm;
  std::vector<std::string> cidrs;
  std::string iface;
  base::Duration budget;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    budget = datapath.clearSubnetDeadline;
    iface = datapath.tunIface.empty() ? "utun" : datapath.tunIface;
    for (const auto& [cidr, via] : datapath.installedSubnetRoutes) cidrs.push_back(cidr);
    datapath.installedSubnetRoutes.clear();
    datapath.acceptedSubnetRoutes.clear();
  }
  agentMetrics().subnetRoutesInstalled.Set(0);
  if (!rm) return;

  auto deadline = armNow() + budget;
  size_t handled = 0;
  // Routes still owed to the host: those past the budget and those whose
  // removal failed. Both stay pending for the next start's flush.
  std::vector<std::string> owed;
  for (; handled < cidrs.size(); ++handled) {
    if (armNow() > deadline) {
      base::Logf(
          "agent: ★ clearSubnetRoutes 超出整体预算({}):已清 {} 条,【还剩 {} 条没清】—— "
          "放弃剩余并返回(绝不持着数据面锁继续磨:并发的 Down / re-exec gracefulDown 还等着它,拖过 Gate1 会让回滚 "
          "O_TRUNC 撞上 execve ⇒ AMFI SIGKILL);没清完的持久化下来,下次启动的 FlushSubnetRoutesOnStart 接着清。",
          base::V(budget), handled, cidrs.size() - handled);
      break;
    }
    if (auto st = rm->RemoveSubnetRoute(cidrs[handled], iface); !st) {
      base::LogWarnf("agent: subnet route remove on teardown: {}: {}", cidrs[handled], st.error());
      owed.push_back(cidrs[handled]);
    }
  }
  owed.insert(owed.end(), cidrs.begin() + static_cast<std::ptrdiff_t>(handled), cidrs.end());
  if (cidrs.empty()) return;
  if (!owed.empty()) {
    std::lock_guard lk(mu);
    datapath.pendingFlushSubnetCidrs.insert(owed.begin(), owed.end());
  }
  persistInstalledSubnetRoutes(owed);
}

void Agent::clearForwardNAT() {
  std::shared_ptr<forward::Manager> m;
  {
    std::lock_guard lk(mu);
    m = datapath.forwardMgr;
    datapath.forwardNATResult.Active.clear();
    datapath.forwardNATResult.Skipped.clear();
  }
  if (!m) return;
  if (auto st = m->Disable(); !st) base::LogWarnf("agent: forward-NAT teardown: {}", st.error());
}

void Agent::clearSplitDNS() {
  std::shared_ptr<splitdns::Manager> m;
  {
    std::lock_guard lk(mu);
    m = dns.splitMgr;
    dns.splitDNSResult.Active.clear();
    dns.splitDNSResult.Unreachable.clear();
  }
  if (!m) return;
  if (auto st = m->Disable(); !st) base::LogWarnf("agent: split-DNS teardown: {}", st.error());
}

void Agent::clearExitNAT() {
  std::shared_ptr<forward::ExitManager> m;
  {
    std::lock_guard lk(mu);
    m = exitNode.exitNATMgr;
    exitNode.exitNATResult = {};
  }
  if (!m) return;
  if (auto st = m->Disable(); !st) base::LogWarnf("agent: exit-NAT teardown: {}", st.error());
}

}  // namespace kavri::agent
