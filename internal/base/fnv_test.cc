#include "internal/base/fnv.h"

#include <array>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

TEST(FnvTest, Vectors) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(Fnv64a().Text("a").Sep().Bool(true).Sum(), 0xe5d2f8190427081fULL);
  EXPECT_EQ(Fnv1a64("hostroute:v1"), 0x1a3228643fdd115fULL);
}

TEST(FnvTest, NumbersAreLittleEndianAndBoolsOneByte) {
  // The host-route digest of an empty list with no owners: the tag's hash,
  // an XOR of nothing (0), sep, the accept flag, sep, another 0.
  const uint64_t tag = Fnv1a64("hostroute:v1");
  auto digest = [&](bool accept) { return Fnv64a().U64(tag).U64(0).Sep().Bool(accept).Sep().U64(0).Sum(); };
  EXPECT_EQ(digest(false), 0x3f0e19f803c868abULL);
  EXPECT_EQ(digest(true), 0x2668f8f480784662ULL);
}

TEST(FnvTest, PairHomeOverRawKeyBytes) {
  std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  const uint64_t h = Fnv64a().Bytes(zero).Bytes(one).Sum();
  EXPECT_EQ(h, 0xb9b23e3a46fd0672ULL);
  EXPECT_EQ(h % 3, 2u);
}

}  // namespace
}  // namespace kavri::base
