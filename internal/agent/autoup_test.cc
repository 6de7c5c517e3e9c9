/*
 * Checks the auto-up loop with a fake clock, so that its pauses are stepped by hand instead of
 * waited for. The fixture feeds startAutoUp a scripted bring-up that fails a set number of times
 * and then sets the state to up, while the pending-up marker goes through a state file in a
 * temporary directory. Where the bring-up fails, a test waits until the loop sleeps and only then
 * moves the clock or cancels. The marker tells a finished loop from an interrupted one: cleared
 * after the first, kept after the second.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/logger.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An agent with a state file holding the pending-up marker and a fake clock
// for auto-up's pauses.
struct AutoUpFixture {
  // The process id and the fixture's address keep parallel runs, and fixtures alive at the same
  // time, from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("kavri-autoup-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t{*a};
  base::FakeClock clock;
  std::atomic<int> calls{0};
  std::atomic<int> failFirst{0};

  AutoUpFixture() {
    fs::create_directories(dir);
    a->SetStatePersister(NewFilePersister((dir / "state.json").string()));
    EXPECT_TRUE(a->MarkReexecUp().has_value());
    // autoUpLoop reads the clock pointer under this same mutex.
    std::lock_guard lk(t.mu());
    t.lifecycle().autoUpClock = &clock;
  }
  ~AutoUpFixture() {
    // The agent is let go first, while its state directory and the fake clock still exist; in
    // plain member order clock would be destroyed before a.
    a.reset();
    fs::remove_all(dir);
  }
  // Up that fails failFirst times, then brings the agent up.
  void start(const base::Context& ctx) {
    t.startAutoUp(
        ctx,
        [this](const base::Context&) -> base::Status {
          // With failFirst at 5, the calls that read 0 to 4 fail and the sixth, which reads 5,
          // succeeds.
          if (calls++ < failFirst) return base::Failf("coordination unreachable");
          t.setState(State::kUp);
          return base::Ok();
        },
        [this] { return a->State() == State::kUp; }, [this] { a->ClearReexecPendingUp(); });
  }
  bool running() { return t.autoUpRunning().load(); }
  bool waitStopped() {
    // Polls in real time, at most 1000 waits of 5ms, so about five seconds before it gives up.
    for (int i = 0; i < 1000 && running(); i++) std::this_thread::sleep_for(5ms);
    return !running();
  }
};

TEST(AutoUpTest, RetriesWithDoublingPausesThenClearsMarker) {
  base::LogCapture logs;
  AutoUpFixture f;
  f.failFirst = 5;
  f.t.setState(State::kLoggedIn);
  f.start(base::Context::Background());
  for (auto pause : {200ms, 400ms, 800ms, 1600ms, 3200ms}) {
    // The loop must be asleep before the clock moves, or the step could be lost on a pause that
    // has not begun.
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    EXPECT_TRUE(f.a->PeekReexecPendingUp());
    f.clock.Advance(pause);
  }
  ASSERT_TRUE(f.waitStopped());
  EXPECT_EQ(f.calls.load(), 6);
  EXPECT_EQ(f.a->State(), State::kUp);
  EXPECT_FALSE(f.a->PeekReexecPendingUp());
  std::vector<std::string> want = {"200ms", "400ms", "800ms", "1.6s", "3.2s"};
  std::vector<std::string> got;
  for (const auto& line : logs.Texts()) {
    if (line.starts_with("agent: auto-up failed (retry in ")) got.push_back(line);
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i], "agent: auto-up failed (retry in " + want[i] + "): coordination unreachable");
  }
}

TEST(AutoUpTest, NotLoggedInOrAlreadyUpClearsMarkerWithoutLoop) {
  // Both states differ from logged_in, so startAutoUp takes its skip branch: whenDone runs and no
  // task starts.
  for (State s : {State::kLoggedOut, State::kUp}) {
    SCOPED_TRACE(String(s));
    base::LogCapture logs;
    AutoUpFixture f;
    f.t.setState(s);
    f.start(base::Context::Background());
    EXPECT_FALSE(f.running());
    EXPECT_EQ(f.calls.load(), 0);
    EXPECT_FALSE(f.a->PeekReexecPendingUp());
    auto texts = logs.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "agent: --auto-up: agent not logged in; skipping auto-up"), 1);
  }
}

TEST(AutoUpTest, SecondStartIsDropped) {
  base::LogCapture logs;
  AutoUpFixture f;
  // With this many failures and a clock that is not advanced, the loop stays in its first pause
  // until cancelled.
  f.failFirst = 100;
  f.t.setState(State::kLoggedIn);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  f.start(ctx);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.start(ctx);
  EXPECT_TRUE(logs.Contains("agent: auto-up loop already running; skipping duplicate start"));
  EXPECT_EQ(f.calls.load(), 1);
  cancel();
  ASSERT_TRUE(f.waitStopped());
}

TEST(AutoUpTest, ShutdownDuringPauseKeepsMarker) {
  AutoUpFixture f;
  f.failFirst = 100;
  f.t.setState(State::kLoggedIn);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  f.start(ctx);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  cancel();
  ASSERT_TRUE(f.waitStopped());
  EXPECT_EQ(f.calls.load(), 1);
  EXPECT_TRUE(f.a->PeekReexecPendingUp());
  // A later start runs a loop again.
  f.failFirst = 0;
  f.t.setState(State::kLoggedIn);
  // calls is already 1 and failFirst is now 0, so the first attempt of this loop succeeds without
  // a pause.
  f.start(base::Context::Background());
  ASSERT_TRUE(f.waitStopped());
  EXPECT_FALSE(f.a->PeekReexecPendingUp());
}

}  // namespace
}  // namespace kavri::agent
