#include "internal/wireguard/workers.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/base/threadname.h"

namespace kavri::wireguard {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A worker looks for the next batch this many times (a few microseconds)
// before it sleeps. A caller waits up to this many times (tens of
// microseconds, about one range's work) for the workers' last ranges
// before it sleeps: being woken again costs more than the wait.
constexpr int kWorkerSpins = 64;
constexpr int kCallerSpins = 4096;

constexpr uint64_t kIndexMask = 0xffffffffu;

// The futex calls themselves: std::atomic::wait spins and yields before it
// sleeps, which costs more here than it saves, and the pool spins itself.
void FutexWait(std::atomic<uint32_t>& word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

size_t WorkerPool::DefaultThreads() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores / 2, 1, kDefaultMaxThreads);
}

WorkerPool::WorkerPool(size_t threads, size_t inline_below)
    : inline_below_(std::max<size_t>(1, inline_below)), min_chunk_(std::min(kMinChunk, inline_below_)) {
  threads = std::min(threads, kMaxThreads);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; i++) workers_.push_back(std::make_unique<Worker>());
  for (size_t i = 0; i < threads; i++)
    workers_[i]->thread = base::NamedThread("wg-crypto", [this, i] { WorkerLoop(i); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  if (stopped_.exchange(true)) return;
  stop_ = true;
  epoch_.fetch_add(1);
  for (auto& w : workers_) {
    w->wake = 1;
    FutexWake(w->wake);
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::Wake(size_t count) {
  uint32_t mask = idle_mask_.load();
  while (count > 0 && mask != 0) {
    uint32_t bit = mask & (~mask + 1);
    mask &= mask - 1;
    // Whoever clears a worker's bit owes it the wake-up.
    if ((idle_mask_.fetch_and(~bit) & bit) == 0) continue;
    Worker& w = *workers_[std::countr_zero(bit)];
    w.wake = 1;
    FutexWake(w.wake);
    count--;
  }
}

void WorkerPool::RunErased(size_t n, RangeFn fn, void* ctx) {
  if (n == 0) return;
  if (n < inline_below_ || workers_.empty() || stop_.load(std::memory_order_relaxed) ||
      n > std::numeric_limits<uint32_t>::max() / 2) {
    fn(ctx, 0, n);
    return;
  }
  // Helpers worth having, and about two ranges for each participant, so
  // that one that starts late leaves its share to the others.
  size_t helpers = std::min(workers_.size(), std::max<size_t>(1, n / min_chunk_) - 1);
  Slot* s = nullptr;
  for (size_t i = 0; helpers > 0 && i < slots_.size(); i++) {
    bool free = false;
    if (!slots_[i].owned.load(std::memory_order_relaxed) && slots_[i].owned.compare_exchange_strong(free, true)) {
      s = &slots_[i];
      break;
    }
  }
  if (s == nullptr) {  // too small to share, or every slot busy
    fn(ctx, 0, n);
    return;
  }
  size_t parts = (helpers + 1) * 2;
  auto chunk = static_cast<uint32_t>(std::max<size_t>(min_chunk_, (n + parts - 1) / parts));
  s->fn = fn;
  s->ctx = ctx;
  s->n = static_cast<uint32_t>(n);
  s->chunk = chunk;
  s->remaining = static_cast<uint32_t>(n);
  uint64_t gen = (s->cursor.load() >> 32) + 1;  // odd: open
  s->cursor = gen << 32;
  epoch_.fetch_add(1);
  // One wake-up from here; each worker that finds enough left wakes the
  // next, so the caller spends one system call, not one per helper.
  Wake(1);
  Drain(*s, gen, /*stop_aware=*/false);
  // What is left is being run by workers, which finish a range they took
  // even when stopping.
  for (int spin = 0;; spin++) {
    uint32_t left = s->remaining.load();
    if (left == 0) break;
    if (spin < kCallerSpins) {
      CpuRelax();
      continue;
    }
    // Announce the sleep, then sleep only while nothing finished since.
    s->caller_sleeps = true;
    if (s->remaining.load() == left) FutexWait(s->remaining, left);
    s->caller_sleeps = false;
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
    if (s.remaining.fetch_sub(end - begin) == end - begin && s.caller_sleeps.load()) FutexWake(s.remaining);
  }
}

void WorkerPool::WorkerLoop(size_t index) {
  Worker& self = *workers_[index];
  const uint32_t bit = 1u << index;
  while (!stop_.load()) {
    uint32_t seen = epoch_.load();
    bool did = false;
    for (auto& s : slots_) {
      uint64_t c = s.cursor.load();
      uint64_t gen = c >> 32;
      if ((gen & 1) == 0) continue;
      // More than this worker's share left: pass the wake-up on.
      auto next = static_cast<uint32_t>(c & kIndexMask);
      uint32_t n = s.n.load();
      if (next < n && n - next > 2 * s.chunk.load()) Wake(1);
      did |= Drain(s, gen, /*stop_aware=*/true);
    }
    if (did) continue;
    for (int spin = 0; spin < kWorkerSpins && epoch_.load(std::memory_order_relaxed) == seen; spin++) CpuRelax();
    if (epoch_.load() != seen) continue;
    // Announce the sleep, then look once more: a batch handed over before
    // the announcement is seen here, one after it wakes this worker.
    idle_mask_.fetch_or(bit);
    if ((epoch_.load() != seen || stop_.load()) && (idle_mask_.fetch_and(~bit) & bit) != 0) continue;
    while (self.wake.exchange(0) == 0) FutexWait(self.wake, 0);
  }
}

}  // namespace kavri::wireguard
