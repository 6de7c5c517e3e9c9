// The sliding window that accepts each transport counter at most once and
// refuses counters that fell too far behind the newest one seen.
#pragma once

#include <array>
#include <cstdint>

namespace kavri::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kWordBits = 64;
  static constexpr uint64_t kWords = 2048 / kWordBits + 1;
  // Counters up to this far behind the newest accepted one are still judged
  // by the bitmap; older ones are refused.
  static constexpr uint64_t kWindowSize = (kWords - 1) * kWordBits;

  // True (and records the counter) when `counter` is below `limit`, within
  // the window and not seen before.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bitmap_{};
};

}  // namespace kavri::wireguard
