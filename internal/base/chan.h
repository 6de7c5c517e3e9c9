// Bounded channels: Go's buffered chan with context-aware blocking, a
// non-blocking offer that counts what it drops, and close meaning "ended".
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/notifier.h"
#include "internal/base/sync.h"

namespace kavri::base {

// Receiving from a channel that is closed and drained; sending on a closed
// one.
extern const Error kErrChanClosed;  // "channel closed"

// A bounded FIFO queue shared by its senders and receivers. A Chan is a
// cheap handle: copies share one queue, so hand copies to the tasks that use
// it (the methods are const for that reason). Close is done once, by the
// writer side; after it, receivers drain what is queued and then see the
// end. Safe from any thread. Watch it with a Waiter to wait on it next to
// other channels.
template <typename T>
class Chan {
 public:
  // A capacity of 0 is taken as 1.
  explicit Chan(size_t capacity = 1);

  // Queues v, blocking while the queue is full: ctx.Err() when ctx ends
  // first, kErrChanClosed when the channel is (or becomes) closed.
  Status Send(const Context& ctx, T v) const;
  // Queues v when there is room; false when full (counted in Dropped) or
  // closed.
  bool TrySend(T v) const;
  // TrySend for each value of vs in order, under one lock and with one
  // wake-up for all: values are moved in while there is room, the rest are
  // refused (counted in Dropped). Returns how many were queued; 0 when
  // closed (nothing counted).
  size_t TrySendAll(std::span<T> vs) const;

  // The next value, blocking while the queue is empty: kErrChanClosed once
  // closed and drained, ctx.Err() when ctx ends first.
  Result<T> Recv(const Context& ctx) const;
  // As Recv, with kErrDeadlineExceeded after timeout.
  Result<T> RecvFor(const Context& ctx, Duration timeout) const;
  // The next value if one is queued.
  std::optional<T> TryRecv() const;
  // Moves up to max queued values, oldest first, to the end of out under
  // one lock and with one wake-up for all. Returns how many.
  size_t TryRecvMany(std::vector<T>& out, size_t max) const;

  // Marks the channel ended; queued values stay for receivers. Idempotent.
  void Close() const;
  bool Closed() const;
  // Closed and nothing left to receive: every receive fails from now on.
  bool Ended() const;
  size_t Len() const;
  size_t Cap() const { return state_->capacity; }
  // Values refused by TrySend because the queue was full.
  uint64_t Dropped() const;

  struct State;
  std::shared_ptr<detail::Source> source() const { return state_; }

 private:
  Result<T> RecvUntil(const Context& ctx, std::optional<SteadyTime> deadline) const;
  std::shared_ptr<State> state_;
};

// A value received by TryRecvAny or RecvAny, with the index of its channel.
template <typename T>
struct Received {
  size_t index;
  T value;
};

// Tries the channels in turn starting at `next`, and moves `next` past the
// one that answered, so that one busy channel cannot starve the others.
template <typename T>
std::optional<Received<T>> TryRecvAny(std::span<const Chan<T>> chans, size_t& next);

// Blocks until one of the channels has a value (ended channels are
// skipped): ctx.Err() when ctx ends first, kErrChanClosed when every channel
// has ended (or there are none).
template <typename T>
Result<Received<T>> RecvAny(const Context& ctx, std::span<const Chan<T>> chans, size_t& next);

// ---- implementation ----

template <typename T>
struct Chan<T>::State : detail::Source {
  explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const size_t capacity;
  mutable std::mutex mu;
  std::condition_variable readable;  // a value was queued or the channel closed
  std::condition_variable writable;  // room was made or the channel closed
  std::deque<T> queue;               // guarded by mu
  bool closed = false;               // guarded by mu
  uint64_t dropped = 0;              // guarded by mu

  // Wakes local waiters of both kinds (used when a context ends).
  void Poke() {
    { std::lock_guard lk(mu); }
    readable.notify_all();
    writable.notify_all();
  }
  using detail::Source::NotifyWatchers;
};

template <typename T>
Chan<T>::Chan(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

template <typename T>
Status Chan<T>::Send(const Context& ctx, T v) const {
  auto st = state_;
  auto on_done = ctx.OnDone([st] { st->Poke(); });
  {
    std::unique_lock lk(st->mu);
    st->writable.wait(lk, [&] { return st->closed || st->queue.size() < st->capacity || ctx.Done(); });
    if (st->closed) return Fail(kErrChanClosed);
    if (st->queue.size() >= st->capacity) return Fail(ctx.Err());
    st->queue.push_back(std::move(v));
  }
  st->readable.notify_one();
  st->NotifyWatchers();
  return Ok();
}

// The non-blocking calls hold the state for their whole run: a receiver may
// drop the last handle as soon as a value is queued, while the sender is
// still waking waiters.
template <typename T>
bool Chan<T>::TrySend(T v) const {
  auto hold = state_;
  auto& st = *hold;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return false;
    if (st.queue.size() >= st.capacity) {
      ++st.dropped;
      return false;
    }
    st.queue.push_back(std::move(v));
  }
  st.readable.notify_one();
  st.NotifyWatchers();
  return true;
}

template <typename T>
size_t Chan<T>::TrySendAll(std::span<T> vs) const {
  if (vs.empty()) return 0;
  auto hold = state_;
  auto& st = *hold;
  size_t queued = 0;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return 0;
    const size_t room = st.capacity > st.queue.size() ? st.capacity - st.queue.size() : 0;
    queued = std::min(room, vs.size());
    for (size_t i = 0; i < queued; ++i) st.queue.push_back(std::move(vs[i]));
    st.dropped += vs.size() - queued;
  }
  if (queued == 0) return 0;
  if (queued == 1) {
    st.readable.notify_one();
  } else {
    st.readable.notify_all();
  }
  st.NotifyWatchers();
  return queued;
}

template <typename T>
Result<T> Chan<T>::Recv(const Context& ctx) const {
  return RecvUntil(ctx, std::nullopt);
}

template <typename T>
Result<T> Chan<T>::RecvFor(const Context& ctx, Duration timeout) const {
  return RecvUntil(ctx, std::chrono::steady_clock::now() + timeout);
}

template <typename T>
Result<T> Chan<T>::RecvUntil(const Context& ctx, std::optional<SteadyTime> deadline) const {
  auto st = state_;
  auto on_done = ctx.OnDone([st] { st->Poke(); });
  std::optional<T> v;
  {
    std::unique_lock lk(st->mu);
    auto ready = [&] { return !st->queue.empty() || st->closed || ctx.Done(); };
    if (deadline) {
      st->readable.wait_until(lk, *deadline, ready);
    } else {
      st->readable.wait(lk, ready);
    }
    if (st->queue.empty()) {
      if (st->closed) return Fail(kErrChanClosed);
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(kErrDeadlineExceeded);
    }
    v.emplace(std::move(st->queue.front()));
    st->queue.pop_front();
  }
  st->writable.notify_one();
  st->NotifyWatchers();
  return std::move(*v);
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() const {
  auto hold = state_;
  auto& st = *hold;
  std::optional<T> v;
  {
    std::lock_guard lk(st.mu);
    if (st.queue.empty()) return std::nullopt;
    v.emplace(std::move(st.queue.front()));
    st.queue.pop_front();
  }
  st.writable.notify_one();
  st.NotifyWatchers();
  return v;
}

template <typename T>
size_t Chan<T>::TryRecvMany(std::vector<T>& out, size_t max) const {
  auto hold = state_;
  auto& st = *hold;
  size_t taken = 0;
  {
    std::lock_guard lk(st.mu);
    taken = std::min(max, st.queue.size());
    for (size_t i = 0; i < taken; ++i) {
      out.push_back(std::move(st.queue.front()));
      st.queue.pop_front();
    }
  }
  if (taken == 0) return 0;
  if (taken == 1) {
    st.writable.notify_one();
  } else {
    st.writable.notify_all();
  }
  st.NotifyWatchers();
  return taken;
}

template <typename T>
void Chan<T>::Close() const {
  auto hold = state_;
  auto& st = *hold;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return;
    st.closed = true;
  }
  st.readable.notify_all();
  st.writable.notify_all();
  st.NotifyWatchers();
}

template <typename T>
bool Chan<T>::Closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

template <typename T>
bool Chan<T>::Ended() const {
  std::lock_guard lk(state_->mu);
  return state_->closed && state_->queue.empty();
}

template <typename T>
size_t Chan<T>::Len() const {
  std::lock_guard lk(state_->mu);
  return state_->queue.size();
}

template <typename T>
uint64_t Chan<T>::Dropped() const {
  std::lock_guard lk(state_->mu);
  return state_->dropped;
}

template <typename T>
std::optional<Received<T>> TryRecvAny(std::span<const Chan<T>> chans, size_t& next) {
  const size_t n = chans.size();
  if (n == 0) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (next + i) % n;
    if (auto v = chans[idx].TryRecv()) {
      next = (idx + 1) % n;
      return Received<T>{idx, std::move(*v)};
    }
  }
  return std::nullopt;
}

template <typename T>
Result<Received<T>> RecvAny(const Context& ctx, std::span<const Chan<T>> chans, size_t& next) {
  Waiter w(ctx);
  for (const auto& c : chans) w.Watch(c);
  for (;;) {
    if (auto r = TryRecvAny(chans, next)) return std::move(*r);
    bool all_ended = true;
    for (const auto& c : chans) all_ended = all_ended && c.Ended();
    if (all_ended) return Fail(kErrChanClosed);
    if (!w.Wait()) return Fail(ctx.Err());
  }
}

}  // namespace kavri::base
