#include "internal/magicdns/lanes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <queue>
#include <tuple>

#include "internal/metrics/registry.h"

namespace kavri::magicdns {

namespace {
// Waiting zones looked at for a forward to jostle in each round.
constexpr size_t kJostleLooks = 16;
// The slowest answer is kept for one or two of these windows: the
// capacity and the jostle's age follow the upstream's latency of the last
// few seconds.
constexpr base::Duration kLatencyWindow = std::chrono::seconds(5);
// Domains remembered as failing, of every lane and client.
constexpr size_t kFailingKept = 4096;
// Declared at static initialisation, so that a scrape shows it at zero
// before the first request expires.
metrics::Counter& gExpiredQueries = metrics::MustNewCounter(
    {.Name = "kavri_agent_dns_queries_expired_total",
     .Help = "DNS queries dropped unforwarded after waiting longer than a stub resolver waits for an answer."});
}  // namespace

metrics::Counter& ExpiredQueries() { return gExpiredQueries; }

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

void RecentZones::EraseLocked(Client& c, std::unordered_map<std::string, Zone>::iterator z) {
  (z->second.marked ? c.marks : c.once).erase(z->second.place);
  c.zones.erase(z);
}

void RecentZones::AgeLocked(Client& c, base::SteadyTime now) {
  // Each list holds its zones by their last answer: only the back ones may
  // have aged out.
  for (std::list<std::string>* l : {&c.marks, &c.once}) {
    while (!l->empty()) {
      looked_++;
      auto z = c.zones.find(l->back());
      if (now - z->second.last <= keep_) break;
      EraseLocked(c, z);
    }
  }
}

void RecentZones::Answer(const ShareKey& key) {
  const base::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  auto c = byClient_.find(key.client);
  if (c == byClient_.end()) {
    // Room for another client only where the one answered least lately
    // has nothing left: all its answers are older than keep.
    if (byClient_.size() >= clients_) {
      looked_++;
      auto oldest = byClient_.find(byAge_.back());
      if (now - oldest->second.last <= keep_) return;
      byClient_.erase(oldest);
      byAge_.pop_back();
    }
    byAge_.push_front(key.client);
    c = byClient_.emplace(key.client, Client{}).first;
    c->second.place = byAge_.begin();
  }
  Client& client = c->second;
  client.last = now;
  byAge_.splice(byAge_.begin(), byAge_, client.place);
  AgeLocked(client, now);
  auto z = client.zones.find(key.zone);
  if (z != client.zones.end() && now - z->second.last > keep_) {
    EraseLocked(client, z);
    z = client.zones.end();
  }
  if (z == client.zones.end()) {
    client.once.push_front(key.zone);
    client.zones.emplace(key.zone, Zone{now, false, client.once.begin()});
    if (client.once.size() > seen_) EraseLocked(client, client.zones.find(client.once.back()));
    return;
  }
  Zone& zone = z->second;
  zone.last = now;
  if (zone.marked) {
    client.marks.splice(client.marks.begin(), client.marks, zone.place);
    return;
  }
  if (client.marks.size() >= marks_) {
    // No room for another mark yet: answered once, as the newest.
    client.once.splice(client.once.begin(), client.once, zone.place);
    return;
  }
  client.once.erase(zone.place);
  client.marks.push_front(key.zone);
  zone.place = client.marks.begin();
  zone.marked = true;
}

Answered RecentZones::Of(const ShareKey& key) const {
  const base::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  auto c = byClient_.find(key.client);
  if (c == byClient_.end()) return Answered::kNever;
  auto z = c->second.zones.find(key.zone);
  if (z == c->second.zones.end() || now - z->second.last > keep_) return Answered::kNever;
  return z->second.marked ? Answered::kMarked : Answered::kOnce;
}

uint64_t RecentZones::Looked() const {
  std::lock_guard lk(mu_);
  return looked_;
}

std::string LaneOf(const std::vector<std::string>& upstreams) { return fmt::format("{}", fmt::join(upstreams, " ")); }

std::string DomainOf(std::string_view zone) {
  std::string parent = ZoneOf(zone);
  return parent == zone || ZoneOf(parent) == parent ? std::string(zone) : parent;
}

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

ForwardQueue::Place ForwardQueue::Find(const ShareKey& key) {
  Place p;
  auto l = lanes_.find(key.lane);
  if (l == lanes_.end()) return p;
  p.lane = &l->second;
  auto c = p.lane->clients.find(key.client);
  if (c == p.lane->clients.end()) return p;
  p.client = &c->second;
  auto z = p.client->zones.find(key.zone);
  if (z != p.client->zones.end()) p.zone = &z->second;
  auto d = p.client->domains.find(p.zone ? p.zone->domain : DomainOf(key.zone));
  if (d != p.client->domains.end()) p.domain = &d->second;
  return p;
}

ForwardQueue::Domain& ForwardQueue::DomainIn(Client& client, Zone& zone, const std::string& name) {
  if (zone.domain.empty()) zone.domain = DomainOf(name);
  return client.domains[zone.domain];
}

std::string ForwardQueue::FailingKey(const std::string& lane, const std::string& client, const std::string& domain) {
  return fmt::format("{}\n{}\n{}", lane, client, domain);
}

base::Duration ForwardQueue::SlowestLocked() {
  const base::SteadyTime now = clock_.Now();
  if (now - window_ >= 2 * kLatencyWindow) {
    slowest_[0] = slowest_[1] = base::Duration::zero();
    window_ = now;
  } else if (now - window_ >= kLatencyWindow) {
    slowest_[1] = slowest_[0];
    slowest_[0] = base::Duration::zero();
    window_ += kLatencyWindow;
  }
  return std::max(slowest_[0], slowest_[1]);
}

Bound ForwardQueue::BoundLocked() {
  Bound b = forwarders_;
  if (growth_.most <= b.capacity || b.capacity <= 0) return b;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(SlowestLocked()).count();
  const int64_t need = us * growth_.perSecond / 1'000'000;
  const int cap = static_cast<int>(std::clamp<int64_t>(need, b.capacity, growth_.most));
  b.share = forwarders_.share * cap / forwarders_.capacity;
  b.reserve = forwarders_.reserve * cap / forwarders_.capacity;
  b.capacity = cap;
  return b;
}

base::Duration ForwardQueue::JostleAgeLocked() { return std::max(jostleAge_, 2 * SlowestLocked()); }

bool ForwardQueue::MayForwardLocked(const Bound& b, Held h, int domainHeld, const std::string& lane,
                                    const std::string& client, const std::string& domain, int used) {
  if (!MayTake(b, h, used)) return false;
  const int failingCap = std::max(1, b.reserve / 2);
  if (domainHeld < failingCap) return true;
  return !failing_.contains(FailingKey(lane, client, domain));
}

int ForwardQueue::Capacity() {
  std::lock_guard lk(mu_);
  return BoundLocked().capacity;
}

base::Duration ForwardQueue::JostleAge() {
  std::lock_guard lk(mu_);
  return JostleAgeLocked();
}

bool ForwardQueue::Offer(ForwardJob job) {
  const Answered answered = recent_->Of(job.key);
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    offered_++;
    // Requests too old to forward free their places first.
    ExpireLocked();
    const Place p = Find(job.key);
    Held h{.recent = answered == Answered::kMarked};
    if (p.lane) h.lane = p.lane->waiting;
    if (p.client) h.client = p.client->waiting;
    if (p.zone) h.zone = static_cast<int>(p.zone->waiting.size());
    if (!MayTake(queue_, h, waiting_)) {
      // The newest place of the client's zone that waits the most of those
      // this one ranks ahead of: of another domain that waits more than
      // this one's even with it, answered less lately, or waiting more
      // than this zone even with this one.
      if (!p.client) return false;
      const std::string mine = p.zone ? p.zone->domain : DomainOf(job.key.zone);
      const int mineWaiting = p.domain ? p.domain->waiting : 0;
      auto last = p.client->zones.end();
      std::tuple<int, size_t, int, uint64_t> most{};
      for (auto z = p.client->zones.begin(); z != p.client->zones.end(); ++z) {
        const Zone& w = z->second;
        if (z->first == job.key.zone || w.waiting.empty()) continue;
        const int domainWaiting = p.client->domains[w.domain].waiting;
        if (!((w.domain != mine && mineWaiting + 1 < domainWaiting) || answered > w.answered ||
              static_cast<size_t>(h.zone) + 1 < w.waiting.size())) {
          continue;
        }
        const std::tuple<int, size_t, int, uint64_t> rank{domainWaiting, w.waiting.size(),
                                                          -static_cast<int>(w.answered), w.waiting.back().seq};
        if (last == p.client->zones.end() || rank > most) {
          most = rank;
          last = z;
        }
      }
      if (last == p.client->zones.end()) return false;
      auto d = p.client->domains.find(last->second.domain);
      DroppedLocked(
          UnqueueLocked({p.lane, p.client, &d->second, &last->second}, std::prev(last->second.waiting.end())));
      IndexLocked({job.key.lane, job.key.client, last->first});
      if (last->second.waiting.empty() && last->second.held == 0) p.client->zones.erase(last);
      if (d->second.waiting == 0 && d->second.held == 0) p.client->domains.erase(d);
    }
    Lane& lane = lanes_[job.key.lane];
    Client& client = lane.clients[job.key.client];
    Zone& zone = client.zones[job.key.zone];
    DomainIn(client, zone, job.key.zone).waiting++;
    zone.answered = answered;
    job.queued = clock_.Now();
    if (job.grant) job.grant->queued = job.queued;
    job.seq = ++seq_;
    queued_.emplace(job.seq, &zone);
    const ShareKey key = job.key;
    zone.waiting.push_back(std::move(job));
    client.waiting++;
    lane.waiting++;
    waiting_++;
    IndexLocked(key);
  }
  ready_.notify_one();
  changed_.Notify();
  return true;
}

std::optional<std::pair<ForwardJob, Hold>> ForwardQueue::Take(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }
    ready_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_ || ctx.Done()) return std::nullopt;
    if (auto job = TakeLocked(ctx)) return job;
    ready_.wait(lk);
  }
}

std::optional<std::pair<ForwardJob, Hold>> ForwardQueue::TryTake(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return std::nullopt;
  return TakeLocked(ctx);
}

std::optional<Hold> ForwardQueue::TryHoldLocked(const ShareKey& key, Answered answered, const base::Context& ctx,
                                                base::CancelFunc* jostled) {
  Lane& lane = lanes_[key.lane];
  Client& client = lane.clients[key.client];
  Zone& zone = client.zones[key.zone];
  Domain& domain = DomainIn(client, zone, key.zone);
  zone.answered = answered;
  const bool recent = answered == Answered::kMarked;
  if (MayForwardLocked(BoundLocked(), {lane.held, client.held, zone.held, recent}, domain.held, key.lane, key.client,
                       zone.domain, held_)) {
    return HoldLocked(key, lane, client, zone, ctx);
  }
  // Nothing free for it: an old forward of a key that holds more gives its
  // forwarder to this query.
  auto victim = VictimLocked(key, Place{&lane, &client, &domain, &zone}, clock_.Now());
  if (!victim) {
    IndexLocked(key);  // its zone's answered may have changed
    PruneLocked(key);
    return std::nullopt;
  }
  const ShareKey gone = (*victim)->second.key;
  *jostled = ReleaseLocked(*victim);
  Hold hold = HoldLocked(key, lane, client, zone, ctx);
  PruneLocked(gone);
  return hold;
}

std::optional<Hold> ForwardQueue::TryHold(const ShareKey& key, const base::Context& ctx) {
  const Answered answered = recent_->Of(key);
  base::CancelFunc jostled;
  std::optional<Hold> hold;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    hold = TryHoldLocked(key, answered, ctx, &jostled);
  }
  if (jostled) jostled();
  return hold;
}

std::optional<Hold> ForwardQueue::AwaitHold(const ShareKey& key, const base::Context& ctx,
                                            const std::function<void()>& queued) {
  {
    // No query waits: the rule alone decides, at once.
    const Answered answered = recent_->Of(key);
    base::CancelFunc jostled;
    std::optional<Hold> hold;
    {
      std::lock_guard lk(mu_);
      if (closed_) return std::nullopt;
      if (waiting_ == 0) {
        hold = TryHoldLocked(key, answered, ctx, &jostled);
        if (hold) offered_++;
      }
    }
    if (jostled) jostled();
    if (hold) return hold;
  }
  auto grant = std::make_shared<Grant>();
  grant->ctx = ctx;
  ForwardJob job;
  job.key = key;
  job.grant = grant;
  // Told before the query is queued, so that it never waits untold.
  if (queued) queued();
  if (!Offer(std::move(job))) return std::nullopt;
  // The waiting callers pass on the forwarders themselves: each looks
  // whenever one comes free, a query waits or gives up, a forward reaches
  // jostleAge or its own query maxAge.
  auto wake = ctx.OnDone([this] { changed_.Notify(); });
  for (;;) {
    const uint64_t gen = changed_.Generation();
    std::vector<base::CancelFunc> cancels;
    std::optional<Hold> hold;
    bool gone = false;
    std::optional<base::SteadyTime> due;
    {
      std::lock_guard lk(mu_);
      ExpireLocked();
      if (!closed_) cancels = GrantLocked();
      if (grant->hold) {
        hold = std::move(grant->hold);
        grant->hold.reset();
      } else if (grant->dropped || closed_ || ctx.Done()) {
        WithdrawLocked(key, grant);
        gone = true;
      } else {
        // Past maxAge, never at it: ExpireLocked drops only what is older.
        due = grant->queued + maxAge_ + base::Duration(1);
        if (auto next = NextJostleLocked(); next && *next < *due) due = next;
      }
    }
    for (auto& c : cancels) c();
    if (hold) return hold;
    if (gone) return std::nullopt;
    (void)clock_.WaitChanged(changed_, gen, due);
  }
}

void ForwardQueue::DroppedLocked(const ForwardJob& job) {
  if (!job.grant) return;
  job.grant->dropped = true;
  changed_.Notify();
}

bool ForwardQueue::PlaceLocked(std::pair<ForwardJob, Hold> taken) {
  if (!taken.first.grant) {
    handoff_.push_back(std::move(taken));
    return false;
  }
  taken.first.grant->hold = std::move(taken.second);
  changed_.Notify();
  return true;
}

std::vector<base::CancelFunc> ForwardQueue::GrantLocked() {
  // The free forwarders first, in the order a forwarder takes requests; a
  // request that waits for a Take ends the pass (a forwarder takes it).
  while (waiting_ > 0 && held_ < BoundLocked().capacity) {
    auto pick = BestLocked(true);
    if (!pick || !pick->zone->waiting.front().grant) break;
    (void)PlaceLocked(TakeFromLocked(*pick, base::Context::Background()));
  }
  return JostleLocked(base::Context::Background());
}

void ForwardQueue::WithdrawLocked(const ShareKey& key, const std::shared_ptr<Grant>& grant) {
  if (grant->dropped) return;
  const Place p = Find(key);
  if (!p.zone) return;
  auto& w = p.zone->waiting;
  auto it = std::find_if(w.begin(), w.end(), [&](const ForwardJob& j) { return j.grant == grant; });
  if (it == w.end()) return;
  (void)UnqueueLocked(p, it);
  IndexLocked(key);
  PruneLocked(key);
}

void ForwardQueue::Done(const Hold& hold, bool answered) {
  if (answered) recent_->Answer(hold.key);
  const Answered now = answered ? recent_->Of(hold.key) : Answered::kNever;
  const base::SteadyTime at = clock_.Now();
  bool waiting = false;
  {
    std::lock_guard lk(mu_);
    if (answered) {
      if (Place p = Find(hold.key); p.zone) {
        p.zone->answered = now;
        IndexLocked(hold.key);
      }
    }
    auto f = forwards_.find(hold.id);
    if (f == forwards_.end()) return;  // jostled: given back then
    // Its domain answers again, or has stopped answering (an end of the
    // caller's own is neither).
    if (answered) {
      (void)SlowestLocked();
      slowest_[0] = std::max(slowest_[0], at - f->second.since);
      if (!failing_.empty()) {
        if (auto it = failing_.find(FailingKey(hold.key.lane, hold.key.client, DomainOf(hold.key.zone)));
            it != failing_.end()) {
          failingOrder_.erase(it->second);
          failing_.erase(it);
        }
      }
    } else if (!hold.ctx.Done()) {
      std::string key = FailingKey(hold.key.lane, hold.key.client, DomainOf(hold.key.zone));
      if (auto it = failing_.find(key); it != failing_.end()) failingOrder_.erase(it->second);
      failingOrder_.push_front(key);
      failing_[std::move(key)] = failingOrder_.begin();
      if (failing_.size() > kFailingKept) {
        failing_.erase(failingOrder_.back());
        failingOrder_.pop_back();
      }
    }
    (void)ReleaseLocked(f);
    PruneLocked(hold.key);
    waiting = waiting_ > 0;
  }
  // A free forwarder may let a key go that the bound held back; the one
  // that finished may be stopping, so every waiting forwarder looks.
  if (waiting) {
    ready_.notify_all();
    changed_.Notify();
  }
}

int ForwardQueue::Jostle(const base::Context& ctx) {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    cancels = JostleLocked(ctx);
  }
  for (auto& c : cancels) c();
  if (!cancels.empty()) ready_.notify_all();
  return static_cast<int>(cancels.size());
}

void ForwardQueue::RunJostler(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] { changed_.Notify(); });
  uint64_t gen = changed_.Generation();
  for (;;) {
    if (ctx.Done()) return;
    (void)Jostle(ctx);
    std::optional<base::SteadyTime> due;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      due = NextJostleLocked();
    }
    gen = clock_.WaitChanged(changed_, gen, due);
  }
}

uint64_t ForwardQueue::Expired() const {
  std::lock_guard lk(mu_);
  return expired_;
}

uint64_t ForwardQueue::Offered() const {
  std::lock_guard lk(mu_);
  return offered_;
}

int ForwardQueue::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

void ForwardQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  changed_.Notify();
}

Hold ForwardQueue::HoldLocked(const ShareKey& key, Lane& lane, Client& client, Zone& zone, const base::Context& ctx) {
  turn_++;
  lane.served = turn_;
  client.served = turn_;
  lane.held++;
  client.held++;
  DomainIn(client, zone, key.zone).held++;
  zone.held++;
  held_++;
  const bool kept = kept_ < BoundLocked().capacity / 2;
  if (kept) kept_++;
  auto [fctx, cancel] = base::Context::WithCancel(ctx);
  forwards_.emplace(turn_, Forward{key, clock_.Now(), std::move(cancel), kept});
  IndexLocked(key);
  // The jostler may have slept for want of forwards to age.
  if (forwards_.size() == 1) changed_.Notify();
  return Hold{fctx, turn_, key};
}

base::CancelFunc ForwardQueue::ReleaseLocked(std::map<uint64_t, Forward>::iterator f) {
  base::CancelFunc cancel = std::move(f->second.cancel);
  if (f->second.kept) kept_--;
  if (Place p = Find(f->second.key); p.zone) {
    p.zone->held--;
    p.domain->held--;
    p.client->held--;
    p.lane->held--;
    held_--;
    IndexLocked(f->second.key);
  }
  forwards_.erase(f);
  return cancel;
}

std::optional<std::map<uint64_t, ForwardQueue::Forward>::iterator> ForwardQueue::VictimLocked(const ShareKey& key,
                                                                                              const Place& p,
                                                                                              base::SteadyTime now) {
  const Bound b = BoundLocked();
  const base::Duration age = JostleAgeLocked();
  const int lane = p.lane ? p.lane->held : 0;
  const int client = p.client ? p.client->held : 0;
  const int domain = p.domain ? p.domain->held : 0;
  const int zone = p.zone ? p.zone->held : 0;
  const Answered answered = p.zone ? p.zone->answered : Answered::kNever;
  const std::string mine = p.zone ? p.zone->domain : DomainOf(key.zone);
  std::optional<std::map<uint64_t, Forward>::iterator> best;
  std::tuple<int, int, int, int> most{-1, -1, -1, -1};
  for (auto f = forwards_.begin(); f != forwards_.end(); ++f) {
    // Kept in the order they began: the rest are younger still.
    if (now - f->second.since < age) break;
    if (f->second.kept) continue;
    const ShareKey& k = f->second.key;
    const Place v = Find(k);
    if (!v.zone) continue;
    bool may;
    const bool otherDomain = v.zone->domain != mine;
    if (k.lane != key.lane) {
      may = lane + 1 < v.lane->held;
    } else if (k.client != key.client) {
      may = client + 1 < v.client->held;
    } else if (k.zone != key.zone) {
      // Another domain's that holds fewer even after the move; else, while
      // the waiting query's domain holds no more than the forward's (a
      // flood that shares a parent takes nothing from a name of another
      // domain), the zones decide; two never answered trade only between
      // domains (an invented zone each is a domain each), not within one.
      const Answered theirs = v.zone->answered;
      may = (otherDomain && domain + 1 < v.domain->held) ||
            ((!otherDomain || domain <= v.domain->held) &&
             (answered > theirs || zone + 1 < v.zone->held ||
              (otherDomain && answered == Answered::kNever && theirs == Answered::kNever && zone <= v.zone->held)));
    } else {
      may = false;
    }
    if (!may) continue;
    // A forwarder passed to another client: that client may take it under
    // the bound once it is free. Within a client what each holds stays, but
    // for the domain that gains one.
    if (k.client != key.client || k.lane != key.lane) {
      const bool sameLane = k.lane == key.lane;
      if (!MayForwardLocked(b, {lane - (sameLane ? 1 : 0), client, zone, answered == Answered::kMarked}, domain,
                            key.lane, key.client, mine, held_ - 1)) {
        continue;
      }
    } else if (otherDomain && !MayForwardLocked(b, {0, 0, 0, false}, domain, key.lane, key.client, mine, 0)) {
      continue;
    }
    const std::tuple<int, int, int, int> holds{v.lane->held, v.client->held, v.domain->held, v.zone->held};
    if (holds > most) {
      most = holds;
      best = f;
    }
  }
  return best;
}

std::vector<base::CancelFunc> ForwardQueue::JostleLocked(const base::Context& ctx) {
  std::vector<base::CancelFunc> cancels;
  const base::SteadyTime now = clock_.Now();
  while (waiting_ > 0 && !forwards_.empty() && now - forwards_.begin()->second.since >= JostleAgeLocked()) {
    ExpireLocked();
    // A request that may be taken now needs no jostle: a forwarder takes it.
    if (BestLocked(true)) break;
    // The first waiting request, in the order a free forwarder would take
    // them, for which the rule finds a forward to jostle: the first ones
    // may be of the flood's own zone. A few are looked at in each round.
    std::optional<Pick> waiter;
    std::optional<std::map<uint64_t, Forward>::iterator> victim;
    for (const Pick& w : RankedLocked(kJostleLooks)) {
      victim = VictimLocked(w.zone->waiting.front().key, w, now);
      if (victim) {
        waiter = w;
        break;
      }
    }
    if (!victim) break;
    const ShareKey gone = (*victim)->second.key;
    cancels.push_back(ReleaseLocked(*victim));
    // The forwarder passes to the waiting request at once: the next free
    // forwarder runs it.
    (void)PlaceLocked(TakeFromLocked(*waiter, ctx));
    PruneLocked(gone);
  }
  return cancels;
}

std::optional<base::SteadyTime> ForwardQueue::NextJostleLocked() {
  if (waiting_ == 0 || forwards_.empty()) return std::nullopt;
  const base::SteadyTime now = clock_.Now();
  const base::Duration age = JostleAgeLocked();
  // The first forward that may be jostled and is not old enough yet; the
  // older ones were looked at already, and another look is due only once
  // something changes (notified) or this one ages.
  for (const auto& [id, f] : forwards_) {
    if (!f.kept && now - f.since < age) return f.since + age;
  }
  return std::nullopt;
}

void ForwardQueue::PruneLocked(const ShareKey& key) {
  auto l = lanes_.find(key.lane);
  if (l == lanes_.end()) return;
  auto c = l->second.clients.find(key.client);
  if (c != l->second.clients.end()) {
    Client& client = c->second;
    auto z = client.zones.find(key.zone);
    std::string domain;
    if (z != client.zones.end()) {
      domain = z->second.domain;
      if (z->second.held == 0 && z->second.waiting.empty()) client.zones.erase(z);
    } else {
      domain = DomainOf(key.zone);
    }
    if (auto d = client.domains.find(domain);
        d != client.domains.end() && d->second.held == 0 && d->second.waiting == 0) {
      client.domains.erase(d);
    }
    if (client.zones.empty()) l->second.clients.erase(c);
  }
  if (l->second.clients.empty()) lanes_.erase(l);
}

void ForwardQueue::ExpireLocked() {
  const base::SteadyTime now = clock_.Now();
  uint64_t dropped = 0;
  // The oldest waiting request is the first of its zone: only the first
  // ones by seq may have expired.
  while (!queued_.empty()) {
    const ForwardJob& first = queued_.begin()->second->waiting.front();
    if (now - first.queued <= maxAge_) break;
    const ShareKey key = first.key;
    const Place p = Find(key);
    DroppedLocked(UnqueueLocked(p, p.zone->waiting.begin()));
    IndexLocked(key);
    PruneLocked(key);
    dropped++;
  }
  if (dropped > 0) {
    expired_ += dropped;
    ExpiredQueries().Add(static_cast<double>(dropped));
  }
}

ForwardJob ForwardQueue::UnqueueLocked(const Place& p, const std::deque<ForwardJob>::iterator& w) {
  ForwardJob job = std::move(*w);
  p.zone->waiting.erase(w);
  queued_.erase(job.seq);
  p.domain->waiting--;
  p.client->waiting--;
  p.lane->waiting--;
  waiting_--;
  return job;
}

namespace {
// Moves an entry of an index to key (out of it when nothing waits under
// it); at is where the entry keeps its key.
template <class It, class Rank>
void Rekey(std::map<Rank, It>& index, std::optional<Rank>& at, It it, const std::optional<Rank>& key) {
  if (at == key) return;
  if (at) index.erase(*at);
  at = key;
  if (key) index.emplace(*key, it);
}

// The key of an entry whose first child in ready has the key first, with
// the entry's own counts set from slot on.
template <class It, class Rank>
std::optional<Rank> KeyOver(const std::map<Rank, It>& ready, size_t slot, std::initializer_list<int64_t> own) {
  if (ready.empty()) return std::nullopt;
  Rank key = ready.begin()->first;
  std::copy(own.begin(), own.end(), key.begin() + static_cast<std::ptrdiff_t>(slot));
  return key;
}
}  // namespace

void ForwardQueue::IndexLocked(const ShareKey& key) {
  auto l = lanes_.find(key.lane);
  if (l == lanes_.end()) return;
  Lane& lane = l->second;
  auto c = lane.clients.find(key.client);
  if (c == lane.clients.end()) return;
  Client& client = c->second;
  auto z = client.zones.find(key.zone);
  if (z != client.zones.end()) {
    Zone& zone = z->second;
    auto d = client.domains.find(zone.domain);
    if (d != client.domains.end()) {
      Domain& domain = d->second;
      std::optional<Rank> zkey;
      if (!zone.waiting.empty()) {
        zkey = Rank{0,         0,
                    0,         0,
                    0,         -static_cast<int64_t>(zone.answered),
                    zone.held, static_cast<int64_t>(zone.waiting.front().seq)};
      }
      Rekey(domain.ready, zone.key, z, zkey);
      // A domain is among the client's marked ones while its first zone is.
      auto marked = [](const std::optional<Rank>& k) {
        return k && (*k)[kZoneSlot] == -static_cast<int64_t>(Answered::kMarked);
      };
      const std::optional<Rank> dkey = KeyOver(domain.ready, kDomainSlot, {domain.held});
      if (domain.key != dkey) {
        std::optional<Rank> was = domain.key;
        if (marked(was)) client.marked.erase(*was);
        Rekey(client.ready, domain.key, d, dkey);
        if (marked(dkey)) client.marked.emplace(*dkey, d);
      }
    }
  }
  Rekey(lane.ready, client.key, c,
        KeyOver(client.ready, kClientSlot, {client.held, static_cast<int64_t>(client.served)}));
  Rekey(byRank_, lane.key, l, KeyOver(lane.ready, kLaneSlot, {lane.held, static_cast<int64_t>(lane.served)}));
}

void ForwardQueue::WalkLocked(bool mayTake, const std::function<bool(const Pick&)>& visit) {
  // Best first: a heap of entries by the rank of their first zone (their
  // key under the ranks of the levels above), from which each entry taken
  // puts back its next sibling and its first child, so zones come out in
  // rank order.
  //
  // With mayTake, the entries that may not take are passed over: a lane
  // that holds forwarders while no more than half the reserve is free; a
  // client that holds its share (of its marked zones only, while it holds
  // fewer than share + reserve/2: it walks its marked domains, whose first
  // zones are marked, and stops at a zone that is not); a failing domain at
  // its bound. Each of these holds a forwarder at least, and an entry that
  // holds none has a zone that may take among its first (a client or
  // domain that holds none takes any), so a walk passes over at most as
  // many entries as forwarders are held: a bound by the capacity, not by
  // the zones waiting.
  const Bound b = BoundLocked();
  const int free = b.capacity - held_;
  if (mayTake && free <= 0) return;
  const int failingCap = std::max(1, b.reserve / 2);
  enum Level { kLane, kClient, kDomain, kZone };
  struct Step {
    Rank rank;
    Level level;
    LaneIt l;
    ClientIt c;
    DomainIt d;
    ZoneIt z;
    bool markedOnly = false;
    bool operator>(const Step& o) const { return rank > o.rank; }
  };
  std::priority_queue<Step, std::vector<Step>, std::greater<>> heap;
  // The rank of an entry keyed key, under the ranks of the levels above.
  auto under = [](Rank key, const Rank& above, size_t slot) {
    std::copy_n(above.begin(), slot, key.begin());
    return key;
  };
  auto markedOnly = [&](const Lane& lane, const Client& client) {
    return mayTake && lane.held > 0 && client.held > 0 && !(free > b.reserve && client.held < b.share);
  };
  auto mayTakeClient = [&](const Lane& lane, const Client& client) {
    if (!markedOnly(lane, client)) return true;
    return client.held < b.share + b.reserve / 2 && !client.marked.empty();
  };
  // Pushes the first entry of index from it on that may take, as a step of
  // level under the step s (whose entries above it are kept).
  auto pushLane = [&](std::map<Rank, LaneIt>::iterator it) {
    for (; it != byRank_.end(); ++it) {
      const Lane& lane = it->second->second;
      if (!mayTake || lane.held == 0 || free > b.reserve / 2) {
        heap.push({it->first, kLane, it->second, {}, {}, {}, false});
        return;
      }
    }
  };
  auto pushClient = [&](const Step& s, std::map<Rank, ClientIt>::iterator it) {
    for (; it != s.l->second.ready.end(); ++it) {
      if (mayTakeClient(s.l->second, it->second->second)) {
        heap.push({under(it->first, s.rank, kClientSlot),
                   kClient,
                   s.l,
                   it->second,
                   {},
                   {},
                   markedOnly(s.l->second, it->second->second)});
        return;
      }
    }
  };
  auto domains = [](const Step& s) -> std::map<Rank, DomainIt>& {
    return s.markedOnly ? s.c->second.marked : s.c->second.ready;
  };
  auto pushDomain = [&](const Step& s, std::map<Rank, DomainIt>::iterator it) {
    for (; it != domains(s).end(); ++it) {
      const Domain& domain = it->second->second;
      if (!mayTake || domain.held < failingCap ||
          !failing_.contains(FailingKey(s.l->first, s.c->first, it->second->first))) {
        heap.push({under(it->first, s.rank, kDomainSlot), kDomain, s.l, s.c, it->second, {}, s.markedOnly});
        return;
      }
    }
  };
  auto pushZone = [&](const Step& s, std::map<Rank, ZoneIt>::iterator it) {
    if (it == s.d->second.ready.end()) return;
    // Marked zones come first in their domain: the first that is not ends it.
    if (s.markedOnly && it->second->second.answered != Answered::kMarked) return;
    heap.push({under(it->first, s.rank, kZoneSlot), kZone, s.l, s.c, s.d, it->second, s.markedOnly});
  };
  pushLane(byRank_.begin());
  while (!heap.empty()) {
    const Step s = heap.top();
    heap.pop();
    switch (s.level) {
      case kLane:
        pushLane(byRank_.upper_bound(*s.l->second.key));
        pushClient(s, s.l->second.ready.begin());
        break;
      case kClient:
        pushClient(s, s.l->second.ready.upper_bound(*s.c->second.key));
        pushDomain(s, domains(s).begin());
        break;
      case kDomain:
        pushDomain(s, domains(s).upper_bound(*s.d->second.key));
        pushZone(s, s.d->second.ready.begin());
        break;
      case kZone:
        if (!visit(Pick{&s.l->second, &s.c->second, &s.d->second, &s.z->second})) return;
        pushZone(s, s.d->second.ready.upper_bound(*s.z->second.key));
        break;
    }
  }
}

std::optional<ForwardQueue::Pick> ForwardQueue::BestLocked(bool mayTake) {
  std::optional<Pick> pick;
  WalkLocked(mayTake, [&](const Pick& p) {
    pick = p;
    return false;
  });
  return pick;
}

std::vector<ForwardQueue::Pick> ForwardQueue::RankedLocked(size_t n) {
  std::vector<Pick> out;
  if (n == 0) return out;
  WalkLocked(false, [&](const Pick& p) {
    out.push_back(p);
    return out.size() < n;
  });
  return out;
}

std::optional<std::pair<ForwardJob, Hold>> ForwardQueue::TakeLocked(const base::Context& ctx) {
  if (!handoff_.empty()) {
    auto job = std::move(handoff_.front());
    handoff_.pop_front();
    return job;
  }
  for (;;) {
    if (waiting_ == 0 || held_ >= BoundLocked().capacity) return std::nullopt;
    ExpireLocked();
    auto pick = BestLocked(true);
    if (!pick) return std::nullopt;
    auto taken = TakeFromLocked(*pick, ctx);
    // More wait: the jostler looks again with this forwarder taken.
    if (waiting_ > 0) changed_.Notify();
    // A query whose caller waits for its forwarder gets it there.
    if (!taken.first.grant) return taken;
    (void)PlaceLocked(std::move(taken));
  }
}

std::pair<ForwardJob, Hold> ForwardQueue::TakeFromLocked(const Pick& p, const base::Context& ctx) {
  ForwardJob job = UnqueueLocked(p, p.zone->waiting.begin());
  // A waiting caller's forward runs under its own context (and the index
  // follows both changes).
  Hold hold = HoldLocked(job.key, *p.lane, *p.client, *p.zone, job.grant ? job.grant->ctx : ctx);
  return {std::move(job), std::move(hold)};
}

}  // namespace kavri::magicdns
