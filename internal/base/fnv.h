// FNV-1a 64-bit hashing with the framing used by the configuration
// digests: a text adds its bytes, a bool one byte 1 or 0, a separator one
// 0x00 byte, a 64-bit number 8 bytes little-endian. Per-entry hashes are
// combined by XOR (order-free); a digest of 0 means "nothing applied".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kavri::base {

inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;

class Fnv64a {
 public:
  Fnv64a& Bytes(std::span<const uint8_t> b);
  Fnv64a& Text(std::string_view s);
  Fnv64a& Bool(bool b);
  Fnv64a& Sep();
  Fnv64a& U64(uint64_t v);
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = kFnv64Offset;
};

// FNV-1a 64 of one text.
uint64_t Fnv1a64(std::string_view s);

}  // namespace kavri::base
