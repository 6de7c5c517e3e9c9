// Configuration handed in after New by the start-up road (and a login that
// lands a profile), and read back by the local API and other agent code.
// Plain stores and copies under mu: nothing is checked, persisted or
// applied to the host here; consumers read the fields at their own time.
#include "internal/agent/agent.h"

namespace kavri::agent {

// Each function here takes mu for one store or one copy; the agent's loops read the same fields
// under that lock. A setter replaces the earlier value whole, and a getter returns a copy, which
// for shared objects is a copy of the pointer. When a new value counts depends on its reader:
// syncLoop takes the resync floor once on entry, but the relay region before each poll. As these
// functions lock mu themselves, they must not be called with it held.
void Agent::SetListenPort(int port) {
  std::lock_guard lk(mu);
  endpoints.listenPort = port;
}

int Agent::ListenPort() const {
  std::lock_guard lk(mu);
  return endpoints.listenPort;
}

void Agent::SetResyncFloor(base::Duration d) {
  std::lock_guard lk(mu);
  peerSync.resyncFloor = d;
}

// Zero and negative durations select the default. Otherwise syncLoop, which asks for the full list
// once this much time has passed, would ask for it on every poll.
base::Duration Agent::resyncFloorOrDefault() const {
  std::lock_guard lk(mu);
  return peerSync.resyncFloor > base::Duration::zero() ? peerSync.resyncFloor : kDefaultResyncFloor;
}

void Agent::SetRequestedTags(const std::vector<std::string>& tags) {
  std::lock_guard lk(mu);
  session.requestedTags = tags;
}

void Agent::SetFallbackTuning(base::Duration threshold, base::Duration interval) {
  std::lock_guard lk(mu);
  relay.fallbackThreshold = threshold;
  relay.fallbackInterval = interval;
}

void Agent::SetDirectProbeInterval(base::Duration d) {
  std::lock_guard lk(mu);
  relay.directProbeInterval = d;
}

// The assignment drops the earlier manager with mu held. If that was its last reference, its
// destructor runs there and must not call a method that locks mu; the same goes for the other
// shared_ptr setters.
void Agent::SetRouteManager(std::shared_ptr<route::Manager> m) {
  std::lock_guard lk(mu);
  datapath.routeMgr = std::move(m);
}

void Agent::SetForwardManager(std::shared_ptr<forward::Manager> m) {
  std::lock_guard lk(mu);
  datapath.forwardMgr = std::move(m);
}

void Agent::SetExitNATManager(std::shared_ptr<forward::ExitManager> m) {
  std::lock_guard lk(mu);
  exitNode.exitNATMgr = std::move(m);
}

void Agent::SetSplitManager(std::shared_ptr<splitdns::Manager> m) {
  std::lock_guard lk(mu);
  dns.splitMgr = std::move(m);
}

void Agent::SetDNSManager(std::shared_ptr<dnsmgr::DNSManager> m) {
  std::lock_guard lk(mu);
  dns.dnsMgr = std::move(m);
}

void Agent::SetSelfConfigure(bool on) {
  std::lock_guard lk(mu);
  datapath.selfConfigure = on;
}

void Agent::SetForceStart(bool on) {
  std::lock_guard lk(mu);
  datapath.forceStart = on;
}

void Agent::SetOverlayCIDR(const std::string& cidr) {
  std::lock_guard lk(mu);
  datapath.overlayCIDR = cidr;
}

void Agent::SetOverlayV6Prefix(const std::string& prefix) {
  std::lock_guard lk(mu);
  datapath.overlayV6Prefix = prefix;
}

std::string Agent::overlayCIDROrDefault() const {
  std::lock_guard lk(mu);
  return datapath.overlayCIDR.empty() ? std::string(kDefaultOverlayCIDR) : datapath.overlayCIDR;
}

std::string Agent::overlayV6PrefixOrDefault() const {
  std::lock_guard lk(mu);
  return datapath.overlayV6Prefix.empty() ? std::string(kDefaultOverlayV6Prefix) : datapath.overlayV6Prefix;
}

void Agent::SetDNSRefreshInterval(base::Duration d) {
  std::lock_guard lk(mu);
  dns.dnsRefreshInterval = d;
}

void Agent::SetStatePersister(std::shared_ptr<StatePersister> p) {
  std::lock_guard lk(mu);
  lifecycle.statePersister = std::move(p);
}

// Status calls Suffix and Addr on this object while holding mu, so neither may call back into a
// locking Agent method.
void Agent::SetMagicDNSServer(std::shared_ptr<magicdns::Server> s) {
  std::lock_guard lk(mu);
  dns.magicDNS = std::move(s);
}

std::shared_ptr<magicdns::Server> Agent::MagicDNSServer() const {
  std::lock_guard lk(mu);
  return dns.magicDNS;
}

void Agent::SetHostnameOverride(const std::string& hostname) {
  std::lock_guard lk(mu);
  session.hostnameOverride = hostname;
}

// A region without a client is not refused: derpClientLocked then picks another region's client.
void Agent::SetDerpRegion(const std::string& region) {
  std::lock_guard lk(mu);
  relay.derpRegion = region;
}

void Agent::SetWGKeyFile(const std::string& path) {
  std::lock_guard lk(mu);
  session.wgKeyFile = path;
}

std::string Agent::WGKeyFile() const {
  std::lock_guard lk(mu);
  return session.wgKeyFile;
}

// The Deps object is filled before mu is taken and swapped in whole, so a reader sees the old set
// or the new one, not a mix. StartSync looks for it once, to decide whether to run the diag
// worker, so set it before that call.
void Agent::SetDiagOptions(std::shared_ptr<wg::Tunnel> diagTun, const std::string& logFile,
                           const std::string& disconnectDir, const std::vector<std::string>& stunServers) {
  auto deps = std::make_shared<diag::Deps>();
  deps->Tun = std::move(diagTun);
  deps->LogFile = logFile;
  deps->DisconnectDir = disconnectDir;
  deps->StunServers = stunServers;
  std::lock_guard lk(mu);
  diagnostics.diagDeps = std::move(deps);
}

void Agent::SetLANDiscoverFunc(LANDiscoverFunc fn) {
  std::lock_guard lk(mu);
  endpoints.lanDiscoverFn = std::move(fn);
}

void Agent::SetLANSubnetsFunc(LANSubnetsFunc fn) {
  std::lock_guard lk(mu);
  endpoints.lanSubnetsFn = std::move(fn);
}

void Agent::SetMaxPeers(int64_t n) {
  std::lock_guard lk(mu);
  // Clamping comes before the cast: -1 is stored as 0, where a bare cast would wrap it to the
  // largest size_t.
  peerSync.maxPeers = n > 0 ? static_cast<size_t>(n) : 0;
}

void Agent::SetHostAddrsFunc(std::function<std::vector<netx::Addr>()> fn) {
  std::lock_guard lk(mu);
  datapath.hostAddrsFn = std::move(fn);
}

std::string Agent::DeviceID() const {
  std::lock_guard lk(mu);
  return session.device.ID;
}

// Returns 0 when there is no tunnel. The local copy keeps the tunnel alive if the agent drops it
// during the call, which runs without mu.
int Agent::TunMTU() const {
  std::shared_ptr<wg::Tunnel> t;
  {
    std::lock_guard lk(mu);
    t = tun;
  }
  return t ? t->EffectiveMTU() : 0;
}

std::shared_ptr<FallbackMonitor> Agent::Fallback() const {
  std::lock_guard lk(mu);
  return relay.fallback;
}

bool Agent::FailoverCapable() const {
  std::lock_guard lk(mu);
  return relay.failoverCapable;
}

}  // namespace kavri::agent
