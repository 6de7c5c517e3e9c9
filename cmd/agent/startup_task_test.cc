// The start-up task after the first "tunnel_up": the link-stability setting
// the restores chose picks the STUN mode, and the services start in their
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "cmd/agent/relaywait.h"
#include "cmd/agent/wiring.h"
#include "internal/agent/agent.h"
#include "internal/agent/broker.h"
#include "internal/agent/persister.h"
#include "internal/apiclient/client.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agentmain {
namespace {

using namespace std::chrono_literals;

base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// The index of the first record whose text contains needle; -1 when none.
long IndexOf(const std::vector<std::string>& texts, std::string_view needle) {
  auto it = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.contains(needle); });
  return it == texts.end() ? -1 : it - texts.begin();
}

// The link-stability flag and the persisted value, as the road restores
// them at start: the persisted value wins, the flag seeds only a value never
// saved, and the result chooses the STUN resolver over the legacy client.
TEST(AgentStartupTaskTest, LinkStabilityPicksTheSTUNModeAndServicesStartInOrder) {
  struct Case {
    const char* name;
    bool flag;
    std::optional<bool> persisted;
    std::string source;  // the endpoint source line's start
  };
  const Case cases[] = {
      {"flag on, nothing saved", true, std::nullopt, "agent: endpoint source = stun resolver (1 target(s))"},
      {"flag off, nothing saved", false, std::nullopt, "agent: endpoint source = stun legacy ("},
      {"flag off, saved on", false, true, "agent: endpoint source = stun resolver (1 target(s))"},
      {"flag on, saved off", true, false, "agent: endpoint source = stun legacy ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keystore::testutil::TempDir dir;
    auto store = std::make_shared<devserver::Store>();
    devserver::Options opts;
    opts.longPoll = 2s;
    auto server = devserver::Server::Start(store, opts).value();
    auto client = apiclient::Client::New(server->URL()).value();
    auto tun = std::make_shared<wg::Mock>();
    auto a = agent::Agent::New(client, tun, std::make_shared<agent::Broker>());
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
    auto persister = agent::NewFilePersister(dir / "state.json");
    if (c.persisted) {
      agentstate::AgentState rec;
      rec.LinkStability = c.persisted;
      ASSERT_TRUE(persister->Save(rec).has_value());
    }
    a->SetStatePersister(persister);
    const std::optional<bool> setting = restoreLinkStability(*a, c.flag);
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(*setting, c.persisted.value_or(c.flag));

    ASSERT_TRUE(store->Register("a@example.com", "pw").has_value());
    ASSERT_TRUE(a->Login(Ctx(), "a@example.com", "pw").has_value());
    Options o;
    o.stun = "127.0.0.1:9";  // discard: nothing answers
    auto [root, cancelRoot] = base::Context::WithCancel(base::Context::Background());
    base::LogCapture logs;
    {
      StartupTask task(a, tun, root, o, dir / "state.json", true, std::make_shared<PendingLateRelay>(), setting);
      ASSERT_TRUE(a->Up(Ctx()).has_value());
      ASSERT_TRUE(logs.WaitFor("agent: endpoint source = ", 20s));
      const auto texts = logs.Texts();
      EXPECT_GE(IndexOf(texts, c.source), 0);
      // The relay steps come first, endpoint reporting after them.
      const long heal = IndexOf(texts, "agent: relay self-heal loop started");
      const long multi = IndexOf(texts, "agent: multi-relay mode: OFF");
      const long source = IndexOf(texts, "agent: endpoint source = ");
      EXPECT_GE(heal, 0);
      EXPECT_LT(heal, multi);
      EXPECT_LT(multi, source);
      cancelRoot();
    }
    ASSERT_TRUE(a->Down(Ctx()).has_value());
  }
}

}  // namespace
}  // namespace kavri::agentmain
