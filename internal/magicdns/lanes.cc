#include "internal/magicdns/lanes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kavri::magicdns {

bool MayTake(const Bound& b, int held, int used) {
  const int free = b.capacity - used;
  if (free <= 0) return false;
  return held == 0 || (held < b.share && free > b.reserve);
}

bool LaneCount::TryTake(const std::string& key) {
  if (!MayTake(key)) return false;
  held_[key]++;
  used_++;
  return true;
}

void LaneCount::Give(const std::string& key) {
  auto it = held_.find(key);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
  used_--;
}

int LaneCount::Held(const std::string& key) const {
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

std::string LaneOf(const std::vector<std::string>& upstreams) { return fmt::format("{}", fmt::join(upstreams, " ")); }

bool ForwardQueue::Offer(ForwardJob job) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || !queued_.TryTake(job.lane)) return false;
    std::string lane = job.lane;
    waiting_[lane].push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::optional<ForwardJob> ForwardQueue::Take(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }
    ready_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_ || ctx.Done()) return std::nullopt;
    if (auto job = TakeLocked()) return job;
    ready_.wait(lk);
  }
}

std::optional<ForwardJob> ForwardQueue::TryTake() {
  std::lock_guard lk(mu_);
  if (closed_) return std::nullopt;
  return TakeLocked();
}

void ForwardQueue::Done(const std::string& lane) {
  bool waiting = false;
  {
    std::lock_guard lk(mu_);
    forwarding_.Give(lane);
    waiting = !waiting_.empty();
  }
  // A free forwarder may let a lane go that the bound held back; the one
  // that finished may be stopping, so every waiting forwarder looks.
  if (waiting) ready_.notify_all();
}

void ForwardQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<ForwardJob> ForwardQueue::TakeLocked() {
  // The lanes after the one served last, then from the start.
  auto it = waiting_.upper_bound(last_);
  for (size_t i = 0; i < waiting_.size(); i++, it++) {
    if (it == waiting_.end()) it = waiting_.begin();
    const std::string& lane = it->first;
    if (!forwarding_.TryTake(lane)) continue;
    ForwardJob job = std::move(it->second.front());
    it->second.pop_front();
    queued_.Give(lane);
    last_ = lane;
    if (it->second.empty()) waiting_.erase(it);
    return job;
  }
  return std::nullopt;
}

}  // namespace kavri::magicdns
