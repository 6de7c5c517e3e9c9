#include "internal/wireguard/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/wireguard/testing_threads.h"

namespace kavri::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::ThreadCount;

// Every index runs exactly once and Run returns only after the last one,
// whatever the split between the caller and the workers.
TEST(WorkerPoolTest, EveryIndexRunsOnceBeforeRunReturns) {
  struct Case {
    size_t threads, inline_below, n;
  };
  const Case cases[] = {
      {0, 1, 100},                           // no workers: inline
      {4, 8, 0},   {4, 8, 7},                // below the threshold: inline
      {4, 8, 8},   {4, 1, 1},    {4, 1, 3},  // fewer items than threads
      {3, 1, 64},  {7, 1, 1000}, {16, 2, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, inline below " << c.inline_below << ", n " << c.n);
    WorkerPool pool(c.threads, c.inline_below);
    EXPECT_EQ(pool.Threads(), c.threads);
    for (int round = 0; round < 20; round++) {
      std::vector<std::atomic<int>> hits(c.n);
      pool.Run(c.n, [&](size_t b, size_t e) {
        ASSERT_LT(b, e);
        ASSERT_LE(e, c.n);
        for (size_t i = b; i < e; i++) hits[i].fetch_add(1);
      });
      for (size_t i = 0; i < c.n; i++) ASSERT_EQ(hits[i].load(), 1) << "index " << i << " round " << round;
    }
  }
}

// A batch at or above the threshold really is shared: the first range
// holds on until another thread has taken one.
TEST(WorkerPoolTest, LargeBatchIsSharedWithTheWorkers) {
  WorkerPool pool(3, 8);
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  pool.Run(64, [&](size_t, size_t) {
    {
      std::lock_guard lock(mu);
      ran_on.insert(std::this_thread::get_id());
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::lock_guard lock(mu);
      if (ran_on.size() > 1) break;
    }
  });
  EXPECT_GT(ran_on.size(), 1u);
}

// Several I/O threads hand over batches at once, more of them than there
// are slots, each reusing slots the others just released.
TEST(WorkerPoolTest, ConcurrentCallersEachGetTheirOwnBatchDone) {
  WorkerPool pool(4, 1);
  constexpr int kCallers = WorkerPool::kSlots + 3;
  std::vector<std::jthread> callers;
  callers.reserve(kCallers);
  std::atomic<int> failures{0};
  for (int c = 0; c < kCallers; c++) {
    callers.emplace_back([&, c] {
      std::vector<uint32_t> out;
      for (int round = 0; round < 300; round++) {
        size_t n = 1 + (c * 31 + round * 17) % 200;
        out.assign(n, 0);
        uint32_t tag = static_cast<uint32_t>(c << 16 | round);
        pool.Run(n, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; i++) out[i] += tag + static_cast<uint32_t>(i);
        });
        for (size_t i = 0; i < n; i++) {
          if (out[i] != tag + i) failures++;
        }
      }
    });
  }
  callers.clear();
  EXPECT_EQ(failures.load(), 0);
}

// Stop while workers are inside long ranges: it returns once those ranges
// end, the caller finishes the rest of its batch itself, no thread is left
// behind, and later batches run inline.
TEST(WorkerPoolTest, StopWhileBusyReturnsPromptlyAndLeavesNoThread) {
  size_t before = ThreadCount();
  auto pool = std::make_unique<WorkerPool>(4, 1);
  EXPECT_EQ(ThreadCount(), before + 4);
  std::atomic<int> started{0};
  std::vector<std::atomic<int>> hits(400);
  std::jthread caller([&] {
    pool->Run(hits.size(), [&](size_t b, size_t e) {
      started++;
      std::this_thread::sleep_for(20ms);
      for (size_t i = b; i < e; i++) hits[i]++;
    });
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  pool->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  caller.join();
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_EQ(ThreadCount(), before);

  std::vector<std::thread::id> ran_on;
  pool->Run(50, [&](size_t, size_t) { ran_on.push_back(std::this_thread::get_id()); });
  EXPECT_EQ(ran_on, std::vector<std::thread::id>{std::this_thread::get_id()});
  pool->Stop();  // idempotent
  pool.reset();
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace kavri::wireguard
