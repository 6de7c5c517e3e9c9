/*
 * Lets a waiter sleep until a generation counter moves: it reads Generation, checks its sources,
 * then calls WaitChanged, which returns at once if a notify came in between.
 */
#include "internal/base/notifier.h"

#include <algorithm>

namespace kavri::base {

void Notifier::Notify() {
  {
    std::lock_guard lk(mu_);
    ++gen_;
  }
  cv_.notify_all();
}

uint64_t Notifier::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

uint64_t Notifier::WaitChanged(uint64_t gen, std::optional<SteadyTime> deadline) {
  std::unique_lock lk(mu_);
  if (deadline) {
    cv_.wait_until(lk, *deadline, [&] { return gen_ != gen; });
  } else {
    cv_.wait(lk, [&] { return gen_ != gen; });
  }
  return gen_;
}

namespace detail {

void Source::AddWatcher(const std::shared_ptr<Notifier>& n) {
  std::lock_guard lk(watch_mu_);
  // Pruning here keeps notifiers destroyed without RemoveWatcher from piling up.
  std::erase_if(watchers_, [](const std::weak_ptr<Notifier>& w) { return w.expired(); });
  watchers_.push_back(n);
}

void Source::RemoveWatcher(const Notifier* n) {
  std::lock_guard lk(watch_mu_);
  std::erase_if(watchers_, [n](const std::weak_ptr<Notifier>& w) {
    auto s = w.lock();
    return !s || s.get() == n;
  });
}

void Source::NotifyWatchers() {
  std::lock_guard lk(watch_mu_);
  for (const auto& w : watchers_) {
    // Locks nest as watch_mu_, then the notifier's mu_; taking them in reverse elsewhere could
    // deadlock.
    if (auto n = w.lock()) n->Notify();
  }
}

}  // namespace detail
}  // namespace kavri::base
