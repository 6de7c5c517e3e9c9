// Traffic over the overlay: every pair pings both ways, and 100 MB sent
// over TCP arrive intact.
#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(TrafficE2eTest, EveryPairPingsAndABulkTransferArrivesIntact) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  for (const auto& h : m.hosts) {
    for (const auto& o : m.hosts) {
      if (o == h) continue;
      ASSERT_TRUE(m.Reaches(*h, o->overlay)) << h->hostname << " -> " << o->hostname << "\n"
                                             << m.Kavri(*h, {"peers"}).output << m.Log(*h);
    }
  }

  // 100 MB from a to b arrive intact.
  std::string why;
  auto [sent, received] = m.Transfer(*m.hosts[0], *m.hosts[1], 100u << 20, &why);
  ASSERT_FALSE(sent.empty()) << why;
  EXPECT_EQ(received, sent) << why;
}

}  // namespace
}  // namespace kavri::e2e
