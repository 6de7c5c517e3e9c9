// The boot flush of leftover subnet routes with the Linux route manager in
// a namespace: a link named "utun" carries the routes a previous process left,
// a veth carries a connected route of the host's own. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/route/linux.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using base::testutil::RunCmd;

class SubnetFlushRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    net.Make("ksf");
    if (HasFatalFailure()) return;
    ns = net.ns_a;
    // A veth end named like the tunnel (no dummy links here): its peer
    // stays inside the namespace.
    ip({"link", "add", "utun", "type", "veth", "peer", "name", "utunpeer"});
    ip({"link", "set", "utunpeer", "up"});
    ip({"link", "set", "utun", "up"});
    ip({"addr", "add", "192.168.7.1/24", "dev", net.veth_a});
    for (const char* p : {"10.77.1.0/24", "10.77.2.0/24", "10.77.3.0/24"}) ip({"route", "add", p, "dev", "utun"});
    runner = std::make_unique<base::testutil::NetnsRunner>(ns);
    a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
    a->SetRouteManager(std::make_shared<route::linuxRouteManager>(*runner));
    a->SetStatePersister(NewFilePersister(path));
  }

  std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    auto r = RunCmd(args);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
  std::vector<std::string> fileCidrs() {
    auto st = agentstate::Load(path);
    EXPECT_TRUE(st) << st.error().text();
    return st ? st->InstalledSubnetCidrs : std::vector<std::string>{};
  }

  base::testutil::VethPair net;
  std::string ns;
  keystore::testutil::TempDir dir;
  std::string path = dir / "state.json";
  std::unique_ptr<base::testutil::NetnsRunner> runner;
  std::shared_ptr<Agent> a;
};

TEST_F(SubnetFlushRootTest, RemovesTheTunnelsRoutesOnly) {
  ASSERT_TRUE(base::WriteFileAtomic(
      path,
      R"({"version": 1, "installedSubnetCidrs": ["10.77.1.0/24", "10.77.2.0/24", "10.77.3.0/24", "192.168.7.0/24"]})",
      0600));
  base::LogCapture logs;
  a->FlushSubnetRoutesOnStart();
  auto routes = ip({"route", "show"});
  EXPECT_EQ(routes.find("10.77."), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.168.7.0/24 dev " + net.veth_a), std::string::npos) << routes;
  EXPECT_FALSE(logs.Contains("RemoveSubnetRoute("));
  EXPECT_TRUE(fileCidrs().empty());

  // With the tunnel device gone its routes count as removed.
  ip({"link", "del", "utun"});
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"version": 1, "installedSubnetCidrs": ["10.77.4.0/24"]})", 0600));
  a->FlushSubnetRoutesOnStart();
  EXPECT_FALSE(logs.Contains("RemoveSubnetRoute("));
  EXPECT_TRUE(fileCidrs().empty());
}

}  // namespace
}  // namespace kavri::agent
