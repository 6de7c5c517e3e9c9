// Selecting and clearing the exit node: the bypass set kept on the local
// gateway, the exit peer's direct host from its endpoint, and the exit
// state with its reset. Host changes run under exitOpMu; mu is held only
// for the copies and stores around them.
#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"

namespace kavri::agent {

namespace {

// The private LAN ranges that stay on the local gateway with LAN access.
const std::vector<std::string> kLANRanges = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};

void appendUnique(std::vector<std::string>& out, const std::string& s) {
  if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) return;
  out.push_back(s);
}

const protocol::Device* findPeer(const std::vector<protocol::Device>& peers, const std::string& id) {
  for (const auto& d : peers) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

// An operator's exempt entry that may go into the bypass set: an address,
// or a prefix narrower than /1 (a /0 or /1 would take the whole traffic
// of its family off the exit).
bool usableExempt(const std::string& s) {
  if (s.find('/') == std::string::npos) return netx::Addr::Parse(s).has_value();
  auto p = netx::Prefix::Parse(s);
  return p && p->bits() > 1;
}

}  // namespace

std::vector<std::string> buildExitBypass(const std::vector<std::string>& bypass,
                                         const std::vector<std::string>& resolved, const std::string& directHost,
                                         bool lanAccess, const std::vector<std::string>& exempt) {
  std::vector<std::string> out;
  for (const auto& s : bypass) appendUnique(out, s);
  for (const auto& s : resolved) appendUnique(out, s);
  std::vector<std::string> all = out;
  if (!directHost.empty()) all.push_back(directHost);
  if (lanAccess) all.insert(all.end(), kLANRanges.begin(), kLANRanges.end());
  // The exempt list is stored as the operator gave it; what cannot be
  // routed safely is left out here.
  for (const auto& s : exempt) {
    if (usableExempt(s)) all.push_back(s);
  }
  std::vector<std::string> final;
  for (const auto& s : all) appendUnique(final, s);
  return final;
}

std::string hostFromEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return "";
  if (auto hp = netx::SplitHostPort(endpoint)) return hp->host;
  return endpoint;
}

std::string directHostFromEndpoint(const std::string& endpoint) {
  std::string host = hostFromEndpoint(endpoint);
  if (host.empty() || !netx::Addr::Parse(host)) return "";
  return host;
}

std::pair<std::string, bool> exitRoamMismatch(const std::string& activeID, const std::string& activeHost,
                                              const std::vector<protocol::Device>& peers) {
  if (activeID.empty()) return {"", false};
  const auto* d = findPeer(peers, activeID);
  if (!d) return {"", false};
  std::string host = directHostFromEndpoint(d->Endpoint.value_or(""));
  return {host, host != activeHost};
}

void Agent::resetExitStateLocked() {
  exitNode.activeExitNodeID.clear();
  exitNode.activeExitEndpointHost.clear();
  exitNode.activeExitForwarder.clear();
  exitNode.exitForwarderHealthy = true;
  exitNode.exitReinstallFailing = false;
}

base::Status Agent::SetExitNode(const base::Context& ctx, const std::string& deviceID, bool force) {
  tunnelWriteAfter write(*this);
  std::lock_guard ex(exitOpMu);
  agent::State st;
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<dnsmgr::DNSManager> dm;
  std::vector<std::string> bypass, resolved, exempt;
  bool lan = false;
  std::string active;
  std::optional<protocol::Device> peer;
  {
    std::lock_guard lk(mu);
    st = lifecycle.state;
    rm = datapath.routeMgr;
    dm = dns.dnsMgr;
    bypass = exitNode.bypassIPs;
    resolved = exitNode.resolvedBypass;
    exempt = exitNode.exemptIPs;
    lan = exitNode.exitLanAccess;
    active = exitNode.activeExitNodeID;
    if (const auto* d = findPeer(peerSync.peers.list(), deviceID)) peer = *d;
  }
  if (st != agent::State::kUp) {
    return base::Failf("SetExitNode: agent in state {}, need up", base::Quote(String(st)));
  }
  if (lifecycle.shuttingDown.load()) return base::Failf("SetExitNode: agent is shutting down");
  // A tear-down has undone the data path (the state flips at its end):
  // routes and DNS set now would outlive it.
  if (datapath.exitDatapathDown.load()) return base::Failf("SetExitNode: the data path is being torn down");
  if (!rm) return base::Failf("SetExitNode: route manager not configured");
  if (!peer) return base::Failf("SetExitNode: device {} not in peer set", base::Quote(deviceID));
  if (!peer->IsExitNodeCandidate) {
    return base::Failf("SetExitNode: device {} is not an exit-node candidate", base::Quote(deviceID));
  }
  if (active == deviceID && !force) return base::Ok();

  if (!active.empty()) {
    if (auto u = rm->Uninstall(); !u) return base::Fail(base::Wrap(u.error(), "SetExitNode: uninstall previous"));
  }
  std::string direct = directHostFromEndpoint(peer->Endpoint.value_or(""));
  auto set = buildExitBypass(bypass, resolved, direct, lan, exempt);
  if (auto in = rm->Install(peer->VirtualIP, peer->VirtualIPv6.value_or(""), set); !in) {
    if (!active.empty()) {
      // The previous exit's routes are gone: leave no exit rather than a
      // half-switched one.
      stopAndDrainDNSRefresh();
      {
        std::lock_guard lk(mu);
        resetExitStateLocked();
        saveStateLocked();
      }
      stopExitForwarderProbe();
      if (dm) {
        if (auto r = dm->Restore(); !r) base::LogWarnf("agent: DNS restore after failed exit switch: {}", r.error());
      }
      applyPeerListLocked("exit-node:switch-failed", snapshotPeerList());
      broker->Publish(Event{std::string(kEventExitNodeCleared), EventMap{{"reason", std::string("switch_failed")}}});
    }
    return base::Fail(base::Wrap(in.error(), "SetExitNode: install routes"));
  }

  {
    std::lock_guard lk(mu);
    exitNode.activeExitNodeID = deviceID;
    exitNode.activeExitEndpointHost = direct;
    exitNode.activeExitForwarder = peer->DNSForwarderActive && !peer->VirtualIP.empty() ? peer->VirtualIP : "";
    exitNode.exitForwarderHealthy = true;
    exitNode.exitReinstallFailing = false;
    saveStateLocked();
  }
  for (const auto& r : effectiveExitDNS()) {
    if (std::find(set.begin(), set.end(), r) != set.end()) {
      base::LogWarnf(
          "agent: WARN exit-dns resolver {} is in the exit-bypass set; it will be reached via the LOCAL gateway and "
          "may black-hole/leak DNS",
          r);
    }
  }
  applyExitDNS(ctx);
  applyPeerListLocked("exit-node:set", snapshotPeerList());
  broker->Publish(
      Event{std::string(kEventExitNodeSet), EventMap{{"deviceId", deviceID}, {"virtualIP", peer->VirtualIP}}});
  return base::Ok();
}

base::Status Agent::ClearExitNode(const base::Context&) {
  tunnelWriteAfter write(*this);
  std::lock_guard ex(exitOpMu);
  agent::State st;
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<dnsmgr::DNSManager> dm;
  std::string active;
  {
    std::lock_guard lk(mu);
    st = lifecycle.state;
    rm = datapath.routeMgr;
    dm = dns.dnsMgr;
    active = exitNode.activeExitNodeID;
  }
  if (st != agent::State::kUp) {
    return base::Failf("ClearExitNode: agent in state {}, need up", base::Quote(String(st)));
  }
  if (active.empty()) return base::Ok();

  stopAndDrainDNSRefresh();
  if (dm) {
    if (auto r = dm->Restore(); !r) {
      base::LogWarnf("agent: DNS restore failed (operator may need to fix manually): {}", r.error());
    }
  }
  if (rm) {
    if (auto u = rm->Uninstall(); !u) return base::Fail(base::Wrap(u.error(), "ClearExitNode: uninstall"));
  }
  {
    std::lock_guard lk(mu);
    resetExitStateLocked();
    saveStateLocked();
  }
  stopExitForwarderProbe();
  applyPeerListLocked("exit-node:clear", snapshotPeerList());
  broker->Publish(Event{std::string(kEventExitNodeCleared), EventMap{{"reason", std::string("user_requested")}}});
  return base::Ok();
}

}  // namespace kavri::agent
