// Fair shares of the server's bounded work. Requests for one domain whose
// server is dead or loops hold what they take for a whole upstream timeout;
// counting what each key holds (an upstream list, a client address) keeps
// one flooded key, or a few, from taking what the others need. The same
// rule bounds the UDP requests waiting and being forwarded, the TCP queries
// being forwarded and the TCP connections held.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

// capacity units in all. A key that holds nothing may take any free unit;
// a key that holds some takes another only while it holds fewer than share
// and more than reserve units stay free. So the reserve is kept for keys
// that hold nothing yet, and no set of flooded keys takes the last units.
struct Bound {
  int capacity = 0;
  int share = 0;
  int reserve = 0;
};

// Whether a key holding `held` of the `used` units may take one more.
bool MayTake(const Bound& b, int held, int used);

// Units of one bound held per key. Not locked: its owner's lock guards it.
class LaneCount {
 public:
  explicit LaneCount(Bound b) : bound_(b) {}

  bool MayTake(const std::string& key) const { return magicdns::MayTake(bound_, Held(key), used_); }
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

// A UDP request that waits for a forwarder.
struct ForwardJob {
  std::string request;
  netx::SockAddr from;
  std::shared_ptr<const std::vector<std::string>> upstreams;
  std::string lane;
};

// UDP requests waiting for a forwarder, in one lane per upstream list. The
// waiting requests are bounded by `queue`, the forwarders by `forwarders`
// (its capacity is the number of forwarders), both per lane; the lanes
// whose next request may go are taken in turn.
class ForwardQueue {
 public:
  ForwardQueue(Bound forwarders, Bound queue) : forwarding_(forwarders), queued_(queue) {}

  // Queues the job in its lane; false (the request is dropped) when its
  // lane may not queue another, or once closed.
  bool Offer(ForwardJob job);
  // The next job that may be forwarded; waits for one, and gives nothing
  // once closed or when ctx ends. Every job taken is given back with Done.
  std::optional<ForwardJob> Take(const base::Context& ctx);
  // As Take, without waiting.
  std::optional<ForwardJob> TryTake();
  // The job taken from this lane is finished: its forwarder is free.
  void Done(const std::string& lane);
  void Close();

 private:
  std::optional<ForwardJob> TakeLocked();

  std::mutex mu_;
  std::condition_variable ready_;
  std::map<std::string, std::deque<ForwardJob>> waiting_;  // guarded by mu_; lanes with requests waiting
  LaneCount forwarding_;                                   // guarded by mu_
  LaneCount queued_;                                       // guarded by mu_
  std::string last_;                                       // guarded by mu_; the lane served last
  bool closed_ = false;                                    // guarded by mu_
};

}  // namespace kavri::magicdns
