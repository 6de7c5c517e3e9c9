// Joining: three hosts joined three ways (the agent's --auth-key, `kavri
// login --auth-key`, an e-mail login through the local API) list each
// other with their overlay addresses, as the coordination server does.
#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(JoinE2eTest, ThreeHostsSeeEachOther) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree({}, {}, {}, true));
  for (const auto& h : m.hosts) {
    auto status = m.Kavri(*h, {"status"});
    ASSERT_TRUE(status.ok()) << status.output;
    EXPECT_NE(status.output.find("logged in:  yes"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("peers:      2\n"), std::string::npos) << status.output;
    // The coordination server's device list agrees with what the host says.
    auto dev = m.Device(*h);
    ASSERT_TRUE(dev.has_value()) << h->hostname;
    EXPECT_EQ(dev->VirtualIP, h->overlay);
    for (const auto& o : m.hosts) {
      if (o == h) continue;
      EXPECT_NE(m.PeerLine(*h, o->overlay), "") << h->hostname << " misses " << o->hostname;
    }
  }
}

}  // namespace
}  // namespace kavri::e2e
