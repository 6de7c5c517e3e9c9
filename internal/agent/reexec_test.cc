/*
 * Tests the daemon's re-exec at two levels. The process tests start ReexecHelper.Run as a child
 * with a state file and a mode, let it replace its image or hang, and judge it by exit status,
 * printed lines and the state file it leaves. The in-process tests drive an Agent over the Mock
 * tunnel with replaced hooks or a stubbed exec, so that a re-exec fails inside the test binary and
 * the marker, alarm and recovery can be watched. The exec and argv functions are process-wide, so
 * ExecRecorder puts the previous ones back when it goes.
 */
#include "internal/agent/reexec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/agent/selfexec_test.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path dir;
  TempDir() {
    // Process id plus object address keep test processes and live objects apart; a leftover with
    // the same name is removed before use.
    dir = fs::temp_directory_path() /
          ("kavri-reexec-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

std::shared_ptr<Agent> newAgent() {
  return Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
}

// The daemon's side of a re-exec, run as its own process: an Agent over
// the Mock tunnel with the state file KAVRI_TEST_STATE and the watcher.
// The first image prints "GEN1 pid=<pid>" and queues a request by
// KAVRI_TEST_MODE ("markup", "enroll", "hang" or "hang-nomark"; the hang
// modes have a tear-down that never ends and exit 75 on the overrun); the
// replaced image prints "GEN2 pid=<pid> pending=<0|1> sentinel=<0|1>".
TEST(ReexecHelper, Run) {
  // This is an ordinary test of the same binary, so a normal run must skip it. Only a child with
  // KAVRI_TEST_HELPER=reexec gets past, and the replaced image comes through here again.
  if (!RunningAsHelper("reexec")) GTEST_SKIP() << "helper process only";
  // Both variables must be set, as a std::string cannot be built from a null pointer; reexecEnv
  // supplies them.
  std::string state = std::getenv("KAVRI_TEST_STATE");
  std::string mode = std::getenv("KAVRI_TEST_MODE");
  auto a = newAgent();
  a->SetStatePersister(NewFilePersister(state));
  if (auto exe = base::ExecutablePath()) a->SetExePath(*exe);
  const bool hang = mode.starts_with("hang");
  // The hooks are, in order, the tear-down, the marker writer and the exit on overrun. The last
  // uses _exit because ordinary exit handling could get stuck behind the hanging tear-down.
  a->SetReexecHooks(
      [hang] {
        // pause returns after a handled signal, so only the loop makes the tear-down endless.
        if (hang)
          for (;;) ::pause();
      },
      [a] { return a->MarkReexecUp(); }, [] { ::_exit(75); });
  bool pending = a->PeekReexecPendingUp();
  // Either trace of an earlier request marks the second image: the marker in the state file or the
  // sentinel in the environment. It must stop here, or it would queue a request again and replace
  // itself without end.
  if (pending || EnrollReexecSentinel()) {
    std::printf("GEN2 pid=%d pending=%d sentinel=%d\n", ::getpid(), pending ? 1 : 0, EnrollReexecSentinel() ? 1 : 0);
    // _exit does not flush stdio, so without this the line would be lost in the buffer.
    std::fflush(stdout);
    ::_exit(0);
  }
  std::printf("GEN1 pid=%d\n", ::getpid());
  // Replacing the image discards unflushed output, and the parent needs this line for the first
  // pid.
  std::fflush(stdout);
  a->StartReexecWatch(base::Context::Background());
  // Set before the request is queued: the watcher already runs and may build the new environment
  // at once.
  if (mode == "enroll") SetEnrollReexecSentinel(true);
  base::Status st = (mode == "enroll" || mode == "hang-nomark") ? a->RequestReexecNoMarkUp() : a->RequestReexec();
  if (!st) ::_exit(2);
  // The re-exec happens on the watcher's side while this thread only keeps the process alive. 20 s
  // outlasts the 3 s tear-down limit yet ends before the parent's 30 s wait, so a missing re-exec
  // shows up as exit 3.
  std::this_thread::sleep_for(20s);
  ::_exit(3);  // the re-exec never came
}

// The helper name must match the one ReexecHelper.Run asks for; otherwise the child skips and
// never prints GEN1.
std::vector<std::string> reexecEnv(const std::string& state, const std::string& mode) {
  return {"KAVRI_TEST_HELPER=reexec", "KAVRI_TEST_STATE=" + state, "KAVRI_TEST_MODE=" + mode, "KAVRI_ENROLL_REEXEC="};
}

// Returns the bytes read back from disk, so that callers can compare the whole file and notice
// even a rewrite that leaves the fields equal.
std::string writeState(const std::string& path) {
  agentstate::AgentState st;
  st.Version = agentstate::kVersion;
  st.DeviceID = "dev-1";
  EXPECT_TRUE(agentstate::Save(path, &st).has_value());
  return *base::ReadFile(path);
}

// An exec keeps the pid, so the same pid in both lines proves replacement in place rather than a
// new child.
TEST(ReexecProcessTest, ImageReplacedInPlace) {
  struct Case {
    std::string mode;
    std::string gen2;
  };
  for (const Case& c : std::vector<Case>{{"markup", "pending=1 sentinel=0"}, {"enroll", "pending=0 sentinel=1"}}) {
    SCOPED_TRACE(c.mode);
    // A fresh directory per case keeps the marker written by "markup" out of the "enroll" run.
    TempDir d;
    std::string state = d.Path("state.json");
    std::string before = writeState(state);
    auto h = HelperProcess::Start("ReexecHelper.Run", reexecEnv(state, c.mode));
    ASSERT_TRUE(h.WaitFor("GEN1 pid=")) << h.seen;
    // The pid survives the exec, so this status is the second image's. Exit 2 would mean a refused
    // request, exit 3 a re-exec that never came.
    int status = h.Wait(30s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << h.seen;
    h.Drain(1s);
    auto gen1 = h.seen.find("GEN1 pid=");
    // 9 is the length of "GEN1 pid=". With "GEN1 pid=4321" at offset 0 the newline is at 13, so 13
    // - 0 - 9 = 4 characters are taken, "4321".
    std::string pid1 = h.seen.substr(gen1 + 9, h.seen.find('\n', gen1) - gen1 - 9);
    // The space after the pid stops a pid such as 43 from matching the start of 4321.
    EXPECT_NE(h.seen.find("GEN2 pid=" + pid1 + " " + c.gen2), std::string::npos) << h.seen;
    if (c.mode == "enroll") {
      EXPECT_EQ(*base::ReadFile(state), before) << "no marker for an enrolment";
    }
  }
}

TEST(ReexecProcessTest, HangingTearDownExits75) {
  for (std::string mode : {"hang", "hang-nomark"}) {
    SCOPED_TRACE(mode);
    TempDir d;
    std::string state = d.Path("state.json");
    std::string before = writeState(state);
    auto start = std::chrono::steady_clock::now();
    auto h = HelperProcess::Start("ReexecHelper.Run", reexecEnv(state, mode));
    int status = h.Wait(30s);
    h.Drain(500ms);
    ASSERT_TRUE(WIFEXITED(status)) << status << h.seen;
    EXPECT_EQ(WEXITSTATUS(status), 75) << h.seen;
    // A lower bound only: an earlier exit 75 would not have come from the 3 s limit, while a slow
    // machine cannot fail this check.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(h.seen.find("agent: reexec graceful-down timed out after 3s; self-restarting (exit 75)"),
              std::string::npos)
        << h.seen;
    auto loaded = agentstate::Load(state);
    ASSERT_TRUE(loaded.has_value());
    // The tear-down never returned, yet the marker must be there: the overrun path has to write it
    // before exit 75, so that the restarted process knows to come up again.
    if (mode == "hang") {
      EXPECT_TRUE(loaded->ReexecPendingUp);
    } else {
      EXPECT_EQ(*base::ReadFile(state), before) << "the state file is byte-identical";
    }
  }
}

// Stands in for the image replacement during its lifetime. The stub must return an error, since a
// returning exec is by contract a failed one. It runs on the watcher's side, hence the mutex, and
// it captures this, so the object must outlive any re-exec under way.
struct ExecRecorder {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> envs;
  base::Signal called;
  ExecFunc prevExec;
  ArgvFunc prevArgv;
  ExecRecorder() {
    prevExec = setReexecExecFn(
        [this](const std::string& p, const std::vector<std::string>&, const std::vector<std::string>& env) {
          std::lock_guard lk(mu);
          paths.push_back(p);
          envs.push_back(env);
          called.Notify();
          return base::Errorf("exec format error");
        });
    prevArgv = setReexecArgvFn([] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"x"}); });
  }
  ~ExecRecorder() {
    // Puts back what was installed before, not a default, so nested recorders unwind correctly.
    setReexecExecFn(prevExec);
    setReexecArgvFn(prevArgv);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return paths.size();
  }
};

TEST(ReexecTest, ConflictAndCoalescing) {
  ExecRecorder rec;
  TempDir d;
  std::string state = d.Path("state.json");
  writeState(state);
  auto a = newAgent();
  agentTestAccess t(*a);
  a->SetStatePersister(NewFilePersister(state));
  a->SetExePath("/nonexistent/kavri-agent");
  std::atomic<int> downs{0};
  a->SetReexecHooks([&] { downs++; }, [&] { return a->MarkReexecUp(); }, [] {});
  a->SetReexecPrepare([] { return base::Status(base::Ok()); });

  // No watcher runs yet, so the request stays in the slot and the next two calls are certain to
  // meet it.
  ASSERT_TRUE(a->RequestReexec().has_value());
  EXPECT_TRUE(a->RequestReexec().has_value()) << "same kind coalesces";
  // The kinds differ in whether the marker is written, so merging them would either lose a wanted
  // marker or write an unwanted one.
  auto conflict = a->RequestReexecNoMarkUp();
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(base::Is(conflict.error(), ErrReexecConflict));
  const auto* ce = base::As<ReexecConflictError>(conflict.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_FALSE(ce->Queued.skipMarkUp);
  EXPECT_TRUE(ce->Requested.skipMarkUp);
  EXPECT_NE(conflict.error().text().find("队列里已排着一个「写 pending-up 标记(升级 / relay "
                                         "self-heal)」的请求,本次请求是「不写 pending-up 标记(入册换钥)」"),
            std::string::npos)
      << conflict.error().text();
  EXPECT_EQ(downs.load(), 0) << "nothing torn down before the watcher runs";

  t.setState(State::kUp);  // a failure in this state starts no auto-up
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  a->StartReexecWatch(ctx);
  ASSERT_TRUE(rec.called.WaitFor(base::Context::Background(), 10s));
  // Two accepted requests give one exec, and the refused one adds none.
  EXPECT_EQ(rec.count(), 1u) << "the queued upgrade request ran once";
  EXPECT_EQ(rec.paths[0], "/nonexistent/kavri-agent");
  EXPECT_EQ(downs.load(), 1);
  EXPECT_TRUE(a->PeekReexecPendingUp()) << "marker written after the tear-down";
  // The failure reason is stored before any other step.
  for (int i = 0; i < 200 && !a->Status().ReexecFailed; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a->Status().ReexecFailedReason,
            "execve /nonexistent/kavri-agent 失败:exec format error(argv source=process-argv)");
  a->ClearReexecPendingUp();
  EXPECT_FALSE(a->PeekReexecPendingUp());
  // Clears the alarm so that the failure does not carry over into later tests through the shared
  // gauge.
  a->clearReexecFailed();
  cancel();
}

// SetExePath is deliberately not called here, which makes the re-exec fail. The state is
// logged_in, from which recovery may start.
TEST(ReexecTest, NoExecutablePathFailsAndAutoUpRecovers) {
  base::LogCapture logs;
  auto a = newAgent();
  agentTestAccess t(*a);
  t.setState(State::kLoggedIn);
  std::atomic<int> ups{0};
  std::atomic<bool> gaugeSeen{false};
  // The recovery hook is auto-up over a bring-up that does what Up does at
  // its end: state "up", then the alarm cleared.
  {
    // The lifecycle fields are guarded by the agent's mutex, and the default hook is checked
    // before it is replaced.
    std::lock_guard lk(t.mu());
    ASSERT_TRUE(static_cast<bool>(t.lifecycle().reexecRecover)) << "New installs the recovery";
    t.lifecycle().reexecRecover = [&](const base::Context& ctx) {
      t.startAutoUp(
          ctx,
          [&](const base::Context&) {
            ups++;
            // Sampled before the alarm is cleared below; afterwards nothing would show that it had
            // been raised.
            gaugeSeen = agentMetrics().reexecFailed.Value() == 1 && a->Status().ReexecFailed;
            t.setState(State::kUp);
            a->clearReexecFailed();
            return base::Status(base::Ok());
          },
          [&] { return a->State() == State::kUp; }, [] {});
    };
  }
  a->SetReexecHooks([] {}, nullptr, [] {});
  a->StartReexecWatch(base::Context::Background());
  ASSERT_TRUE(a->RequestReexec().has_value());
  ASSERT_TRUE(logs.WaitFor("agent: ★ re-exec 失败:启动时没有取到可执行文件路径"));
  // Waiting for the success line, not just the failure line, ensures that the recovery has
  // finished before the checks below.
  ASSERT_TRUE(logs.WaitFor("agent: re-exec 失败后的自愈【成功】:数据面已重新起来,清除 reexecFailed 警报"));
  EXPECT_EQ(ups.load(), 1);
  EXPECT_FALSE(a->Status().ReexecFailed);
  EXPECT_EQ(a->Status().ReexecFailedReason, "");
  EXPECT_EQ(agentMetrics().reexecFailed.Value(), 0);
  EXPECT_TRUE(gaugeSeen.load()) << "flag and gauge were set when Up ran";
}

// Recovery needs state logged_in. With the state held at up it is refused, so alarm and marker
// must both stay.
TEST(ReexecTest, FailureSetsAlarmAndGaugeAndKeepsMarkerWhenNotLoggedIn) {
  base::LogCapture logs;
  TempDir d;
  std::string state = d.Path("state.json");
  writeState(state);
  auto a = newAgent();
  agentTestAccess t(*a);
  a->SetStatePersister(NewFilePersister(state));
  t.setState(State::kUp);  // the tear-down "failed": still up
  a->SetReexecHooks([] {}, [&] { return a->MarkReexecUp(); }, [] {});
  a->StartReexecWatch(base::Context::Background());
  ASSERT_TRUE(a->RequestReexec().has_value());
  ASSERT_TRUE(logs.WaitFor("【无法发起自愈】:state=up(≠ logged_in)"));
  EXPECT_TRUE(a->Status().ReexecFailed);
  EXPECT_EQ(agentMetrics().reexecFailed.Value(), 1);
  EXPECT_TRUE(a->PeekReexecPendingUp());
  a->clearReexecFailed();
  EXPECT_EQ(agentMetrics().reexecFailed.Value(), 0);
  EXPECT_FALSE(a->Status().ReexecFailed);
}

// No watcher is started: the refusal comes from the request call itself, for both kinds.
TEST(ReexecTest, ShutdownRefusesRequests) {
  auto a = newAgent();
  a->BeginShutdown();
  auto st = a->RequestReexec();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "re-exec: agent is shutting down");
  EXPECT_FALSE(a->RequestReexecNoMarkUp().has_value());
}

// Without a persister, marking succeeds without effect, so a later peek finds nothing and clearing
// has to cope with that.
TEST(ReexecTest, MarkerWithoutPersister) {
  auto a = newAgent();
  EXPECT_TRUE(a->MarkReexecUp().has_value());
  EXPECT_FALSE(a->PeekReexecPendingUp());
  a->ClearReexecPendingUp();
}

TEST(ReexecTest, SelfcheckSnapshot) {
  auto a = newAgent();
  // Mount and Dir both fail, but Detail names only Mount, as "is-mountpoint: m".
  selfcheck::Report r{.Verdict = "no",
                      .DerivedCLI = "/x/kavri",
                      .CLI = {"ok", ""},
                      .Mount = {"is-mountpoint", "m"},
                      .Dir = {"dir-missing", "d"}};
  a->SetSelfcheck(r);
  EXPECT_EQ(a->Selfcheck().Verdict, "no");
  EXPECT_EQ(a->Selfcheck().Detail, "is-mountpoint: m");
  r = {.Verdict = "ok", .DerivedCLI = "", .CLI = {"ok", ""}, .Mount = {"ok", ""}, .Dir = {"ok", ""}};
  a->SetSelfcheck(r);
  EXPECT_EQ(a->Selfcheck().Detail, "");
}

TEST(ReexecTest, EnrolmentWaitAndMessages) {
  base::LogCapture logs;
  int polls = 0;
  const base::Context bg = base::Context::Background();
  // The first two polls report no failure and the third does, so a count of 3 shows that polling
  // stops at the first failure.
  waitForEnrollReexec([&] { return std::pair<bool, std::string>(++polls == 3, "boom"); }, bg, 5s, 1ms);
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(logs.Contains("agent: ★ 入册后的 re-exec 失败:boom —— 继续 boot。"));
  waitForEnrollReexec([] { return std::pair<bool, std::string>(false, ""); }, bg, 30ms, 5ms);
  EXPECT_TRUE(logs.Contains("agent: ★ 入册后的 re-exec 在 30ms 内没有把本进程换掉"));
  // A stop request ends the wait at once, with nothing logged.
  logs.Clear();
  auto [stopped, stop] = base::Context::WithCancel(bg);
  // Cancelled before the call, so zero polls proves that the context is checked ahead of the first
  // poll. The 1 h wait would hang the test if it were ignored.
  stop();
  polls = 0;
  waitForEnrollReexec([&] { return std::pair<bool, std::string>(++polls == 1, "late"); }, stopped, 1h, 1ms);
  EXPECT_EQ(polls, 0);
  EXPECT_TRUE(logs.Texts().empty());

  // The text "c" says nothing about a conflict: the message is chosen by the wrapped cause.
  base::Error conflict = base::Error::WithCause("c", ErrReexecConflict);
  EXPECT_TRUE(
      enrollReexecFailureMsg(conflict).starts_with("入册铸了新 WG 密钥,但另一次语义【不同】的 re-exec 已经排在队列里"));
  EXPECT_EQ(
      enrollReexecFailureMsg(base::Errorf("x")),
      "入册铸了新 WG 密钥,但没能让本进程 re-exec:x —— 新密钥已写入 profile,本进程的隧道/DERP "
      "用的仍是启动时那把,数据面将无法握手。请手动重启 agent 进程(装了服务管理器的机器重启对应服务),重启后即恢复正常");
}

}  // namespace
}  // namespace kavri::agent
