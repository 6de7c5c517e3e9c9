// The boot restores the road runs before the session: the accept-routes
// flag seeds the toggle only when the state file never set it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "cmd/agent/wiring.h"
#include "internal/agent/agent.h"
#include "internal/agent/broker.h"
#include "internal/agent/persister.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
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

}  // namespace
}  // namespace kavri::agentmain
