// Disco packets: the small probes peers exchange to test the direct path
// (ping, pong, call-me-maybe). Every packet starts with a 45-byte header:
// the magic FF 00 FF 00, a type byte, a big-endian 64-bit nonce and the
// sender's 32-byte public key. A call-me-maybe adds a list of endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::disco {

inline constexpr std::array<uint8_t, 4> Magic = {0xFF, 0x00, 0xFF, 0x00};
inline constexpr uint8_t TypePing = 1;
inline constexpr uint8_t TypePong = 2;
inline constexpr uint8_t TypeCallMeMaybe = 3;
inline constexpr size_t kHeaderLen = 45;
// The most endpoints a call-me-maybe carries; a longer list is cut.
inline constexpr size_t kMaxEndpoints = 255;

using Key = std::array<uint8_t, 32>;

extern const base::Error ErrTooShort;  // "disco: packet too short"
extern const base::Error ErrBadMagic;  // "disco: bad magic"

struct Header {
  uint8_t type = 0;
  uint64_t nonce = 0;
  Key sender{};
};

// True when b is at least 4 bytes long and starts with Magic: the rule
// every receiver uses to tell disco packets from tunnel packets.
bool LooksLikeDisco(std::span<const uint8_t> b);

// Reads the header alone; bytes from offset 45 on are ignored and any
// type value is accepted.
base::Result<Header> Decode(std::span<const uint8_t> packet);

std::vector<uint8_t> EncodePing(uint64_t nonce, const Key& sender);
std::vector<uint8_t> EncodePong(uint64_t nonce, const Key& sender);
// The header with type 3, a count byte and each endpoint as its address
// length (0 for an invalid address, 4 for IPv4, 16 otherwise), the address
// bytes and the port big-endian. A zone is not carried.
std::vector<uint8_t> EncodeCallMeMaybe(uint64_t nonce, std::span<const netx::AddrPort> endpoints, const Key& sender);

// A fresh ping nonce from the system's random source; the current time in
// Unix nanoseconds if that fails.
uint64_t MakeNonce();

}  // namespace kavri::disco
