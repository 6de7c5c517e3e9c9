// Peer-list application: every list the agent obtains becomes tunnel
// peers, link-machine and relay-controller input, events, host subnet
// routes and the local DNS name table. Always under exitOpMu; mu only for
// short bookkeeping. The tunnel's write alone comes after exitOpMu, so that
// a hung device holds up nothing but the tunnel.
//
// Entries from the coordination server are checked before they reach the
// tunnel or the host: an entry whose key or overlay addresses do not parse
// is left out (one bad entry must not block every other peer's update), and
// an advertised route is masked and refused when it would take over the
// default route, the overlay or the path to a coordination or relay server.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "internal/agent/agent.h"
#include "internal/agent/disco_adapter.h"
#include "internal/agent/fallback.h"
#include "internal/agent/metrics.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/localdisco/localdisco.h"
#include "internal/magicdns/local_server.h"

namespace kavri::agent {

namespace {

constexpr base::Duration kSetPeersTimeout = std::chrono::seconds(5);
// A list that lost at least this many entries gives the freed memory back.
constexpr size_t kTrimAfterRemoved = 1000;
constexpr int kKeepalive = 25;
// How many peers an application builds between two looks at whether it is
// to stop or let others have exitOpMu.
constexpr size_t kPeersBetweenYields = 1024;

// FNV-1a 64 over the pieces of the digests.
struct fnv64 {
  uint64_t h = 14695981039346656037ULL;
  fnv64& bytes(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return *this;
  }
  fnv64& flag(bool b) { return bytes(b ? std::string_view("\x01", 1) : std::string_view("\x00", 1)); }
  fnv64& sep() { return bytes(std::string_view("\x00", 1)); }
  fnv64& u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return bytes(std::string_view(b, 8));
  }
};

std::optional<wg::Key> validKey(const std::string& text) {
  auto k = crypto::ParsePublicKey(text);
  if (!k || k->IsZero()) return std::nullopt;
  return k->bytes;
}

bool isSelf(const protocol::Device& d, const std::string& ownKey, const std::string& ownID) {
  return (!ownKey.empty() && d.PublicKey == ownKey) || (!ownID.empty() && d.ID == ownID);
}

std::string v6Text(const protocol::Device& d) { return d.VirtualIPv6.value_or(""); }

// Why an entry cannot become a tunnel peer; empty when it can. Its overlay
// addresses must lie in the overlay networks (when known): an entry claiming the coordination server's address
// or 127.0.0.1 would take that address into the tunnel. Nor may they be
// this host's own (`own`): traffic to itself would leave through the tunnel.
std::string entryFault(const protocol::Device& d, const std::optional<netx::Prefix>& net4,
                       const std::optional<netx::Prefix>& net6, const std::vector<netx::Addr>& own) {
  if (!validKey(d.PublicKey)) return "public key is not 32 non-zero bytes";
  auto isOwn = [&](const netx::Addr& a) { return std::find(own.begin(), own.end(), a) != own.end(); };
  auto v4 = netx::Addr::Parse(d.VirtualIP);
  if (!v4 || !v4->Is4()) return fmt::format("virtualIP {} is not IPv4", base::Quote(d.VirtualIP));
  if (net4 && !net4->Contains(*v4)) {
    return fmt::format("virtualIP {} lies outside the overlay network {}", d.VirtualIP, net4->String());
  }
  if (isOwn(*v4)) return fmt::format("virtualIP {} is this host's own overlay address", d.VirtualIP);
  if (auto v6 = v6Text(d); !v6.empty()) {
    auto a = netx::Addr::Parse(v6);
    if (!a || !a->Is6() || a->Is4In6()) return fmt::format("virtualIPv6 {} is not IPv6", base::Quote(v6));
    if (net6 && !net6->Contains(*a)) {
      return fmt::format("virtualIPv6 {} lies outside the overlay prefix {}", v6, net6->String());
    }
    if (isOwn(*a)) return fmt::format("virtualIPv6 {} is this host's own overlay address", v6);
  }
  return "";
}

// Ranges no host route may point into the tunnel, in both families.
struct specialRange {
  netx::Prefix prefix;
  const char* what;
};
const std::vector<specialRange>& nonRoutable() {
  static const std::vector<specialRange> r = {
      {netx::Prefix::MustParse("127.0.0.0/8"), "loopback"},
      {netx::Prefix::MustParse("::1/128"), "loopback"},
      {netx::Prefix::MustParse("169.254.0.0/16"), "link-local"},
      {netx::Prefix::MustParse("fe80::/10"), "link-local"},
      {netx::Prefix::MustParse("224.0.0.0/4"), "multicast"},
      {netx::Prefix::MustParse("ff00::/8"), "multicast"},
      {netx::Prefix::MustParse("0.0.0.0/8"), "unspecified"},
      {netx::Prefix::MustParse("::/128"), "unspecified"},
      // Every IPv4 address, written as IPv6: such a route names IPv4
      // destinations, and the whole range is what 0.0.0.0/0 is to IPv4.
      {netx::Prefix::MustParse("::ffff:0:0/96"), "IPv4-mapped"},
  };
  return r;
}

std::vector<netx::Addr> interfaceAddrs() {
  std::vector<netx::Addr> out;
  for (const auto& i : localdisco::RealInterfaces()) {
    for (const auto& p : i.Addrs) out.push_back(p.addr().Unmap());
  }
  return out;
}

// A peer the coordination server heard from within this long is online,
// as the device list shows it.
constexpr base::Duration kOnlineWithin = std::chrono::seconds(120);

bool listedOnline(const protocol::Device& d, base::Time now) {
  return d.LastSeenAt && now.Sub(*d.LastSeenAt) < kOnlineWithin;
}

// The owner of a route that several peers claim (indexes into from, in
// list order): the first, unless the server lists it as offline and
// another claimant as online; then the first online one. A router
// reinstalled without a logout leaves its old, offline entry in the list,
// often ahead of the new one.
size_t subnetRouteOwner(const std::vector<size_t>& claims, const std::vector<const protocol::Device*>& from,
                        base::Time now) {
  if (listedOnline(*from[claims.front()], now)) return claims.front();
  for (size_t i : claims) {
    if (listedOnline(*from[i], now)) return i;
  }
  return claims.front();
}

// "ip:port" only; anything else (a "derp:" text included) is dropped.
std::string ipPort(const std::optional<std::string>& s) {
  if (!s || s->empty()) return "";
  auto ap = netx::AddrPort::Parse(*s);
  return ap ? ap->String() : "";
}

// The address of an IP-literal URL host; none for a name.
std::optional<netx::Addr> urlAddr(std::string_view url) {
  if (auto i = url.find("://"); i != std::string_view::npos) url.remove_prefix(i + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  std::string host(url);
  if (auto hp = netx::SplitHostPort(url)) host = hp->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto a = netx::Addr::Parse(host);
  if (!a) return std::nullopt;
  return *a;
}

// Every address a peer's packets go to, with what it is: the listed
// endpoint of each entry, the endpoint each built peer got (a LAN candidate
// on one of this host's networks or a verified direct path included) and
// those the tunnel was given last time. LAN candidates not in use are left
// out: a subnet router's own address on the LAN it advertises is one.
std::map<netx::Addr, std::string> peerEndpointAddrs(const std::vector<protocol::Device>& list,
                                                    const std::string& ownKey, const std::string& ownID,
                                                    const std::vector<wg::Peer>& built,
                                                    const std::map<std::string, std::string>& prevIntent) {
  std::map<netx::Addr, std::string> out;
  std::map<std::string, std::string> idByKey;
  auto add = [&](const std::string& text, const std::string& id) {
    auto ap = netx::AddrPort::Parse(text);  // "derp:" and empty texts are no address
    if (!ap) return;
    out.emplace(ap->addr().Unmap(), fmt::format("{}, an endpoint of peer {}", ap->String(), id));
  };
  for (const auto& d : list) {
    if (isSelf(d, ownKey, ownID)) continue;
    idByKey.emplace(d.PublicKey, d.ID);
    if (d.Endpoint) add(*d.Endpoint, d.ID);
  }
  auto idOf = [&](const std::string& key) {
    auto it = idByKey.find(key);
    return it != idByKey.end() ? it->second : key.substr(0, 8);
  };
  for (const auto& p : built) add(p.Endpoint, idOf(p.PublicKey));
  for (const auto& [k, ep] : prevIntent) add(ep, idOf(k));
  return out;
}

}  // namespace

uint64_t relayInputDigest(const std::string& home, bool failover, const std::vector<protocol::Device>& list) {
  fnv64 h;
  h.bytes(home).sep().flag(failover);
  uint64_t x = 0;
  for (const auto& d : list) {
    fnv64 p;
    p.bytes(d.PublicKey).sep().flag(d.FailoverCapable).sep().bytes(d.HomeRegionID).sep().bytes(d.LinkPolicy);
    p.sep().bytes(d.LinkPolicyRegion).sep().bytes(d.PreferredRegion);
    x ^= p.h;
  }
  return fnv64().u64(h.h).u64(x).h;
}

uint64_t hostRouteDigest(const std::vector<protocol::Device>& list, bool acceptRoutes,
                         const std::map<std::string, std::string>& routeOwner) {
  uint64_t t = fnv64().bytes("hostroute:v1").h;
  uint64_t x = 0;
  for (const auto& d : list) {
    auto routes = d.AdvertisedRoutes;
    std::sort(routes.begin(), routes.end());
    std::string joined;
    for (size_t i = 0; i < routes.size(); ++i) {
      if (i) joined.push_back('\0');
      joined += routes[i];
    }
    fnv64 e;
    e.bytes(d.Hostname).sep().bytes(d.VirtualIP).sep().bytes(v6Text(d)).sep().bytes(joined);
    x ^= e.h;
  }
  uint64_t y = 0;
  for (const auto& [route, owner] : routeOwner) y ^= fnv64().bytes(route).sep().bytes(owner).h;
  return fnv64().u64(t).u64(x).sep().flag(acceptRoutes).sep().u64(y).h;
}

std::vector<std::string> canonicalizeRouteAcceptPeers(const std::vector<std::string>& list) {
  std::set<std::string> seen;
  for (const auto& e : list) {
    auto t = base::TrimSpace(e);
    if (!t.empty()) seen.insert(std::string(t));
  }
  return {seen.begin(), seen.end()};
}

std::optional<std::set<std::string>> newRouteSourceFilter(const std::vector<std::string>& list) {
  std::set<std::string> ids;
  for (const auto& e : list) {
    auto t = base::TrimSpace(e);
    if (!t.empty()) ids.insert(std::string(t));
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::string Agent::publicKeyOfSelf() const {
  if (session.wgKey.IsZero()) return "";
  return session.wgKey.Public().Base64();
}

protocol::PeerList Agent::snapshotPeerList() const { return snapshotPeerList(nullptr); }

protocol::PeerList Agent::snapshotPeerList(std::shared_ptr<const sharedPeerList::snapshot>* held) const {
  std::shared_ptr<const sharedPeerList::snapshot> peers;
  protocol::PeerList l;
  {
    std::lock_guard lk(mu);
    l.Version = peerSync.topo;
    peers = peerSync.peers.shared();
  }
  l.Peers = peers->devices;
  if (held) *held = std::move(peers);
  return l;
}

std::string Agent::endpointForPeer(const wg::Key& key, const std::string& endpoint, const std::string* linkMode,
                                   FallbackMonitor* fb) {
  const std::string text = crypto::PublicKey{key}.Base64();
  if (linkMode) return *linkMode == "relay" ? "derp:" + text : endpoint;
  if (fb && fb->IsRelayed(text)) return "derp:" + text;
  return endpoint;
}

void Agent::fallbackNudgeLoop(const base::Context& ctx) {
  // The fallback monitor chooses the path only while no link machine runs.
  // The bring-up starts this loop before it makes its link machine, so
  // the machine is looked for at each nudge as well: once there is one, a
  // change of the monitor's relayed set would re-apply the whole list for
  // nothing (with a large mesh's silent peers, every direct retry does it).
  auto linkMachine = [this] {
    std::lock_guard lk(mu);
    return relay.linkfsm != nullptr;
  };
  std::shared_ptr<FallbackMonitor> fb;
  {
    std::lock_guard lk(mu);
    fb = relay.fallback;
  }
  if (!fb || linkMachine()) return;
  auto nudge = fb->Nudge();
  while (nudge.Wait(ctx)) {
    if (linkMachine()) return;
    reapplyPeerList("coord-poll");
  }
}

void Agent::reapplyPeerList(const std::string& reason, const std::function<void(const protocol::PeerList&)>& before) {
  tunnelWriteAfter write(*this);
  std::lock_guard ex(exitOpMu);
  std::shared_ptr<const sharedPeerList::snapshot> held;
  protocol::PeerList list = snapshotPeerList(&held);
  if (before) before(list);
  applyPeerListLocked(reason, list, std::nullopt, std::move(held), nullptr, true);
}

bool Agent::applyMayChangeHost(uint64_t gen) const {
  return !lifecycle.shuttingDown.load() && datapath.teardownGen.load() == gen;
}

bool Agent::peerListTooLong(const protocol::PeerList& list) {
  size_t limit = 0, kept = 0;
  {
    std::lock_guard lk(mu);
    limit = peerSync.maxPeers;
    if (limit == 0 || list.Peers.size() <= limit) {
      peerSync.refusedVersion.reset();
      return false;
    }
    if (peerSync.refusedVersion == list.Version) return true;
    peerSync.refusedVersion = list.Version;
    kept = peerSync.peers.size();
  }
  base::LogErrorf(
      "agent: ERROR peer list version {} refused: {} entries is more than the limit of {} (--max-peers); keeping the "
      "previous list of {} entries",
      base::Quote(list.Version), list.Peers.size(), limit, kept);
  return true;
}

void Agent::applyPeerListReason(const std::string& reason, const protocol::PeerList& list) {
  const base::Time receivedAt = wallNow();
  const auto t0 = std::chrono::steady_clock::now();
  // A list past the limit is refused whole, before anything of it is used.
  if (peerListTooLong(list)) return;
  adoptSelfVIPChange(list);
  size_t before = 0;
  std::string prevVersion;
  applySteps steps;
  std::chrono::steady_clock::time_point t1, t2;
  {
    std::lock_guard ex(exitOpMu);
    t1 = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      before = peerSync.peers.size();
      prevVersion = peerSync.topo;
    }
    applyPeerListLocked(reason, list, receivedAt, nullptr, &steps, true);
  }
  t2 = std::chrono::steady_clock::now();
  writeTunnelPeers();
  // A new list says what its way to the tunnel cost, step by step: a large
  // mesh's list is where the seconds go.
  const auto t3 = std::chrono::steady_clock::now();
  bool applied = false;
  {
    std::lock_guard lk(mu);
    applied = peerSync.topo == list.Version && prevVersion != list.Version;
  }
  if (applied) {
    auto ms = [](auto d) { return base::V(std::chrono::round<std::chrono::milliseconds>(d)); };
    base::Logf(
        "agent: peer list {} applied: {} entries in {} (until exitOpMu {}, bookkeeping {}, relay and link "
        "machine {}, tunnel peers built {}, routes and reconcilers {}, the rest under exitOpMu {}, tunnel write {})",
        base::Quote(list.Version), list.Peers.size(), ms(t3 - t0), ms(t1 - t0), ms(steps.bookkeeping),
        ms(steps.linkMachine), ms(steps.built), ms(steps.host),
        ms(t2 - t1 - steps.bookkeeping - steps.linkMachine - steps.built - steps.host), ms(t3 - t2));
  }
  // The allocator keeps freed memory for its own reuse; after a large
  // shrink it goes back to the system.
  if (before >= list.Peers.size() + kTrimAfterRemoved) heapGiveBack.Run(processTasks);
}

void Agent::adoptSelfVIPChange(const protocol::PeerList& list) {
  std::string ownKey, ownID;
  {
    std::lock_guard lk(mu);
    ownKey = publicKeyOfSelf();
    ownID = session.device.ID;
  }
  const protocol::Device* self = nullptr;
  for (const auto& d : list.Peers) {
    if (isSelf(d, ownKey, ownID)) {
      self = &d;
      break;
    }
  }
  if (!self) return;
  SetCoordStaticEndpoint(self->PublicEndpoint);
  std::string oldV4, oldV6;
  std::optional<std::string> oldV6Opt;
  bool changed = false;
  {
    std::lock_guard lk(mu);
    oldV4 = session.device.VirtualIP;
    oldV6Opt = session.device.VirtualIPv6;
    oldV6 = oldV6Opt.value_or("");
    bool v6Changed = oldV6Opt.has_value() != self->VirtualIPv6.has_value() ||
                     (oldV6Opt && self->VirtualIPv6 && *oldV6Opt != *self->VirtualIPv6);
    changed = self->VirtualIP != oldV4 || v6Changed;
    // Only addresses that parse are adopted: an empty or broken address
    // from the server would strip the interface.
    if (changed) {
      auto v4 = netx::Addr::Parse(self->VirtualIP);
      bool v6ok = true;
      if (auto t = v6Text(*self); !t.empty()) {
        auto v6 = netx::Addr::Parse(t);
        v6ok = v6 && v6->Is6() && !v6->Is4In6();
      }
      if (!v4 || !v4->Is4() || !v6ok) {
        base::LogWarnf("agent: self VIP change ignored: the peer list names {} / {}, which do not parse",
                       base::Quote(self->VirtualIP), base::Quote(v6Text(*self)));
        changed = false;
      } else {
        session.device.VirtualIP = self->VirtualIP;
        session.device.VirtualIPv6 = self->VirtualIPv6;
      }
    }
  }
  if (!changed) return;
  if (auto st = reconfigureSelfAddress(oldV4, oldV6); !st) {
    {
      std::lock_guard lk(mu);
      session.device.VirtualIP = oldV4;
      session.device.VirtualIPv6 = oldV6Opt;
    }
    base::LogWarnf("agent: ⚠️ self VIP 热换放弃,已把簿记回滚成旧值 {}(下一次 peer sync 会重试):{}", oldV4, st.error());
  }
}

std::string Agent::vetSubnetRoute(const std::string& route, const routeLimits& limits, std::string* masked) {
  auto p = netx::Prefix::Parse(route);
  if (!p) return "does not parse as a prefix";
  auto m = p->Masked();
  if (m.bits() <= 1) return "covers half the address space or more";
  for (const auto& f : limits.overlay) {
    if (m.Overlaps(f)) return fmt::format("overlaps the overlay {}", f.String());
  }
  for (const auto& r : nonRoutable()) {
    if (m.Overlaps(r.prefix)) return fmt::format("overlaps the {} range {}", r.what, r.prefix.String());
  }
  for (const auto& a : limits.protectedAddrs) {
    if (m.Contains(a)) return fmt::format("holds {}, an overlay, coordination or relay address", a.String());
  }
  for (const auto& a : limits.hostAddrs) {
    if (m.Contains(a)) return fmt::format("holds {}, an address of this host", a.String());
  }
  // The tunnel's own datagrams to a peer would follow the route back into
  // the tunnel and loop.
  for (const auto& [a, what] : limits.endpoints) {
    if (m.Contains(a)) return fmt::format("holds {}, so the tunnel's own packets would loop", what);
  }
  *masked = m.String();
  return "";
}

void Agent::routeLoopGuardLoop(const base::Context& ctx) {
  while (datapath.routeLoopSignal.Wait(ctx)) reapplyPeerList("route-loop-guard");
}

void Agent::applyPeerListLocked(const std::string& reason, const protocol::PeerList& list,
                                std::optional<base::Time> receivedAt,
                                std::shared_ptr<const sharedPeerList::snapshot> held, applySteps* steps, bool yields) {
  // A tear-down begun from here on (Down, the shutdown's) stops the
  // application before its next host change: the tear-down waits for
  // exitOpMu, and what the application changed before it, it undoes.
  const uint64_t gen = datapath.teardownGen.load();
  uint64_t myApply = 0;
  auto mark = std::chrono::steady_clock::now();
  // Adds the time since the previous lap to one step of steps.
  auto lap = [&](base::Duration applySteps::*step) {
    const auto now = std::chrono::steady_clock::now();
    if (steps) steps->*step += now - mark;
    mark = now;
  };
  if (peerListTooLong(list)) return;
  // Once the agent shuts down no list is applied, and one in flight stops
  // between its steps: the process is going away, and the shutdown's
  // tear-down waits for exitOpMu, which an application of a large list
  // would hold for seconds.
  if (!applyMayChangeHost(gen)) return;
  // Between its steps (and every so many peers of its long loops) an
  // application that may yield lets whoever waits for exitOpMu (Down, an
  // exit-node change, another list) go first. True when it is to stop: a
  // tear-down began, or another application ran meanwhile. That one
  // applied the list held then, which is this one's or newer, in full: every
  // holder of exitOpMu that changes what an application reads (the exit
  // node, route acceptance) applies the held list again itself, and the
  // tear-downs stop it. What this one did before it let go (the list
  // stored, its events, the link machine's peers) is what that one
  // compared against.
  auto stopHere = [&] {
    if (!applyMayChangeHost(gen)) return true;
    if (!yields || !exitOpMu.Yield()) return false;
    if (!applyMayChangeHost(gen)) return true;
    std::lock_guard lk(mu);
    return peerSync.applyGen != myApply;
  };
  // Only the stop, where the steps after it must follow in one go.
  auto stopped = [&] { return !applyMayChangeHost(gen); };
  // ---- 1: bookkeeping under mu ----
  // The previous list, moved out rather than copied (a large mesh's list
  // is large), and indexed by key.
  std::shared_ptr<const sharedPeerList::snapshot> prevPeers;
  std::map<std::string, const protocol::Device*> prevIndex;
  std::string ownKey, ownID, activeExit, tunIface;
  std::optional<std::set<std::string>> filter;
  bool acceptRoutes = false, isUp = false, canInstall = false, forwarderChanged = false, roam = false;
  bool selfCand = false, forwarderExists = false;
  int selfAbsent = 0;
  LANSubnetsFunc lanFn;
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  std::shared_ptr<RelayController> rc;
  std::shared_ptr<FallbackMonitor> fb;
  std::shared_ptr<wg::RelaySelector> relaySel;
  std::string homeRegion;
  uint64_t prevRelay = 0, relayDigest = 0;
  std::vector<netx::Prefix> overlayNets;
  std::optional<netx::Prefix> net4, net6;
  std::vector<netx::Addr> ownAddrs;
  routeLimits limits;
  std::function<std::vector<netx::Addr>()> hostAddrsFn;
  std::map<std::string, std::string> prevIntent;
  std::vector<protocol::DerpRegion> eagerRegions;
  std::string ownPublicEndpoint;
  // The time the list's "last seen" times are judged against: when the
  // server gave it. A re-application during a coordination outage thus
  // keeps the owners the last poll chose, rather than finding every
  // claimant offline once the outage passes the online window.
  base::Time listedAt;
  // The list's copy and the addresses it names are made before mu is
  // taken: for a large mesh they are the costly part of this step.
  auto nextPeers = held ? std::move(held) : sharedPeerList::Build(list.Peers);
  for (const auto& d : list.Peers) {
    if (auto a = netx::Addr::Parse(d.VirtualIP)) limits.protectedAddrs.push_back(*a);
    if (auto a = netx::Addr::Parse(v6Text(d))) limits.protectedAddrs.push_back(*a);
  }
  {
    std::lock_guard lk(mu);
    // A list that reaches here after a logout (a poll answered as the
    // session ended) is the old session's: a logged-out agent keeps none.
    if (lifecycle.state == agent::State::kLoggedOut && !list.Peers.empty()) return;
    if (receivedAt) peerSync.peersReceivedAt = *receivedAt;
    listedAt = peerSync.peersReceivedAt;
    prevPeers = peerSync.peers.shared();
    eagerRegions = relay.derpEagerRegions;
    ownPublicEndpoint = endpoints.selfNATSignal.Endpoint;
    peerSync.peers.store(std::move(nextPeers));
    peerSync.topo = list.Version;
    peerSync.aclApplied = list.ACLApplied;
    myApply = ++peerSync.applyGen;
    ownKey = publicKeyOfSelf();
    ownID = session.device.ID;
    filter = newRouteSourceFilter(datapath.routeAcceptPeers);
    acceptRoutes = datapath.acceptRoutes;
    lanFn = endpoints.lanSubnetsFn;
    activeExit = exitNode.activeExitNodeID;
    rm = datapath.routeMgr;
    tunIface = datapath.tunIface;
    fsm = relay.linkfsm;
    rc = relay.relayCtl;
    fb = relay.fallback;
    relaySel = relay.relaySelector;
    homeRegion = relay.derpRegion;
    isUp = lifecycle.state == agent::State::kUp;
    // A data path marked down (Down in progress) is not one to install on.
    canInstall = isUp && !lifecycle.shuttingDown.load() && !datapath.exitDatapathDown.load();
    agentMetrics().wgPeers.Set(static_cast<double>(list.Peers.size()));
    relayDigest = relayInputDigest(relay.derpRegion, relay.failoverCapable, list.Peers);
    prevRelay = peerSync.lastRelayDigest;
    peerSync.lastRelayDigest = relayDigest;
    if (!activeExit.empty()) {
      for (const auto& d : list.Peers) {
        if (d.ID != activeExit) continue;
        std::string fwd = d.DNSForwarderActive ? d.VirtualIP : "";
        if (fwd != exitNode.activeExitForwarder) {
          exitNode.activeExitForwarder = fwd;
          exitNode.exitForwarderHealthy = true;
          forwarderChanged = true;
        }
        break;
      }
    }
    roam = exitRoamMismatch(activeExit, exitNode.activeExitEndpointHost, list.Peers).second;
    bool selfSeen = false;
    if (!ownID.empty()) {
      for (const auto& d : list.Peers) {
        if (d.ID != ownID) continue;
        exitNode.lastSelfCand = d.IsExitNodeCandidate;
        datapath.lastSelfAdvertised = d.AdvertisedRoutes;
        dns.lastSelfSplitDNS = d.SplitDNSRules;
        selfSeen = true;
        break;
      }
    }
    if (!ownID.empty() && !selfSeen && !list.Peers.empty()) {
      ++peerSync.selfAbsentCount;
    } else {
      peerSync.selfAbsentCount = 0;
    }
    selfAbsent = peerSync.selfAbsentCount;
    selfCand = exitNode.lastSelfCand;
    forwarderExists = exitNode.exitForwarder != nullptr;
    // mu is held: the defaults are applied here rather than through the
    // getters, which take it.
    std::string v4net = datapath.overlayCIDR.empty() ? std::string(kDefaultOverlayCIDR) : datapath.overlayCIDR;
    std::string v6net =
        datapath.overlayV6Prefix.empty() ? std::string(kDefaultOverlayV6Prefix) : datapath.overlayV6Prefix;
    if (auto p = netx::Prefix::Parse(v4net)) net4 = p->Masked();
    if (auto p = netx::Prefix::Parse(v6net)) net6 = p->Masked();
    // This host's overlay addresses: as the coordination server gave them
    // and as they sit on the interface.
    for (const auto& a : {session.device.VirtualIP, v6Text(session.device)}) {
      if (auto p = netx::Addr::Parse(a)) ownAddrs.push_back(*p);
    }
    for (const auto& a : datapath.configuredAddrs) {
      if (auto p = netx::Prefix::Parse(a)) ownAddrs.push_back(p->addr());
    }
    for (const auto& n : {net4, net6}) {
      if (n) overlayNets.push_back(*n);
    }
    limits.overlay = overlayNets;
    hostAddrsFn = datapath.hostAddrsFn;
    if (acceptRoutes) prevIntent = peerSync.lastIntentEndpoints;
    // Addresses no advertised route may capture: every overlay address of
    // the list (above), the coordination servers and the relays this
    // device uses.
    auto& protectedAddrs = limits.protectedAddrs;
    for (const auto& u : effectiveCoordsLocked()) {
      if (auto a = urlAddr(u)) protectedAddrs.push_back(*a);
    }
    for (const auto& [region, dial] : relay.derpDialActual) {
      if (auto ap = netx::AddrPort::Parse(dial)) protectedAddrs.push_back(ap->addr());
    }
    for (const auto& r : relay.derpEagerRegions) {
      for (const auto& h : {r.Hostname, r.DialHost}) {
        if (auto a = netx::Addr::Parse(h)) protectedAddrs.push_back(*a);
      }
    }
  }

  // The previous list is a snapshot no one changes: indexed outside mu.
  for (const auto& d : prevPeers->devices) prevIndex.emplace(d.PublicKey, &d);
  lap(&applySteps::bookkeeping);

  // ---- 2: signals ----
  if (selfCand != forwarderExists) exitNode.exitAdvertiseReconcileSignal.Notify();
  if (selfAbsent == 3) {
    base::LogWarnf(
        "agent: WARN self-entry absent from /v1/peers ({} non-empty syncs) — exit-advertise reconcile inert; check "
        "X-Device-Id / coord",
        3);
  }
  if (roam) exitNode.exitRoamSignal.Notify();
  if (forwarderChanged) dns.exitDNSReconcileSignal.Notify();

  // ---- 3: relay capabilities ----
  if (rc && relayDigest != prevRelay) {
    std::map<wg::Key, PeerCap> caps;
    for (const auto& d : list.Peers) {
      if (auto k = validKey(d.PublicKey)) caps[*k] = PeerCap{d.FailoverCapable, d.HomeRegionID, d.PreferredRegion};
    }
    rc->SetPeerCapabilities(caps);
    rc->Rebalance(reason);
    if (fsm) {
      std::map<linkfsm::Key, std::vector<std::string>> alts;
      for (const auto& d : list.Peers) {
        auto k = validKey(d.PublicKey);
        if (!k) continue;
        if (auto r = rc->AltRegionsForPeer(*k); !r.empty()) alts[*k] = std::move(r);
      }
      fsm->SetPeerAltRegions(alts);
    }
  }

  // ---- 4: LAN context ----
  std::vector<netx::Prefix> lan = lanFn ? lanFn() : localdisco::LocalSubnets(overlayNets);

  // ---- 5: events and the link machine's peer set ----
  std::map<std::string, const protocol::Device*> newIndex;
  for (const auto& d : list.Peers) newIndex.emplace(d.PublicKey, &d);
  // Every listed peer is (re)offered to the link machine, not only the
  // ones new to this list: a machine built by a bring-up after the list
  // was applied (or by a later bring-up over the same list) would
  // otherwise never learn its peers and keep them on the relay for good.
  // AddPeer leaves a known peer alone.
  // The link machine takes the whole change under one lock: a call per
  // peer would wait for its tick each time.
  std::vector<linkfsm::Key> joined, left;
  for (const auto& [k, d] : newIndex) {
    if (isSelf(*d, ownKey, ownID)) continue;
    if (!prevIndex.count(k)) broker->Publish(Event{std::string(kEventPeerAdded), *d});
    if (auto key = validKey(k); fsm && key) joined.push_back(*key);
  }
  for (const auto& [k, d] : prevIndex) {
    if (isSelf(*d, ownKey, ownID) || newIndex.count(k)) continue;
    broker->Publish(Event{std::string(kEventPeerRemoved), *d});
    if (auto key = validKey(k); fsm && key) left.push_back(*key);
  }
  if (fsm) {
    fsm->AddPeers(joined);
    fsm->RemovePeers(left);
  }
  lap(&applySteps::linkMachine);

  if (stopHere()) return;

  // ---- 6-9: one tunnel peer per valid entry ----
  const base::Time now = wallNow();
  if (listedAt.IsZero()) listedAt = now;
  std::map<std::string, std::string> routeOwner;
  std::vector<std::string> excluded;
  std::vector<wg::Peer> built;
  std::vector<const protocol::Device*> builtFrom;  // the entry of each built peer
  // The entries that become peers, with their keys and pins.
  std::vector<wg::Key> keys;
  std::vector<linkfsm::PeerPin> pins;
  std::vector<std::pair<wg::Key, std::string>> manualRegions;
  for (const auto& d : list.Peers) {
    if (isSelf(d, ownKey, ownID)) continue;
    if (auto fault = entryFault(d, net4, net6, ownAddrs); !fault.empty()) {
      std::lock_guard lk(mu);
      if (peerSync.loggedBadEntries.insert(d.ID + "/" + d.PublicKey).second) {
        base::LogWarnf("agent: peer {} skipped: {}", base::Quote(d.ID), fault);
      }
      continue;
    }
    wg::Key key = *validKey(d.PublicKey);
    keys.push_back(key);
    builtFrom.push_back(&d);
    pins.push_back({key, d.LinkPolicy == "relay-only" ? "relay" : d.LinkPolicy == "direct-only" ? "direct" : ""});
    manualRegions.emplace_back(key, d.LinkPolicy == "relay-only" ? d.LinkPolicyRegion : "");
  }
  // Each step over all peers at once, in the order a single peer's steps
  // take: its pin, then its link mode and hints, then its path facts.
  std::vector<linkfsm::PinnedPeer> pinned;
  if (fsm) pinned = fsm->PinPeers(now, pins);
  if (rc) rc->SetManualRegions(manualRegions);
  std::vector<linkfsm::PeerPathFacts> facts;
  built.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % kPeersBetweenYields == kPeersBetweenYields - 1 && stopHere()) return;
    const protocol::Device& d = *builtFrom[i];
    const wg::Key& key = keys[i];
    wg::Peer p;
    p.PublicKey = d.PublicKey;
    p.AllowedIPs.push_back(d.VirtualIP + "/32");
    if (auto v6 = v6Text(d); !v6.empty()) p.AllowedIPs.push_back(v6 + "/128");
    if (auto ep = ipPort(d.Endpoint); !ep.empty()) {
      p.Endpoint = ep;
      p.PersistentKeepalive = kKeepalive;
    }
    if (auto l = matchLANEndpoint(d.LocalEndpoints, lan); !l.empty()) {
      p.Endpoint = l;
      p.PersistentKeepalive = kKeepalive;
    }
    p.Endpoint = endpointForPeer(key, p.Endpoint, fsm ? &pinned[i].linkMode : nullptr, fb.get());
    if (fsm) {
      const auto& hints = pinned[i].hints;
      bool derp = p.Endpoint.starts_with("derp:");
      if (!p.Endpoint.empty() && !d.StaticEndpoint && !derp && hints.VerifiedDirect.IsValid() &&
          hints.VerifiedDirect.port() != 0 && !selectedEndpointIsLAN(p.Endpoint, lan, overlayNets)) {
        p.Endpoint = hints.VerifiedDirect.String();
      }
      p.KeepLiveDirect = p.Endpoint.starts_with("derp:") && hints.HoldLiveDirect;
    }
    if (!p.Endpoint.empty()) p.PersistentKeepalive = kKeepalive;
    if (fsm) {
      // A relay that runs on one of the two ends gains nothing over the
      // direct path.
      facts.push_back(
          {key, selectedEndpointIsLAN(p.Endpoint, lan, overlayNets), d.StaticEndpoint,
           relayNoAdvantageFor(relayRegionVia(relaySel.get(), homeRegion, key), eagerRegions, ownPublicEndpoint, d)});
    }
    if (!activeExit.empty() && activeExit == d.ID) {
      p.AllowedIPs.push_back("0.0.0.0/0");
      if (!v6Text(d).empty()) p.AllowedIPs.push_back("::/0");
      if (p.PersistentKeepalive == 0) p.PersistentKeepalive = kKeepalive;
    }
    built.push_back(std::move(p));
  }
  if (fsm) fsm->SetPeerPathFacts(facts);
  lap(&applySteps::built);

  if (stopHere()) return;

  // Accepted subnet routes, once every peer's endpoint is known: a route
  // may hold none of them (see vetSubnetRoute).
  if (acceptRoutes) {
    bool any = std::any_of(builtFrom.begin(), builtFrom.end(), [](auto* d) { return !d->AdvertisedRoutes.empty(); });
    if (any) {
      limits.hostAddrs = hostAddrsFn ? hostAddrsFn() : interfaceAddrs();
      limits.endpoints = peerEndpointAddrs(list.Peers, ownKey, ownID, built, prevIntent);
      if (auto bind = tun ? tun->Bind() : nullptr) {
        for (const auto& a : bind->CaughtAddrs()) {
          limits.endpoints.emplace(a, fmt::format("{}, where the tunnel sent a peer's packets", a.String()));
        }
      }
    }
    // Every usable claim on a route, in list order; one peer's own
    // duplicates (two texts of one prefix) count once.
    std::map<std::string, std::vector<size_t>> claims;            // masked route -> indexes into built
    std::vector<std::vector<std::string>> claimed(built.size());  // per peer, in its own order
    for (size_t i = 0; i < built.size(); ++i) {
      const protocol::Device& d = *builtFrom[i];
      bool allowed = !filter || filter->count(d.ID);
      for (const auto& r : d.AdvertisedRoutes) {
        if (!allowed) {
          excluded.push_back(r + " from " + d.ID);
          continue;
        }
        std::string masked;
        if (auto why = vetSubnetRoute(r, limits, &masked); !why.empty()) {
          peerSync.routeConditions.Holds(
              fmt::format("refused {} from {}", r, d.ID),
              fmt::format("agent: subnet route {} from {} refused: {}", base::Quote(r), d.ID, why),
              fmt::format("agent: subnet route {} from {} is no longer refused", base::Quote(r), d.ID));
          excluded.push_back(r + " from " + d.ID);
          continue;
        }
        auto& c = claims[masked];
        if (std::find(c.begin(), c.end(), i) != c.end()) continue;
        c.push_back(i);
        claimed[i].push_back(masked);
      }
    }
    std::map<std::string, size_t> ownerOf;  // masked route -> index into built
    for (const auto& [masked, c] : claims) {
      size_t owner = subnetRouteOwner(c, builtFrom, listedAt);
      ownerOf[masked] = owner;
      routeOwner[masked] = builtFrom[owner]->ID;
      std::vector<std::string> ignored;
      for (size_t i : c) {
        if (builtFrom[i]->ID != builtFrom[owner]->ID) ignored.push_back(builtFrom[i]->ID);
      }
      if (ignored.empty()) continue;
      std::string via = builtFrom[owner]->ID;
      if (owner != c.front()) {
        via +=
            fmt::format(", which is online, rather than {}, the first in list order, which the server lists as offline",
                        builtFrom[c.front()]->ID);
      }
      peerSync.routeOwnerConditions.Holds(
          masked,
          fmt::format("agent: subnet route {} advertised by multiple peers; routing via {}; ignoring {}", masked, via,
                      fmt::join(ignored, ", ")),
          fmt::format("agent: subnet route {} is no longer advertised by multiple peers", masked));
    }
    for (size_t i = 0; i < built.size(); ++i) {
      for (const auto& masked : claimed[i]) {
        if (ownerOf[masked] == i) built[i].AllowedIPs.push_back(masked);
      }
    }
  }
  // Conditions this list no longer shows (a route accepted now, a peer
  // gone, route acceptance off) are said to be over.
  peerSync.routeConditions.Sweep();
  peerSync.routeOwnerConditions.Sweep();

  // ---- 10: the active exit node left the mesh ----
  if (stopHere()) return;
  if (!activeExit.empty() && !list.Peers.empty() &&
      std::none_of(list.Peers.begin(), list.Peers.end(), [&](const auto& d) { return d.ID == activeExit; })) {
    clearExitNodeLeftMesh(activeExit, rm);
  }

  // Unusable entries are remembered (to log each once) only while the
  // list holds them: a server that rotates bad entries does not grow the
  // set.
  {
    std::set<std::string> listed;
    bool any;
    {
      std::lock_guard lk(mu);
      any = !peerSync.loggedBadEntries.empty();
    }
    if (any) {
      for (const auto& d : list.Peers) listed.insert(d.ID + "/" + d.PublicKey);
      std::lock_guard lk(mu);
      std::erase_if(peerSync.loggedBadEntries, [&listed](const std::string& e) { return !listed.contains(e); });
    }
  }

  // Each peer's addresses (those the tunnel takes from it) count as one
  // client at this device's exit forwarder: a peer may send from any of
  // them, but not take more of the forwarder than one client may.
  {
    magicdns::ClientGroups groups;
    for (size_t i = 0; i < built.size(); ++i) {
      for (const auto& a : built[i].AllowedIPs) {
        if (auto p = netx::Prefix::Parse(a); p && p->bits() > 0) groups.emplace_back(p->Masked(), builtFrom[i]->ID);
      }
    }
    std::lock_guard lk(mu);
    if (exitNode.exitForwarder) exitNode.exitForwarder->SetClientGroups(groups);
    exitNode.forwarderClients = std::move(groups);
  }

  // ---- 13-15: routes, reconcilers, name table ----
  // From here on each step changes the host: a tear-down stops the
  // application before the next, and none lets go of exitOpMu.
  if (stopHere()) return;
  uint64_t digest = hostRouteDigest(list.Peers, acceptRoutes, routeOwner);
  bool digestChanged =
      applySubnetRoutes(list.Peers, acceptRoutes, isUp, canInstall, routeOwner, excluded, rm, tunIface, digest);
  if (stopped()) return;
  if (auto e = reconcileForwardNATLocked(); !e) base::LogWarnf("agent: forward-NAT reconcile (apply): {}", e.error());
  if (stopped()) return;
  (void)reconcileSplitDNSLocked();  // logs its own failure, once per change
  if (stopped()) return;
  if (auto e = reconcileExitNATLocked(); !e) base::LogWarnf("agent: exit-NAT reconcile (apply): {}", e.error());
  if (digestChanged) applyNameTable(list.Peers, overlayNets);

  // ---- 11-12: the tunnel and its endpoint flips, by writeTunnelPeers once exitOpMu is released ----
  {
    std::lock_guard lk(mu);
    peerSync.tunPending = std::move(built);
    peerSync.tunPendingGen = gen;
  }
  lap(&applySteps::host);
}

namespace {

// What the device compares of a peer to decide whether to write it again:
// its endpoint, its keepalive and its allowed prefixes in any order.
uint64_t peerFingerprint(const wg::Peer& p) {
  std::vector<std::string_view> allowed(p.AllowedIPs.begin(), p.AllowedIPs.end());
  std::sort(allowed.begin(), allowed.end());
  fnv64 h;
  h.bytes(p.Endpoint).sep().u64(static_cast<uint64_t>(p.PersistentKeepalive));
  for (auto a : allowed) h.bytes(a).sep();
  return h.h;
}

}  // namespace

void Agent::writeTunnelPeers() {
  {
    std::lock_guard lk(mu);
    if (peerSync.tunWriting || !peerSync.tunPending) return;
    peerSync.tunWriting = true;
  }
  for (;;) {
    std::shared_ptr<const std::vector<wg::Peer>> peers;
    uint64_t run = 0, gen = 0;
    {
      std::lock_guard lk(mu);
      if (!peerSync.tunPending) {
        peerSync.tunWriting = false;
        return;
      }
      peers = std::make_shared<const std::vector<wg::Peer>>(std::move(*peerSync.tunPending));
      peerSync.tunPending.reset();
      run = peerSync.tunRun;
      gen = peerSync.tunPendingGen;
    }
    // Peers built before a tear-down began are not the tunnel's any more.
    if (!applyMayChangeHost(gen)) continue;
    // A started device holds no peer until the first write.
    if (run != peerSync.tunWrittenRun) {
      peerSync.tunWritten.clear();
      peerSync.tunWrittenRun = run;
    }
    // The device writes each peer that is new or changed and removes each
    // one it holds that the list lacks (a later entry of a key wins, as
    // there); that is its work, 1 ms each on top of the 5 s: 25 s for
    // 20,000 new peers, 45 s for 20,000 replacing 20,000 others, 5.01 s for
    // 10 changed among 20,000. A roamed peer's re-push is not counted: 5 s
    // covers thousands.
    std::map<std::string, uint64_t> next;
    for (const auto& p : *peers) next[p.PublicKey] = peerFingerprint(p);
    size_t work = 0;
    for (const auto& [k, fp] : next) {
      auto it = peerSync.tunWritten.find(k);
      if (it == peerSync.tunWritten.end() || it->second != fp) ++work;
    }
    for (const auto& [k, fp] : peerSync.tunWritten) work += next.contains(k) ? 0 : 1;
    auto t = tun;
    auto st = tunOp(
        "set_peers", tunOpDeadline(kSetPeersTimeout, work),
        [t, peers]() -> base::Status {
          if (!t) return base::Ok();
          auto r = t->SetPeers(*peers);
          if (!r) return base::Fail(r.error());
          return base::Ok();
        },
        true);
    if (!st) {
      // The device keeps what it held: the next write is measured against that.
      // A write whose wait ended because the process stops is no fault of the
      // tunnel's: a clean stop leaves no warning.
      if (datapath.shutdownBegun.Closed()) {
        base::Logf("agent: SetPeers error: {}", st.error());
      } else {
        base::LogWarnf("agent: SetPeers error: {}", st.error());
      }
    } else {
      peerSync.tunWritten = std::move(next);
      std::lock_guard lk(mu);
      peerSync.lastIntentEndpoints.clear();
      for (const auto& p : *peers) peerSync.lastIntentEndpoints[p.PublicKey] = p.Endpoint;
    }
    std::shared_ptr<EndpointFlipDetector> flip;
    {
      std::lock_guard lk(mu);
      flip = relay.endpointFlip;
    }
    if (flip) {
      std::map<std::string, EndpointInfo> seen;
      for (const auto& p : *peers) seen[p.PublicKey.substr(0, 8)] = EndpointInfo{p.Endpoint, false};
      flip->Observe(seen);
    }
  }
}

void Agent::clearExitNodeLeftMesh(const std::string& exitID, const std::shared_ptr<route::Manager>& rm) {
  std::shared_ptr<dnsmgr::DNSManager> dm;
  {
    std::lock_guard lk(mu);
    if (exitNode.activeExitNodeID != exitID) return;
  }
  stopAndDrainDNSRefresh();
  stopExitForwarderProbe();
  {
    std::lock_guard lk(mu);
    resetExitStateLocked();
    dm = dns.dnsMgr;
  }
  if (dm) {
    if (auto st = dm->Restore(); !st) base::LogWarnf("agent: DNS restore on auto-clear failed: {}", st.error());
  }
  if (rm) {
    if (auto st = rm->Uninstall(); !st) base::LogWarnf("agent: route uninstall on auto-clear: {}", st.error());
  }
  broker->Publish(Event{std::string(kEventExitNodeCleared), EventMap{{"reason", std::string("peer_left_topology")}}});
}

bool Agent::applySubnetRoutes(const std::vector<protocol::Device>& list, bool acceptRoutes, bool isUp, bool canInstall,
                              const std::map<std::string, std::string>& routeOwner, std::vector<std::string> excluded,
                              const std::shared_ptr<route::Manager>& rm, const std::string& tunIface, uint64_t digest) {
  std::sort(excluded.begin(), excluded.end());
  uint64_t prevDigest = 0;
  bool prevUp = false;
  {
    std::lock_guard lk(mu);
    datapath.excludedSubnetRoutes = excluded;
    prevDigest = peerSync.lastHostRouteDigest;
    peerSync.lastHostRouteDigest = digest;
    prevUp = datapath.lastSubnetUp;
    datapath.lastSubnetUp = isUp;
  }
  bool digestChanged = digest != prevDigest;
  if (!rm || (!digestChanged && isUp == prevUp)) return digestChanged;

  std::map<std::string, std::string> desired;
  if (acceptRoutes && canInstall) {
    for (const auto& [route, owner] : routeOwner) {
      for (const auto& d : list) {
        if (d.ID == owner) {
          desired[route] = d.VirtualIP;
          break;
        }
      }
    }
  }
  std::map<std::string, std::string> old;
  {
    std::lock_guard lk(mu);
    old = datapath.installedSubnetRoutes;
  }
  auto keysOf = [](const std::map<std::string, std::string>& m) {
    std::vector<std::string> k;
    k.reserve(m.size());
    for (const auto& [r, g] : m) k.push_back(r);
    return k;
  };
  auto sameKeys = [](const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [r, g] : a) {
      if (!b.count(r)) return false;
    }
    return true;
  };
  if (!sameKeys(desired, old)) persistInstalledSubnetRoutes(keysOf(old));
  // The bind keeps the tunnel's own datagrams out of every route that is
  // or may be in place while the routes change, then out of those that
  // stay.
  std::map<std::string, std::string> both = old;
  both.insert(desired.begin(), desired.end());
  setRouteGuard(keysOf(both));
  const std::string iface = tunIface.empty() ? "utun" : tunIface;
  std::map<std::string, std::string> next;
  for (const auto& [route, gw] : desired) {
    auto it = old.find(route);
    if (it != old.end() && it->second == gw) {
      next[route] = gw;
      continue;
    }
    auto added = rm->AddSubnetRoute(route, gw, iface);
    if (!added) {
      base::LogWarnf("agent: AddSubnetRoute({} via {}): {}", route, gw, added.error());
      continue;
    }
    if (*added || it != old.end()) {
      next[route] = gw;
    } else {
      base::Logf("agent: subnet route {} pre-exists (host-owned); not tracking/flushing", route);
    }
  }
  for (const auto& [route, gw] : old) {
    if (next.count(route)) continue;
    if (auto st = rm->RemoveSubnetRoute(route, iface); !st) {
      base::LogWarnf("agent: RemoveSubnetRoute({}): {}", route, st.error());
    }
  }
  {
    std::lock_guard lk(mu);
    datapath.installedSubnetRoutes = next;
    datapath.acceptedSubnetRoutes = keysOf(desired);
    agentMetrics().subnetRoutesInstalled.Set(static_cast<double>(next.size()));
  }
  setRouteGuard(keysOf(next));
  if (!sameKeys(next, old)) persistInstalledSubnetRoutes(keysOf(next));
  return digestChanged;
}

void Agent::setRouteGuard(const std::vector<std::string>& routes) {
  auto bind = tun ? tun->Bind() : nullptr;
  if (!bind) return;
  std::vector<netx::Prefix> prefixes;
  for (const auto& r : routes) {
    if (auto p = netx::Prefix::Parse(r)) prefixes.push_back(p->Masked());
  }
  bind->SetRouteGuard(std::move(prefixes), [sig = datapath.routeLoopSignal]() mutable { sig.Notify(); });
}

void Agent::applyNameTable(const std::vector<protocol::Device>& list, const std::vector<netx::Prefix>& overlay) {
  std::shared_ptr<magicdns::Server> srv;
  {
    std::lock_guard lk(mu);
    srv = dns.magicDNS;
  }
  if (!srv) return;
  std::map<std::string, protocol::Device> table;
  for (const auto& d : list) {
    auto name = magicdns::sanitizeHostname(d.Hostname);
    if (name.empty()) continue;
    // A name must not send lookups to an address outside the overlay.
    if (auto v4 = netx::Addr::Parse(d.VirtualIP);
        !overlay.empty() &&
        (!v4 || std::none_of(overlay.begin(), overlay.end(), [&](const auto& n) { return n.Contains(*v4); }))) {
      continue;
    }
    auto it = table.find(name);
    if (it != table.end()) {
      base::LogWarnf("agent: magicdns hostname conflict: {} claimed by {}; ignoring {}", base::Quote(name),
                     it->second.ID, d.ID);
      continue;
    }
    table.emplace(name, d);
  }
  srv->SetTable(table);
}

void Agent::persistInstalledSubnetRoutes(const std::vector<std::string>& installed) {
  std::shared_ptr<StatePersister> p;
  std::set<std::string> all(installed.begin(), installed.end());
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
    all.insert(datapath.pendingFlushSubnetCidrs.begin(), datapath.pendingFlushSubnetCidrs.end());
  }
  if (!p) return;
  std::vector<std::string> sorted(all.begin(), all.end());
  auto st = mutateState(p, [&](agentstate::AgentState& rec) { rec.InstalledSubnetCidrs = sorted; });
  if (!st) base::LogWarnf("agent: persist installedSubnetCidrs: {}", st.error());
}

base::Status Agent::SetRouteAcceptPeers(const base::Context&, const std::vector<std::string>& list) {
  auto canon = canonicalizeRouteAcceptPeers(list);
  std::vector<std::string> prev;
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    prev = datapath.routeAcceptPeers;
    datapath.routeAcceptPeers = canon;
    p = lifecycle.statePersister;
  }
  base::Logf("agent: SetRouteAcceptPeers({}) prev={} persist={}", base::V(canon), base::V(prev), base::V(p != nullptr));
  if (auto st = mutateState(p, [&](agentstate::AgentState& rec) { rec.RouteAcceptPeers = canon; }); !st) {
    std::lock_guard lk(mu);
    datapath.routeAcceptPeers = prev;
    return st;
  }
  reapplyPeerList("set-route-accept-peers");
  return base::Ok();
}

base::Status Agent::RestoreRouteAcceptPeersFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) {
    datapath.routeAcceptPeers = canonicalizeRouteAcceptPeers(r.RouteAcceptPeers);
  });
}

std::vector<std::string> Agent::RouteAcceptPeers() const {
  std::lock_guard lk(mu);
  return datapath.routeAcceptPeers;
}

bool Agent::AcceptRoutes() const {
  std::lock_guard lk(mu);
  return datapath.acceptRoutes;
}

std::vector<std::string> Agent::ExcludedSubnetRoutes() const {
  std::lock_guard lk(mu);
  return datapath.excludedSubnetRoutes;
}

}  // namespace kavri::agent
