/*
 * Tests of the tool's service control, run mostly against a scripted agent on a Unix socket and
 * compared with the exact text and exit code a user sees. The hooks are process-wide, so a test
 * may replace some of them, and the fixture puts the defaults back afterwards. The restart tests
 * go further: they put recording hooks around the real command flow and check the order of its
 * steps in one shared log. Tests that need mounts or root's rights do their work in a child
 * process with its own mount namespace, and are skipped where that cannot be had.
 */
#include "cmd/cli/service.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace kavri::cli {
namespace {

namespace fs = std::filesystem;
using base::testutil::ScopedEnv;
using testing::InChild;
using testing::kAgentDirsOnTmpfs;
using testing::Outcome;
using testing::RunInMountNamespace;
using testing::RunMain;
using testing::ScriptedAgent;
using testing::TempDir;
using testing::WriteRestartingSystemctl;

// Puts sep before each argument but the first, so {"show", "-p"} with " " gives "show -p" and an
// empty list gives an empty string. RestartTest looks up its scripted systemctl answers by this
// joined form, so the spacing matters there.
std::string JoinArgs(const std::vector<std::string>& args, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) out += (i ? std::string(sep) : "") + args[i];
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Account operations are reset before each test and the rest after it, so a test starts from the
  // defaults whatever ran before.
  void SetUp() override { accountOps() = DefaultAccountOps(); }
  void TearDown() override {
    serviceHooks() = DefaultServiceHooks();
    upgrade::ops() = upgrade::DefaultOps();
    // A restart points the pending-up marker at a profile's state file. That path outlives the
    // command, so it is set back here, or a later test could write its marker into a directory
    // already removed.
    upgrade::PinStatePaths(std::string(service::kStateFile));
  }
};

// --- Agent queries ---

TEST_F(ServiceTest, AgentConfigQuery) {
  ScriptedAgent agent;
  agent.On("GET /v1/config", 503, R"({"code":"agent_not_ready","message":"agent not initialised"})");
  auto cfg = queryAgentConfig(agent.socket());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "/v1/config: HTTP 503");

  // Setting the same route again replaces its answer, so one agent plays the failing, the good and
  // the garbled reply in turn.
  agent.On("GET /v1/config", 200,
           R"({"coord_url":"https://c","coord_ca_path":"/ca","exe_path":"/usr/local/bin/kavri-agent",)"
           R"("device_id":"d1","tun_mtu":1280,"state_dir":"/s"})");
  cfg = queryAgentConfig(agent.socket());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->CoordURL, "https://c");
  EXPECT_EQ(cfg->CoordCAPath, "/ca");
  EXPECT_EQ(cfg->ExePath, "/usr/local/bin/kavri-agent");
  EXPECT_EQ(cfg->DeviceID, "d1");
  // The state directory comes from a request of its own to the same route, which is why it has to
  // follow whatever answer is set at that moment.
  EXPECT_EQ(queryAgentStateDir(agent.socket()), "/s");

  // A 200 with a body that is not JSON must be told apart from an HTTP failure. Only the prefix is
  // compared, since the rest is the decoder's own wording. The state directory query has no way to
  // report an error and gives an empty string instead.
  agent.On("GET /v1/config", 200, "not json");
  cfg = queryAgentConfig(agent.socket());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().text().starts_with("decode /v1/config: ")) << cfg.error().text();
  EXPECT_EQ(queryAgentStateDir(agent.socket()), "");

  // No agent: the one shared error, by identity.
  TempDir dir;
  cfg = queryAgentConfig(dir.Path("none.sock"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().same(errAgentNotRunning));
  EXPECT_EQ(cfg.error().text(), "agent not running, start with: sudo kavri-up");
  EXPECT_EQ(queryAgentStateDir(dir.Path("none.sock")), "");

  // An agent that takes the connection but never answers (stopped, hung)
  // is there: not "not running".
  serviceHooks().rootFn = [] { return false; };
  const std::string stuck = dir.Path("stuck.sock");
  // Nothing ever accepts on this listener. The kernel still completes the connection into the
  // backlog, so the client connects and sends, then waits for a reply until its limit runs out.
  // That is what separates this case from a missing socket, where connecting fails at once.
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero, which the memcpy below does not
  // copy; it comes from sa being zero-initialised.
  ASSERT_LT(stuck.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, stuck.data(), stuck.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  cfg = queryAgentConfig(stuck);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_FALSE(cfg.error().same(errAgentNotRunning));
  EXPECT_EQ(cfg.error().text(), "agent does not answer (agent socket " + stuck + ": no reply within 5s)");
}

TEST_F(ServiceTest, ReexecRequests) {
  ScriptedAgent agent;
  std::vector<std::string> seen;
  std::mutex mu;
  int status = 200;
  std::string body = R"({"status":"reexecing"})";
  // The handler reads status and body through references at each request, so the loop further down
  // changes the reply by assigning to them, without setting the route again.
  agent.On("POST /v0/reexec", [&](httpx::ServerRequest& req, httpx::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.raw_query + "|" + req.headers.Get("Content-Type") + "|" + req.body);
    }
    w.WriteHeader(status);
    w.Write(body);
  });
  const ServiceHooks& h = serviceHooks();
  EXPECT_TRUE(h.reexecAgentFn(agent.socket()).has_value());
  EXPECT_TRUE(h.reexecAgentNoMarkUpFn(agent.socket()).has_value());
  // Each entry is query|content type|body. Both requests are posts with a JSON content type and an
  // empty body; they differ only in the mark_up=0 query of the second.
  EXPECT_EQ(seen, (std::vector<std::string>{"|application/json|", "mark_up=0|application/json|"}));

  struct Case {
    int status;
    std::string body, want;
  };
  // The code and message appear only when the body decodes and the message has text. The second
  // row has a code but an empty message, and the third is not JSON, so both fall back to the bare
  // status.
  const Case cases[] = {
      {409, R"({"code":"reexec_conflict","message":"m"})", "/v0/reexec: HTTP 409 (reexec_conflict): m"},
      {409, R"({"code":"reexec_conflict","message":""})", "/v0/reexec: HTTP 409"},
      {500, "oops", "/v0/reexec: HTTP 500"},
      {501, R"({"code":"reexec_unsupported","message":"no"})", "/v0/reexec: HTTP 501 (reexec_unsupported): no"},
  };
  // Each body is checked twice, once through a real request and once by calling the formatter
  // directly, so the two ways cannot drift apart.
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    auto st = postReexecTo(agent.socket(), "/v0/reexec");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(reexecHTTPError(c.status, c.body).text(), c.want);
  }
  // Only the first 8192 bytes are decoded.
  EXPECT_EQ(reexecHTTPError(409, R"({"code":"c","message":"m"})" + std::string(9000, ' ')).text(),
            "/v0/reexec: HTTP 409 (c): m");
  // In the body above, the object ends at byte 26 and the cut only removes spaces. Here the 9000
  // spaces sit inside the object, so the message starts after byte 9012, the cut leaves incomplete
  // JSON, and even the code that was within the limit is lost.
  EXPECT_EQ(reexecHTTPError(409, R"({"code":"c",)" + std::string(9000, ' ') + R"("message":"m"})").text(),
            "/v0/reexec: HTTP 409");

  TempDir dir;
  auto st = postReexecTo(dir.Path("none.sock"), "/v0/reexec");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().same(errAgentNotRunning));
}

TEST_F(ServiceTest, VersionAndRelayHealth) {
  ScriptedAgent agent;
  agent.On("GET /v0/version", 200, R"({"version":"v1.2.3","commit":"abc","buildDate":"x"})");
  agent.On("GET /v0/relay-health", 200, R"({"relayHealthy":true,"relayWedged":0})");
  EXPECT_EQ(socketVersion(agent.socket()).value(), "v1.2.3");
  EXPECT_TRUE(agentSocketServing(agent.socket()));
  EXPECT_TRUE(socketRelayHealthy(agent.socket()));
  // The socket still accepts connections here. Serving therefore means that the version request
  // succeeds, not merely that something listens.
  agent.On("GET /v0/version", 500, "");
  agent.On("GET /v0/relay-health", 200, R"({"relayHealthy":false})");
  EXPECT_EQ(socketVersion(agent.socket()).error().text(), "/v0/version: HTTP 500");
  EXPECT_FALSE(agentSocketServing(agent.socket()));
  EXPECT_FALSE(socketRelayHealthy(agent.socket()));
  // The body says healthy but the status is 503, so a healthy relay needs both a good status and
  // the true flag.
  agent.On("GET /v0/relay-health", 503, R"({"relayHealthy":true})");
  EXPECT_FALSE(socketRelayHealthy(agent.socket()));
  TempDir dir;
  EXPECT_FALSE(socketVersion(dir.Path("none.sock")).has_value());
  EXPECT_FALSE(socketRelayHealthy(dir.Path("none.sock")));
}

// --- State directory ---

TEST_F(ServiceTest, StateDirectoryCore) {
  // Builds a pretend file system: the predicate is true for exactly the listed paths. It keeps its
  // own copy of the list and so does not depend on the argument's lifetime.
  auto exists_of = [](const std::vector<std::string>& present) {
    return [present](const std::string& p) { return std::find(present.begin(), present.end(), p) != present.end(); };
  };
  // The agent's answer wins although the predicate knows no such path: this function does not
  // check it. The test of the caller, resolveStateDir, covers the rejection of unusable answers.
  EXPECT_EQ(resolveStateDirCore("/a", "linux", "", "/legacy", exists_of({})), "/a");
  EXPECT_EQ(resolveStateDirCore("", "linux", "", "/legacy", exists_of({"/var/lib/kavri-agent", "/legacy"})),
            "/var/lib/kavri-agent");
  EXPECT_EQ(resolveStateDirCore("", "linux", "", "/legacy", exists_of({"/legacy"})), "/legacy");
  EXPECT_EQ(resolveStateDirCore("", "linux", "", "", exists_of({""})), "/var/lib/kavri-agent");
  EXPECT_EQ(resolveStateDirCore("", "linux", "", "/legacy", exists_of({})), "/var/lib/kavri-agent");
  // Trailing separators of both kinds are stripped before the name is added, so D:\Data\/ gives
  // D:\Data\kavri without a doubled separator.
  EXPECT_EQ(resolveStateDirCore("", "windows", "D:\\Data\\/", "", exists_of({})), "D:\\Data\\kavri");
  EXPECT_EQ(resolveStateDirCore("", "windows", "", "", exists_of({})), "C:\\ProgramData\\kavri");
  EXPECT_EQ(resolveStateDirCore("", "darwin", "", "", exists_of({})), "/var/lib/kavri");
}

// As root in a mount namespace with a tmpfs over /var/lib: flag over
// KAVRI_STATE_DIR over the agent's answer; the legacy directory only when
// /var/lib/kavri-agent is missing.
class ServiceRootTest : public ServiceTest {};

TEST_F(ServiceRootTest, StateDirectoryTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string agent_dir = dir.Path("agentdir");
  ASSERT_TRUE(base::MkdirAll(agent_dir, 0700));
  // The link leads to a directory that exists, yet its row below expects the default: an answer
  // that is a symbolic link does not count as a real directory.
  fs::create_directory_symlink(agent_dir, dir.Path("linked"));
  // With XDG_STATE_HOME set to xdg, this is the legacy directory that resolveStateDir can find.
  // The xdg-empty directory has no such entry, so those rows fall through to the default.
  ASSERT_TRUE(base::MkdirAll(dir.Path("xdg/kavri-agent"), 0700));
  ASSERT_TRUE(base::MkdirAll(dir.Path("xdg-empty"), 0700));
  ScriptedAgent agent;
  std::string answer;
  std::mutex mu;
  agent.On("GET /v1/config", [&](httpx::ServerRequest&, httpx::ResponseWriter& w) {
    std::lock_guard lock(mu);
    w.WriteHeader(200);
    w.Write(R"({"state_dir":")" + answer + R"("})");
  });
  struct Case {
    std::string flag, env, agent, xdg;
    bool var_lib;
    std::string want;
  };
  const std::string xdg = dir.Path("xdg"), none = dir.Path("xdg-empty");
  // The rows go down the order of precedence, each removing the source that won before. Neither
  // /flag nor /env exists, so these two are taken as given. An agent answer that is relative, a
  // link or missing is treated like no answer: "relative/dir" with a legacy directory present
  // gives the legacy directory, not an error.
  const Case cases[] = {
      {"/flag", "/env", agent_dir, xdg, true, "/flag"},
      {"", "/env", agent_dir, xdg, true, "/env"},
      {"", "", agent_dir, xdg, true, agent_dir},
      {"", "", "", xdg, false, xdg + "/kavri-agent"},
      {"", "", "", none, false, "/var/lib/kavri-agent"},
      {"", "", "", xdg, true, "/var/lib/kavri-agent"},
      {"", "", "relative/dir", xdg, false, xdg + "/kavri-agent"},
      {"", "", dir.Path("linked"), none, false, "/var/lib/kavri-agent"},
      {"", "", dir.Path("missing"), none, false, "/var/lib/kavri-agent"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      answer = c.agent;
    }
    // The mounts and environment changes happen in a child, so neither the host nor the other rows
    // see them. The scripted agent keeps running in the parent and is reached through its socket,
    // whose path must therefore not lie under /var/lib, which the child covers.
    std::string got = InChild([&] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
      // A new mount namespace still shares propagation with the old one where / is a shared mount.
      // Without this step the tmpfs below could also appear over the host's /var/lib.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("private failed");
      // The empty tmpfs hides any agent directory the host has, so only the var_lib column decides
      // whether the default directory exists.
      if (::mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) != 0) return std::string("tmpfs failed");
      if (c.var_lib) ::mkdir("/var/lib/kavri-agent", 0700);
      // NOLINTBEGIN(concurrency-mt-unsafe): the forked child has one thread
      ::setenv("XDG_STATE_HOME", c.xdg.c_str(), 1);
      // An empty column removes the variable instead of leaving it, as a value inherited from the
      // caller's environment would otherwise win over the agent's answer.
      if (c.env.empty()) {
        ::unsetenv("KAVRI_STATE_DIR");
      } else {
        ::setenv("KAVRI_STATE_DIR", c.env.c_str(), 1);
      }
      // NOLINTEND(concurrency-mt-unsafe)
      return resolveStateDir(c.flag, agent.socket());
    });
    // The three setup steps report failure with a string ending in this word, and no expected path
    // ends with it. Being refused a namespace or a mount is a property of the machine, so the test
    // is skipped and not failed.
    if (got.ends_with("failed")) GTEST_SKIP() << got;
    EXPECT_EQ(got, c.want) << c.flag << "|" << c.env << "|" << c.agent << "|" << c.xdg;
  }
}

// --- profile ls and rm ---

void SetMtime(const std::string& path, time_t sec) {
  // Sets access and modification time to a whole second, so the last-used column has a known
  // value. A failed assertion returns from this helper only; the calling test goes on.
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST_F(ServiceTest, ProfileList) {
  TempDir dir;
  Outcome o = RunMain({"profile", "ls", "--state-dir", dir.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "  邮箱  账号 ID  最后使用\n");

  profile::Layout layout{dir.path()};
  ASSERT_TRUE(base::MkdirAll(layout.Dir("acct-new"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(layout.StateFile("acct-new"), "{}", 0600));
  ASSERT_TRUE(base::MkdirAll(layout.Dir("old"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(layout.StateFile("old"), "{}", 0600));
  // This profile gets a directory but no state file, so it has no last use: it is listed with "-"
  // and comes after the dated ones.
  ASSERT_TRUE(layout.EnsureDir("never"));
  SetMtime(layout.StateFile("acct-new"), 2000000000);
  SetMtime(layout.StateFile("old"), 1000000000);
  ASSERT_TRUE(layout.PutIndex("n@example.com", "acct-new"));
  ASSERT_TRUE(layout.SetActive("old"));
  // The expected times are formatted in the local zone, as the listing does, so the test holds in
  // any time zone. In UTC, 1000000000 becomes "2001-09-09 01:46", with the 40 seconds dropped.
  const std::string t_new = base::Time::Unix(2000000000).Local().Format("2006-01-02 15:04");
  const std::string t_old = base::Time::Unix(1000000000).Local().Format("2006-01-02 15:04");
  o = RunMain({"profile", "ls", "--state-dir=" + dir.path(), "ignored"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Padding is counted in runes, not bytes: "(未记录)" is 5 runes but 11 bytes, and takes 10 spaces
  // to fill 13 + 2. Likewise "old" takes 7 to fill 8 + 2. Rows run from the newest use to the
  // oldest, so the active profile, marked "*", is not necessarily first.
  auto sp = [](size_t n) { return std::string(n, ' '); };
  // Columns: 1 + 2, 13 + 2 ("(未记录)" is 5 runes), 8 + 2.
  EXPECT_EQ(o.out, sp(3) + "邮箱" + sp(13) + "账号 ID" + sp(5) + "最后使用\n" +               //
                       sp(3) + "n@example.com" + sp(2) + "acct-new" + sp(2) + t_new + "\n" +  //
                       "*" + sp(2) + "(未记录)" + sp(10) + "old" + sp(7) + t_old + "\n" +     //
                       sp(3) + "(未记录)" + sp(10) + "never" + sp(5) + "-\n");
}

TEST_F(ServiceTest, ProfileRemove) {
  TempDir dir;
  TempDir outside;
  profile::Layout layout{dir.path()};
  ASSERT_TRUE(layout.EnsureDir("A"));
  ASSERT_TRUE(layout.EnsureDir("B"));
  ASSERT_TRUE(layout.SetActive("A"));
  ASSERT_TRUE(layout.PutIndex("b1@x", "B"));
  ASSERT_TRUE(layout.PutIndex("b2@x", "B"));
  ASSERT_TRUE(base::WriteFileAtomic(outside.Path("keep"), "k", 0600));
  // A profile directory that is a link to a directory elsewhere. Removing it must take away the
  // link and leave the target's files alone.
  fs::create_directory_symlink(outside.path(), layout.Dir("L"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string sd = "--state-dir=" + dir.path();
  const std::string usage = "kavri: 用法: kavri profile rm <账号ID> [--state-dir DIR] [--socket PATH]\n";
  // The order of the rows matters. The call with two IDs is refused as a usage error while B still
  // exists, and the next row then removes B. Flags are accepted before and after the ID, and
  // removing a profile that never existed succeeds, so the command can be repeated.
  const Case cases[] = {
      {{"profile", "rm", sd, "A"}, 1, "", "kavri: acct A 正在使用中:先 `kavri logout` 再删\n"},
      {{"profile", "rm", "a/b", "--state-dir", dir.path()},
       1,
       "",
       "kavri: profile: 拒绝删除:\"a/b\" 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)\n"},
      {{"profile", "rm", sd}, 1, "", usage},
      {{"profile", "rm", sd, "B", "C"}, 1, "", usage},
      {{"profile", "rm", "B", "--state-dir", dir.path()}, 0, "已删除本机 profile: B\n", ""},
      {{"profile", "rm", sd, "L"}, 0, "已删除本机 profile: L\n", ""},
      {{"profile", "rm", sd, "never-existed"}, 0, "已删除本机 profile: never-existed\n", ""},
  };
  for (const Case& c : cases) {
    Outcome o = RunMain(c.args);
    EXPECT_EQ(o.code, c.code) << JoinArgs(c.args, " ");
    EXPECT_EQ(o.out, c.out) << JoinArgs(c.args, " ");
    EXPECT_EQ(o.err, c.err) << JoinArgs(c.args, " ");
  }
  EXPECT_TRUE(fs::exists(layout.Dir("A")));
  EXPECT_FALSE(fs::exists(layout.Dir("B")));
  // symlink_status looks at the entry itself. A plain exists() follows the link and would also say
  // no to a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.Dir("L"))));
  EXPECT_EQ(base::ReadFile(outside.Path("keep")).value(), "k");
  // Two addresses pointed at B; removing the profile must drop both, not just the first one found.
  EXPECT_TRUE(layout.Index()->empty());
}

// --- kavri restart through its hooks ---

class RestartTest : public ServiceTest {
 protected:
  // Replaces only what would touch the system: privilege, lock, systemctl, the restart itself, the
  // socket and the clock. The waiting, version and post-check steps keep their defaults, so their
  // real code runs against the scripted agent and systemctl.
  void SetUp() override {
    ServiceTest::SetUp();
    ServiceHooks& h = serviceHooks();
    h.restartPrivilegeFn = [this] {
      calls.push_back("privilege");
      return root;
    };
    // The attempt is logged before it can fail. On success the returned Release logs "release"
    // when it runs, which lets the tests see when the lock is given up and whether that happens
    // once.
    h.restartLockFn = [this](const std::string& path) -> base::Result<upgrade::Release> {
      calls.push_back("lock " + path);
      if (lock_err) return base::Fail(lock_err);
      return upgrade::Release([this] { calls.push_back("release"); });
    };
    h.systemctlOutputFn = [this](const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string line = JoinArgs(args, " ");
      calls.push_back("systemctl " + line);
      // The command asks for the main PID before and after the restart, and each query takes the
      // next entry of pids. The default {"1234", "1300"} thus looks like a process that was
      // replaced. Once the list is used up the answer is empty, so a test that runs the command
      // again must refill it.
      if (line == "show -p MainPID --value kavri-agent") {
        std::string pid = pids.empty() ? "" : pids.front();
        if (!pids.empty()) pids.erase(pids.begin());
        return pid;
      }
      // A command without an entry succeeds with empty output. The exit-node service then has no
      // load state, counts as not installed, and brings no warnings.
      auto it = answers.find(line);
      return it == answers.end() ? std::string() : it->second;
    };
    h.restartForcingUpFn = [this] {
      calls.push_back("restart");
      return base::Status(base::Ok());
    };
    h.waitSocketFn = [this](const std::string&) { return agent.socket(); };
    h.clock = &clock;
    // The fake clock moves only when told to, so without this thread the wait for the agent would
    // sleep for good. It steps one second whenever something sleeps on the clock; the 50 ms limit
    // lets the loop notice a stop request when nothing does.
    advancer = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        if (clock.WaitForSleepers(1, std::chrono::milliseconds(50))) clock.Advance(std::chrono::seconds(1));
      }
    });
    answers["show -p LoadState --value kavri-agent"] = "loaded";
    agent.On("GET /v0/version", 200, R"({"version":"v1.2.3"})");
  }
  void TearDown() override {
    // Assigning an empty jthread asks the old one to stop and joins it. After that the base class
    // replaces the hooks, which hold pointers to this fixture and its clock and must not outlive
    // them.
    advancer = {};
    ServiceTest::TearDown();
  }

  // Runs the command in this process and collects its code and both outputs. The call log is not
  // cleared here, so a test that runs it more than once clears the log itself.
  Outcome Run(const std::vector<std::string>& args = {}) {
    Outcome o;
    o.code = runRestartCmdIO(args, StringWriter(&o.out), StringWriter(&o.err));
    return o;
  }

  std::vector<std::string> calls;
  bool root = true;
  base::Error lock_err;
  std::vector<std::string> pids = {"1234", "1300"};
  // Answers by systemctl's arguments joined with spaces, without the word systemctl. MainPID
  // queries never reach this map; they are served from pids.
  std::map<std::string, std::string> answers;
  ScriptedAgent agent;
  base::FakeClock clock;
  std::jthread advancer;
};

// Checks the order of the refusals as well as their codes: a stray argument is refused before the
// privilege is asked, a missing privilege before the lock is tried. A lock that was not obtained
// is not released either, so the last log ends with the attempt.
TEST_F(RestartTest, RefusalsBeforeTheLock) {
  Outcome o = Run({"now"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "用法: kavri restart(无参数)\n");
  EXPECT_TRUE(calls.empty());

  root = false;
  o = Run();
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, "✗ 请用 sudo kavri restart\n");
  EXPECT_EQ(calls, std::vector<std::string>{"privilege"});

  root = true;
  calls.clear();
  lock_err = base::Error::New("upgrade already in progress (lock /var/run/kavri-upgrade.lock held): x");
  o = Run();
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(
      o.err,
      "✗ 另一个升级/重启正在进行(upgrade already in progress (lock /var/run/kavri-upgrade.lock held): x);稍后再试\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"privilege", "lock /var/run/kavri-upgrade.lock"}));
}

TEST_F(RestartTest, StatusesAfterTheLockReleaseIt) {
  struct Case {
    std::string name;
    std::string load;
    std::vector<std::string> pids;
    bool serving;
    int code;
    std::string err;
  };
  const std::string log_hint =
      "✗ 重启已发出,但 agent 在 2m50s 内未恢复应答: agent not serving after 2m50s\n"
      "  查看日志:\n"
      "  Linux early-start logs (systemd lifecycle):\n"
      "    journalctl -u kavri-agent -n 50\n"
      "  Linux Agent runtime log:\n"
      "    sudo tail -n 50 /var/lib/kavri-agent/logs/agent.log\n"
      "  提示: 已写入 pending-up 标记,下次 agent 启动会自动 up(标记残留无害)\n";
  // Code 6 needs a known PID that did not change: 1234 to 1234, or 0 to 0. A change from 1234 to 0
  // passes this check, and so do two empty answers, which say nothing about the process; in these
  // rows the serving probe decides the result. The load state is judged earlier, and anything but
  // "loaded" in these rows gives code 4, the empty answer included.
  const Case cases[] = {
      {"not installed",
       "not-found",
       {"1234", "1300"},
       true,
       4,
       "✗ kavri-agent systemd 服务未安装;先用 deploy/agent/install-linux.sh 安装(LoadState=not-found)\n"},
      {"empty load state",
       "",
       {"1234", "1300"},
       true,
       4,
       "✗ kavri-agent systemd 服务未安装;先用 deploy/agent/install-linux.sh 安装(LoadState=)\n"},
      {"same pid",
       "loaded",
       {"1234", "1234"},
       true,
       6,
       "✗ 重启失败: systemctl restart 返回但 MainPID 未变/仍为 0(1234)——重启未发生,查看 journalctl -u "
       "kavri-agent\n"},
      {"zero twice",
       "loaded",
       {"0", "0"},
       true,
       6,
       "✗ 重启失败: systemctl restart 返回但 MainPID 未变/仍为 0(0)——重启未发生,查看 journalctl -u "
       "kavri-agent\n"},
      {"to zero", "loaded", {"1234", "0"}, true, 0, ""},
      {"failed query", "loaded", {"", ""}, true, 0, ""},
      {"not serving", "loaded", {"1234", "1300"}, false, 7, log_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    pids = c.pids;
    answers["show -p LoadState --value kavri-agent"] = c.load;
    // A wait of 170 probes: the probe itself is the hook here.
    serviceHooks().socketServingFn = [&c](const std::string&) { return c.serving; };
    Outcome o = Run();
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    ASSERT_FALSE(calls.empty());
    // Whichever way the command ends once it holds the lock, giving it up is the last logged step
    // and happens exactly once.
    EXPECT_EQ(calls.back(), "release");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "release"), 1);
  }
}

TEST_F(RestartTest, ServingTwiceInARowAndTheExitNodeWarnings) {
  // The agent answers, fails once, then answers twice: the count starts
  // again after the failure.
  std::atomic<int> n{0};
  // The counter starts at 0, so the replies are 200, 503, 200, 200. The first success is wiped out
  // by the failure and the wait ends at the fourth probe; the fifth request is the version query
  // for the final message. The counter is atomic because the agent answers outside the test's own
  // flow.
  agent.On("GET /v0/version", [&](httpx::ServerRequest&, httpx::ResponseWriter& w) {
    int i = n++;
    w.WriteHeader(i == 1 ? 503 : 200);
    w.Write(R"({"version":"v1.2.3"})");
  });
  answers["show -p LoadState --value kavri-exit-node.service"] = "loaded";
  answers["is-active kavri-exit-node.service"] = "inactive";
  answers["is-active kavri-exit-node-refresh.timer"] = "failed";
  Outcome o = Run();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(n.load(), 5);  // four probes of the wait, then the version
  EXPECT_EQ(o.err,
            "⚠ exit-node oneshot 状态=inactive;NAT 可能未配置,执行: sudo systemctl start kavri-exit-node.service\n"
            "⚠ exit-node refresh timer 状态=failed;60s 自愈停摆,执行: sudo systemctl start "
            "kavri-exit-node-refresh.timer\n");
  EXPECT_EQ(o.out,
            "已重启: agent v1.2.3 serving(隧道将自动恢复,查看 kavri status)\n"
            "(语义=重启并恢复到 up;想保持 down,重启后执行 kavri down)\n");
  // The two MainPID queries must enclose the restart, or comparing them would prove nothing. The
  // exit-node checks come before the release, so another restart cannot start while they run.
  EXPECT_EQ(
      calls,
      (std::vector<std::string>{
          "privilege", "lock /var/run/kavri-upgrade.lock", "systemctl show -p LoadState --value kavri-agent",
          "systemctl show -p MainPID --value kavri-agent", "restart", "systemctl show -p MainPID --value kavri-agent",
          "systemctl show -p LoadState --value kavri-exit-node.service", "systemctl is-active kavri-exit-node.service",
          "systemctl is-active kavri-exit-node-refresh.timer", "release"}));

  // The exit-node service not installed: no warnings, the timer is not
  // asked; the version query failing after the wait: "未知".
  calls.clear();
  // The first run used up both PIDs. Without new ones both queries would be empty and the
  // comparison would not be exercised.
  pids = {"1", "2"};
  answers["show -p LoadState --value kavri-exit-node.service"] = "not-found";
  int served = 0;
  serviceHooks().waitServingFn = [](const std::string&, base::Duration) { return base::Status(base::Ok()); };
  // The version is only for the message: a failure is not retried and does not change the exit
  // code, which served and the code above confirm.
  serviceHooks().socketVersionFn = [&](const std::string&) -> base::Result<std::string> {
    served++;
    return base::Failf("down");
  };
  o = Run();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("已重启: agent 未知 serving")) << o.out;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl is-active kavri-exit-node.service"), 0);
  EXPECT_EQ(served, 1);

  // Only the oneshot inactive.
  answers["show -p LoadState --value kavri-exit-node.service"] = "loaded";
  answers["is-active kavri-exit-node-refresh.timer"] = "active";
  answers["is-active kavri-exit-node.service"] = "activating";
  // Called directly, the check returns the bare texts; the warning sign and line break seen
  // earlier are added by the restart command. Any state shown here other than "active" warns,
  // "activating" included.
  EXPECT_EQ(platformRestartPostCheck(),
            std::vector<std::string>{"exit-node oneshot 状态=activating;NAT 可能未配置,执行: sudo systemctl start "
                                     "kavri-exit-node.service"});
}

// After a restart the tool waits on the socket the operator named (--socket
// before KAVRI_SOCKET), else on the service's, not on the one it found
// before the restart.
TEST_F(ServiceTest, WaitSocketFollowsTheGivenSocket) {
  struct Case {
    const char* flag;
    const char* env;
    const char* want;
  };
  const Case cases[] = {
      {"", nullptr, "/run/kavri-agent/agent.sock"},
      {"", "/tmp/x.sock", "/tmp/x.sock"},
      {"/tmp/flag.sock", nullptr, "/tmp/flag.sock"},
      {"/tmp/flag.sock", "/tmp/x.sock", "/tmp/flag.sock"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KAVRI_SOCKET", c.env);
    setGlobalSocket(c.flag);
    // The argument is the socket found before the restart. No row expects it back, not even the
    // one with neither flag nor variable.
    EXPECT_EQ(platformWaitSocket("/var/run/kavri-agent.sock"), c.want) << c.flag << " " << (c.env ? c.env : "-");
  }
  // The global socket is process-wide and the fixture does not reset it, so it is cleared by hand
  // for the tests that follow.
  setGlobalSocket("");
}

// The built program as root in a mount namespace: tmpfs over /var/lib,
// /var/run (and so /run) and /run/systemd, a scripted systemctl first on
// PATH and a scripted agent: the marker lands in the active profile, the
// restart reports the new agent, and a held lock refuses.
TEST(RestartRootTest, BuiltProgramInAMountNamespace) {
  // The command runs as a separate program here, so hooks set in this process have no effect on
  // it; systemctl is replaced through PATH and the agent through KAVRI_SOCKET.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ScriptedAgent agent;
  agent.On("GET /v0/version", 200, R"({"version":"v1.2.3"})");
  agent.On("GET /v1/config", 200, R"({"state_dir":"/var/lib/kavri-agent"})");
  // The script prints "inactive" and exits with 3, as the real systemctl does for a unit that is
  // not active. The warning must still appear, so the printed state has to be used even though the
  // command failed.
  const std::string bin =
      WriteRestartingSystemctl(dir,
                               "  'show -p LoadState --value kavri-exit-node.service') echo loaded ;;\n"
                               "  'is-active kavri-exit-node.service') echo inactive; exit 3 ;;\n"
                               "  'is-active kavri-exit-node-refresh.timer') echo active ;;\n");
  // The state file belongs to 998 before the run, so a change of owner by the root-run tool would
  // show. State and ownership are copied out to the temporary directory because the tmpfs
  // disappears with the namespace. The two refused runs come last, after set +e, since their
  // non-zero exit codes are wanted results. flock holds the lock for as long as the command it
  // starts, and setpriv runs the tool without root's rights.
  const std::string script =
      "mkdir -p /var/lib/kavri-agent/profiles/acct\n"
      "echo acct > /var/lib/kavri-agent/active\n"
      "echo '{\"version\":1,\"token\":\"t\"}' > /var/lib/kavri-agent/profiles/acct/state.json\n"
      "chown -R 998:998 /var/lib/kavri-agent\n"
      "export PATH=" +
      bin + ":$PATH KAVRI_SOCKET=" + agent.socket() +
      "\n"
      "'" KAVRI_CLI_BINARY "' restart > " +
      dir.Path("out") + " 2> " + dir.Path("err") +
      "\n"
      "cp /var/lib/kavri-agent/profiles/acct/state.json " +
      dir.Path("state") +
      "\n"
      "stat -c '%u:%g %a' /var/lib/kavri-agent/profiles/acct/state.json > " +
      dir.Path("stat") +
      "\n"
      "set +e\n"
      "flock -n /var/run/kavri-upgrade.lock '" KAVRI_CLI_BINARY "' restart 2> " +
      dir.Path("locked.err") +
      "\n"
      "echo $? > " +
      dir.Path("locked.code") +
      "\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups '" KAVRI_CLI_BINARY "' restart 2> " +
      dir.Path("nonroot.err") +
      "\n"
      "echo $? > " +
      dir.Path("nonroot.code") + "\n";
  auto r = RunInMountNamespace(kAgentDirsOnTmpfs + script, std::chrono::seconds(30));
  if (!r) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(r->ok()) << r->err.text() << "\n" << r->output;
  EXPECT_EQ(base::ReadFile(dir.Path("out")).value(),
            "已重启: agent v1.2.3 serving(隧道将自动恢复,查看 kavri status)\n"
            "(语义=重启并恢复到 up;想保持 down,重启后执行 kavri down)\n");
  EXPECT_EQ(base::ReadFile(dir.Path("err")).value(),
            "⚠ exit-node oneshot 状态=inactive;NAT 可能未配置,执行: sudo systemctl start kavri-exit-node.service\n");
  // The whole list comes from the one successful run, so the two refused runs never got as far as
  // systemctl. It also shows what the restart hook hides in the other tests: reset-failed goes
  // first, which clears systemd's failed state and start-limit counter for the unit.
  EXPECT_EQ(base::ReadFile(dir.Path("calls")).value(),
            "show -p LoadState --value kavri-agent\n"
            "show -p MainPID --value kavri-agent\n"
            "reset-failed kavri-agent\n"
            "restart kavri-agent\n"
            "show -p MainPID --value kavri-agent\n"
            "show -p LoadState --value kavri-exit-node.service\n"
            "is-active kavri-exit-node.service\n"
            "is-active kavri-exit-node-refresh.timer\n");
  auto state = agentstate::Load(dir.Path("state"));
  ASSERT_TRUE(state.has_value()) << state.error().text();
  // The marker is set and the token is still there, so the file was updated and not replaced by a
  // fresh state.
  EXPECT_TRUE(state->ReexecPendingUp);
  EXPECT_EQ(state->Token, "t");
  // Although root wrote the marker, the file still belongs to the agent's user with mode 600. Were
  // it left to root, that user could no longer read its own state.
  EXPECT_EQ(base::ReadFile(dir.Path("stat")).value(), "998:998 600\n");
  EXPECT_EQ(base::ReadFile(dir.Path("locked.code")).value(), "5\n");
  EXPECT_EQ(base::ReadFile(dir.Path("locked.err")).value(),
            "✗ 另一个升级/重启正在进行(upgrade already in progress (lock /var/run/kavri-upgrade.lock held): "
            "resource temporarily unavailable);稍后再试\n");
  EXPECT_EQ(base::ReadFile(dir.Path("nonroot.code")).value(), "3\n");
  EXPECT_EQ(base::ReadFile(dir.Path("nonroot.err")).value(), "✗ 请用 sudo kavri restart\n");
  // The host's own lock file was never made by the test.
}

}  // namespace
}  // namespace kavri::cli
