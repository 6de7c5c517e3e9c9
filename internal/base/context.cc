/*
 * Keeps cancellation as a tree of shared State objects that Context handles point to. WithCancel
 * makes a child and Link ties it to its parent; WithDeadline builds on WithCancel and hands the
 * child to one timer thread unless its time has already passed. Cancel functions and the timer
 * both end in State::Cancel, which marks the state done, wakes waiters and the descriptor, runs
 * the callbacks and then descends to the children. A state's mutex guards its fields and is
 * released before callbacks or another state's Cancel run, so these may take it again.
 */
#include "internal/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kavri::base {

// The parent's list, the timer queue, cancel functions and callback handles hold a State weakly,
// so none of them keeps an abandoned context alive.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<State>> children;
  // Keyed by growing ids, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  int efd = -1;
  bool background = false;
  // Set, under mu, in the same step that takes the callbacks for running,
  // and cleared once they have all run: unregistering a callback that was
  // already taken waits on cb_cv for that, so its owner never frees what the
  // callback still touches (also when it unregisters before the run starts).
  bool running_cbs = false;
  std::thread::id cb_runner;
  std::condition_variable cb_cv;

  ~State() {
    if (efd >= 0) ::close(efd);
  }

  // The first caller wins: later ones return at done, so err keeps its first reason and no
  // callback is taken twice.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      // Taken in the same locked step that sets done, so a later OnDone or Link sees done and adds
      // nothing to a list that has already been emptied.
      kids.swap(children);
      cbs.swap(callbacks);
      running_cbs = !cbs.empty();
      cb_runner = std::this_thread::get_id();
      if (efd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(efd, &one, sizeof one);
        (void)n;
      }
    }
    cv.notify_all();
    if (!cbs.empty()) {
      for (auto& [id, fn] : cbs) fn();
      {
        std::lock_guard lk(mu);
        running_cbs = false;
      }
      cb_cv.notify_all();
    }
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Cancel(why);
    }
  }
};

namespace {

// One thread fires every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, because the detached Loop thread may still use the mutex and queue while
    // static objects are destroyed at exit.
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();  // process-lifetime service thread
      }
    }
    // Wakes Loop even when it sleeps toward a later deadline, so that an earlier new entry is the
    // one it waits for next.
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        // The iterator stays valid while the wait releases the lock, since Add only inserts and
        // Loop alone erases. After a wake the loop starts again from the earliest entry.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = std::move(it->second);
      queue_.erase(it);
      // Cancel runs callbacks, and one that creates a context with a timeout calls Add, which
      // would deadlock if mu_ were still held.
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(kErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
  bool started_ = false;
};

std::shared_ptr<Context::State> BackgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->background = true;
    return st;
  }();
  return s;
}

}  // namespace

Context::Context() : state_(BackgroundState()) {}

struct Context::Callback::State {
  std::weak_ptr<Context::State> ctx;
};

namespace {

// The done check and the insertion share one lock, so a concurrent Cancel either finds the child
// in the list or is seen here as done. The background state never finishes and therefore records
// no children.
void Link(const std::shared_ptr<Context::State>& parent, const std::shared_ptr<Context::State>& child) {
  bool parent_done = false;
  Error why;
  {
    std::lock_guard lk(parent->mu);
    if (parent->done) {
      parent_done = true;
      why = parent->err;
    } else if (!parent->background) {
      // Drop children that are gone so the list does not grow forever.
      std::erase_if(parent->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (parent_done) child->Cancel(why);
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  Link(parent.state_, child);
  std::weak_ptr<State> w = child;
  CancelFunc cancel = [w] {
    if (auto s = w.lock()) s->Cancel(kErrCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& st = ctx.state_;
  bool past = false;
  {
    std::lock_guard lk(st->mu);
    // A child can only bring the inherited deadline forward: under a parent due in 1h, asking for
    // 2h leaves 1h.
    if (!st->deadline || deadline < *st->deadline) st->deadline = deadline;
    past = *st->deadline <= std::chrono::steady_clock::now();
  }
  // The returned context is then done at once, without a trip through the timer. If Link has
  // already cancelled the child, this changes nothing and the parent's error stays.
  if (past) {
    st->Cancel(kErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, st);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(Duration timeout) const { return WaitUntil(std::chrono::steady_clock::now() + timeout); }

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->done; });
}

int Context::Fd() const {
  std::lock_guard lk(state_->mu);
  if (state_->efd < 0) {
    // An initial count of 1 makes a descriptor opened after the cancel readable at once; one
    // opened earlier is written to by Cancel. Both hold mu, so no cancel slips in between.
    state_->efd = ::eventfd(state_->done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->efd;
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback cb;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      if (state_->background) return cb;  // never runs
      cb.id_ = state_->next_id++;
      state_->callbacks.emplace(cb.id_, std::move(fn));
      auto st = std::make_shared<Callback::State>();
      st->ctx = state_;
      cb.state_ = st;
      return cb;
    }
  }
  // Runs after the lock is released, so fn may use this context; the handle stays empty because
  // there is nothing to unregister.
  fn();
  return cb;
}

Context::Callback::Callback(Callback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    // Unregisters the callback held so far, which can block until a run in progress on another
    // thread ends.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() { Reset(); }

void Context::Callback::Reset() {
  if (!state_) return;
  auto st = std::static_pointer_cast<State>(state_);
  if (auto ctx = st->ctx.lock()) {
    std::unique_lock lk(ctx->mu);
    if (ctx->callbacks.erase(id_) == 0 && ctx->cb_runner != std::this_thread::get_id()) {
      // It was taken for running: wait until the running callbacks finish
      // (not when a callback unregisters on the cancelling thread itself).
      ctx->cb_cv.wait(lk, [&] { return !ctx->running_cbs; });
    }
  }
  state_.reset();
  id_ = 0;
}

}  // namespace kavri::base
