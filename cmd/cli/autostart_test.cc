#include "cmd/cli/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"

namespace kavri::cli {
namespace {

using testing::Outcome;
using testing::RunInMountNamespace;
using testing::RunMain;
using testing::TempDir;

// The drop-in as it must be on disk, byte for byte.
std::string WantDropIn(bool on) {
  return std::string(
             "# Managed by \"kavri autostart\" — do not edit by hand.\n"
             "#\n") +
         (on ? "# 开机自动连接:开启。\n"
               "# 开机 daemon 恢复会话后自动把隧道 up 起来(重试到网络可达),重启即自动回到 mesh。\n"
             : "# 开机自动连接:关闭。\n"
               "# 开机只起 daemon,隧道不自动 up(需要时手动 `sudo kavri up`)。\n") +
         "#\n"
         "# 这个 drop-in 是开机 auto-up 的【唯一有效值】:agent 把 KAVRI_AUTO_UP 当作\n"
         "# --auto-up 的【三态覆盖】(显式 0 ⇒ 强制关,显式 1 ⇒ 强制开,不出现 ⇒ 看 argv)。\n"
         "# 所以即使 base unit 的 ExecStart 带着 --auto-up(它必须带 —— 否则人工 restart /\n"
         "# 崩溃拉起 / 主机重启之后 agent 会【活着但从不 Up】),这里的 =0 也压得住它。\n"
         "#\n"
         "# 注意:把本文件【删掉】不等于关闭开机自动连接 —— 那只是回到 unit 的默认态,\n"
         "# 而默认态就是自动连接。要关请用 `sudo kavri autostart off`(它写 =0)。\n"
         "[Service]\n" +
         (on ? "Environment=KAVRI_AUTO_UP=1\n" : "Environment=KAVRI_AUTO_UP=0\n");
}

// systemctl through a recording runner, the drop-in under a directory of
// the test's own, output captured.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AutostartHooks& h = autostartHooks();
    h.runner = &runner;
    h.root = dir.path();
    h.out = StringWriter(&out);
    h.err = StringWriter(&err);
    h.geteuidFn = [this] { return euid; };
  }
  void TearDown() override { autostartHooks() = DefaultAutostartHooks(); }

  std::string DropInPath() const { return dir.path() + std::string(kAutostartDropInFile); }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  TempDir dir;
  base::RecordingRunner runner;
  std::string out, err;
  uid_t euid = 0;
};

TEST_F(AutostartTest, OnAndOffWriteTheDropInAndCallSystemctl) {
  const mode_t old_umask = ::umask(077);  // the file's mode is exact whatever the umask
  ASSERT_TRUE(systemdCmdAutostart({"on", "ignored"}));
  EXPECT_EQ(base::ReadFile(DropInPath()).value(), WantDropIn(true));
  EXPECT_EQ(base::ReadFile(DropInPath()).value().size(), WantDropIn(true).size());
  EXPECT_EQ(Mode(DropInPath()), 0644u);
  EXPECT_EQ(runner.Lines(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable kavri-agent"}));
  EXPECT_EQ(out,
            "已启用开机自动连接(下次开机/重启后自动连上 mesh)。\n"
            "要现在就连上:sudo kavri up(或 sudo systemctl restart kavri-agent)。\n");

  runner.ClearCalls();
  out.clear();
  ASSERT_TRUE(systemdCmdAutostart({"off"}));
  EXPECT_EQ(base::ReadFile(DropInPath()).value(), WantDropIn(false));
  EXPECT_EQ(Mode(DropInPath()), 0644u);
  EXPECT_EQ(runner.Lines(), std::vector<std::string>{"systemctl daemon-reload"});
  EXPECT_EQ(out,
            "已关闭开机自动连接(下次开机只起 agent,不再自动 up)。当前会话不受影响。\n"
            "要现在就断开:sudo kavri down。要改回自动连接:sudo kavri autostart on。\n");
  // A directory that has to be made is 0755 under the usual umask.
  ::umask(022);
  TempDir fresh;
  autostartHooks().root = fresh.path();
  ASSERT_TRUE(systemdAutostartSet(true));
  EXPECT_EQ(Mode(fresh.path() + std::string(kAutostartDropInDir)), 0755u);
  ::umask(old_umask);
}

TEST_F(AutostartTest, FailuresAndRefusals) {
  euid = 1000;
  base::Status st = systemdAutostartSet(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "autostart on 需要 root:请用 sudo kavri autostart on");
  EXPECT_FALSE(base::ReadFile(DropInPath()).has_value());
  EXPECT_TRUE(runner.Lines().empty());

  euid = 0;
  // systemctl's standard error goes to the tool's standard error, its
  // standard output to the tool's.
  runner.OnCall({"systemctl", "daemon-reload"}, [](const base::RecordingRunner::Call&) {
    return base::CommandResult{"said on stdout\n", base::Error::New("exit status 1"), "Failed to connect to bus\n"};
  });
  st = systemdAutostartSet(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemctl [daemon-reload]: exit status 1");
  EXPECT_EQ(out, "said on stdout\n");
  EXPECT_EQ(err, "Failed to connect to bus\n");
  // The drop-in stays for a later daemon-reload.
  EXPECT_EQ(base::ReadFile(DropInPath()).value(), WantDropIn(false));

  // A file where the directory must be.
  TempDir blocked;
  ASSERT_TRUE(base::MkdirAll(blocked.path() + "/etc/systemd", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(blocked.path() + "/etc/systemd/system", "x", 0644));
  autostartHooks().root = blocked.path();
  st = systemdAutostartSet(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("autostart on: 创建 drop-in 目录: mkdir ")) << st.error().text();
}

// The decision from the start line systemd has loaded, as busctl shows it:
// the unit's KAVRI_AUTO_UP when it decides, else --auto-up as the agent
// parses its flags; unknown when systemd or the start line cannot tell.
TEST_F(AutostartTest, StatusFromTheLoadedStartLine) {
  const std::string object = "/org/freedesktop/systemd1/unit/kavri_2dagent_2eservice";
  const std::vector<std::string> unitCall = {
      "busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object, "org.freedesktop.systemd1.Unit"};
  const std::vector<std::string> serviceCall = {
      "busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object, "org.freedesktop.systemd1.Service"};
  auto unit = [](const std::string& state) {
    return "{\"type\":\"s\",\"data\":\"" + state +
           "\"}\n{\"type\":\"s\",\"data\":\"\"}\n{\"type\":\"as\",\"data\":[]}\n";
  };
  auto service = [](const std::string& args, const std::string& env) {
    return "{\"type\":\"a(sasasttttuii)\",\"data\":[[\"/usr/local/bin/kavri-agent\",[\"/usr/local/bin/kavri-agent\"" +
           args + "],[],0,0,0,0,0,0,0]]}\n{\"type\":\"as\",\"data\":[" + env +
           "]}\n{\"type\":\"a(sb)\",\"data\":[]}\n{\"type\":\"as\",\"data\":[]}\n{\"type\":\"as\",\"data\":[]}\n"
           "{\"type\":\"s\",\"data\":\"\"}\n";
  };
  const std::string on = "开机自动连接:已启用(重启后自动连上 mesh)\n";
  const std::string off = "开机自动连接:未启用(agent 开机自启,但隧道需手动 sudo kavri up)\n";
  const std::string unknown =
      "开机自动连接:无法确定(systemd 不可用或 kavri-agent 单元未加载)\n"
      "  可自行核对:systemctl show -p ExecStart -p Environment kavri-agent\n";
  const std::string onLine = "on(开机自动连接)", offLine = "off(agent 开机自启,隧道需手动 up)",
                    unknownLine = "unknown(systemd 不可用/单元未加载,无法判定)";
  struct Case {
    std::string name, unit, service;
    bool fails;
    std::string status_out, line;
  };
  const Case cases[] = {
      {"the variable on", unit("loaded"), service(",\"--auto-up\"", "\"KAVRI_AUTO_UP=1\""), false, on, onLine},
      {"the variable off over the flag", unit("loaded"), service(",\"--auto-up\"", "\"KAVRI_AUTO_UP=0\""), false, off,
       offLine},
      {"the flag, from the unit's variable", unit("loaded"),
       service(",\"$KAVRI_AGENT_FLAGS\"", "\"KAVRI_AGENT_FLAGS=--magic-dns --auto-up\""), false, on, onLine},
      {"a value flag takes the next word", unit("loaded"), service(",\"--hostname\",\"--auto-up\"", ""), false, off,
       offLine},
      {"a start line that cannot be told", unit("loaded"), service(",\"--auto-up\",\"$USER\"", ""), false, unknown,
       unknownLine},
      {"not loaded", unit("not-found"), "", false, unknown, unknownLine},
      {"no systemd", "", "", true, unknown, unknownLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.On(unitCall, c.unit, c.fails ? base::Error::New("exit status 1") : base::Error());
    runner.On(serviceCall, c.service);
    runner.ClearCalls();
    out.clear();
    ASSERT_TRUE(systemdCmdAutostart({}));
    EXPECT_EQ(out, c.status_out);
    std::vector<std::string> calls = {"busctl --json=short get-property org.freedesktop.systemd1 " + object +
                                      " org.freedesktop.systemd1.Unit LoadState FragmentPath DropInPaths"};
    if (c.unit.find("\"loaded\"") != std::string::npos) {
      calls.push_back("busctl --json=short get-property org.freedesktop.systemd1 " + object +
                      " org.freedesktop.systemd1.Service ExecStartEx Environment EnvironmentFiles UnsetEnvironment "
                      "PassEnvironment PAMName");
    }
    EXPECT_EQ(runner.Lines(), calls);
    EXPECT_EQ(autostartStatusLine(), c.line);
    // kavri status shows the same state.
    testing::ScriptedAgent agent;
    agent.On("GET /v0/status", 200, "{}");
    Outcome o = RunMain({"status", "--socket=" + agent.socket()});
    EXPECT_TRUE(o.out.ends_with("autostart:  " + c.line + "\n")) << o.out;
  }
}

// The built program as root in a mount namespace of its own: a tmpfs over
// /etc/systemd/system and a recording systemctl and busctl first on PATH.
TEST(AutostartRootTest, BuiltProgramInAMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/etc/systemd/system", F_OK) != 0) {
    GTEST_SKIP() << "no /etc/systemd/system";
  }
  TempDir dir;
  const std::string bin = dir.Path("bin");
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/systemctl",
                                    "#!/bin/sh\n"
                                    "echo \"$*\" >> " +
                                        dir.Path("calls") +
                                        "\n"
                                        "if [ \"$1\" = enable ]; then echo 'Created symlink' >&2; fi\n",
                                    0755));
  // busctl answers the unit's properties, then the service's.
  ASSERT_TRUE(base::WriteFileAtomic(
      bin + "/busctl",
      "#!/bin/sh\necho \"busctl $*\" >> " + dir.Path("calls") +
          "\nif [ \"$5\" = org.freedesktop.systemd1.Unit ]; then\n"
          "  printf '%s\\n' '{\"type\":\"s\",\"data\":\"loaded\"}' '{\"type\":\"s\",\"data\":\"\"}' "
          "'{\"type\":\"as\",\"data\":[]}'\nelse\n  cat " +
          dir.Path("service") + "\nfi\n",
      0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      dir.Path("service"),
      "{\"type\":\"a(sasasttttuii)\",\"data\":[[\"/usr/local/bin/kavri-agent\",[\"/usr/local/bin/kavri-agent\","
      "\"--auto-up\"],[],0,0,0,0,0,0,0]]}\n{\"type\":\"as\",\"data\":[\"KAVRI_AUTO_UP=0\"]}\n"
      "{\"type\":\"a(sb)\",\"data\":[]}\n{\"type\":\"as\",\"data\":[]}\n{\"type\":\"as\",\"data\":[]}\n"
      "{\"type\":\"s\",\"data\":\"\"}\n",
      0644));
  const std::string conf = std::string(kAutostartDropInFile);
  const std::string script =
      "mount -t tmpfs tmpfs /etc/systemd/system\n"
      "export PATH=" +
      bin +
      ":$PATH\n"
      "'" KAVRI_CLI_BINARY "' autostart on > " +
      dir.Path("on.out") + " 2> " + dir.Path("on.err") +
      "\n"
      "cp " +
      conf + " " + dir.Path("conf") +
      "\n"
      "stat -c '%a' " +
      std::string(kAutostartDropInDir) + " " + conf + " > " + dir.Path("modes") +
      "\n"
      "'" KAVRI_CLI_BINARY "' autostart status > " +
      dir.Path("status.out") +
      "\n"
      "if setpriv --reuid=65534 --regid=65534 --clear-groups '" KAVRI_CLI_BINARY
      "' autostart on "
      "2> " +
      dir.Path("nonroot.err") + "; then exit 9; else echo $? > " + dir.Path("nonroot.code") + "; fi\n";
  auto r = RunInMountNamespace(script, std::chrono::seconds(20));
  if (!r) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(r->ok()) << r->err.text() << "\n" << r->output;
  EXPECT_EQ(base::ReadFile(dir.Path("on.out")).value(),
            "已启用开机自动连接(下次开机/重启后自动连上 mesh)。\n"
            "要现在就连上:sudo kavri up(或 sudo systemctl restart kavri-agent)。\n");
  EXPECT_EQ(base::ReadFile(dir.Path("on.err")).value(), "Created symlink\n");
  EXPECT_EQ(base::ReadFile(dir.Path("conf")).value(), WantDropIn(true));
  EXPECT_EQ(base::ReadFile(dir.Path("modes")).value(), "755\n644\n");
  const std::string busctl =
      "busctl --json=short get-property org.freedesktop.systemd1 "
      "/org/freedesktop/systemd1/unit/kavri_2dagent_2eservice "
      "org.freedesktop.systemd1.";
  EXPECT_EQ(base::ReadFile(dir.Path("calls")).value(),
            "daemon-reload\nenable kavri-agent\n" + busctl + "Unit LoadState FragmentPath DropInPaths\n" + busctl +
                "Service ExecStartEx Environment EnvironmentFiles UnsetEnvironment PassEnvironment PAMName\n");
  EXPECT_EQ(base::ReadFile(dir.Path("status.out")).value(),
            "开机自动连接:未启用(agent 开机自启,但隧道需手动 sudo kavri up)\n");
  EXPECT_EQ(base::ReadFile(dir.Path("nonroot.err")).value(),
            "kavri: autostart on 需要 root:请用 sudo kavri autostart on\n");
  EXPECT_EQ(base::ReadFile(dir.Path("nonroot.code")).value(), "1\n");
  // The host's own directory was never touched.
  EXPECT_NE(::access(conf.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kavri::cli
