/*
 * Answers the link state machine's questions about WireGuard peers, either by a tunnel lookup on
 * each call or through a view frozen for one tick. The adapter builds the view and passes it the
 * tunnel, the clock and the slot pool. The view takes the pool's spare slots, fills them in one
 * read and returns them when it is destroyed. Each question to the view goes through get, which
 * tries the named peers before the ones read on demand.
 */
#include "internal/agent/wgstate_adapter.h"

#include "internal/base/encoding.h"

namespace kavri::agent {

namespace {

std::string keyText(const linkfsm::Key& k) { return base::Base64Encode(std::span<const uint8_t>(k)); }

base::Duration ageSince(const base::Clock& clock, base::Time t) {
  if (t.IsZero()) return base::kMaxDuration;
  return std::chrono::duration_cast<base::Duration>(clock.WallNow() - t.ToSystem());
}

// The authenticated source as the link machine takes it; none when the
// text is not an address and port.
linkfsm::WGAuthenticated authenticated(const base::Clock& clock, const std::string& endpoint, base::Time at) {
  if (endpoint.empty() || at.IsZero()) return {};
  auto addr = netx::AddrPort::Parse(endpoint);
  if (!addr) return {};
  base::Duration age = ageSince(clock, at);
  return {netx::AddrPort(addr->addr().Unmap(), addr->port()),
          age < base::Duration::zero() ? base::Duration::zero() : age};
}

}  // namespace

wgSnapshot::wgSnapshot(std::shared_ptr<wg::Tunnel> tun, const base::Clock& clock,
                       const std::vector<linkfsm::Key>& peers, std::shared_ptr<wgSlotPool> pool)
    : tun_(std::move(tun)), clock_(clock), pool_(std::move(pool)), readAt_(base::Time::FromSystem(clock_.WallNow())) {
  if (!tun_) return;
  if (pool_) {
    std::lock_guard lk(pool_->mu);
    // The swap empties the pool, so a second view alive at the same time starts with no slots
    // instead of sharing these.
    named_.swap(pool_->spare);
  }
  tun_->ReadPeersLive(peers, named_);
}

wgSnapshot::~wgSnapshot() {
  if (!pool_) return;
  std::lock_guard lk(pool_->mu);
  // Kept for the next view unless one came back meanwhile.
  if (pool_->spare.empty()) pool_->spare.swap(named_);
}

std::optional<size_t> wgSnapshot::namedIndex(const linkfsm::Key& peer) {
  const size_t n = named_.size();
  size_t at = cursor_.load(std::memory_order_relaxed);
  // Tries the last hit and the one after it: with the cursor at 4, slots 4 and 5. The cursor is
  // only a hint, as the key is compared each time, so relaxed order is enough.
  for (size_t i = at; i < n && i < at + 2; ++i) {
    if (named_[i].key == peer) {
      cursor_.store(i, std::memory_order_relaxed);
      return i;
    }
  }
  std::lock_guard lk(mu_);
  if (index_.empty() && n > 0) {
    index_.reserve(n);
    for (size_t i = 0; i < n; ++i) index_.emplace(named_[i].key, i);
  }
  auto it = index_.find(peer);
  if (it == index_.end()) return std::nullopt;
  cursor_.store(it->second, std::memory_order_relaxed);
  return it->second;
}

const wireguard::PeerLiveSlot* wgSnapshot::get(const linkfsm::Key& peer) {
  if (!tun_) return nullptr;
  // A named peer that the tunnel did not find ends here as null and is not read again, which keeps
  // the answer the same all tick.
  if (auto i = namedIndex(peer)) return named_[*i].found ? &named_[*i] : nullptr;
  std::lock_guard lk(mu_);
  auto it = others_.find(peer);
  if (it == others_.end()) {
    std::vector<wireguard::PeerLiveSlot> one;
    // Read with mu_ held, so two threads asking about one new peer cause one read. A slot that was
    // not found is kept too.
    tun_->ReadPeersLive(std::span<const linkfsm::Key>(&peer, 1), one);
    // Elements of an unordered map stay where they are as it grows.
    it = others_.emplace(peer, std::move(one.at(0))).first;
  }
  return it->second.found ? &it->second : nullptr;
}

std::string wgSnapshot::PeerEndpoint(const linkfsm::Key& peer) {
  const auto* p = get(peer);
  return p ? p->endpoint : std::string();
}

void wgSnapshot::PeerEndpointInto(const linkfsm::Key& peer, std::string& out) {
  const auto* p = get(peer);
  if (p) {
    out.assign(p->endpoint);
  } else {
    out.clear();
  }
}

base::Duration wgSnapshot::PeerHandshakeAge(const linkfsm::Key& peer) {
  const auto* p = get(peer);
  if (!p || p->last_handshake_ns == 0) return base::kMaxDuration;
  // Splits nanoseconds into seconds and the rest: 1'500'000'000 gives 1 and 500'000'000.
  return ageSince(clock_, base::Time::Unix(p->last_handshake_ns / 1'000'000'000, p->last_handshake_ns % 1'000'000'000));
}

linkfsm::WGAuthenticated wgSnapshot::PeerAuthenticatedDirect(const linkfsm::Key& peer) {
  const auto* p = get(peer);
  if (!p || p->authenticated_endpoint.empty()) return {};
  // Turns the age at the read back into a moment, so it goes on growing: a named peer 3 s old at
  // the read is 5 s old when asked 2 s later.
  const base::Time at = base::Time::FromSystem(
      readAt_.ToSystem() - std::chrono::duration_cast<std::chrono::system_clock::duration>(p->authenticated_age));
  return authenticated(clock_, p->authenticated_endpoint, at);
}

base::Duration wgStateAdapter::PeerHandshakeAge(const linkfsm::Key& peer) {
  if (!tun_) return base::kMaxDuration;
  auto st = tun_->PeerLive(keyText(peer));
  if (!st) return base::kMaxDuration;
  return ageSince(clock_, st->LastHandshake);
}

std::string wgStateAdapter::PeerEndpoint(const linkfsm::Key& peer) {
  if (!tun_) return "";
  auto p = tun_->PeerLive(keyText(peer));
  return p ? p->Endpoint : "";
}

linkfsm::WGAuthenticated wgStateAdapter::PeerAuthenticatedDirect(const linkfsm::Key& peer) {
  if (!tun_) return {};
  auto p = tun_->PeerLive(keyText(peer));
  if (!p) return {};
  return authenticated(clock_, p->AuthenticatedEndpoint, p->AuthenticatedAt);
}

std::shared_ptr<linkfsm::WGStateProvider> wgStateAdapter::SnapshotWGState(const std::vector<linkfsm::Key>& peers) {
  // The view shares ownership of the tunnel and the pool but holds the clock by reference, so the
  // clock must outlive it.
  return std::make_shared<wgSnapshot>(tun_, clock_, peers, pool_);
}

}  // namespace kavri::agent
