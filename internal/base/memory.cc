#include "internal/base/memory.h"

#include <malloc.h>

#include <chrono>

namespace kavri::base {

namespace {
// Heaps shared by all threads. Nothing allocates per packet, so the
// threads seldom meet on a heap's lock.
constexpr int kHeaps = 4;
// Blocks from this size up are mapped on their own and go back when freed;
// free memory past it at the top of a heap goes back when a block there is
// freed. The allocator's starting values, kept from moving.
constexpr int kThreshold = 128 * 1024;
// The waits before the later give-backs: 5 s, then 30 s after the first.
constexpr Duration kGiveBackLater[] = {std::chrono::seconds(5), std::chrono::seconds(25)};
}  // namespace

// Called first in main, before any thread starts.
void LimitHeapRetention() {
  (void)mallopt(M_ARENA_MAX, kHeaps);           // NOLINT(concurrency-mt-unsafe): no other thread yet
  (void)mallopt(M_TRIM_THRESHOLD, kThreshold);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  (void)mallopt(M_MMAP_THRESHOLD, kThreshold);  // NOLINT(concurrency-mt-unsafe): no other thread yet
}

HeapGiveBack::HeapGiveBack(const Clock& clock, std::function<void()> trim)
    : clock_(clock), trim_(trim ? std::move(trim) : [] { (void)malloc_trim(0); }) {}

void HeapGiveBack::Run(TaskGroup& tasks) {
  ++runs_;
  trim_();
  if (pending_->exchange(true)) return;
  // The task holds what it uses by value: it may outlive this object
  // until the group stops.
  const bool started = tasks.Go([&clock = clock_, trim = trim_, pending = pending_](const Context& ctx) {
    for (Duration wait : kGiveBackLater) {
      if (!clock.Sleep(ctx, wait)) break;
      trim();
    }
    *pending = false;
  });
  if (!started) *pending_ = false;
}

}  // namespace kavri::base
