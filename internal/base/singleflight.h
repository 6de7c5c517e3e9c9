// Single-flight: concurrent callers for one key share one call and its
// result (one token refresh in flight).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

// T is the value type of the shared Result<T> (void for a Status); it must
// be copyable, since every caller gets a copy.
template <typename T>
class SingleFlight {
 public:
  using Fn = std::function<Result<T>(const Context&)>;

  // The first caller for `key` runs fn on its own thread under its own
  // context; callers that arrive while that call runs wait for it and get
  // its result, so the first caller's cancellation reaches every waiter.
  // A waiter whose own ctx ends first stops waiting with ctx.Err(); the call
  // goes on for the others. *shared (when given) tells whether the result
  // came from another caller's call.
  Result<T> Do(const Context& ctx, const std::string& key, const Fn& fn, bool* shared = nullptr);

  // The next Do for key starts a new call even if one is in flight.
  void Forget(const std::string& key);

  // Calls in flight.
  size_t InFlight() const;
  // Callers waiting for the call in flight for key.
  size_t Waiting(const std::string& key) const;

 private:
  struct Call;
  // Ends the call's entry unless Forget already replaced it.
  void Remove(const std::string& key, const std::shared_ptr<Call>& call) {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end() && it->second == call) calls_.erase(it);
  }
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;  // guarded by mu
    size_t waiting = 0;               // guarded by the group's mu_
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // guarded by mu_
};

// ---- implementation ----

template <typename T>
Result<T> SingleFlight<T>::Do(const Context& ctx, const std::string& key, const Fn& fn, bool* shared) {
  std::shared_ptr<Call> call;
  bool leader = false;
  {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      call = it->second;
      ++call->waiting;
    } else {
      call = std::make_shared<Call>();
      calls_.emplace(key, call);
      leader = true;
    }
  }
  if (shared) *shared = !leader;

  if (leader) {
    std::optional<Result<T>> r;
    try {
      r.emplace(fn(ctx));
    } catch (...) {
      // Waiters must not hang on a call that threw: they get an error, and
      // the exception goes on to the leader's caller.
      {
        std::lock_guard lk(call->mu);
        call->result.emplace(std::unexpected(Error::New("single-flight call failed with an exception")));
      }
      call->cv.notify_all();
      Remove(key, call);
      throw;
    }
    Remove(key, call);
    {
      std::lock_guard lk(call->mu);
      call->result = *r;
    }
    call->cv.notify_all();
    return std::move(*r);
  }

  auto on_done = ctx.OnDone([call] {
    { std::lock_guard lk(call->mu); }
    call->cv.notify_all();
  });
  std::optional<Result<T>> r;
  {
    std::unique_lock lk(call->mu);
    call->cv.wait(lk, [&] { return call->result.has_value() || ctx.Done(); });
    if (call->result) r = *call->result;
  }
  {
    std::lock_guard lk(mu_);
    --call->waiting;
  }
  if (r) return std::move(*r);
  return std::unexpected(ctx.Err());
}

template <typename T>
void SingleFlight<T>::Forget(const std::string& key) {
  std::lock_guard lk(mu_);
  calls_.erase(key);
}

template <typename T>
size_t SingleFlight<T>::Waiting(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(key);
  return it == calls_.end() ? 0 : it->second->waiting;
}

template <typename T>
size_t SingleFlight<T>::InFlight() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

}  // namespace kavri::base
