/*
 * Runs a table of start-up settings through endpointReporterSpec and checks the STUN targets, the
 * resolver choice and the fixed intervals, without an agent or a network.
 */
#include <gtest/gtest.h>

#include "cmd/agent/wiring.h"

namespace kavri::agentmain {
namespace {

TEST(AgentEndpointStartTest, ReporterSpecFromTheSettings) {
  protocol::DerpRegion r1, r2;
  r1.Hostname = "relay1.example";
  r2.Hostname = "relay2.example";
  struct Case {
    const char* name;
    EndpointSettings s;
    std::vector<std::string> targets;
    bool resolver;
  };
  // Under "auto" each region's hostname gains port 3478. The last row has stability on, yet no
  // resolver, because there are no targets.
  const Case cases[] = {
      {"default server, stability off", {"stun.example:19302", "", false, {}}, {"stun.example:19302"}, false},
      {"default server, stability on", {"stun.example:19302", "", true, {}}, {"stun.example:19302"}, true},
      {"auto", {"auto", "", false, {}}, {"relay1.example:3478", "relay2.example:3478"}, true},
      {"empty", {"", "198.51.100.1:41641", true, {}}, {}, false},
  };
  for (const auto& c : cases) {
    // Both regions are passed every time, so the explicit-server rows also show that they are
    // ignored.
    auto spec = endpointReporterSpec(c.s, {r1, r2});
    EXPECT_EQ(spec.STUNTargets, c.targets) << c.name;
    EXPECT_EQ(spec.UseResolver, c.resolver) << c.name;
    EXPECT_EQ(spec.FlagEndpoint, c.s.advertiseEndpoint) << c.name;
    EXPECT_EQ(spec.Interval, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(spec.ClassifyInterval, std::chrono::seconds(300)) << c.name;
  }
}

}  // namespace
}  // namespace kavri::agentmain
