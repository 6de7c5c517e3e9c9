// Fair shares of the server's bounded work. A forwarded query is counted
// under its lane (the upstream list it goes to), its client (the address
// that asked) within the lane, and its zone (the name without its first
// label) within the client. Queries whose server is dead or slow hold what
// they take for a whole upstream timeout; counting what each lane, client
// and zone holds keeps a flood of one zone, or from one client, from taking
// what the others need, while a lone busy key may use all that the reserve
// leaves. The same rule bounds the UDP requests waiting and being
// forwarded and the TCP queries being forwarded; the TCP connections held
// per client address use its one-key form.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

// capacity units in all. A client that holds nothing may take any free
// unit; a new zone of a client that holds some may take any but the last
// reserve/2; a key that holds some takes another only while it holds
// fewer than share (its client and its zone each) and more than reserve
// units stay free. So the reserve is kept for clients and zones that hold
// nothing yet, and no set of flooded keys takes the last units.
struct Bound {
  int capacity = 0;
  int share = 0;
  int reserve = 0;
};

// Units a query's client (within its lane) and its zone (within that
// client) hold.
struct Held {
  int client = 0;
  int zone = 0;
};

// Whether a query whose keys hold h of the `used` units may take one more.
bool MayTake(const Bound& b, Held h, int used);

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
  std::string client;  // the asking address, without its port
  std::string zone;
};

// A UDP request that waits for a forwarder.
struct ForwardJob {
  std::string request;
  netx::SockAddr from;
  std::shared_ptr<const std::vector<std::string>> upstreams;
  ShareKey key;
};

// Requests waiting for a forwarder. The waiting requests are bounded by
// `queue`, the forwarders by `forwarders` (its capacity is the number of
// forwarders). A free forwarder takes the first request of the key that
// holds the fewest forwarders, by lane, then client, then zone (among
// equals the one served longest ago), so a key that holds many takes
// another only while no key that holds fewer waits.
class ForwardQueue {
 public:
  ForwardQueue(Bound forwarders, Bound queue) : forwarders_(forwarders), queue_(queue) {}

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
  void Done(const ShareKey& key);
  void Close();

 private:
  struct Zone {
    std::deque<ForwardJob> waiting;
    int held = 0;
    uint64_t served = 0;  // the turn it was last served in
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
    uint64_t served = 0;
  };

  std::optional<ForwardJob> TakeLocked();
  void HoldLocked(Lane& lane, Client& client, Zone& zone);
  // Drops the entries of key that hold and queue nothing.
  void PruneLocked(const ShareKey& key);

  std::mutex mu_;
  std::condition_variable ready_;
  const Bound forwarders_;
  const Bound queue_;
  std::map<std::string, Lane> lanes_;  // guarded by mu_; keys that hold or queue a unit
  int held_ = 0;                       // guarded by mu_; forwarders taken
  int waiting_ = 0;                    // guarded by mu_; requests queued
  uint64_t turn_ = 0;                  // guarded by mu_; forwarders taken so far
  bool closed_ = false;                // guarded by mu_
};

}  // namespace kavri::magicdns
