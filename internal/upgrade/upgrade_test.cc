#include "internal/upgrade/upgrade.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentstate/agentstate.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/process_testutil.h"
#include "internal/keystore/fs_testutil.h"

namespace kavri::upgrade {
namespace {

namespace fs = std::filesystem;
using base::testutil::InChild;
using keystore::testutil::ModeOf;
using keystore::testutil::Names;
using keystore::testutil::ReadText;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

struct StatInfo {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
StatInfo StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A fresh record with only the marker set, as the file holds it.
std::string FreshWithMarker() {
  agentstate::AgentState s;
  s.ReexecPendingUp = true;
  return agentstate::Encode(s).value();
}

class UpgradeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops().runner = &runner;
    ops().lookupUser = [this](const std::string& name) -> base::Result<UserIDs> {
      lookups.push_back(name);
      if (!service_user) return base::Failf("user: unknown user {}", name);
      return *service_user;
    };
  }
  void TearDown() override {
    ops() = DefaultOps();
    PinStatePaths(std::string(service::kStateFile));
  }

  base::RecordingRunner runner;
  std::optional<UserIDs> service_user = UserIDs{998, 998};
  std::vector<std::string> lookups;
};

TEST(UpgradeLockTest, HeldLockFailsAtOnceAndTheFileStays) {
  TempDir dir;
  const std::string path = dir / "kavri-upgrade.lock";
  mode_t old = ::umask(0);
  auto first = AcquireUpgradeLock(path);
  ::umask(old);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(ModeOf(path), 0644);

  // Another open of the file (as another process would) finds it held.
  auto second = AcquireUpgradeLock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrUpgradeInProgress));
  EXPECT_EQ(second.error().text(),
            "upgrade already in progress (lock " + path + " held): resource temporarily unavailable");

  (*first)();
  (*first)();  // releasing twice is harmless
  EXPECT_TRUE(fs::exists(path));
  auto again = AcquireUpgradeLock(path);
  ASSERT_TRUE(again.has_value());
  (*again)();

  auto missing_dir = AcquireUpgradeLock(dir / "no/such/lock");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_FALSE(base::Is(missing_dir.error(), ErrUpgradeInProgress));
  EXPECT_EQ(missing_dir.error().text(), "open upgrade lock " + (dir / "no/such/lock") + ": open " +
                                            (dir / "no/such/lock") + ": no such file or directory");
}

TEST(UpgradeTest, ExecLogDirCandidatesAndGateDefault) {
  {
    base::testutil::ScopedEnv tmpdir("TMPDIR", nullptr);
    EXPECT_EQ(ExecLogDirCandidates("linux", nullptr), (std::vector<std::string>{"/var/log", "/tmp"}));
  }
  {
    base::testutil::ScopedEnv tmpdir("TMPDIR", "/t");
    // The lookup is not asked for TMPDIR.
    EXPECT_EQ(ExecLogDirCandidates("linux", [](std::string_view) { return std::string("/other"); }),
              (std::vector<std::string>{"/var/log", "/t"}));
    EXPECT_EQ(ExecLogDirCandidates("windows", [](std::string_view) { return std::string(); }),
              (std::vector<std::string>{"C:\\ProgramData\\kavri\\logs", "/t"}));
  }
  Manager m;
  EXPECT_EQ(gate3TimeoutOrDefault(m), std::chrono::seconds(180));
  m.Gate3Timeout = std::chrono::seconds(210);
  EXPECT_EQ(gate3TimeoutOrDefault(m), std::chrono::seconds(210));
}

TEST_F(UpgradeOpsTest, MarkerKeepsOwnerModeAndOtherKeys) {
  TempDir dir;
  const std::string path = dir / "profiles/acct/state.json";
  PinStatePaths(path);
  PinStatePaths("");  // an empty path changes nothing
  EXPECT_EQ(pinnedStatePath(), path);

  // No file: a fresh record with the marker, owned by the service user.
  if (::geteuid() == 0) {
    ASSERT_TRUE(writePendingUpMarker().has_value());
    EXPECT_EQ(ReadText(path), FreshWithMarker());
    StatInfo st = StatOf(path);
    EXPECT_EQ(st.uid, 998u);
    EXPECT_EQ(st.gid, 998u);
    EXPECT_EQ(st.mode, 0600);
    EXPECT_EQ(lookups, std::vector<std::string>{"kavri"});

    // A file owned 1001:1001 stays so; every other key is kept.
    WriteText(path, R"({"version":1,"token":"t","forceRelay":true,"exemptIPs":["1.2.3.4"]})");
    ASSERT_EQ(::chown(path.c_str(), 1001, 1001), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(writePendingUpMarker().has_value());
    st = StatOf(path);
    EXPECT_EQ(st.uid, 1001u);
    EXPECT_EQ(st.gid, 1001u);
    EXPECT_EQ(st.mode, 0600);
    auto loaded = agentstate::Load(path);
    ASSERT_TRUE(loaded.has_value());
    agentstate::AgentState want;
    want.Token = "t";
    want.ForceRelay = true;
    want.ExemptIPs = {"1.2.3.4"};
    want.ReexecPendingUp = true;
    EXPECT_EQ(*loaded, want);
  }

  // Another version: the load error, nothing written.
  const std::string v2 = R"({"version":2,"token":"t"})";
  WriteText(path, v2);
  auto st = writePendingUpMarker();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "load agent state: agentstate: file " + path + " has version 2, want 1");
  EXPECT_EQ(ReadText(path), v2);

  // No file and no user kavri.
  fs::remove(path);
  service_user.reset();
  st = writePendingUpMarker();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "resolve agent owner: resolve kavri owner: user: unknown user kavri");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(UpgradeOpsTest, TheServiceStateFileIsTheServiceUsers) {
  // Outside the service's state directory the file keeps its owner (a
  // hand-run root agent's state stays root's); inside it the owner is the
  // service user's whatever lies there (a file of root's, linked in): the
  // directory's owner, here (no such directory) the user kavri.
  TempDir dir;
  const std::string path = dir / "state.json";
  std::ofstream(path) << "{}";
  ASSERT_EQ(::chown(path.c_str(), ::getuid(), ::getgid()), 0);
  auto owner = resolveAgentOwner(path);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->uid, ::getuid());
  EXPECT_TRUE(lookups.empty());
  struct stat st {};
  if (::lstat(std::string(service::kStateDir).c_str(), &st) == 0)
    GTEST_SKIP() << "this host has a service state directory";
  for (const std::string& p :
       {std::string(service::kStateFile), std::string(service::kStateDir) + "/profiles/a/state.json"}) {
    owner = resolveAgentOwner(p);
    ASSERT_TRUE(owner.has_value()) << p;
    EXPECT_EQ(owner->uid, 998u) << p;
  }
  EXPECT_EQ(lookups, (std::vector<std::string>{"kavri", "kavri"}));
}

// As root: files given to other users, and (below) mount namespaces of
// the tests' own.
class UpgradeRootTest : public UpgradeOpsTest {};

TEST_F(UpgradeRootTest, MarkerReplacesPlantedLinksWithoutTouchingTargets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  TempDir outside;
  const std::string target = outside / "precious";
  const std::string spec_tmp_target = outside / "other";
  WriteText(target, R"({"version":1,"token":"root-only"})");
  WriteText(spec_tmp_target, "keep");
  const std::string path = dir / "state.json";
  // Links at the state file and at the temporary name a naive writer uses.
  fs::create_symlink(target, path);
  fs::create_symlink(spec_tmp_target, path + ".tmp");
  PinStatePaths(path);
  ASSERT_TRUE(writePendingUpMarker().has_value());
  // The link itself was replaced by a fresh record, not read through.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadText(path), FreshWithMarker());
  EXPECT_EQ(StatOf(path).uid, 998u);
  EXPECT_EQ(ReadText(target), R"({"version":1,"token":"root-only"})");
  EXPECT_EQ(StatOf(target).uid, 0u);
  EXPECT_EQ(ReadText(spec_tmp_target), "keep");
  EXPECT_EQ(StatOf(spec_tmp_target).uid, 0u);
  EXPECT_TRUE(fs::is_symlink(path + ".tmp"));
}

TEST_F(UpgradeRootTest, NonRootGetsTheChownErrorAndNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up the other users' files";
  TempDir dir;
  const std::string path = dir / "state.json";
  WriteText(path, R"({"version":1})");
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(path.c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  PinStatePaths(path);
  std::string out = InChild([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
    auto st = writePendingUpMarker();
    return st ? std::string("ok") : st.error().text();
  });
  // "save agent state as 1001:1001: agentstate: chown <tmp> to 1001:1001:
  // chown <tmp>: operation not permitted", with the real temporary name.
  const std::string prefix = "save agent state as 1001:1001: agentstate: chown " + dir.path() + "/.state.json.tmp-";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  std::string tmp = out.substr(out.find("chown ") + 6);
  tmp = tmp.substr(0, tmp.find(' '));
  EXPECT_EQ(out, "save agent state as 1001:1001: agentstate: chown " + tmp + " to 1001:1001: chown " + tmp +
                     ": operation not permitted");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"state.json", "state.json.lock"}));
  EXPECT_EQ(ReadText(path), R"({"version":1})");
}

// The agent updates its state file a thousand times while the tool sets
// the marker: no update of either side is lost.
TEST_F(UpgradeOpsTest, MarkerRacingAgentUpdatesLosesNothing) {
  TempDir dir;
  const std::string path = dir / "state.json";
  WriteText(path, R"({"version":1})");
  PinStatePaths(path);
  std::atomic<bool> done{false};
  std::atomic<int> progress{0};
  std::thread agent([&] {
    for (int i = 0; i < 1000; i++) {
      progress = i;
      auto st = agentstate::Update(path, [i](agentstate::AgentState& s) {
        s.ExemptIPs.push_back(std::to_string(i));
        s.ReexecPendingUp = false;  // the agent clears the marker once up
      });
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
    done = true;
  });
  // A marker every 25 agent updates, in between them.
  int markers = 0;
  while (!done) {
    if (progress < markers * 25) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_TRUE(writePendingUpMarker().has_value());
    markers++;
  }
  agent.join();
  ASSERT_TRUE(writePendingUpMarker().has_value());
  auto loaded = agentstate::Load(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->ExemptIPs.size(), 1000u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ(loaded->ExemptIPs[i], std::to_string(i));
  EXPECT_TRUE(loaded->ReexecPendingUp);
  EXPECT_GT(markers, 0);
}

TEST_F(UpgradeOpsTest, ForcedRestartLogsAndGoesOn) {
  TempDir dir;
  PinStatePaths(dir / "state.json");
  WriteText(dir / "state.json", R"({"version":7})");
  runner.On({"systemctl", "reset-failed"}, "", base::Error::New("exit status 1"));
  base::LogCapture logs;
  ASSERT_TRUE(RestartAgentServiceForcingUp(base::Context::Background()).has_value());
  EXPECT_EQ(runner.Lines(),
            (std::vector<std::string>{"systemctl reset-failed kavri-agent", "systemctl restart kavri-agent"}));
  auto texts = logs.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "upgrade recover: 严重: 重启前写回 ReexecPendingUp 标记失败 (load agent state: agentstate: file " +
                (dir / "state.json") +
                " has version 7, want 1);若本机盘上的 argv 还没有 --auto-up(过渡期存量机 / 旧 hub "
                "drop-in / reconcile 资格门之外的机器),重启后 agent 将【活着但从不 Up】—— 仍继续 "
                "restart(best-effort)");
  EXPECT_EQ(texts[1], "upgrade recover: reset-failed (best-effort): exit status 1");
  // Records carry the date-and-time prefix.
  EXPECT_EQ(logs.Records()[1].substr(4, 1), "/");

  runner.On({"systemctl", "restart"}, "Job failed\n", base::Error::New("exit status 5"));
  auto st = RestartAgentServiceForcingUp(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "exit status 5");
}

TEST_F(UpgradeOpsTest, EligibilityWithoutSystemdAsksNothing) {
  if (fs::is_directory(std::string(kSystemdRunDir))) GTEST_SKIP() << "systemd runs here";
  EXPECT_FALSE(reconcileEligibleLinux(base::Context::Background()));
  EXPECT_TRUE(runner.Lines().empty());
}

// In a child's own mount namespace: empty /run/systemd and
// /etc/systemd/system, with systemd's run-time directory and the agent's
// unit file as asked. Answers the step that failed, or "".
std::string FakeSystemdDirs(bool run_dir, bool unit_file) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private failed";
  ::mkdir("/run/systemd", 0755);
  if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0) return "tmpfs failed";
  ::mkdir("/etc/systemd", 0755);
  ::mkdir("/etc/systemd/system", 0755);
  if (::mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, nullptr) != 0) return "tmpfs failed";
  if (run_dir) ::mkdir("/run/systemd/system", 0755);
  if (unit_file) (void)base::WriteFileAtomic(std::string(service::kUnitPath), "[Unit]\n", 0644);
  return "";
}

TEST_F(UpgradeRootTest, EligibilityInAMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(isRootUser("0"));
  EXPECT_TRUE(isRootUser("root"));
  EXPECT_FALSE(isRootUser("kavri"));
  struct Case {
    bool run_dir, active, unit_file;
    std::string user;
    bool fails_show;
    bool want;
    size_t calls;
  };
  const Case cases[] = {
      {false, true, true, "kavri", false, false, 0}, {true, false, true, "kavri", false, false, 1},
      {true, true, false, "kavri", false, false, 1}, {true, true, true, "kavri\n", false, true, 2},
      {true, true, true, "root", false, false, 2},   {true, true, true, " 0 ", false, false, 2},
      {true, true, true, "", false, false, 2},       {true, true, true, "kavri", true, false, 2},
  };
  for (const Case& c : cases) {
    runner.ClearCalls();
    runner.On({"systemctl", "is-active"}, "", c.active ? base::Error() : base::Error::New("exit status 3"));
    runner.On({"systemctl", "show"}, c.user, c.fails_show ? base::Error::New("exit status 1") : base::Error());
    std::string out = InChild([&] {
      if (auto err = FakeSystemdDirs(c.run_dir, c.unit_file); !err.empty()) return err;
      bool ok = reconcileEligibleLinux(base::Context::Background());
      return std::string(ok ? "true " : "false ") + std::to_string(runner.Calls().size());
    });
    if (out.ends_with("failed")) GTEST_SKIP() << out;
    // The first failing condition answers: later ones are not asked.
    EXPECT_EQ(out, std::string(c.want ? "true " : "false ") + std::to_string(c.calls)) << c.user;
  }
}

// Systemd manages the agent when its unit file is installed, active or
// not; only then is the unit asked whether it failed.
TEST_F(UpgradeRootTest, ManagedAndFailedUnitInAMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    bool run_dir, unit_file, is_failed;
    std::string want;  // managed, failed, systemctl calls
  };
  const Case cases[] = {
      {false, true, true, "false false 0"},
      {true, false, true, "false false 0"},
      {true, true, false, "true false 1"},
      {true, true, true, "true true 1"},
  };
  for (const Case& c : cases) {
    runner.ClearCalls();
    runner.On({"systemctl", "is-failed"}, "", c.is_failed ? base::Error() : base::Error::New("exit status 1"));
    std::string out = InChild([&] {
      if (auto err = FakeSystemdDirs(c.run_dir, c.unit_file); !err.empty()) return err;
      const bool managed = systemdManagesAgentLinux(base::Context::Background());
      const bool failed = AgentUnitFailed(base::Context::Background());
      return fmt::format("{} {} {}", managed, failed, runner.Calls().size());
    });
    if (out.ends_with("failed")) GTEST_SKIP() << out;
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace kavri::upgrade
