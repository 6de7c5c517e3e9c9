// Waiting on several things at once, one-slot signals, task groups, the
// one-slot lock of the data path, and calls abandoned at a deadline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/notifier.h"

namespace kavri::base {

// Go's select, as a loop: watch the sources, take whatever is ready, and
// Wait when nothing is. Wait returns when a watched source changed since the
// previous Wait returned, a watched ticker is due, the deadline passed or the
// context is done, so nothing that happens between the checks and the Wait
// is missed. The first Wait returns at once, so values queued before Watch
// are seen too:
//
//   Waiter w(ctx);
//   w.Watch(events).Watch(nudge).Watch(ticker);
//   while (w.Wait()) {
//     while (auto ev = events.TryRecv()) handle(*ev);
//     if (nudge.TryTake()) reapply();
//     if (ticker.TryTake()) tick();
//   }
//
// Take everything that is ready before waiting again: a due ticker left
// untaken makes Wait return at once. Deadlines are on the waiter's clock,
// which must be the clock of the watched tickers. One thread uses a Waiter.
class Waiter {
 public:
  explicit Waiter(const Context& ctx = Context(), const Clock& clock = RealClock());
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Watches a Chan, Signal or Ticker (anything with source()).
  template <typename S>
  Waiter& Watch(const S& s) {
    return WatchSource(s.source());
  }
  Waiter& WatchSource(std::shared_ptr<detail::Source> s);
  template <typename S>
  void Unwatch(const S& s) {
    UnwatchSource(s.source().get());
  }
  void UnwatchSource(const detail::Source* s);

  // Blocks as described above; false once the context is done.
  bool Wait(std::optional<SteadyTime> deadline = std::nullopt);
  bool WaitFor(Duration d) { return Wait(clock_.Now() + d); }

  const Context& ctx() const { return ctx_; }
  const Clock& clock() const { return clock_; }

 private:
  Context ctx_;
  const Clock& clock_;
  std::shared_ptr<Notifier> n_;
  uint64_t seen_ = 0;
  std::vector<std::shared_ptr<detail::Source>> sources_;
  Context::Callback on_done_;
};

// A shared pointer that several threads read and replace. It takes the
// place of std::atomic<std::shared_ptr>, whose libstdc++ form the thread
// sanitizer cannot follow (its readers release their spin bit relaxed); a
// mutex costs nothing at the rates these values change. The replaced value
// is released outside the lock.
template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> v) : v_(std::move(v)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void store(std::shared_ptr<T> v) { (void)exchange(std::move(v)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    v_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

// A one-slot nudge (Go's chan struct{} of capacity 1 with non-blocking
// sends): a Notify while one is pending collapses into it, and the pending
// notify stays until a consumer takes it. A cheap handle; copies share one
// slot. Safe from any thread.
class Signal {
 public:
  Signal();
  void Notify();
  // Takes the pending notify; false when none is pending.
  bool TryTake();
  bool Pending() const;
  // Blocks until a notify is pending and takes it; false when ctx is done
  // first.
  bool Wait(const Context& ctx);
  // As Wait, giving up (false) after timeout.
  bool WaitFor(const Context& ctx, Duration timeout);

  struct State;
  std::shared_ptr<detail::Source> source() const;

 private:
  std::shared_ptr<State> state_;
};

// Tasks that stop together: each runs on its own std::jthread with the
// group's context, and Stop cancels the context and joins them all. The
// destructor stops. Threads of tasks that ended are joined as new ones
// start, so a long-lived group starting many short tasks does not keep
// them. Never Stop or Wait from one of the group's own tasks.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) on a new thread; false, and fn does not run, once the
  // group was cancelled or the thread could not be started.
  bool Go(std::function<void(const Context&)> fn);
  // The context every task gets; done after Cancel or when the parent is.
  const Context& ctx() const { return ctx_; }
  // Cancels the context; no new tasks start.
  void Cancel();
  // Joins every task started so far (without cancelling).
  void Wait();
  void Stop() {
    Cancel();
    Wait();
  }
  // Waits up to `limit` for every task started so far to end (without
  // cancelling: for tasks stopped by closing what they block on), joins
  // those that ended and detaches the rest, which must hold everything they
  // touch by value or shared_ptr and end on their own. The group takes new
  // tasks afterwards. True when every task ended in time. May be called
  // from one of the group's tasks, which is then detached.
  bool Finish(Duration limit);
  // Tasks started and not yet finished.
  size_t Running() const;
  // Threads held: tasks running, or ended and not joined yet.
  size_t Held() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Shared with the tasks, which may outlive a group that detached them.
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
  };
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
  mutable std::mutex mu_;
  std::list<Task> tasks_;   // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

// A lock of one slot taken with a timeout and a context (the data path's
// lock, a channel of capacity 1 in Go). Unlike std::binary_semaphore, a
// release never blocks and a release of a free slot is harmless.
class SlotLock {
 public:
  // Takes the slot, waiting at most timeout and no longer than ctx allows:
  // kErrDeadlineExceeded when the time ran out, ctx.Err() when ctx ended.
  Status Acquire(const Context& ctx, Duration timeout);
  bool TryAcquire();
  // Frees the slot. False, changing nothing, when it was not held: the
  // caller logs that double release.
  bool Release();
  bool Held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// Runs fn() on a thread of its own and waits for its result until timeout
// passes or ctx is done. On time, fn's result is returned. Otherwise the
// call is abandoned: the return is kErrDeadlineExceeded (or ctx's error)
// while fn runs on to its end and its late result is dropped. The thread
// owns fn and the result slot, so fn must hold everything it touches by
// value or shared_ptr. fn returns a Result<T> or a Status. An exception from
// fn becomes its error.
template <typename F>
auto CallWithDeadline(const Context& ctx, Duration timeout, F fn) -> std::invoke_result_t<F&>;

// ---- implementation ----

namespace detail {
Error ExceptionError(std::exception_ptr e);
Error ThreadStartError(const std::exception& e);
}  // namespace detail

template <typename F>
auto CallWithDeadline(const Context& ctx, Duration timeout, F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto slot = std::make_shared<Slot>();
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, timeout);
  if (wait_ctx.Done()) {  // no time left: do not start what would be abandoned
    Error err = wait_ctx.Err();
    cancel();
    return Fail(err);
  }
  try {
    std::thread([slot, fn = std::move(fn)]() mutable {
      std::optional<R> r;
      try {
        r.emplace(fn());
      } catch (...) {
        r.emplace(Fail(detail::ExceptionError(std::current_exception())));
      }
      {
        std::lock_guard lk(slot->mu);
        slot->result = std::move(r);
      }
      slot->cv.notify_all();
    }).detach();  // abandoned at the deadline by design; it owns all it touches
  } catch (const std::exception& e) {
    cancel();
    return Fail(detail::ThreadStartError(e));
  }
  auto on_done = wait_ctx.OnDone([slot] {
    { std::lock_guard lk(slot->mu); }
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->result.has_value() || wait_ctx.Done(); });
  if (slot->result) {
    R r = std::move(*slot->result);
    lk.unlock();
    cancel();
    return r;
  }
  lk.unlock();
  Error err = wait_ctx.Err();
  cancel();
  return Fail(err);
}

}  // namespace kavri::base
