#include "internal/magicdns/lanes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tuple>

namespace kavri::magicdns {

bool MayTake(const Bound& b, Held h, int used) {
  const int free = b.capacity - used;
  if (free <= 0) return false;
  if (h.client == 0) return true;
  if (h.zone == 0 && free > b.reserve / 2) return true;
  return free > b.reserve && h.client < b.share && h.zone < b.share;
}

bool LaneCount::MayTake(const std::string& key) const {
  const int held = Held(key);
  return magicdns::MayTake(bound_, {held, held}, used_);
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

std::string ZoneOf(std::string_view name) {
  // A dot inside a label is written escaped ("\."): it ends no label.
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '\\') {
      i++;
    } else if (name[i] == '.') {
      return std::string(name.substr(i + 1));
    }
  }
  return std::string(name);
}

bool ForwardQueue::Offer(ForwardJob job) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    Held h;
    if (auto l = lanes_.find(job.key.lane); l != lanes_.end()) {
      if (auto c = l->second.clients.find(job.key.client); c != l->second.clients.end()) {
        h.client = c->second.waiting;
        if (auto z = c->second.zones.find(job.key.zone); z != c->second.zones.end()) {
          h.zone = static_cast<int>(z->second.waiting.size());
        }
      }
    }
    if (!MayTake(queue_, h, waiting_)) return false;
    Client& client = lanes_[job.key.lane].clients[job.key.client];
    Zone& zone = client.zones[job.key.zone];
    zone.waiting.push_back(std::move(job));
    client.waiting++;
    waiting_++;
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

bool ForwardQueue::TryHold(const ShareKey& key) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  Lane& lane = lanes_[key.lane];
  Client& client = lane.clients[key.client];
  Zone& zone = client.zones[key.zone];
  if (!MayTake(forwarders_, {client.held, zone.held}, held_)) {
    PruneLocked(key);
    return false;
  }
  HoldLocked(lane, client, zone);
  return true;
}

void ForwardQueue::Done(const ShareKey& key) {
  bool waiting = false;
  {
    std::lock_guard lk(mu_);
    auto l = lanes_.find(key.lane);
    if (l == lanes_.end()) return;
    auto c = l->second.clients.find(key.client);
    if (c == l->second.clients.end()) return;
    auto z = c->second.zones.find(key.zone);
    if (z == c->second.zones.end() || z->second.held == 0) return;
    z->second.held--;
    c->second.held--;
    l->second.held--;
    held_--;
    PruneLocked(key);
    waiting = waiting_ > 0;
  }
  // A free forwarder may let a key go that the bound held back; the one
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

void ForwardQueue::HoldLocked(Lane& lane, Client& client, Zone& zone) {
  turn_++;
  for (auto* served : {&lane.served, &client.served, &zone.served}) *served = turn_;
  lane.held++;
  client.held++;
  zone.held++;
  held_++;
}

void ForwardQueue::PruneLocked(const ShareKey& key) {
  auto l = lanes_.find(key.lane);
  if (l == lanes_.end()) return;
  auto c = l->second.clients.find(key.client);
  if (c != l->second.clients.end()) {
    auto z = c->second.zones.find(key.zone);
    if (z != c->second.zones.end() && z->second.held == 0 && z->second.waiting.empty()) c->second.zones.erase(z);
    if (c->second.zones.empty()) l->second.clients.erase(c);
  }
  if (l->second.clients.empty()) lanes_.erase(l);
}

std::optional<ForwardJob> ForwardQueue::TakeLocked() {
  if (waiting_ == 0 || held_ >= forwarders_.capacity) return std::nullopt;
  // Of the zones with requests waiting that may take a forwarder, the one
  // whose lane, then client, then zone holds the fewest, the one served
  // longest ago among equals.
  using Rank = std::tuple<int, uint64_t, int, uint64_t, int, uint64_t>;
  std::optional<Rank> best;
  Lane* bestLane = nullptr;
  Client* bestClient = nullptr;
  std::map<std::string, Zone>::iterator bestZone;
  for (auto& [ln, lane] : lanes_) {
    for (auto& [cn, client] : lane.clients) {
      if (client.waiting == 0) continue;
      for (auto it = client.zones.begin(); it != client.zones.end(); ++it) {
        Zone& zone = it->second;
        if (zone.waiting.empty() || !MayTake(forwarders_, {client.held, zone.held}, held_)) continue;
        Rank rank{lane.held, lane.served, client.held, client.served, zone.held, zone.served};
        if (best && !(rank < *best)) continue;
        best = rank;
        bestLane = &lane;
        bestClient = &client;
        bestZone = it;
      }
    }
  }
  if (!best) return std::nullopt;
  ForwardJob job = std::move(bestZone->second.waiting.front());
  bestZone->second.waiting.pop_front();
  bestClient->waiting--;
  waiting_--;
  HoldLocked(*bestLane, *bestClient, bestZone->second);
  return job;
}

}  // namespace kavri::magicdns
