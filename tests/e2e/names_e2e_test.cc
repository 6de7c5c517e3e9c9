// Names: each agent's local DNS answers the peers' names with their
// overlay addresses, and a name in the mesh's zone that no device holds
// gets NXDOMAIN.
#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(NamesE2eTest, LocalDNSAnswersPeerNames) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  for (const auto& h : m.hosts) {
    for (const auto& o : m.hosts) {
      if (o == h) continue;
      std::string answer;
      EXPECT_TRUE(Eventually(
          [&] {
            answer =
                m.Exec(*h, {"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", o->hostname + ".kavri.local", "A"})
                    .output;
            return answer == o->overlay + "\n";
          },
          15s))
          << h->hostname << " asked for " << o->hostname << ": " << answer;
    }
    auto unknown = m.Exec(*h, {"dig", "+time=2", "+tries=1", "@127.0.0.1", "no-such-host.kavri.local", "A"});
    EXPECT_NE(unknown.output.find("status: NXDOMAIN"), std::string::npos) << unknown.output;
  }
}

}  // namespace
}  // namespace kavri::e2e
