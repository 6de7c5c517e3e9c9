// The data path's lock, the guarded tunnel calls and the data-path
// reconcile loop.
//
// The lock (dpSem) serialises everything that builds, repairs or tears down
// the data path; waiting for it is always bounded. A guarded tunnel call
// runs on a thread of its own and is abandoned at its deadline: the first
// overrun marks the tunnel wedged, and from then on every guarded call
// fails at once instead of blocking, so that the rest of the agent keeps
// running and the device can still be restarted remotely. The verdict
// names the call that holds the device and stands while that call runs:
// a slow call that returns (a busy host) makes the tunnel usable again.
#include <fmt/format.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/sync.h"
#include "internal/base/threadname.h"

namespace kavri::agent {

namespace {

constexpr base::Duration kDefaultTunOpTimeout = std::chrono::seconds(5);
// What a guarded call may take per peer it writes or removes on top of its
// base deadline. Writing a peer costs the device some microseconds, tens on
// a loaded host; the allowance stays far above that, so that a large list
// is never mistaken for a hung device, while a hung device is still judged
// wedged within a bounded time (25 s for 20,000 peers written).
constexpr base::Duration kTunOpPerPeer = std::chrono::milliseconds(1);
constexpr base::Duration kDefaultDatapathWait = std::chrono::seconds(5);
constexpr base::Duration kTunNameTimeout = std::chrono::seconds(5);
constexpr base::Duration kReconcileLockWait = std::chrono::seconds(3);
constexpr base::Duration kDefaultReconcileBudget = std::chrono::seconds(3);

}  // namespace

base::Duration tunOpDeadline(base::Duration base, size_t peers) {
  if (base <= base::Duration::zero()) base = kDefaultTunOpTimeout;
  return base + kTunOpPerPeer * static_cast<int64_t>(peers);
}

bool Agent::acquireDatapath(const base::Context& ctx, base::Duration timeout) {
  if (timeout <= base::Duration::zero()) timeout = kDefaultDatapathWait;
  return datapath.dpSem.Acquire(ctx, timeout).has_value();
}

void Agent::releaseDatapath() {
  if (!datapath.dpSem.Release()) base::LogErrorf("agent: BUG: releaseDatapath 时并未持有数据面锁(忽略)");
}

namespace {

// Guarded calls still running in this process; see TunnelCallsRunning.
std::atomic<int>& tunCallsRunning() {
  static std::atomic<int> n{0};
  return n;
}

// One guarded call, owned by its thread.
struct guardedCall {
  std::string op;
  std::function<base::Status()> call;
  base::Chan<base::Error> done;
  std::shared_ptr<tunCallTable> table;
  // Called once the call returns if a wedged verdict names it, with the
  // time it began: the agent measures it on its own clock, which may be
  // gone with the agent by the time a hung call returns.
  std::function<void(const std::string&, base::SteadyTime)> ended;
  uint64_t id = 0;
  base::SteadyTime began;
};

// The thread of a guarded call: named for what it does, it runs the call,
// sends its result (an exception too travels as a value), drops everything
// it holds and only then counts itself out, so that nothing it held is
// released after the process may have begun to end. A call that a wedged
// verdict names lifts it as it returns.
void runGuardedCall(std::unique_ptr<guardedCall> g) {
  base::SetThreadName(fmt::format("tun-{}", g->op));
  {
    clockid_t cpu{};
    std::lock_guard lk(g->table->mu);
    for (auto& c : g->table->running) {
      if (c.id == g->id && pthread_getcpuclockid(pthread_self(), &cpu) == 0) c.cpu = cpu;
    }
  }
  base::Error err;
  try {
    auto st = g->call();
    if (!st) err = st.error();
  } catch (...) {
    err = base::detail::ExceptionError(std::current_exception());
  }
  (void)g->done.TrySend(err);
  bool ended = false;
  {
    std::lock_guard lk(g->table->mu);
    std::erase_if(g->table->running, [&](const auto& e) { return e.id == g->id; });
    if (g->table->wedgedID == g->id) {
      g->table->wedgedID = 0;
      g->table->wedged = base::Chan<bool>(1);
      ++g->table->lifting;
      ended = true;
    }
  }
  if (ended) {
    g->ended(g->op, g->began);
    std::lock_guard lk(g->table->mu);
    --g->table->lifting;
  }
  g.reset();
  tunCallsRunning().fetch_sub(1);
}

// The CPU time a running call's thread has used; none once it returned.
std::optional<base::Duration> callCPU(tunCallTable& table, uint64_t id) {
  std::lock_guard lk(table.mu);
  for (const auto& c : table.running) {
    if (c.id != id) continue;
    timespec ts{};
    if (!c.cpu || clock_gettime(*c.cpu, &ts) != 0) return base::Duration::zero();
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  return std::nullopt;
}

// How often a call waited for by its CPU time is looked at past its
// deadline, and the CPU time it must have used to count as at work (a
// thread that only started and then blocked has used far less).
constexpr base::Duration kCPUProbe = std::chrono::seconds(1);
constexpr base::Duration kCPUAtWork = std::chrono::milliseconds(10);

}  // namespace

bool TunnelCallsRunning() { return tunCallsRunning().load() > 0; }

std::optional<std::string> Agent::tunCallRunning() const {
  std::lock_guard lk(datapath.tunCalls->mu);
  if (datapath.tunCalls->running.empty()) return std::nullopt;
  return datapath.tunCalls->running.front().op;
}

base::Status Agent::tunOp(const std::string& op, base::Duration timeout, std::function<base::Status()> call,
                          bool byCPU) {
  auto wedgedText = [this] {
    auto first = datapath.tunPoisonedOp.load();
    return first ? *first : std::string();
  };
  if (datapath.tunPoisoned.load()) {
    return base::Failf("tun {} 跳过:隧道已判定 wedged(#210,首次卡死于 {}),需要重启进程才能恢复", op, wedgedText());
  }
  if (timeout <= base::Duration::zero()) timeout = kDefaultTunOpTimeout;
  // base::CallWithDeadline's pattern, waited on the data path's clock: the
  // call runs on a thread of its own that owns it and the result queue. Its
  // own error (an exception too) travels as a value, so that only the
  // deadline fails the outer result.
  const base::Clock& clock = *datapath.clock;
  auto g = std::make_unique<guardedCall>();
  g->op = op;
  g->call = std::move(call);
  g->table = datapath.tunCalls;
  g->ended = [agent = weak_from_this()](const std::string& name, base::SteadyTime began) {
    if (auto a = agent.lock()) a->tunnelWedgeEnded(name, a->datapath.clock->Now() - began);
  };
  g->began = clock.Now();
  base::Chan<base::Error> done = g->done;
  const std::shared_ptr<tunCallTable> table = g->table;
  base::Chan<bool> wedged{1};
  {
    std::lock_guard lk(table->mu);
    g->id = ++table->lastID;
    table->running.push_back({g->id, op, std::nullopt});
    wedged = table->wedged;
  }
  const uint64_t id = g->id;
  tunCallsRunning().fetch_add(1);
  try {
    std::thread(runGuardedCall, std::move(g)).detach();  // abandoned at the deadline by design
  } catch (const std::exception& e) {
    {
      std::lock_guard lk(table->mu);
      std::erase_if(table->running, [&](const auto& x) { return x.id == id; });
    }
    tunCallsRunning().fetch_sub(1);
    return base::Failf("tun {}: {}", op, e.what());
  }
  base::SteadyTime deadline = clock.Now() + timeout;
  // Waited for by its CPU time, a call is looked at once more a probe
  // before its deadline, so that one that blocked is still judged at it.
  std::optional<base::Duration> lastCPU;
  base::SteadyTime nextLook = byCPU && timeout > kCPUProbe ? deadline - kCPUProbe : deadline;
  base::Waiter w(base::Context::Background(), clock);
  w.Watch(done).Watch(wedged).Watch(datapath.shutdownBegun);
  for (;;) {
    while (w.Wait(nextLook)) {
      if (auto err = done.TryRecv()) {
        if (err->ok()) return base::Ok();
        return base::Fail(*err);
      }
      if (!clock.Before(nextLook)) break;
      // The call waits behind one judged wedged, or is that one: nobody is
      // kept waiting for it.
      if (datapath.tunPoisoned.load()) {
        return base::Failf("tun {} 未完成:隧道已判定 wedged(#210,首次卡死于 {}),需要重启进程才能恢复", op,
                           wedgedText());
      }
      // The process ends: the call is left to its thread, not judged.
      if (datapath.shutdownBegun.Closed()) return base::Failf("tun {} 未完成:进程正在停服,不再等待", op);
    }
    if (!byCPU) break;
    // On a busy host a sound call gets little of a CPU: its wall time says
    // little, its CPU time what it did. One that uses CPU time between two
    // looks is at work and is waited for until it has used as much CPU
    // time as its deadline allows; one that does not (blocked on the
    // device's locks or in the kernel, as a wedged device holds it) is
    // judged at its deadline.
    auto cpu = callCPU(*table, id);
    if (!cpu) continue;  // returned meanwhile: its result is queued
    const bool atWork = lastCPU && *cpu > *lastCPU && *cpu >= kCPUAtWork && *cpu < timeout;
    lastCPU = cpu;
    if (clock.Before(deadline)) {
      nextLook = deadline;
      continue;
    }
    if (!atWork) break;
    deadline = clock.Now() + kCPUProbe;
    nextLook = deadline;
  }
  // The call that holds the device is the oldest still running: this one,
  // or one it waits behind. The verdict names it, and stands while it runs.
  std::string stuck = op;
  bool judged = false;
  {
    std::lock_guard lk(table->mu);
    const bool mine =
        std::any_of(table->running.begin(), table->running.end(), [&](const auto& c) { return c.id == id; });
    if (mine) {
      const auto& front = table->running.front();
      stuck = front.op;
      // The first overrun of a verdict names the call; the table says
      // whether one stands (a verdict being lifted stands no longer).
      if (table->wedgedID == 0) {
        datapath.tunPoisonedOp.store(std::make_shared<const std::string>(stuck));
        datapath.tunPoisoned.store(true);
        agentMetrics().tunnelWedged.Set(1);
        table->wedgedID = front.id;
        table->wedged.Close();
      }
      judged = true;
    }
  }
  if (!judged) {
    // Returned as the deadline came: its result is queued.
    auto err = done.TryRecv();
    if (err && !err->ok()) return base::Fail(*err);
    return base::Ok();
  }
  base::LogErrorf(
      "agent: tun {} 超时 {} —— 判定隧道 wedged(#210):放弃这条隧道(设备关闭卡在等 bind 关闭,隧道互斥锁一直没放)。"
      "从现在起 Up 立即拒绝;Down 跳过隧道 stop,但照样拆除数据面并翻转状态;peer sync 跳过 SetPeers 但继续跑"
      "(心跳必须活着);只有重启进程才能恢复 —— 控制动作 trigger_upgrade 仍然可用",
      op, base::V(timeout));
  return base::Failf("tun {} 超时 {}:隧道 wedged(#210),需要重启进程才能恢复", op, base::V(timeout));
}

void Agent::tunnelWedgeEnded(const std::string& op, base::Duration took) {
  {
    std::lock_guard lk(datapath.tunCalls->mu);
    if (datapath.tunCalls->wedgedID != 0) return;  // judged wedged again meanwhile
    datapath.tunPoisonedOp.store(nullptr);
    datapath.tunPoisoned.store(false);
    agentMetrics().tunnelWedged.Set(0);
  }
  base::LogWarnf(
      "agent: tun {} ended after {}: the tunnel is no longer judged wedged (#210) and is usable again; the latest "
      "peer list is written",
      op, base::V(std::chrono::round<std::chrono::milliseconds>(took)));
  if (lifecycle.shuttingDown.load()) return;
  processTasks.Go(base::Named("tun-recover", [this](const base::Context&) { recoverAfterWedge(); }));
}

void Agent::recoverAfterWedge() {
  // A tear-down that met the verdict left the tunnel running: stop it now,
  // unless a bring-up has taken the data path since.
  if (datapath.tunStopOwed.load()) {
    if (!acquireDatapath(base::Context::Background(), kDefaultDatapathWait)) return;
    datapathRelease release{this};
    bool up = false;
    {
      std::lock_guard lk(mu);
      up = lifecycle.state == agent::State::kUp;
    }
    if (datapath.tunStopOwed.exchange(false) && !up && !lifecycle.shuttingDown.load()) {
      if (auto t = tun) {
        if (auto st = tunOp("stop", tunStopDeadline(datapath.clock->Now()), [t]() { return t->Stop(); }); !st) {
          base::LogWarnf("agent: the stop owed since the tunnel was judged wedged: {}", st.error());
        }
      }
    }
    return;
  }
  bool up = false;
  {
    std::lock_guard lk(mu);
    up = lifecycle.state == agent::State::kUp;
  }
  if (up) reapplyPeerList("tunnel-wedge-ended");
}

void Agent::captureTunIface(const std::shared_ptr<wg::Tunnel>& t) {
  if (!t) return;
  auto name = std::make_shared<std::string>();
  auto st = tunOp("name", kTunNameTimeout, [t, name]() -> base::Status {
    *name = t->Name();
    return base::Ok();
  });
  if (!st) {
    base::LogWarnf("agent: 取隧道接口名失败({})—— 后续 configureInterface 会响亮失败", st.error());
    return;
  }
  std::lock_guard lk(mu);
  datapath.tunIface = *name;
}

void Agent::clearTunIface() {
  std::lock_guard lk(mu);
  datapath.tunIface.clear();
}

void Agent::bumpDataplaneEpoch() {
  std::lock_guard lk(mu);
  ++datapath.dataplaneEpoch;
}

base::Duration Agent::reconcileTickInterval() const {
  std::lock_guard lk(mu);
  return datapath.datapathReconcileTick > base::Duration::zero() ? datapath.datapathReconcileTick
                                                                 : kDefaultReconcileTick;
}

base::Duration Agent::reconcileIssueBudget() const {
  std::lock_guard lk(mu);
  return datapath.datapathReconcileBudget > base::Duration::zero() ? datapath.datapathReconcileBudget
                                                                   : kDefaultReconcileBudget;
}

void Agent::datapathReconcileLoop(const base::Context& ctx, uint64_t epoch) {
  base::Duration tick = reconcileTickInterval();
  base::Ticker ticker(tick);
  base::Logf("agent: 数据面对账循环启动(epoch={},tick={})", epoch, base::V(tick));
  base::Waiter w(ctx);
  w.Watch(datapath.datapathReconcileSignal).Watch(ticker);
  // A wake-up pending from before the loop started is seen by the first
  // Wait. Wake-ups and ticks that arrive together make one check.
  while (w.Wait()) {
    bool woken = datapath.datapathReconcileSignal.TryTake();
    bool ticked = ticker.TryTake().has_value();
    if (!woken && !ticked) continue;
    if (!datapathReconcileTickOnce(ctx, epoch)) break;
  }
  ticker.Stop();
}

bool Agent::datapathReconcileTickOnce(const base::Context& ctx, uint64_t epoch) {
  if (!acquireDatapath(ctx, kReconcileLockWait)) {
    if (ctx.Done()) return false;
    agentMetrics().datapathReconcile.WithLabelValues("busy").Inc();
    base::Logf("agent: 数据面对账:{} 内没拿到数据面锁,跳过本轮(有 up/down 在跑,或隧道已 wedged)",
               base::V(kReconcileLockWait));
    return true;
  }
  datapathRelease release{this};
  agent::State st;
  uint64_t cur;
  {
    std::lock_guard lk(mu);
    st = lifecycle.state;
    cur = datapath.dataplaneEpoch;
  }
  if (lifecycle.shuttingDown.load()) {
    base::Logf("agent: 数据面对账循环退出:进程正在停服(绝不在拆除中的数据面上重装路由)");
    return false;
  }
  if (st == agent::State::kUp && cur == epoch) {
    auto r = reconcileInterfaceWithin(base::RealClock().Now() + reconcileIssueBudget());
    if (!r.err.ok()) {
      base::LogWarnf("agent: ⚠️ 数据面对账失败(本轮不动数据面,下一轮再试):{}", r.err);
    } else if (r.repaired) {
      base::LogWarnf(
          "agent: ⚠️ 数据面【自愈】:对账循环补回了缺失的 overlay 数据面(没有人点按钮,是它自己发现的)。★ "
          "这【不是】好消息:overlay 路由不会自己蒸发,一定是【别的东西】删了它 —— "
          "去查那个东西(系统网络重置 / 另一个 VPN 刷表 / 睡眠唤醒 / 手滑 route delete)。epoch={}",
          epoch);
    }
    return true;
  }
  base::Logf("agent: 数据面对账循环退出(state={} epoch={},启动时是 {})——这一代的数据面已经没了", String(st), cur,
             epoch);
  return false;
}

void exitOpLock::lock() {
  waiting_.fetch_add(1);
  m_.lock();
  waiting_.fetch_sub(1);
  {
    std::lock_guard lk(turnMu_);
    ++taken_;
  }
  turn_.notify_all();
}

bool exitOpLock::try_lock() {
  if (!m_.try_lock()) return false;
  {
    std::lock_guard lk(turnMu_);
    ++taken_;
  }
  turn_.notify_all();
  return true;
}

bool exitOpLock::Yield() {
  if (!Contended()) return false;
  uint64_t seen = 0;
  {
    std::lock_guard lk(turnMu_);
    seen = taken_;
  }
  m_.unlock();
  {
    // Until a waiter has it (or none waits any more): an unlock followed at
    // once by a lock would most often take it straight back.
    std::unique_lock lk(turnMu_);
    turn_.wait(lk, [&] { return taken_ != seen || waiting_.load() == 0; });
  }
  lock();
  return true;
}

}  // namespace kavri::agent
