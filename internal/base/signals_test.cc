#include "internal/base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// One test: the handling is process-wide and stays installed afterwards.
TEST(ShutdownSignalsTest, FirstSignalCancelsLaterOnesDoNothingPipeIgnored) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  int cancels = 0;
  auto sig = ShutdownSignals::Start([&cancels, cancel = cancel] {
    ++cancels;
    cancel();
  });
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_FALSE(ShutdownSignals::Start(nullptr));  // one at a time

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ((*sig)->Received(), SIGTERM);
  EXPECT_EQ((*sig)->Queue().TryRecv(), SIGTERM);

  // A second signal is caught and changes nothing (the process lives on).
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  sig->reset();  // stops the watcher after it had the chance to see them
  EXPECT_EQ(cancels, 1);

  // SIGPIPE is ignored: a write to a pipe with no reader fails with EPIPE.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  EXPECT_EQ(::write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);

  // After the watcher stopped, signals still do nothing.
  ASSERT_EQ(::raise(SIGTERM), 0);

  // A new watcher may start again.
  auto again = ShutdownSignals::Start(nullptr);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace kavri::base
