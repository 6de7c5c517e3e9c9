// Re-exec: the request slot, the watcher, the sequence that tears the data
// path down and replaces the process image, the failure alarm and the
// pending-up marker.
#include "internal/agent/reexec.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/metrics.h"
#include "internal/base/duration.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/signals.h"

extern char** environ;

namespace kavri::agent {

const base::Error ErrReexecConflict = base::Error::Sentinel("re-exec 请求冲突:队列里已有一个语义不同的请求");
const base::Error ErrReexecShuttingDown = base::Error::Sentinel("re-exec: agent is shutting down");

namespace {

constexpr base::Duration kReexecDownLimit = std::chrono::seconds(3);
constexpr int kReexecMarkUpTries = 3;
constexpr base::Duration kReexecMarkUpPause = std::chrono::milliseconds(50);
// Only quoted in the log here. Ending the process is the job of the onTimeout hook.
constexpr int kReexecExitStatus = 75;
constexpr base::Duration kReexecSettle = std::chrono::milliseconds(200);
// Names the argument source in failure reasons.
constexpr std::string_view kArgvSource = "process-argv";

// State that belongs to the process and not to one Agent. The mutex guards all the other fields.
// An empty exec or argvFn selects the default implementation.
struct processFacts {
  std::mutex mu;
  std::optional<bool> sentinel;                  // none: read the environment at first use
  std::optional<std::vector<std::string>> argv;  // saved at start
  ExecFunc exec;
  ArgvFunc argvFn;
};
processFacts& facts() {
  static processFacts f;
  return f;
}

// Replaces the process image and returns only if that failed. The pointer arrays borrow from the
// argument strings, which outlive the call, and each ends with the null entry that execve needs.
base::Error defaultExec(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  base::ResetSignalsForExec();
  // The new image starts with the limit of open files this one was given,
  // and raises it itself.
  base::RestoreOpenFilesLimit();
  ::execve(path.c_str(), av.data(), ev.data());
  // errno is taken first, because the next call may change it.
  auto err = base::Error::FromErrno(errno);
  // The old image goes on running after a failed execve, so it needs its raised limit back.
  base::RaiseOpenFilesLimit();
  return err;
}

// Prefers the arguments saved at start. Otherwise it reads them from /proc once and keeps them for
// later calls.
base::Result<std::vector<std::string>> defaultArgv() {
  {
    std::lock_guard lk(facts().mu);
    if (facts().argv) return *facts().argv;
  }
  auto raw = base::ReadFileLimit("/proc/self/cmdline", 1 << 20);
  if (!raw) return base::Fail(raw.error());
  std::vector<std::string> out;
  size_t start = 0;
  // Each argument ends in a zero byte. For "kavri", "up" and an empty argument the zeros are at 5,
  // 8 and 9, which gives substrings of length 5, 2 and 0, so empty arguments survive.
  for (size_t i = 0; i < raw->size(); i++) {
    if ((*raw)[i] == '\0') {
      out.emplace_back(raw->substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a last argument that has no closing zero byte.
  if (start < raw->size()) out.emplace_back(raw->substr(start));
  if (out.empty()) return base::Failf("/proc/self/cmdline is empty");
  std::lock_guard lk(facts().mu);
  facts().argv = out;
  return out;
}

}  // namespace

std::string reexecLabel(const reexecRequest& r) {
  return r.skipMarkUp ? "不写 pending-up 标记(入册换钥)" : "写 pending-up 标记(升级 / relay self-heal)";
}

std::string ReexecConflictError::Error() const {
  return fmt::format(
      "re-exec 请求冲突:队列里已排着一个「{}」的请求,本次请求是「{}」——语义不同,fail-closed "
      "拒绝本次请求(【不】合并、【不】覆盖,数据面原封不动、graceful Down 一步都没跑)。处置:等已排队的那一次 re-exec "
      "落地之后再重试;若本次来自入册换钥,入册本身已经成功(auth key 已消耗、新密钥已落进 profile),请手动重启 agent "
      "进程后再 up。",
      reexecLabel(Queued), reexecLabel(Requested));
}

// The environment is read once, and only the exact value 1 counts. Later calls use the stored
// answer, so SetEnrollReexecSentinel wins over whatever the environment says.
bool EnrollReexecSentinel() {
  std::lock_guard lk(facts().mu);
  if (!facts().sentinel) {
    const char* v = std::getenv(std::string(kEnrollReexecEnv).c_str());
    facts().sentinel = v && std::string_view(v) == "1";
  }
  return *facts().sentinel;
}

void SetEnrollReexecSentinel(bool on) {
  std::lock_guard lk(facts().mu);
  facts().sentinel = on;
}

void SaveProcessArgs(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(argc);
  for (int i = 0; i < argc; i++) out.emplace_back(argv[i]);
  std::lock_guard lk(facts().mu);
  facts().argv = std::move(out);
}

// Builds the environment for the new image. The inherited sentinel is dropped and added back only
// if it is still set, so a cleared one is not passed on and there is never a second copy.
std::vector<std::string> reexecEnvironment() {
  const bool sentinel = EnrollReexecSentinel();
  const std::string prefix = std::string(kEnrollReexecEnv) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    // The prefix includes the equals sign, so a variable whose longer name merely starts the same
    // way is kept.
    if (kv.starts_with(prefix)) continue;
    env.emplace_back(kv);
  }
  if (sentinel) env.push_back(prefix + "1");
  return env;
}

// Returns the previous function so that the caller can put it back. An empty one restores the
// default execve.
ExecFunc setReexecExecFn(ExecFunc fn) {
  std::lock_guard lk(facts().mu);
  return std::exchange(facts().exec, std::move(fn));
}

ArgvFunc setReexecArgvFn(ArgvFunc fn) {
  std::lock_guard lk(facts().mu);
  return std::exchange(facts().argvFn, std::move(fn));
}

// ---- the four process facts ----

void Agent::SetExePath(const std::string& path) {
  std::lock_guard lk(mu);
  lifecycle.exePath = path;
}

std::string Agent::ExePath() const {
  std::lock_guard lk(mu);
  return lifecycle.exePath;
}

void Agent::SetSocketPath(const std::string& path) {
  std::lock_guard lk(mu);
  lifecycle.socketPath = path;
}

std::string Agent::SocketPath() const {
  std::lock_guard lk(mu);
  return lifecycle.socketPath;
}

void Agent::SetSelfcheck(const selfcheck::Report& r) {
  selfcheckSnapshot snap{.Verdict = r.Verdict, .Detail = ""};
  // The detail comes from the first status that is not ok, in this order. If both Mount and Dir
  // are bad, only Mount is reported.
  for (const selfcheck::Status* s : {&r.CLI, &r.Mount, &r.Dir}) {
    if (s->Code != "ok") {
      snap.Detail = s->Code + ": " + s->Detail;
      break;
    }
  }
  std::lock_guard lk(mu);
  lifecycle.selfcheck = std::move(snap);
}

selfcheckSnapshot Agent::Selfcheck() const {
  std::lock_guard lk(mu);
  return lifecycle.selfcheck;
}

// onDownTimeout also decides how the tear-down runs: with it, on a separate thread with a time
// limit; without it, inline for as long as it takes.
void Agent::SetReexecHooks(std::function<void()> gracefulDown, std::function<base::Status()> markUp,
                           std::function<void()> onDownTimeout) {
  std::lock_guard lk(mu);
  lifecycle.reexecGracefulDown = std::move(gracefulDown);
  lifecycle.reexecMarkUp = std::move(markUp);
  lifecycle.reexecOnDownTimeout = std::move(onDownTimeout);
}

void Agent::SetReexecPrepare(std::function<base::Status()> prepare) {
  std::lock_guard lk(mu);
  lifecycle.reexecPrepare = std::move(prepare);
}

// ---- requests and the watcher ----

base::Status Agent::RequestReexec() { return requestReexec(false); }
base::Status Agent::RequestReexecNoMarkUp() { return requestReexec(true); }

// Puts one request into a single slot and wakes the watcher. A request of the same kind joins the
// queued one. A different kind is refused, because merging would either write a pending-up marker
// the enrolment must not have or drop one the other request needs.
base::Status Agent::requestReexec(bool skipMarkUp) {
  // A re-exec during shutdown would replace the image half-way through the
  // stop; the watcher has ended or is about to.
  if (IsShuttingDown()) return base::Fail(ErrReexecShuttingDown);
  std::lock_guard lk(lifecycle.reexecMu);
  // The requester and the watcher may come in either order, so whichever is first creates the
  // signal, under reexecMu.
  if (!lifecycle.reexecCh) lifecycle.reexecCh.emplace();
  reexecRequest req{.skipMarkUp = skipMarkUp};
  if (lifecycle.reexecPending) {
    // No second wake-up is sent: the one for the queued request is enough.
    if (lifecycle.reexecPending->skipMarkUp == skipMarkUp) return base::Ok();
    ReexecConflictError conflict{.Queued = *lifecycle.reexecPending, .Requested = req};
    return base::Fail(base::Error::WithPayload(conflict.Error(), conflict, ErrReexecConflict));
  }
  // The slot is filled before the wake-up, so the watcher finds the request when it looks.
  lifecycle.reexecPending = req;
  lifecycle.reexecCh->Notify();
  return base::Ok();
}

void Agent::StartReexecWatch(const base::Context& ctx) {
  {
    std::lock_guard lk(mu);
    // Only one watcher may run, since two would compete for the same slot.
    if (lifecycle.reexecWatchStarted) return;
    lifecycle.reexecWatchStarted = true;
  }
  lifecycle.processTasks.Go([this, ctx](const base::Context& group) {
    // Ends with the caller's context or when the agent goes.
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    reexecWatchLoop(c);
    cancel();
  });
}

void Agent::reexecWatchLoop(const base::Context& ctx) {
  for (;;) {
    base::Signal ch;
    {
      std::lock_guard lk(lifecycle.reexecMu);
      if (!lifecycle.reexecCh) lifecycle.reexecCh.emplace();
      // The signal is copied out so that the wait happens without reexecMu, which requesters need
      // to get in.
      ch = *lifecycle.reexecCh;
    }
    if (!ch.Wait(ctx)) return;
    std::optional<reexecRequest> req;
    {
      std::lock_guard lk(lifecycle.reexecMu);
      // Emptying the slot before the work starts lets a request that arrives during reexecOnce
      // queue up for the next round.
      req = std::exchange(lifecycle.reexecPending, std::nullopt);
    }
    // The signal is only a hint and the slot decides. An empty slot must not lead to a tear-down.
    if (!req) {
      base::LogErrorf(
          "agent: ★ BUG:收到 re-exec 唤醒边沿但请求槽是空的 —— "
          "fail-closed:数据面一步都不碰。(唤醒边沿只是「有活干」的提示,权威语义在请求槽里;是不是有人绕过 "
          "RequestReexec/RequestReexecNoMarkUp 直接往 reexecCh 塞信号?)");
      continue;
    }
    // Shutdown may have begun between the request and this point. The request is then dropped
    // rather than run.
    if (ctx.Done() || IsShuttingDown()) return;
    reexecOnce(ctx, req->skipMarkUp);
  }
}

// Runs in a fixed order: tear-down, pending-up marker, short pause, path and arguments, prepare,
// execve. On success it does not return. A failure after a finished tear-down goes to
// onReexecFailed, which tries to bring the data path back.
void Agent::reexecOnce(const base::Context& ctx, bool skipMarkUp) {
  std::function<void()> down, onTimeout;
  std::function<base::Status()> markUp, prepare;
  {
    // The hooks are copied so that they run without the mutex. A hook may need it itself, as
    // MarkReexecUp does.
    std::lock_guard lk(mu);
    down = lifecycle.reexecGracefulDown;
    markUp = lifecycle.reexecMarkUp;
    onTimeout = lifecycle.reexecOnDownTimeout;
    prepare = lifecycle.reexecPrepare;
  }
  if (skipMarkUp) {
    base::Logf(
        "agent: 本次 re-exec 【不】写 pending-up 标记(入册换钥:机器本来就不是 up,伪造的那次 Up 会用空 tag "
        "集覆盖设备行)");
    // Clearing the local copy covers both places below that would write the marker.
    markUp = nullptr;
  }

  if (onTimeout) {
    base::Signal done;
    // The tear-down runs on its own thread so that the wait can end after
    // the limit; on an overrun the process ends while it may still run, so
    // the thread is left behind on purpose.
    std::thread([down, done]() mutable {
      if (down) down();
      // Sent even when there is no tear-down hook, so the wait then ends at once.
      done.Notify();
    }).detach();
    // Waits on the background context: only the tear-down's end or the limit stops it, not a
    // cancelled ctx.
    if (!done.WaitFor(base::Context::Background(), kReexecDownLimit)) {
      base::LogWarnf("agent: reexec graceful-down timed out after {}; self-restarting (exit {})",
                     base::FormatDuration(kReexecDownLimit), kReexecExitStatus);
      if (markUp) {
        // Tried up to three times, since the next start learns from this marker that it should
        // come up. The pause follows every failure, so three failures add 150 ms. After that the
        // restart goes ahead without the marker.
        for (int attempt = 1; attempt <= kReexecMarkUpTries; attempt++) {
          auto st = markUp();
          if (st) break;
          base::LogWarnf("agent: reexec mark-up attempt {} failed: {}", attempt, st.error());
          std::this_thread::sleep_for(kReexecMarkUpPause);
        }
      }
      // This path does not go on to execve, because the detached tear-down may still be running.
      onTimeout();
      return;
    }
  } else if (down) {
    down();
  }

  if (markUp) {
    // One try here, and a failure does not stop the re-exec. The new image then starts without the
    // marker.
    if (auto st = markUp(); !st) base::LogWarnf("agent: reexec mark-up: {}", st.error());
  }
  std::this_thread::sleep_for(kReexecSettle);

  std::string exe = ExePath();
  // The data path is already down at this point, so even a missing path has to go through the
  // recovery.
  if (exe.empty()) {
    onReexecFailed(ctx, "启动时没有取到可执行文件路径(查找运行中的可执行文件失败),execve 无从谈起");
    return;
  }
  ArgvFunc argvFn;
  ExecFunc execFn;
  {
    std::lock_guard lk(facts().mu);
    argvFn = facts().argvFn;
    execFn = facts().exec;
  }
  auto argv = argvFn ? argvFn() : defaultArgv();
  if (!argv) {
    onReexecFailed(ctx, fmt::format("读取进程参数失败:{}(argv source={})", argv.error(), kArgvSource));
    return;
  }
  if (prepare) {
    // The last step before the exec, once the path and the arguments are known. Its error calls
    // the exec off.
    if (auto st = prepare(); !st) {
      onReexecFailed(ctx, fmt::format("exec preparation failed: {} (argv source={})", st.error(), kArgvSource));
      return;
    }
  }
  base::Error err = execFn ? execFn(exe, *argv, reexecEnvironment()) : defaultExec(exe, *argv, reexecEnvironment());
  // Reached only when the exec call came back, which for execve means that it failed.
  onReexecFailed(ctx, fmt::format("execve {} 失败:{}(argv source={})", exe, err, kArgvSource));
}

// Raises the alarm in the stored reason, the flag and the metric, then restarts the connection if
// the state allows it.
void Agent::onReexecFailed(const base::Context& ctx, const std::string& reason) {
  base::LogErrorf(
      "agent: ★ re-exec 失败:{}。数据面【已经被 graceful Down 拆掉】,进程还活着 —— 正在重启 auto-up "
      "把隧道救回来。(取证锚点:reexecFailed 会随 get_state 上报 coord、`kavri status` 也印它;Prometheus 见 "
      "vpn_agent_reexec_failed。)",
      reason);
  // Stored before the flag, so a reader that sees the flag set also finds the reason.
  lifecycle.reexecFailedReason.store(std::make_shared<const std::string>(reason));
  lifecycle.reexecFailedFlag.store(true);
  agentMetrics().reexecFailed.Set(1);
  agent::State s;
  std::function<void(const base::Context&)> recover;
  {
    std::lock_guard lk(mu);
    s = lifecycle.state;
    recover = lifecycle.reexecRecover;
  }
  // Logged in is the state a finished tear-down leaves. In any other state the recovery would
  // treat the pending-up marker as stale and erase it, although the next start may depend on it,
  // so only an error is logged.
  if (s == agent::State::kLoggedIn) {
    if (recover) {
      recover(ctx);
    } else {
      base::LogErrorf(
          "agent: ★★ BUG:reexecRecover 未装(New() 应把它装成 StartAutoUp)—— "
          "数据面已被拆掉而【无人自愈】。请重启进程。");
    }
    return;
  }
  base::LogErrorf(
      "agent: ★★ re-exec 失败后【无法发起自愈】:state={}(≠ logged_in)—— 多半是 graceful Down 自己就失败了(dpSem 10s "
      "拿不到锁 ⇒ Down 提前返回 error 而 state 停在 up)。不调 StartAutoUp:它在这个 state 下会把 re-exec 的 pending-up "
      "标记当成「没有会话可 up」擦掉,而那是 argv 无 --auto-up 的机器重启后唯一的 up 触发器。★ "
      "标记【保留】。运维动作:检查数据面,必要时重启进程(SCM/systemd/launchctl)。",
      String(s));
}

void Agent::clearReexecFailed() {
  // The exchange lets a single caller clear the alarm. Without an alarm the call does nothing and
  // logs nothing.
  if (!lifecycle.reexecFailedFlag.exchange(false)) return;
  lifecycle.reexecFailedReason.store(std::make_shared<const std::string>());
  agentMetrics().reexecFailed.Set(0);
  base::Logf("agent: re-exec 失败后的自愈【成功】:数据面已重新起来,清除 reexecFailed 警报");
}

// ---- the pending-up marker ----

base::Status Agent::MarkReexecUp() {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    // The pointer is copied and the agent mutex released before the state-file lock is taken, so
    // the two are not nested here. The copy keeps the persister alive if another one is installed
    // meanwhile.
    p = lifecycle.statePersister;
  }
  return mutateState(p, [](agentstate::AgentState& st) { st.ReexecPendingUp = true; });
}

bool Agent::PeekReexecPendingUp() {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  auto st = loadStateUnderLock(p);
  // A load error, a missing persister and an empty result all read as no marker.
  return st && st->has_value() && (*st)->ReexecPendingUp;
}

void Agent::ClearReexecPendingUp() {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  (void)mutateStateWhen(p, [](agentstate::AgentState& st) {
    // Returning false skips the save, so clearing an absent marker neither rewrites the file nor
    // creates one.
    if (!st.ReexecPendingUp) return false;
    st.ReexecPendingUp = false;
    return true;
  });
}

// ---- the enrolment re-exec of the start-up road ----

void waitForEnrollReexec(const ReexecStatusFunc& status, const base::Context& ctx, base::Duration wait,
                         base::Duration poll) {
  // Success cannot be seen from here, as it replaces the process; the loop watches for a reported
  // failure, the end of ctx or the deadline. The steady clock keeps wall-clock changes out of the
  // wait. The deadline is checked only between polls: with a wait of 10 s and a poll of 3 s, it
  // gives up after about 12 s.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ctx.WaitFor(poll)) return;
    auto [failed, reason] = status();
    if (failed) {
      base::LogErrorf(
          "agent: ★ 入册后的 re-exec 失败:{} —— 继续 boot。本进程的隧道/DERP 用的仍是启动时那把密钥,与 coord "
          "记录的不一致,数据面将无法握手;新密钥【已经】落进 profile,手动重启 agent 即可恢复。",
          reason);
      return;
    }
  }
  base::LogErrorf(
      "agent: ★ 入册后的 re-exec 在 {} 内没有把本进程换掉(既没成功也没报失败) —— 继续 boot。本进程的数据面与 coord "
      "记录的公钥不一致,请手动重启 agent。",
      base::FormatDuration(wait));
}

std::string enrollReexecFailureMsg(const base::Error& err) {
  constexpr std::string_view kSuffix = "新密钥已写入 profile,本进程的隧道/DERP 用的仍是启动时那把,数据面将无法握手。";
  // requestReexec attaches this cause when a request of the other kind is queued. The advice then
  // differs: waiting for the queued re-exec may be enough, while any other failure needs a manual
  // restart.
  if (base::Is(err, ErrReexecConflict)) {
    return fmt::format(
        "入册铸了新 WG 密钥,但另一次语义【不同】的 re-exec 已经排在队列里,本次换镜像的请求被 fail-closed "
        "拒绝(数据面原封不动):{} —— {}请等已排队的那一次 re-exec 落地,或直接手动重启 agent 进程,重启后即恢复正常",
        err, kSuffix);
  }
  return fmt::format(
      "入册铸了新 WG 密钥,但没能让本进程 re-exec:{} —— {}请手动重启 agent "
      "进程(装了服务管理器的机器重启对应服务),重启后即恢复正常",
      err, kSuffix);
}

}  // namespace kavri::agent
