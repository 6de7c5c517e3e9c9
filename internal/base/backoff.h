// Jittered intervals and doubling back-off for periodic and retried work.
#pragma once

#include "internal/base/context.h"

namespace kavri::base {

// interval × 0.2 × (2r − 1), truncated to nanoseconds: a spread of ±20 %
// around a period, so that many hosts do not act in step. r is in [0, 1).
Duration Jitter(Duration interval, double r);
// As above with r drawn from a per-thread random source.
Duration Jitter(Duration interval);
// interval plus its jitter.
inline Duration Jittered(Duration interval) { return interval + Jitter(interval); }

// A delay that starts at `initial`, doubles after each use up to `max`, and
// starts over after Reset (a success). Not thread-safe: one loop owns it.
class Backoff {
 public:
  Backoff(Duration initial, Duration max) : initial_(initial), max_(max), next_(initial) {}
  // The delay to wait now; the following one is doubled (capped at max).
  Duration Next();
  // The delay Next would return, without using it.
  Duration Peek() const { return next_; }
  void Reset() { next_ = initial_; }

 private:
  Duration initial_;
  Duration max_;
  Duration next_;
};

}  // namespace kavri::base
