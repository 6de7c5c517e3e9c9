// The wake-up point under every wait of the kit: channels, signals and
// tickers notify the notifiers that watch them, and a waiter blocks on one
// notifier for all its sources at once (Go's select).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"

namespace kavri::base {

// A generation counter with a condition variable. Notify bumps the
// generation; a waiter that remembers the generation it last saw cannot miss
// a notify that came between its check and its wait.
class Notifier {
 public:
  void Notify();
  uint64_t Generation() const;
  // Blocks until the generation differs from gen or the steady deadline
  // passes (none: no deadline). Returns the generation then.
  uint64_t WaitChanged(uint64_t gen, std::optional<SteadyTime> deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;  // guarded by mu_
};

namespace detail {

// Something a Waiter can watch: it notifies its watchers on every change
// that may make it ready, and may become ready by itself at a deadline of
// its clock (tickers).
class Source {
 public:
  virtual ~Source() = default;
  void AddWatcher(const std::shared_ptr<Notifier>& n);
  void RemoveWatcher(const Notifier* n);
  // The time at which the source becomes ready without a notify, if any.
  virtual std::optional<SteadyTime> NextDeadline() const { return std::nullopt; }

 protected:
  void NotifyWatchers();

 private:
  std::mutex watch_mu_;
  std::vector<std::weak_ptr<Notifier>> watchers_;  // guarded by watch_mu_
};

}  // namespace detail
}  // namespace kavri::base
