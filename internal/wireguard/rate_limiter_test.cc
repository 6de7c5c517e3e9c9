#include "internal/wireguard/rate_limiter.h"

#include <gtest/gtest.h>

namespace kavri::wireguard {
namespace {

using namespace std::chrono_literals;
using netx::Addr;

TEST(RateLimiterTest, BurstThenSteadyRatePerSource) {
  RateLimiter rl;
  RateLimiter::Time t0{std::chrono::hours(1)};
  Addr a = Addr::MustParse("198.18.0.1");
  int allowed = 0;
  for (int i = 0; i < 10; i++) allowed += rl.Allow(a, t0) ? 1 : 0;
  EXPECT_EQ(allowed, RateLimiter::kPacketsBurstable);
  // Another source has its own bucket.
  EXPECT_TRUE(rl.Allow(Addr::MustParse("198.18.0.2"), t0));
  // One packet's worth of tokens comes back every 50 ms.
  EXPECT_FALSE(rl.Allow(a, t0 + 49ms));
  EXPECT_TRUE(rl.Allow(a, t0 + 50ms));
  EXPECT_FALSE(rl.Allow(a, t0 + 50ms));
  // Two intervals' worth: two packets.
  EXPECT_TRUE(rl.Allow(a, t0 + 150ms));
  EXPECT_TRUE(rl.Allow(a, t0 + 150ms));
  EXPECT_FALSE(rl.Allow(a, t0 + 150ms));
}

TEST(RateLimiterTest, SourcesThatShareABucket) {
  RateLimiter rl;
  RateLimiter::Time t0{std::chrono::hours(1)};
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  } cases[] = {
      {"198.18.0.1", "::ffff:198.18.0.1", true},        // a mapped sender is the same sender
      {"2001:db8:1:2::1", "2001:db8:1:2::ffff", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"198.18.0.1", "198.18.0.3", false},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < RateLimiter::kPacketsBurstable; i++) ASSERT_TRUE(rl.Allow(Addr::MustParse(c.first), t0));
    EXPECT_EQ(rl.Allow(Addr::MustParse(c.second), t0), !c.shared) << c.first << " " << c.second;
    t0 += 2s;  // every bucket refills and idle ones are collected
  }
}

TEST(RateLimiterTest, IdleBucketsAreCollected) {
  RateLimiter rl;
  RateLimiter::Time t0{std::chrono::hours(1)};
  for (int i = 1; i <= 50; i++) rl.Allow(Addr::MustParse("10.0.0." + std::to_string(i)), t0);
  EXPECT_EQ(rl.size(), 50u);
  rl.Collect(t0 + 500ms);
  EXPECT_EQ(rl.size(), 50u);
  rl.Collect(t0 + 1s);
  EXPECT_EQ(rl.size(), 0u);
}

}  // namespace
}  // namespace kavri::wireguard
