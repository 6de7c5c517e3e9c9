/*
 * Meters packets per source with token buckets counted in nanoseconds: elapsed time refills a
 * bucket up to kMaxTokens, and an admitted packet costs kPacketCost. Allow also sweeps out idle
 * buckets once kGarbageCollectAfter has passed since the last sweep. One mutex covers both tables,
 * and CollectLocked expects it held.
 */
#include "internal/wireguard/rate_limiter.h"

#include <algorithm>
#include <cstring>

namespace kavri::wireguard {

bool RateLimiter::Allow(const netx::Addr& source, Time now) {
  bool v4 = source.Is4() || source.Is4In6();
  uint64_t key = LoadKey(source, v4);
  std::lock_guard lock(mu_);
  if (now - last_collect_ >= kGarbageCollectAfter) CollectLocked(now);
  auto& table = v4 ? v4_ : v6_;
  auto [it, inserted] = table.try_emplace(key, Bucket{now, kMaxTokens - kPacketCost});
  if (inserted) return true;
  Bucket& b = it->second;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  // A clock that steps back adds no tokens. A packet refused below still leaves this refill in the
  // bucket.
  b.tokens = std::min(kMaxTokens, b.tokens + std::max<int64_t>(elapsed, 0));
  b.last = now;
  if (b.tokens >= kPacketCost) {
    b.tokens -= kPacketCost;
    return true;
  }
  return false;
}

uint64_t RateLimiter::LoadKey(const netx::Addr& a, bool v4) {
  uint64_t key = 0;
  auto b = a.As16();  // IPv4 in its mapped form
  if (v4) {
    memcpy(&key, b.data() + 12, 4);
  } else {
    memcpy(&key, b.data(), 8);  // the /64
  }
  return key;
}

void RateLimiter::Collect(Time now) {
  std::lock_guard lock(mu_);
  CollectLocked(now);
}

void RateLimiter::CollectLocked(Time now) {
  for (auto* m : {&v4_, &v6_}) {
    std::erase_if(*m, [&](const auto& kv) { return now - kv.second.last >= kGarbageCollectAfter; });
  }
  last_collect_ = now;
}

size_t RateLimiter::size() const {
  std::lock_guard lock(mu_);
  return v4_.size() + v6_.size();
}

}  // namespace kavri::wireguard
