#include "internal/base/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grand, cancel_grand] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(grand.Err(), kErrCanceled));
  EXPECT_EQ(grand.Err().text(), "context canceled");
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
}

TEST(ContextTest, DeadlineFiresAndFdBecomesReadable) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  int fd = ctx.Fd();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  // A child's deadline never extends its parent's.
  auto [child, c2] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(parent.Deadline(), child.Deadline());
}

TEST(ContextTest, WaitAndCallbacks) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto cb = ctx.OnDone([&] { calls++; });
  auto removed = ctx.OnDone([&] { calls += 100; });
  removed.Reset();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::jthread t([c = cancel] { c(); });
  ctx.Wait();
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a done context runs at once.
  auto late = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

// A callback may unregister itself (or another of the same context) on the
// cancelling thread without waiting for itself.
TEST(ContextTest, ACallbackUnregisteringOnTheCancellingThreadDoesNotWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Context::Callback other;
  int runs = 0;
  auto cb = ctx.OnDone([&] {
    runs++;
    other.Reset();
  });
  other = ctx.OnDone([&] { runs++; });
  cancel();
  EXPECT_GE(runs, 1);
}

// A context's callbacks run before the contexts derived from it are
// cancelled, however slow their cancel: the agent's main thread is woken by
// a callback of the root when a stop signal comes, and must not wait for
// the cancel to walk everything derived from the root.
TEST(ContextTest, CallbacksRunBeforeDerivedContextsAreCancelled) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [derived, cancelDerived] = Context::WithCancel(root);
  std::atomic<bool> release{false};
  auto slow = derived.OnDone([&] {
    while (!release) std::this_thread::yield();
  });
  auto [woken, wake] = Context::WithCancel(Context::Background());
  auto notice = root.OnDone(wake);
  std::jthread canceller([c = cancelRoot] { c(); });
  // Woken while the derived context's cancel is still stuck in its callback
  // (the bound only ends a failing run).
  EXPECT_TRUE(woken.WaitFor(60s));
  release = true;
  derived.Wait();
}

}  // namespace
}  // namespace kavri::base
