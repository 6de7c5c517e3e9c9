/*
 * Computes and checks the two MACs that end a handshake message, and passes on the cookies that
 * key the second one. CookieChecker derives a cookie from a random secret and the sender's address
 * bytes, so it stores nothing per sender. CreateReply seals that cookie, ConsumeReply opens it on
 * the other side, and AddMacs then uses it for MAC2. Both classes must be initialised with the
 * same public key, or neither MACs nor replies match.
 */
#include "internal/wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "internal/wireguard/messages.h"

namespace kavri::wireguard {
namespace {

// Both labels are eight bytes; string_view keeps the terminating NUL out of the hash.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes Label(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

MacKeys MacKeys::For(const Key& public_key) {
  MacKeys k;
  k.mac1_key = Blake2s(Label(kLabelMac1), public_key);
  k.cookie_key = Blake2s(Label(kLabelCookie), public_key);
  return k;
}

void CookieChecker::Init(const Key& public_key) {
  std::lock_guard lock(mu_);
  keys_ = MacKeys::For(public_key);
  secret_valid_ = false;
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  if (msg.size() < 2 * kMacLen) return false;
  size_t mac1_at = msg.size() - 2 * kMacLen;
  // The key is copied so that hashing the message runs outside the lock.
  Hash key;
  {
    std::lock_guard lock(mu_);
    key = keys_.mac1_key;
  }
  Mac mac = Blake2sMac(key, msg.first(mac1_at));
  return ConstantTimeEqual(mac, msg.subspan(mac1_at, kMacLen));
}

// The caller holds mu_, as CreateReply does; locking again here would deadlock, since std::mutex
// is not recursive.
Mac CookieChecker::CookieFor(std::span<const uint8_t> source, SteadyTime now) {
  // The secret changes every two minutes, so a cookie lives at most that long.
  if (!secret_valid_ || now - secret_set_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = now;
    secret_valid_ = true;
  }
  return Blake2sMac(secret_, source);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, SteadyTime now) {
  if (msg.size() < 2 * kMacLen) return false;
  Mac cookie;
  {
    std::lock_guard lock(mu_);
    // An expired secret is not renewed here, only when a reply is made, so until then every MAC2
    // is refused.
    if (!secret_valid_ || now - secret_set_ >= kCookieRefreshTime) return false;
    cookie = Blake2sMac(secret_, source);
  }
  size_t mac2_at = msg.size() - kMacLen;
  Mac mac = Blake2sMac(cookie, msg.first(mac2_at));
  return ConstantTimeEqual(mac, msg.subspan(mac2_at, kMacLen));
}

// Needs a msg of at least 2 * kMacLen bytes, because the offset of MAC1 is an unsigned
// subtraction.
void CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver, std::span<const uint8_t> source,
                                SteadyTime now, uint8_t out[64]) {
  std::lock_guard lock(mu_);
  Mac cookie = CookieFor(source, now);
  out[0] = kMessageCookieReply;
  out[1] = out[2] = out[3] = 0;
  StoreLe32(out + kCookieReceiver, receiver);
  std::array<uint8_t, kXNonceLen> nonce;
  RandomBytes(nonce);
  memcpy(out + kCookieNonce, nonce.data(), nonce.size());
  // The additional data is the MAC1 of the message we answer, which binds
  // the reply to it.
  Bytes mac1 = msg.subspan(msg.size() - 2 * kMacLen, kMacLen);
  if (!XAeadSeal(keys_.cookie_key, nonce, cookie, mac1, out + kCookieEncrypted)) abort();
}

void CookieGenerator::Init(const Key& peer_public_key) {
  std::lock_guard lock(mu_);
  keys_ = MacKeys::For(peer_public_key);
  has_last_mac1_ = false;
  has_cookie_ = false;
}

// MAC1 must be written before MAC2 is computed, since MAC2 covers it. In a 148-byte message MAC1
// sits at 116 and MAC2 at 132.
void CookieGenerator::AddMacs(std::span<uint8_t> msg, SteadyTime now) {
  size_t mac1_at = msg.size() - 2 * kMacLen;
  size_t mac2_at = msg.size() - kMacLen;
  std::lock_guard lock(mu_);
  last_mac1_ = Blake2sMac(keys_.mac1_key, msg.first(mac1_at));
  memcpy(msg.data() + mac1_at, last_mac1_.data(), kMacLen);
  has_last_mac1_ = true;
  if (has_cookie_ && now - cookie_set_ < kCookieRefreshTime) {
    Mac mac2 = Blake2sMac(cookie_, msg.first(mac2_at));
    memcpy(msg.data() + mac2_at, mac2.data(), kMacLen);
  } else {
    memset(msg.data() + mac2_at, 0, kMacLen);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply, SteadyTime now) {
  if (reply.size() != kCookieReplySize) return false;
  std::lock_guard lock(mu_);
  if (!has_last_mac1_) return false;
  std::array<uint8_t, kXNonceLen> nonce;
  memcpy(nonce.data(), reply.data() + kCookieNonce, nonce.size());
  // Opened into a local, so a reply that fails leaves the current cookie alone and the generator
  // still waiting for a genuine one.
  Mac cookie;
  if (!XAeadOpen(keys_.cookie_key, nonce, reply.subspan(kCookieEncrypted, kMacLen + kAeadTagLen), last_mac1_,
                 cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookie_set_ = now;
  has_cookie_ = true;
  // A reply answers one message only.
  has_last_mac1_ = false;
  return true;
}

}  // namespace kavri::wireguard
