// Fixtures for the managed log's tests: local times, archive names, sparse
// files with chosen modification times, and waiting for the retention
// worker.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/walltime.h"
#include "internal/keystore/fs_testutil.h"

namespace kavri::log::testutil {

using keystore::testutil::Names;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

// The instant of a civil time in the host's local zone.
inline base::Time LocalTime(int y, int mon, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return base::Time::Unix(::mktime(&tm), int64_t{ms} * 1000000);
}

// A file of exactly size bytes that takes no space, last modified at mtime.
inline void MakeSparse(const std::string& path, int64_t size, const base::Time& mtime) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  timespec ts[2] = {{mtime.Unix(), mtime.Nanosecond()}, {mtime.Unix(), mtime.Nanosecond()}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  ::close(fd);
}

inline int64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (real time, bounded) until pred holds, checking every millisecond:
// for the retention worker, which runs on its own thread.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kavri::log::testutil
