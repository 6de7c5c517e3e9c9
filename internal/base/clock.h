// Clocks and tickers. Every timeout and interval runs on the monotonic
// clock; wall time is read only where it is stored or shown. Components that
// wait take a Clock so that tests drive time with a FakeClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/notifier.h"

namespace kavri::base {

using WallTime = std::chrono::system_clock::time_point;

// A monotonic time that was never set (the zero value, like Go's zero
// time.Time). No clock of the kit ever reads as this value.
inline constexpr SteadyTime kUnsetTime{};
inline bool IsUnset(SteadyTime t) { return t == kUnsetTime; }

inline constexpr Duration kMaxDuration = Duration::max();
inline constexpr Duration kMinDuration = Duration::min();

// now − t, saturating: kMaxDuration when t is unset, so "time since the
// last probe ≥ interval" holds at once for a peer never probed.
Duration Since(SteadyTime now, SteadyTime t);
// t − now, saturating: kMinDuration when t is unset.
Duration Until(SteadyTime now, SteadyTime t);
// now < t; false when t is unset ("still inside a window that was never
// opened" is false).
bool Before(SteadyTime now, SteadyTime t);

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time (never kUnsetTime).
  virtual SteadyTime Now() const = 0;
  // Wall-clock time.
  virtual WallTime WallNow() const = 0;
  // Blocks until n's generation differs from gen or this clock reaches t
  // (no t: no deadline). Returns n's generation then. Every timed wait of
  // the kit goes through here, so a fake clock can wake it.
  virtual uint64_t WaitChanged(Notifier& n, uint64_t gen, std::optional<SteadyTime> t) const = 0;

  // Blocks until the clock reaches t; false, early, when ctx is done.
  bool SleepUntil(const Context& ctx, SteadyTime t) const;
  bool Sleep(const Context& ctx, Duration d) const { return SleepUntil(ctx, Now() + d); }

  Duration Since(SteadyTime t) const { return base::Since(Now(), t); }
  Duration Until(SteadyTime t) const { return base::Until(Now(), t); }
  bool Before(SteadyTime t) const { return base::Before(Now(), t); }
};

// The process's real clock (steady_clock and system_clock).
Clock& RealClock();

// A clock that moves only when told to. Advance wakes every sleeper and
// waiter whose deadline it reaches (tickers included). Starts well away from
// kUnsetTime so that unset times stay distinct from readings.
class FakeClock : public Clock {
 public:
  // Wall time starts at 2026-03-07T01:05:03Z unless given.
  FakeClock();
  explicit FakeClock(WallTime wall_start);

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  uint64_t WaitChanged(Notifier& n, uint64_t gen, std::optional<SteadyTime> t) const override;

  // Moves both times forward by d (d ≥ 0) and wakes the waits it reaches.
  void Advance(Duration d);
  // Sets the wall time alone (a wall-clock step; monotonic time is kept).
  void SetWall(WallTime t);
  // The number of threads blocked in a wait on this clock right now
  // (sleeps, tickers, waiters; with or without a deadline) that Advance
  // has not woken yet.
  size_t Sleepers() const;
  // Blocks (real time, at most real_timeout) until at least n threads are
  // blocked in a wait on this clock; tests call it before Advance so that
  // the code under test has computed its deadline, and after Advance to
  // know that a loop has done its work and is waiting again. True when
  // reached.
  bool WaitForSleepers(size_t n, Duration real_timeout = std::chrono::seconds(10)) const;

 private:
  struct Sleeper {
    Notifier* n;
    SteadyTime t;
    bool woken = false;  // guarded by mu_
  };
  size_t CountSleepersLocked() const;
  mutable std::mutex mu_;
  mutable std::condition_variable sleepers_cv_;
  SteadyTime now_;                          // guarded by mu_
  WallTime wall_;                           // guarded by mu_
  mutable std::vector<Sleeper*> sleepers_;  // guarded by mu_
};

// A fixed-period ticker, Go's time.Ticker without a goroutine: the first
// tick is due one period after the start; ticks missed while nobody took
// them collapse into one pending tick (no catch-up burst), and the schedule
// keeps its phase. A period ≤ 0 never ticks: each loop decides what ≤ 0
// means for it before building the ticker.
// A Ticker is a cheap handle; copies share one schedule. Safe from any
// thread. Watch it with a Waiter to wait on it next to channels. The clock
// must outlive the ticker.
class Ticker {
 public:
  Ticker(const Clock& clock, Duration period);
  explicit Ticker(Duration period) : Ticker(RealClock(), period) {}

  // Takes the pending tick: its scheduled time, or nothing when no tick is
  // due.
  std::optional<SteadyTime> TryTake();
  // Blocks until a tick is due and takes it; false when ctx is done first.
  bool Wait(const Context& ctx);
  // Restarts the schedule: the next tick one period from now; a pending
  // tick is dropped.
  void Reset(Duration period);
  // No more ticks; a pending tick is dropped.
  void Stop();
  // When the next tick is due (none when stopped).
  std::optional<SteadyTime> Next() const;
  Duration Period() const;
  const Clock& clock() const;

  struct State;
  std::shared_ptr<detail::Source> source() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavri::base
