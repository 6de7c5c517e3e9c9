/*
 * Tracks seen counters in a ring of bitmap words: Accept slides the ring forward for a newer
 * counter, then tests and sets its bit.
 */
#include "internal/wireguard/replay.h"

#include <algorithm>

namespace kavri::wireguard {

bool ReplayFilter::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter / kWordBits;
  if (counter > last_) {
    // Slide forward: clear the words the window leaves behind.
    uint64_t current = last_ / kWordBits;
    // From 3 to 2058, words 1 to 32 are cleared and word 0 stays, so counter 10 can still be
    // judged.
    uint64_t diff = std::min(index - current, kWords);
    for (uint64_t i = 1; i <= diff; i++) bitmap_[(current + i) % kWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = bitmap_[index % kWords];
  uint64_t bit = uint64_t{1} << (counter % kWordBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  bitmap_.fill(0);
}

}  // namespace kavri::wireguard
