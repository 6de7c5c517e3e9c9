// The forwards in flight of one DNS server, in one table, served by one
// thread that never blocks on an upstream.
//
// A forward is one question sent to a lane's upstreams (the list of
// resolvers a name is routed to), in order: each attempt goes out as a
// datagram from one of a few non-blocking UDP sockets, each on a port the
// kernel chose at random, with an ID of our own drawn at random; only a
// reply from that upstream's address and port, to that socket, with that
// ID and the forward's question is taken. An attempt ends kAttemptTimeout
// after its last send, or when the upstream refuses it (port unreachable);
// then the next upstream is tried, and when every
// one has failed each waiter gets SERVFAIL. A truncated answer is fetched
// again over TCP from the same upstream (a non-blocking connection on the
// same thread, within kAttemptTimeout), and kept when that fails.
//
// The rule, the whole of it:
// - One forward per question per lane. A request whose bytes, its ID aside,
//   equal those of a forward in flight on the same lane joins it as a
//   waiter (at most kMaxWaiters, the oldest giving way); every waiter gets
//   the answer with its own ID. A request that joins a forward whose last
//   send is kResendAfter old or more sends it again, to the same upstream,
//   when the datagram looks lost: the upstream has since answered one sent
//   after it, or it has gone unanswered past the upstream's usual time
//   (its smoothed round trip and four times its variation, as TCP reckons
//   a retransmission; not known before the upstream's first answer). A
//   stub's retry costs the upstream one datagram a second at most and
//   none while a slow upstream is merely slow; a datagram lost on the way
//   costs the name a second or so, not the name. The attempt's time runs
//   from its last send. The last upstream's attempt, never sent again,
//   whose clients asked again meanwhile, is sent once more at its end
//   before its waiters get SERVFAIL: before an upstream's first answer its
//   lost datagram cannot be told from a slow one.
// - While there is room (kMaxForwards forwards, kMaxForwardBytes of
//   requests), nothing is refused or cut. When the table is full, a new
//   forward takes the place of the oldest forward of the client that holds
//   the most; that forward's waiters get nothing (their stubs ask again).
//   The client is what a sender cannot invent: its address, or the peer its
//   address belongs to. Nothing reads the name's shape.
//
// Memory: a forward costs its request twice (the key, and the datagram as
// sent) plus about 400 bytes of bookkeeping and up to kMaxWaiters waiters
// of 150 bytes: about 0.7 KB for a common 40-byte query with one waiter,
// so the 8,192 forwards of a full table of such queries take under 6 MB;
// the requests' bytes are bounded by kMaxForwardBytes whatever their size.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/netx/addr.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

inline constexpr base::Duration kAttemptTimeout = std::chrono::seconds(3);
// A little under a second: a stub asks again a second after its own send,
// which came a moment before ours.
inline constexpr base::Duration kResendAfter = std::chrono::milliseconds(900);
inline constexpr size_t kMaxForwards = 8192;
inline constexpr size_t kMaxForwardBytes = size_t{16} << 20;
inline constexpr size_t kMaxWaiters = 8;
// The UDP sockets of each address family that forwards go out on.
inline constexpr int kForwardSockets = 16;

class Forwarder {
 public:
  using Clock = std::chrono::steady_clock;
  // Who waits for a forward's answer: a UDP client (its address) or a TCP
  // connection (its number), with the ID it asked with.
  struct Waiter {
    netx::SockAddr from;  // len 0 for a TCP connection
    uint64_t conn = 0;
    uint16_t id = 0;
  };
  // Hands a waiter its reply (with its ID), or an empty one when its
  // forward gave way to another. Runs on the forwarding thread, or on the
  // one that called Submit, with no lock of the forwarder held.
  using Sink = std::function<void(const Waiter& w, std::string reply)>;
  // Runs before each attempt with the upstream's "host:port"; the address
  // to send to, or nothing to skip that upstream (a bad one, or the
  // server's own). Runs with the table locked: it must not block.
  using Resolve = std::function<std::optional<netx::AddrPort>(const std::string& upstream)>;

  struct Stats {
    size_t inFlight = 0;   // forwards in the table
    uint64_t sent = 0;     // datagrams sent to upstreams
    uint64_t resent = 0;   // of those, sent again for a forward
    uint64_t joined = 0;   // requests that joined a forward in flight
    uint64_t evicted = 0;  // forwards that gave way when the table was full
  };

  Forwarder(Sink sink, Resolve resolve);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts the forwarding thread.
  base::Status Start();
  // Ends the thread; forwards in flight are dropped, their waiters told
  // nothing.
  void Stop();

  // Forwards request (it parses and has a question) to upstreams, the lane
  // named `lane`, for client; w waits for the answer.
  void Submit(std::span<const uint8_t> request, std::shared_ptr<const std::vector<std::string>> upstreams,
              const std::string& lane, const std::string& client, const Waiter& w);

  Stats Snapshot() const;

 private:
  struct Fwd;
  // What the forwarder has seen of one upstream (address and port).
  struct Upstream {
    bool timed = false;  // srtt and rttvar hold a sample
    base::Duration srtt{}, rttvar{};
    Clock::time_point answeredSent{};  // the latest send of a datagram it answered
  };
  struct Delivery {
    Waiter to;
    std::string reply;
  };

  void Loop();
  // The datagram of f, sent kResendAfter ago or more, looks lost.
  bool LooksLostLocked(const Fwd* f, Clock::time_point now);
  void AnsweredLocked(const Fwd* f, Clock::time_point now);
  // Sends f's next attempt, to the next upstream that takes it; when none
  // is left, its waiters get SERVFAIL (into out) and it is erased.
  void AttemptLocked(Fwd* f, Clock::time_point now, std::vector<Delivery>& out);
  // Sends f's datagram to its current upstream again.
  bool SendLocked(Fwd* f, Clock::time_point now);
  void FinishLocked(Fwd* f, const std::string& answer, std::vector<Delivery>& out);
  void EraseLocked(Fwd* f);
  void EvictLocked(std::vector<Delivery>& out);
  void SetDeadlineLocked(Fwd* f, Clock::time_point at);
  void OnDatagram(int sock, std::span<const uint8_t> msg, const netx::SockAddr& from, std::vector<Delivery>& out);
  void StartTCPLocked(Fwd* f, std::string truncated, Clock::time_point now, std::vector<Delivery>& out);
  void OnTCP(uint64_t seq, uint32_t events, std::vector<Delivery>& out);
  // Reads the socket's error queue: an attempt an upstream refused (port
  // unreachable) moves on to the next upstream at once.
  void OnError(int sock, int fd, std::vector<Delivery>& out);
  int SocketLocked(int family);
  void Deliver(std::vector<Delivery>& out);

  const Sink sink_;
  const Resolve resolve_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;
  std::thread thread_;

  mutable std::mutex mu_;
  bool stopping_ = false;                                        // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<Fwd>> byKey_;  // guarded by mu_
  std::unordered_map<std::string, Fwd*> byMatch_;                // guarded by mu_; socket, upstream, ID
  std::unordered_map<uint64_t, Fwd*> bySeq_;                     // guarded by mu_; those fetching over TCP
  std::multimap<Clock::time_point, Fwd*> deadlines_;             // guarded by mu_
  std::unordered_map<std::string, std::list<Fwd*>> clients_;     // guarded by mu_; oldest first
  std::unordered_map<std::string, Upstream> upstreams_;          // guarded by mu_; by address and port
  std::vector<base::UniqueFd> sockets_;                          // guarded by mu_; v4 then v6, opened as needed
  size_t bytes_ = 0;                                             // guarded by mu_
  uint64_t seq_ = 0;                                             // guarded by mu_
  Stats stats_;                                                  // guarded by mu_
};

}  // namespace kavri::magicdns
