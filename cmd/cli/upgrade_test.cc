// kavri upgrade against the dev server's release routes on loopback, with
// a scripted agent socket; Apply itself replaced where an install would
// touch the host.
#include "cmd/cli/upgrade.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/cli/cli_testutil.h"
#include "internal/base/file.h"
#include "internal/base/netns_testutil.h"
#include "internal/base/process_testutil.h"
#include "internal/base/text.h"
#include "internal/version/version.h"
#include "tools/devserver/server.h"

namespace kavri::cli {
namespace {

namespace fs = std::filesystem;
using testing::Input;
using testing::ScriptedAgent;
using testing::TempDir;

// Creates the missing parent directories first, so a test can lay out a release tree in an empty
// temporary directory. An existing file is truncated, which CheckAnswersWithTheTarget relies on
// when it points releases/latest at another version.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A release after the running one: the next major number.
std::string NextMajor(const std::string& v) {
  // Takes the digits between the leading letter and the first dot: for "v12.3.4" find gives 3,
  // substr(1, 2) is "12" and the result is "v13.0.0". The stamp must therefore have one leading
  // character and a dot after its major number; std::stoi throws when no digits stand there.
  return fmt::format("v{}.0.0", std::stoi(v.substr(1, v.find('.') - 1)) + 1);
}

// Turns a read error into text in parentheses, so a missing file shows up in the compared string
// or the failure output instead of ending the test at that point.
std::string ReadFileOr(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "(" + t.error().text() + ")";
}

// Runs the command in this process against a TLS dev server on loopback and a scripted agent whose
// configuration names that server. Apply is replaced by a recorder that returns applyResult and
// applyErr, so a test picks the outcome by setting these before Run. Members are initialised in
// the order of declaration: newer and applyResult need cur, and caPath needs dir, so keep that
// order.
class UpgradeCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cases that ask for the older release expect it to be offered as an upgrade, which needs
    // a version other than the tool's own stamp.
    ASSERT_NE(cur, older);
    WriteText(dir.Path("releases/latest"), newer + "\n");
    // Only the newer release carries the uninstaller; ReexecPathWritesTheResultFile installs that
    // release and reads the script back.
    WriteText(dir.Path("releases/" + newer + "/uninstall-linux.sh"), "#!/bin/sh\n");
    for (const std::string& v : {newer, older}) {
      WriteText(dir.Path("releases/" + v + "/agent-linux-amd64"), "agent " + v);
      WriteText(dir.Path("releases/" + v + "/kavri-linux-amd64"), "cli " + v);
    }
    // A CA made for this run signs the server's certificate for 127.0.0.1. Its PEM goes to caPath,
    // the path the scripted agent gives as coord_ca_path, so the command can verify the server
    // only when it takes the CA from there.
    auto ca = devserver::CertAuthority::New("upgrade command CA");
    ASSERT_TRUE(ca.has_value());
    auto leaf = ca->IssueServer({"127.0.0.1"});
    ASSERT_TRUE(leaf.has_value());
    WriteText(caPath, ca->CertPEM());
    devserver::Options o;
    // Port 0 lets the system pick a free port. The URL is known only once the server has started,
    // which is why the agent's configuration answer is scripted after it.
    o.listen = "127.0.0.1:0";
    o.releaseDir = dir.Path("releases");
    httpx::ServerTlsConfig tls;
    tls.cert_pem = leaf->certPEM;
    tls.key_pem = leaf->keyPEM;
    o.tls = tls;
    auto s = devserver::Server::Start(std::make_shared<devserver::Store>(), o);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    srv = std::move(*s);
    // The space and the ampersand in the device ID are deliberate: they survive the trip to the
    // server only when the query value is escaped. The doubled braces are fmt's escape for single
    // ones.
    agent.On("GET /v1/config", 200,
             fmt::format(R"({{"coord_url":"{}","coord_ca_path":"{}","exe_path":"{}","device_id":"dev one&x"}})",
                         srv->URL(), caPath, dir.Path("bin/kavri-agent")));
    // The hooks are shared by the whole process, so the defaults go in first and the replacements
    // after them; the other way round the assignment would wipe the replacements.
    upgradeOps() = DefaultUpgradeHooks();
    upgradeOps().upgradePrivilegeFn = [] { return true; };
    // Reads applyResult and applyErr through this at each call, so a test may change them between
    // two runs. The recorded target is the manager's own field, empty when the upgrade is to take
    // the latest release.
    upgradeOps().applyFn = [this](const upgrade::Manager& m, const base::Context&) {
      applied.push_back(m.TargetVersion);
      // AgentPID may be unset, and calling an empty std::function throws. The value -1 keeps that
      // case apart from 0, which means that no agent answers.
      agentPID = m.AgentPID ? m.AgentPID() : -1;
      return std::pair<upgrade::ApplyResult, base::Error>{applyResult, applyErr};
    };
    // Moves the result file from the host's log directories to log/ under the temporary directory,
    // where ConfirmationAndResultFile looks for it.
    upgrade::ops().execLogDirs = [this](std::string_view, const upgrade::EnvReader&) {
      return std::vector<std::string>{dir.Path("log")};
    };
  }
  // Puts the shared hooks back because the replacements capture the fixture or a test's locals,
  // which are gone when the next test runs. GoogleTest calls TearDown also after a failed ASSERT
  // in SetUp, so srv may still be null here.
  void TearDown() override {
    if (srv) srv->Close();
    upgradeOps() = DefaultUpgradeHooks();
    upgrade::ops() = upgrade::DefaultOps();
    serviceHooks() = DefaultServiceHooks();
  }
  // Clears both buffers first, so the expectations after a call see the text of that run alone.
  // The Input object has to live until the command returns, since only its descriptor is handed
  // over.
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    out.clear();
    err.clear();
    Input in(input);
    return runUpgradeCmd(args, upgradeIO{StringWriter(&out), StringWriter(&err), in.fd()});
  }
  // Counts by path prefix, so target lookups count as well as manifest requests. The refusal tests
  // use a count of zero to show that the command stopped before it asked the server.
  size_t ReleaseRequests() const {
    size_t n = 0;
    for (const auto& r : srv->Requests()) n += r.path.starts_with("/v1/release/") ? 1 : 0;
    return n;
  }

  // The running tool's own stamp, a newer release (the latest) and an older one.
  const std::string cur = version::Version();
  const std::string newer = NextMajor(cur);
  const std::string older = "v0.0.0";
  TempDir dir;
  const std::string caPath = dir.Path("ca.pem");
  std::unique_ptr<devserver::Server> srv;
  ScriptedAgent agent;
  std::string out, err;
  std::vector<std::string> applied;
  pid_t agentPID = -1;  // what the manager was told of the agent's process
  // The default outcome, together with the empty applyErr, is a finished upgrade from cur to
  // newer; a test that wants a failure sets applyErr.
  upgrade::ApplyResult applyResult{0, cur, newer, "", ""};
  base::Error applyErr;
};

// Walks the order in which the target is chosen: the version flag, then the server's assignment,
// then the latest release. "available" means different, not higher: with v0.0.0 as the target the
// answer is still true, and "latest" carries that target too.
TEST_F(UpgradeCmdTest, CheckAnswersWithTheTarget) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string assigned;  // the server's assignment for the device
    std::string want;
  };
  // One version fills both "latest" and "target", because the answer repeats the chosen target in
  // both fields.
  auto answer = [&](const std::string& latest) {
    return fmt::format(R"({{"available":true,"current":"{}","latest":"{}","target":"{}"}})"
                       "\n",
                       cur, latest, latest);
  };
  // The assignment "../v0.0.0" is no version, so it counts as no assignment and the answer falls
  // back to the latest release; the file name inside it is never used as a target.
  const Case cases[] = {
      {"latest", {"--check", "--json"}, "", answer(newer)},
      {"version flag, older", {"--check", "--json", "--version", older}, "", answer(older)},
      {"assigned by the server", {"--check", "--json"}, older, answer(older)},
      {"an assignment that is no version is the latest", {"--check", "--json"}, "../" + older, answer(newer)},
      {"text", {"--check"}, "", "可升级到 " + newer + "\n  运行 sudo kavri upgrade 执行\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, with an empty string for no assignment, so that one case's assignment
    // does not carry over into the next.
    srv->SetReleaseTarget("dev one&x", c.assigned);
    srv->ClearLog();
    // The hook fails the test when it is called at all, so the check stays usable without sudo.
    // Returning false alone would show only as a wrong exit status.
    upgradeOps().upgradePrivilegeFn = [] {
      ADD_FAILURE() << "check mode asks for no privilege";
      return false;
    };
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--socket", agent.socket()});
    EXPECT_EQ(Run(args), 0) << err;
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(applied.empty());
  }
  // The latest release is the running stamp: nothing to do.
  srv->SetReleaseTarget("dev one&x", "");
  // From here the server's latest release is the tool's own stamp, so the tool's version no longer
  // gives a reason to upgrade and the agent's version decides.
  WriteText(dir.Path("releases/latest"), cur + "\n");
  WriteText(dir.Path("releases/" + cur + "/agent-linux-amd64"), "agent " + cur);
  // Both forms of the answer when the release is the tool's own stamp.
  auto checkAtLatest = [&](bool available, const std::string& text) {
    // Runs the JSON and the text form against the same state, so the two cannot drift apart. Both
    // exit with 0 whether or not an upgrade is available.
    EXPECT_EQ(Run({"--check", "--json", "--socket", agent.socket()}), 0) << err;
    EXPECT_EQ(out, fmt::format(R"({{"available":{},"current":"{}","latest":"{}","target":"{}"}})"
                               "\n",
                               available, cur, cur, cur));
    EXPECT_EQ(Run({"--check", "--socket", agent.socket()}), 0) << err;
    EXPECT_EQ(out, text);
  };
  const std::string upToDate = "✓ 已是最新 (" + cur + ")\n";
  // No answer for /v0/version is scripted yet, so the agent's version is unknown. The tool's own
  // stamp then decides alone, and the answer is up to date.
  checkAtLatest(false, upToDate);
  // The programs are the latest but the agent runs the release before (an
  // upgrade cut short): not up to date, for the answer the agent reads and
  // the operator's text alike; an agent that runs them is.
  auto agentRuns = [&](const std::string& v) {
    agent.On("GET /v0/version", 200, fmt::format(R"({{"version":"{}","commit":"c","build_date":"d"}})", v));
  };
  // The JSON now has "available":true although "current" and "latest" are equal, since "current"
  // is the tool's stamp and not the agent's version.
  agentRuns(older);
  checkAtLatest(true, "可升级到 " + cur + "\n  运行 sudo kavri upgrade 执行\n");
  agentRuns(cur);
  checkAtLatest(false, upToDate);
  // The device ID travels escaped as a query value.
  bool escaped = false;
  // The space becomes + and the ampersand %26. Unescaped, the ampersand would end the value and
  // the server would look up "dev one" instead.
  for (const auto& r : srv->Requests()) escaped |= r.path == "/v1/release/target" && r.rawQuery == "device=dev+one%26x";
  EXPECT_TRUE(escaped);
}

// The built tool tells an upgrading tool of an earlier release what it
// installs, read as the upgrade reads a downloaded release's tool.
TEST(UpgradeInstallFilesTest, TheBuiltToolTellsItsInstallFiles) {
  auto told = upgrade::ReadReleaseFiles(KAVRI_CLI_BINARY);
  ASSERT_TRUE(told.has_value()) << told.error().text();
  EXPECT_EQ(told->version, version::Version());
  EXPECT_EQ(told->unitTemplate, upgrade::kUnitTemplate);
  const std::vector<upgrade::InstallFile> ours = upgrade::ReleaseInstallFiles();
  // Stops the test on a size mismatch, because the loop below indexes both lists with the same i.
  // The order of the files is part of the comparison.
  ASSERT_EQ(told->files.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++) {
    EXPECT_EQ(told->files[i].path, ours[i].path);
    EXPECT_EQ(told->files[i].text, ours[i].text);
    EXPECT_EQ(told->files[i].mode, ours[i].mode);
  }
}

// Takes the refusals in the order the command makes them: privilege, then the agent, then the
// server. The first two end with status 2 before any release request, a failed query of the server
// with status 3.
TEST_F(UpgradeCmdTest, RefusalsBeforeTheUpgrade) {
  upgradeOps().upgradePrivilegeFn = [] { return false; };
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(err, "✗ 请用 sudo kavri upgrade\n");
  // A run without privilege reaches neither the server nor the agent, so both logs must be empty.
  EXPECT_EQ(ReleaseRequests(), 0u);
  EXPECT_TRUE(agent.Requests().empty());

  upgradeOps().upgradePrivilegeFn = [] { return true; };
  EXPECT_EQ(Run({"--socket", dir.Path("none.sock")}), 2);
  EXPECT_EQ(err, "✗ agent not running, start with: sudo kavri-up\n");
  EXPECT_EQ(ReleaseRequests(), 0u);

  EXPECT_EQ(Run({"--coord", srv->URL(), "--version", "v7.7.7", "--check", "--json"}), 3);
  // --coord leaves the CA empty: the system roots refuse the dev server's
  // certificate; the manifest with our CA is the 404 case below.
  EXPECT_TRUE(err.starts_with("✗ 查询 coord 失败: ")) << err;

  // The agent's configuration supplies our CA here, so the connection succeeds and the server
  // answers 404 for a release it does not have. --yes skips the question; the empty applied list
  // shows that Apply was not reached.
  EXPECT_EQ(Run({"--socket", agent.socket(), "--version", "v7.7.7", "--yes"}), 3);
  EXPECT_EQ(err, "✗ 查询 coord 失败: status 404\n");
  EXPECT_TRUE(applied.empty());
}

// When root asks the service's agent, the server, the CA and the program path come from the
// service's own configuration and the fixed install path, not from the agent's answer. The device
// ID still comes from the answer: the assignment for "dev one&x" is what makes the target the
// older release.
TEST_F(UpgradeCmdTest, RootTakesTheServerFromItsOwnConfiguration) {
  // The service's agent (this process, in a directory others may write)
  // names a server, a CA and a program of its own.
  testing::OpenDir open;
  ScriptedAgent service(open.Path("agent.sock"));
  service.On("GET /v1/config", 200,
             fmt::format(R"({{"coord_url":"https://127.0.0.1:9","coord_ca_path":"{}","exe_path":"{}",)"
                         R"("device_id":"dev one&x"}})",
                         dir.Path("state/evil.pem"), dir.Path("state/kavri-agent")));
  ServiceHooks& h = serviceHooks();
  // Starts as this process, because the scripted agent answers from here. The hook below captures
  // it by reference, so the later change to "1" makes the same socket belong to some other
  // process.
  std::string mainPID = std::to_string(::getpid());
  h.rootFn = [] { return true; };
  // Also pins the exact systemctl query: a changed argument list fails the test even though the
  // answer would stay the same.
  h.systemctlOutputFn = [&](const std::vector<std::string>& args) -> base::Result<std::string> {
    EXPECT_EQ(args, (std::vector<std::string>{"show", "-p", "MainPID", "--value", "kavri-agent"}));
    return mainPID;
  };
  h.rootServiceConfigFn = [&]() -> base::Result<rootServiceConfig> {
    return rootServiceConfig{srv->URL(), caPath, "/var/lib/kavri-agent/state.json"};
  };
  std::vector<std::string> seen;
  // Replaces the fixture's recorder to keep four fields of the manager, so the test sees what an
  // install would have used rather than what was printed.
  upgradeOps().applyFn = [&](const upgrade::Manager& m, const base::Context&) {
    seen = {m.CoordURL, m.CACertPath, m.AgentExePath, m.TargetVersion};
    return std::pair<upgrade::ApplyResult, base::Error>{applyResult, applyErr};
  };
  srv->SetReleaseTarget("dev one&x", older);
  EXPECT_EQ(Run({"--socket", service.socket(), "--yes"}), 0) << err;
  EXPECT_EQ(seen, (std::vector<std::string>{srv->URL(), caPath, "/usr/local/bin/kavri-agent", older}));

  // Another agent on the socket: refused before any server is asked.
  mainPID = "1";
  seen.clear();
  // The accepted run above has left release requests in the log; without clearing them the count
  // of zero below could not hold.
  srv->ClearLog();
  EXPECT_EQ(Run({"--socket", service.socket(), "--yes"}), 2);
  EXPECT_TRUE(err.starts_with("✗ " + service.socket() + " 上应答的 agent(pid ")) << err;
  EXPECT_NE(err.find("不是 kavri-agent 服务的主进程(MainPID=1);root 不采用它的回答\n"), std::string::npos) << err;
  EXPECT_EQ(ReleaseRequests(), 0u);
  EXPECT_TRUE(seen.empty());
  // Also with the server given on the command line.
  EXPECT_EQ(Run({"--socket", service.socket(), "--coord", srv->URL(), "--yes"}), 2);
  EXPECT_NE(err.find("MainPID=1"), std::string::npos) << err;
  EXPECT_EQ(ReleaseRequests(), 0u);
}

// An empty answer means yes, and so does "yes" in capitals or with spaces around it; "nope" shows
// that other words cancel. Cancelling is no failure: the status is 0 in both directions.
TEST_F(UpgradeCmdTest, ConfirmationAndResultFile) {
  const std::string result = dir.Path("log/kavri-upgrade-result.json");
  struct Case {
    std::string answer;
    bool goes_on;
  };
  const Case cases[] = {{"Y\n", true},     {"\n", true},   {"", true},       {"YES\n", true},
                        {" yes \n", true}, {"n\n", false}, {"nope\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    applied.clear();
    // Removes the record of the round before, so its presence or absence after the run depends on
    // this answer alone.
    fs::remove(result);
    EXPECT_EQ(Run({"--socket", agent.socket()}, c.answer), 0) << err;
    EXPECT_NE(out.find("当前版本: " + cur + "\n最新版本: " + newer + "\n\n升级流程:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VPN 就绪最长 3m30s"), std::string::npos);
    EXPECT_NE(out.find("继续? [Y/n]: "), std::string::npos);
    if (c.goes_on) {
      // The manager's target stays empty for the latest release, while the result file names the
      // version that was resolved for display.
      EXPECT_EQ(applied, std::vector<std::string>{""});
      // The agent on the socket given, here this process.
      EXPECT_EQ(agentPID, ::getpid());
      EXPECT_NE(out.find("✓ 升级完成 " + cur + " → " + newer), std::string::npos);
      auto text = base::ReadFile(result);
      ASSERT_TRUE(text.has_value());
      EXPECT_TRUE(text->starts_with(R"({"state":"succeeded","target":")" + newer + R"(","started_at":")")) << *text;
    } else {
      EXPECT_TRUE(applied.empty());
      EXPECT_TRUE(out.ends_with("已取消\n")) << out;
      // The record is written only after the confirmation, so a cancelled run leaves no trace of
      // an upgrade that never began.
      EXPECT_FALSE(fs::exists(result));
    }
  }
  // A failure is recorded with its text; an upgrade in progress leaves the
  // running record.
  applyErr = base::Error::New("download x: status 500");
  EXPECT_EQ(Run({"--socket", agent.socket(), "--yes"}), 6);
  EXPECT_EQ(err, "✗ download x: status 500\n");
  auto text = base::ReadFile(result);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("state":"failed","target":")" + newer + R"(","error":"download x: status 500")"),
            std::string::npos);
  // A verified rollback: the agent is asked which version runs now.
  applyErr =
      upgrade::FailSafeError{base::Error::New("Gate 1 (process alive) timeout after 2m50s"), {}, "rolled_back_clean"}
          .AsError();
  // v0.9.9 is neither the tool's stamp nor the new release, so finding it in the message proves
  // that it came from the agent.
  agent.On("GET /v0/version", 200, R"({"version":"v0.9.9"})");
  upgradeOps().agentVersionFn = DefaultUpgradeHooks().agentVersionFn;
  EXPECT_EQ(Run({"--socket", agent.socket(), "--yes"}), kUpgradeExitRolledBack);
  EXPECT_EQ(err,
            "\n✗ 升级失败,已自动回滚到 v0.9.9,agent 已恢复运行(回滚后已验证)\n\n详细:\n  - 升级失败: Gate 1 "
            "(process alive) timeout after 2m50s\n");
  text = base::ReadFile(result);
  EXPECT_NE(text->find(R"("state":"failed")"), std::string::npos) << *text;
  // The run before left "failed" in the file. Finding "running" afterwards shows that this run
  // wrote its start record and did not close it as failed. The wrapped error must still be
  // recognised as ErrUpgradeInProgress.
  applyErr = base::Wrap(upgrade::ErrUpgradeInProgress, "lock");
  EXPECT_EQ(Run({"--socket", agent.socket(), "--yes"}), 1);
  text = base::ReadFile(result);
  EXPECT_NE(text->find(R"("state":"running")"), std::string::npos) << *text;
}

// The whole command on the re-exec path in a private mount namespace:
// tmpfs over /usr/local, /var/lib, /var/log and /var/run; the agent a
// scripted socket that answers the new version after the re-exec.
class UpgradeCmdRootTest : public UpgradeCmdTest {};

// Runs the real Apply in a forked child, while the dev server and the scripted agent go on
// answering from the parent over their sockets. Only the returned string comes back, so the checks
// are made in the parent.
TEST_F(UpgradeCmdRootTest, ReexecPathWritesTheResultFile) {
  agent.On("POST /v0/reexec", 200, "{}");
  // Answers with the new version from the start, so gate 1 finds the expected version as soon as
  // it asks after the re-exec.
  agent.On("GET /v0/version", 200, R"({"version":")" + newer + R"("})");
  agent.On("GET /v0/relay-health", 200, R"({"relayHealthy":true})");
  // Set before the fork: the agent answers from this process.
  agent.On("GET /v1/config", 200,
           fmt::format(R"({{"coord_url":"{}","coord_ca_path":"{}","exe_path":"/usr/local/bin/kavri-agent"}})",
                       srv->URL(), caPath));
  std::string child = base::testutil::InChild([&] {
    // A private mount namespace needs privileges the test may not have. Each failed step returns a
    // text starting with "skip", which the parent turns into a skipped test.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare");
    // Makes all mounts private before the first tmpfs. Where the root mount is shared, the mounts
    // below would otherwise propagate to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: private");
    for (const char* d : {"/usr/local", "/var/lib", "/var/log", "/var/run"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return std::string("skip: tmpfs ") + d;
    }
    // These writes have to follow the mounts, or they would land in the host's own /usr/local.
    fs::create_directories("/usr/local/bin");
    WriteText("/usr/local/bin/kavri-agent", "old agent");
    WriteText("/usr/local/bin/kavri", "old cli");
    ::chmod("/usr/local/bin/kavri-agent", 0755);
    ::chmod("/usr/local/bin/kavri", 0755);
    base::RecordingRunner runner;
    runner.On({"/usr/local/bin/kavri", "status"}, "VPN up: yes\n");
    // Undoes the fixture's recorder for this test, so that the install steps really run inside the
    // private mounts.
    upgradeOps().applyFn = DefaultUpgradeHooks().applyFn;
    upgradeOps().runner = &runner;
    // The status probe runs the tool at this path, and it must match the command scripted on the
    // runner above.
    upgradeOps().executablePathFn = [] { return base::Result<std::string>(std::string("/usr/local/bin/kavri")); };
    // The defaults also drop the fixture's log directory, so the result file goes to /var/log,
    // here a tmpfs. The assignment has to come before the replacements that follow it.
    upgrade::ops() = upgrade::DefaultOps();
    upgrade::ops().runner = &runner;
    // Answering false keeps Apply off the reconcile path and on the re-exec path, the one this
    // test is about.
    upgrade::ops().reconcileEligible = [](const base::Context&) { return false; };
    // The release's tool here is no program: it tells no install files, and
    // nothing outside the private mounts is written.
    upgrade::ops().releaseFiles = [](const std::string&) -> base::Result<upgrade::ReleaseFiles> {
      return base::Fail(base::Error::WithPayload("tells nothing", upgrade::releaseUntold{}));
    };
    int code = Run({"--socket", agent.socket(), "--yes"});
    // Joins status, result file, installed agent, uninstaller and error output with bars. The
    // error output stands last, so it cannot shift the parts that the parent matches by position.
    return fmt::format("{}|{}|{}|{}|{}", code, ReadFileOr("/var/log/kavri-upgrade-result.json"),
                       ReadFileOr("/usr/local/bin/kavri-agent"),
                       ReadFileOr("/usr/local/share/kavri/uninstall-linux.sh"), err);
  });
  if (child.starts_with("skip")) GTEST_SKIP() << child;
  EXPECT_TRUE(child.starts_with(R"(0|{"state":"succeeded","target":")" + newer + R"(","started_at":")")) << child;
  EXPECT_NE(child.find(R"(Z","finished_at":")"), std::string::npos) << child;
  EXPECT_NE(child.find(R"(Z"}|agent )" + newer + "|#!/bin/sh"), std::string::npos) << child;
  // Counts in the parent, where the scripted agent took the requests. Exactly one re-exec means
  // that the new agent was started and no second one was asked for.
  size_t reexecs = 0;
  for (const auto& r : agent.Requests()) reexecs += r.Line() == "POST /v0/reexec" ? 1 : 0;
  EXPECT_EQ(reexecs, 1u);
}

// The built programs themselves: a release named "v" and the numbers of
// VERSION is what both programs report, what gate 1 waits for from the
// agent, and what the tool's check finds up to date.
TEST(UpgradeBuiltProgramsTest, TheStampIsTheReleaseName) {
  auto numbers = base::ReadFile(KAVRI_VERSION_FILE);
  ASSERT_TRUE(numbers.has_value());
  // The file's text is trimmed, because a trailing newline would otherwise become part of the
  // release name and of the paths built from it.
  const std::string release = "v" + std::string(base::TrimSpace(*numbers));
  TempDir dir;
  WriteText(dir.Path("releases/latest"), release + "\n");
  WriteText(dir.Path("releases/" + release + "/agent-linux-amd64"), "agent");
  // TLS stays unset here, so the programs below reach the server with --coord alone and an empty
  // CA.
  devserver::Options o;
  o.listen = "127.0.0.1:0";
  o.releaseDir = dir.Path("releases");
  auto srv = devserver::Server::Start(std::make_shared<devserver::Store>(), o);
  ASSERT_TRUE(srv.has_value()) << srv.error().text();

  const std::string sock = dir.Path("agent.sock");
  base::DetachedOptions opts;
  opts.output_path = dir.Path("agent.out");
  auto started = base::StartDetached(KAVRI_AGENT_BINARY,
                                     {"--coord", (*srv)->URL(), "--no-state",
                                      "--log-file=", "--metrics-addr=", "--stun=", "--listen-port=0", "--socket", sock},
                                     opts);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  pid_t pid = *started;
  // Ends the agent on every way out, since a failed ASSERT returns from the test early. It is
  // declared after dir and srv and is therefore destroyed first, while the directory with the
  // agent's socket still exists.
  struct Stop {
    pid_t* pid;
    ~Stop() { base::testutil::StopProcess(pid); }
  } stop{&pid};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the agent answers, for at most 30 seconds. Running out of time is not checked
  // here; it shows in the version output below, which then lacks the agent's line.
  while (!socketVersion(sock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto shown = base::testutil::RunCmd({KAVRI_CLI_BINARY, "version", "--socket=" + sock});
  ASSERT_TRUE(shown.ok()) << shown.output;
  EXPECT_TRUE(shown.output.starts_with("kavri (cli): " + release + " (commit ")) << shown.output;
  EXPECT_NE(shown.output.find("\nagent:       " + release + " (commit "), std::string::npos)
      << shown.output << ReadFileOr(dir.Path("agent.out"));

  // The manifest's version, compared the way gate 1 compares it.
  auto manifest = upgrade::FetchManifestVersion(base::Context::Background(), (*srv)->URL(), "", "");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ(manifest->Version, release);
  // Gate 1 compares the agent's reported version with the manifest's, so a build stamp that
  // differed from the release name, even by the leading "v", would make the gate wait in vain.
  EXPECT_TRUE(buildUpgradeGates(sock, manifest->Version).processAlive());

  auto check = base::testutil::RunCmd({KAVRI_CLI_BINARY, "upgrade", "--check", "--json", "--coord", (*srv)->URL()});
  ASSERT_TRUE(check.ok()) << check.output;
  EXPECT_EQ(check.output, fmt::format(R"({{"available":false,"current":"{}","latest":"{}","target":"{}"}})"
                                      "\n",
                                      release, release, release));
  (*srv)->Close();
}

// The status is chosen from the words of the error, and some texts hold more than one known word,
// so the order of the tests matters. "download ... sha256 mismatch" gives 7 and "download ...
// parse response" gives 4, not the 6 of other download errors; "fetch manifest: parse" gives 3.
// Texts without a known word give 1.
TEST(UpgradeReportTest, ExitStatusByErrorWords) {
  struct Case {
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"self version v1 too old (min compatible v2); use manual install bundle", 5},
      {"fetch manifest: parse: unexpected end of JSON input", 3},
      {"download agent-linux-amd64: parse response: bad header", 4},
      {"download agent-linux-amd64: sha256 mismatch for /t/a: got x, want y", 7},
      {"download agent-linux-amd64: status 500", 6},
      {"health check failed, rolled back (no systemctl restart): gate 1", 12},
      {"upgrade already in progress (lock /var/run/kavri-upgrade.lock held)", 1},
      {"install uninstaller: open: permission denied", 1},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(upgradeReportAndExitCode({}, base::Error::New(c.text), upgradeIO{StringWriter(&out), StringWriter(&err)}),
              c.code)
        << c.text;
    EXPECT_EQ(err, "✗ " + c.text + "\n");
  }
  std::string out, err;
  EXPECT_EQ(
      upgradeReportAndExitCode({1, "v1.0.0", "v1.0.0", "", ""}, {}, upgradeIO{StringWriter(&out), StringWriter(&err)}),
      0);
  EXPECT_EQ(out, "✓ 已是最新 (v1.0.0)\n");
}

// After a rollback that put the old agent back and verified it: one
// message with the upgrade's error and the version that runs. The
// emergency text with the manual steps only when the rollback failed.
TEST(UpgradeReportTest, FailSafeMessage) {
  const std::string gate = "Gate 1 (process alive): agent service failed after 52s (systemd no longer restarts it)";
  // The URL holds ? and &, which a shell would interpret, so the recovery line must put it in
  // single quotes; the plain CA path stays unquoted, as withHost expects.
  const upgradeHostFacts host{"v1.2.3", "https://coord.example:8443/x?a=1&b", "/usr/local/share/kavri/coord-ca.crt"};
  // Builds the whole manual recovery text, with only the installer's arguments varying: the host's
  // server and CA when known, else "--coord URL". The comparison is exact, so a change of wording
  // in the message has to be made here too.
  auto recovery = [](const std::string& install) {
    return "\n手动恢复(按顺序尝试):\n\n"
           "  方案 A(先试):\n"
           "    sudo ls -la /usr/local/bin/kavri-agent.bak /usr/local/bin/kavri.bak\n"
           "    sudo cp --remove-destination /usr/local/bin/kavri-agent.bak /usr/local/bin/kavri-agent\n"
           "    sudo cp --remove-destination /usr/local/bin/kavri.bak /usr/local/bin/kavri\n"
           "    sudo systemctl reset-failed kavri-agent\n"
           "    sudo systemctl restart kavri-agent\n"
           "\n  方案 B(若 .bak 不在):在源码树或发布包目录里,用可用版本的两个程序重装\n"
           "    sudo deploy/agent/install-linux.sh " +
           install +
           " --from DIR\n"
           "    (DIR 里放 kavri-agent 和 kavri,或发布包的 agent-linux-amd64 和 kavri-linux-amd64)\n"
           "\n  方案 C:以上方案都不行,把这整个错误输出截图,联系 admin\n";
  };
  const std::string withHost =
      "--coord 'https://coord.example:8443/x?a=1&b' --coord-ca /usr/local/share/kavri/coord-ca.crt";
  const std::string headline = "\n✗ 严重:升级失败,自动回滚也失败!\n\n";
  // Expected whenever the record's reason is not restart_failed; with that reason the text says
  // instead that the old programs are back but the agent did not come up.
  const std::string unknown = "  - 当前状态: agent 可能未运行,/usr/local/bin/ 二进制状态未知\n";
  auto rolledBack = [&](const std::string& version) {
    return "\n✗ 升级失败,已自动回滚到 " + version + ",agent 已恢复运行(回滚后已验证)\n\n详细:\n  - 升级失败: " + gate +
           "\n";
  };
  struct Case {
    std::string name;
    base::Error err;
    upgradeHostFacts host;
    std::string want;
    int code;  // the root upgrade service ends well on kUpgradeExitRolledBack alone
  };
  const Case cases[] = {
      {"clean rollback, re-exec path: the version the agent answers with",
       upgrade::FailSafeError{base::Error::New(gate), {}, "rolled_back_clean"}.AsError(), host, rolledBack("v1.2.3"),
       kUpgradeExitRolledBack},
      {"clean rollback, reconcile path (no reason): the tool's own version without an answer",
       upgrade::FailSafeError{base::Error::New(gate), {}, ""}.AsError(),
       {},
       rolledBack("v1.0.0"),
       kUpgradeExitRolledBack},
      {"restored but not restarted",
       upgrade::FailSafeError{base::Error::New(gate), base::Error::New("rollback restart: exit status 1"),
                              "restart_failed"}
           .AsError(),
       host,
       headline + "详细:\n  - 升级失败: " + gate +
           "\n  - 回滚失败: rollback restart: exit status 1\n  - 当前状态: 旧版本二进制已放回,但 agent "
           "未能恢复运行\n" +
           recovery(withHost),
       kUpgradeExitFailSafe},
      {"nothing restored",
       upgrade::FailSafeError{base::Error::New(gate), base::Error::New("/usr/local/bin/kavri-agent.bak missing: x"),
                              "missing_bak"}
           .AsError(),
       {},
       headline + "详细:\n  - 升级失败: " + gate + "\n  - 回滚失败: /usr/local/bin/kavri-agent.bak missing: x\n" +
           unknown + recovery("--coord URL"),
       kUpgradeExitFailSafe},
      {"no record, only the words",
       base::Error::New("x fail-safe y"),
       {},
       headline + "详细: x fail-safe y\n" + recovery("--coord URL"),
       kUpgradeExitFailSafe},
      {"a text that reads like a verified rollback is not one",
       base::Error::New("fail-safe: upgrade=x; rollback=<nil>"),
       {},
       headline + "详细: fail-safe: upgrade=x; rollback=<nil>\n" + recovery("--coord URL"),
       kUpgradeExitFailSafe},
      {"no upgrade error recorded",
       upgrade::FailSafeError{{}, {}, ""}.AsError(),
       {},
       headline + "详细:\n" + unknown + recovery("--coord URL"),
       kUpgradeExitFailSafe},
      {"a verified rollback wrapped on its way up",
       base::Wrap(upgrade::FailSafeError{base::Error::New(gate), {}, "rolled_back_clean"}.AsError(), "apply"), host,
       rolledBack("v1.2.3"), kUpgradeExitRolledBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    // v1.0.0 stands for the tool's own version, which the rollback message falls back to when the
    // host facts carry no agent version. With them it names v1.2.3.
    EXPECT_EQ(upgradeReportAndExitCode({0, "v1.0.0", "v2.0.0", "", ""}, c.err,
                                       upgradeIO{StringWriter(&out), StringWriter(&err)}, c.host),
              c.code);
    EXPECT_EQ(err, c.want);
    EXPECT_TRUE(out.empty());
  }
}

// Uses no fixture, so it sets the shared hooks itself and restores them at the end; the runner
// they point to is a local of this test.
TEST(UpgradeProbeTest, StatusProbeRunsTheToolWithTheSocket) {
  base::RecordingRunner runner;
  runner.On({"/usr/local/bin/kavri", "status"}, "VPN up: yes\n");
  upgradeOps() = DefaultUpgradeHooks();
  upgradeOps().runner = &runner;
  upgradeOps().executablePathFn = [] { return base::Result<std::string>(std::string("/usr/local/bin/kavri")); };
  upgradeProbes p = buildUpgradeGates4("/run/x/agent.sock", "v1.1.0");
  auto text = p.statusOutput(base::Context::Background());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "VPN up: yes\n");
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Line(), "/usr/local/bin/kavri status");
  // The socket reaches the tool through its environment and not as a flag, so the command line
  // stays exactly "status", as scripted on the runner.
  EXPECT_EQ(calls[0].env, std::vector<std::string>{"KAVRI_SOCKET=/run/x/agent.sock"});
  // No expected version: gate 1 never passes.
  EXPECT_FALSE(buildUpgradeGates("/run/x/agent.sock", "").processAlive());
  upgradeOps() = DefaultUpgradeHooks();
}

}  // namespace
}  // namespace kavri::cli
