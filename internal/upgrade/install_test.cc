#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/agentstate/agentstate.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/netns_testutil.h"
#include "internal/base/owndir_testutil.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keystore::testutil::ModeOf;
using keystore::testutil::Names;
using keystore::testutil::ReadText;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

const base::Error kGateErr = base::Error::New("Gate 1 (process alive) timeout after 1s");

// Two installed executables, a download directory with their new
// releases, a state file for the pending-up marker, and a manager whose
// re-exec and health check are scripted.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops().runner = &runner;
    ops().reconcileEligible = [this](const base::Context&) { return eligible; };
    ops().systemdManaged = [this](const base::Context&) { return managed; };
    ops().systemdRunsAgent = [this](const base::Context&, pid_t) { return managed; };
    ops().lookupUser = [](const std::string&) -> base::Result<UserIDs> { return UserIDs{::getuid(), ::getgid()}; };
    PinStatePaths(dir / "state.json");
    fs::create_directories(bin);
    fs::create_directories(dl);
    WriteExe(agent, "old agent");
    WriteExe(cli, "old cli");
    WriteText(dl + "/agent-linux-amd64", "new agent");
    WriteText(dl + "/kavri-linux-amd64", "new cli");
    m.AgentExePath = agent;
    m.CLIExePath = cli;
    m.ArchClient = "amd64";
    m.ReexecAgent = [this]() -> base::Status {
      reexecs++;
      return base::Ok();
    };
    m.HealthCheck = [this]() -> base::Status {
      health_calls++;
      if (on_health) on_health();
      base::Error e = health.empty() ? base::Error() : health.front();
      if (!health.empty()) health.pop_front();
      if (e) return base::Fail(e);
      return base::Ok();
    };
  }
  void TearDown() override {
    ops() = DefaultOps();
    reconcilePaths() = ReconcilePaths{};
    PinStatePaths(std::string(service::kStateFile));
  }
  static void WriteExe(const std::string& path, const std::string& text) {
    WriteText(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  TempDir dir;
  const std::string bin = dir / "bin";
  const std::string dl = dir / "dl";
  const std::string agent = bin + "/kavri-agent";
  const std::string cli = bin + "/kavri";
  base::RecordingRunner runner;
  bool eligible = false;  // an active unit of a non-root user
  bool managed = false;   // systemd runs the agent being upgraded
  Manager m;
  int reexecs = 0;
  int health_calls = 0;
  std::deque<base::Error> health;  // results in order; empty passes
  std::function<void()> on_health;
};

TEST_F(InstallTest, SwapKeepsBakCopiesAndSyncedNewFiles) {
  ASSERT_TRUE(m.installAndReexecLinux(dl).has_value());
  EXPECT_EQ(ReadText(agent), "new agent");
  EXPECT_EQ(ReadText(cli), "new cli");
  EXPECT_EQ(ReadText(agent + ".bak"), "old agent");
  EXPECT_EQ(ReadText(cli + ".bak"), "old cli");
  EXPECT_EQ(ModeOf(agent) & 0111, 0111u);
  EXPECT_EQ(ModeOf(agent + ".bak"), 0755u);
  EXPECT_EQ(reexecs, 1);
  EXPECT_EQ(health_calls, 1);
  // Nothing else is left beside them.
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"kavri", "kavri-agent", "kavri-agent.bak", "kavri.bak"}));

  // Without a tool path only the agent pair is handled.
  WriteExe(agent, "old agent");
  m.CLIExePath.clear();
  ASSERT_TRUE(m.installAndReexecLinux(dl).has_value());
  EXPECT_EQ(ReadText(cli), "new cli");
  EXPECT_EQ(ReadText(cli + ".bak"), "old cli");

  // Neither path nor re-exec wired.
  m.ReexecAgent = nullptr;
  auto st = m.installAndReexecLinux(dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "linux upgrade unsupported: agent exe path / reexec not wired");
}

TEST_F(InstallTest, MissingReleaseFileStopsBeforeTheReexec) {
  fs::remove(dl + "/agent-linux-amd64");
  auto st = m.installAndReexecLinux(dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "swap " + agent + ": open " + dl + "/agent-linux-amd64: no such file or directory");
  EXPECT_EQ(ReadText(agent + ".bak"), "old agent");
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(ReadText(cli), "old cli");
  EXPECT_FALSE(fs::exists(cli + ".bak"));
  EXPECT_EQ(reexecs, 0);

  // A failing re-exec leaves both swapped.
  WriteText(dl + "/agent-linux-amd64", "new agent");
  m.ReexecAgent = [] { return base::Status(base::Fail(base::Error::New("agent said no"))); };
  st = m.installAndReexecLinux(dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "trigger reexec: agent said no");
  EXPECT_EQ(ReadText(agent), "new agent");
  EXPECT_EQ(ReadText(cli), "new cli");
}

// Recovery B while a process runs the new agent file: an in-place copy
// would fail with "text file busy"; the rename puts the old bytes back and
// the running process keeps its image.
TEST_F(InstallTest, RecoveryWithoutSystemdRestoresUnderARunningAgent) {
  fs::copy_file("/bin/true", agent, fs::copy_options::overwrite_existing);
  fs::copy_file("/bin/sleep", dl + "/agent-linux-amd64", fs::copy_options::overwrite_existing);
  const std::string old_bytes = ReadText(agent);
  pid_t running = -1;
  m.ReexecAgent = [&]() -> base::Status {
    reexecs++;
    if (running > 0) return base::Ok();
    auto pid = base::StartDetached(agent, {"60"});
    if (!pid) return base::Fail(pid.error());
    running = *pid;
    return base::Ok();
  };
  health = {kGateErr};
  // While the gates run, the new agent file is busy: a copy into it in
  // place could not even open it.
  int busy_errno = 0;
  on_health = [&] {
    auto busy = base::OpenFile(agent, O_WRONLY);
    busy_errno = busy ? 0 : base::ErrnoOf(busy.error());
  };
  auto st = m.installAndReexecLinux(dl);
  ASSERT_GT(running, 0);
  EXPECT_EQ(busy_errno, ETXTBSY);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "health check failed, rolled back (no systemctl restart): " + kGateErr.text());
  EXPECT_EQ(ReadText(agent), old_bytes);
  EXPECT_EQ(ReadText(cli), "old cli");
  EXPECT_EQ(ModeOf(agent), 0755u);
  EXPECT_EQ(::kill(running, 0), 0) << "the running agent keeps its image";
  EXPECT_EQ(reexecs, 2);
  auto state = agentstate::Load(dir / "state.json");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->ReexecPendingUp);
  EXPECT_TRUE(runner.Lines().empty());
  base::testutil::StopProcess(&running);

  // A restore that cannot write: the bricked text with every failure.
  fs::remove(agent + ".bak");
  fs::remove(cli + ".bak");
  health = {kGateErr};
  on_health = [&] {
    fs::remove(agent + ".bak");
    fs::remove(cli + ".bak");
  };
  st = m.installAndReexecLinux(dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "health check failed, rollback restore FAILED (may be bricked): restore " + agent +
                                   ": open " + agent + ".bak: no such file or directory\nrestore " + cli + ": open " +
                                   cli + ".bak: no such file or directory; original: " + kGateErr.text());
}

// Which agent the recovery restarts: the service only when systemd runs
// the agent process being upgraded, as `systemctl show` says before the
// re-exec, while that agent still runs. A failed or stopped unit runs none
// (a process id it ran last can only be a reused one now). An agent run by
// hand with the service stopped, or beside the service on another socket,
// gets its old release back through its own re-exec, and the service is
// never started. An agent whose process id could not be learned is the
// service's when the service runs one.
TEST_F(InstallTest, RecoveryRestartsTheServiceOnlyForItsOwnAgent) {
  const std::string run_dir = dir / "run-systemd";
  const std::string unit = dir / "kavri-agent.service";
  fs::create_directories(run_dir);
  reconcilePaths().systemdRunDir = run_dir;
  reconcilePaths().unit = unit;
  ops().systemdRunsAgent = DefaultOps().systemdRunsAgent;
  m.HealthCheckShort = [] { return base::Status(base::Ok()); };
  const std::string show = "systemctl show -p ActiveState -p MainPID kavri-agent";
  const std::string rs = "systemctl reset-failed kavri-agent", rt = "systemctl restart kavri-agent";
  struct Case {
    std::string name;
    pid_t pid;          // what the socket told of the agent; 0: unknown
    std::string shown;  // "" when the unit file is missing
    bool service;       // recovered through the service
  };
  const Case cases[] = {
      {"service runs it", 4242, "ActiveState=active\nMainPID=4242\n", true},
      {"service starting it", 4242, "ActiveState=activating\nMainPID=4242\n", true},
      {"unit failed, its last pid reused", 4242, "ActiveState=failed\nMainPID=0\n", false},
      {"unit waiting to restart", 4242, "ActiveState=activating\nMainPID=0\n", false},
      {"hand-run, service stopped", 4242, "ActiveState=inactive\nMainPID=0\n", false},
      {"hand-run beside the service", 4242, "ActiveState=active\nMainPID=777\n", false},
      {"pid is only a prefix", 4242, "ActiveState=active\nMainPID=42421\n", false},
      {"no unit file", 4242, "", false},
      {"pid unknown, service runs one", 0, "ActiveState=active\nMainPID=777\n", true},
      {"pid unknown, service starting one", 0, "ActiveState=activating\nMainPID=777\n", true},
      {"pid unknown, unit failed", 0, "ActiveState=failed\nMainPID=0\n", false},
      {"pid unknown, unit waiting to restart", 0, "ActiveState=activating\nMainPID=0\n", false},
      {"pid unknown, service stopped", 0, "ActiveState=inactive\nMainPID=0\n", false},
      {"pid unknown, no unit file", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteExe(agent, "old agent");
    WriteExe(cli, "old cli");
    if (c.shown.empty()) {
      fs::remove(unit);
    } else {
      WriteText(unit, "[Service]\n");
    }
    m.AgentPID = [pid = c.pid] { return pid; };
    runner.ClearCalls();
    runner.On({"systemctl", "show"}, c.shown);
    reexecs = 0;
    health = {kGateErr, kGateErr};
    auto st = m.installAndReexecLinux(dl);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(ReadText(agent), "old agent");
    if (c.service) {
      EXPECT_EQ(st.error().text(), "fail-safe[rolled_back_clean]: upgrade=" + kGateErr.text() + "; rollback=<nil>");
      EXPECT_EQ(runner.Lines(), (std::vector<std::string>{show, rs, rt, rs, rt}));
      EXPECT_EQ(reexecs, 1);
    } else {
      EXPECT_EQ(st.error().text(), "health check failed, rolled back (no systemctl restart): " + kGateErr.text());
      EXPECT_EQ(runner.Lines(), c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{show});
      EXPECT_EQ(reexecs, 2);
    }
  }
}

// The unit is installed but not active (a new agent that dies at start
// used up its start limit, so the unit failed): the recovery still goes
// through systemd, whose restart clears the failed state.
TEST_F(InstallTest, RecoveryThroughTheServiceRestart) {
  managed = true;
  const base::Error exit5 = base::Error::New("exit status 5");
  struct Case {
    std::string name;
    std::deque<base::Error> health;
    bool restart_fails = false;
    bool remove_bak = false;
    bool short_fails = false;
    std::string want;  // "" = success
    std::vector<std::string> lines;
    bool restored;
  };
  const std::string rs = "systemctl reset-failed kavri-agent", rt = "systemctl restart kavri-agent";
  const std::string& gate = kGateErr.text();
  const Case cases[] = {
      {"restart heals", {kGateErr}, false, false, false, "", {rs, rt}, false},
      {"clean rollback",
       {kGateErr, base::Error::New("still down")},
       false,
       false,
       false,
       "fail-safe[rolled_back_clean]: upgrade=" + gate + "; rollback=<nil>",
       {rs, rt, rs, rt},
       true},
      {"missing bak",
       {kGateErr, kGateErr},
       false,
       true,
       false,
       "fail-safe[missing_bak]: upgrade=" + gate + "; rollback=" + agent + ".bak missing: stat " + agent +
           ".bak: no such file or directory",
       {rs, rt},
       false},
      {"restart fails",
       {kGateErr},
       true,
       false,
       false,
       "fail-safe[restart_failed]: upgrade=" + gate +
           "\nrecover restart: exit status 5; rollback=rollback restart: "
           "exit status 5",
       {rs, rt, rs, rt, rs},
       true},
      {"verify fails",
       {kGateErr, kGateErr},
       false,
       false,
       true,
       "fail-safe[verify_failed]: upgrade=" + gate +
           "; rollback=rollback verify: Gate 2 (socket reachable) timeout "
           "after 10s",
       {rs, rt, rs, rt},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteExe(agent, "old agent");
    WriteExe(cli, "old cli");
    runner.ClearCalls();
    runner.On({"systemctl", "restart"}, "", c.restart_fails ? exit5 : base::Error());
    health = c.health;
    on_health = c.remove_bak ? std::function<void()>([&] { fs::remove(agent + ".bak"); }) : nullptr;
    m.HealthCheckShort = [&c]() -> base::Status {
      if (c.short_fails) return base::Fail(base::Error::New("Gate 2 (socket reachable) timeout after 10s"));
      return base::Ok();
    };
    auto st = m.installAndReexecLinux(dl);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.want);
      ASSERT_NE(base::As<FailSafeError>(st.error()), nullptr);
      EXPECT_FALSE(base::Is(st.error(), kGateErr));
    }
    EXPECT_EQ(runner.Lines(), c.lines);
    EXPECT_EQ(ReadText(agent), c.restored ? "old agent" : "new agent");
    EXPECT_EQ(ReadText(cli), c.restored ? "old cli" : "new cli");
  }
}

// Without a health check nothing can tell whether the new release works:
// the install refuses before it touches a file, and a recovery that was
// handed such a manager rolls back instead of calling the missing check.
TEST_F(InstallTest, NoHealthCheckIsRefused) {
  managed = true;
  m.HealthCheck = nullptr;
  auto st = m.installAndReexecLinux(dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "linux upgrade unsupported: health check not wired");
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"kavri", "kavri-agent"}));
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(reexecs, 0);

  // The recovery itself, after the swap.
  WriteExe(agent + ".bak", "old agent");
  WriteExe(cli + ".bak", "old cli");
  WriteExe(agent, "new agent");
  WriteExe(cli, "new cli");
  st = m.recoverExecveLinux(base::Context::Background(), m.exePairs(dl), kGateErr, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "fail-safe[rolled_back_clean]: upgrade=" + kGateErr.text() + "; rollback=<nil>");
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(ReadText(cli), "old cli");
}

TEST_F(InstallTest, UninstallerOnlyFromAPlainNameToAnAbsolutePath) {
  WriteText(dl + "/uninstall-linux.sh", "#!/bin/sh\n");
  m.LinuxUninstallScriptName = "uninstall-linux.sh";
  m.LinuxUninstallScriptPath = dir / "share/kavri/uninstall-linux.sh";
  ASSERT_TRUE(m.installLinuxUninstaller(dl).has_value());
  EXPECT_EQ(ReadText(m.LinuxUninstallScriptPath), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(m.LinuxUninstallScriptPath) & 0111, 0111u);

  for (auto [name, path] : std::vector<std::pair<std::string, std::string>>{{"../x.sh", dir / "share/u2.sh"},
                                                                            {"uninstall-linux.sh", "share/u.sh"}}) {
    m.LinuxUninstallScriptName = name;
    m.LinuxUninstallScriptPath = path;
    auto st = m.installLinuxUninstaller(dl);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "unsafe uninstaller source/destination: \"" + name + "\" -> \"" + path + "\"");
  }
  EXPECT_FALSE(fs::exists(dir / "share/u2.sh"));
}

// Root writes where the agent's paths point: only into root's own files
// and directories. Root gives the files away: the test needs root.
using InstallRootTest = InstallTest;
TEST_F(InstallRootTest, UnsafeDestinationsWriteNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the destinations";
  WriteText(dl + "/uninstall-linux.sh", "#!/bin/sh\n");
  m.LinuxUninstallScriptName = "uninstall-linux.sh";
  m.LinuxUninstallScriptPath = bin + "/share/uninstall-linux.sh";
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string target = dir / "elsewhere";
  WriteExe(target, "not an agent");
  const std::string link = bin + "/linked-agent";
  fs::create_symlink(target, link);
  const std::string open_dir = dir / "open";
  fs::create_directories(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  WriteExe(open_dir + "/kavri-agent", "old agent");
  const std::string group_dir = dir / "group";
  fs::create_directories(group_dir);
  ASSERT_EQ(::chmod(group_dir.c_str(), 0775), 0);
  WriteExe(group_dir + "/kavri-agent", "old agent");
  const std::string writable = bin + "/writable-agent";
  WriteExe(writable, "old agent");
  ASSERT_EQ(::chmod(writable.c_str(), 0757), 0);
  const std::string foreign = bin + "/foreign-agent";
  WriteExe(foreign, "old agent");
  ASSERT_EQ(::chown(foreign.c_str(), 1001, 1001), 0);

  for (const std::string& path : {link, open_dir + "/kavri-agent", group_dir + "/kavri-agent", writable, foreign,
                                  std::string("bin/kavri-agent"), bin + "/../bin/kavri-agent", bin}) {
    SCOPED_TRACE(path);
    m.AgentExePath = path;
    auto st = m.runInstall(base::Context::Background(), dl);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "unsafe install destination \"" + path + "\"");
  }
  // The tool's path is held to the same.
  m.AgentExePath = agent;
  m.CLIExePath = link;
  auto st = m.runInstall(base::Context::Background(), dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unsafe install destination \"" + link + "\"");

  EXPECT_EQ(ReadText(target), "not an agent");
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(Names(open_dir), std::vector<std::string>{"kavri-agent"});
  EXPECT_FALSE(fs::exists(bin + "/share"));
  EXPECT_EQ(reexecs, 0);

  // Both safe: the install runs.
  m.CLIExePath = cli;
  ASSERT_TRUE(m.runInstall(base::Context::Background(), dl).has_value());
  EXPECT_EQ(ReadText(agent), "new agent");
  EXPECT_EQ(ReadText(m.LinuxUninstallScriptPath), "#!/bin/sh\n");
}

// The install's files come from the incoming release's tool. A failed
// upgrade keeps its units (the helper serves either release) and puts the
// rest back; a release too old to tell its files leaves them; a tool that
// fails to tell them stops the upgrade before anything is written.
TEST_F(InstallRootTest, TheIncomingReleasesFilesAndAFailedUpgrade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the destinations";
  base::testutil::OwnDir own;
  if (own.path().empty()) GTEST_SKIP() << own.reason();
  const std::string& d = own.path();
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  const std::string unit = d + "/helper.service", wrapper = d + "/up";
  WriteText(unit, "old helper\n");
  WriteText(wrapper, "old up\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  m.InstallFiles = {{unit, "old helper\n", 0644, true}, {wrapper, "old up\n", 0755, false, true}};
  std::vector<std::string> asked;
  base::Result<ReleaseFiles> told =
      ReleaseFiles{"v9.0.0", "", {{unit, "new helper\n", 0644, true}, {wrapper, "new up\n", 0755, false, true}}};
  ops().releaseFiles = [&](const std::string& tool) -> base::Result<ReleaseFiles> {
    asked.push_back(tool);
    return told;
  };
  auto reloads = [&] {
    size_t n = 0;
    for (const auto& c : runner.Calls()) n += c.Line() == "systemctl daemon-reload" ? 1 : 0;
    return n;
  };

  // The gates fail, the old programs come back: the new unit stays, the
  // wrapper is the old one again.
  health = {kGateErr, kGateErr};
  auto st = m.runInstall(base::Context::Background(), dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "health check failed, rolled back (no systemctl restart): " + kGateErr.text());
  EXPECT_EQ(asked, std::vector<std::string>{dl + "/kavri-linux-amd64"});
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(ReadText(unit), "new helper\n");
  EXPECT_EQ(ReadText(wrapper), "old up\n");
  EXPECT_EQ(reloads(), 1u);

  // A release that does not tell: the files stay as they are, the upgrade
  // goes on.
  WriteText(unit, "old helper\n");
  told = base::Fail(base::Error::WithPayload("does not tell", releaseUntold{}));
  health.clear();
  st = m.runInstall(base::Context::Background(), dl);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ReadText(agent), "new agent");
  EXPECT_EQ(ReadText(unit), "old helper\n");
  EXPECT_EQ(ReadText(wrapper), "old up\n");

  // A tool that fails to tell: nothing is written, the upgrade stops.
  WriteExe(agent, "old agent");
  told = base::Fail(base::Error::New("no answer within 30s"));
  const int before = reexecs;
  st = m.runInstall(base::Context::Background(), dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "install files: no answer within 30s");
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(ReadText(unit), "old helper\n");
  EXPECT_EQ(reexecs, before);
}

}  // namespace
}  // namespace kavri::upgrade

namespace kavri::upgrade {
namespace {

TEST_F(InstallTest, GenericRollbackOfTheOtherPlatforms) {
  WriteText(bin + "/kavri-agent.bak", "old agent");
  WriteText(bin + "/kavri.bak", "old cli");
  WriteText(agent, "new agent");
  WriteText(cli, "new cli");
  std::vector<std::string> steps;
  Rollbacker r{bin,
               [&] {
                 steps.push_back("reexec");
                 return base::Ok();
               },
               [&] {
                 steps.push_back("verify");
                 return base::Ok();
               },
               [&](const std::string& path) {
                 steps.push_back("resign " + path);
                 return base::Ok();
               }};
  ASSERT_TRUE(r.Rollback().has_value());
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(ReadText(cli), "old cli");
  EXPECT_EQ(steps, (std::vector<std::string>{"resign " + agent, "resign " + cli, "reexec", "verify"}));

  r.HealthCheckShort = [] {
    return base::Status(base::Fail(base::Error::New("Gate 1 (process alive) timeout after 1s")));
  };
  auto st = r.Rollback();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "fail-safe: upgrade=<nil>; rollback=verify rollback: Gate 1 (process alive) timeout after 1s");

  fs::remove(cli + ".bak");
  st = r.Rollback();
  ASSERT_FALSE(st.has_value());
  const FailSafeError* f = base::As<FailSafeError>(st.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Reason, "");
  EXPECT_TRUE(f->UpgradeErr.ok());
  EXPECT_EQ(f->RollbackErr.text(), cli + ".bak missing: stat " + cli + ".bak: no such file or directory");
}

}  // namespace
}  // namespace kavri::upgrade
