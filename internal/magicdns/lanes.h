// Fair shares of the server's bounded work, the rule in one place.
//
// Keys. A forwarded query is counted under its lane (the upstream list it
// goes to), its client within the lane (every address of this host, or
// behind one peer, is one client: see ClientOf), its domain within the
// client (DomainOf: the zone's parent, so that `<random>.z17.evil.test`
// and `<random>.z18.evil.test` count as one) and its zone within that (the
// name without its first label). A sender invents zones and domains freely;
// it cannot invent its client, and a zone answered lately (real names
// repeat, invented ones do not) is marked for its client (RecentZones).
//
// What each may hold. The forwarders' capacity follows the upstream's
// latency: the base (kForwarders) while answers come at once, up to the
// most (kMaxForwarders) as the slowest answer of the last few seconds
// needs to keep kForwardRate names a second in flight; share and reserve
// grow with it in proportion. A lane that holds nothing may take any free
// forwarder; a busy lane never takes the last reserve/2. A new client of
// a busy lane may take any but those; so may a busy client's marked zone
// while the client holds fewer than share + reserve/2. Any other query
// takes one only while more than reserve stay free and its client holds
// fewer than share. A domain whose forwards end unanswered (its server
// has stopped answering) holds at most reserve/2 (one at the least) until
// one of them is answered again; the last kFailingKept such domains are
// remembered. A zone has no bound of its own: it holds within its
// domain's and its client's.
// The queue of waiting requests follows the lane and client rule above on
// its own bound (a failing domain queues as any other). A request of a client whose places are all taken may take the
// newest place of the client's zone that waits the most of those it ranks ahead of (another domain that waits more than
// its own even with it; a zone answered less lately, or with more waiting than its own even with it); that request is
// dropped. A request that waited past maxAge is dropped. A client's TCP connections are bounded by the same rule with
// one key for all (LaneCount); which of them gives way to a new one is TCPConns::Admit's rule.
//
// Who goes first. A free forwarder takes the first request of the lane,
// then the client, that holds the fewest (served longest ago among
// equals); within the client of the domain that holds the fewest (so a
// new name of another domain goes ahead of a flood's backlog), then of
// the zone answered most lately, then the zone that holds the fewest,
// then the first to arrive.
//
// Cost. The waiting zones are kept in an index by that order, one ordered
// level each for lanes, clients, domains and zones; a change of one key's
// counts re-keys its entries alone, O(log n) in the keys kept. A take
// descends the index and passes over no more entries than forwarders are
// held; expiry looks only at the requests it drops and the next one.
//
// Who may take from whom (the jostle). Half of the forwarders (the first
// taken while fewer than half are kept) always run to completion. A
// forward of the other half that has gone unanswered for about two of the
// upstream's round trips (and at least jostleAge) gives its forwarder to a
// waiting request whose key holds fewer even after the move: another
// lane's, or another client's of the lane, that may take it under the
// bound; within a client, another domain's that holds fewer, or, while
// the waiting request's domain holds no more than the forward's, another
// zone's answered more lately, or holding fewer, or, of another domain,
// both never answered and the waiting one holding no more. So a flood of
// invented zones under one parent takes nothing from a name of another
// domain; a new zone that is a domain of its own stands level with
// another; and zones of one domain never answered trade no forwarders,
// which would only throw away the answers of an upstream slower than the
// jostle's age before its first answer. Never for a query of the
// forward's own zone, nor into a failing domain at its bound; from the
// key that holds the most, the oldest among equals. So nothing the
// upstream answers in its usual time is cut, and a flood of names that
// are never answered keeps no forwarder long from the others.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/notifier.h"
#include "internal/magicdns/server.h"
#include "internal/metrics/metric.h"
#include "internal/netx/addr.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

// capacity units in all, share the most one client may hold, reserve the
// units kept for newcomers (the rule at the top of this file).
struct Bound {
  int capacity = 0;
  int share = 0;
  int reserve = 0;
};

// How the forwarders' capacity grows with the upstream's latency: up to
// most, kept at perSecond times the slowest answer lately (never below the
// base bound's capacity). No growth when most is 0.
struct Growth {
  int most = 0;
  int perSecond = 0;
};

// Units a query's lane, its client (within the lane) and its zone (within
// that client) hold, and whether the zone was answered recently.
struct Held {
  int lane = 0;
  int client = 0;
  int zone = 0;
  bool recent = false;
};

// Whether a query whose keys hold h of the `used` units may take one more.
bool MayTake(const Bound& b, Held h, int used);

// The queries dropped for their age, of every server of the process.
metrics::Counter& ExpiredQueries();

// Units of one bound held per key, for a bound with one key per unit (a
// client's TCP connections). Not locked: its owner's lock guards it.
class LaneCount {
 public:
  explicit LaneCount(Bound b) : bound_(b) {}

  bool MayTake(const std::string& key) const;
  // Takes one unit for key when MayTake allows it.
  bool TryTake(const std::string& key);
  // Gives back a unit that key took.
  void Give(const std::string& key);
  int Held(const std::string& key) const;
  int Used() const { return used_; }

 private:
  Bound bound_;
  std::map<std::string, int> held_;  // only keys that hold a unit
  int used_ = 0;
};

// The domain a zone is counted under within its client: the zone's
// parent, where that has two labels or more; else the zone itself.
std::string DomainOf(std::string_view zone);

// The lane of an upstream list: the list as one text.
std::string LaneOf(const std::vector<std::string>& upstreams);
// The zone of a name as the server matches it (lower case, no trailing
// dot): the name without its first label; a name of one label is its own.
std::string ZoneOf(std::string_view name);

// What a forwarded query is counted under.
struct ShareKey {
  std::string lane;
  std::string client;  // see ClientOf
  std::string zone;
};

// The client a query from addr is counted as: the group of the longest
// prefix that holds it; else, for an address of this host (127.0.0.0/8,
// ::1), "localhost", since any local program may ask from any of them;
// else the address itself.
std::string ClientOf(const netx::Addr& addr, const ClientGroups& groups);

// How lately a client's zone was answered: never (or too long ago), once,
// or again since (the zone is marked). A zone is marked by its second
// answer within `keep` of the first, and stays marked until `keep` has
// passed since its last answer (each answer refreshes it). Invented zones,
// asked once each, are never marked, however many are answered.
enum class Answered { kNever = 0, kOnce = 1, kMarked = 2 };

// Zones answered lately, per client. Each client has room for `marks`
// marks and `seen` zones answered once; one client's zones never take
// another's room. A client whose marks are all taken makes a new one only
// once an old one has aged out (a flood of zones answered twice keeps no
// real zone of its client out for longer than `keep`); of its zones
// answered once, its own newest push out its own oldest. At most `clients`
// clients are kept; another is kept once one has nothing left. Locked: the
// UDP and TCP sides share one.
class RecentZones {
 public:
  RecentZones(size_t marks, size_t seen, size_t clients, base::Duration keep,
              const base::Clock& clock = base::RealClock())
      : marks_(marks), seen_(seen), clients_(clients), keep_(keep), clock_(clock) {}
  void Answer(const ShareKey& key);
  Answered Of(const ShareKey& key) const;
  bool Has(const ShareKey& key) const { return Of(key) == Answered::kMarked; }
  // Entries looked at to age them out so far: each answer looks at a few,
  // however many clients and zones are kept.
  uint64_t Looked() const;

 private:
  struct Zone {
    base::SteadyTime last{};
    bool marked = false;
    std::list<std::string>::iterator place;  // in Client::marks or Client::once
  };
  struct Client {
    std::unordered_map<std::string, Zone> zones;
    // Zones marked, and zones answered once, each the most lately answered
    // first: the oldest age out from the back.
    std::list<std::string> marks;
    std::list<std::string> once;
    base::SteadyTime last{};                 // its last answer
    std::list<std::string>::iterator place;  // in byAge_
  };
  // Drops c's marks and zones answered once that aged out.
  void AgeLocked(Client& c, base::SteadyTime now);
  void EraseLocked(Client& c, std::unordered_map<std::string, Zone>::iterator z);

  const size_t marks_, seen_, clients_;
  const base::Duration keep_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Client> byClient_;  // guarded by mu_
  std::list<std::string> byAge_;                      // guarded by mu_; clients, the most lately answered first
  uint64_t looked_ = 0;                               // guarded by mu_
};

// A forwarder taken for one query: its forward runs under ctx, which ends
// when the forward is jostled (or the caller's context ends); Done gives
// it back.
struct Hold {
  base::Context ctx;
  uint64_t id = 0;
  ShareKey key;
};

// Where a query whose caller forwards it itself waits for its forwarder
// (AwaitHold). Guarded by its queue's lock.
struct Grant {
  base::Context ctx;          // the forward's context derives from it
  base::SteadyTime queued{};  // set by Offer
  std::optional<Hold> hold;   // set once a forwarder is passed to it
  bool dropped = false;       // dropped from the queue unforwarded
};

// A request that waits for a forwarder: a UDP request, which a forwarder
// takes (Take), or a query whose caller waits for the forwarder (grant).
struct ForwardJob {
  std::string request;
  netx::SockAddr from;
  std::shared_ptr<const std::vector<std::string>> upstreams;
  ShareKey key;
  base::SteadyTime queued{};  // set by Offer
  uint64_t seq = 0;           // set by Offer: the order of arrival
  std::shared_ptr<Grant> grant = nullptr;
};

// Requests waiting for a forwarder, and the forwards under way, under the
// rule at the top of this file. The waiting requests are bounded by
// `queue`, the forwarders by `forwarders` (grown by `growth`). A jostled
// forward's context ends; its query is left to the client's retry.
class ForwardQueue {
 public:
  ForwardQueue(Bound forwarders, Bound queue, std::shared_ptr<RecentZones> recent, base::Duration maxAge,
               base::Duration jostleAge, const base::Clock& clock = base::RealClock(), Growth growth = {})
      : forwarders_(forwarders),
        growth_(growth),
        queue_(queue),
        recent_(std::move(recent)),
        maxAge_(maxAge),
        jostleAge_(jostleAge),
        clock_(clock) {}

  // Queues the job; false (the request is dropped) when its keys may not
  // queue another (nor take a place of its client's), or once closed.
  bool Offer(ForwardJob job);
  // The next job that may be forwarded, with the forwarder it holds (under
  // ctx); waits for one, and gives nothing once closed or when ctx ends.
  // Every forwarder taken is given back with Done.
  std::optional<std::pair<ForwardJob, Hold>> Take(const base::Context& ctx);
  // As Take, without waiting.
  std::optional<std::pair<ForwardJob, Hold>> TryTake(const base::Context& ctx = base::Context::Background());
  // Takes a forwarder for a query that its caller forwards itself, past
  // the queue, jostling an old forward where the rule allows; nothing when
  // the bound does not allow it now.
  std::optional<Hold> TryHold(const ShareKey& key, const base::Context& ctx = base::Context::Background());
  // A forwarder for a query that its caller forwards itself (the TCP
  // connections): taken at once where TryHold may take one and no query
  // waits, else the query waits its turn among the others as a request
  // does, the waiting callers themselves passing on the forwarders that
  // come free or are jostled. Nothing when the query may not queue, was
  // dropped for its age, or ctx ended first, or once closed. queued, if
  // given, runs when the query is about to wait.
  std::optional<Hold> AwaitHold(const ShareKey& key, const base::Context& ctx,
                                const std::function<void()>& queued = nullptr);
  // The forward is finished: its forwarder is free (unless it was jostled
  // and passed on already). answered: an upstream answered it (its zone
  // counts as answered).
  void Done(const Hold& hold, bool answered = false);
  // Jostles the forwards that the rule lets waiting requests take, each
  // passed at once to the request that jostled it (its forward runs under
  // ctx); the number jostled.
  int Jostle(const base::Context& ctx = base::Context::Background());
  // Jostles as the forwards age, until ctx ends or the queue is closed.
  void RunJostler(const base::Context& ctx);
  void Close();
  // Requests dropped for their age so far.
  uint64_t Expired() const;
  // Requests offered so far (queued or not; AwaitHold counts as an offer
  // too), and those waiting now.
  uint64_t Offered() const;
  int Waiting() const;
  // The forwarders' capacity now, as the upstream's latency has grown it.
  int Capacity();
  // How long a forward runs now before it may be jostled.
  base::Duration JostleAge();

 private:
  friend class ForwardQueueProbe;  // the tests' reference walk

  // A zone's rank among those with requests waiting, the least first: its
  // lane's held and served, its client's held and served, its domain's
  // held, then its own -answered, held and first request's seq. Each level
  // of the index keys its entries by the rank of their first zone with the
  // slots of the levels above left zero, so that a change of one entry's
  // counts re-keys that entry alone, within its parent. The seq makes every
  // rank distinct.
  using Rank = std::array<int64_t, 8>;
  static constexpr size_t kLaneSlot = 0, kClientSlot = 2, kDomainSlot = 4, kZoneSlot = 5;

  struct Zone {
    std::deque<ForwardJob> waiting;
    int held = 0;
    Answered answered = Answered::kNever;  // as last looked up
    std::string domain;                    // DomainOf the zone
    std::optional<Rank> key;               // in its domain's index, while requests wait
  };
  using ZoneIt = std::map<std::string, Zone>::iterator;
  struct Domain {
    int held = 0;
    int waiting = 0;
    std::map<Rank, ZoneIt> ready;  // its zones with requests waiting, by key
    std::optional<Rank> key;       // in its client's index, while requests wait
  };
  using DomainIt = std::map<std::string, Domain>::iterator;
  struct Client {
    std::map<std::string, Zone> zones;
    std::map<std::string, Domain> domains;  // of its zones that hold or queue a unit
    int held = 0;
    int waiting = 0;
    uint64_t served = 0;
    // Its domains with requests waiting, by key; and those whose first
    // zone is marked (a marked zone goes ahead of the others of its domain).
    std::map<Rank, DomainIt> ready;
    std::map<Rank, DomainIt> marked;
    std::optional<Rank> key;  // in its lane's index, while requests wait
  };
  using ClientIt = std::map<std::string, Client>::iterator;
  struct Lane {
    std::map<std::string, Client> clients;
    int held = 0;
    int waiting = 0;
    uint64_t served = 0;
    std::map<Rank, ClientIt> ready;  // its clients with requests waiting, by key
    std::optional<Rank> key;         // in byRank_, while requests wait
  };
  using LaneIt = std::map<std::string, Lane>::iterator;
  // A forward under way.
  struct Forward {
    ShareKey key;
    base::SteadyTime since{};
    base::CancelFunc cancel;
    bool kept = false;  // of the half that always runs to completion
  };
  // Where a key's counts are kept; nulls below a level that has no entry.
  // A waiting zone's place is a pick.
  struct Place {
    Lane* lane = nullptr;
    Client* client = nullptr;
    Domain* domain = nullptr;
    Zone* zone = nullptr;
  };
  using Pick = Place;

  // The forwarders' bound now, grown with the slowest answer lately.
  Bound BoundLocked();
  // The slowest answer of the last one or two windows.
  base::Duration SlowestLocked();
  // How long a forward runs before it may be jostled.
  base::Duration JostleAgeLocked();
  // Whether a query whose keys hold h (its domain domainHeld, of the client
  // and lane's domain) may take one more forwarder.
  bool MayForwardLocked(const Bound& b, Held h, int domainHeld, const std::string& lane, const std::string& client,
                        const std::string& domain, int used);
  // The counts of zone's domain within client (made when missing).
  static Domain& DomainIn(Client& client, Zone& zone, const std::string& name);
  static std::string FailingKey(const std::string& lane, const std::string& client, const std::string& domain);
  // Visits the zones with requests waiting in rank order (of those that may
  // take a forwarder, or of all) until visit returns false.
  void WalkLocked(bool mayTake, const std::function<bool(const Pick&)>& visit);
  // The zone whose first request a free forwarder takes (of those that may
  // take one, or of all).
  std::optional<Pick> BestLocked(bool mayTake);
  // The first n zones with requests waiting, by rank, whether they may take
  // a forwarder or not.
  std::vector<Pick> RankedLocked(size_t n);
  // Re-keys key's zone, domain, client and lane in the index after their
  // counts, answered or waiting requests changed; before any is erased.
  void IndexLocked(const ShareKey& key);
  // Takes the waiting request at w out of p's zone, and out of the counts.
  ForwardJob UnqueueLocked(const Place& p, const std::deque<ForwardJob>::iterator& w);
  std::optional<std::pair<ForwardJob, Hold>> TakeLocked(const base::Context& ctx);
  std::optional<Hold> TryHoldLocked(const ShareKey& key, Answered answered, const base::Context& ctx,
                                    base::CancelFunc* jostled);
  // Passes a taken job's forwarder to its waiting caller, if it has one
  // (true), else leaves it for the next Take.
  bool PlaceLocked(std::pair<ForwardJob, Hold> taken);
  // Passes the forwarders that are free, or that the rule lets the
  // waiting callers jostle, to those callers, in their order; the
  // jostled forwards' cancels are returned.
  std::vector<base::CancelFunc> GrantLocked();
  // Takes grant's query, which has no forwarder, out of the queue.
  void WithdrawLocked(const ShareKey& key, const std::shared_ptr<Grant>& grant);
  // Tells job's waiting caller, if any, that the job was dropped.
  void DroppedLocked(const ForwardJob& job);
  // Takes the first request of p's zone with a forwarder.
  std::pair<ForwardJob, Hold> TakeFromLocked(const Pick& p, const base::Context& ctx);
  // Drops the waiting requests that are too old.
  void ExpireLocked();
  Hold HoldLocked(const ShareKey& key, Lane& lane, Client& client, Zone& zone, const base::Context& ctx);
  // Gives back the forwarder of forward f (erased); its cancel is returned.
  base::CancelFunc ReleaseLocked(std::map<uint64_t, Forward>::iterator f);
  // A forward the rule lets a query of key (whose counts are at p) jostle,
  // from the key that holds the most, the oldest among equals.
  std::optional<std::map<uint64_t, Forward>::iterator> VictimLocked(const ShareKey& key, const Place& p,
                                                                    base::SteadyTime now);
  Place Find(const ShareKey& key);
  // Jostles forwards for the best waiting request while none may be taken;
  // their cancels are returned.
  std::vector<base::CancelFunc> JostleLocked(const base::Context& ctx);
  // When the next forward reaches jostleAge, if a request waits.
  std::optional<base::SteadyTime> NextJostleLocked();
  // Drops the entries of key that hold and queue nothing.
  void PruneLocked(const ShareKey& key);

  mutable std::mutex mu_;
  std::condition_variable ready_;
  base::Notifier changed_;  // notified when a request waits or a forwarder comes free
  const Bound forwarders_;
  const Growth growth_;
  const Bound queue_;
  const std::shared_ptr<RecentZones> recent_;
  const base::Duration maxAge_;
  const base::Duration jostleAge_;
  const base::Clock& clock_;
  std::map<std::string, Lane> lanes_;  // guarded by mu_; keys that hold or queue a unit
  std::map<Rank, LaneIt> byRank_;      // guarded by mu_; lanes with requests waiting, by key
  // Guarded by mu_: the zone of each waiting request by its seq, so by when
  // it was queued; each is the first of its zone when it is the oldest.
  std::map<uint64_t, Zone*> queued_;
  std::map<uint64_t, Forward> forwards_;  // guarded by mu_; by id, so the oldest first
  // Guarded by mu_: requests that jostled a forward, holding its forwarder,
  // for the next free forwarder to run.
  std::deque<std::pair<ForwardJob, Hold>> handoff_;
  int held_ = 0;          // guarded by mu_; forwarders taken
  int waiting_ = 0;       // guarded by mu_; requests queued
  uint64_t turn_ = 0;     // guarded by mu_; forwarders taken so far
  uint64_t seq_ = 0;      // guarded by mu_; requests queued so far
  uint64_t expired_ = 0;  // guarded by mu_
  uint64_t offered_ = 0;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  int kept_ = 0;          // guarded by mu_; forwards that are kept
  // Guarded by mu_: the slowest answer in the current window and in the
  // one before it, and when the current one began.
  base::Duration slowest_[2]{};
  base::SteadyTime window_{};
  // Guarded by mu_: domains (lane, client, domain) whose forwards ended
  // unanswered since their last answer, the most lately first, bounded.
  std::unordered_map<std::string, std::list<std::string>::iterator> failing_;
  std::list<std::string> failingOrder_;
};

}  // namespace kavri::magicdns
