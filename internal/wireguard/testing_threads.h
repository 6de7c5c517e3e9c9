// Counting this process's threads, for tests that check nothing is left
// running.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <thread>

namespace kavri::wireguard::testing {

// The entries of /proc/self/task; 0 when it cannot be read.
inline size_t ThreadCount() {
  // The thread sanitizer's runtime starts a helper thread of its own along
  // with the program's first thread: make it exist before any count.
  static const bool primed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace kavri::wireguard::testing
