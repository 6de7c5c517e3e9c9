// Joining: three hosts joined three ways (the agent's --auth-key, `kavri
// login --auth-key`, an e-mail login through the local API) list each
// other with their overlay addresses, as the coordination server does; a
// second `kavri up` is a success that registers nothing.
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
  // `kavri up` on a host that is up succeeds again without registering
  // again.
  const size_t registrations = m.coord->Count("POST", "/v1/devices");
  for (int i = 0; i < 2; i++) {
    auto again = m.Kavri(*m.hosts[2], {"up"});
    EXPECT_TRUE(again.ok()) << again.err.text() << "\n" << again.output;
    EXPECT_NE(again.output.find("VPN up"), std::string::npos) << again.output;
  }
  EXPECT_EQ(m.coord->Count("POST", "/v1/devices"), registrations);
}

}  // namespace
}  // namespace kavri::e2e
