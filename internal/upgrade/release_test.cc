/*
 * Checks the upgrade by running Manager::Apply against a development server that publishes a
 * release directory made for the test; version order, file names and the setup directory are
 * checked directly. The fixture builds the release and the installed programs under a temporary
 * directory, replaces hooks in ops() and fills in a Manager. Start must come before Apply, since
 * it sets CoordURL. Tests script replies, then compare the result, the server's request log and
 * the files left on disk. TearDown restores ops(), which outlives a single test. The last test
 * performs a whole install in a child process with mounts of its own.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/netns_testutil.h"
#include "internal/base/process_testutil.h"
#include "internal/httpx/server.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/upgrade/upgrade.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/server.h"

namespace kavri::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testutil::InChild;
using base::testutil::ScopedEnv;
using keystore::testutil::Names;
using keystore::testutil::ReadText;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

TEST(ReleaseTest, VersionOrderAndPlatformFiles) {
  struct Less {
    std::string a, b;
    bool less;
  };
  // Parts compare as numbers, so 1.9.9 is below 1.10.0, and a missing part ranks below a zero, so
  // 1.2 is below 1.2.0. A suffix such as -rc1 has no rank: neither 1.2.3 nor 1.2.3-rc1 is less
  // than the other.
  const Less rows[] = {
      {"1.2", "1.2.0", true},        {"1.9.9", "1.10.0", true},   {"1.2.3-rc1", "1.2.3", false},
      {"1.2.3", "1.2.3-rc1", false}, {"2", "10", true},           {"", "1", true},
      {"1.2.3", "1.2.3", false},     {"2.22.0", "2.21.0", false}, {"1.2.3.9", "1.2.3.1.1", true},
      {"1.2.3", "1.2.3.0", true},    {"x.1", "0.2", true},
  };
  for (const Less& r : rows) {
    // Every row runs with all four combinations of the prefix, since the manager's version and the
    // manifest's may differ in it. A leading v must not change the order, even when just one side
    // has it.
    for (std::string va : {"", "v"}) {
      for (std::string vb : {"", "v"}) {
        EXPECT_EQ(VersionLess(va + r.a, vb + r.b), r.less) << va + r.a << " < " << vb + r.b;
      }
    }
  }
  struct Need {
    std::string name;
    bool linux_amd64, darwin_arm64;
  };
  // Linux and macOS take different helper files, and programs must match the processor too: the
  // arm64 agent for Linux is needed by neither platform asked about. The kavri-evil name holds
  // both a known prefix and the platform, yet is refused, so a loose match on those parts would
  // not do.
  const Need need[] = {
      {"agent-linux-amd64", true, false},
      {"kavri-linux-amd64", true, false},
      {"uninstall-linux.sh", true, false},
      {"uninstall-synology.sh", true, false},
      {"agent-linux-arm64", false, false},
      {"agent-darwin-arm64", false, true},
      {"kavri-install-mac.sh", false, true},
      {"README.txt", false, true},
      {"coord-ca.crt", false, true},
      {"uninstall-mac.sh", false, true},
      {"kavri-evil-linux-amd64.sh", false, false},
      {"notes.md", false, false},
  };
  for (const Need& n : need) {
    EXPECT_EQ(needFileForPlatform(n.name, "linux", "amd64"), n.linux_amd64) << n.name;
    EXPECT_EQ(needFileForPlatform(n.name, "darwin", "arm64"), n.darwin_arm64) << n.name;
  }
  // A name from the manifest becomes part of a local path, so separators, dot names and control
  // characters are refused. The fourth begins and ends like an agent program but has a climbing
  // path in the middle.
  for (const char* bad : {"", ".", "..", "agent-/../x-linux-amd64", "a\\b", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(plainFileName(bad)) << bad;
  }
  EXPECT_TRUE(plainFileName("agent-linux-amd64"));
  // The explicit length keeps the NUL inside the string. Built from the bare literal it would end
  // at "a", which is a plain name, and the check would test nothing.
  EXPECT_FALSE(plainFileName(std::string("a\0b", 3)));
}

// The home is looked for in a fixed order: a SUDO_USER other than root is looked up by name,
// root's home comes from HOME, and the homeDir hook is the last resort. Each case has its own
// block so that its ScopedEnv changes end with it.
TEST(ReleaseTest, SetupDirFromTheInvokingUser) {
  {
    ScopedEnv sudo("SUDO_USER", "root");
    ScopedEnv home("HOME", "/root");
    EXPECT_EQ(SetupDir().value(), "/root/kavri-setup");
  }
  {
    ScopedEnv sudo("SUDO_USER", "root");  // root's own home comes from HOME
    ScopedEnv home("HOME", "/home/x");
    EXPECT_EQ(SetupDir().value(), "/home/x/kavri-setup");
  }
  {
    // An invoking user who cannot be looked up is an error that names the user, so the setup
    // directory does not silently land in another home.
    ScopedEnv sudo("SUDO_USER", "no-such-user-h31");
    auto dir = SetupDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().text(), "lookup user \"no-such-user-h31\": user: unknown user no-such-user-h31");
  }
  {
    ScopedEnv sudo("SUDO_USER", nullptr);
    ScopedEnv home("HOME", "");
    ops().homeDir = []() -> base::Result<std::string> { return base::Failf("no home"); };
    auto dir = SetupDir();
    // Restored before the assertions: a failing ASSERT returns from the test at once and would
    // leave the failing hook in place for later tests.
    ops() = DefaultOps();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().text(), "cannot resolve home dir (no $HOME, no usable $SUDO_USER, no user profile)");
  }
}

// Bytes that differ from run to run.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(std::random_device{}());
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A release directory with v2.0.0 as the latest release, a development
// server publishing it, and a manager for a host running v1.0.0.
class UpgradeApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ops() keeps a pointer to a member of this fixture, so TearDown has to replace it before the
    // fixture is destroyed.
    ops().runner = &runner;
    // A fixed answer, so that the path Apply takes does not depend on the machine that runs the
    // tests.
    ops().reconcileEligible = [](const base::Context&) { return false; };
    fs::create_directories(releases + "/v2.0.0");
    fs::create_directories(tmp);
    fs::create_directories(bin);
    WriteText(releases + "/latest", "v2.0.0\n");
    WriteText(releases + "/v2.0.0/agent-linux-amd64", agent_bytes);
    WriteText(releases + "/v2.0.0/kavri-linux-amd64", cli_bytes);
    WriteText(releases + "/v2.0.0/agent-linux-arm64", "other processor");
    WriteText(releases + "/v2.0.0/uninstall-linux.sh", "#!/bin/sh\n");
    // Supplies the manifest's notes and date and is not listed as a file itself: the manifest has
    // four entries, the two amd64 programs, the arm64 agent and the uninstaller.
    WriteText(releases + "/v2.0.0/release.json", R"({"notes":"faster","released_at":"2026-12-01"})");
    WriteText(bin + "/kavri-agent", "old agent");
    WriteText(bin + "/kavri", "old cli");
    m.SelfVersion = "v1.0.0";
    m.ArchClient = "amd64";
    m.AgentExePath = bin + "/kavri-agent";
    m.CLIExePath = bin + "/kavri";
    m.UpgradeLockPath = dir / "upgrade.lock";
    // The re-exec and the health check succeed unless a test replaces them, so a failure in a test
    // comes from the step it exercises.
    m.ReexecAgent = [] { return base::Ok(); };
    m.HealthCheck = [] { return base::Ok(); };
  }
  void TearDown() override {
    // A test that skips itself before calling Start leaves srv null.
    if (srv) srv->Close();
    ops() = DefaultOps();
  }
  // Port 0 lets the kernel choose a free port, so CoordURL is known only once the server runs. A
  // failed ASSERT in here returns from Start alone; the caller goes on with srv still null.
  void Start(std::optional<httpx::ServerTlsConfig> tls = std::nullopt, std::string listen = "127.0.0.1:0") {
    devserver::Options o;
    o.listen = std::move(listen);
    o.tls = std::move(tls);
    o.releaseDir = releases;
    auto s = devserver::Server::Start(std::make_shared<devserver::Store>(), o);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    srv = std::move(*s);
    m.CoordURL = srv->URL();
  }
  // Requests for release files.
  size_t FileRequests() const {
    size_t n = 0;
    // The substring occurs in both routes, the latest release's files and those of a named
    // version, and in neither route of a manifest.
    for (const auto& r : srv->Requests()) n += r.path.find("/file/") != std::string::npos ? 1 : 0;
    return n;
  }

  // Members are initialized in the order they are declared: the paths below are built from dir,
  // and tmpdir reads tmp. Moving dir or tmp further down would use them before they exist.
  TempDir dir;
  const std::string releases = dir / "releases";
  const std::string tmp = dir / "tmp";
  const std::string bin = dir / "bin";
  // The size appears again in the expected texts, as 300000 bytes in the errors and as 0.3 MB in
  // the progress lines; change them together.
  const std::string agent_bytes = RandomBytes(300000);
  const std::string cli_bytes = RandomBytes(1000);
  // Sends Apply's private download directories into tmp, where Names(tmp) shows whether a run left
  // one behind.
  ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
  base::RecordingRunner runner;
  std::unique_ptr<devserver::Server> srv;
  Manager m;
};

TEST_F(UpgradeApplyTest, DecisionsBeforeAnyDownload) {
  Start();
  struct Case {
    std::string name;
    std::string self, target;
    std::string manifest;  // "" = the release directory's own
    bool check_only;
    // 2 means a check found a version to install and 1 that there is nothing to do. 0 accompanies
    // an error here but a finished install elsewhere, so the error has to be compared as well.
    int status;
    std::string err;
    std::string path;  // the manifest's route
  };
  // Without a target an older release is never offered: 2.22.0 against 2.21.0 is status 1. Naming
  // 2.21.0 as the target makes the same pair a downgrade with status 2. The minimum version
  // matters only when there is something to install, so an equal version below the minimum is
  // still up to date.
  const Case cases[] = {
      {"newer than latest", "2.22.0", "", R"({"version":"2.21.0"})", false, 1, "", "/v1/release/latest"},
      {"target equal", "2.22.0", "2.22.0", R"({"version":"2.22.0"})", false, 1, "", "/v1/release/versions/2.22.0"},
      {"older target offered", "2.22.0", "2.21.0", R"({"version":"2.21.0"})", true, 2, "",
       "/v1/release/versions/2.21.0"},
      {"too old", "2.22.0", "", R"({"version":"2.31.0","min_compatible_version":"2.30.0"})", false, 0,
       "self version 2.22.0 too old (min compatible 2.30.0); use manual install bundle", "/v1/release/latest"},
      {"too old, check only", "2.22.0", "", R"({"version":"2.31.0","min_compatible_version":"2.30.0"})", true, 0,
       "self version 2.22.0 too old (min compatible 2.30.0); use manual install bundle", "/v1/release/latest"},
      {"up to date beats the minimum", "2.22.0", "", R"({"version":"2.22.0","min_compatible_version":"2.30.0"})", false,
       1, "", "/v1/release/latest"},
      {"from the directory", "v1.0.0", "", "", true, 2, "", "/v1/release/latest"},
      {"a version that needs escaping", "v1.0.0", "v9 x", "", true, 0, "fetch manifest: status 404",
       "/v1/release/versions/v9 x"},
  };
  // A version goes into URLs as one path segment.
  m.TargetVersion = "v2/../../x";
  EXPECT_EQ(m.manifestURL(), m.CoordURL + "/v1/release/versions/v2%2F..%2F..%2Fx");
  EXPECT_EQ(m.fileURL("a"), m.CoordURL + "/v1/release/versions/v2%2F..%2F..%2Fx/file/a");
  // Dots are not normally escaped in a URL, but a segment made of two dots means the parent
  // directory. In the version above, the escaped slashes already keep the dots inside one segment.
  m.TargetVersion = "..";
  EXPECT_EQ(m.manifestURL(), m.CoordURL + "/v1/release/versions/%2E%2E");
  m.TargetVersion.clear();
  EXPECT_EQ(m.fileURL("a"), m.CoordURL + "/v1/release/file/a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied for each case so that the count of one request below covers this case
    // alone.
    srv->ClearLog();
    m.SelfVersion = c.self;
    m.TargetVersion = c.target;
    // A scripted reply stands in for one answer of the server. An empty manifest field leaves the
    // answer to the release directory.
    if (!c.manifest.empty()) srv->Script("GET", c.path, devserver::Reply{200, c.manifest});
    auto [res, err] = m.Apply(base::Context::Background(), c.check_only);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.err);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Current, c.self);
    // Only the manifest was asked for, and no directory was made.
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The log holds the decoded path, so the version with a space compares as plain text although
    // it travels escaped.
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].authorization, "");
    EXPECT_TRUE(Names(tmp).empty());
  }
  m.TargetVersion.clear();
  auto [res, err] = m.Apply(base::Context::Background(), true);
  EXPECT_EQ(res.Latest, "v2.0.0");
  EXPECT_EQ(res.Notes, "faster");
  auto manifest = FetchManifestVersion(base::Context::Background(), m.CoordURL, "", "v2.0.0");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->ReleasedAt, "2026-12-01");
  EXPECT_EQ(manifest->Files.size(), 4u);
  EXPECT_EQ(manifest->Files["agent-linux-amd64"].Size, 300000);
  EXPECT_EQ(manifest->Files["agent-linux-amd64"].Sha256.size(), 64u);

  // Failures of the manifest itself.
  srv->Script("GET", "/v1/release/latest", devserver::Reply{404, R"({"code":"not_found"})"});
  std::tie(res, err) = m.Apply(base::Context::Background(), false);
  EXPECT_EQ(err.text(), "fetch manifest: status 404");
  // Latest is filled from the manifest, so it stays empty when none could be read. A failed
  // download, by contrast, still reports the version.
  EXPECT_EQ(res.Latest, "");
  srv->Script("GET", "/v1/release/latest", devserver::Reply{200, "nope"});
  std::tie(res, err) = m.Apply(base::Context::Background(), false);
  // The parser accepts the n, which could begin null, and stops at the second character of "nope".
  EXPECT_TRUE(err.text().starts_with("fetch manifest: parse: invalid character 'o'")) << err.text();
  manifest = FetchManifestVersion(base::Context::Background(), m.CoordURL, "", "v9");
  ASSERT_FALSE(manifest.has_value());
  // Called directly, the fetch gives the bare status; the "fetch manifest: " prefix in the errors
  // above is added by Apply.
  EXPECT_EQ(manifest.error().text(), "status 404");
}

TEST_F(UpgradeApplyTest, HeldLockAsksNothing) {
  Start();
  // The lock is taken in this same process and still keeps Apply out, so it excludes two callers
  // within a process too. Even a check needs it, and it is tried before the manifest is requested:
  // the request log below stays empty.
  auto held = AcquireUpgradeLock(m.UpgradeLockPath);
  ASSERT_TRUE(held.has_value());
  auto [res, err] = m.Apply(base::Context::Background(), true);
  EXPECT_TRUE(base::Is(err, ErrUpgradeInProgress)) << err.text();
  EXPECT_TRUE(err.text().starts_with("upgrade already in progress (lock " + m.UpgradeLockPath + " held): "));
  EXPECT_EQ(res.Status, 0);
  EXPECT_EQ(res.Current, "v1.0.0");
  EXPECT_EQ(res.Latest, "");
  EXPECT_TRUE(srv->Requests().empty());
  (*held)();
  // Released by every way out of Apply: a second call gets it.
  std::tie(res, err) = m.Apply(base::Context::Background(), true);
  EXPECT_TRUE(err.ok()) << err.text();
  std::tie(res, err) = m.Apply(base::Context::Background(), true);
  EXPECT_EQ(res.Status, 2);
}

// The programs in place are the latest release's but the agent still runs
// the one before (an upgrade cut short between the swap and the restart):
// the run finishes that upgrade (the release fetched again, the programs
// and their ".bak" copies kept, the re-exec and the gates) instead of
// calling the host up to date; a failed gate brings back the ".bak"
// copies, the release before.
TEST_F(UpgradeApplyTest, AnUpgradeCutShortIsFinished) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install writes only root's own files";
  Start();
  // The state left between the swap and the restart: the new programs are in place, the old ones
  // exist only as ".bak" copies, and the agent's answer is what reveals the unfinished run.
  WriteText(bin + "/kavri-agent", agent_bytes);
  WriteText(bin + "/kavri", cli_bytes);
  WriteText(bin + "/kavri-agent.bak", "old agent");
  WriteText(bin + "/kavri.bak", "old cli");
  m.SelfVersion = "v2.0.0";
  ops().systemdRunsAgent = [](const base::Context&, pid_t) { return false; };
  int reexecs = 0;
  // The files look the same after a finished run and after one that did nothing, so the count of
  // re-execs is what tells the two apart.
  m.ReexecAgent = [&] {
    reexecs++;
    return base::Ok();
  };
  base::Result<std::string> agent = std::string("v1.0.0");
  // The lambda reads agent by reference, so each case changes the answer by assigning the
  // variable.
  m.AgentVersion = [&] { return agent; };
  struct Case {
    std::string name;
    base::Result<std::string> agent;
    std::string target;
    bool checkOnly;
    int status;
    int reexecs;
  };
  // The tool and the release are both v2.0.0, so the agent's version decides. v1.0.0 is behind;
  // v3.0.0 is behind only when v2.0.0 is named as the target. An agent that does not answer gives
  // no ground for a restart, and the host counts as up to date.
  const Case cases[] = {
      {"check", std::string("v1.0.0"), "", true, 2, 0},
      {"finished", std::string("v1.0.0"), "", false, 0, 1},
      {"the agent runs the release", std::string("v2.0.0"), "", false, 1, 0},
      {"an agent newer than the release", std::string("v3.0.0"), "", false, 1, 0},
      {"a target the agent does not run", std::string("v3.0.0"), "v2.0.0", false, 0, 1},
      {"no answer", base::Result<std::string>(base::Fail(base::Error::New("no agent"))), "", false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reexecs = 0;
    agent = c.agent;
    m.TargetVersion = c.target;
    auto [res, err] = m.Apply(base::Context::Background(), c.checkOnly);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(reexecs, c.reexecs);
    EXPECT_EQ(ReadText(bin + "/kavri-agent"), agent_bytes);
    // Backing up the programs in place again would overwrite these copies with the new release,
    // and a failed gate would then have no older version to return to.
    EXPECT_EQ(ReadText(bin + "/kavri-agent.bak"), "old agent");
    EXPECT_EQ(ReadText(bin + "/kavri.bak"), "old cli");
    EXPECT_TRUE(Names(tmp).empty());
  }

  // The gates fail: the release before comes back.
  m.TargetVersion.clear();
  agent = std::string("v1.0.0");
  m.HealthCheck = [] { return base::Fail(base::Error::New("Gate 1 (process alive) timeout after 1s")); };
  // Keeps the state paths inside the test's directory while the rollback runs. TearDown resets
  // only ops(), so the end of this test puts the path back itself.
  PinStatePaths(dir / "state.json");
  // Answers with the ids of the running process, so the rollback does not depend on which accounts
  // the host has.
  ops().lookupUser = [](const std::string&) -> base::Result<UserIDs> { return UserIDs{::getuid(), ::getgid()}; };
  auto [res, err] = m.Apply(base::Context::Background(), false);
  EXPECT_EQ(err.text(),
            "health check failed, rolled back (no systemctl restart): Gate 1 (process alive) timeout after 1s");
  // The programs were the new release's before this run, so the old bytes can only have come from
  // the ".bak" copies.
  EXPECT_EQ(ReadText(bin + "/kavri-agent"), "old agent");
  EXPECT_EQ(ReadText(bin + "/kavri"), "old cli");

  // A release whose tool is the one installed, with no ".bak" of it (no
  // run was cut short): the tool is backed up as any other program, so
  // that the failed gate's rollback finds the copies of both.
  WriteText(bin + "/kavri-agent", "old agent");
  WriteText(bin + "/kavri", cli_bytes);
  fs::remove(bin + "/kavri.bak");
  m.SelfVersion = "v1.0.0";
  std::tie(res, err) = m.Apply(base::Context::Background(), false);
  EXPECT_EQ(err.text(),
            "health check failed, rolled back (no systemctl restart): Gate 1 (process alive) timeout after 1s");
  EXPECT_EQ(ReadText(bin + "/kavri-agent"), "old agent");
  EXPECT_EQ(ReadText(bin + "/kavri"), cli_bytes);
  // The tool's bytes are the same before the swap, after it and after the rollback, so only this
  // copy proves that the backup was made.
  EXPECT_EQ(ReadText(bin + "/kavri.bak"), cli_bytes);
  PinStatePaths(std::string(service::kStateFile));
}

// A run under the lock removes the download directories of runs that are
// gone: only directories of its own user named as a run names them, never
// a link or what a link inside leads to; a check removes nothing.
TEST_F(UpgradeApplyTest, DownloadsOfRunsThatAreGone) {
  Start();
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  WriteText(outside + "/keep", "keep");
  fs::create_directories(tmp + "/kavri-upgrade-123/sub");
  WriteText(tmp + "/kavri-upgrade-123/agent-linux-amd64", "half");
  WriteText(tmp + "/kavri-upgrade-123/sub/x", "x");
  // Both links lead out of a directory that is to be removed. The removal has to delete the links
  // themselves: following one would reach the file that is checked at the end.
  fs::create_symlink(outside, tmp + "/kavri-upgrade-123/link");
  fs::create_symlink(outside + "/keep", tmp + "/kavri-upgrade-123/sub/file-link");
  // Near misses that have to stay: a link with a fitting name, a name with a letter among its
  // digits, a name without digits, and a plain file where a directory is expected.
  fs::create_symlink(outside, tmp + "/kavri-upgrade-456");
  fs::create_directories(tmp + "/kavri-upgrade-12a");
  fs::create_directories(tmp + "/kavri-upgrade-");
  WriteText(tmp + "/kavri-upgrade-789", "a file");
  auto [res, err] = m.Apply(base::Context::Background(), true);
  EXPECT_EQ(res.Status, 2);
  // The check reports an available version but leaves even the directory that the next run
  // removes.
  EXPECT_TRUE(fs::exists(tmp + "/kavri-upgrade-123/agent-linux-amd64"));

  m.SelfVersion = "v2.0.0";  // up to date: a run that downloads nothing
  std::tie(res, err) = m.Apply(base::Context::Background(), false);
  EXPECT_EQ(res.Status, 1);
  // Only the directory ending in 123 is gone. The list is compared whole, so a new leftover would
  // show as well as a missing entry.
  EXPECT_EQ(Names(tmp), (std::vector<std::string>{"kavri-upgrade-", "kavri-upgrade-12a", "kavri-upgrade-456",
                                                  "kavri-upgrade-789"}));
  EXPECT_EQ(ReadText(outside + "/keep"), "keep");
  // Giving a directory to another user takes root. Its name fits the pattern, so the owner is the
  // only thing that keeps it.
  if (::geteuid() == 0) {
    // Another user's directory stays.
    fs::create_directories(tmp + "/kavri-upgrade-5");
    ASSERT_EQ(::chown((tmp + "/kavri-upgrade-5").c_str(), 1001, 1001), 0);
    std::tie(res, err) = m.Apply(base::Context::Background(), false);
    EXPECT_TRUE(fs::exists(tmp + "/kavri-upgrade-5"));
  }
}

// A loopback HTTP server that sends a 200 with a declared length and only
// part of the body, then closes or waits.
class RawServer {
 public:
  // Binds to port 0 and reads the chosen port back, so that URL works as soon as the constructor
  // returns. The socket listens before the thread starts: a client that connects before accept is
  // reached waits in the backlog.
  RawServer(std::string head, std::string body, bool stall, std::function<void()> after_send)
      : head_(std::move(head)), body_(std::move(body)), stall_(stall), after_(std::move(after_send)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::jthread([this] { Serve(); });
  }
  // The shutdown wakes an accept that no client ever reached; without it the join would wait
  // forever. The descriptor is closed only after the join, so its number cannot be reused while
  // the thread still holds it. A stalled connection ends when its client closes, so the request
  // has to be over before this runs.
  ~RawServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Serves one connection and ends; a second client would get no answer.
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers. The request is expected to have no body.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string out = head_ + body_;
    (void)!::write(c, out.data(), out.size());
    if (after_) after_();
    // While this loop reads, the connection stays open and the client waits for bytes that never
    // come. Without the stall the close follows at once, and the client sees the body end early.
    if (stall_) {
      // Until the client gives up.
      while (!done_ && ::read(c, buf, sizeof buf) > 0) {
      }
    }
    ::close(c);
  }
  std::string head_, body_;
  bool stall_;
  std::function<void()> after_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor and read in Serve on another thread, hence atomic.
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

TEST_F(UpgradeApplyTest, DownloadFailuresLeaveNothing) {
  Start();
  const std::string agent_url = m.CoordURL + "/v1/release/file/agent-linux-amd64";
  struct Case {
    std::string name;
    std::function<void()> script;
    // The text is compared from both ends because the name of the download directory between them
    // differs from run to run.
    std::string prefix, suffix;  // of the error text after "download agent-linux-amd64: "
  };
  std::string other = agent_bytes;
  // One flipped bit keeps the length at 300000, so the size check passes and only the digest can
  // tell the difference.
  other[0] ^= 1;
  const Case cases[] = {
      {"wrong digest",
       [&] {
         srv->Script("GET", "/v1/release/file/agent-linux-amd64", {200, other, "application/octet-stream"});
       },
       "sha256 mismatch for " + tmp + "/kavri-upgrade-", ""},
      {"oversized body",
       [&] {
         // A single byte over the manifest's size. The error is about the size and not the digest,
         // so the bound is applied while the body is still being written.
         srv->Script("GET", "/v1/release/file/agent-linux-amd64", {200, agent_bytes + "x", "application/octet-stream"});
       },
       "write " + tmp + "/kavri-upgrade-", "/agent-linux-amd64: body exceeds 300000 bytes"},
      {"oversized, length unknown",
       [&] {
         srv->Script("GET", "/v1/release/file/agent-linux-amd64",
                     {200, agent_bytes + agent_bytes, "application/octet-stream", true});
       },
       "write " + tmp + "/kavri-upgrade-", "/agent-linux-amd64: body exceeds 300000 bytes"},
      {"missing file",
       [&] {
         srv->Script("GET", "/v1/release/file/agent-linux-amd64", {404, "{}"});
       },
       "GET " + agent_url + ": status 404", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto [res, err] = m.Apply(base::Context::Background(), false);
    const std::string want = "download agent-linux-amd64: ";
    ASSERT_TRUE(err.text().starts_with(want + c.prefix)) << err.text();
    EXPECT_TRUE(err.text().ends_with(c.suffix)) << err.text();
    if (c.name == "wrong digest") {
      EXPECT_NE(err.text().find(": got "), std::string::npos);
      EXPECT_NE(err.text().find(", want "), std::string::npos);
    }
    EXPECT_EQ(res.Status, 0);
    // The manifest was read before the download failed, so the offered version is known even
    // though the status is 0.
    EXPECT_EQ(res.Latest, "v2.0.0");
    EXPECT_TRUE(Names(tmp).empty()) << "the private directory is removed";
    EXPECT_EQ(ReadText(bin + "/kavri-agent"), "old agent");
    // No ".bak" files either: the backups belong to the install, which a failed download never
    // reaches.
    EXPECT_EQ(Names(bin), (std::vector<std::string>{"kavri", "kavri-agent"}));
  }

  // An upper-case digest for intact bytes never matches; the file goes.
  std::string upper = R"({"version":"v2.0.0","files":{"agent-linux-amd64":{"sha256":")";
  // Fetched before the scripted reply is set, so the digest is the true one and only the case of
  // its letters is changed.
  auto manifest = FetchManifestVersion(base::Context::Background(), m.CoordURL, "", "");
  ASSERT_TRUE(manifest.has_value());
  std::string digest = manifest->Files["agent-linux-amd64"].Sha256;
  for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  srv->Script("GET", "/v1/release/latest", {200, upper + digest + R"(","size":300000}}})"});
  auto [res, err] = m.Apply(base::Context::Background(), false);
  EXPECT_TRUE(err.text().ends_with(", want " + digest)) << err.text();
  EXPECT_NE(err.text().find("sha256 mismatch"), std::string::npos);
  // An absent digest neither.
  srv->Script("GET", "/v1/release/latest", {200, R"({"version":"v2.0.0","files":{"agent-linux-amd64":{}}})"});
  std::tie(res, err) = m.Apply(base::Context::Background(), false);
  // The entry has no size either, yet the error is the digest's: a missing size does not act as a
  // limit of zero bytes. The missing digest shows as nothing after "want" and matches no file.
  EXPECT_TRUE(err.text().ends_with(", want ")) << err.text();
  EXPECT_TRUE(Names(tmp).empty());
}

TEST_F(UpgradeApplyTest, CutAndStalledBodiesThroughARedirect) {
  Start();
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "cut");
    // Announces 300000 bytes and sends 1000, so the client can tell from the length that the body
    // is incomplete. The object lives for one pass of the loop, and its destructor runs after
    // Apply has given up the connection.
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", agent_bytes.substr(0, 1000), stall, nullptr);
    // The development server sends whole bodies, so the request is redirected to the raw one. This
    // also shows that the checks on the body hold after a redirect.
    srv->Script("GET", "/v1/release/file/agent-linux-amd64", {302, "", "", false, {{"Location", raw.URL("/agent")}}});
    // A stalled body is ended by the caller's context only; a cut one by
    // its end, so its context leaves room for a slow (instrumented) run.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), stall ? 3s : 30s);
    auto [res, err] = m.Apply(ctx, false);
    cancel();
    ASSERT_TRUE(err.text().starts_with("download agent-linux-amd64: write " + tmp + "/kavri-upgrade-")) << err.text();
    // The two endings stay distinct: the caller's deadline for a connection that is still open, an
    // early end of file for one that was closed.
    EXPECT_TRUE(err.text().ends_with(stall ? ": context deadline exceeded" : ": unexpected EOF")) << err.text();
    EXPECT_TRUE(Names(tmp).empty());
    EXPECT_EQ(ReadText(bin + "/kavri-agent"), "old agent");
  }
}

// Plain http is accepted from this host only; a redirect does not take a
// file elsewhere over it.
TEST_F(UpgradeApplyTest, RedirectsKeepTheReleaseOnThisHost) {
  Start();
  const std::string url = m.CoordURL + "/v1/release/file/agent-linux-amd64";
  srv->Script("GET", "/v1/release/file/agent-linux-amd64",
              {302, "", "", false, {{"Location", "http://198.18.31.2:1/agent"}}});
  auto [res, err] = m.Apply(base::Context::Background(), false);
  // The refusal comes before a connection is tried; otherwise the text would be that of a failed
  // connect.
  EXPECT_EQ(err.text(), "download agent-linux-amd64: GET " + url + ": Get \"" + url +
                            "\": redirect to plain http on 198.18.31.2:1 refused");
  // Ten redirects are followed, the eleventh is not.
  srv->Script("GET", "/v1/release/file/agent-linux-amd64", {302, "", "", false, {{"Location", "agent-linux-amd64"}}},
              11);
  std::tie(res, err) = m.Apply(base::Context::Background(), false);
  EXPECT_EQ(err.text(), "download agent-linux-amd64: GET " + url + ": Get \"" + url + "\": stopped after 10 redirects");
  // One request from the first Apply and eleven from the second: the original and the ten
  // redirects it followed. The Location is relative and resolves to the same route, so each
  // redirect comes back here.
  EXPECT_EQ(srv->Count("GET", "/v1/release/file/agent-linux-amd64"), 12u);
  EXPECT_TRUE(Names(tmp).empty());
  // Only literal addresses count as this host. A name depends on how it is resolved, so even
  // localhost does not pass, while the whole IPv4 loopback block does.
  EXPECT_FALSE(loopbackHost("localhost"));
  EXPECT_TRUE(loopbackHost("::1"));
  EXPECT_TRUE(loopbackHost("127.9.0.1"));
}

TEST_F(UpgradeApplyTest, NamesThatAreNotPlainAreNeverFetched) {
  Start();
  // Where the second name would land if it were joined to the download directory. After "agent-",
  // the first ".." returns to that directory, the next leads to tmp and the third to dir. The
  // first name climbs only one step and would stay inside the download directory.
  const std::string outside = dir / "x-linux-amd64";
  srv->Script("GET", "/v1/release/latest",
              {200, R"({"version":"v2.0.0","files":{"agent-/../x-linux-amd64":{"sha256":"00","size":3},)"
                    R"("agent-/../../../x-linux-amd64":{"sha256":"00","size":3}}})"});
  auto [res, err] = m.Apply(base::Context::Background(), false);
  // Nothing was downloaded, so the install finds no agent release.
  EXPECT_EQ(FileRequests(), 0u);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(tmp + "/x-linux-amd64"));
  EXPECT_TRUE(Names(tmp).empty());
  // The two crafted names are the manifest's only files, and skipping them does not make the run a
  // success.
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ReadText(bin + "/kavri-agent"), "old agent");
}

TEST_F(UpgradeApplyTest, CoordinationCertificates) {
  auto ca = devserver::CertAuthority::New("release test CA");
  auto other = devserver::CertAuthority::New("another CA");
  ASSERT_TRUE(ca.has_value() && other.has_value());
  // The certificate is issued for the address that appears in CoordURL, so the choice of CA is the
  // only reason a connection below can fail.
  auto leaf = ca->IssueServer({"127.0.0.1"});
  ASSERT_TRUE(leaf.has_value());
  httpx::ServerTlsConfig tls;
  tls.cert_pem = leaf->certPEM;
  tls.key_pem = leaf->keyPEM;
  Start(tls);
  WriteText(dir / "ca.crt", ca->CertPEM());
  WriteText(dir / "other.crt", other->CertPEM());
  WriteText(dir / "empty.crt", "no certificate here\n");

  m.CACertPath = dir / "ca.crt";
  auto [res, err] = m.Apply(base::Context::Background(), true);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(res.Status, 2);

  srv->ClearLog();
  m.CACertPath = dir / "other.crt";
  std::tie(res, err) = m.Apply(base::Context::Background(), true);
  EXPECT_TRUE(err.text().starts_with("fetch manifest: Get \"" + m.CoordURL + "/v1/release/latest\": ")) << err.text();
  // The client itself has to reject the certificate. A "remote error" would mean that the server
  // had ended the handshake.
  EXPECT_EQ(err.text().find("remote error"), std::string::npos);
  EXPECT_TRUE(srv->Requests().empty());
  // Without a CA file the system roots do not know the test CA either.
  m.CACertPath.clear();
  std::tie(res, err) = m.Apply(base::Context::Background(), true);
  EXPECT_TRUE(err.text().starts_with("fetch manifest: Get ")) << err.text();

  // A CA file without a certificate is an error of its own, not a reason to fall back to the
  // system's roots.
  m.CACertPath = dir / "empty.crt";
  std::tie(res, err) = m.Apply(base::Context::Background(), true);
  EXPECT_EQ(err.text(), "fetch manifest: parse coord CA " + m.CACertPath + ": no valid certificate found");
  m.CACertPath = dir / "missing.crt";
  std::tie(res, err) = m.Apply(base::Context::Background(), true);
  EXPECT_EQ(err.text(),
            "fetch manifest: read coord CA " + m.CACertPath + ": open " + m.CACertPath + ": no such file or directory");
  // A FIFO is refused at once, never waited on for a writer. An open that
  // waits would hang the binary, so the call runs aside: past a generous
  // bound the case fails, and a writer comes and goes until the call
  // returns (a reader waiting in its open lets the writer's open through).
  m.CACertPath = dir / "fifo.crt";
  ASSERT_EQ(::mkfifo(m.CACertPath.c_str(), 0644), 0);
  // The future of std::async waits for its call when it is destroyed, so the test could not simply
  // return past a stuck Apply; the loop below has to free it first.
  auto applied = std::async(std::launch::async, [&] { return m.Apply(base::Context::Background(), true); });
  if (applied.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the CA file's open waited for a writer";
    while (applied.wait_for(100ms) != std::future_status::ready) {
      // With O_NONBLOCK the writer's open fails at once when no reader is there, so this loop
      // cannot get stuck on the FIFO itself.
      const int writer = ::open(m.CACertPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  std::tie(res, err) = applied.get();
  EXPECT_EQ(err.text(),
            "fetch manifest: read coord CA " + m.CACertPath + ": read " + m.CACertPath + ": not a regular file");
  EXPECT_TRUE(srv->Requests().empty());

  // An https file route redirected to http is refused.
  m.CACertPath = dir / "ca.crt";
  // The target is a loopback address, from which plain http is otherwise accepted. A release that
  // began over https still may not drop to http.
  srv->Script("GET", "/v1/release/file/agent-linux-amd64",
              {302, "", "", false, {{"Location", "http://127.0.0.1:1/agent"}}});
  std::tie(res, err) = m.Apply(base::Context::Background(), false);
  const std::string url = m.CoordURL + "/v1/release/file/agent-linux-amd64";
  EXPECT_EQ(err.text(),
            "download agent-linux-amd64: GET " + url + ": Get \"" + url + "\": redirect from https to http refused");
  EXPECT_TRUE(Names(tmp).empty());
}

// Adds nothing to its base. The separate suite name groups the two tests below, which skip
// themselves without root.
class UpgradeApplyRootTest : public UpgradeApplyTest {};

// A release over plain http from an address that is not loopback: the
// check still answers, an install requests no file.
TEST_F(UpgradeApplyRootTest, PlainHttpFromAnotherHostIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The process id keeps two runs on one machine from asking for the same namespace name.
  const std::string ns = "h31up-" + std::to_string(::getpid());
  ASSERT_TRUE(base::testutil::RunCmd({"ip", "netns", "add", ns}).ok());
  // Created only once the namespace exists. As a destructor it also runs when one of the ASSERTs
  // below returns early.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)base::testutil::RunCmd({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  ASSERT_TRUE(base::testutil::RunCmd({"ip", "-n", ns, "link", "set", "lo", "up"}).ok());
  // The address sits on the namespace's own loopback device, so nothing leaves the host, yet the
  // address itself is not a loopback one, which is what the refusal looks at.
  ASSERT_TRUE(base::testutil::RunCmd({"ip", "-n", ns, "addr", "add", "198.18.31.1/32", "dev", "lo"}).ok());
  // The server starts inside the callback too: a socket belongs to the network namespace it was
  // created in, and the address exists only in this one.
  base::testutil::InNetns(ns, [&] {
    Start(std::nullopt, "198.18.31.1:0");
    auto [res, err] = m.Apply(base::Context::Background(), true);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(res.Status, 2);
    std::tie(res, err) = m.Apply(base::Context::Background(), false);
    EXPECT_EQ(err.text(), "download refused: release over plain http from 198.18.31.1:" + std::to_string(srv->Port()));
    EXPECT_EQ(FileRequests(), 0u);
    EXPECT_TRUE(Names(tmp).empty());
    // Closed while still inside the namespace. TearDown calls Close once more, so a second call
    // has to do no harm.
    srv->Close();
  });
}

// A simulated clock for the gates: Sleep moves Now at once.
class SteppingClock final : public Clock {
 public:
  base::SteadyTime Now() const override { return now_; }
  void Sleep(base::Duration d) const override { now_ += d; }
  // Mutable because Sleep is const in the interface. As sleeping only adds to this value, a gate
  // that would wait minutes passes or times out at once.
  mutable base::SteadyTime now_ = base::SteadyTime() + 1000h;
};

// The whole upgrade as root in a mount namespace of its own: tmpfs over
// /usr/local, /var/lib and /var/run, the release over HTTPS from a server
// whose CA is the coordination CA, an agent socket that reports the new
// version a few queries after the re-exec request.
TEST_F(UpgradeApplyRootTest, UpgradesInAPrivateMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string agent_bytes_copy = agent_bytes, cli_bytes_copy = cli_bytes;
  // Everything with threads runs in the child: the test process has none
  // at the fork.
  std::string out = InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    // Where the root mount is shared, a new mount would spread to the host's namespace. Making the
    // whole tree private first keeps the tmpfs mounts below in this child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    // The install writes to its real paths, so empty file systems cover them. A kernel or
    // container that forbids the mounts leads to a skip, not a failure.
    for (const char* d : {"/usr/local", "/var/lib", "/var/run"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return std::string("skip: tmpfs ") + d;
    }
    std::vector<std::string> bad;
    // Failures are collected as text because the child has its own copy of the test's state: an
    // EXPECT failing here would not be recorded in the parent, which sees only the returned
    // string.
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) bad.push_back(what);
    };
    fs::create_directories("/usr/local/bin");
    // Replaces the fixture's temporary directory with one on the private tmpfs; whether it is
    // empty is checked at the end.
    fs::create_directories("/var/lib/tmp");
    ::setenv("TMPDIR", "/var/lib/tmp", 1);  // NOLINT(concurrency-mt-unsafe): the child starts no thread before this
    WriteText("/usr/local/bin/kavri-agent", "old agent");
    WriteText("/usr/local/bin/kavri", "old cli");
    ::chmod("/usr/local/bin/kavri-agent", 0755);
    ::chmod("/usr/local/bin/kavri", 0755);

    auto ca = devserver::CertAuthority::New("coordination CA");
    if (!ca) return "CA: " + ca.error().text();
    auto leaf = ca->IssueServer({"127.0.0.1"});
    if (!leaf) return "leaf: " + leaf.error().text();
    httpx::ServerTlsConfig tls;
    tls.cert_pem = leaf->certPEM;
    tls.key_pem = leaf->keyPEM;
    fs::create_directories("/usr/local/share/kavri");
    WriteText(std::string(service::kCoordCAPath), ca->CertPEM());
    Start(tls);
    // An ASSERT that fails inside Start does not end this lambda, so the missing server is caught
    // here before it is used.
    if (!srv) return "no server";

    // The agent's socket.
    std::atomic<int> reexecs{0}, version_queries{0};
    const std::string sock = "/var/run/kavri-test-agent.sock";
    auto agent_srv = httpx::Server::ListenUnix(sock, [&](httpx::ServerRequest& req, httpx::ResponseWriter& w) {
      w.header().Set("Content-Type", "application/json");
      if (req.method == "POST" && req.path == "/v0/reexec") {
        reexecs++;
        w.Write("{}\n");
        return;
      }
      // The && skips the counter until a re-exec has been requested. After it, the first two
      // queries still report v1.0.0 and the third v2.0.0, as from an agent that takes a while to
      // restart.
      bool fresh = reexecs > 0 && ++version_queries >= 3;
      w.Write(fresh ? R"({"version":"v2.0.0"})"
                      "\n"
                    : R"({"version":"v1.0.0"})"
                      "\n");
    });
    if (!agent_srv) return "agent socket: " + agent_srv.error().text();
    httpx::ClientOptions co;
    // The connection goes through the socket's path; the host "unix" in the URLs below only fills
    // the place a URL needs.
    co.unix_socket = sock;
    auto local = httpx::Client::New(co);
    if (!local) return "client: " + local.error().text();
    auto call = [&](const httpx::Request& req) -> base::Result<std::string> {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
      auto resp = (*local)->Do(ctx, req);
      cancel();
      if (!resp) return base::Fail(resp.error());
      auto body = resp->ReadAll(1 << 20);
      if (resp->status() != 200) return base::Failf("status {}", resp->status());
      return body;
    };

    SteppingClock clock;
    // The first and third answers are fixed to good ones, so the result hangs on the second: the
    // agent has to report v2.0.0 over its socket. A call that fails counts as not yet.
    HealthChecker h =
        NewDefault([] { return true; },
                   [&] {
                     auto v = call(httpx::Request::Get("http://unix/v0/version"));
                     return v && v->find("v2.0.0") != std::string::npos;
                   },
                   [](const base::Context&) -> base::Result<std::string> { return std::string("VPN up:     yes\n"); });
    h.clock = &clock;
    m.CACertPath = std::string(service::kCoordCAPath);
    m.AgentExePath = "/usr/local/bin/kavri-agent";
    m.CLIExePath = "/usr/local/bin/kavri";
    m.LinuxUninstallScriptName = "uninstall-linux.sh";
    m.LinuxUninstallScriptPath = std::string(service::kUninstallScriptPath);
    m.UpgradeLockPath = std::string(kUpgradeLockPath);
    // Printed as 3m30s in the last progress line, which is compared below.
    m.Gate3Timeout = 210s;
    m.ReexecAgent = [&]() -> base::Status {
      auto r = call(httpx::Request::Json("POST", "http://unix/v0/reexec", "{}"));
      if (!r) return base::Fail(r.error());
      return base::Ok();
    };
    m.HealthCheck = [&] { return h.Check(base::Context::Background()); };
    std::vector<std::string> progress;
    m.Progress = [&](std::string_view line) { progress.emplace_back(line); };
    // Undoes the fixture's fixed answer so that the whole path runs with the real check.
    ops().reconcileEligible = DefaultOps().reconcileEligible;  // no systemd in here

    auto [res, err] = m.Apply(base::Context::Background(), false);
    expect(err.ok(), "error: " + err.text());
    expect(res.Status == 0, "status " + std::to_string(res.Status));
    expect(res.Latest == "v2.0.0", "latest " + res.Latest);
    expect(ReadText("/usr/local/bin/kavri-agent") == agent_bytes_copy, "agent bytes");
    expect(ReadText("/usr/local/bin/kavri") == cli_bytes_copy, "cli bytes");
    expect(ReadText("/usr/local/bin/kavri-agent.bak") == "old agent", "agent .bak");
    expect(ReadText("/usr/local/bin/kavri.bak") == "old cli", "cli .bak");
    // Only the execute bits are compared: the published files carry no mode, so the install has to
    // make the program runnable.
    expect((keystore::testutil::ModeOf("/usr/local/bin/kavri-agent") & 0111) == 0111, "agent mode");
    expect(ReadText(std::string(service::kUninstallScriptPath)) == "#!/bin/sh\n", "uninstaller");
    // The whole list, so that a temporary name left over from the swap would show.
    expect(Names("/usr/local/bin") == std::vector<std::string>{"kavri", "kavri-agent", "kavri-agent.bak", "kavri.bak"},
           "bin has more");
    expect(Names("/var/lib/tmp").empty(), "temporary directory left");
    expect(reexecs == 1, "reexecs " + std::to_string(reexecs));
    // Fewer than three queries would mean that Apply succeeded while the agent still reported the
    // old version.
    expect(version_queries >= 3, "gates did not wait for the new version");
    expect(srv->Count("GET", "/v1/release/file/agent-linux-arm64") == 0, "other processor fetched");
    expect(srv->Count("GET", "/v1/release/file/uninstall-linux.sh", 200) == 1, "uninstaller not fetched");
    const std::vector<std::string> want_progress_head{"下载中…", "  下载 agent-linux-amd64 (0.3 MB)…",
                                                      "    ✓ agent-linux-amd64", "  下载 kavri-linux-amd64 (0.0 MB)…"};
    // Pins the number of lines, the first four and, below, the last. The tool's 1000 bytes round
    // to 0.0 MB.
    expect(progress.size() == 8 && std::equal(want_progress_head.begin(), want_progress_head.end(), progress.begin()),
           "progress");
    expect(!progress.empty() && progress.back() == "健康检查中(VPN 就绪最长 3m30s,通常几秒)…", "health line");
    agent_srv->get()->Close();
    srv->Close();
    std::string report;
    for (const auto& b : bad) report += b + "; ";
    return report.empty() ? "ok" : report;
  });
  // An environment that forbids the mounts gives a skip; any other text than "ok" lists what went
  // wrong.
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "ok");
}

}  // namespace
}  // namespace kavri::upgrade
