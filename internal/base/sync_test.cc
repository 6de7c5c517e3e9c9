#include "internal/base/sync.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/chan.h"
#include "internal/base/singleflight.h"

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, NotifiesCollapseAndPendingSurvives) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Pending());
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());  // three notifies were one
  s.Notify();
  Signal copy = s;  // copies share the slot
  EXPECT_TRUE(copy.Wait(Context()));
  EXPECT_FALSE(s.Pending());
}

TEST(SignalTest, WaitEndsWithContextOrTimeout) {
  Signal s;
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_FALSE(s.Wait(ctx));
  t.join();
  EXPECT_FALSE(s.WaitFor(Context(), 1ms));
  std::thread n([s]() mutable { s.Notify(); });
  EXPECT_TRUE(s.WaitFor(Context(), 1h));
  n.join();
}

TEST(WaiterTest, SelectOverChannelSignalTickerAndContext) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context());
  Chan<int> events(4);
  Signal nudge;
  Ticker ticker(clock, 1s);
  Chan<std::string> seen(16);

  std::thread loop([&, ctx = ctx] {
    Waiter w(ctx, clock);
    w.Watch(events).Watch(nudge).Watch(ticker);
    while (w.Wait()) {
      while (auto ev = events.TryRecv()) (void)seen.TrySend("event " + std::to_string(*ev));
      if (nudge.TryTake()) (void)seen.TrySend("nudge");
      if (ticker.TryTake()) (void)seen.TrySend("tick");
    }
    (void)seen.TrySend("done");
  });

  auto next = [&] { return seen.RecvFor(Context(), 10s).value_or("timeout"); };
  ASSERT_TRUE(events.TrySend(7));
  EXPECT_EQ(next(), "event 7");
  nudge.Notify();
  EXPECT_EQ(next(), "nudge");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  EXPECT_EQ(next(), "tick");
  cancel();
  EXPECT_EQ(next(), "done");
  loop.join();
}

TEST(WaiterTest, DeadlineOnTheWaitersClock) {
  FakeClock clock;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    Waiter w(Context(), clock);
    w.Wait();  // the first returns at once
    EXPECT_TRUE(w.WaitFor(5s));
    returned = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(4s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(returned.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(returned.load());
}

TEST(WaiterTest, NotifyBetweenCheckAndWaitIsNotLost) {
  // On a fake clock nobody advances, a lost notify would block for good.
  FakeClock clock;
  Signal s;
  Waiter w(Context(), clock);
  w.Watch(s);
  EXPECT_TRUE(w.Wait());  // the first Wait returns at once
  // The notify lands after the (empty) check and before Wait.
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  EXPECT_TRUE(w.WaitFor(1h));
  EXPECT_TRUE(s.TryTake());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(TaskGroupTest, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    std::latch started(3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.Go([&](const Context& ctx) {
        started.count_down();
        ctx.Wait();
        ++finished;
      }));
    }
    started.wait();
    EXPECT_EQ(g.Running(), 3u);
    g.Stop();
    EXPECT_EQ(finished.load(), 3);
    EXPECT_FALSE(g.Go([](const Context&) { FAIL() << "ran after Stop"; }));
  }
  // The destructor of a running group stops it too.
  std::atomic<bool> saw_cancel{false};
  {
    TaskGroup g;
    g.Go([&](const Context& ctx) { saw_cancel = ctx.WaitFor(1h); });
  }
  EXPECT_TRUE(saw_cancel.load());
}

TEST(TaskGroupTest, ParentCancellationReachesTasksAndFinishedTasksAreReaped) {
  auto [parent, cancel] = Context::WithCancel(Context());
  TaskGroup g(parent);
  for (int i = 0; i < 50; ++i) g.Go([](const Context&) {});
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
  std::atomic<bool> done{false};
  g.Go([&](const Context& ctx) {
    ctx.Wait();
    done = true;
  });
  cancel();
  g.Wait();
  EXPECT_TRUE(done.load());
}

// A group that lives long (a device's) and starts a task for every large
// configuration change: the threads of tasks that ended are joined as new
// ones start, not kept until the group finishes.
TEST(TaskGroupTest, EndedTasksDoNotKeepTheirThreads) {
  TaskGroup g;
  for (int i = 0; i < 100; i++) {
    std::promise<void> ran;
    g.Go([&ran](const Context&) { ran.set_value(); });
    ran.get_future().wait();
  }
  // Each start joins the tasks already marked ended; the marks follow the
  // tasks' ends, so wait for them rather than count on their timing.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (g.Held() > 2 && std::chrono::steady_clock::now() < deadline) {
    g.Go([](const Context&) {});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(g.Held(), 2u);
  EXPECT_TRUE(g.Finish(10s));
  EXPECT_EQ(g.Held(), 0u);
}

// Finish waits for tasks stopped by closing what they block on: those that
// end are joined, one that ignores the close is left to end on its own
// (with what it holds), and the group goes on taking tasks.
TEST(TaskGroupTest, FinishJoinsWhatEndedAndDetachesWhatIsStuck) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto stuck_ended = std::make_shared<std::promise<void>>();
  auto stuck_end = stuck_ended->get_future();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; i++) {
    g.Go([&, closed](const Context&) {
      while (!closed->load()) std::this_thread::sleep_for(1ms);
      ++ended;
    });
  }
  g.Go([released, stuck_ended](const Context&) {
    released.wait();
    stuck_ended->set_value();
  });
  closed->store(true);
  EXPECT_FALSE(g.Finish(50ms));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(g.Held(), 0u);
  EXPECT_FALSE(g.ctx().Done()) << "Finish does not cancel";

  std::promise<void> ran;
  ASSERT_TRUE(g.Go([&ran](const Context&) { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_TRUE(g.Finish(10s));

  // A task may finish its own group: it is detached, not joined by itself.
  auto own = std::make_shared<std::promise<bool>>();
  auto own_result = own->get_future();
  ASSERT_TRUE(g.Go([&g, own](const Context&) { own->set_value(g.Finish(10s)); }));
  EXPECT_TRUE(own_result.get());
  EXPECT_EQ(g.Held(), 0u);

  release->set_value();
  stuck_end.wait();
}

TEST(SlotLockTest, TimedCancellableAcquireAndHarmlessDoubleRelease) {
  SlotLock l;
  ASSERT_TRUE(l.Acquire(Context(), 1s));
  EXPECT_TRUE(l.Held());
  EXPECT_FALSE(l.TryAcquire());

  auto timed = l.Acquire(Context(), 5ms);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), kErrDeadlineExceeded));

  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread c([cancel = cancel] { cancel(); });
  auto cancelled = l.Acquire(ctx, 1h);
  c.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled));

  // A waiter gets the slot when it is released.
  std::thread r([&] { EXPECT_TRUE(l.Release()); });
  EXPECT_TRUE(l.Acquire(Context(), 1h));
  r.join();
  EXPECT_TRUE(l.Release());
  EXPECT_FALSE(l.Release());  // double release: harmless, reported
  EXPECT_FALSE(l.Held());
  EXPECT_TRUE(l.TryAcquire());
  EXPECT_FALSE(l.Release() && l.Held());
}

TEST(CallWithDeadlineTest, ResultOnTimeAndAbandonedWhenLate) {
  auto quick = CallWithDeadline(Context(), 10s, [] { return Result<int>(42); });
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 42);

  auto failed = CallWithDeadline(Context(), 10s, []() -> Status { return Fail(Error::New("wg: set peers")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "wg: set peers");

  // The late call owns what it touches; its result is dropped.
  auto release = std::make_shared<Signal>();
  auto finished = std::make_shared<Signal>();
  auto late = CallWithDeadline(Context(), 20ms, [release, finished]() -> Result<std::string> {
    release->Wait(Context());
    finished->Notify();
    return std::string("late");
  });
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded));
  release->Notify();
  EXPECT_TRUE(finished->WaitFor(Context(), 10s));

  // A context ending while the call runs abandons it too.
  auto [ctx, cancel] = Context::WithCancel(Context());
  auto gate = std::make_shared<Signal>();
  auto entered = std::make_shared<Signal>();
  std::thread canceller([entered, cancel = cancel] {
    entered->Wait(Context());
    cancel();
  });
  auto cancelled = CallWithDeadline(ctx, 1h, [gate, entered]() -> Status {
    entered->Notify();
    gate->Wait(Context());
    return Ok();
  });
  canceller.join();
  gate->Notify();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled));

  // With no time left the call does not start at all.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto none = CallWithDeadline(ctx, 1h, [ran]() -> Status {
    *ran = true;
    return Ok();
  });
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrCanceled));
  EXPECT_FALSE(CallWithDeadline(Context(), 0s, [ran]() -> Status {
    *ran = true;
    return Ok();
  }));
  EXPECT_FALSE(ran->load());

  auto thrown = CallWithDeadline(Context(), 10s, []() -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "boom");
}

TEST(SingleFlightTest, WaitersShareTheFirstCallersResult) {
  SingleFlight<int> sf;
  std::atomic<int> runs{0};
  Signal entered;
  Signal release;
  std::atomic<int> leader_result{0};
  std::thread leader([&] {
    auto r = sf.Do(Context(), "refresh", [&](const Context&) -> Result<int> {
      ++runs;
      entered.Notify();
      release.Wait(Context());
      return 7;
    });
    leader_result = r.value_or(-1);
  });
  ASSERT_TRUE(entered.WaitFor(Context(), 10s));
  std::vector<std::thread> waiters;
  waiters.reserve(4);
  std::atomic<int> shared_count{0}, sum{0};
  std::latch joined(4);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      bool shared = false;
      joined.count_down();
      auto r = sf.Do(
          Context(), "refresh",
          [&](const Context&) -> Result<int> {
            ++runs;
            return 100;
          },
          &shared);
      if (shared) ++shared_count;
      sum += r.value_or(-1000);
    });
  }
  joined.wait();
  while (sf.Waiting("refresh") != 4) std::this_thread::yield();
  // Another key is a call of its own.
  EXPECT_EQ(sf.Do(Context(), "other", [](const Context&) -> Result<int> { return 1; }).value_or(0), 1);
  release.Notify();
  leader.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(leader_result.load(), 7);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(shared_count.load(), 4);
  EXPECT_EQ(sum.load(), 28);
  EXPECT_EQ(sf.InFlight(), 0u);
}

TEST(SingleFlightTest, LeadersCancellationReachesWaitersAndWaitersOwnContextEndsTheirWait) {
  SingleFlight<void> sf;
  auto [lead_ctx, cancel_lead] = Context::WithCancel(Context());
  Signal entered;
  std::thread leader([&, lead_ctx = lead_ctx] {
    auto r = sf.Do(lead_ctx, "k", [&](const Context& c) -> Status {
      entered.Notify();
      c.Wait();
      return Fail(c.Err());
    });
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
  });
  ASSERT_TRUE(entered.WaitFor(Context(), 10s));

  // A waiter with a short deadline of its own gives up alone.
  auto [mine, c2] = Context::WithTimeout(Context(), 5ms);
  auto own = sf.Do(mine, "k", [](const Context&) -> Status { return Ok(); });
  ASSERT_FALSE(own);
  EXPECT_TRUE(Is(own.error(), kErrDeadlineExceeded));

  Status shared_result;
  std::thread waiter([&] {
    shared_result = sf.Do(Context(), "k", [](const Context&) -> Status { return Fail(Error::New("ran alone")); });
  });
  // Cancel the leader once the waiter has joined the call.
  while (sf.Waiting("k") != 1) std::this_thread::yield();
  cancel_lead();
  leader.join();
  waiter.join();
  ASSERT_FALSE(shared_result);
  EXPECT_TRUE(Is(shared_result.error(), kErrCanceled));
}

}  // namespace
}  // namespace kavri::base
