// How much of the memory it freed the process keeps.
#pragma once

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

}  // namespace kavri::base
