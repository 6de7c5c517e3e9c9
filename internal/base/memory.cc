#include "internal/base/memory.h"

#include <malloc.h>

namespace kavri::base {

namespace {
// Heaps shared by all threads. Nothing allocates per packet, so the
// threads seldom meet on a heap's lock.
constexpr int kHeaps = 4;
// Blocks from this size up are mapped on their own and go back when freed;
// free memory past it at the top of a heap goes back when a block there is
// freed. The allocator's starting values, kept from moving.
constexpr int kThreshold = 128 * 1024;
}  // namespace

// Called first in main, before any thread starts.
void LimitHeapRetention() {
  (void)mallopt(M_ARENA_MAX, kHeaps);           // NOLINT(concurrency-mt-unsafe): no other thread yet
  (void)mallopt(M_TRIM_THRESHOLD, kThreshold);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  (void)mallopt(M_MMAP_THRESHOLD, kThreshold);  // NOLINT(concurrency-mt-unsafe): no other thread yet
}

}  // namespace kavri::base
