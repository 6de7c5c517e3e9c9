#include "internal/wireguard/replay.h"

#include <gtest/gtest.h>

namespace kavri::wireguard {
namespace {

constexpr uint64_t kLimit = ~0ull - (1ull << 13);
constexpr uint64_t W = ReplayFilter::kWindowSize;

TEST(ReplayFilterTest, WindowEdges) {
  // Steps of (counter, accepted) applied to one filter, in order.
  struct Step {
    uint64_t counter;
    bool want;
  } steps[] = {
      {0, true},          {0, false},                                           // first counter, then its replay
      {1, true},          {3, true},           {2, true},          {3, false},  // out of order within the window
      {W + 10, true},                                                           // jump: the window now ends at W + 10
      {10, true},         {10, false},                                          // exactly W behind is still inside
      {9, false},                                                               // W + 1 behind is outside
      {3, false},                                                               // a replay from long ago
      {W + 2, true},      {W + 2, false},      {5 * W, true},  // a jump past the whole bitmap clears it
      {4 * W, true},      {4 * W + 1, true},   {4 * W - 1, false}, {kLimit - 1, true},
      {kLimit, false},    {kLimit + 5, false},  // the limit itself is refused
      {kLimit - 2, true},
  };
  ReplayFilter f;
  for (const auto& s : steps) EXPECT_EQ(f.Accept(s.counter, kLimit), s.want) << s.counter;
}

TEST(ReplayFilterTest, EveryCounterOnceAcrossManyWindowSlides) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 10 * W; c += 3) {
    ASSERT_TRUE(f.Accept(c, kLimit)) << c;
    ASSERT_FALSE(f.Accept(c, kLimit)) << c;
    if (c >= 63) {
      ASSERT_FALSE(f.Accept(c - 63, kLimit)) << c;  // accepted earlier
    }
  }
  f.Reset();
  EXPECT_TRUE(f.Accept(0, kLimit));
}

}  // namespace
}  // namespace kavri::wireguard
