// The data path's lock, the guarded tunnel calls and the data-path
// reconcile loop.
//
// The lock (dpSem) serialises everything that builds, repairs or tears down
// the data path; waiting for it is always bounded. A guarded tunnel call
// runs on a thread of its own and is abandoned at its deadline: the first
// overrun marks the tunnel wedged for the rest of the process, and from
// then on every guarded call fails at once instead of blocking, so that the
// rest of the agent keeps running and the device can still be restarted
// remotely.
#include <fmt/format.h>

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
  uint64_t id = 0;
};

// The thread of a guarded call: named for what it does, it runs the call,
// sends its result (an exception too travels as a value), drops everything
// it holds and only then counts itself out, so that nothing it held is
// released after the process may have begun to end.
void runGuardedCall(std::unique_ptr<guardedCall> g) {
  base::SetThreadName(fmt::format("tun-{}", g->op));
  base::Error err;
  try {
    auto st = g->call();
    if (!st) err = st.error();
  } catch (...) {
    err = base::detail::ExceptionError(std::current_exception());
  }
  (void)g->done.TrySend(err);
  {
    std::lock_guard lk(g->table->mu);
    std::erase_if(g->table->running, [&](const auto& e) { return e.first == g->id; });
  }
  g.reset();
  tunCallsRunning().fetch_sub(1);
}

}  // namespace

bool TunnelCallsRunning() { return tunCallsRunning().load() > 0; }

std::optional<std::string> Agent::tunCallRunning() const {
  std::lock_guard lk(datapath.tunCalls->mu);
  if (datapath.tunCalls->running.empty()) return std::nullopt;
  return datapath.tunCalls->running.front().second;
}

base::Status Agent::tunOp(const std::string& op, base::Duration timeout, std::function<base::Status()> call) {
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
  auto g = std::make_unique<guardedCall>();
  g->op = op;
  g->call = std::move(call);
  g->table = datapath.tunCalls;
  base::Chan<base::Error> done = g->done;
  const std::shared_ptr<tunCallTable> table = g->table;
  {
    std::lock_guard lk(table->mu);
    g->id = ++table->lastID;
    table->running.emplace_back(g->id, op);
  }
  const uint64_t id = g->id;
  tunCallsRunning().fetch_add(1);
  try {
    std::thread(runGuardedCall, std::move(g)).detach();  // abandoned at the deadline by design
  } catch (const std::exception& e) {
    {
      std::lock_guard lk(table->mu);
      std::erase_if(table->running, [&](const auto& x) { return x.first == id; });
    }
    tunCallsRunning().fetch_sub(1);
    return base::Failf("tun {}: {}", op, e.what());
  }
  const base::Clock& clock = *datapath.clock;
  const base::SteadyTime deadline = clock.Now() + timeout;
  base::Waiter w(base::Context::Background(), clock);
  w.Watch(done).Watch(datapath.tunWedged).Watch(datapath.shutdownBegun);
  while (w.Wait(deadline)) {
    if (auto err = done.TryRecv()) {
      if (err->ok()) return base::Ok();
      return base::Fail(*err);
    }
    if (!clock.Before(deadline)) break;
    // The call waits behind one judged wedged, or is that one: it cannot
    // return, and nobody is kept waiting for it.
    if (datapath.tunPoisoned.load()) {
      return base::Failf("tun {} 未完成:隧道已判定 wedged(#210,首次卡死于 {}),需要重启进程才能恢复", op, wedgedText());
    }
    // The process ends: the call is left to its thread, not judged.
    if (datapath.shutdownBegun.Closed()) return base::Failf("tun {} 未完成:进程正在停服,不再等待", op);
  }
  // The call that holds the device is the oldest still running: this one,
  // or one it waits behind.
  std::string stuck = op;
  {
    std::lock_guard lk(table->mu);
    if (!table->running.empty() && table->running.front().first != id) stuck = table->running.front().second;
  }
  bool expected = false;
  if (datapath.tunPoisoned.compare_exchange_strong(expected, true)) {
    datapath.tunPoisonedOp.store(std::make_shared<const std::string>(stuck));
    agentMetrics().tunnelWedged.Set(1);
  }
  datapath.tunWedged.Close();
  base::LogErrorf(
      "agent: tun {} 超时 {} —— 判定隧道 wedged(#210):放弃这条隧道(设备关闭卡在等 bind 关闭,隧道互斥锁一直没放)。"
      "从现在起 Up 立即拒绝;Down 跳过隧道 stop,但照样拆除数据面并翻转状态;peer sync 跳过 SetPeers 但继续跑"
      "(心跳必须活着);只有重启进程才能恢复 —— 控制动作 trigger_upgrade 仍然可用",
      op, base::V(timeout));
  return base::Failf("tun {} 超时 {}:隧道 wedged(#210),需要重启进程才能恢复", op, base::V(timeout));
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

}  // namespace kavri::agent
