// Round-trip averages and windowed loss, in integer arithmetic.
#include <algorithm>
#include <cstdlib>

#include "internal/agent/linkfsm/machine.h"

namespace kavri::agent::linkfsm {

// The first sample seeds the average; later ones weigh one fifth. Jitter is taken against the
// average before it moves: 100 then 150 gives a deviation of 50 and an average of 80 + 30 = 110.
void rttStats::observe(Duration sample) {
  std::lock_guard lock(mu_);
  int64_t s = sample.count();
  if (count_ == 0) {
    ewma_ = s;
  } else {
    int64_t dev = s > ewma_ ? s - ewma_ : ewma_ - s;
    jitterEwma_ = jitterEwma_ == 0 ? dev : jitterEwma_ * 4 / 5 + dev / 5;
    ewma_ = ewma_ * 4 / 5 + s / 5;
  }
  count_++;
}

Duration rttStats::EWMA() const {
  std::lock_guard lock(mu_);
  return Duration(ewma_);
}

Duration rttStats::Jitter() const {
  std::lock_guard lock(mu_);
  return Duration(jitterEwma_);
}

int rttStats::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void rttStats::reset() {
  std::lock_guard lock(mu_);
  ewma_ = jitterEwma_ = 0;
  count_ = 0;
}

// Relies on stamps being added in time order, as the search stops at the first one to keep. A
// stamp equal to the cutoff stays.
void lossStats::trimLocked(SteadyTime cutoff) {
  for (auto* v : {&sentAt_, &rcvdAt_}) {
    auto keep = std::find_if(v->begin(), v->end(), [&](SteadyTime t) { return !(t < cutoff); });
    v->erase(v->begin(), keep);
  }
}

void lossStats::sent(SteadyTime t, Duration keep) {
  std::lock_guard lock(mu_);
  sentAt_.push_back(t);
  // Skipped while the clock is younger than keep, so the cutoff does not fall before the epoch.
  if (keep < t.time_since_epoch()) trimLocked(t - keep);
}

void lossStats::received(SteadyTime t, Duration keep) {
  std::lock_guard lock(mu_);
  rcvdAt_.push_back(t);
  if (keep < t.time_since_epoch()) trimLocked(t - keep);
}

// Trimming is permanent, so a short window also shortens later results. Ten sent and seven
// received give 30; nothing sent gives 0.
int lossStats::LossPct(SteadyTime now, Duration window) {
  std::lock_guard lock(mu_);
  trimLocked(now - window);
  int64_t s = static_cast<int64_t>(sentAt_.size());
  int64_t r = static_cast<int64_t>(rcvdAt_.size());
  if (s == 0) return 0;
  // Receipts can outnumber sends when a ping was trimmed before its pong, so they are limited to
  // keep the loss from going negative.
  return static_cast<int>((s - std::min(s, r)) * 100 / s);
}

}  // namespace kavri::agent::linkfsm
