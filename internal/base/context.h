// Cancellation and deadlines, tree-shaped: a done parent makes every child
// done. A Context is a cheap handle; copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace kavri::base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context;
// Cancels its context with "context canceled"; safe to call many times and
// from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Background: never done.
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);

  bool Done() const;
  // Null while not done; then kErrCanceled or kErrDeadlineExceeded.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (none without one; zero or less when past).
  std::optional<Duration> Remaining() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the timeout passed; true when done.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(SteadyTime t) const;

  // A descriptor that becomes readable (POLLIN) when the context is done and
  // stays readable. Owned by the context; never close it.
  int Fd() const;

  // Runs fn once when the context becomes done (at once, on this thread, if
  // it already is). The returned handle unregisters on destruction; once
  // the handle is gone fn is not running and will not run.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    void Reset();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kavri::base
