#include "internal/wireguard/workers.h"

#include <algorithm>
#include <limits>

namespace kavri::wireguard {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A worker looks for the next batch this many times before it sleeps, and
// a caller waits this many times for the workers' last ranges before it
// sleeps: a few microseconds, the time between batches of a busy stream.
constexpr int kWorkerSpins = 128;
constexpr int kCallerSpins = 4096;

constexpr uint64_t kIndexMask = 0xffffffffu;

}  // namespace

size_t WorkerPool::DefaultThreads() {
  size_t cores = std::thread::hardware_concurrency();
  if (cores <= 2) return 1;
  return std::min(cores - 1, kMaxThreads);
}

WorkerPool::WorkerPool(size_t threads, size_t inline_below)
    : inline_below_(std::max<size_t>(1, inline_below)) {
  threads = std::min(threads, kMaxThreads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { WorkerLoop(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  if (stopped_.exchange(true)) return;
  stop_ = true;
  epoch_.fetch_add(1);
  epoch_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::RunErased(size_t n, RangeFn fn, void* ctx) {
  if (n == 0) return;
  if (n < inline_below_ || threads_.empty() || stop_.load(std::memory_order_relaxed) ||
      n > std::numeric_limits<uint32_t>::max() / 2) {
    fn(ctx, 0, n);
    return;
  }
  Slot* s = nullptr;
  for (auto& slot : slots_) {
    bool free = false;
    if (!slot.owned.load(std::memory_order_relaxed) && slot.owned.compare_exchange_strong(free, true)) {
      s = &slot;
      break;
    }
  }
  if (s == nullptr) {  // every slot busy: this batch is the caller's alone
    fn(ctx, 0, n);
    return;
  }
  // Each participant gets about two ranges, so that one that starts late
  // leaves its share to the others.
  size_t parts = (threads_.size() + 1) * 2;
  auto chunk = static_cast<uint32_t>(std::max<size_t>(1, (n + parts - 1) / parts));
  s->fn = fn;
  s->ctx = ctx;
  s->n = static_cast<uint32_t>(n);
  s->chunk = chunk;
  s->remaining = static_cast<uint32_t>(n);
  uint64_t gen = (s->cursor.load() >> 32) + 1;  // odd: open
  s->cursor = gen << 32;
  epoch_.fetch_add(1);
  epoch_.notify_all();
  Drain(*s, gen, /*stop_aware=*/false);
  // What is left is being run by workers, which finish a range they took
  // even when stopping.
  for (int spin = 0;; spin++) {
    uint32_t left = s->remaining.load();
    if (left == 0) break;
    if (spin < kCallerSpins) {
      CpuRelax();
    } else {
      s->remaining.wait(left);
    }
  }
  s->cursor = (gen + 1) << 32;  // even: closed
  s->owned = false;
}

bool WorkerPool::Drain(Slot& s, uint64_t gen, bool stop_aware) {
  bool did = false;
  for (;;) {
    if (stop_aware && stop_.load(std::memory_order_relaxed)) return did;
    uint64_t c = s.cursor.load();
    if ((c >> 32) != gen) return did;
    // The fields are read before the claim; a claim that succeeds proves
    // the batch was still open, so they were this batch's.
    RangeFn fn = s.fn.load();
    void* ctx = s.ctx.load();
    uint32_t n = s.n.load();
    uint32_t chunk = s.chunk.load();
    auto begin = static_cast<uint32_t>(c & kIndexMask);
    if (begin >= n) return did;
    uint32_t end = std::min(n, begin + chunk);
    if (!s.cursor.compare_exchange_weak(c, (c & ~kIndexMask) | end)) continue;
    fn(ctx, begin, end);
    did = true;
    if (s.remaining.fetch_sub(end - begin) == end - begin) s.remaining.notify_all();
  }
}

void WorkerPool::WorkerLoop() {
  while (!stop_.load()) {
    uint32_t seen = epoch_.load();
    bool did = false;
    for (auto& s : slots_) {
      uint64_t gen = s.cursor.load() >> 32;
      if ((gen & 1) != 0) did |= Drain(s, gen, /*stop_aware=*/true);
    }
    if (did) continue;
    for (int spin = 0; spin < kWorkerSpins && epoch_.load(std::memory_order_relaxed) == seen; spin++) CpuRelax();
    if (epoch_.load() == seen && !stop_.load()) epoch_.wait(seen);
  }
}

}  // namespace kavri::wireguard
