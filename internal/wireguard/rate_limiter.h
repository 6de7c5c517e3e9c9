// Token buckets per source address that bound how many handshake messages
// one sender may make us process while we are under load.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "internal/netx/addr.h"

namespace kavri::wireguard {

class RateLimiter {
 public:
  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kPacketsBurstable = 5;
  static constexpr std::chrono::seconds kGarbageCollectAfter{1};

  using Time = std::chrono::steady_clock::time_point;

  // True when a handshake message from `source` may be processed now.
  // IPv6 senders share one bucket per /64.
  bool Allow(const netx::Addr& source, Time now);
  // Forgets buckets idle for a second or more.
  void Collect(Time now);
  size_t size() const;

 private:
  static constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;
  static constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
  struct Bucket {
    Time last;
    int64_t tokens;
  };
  void CollectLocked(Time now);
  static uint64_t LoadKey(const netx::Addr& a, bool v4);
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Bucket> v4_;  // guarded by mu_
  std::unordered_map<uint64_t, Bucket> v6_;  // guarded by mu_
  Time last_collect_{};                      // guarded by mu_
};

}  // namespace kavri::wireguard
