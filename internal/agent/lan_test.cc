/*
 * Checks which prefixes the agent keeps out of its LAN candidates, and that discovery honours them
 * on an actual interface. The first test only changes settings and compares the resulting prefix
 * list. The second builds a network namespace with the ip tool, which needs root, and runs
 * discovery inside it.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/netns_testutil.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using base::testutil::RunCmd;

struct lanFixture {
  // Declared before t, which is built from *a.
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t{*a};
};

TEST(LANCandidatesTest, OverlayExclusions) {
  lanFixture f;
  EXPECT_EQ(f.t.overlayExcludePrefixes(),
            (std::vector<netx::Prefix>{netx::Prefix::MustParse("10.168.0.0/16"),
                                       netx::Prefix::MustParse("fd5e:9a2c:4b71:1::/64")}));
  // Text that does not parse is left out, not replaced by the default, so only the IPv6 prefix
  // remains.
  f.a->SetOverlayCIDR("not a prefix");
  f.a->SetOverlayV6Prefix("fd00:1::/64");
  EXPECT_EQ(f.t.overlayExcludePrefixes(), std::vector<netx::Prefix>{netx::Prefix::MustParse("fd00:1::/64")});
}

// In a namespace of the test's own: an address inside the overlay network
// is never a candidate, the others come back in both forms.
TEST(LANCandidatesRootTest, DiscoverWithOverlayExcluded) {
  std::string ns = "h18lan" + std::to_string(getpid());
  ASSERT_TRUE(RunCmd({"ip", "netns", "add", ns}).ok());
  // The destructor removes the namespace even when a failed assertion ends the test early.
  struct cleanup {
    std::string ns;
    ~cleanup() { RunCmd({"ip", "netns", "del", ns}); }
  } done{ns};
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    ASSERT_TRUE(RunCmd(args).ok());
  };
  ip({"link", "add", "eth0", "type", "veth", "peer", "name", "vethp0"});
  ip({"addr", "add", "10.0.0.5/24", "dev", "eth0"});
  ip({"addr", "add", "192.168.9.4/24", "dev", "eth0"});
  ip({"link", "set", "eth0", "up"});

  lanFixture f;
  f.a->SetOverlayCIDR("192.168.0.0/16");
  std::vector<std::string> addrs;
  std::vector<protocol::LocalEndpointInfo> infos;
  base::testutil::InNetns(ns, [&] { std::tie(addrs, infos) = f.t.discoverLANCandidates(41641); });
  EXPECT_EQ(addrs, std::vector<std::string>{"10.0.0.5:41641"});
  EXPECT_EQ(infos, (std::vector<protocol::LocalEndpointInfo>{{"10.0.0.5:41641", "eth0", "ethernet"}}));
}

}  // namespace
}  // namespace kavri::agent
