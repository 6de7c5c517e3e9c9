/*
 * Runs the tool's commands and client functions against a scripted agent on a real Unix socket and
 * compares exit codes, exact output and the requests that arrived. A test scripts its replies
 * first, runs a command through Run or RunMain, then checks the outcome; scripting a route again
 * changes its reply for the next command. Tests that depend on time pass in a fixed clock. The
 * hooks for autostart and the service are process-wide, so they are put back after use. Tests of
 * the host's layout need root, skip without it, and build that layout in a mount namespace or a
 * temporary directory.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/cli/autostart.h"
#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "cmd/cli/service.h"

namespace kavri::cli {
namespace {

using base::testutil::ScopedEnv;
using testing::Outcome;
using testing::RunMain;
using testing::ScriptedAgent;
using testing::TempDir;

// Autostart reads back as undetermined unless a test scripts it.
class ClientTest : public ::testing::Test {
 protected:
  // Keeps the tests from depending on the host's service manager: the failing hook makes status
  // print its "autostart:  unknown" line.
  void SetUp() override {
    autostartHooks().startLineFn = []() -> base::Result<service::StartLine> {
      return base::Fail(base::Error::New("exit status 1"));
    };
  }
  // The hooks outlive the fixture, so a test that scripts its own, as StatusGolden does, would
  // otherwise change the tests after it.
  void TearDown() override { autostartHooks() = DefaultAutostartHooks(); }

  // Puts the socket flag right after the command word: {"relay-only", "off"} becomes
  // {"relay-only", "--socket=...", "off"}. args must hold at least the command word, since the
  // insertion point is begin() + 1.
  Outcome Run(std::vector<std::string> args, std::function<base::Time()> now = nullptr) {
    args.insert(args.begin() + 1, "--socket=" + agent.socket());
    return RunMain(args, std::move(now));
  }

  ScriptedAgent agent;
};

// Covers the two styles of error text: up and down show decodeError's form, the toggles name the
// command and its argument first. Both are tried with a JSON body and with one that does not
// decode.
TEST_F(ClientTest, ErrorRepliesAndTheirTexts) {
  agent.On("POST /v0/up", 409, R"({"code":"up_failed","message":"x"})");
  // An empty body does not decode, so message and code are both empty; that is where the two
  // spaces before "()" in the expected text come from.
  agent.On("POST /v0/down", 500, "");
  agent.On("POST /v0/relay-only", 500, R"({"code":"set_failed","message":"disk full"})");
  agent.On("POST /v0/multi-relay", 500,
           R"({"code":"set_failed","message":"persist: write state: no space left on device"})");
  agent.On("POST /v0/link-stability", 500, "");
  agent.On("POST /v0/recover-symmetry", 400, R"({"code":"bad_json","message":"invalid JSON body"})");
  agent.On("POST /v0/longlived", 502, R"({"code":"set_failed","message":"m"})");
  // A body that is not JSON: the command falls back to the bare status, "HTTP 400", and does not
  // show the raw text.
  agent.On("POST /v0/quality-reroute", 400, "oops");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"up"}, "kavri: 409 Conflict: x (up_failed)\n"},
      {{"down"}, "kavri: 500 Internal Server Error:  ()\n"},
      // The on/off toggles: the status, then the agent's message when the
      // reply has one.
      {{"relay-only", "off"}, "kavri: relay-only off: HTTP 500: disk full\n"},
      {{"multi-relay", "on"}, "kavri: multi-relay on: HTTP 500: persist: write state: no space left on device\n"},
      {{"link-stability", "on"}, "kavri: link-stability on: HTTP 500\n"},
      {{"recover-symmetry", "off"}, "kavri: recover-symmetry off: HTTP 400: invalid JSON body\n"},
      {{"longlived", "on"}, "kavri: longlived on 失败:m\n"},
      {{"quality-reroute", "enforce"}, "kavri: quality-reroute enforce: HTTP 400\n"},
  };
  // A failed command must exit with 1 and leave standard output empty, so that a script reading it
  // never takes an error for a result.
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err);
  }
  // The request bodies.
  std::vector<std::string> lines = agent.Lines();
  // The agent's record is compared in order of arrival, so this list must follow the order of the
  // cases. A request without a body is recorded as method and path alone.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"POST /v0/up", "POST /v0/down", "POST /v0/relay-only {\"on\":false}",
                                      "POST /v0/multi-relay {\"on\":true}", "POST /v0/link-stability {\"on\":true}",
                                      "POST /v0/recover-symmetry {\"on\":false}", "POST /v0/longlived {\"on\":true}",
                                      "POST /v0/quality-reroute {\"mode\":\"enforce\"}"}));
  // The content type must be there exactly when a body is: up and down send none, the six toggles
  // send JSON.
  for (const testing::Recorded& r : agent.Requests()) {
    EXPECT_EQ(r.content_type, r.body.empty() ? "" : "application/json") << r.Line();
  }
}

// A socket file nothing listens on: bound, then closed.
void StaleSocket(const std::string& path) {
  // listen is not called, and closing the descriptor does not remove the file that bind made. A
  // later connect therefore finds the name but gets ECONNREFUSED.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Strictly shorter, so that the zeroed structure still ends the path with a zero byte.
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
}

// The tool names the socket it tried and tells an agent that is not there
// (yet) from a caller who may not connect.
TEST_F(ClientTest, NoAgentNamesTheSocketAndTheCause) {
  TempDir dir;
  const std::string stale = dir.Path("stale.sock");
  // An ASSERT inside a helper leaves only the helper; this wrapper makes its failure end the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(StaleSocket(stale));
  struct Case {
    std::string socket;
    std::string err;
  };
  // A name that was never created gives ENOENT and the stale one ECONNREFUSED. Both lead to the
  // same sentence, and only the errno text at its end differs.
  const Case cases[] = {
      {dir.Path("gone.sock"), "kavri: agent is starting or not running (agent socket " + dir.Path("gone.sock") +
                                  ": connect: no such file or directory)\n"},
      {stale, "kavri: agent is starting or not running (agent socket " + stale + ": connect: connection refused)\n"},
  };
  for (const Case& c : cases) {
    // RunMain is called directly because Run would add the fixture's own socket to the command
    // line.
    Outcome o = RunMain({"status", "--socket", c.socket});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
  }
  // The cause stays reachable; other errors pass unchanged.
  const base::Error denied =
      base::Error::WithCause("dial unix /s: connect: permission denied", base::Error::FromErrno(EACCES));
  // The errno is found through the cause, and the new text replaces "dial unix ..." while EACCES
  // stays reachable for callers that test for it.
  base::Error e = agentUnreachable("/s", denied);
  EXPECT_EQ(e.text(), "permission denied: run as root (agent socket /s)");
  EXPECT_TRUE(base::IsErrno(e, EACCES));
  // An error without an errno matches neither group and comes back with its text as it was.
  EXPECT_EQ(agentUnreachable("/s", base::Error::New("EOF")).text(), "EOF");
}

// Checks the first two steps of the search, the global flag and the environment. The paths do not
// exist, which shows that a given socket is returned without being probed.
TEST_F(ClientTest, DefaultSocketPath) {
  ScopedEnv env("KAVRI_SOCKET", "/nowhere/a.sock");
  EXPECT_EQ(defaultSocketPath(), "/nowhere/a.sock");
  // The global flag before the command word wins over the environment.
  setGlobalSocket("/global.sock");
  EXPECT_EQ(defaultSocketPath(), "/global.sock");
  // Clearing is needed beyond this check: the path is process-wide and would otherwise steer later
  // tests that rely on the default socket.
  setGlobalSocket("");
  EXPECT_EQ(defaultSocketPath(), "/nowhere/a.sock");
}

// The default socket on a host as the service leaves it, in a mount
// namespace of its own with tmpfs over /run (and so /var/run) and the unit
// directory; then the first command of a user who may not look into the
// service's directory, and of one whose agent is still starting.
class ClientRootTest : public ClientTest {};

TEST_F(ClientRootTest, DefaultSocketAndTheFirstCommandOnAServiceHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // With a value here givenSocketPath would answer first, and none of the probing of the host
  // would run.
  ScopedEnv env("KAVRI_SOCKET", nullptr);
  const std::string service = "/run/kavri-agent/agent.sock", handRun = "/var/run/kavri-agent.sock";
  struct Case {
    std::string name;
    // What exists on the simulated host before the command runs, and whether the caller first
    // gives up root.
    bool runDir, serviceSocket, handRunSocket, unitFile, asNobody;
    std::string want;  // the default, then the status command's error
  };
  // Each case isolates one step of defaultSocketPath. The hand-run case also has a unit file,
  // showing that an existing socket beats a merely installed service; with both sockets present
  // the service's wins. The want string is split by "|": the default path, then the error text,
  // empty where the command is not run.
  const Case cases[] = {
      {"nothing", false, false, false, false, false,
       handRun + "|kavri: agent is starting or not running (agent socket " + handRun +
           ": connect: no such file or directory)\n"},
      {"the service starting: its directory, no socket yet", true, false, false, false, false,
       service + "|kavri: agent is starting or not running (agent socket " + service +
           ": connect: no such file or directory)\n"},
      {"the service installed, stopped", false, false, false, true, false,
       service + "|kavri: agent is starting or not running (agent socket " + service +
           ": connect: no such file or directory)\n"},
      {"an agent started by hand", false, false, true, true, false, handRun + "|"},
      {"both sockets: the service's", true, true, true, false, false, service + "|"},
      {"a user who may not look into the service's directory", true, true, false, true, true,
       service + "|kavri: permission denied: run as root (agent socket " + service + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The namespace, the mounts and the change of user belong to the child and end with it. The
    // change to uid 65534 could not be taken back in the test process itself.
    std::string out = base::testutil::InChild([&] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare");
      // Mount propagation must be cut off first: if / is shared, the tmpfs mounts below would also
      // appear in the host's namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: private");
      // Empty file systems hide an agent or unit file that the host itself may have, so each case
      // starts from nothing.
      for (const char* d : {"/run", "/etc/systemd/system"}) {
        if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return std::string("skip: tmpfs ") + d;
      }
      // Mode 0750 with root as owner keeps uid 65534 from searching the directory, so its stat of
      // the socket fails with EACCES, not ENOENT.
      if (c.runDir && ::mkdir("/run/kavri-agent", 0750) != 0) return std::string("mkdir failed");
      if (c.serviceSocket) StaleSocket(service);
      if (c.handRunSocket) StaleSocket(handRun);
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the default is looked up.
      if (c.unitFile) std::ofstream("/etc/systemd/system/kavri-agent.service") << "[Unit]\n";
      // Must come after all files are made, and the group before the user: once the uid is no
      // longer 0, the process may not change its group.
      if (c.asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("setuid failed");
      std::string got = defaultSocketPath() + "|";
      // Only where no socket answers does the command's error matter here.
      if (!c.serviceSocket && !c.handRunSocket) got += RunMain({"status"}).err;
      // The one case run as another user has serviceSocket set, so the line above added nothing
      // and the error appears once.
      if (c.asNobody) got += RunMain({"status"}).err;
      return got;
    });
    // The skip leaves the whole test, so on a host that forbids these mounts the remaining cases
    // are not tried either.
    if (out.starts_with("skip")) GTEST_SKIP() << out;
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(ClientTest, DialAgent) {
  auto fd = dialAgent(base::Context::Background(), agent.socket());
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  // The timed variant is used for the missing socket, so both public dial functions are covered.
  // The suffix names a file that nobody created.
  auto gone = dialAgentTimeout(agent.socket() + ".x", std::chrono::seconds(1));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "dial unix " + agent.socket() + ".x: connect: no such file or directory");

  // The listening agent's process id: this process's here; none without a
  // listener.
  EXPECT_EQ(agentSocketPID(agent.socket()), ::getpid());
  // A missing socket is not a refusal, so agentSocketPeer tries it three times; this line takes at
  // least the two pauses of 500 ms.
  EXPECT_EQ(agentSocketPID(agent.socket() + ".x"), 0);
}

// Covers what the toggles print and what they send. Matching is case-sensitive ("ON" is rejected),
// surplus arguments are ignored, and "status" reads GET /v0/status instead of posting.
TEST_F(ClientTest, Toggles) {
  agent.On("POST /v0/relay-only", 204, "");
  agent.On("POST /v0/multi-relay", 204, "");
  agent.On("POST /v0/link-stability", 204, "");
  agent.On("POST /v0/longlived", 200, R"({"on":false})");
  agent.On("POST /v0/quality-reroute", 204, "");
  struct Case {
    std::string status_reply;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // An empty status_reply stands for "{}". There vpnUp is absent and counts as down, which is why
  // the first multi-relay case prints the restart hint while the cases with "vpnUp":true do not.
  // The recover-symmetry hint needs the toggle on and a mode other than enforce; an absent mode
  // shows as nothing after "=".
  const Case cases[] = {
      {"", {"relay-only", "on"}, 0, "relay-only: on\n", ""},
      {"", {"relay-only", "ON"}, 1, "", "kavri: relay-only: 未知子命令 \"ON\" (合法:on|off|status)\n"},
      {R"({"forceRelay":true})", {"relay-only", "status"}, 0, "relay-only: on\n", ""},
      // The hint only while the tunnel is down: up, the agent applied it.
      {"", {"multi-relay", "on"}, 0, "multi-relay: on\n（重启 / sudo kavri-down && sudo kavri-up 后生效）\n", ""},
      {R"({"vpnUp":false})",
       {"multi-relay", "off"},
       0,
       "multi-relay: off\n（重启 / sudo kavri-down && sudo kavri-up 后生效）\n",
       ""},
      {R"({"vpnUp":true})", {"multi-relay", "on"}, 0, "multi-relay: on\n", ""},
      {R"({"vpnUp":true})", {"multi-relay", "off"}, 0, "multi-relay: off\n", ""},
      {"", {"multi-relay"}, 1, "", "kavri: 用法: kavri multi-relay on|off|status\n"},
      {"", {"link-stability", "on", "off"}, 0, "link-stability: on\n", ""},
      {R"({"recoverSymmetry":true,"qualityRerouteMode":"measure"})",
       {"recover-symmetry", "status"},
       0,
       "recover-symmetry: on\n  (当前 quality-reroute=measure,该门仅在 enforce 下生效)\n",
       ""},
      {R"({"recoverSymmetry":true})",
       {"recover-symmetry", "status"},
       0,
       "recover-symmetry: on\n  (当前 quality-reroute=,该门仅在 enforce 下生效)\n",
       ""},
      {R"({"recoverSymmetry":true,"qualityRerouteMode":"enforce"})",
       {"recover-symmetry", "status"},
       0,
       "recover-symmetry: on\n",
       ""},
      {R"({"recoverSymmetry":false,"qualityRerouteMode":"measure"})",
       {"recover-symmetry", "status"},
       0,
       "recover-symmetry: off\n",
       ""},
      {R"({"longLived":true})", {"longlived"}, 0, "longlived: on (登录长期有效)\n", ""},
      {R"({"longLived":false})", {"longlived", "status"}, 0, "longlived: off\n", ""},
      {"", {"longlived", "off"}, 0, "longlived: off\n", ""},
      {"", {"longlived", "maybe"}, 1, "", "kavri: longlived: 未知子命令 \"maybe\" (合法:on|off|status)\n"},
      {"{}", {"quality-reroute", "status"}, 0, "quality-reroute: off\n", ""},
      {"", {"quality-reroute", "measure"}, 0, "quality-reroute: measure\n", ""},
      {"", {"quality-reroute"}, 1, "", "kavri: 用法: kavri quality-reroute off|measure|enforce|status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Scripted again in every round, so no case sees the status of the one before it.
    agent.On("GET /v0/status", 200, c.status_reply.empty() ? "{}" : c.status_reply);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // Only the changes are kept, because commands may also read the status. Rejected arguments and
  // the "status" forms must leave no POST behind: the eight lines expected below come from the
  // eight cases that change something.
  std::vector<std::string> changes;
  for (const std::string& line : agent.Lines()) {
    if (line.starts_with("POST")) changes.push_back(line);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "POST /v0/relay-only {\"on\":true}", "POST /v0/multi-relay {\"on\":true}",
                         "POST /v0/multi-relay {\"on\":false}", "POST /v0/multi-relay {\"on\":true}",
                         "POST /v0/multi-relay {\"on\":false}", "POST /v0/link-stability {\"on\":true}",
                         "POST /v0/longlived {\"on\":false}", "POST /v0/quality-reroute {\"mode\":\"measure\"}"}));
}

// Noon on 14 December 2026 at an offset of 8 * 3600 = 28800 s, that is 04:00 UTC. The day counts
// and handshake ages expected in the tests below are worked out from this moment.
const base::Time kNow = base::Time::Date(2026, 12, 14, 12, 0, 0, 0, 8 * 3600);

// Fixes the complete status output, with its order and column alignment, for a reply that sets
// almost every field. tunnelWedged comes without the operation's name, so the line shows the
// placeholder for an unknown one.
TEST_F(ClientTest, StatusGolden) {
  // Expiry 36 hours ahead, written in the reply's own offset (+08:00).
  agent.On("GET /v0/status", 200, R"J({
    "loggedIn": true, "vpnUp": true, "virtualIP": "10.168.0.7", "peerCount": 3,
    "activeExitNode": "dev-exit-1", "derpAvailable": true, "aclApplied": false,
    "magicDNSEnabled": true, "magicDNSSuffix": "kavri.local", "magicDNSAddr": "10.168.255.53",
    "subnetRoutesAccepted": ["192.168.1.0/24", "10.9.0.0/16"],
    "version": "1.4.2 (commit abc, built 2026-12-01T00:00:00Z)",
    "forceRelay": true, "multiRelay": false, "linkStability": true, "recoverSymmetry": false,
    "derpServer": "derp1.example:443", "refreshExpiresAt": "2026-12-16T00:00:00+08:00",
    "longLived": false, "sessionExpired": false, "reauthReason": "none", "qualityRerouteMode": "",
    "controlPlaneStandby": true, "tunnelWedged": true, "reexecFailed": true, "reexecFailedReason": "exec: busy"})J");
  // The exit-node lookup is held past its 3 s limit: the id stands alone.
  agent.On("GET /v0/exit-nodes", [](httpx::ServerRequest& req, httpx::ResponseWriter& w) {
    // The wait of up to 20 s is far longer than the lookup's limit, so the command has to finish
    // without this reply, and the exit node line shows no host name.
    req.ctx.WaitFor(std::chrono::seconds(20));
    w.Write("[]");
  });
  // Replaces the failing hook from SetUp. KAVRI_AUTO_UP=1 in the unit's environment is what turns
  // the last line into "autostart:  on".
  autostartHooks().startLineFn = []() -> base::Result<service::StartLine> {
    return service::StartLine{{}, {{"KAVRI_AUTO_UP", "1"}}};
  };
  Outcome o = Run({"status"}, [] { return kNow; });
  EXPECT_EQ(o.code, 0) << o.err;
  // From noon on the 14th to midnight before the 16th is 36 h, or 1.5 days, shown as "~1 days".
  // The empty qualityRerouteMode is shown as "off".
  EXPECT_EQ(
      o.out,
      "version:    1.4.2 (commit abc, built 2026-12-01T00:00:00Z)\n"
      "logged in:  yes\n"
      "VPN up:     yes\n"
      "隧道:       ⚠️ 已判定卡死(wedged;首次卡死于 未知 op)——数据面不再更新(peer 表已冻结),需要重启 agent 进程恢复\n"
      "re-exec:    ⚠️ 最近一次 re-exec 失败(exec: busy)——数据面已被 graceful Down 拆掉,agent 正在重启 auto-up "
      "自愈;若长时间不恢复请重启进程\n"
      "virtual IP: 10.168.0.7\n"
      "peers:      3\n"
      "DERP relay: available\n"
      "ACL:        none\n"
      "MagicDNS:   enabled (suffix=kavri.local; addr=10.168.255.53)\n"
      "SubnetRoutes: 192.168.1.0/24, 10.9.0.0/16\n"
      "exit node:  dev-exit-1\n"
      "relay-only: on\n"
      "multi-relay: off\n"
      "link-stability: on\n"
      "recover-symmetry: off\n"
      "quality-reroute: off\n"
      "refresh:    valid until 2026-12-16 (~1 days)\n"
      "control-plane: standby (read-only)\n"
      "autostart:  on(开机自动连接)\n");
}

// Checks single lines of the status output that depend on missing, expired or unusual fields,
// without fixing the rest of the text.
TEST_F(ClientTest, StatusVariants) {
  // The wanted device stands second, so taking the first row would fail. Its host name holds an
  // escape character, which must come out as "?".
  agent.On("GET /v0/exit-nodes", 200,
           R"([{"deviceId":"dev-other","hostname":"x"},{"deviceId":"dev-exit-1","hostname":"gw\u001b[31m"}])");
  struct Case {
    std::string reply;
    std::vector<std::string> want;    // lines that must be there
    std::vector<std::string> absent;  // texts that must not
  };
  // The zero time prints no refresh line, and an expired session wins over longLived. The 15th at
  // 00:00 is 12 h ahead and gives 0 days. The 12th at 11:00 lies 49 h back, or -2.04 days, and
  // gives -2: the fraction is cut off toward zero, not rounded down to -3.
  const Case cases[] = {
      {R"({"peerCount":0,"refreshExpiresAt":"0001-01-01T00:00:00Z"})",
       {"logged in:  no\n", "peers:      0\n", "MagicDNS:   off\n", "SubnetRoutes: off\n",
        "autostart:  unknown(systemd 不可用/单元未加载,无法判定)\n"},
       {"version:", "virtual IP:", "refresh:", "session:", "exit node:", "隧道:", "re-exec:", "control-plane"}},
      {R"({"sessionExpired":true,"longLived":true,"refreshExpiresAt":"2026-12-20T00:00:00Z"})",
       {"session:    已过期 — 请运行 `kavri login` 重新登录\n"},
       {"refresh:"}},
      {R"({"longLived":true,"refreshExpiresAt":"2026-12-20T00:00:00Z"})", {"refresh:    长期有效(已禁用过期)\n"}, {}},
      {R"({"refreshExpiresAt":"2026-12-15T00:00:00+08:00"})", {"refresh:    valid until 2026-12-15 (~0 days)\n"}, {}},
      {R"({"refreshExpiresAt":"2026-12-12T11:00:00+08:00"})", {"refresh:    valid until 2026-12-12 (~-2 days)\n"}, {}},
      {R"({"tunnelWedged":true,"tunnelWedgedOp":"SetPeers"})", {"首次卡死于 SetPeers op"}, {}},
      // A host name from the server cannot send escape sequences.
      {R"({"activeExitNode":"dev-exit-1","virtualIP":"10.168.0.7\t"})",
       {"exit node:  gw?[31m (dev-exit-1)\n", "virtual IP: 10.168.0.7?\n"},
       {"\x1b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    agent.On("GET /v0/status", 200, c.reply);
    // The surplus argument shows that status ignores what follows it.
    Outcome o = Run({"status", "extra"}, [] { return kNow; });
    EXPECT_EQ(o.code, 0) << o.err;
    // Substring searches: each wanted text must occur somewhere in the output, and each absent one
    // nowhere.
    for (const std::string& w : c.want) EXPECT_NE(o.out.find(w), std::string::npos) << w << "\n" << o.out;
    for (const std::string& a : c.absent) EXPECT_EQ(o.out.find(a), std::string::npos) << a << "\n" << o.out;
  }
}

TEST_F(ClientTest, PeersGolden) {
  // The handshake times in the reply are counted back from the same moment that the command gets
  // as its clock, so the ages come out to the second.
  const int64_t now = kNow.Unix();
  // The relay's address comes from the status reply, not from the peer list: rows in relay mode
  // show it in place of their own "derp:..." endpoint.
  agent.On("GET /v0/status", 200, R"({"derpServer":"derp1.example:443"})");
  agent.On("GET /v0/peers", 200,
           fmt::format(R"([
    {{"virtualIP":"10.168.0.2","publicKey":"k2","relay":true,"endpoint":"derp:k2","intentEndpoint":"198.18.0.2:41641",
      "lastHandshakeUnix":{},"rxBytes":1023,"txBytes":1024}},
    {{"virtualIP":"10.168.0.3","publicKey":"k3","relay":false,"endpoint":"198.18.0.3:41641","intentEndpoint":"derp:k3",
      "lastHandshakeUnix":{},"rxBytes":1048576,"txBytes":1073741824}},
    {{"virtualIP":"10.168.0.4","publicKey":"k4","relay":false,"endpoint":"198.18.0.4:41641",
      "lastHandshakeUnix":{},"rxBytes":1536,"txBytes":0}},
    {{"virtualIP":"10.168.0.5","publicKey":"k5","relay":false,"lastHandshakeUnix":{}}},
    {{"virtualIP":"10.168.0.6","publicKey":"k6","relay":true,"intentEndpoint":"198.18.0.6:1","lastHandshakeUnix":0}},
    {{"virtualIP":"10.168.0.8","publicKey":"k8","relay":true,"endpoint":"derp:k8","intentEndpoint":"derp:k8",
      "lastHandshakeUnix":{},"rxBytes":2048}},
    {{"virtualIP":"主机\t6","publicKey":"k7","relay":false,"endpoint":"198.18.0.7:1","intentEndpoint":"198.18.0.7:1",
      "lastHandshakeUnix":{}}}
  ])",
                       now - 45, now - 181, now - 180, now - 7200, now - 10, now - 185));
  // Two requests feed one table, the status for the relay's address and the peer list for the
  // rows.
  Outcome o = Run({"peers"}, [] { return kNow; });
  EXPECT_EQ(o.code, 0) << o.err;
  // Ages of 181 s and 185 s are marked stale but 180 s is not, so the limit is more than 180 s. A
  // star marks a mode that differs from the intent, as in the first two rows. The row that never
  // had a handshake gets neither mark although its intent differs, and the one that is not relayed
  // and has no endpoint shows "-" even after two hours.
  EXPECT_EQ(o.out,
            "VIP         MODE           INTENT  ENDPOINT           HANDSHAKE   RX     TX\n"
            "10.168.0.2  relay*         direct  derp1.example:443  45s ago     1023B  1.0K\n"
            "10.168.0.3  direct*-stale  relay   198.18.0.3:41641   3m1s ago    1.0M   1.0G\n"
            "10.168.0.4  direct         -       198.18.0.4:41641   3m0s ago    1.5K   0B\n"
            "10.168.0.5  -              -       -                  2h0m0s ago  0B     0B\n"
            "10.168.0.6  relay          direct  derp1.example:443  never       0B     0B\n"
            "10.168.0.8  relay          relay   derp1.example:443  10s ago     2.0K   0B\n"
            // Widths count runes: the two-rune name takes two columns.
            "主机?6        direct-stale   direct  198.18.0.7:1       3m5s ago    0B     0B\n");
}

TEST_F(ClientTest, PeersWithoutStatusAndWithoutPeers) {
  // A failed status request must not stop the command: it becomes a warning in the output, the
  // exit code stays 0, and the relay endpoint is shown as "(DERP-)" because no server name is
  // known.
  agent.On("GET /v0/status", 500, "");
  agent.On("GET /v0/peers", 200, R"([{"virtualIP":"10.168.0.2","relay":true}])");
  Outcome o = Run({"peers"}, [] { return kNow; });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "warning: 无法获取状态,relay 端点显示降级:500 Internal Server Error:  ()\n"
            "VIP         MODE   INTENT  ENDPOINT  HANDSHAKE  RX  TX\n"
            "10.168.0.2  relay  -       (DERP-)   never      0B  0B\n");
  agent.On("GET /v0/status", 200, "{}");
  agent.On("GET /v0/peers", 200, "[]");
  o = Run({"peers"});
  EXPECT_EQ(o.out, "no peers\n");
  // The peer list itself is required, so its failure ends the command with decodeError's text and
  // exit code 1.
  agent.On("GET /v0/peers", 500, R"({"code":"internal","message":"wg down"})");
  o = Run({"peers"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: 500 Internal Server Error: wg down (internal)\n");
}

TEST(HumanBytesTest, Boundaries) {
  // 1024 is the first value in K and 1048576 the first in M. 1048575 still counts as K: divided by
  // 1024 it is 1023.999, which one decimal rounds to "1024.0K". G is the largest unit, so 5 << 40
  // bytes give 5120.0G.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0B"},         {1023, "1023B"},      {1024, "1.0K"},          {1536, "1.5K"}, {1048575, "1024.0K"},
      {1048576, "1.0M"}, {1073741824, "1.0G"}, {5ull << 40, "5120.0G"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(ShownTest, ControlCharactersBecomeQuestionMarks) {
  // One question mark replaces one control character, not one byte: C2 9B is a two-byte character
  // and gives a single "?". A stray FF is no control character and stays. The literal with "31m"
  // is split because the digits would otherwise be read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"nas-1", "nas-1"},
      {"主机", "主机"},
      {"a\tb\nc\rd", "a?b?c?d"},
      {"\x1b]0;pwn\x07", "?]0;pwn?"},
      {"del\x7f", "del?"},
      {"c1\xc2\x9b"
       "31m",
       "c1?31m"},                        // U+009B, the one-character CSI
      {"lone\x9b", "lone?"},             // its 8-bit form
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is printable
      {"bad\xff", "bad\xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Shown(in), want) << in;
}

}  // namespace
}  // namespace kavri::cli

namespace kavri::cli {
namespace {

// The socket path rule with /run/kavri-agent/agent.sock present, in a mount
// namespace with a tmpfs over /run.
TEST(SocketPathRootTest, TheServicePathIsPreferredWhenItExists) {
  // Mounting over /run needs root, even inside a new namespace made this way.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The built program is run as a process of its own, so it sees the script's namespace and
  // environment.
  const std::string bin = KAVRI_CLI_BINARY;
  // Four runs follow the search step by step: the file is there and the variable empty, the
  // variable names another socket, only the directory is left, and nothing is left. Under set -e a
  // failed mount stops the script before the program could look at the host's real /run. tail
  // keeps the last line of each run, the one that names the socket.
  const std::string script =
      "set -e\n"
      "mount --make-rprivate /\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir /run/kavri-agent\n"
      "touch /run/kavri-agent/agent.sock\n"  // any kind of file counts
      "KAVRI_SOCKET= '" +
      bin +
      "' version | tail -n 1\n"
      "KAVRI_SOCKET=/nowhere/k.sock '" +
      bin +
      "' version | tail -n 1\n"
      "rm /run/kavri-agent/agent.sock\n"  // the service starting: its directory, no socket yet
      "env -u KAVRI_SOCKET '" +
      bin +
      "' version | tail -n 1\n"
      "rmdir /run/kavri-agent\n"
      "env -u KAVRI_SOCKET '" +
      bin + "' version | tail -n 1\n";
  base::CommandOptions opts;
  opts.timeout = std::chrono::seconds(20);
  // unshare -m gives the shell its own mount namespace, which goes away with its last process, so
  // nothing has to be unmounted.
  base::CommandResult r = base::DefaultRunner().Run("unshare", {"-m", "sh", "-c", script}, opts);
  ASSERT_TRUE(r.ok()) << r.err.text() << "\n" << r.output;
  // One line for each run. The touched file is no socket, so the agent counts as not running there
  // even though the path is chosen.
  EXPECT_EQ(r.output,
            "agent:       (not running at /run/kavri-agent/agent.sock)\n"
            "agent:       (not running at /nowhere/k.sock)\n"
            "agent:       (not running at /run/kavri-agent/agent.sock)\n"
            "agent:       (not running at /var/run/kavri-agent.sock)\n");
}

// The agent's socket in a directory another user owns (the service user's
// run-time directory, seen from root): a link there, to another root
// service's socket or to the directory that holds it, is never followed,
// neither by the commands' HTTP client nor by the peer check or a plain
// dial; anything there but a socket is refused too. A socket of root's
// there is believed only as the service's: refused while the unit names no
// main process, and the agent's own there (the unit's main process) then
// answers, and no descriptor of it stays open after the request.
TEST(AgentSocketRootTest, ALinkInTheServiceUsersDirectoryIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The target of the links: a working agent which must not receive a single request during the
  // whole test.
  ScriptedAgent other;  // in a directory only root may use
  other.On("GET /v0/status", 200, "{}");
  TempDir d;
  const std::string run = d.Path("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  // The owner is what matters here: uid 65534 could replace any name in this directory, so a name
  // in it proves nothing about who made it.
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  const std::string sock = run + "/agent.sock";
  // First a link as the last part of the path, then, as "dir", a link in the middle of one. The
  // second would be missed by a check of the final name alone.
  ASSERT_EQ(::symlink(other.socket().c_str(), sock.c_str()), 0);
  ASSERT_EQ(::symlink(std::filesystem::path(other.socket()).parent_path().c_str(), (run + "/dir").c_str()), 0);
  ASSERT_EQ(::mkfifo((run + "/fifo.sock").c_str(), 0666), 0);

  struct Case {
    std::string socket;
    int err;
  };
  // Both kinds of link must fail with ELOOP, and the FIFO, which is a real file but no socket,
  // with ENOTSOCK.
  const Case cases[] = {
      {sock, ELOOP},
      {run + "/dir/agent.sock", ELOOP},
      {run + "/fifo.sock", ENOTSOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    // The same text is expected from all three routes, so an operator sees one message whether the
    // raw dial or the HTTP client failed.
    const std::string want = "dial unix " + c.socket + ": connect: " + base::ErrnoText(c.err);
    // These failures are not of the type agentRefused, so each is dialled three times before the
    // last error comes back.
    auto peer = agentSocketPeer(c.socket);
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error().text(), want);
    auto fd = dialAgent(base::Context::Background(), c.socket);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().text(), want);
    Outcome o = RunMain({"status", "--socket=" + c.socket});
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
  }
  EXPECT_TRUE(other.Requests().empty());

  // The agent's own socket in the same place.
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  // The link had to be removed first, since bind fails on a name that exists. The server runs in
  // this process, so the peer seen on it has this process id and uid 0.
  auto own = httpx::Server::ListenUnix(sock, [](httpx::ServerRequest&, httpx::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("own");
  });
  ASSERT_TRUE(own.has_value()) << own.error().text();
  // The hook holds this variable by reference, so the assignment further down changes what the
  // unit reports without installing a new hook.
  std::string mainPID = "0";
  serviceHooks().systemctlOutputFn = [&](const std::vector<std::string>&) -> base::Result<std::string> {
    return mainPID;
  };
  // Running as root is not enough for a peer in this directory: with main process 0 there is
  // nothing to match its process id against. The refusal starts with the socket path, without the
  // "dial unix" prefix of a failed connect.
  auto refused = agentSocketPeer(sock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), sock + " 上应答的 agent(pid " + std::to_string(::getpid()) +
                                        ",uid 0)不是 kavri-agent 服务的:服务没有在运行的主进程(MainPID=0);root "
                                        "不采用它的回答");
  // The refusal must also come through the HTTP client, where agentRequestError unpacks it, with
  // the same words.
  Outcome o = RunMain({"status", "--socket=" + sock});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find(refused.error().text()), std::string::npos) << o.err;

  // Now the unit names this process, so the same socket, unchanged, is accepted.
  mainPID = std::to_string(::getpid());
  auto peer = agentSocketPeer(sock);
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  EXPECT_EQ(peer->pid, ::getpid());
  // Acceptance does not raise the trust: in a directory of another user the agent counts as the
  // service's, not as root's own.
  EXPECT_EQ(peer->trust, agentTrust::serviceAgent);
  EXPECT_TRUE(dialAgent(base::Context::Background(), sock).has_value());
  std::string out;
  // From here the third route is used, the HTTP client, whose connections go through the same
  // check.
  auto cl = newClient(sock, StringWriter(&out));
  ASSERT_TRUE(cl.has_value()) << cl.error().text();
  auto resp = cl->Do(base::Context::Background(), "GET", "/v0/status");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->ReadAll(100).value_or(""), "own");
  resp->Close();
  // No descriptor names the socket file any more (the client's kept
  // connection is a socket, not the file).
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // An entry can vanish between listing and reading, for example the descriptor of a connection
    // that was just closed. With ec this gives an empty path, which differs from sock, where the
    // other overload would throw.
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), sock) << e.path();
  }
  (*own)->Close();
  // Checked again at the end, so it also covers the requests made after the links were tried.
  EXPECT_TRUE(other.Requests().empty());
  // Needed because the hook refers to mainPID, a local variable that ends with this test, while
  // the hooks themselves live on.
  serviceHooks() = DefaultServiceHooks();
}

}  // namespace
}  // namespace kavri::cli
