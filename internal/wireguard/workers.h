// A fork-join pool for the data path's crypto: the calling I/O thread hands
// a batch to the pool, works on it itself, and returns once every item is
// done. No allocation and no lock per item: a batch costs one wake-up of
// the idle workers and a few atomic claims of index ranges.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavri::wireguard {

class WorkerPool {
 public:
  // Batches below this many items run on the calling thread alone. Waking
  // a sleeping worker costs 10-20 us on a paravirtualised guest, the time
  // to seal 15-25 full-size packets: with 1420-byte packets the pool gains
  // from about 32 on (bench: seal batches inline and through the pool).
  static constexpr size_t kDefaultInlineBelow = 32;
  // The fewest items a range holds (fewer when the threshold is lower).
  static constexpr size_t kMinChunk = 8;
  // The most workers a pool starts.
  static constexpr size_t kMaxThreads = 16;
  // The most a device starts by default: beyond that the hand-offs cost
  // more than the two I/O threads can feed.
  static constexpr size_t kDefaultMaxThreads = 8;
  // Callers that may hand over batches at the same moment; one more runs
  // its batch inline.
  static constexpr size_t kSlots = 8;

  // The worker count for this machine: half the cores, since both
  // directions' I/O threads seal and open too and the kernel needs its
  // share for the sockets and the TUN device; at least one.
  static size_t DefaultThreads();

  // Starts `threads` workers (0: none, every batch runs inline).
  // `inline_below` overrides the hand-off threshold (tests force the pool
  // with 1).
  explicit WorkerPool(size_t threads, size_t inline_below = kDefaultInlineBelow);
  // Stops the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(begin, end) over disjoint ranges covering [0, n) and returns
  // when all of them returned. Ranges run on the caller and the workers in
  // any order; fn must not throw or block. Safe from several threads at
  // once; after Stop every batch runs on the caller.
  template <typename F>
  void Run(size_t n, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    RunErased(
        n, [](void* ctx, size_t b, size_t e) { (*static_cast<Fn*>(ctx))(b, e); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // Ends the workers: a range already taken is finished, nothing new is
  // taken, and the threads are joined. Callers inside Run at that moment
  // finish their batch themselves. Idempotent; returns within the time of
  // one range.
  void Stop();

  size_t Threads() const { return workers_.size(); }
  size_t InlineBelow() const { return inline_below_; }

 private:
  using RangeFn = void (*)(void* ctx, size_t begin, size_t end);

  // One batch in flight. The slot lives as long as the pool, so a worker
  // that looks at it late finds at worst a finished or newer batch: the
  // cursor's high half is the batch's generation (odd while it runs) and a
  // claim is a compare-and-swap on the whole word.
  struct alignas(64) Slot {
    std::atomic<bool> owned{false};
    std::atomic<uint64_t> cursor{0};  // generation << 32 | next index
    std::atomic<RangeFn> fn{nullptr};
    std::atomic<void*> ctx{nullptr};
    std::atomic<uint32_t> n{0};
    std::atomic<uint32_t> chunk{1};
    alignas(64) std::atomic<uint32_t> remaining{0};  // items not yet done
    std::atomic<bool> caller_sleeps{false};          // the caller waits on `remaining`
  };

  // A worker sleeps on its own word, so that a batch wakes only the
  // workers it needs.
  struct alignas(64) Worker {
    std::atomic<uint32_t> wake{0};
    std::jthread thread;
  };

  void RunErased(size_t n, RangeFn fn, void* ctx);
  // Claims and runs ranges of the slot's batch of generation `gen` until
  // none is left; false if it found nothing to do.
  bool Drain(Slot& s, uint64_t gen, bool stop_aware);
  // Wakes up to `count` sleeping workers.
  void Wake(size_t count);
  void WorkerLoop(size_t index);

  const size_t inline_below_;
  const size_t min_chunk_;
  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<uint32_t> epoch_{0};  // bumped for every batch handed over
  std::atomic<uint32_t> idle_mask_{0};          // bit i: worker i sleeps or is about to
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace kavri::wireguard
