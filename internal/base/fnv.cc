/*
 * Feeds values into a running FNV-1a state; the typed methods turn their value into bytes for
 * Bytes and return the same object for chaining.
 */
#include "internal/base/fnv.h"

namespace kavri::base {

Fnv64a& Fnv64a::Bytes(std::span<const uint8_t> b) {
  for (const uint8_t c : b) {
    h_ ^= c;
    h_ *= kFnv64Prime;
  }
  return *this;
}

Fnv64a& Fnv64a::Text(std::string_view s) { return Bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

Fnv64a& Fnv64a::Bool(bool b) {
  const uint8_t v = b ? 1 : 0;
  return Bytes({&v, 1});
}

Fnv64a& Fnv64a::Sep() {
  const uint8_t v = 0;
  return Bytes({&v, 1});
}

Fnv64a& Fnv64a::U64(uint64_t v) {
  uint8_t b[8];
  // Shifting puts the low byte first on any host: 0x0102 gives 02, 01, then six zeros.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return Bytes(b);
}

uint64_t Fnv1a64(std::string_view s) { return Fnv64a().Text(s).Sum(); }

}  // namespace kavri::base
