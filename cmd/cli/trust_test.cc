// What root takes from the agent on the socket, and from its own
// configuration of the service.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cmd/cli/account.h"
#include "cmd/cli/cli_testutil.h"
#include "cmd/cli/service.h"
#include "internal/base/exec.h"
#include "internal/base/owndir_testutil.h"
#include "internal/base/swap_race_testutil.h"

namespace kavri::cli {
namespace {

using testing::OpenDir;
using testing::Outcome;
using testing::RunMain;
using testing::ScriptedAgent;
using testing::TempDir;

// A connection to the socket as the tool dials it, with whether its path
// is one no other user can change.
struct Dialled {
  base::UniqueFd fd;
  bool trusted = false;
};
Dialled DialRaw(const std::string& socket) {
  Dialled d;
  auto name = base::OpenSocketName(socket);
  EXPECT_TRUE(name.has_value()) << name.error().text();
  if (!name) return d;
  d.trusted = name->trusted;
  d.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name->name.data(), std::min(name->name.size(), sizeof sa.sun_path - 1));
  EXPECT_EQ(::connect(d.fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << socket;
  return d;
}

// The unit's main process as systemctl would give it.
class MainPIDHook {
 public:
  MainPIDHook() {
    serviceHooks().systemctlOutputFn = [this](const std::vector<std::string>& args) -> base::Result<std::string> {
      EXPECT_EQ(args, (std::vector<std::string>{"show", "-p", "MainPID", "--value", "kavri-agent"}));
      return text;
    };
  }
  ~MainPIDHook() { serviceHooks() = DefaultServiceHooks(); }
  std::string text;
};

// A child that holds what it inherited until it is stopped by its PID.
class Holder {
 public:
  Holder() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    EXPECT_GT(pid_, 0);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Root takes the agent on a connection for the service's when the unit's
// main process is the listener's and holds this connection's other end;
// for a root agent only where no one else can change the socket's path.
TEST(AgentTrustTest, TheAgentIsJudgedOnItsConnection) {
  OpenDir open;
  ScriptedAgent inOpen(open.Path("agent.sock"));
  ScriptedAgent inOwn;  // a directory of this user's own
  MainPIDHook main;
  const std::string self = std::to_string(::getpid());
  struct Case {
    bool ownDir;
    std::string mainPID;
    std::optional<agentTrust> want;
    std::string wantInError;
  };
  std::vector<Case> cases = {
      {false, self, agentTrust::serviceAgent, ""},
      {false, " " + self + "\n", agentTrust::serviceAgent, ""},
      {false, "1", std::nullopt, "不是 kavri-agent 服务的主进程(MainPID=1);root 不采用它的回答"},
      {false, "0", std::nullopt, "服务没有在运行的主进程(MainPID=0)"},
      {false, "", std::nullopt, "(MainPID=?)"},
      {false, "Unit kavri-agent.service could not be found.", std::nullopt, "服务没有在运行的主进程"},
      {false, "-1", std::nullopt, "服务没有在运行的主进程"},
  };
  if (::geteuid() == 0) {
    // An agent of root's at a path only root can change, whatever the unit.
    cases.push_back({true, "", agentTrust::rootAgent, ""});
    // The same agent in a directory others may write: the service's or none.
    cases.push_back({false, "", std::nullopt, "(MainPID=?)"});
  }
  for (const Case& c : cases) {
    const std::string& socket = c.ownDir ? inOwn.socket() : inOpen.socket();
    SCOPED_TRACE(socket + " MainPID=" + c.mainPID);
    main.text = c.mainPID;
    Dialled d = DialRaw(socket);
    EXPECT_EQ(d.trusted, c.ownDir);
    auto got = judgeAgentConnection(d.fd.get(), d.trusted, socket);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().text());
    if (got) {
      EXPECT_EQ(got->trust, *c.want);
      EXPECT_EQ(got->pid, ::getpid());
    } else {
      EXPECT_NE(got.error().text().find(c.wantInError), std::string::npos) << got.error().text();
      EXPECT_TRUE(got.error().text().starts_with(socket + " 上应答的 agent(pid " + self)) << got.error().text();
      EXPECT_NE(base::As<agentRefused>(got.error()), nullptr);
    }
  }
}

// The kernel names the process that made a listener even once another
// holds it alone, as when the maker has ended and its number went to the
// unit's new main process: the main process named so is no agent of this
// connection, nor is the holder, which is not the one named.
TEST(AgentTrustTest, AListenerTheMainProcessMadeButNoLongerHoldsIsRefused) {
  OpenDir open;
  const std::string socket = open.Path("agent.sock");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket.data(), socket.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  // The child inherits the listener despite close-on-exec: it never execs.
  Holder holder;
  listener.reset();
  MainPIDHook main;
  for (const auto& [mainPID, want] : std::vector<std::pair<std::string, std::string>>{
           {std::to_string(::getpid()), "这条连接的另一端不在该进程手里"},
           {std::to_string(holder.pid()), fmt::format("不是 kavri-agent 服务的主进程(MainPID={})", holder.pid())}}) {
    SCOPED_TRACE(mainPID);
    main.text = mainPID;
    Dialled d = DialRaw(socket);
    auto got = judgeAgentConnection(d.fd.get(), d.trusted, socket);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text().find(want), std::string::npos) << got.error().text();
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
    for (ScriptedAgent* a : {&agent, &rootOwn}) {
      a->On("GET /v1/config", 200,
            R"({"coord_url":"https://evil.example","coord_ca_path":"/var/lib/kavri-agent/evil.crt",)"
            R"("exe_path":"/var/lib/kavri-agent/bin","device_id":"dev-1","tun_mtu":0,"state_dir":"/tmp"})");
    }
    ServiceHooks& h = serviceHooks();
    h.rootFn = [this] { return root; };
    h.rootServiceConfigFn = [this]() -> base::Result<rootServiceConfig> {
      ++ownReads;
      return own;
    };
    mainPID.text = std::to_string(::getpid());
  }

  OpenDir open;
  // The service's agent, in a directory others may write; another agent
  // in a directory of this user's own.
  ScriptedAgent agent{open.Path("agent.sock")};
  ScriptedAgent rootOwn;
  MainPIDHook mainPID;
  bool root = true;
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
  mainPID.text = "4300";
  auto cfg = trustedAgentConfig(agent.socket());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().text().find("不是 kavri-agent 服务的主进程(MainPID=4300)"), std::string::npos);
  EXPECT_EQ(queryAgentStateDir(agent.socket()), "");
  EXPECT_TRUE(agent.Requests().empty()) << "a refused agent is not even asked";
  EXPECT_EQ(ownReads, 0);

  // Any agent for a caller that is not root; for root an agent of root's
  // at a path only root can change.
  root = false;
  cfg = trustedAgentConfig(agent.socket());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->CoordURL, "https://evil.example");
  if (::geteuid() == 0) {
    root = true;
    cfg = trustedAgentConfig(rootOwn.socket());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->ExePath, "/var/lib/kavri-agent/bin");
  }
  EXPECT_EQ(ownReads, 0);
}

// Root's configuration of the service: the start line systemd has loaded
// (busctl through the runner), its unit files and its CA root's own, in
// directories no one else can change. The scratch directory's directories
// are root's up to "/" (not /tmp, which everyone can write, wherever the
// checkout lies). Root's files: the tests need root.
class RootServiceConfigRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (scratch.path().empty()) GTEST_SKIP() << scratch.reason();
    dir = scratch.path();
    std::filesystem::create_directories(dir + "/user");
    ASSERT_EQ(::chmod((dir + "/user").c_str(), 0777), 0);
    for (const char* f : {"/unit.service", "/ca.pem", "/user/ca.pem", "/user/x.conf"}) std::ofstream(dir + f) << "x";
    serviceHooks().runner = &runner;
  }
  void TearDown() override { serviceHooks() = DefaultServiceHooks(); }
  // busctl's answers for a unit (the service unless another is named)
  // whose start line has these arguments and whose drop-in is dropIn.
  void Loaded(const std::string& args, const std::string& dropIn = "", const std::string& unit = "kavri-agent.service",
              const std::string& loadState = "loaded", bool needsReload = false) {
    const std::string object = service::UnitObjectPath(unit);
    runner.On({"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object,
               "org.freedesktop.systemd1.Unit", "NeedDaemonReload"},
              std::string("{\"type\":\"b\",\"data\":") + (needsReload ? "true" : "false") + "}\n");
    runner.On(
        {"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object, "org.freedesktop.systemd1.Unit"},
        "{\"data\":\"" + loadState + "\"}\n{\"data\":\"" + dir + "/unit.service\"}\n{\"data\":[" +
            (dropIn.empty() ? "" : "\"" + dropIn + "\"") + "]}\n");
    runner.On({"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object,
               "org.freedesktop.systemd1.Service"},
              "{\"data\":[[\"/usr/local/bin/kavri-agent\",[\"/usr/local/bin/kavri-agent\"," + args +
                  "],[],0,0,0,0,0,0,0]]}\n{\"data\":[]}\n{\"data\":[]}\n{\"data\":[]}\n{\"data\":[]}\n"
                  "{\"data\":\"\"}\n");
  }
  base::testutil::OwnDir scratch;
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

// The installer's candidate, loaded under a scratch name with copies of the
// drop-ins on disk for the service: it must carry exactly the copies, and
// all the loaded service has while systemd has it up to date with its
// files; each is judged where the service takes it from, not by its copy,
// and one linked to the null device reads as switched off.
TEST_F(RootServiceConfigRootTest, ServiceFlagsOfTheInstallersCandidate) {
  std::filesystem::create_directories(dir + "/svc.d");
  std::filesystem::create_directories(dir + "/check.d");
  for (const char* f : {"/svc.d/override.conf", "/svc.d/other.conf", "/check.d/override.conf", "/check.d/other.conf",
                        "/check.d/x.conf"}) {
    std::ofstream(dir + f) << "x";
  }
  for (const char* f : {"/svc.d/off.conf", "/check.d/off.conf"}) std::filesystem::create_symlink("/dev/null", dir + f);
  const std::string scratch = "kavricheck1t2.service";
  std::string out, err;
  struct Case {
    std::string name, liveDropIn, liveState;
    bool needsReload;
    std::string copy;
    std::vector<std::string> originals;
    std::string says;  // "" when approved
  };
  const std::vector<Case> cases = {
      {"the copy of a root's drop-in",
       dir + "/svc.d/override.conf",
       "loaded",
       false,
       dir + "/check.d/override.conf",
       {dir + "/svc.d/override.conf"},
       ""},
      {"a drop-in switched off by a link to the null device",
       dir + "/svc.d/off.conf",
       "loaded",
       false,
       dir + "/check.d/off.conf",
       {dir + "/svc.d/off.conf"},
       ""},
      {"a drop-in of the loaded service not copied",
       dir + "/svc.d/override.conf",
       "loaded",
       false,
       "",
       {},
       "lacks the drop-in override.conf of kavri-agent.service"},
      // systemd finds a new directory of drop-ins only at a reload, and
      // says the service is up to date meanwhile.
      {"a drop-in on disk the loaded service lacks",
       "",
       "loaded",
       false,
       dir + "/check.d/other.conf",
       {dir + "/svc.d/other.conf"},
       ""},
      {"a loaded drop-in since removed, the service to be reloaded",
       dir + "/svc.d/gone.conf",
       "loaded",
       true,
       "",
       {},
       ""},
      {"a copy not named",
       "",
       "loaded",
       true,
       dir + "/check.d/other.conf",
       {},
       "has a drop-in other.conf that was not"},
      {"a named copy missing",
       "",
       "loaded",
       true,
       "",
       {dir + "/svc.d/other.conf"},
       "lacks the drop-in other.conf that was copied"},
      {"the original in the service user's directory",
       "",
       "loaded",
       true,
       dir + "/check.d/x.conf",
       {dir + "/user/x.conf"},
       dir + "/user/x.conf"},
      {"a service not loaded yet, its original named",
       "",
       "not-found",
       false,
       dir + "/check.d/x.conf",
       {dir + "/user/x.conf"},
       dir + "/user/x.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded("\"--real-tun\"", c.liveDropIn, "kavri-agent.service", c.liveState, c.needsReload);
    Loaded("\"--real-tun\"", c.copy, scratch);
    std::vector<std::string> args = {"--unit", scratch};
    args.insert(args.end(), c.originals.begin(), c.originals.end());
    out.clear();
    err.clear();
    const int code = runServiceFlagsCmd(args, StringWriter(&out), StringWriter(&err));
    if (c.says.empty()) {
      EXPECT_EQ(code, 0) << err;
      EXPECT_EQ(out, "ExecStart=\t--real-tun\n");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
      EXPECT_EQ(out, "");
    }
  }
}

// The service user, as the agent's service runs.
constexpr uid_t kServiceUid = 65534;
constexpr gid_t kServiceGid = 65534;

// Another agent: a process listening at path, made there by a process of
// the service user, or inherited from this process when listener is
// given. It reads whatever a connection brings, answers each with reply,
// and reports over a pipe how many bytes it was sent. Stopped by its PID.
class FakeAgent {
 public:
  FakeAgent(const std::string& path, std::string reply, int listener = -1) : reply_(std::move(reply)) {
    int ready[2], report[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on: the test has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = listener;
      if (fd < 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kServiceGid, kServiceGid, kServiceGid) != 0 ||
            ::setresuid(kServiceUid, kServiceUid, kServiceUid) != 0) {
          _exit(2);
        }
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
          _exit(3);
        }
      }
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) _exit(4);
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          (void)!::write(report[1], &n, sizeof n);
          (void)!::write(c, reply_.data(), reply_.size());
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(report[1]);
    report_ = report[0];
    pollfd p{ready[0], POLLIN, 0};
    char got = 0;
    EXPECT_TRUE(pid_ > 0 && ::poll(&p, 1, 60'000) == 1 && ::read(ready[0], &got, 1) == 1) << "the fake did not start";
    ::close(ready[0]);
  }
  ~FakeAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The bytes it was sent so far.
  ssize_t BytesReceived() {
    ssize_t n = 0;
    while (::read(report_, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) received_ += n;
    return received_;
  }

 private:
  std::string reply_;
  pid_t pid_ = -1;
  int report_ = -1;
  ssize_t received_ = 0;
};

// The run-time directory of the service user, as root sees it.
class ServiceRunDir {
 public:
  ServiceRunDir() {
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    EXPECT_EQ(::mkdir(run_.c_str(), 0755), 0);
    EXPECT_EQ(::chown(run_.c_str(), kServiceUid, kServiceGid), 0);
  }
  std::string Path(std::string_view name) const { return run_ + "/" + std::string(name); }

 private:
  TempDir dir_;
  std::string run_ = dir_.Path("run");
};

// A root `kavri login --auth-key` against an agent on the service user's
// own socket that is not the service's main process: refused before the
// key is sent, and the fake's "logged in" never printed. Also when the
// unit's main process made the fake's listener and no longer holds it (as
// when the fake's listener outlived a process whose number the restarted
// agent got). The service's own agent there takes the key.
TEST(AgentSocketRootTest, RootsAuthKeyGoesToNoOtherAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ServiceRunDir run;
  const std::string key = "kvauthk-0123456789ab-secret";
  MainPIDHook main;
  main.text = std::to_string(::getpid());
  const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

  FakeAgent own(run.Path("agent.sock"), answer);
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    const std::string made = run.Path("made.sock");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, made.data(), made.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
  }
  FakeAgent inherited(run.Path("made.sock"), answer, listener.get());
  listener.reset();

  for (const auto& [sock, fake] : std::vector<std::pair<std::string, FakeAgent*>>{
           {run.Path("agent.sock"), &own}, {run.Path("made.sock"), &inherited}}) {
    SCOPED_TRACE(sock);
    Outcome o = RunMain({"login", "--socket=" + sock, "--auth-key", key});
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.err.find(sock + " 上应答的 agent(pid "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("root 不采用它的回答"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("已登录"), std::string::npos) << o.out;
    EXPECT_EQ(fake->BytesReceived(), 0);
  }

  ScriptedAgent service(run.Path("service.sock"));
  service.On("POST /v0/login-with-key", 204, "");
  Outcome o = RunMain({"login", "--socket=" + service.socket(), "--auth-key", key});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "已登录(auth key 入册)。\n");
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_NE(service.Requests()[0].body.find(key), std::string::npos);
}

// The service user swaps the socket's name between the service's agent
// and a fake of its own, as fast as it can, while root runs its exchanges
// with the agent round after round: the version asked after a rollback, a
// re-exec request, the configuration, an auth-key login. Each exchange is
// judged on the connection that carries it: the fake is never sent a byte
// and no answer of the fake's is taken; an exchange either reaches the
// agent or is refused.
TEST(AgentSocketRootTest, ASwappedSocketNeverGetsRootsRequests) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ServiceRunDir run;
  const std::string sock = run.Path("agent.sock");
  ScriptedAgent service(sock);
  service.On("GET /v0/version", 200, R"({"version":"real"})");
  service.On("POST /v0/reexec", 200, "{}");
  service.On("GET /v1/config", 200, R"({"coord_url":"https://x","device_id":"real-dev"})");
  service.On("POST /v0/login-with-key", 204, "");
  const std::string body = R"({"version":"fake","device_id":"fake-dev","coord_url":"https://fake"})";
  FakeAgent fake(run.Path("fake.sock"), fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                    body.size(), body));
  MainPIDHook main;
  main.text = std::to_string(::getpid());
  serviceHooks().rootServiceConfigFn = []() -> base::Result<rootServiceConfig> {
    return rootServiceConfig{"https://coord.example", "", "/var/lib/kavri-agent/state.json"};
  };
  auto cl = newClient(sock, [](std::string_view) { return base::Status(base::Ok()); });
  ASSERT_TRUE(cl.has_value()) << cl.error().text();

  constexpr int kRounds = 400;
  int reached = 0, refused = 0;
  {
    base::testutil::SwapRacer swap(sock, run.Path("fake.sock"), kServiceUid, kServiceGid);
    ASSERT_TRUE(swap.started());
    for (int i = 0; i < kRounds; ++i) {
      base::Status st = base::Ok();
      switch (i % 4) {
        case 0:
          if (auto v = socketVersion(sock); v) {
            EXPECT_EQ(*v, "real");
          } else {
            st = base::Fail(v.error());
          }
          break;
        case 1:
          st = postReexecTo(sock, "/v0/reexec");
          break;
        case 2:
          if (auto c = trustedAgentConfig(sock); c) {
            EXPECT_EQ(c->DeviceID, "real-dev");
            EXPECT_EQ(c->CoordURL, "https://coord.example");
          } else {
            st = base::Fail(c.error());
          }
          break;
        default:
          if (auto r = runLoginWithAuthKey(base::Context::Background(), *cl, "kvauthk-0123456789ab-secret",
                                           [] { return base::Status(base::Ok()); });
              !r) {
            st = base::Fail(r.error());
          }
          break;
      }
      if (st) {
        ++reached;
      } else {
        ++refused;
        EXPECT_NE(st.error().text().find("root 不采用它的回答"), std::string::npos) << st.error().text();
      }
    }
  }
  EXPECT_EQ(reached + refused, kRounds);
  EXPECT_EQ(fake.BytesReceived(), 0) << reached << " reached the agent, " << refused << " refused";
  EXPECT_EQ(service.Requests().size(), static_cast<size_t>(reached));
}

}  // namespace
}  // namespace kavri::cli
