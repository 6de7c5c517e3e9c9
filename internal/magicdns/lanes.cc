#include "internal/magicdns/lanes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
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
    bool counted = false;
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
      DroppedLocked(last->second.waiting.back());
      last->second.waiting.pop_back();
      auto d = p.client->domains.find(last->second.domain);
      d->second.waiting--;
      if (last->second.waiting.empty() && last->second.held == 0) p.client->zones.erase(last);
      if (d->second.waiting == 0 && d->second.held == 0) p.client->domains.erase(d);
      counted = true;  // the place passes from one request of the client to the other
    }
    Lane& lane = lanes_[job.key.lane];
    Client& client = lane.clients[job.key.client];
    Zone& zone = client.zones[job.key.zone];
    DomainIn(client, zone, job.key.zone).waiting++;
    zone.answered = answered;
    job.queued = clock_.Now();
    if (job.grant) job.grant->queued = job.queued;
    job.seq = ++seq_;
    if (waiting_ == 0) oldest_ = job.queued;
    zone.waiting.push_back(std::move(job));
    if (!counted) {
      client.waiting++;
      lane.waiting++;
      waiting_++;
    }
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
    if (!pick || !pick->zone->second.waiting.front().grant) break;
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
  w.erase(it);
  p.domain->waiting--;
  p.client->waiting--;
  p.lane->waiting--;
  waiting_--;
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
      if (Place p = Find(hold.key); p.zone) p.zone->answered = now;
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
      victim = VictimLocked(w.zone->second.waiting.front().key,
                            Place{w.lane, w.client, &w.client->domains[w.zone->second.domain], &w.zone->second}, now);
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
          DroppedLocked(w.front());
          w.pop_front();
          client.domains[z->second.domain].waiting--;
          client.waiting--;
          lane.waiting--;
          waiting_--;
          dropped++;
        }
        if (!w.empty()) oldest_ = std::min(oldest_, w.front().queued);
        if (z->second.held == 0 && w.empty()) {
          if (auto d = client.domains.find(z->second.domain);
              d != client.domains.end() && d->second.held == 0 && d->second.waiting == 0) {
            client.domains.erase(d);
          }
          z = client.zones.erase(z);
        } else {
          z = std::next(z);
        }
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

ForwardQueue::Rank ForwardQueue::RankOf(const Lane& lane, const Client& client, const Zone& zone) {
  // The lane, then the client that holds the fewest (served longest ago
  // among equals), then within the client the domain that holds the
  // fewest, the zone answered most lately, the zone that holds the fewest,
  // the first to arrive.
  return {lane.held,
          lane.served,
          client.held,
          client.served,
          client.domains.at(zone.domain).held,
          -static_cast<int>(zone.answered),
          zone.held,
          zone.waiting.front().seq};
}

std::optional<ForwardQueue::Pick> ForwardQueue::BestLocked(bool mayTake) {
  const Bound b = BoundLocked();
  std::optional<Rank> best;
  std::optional<Pick> pick;
  for (auto& [ln, lane] : lanes_) {
    if (lane.waiting == 0) continue;
    for (auto& [cn, client] : lane.clients) {
      if (client.waiting == 0) continue;
      for (auto it = client.zones.begin(); it != client.zones.end(); ++it) {
        Zone& zone = it->second;
        if (zone.waiting.empty()) continue;
        if (mayTake && !MayForwardLocked(b, {lane.held, client.held, zone.held, zone.answered == Answered::kMarked},
                                         client.domains.at(zone.domain).held, ln, cn, zone.domain, held_)) {
          continue;
        }
        const Rank rank = RankOf(lane, client, zone);
        if (best && !(rank < *best)) continue;
        best = rank;
        pick = Pick{&lane, &client, it};
      }
    }
  }
  return pick;
}

std::vector<ForwardQueue::Pick> ForwardQueue::RankedLocked(size_t n) {
  std::vector<std::pair<Rank, Pick>> all;
  for (auto& [ln, lane] : lanes_) {
    if (lane.waiting == 0) continue;
    for (auto& [cn, client] : lane.clients) {
      if (client.waiting == 0) continue;
      for (auto it = client.zones.begin(); it != client.zones.end(); ++it) {
        if (!it->second.waiting.empty()) all.emplace_back(RankOf(lane, client, it->second), Pick{&lane, &client, it});
      }
    }
  }
  n = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Pick> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(all[i].second);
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
  ForwardJob job = std::move(p.zone->second.waiting.front());
  p.zone->second.waiting.pop_front();
  p.client->domains.at(p.zone->second.domain).waiting--;
  p.client->waiting--;
  p.lane->waiting--;
  waiting_--;
  // A waiting caller's forward runs under its own context.
  Hold hold = HoldLocked(job.key, *p.lane, *p.client, p.zone->second, job.grant ? job.grant->ctx : ctx);
  return {std::move(job), std::move(hold)};
}

}  // namespace kavri::magicdns
