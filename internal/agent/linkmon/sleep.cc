// The sleep test: a machine that slept shows a wall clock that ran ahead of
// the monotonic one, or a monotonic gap far longer than the tick.
#include <chrono>

#include "internal/agent/linkmon/monitor.h"

namespace kavri::agent::linkmon {

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();
}  // namespace

Clock SystemClock() {
  return [] {
    return std::pair<base::Time, base::Duration>(
        base::Time::Now(),
        std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - kProcessStart));
  };
}

SleepDetector::SleepDetector(base::Duration threshold, Clock clock)
    : threshold_(threshold), clock_(clock ? std::move(clock) : SystemClock()) {}

SleepDetector::Observation SleepDetector::Observe() {
  auto [wall, mono] = clock_();
  if (!primed_) {
    lastWall_ = wall;
    lastMono_ = mono;
    primed_ = true;
    return {};
  }
  Observation o;
  o.wallDelta = wall.Sub(lastWall_);
  o.monoDelta = mono - lastMono_;
  lastWall_ = wall;
  lastMono_ = mono;
  o.slept = o.monoDelta > monoMax_ || (o.wallDelta - o.monoDelta) > threshold_;
  return o;
}

std::unique_ptr<SleepDetector> NewSleepDetector(base::Duration threshold, Clock clock) {
  return std::make_unique<SleepDetector>(threshold, std::move(clock));
}

}  // namespace kavri::agent::linkmon
