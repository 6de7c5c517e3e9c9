// Auto-up: bring the tunnel up without an operator (at start when asked or
// when the pending-up marker is set, and after a failed re-exec), retrying
// with a doubling pause; one loop at a time.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/duration.h"
#include "internal/base/logger.h"

namespace kavri::agent {
namespace {

constexpr base::Duration kAutoUpFirstPause = std::chrono::milliseconds(200);
constexpr base::Duration kAutoUpLongestPause = std::chrono::seconds(30);

}  // namespace

// Binds the generic loop to the real Up, the real state and the persisted marker; the tests pass
// their own callbacks to startAutoUp instead.
void Agent::StartAutoUp(const base::Context& ctx) {
  startAutoUp(
      ctx, [this](const base::Context& c) { return Up(c); }, [this] { return State() == agent::State::kUp; },
      [this] { ClearReexecPendingUp(); });
}

// whenDone also runs when the agent is not logged in, which includes one already up. A duplicate
// start returns without it and leaves the marker to the running loop.
void Agent::startAutoUp(const base::Context& ctx, std::function<base::Status(const base::Context&)> bringUp,
                        std::function<bool()> isUp, std::function<void()> whenDone) {
  if (State() != agent::State::kLoggedIn) {
    base::Logf("agent: --auto-up: agent not logged in; skipping auto-up");
    if (whenDone) whenDone();
    return;
  }
  // exchange tests and claims the flag in one step, so of two racing starts just one gets a loop.
  if (lifecycle.autoUpRunning.exchange(true)) {
    base::Logf("agent: auto-up loop already running; skipping duplicate start");
    return;
  }
  bool started = lifecycle.processTasks.Go([this, ctx, bringUp = std::move(bringUp), isUp = std::move(isUp),
                                            whenDone = std::move(whenDone)](const base::Context& group) {
    // Ends with the caller's context or when the agent goes.
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    autoUpLoop(c, bringUp, isUp, whenDone, kAutoUpFirstPause, kAutoUpLongestPause);
    cancel();
    lifecycle.autoUpRunning.store(false);
  });
  // Go refused the task, so the lambda that would clear the flag never runs; left set, it would
  // block later starts.
  if (!started) lifecycle.autoUpRunning.store(false);
}

// Returns without whenDone when ctx ends, before an attempt or during a pause, so the pending-up
// marker outlives a shutdown.
void Agent::autoUpLoop(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& bringUp,
                       const std::function<bool()>& isUp, const std::function<void()>& whenDone, base::Duration first,
                       base::Duration longest) {
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    clock = lifecycle.autoUpClock;
  }
  base::Duration pause = first;
  for (;;) {
    if (ctx.Done()) return;
    if (isUp && isUp()) {
      if (whenDone) whenDone();
      return;
    }
    auto st = bringUp(ctx);
    if (st) {
      if (whenDone) whenDone();
      return;
    }
    base::LogWarnf("agent: auto-up failed (retry in {}): {}", base::FormatDuration(pause), st.error());
    if (!clock->Sleep(ctx, pause)) return;
    // From 200ms the pauses run 400ms, 800ms and on to 25.6s; the next doubling, 51.2s, is cut to
    // 30s and stays there.
    pause = std::min(pause * 2, longest);
  }
}

}  // namespace kavri::agent
