/*
 * Writes and reads disco packets. The three encoders share EncodeHeader, and Decode reads back the
 * same offsets: magic at 0, type at 4, nonce at 5, sender at 13. Encoding reports no errors, while
 * decoding fails with one of two sentinels. The one piece of state kept between calls is
 * MakeNonce's pool, which belongs to its thread and needs no lock.
 */
#include "internal/disco/disco.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace kavri::disco {

const base::Error ErrTooShort = base::Error::Sentinel("disco: packet too short");
const base::Error ErrBadMagic = base::Error::Sentinel("disco: bad magic");

namespace {

std::vector<uint8_t> EncodeHeader(uint8_t type, uint64_t nonce, const Key& sender) {
  std::vector<uint8_t> out(kHeaderLen);
  std::copy(Magic.begin(), Magic.end(), out.begin());
  out[4] = type;
  for (int i = 0; i < 8; i++) out[5 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  std::copy(sender.begin(), sender.end(), out.begin() + 13);
  return out;
}

}  // namespace

bool LooksLikeDisco(std::span<const uint8_t> b) {
  return b.size() >= Magic.size() && std::equal(Magic.begin(), Magic.end(), b.begin());
}

base::Result<Header> Decode(std::span<const uint8_t> packet) {
  // Length comes first: the fixed offsets below rely on it, and a short packet with a wrong magic
  // is reported as too short.
  if (packet.size() < kHeaderLen) return base::Fail(ErrTooShort);
  if (!LooksLikeDisco(packet)) return base::Fail(ErrBadMagic);
  Header h;
  h.type = packet[4];
  for (int i = 0; i < 8; i++) h.nonce = (h.nonce << 8) | packet[5 + i];
  std::copy(packet.begin() + 13, packet.begin() + kHeaderLen, h.sender.begin());
  return h;
}

std::vector<uint8_t> EncodePing(uint64_t nonce, const Key& sender) { return EncodeHeader(TypePing, nonce, sender); }

std::vector<uint8_t> EncodePong(uint64_t nonce, const Key& sender) { return EncodeHeader(TypePong, nonce, sender); }

std::vector<uint8_t> EncodeCallMeMaybe(uint64_t nonce, std::span<const netx::AddrPort> endpoints, const Key& sender) {
  std::vector<uint8_t> out = EncodeHeader(TypeCallMeMaybe, nonce, sender);
  // The count is one byte: 300 endpoints uncut would be written as 44.
  size_t n = std::min(endpoints.size(), kMaxEndpoints);
  out.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; i++) {
    const netx::Addr& a = endpoints[i].addr();
    // An invalid address still takes an entry, so the count stays true to what follows.
    if (!a.IsValid()) {
      out.push_back(0);
    } else if (a.Is4()) {
      auto b = a.As4();
      out.push_back(4);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      auto b = a.As16();
      out.push_back(16);
      out.insert(out.end(), b.begin(), b.end());
    }
    uint16_t port = endpoints[i].port();
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
  }
  return out;
}

uint64_t MakeNonce() {
  // The link machine draws thousands a second with a large mesh: the
  // kernel's random bytes are fetched 64 nonces at a time, per thread.
  thread_local std::array<uint8_t, 512> pool;
  // Starting at the full size marks the pool as used up, so the first call fills it before
  // reading.
  thread_local size_t used = pool.size();
  // A failed or short read leaves used at 512, so this call falls through to the clock and the
  // next one tries again.
  if (used == pool.size() && getrandom(pool.data(), pool.size(), 0) == static_cast<ssize_t>(pool.size())) used = 0;
  if (used + 8 <= pool.size()) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | pool[used + i];
    used += 8;
    return v;
  }
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace kavri::disco
