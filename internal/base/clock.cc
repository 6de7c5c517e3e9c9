/*
 * Real and simulated time sit behind one waiting primitive, WaitChanged, with a periodic schedule
 * built on top. SleepUntil and Ticker::Wait loop alike: take the notifier's generation, test their
 * condition, then block until the generation changes or the deadline comes. The real clock leaves
 * the deadline to the notifier, whereas FakeClock lists the waiter and has Advance notify it.
 * Copies of a Ticker share one State, whose mutex guards the period and the next tick.
 */
#include "internal/base/clock.h"

#include <algorithm>

namespace kavri::base {

Duration Since(SteadyTime now, SteadyTime t) {
  if (IsUnset(t)) return kMaxDuration;
  auto a = now.time_since_epoch().count();
  auto b = t.time_since_epoch().count();
  Duration::rep r;
  // The subtraction overflows only when the signs differ, so b alone tells the direction: a
  // negative b overflows upward, any other downward.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxDuration : kMinDuration;
  return Duration(r);
}

Duration Until(SteadyTime now, SteadyTime t) {
  if (IsUnset(t)) return kMinDuration;
  return Since(t, now);  // now is a clock reading, never unset
}

bool Before(SteadyTime now, SteadyTime t) { return !IsUnset(t) && now < t; }

bool Clock::SleepUntil(const Context& ctx, SteadyTime t) const {
  Notifier n;
  auto cb = ctx.OnDone([&n] { n.Notify(); });
  // Taken before the checks in the loop, so a cancellation that lands between a check and the wait
  // has already changed the generation and the wait ends at once.
  uint64_t gen = n.Generation();
  for (;;) {
    if (ctx.Done()) return false;
    if (Now() >= t) return true;
    gen = WaitChanged(n, gen, t);
  }
}

namespace {

class Real final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  uint64_t WaitChanged(Notifier& n, uint64_t gen, std::optional<SteadyTime> t) const override {
    return n.WaitChanged(gen, t);
  }
};

// 2026-03-07T01:05:03Z
constexpr WallTime kFakeWallStart{std::chrono::seconds(1772845503)};
// Far from the steady epoch, so readings are never kUnsetTime and a
// difference with kUnsetTime is not mistaken for a plain uptime.
constexpr SteadyTime kFakeSteadyStart{std::chrono::hours(1000)};

}  // namespace

Clock& RealClock() {
  static Real* clock = new Real();  // lives for the process
  return *clock;
}

FakeClock::FakeClock() : FakeClock(kFakeWallStart) {}

FakeClock::FakeClock(WallTime wall_start) : now_(kFakeSteadyStart), wall_(wall_start) {}

SteadyTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lk(mu_);
  return wall_;
}

uint64_t FakeClock::WaitChanged(Notifier& n, uint64_t gen, std::optional<SteadyTime> t) const {
  Sleeper s{&n, t.value_or(SteadyTime::max())};
  {
    std::lock_guard lk(mu_);
    // Test and registration happen under the same lock as Advance: either the new time is seen
    // here, or Advance finds the sleeper in the list.
    if (t && now_ >= *t) return n.Generation();
    sleepers_.push_back(&s);
  }
  sleepers_cv_.notify_all();
  // Advance notifies n under mu_ once the deadline is reached.
  uint64_t got = n.WaitChanged(gen, std::nullopt);
  {
    std::lock_guard lk(mu_);
    // s lives on this stack, so it must leave the list before the return, and under mu_ so that
    // Advance is not using the pointer meanwhile.
    std::erase(sleepers_, &s);
  }
  sleepers_cv_.notify_all();
  return got;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  if (d > Duration::zero()) {
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  for (Sleeper* s : sleepers_) {
    if (s->t <= now_) {
      // Marked here and not when the thread gets to run, so a WaitForSleepers right after Advance
      // does not count a thread that is about to leave its wait.
      s->woken = true;
      s->n->Notify();
    }
  }
}

size_t FakeClock::CountSleepersLocked() const {
  return std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper* s) { return !s->woken; });
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return CountSleepersLocked();
}

bool FakeClock::WaitForSleepers(size_t n, Duration real_timeout) const {
  std::unique_lock lk(mu_);
  return sleepers_cv_.wait_for(lk, real_timeout, [&] { return CountSleepersLocked() >= n; });
}

// Ticker

struct Ticker::State : detail::Source {
  explicit State(const Clock& c) : clock(c) {}
  std::optional<SteadyTime> NextDeadline() const override {
    std::lock_guard lk(mu);
    return next;
  }

  const Clock& clock;
  mutable std::mutex mu;
  Duration period{};               // guarded by mu
  // Set only while period is positive; TryTake divides by period on the strength of that.
  std::optional<SteadyTime> next;  // guarded by mu; none: stopped

  using detail::Source::NotifyWatchers;
};

Ticker::Ticker(const Clock& clock, Duration period) : state_(std::make_shared<State>(clock)) {
  state_->period = period;
  if (period > Duration::zero()) state_->next = clock.Now() + period;
}

std::optional<SteadyTime> Ticker::TryTake() {
  SteadyTime now = state_->clock.Now();
  std::lock_guard lk(state_->mu);
  auto& next = state_->next;
  if (!next || now < *next) return std::nullopt;
  SteadyTime tick = *next;
  // Skip every missed tick, keeping the phase of the schedule.
  auto missed = (now - tick) / state_->period;
  // With a 10s period, a tick due at 20s and taken at 45s gives missed = 2 and next = 50s; the
  // ticks of 30s and 40s are dropped.
  next = tick + state_->period * (missed + 1);
  return tick;
}

bool Ticker::Wait(const Context& ctx) {
  auto n = std::make_shared<Notifier>();
  auto cb = ctx.OnDone([n] { n->Notify(); });
  // A Reset or Stop from another thread moves the deadline: wake then too.
  state_->AddWatcher(n);
  uint64_t gen = n->Generation();
  bool ticked = false;
  for (;;) {
    // Checked first, so a done context wins over a tick that is already due.
    if (ctx.Done()) break;
    if (TryTake()) {
      ticked = true;
      break;
    }
    // When the ticker is stopped Next is empty, and the wait has no deadline until Reset or the
    // context notifies n.
    gen = state_->clock.WaitChanged(*n, gen, Next());
  }
  state_->RemoveWatcher(n.get());
  return ticked;
}

void Ticker::Reset(Duration period) {
  {
    std::lock_guard lk(state_->mu);
    state_->period = period;
    if (period > Duration::zero()) {
      state_->next = state_->clock.Now() + period;
    } else {
      state_->next.reset();
    }
  }
  state_->NotifyWatchers();
}

void Ticker::Stop() {
  {
    std::lock_guard lk(state_->mu);
    state_->next.reset();
  }
  state_->NotifyWatchers();
}

std::optional<SteadyTime> Ticker::Next() const { return state_->NextDeadline(); }

Duration Ticker::Period() const {
  std::lock_guard lk(state_->mu);
  return state_->period;
}

const Clock& Ticker::clock() const { return state_->clock; }

std::shared_ptr<detail::Source> Ticker::source() const { return state_; }

}  // namespace kavri::base
