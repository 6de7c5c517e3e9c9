// The boot restores the road runs before the session: the accept-routes
// flag seeds the toggle only when the state file never set it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/wiring.h"
#include "internal/agent/agent.h"
#include "internal/agent/broker.h"
#include "internal/agent/persister.h"
#include "internal/base/logger.h"
#include "internal/dnsmgr/manager.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/magicdns/local_server.h"
#include "internal/wg/mock.h"

namespace kavri::agentmain {
namespace {

TEST(AgentRestoresTest, AcceptRoutesFlagSeedsOnlyAToggleNeverSaved) {
  constexpr std::string_view kEnabled = "agent: --accept-routes enabled — will route advertised subnets via peers";
  constexpr std::string_view kIgnored = "agent: --accept-routes flag ignored — state.json already has acceptRoutes set";
  struct Case {
    const char* name;
    bool flag;
    std::optional<bool> saved;
    bool want;                      // the toggle afterwards
    std::optional<bool> wantSaved;  // the state file afterwards
    std::string_view line;          // logged; empty: neither line
  };
  const Case cases[] = {
      {"no flag, nothing saved", false, std::nullopt, false, std::nullopt, ""},
      {"no flag, saved on", false, true, true, true, ""},
      {"flag, nothing saved", true, std::nullopt, true, true, kEnabled},
      {"flag, saved off", true, false, false, false, kIgnored},
      {"flag, saved on", true, true, true, true, kIgnored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keystore::testutil::TempDir dir;
    auto persister = agent::NewFilePersister(dir / "state.json");
    if (c.saved) {
      agentstate::AgentState rec;
      rec.AcceptRoutes = c.saved;
      ASSERT_TRUE(persister->Save(rec).has_value());
    }
    auto a = agent::Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
    a->SetStatePersister(persister);
    base::LogCapture logs;
    EXPECT_TRUE(initAcceptRoutes(base::Context::Background(), *a, c.flag, persister).has_value());
    EXPECT_EQ(a->AcceptRoutes(), c.want);
    auto rec = persister->Load();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->has_value() ? (*rec)->AcceptRoutes : std::nullopt, c.wantSaved);
    EXPECT_EQ(logs.Contains(kEnabled), c.line == kEnabled);
    EXPECT_EQ(logs.Contains(kIgnored), c.line == kIgnored);
  }
}

// Records what the agent asks of the OS resolver.
class RecordingDNS final : public dnsmgr::DNSManager {
 public:
  base::Status Restore() override {
    calls.emplace_back("restore");
    return base::Ok();
  }
  base::Status Set(const std::vector<std::string>& servers) override {
    calls.push_back("set " + fmt::format("{}", fmt::join(servers, ",")));
    return base::Ok();
  }
  std::vector<std::string> calls;
};

// --magic-dns-os-override without an exit node: the local DNS server's host
// becomes the exit-node DNS list, the OS resolver is not touched, and the
// log says so instead of claiming the OS DNS points at the proxy.
TEST(AgentWiringTest, MagicDNSOverrideLogsWhatWasSet) {
  struct Case {
    std::string listen;
    std::string host;
  };
  const Case cases[] = {{"127.0.0.1:53", "127.0.0.1"}, {"100.64.0.7:53", "100.64.0.7"}, {":53", "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto a = agent::Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
    auto dns = std::make_shared<RecordingDNS>();
    a->SetDNSManager(dns);
    a->SetMagicDNSServer(magicdns::New("kavri.internal", c.listen));
    base::LogCapture logs;
    pointOSDNSAtMagicDNS(*a);
    EXPECT_EQ(a->ExitDNSServers(), std::vector<std::string>{c.host});
    EXPECT_TRUE(dns->calls.empty());
    EXPECT_EQ(logs.Texts(), std::vector<std::string>{"agent: magicdns proxy (" + c.host +
                                                     ") set as the exit-node DNS server; OS DNS unchanged (no exit "
                                                     "node in use)"});
  }
}

}  // namespace
}  // namespace kavri::agentmain
