#include "internal/magicdns/lanes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

#include "internal/metrics/registry.h"

namespace kavri::magicdns {

metrics::Counter& ExpiredQueries() {
  static metrics::Counter& c = metrics::MustNewCounter(
      {.Name = "kavri_agent_dns_queries_expired_total",
       .Help = "DNS queries dropped unforwarded after waiting longer than a stub resolver waits for an answer."});
  return c;
}

bool MayTake(const Bound& b, Held h, int used) {
  const int free = b.capacity - used;
  if (free <= 0) return false;
  if (h.lane == 0) return true;
  if (free <= b.reserve / 2) return false;
  if (h.client == 0) return true;
  if (h.recent) return h.client < b.share + b.reserve / 2;
  return free > b.reserve && h.client < b.share;
}

bool LaneCount::MayTake(const std::string& key) const {
  const int held = Held(key);
  return magicdns::MayTake(bound_, {held, held, held, false}, used_);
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

std::string ClientOf(const netx::Addr& addr, const ClientGroups& groups) {
  const netx::Addr a = addr.Unmap();
  const std::string* best = nullptr;
  int bits = -1;
  for (const auto& [prefix, name] : groups) {
    if (prefix.bits() > bits && prefix.Contains(a)) {
      best = &name;
      bits = prefix.bits();
    }
  }
  if (best) return *best;
  if (a.IsLoopback()) return "localhost";
  return a.String();
}

void RecentZones::Order::Touch(const std::string& k, size_t limit) {
  if (auto it = at.find(k); it != at.end()) {
    keys.splice(keys.begin(), keys, it->second);
    return;
  }
  keys.push_front(k);
  at.emplace(k, keys.begin());
  if (keys.size() > limit) {
    at.erase(keys.back());
    keys.pop_back();
  }
}

bool RecentZones::Order::Erase(const std::string& k) {
  auto it = at.find(k);
  if (it == at.end()) return false;
  keys.erase(it->second);
  at.erase(it);
  return true;
}

namespace {
std::string RecentKey(const ShareKey& key) { return key.client + " " + key.zone; }
}  // namespace

void RecentZones::Answered(const ShareKey& key) {
  const std::string k = RecentKey(key);
  std::lock_guard lk(mu_);
  if (recent_.at.count(k) || seen_.Erase(k)) {
    recent_.Touch(k, size_);
  } else {
    seen_.Touch(k, seenSize_);
  }
}

bool RecentZones::Has(const ShareKey& key) const {
  const std::string k = RecentKey(key);
  std::lock_guard lk(mu_);
  return recent_.at.count(k) > 0;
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
  const bool recent = recent_->Has(job.key);
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Requests too old to forward free their places first.
    ExpireLocked();
    Held h{.recent = recent};
    if (auto l = lanes_.find(job.key.lane); l != lanes_.end()) {
      h.lane = l->second.waiting;
      if (auto c = l->second.clients.find(job.key.client); c != l->second.clients.end()) {
        h.client = c->second.waiting;
        if (auto z = c->second.zones.find(job.key.zone); z != c->second.zones.end()) {
          h.zone = static_cast<int>(z->second.waiting.size());
        }
      }
    }
    if (!MayTake(queue_, h, waiting_)) return false;
    Lane& lane = lanes_[job.key.lane];
    Client& client = lane.clients[job.key.client];
    Zone& zone = client.zones[job.key.zone];
    zone.recent = recent;
    job.queued = clock_.Now();
    job.seq = ++seq_;
    if (waiting_ == 0) oldest_ = job.queued;
    zone.waiting.push_back(std::move(job));
    client.waiting++;
    lane.waiting++;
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
  const bool recent = recent_->Has(key);
  std::lock_guard lk(mu_);
  if (closed_) return false;
  Lane& lane = lanes_[key.lane];
  Client& client = lane.clients[key.client];
  Zone& zone = client.zones[key.zone];
  zone.recent = recent;
  if (!MayTake(forwarders_, {lane.held, client.held, zone.held, recent}, held_)) {
    PruneLocked(key);
    return false;
  }
  HoldLocked(lane, client, zone);
  return true;
}

void ForwardQueue::Done(const ShareKey& key, bool answered) {
  if (answered) recent_->Answered(key);
  const bool recent = answered && recent_->Has(key);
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
    if (answered) z->second.recent = recent;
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

uint64_t ForwardQueue::Expired() const {
  std::lock_guard lk(mu_);
  return expired_;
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

void ForwardQueue::ExpireLocked() {
  const base::SteadyTime now = clock_.Now();
  if (waiting_ == 0 || now - oldest_ <= maxAge_) return;
  uint64_t dropped = 0;
  oldest_ = now;
  for (auto l = lanes_.begin(); l != lanes_.end();) {
    Lane& lane = l->second;
    for (auto c = lane.clients.begin(); c != lane.clients.end();) {
      Client& client = c->second;
      for (auto z = client.zones.begin(); z != client.zones.end();) {
        // A zone's requests wait in their order of arrival.
        auto& w = z->second.waiting;
        while (!w.empty() && now - w.front().queued > maxAge_) {
          w.pop_front();
          client.waiting--;
          lane.waiting--;
          waiting_--;
          dropped++;
        }
        if (!w.empty()) oldest_ = std::min(oldest_, w.front().queued);
        z = z->second.held == 0 && w.empty() ? client.zones.erase(z) : std::next(z);
      }
      c = client.zones.empty() ? lane.clients.erase(c) : std::next(c);
    }
    l = lane.clients.empty() ? lanes_.erase(l) : std::next(l);
  }
  if (dropped > 0) {
    expired_ += dropped;
    ExpiredQueries().Add(static_cast<double>(dropped));
  }
}

std::optional<ForwardJob> ForwardQueue::TakeLocked() {
  if (waiting_ == 0 || held_ >= forwarders_.capacity) return std::nullopt;
  ExpireLocked();
  // Of the zones with requests waiting that may take a forwarder, the one
  // whose lane, then client holds the fewest (served longest ago among
  // equals), then within the client a recent zone before the others, the
  // zone that holds the fewest (served longest ago), the first to arrive.
  using Rank = std::tuple<int, uint64_t, int, uint64_t, bool, int, uint64_t, uint64_t>;
  std::optional<Rank> best;
  Lane* bestLane = nullptr;
  Client* bestClient = nullptr;
  std::map<std::string, Zone>::iterator bestZone;
  for (auto& [ln, lane] : lanes_) {
    if (lane.waiting == 0) continue;
    for (auto& [cn, client] : lane.clients) {
      if (client.waiting == 0) continue;
      for (auto it = client.zones.begin(); it != client.zones.end(); ++it) {
        Zone& zone = it->second;
        if (zone.waiting.empty() || !MayTake(forwarders_, {lane.held, client.held, zone.held, zone.recent}, held_)) {
          continue;
        }
        Rank rank{lane.held,    lane.served, client.held, client.served,
                  !zone.recent, zone.held,   zone.served, zone.waiting.front().seq};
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
  bestLane->waiting--;
  waiting_--;
  HoldLocked(*bestLane, *bestClient, bestZone->second);
  return job;
}

}  // namespace kavri::magicdns
