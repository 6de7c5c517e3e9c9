// The self-upgrade trigger: a script standing in for the command-line tool
// beside a copy of this test program answers the checks and runs the
// detached upgrade; the non-root path runs its commands on a recording
// runner; the upgrade log's fallback refuses planted files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/upgrade.h"
#include "internal/base/exec.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers by the files beside it: "fail" makes the JSON check fail, "json"
// and "text" are the two checks' answers; "upgrade --yes" prints its
// arguments, its pid and its session. Every call is appended to "calls".
constexpr std::string_view kToolScript = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1 $2 $3" in
"upgrade --check --json")
  if [ -f "$d/fail" ]; then echo "check broke" >&2; exit 1; fi
  cat "$d/json"; exit 0;;
"upgrade --check "*)
  cat "$d/text"; exit 0;;
"upgrade --yes"*)
  echo "ran: $*"
  echo "pid $$ sid $(cut -d' ' -f6 /proc/$$/stat)"
  exit 0;;
esac
exit 2
)sh";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string reQuote(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

void put(const std::string& path, std::string_view body) { std::ofstream(path) << body; }

// The effective user id seen by the trigger, for the scope.
struct Euid {
  explicit Euid(uint32_t id) {
    prev = SetCurrentEuidFunc([id] { return id; });
  }
  ~Euid() { SetCurrentEuidFunc(prev); }
  std::function<uint32_t()> prev;
};

// An install directory with a copy of this program as the agent and the
// script as the tool, an agent on it, and the trigger's operations put back
// at the end.
struct TriggerFixture {
  keystore::testutil::TempDir dir;
  std::string bin = dir / "bin";
  std::string exe = bin + "/kavri-agent";
  std::string tool = bin + "/kavri";
  std::string logPath = dir / "log/kavri-upgrade.log";
  std::string socket = dir / "kavri.sock";
  base::FakeClock clock;  // outlives the agent's tasks
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t{*a};
  UpgradeTriggerOps prevOps;

  explicit TriggerFixture(bool withTool = true) {
    fs::create_directories(bin);
    fs::copy_file(base::ExecutablePath().value(), exe);
    if (withTool) {
      put(tool, kToolScript);
      ::chmod(tool.c_str(), 0755);
    }
    a->SetExePath(exe);
    a->SetSocketPath(socket);
    {
      std::lock_guard lk(t.mu());
      t.lifecycle().upgradeClock = &clock;
    }
    UpgradeTriggerOps ops;
    ops.launch = [this](const std::string& tl, const std::vector<std::string>& args) {
      return launchUpgradeDetached(logPath, tl, args);
    };
    prevOps = setUpgradeTriggerOps(ops);
  }
  ~TriggerFixture() {
    a.reset();
    setUpgradeTriggerOps(prevOps);
  }
  void answer(std::string_view json, std::string_view text = "") {
    put(bin + "/json", json);
    put(bin + "/text", text);
  }
  std::string calls() { return slurp(bin + "/calls"); }
  base::Result<std::string> trigger() { return a->runUpgradeAction(base::Context::Background()); }
  // Waits until the log holds needle (the detached process writes it).
  bool logHolds(const std::string& needle) {
    for (int i = 0; i < 1000; i++) {
      if (slurp(logPath).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(UpgradeTriggerTest, RootLaunchesDetachedOnceUntilTheReset) {
  Euid root(0);
  base::LogCapture logs;
  TriggerFixture f;
  f.answer(R"({"available":false,"current":"1.0.0","latest":"1.0.0","target":""})");
  ASSERT_EQ(f.trigger().value_or("error"), "up-to-date");
  EXPECT_EQ(f.calls(), "upgrade --check --json --socket " + f.socket + "\n");

  f.answer(R"({"available":true,"current":"1.0.0","latest":"1.1.0","target":"1.1.0"})");
  ASSERT_EQ(f.trigger().value_or("error"),
            "upgrade scheduled (staggered); agent will re-exec, new version reports on reconnect");
  // The launch waits for the random pause, the reset for its 600 s.
  ASSERT_TRUE(f.clock.WaitForSleepers(2));
  EXPECT_EQ(f.trigger().value_or("error"), "upgrade already in progress");
  f.clock.Advance(30s);

  const std::string args = "upgrade --yes --socket " + f.socket;
  ASSERT_TRUE(f.logHolds("sid ")) << slurp(f.logPath);
  std::string log = slurp(f.logPath);
  std::regex shape("\n===== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d) launching " +
                   reQuote(f.tool) + " \\[" + reQuote(args) + "\\] =====\nran: " + reQuote(args) +
                   "\npid (\\d+) sid (\\d+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, shape)) << log;
  EXPECT_EQ(m[2], m[3]) << "the upgrade leads a session of its own";
  EXPECT_NE(std::stoi(m[3]), ::getsid(0));
  EXPECT_TRUE(logs.Contains("agent: detached " + f.tool + " [" + args + "] started; output → " + f.logPath));
  // Reaped when it ended: no zombie left behind.
  const std::string proc = "/proc/" + std::string(m[2]);
  for (int i = 0; i < 1000 && fs::exists(proc); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc));

  // The launch went; the flag stays until the reset.
  EXPECT_EQ(f.trigger().value_or("error"), "upgrade already in progress");
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(570s);
  for (int i = 0; i < 1000 && f.t.lifecycle().upgradeInProgress.load(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.trigger().value_or("error"),
            "upgrade scheduled (staggered); agent will re-exec, new version reports on reconnect");
}

TEST(UpgradeTriggerTest, CheckAnswers) {
  Euid root(0);
  struct Case {
    std::string name;
    std::string json, text;
    bool fail;
    std::string want;  // the answer, or "error: " and the error
  };
  const std::string tool = "<tool>";
  std::vector<Case> cases = {
      {"text: available", "not json", "可升级到 1.1.0\n  运行 sudo kavri upgrade 执行\n", false,
       "upgrade scheduled (staggered); agent will re-exec, new version reports on reconnect"},
      {"text: current", "", "✓ 已是最新 (1.0.0)\n", false, "up-to-date"},
      {"text: unknown", "{oops", "hello\n", false,
       "error: trigger_upgrade: check failed: <tool> upgrade --check: unrecognized output: hello"},
      {"json without the key", "{}", "", false, "up-to-date"},
      {"failed run", "", "", true,
       "error: trigger_upgrade: check failed: <tool> upgrade --check --json: exit status 1 (stderr: check broke)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TriggerFixture f;
    f.a->SetSocketPath("");
    UpgradeTriggerOps ops;
    std::atomic<int> launches{0};
    ops.launch = [&](const std::string&, const std::vector<std::string>& args) {
      EXPECT_EQ(args, (std::vector<std::string>{"upgrade", "--yes"}));
      launches++;
      return base::Status(base::Ok());
    };
    ops.jitter = [] { return base::Duration(0); };
    setUpgradeTriggerOps(ops);
    f.answer(c.json, c.text);
    if (c.fail) put(f.bin + "/fail", "");
    auto got = f.trigger();
    std::string text = got ? *got : "error: " + got.error().text();
    size_t at;
    while ((at = text.find(f.tool)) != std::string::npos) text.replace(at, f.tool.size(), tool);
    EXPECT_EQ(text, c.want);
    if (c.want.starts_with("upgrade scheduled")) {
      for (int i = 0; i < 1000 && launches == 0; i++) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(launches.load(), 1);
    } else {
      EXPECT_FALSE(f.t.lifecycle().upgradeInProgress.load()) << "nothing launched: a later trigger may go";
    }
  }
}

TEST(UpgradeTriggerTest, UnusableTool) {
  Euid root(0);
  struct Case {
    std::string name;
    std::function<void(const std::string& tool)> make;
    std::string verdict;
  };
  std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "missing"},
      {"not executable", [](const std::string& p) { put(p, "#!/bin/sh\n"), ::chmod(p.c_str(), 0644); },
       "not-executable"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "not-regular"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TriggerFixture f(false);
    c.make(f.tool);
    std::atomic<int> checks{0};
    UpgradeTriggerOps ops;
    ops.check = [&](const std::string&, const std::string&) -> base::Result<bool> {
      checks++;
      return true;
    };
    setUpgradeTriggerOps(ops);
    auto got = f.trigger();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("trigger_upgrade: kavri CLI 不可用(" + c.verdict + "): "))
        << got.error().text();
    EXPECT_EQ(checks.load(), 0);
  }
}

TEST(UpgradeTriggerTest, NonRootDelegatesToTheRootService) {
  Euid user(1000);
  TriggerFixture f;
  base::RecordingRunner runner;
  base::CommandRunner* prevRunner = setUpgradeCommandRunner(&runner);
  const std::string ready =
      "systemctl show -p LoadState -p ActiveState -p UnitFileState kavri-agent-upgrade.path "
      "kavri-agent-upgrade.service";
  std::string triggerDir = f.dir / "var/lib/kavri-agent";
  UpgradeTriggerOps ops;
  ops.writeTrigger = [&] { return writeUpgradeTriggerIn(triggerDir, base::Time::Now()); };
  setUpgradeTriggerOps(ops);

  // The units are not there: refused before any check.
  runner.On({"systemctl", "show"},
            "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n\n"
            "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n");
  auto got = f.trigger();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "trigger_upgrade: 升级助手未安装(缺 kavri-agent-upgrade.path/.service),请重装 agent 包后重试");
  EXPECT_EQ(runner.Lines(), std::vector<std::string>{ready});

  // Installed, the path unit stopped but enabled (as an install leaves it
  // while it runs): the check runs, then the trigger file is written, for
  // the path unit to find once it runs again.
  runner.ClearCalls();
  runner.On({"systemctl", "show"},
            "LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n\n"
            "LoadState=loaded\nActiveState=inactive\nUnitFileState=static\n");
  runner.On({f.tool, "upgrade", "--check", "--json"}, R"({"available":true})");
  EXPECT_EQ(f.trigger().value_or("error"), "已委托 root 升级助手;升级后新版本随重连上报");
  EXPECT_EQ(runner.Lines(), (std::vector<std::string>{ready, f.tool + " upgrade --check --json --socket " + f.socket}));
  std::string body = slurp(triggerDir + "/upgrade.request");
  EXPECT_TRUE(std::regex_match(body, std::regex("trigger \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"))) << body;
  struct stat st {};
  ASSERT_EQ(::stat((triggerDir + "/upgrade.request").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(triggerDir), fs::directory_iterator()), 1) << "no temporary file left";
  EXPECT_EQ(f.trigger().value_or("error"), "upgrade already in progress");

  // A trigger file that cannot be written clears the flag: the next
  // trigger tries again.
  f.t.lifecycle().upgradeInProgress.store(false);
  triggerDir = f.dir / "blocker/kavri-agent";
  put(f.dir / "blocker", "a file where the directory should be");
  for (int i = 0; i < 2; i++) {
    got = f.trigger();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("trigger_upgrade: 写触发文件失败: mkdir " + triggerDir + ": "))
        << got.error().text();
    EXPECT_FALSE(f.t.lifecycle().upgradeInProgress.load());
  }
  setUpgradeCommandRunner(prevRunner);
}

// The helper serves a request when both units are loaded and the path unit
// watches, or is stopped but enabled (an install's time, or until a boot).
TEST(UpgradeTriggerTest, TheHelperServesWhenItsPathUnitWatchesOrIsEnabled) {
  // The path unit's block; the service's follows it.
  auto shown = [](std::string_view load, std::string_view active, std::string_view file,
                  std::string_view serviceLoad = "loaded") {
    return fmt::format(
        "LoadState={}\nActiveState={}\nUnitFileState={}\n\nLoadState={}\nActiveState=inactive\n"
        "UnitFileState=static\n",
        load, active, file, serviceLoad);
  };
  struct Case {
    std::string shown;
    bool serves;
  };
  const Case cases[] = {
      {shown("loaded", "active", "enabled"), true},
      {shown("loaded", "inactive", "enabled"), true},    // stopped by an install
      {shown("loaded", "active", "disabled"), true},     // disabled, still watching until stopped
      {shown("loaded", "inactive", "disabled"), false},  // disabled and stopped by the operator
      {shown("loaded", "inactive", "enabled-runtime"), false},
      {shown("loaded", "failed", "enabled"), false},
      {shown("masked", "inactive", "masked"), false},
      {shown("not-found", "inactive", ""), false},
      {shown("loaded", "active", "enabled", "not-found"), false},  // the service is missing
      {shown("loaded", "active", "enabled", "bad-setting"), false},
      // Keys in another order, no empty line at the end.
      {"UnitFileState=enabled\nActiveState=inactive\nLoadState=loaded\n\nLoadState=loaded", true},
      // One unit's answer, three, none, or not "Key=Value".
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", false},
      {shown("loaded", "active", "enabled") + "\nLoadState=loaded\n", false},
      {"", false},
      {"loaded\nactive\nenabled\n\nloaded\n", false},
      // The same key twice in a block: no answer to trust.
      {"LoadState=loaded\nActiveState=active\nActiveState=inactive\n\nLoadState=loaded\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upgradeHelperServes(c.shown), c.serves) << c.shown;
  }
  // A query that fails is no answer, whatever it printed.
  base::RecordingRunner runner;
  base::CommandRunner* prevRunner = setUpgradeCommandRunner(&runner);
  runner.On({"systemctl", "show"}, shown("loaded", "active", "enabled"), base::Error::New("exit status 1"));
  EXPECT_FALSE(defaultUpgradeHelperReady());
  runner.On({"systemctl", "show"}, shown("loaded", "active", "enabled"));
  EXPECT_TRUE(defaultUpgradeHelperReady());
  setUpgradeCommandRunner(prevRunner);
}

// An agent whose install's files are not its release's (an older tool
// upgraded only the programs) asks the root upgrade service once for its
// version: not when the files are the release's, not again for the same
// version, not without a ready service; a failed request is tried again at
// the next start.
TEST(UpgradeTriggerTest, AskingForTheInstallFilesOncePerVersion) {
  keystore::testutil::TempDir dir;
  const std::string unit = dir / "helper.service", up = dir / "up", marker = dir / "upgrade.asked";
  const std::vector<upgrade::InstallFile> files = {{unit, "new helper\n", 0644, true}, {up, "up\n", 0755, false, true}};
  auto put = [](const std::string& path, const std::string& text, mode_t mode) {
    keystore::testutil::WriteText(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  put(unit, "new helper\n", 0644);
  put(up, "up\n", 0755);
  int requests = 0;
  bool ready = true, writable = true;
  UpgradeTriggerOps ops;
  ops.helperReady = [&] { return ready; };
  ops.writeTrigger = [&]() -> base::Status {
    if (!writable) return base::Fail(base::Error::New("read-only"));
    requests++;
    return base::Ok();
  };
  auto ask = [&](std::string_view version) {
    auto r = askHelperForInstallFiles(ops, files, marker, version);
    return r ? (*r ? "asked" : "quiet") : "failed: " + r.error().text();
  };
  EXPECT_EQ(ask("v2.0.0"), "quiet");
  EXPECT_FALSE(fs::exists(marker));
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"an earlier helper", [&] { put(unit, "old helper\n", 0644); }},
      {"a mode", [&] { put(up, "up\n", 0700); }},
      {"a missing file", [&] { fs::remove(up); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(unit, "new helper\n", 0644);
    put(up, "up\n", 0755);
    fs::remove(marker);
    c.change();
    requests = 0;
    ready = false;
    EXPECT_EQ(ask("v2.0.0"), "quiet");
    ready = true;
    writable = false;
    EXPECT_EQ(ask("v2.0.0"), "failed: read-only");
    EXPECT_FALSE(fs::exists(marker));
    writable = true;
    EXPECT_EQ(ask("v2.0.0"), "asked");
    EXPECT_EQ(ask("v2.0.0"), "quiet");
    EXPECT_EQ(requests, 1);
    // The next release's first start asks again.
    EXPECT_EQ(ask("v2.1.0"), "asked");
    EXPECT_EQ(requests, 2);
  }
  // A link there is the operator's choice: the release's as far as the
  // agent can tell.
  put(unit, "new helper\n", 0644);
  fs::remove(up);
  fs::create_symlink(unit, up);
  fs::remove(marker);
  EXPECT_EQ(ask("v3.0.0"), "quiet");
}

TEST(UpgradeTriggerTest, TriggerFileReplacesThePrevious) {
  keystore::testutil::TempDir dir;
  std::string d = dir / "run";
  ASSERT_TRUE(writeUpgradeTriggerIn(d, base::Time::Date(2026, 12, 1, 10, 0, 0, 0)).has_value());
  ASSERT_TRUE(writeUpgradeTriggerIn(d, base::Time::Date(2026, 12, 1, 11, 0, 5, 900000000, 3600)).has_value());
  EXPECT_EQ(slurp(d + "/upgrade.request"), "trigger 2026-12-01T10:00:05Z\n");
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(UpgradeTriggerTest, UpgradeLogAndItsFallback) {
  keystore::testutil::TempDir dir;
  // The log's directory is made when missing.
  std::string primary = dir / "var/log/kavri-upgrade.log";
  auto log = openUpgradeExecLog(primary, dir / "tmp");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->path, primary);

  // The log directory cannot be made: the fallback, when it is safe.
  put(dir / "blocker", "");
  const std::string unusable = dir / "blocker/log/kavri-upgrade.log";
  const std::string tmp = dir / "tmp";
  const std::string fallback = tmp + "/kavri-upgrade.log";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing there", [] {}, fallback},
      {"our own file", [&] { put(fallback, "earlier\n"); }, fallback},
      {"a link", [&] { fs::create_symlink(dir / "victim", fallback); }, "/dev/null"},
      {"a second link to a file", [&] { put(dir / "victim", ""), fs::create_hard_link(dir / "victim", fallback); },
       "/dev/null"},
      {"a FIFO", [&] { ::mkfifo(fallback.c_str(), 0644); }, "/dev/null"},
      {"a directory", [&] { fs::create_directory(fallback); }, "/dev/null"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's file", [&] { put(fallback, ""), (void)::chown(fallback.c_str(), 65534, 65534); },
                     "/dev/null"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp);
    fs::remove(dir / "victim");
    fs::create_directories(tmp);
    c.plant();
    auto got = openUpgradeExecLog(unusable, tmp);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, c.want);
    ASSERT_EQ(::write(got->fd.get(), "x", 1), 1);
    if (c.want == fallback) {
      EXPECT_TRUE(slurp(fallback).ends_with("x"));
    }
    EXPECT_TRUE(!fs::exists(dir / "victim") || fs::file_size(dir / "victim") == 0)
        << "nothing created or written through a link";
  }
}

TEST(UpgradeTriggerTest, InheritedChildrenAreReaped) {
  // Stands in for an upgrade an earlier image of this process started.
  auto pid = base::StartDetached("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(pid.has_value());
  const std::string proc = "/proc/" + std::to_string(*pid);
  adoptInheritedChildren();
  for (int i = 0; i < 1000 && fs::exists(proc); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc)) << "still a zombie";
}

}  // namespace
}  // namespace kavri::agent
