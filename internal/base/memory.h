// How much of the memory it freed the process keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "internal/base/clock.h"
#include "internal/base/sync.h"

namespace kavri::base {

// Bounds what the allocator keeps of freed memory; call first in main,
// before any thread starts.
//
// By default every thread that allocates may get a heap of its own, up to
// eight per processor, and each large block freed raises the trim and mmap
// thresholds (up to 64 and 32 MiB). The free memory at the top of a
// thread's heap then goes back only when that thread frees a large block
// again, which an idle thread never does, and trimming does not reach it:
// a daemon whose heap swelled by hundreds of megabytes (a very large peer
// list, then a normal one) kept nearly all of it. A few shared heaps and
// fixed thresholds give it back.
void LimitHeapRetention();

// Gives the free memory the allocator holds back to the system after a
// large release: at once, and again 5 s and 30 s later, once the tasks that
// still held the released data (a probe round, a timer tick) have let it
// go. The later runs are one task at a time on the caller's task group; a
// call while they are pending gives back only at once.
class HeapGiveBack {
 public:
  // trim returns free memory to the system (malloc_trim by default); the
  // later runs wait on clock.
  explicit HeapGiveBack(const Clock& clock = RealClock(), std::function<void()> trim = {});
  HeapGiveBack(const HeapGiveBack&) = delete;
  HeapGiveBack& operator=(const HeapGiveBack&) = delete;

  void Run(TaskGroup& tasks);
  // Calls of Run so far.
  uint64_t Runs() const { return runs_.load(); }

 private:
  const Clock& clock_;
  std::function<void()> trim_;
  std::atomic<uint64_t> runs_{0};
  // A task with the later runs is scheduled.
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kavri::base
