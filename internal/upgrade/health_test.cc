#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {
namespace {

using namespace std::chrono_literals;

// A clock whose Sleep moves Now forward at once.
class SteppingClock final : public Clock {
 public:
  base::SteadyTime Now() const override { return now_; }
  void Sleep(base::Duration d) const override {
    now_ += d;
    sleeps++;
  }
  mutable base::SteadyTime now_ = base::SteadyTime() + 1000h;
  mutable int sleeps = 0;
};

struct Probe {
  int calls = 0;
  int passAt = 0;  // passes from this call on; 0 never
  std::function<bool()> fn() {
    return [this] { return ++calls == passAt || (passAt > 0 && calls > passAt); };
  }
};

HealthChecker Checker(const SteppingClock& clock, Probe& alive, Probe& socket) {
  HealthChecker h = NewDefault(alive.fn(), socket.fn(), nullptr);
  h.clock = &clock;
  return h;
}

TEST(HealthGatesTest, DefaultsAndTimeouts) {
  SteppingClock clock;
  Probe alive{0, 1}, socket{0, 0};
  HealthChecker h = Checker(clock, alive, socket);
  EXPECT_EQ(h.Gate1Timeout, 170s);
  EXPECT_EQ(h.Gate2Timeout, 10s);
  EXPECT_EQ(h.Gate3Timeout, 180s);
  EXPECT_EQ(h.PollInterval, 1s);
  EXPECT_FALSE(h.RelayReachable);

  // A probe that never passes under 10 s and 1 s is tried 11 times.
  auto st = h.Check(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Gate 2 (socket reachable) timeout after 10s");
  EXPECT_EQ(alive.calls, 1);
  EXPECT_EQ(socket.calls, 11);

  // Gate 1's limit prints as 2m50s; gate 2 is never asked.
  Probe dead{0, 0}, unasked{0, 1};
  HealthChecker h1 = Checker(clock, dead, unasked);
  st = h1.CheckShort(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Gate 1 (process alive) timeout after 2m50s");
  EXPECT_EQ(dead.calls, 171);
  EXPECT_EQ(unasked.calls, 0);

  // A probe that passes at once passes with a limit of zero.
  Probe now{0, 1}, late{0, 3};
  HealthChecker h2 = Checker(clock, now, late);
  h2.Gate1Timeout = 0s;
  EXPECT_TRUE(h2.CheckShort(base::Context::Background()).has_value());
  EXPECT_EQ(late.calls, 3);

  // A done context ends a gate at its next try with the context's error.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Probe never{0, 0}, any{0, 1};
  st = Checker(clock, never, any).Check(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(never.calls, 1);
}

// Gate 1 ends early once the agent's service has failed for good, but
// only after it saw the service not failed during the gate; gate 2 does
// not ask.
TEST(HealthGatesTest, FailedServiceEndsGateOneEarly) {
  struct Case {
    std::string name;
    std::vector<bool> failed;  // the service's answers in order; the last repeats
    bool shortCheck;
    std::string want;
    int aliveCalls;
  };
  const Case cases[] = {
      {"running, then failed after its restarts",
       {false, false, false, true},
       false,
       "Gate 1 (process alive): agent service failed after 3s (systemd no longer restarts it)",
       4},
      {"the short check too",
       {false, true},
       true,
       "Gate 1 (process alive): agent service failed after 1s (systemd no longer restarts it)",
       2},
      {"failed before the gate began: the whole limit",
       {true},
       false,
       "Gate 1 (process alive) timeout after 2m50s",
       171},
      {"never failed: the whole limit", {false}, false, "Gate 1 (process alive) timeout after 2m50s", 171},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppingClock clock;
    Probe alive{0, 0}, socket{0, 1};
    HealthChecker h = Checker(clock, alive, socket);
    size_t asked = 0;
    h.ServiceFailed = [&] {
      bool f = c.failed[std::min(asked, c.failed.size() - 1)];
      asked++;
      return f;
    };
    auto st = c.shortCheck ? h.CheckShort(base::Context::Background()) : h.Check(base::Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(alive.calls, c.aliveCalls);
    EXPECT_EQ(socket.calls, 0);
  }

  // A passing probe never asks the service; later gates never do.
  SteppingClock clock;
  Probe alive{0, 1}, socket{0, 3};
  HealthChecker h = Checker(clock, alive, socket);
  int asked = 0;
  h.ServiceFailed = [&] {
    asked++;
    return true;
  };
  EXPECT_TRUE(h.CheckShort(base::Context::Background()).has_value());
  EXPECT_EQ(asked, 0);
}

TEST(HealthGatesTest, StatusGateAndRelayObservation) {
  SteppingClock clock;
  struct Case {
    std::string text;
    bool up;
  };
  const Case cases[] = {
      {"Status: ok\n  VPN up:  YES \nPeers: 2\n", true},
      {"VPN up:     yes", true},
      {"VPN up: no\nVPN up: yes\n", false},
      {"VPN up: yes please\n", false},
      {"vpn up\nyes\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(statusReportsVPNUp(c.text), c.up) << c.text;

  // A failing status command counts as not up yet; gate 3 retries until
  // it reads yes.
  Probe alive{0, 1}, socket{0, 1};
  HealthChecker h = Checker(clock, alive, socket);
  int statusCalls = 0;
  h.StatusOutput = [&](const base::Context&) -> base::Result<std::string> {
    if (++statusCalls < 3) return base::Failf("exit status 1");
    return std::string("VPN up: yes\n");
  };
  int relayCalls = 0;
  std::vector<bool> observed;
  h.RelayReachable = [&] {
    relayCalls++;
    return false;
  };
  h.OnGate4Observe = [&](bool ok) { observed.push_back(ok); };
  h.Gate4Timeout = 30s;
  EXPECT_TRUE(h.Check(base::Context::Background()).has_value());
  EXPECT_EQ(statusCalls, 3);
  // Gate 4 false the whole window: observed once, no error.
  EXPECT_EQ(observed, std::vector<bool>{false});
  EXPECT_EQ(relayCalls, 31);

  // Gate 3 never up: its own error with the limit as 3m30s.
  h.Gate3Timeout = 210s;
  h.StatusOutput = [](const base::Context&) -> base::Result<std::string> { return std::string("VPN up: no"); };
  observed.clear();
  auto st = h.Check(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Gate 3 (kavri status VPN up) timeout after 3m30s");
  EXPECT_TRUE(observed.empty());

  // No status operation, or a zero limit: gate 3 is skipped.
  h.Gate3Timeout = 0s;
  EXPECT_TRUE(h.Check(base::Context::Background()).has_value());
  h.Gate3Timeout = 210s;
  h.StatusOutput = nullptr;
  h.RelayReachable = [] { return true; };
  EXPECT_TRUE(h.Check(base::Context::Background()).has_value());
  EXPECT_EQ(observed, (std::vector<bool>{false, true}));
}

TEST(FailSafeErrorTest, TextsAndSearch) {
  const base::Error gate = base::Error::Sentinel("Gate 1 (process alive) timeout after 2m50s");
  FailSafeError clean{gate, {}, "rolled_back_clean"};
  EXPECT_EQ(clean.Error(),
            "fail-safe[rolled_back_clean]: upgrade=Gate 1 (process alive) timeout after 2m50s; rollback=<nil>");
  FailSafeError noReason{base::Error::Join({base::Error::New("a"), base::Error::New("b")}), base::Error::New("r"), ""};
  EXPECT_EQ(noReason.Error(), "fail-safe: upgrade=a\nb; rollback=r");

  // Found by type, also when wrapped; the fields are not searched.
  base::Error err = base::Wrap(clean.AsError(), "upgrade");
  EXPECT_FALSE(base::Is(err, gate));
  const FailSafeError* found = base::As<FailSafeError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Reason, "rolled_back_clean");
  EXPECT_TRUE(found->RollbackErr.ok());
}

}  // namespace
}  // namespace kavri::upgrade
