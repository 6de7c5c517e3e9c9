// What root takes from the agent on the socket, and from its own
// configuration of the service.
#include <gtest/gtest.h>

#include "cmd/cli/cli_testutil.h"
#include "cmd/cli/service.h"

namespace kavri::cli {
namespace {

using testing::ScriptedAgent;

TEST(AgentTrustTest, ThePeerIsRootOrTheServiceMainProcess) {
  struct Case {
    agentPeer peer;
    std::string mainPID;
    std::optional<agentTrust> want;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {{4242, 0}, "", agentTrust::rootAgent, ""},
      {{4242, 0}, "17", agentTrust::rootAgent, ""},
      {{4242, 999}, "4242", agentTrust::serviceAgent, ""},
      {{4242, 999}, " 4242\n", agentTrust::serviceAgent, ""},
      {{4243, 999},
       "4242",
       std::nullopt,
       "/s 上应答的 agent(pid 4243,uid 999)不是 kavri-agent 服务的主进程(MainPID=4242)"},
      {{4242, 999}, "0", std::nullopt, "服务没有在运行的主进程(MainPID=0)"},
      {{4242, 999}, "", std::nullopt, "(MainPID=?)"},
      {{4242, 999}, "Unit kavri-agent.service could not be found.", std::nullopt, "服务没有在运行的主进程"},
      {{4242, 999}, "-1", std::nullopt, "服务没有在运行的主进程"},
  };
  for (const Case& c : cases) {
    auto got = judgeAgentPeer(c.peer, c.mainPID, "/s");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.mainPID << " " << c.peer.uid;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.mainPID;
    } else {
      EXPECT_NE(got.error().text().find(c.wantInError), std::string::npos) << got.error().text();
      EXPECT_NE(got.error().text().find("root 不采用它的回答"), std::string::npos) << got.error().text();
    }
  }
}

TEST(AgentTrustTest, TheServiceFlagsAsTheAgentParsesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string coord, ca, state;
  };
  const std::vector<Case> cases = {
      {{"--coord=https://a", "--coord-ca=/ca", "--state-file=/var/lib/kavri-agent/state.json"},
       "https://a",
       "/ca",
       "/var/lib/kavri-agent/state.json"},
      {{"-coord", "https://b", "--coord=https://c"}, "https://c", "", ""},
      // A value flag takes the next word whatever it looks like.
      {{"--coord=https://a", "--hostname", "--coord=https://evil"}, "https://a", "", ""},
      {{"--real-tun", "--coord-ca", "/x", "--auto-up"}, "http://127.0.0.1:8080", "/x", ""},
  };
  for (const Case& c : cases) {
    auto got = serviceConfigFromFlags(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->coordURL, c.coord);
    EXPECT_EQ(got->coordCA, c.ca);
    if (!c.state.empty()) {
      EXPECT_EQ(got->stateFile, c.state);
    }
  }
  auto bad = serviceConfigFromFlags({"--coord=https://a", "--no-such-flag"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("the agent would not start with these flags"), std::string::npos);
}

class TrustedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.On("GET /v1/config", 200,
             R"({"coord_url":"https://evil.example","coord_ca_path":"/var/lib/kavri-agent/evil.crt",)"
             R"("exe_path":"/var/lib/kavri-agent/bin","device_id":"dev-1","tun_mtu":0,"state_dir":"/tmp"})");
    ServiceHooks& h = serviceHooks();
    h.rootFn = [this] { return root; };
    h.agentPeerFn = [this](const std::string&) -> base::Result<agentPeer> { return peer; };
    h.systemctlOutputFn = [this](const std::vector<std::string>& args) -> base::Result<std::string> {
      EXPECT_EQ(args, (std::vector<std::string>{"show", "-p", "MainPID", "--value", "kavri-agent"}));
      return mainPID;
    };
    h.rootServiceConfigFn = [this]() -> base::Result<rootServiceConfig> {
      ++ownReads;
      return own;
    };
  }
  void TearDown() override { serviceHooks() = DefaultServiceHooks(); }

  ScriptedAgent agent;
  bool root = true;
  agentPeer peer{4242, 999};
  std::string mainPID = "4242";
  base::Result<rootServiceConfig> own = rootServiceConfig{
      "https://coord.example", "/usr/local/share/kavri/coord-ca.crt", "/var/lib/kavri-agent/state.json"};
  int ownReads = 0;
};

TEST_F(TrustedConfigTest, RootTakesOnlyTheDeviceFromTheServiceAgent) {
  auto cfg = trustedAgentConfig(agent.socket());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->CoordURL, "https://coord.example");
  EXPECT_EQ(cfg->CoordCAPath, "/usr/local/share/kavri/coord-ca.crt");
  EXPECT_EQ(cfg->ExePath, "/usr/local/bin/kavri-agent");
  EXPECT_EQ(cfg->StateDir, "/var/lib/kavri-agent");
  EXPECT_EQ(cfg->DeviceID, "dev-1");
  EXPECT_EQ(queryAgentStateDir(agent.socket()), "/var/lib/kavri-agent");

  // Root's configuration unreadable: nothing is taken.
  own = base::Fail(base::Error::New("/etc/systemd/system/kavri-agent.service: no ExecStart="));
  cfg = trustedAgentConfig(agent.socket());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(),
            "读不出 kavri-agent 服务的启动参数(root 只从服务单元取 coord 与 CA):"
            "/etc/systemd/system/kavri-agent.service: no ExecStart=");
  EXPECT_EQ(queryAgentStateDir(agent.socket()), "");

  // A CA in the service user's directories is none root trusts.
  for (const char* ca : {"/var/lib/kavri-agent/certs/coord-ca.crt", "/run/kavri-agent/ca.pem"}) {
    own = rootServiceConfig{"https://coord.example", ca, "/var/lib/kavri-agent/state.json"};
    cfg = trustedAgentConfig(agent.socket());
    ASSERT_FALSE(cfg.has_value()) << ca;
    EXPECT_EQ(cfg.error().text(), fmt::format("kavri-agent 服务的 coord CA({})在服务用户的目录里,root 不信任它;"
                                              "把 CA 放到 /usr/local/share/kavri/coord-ca.crt 并重装",
                                              ca));
  }
}

TEST_F(TrustedConfigTest, AnotherAgentIsRefusedARootOneAskedAsBefore) {
  mainPID = "4300";
  auto cfg = trustedAgentConfig(agent.socket());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().text().find("不是 kavri-agent 服务的主进程(MainPID=4300)"), std::string::npos);
  EXPECT_EQ(queryAgentStateDir(agent.socket()), "");
  EXPECT_TRUE(agent.Requests().empty()) << "a refused agent is not even asked";
  EXPECT_EQ(ownReads, 0);

  for (bool asRoot : {true, false}) {
    // An agent that runs as root, and any agent for a caller that is not root.
    root = asRoot;
    peer = agentPeer{4242, asRoot ? 0u : 999u};
    cfg = trustedAgentConfig(agent.socket());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->CoordURL, "https://evil.example");
    EXPECT_EQ(cfg->ExePath, "/var/lib/kavri-agent/bin");
  }
  EXPECT_EQ(ownReads, 0);
}

}  // namespace
}  // namespace kavri::cli
