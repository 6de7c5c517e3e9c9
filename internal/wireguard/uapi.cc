// Configuration set and get in the cross-platform text, and its socket.
#include "internal/wireguard/uapi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/wireguard/device_impl.h"

namespace kavri::wireguard {
namespace {

// Turns a line-based text of key=value pairs into changes on a running device, renders the
// device's state back in that form, and serves both over a Unix socket. Serve accepts connections,
// ServeConnection collects bytes, HandleUapiRequest cuts one request out of them and calls IpcSet
// or IpcGet. IpcSet parses the text into a ConfigChange before it touches the device, then applies
// it under updown_mu_. Locks nest from updown_mu_ to state_mu_ to a peer's own locks or
// allowed_mu_. Work that expires sessions or sends packets is collected under state_mu_ and run
// after its release.
base::Error UapiError(int errnum, std::string text) {
  return base::Error::WithCause(std::move(text), base::Error::FromErrno(errnum));
}

// The length is checked before decoding, and the decoded size again before the copy, so memcpy
// reads exactly kKeyLen bytes.
std::optional<Key> ParseHexKey(std::string_view v) {
  if (v.size() != 2 * kKeyLen) return std::nullopt;
  auto b = base::HexDecode(v);
  if (!b || b->size() != kKeyLen) return std::nullopt;
  Key k;
  memcpy(k.data(), b->data(), kKeyLen);
  return k;
}

// Accepts plain decimal digits that fill the whole value. from_chars reports a number too large
// for T as an error, so "65536" fails as uint16_t; "80x" fails because parsing stops before the
// end.
template <typename T>
std::optional<T> ParseUint(std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// One allowed_ip line. A list of these keeps the order of the text, since an insert and a removal
// of the same prefix do not commute.
struct AllowedIpOp {
  netx::Prefix prefix;
  bool remove = false;
};

// One peer section as parsed; applied only once the whole text is valid.
struct PeerChange {
  Key public_key{};
  bool update_only = false;
  bool remove = false;
  // An empty optional means the text did not name the setting, which leaves the current value
  // alone. The exception is the keepalive of a peer kept by replace_peers, which falls back to 0.
  std::optional<Key> preshared_key;
  std::optional<EndpointPtr> endpoint;
  std::optional<uint16_t> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<AllowedIpOp> allowed_ips;
};

// Settings that precede the first peer, then the peer sections in text order. One public key may
// appear in several sections; they are applied one after the other.
struct ConfigChange {
  std::optional<Key> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerChange> peers;
};

// Works in two modes, told apart by `peer`: device keys are accepted while it is null, peer keys
// from the first public_key on. The first bad line fails the whole text. The bind is used just to
// parse endpoints, whose form depends on it.
base::Result<ConfigChange> ParseConfig(std::string_view text, Bind& bind) {
  ConfigChange c;
  // Points into c.peers, which may reallocate as it grows, so it is taken afresh from back() after
  // each emplace_back.
  PeerChange* peer = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves nothing to parse. The npos case needs its own branch:
    // npos + 1 wraps to 0 and would yield the same text forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;  // a blank line ends the request
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(UapiError(EINVAL, fmt::format("failed to parse line {:?}", std::string(line))));
    }
    // The split is at the first '=', so a value may contain further ones.
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    auto invalid = [&](std::string_view what) {
      return base::Fail(
          UapiError(EINVAL, fmt::format("failed to set {}: invalid value {:?}", what, std::string(value))));
    };
    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return invalid("public_key");
      // Each public_key line opens a new section, even for a key seen before.
      c.peers.emplace_back();
      peer = &c.peers.back();
      peer->public_key = *k;
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return invalid("private_key");
        c.private_key = *k;
      } else if (key == "listen_port") {
        auto p = ParseUint<uint16_t>(value);
        if (!p) return invalid("listen_port");
        c.listen_port = *p;
      } else if (key == "fwmark") {
        auto m = ParseUint<uint32_t>(value);
        if (!m) return invalid("fwmark");
        c.fwmark = *m;
      } else if (key == "replace_peers") {
        // Flags have no "false" form: any value but "true" is an error, here and for the peer
        // flags below.
        if (value != "true") return invalid("replace_peers");
        c.replace_peers = true;
      } else {
        return base::Fail(UapiError(EINVAL, fmt::format("invalid UAPI device key: {:?}", std::string(key))));
      }
      continue;
    }
    if (key == "update_only") {
      if (value != "true") return invalid("update_only");
      peer->update_only = true;
    } else if (key == "remove") {
      if (value != "true") return invalid("remove");
      peer->remove = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return invalid("preshared_key");
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ep = bind.ParseEndpoint(value);
      if (!ep) {
        // The outer error carries the readable text, the inner cause the EINVAL that the protocol
        // reply needs.
        return base::Fail(base::Error::WithCause(
            fmt::format("failed to set endpoint {:?}: {}", std::string(value), ep.error().text()),
            base::Error::WithCause(ep.error().text(), base::Error::FromErrno(EINVAL))));
      }
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto s = ParseUint<uint16_t>(value);
      if (!s) return invalid("persistent_keepalive_interval");
      peer->persistent_keepalive = *s;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid("replace_allowed_ips");
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      AllowedIpOp op;
      std::string_view v = value;
      if (!v.empty() && v[0] == '-') {
        op.remove = true;
        v.remove_prefix(1);
      }
      auto p = netx::Prefix::Parse(v);
      if (!p) return invalid("allowed_ip");
      op.prefix = *p;
      peer->allowed_ips.push_back(op);
    } else if (key == "protocol_version") {
      // Checked and then dropped; nothing is stored for it.
      if (value != "1") return invalid("protocol_version");
    } else {
      return base::Fail(UapiError(EINVAL, fmt::format("invalid UAPI peer key: {:?}", std::string(key))));
    }
  }
  return c;
}

// Keepalives a configuration change sends itself before it returns; more
// are sent by a task.
constexpr size_t kInlineKeepalives = 64;

// Called before a new peer enters the tables, so a peer found through them already has its remote
// static key set.
void InitRemoteStatic(Peer& peer) {
  std::lock_guard lock(peer.handshake_mu);
  peer.handshake.remote_static = peer.public_key;
}

}  // namespace

// An error without an errno becomes EINVAL; a 0 here would make a failed request read as a
// success.
int UapiErrno(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e != 0 ? e : EINVAL;
}

// Applies a whole configuration text in stages: parse, mark and port, peers and prefixes under
// state_mu_, then session expiry and keepalives. A text that does not parse returns before any
// lock is taken and changes nothing.
base::Status DeviceImpl::IpcSet(std::string_view text) {
  auto parsed = ParseConfig(text, *bind_);
  if (!parsed) return base::Fail(parsed.error());
  ConfigChange& c = *parsed;

  // Held to the end of the function, so two sets cannot interleave between the stages that drop
  // state_mu_.
  std::lock_guard updown(updown_mu_);
  if (closed_) return base::Fail(UapiError(EIO, "device closed"));

  // The mark and the port first: they are the only steps that can fail,
  // so nothing else has changed when one does.
  uint32_t old_mark;
  uint16_t old_port;
  {
    // Copied out so that state_mu_ is not held across the socket calls below; the old mark is also
    // needed to undo the change if the port fails.
    std::shared_lock lock(state_mu_);
    old_mark = fwmark_;
    old_port = listen_port_;
  }
  if (c.fwmark && *c.fwmark != old_mark) {
    // A mark the kernel refuses (no CAP_NET_ADMIN) fails the whole set with
    // the errno the protocol uses for a socket it cannot update.
    if (up_) {
      // The socket is changed before fwmark_, so a refusal leaves the stored mark as it was. While
      // the device is down just the stored value changes.
      if (auto st = bind_->SetMark(*c.fwmark); !st) {
        return base::Fail(
            base::Error::WithCause(fmt::format("failed to update fwmark: {}", st.error().text()),
                                   base::Error::WithCause(st.error().text(), base::Error::FromErrno(EADDRINUSE))));
      }
    }
    std::unique_lock lock(state_mu_);
    fwmark_ = *c.fwmark;
  }
  if (c.listen_port && *c.listen_port != old_port) {
    if (auto st = RebindLocked(*c.listen_port); !st) {
      // The mark was already changed above, so it is put back before the error is returned. The
      // result of this second SetMark is dropped because the caller is told about the port.
      if (c.fwmark && *c.fwmark != old_mark) {
        {
          std::unique_lock lock(state_mu_);
          fwmark_ = old_mark;
        }
        if (up_) (void)bind_->SetMark(old_mark);
      }
      // A port in use keeps its own errno; any other failure to rebind is reported as EIO.
      int err = base::ErrnoOf(st.error()) == EADDRINUSE ? EADDRINUSE : EIO;
      return base::Fail(base::Error::WithCause(fmt::format("failed to set listen_port: {}", st.error().text()),
                                               base::Error::WithCause(st.error().text(), base::Error::FromErrno(err))));
    }
  }

  // replace_peers removes every peer the text does not name again. A peer
  // it names with the same preshared key is kept with its sessions,
  // endpoint and counters, and gets the rest of its configuration anew
  // (allowed IPs, keepalive) as a new peer would: a whole configuration
  // applied again (`wg setconf`) loses no packet of an unchanged peer.
  std::unordered_map<Key, Key, KeyHash> kept_psk;  // key -> the preshared key the text leaves it
  if (c.replace_peers) {
    // Keys with a remove or update_only section. They are erased after the loop, so the order of
    // sections does not matter: one such section is enough for the existing peer not to be kept.
    std::unordered_map<Key, bool, KeyHash> removed;
    for (const PeerChange& pc : c.peers) {
      if (pc.remove || pc.update_only) {
        removed[pc.public_key] = true;
        continue;
      }
      // Repeated sections of one key share an entry: the last preshared key named wins, and a
      // later section without one leaves it. Key{} stands for a peer whose sections name none.
      auto [it, inserted] = kept_psk.try_emplace(pc.public_key, Key{});
      if (pc.preshared_key) it->second = *pc.preshared_key;
    }
    for (const auto& [k, gone] : removed) kept_psk.erase(k);
  }

  // Filled under state_mu_ and used after its release.
  std::vector<std::shared_ptr<Peer>> keepalive_now;
  std::vector<std::shared_ptr<Peer>> expire;
  // Allowed-IP changes, applied together once every peer section is: the
  // data path never sees a peer between its old and new prefixes.
  struct AllowedChange {
    std::shared_ptr<Peer> peer;
    bool replace = false;
    std::vector<AllowedIpOp> ops;
  };
  std::vector<AllowedChange> allowed;
  {
    std::unique_lock lock(state_mu_);
    // Setting the key already in use is skipped, so applying the same configuration again does not
    // expire the sessions.
    if (c.private_key && (!has_private_key_ || *c.private_key != private_key_)) {
      private_key_ = *c.private_key;
      // A key for which IsZero holds switches the identity off, and the public key then falls back
      // to Key{}. The cookie checker depends on the public key, so it is set up after it.
      has_private_key_ = !IsZero(private_key_);
      public_key_ = has_private_key_ ? PublicFromPrivate(private_key_) : Key{};
      cookie_checker_.Init(public_key_);
      {
        // Every peer's static-static DH is recomputed at its next handshake.
        std::lock_guard l(identity_mu_);
        identity_private_ = private_key_;
        identity_set_ = has_private_key_;
        ++identity_gen_;
      }
      // A peer with our own key cannot be talked to.
      if (has_private_key_) {
        if (auto it = peers_by_key_.find(public_key_); it != peers_by_key_.end()) {
          // The argument is a copy of the pointer, so the peer stays alive even when its map
          // entry, which held the original, is erased during the call.
          RemovePeerLocked(std::shared_ptr<Peer>(it->second.peer));
        }
      }
      // The remaining peers' current keypairs belong to the old identity. They are expired further
      // down, once state_mu_ is free.
      for (auto& p : peers_) expire.push_back(p);
    }
    // Peers kept by replace_peers whose section has not been applied yet.
    std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> to_reset;
    if (c.replace_peers) {
      for (auto& p : PeersLocked()) {
        auto want = kept_psk.find(p->public_key);
        bool keep = want != kept_psk.end();
        if (keep) {
          // The preshared key is part of the handshake state, so it is compared under the
          // handshake lock. A different one means the peer is removed here and created anew by its
          // section below.
          std::lock_guard l(p->handshake_mu);
          keep = p->handshake.preshared_key == want->second;
        }
        if (keep) {
          to_reset[p->public_key] = p;
        } else {
          RemovePeerLocked(p);
        }
      }
    }
    for (PeerChange& pc : c.peers) {
      if (has_private_key_ && pc.public_key == public_key_) continue;  // our own key: ignored
      std::shared_ptr<Peer> peer;
      if (auto it = peers_by_key_.find(pc.public_key); it != peers_by_key_.end()) peer = it->second.peer;
      if (!peer) {
        // Updating or removing an unknown peer is silently skipped, not an error. After
        // replace_peers this also covers an update_only peer that was just removed.
        if (pc.update_only || pc.remove) continue;
        peer = std::make_shared<Peer>(pc.public_key);
        InitRemoteStatic(*peer);
        // Appended, so IpcGet lists peers in the order they were added. The position is stored in
        // the key table beside the peer.
        auto pos = peers_.insert(peers_.end(), peer);
        peers_by_key_[pc.public_key] = {peer, pos};
        // A peer added to a device that is already up must be marked running here.
        if (up_) {
          std::lock_guard l(peer->mu);
          peer->running = true;
        }
        log_.Verbosef("{} - UAPI: Created", peer->Name());
      }
      if (pc.remove) {
        log_.Verbosef("{} - UAPI: Removing", peer->Name());
        RemovePeerLocked(peer);
        continue;
      }
      // True for the first section of a kept peer and false for later ones, because erase takes
      // the key out. A second section for the same key therefore adds to the first instead of
      // wiping it.
      bool reset = to_reset.erase(pc.public_key) > 0;
      if (pc.preshared_key) {
        std::lock_guard l(peer->handshake_mu);
        peer->handshake.preshared_key = *pc.preshared_key;
      }
      bool keepalive_on = false;
      {
        std::lock_guard l(peer->mu);
        if (pc.endpoint) peer->endpoint = *pc.endpoint;
        // Read before the reset, so a value that stays the same does not count as turned on. Old
        // 25 with 25 in the text goes 25, 0, 25 and sends nothing; old 0 with 25 sends one
        // keepalive.
        uint16_t old = peer->persistent_keepalive;
        if (reset) peer->persistent_keepalive = 0;
        if (pc.persistent_keepalive) peer->persistent_keepalive = *pc.persistent_keepalive;
        keepalive_on = old == 0 && peer->persistent_keepalive != 0;
        // Without an endpoint there is nowhere to send to, and a device that is down sends
        // nothing.
        if (keepalive_on && up_ && peer->endpoint) keepalive_now.push_back(peer);
      }
      // A reset peer is recorded even when its section lists no prefix, since its old prefixes
      // must still go.
      if (reset || pc.replace_allowed_ips || !pc.allowed_ips.empty()) {
        allowed.push_back({peer, reset || pc.replace_allowed_ips, std::move(pc.allowed_ips)});
      }
    }
    if (!allowed.empty()) {
      std::unique_lock l(allowed_mu_);
      for (const AllowedChange& ch : allowed) {
        // The wipe comes before the peer's own operations, which then build the new list from
        // empty.
        if (ch.replace) allowed_ips_.RemoveByPeer(ch.peer);
        for (const auto& op : ch.ops) {
          if (op.remove) {
            allowed_ips_.Remove(op.prefix, ch.peer);
          } else {
            allowed_ips_.Insert(op.prefix, ch.peer);
          }
        }
      }
    }
  }
  for (auto& p : expire) ExpireCurrentKeypairs(*p);
  // Turning persistent keepalive on sends one at once, which brings the
  // session up without waiting for traffic. Each may start a handshake (key
  // agreements and a send), so a large set hands them to a task and returns
  // without waiting for thousands of handshakes; the task stops when the
  // device closes.
  if (keepalive_now.size() <= kInlineKeepalives) {
    for (auto& p : keepalive_now) SendKeepalive(p);
  } else {
    // The captured pointer keeps the device alive while the task runs, and the peers are moved in
    // so they outlive this call.
    auto self = shared_from_this();
    StartTask(core_tasks_, "wg-keepalive", [self, peers = std::move(keepalive_now)] {
      for (const auto& p : peers) {
        if (self->closed_.load()) return;
        self->SendKeepalive(p);
      }
    });
  }
  return base::Ok();
}

// Builds the text without its closing errno line, which HandleUapiRequest adds. The shared lock
// spans the whole walk, so no peer is added or removed halfway; traffic counters still move while
// it runs. A port or mark of 0 and an unset private key are left out.
base::Result<std::string> DeviceImpl::IpcGet() {
  std::string out;
  std::shared_lock lock(state_mu_);
  if (has_private_key_) out += "private_key=" + base::HexEncode(private_key_) + "\n";
  if (listen_port_ != 0) out += fmt::format("listen_port={}\n", listen_port_);
  if (fwmark_ != 0) out += fmt::format("fwmark={}\n", fwmark_);
  for (const auto& peer : peers_) {
    Key psk;
    {
      // Each peer lock is held just long enough to copy values; the text is formatted after its
      // release.
      std::lock_guard l(peer->handshake_mu);
      psk = peer->handshake.preshared_key;
    }
    EndpointPtr ep;
    uint16_t keepalive;
    {
      std::lock_guard l(peer->mu);
      ep = peer->endpoint;
      keepalive = peer->persistent_keepalive;
    }
    out += "public_key=" + base::HexEncode(peer->public_key) + "\n";
    out += "preshared_key=" + base::HexEncode(psk) + "\n";
    out += "protocol_version=1\n";
    if (ep) out += "endpoint=" + ep->DstToString() + "\n";
    int64_t ns = peer->last_handshake_ns.load();
    // Seconds and remainder of one value: 1'700'000'000'250'000'000 ns prints as 1700000000 and
    // 250000000. The value is loaded once so that both parts belong to the same handshake.
    out += fmt::format("last_handshake_time_sec={}\n", ns / 1'000'000'000);
    out += fmt::format("last_handshake_time_nsec={}\n", ns % 1'000'000'000);
    out += fmt::format("tx_bytes={}\n", peer->tx_bytes.load());
    out += fmt::format("rx_bytes={}\n", peer->rx_bytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", keepalive);
    std::shared_lock al(allowed_mu_);
    for (const auto& p : allowed_ips_.EntriesFor(peer)) out += "allowed_ip=" + p.String() + "\n";
  }
  return out;
}

// Lists peers that have an authenticated direct endpoint, with the age of each; the others are
// skipped.
std::vector<AuthenticatedSource> DeviceImpl::AuthenticatedDirectSources() {
  std::vector<AuthenticatedSource> out;
  SteadyTime now = clock_.Now();
  std::shared_lock lock(state_mu_);
  for (const auto& peer : peers_) {
    EndpointPtr ep;
    SteadyTime at;
    {
      std::lock_guard l(peer->mu);
      ep = peer->authenticated_direct;
      at = peer->authenticated_direct_at;
    }
    if (!ep) continue;
    // `now` was read before the locks, so a timestamp written since may be later than it. The
    // clamp turns such a negative age into zero.
    out.push_back({peer->public_key, ep->DstToString(), std::max(now - at, base::Duration::zero())});
  }
  return out;
}

// The copied pointer keeps the peer valid after state_mu_ is released, even if it is removed
// meanwhile. Endpoints and their time are copied together under the peer's lock; the counters are
// read later, one by one.
std::optional<PeerStatus> DeviceImpl::LookupPeer(const Key& public_key) {
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(state_mu_);
    auto it = peers_by_key_.find(public_key);
    if (it == peers_by_key_.end()) return std::nullopt;
    peer = it->second.peer;
  }
  EndpointPtr ep;
  EndpointPtr auth;
  SteadyTime auth_at;
  {
    std::lock_guard l(peer->mu);
    ep = peer->endpoint;
    auth = peer->authenticated_direct;
    auth_at = peer->authenticated_direct_at;
  }
  PeerStatus st;
  if (ep) st.endpoint = ep->DstToString();
  if (auth) {
    st.authenticated_endpoint = auth->DstToString();
    st.authenticated_age = std::max(clock_.Now() - auth_at, base::Duration::zero());
  }
  st.last_handshake_ns = peer->last_handshake_ns.load();
  st.rx_bytes = peer->rx_bytes.load();
  st.tx_bytes = peer->tx_bytes.load();
  return st;
}

// The slots are a cache that the caller passes in again on the next call, slot i belonging to
// keys[i]. Keeping the keys in the same order is what saves the endpoint texts from being made
// again.
void DeviceImpl::ReadPeersLive(std::span<const Key> keys, std::vector<PeerLiveSlot>& slots) {
  slots.resize(keys.size());
  const SteadyTime now = clock_.Now();
  // Only the table is read under its lock; each peer's own lock is taken
  // briefly, and a text is made only for an endpoint object not seen in
  // the slot before.
  std::shared_lock lock(state_mu_);
  for (size_t i = 0; i < keys.size(); ++i) {
    PeerLiveSlot& slot = slots[i];
    // Another key now has this position, so everything cached for the former one is dropped.
    if (slot.key != keys[i]) {
      slot = PeerLiveSlot{};
      slot.key = keys[i];
    }
    auto it = peers_by_key_.find(keys[i]);
    slot.found = it != peers_by_key_.end();
    // The other fields keep what an earlier call left in them, so `found` must be checked before
    // they are used.
    if (!slot.found) continue;
    Peer& peer = *it->second.peer;
    EndpointPtr ep, auth;
    SteadyTime authAt;
    {
      std::lock_guard l(peer.mu);
      // Comparing addresses is enough to detect a change: the slot holds its own reference to the
      // old object, so a new endpoint cannot reuse that address. `ep` stays null when nothing
      // changed.
      if (peer.endpoint.get() != slot.endpoint_of.get()) ep = peer.endpoint;
      if (peer.authenticated_direct.get() != slot.authenticated_of.get()) auth = peer.authenticated_direct;
      // When the peer has lost its endpoint, `ep` is null as well; dropping the reference is what
      // makes the branch below clear the text.
      if (!peer.endpoint) slot.endpoint_of.reset();
      if (!peer.authenticated_direct) slot.authenticated_of.reset();
      authAt = peer.authenticated_direct_at;
    }
    if (ep) {
      slot.endpoint = ep->DstToString();
      slot.endpoint_of = std::move(ep);
    } else if (!slot.endpoint_of) {
      slot.endpoint.clear();
    }
    if (auth) {
      slot.authenticated_endpoint = auth->DstToString();
      slot.authenticated_of = std::move(auth);
    } else if (!slot.authenticated_of) {
      slot.authenticated_endpoint.clear();
    }
    slot.authenticated_age = slot.authenticated_of ? std::max(now - authAt, base::Duration::zero()) : base::Duration{};
    slot.last_handshake_ns = peer.last_handshake_ns.load();
  }
}

// Handles the first request in `buffer`. No value means that it is still incomplete and the caller
// should read more; otherwise `consumed` says how many bytes to drop, and `close` that the
// connection ends after the reply.
std::optional<UapiReply> HandleUapiRequest(Device& device, std::string_view buffer) {
  size_t nl = buffer.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view op = buffer.substr(0, nl);
  if (op == "get=1") {
    if (buffer.size() < nl + 2) return std::nullopt;
    UapiReply r;
    // The request is the line and a blank one: for "get=1\n\n" nl is 5 and 7 bytes are consumed.
    r.consumed = nl + 2;
    if (buffer[nl + 1] != '\n') return UapiReply{"errno=22\n\n", buffer.size(), true};
    auto text = device.IpcGet();
    r.reply = text ? *text + "errno=0\n\n" : fmt::format("errno={}\n\n", UapiErrno(text.error()));
    return r;
  }
  if (op == "set=1") {
    // The search starts at the newline of the first line, so an empty body is found too:
    // "set=1\n\n" gives end = 5, an empty body and 7 bytes consumed. For "set=1\nfwmark=5\n\n" end
    // is 14, the body is "fwmark=5\n" and 16 bytes are consumed.
    size_t end = buffer.find("\n\n", nl);
    if (end == std::string_view::npos) return std::nullopt;
    UapiReply r;
    r.consumed = end + 2;
    std::string_view body = buffer.substr(nl + 1, end + 1 - (nl + 1));
    auto st = device.IpcSet(body);
    r.reply = st ? "errno=0\n\n" : fmt::format("errno={}\n\n", UapiErrno(st.error()));
    return r;
  }
  // With an unknown operation the end of the request is unknown as well, so the whole buffer is
  // dropped and the connection closed.
  return UapiReply{"errno=22\n\n", buffer.size(), true};
}

// Creates the socket at `path` and returns a server that is already accepting. `device` is held by
// reference and must outlive the server.
base::Result<std::unique_ptr<UapiServer>> UapiServer::Listen(const std::string& path, Device& device) {
  sockaddr_un sa{};
  // A path of exactly the array's size is refused too, which leaves room for the terminating zero
  // that sa{} provides.
  if (path.size() >= sizeof sa.sun_path) return base::Failf("socket path too long: {}", path);
  std::string dir = path.substr(0, path.rfind('/'));
  // Creates the last directory of the path if needed; its parents must exist.
  if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", dir, errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::SyscallError("socket", errno));
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.data(), path.size());
  // A socket left by a process that died is replaced; one that answers is not.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::close(fd);
    return base::Fail(base::PathError("listen", path, EADDRINUSE));
  }
  ::unlink(path.c_str());
  // The socket file gets its mode at bind, so the mask is narrowed around that call to give access
  // to the owner alone. The mask belongs to the whole process and is restored at once.
  mode_t old = umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("listen", path, err));
  }
  return std::unique_ptr<UapiServer>(new UapiServer(path, fd, device));
}

UapiServer::UapiServer(std::string path, int fd, Device& device)
    : path_(std::move(path)), listener_(fd), device_(device) {
  // Started in the body, when the members that Serve uses are constructed.
  task_ = std::jthread([this] { Serve(); });
}

UapiServer::~UapiServer() { Close(); }

// Stops in a fixed order: set closing_, close the connections, wake Serve from its wait for a free
// place, close the listener to wake it from its wait for a connection, join it, and then join the
// connection tasks. A repeated call returns at the first check.
void UapiServer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    for (auto& c : clients_) c.fd->Close();
  }
  cv_.notify_all();
  listener_.Close();
  if (task_.joinable()) task_.join();
  std::vector<Client> clients;
  {
    // The list is taken out so that the joins below run without mu_. A connection task takes mu_
    // before it ends, and joining it with the lock held would deadlock.
    std::lock_guard lock(mu_);
    clients.swap(clients_);
  }
  for (auto& c : clients) {
    c.fd->Close();  // accepted after the loop above
    if (c.task.joinable()) c.task.join();
  }
  ::unlink(path_.c_str());
}

// Joins and removes finished connections; the caller holds mu_.
void UapiServer::ReapLocked() {
  std::erase_if(clients_, [](Client& c) {
    if (!c.done->load()) return false;
    c.task.join();
    return true;
  });
}

void UapiServer::Serve() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      ReapLocked();
      // The predicate reaps as well, because a finished connection counts against kMaxClients
      // until it is taken off the list.
      cv_.wait(lock, [&] {
        ReapLocked();
        return closing_ || clients_.size() < static_cast<size_t>(kMaxClients);
      });
      if (closing_) return;
    }
    auto use = listener_.Acquire();
    if (!use) return;
    int conn = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // The listener does not block, so it is polled, without a time limit, just when no
      // connection is pending. Closing the listener ends the wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (listener_.Wait(use, POLLIN, -1) == SharedFd::WaitResult::kClosed) return;
      }
      continue;
    }
    // The descriptor and the flag are shared with the task instead of referring to the Client,
    // which moves when the vector grows or is reaped.
    Client c{std::make_shared<SharedFd>(conn), {}, std::make_shared<std::atomic<bool>>(false)};
    // Held until the client is in the list. Close sets closing_ under the same lock, so either it
    // is seen here or Close finds the entry; the new task cannot report itself done before then
    // either.
    std::lock_guard lock(mu_);
    if (closing_) return;  // the SharedFd closes the connection
    c.task = std::jthread([this, fd = c.fd, done = c.done] {
      ServeConnection(*fd);
      fd->Close();
      // Under the lock: once Serve sees `done` the task takes it no more,
      // so joining it there cannot wait on Serve itself.
      std::lock_guard l(mu_);
      done->store(true);
      cv_.notify_all();
    });
    clients_.push_back(std::move(c));
  }
}

// Answers requests on one connection in turn until the client leaves, a deadline passes, the
// descriptor is closed or a reply asks for the end.
void UapiServer::ServeConnection(SharedFd& fd) {
  auto use = fd.Acquire();
  if (!use) return;
  using Clock = std::chrono::steady_clock;
  // The deadline of the request being read, and then of its reply.
  Clock::time_point deadline = Clock::now() + kRequestTimeout;
  // Waits for what is left until the deadline, not for a fresh timeout, so a client that sends a
  // byte at a time gains no extra time. Less than one millisecond left truncates to 0 and counts
  // as expired.
  auto wait = [&](short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    return fd.Wait(use, events, static_cast<int>(left)) == SharedFd::WaitResult::kReady;
  };
  std::string buf;
  char chunk[4096];
  for (;;) {
    // Answers every complete request already buffered before reading again, so a client may send
    // several at once.
    while (auto r = HandleUapiRequest(device_, buf)) {
      size_t off = 0;
      while (off < r->reply.size()) {
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE. A send may
        // take part of the reply; `off` marks where to go on.
        ssize_t w = ::send(use.fd(), r->reply.data() + off, r->reply.size() - off, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!wait(POLLOUT)) return;
          continue;
        }
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      buf.erase(0, r->consumed);
      if (r->close) return;
      deadline = Clock::now() + kRequestTimeout;  // the next request's own
    }
    // Checked before each read, so the buffer can exceed 1 MiB by at most one chunk of 4096 bytes.
    if (buf.size() > (1 << 20)) return;  // no request is this large
    ssize_t n = ::recv(use.fd(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLIN)) return;
      continue;
    }
    // 0 means the client closed its side; an incomplete request is then discarded.
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace kavri::wireguard
