/*
 * Writes and reads STUN messages in memory, with no state kept between calls. Request and Response
 * build on the 20 bytes from Header; Parse checks the framing and splits the rest into attributes,
 * and ParseResponse then has one of the two address methods decode the mapped address. Mask serves
 * both directions, because XOR with the same bytes undoes itself. The transaction ID is part of
 * that mask, so an IPv6 address must be decoded with the ID it was written with.
 */
#include "internal/stun/stun.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace kavri::stun {
namespace {

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// No bounds check: the caller ensures that at + 1 lies within b.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Widens before shifting, since a byte of 0x80 or more shifted by 24 would not fit an int. The
// caller ensures four bytes from at.
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::vector<uint8_t> Header(uint16_t type, uint16_t length, const TxID& tx) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderLen + length);
  Put16(out, type);
  Put16(out, length);
  Put32(out, kMagicCookie);
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

// The cookie and then the transaction ID: the XOR mask of an address.
std::array<uint8_t, 16> Mask(const TxID& tx) {
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < 4; i++) m[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(tx.begin(), tx.end(), m.begin() + 4);
  return m;
}

base::Result<netx::AddrPort> DecodeAddress(const std::vector<uint8_t>& v, const TxID& tx, bool xored) {
  // Enough for the family and port; the exact size depends on the family and is checked below.
  if (v.size() < 4) return base::Failf("stun: malformed address attribute");
  uint8_t family = v[1];
  uint16_t port = static_cast<uint16_t>(v[2] << 8 | v[3]);
  auto mask = Mask(tx);
  // The port is masked with the top half of the cookie: 0xEB7E ^ 0x2112 gives 0xCA6C, port 51820.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == kFamilyIPv4) {
    if (v.size() != 8) return base::Failf("stun: malformed address attribute");
    std::array<uint8_t, 4> a;
    for (int i = 0; i < 4; i++) a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return netx::AddrPort(netx::Addr::From4(a), port);
  }
  if (family == kFamilyIPv6) {
    if (v.size() != 20) return base::Failf("stun: malformed address attribute");
    std::array<uint8_t, 16> a;
    for (int i = 0; i < 16; i++) a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return netx::AddrPort(netx::Addr::From16(a), port);
  }
  return base::Failf("stun: unknown address family {}", family);
}

}  // namespace

base::Result<TxID> NewTxID() {
  TxID tx;
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 12 are filled.
  while (got < tx.size()) {
    ssize_t n = getrandom(tx.data() + got, tx.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return tx;
}

std::vector<uint8_t> Request(const TxID& tx) { return Header(kBindingRequest, 0, tx); }

bool Is(std::span<const uint8_t> b) { return b.size() >= kHeaderLen && Get32(b, 4) == kMagicCookie; }

base::Result<Message> Parse(std::span<const uint8_t> b) {
  if (!Is(b) || (b[0] & 0xC0) != 0) return base::Failf("stun: not a STUN message");
  uint16_t length = Get16(b, 2);
  // Attributes are padded to 4 bytes, and the datagram must end exactly where the length says;
  // extra bytes are refused.
  if (length % 4 != 0 || kHeaderLen + length != b.size()) return base::Failf("stun: bad message length");
  Message m;
  m.type = Get16(b, 0);
  std::copy(b.begin() + 8, b.begin() + kHeaderLen, m.tx.begin());
  size_t at = kHeaderLen;
  while (at < b.size()) {
    if (b.size() - at < 4) return base::Failf("stun: truncated attribute");
    uint16_t type = Get16(b, at);
    size_t len = Get16(b, at + 2);
    // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8. The value keeps len bytes, while the
    // next attribute starts after the padding.
    size_t padded = (len + 3) & ~size_t{3};
    // Tests the padded size, so that at never passes the end of b.
    if (b.size() - at - 4 < padded) return base::Failf("stun: truncated attribute");
    // NOLINTNEXTLINE(bugprone-narrowing-conversions): offsets within b, checked above
    m.attributes.push_back({type, std::vector<uint8_t>(b.begin() + at + 4, b.begin() + at + 4 + len)});
    at += 4 + padded;
  }
  return m;
}

// The first match decides: if it is malformed, its error is returned and later ones are not tried.
base::Result<netx::AddrPort> Message::XorMappedAddress() const {
  for (const auto& a : attributes) {
    if (a.type == kAttrXorMappedAddress || a.type == kAttrXorMappedAddressOld) return DecodeAddress(a.value, tx, true);
  }
  return base::Failf("stun: attribute not found");
}

base::Result<netx::AddrPort> Message::MappedAddress() const {
  for (const auto& a : attributes) {
    if (a.type == kAttrMappedAddress) return DecodeAddress(a.value, tx, false);
  }
  return base::Failf("stun: attribute not found");
}

base::Result<BindingResponse> ParseResponse(std::span<const uint8_t> b) {
  auto m = Parse(b);
  if (!m) return base::Fail(m.error());
  if (m->type != kBindingSuccess) return base::Failf("stun: not a binding success response");
  // A malformed XOR attribute is an error and does not fall back to the plain one.
  bool has_xor = std::any_of(m->attributes.begin(), m->attributes.end(), [](const Attribute& a) {
    return a.type == kAttrXorMappedAddress || a.type == kAttrXorMappedAddressOld;
  });
  auto addr = has_xor ? m->XorMappedAddress() : m->MappedAddress();
  if (!addr) return base::Fail(addr.error());
  return BindingResponse{m->tx, *addr};
}

std::vector<uint8_t> Response(const TxID& tx, const netx::AddrPort& mapped) {
  netx::Addr a = mapped.addr().WithZone("");
  bool v4 = a.Is4();
  uint16_t vlen = v4 ? 8 : 20;
  // The attribute takes 12 or 24 bytes, both multiples of 4, so no padding follows.
  std::vector<uint8_t> out = Header(kBindingSuccess, static_cast<uint16_t>(4 + vlen), tx);
  Put16(out, kAttrXorMappedAddress);
  Put16(out, vlen);
  out.push_back(0);
  out.push_back(v4 ? kFamilyIPv4 : kFamilyIPv6);
  Put16(out, static_cast<uint16_t>(mapped.port() ^ (kMagicCookie >> 16)));
  auto mask = Mask(tx);
  if (v4) {
    auto b = a.As4();
    for (int i = 0; i < 4; i++) out.push_back(b[i] ^ mask[i]);
  } else {
    auto b = a.As16();
    for (int i = 0; i < 16; i++) out.push_back(b[i] ^ mask[i]);
  }
  return out;
}

}  // namespace kavri::stun
