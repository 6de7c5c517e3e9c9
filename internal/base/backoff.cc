#include "internal/base/backoff.h"

#include <random>

namespace kavri::base {

Duration Jitter(Duration interval, double r) {
  // In double and in this order: the float64 formula, to the nanosecond.
  double j = static_cast<double>(interval.count()) * 0.2 * (2 * r - 1);
  return Duration(static_cast<Duration::rep>(j));
}

Duration Jitter(Duration interval) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return Jitter(interval, dist(rng));
}

Duration Backoff::Next() {
  Duration d = next_;
  if (next_ >= max_ / 2) {
    next_ = max_;
  } else {
    next_ = next_ * 2;
  }
  if (d > max_) d = max_;
  return d;
}

}  // namespace kavri::base
