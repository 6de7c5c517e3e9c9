// Fair shares of the server's bounded work. A forwarded query is counted
// under its lane (the upstream list it goes to), its client within the
// lane and its zone (the name without its first label) within the client.
// Queries whose server is dead or slow would hold what they take for a
// whole upstream timeout; counting what each lane, client and zone holds
// keeps a flood of one zone, or from one client, from taking what the
// others need, while a lone busy key may use all that the reserve leaves.
// And a forward that got no answer for a short while gives its forwarder
// to a waiting query of a key that holds fewer (it is jostled), so a flood
// of names that are never answered keeps no forwarder long from the names
// its upstream answers at once.
//
// A sender chooses its zones freely, and a client is only as good a key as
// its sender's address is hard to invent: the caller counts every address
// of this host, or behind one peer, as one client. So a new key is no
// cheaper than a busy one where the sender can invent it: a new zone has
// no privilege within its client, and the zones whose answers came back
// lately (real names repeat, invented ones do not) come before the others.
// A new client has some within its lane, and a new lane the most. The same
// rule bounds the UDP and TCP queries waiting and being forwarded; the TCP
// connections held per client use its one-key form.
#pragma once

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

// capacity units in all. A lane that holds nothing may take any free unit;
// the last reserve/2 are kept for such lanes (a busy lane never takes
// them, so it leaves room for another lane however many clients it
// serves). A new client of a busy lane
// may take any unit but those; so may a busy client's zone answered
// recently, while the client holds fewer than share + reserve/2. Any other
// query takes one only while more than reserve units stay free and its
// client holds fewer than share. So the reserve is kept for new clients,
// new lanes and the names a client asks again, and no set of invented
// zones takes the last units.
struct Bound {
  int capacity = 0;
  int share = 0;
  int reserve = 0;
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

 private:
  struct Zone {
    base::SteadyTime last{};
    bool marked = false;
    std::list<std::string>::iterator once;  // its place in Client::once, unless marked
  };
  struct Client {
    std::unordered_map<std::string, Zone> zones;
    std::list<std::string> once;  // zones answered once, the newest first
    size_t marked = 0;
  };
  // Drops c's marks and zones answered once that aged out.
  void AgeLocked(Client& c, base::SteadyTime now);
  void EraseLocked(Client& c, std::unordered_map<std::string, Zone>::iterator z);

  const size_t marks_, seen_, clients_;
  const base::Duration keep_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Client> byClient_;  // guarded by mu_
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

// Requests waiting for a forwarder. The waiting requests are bounded by
// `queue`, the forwarders by `forwarders` (its capacity is the number of
// forwarders). A free forwarder takes the first request of the key that
// holds the fewest forwarders, by lane, then client (among equals the one
// served longest ago), then, within the client, of the zone answered most
// lately (marked, then answered once, then the others), then the zone that
// holds the fewest; the first to arrive among equals. So a key that holds
// many takes another only while no key that holds fewer waits. A request
// that waited longer than maxAge (a stub resolver has given up on it by
// then) is dropped, not forwarded.
//
// A forward older than jostleAge gives its forwarder to a waiting request
// when none may take a free one (or, past the queue, to the query that
// asks for one) where the waiting one's key holds fewer: its lane holds
// fewer than the forward's lane even after the move, or, in the same lane,
// its client does (and may take the forwarder under the bound); or, in the
// same client, its zone was answered more lately, or holds fewer even
// after the move, or both zones were never answered and the waiting one
// holds no more. Of the waiting requests, the first (in the order a free
// forwarder takes them, among the first few zones) for which a forward may
// be jostled; of the forwards, that of the key that holds the most, the
// oldest among equals. A forward is never jostled for a query of its own
// zone. The jostled forward's context ends; its query is left to the
// client's retry.
class ForwardQueue {
 public:
  ForwardQueue(Bound forwarders, Bound queue, std::shared_ptr<RecentZones> recent, base::Duration maxAge,
               base::Duration jostleAge, const base::Clock& clock = base::RealClock())
      : forwarders_(forwarders),
        queue_(queue),
        recent_(std::move(recent)),
        maxAge_(maxAge),
        jostleAge_(jostleAge),
        clock_(clock) {}

  // Queues the job; false (the request is dropped) when its keys may not
  // queue another, or once closed. A request of a client whose places are
  // taken may take the newest place of the zone of that client that waits
  // the most of those its own ranks ahead of (answered less lately, or
  // with more waiting than its own even with it).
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

 private:
  struct Zone {
    std::deque<ForwardJob> waiting;
    int held = 0;
    Answered answered = Answered::kNever;  // as last looked up
  };
  struct Client {
    std::map<std::string, Zone> zones;
    int held = 0;
    int waiting = 0;
    uint64_t served = 0;
  };
  struct Lane {
    std::map<std::string, Client> clients;
    int held = 0;
    int waiting = 0;
    uint64_t served = 0;
  };
  // A forward under way.
  struct Forward {
    ShareKey key;
    base::SteadyTime since{};
    base::CancelFunc cancel;
  };
  // Where a key's counts are kept; nulls below a level that has no entry.
  struct Place {
    Lane* lane = nullptr;
    Client* client = nullptr;
    Zone* zone = nullptr;
  };

  // A waiting zone's place.
  struct Pick {
    Lane* lane;
    Client* client;
    std::map<std::string, Zone>::iterator zone;
  };
  using Rank = std::tuple<int, uint64_t, int, uint64_t, int, int, uint64_t>;
  // The rank of a zone with requests waiting: the least goes first.
  static Rank RankOf(const Lane& lane, const Client& client, const Zone& zone);
  // The zone whose first request a free forwarder takes (of those that may
  // take one, or of all).
  std::optional<Pick> BestLocked(bool mayTake);
  // The first n zones with requests waiting, by rank, whether they may take
  // a forwarder or not.
  std::vector<Pick> RankedLocked(size_t n);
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
  std::optional<base::SteadyTime> NextJostleLocked() const;
  // Drops the entries of key that hold and queue nothing.
  void PruneLocked(const ShareKey& key);

  mutable std::mutex mu_;
  std::condition_variable ready_;
  base::Notifier changed_;  // notified when a request waits or a forwarder comes free
  const Bound forwarders_;
  const Bound queue_;
  const std::shared_ptr<RecentZones> recent_;
  const base::Duration maxAge_;
  const base::Duration jostleAge_;
  const base::Clock& clock_;
  std::map<std::string, Lane> lanes_;     // guarded by mu_; keys that hold or queue a unit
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
  // Guarded by mu_. No waiting request was queued before it (the one that
  // was may have been taken since): none expires until maxAge_ after it.
  base::SteadyTime oldest_{};
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kavri::magicdns
