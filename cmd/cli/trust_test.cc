// What root takes from the agent on the socket, and from its own
// configuration of the service.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/cli/cli_testutil.h"
#include "cmd/cli/service.h"
#include "internal/base/exec.h"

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
  EXPECT_TRUE(serviceConfigFromFlags({"--auto-up"})->autoUp);
  EXPECT_FALSE(serviceConfigFromFlags({"--hostname", "--auto-up"})->autoUp);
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

// Root's configuration of the service: the start line systemd has loaded
// (busctl through the runner), its unit files and its CA root's own, in
// directories no one else can change. The scratch directory lies beside
// the test program, whose directories are root's or the runner's (not
// /tmp, which everyone can write). Root's files: the tests need root.
class RootServiceConfigRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string tmpl = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/rootcfg.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    std::filesystem::create_directories(dir + "/user");
    ASSERT_EQ(::chmod((dir + "/user").c_str(), 0777), 0);
    for (const char* f : {"/unit.service", "/ca.pem", "/user/ca.pem", "/user/x.conf"}) std::ofstream(dir + f) << "x";
    serviceHooks().runner = &runner;
  }
  void TearDown() override {
    serviceHooks() = DefaultServiceHooks();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // busctl's answers for a unit whose start line has these arguments and
  // whose drop-in is dropIn.
  void Loaded(const std::string& args, const std::string& dropIn = "") {
    const std::string object = "/org/freedesktop/systemd1/unit/kavri_2dagent_2eservice";
    runner.On(
        {"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object, "org.freedesktop.systemd1.Unit"},
        "{\"data\":\"loaded\"}\n{\"data\":\"" + dir + "/unit.service\"}\n{\"data\":[" +
            (dropIn.empty() ? "" : "\"" + dropIn + "\"") + "]}\n");
    runner.On({"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object,
               "org.freedesktop.systemd1.Service"},
              "{\"data\":[[\"/usr/local/bin/kavri-agent\",[\"/usr/local/bin/kavri-agent\"," + args +
                  "],[],0,0,0,0,0,0,0]]}\n{\"data\":[]}\n{\"data\":[]}\n{\"data\":[]}\n");
  }
  std::string dir;
  base::RecordingRunner runner;
};

TEST_F(RootServiceConfigRootTest, TheLoadedStartLineWithACAOfRoots) {
  Loaded("\"--coord=https://c$$x\",\"--coord-ca=" + dir + "/ca.pem\",\"--state-file=/s/state.json\"");
  auto cfg = readRootServiceConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->coordURL, "https://c$x");
  EXPECT_EQ(cfg->coordCA, dir + "/ca.pem");
  EXPECT_EQ(cfg->stateFile, "/s/state.json");

  const std::string others = "writable by others than its owner (mode 0777)";
  struct Case {
    std::string args, dropIn, says;
  };
  const std::vector<Case> cases = {
      // The CA, however its path is spelled.
      {"\"--coord-ca=" + dir + "/user/ca.pem\"", "",
       "gives the agent --coord-ca=" + dir + "/user/ca.pem, a file root does not trust (" + dir +
           "/user/ca.pem: " + "the directory " + dir + "/user is " + others + ")"},
      {"\"--coord-ca=/proc/self/root" + dir + "//user/./ca.pem\"", "", "/user is " + others},
      {"\"--coord-ca=ca.pem\"", "",
       "gives the agent --coord-ca=ca.pem, a file root does not trust (ca.pem: not an "
       "absolute path)"},
      // A drop-in systemd read.
      {"\"--coord=https://c\"", dir + "/user/x.conf",
       "a file of kavri-agent.service that root does not take its configuration from: " + dir + "/user/x.conf"},
      {"\"--state-file=${STATE_DIRECTORY}/state.json\"", "", "takes $STATE_DIRECTORY"},
  };
  for (const Case& c : cases) {
    Loaded(c.args, c.dropIn);
    cfg = readRootServiceConfig();
    ASSERT_FALSE(cfg.has_value()) << c.args;
    EXPECT_NE(cfg.error().text().find(c.says), std::string::npos) << cfg.error().text();
  }
}

// What the installer runs: the start line, one "FROM<tab>ARGUMENT" a line,
// and the same judgement of its CA, with the installer's new CA judged in
// place of the one the unit names.
TEST_F(RootServiceConfigRootTest, ServiceFlagsForTheInstaller) {
  std::string out, err;
  auto run = [&](const std::vector<std::string>& args) {
    out.clear();
    err.clear();
    return runServiceFlagsCmd(args, StringWriter(&out), StringWriter(&err));
  };
  Loaded("\"--coord-ca=/usr/local/share/kavri/coord-ca.crt\",\"--real-tun\"");
  EXPECT_EQ(run({"--ca-file=" + dir + "/ca.pem"}), 0) << err;
  EXPECT_EQ(out, "ExecStart=\t--coord-ca=/usr/local/share/kavri/coord-ca.crt\nExecStart=\t--real-tun\n");
  EXPECT_EQ(run({"--ca-file=" + dir + "/user/ca.pem"}), 1);
  EXPECT_NE(err.find("--coord-ca=/usr/local/share/kavri/coord-ca.crt, a file root does not trust"), std::string::npos)
      << err;
  EXPECT_EQ(out, "");
  Loaded("\"--coord-ca=" + dir + "/user/ca.pem\"");
  EXPECT_EQ(run({"--ca-file=" + dir + "/ca.pem"}), 1);
  EXPECT_NE(err.find(dir + "/user is writable by others"), std::string::npos) << err;
}

}  // namespace
}  // namespace kavri::cli
