// Fair shares of the server's bounded work. A forwarded query is counted
// under its lane (the upstream list it goes to), its client within the
// lane and its zone (the name without its first label) within the client.
// Queries whose server is dead or slow hold what they take for a whole
// upstream timeout; counting what each lane, client and zone holds keeps a
// flood of one zone, or from one client, from taking what the others need,
// while a lone busy key may use all that the reserve leaves.
//
// A sender chooses its zones freely, and a client is only as good a key as
// its sender's address is hard to invent: the caller counts every address
// of this host, or behind one peer, as one client. So a new key is no
// cheaper than a busy one where the sender can invent it: a new zone has
// no privilege within its client, and zones answered recently (real names
// repeat, invented ones do not) come before the others. A new client has
// some within its lane, and a new lane the most. The same rule bounds the
// UDP requests waiting and being forwarded and the TCP queries being
// forwarded; the TCP connections held per client use its one-key form.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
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

// Zones answered recently, per client: a zone answered twice within the
// last `seen` answered zones stays recent until `size` other zones have
// been made recent since. Invented zones, asked once each, never become
// recent, however many are answered. Locked: the UDP and TCP sides share
// one.
class RecentZones {
 public:
  RecentZones(size_t size, size_t seen) : size_(size), seenSize_(seen) {}
  void Answered(const ShareKey& key);
  bool Has(const ShareKey& key) const;

 private:
  // Keys, the most recent first.
  struct Order {
    std::list<std::string> keys;
    std::unordered_map<std::string, std::list<std::string>::iterator> at;
    void Touch(const std::string& k, size_t limit);
    bool Erase(const std::string& k);
  };
  const size_t size_, seenSize_;
  mutable std::mutex mu_;
  Order recent_;  // guarded by mu_
  Order seen_;    // guarded by mu_; answered once
};

// A UDP request that waits for a forwarder.
struct ForwardJob {
  std::string request;
  netx::SockAddr from;
  std::shared_ptr<const std::vector<std::string>> upstreams;
  ShareKey key;
  base::SteadyTime queued{};  // set by Offer
  uint64_t seq = 0;           // set by Offer: the order of arrival
};

// Requests waiting for a forwarder. The waiting requests are bounded by
// `queue`, the forwarders by `forwarders` (its capacity is the number of
// forwarders). A free forwarder takes the first request of the key that
// holds the fewest forwarders, by lane, then client (among equals the one
// served longest ago), then, within the client, of a zone answered
// recently before the others, then the zone that holds the fewest (served
// longest ago); the first to arrive among equals. So a key that holds many
// takes another only while no key that holds fewer waits. A request that
// waited longer than maxAge (a stub resolver has given up on it by then)
// is dropped, not forwarded.
class ForwardQueue {
 public:
  ForwardQueue(Bound forwarders, Bound queue, std::shared_ptr<RecentZones> recent, base::Duration maxAge,
               const base::Clock& clock = base::RealClock())
      : forwarders_(forwarders), queue_(queue), recent_(std::move(recent)), maxAge_(maxAge), clock_(clock) {}

  // Queues the job; false (the request is dropped) when its keys may not
  // queue another, or once closed.
  bool Offer(ForwardJob job);
  // The next job that may be forwarded; waits for one, and gives nothing
  // once closed or when ctx ends. Every job taken is given back with Done.
  std::optional<ForwardJob> Take(const base::Context& ctx);
  // As Take, without waiting.
  std::optional<ForwardJob> TryTake();
  // Takes a forwarder for a query that its caller forwards itself, past no
  // queue (the TCP connections, whose count has no requests waiting);
  // false when the bound does not allow it now. Given back with Done.
  bool TryHold(const ShareKey& key);
  // The job taken for this key is finished: its forwarder is free.
  // answered: an upstream answered it (its zone counts as answered).
  void Done(const ShareKey& key, bool answered = false);
  void Close();
  // Requests dropped for their age so far.
  uint64_t Expired() const;

 private:
  struct Zone {
    std::deque<ForwardJob> waiting;
    int held = 0;
    uint64_t served = 0;  // the turn it was last served in
    bool recent = false;  // answered recently, as last looked up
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

  std::optional<ForwardJob> TakeLocked();
  // Drops the waiting requests that are too old.
  void ExpireLocked();
  void HoldLocked(Lane& lane, Client& client, Zone& zone);
  // Drops the entries of key that hold and queue nothing.
  void PruneLocked(const ShareKey& key);

  mutable std::mutex mu_;
  std::condition_variable ready_;
  const Bound forwarders_;
  const Bound queue_;
  const std::shared_ptr<RecentZones> recent_;
  const base::Duration maxAge_;
  const base::Clock& clock_;
  std::map<std::string, Lane> lanes_;  // guarded by mu_; keys that hold or queue a unit
  int held_ = 0;                       // guarded by mu_; forwarders taken
  int waiting_ = 0;                    // guarded by mu_; requests queued
  uint64_t turn_ = 0;                  // guarded by mu_; forwarders taken so far
  uint64_t seq_ = 0;                   // guarded by mu_; requests queued so far
  uint64_t expired_ = 0;               // guarded by mu_
  // Guarded by mu_. No waiting request was queued before it (the one that
  // was may have been taken since): none expires until maxAge_ after it.
  base::SteadyTime oldest_{};
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kavri::magicdns
