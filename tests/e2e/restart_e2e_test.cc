// Restart: an agent killed with SIGKILL and started again the way a
// service manager would (--auto-up) comes back up with the same keys,
// overlay address and profile, and its peers reach it again.
#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(RestartE2eTest, SigkilledAgentComesBackWithItsIdentity) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  Host& b = *m.hosts[1];
  const auto before = m.Device(b);
  ASSERT_TRUE(before.has_value());
  const std::string overlay = b.overlay;

  m.StopAgent(b, SIGKILL);
  ASSERT_NO_FATAL_FAILURE(m.StartAgent(b, {"--auto-up"}));
  ASSERT_NO_FATAL_FAILURE(m.WaitUp(b));
  EXPECT_EQ(b.overlay, overlay);
  const std::string log = m.Log(b);
  const size_t restart = log.rfind("agent: local API listening on");
  const std::string second = log.substr(log.rfind("agent: state file: ", restart));
  EXPECT_NE(second.find("agent: loaded persisted WG key from " + b.dir + "/state/profiles/"), std::string::npos)
      << second;
  EXPECT_NE(second.find("agent: restored session from " + b.dir + "/state/profiles/"), std::string::npos) << second;

  // The coordination server still holds the one device with the same key.
  const auto after = m.Device(b);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->PublicKey, before->PublicKey);
  EXPECT_EQ(after->VirtualIP, overlay);
  for (const auto& h : m.hosts) {
    if (h.get() != &b) {
      EXPECT_NE(m.PeerLine(*h, overlay), "") << h->hostname;
    }
  }
  // Its peers reach it again, and it reaches them.
  for (const auto& h : m.hosts) {
    if (h.get() != &b) {
      EXPECT_TRUE(m.Reaches(*h, overlay)) << h->hostname << "\n" << m.Log(*h);
      EXPECT_TRUE(m.Reaches(b, h->overlay)) << h->hostname << "\n" << m.Log(b);
    }
  }
  auto peers = m.Kavri(b, {"peers"});
  for (const auto& h : m.hosts) {
    if (h.get() != &b) {
      EXPECT_NE(m.PeerLine(b, h->overlay), "") << peers.output;
    }
  }
}

}  // namespace
}  // namespace kavri::e2e

namespace kavri::e2e {
namespace {

// Roaming: a host's underlay address changes under its running agent;
// traffic with its peers resumes.
TEST(RoamingE2eTest, TrafficResumesAfterTheUnderlayAddressChanges) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);

  const std::string moved = "100.64.0.30";
  for (const auto& cmd : {std::vector<std::string>{"ip", "addr", "del", a.underlay + "/24", "dev", "eth0"},
                          std::vector<std::string>{"ip", "addr", "add", moved + "/24", "dev", "eth0"},
                          std::vector<std::string>{"ip", "route", "replace", "default", "via", kServicesAddr}}) {
    auto r = m.Exec(a, cmd);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  a.underlay = moved;
  Mark("moved");
  EXPECT_TRUE(m.Reaches(a, b.overlay, 60s)) << m.Kavri(a, {"peers"}).output << m.Log(a);
  Mark("a reaches b");
  EXPECT_TRUE(m.Reaches(b, a.overlay, 30s)) << m.Kavri(b, {"peers"}).output << m.Log(b);
  Mark("b reaches a");
}

}  // namespace
}  // namespace kavri::e2e
