// Counting this process's threads, for tests that check nothing is left
// running.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace kavri::wireguard::testing {

// The entries of /proc/self/task; 0 when it cannot be read.
inline size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace kavri::wireguard::testing
