// The disco sender adapter: the link state machine's probes and
// call-me-maybe over the agent's transport bind and relay clients, each
// probe reported as a "disco:probe-send" link event.
#include "internal/agent/disco_adapter.h"

#include <fmt/format.h>

#include <set>

#include "internal/agent/agent.h"
#include "internal/base/encoding.h"
#include "internal/disco/disco.h"
#include "internal/iputil/iputil.h"
#include "internal/localdisco/localdisco.h"

namespace kavri::agent {

namespace {

std::mutex nonceClockMu;
std::function<base::Time()> nonceClock;  // guarded by nonceClockMu; none: the system time

// The clock is called with the mutex held, so it must not call SetDiscoNonceClock itself.
base::Time nonceNow() {
  std::lock_guard lk(nonceClockMu);
  return nonceClock ? nonceClock() : base::Time::Now();
}

bool inAnyPrefix(const std::vector<netx::Prefix>& nets, const netx::Addr& a) {
  for (const auto& n : nets) {
    if (n.Contains(a.Unmap())) return true;
  }
  return false;
}

}  // namespace

// Returns the clock that was set before, so a caller can put it back; an empty function restores
// the system time.
std::function<base::Time()> SetDiscoNonceClock(std::function<base::Time()> fn) {
  std::lock_guard lk(nonceClockMu);
  std::swap(nonceClock, fn);
  return fn;
}

// ---- the agent's relay clients ----

derp::ClientPtr Agent::relayClientForPeer(const wg::Key& peer) const {
  // Prefers the region the selector names for this peer, then falls back to the first client in
  // region order that is not null. Selector and map are copied so that the selector is called
  // without the agent's mutex held.
  std::shared_ptr<wg::RelaySelector> sel;
  std::map<std::string, derp::ClientPtr> clis;
  {
    std::lock_guard lk(mu);
    sel = relay.relaySelector;
    clis = relay.derpClis;
  }
  if (sel) {
    auto it = clis.find(sel->RelayForSend(peer));
    if (it != clis.end() && it->second) return it->second;
  }
  for (const auto& [region, c] : clis) {
    if (c) return c;
  }
  return nullptr;
}

// Has no fallback to another region: the caller asked for this relay in particular, and a
// different one would falsify the region reported with the probe.
derp::ClientPtr Agent::relayClientForRegion(const std::string& region) const {
  std::lock_guard lk(mu);
  auto it = relay.derpClis.find(region);
  return it == relay.derpClis.end() ? nullptr : it->second;
}

// ---- the adapter ----

void discoSenderAdapter::SetEmitter(std::shared_ptr<linklog::Emitter> emitter) {
  std::lock_guard lk(mu_);
  emitter_ = std::move(emitter);
}

// Hands out a shared copy, so the emitter stays alive during an Emit even if SetEmitter replaces
// it meanwhile.
std::shared_ptr<linklog::Emitter> discoSenderAdapter::emitter() {
  std::lock_guard lk(mu_);
  return emitter_;
}

void discoSenderAdapter::reportSend(const linkfsm::Key& peer, const std::string& target,
                                    std::span<const uint8_t> packet, const std::string& path,
                                    const std::string& region) {
  auto em = emitter();
  if (!em) return;
  linklog::Fields f{{"target", target}, {"nonce", shortDiscoNonce(discoProbeNonce(packet))}, {"path", path}};
  if (!region.empty()) f["region"] = region;
  em->Emit("disco:probe-send", shortDiscoKey(peer), f);
}

std::vector<netx::AddrPort> discoSenderAdapter::ResolveDirectTargets(const linkfsm::Key& peer) {
  return computeDirectProbeTargets(peer);
}

std::vector<netx::AddrPort> discoSenderAdapter::computeDirectProbeTargets(const linkfsm::Key& peer) {
  // The agent is held weakly and may be gone already; then there are no targets.
  auto a = a_.lock();
  if (!a) return {};
  std::shared_ptr<const sharedPeerList::snapshot> peers;
  LANSubnetsFunc lanFn;
  {
    std::lock_guard lk(a->mu);
    // The snapshot is shared and not copied. Holding it keeps the entry found below valid after
    // the mutex is released.
    peers = a->peerSync.peers.shared();
    lanFn = a->endpoints.lanSubnetsFn;
  }
  // Only the asked peer's entry: the list may be very large, and this runs
  // for each peer the link machine probes.
  const protocol::Device* d = peers->find(base::Base64Encode(std::span<const uint8_t>(peer)));
  if (!d) return {};
  // A peer with no address of its own (reached through the relay only) has
  // no target, and is asked about as often as the others.
  if ((!d->Endpoint || d->Endpoint->empty() || d->Endpoint->starts_with("derp:")) && d->LocalEndpoints.empty()) {
    return {};
  }
  // The host's subnets (an interface walk) matter only for the peer's LAN
  // endpoints; a peer without any does not pay for the walk.
  std::vector<netx::Prefix> lan;
  if (!d->LocalEndpoints.empty()) {
    lan = lanFn ? lanFn() : localdisco::LocalSubnets(a->overlayExcludePrefixes());
  }
  return computeDirectProbeTargetsFromInputs({*d}, lan, peer);
}

// Uses the given targets as they are and works them out itself only when there are none. A missing
// agent, tunnel or bind counts as success, and errors of single sends are dropped, so Ok does not
// mean that a packet went out.
base::Status discoSenderAdapter::SendDirectProbe(const linkfsm::Key& peer, const std::vector<netx::AddrPort>& targets,
                                                 std::span<const uint8_t> packet) {
  auto a = a_.lock();
  if (!a) return base::Ok();
  std::shared_ptr<wg::Tunnel> tun;
  {
    std::lock_guard lk(a->mu);
    tun = a->tun;
  }
  auto bind = tun ? tun->Bind() : nullptr;
  if (!bind) return base::Ok();
  std::vector<netx::AddrPort> to = targets.empty() ? computeDirectProbeTargets(peer) : targets;
  // One event stands for the whole call and names only the first target; with no targets it is
  // still emitted, with an empty one.
  reportSend(peer, to.empty() ? std::string() : to.front().String(), packet, "direct", "");
  for (const auto& t : to) (void)bind->SendDiscoUDP(t, packet);
  return base::Ok();
}

base::Status discoSenderAdapter::SendRelayProbe(const linkfsm::Key& peer, std::span<const uint8_t> packet) {
  auto a = a_.lock();
  auto c = a ? a->relayClientForPeer(peer) : nullptr;
  if (!c) return base::Ok();
  // Reported before the send, so the event is there even if Send then fails.
  reportSend(peer, "derp:" + shortDiscoKey(peer), packet, "relay", "");
  return c->Send(peer, packet);
}

base::Status discoSenderAdapter::SendRelayProbeVia(const std::string& region, const linkfsm::Key& peer,
                                                   std::span<const uint8_t> packet) {
  auto a = a_.lock();
  auto c = a ? a->relayClientForRegion(region) : nullptr;
  if (!c) return base::Ok();
  reportSend(peer, "derp:" + shortDiscoKey(peer), packet, "relay-cmp", region);
  return c->Send(peer, packet);
}

// Unlike the probes, this fails when there is no agent or relay client, so the caller learns that
// the peer was not told.
base::Status discoSenderAdapter::SendCallMeMaybe(const linkfsm::Key& peer,
                                                 const std::vector<netx::AddrPort>& endpoints) {
  auto a = a_.lock();
  if (!a) return base::Failf("no relay client for peer");
  crypto::PrivateKey key;
  {
    // The lock covers only the key copy. relayClientForPeer takes the same mutex, which is not
    // recursive, so calling it inside this block would deadlock.
    std::lock_guard lk(a->mu);
    key = a->session.wgKey;
  }
  auto c = a->relayClientForPeer(peer);
  if (!c) return base::Failf("no relay client for peer");
  auto pkt = disco::EncodeCallMeMaybe(static_cast<uint64_t>(nonceNow().UnixNano()), endpoints, key.Public().bytes);
  return c->Send(peer, pkt);
}

// ---- targets and texts ----

std::vector<netx::AddrPort> computeDirectProbeTargetsFromInputs(const std::vector<protocol::Device>& devices,
                                                                const std::vector<netx::Prefix>& lan,
                                                                const linkfsm::Key& peer) {
  // The result starts with the peer's Endpoint, if usable, followed by its LocalEndpoints in their
  // listed order, without duplicates. An unknown peer gives an empty list.
  std::string want = base::Base64Encode(std::span<const uint8_t>(peer));
  const protocol::Device* dev = nullptr;
  for (const auto& d : devices) {
    if (d.PublicKey == want) {
      dev = &d;
      break;
    }
  }
  std::vector<netx::AddrPort> out;
  if (!dev) return out;
  std::set<std::string> seen;
  auto take = [&](const netx::AddrPort& ap) {
    if (seen.insert(ap.String()).second) out.push_back(ap);
  };
  if (dev->Endpoint && !dev->Endpoint->empty() && !dev->Endpoint->starts_with("derp:")) {
    if (auto ap = netx::AddrPort::Parse(*dev->Endpoint); ap && !iputil::RejectAsProbeTarget(ap->addr())) take(*ap);
  }
  // Counts only public IPv6 addresses taken from LocalEndpoints; one that came in as Endpoint does
  // not use up the limit.
  int publicV6 = 0;
  for (const auto& text : dev->LocalEndpoints) {
    auto ap = netx::AddrPort::Parse(text);
    if (!ap) continue;
    if (iputil::IsPublicV6(ap->addr())) {
      if (iputil::RejectAsProbeTarget(ap->addr()) || publicV6 >= kMaxPublicV6Targets) continue;
      // Tested before the count goes up, so an address that is already listed does not take a
      // place from a new one.
      if (seen.count(ap->String())) continue;
      ++publicV6;
      take(*ap);
      continue;
    }
    if (inAnyPrefix(lan, ap->addr())) take(*ap);
  }
  return out;
}

// Reads bytes 5 to 12 of the packet as a big-endian number. A packet under 45 bytes gives 0, which
// also keeps the loop inside the buffer.
uint64_t discoProbeNonce(std::span<const uint8_t> packet) {
  if (packet.size() < 45) return 0;
  uint64_t n = 0;
  for (size_t i = 5; i < 13; ++i) n = (n << 8) | packet[i];
  return n;
}

// Shows the upper half only: 0x0123456789abcdef becomes 01234567.
std::string shortDiscoNonce(uint64_t nonce) { return fmt::format("{:08x}", static_cast<uint32_t>(nonce >> 32)); }

std::string shortDiscoKey(const linkfsm::Key& peer) {
  // Eight base64 characters cover the first six bytes of the key, enough for a log text but not a
  // unique name.
  return base::Base64Encode(std::span<const uint8_t>(peer)).substr(0, 8);
}

// Returns the first local endpoint inside one of the given subnets, in the parsed address's own
// spelling, or an empty string if none fits.
std::string matchLANEndpoint(const std::vector<std::string>& localEndpoints, const std::vector<netx::Prefix>& lan) {
  for (const auto& l : localEndpoints) {
    auto ap = netx::AddrPort::Parse(l);
    if (ap && inAnyPrefix(lan, ap->addr())) return ap->String();
  }
  return "";
}

bool selectedEndpointIsLAN(const std::string& endpoint, const std::vector<netx::Prefix>& lan,
                           const std::vector<netx::Prefix>& excluded) {
  if (endpoint.empty() || endpoint.starts_with("derp:")) return false;
  auto ap = netx::AddrPort::Parse(endpoint);
  if (!ap) return false;
  // The exclusion wins: an address inside both a LAN subnet and an excluded prefix does not count
  // as LAN.
  return inAnyPrefix(lan, ap->addr()) && !inAnyPrefix(excluded, ap->addr());
}

}  // namespace kavri::agent
