// The handshake messages: Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with the
// protocol's identifier, and the session keys derived from it.
#include "internal/wireguard/noise.h"

#include <cstring>
#include <string_view>

#include "internal/wireguard/device_impl.h"

namespace kavri::wireguard {
namespace {

// Both strings feed the starting hash, so the two ends need them byte for byte; with one character
// changed, the first AeadOpen fails.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Its little-endian bytes are the STUN magic cookie, which a bind that
// shares the socket with STUN would take for a STUN message.
constexpr uint32_t kStunCookieIndex = 0x42A41221;

Bytes Str(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

const Hash& InitialChainKey() {
  static const Hash c = Blake2s(Str(kConstruction));
  return c;
}
const Hash& InitialHash() {
  static const Hash h = Blake2s(InitialChainKey(), Str(kIdentifier));
  return h;
}

void MixHash(Hash& h, Bytes data) { h = Blake2s(h, data); }
// The old chaining key goes into the new one, so each later key depends on all that was mixed in
// before, in the same order.
void MixKey(Hash& c, Bytes data) { Kdf(c, data, &c); }

}  // namespace

Tai64n Tai64nFrom(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  uint32_t nanos = static_cast<uint32_t>(ns % 1'000'000'000);
  // Division truncates toward zero: -1.5 s first gives secs -1 and a remainder of -500,000,000,
  // which become secs -2 and nanos 500,000,000.
  if (ns < 0 && nanos != 0) {  // before 1970: keep nanos positive
    secs--;
    nanos = static_cast<uint32_t>(ns % 1'000'000'000 + 1'000'000'000);
  }
  // Seconds count up from 2^62 (plus 10), so times before 1970 still give a positive number that
  // sorts below later ones.
  uint64_t tai = 0x400000000000000aull + static_cast<uint64_t>(secs);
  // One step is 16,777,216 ns, about 16.8 ms: 500,000,000 becomes 486,539,264. Two initiations
  // within one step carry equal timestamps, and ConsumeInitiation refuses the second.
  nanos &= ~uint32_t{0xffffff};
  Tai64n out;
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return memcmp(a.data(), b.data(), a.size()) > 0; }

// last_timestamp survives, so replays are still caught after a session is set up. The index table
// is not touched: an index still registered must be deleted or handed to a keypair separately.
void Handshake::Clear() {
  SecureZero(local_ephemeral);
  SecureZero(remote_ephemeral);
  SecureZero(chain_key);
  SecureZero(hash);
  local_index = 0;
  remote_index = 0;
  state = HandshakeState::kZeroed;
}

Keypair::~Keypair() {
  SecureZero(send_key);
  SecureZero(recv_key);
}

// Registers a random unused index with no keypair, which marks its handshake as unfinished. A
// number already in the table makes try_emplace fail, and the loop draws again.
uint32_t DeviceImpl::NewIndex(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    uint32_t idx;
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&idx), sizeof idx));
    // 0 stands for "no index" in DeleteIndex. The cookie value matters because the messages carry
    // an index at offset 4, where STUN has its cookie.
    if (idx == 0 || idx == kStunCookieIndex) continue;
    std::unique_lock lock(index_mu_);
    if (index_.try_emplace(idx, IndexEntry{peer, nullptr}).second) return idx;
  }
}

void DeviceImpl::DeleteIndex(uint32_t index) {
  if (index == 0) return;
  std::unique_lock lock(index_mu_);
  index_.erase(index);
}

void DeviceImpl::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lock(index_mu_);
  // If the index has been deleted meanwhile, nothing is inserted; the keypair then cannot be found
  // by index.
  if (auto it = index_.find(index); it != index_.end()) it->second.keypair = kp;
}

// Returns a copy, so its shared_ptrs keep the peer and keypair alive after the lock is released.
// An unknown index gives an entry with both null.
IndexEntry DeviceImpl::LookupIndex(uint32_t index) {
  std::shared_lock lock(index_mu_);
  auto it = index_.find(index);
  return it == index_.end() ? IndexEntry{} : it->second;
}

// The caller holds the peer's handshake mutex, since the cached result lives in hs. The key is
// copied out first so that the slow X25519 runs without identity_mu_.
bool DeviceImpl::StaticStatic(Handshake& hs) {
  Key priv;
  uint64_t gen;
  bool set;
  {
    std::lock_guard lock(identity_mu_);
    priv = identity_private_;
    gen = identity_gen_;
    set = identity_set_;
  }
  if (!set) {
    hs.static_static_valid = false;
  } else if (hs.static_static_gen != gen) {
    hs.static_static_valid = X25519(priv, hs.remote_static, &hs.precomputed_static_static);
    if (!hs.static_static_valid) hs.precomputed_static_static.fill(0);
    hs.static_static_gen = gen;
  }
  SecureZero(priv);
  return hs.static_static_valid;
}

// Writes the first handshake message and leaves in hs the hash and chaining key that
// ConsumeResponse carries on from. The mixing order must match ConsumeInitiation step for step.
// The caller holds the handshake mutex.
bool DeviceImpl::CreateInitiation(const std::shared_ptr<Peer>& self, const Key& identity_public,
                                  uint8_t out[kInitiationSize]) {
  Handshake& hs = self->handshake;
  if (!StaticStatic(hs)) return false;
  hs.hash = InitialHash();
  hs.chain_key = InitialChainKey();
  hs.local_ephemeral = NewPrivateKey();
  // Drops the index of an earlier attempt, so a late response to that attempt no longer finds an
  // entry.
  DeleteIndex(hs.local_index);
  hs.local_index = NewIndex(self);

  // Clears bytes 1 to 3, which ClassifyMessage requires to be 0, and both MAC fields, which this
  // function leaves at zero.
  memset(out, 0, kInitiationSize);
  out[0] = kMessageInitiation;
  StoreLe32(out + kInitSender, hs.local_index);
  MixHash(hs.hash, hs.remote_static);
  Key eph_pub = PublicFromPrivate(hs.local_ephemeral);
  memcpy(out + kInitEphemeral, eph_pub.data(), kKeyLen);
  MixKey(hs.chain_key, eph_pub);
  MixHash(hs.hash, eph_pub);

  Key ss;
  Hash key;
  if (!X25519(hs.local_ephemeral, hs.remote_static, &ss)) return false;
  Kdf(hs.chain_key, ss, &hs.chain_key, &key);
  // Nonce 0 is fine because each derived key seals a single message. The running hash as
  // associated data ties the ciphertext to everything sent before it.
  if (!AeadSeal(Key(key), 0, identity_public, hs.hash, out + kInitStatic)) return false;
  MixHash(hs.hash, Bytes(out + kInitStatic, kKeyLen + kAeadTagLen));

  // Only the holder of one of the two static private keys can derive this key, so a timestamp that
  // opens proves who the initiator is.
  Kdf(hs.chain_key, hs.precomputed_static_static, &hs.chain_key, &key);
  Tai64n ts = Tai64nFrom(clock_.WallNow());
  if (!AeadSeal(Key(key), 0, ts, hs.hash, out + kInitTimestamp)) return false;
  MixHash(hs.hash, Bytes(out + kInitTimestamp, ts.size() + kAeadTagLen));
  SecureZero(ss);
  SecureZero(key);
  hs.state = HandshakeState::kInitiationCreated;
  return true;
}

// Works on local copies of the hash and chaining key and stores them only after both AEADs open
// and the replay and flood tests pass. A refused message thus leaves the hash, keys and state of a
// running handshake as they were.
std::shared_ptr<Peer> DeviceImpl::ConsumeInitiation(std::span<const uint8_t> msg) {
  if (msg.size() != kInitiationSize || msg[0] != kMessageInitiation) return nullptr;
  Key identity_private, identity_public;
  {
    std::shared_lock lock(state_mu_);
    if (!has_private_key_) return nullptr;
    identity_private = private_key_;
    identity_public = public_key_;
  }
  Hash hash = InitialHash();
  Hash chain_key = InitialChainKey();
  // The initiator mixed in the same key as its remote_static, so an initiation meant for another
  // device fails at the first AeadOpen.
  MixHash(hash, identity_public);
  Key remote_ephemeral;
  memcpy(remote_ephemeral.data(), msg.data() + kInitEphemeral, kKeyLen);
  MixHash(hash, remote_ephemeral);
  MixKey(chain_key, remote_ephemeral);

  Key ss;
  Hash key;
  Key peer_pk;
  bool ok = X25519(identity_private, remote_ephemeral, &ss);
  SecureZero(identity_private);
  if (!ok) return nullptr;
  Kdf(chain_key, ss, &chain_key, &key);
  if (!AeadOpen(Key(key), 0, msg.subspan(kInitStatic, kKeyLen + kAeadTagLen), hash, peer_pk.data())) return nullptr;
  MixHash(hash, msg.subspan(kInitStatic, kKeyLen + kAeadTagLen));

  std::shared_ptr<Peer> peer;
  {
    // The sender's static key is known only now that it is decrypted. The shared_ptr keeps the
    // peer alive once state_mu_ is released, which happens before handshake_mu is taken.
    std::shared_lock lock(state_mu_);
    auto it = peers_by_key_.find(peer_pk);
    if (it == peers_by_key_.end()) return nullptr;
    peer = it->second.peer;
  }
  std::lock_guard hs_lock(peer->handshake_mu);
  Handshake& hs = peer->handshake;
  if (!StaticStatic(hs)) return nullptr;
  Kdf(chain_key, hs.precomputed_static_static, &chain_key, &key);
  Tai64n ts;
  if (!AeadOpen(Key(key), 0, msg.subspan(kInitTimestamp, ts.size() + kAeadTagLen), hash, ts.data())) return nullptr;
  MixHash(hash, msg.subspan(kInitTimestamp, ts.size() + kAeadTagLen));

  // A replayed initiation carries an old timestamp; a flood comes faster
  // than any honest peer would start handshakes.
  SteadyTime now = clock_.Now();
  // An equal timestamp counts as a replay as well, as Tai64nAfter is strict.
  bool replay = !Tai64nAfter(ts, hs.last_timestamp);
  bool flood = now - hs.last_initiation_consumption <= kHandshakeInitiationRate;
  if (replay || flood) return nullptr;

  hs.hash = hash;
  hs.chain_key = chain_key;
  hs.remote_index = LoadLe32(msg.data() + kInitSender);
  hs.remote_ephemeral = remote_ephemeral;
  hs.last_timestamp = ts;
  hs.last_initiation_consumption = now;
  hs.state = HandshakeState::kInitiationConsumed;
  SecureZero(ss);
  SecureZero(key);
  return peer;
}

// Continues from the hash and chaining key that ConsumeInitiation stored, so it must run after it
// under the same handshake mutex. Any other state returns false before anything is changed.
bool DeviceImpl::CreateResponse(const std::shared_ptr<Peer>& self, uint8_t out[kResponseSize]) {
  Handshake& hs = self->handshake;
  if (hs.state != HandshakeState::kInitiationConsumed) return false;
  DeleteIndex(hs.local_index);
  hs.local_index = NewIndex(self);

  memset(out, 0, kResponseSize);
  out[0] = kMessageResponse;
  StoreLe32(out + kRespSender, hs.local_index);
  StoreLe32(out + kRespReceiver, hs.remote_index);

  hs.local_ephemeral = NewPrivateKey();
  Key eph_pub = PublicFromPrivate(hs.local_ephemeral);
  memcpy(out + kRespEphemeral, eph_pub.data(), kKeyLen);
  MixHash(hs.hash, eph_pub);
  MixKey(hs.chain_key, eph_pub);

  Key ss;
  // ConsumeResponse computes the same two secrets from the opposite halves: ephemeral with
  // ephemeral, then this ephemeral with the initiator's static key. Swapping them on one side
  // would give different keys.
  if (!X25519(hs.local_ephemeral, hs.remote_ephemeral, &ss)) return false;
  MixKey(hs.chain_key, ss);
  if (!X25519(hs.local_ephemeral, hs.remote_static, &ss)) return false;
  MixKey(hs.chain_key, ss);

  Hash tau, key;
  Kdf(hs.chain_key, hs.preshared_key, &hs.chain_key, &tau, &key);
  MixHash(hs.hash, tau);
  // The plaintext is empty, so only the 16-byte tag is written, filling offsets 44 to 59 up to the
  // first MAC. It shows that the responder reached the same keys, preshared key included.
  if (!AeadSeal(Key(key), 0, {}, hs.hash, out + kRespEmpty)) return false;
  MixHash(hs.hash, Bytes(out + kRespEmpty, kAeadTagLen));
  SecureZero(ss);
  SecureZero(key);
  SecureZero(tau);
  hs.state = HandshakeState::kResponseCreated;
  return true;
}

std::shared_ptr<Peer> DeviceImpl::ConsumeResponse(std::span<const uint8_t> msg) {
  if (msg.size() != kResponseSize || msg[0] != kMessageResponse) return nullptr;
  uint32_t receiver = LoadLe32(msg.data() + kRespReceiver);
  IndexEntry entry = LookupIndex(receiver);
  // An entry that already has a keypair belongs to a finished handshake, so a repeated response
  // stops here.
  if (!entry.peer || entry.keypair) return nullptr;
  std::shared_ptr<Peer> peer = entry.peer;

  Key identity_private;
  {
    std::shared_lock lock(state_mu_);
    if (!has_private_key_) return nullptr;
    identity_private = private_key_;
  }
  std::lock_guard hs_lock(peer->handshake_mu);
  Handshake& hs = peer->handshake;
  // The lookup ran before handshake_mu was taken. Another thread may have finished this handshake
  // or begun a new one since, so the state and index are checked again.
  if (hs.state != HandshakeState::kInitiationCreated || hs.local_index != receiver) return nullptr;

  // Copies again: a response that fails to open leaves hs ready for the genuine one.
  Hash hash = hs.hash;
  Hash chain_key = hs.chain_key;
  Key remote_ephemeral;
  memcpy(remote_ephemeral.data(), msg.data() + kRespEphemeral, kKeyLen);
  MixHash(hash, remote_ephemeral);
  MixKey(chain_key, remote_ephemeral);

  Key ss;
  if (!X25519(hs.local_ephemeral, remote_ephemeral, &ss)) return nullptr;
  MixKey(chain_key, ss);
  bool ok = X25519(identity_private, remote_ephemeral, &ss);
  SecureZero(identity_private);
  if (!ok) return nullptr;
  MixKey(chain_key, ss);

  Hash tau, key;
  Kdf(chain_key, hs.preshared_key, &chain_key, &tau, &key);
  MixHash(hash, tau);
  if (!AeadOpen(Key(key), 0, msg.subspan(kRespEmpty, kAeadTagLen), hash, nullptr)) return nullptr;
  MixHash(hash, msg.subspan(kRespEmpty, kAeadTagLen));

  hs.hash = hash;
  hs.chain_key = chain_key;
  hs.remote_index = LoadLe32(msg.data() + kRespSender);
  hs.state = HandshakeState::kResponseConsumed;
  SecureZero(ss);
  SecureZero(key);
  SecureZero(tau);
  return peer;
}

// Turns a finished handshake into a keypair; the state tells which side this is. The caller holds
// the handshake mutex, and peer->mu is taken inside it.
bool DeviceImpl::BeginSymmetricSession(const std::shared_ptr<Peer>& peer) {
  Handshake& hs = peer->handshake;
  auto kp = std::make_shared<Keypair>();
  Hash first, second;
  // The initiator sends with the first key and the responder with the second, so each side's
  // send_key is the other's recv_key.
  Kdf(hs.chain_key, {}, &first, &second);
  if (hs.state == HandshakeState::kResponseConsumed) {
    kp->send_key = first;
    kp->recv_key = second;
    kp->is_initiator = true;
  } else if (hs.state == HandshakeState::kResponseCreated) {
    kp->send_key = second;
    kp->recv_key = first;
    kp->is_initiator = false;
  } else {
    return false;
  }
  SecureZero(first);
  SecureZero(second);
  kp->created = clock_.Now();
  kp->local_index = hs.local_index;
  kp->remote_index = hs.remote_index;
  // From here the index leads to the session. The handshake must then give the number up, or the
  // next CreateInitiation would delete the live session's entry.
  SwapIndexForKeypair(hs.local_index, kp);
  hs.local_index = 0;  // the index now belongs to the keypair
  hs.Clear();

  // Rotate: an initiator may use the new session at once; a responder keeps
  // it as `next` until the initiator proves it has it by sending with it.
  std::vector<uint32_t> retired;
  {
    std::lock_guard lock(peer->mu);
    if (kp->is_initiator) {
      // With previous P, current C and an unconfirmed next N, P and C are retired and N becomes
      // previous. Without N, only P is retired and C becomes previous, so packets still under way
      // can be decrypted.
      if (peer->next) {
        if (peer->previous) retired.push_back(peer->previous->local_index);
        peer->previous = std::move(peer->next);
        if (peer->current) retired.push_back(peer->current->local_index);
      } else {
        if (peer->previous) retired.push_back(peer->previous->local_index);
        peer->previous = std::move(peer->current);
      }
      peer->current = kp;
    } else {
      // current stays as it is, and goes on serving until ReceivedWithKeypair promotes the new
      // session.
      if (peer->next) retired.push_back(peer->next->local_index);
      peer->next = kp;
      if (peer->previous) retired.push_back(peer->previous->local_index);
      peer->previous.reset();
    }
  }
  // Only the table entries go. A keypair still held elsewhere lives until its last shared_ptr is
  // dropped, when the destructor wipes its keys.
  for (uint32_t idx : retired) DeleteIndex(idx);
  return true;
}

// Called with peer.mu held when a packet arrives on kp. Returns true just for the packet that
// confirms `next`; the move empties that slot, so later packets on the same keypair return false.
bool DeviceImpl::ReceivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& kp) {
  if (peer.next != kp) return false;
  // Without a previous keypair this is 0, which DeleteIndex ignores.
  uint32_t retired = peer.previous ? peer.previous->local_index : 0;
  peer.previous = std::move(peer.current);
  peer.current = std::move(peer.next);
  // DeleteIndex takes index_mu_, which is never held while taking peer.mu,
  // so taking it here under peer.mu keeps the lock order.
  DeleteIndex(retired);
  return true;
}

}  // namespace kavri::wireguard
