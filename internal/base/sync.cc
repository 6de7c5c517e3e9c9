#include "internal/base/sync.h"

#include <algorithm>
#include <system_error>

namespace kavri::base {

// Waiter

Waiter::Waiter(const Context& ctx, const Clock& clock) : ctx_(ctx), clock_(clock), n_(std::make_shared<Notifier>()) {
  // One less than now: the first Wait returns at once, so a loop that waits
  // first still looks at what was queued before it watched.
  seen_ = n_->Generation() - 1;
  auto n = n_;
  on_done_ = ctx_.OnDone([n] { n->Notify(); });
}

Waiter::~Waiter() {
  on_done_.Reset();
  for (const auto& s : sources_) s->RemoveWatcher(n_.get());
}

Waiter& Waiter::WatchSource(std::shared_ptr<detail::Source> s) {
  if (!s) return *this;
  s->AddWatcher(n_);
  sources_.push_back(std::move(s));
  return *this;
}

void Waiter::UnwatchSource(const detail::Source* s) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [s](const auto& p) { return p.get() == s; });
  if (it == sources_.end()) return;
  (*it)->RemoveWatcher(n_.get());
  sources_.erase(it);
}

bool Waiter::Wait(std::optional<SteadyTime> deadline) {
  for (;;) {
    if (ctx_.Done()) return false;
    uint64_t g = n_->Generation();
    if (g != seen_) {
      seen_ = g;
      return true;
    }
    std::optional<SteadyTime> t = deadline;
    for (const auto& s : sources_) {
      if (auto d = s->NextDeadline(); d && (!t || *d < *t)) t = d;
    }
    if (t && clock_.Now() >= *t) return true;
    // A notify (or the context ending) changes the generation, and the top
    // of the loop reports it; a deadline brings us back to the time check.
    clock_.WaitChanged(*n_, seen_, t);
  }
}

// Signal

struct Signal::State : detail::Source {
  std::atomic<bool> pending{false};
  using detail::Source::NotifyWatchers;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Notify() {
  if (!state_->pending.exchange(true)) state_->NotifyWatchers();
}

bool Signal::TryTake() { return state_->pending.exchange(false); }

bool Signal::Pending() const { return state_->pending.load(); }

bool Signal::Wait(const Context& ctx) {
  Waiter w(ctx);
  w.Watch(*this);
  for (;;) {
    if (TryTake()) return true;
    if (!w.Wait()) return false;
  }
}

bool Signal::WaitFor(const Context& ctx, Duration timeout) {
  Waiter w(ctx);
  w.Watch(*this);
  SteadyTime deadline = w.clock().Now() + timeout;
  for (;;) {
    if (TryTake()) return true;
    if (w.clock().Now() >= deadline) return false;
    if (!w.Wait(deadline)) return false;
  }
}

std::shared_ptr<detail::Source> Signal::source() const { return state_; }

// TaskGroup

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Stop();
  // Left by Wait: the task whose end destroys the group (it held the last
  // reference to the group's owner) cannot join itself.
  for (auto& t : tasks_) t.thread.detach();
}

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::list<Task> reaped;
  std::lock_guard lk(mu_);
  if (cancelled_) return false;
  // Join what already finished so that a long-lived group starting many
  // short tasks does not keep their threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished->load()) reaped.splice(reaped.end(), tasks_, it);
    it = next;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), ctx = ctx_, finished, ends = ends_] {
                            fn(ctx);
                            {
                              std::lock_guard l(ends->mu);
                              finished->store(true);
                            }
                            ends->cv.notify_all();
                          }),
                          finished});
  } catch (const std::system_error&) {
    return false;
  }
  return true;  // `reaped` is joined after lk is released (declared first)
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cancel_();
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) batch.splice(batch.end(), tasks_, it);
        it = next;
      }
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

bool TaskGroup::Finish(Duration limit) {
  const auto self = std::this_thread::get_id();
  std::list<Task> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(tasks_);
  }
  bool all_ended;
  {
    std::unique_lock lk(ends_->mu);
    all_ended = ends_->cv.wait_for(lk, limit, [&] {
      return std::all_of(batch.begin(), batch.end(),
                         [&](const Task& t) { return t.thread.get_id() == self || t.finished->load(); });
    });
  }
  for (auto& t : batch) {
    const bool own = t.thread.get_id() == self;
    if (!own && t.finished->load()) {
      t.thread.join();
    } else {
      // A task finishing its own group, or one still blocked in something
      // that ignored the close: it ends on its own.
      t.thread.detach();
      all_ended = all_ended && own;
    }
  }
  return all_ended;
}

size_t TaskGroup::Held() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.finished->load(); });
}

// SlotLock

Status SlotLock::Acquire(const Context& ctx, Duration timeout) {
  if (ctx.Done()) return Fail(ctx.Err());
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  auto on_done = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return !held_ || ctx.Done(); });
  if (!held_) {
    held_ = true;
    return Ok();
  }
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(kErrDeadlineExceeded);
}

bool SlotLock::TryAcquire() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool SlotLock::Release() {
  {
    std::lock_guard lk(mu_);
    if (!held_) return false;
    held_ = false;
  }
  cv_.notify_one();
  return true;
}

bool SlotLock::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

namespace detail {

Error ExceptionError(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return Errorf("{}", ex.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

Error ThreadStartError(const std::exception& e) { return Errorf("start thread: {}", e.what()); }

}  // namespace detail
}  // namespace kavri::base
