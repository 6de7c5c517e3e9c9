// The forwards in flight of one DNS server, in one table, served by one
// loop that never blocks on an upstream.
//
// A forward is one question sent to a lane's upstreams (the resolvers a
// name is routed to), in order, one attempt each. Only a reply from the
// attempt's upstream address and port, to the forward's socket, with the
// ID drawn for it and its question is taken; anything else is counted as
// unmatched, by upstream, and dropped.
//
// The rule. An attempt is in one of these states:
// - SENT: its datagram went out at `first` (and maybe again since). It
//   ends at first + kAttemptTimeout, whatever happens meanwhile; that end
//   never moves. Invariant: an attempt ends at most 3 s after its first
//   send.
// - RE-SENT: a client asked again and the forward's own datagram looks
//   lost: no answer for the upstream's retransmission time since its last
//   send. That time is srtt + 4 rttvar (as TCP reckons it; 1 s before any
//   answer), never less than the slowest answer the upstream gave in the
//   last kSlowWindow..2 kSlowWindow plus an eighth: an upstream slow for
//   some names is not losing them. It doubles for each re-send of this
//   forward, and, unless the upstream has answered any send since this
//   one's last (it is answering: the datagram is lost, as a segment is
//   when later ones were acknowledged), for each re-send to it since its
//   last answer (Karn's back-off: it may have slowed down or gone). Each
//   send has an ID of its own, so an answer is timed from the send it
//   answers, never another (Karn's rule), and slow answers teach the
//   estimate however often a forward was sent. Re-sends to an upstream
//   stay within kRetryPercent of its new attempts (plus kRetryFloor) over
//   the same windows. Sends of a forward are kResendAfter apart at least
//   (copies to a lossy upstream aside): a stub's retries cost the
//   upstream one datagram a second at most, and none while it is merely
//   slow.
// - COPIED (a lossy upstream): an attempt's datagram is sent again
//   without waiting for a client, up to kMaxCopies sends in all. An
//   attempt was lost when a later send of it was answered and its first
//   was not (a resolver answers one name's queries in the order they
//   came), or when it ended unanswered though a client asked for it again
//   and the upstream answered sends made after its first (a flood nobody
//   asks for twice, or a zone that never answers, is no loss: a copy
//   would not help). Over the same windows, the upstream's loss is the
//   larger of two shares: lost attempts of its ended ones, and attempts
//   answered by a later send of those that were sent again. From
//   kMinLossEvents lost and kMaterialLoss on (until it falls below half
//   that), its attempts get one copy, or two when one would leave more
//   than kMaterialLoss of names unanswered (loss squared); attempts in
//   flight get theirs too, and a client's retry sends only a copy that is
//   due. Copies go at even steps from the first send: the retransmission
//   time, or sooner, so that the last goes when its answer can still come
//   within the attempt (its end less the upstream's slowest answer, give
//   or take kMinEarlyGap, the least step). While the upstream answers
//   nothing since a forward's last send, the step doubles with its
//   back-off (Karn), so that one that stopped answering is not flooded.
//   Re-sends stay within a budget that grows with the copies:
//   kRetryPercent of new attempts (plus kRetryFloor) and one attempt's
//   worth per copy. An upstream not known to lose is never sent copies, however slow or
//   jittery its answers, beside whatever cached names, but for probes:
//   kProbePercent of its attempts get one copy kProbeAfter the first
//   send (or sooner if one copy would go sooner), so that a loss that
//   begins shows before attempts end unanswered.
// - ANSWERED: every waiter gets the answer with its own ID. A late answer
//   to an earlier send or attempt of the same forward is taken too.
// - TRUNCATED: the answer is fetched again over TCP from that upstream,
//   within kAttemptTimeout of the truncated answer. At most
//   kTCPPerUpstream connections per upstream are in flight; other fetches
//   wait their turn holding the truncated answer, a connection that
//   answered takes the next waiting fetch, and when the time is up the
//   waiters get the truncated answer. A UDP waiter gets the truncated
//   answer too when the full one is larger than its request's UDP size.
// - REFUSED (port unreachable) or ENDED: the next upstream is tried at
//   once; after the last, every waiter gets SERVFAIL.
//
// Sharing:
// - One forward per question per lane: a request whose bytes, its ID
//   aside, equal a forward's joins it as a waiter. A forward holds at most
//   kMaxWaiters; when full, a client's newer waiter takes the place of its
//   own oldest one (told nothing: its newer ask is the one answered), and
//   never that of another client; a client with none there gets SERVFAIL.
// - While there is room (kMaxForwards forwards, kMaxForwardBytes of
//   forwards, waiters and TCP buffers) nothing is refused. When full, room
//   is taken from the client that holds the most, counted in forwards or in
//   bytes, whichever is the larger share of its bound: first its oldest
//   forward that nobody asked for again, then its oldest one. A new
//   forward of that client when all of its forwards were asked for again
//   is refused instead. Waiters of a forward that gave way and a refused
//   request get SERVFAIL at once: the stub's "server failure" moves it to
//   its next server or tells the program to try again, where silence
//   would hold it for its whole timeout.
//   The client is what the server knows of the sender (the owner of a
//   local socket, the peer of a tunnel address); nothing reads the name.
// - Each forward sends from a UDP socket of its own, on a port the kernel
//   draws at random, closed when the forward ends: a forger must hit port
//   and ID (about 2^31 tries) in the time one forward is out. Past
//   kMaxOwnSockets forwards at once, new ones share kSharedSockets sockets
//   per family, with receive buffers sized for the table. A new forward's
//   socket is opened, and its first datagram sent, by the thread that
//   submitted it once the table is unlocked; the table knows the socket
//   (or, on a shared one, expects the reply) before it reads from it, so
//   an answer that comes before the send returns is taken. Sockets are
//   closed by the loop at the end of its turn, so that it reads them
//   outside the lock.
//
// Sizing: the server takes in new forwards at up to about kIntakeRate a
// second; kMaxForwards holds three seconds of that, so that no rate a
// sender can reach turns the table over before a forward's attempt is
// over. A forward of a common 40-byte query with one waiter takes (and is
// charged) about 0.92 KB: a full table of them is about 275 MB, reached
// only under a flood of names never answered. kMaxForwardBytes bounds it
// whatever the queries' sizes, each further waiter and each TCP fetch's
// buffer (64 KB) charged too.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/magicdns/forward_io.h"
#include "internal/netx/addr.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

// How long an upstream has to answer one attempt (a stub asks for about as
// long in all: glibc 5 tries of 1 s, musl 2 of 2.5 s).
inline constexpr base::Duration kAttemptTimeout = std::chrono::seconds(3);
// Sends of one forward are at least this far apart: a little under a
// second, since a stub asks again a second after its own send, which came a
// moment before ours.
inline constexpr base::Duration kResendAfter = std::chrono::milliseconds(900);
// The retransmission time before an upstream's first answer (TCP's, and a
// stub's retry interval).
inline constexpr base::Duration kInitialRetransmit = std::chrono::seconds(1);
// How long the slowest answer of an upstream is remembered.
inline constexpr base::Duration kSlowWindow = std::chrono::seconds(10);
// Re-sends to an upstream over the same windows are at most this share of
// its new attempts, plus kRetryFloor: a lost datagram is sent again, a slow
// upstream whose time is not known yet is not asked everything twice.
inline constexpr uint64_t kRetryPercent = 10;
inline constexpr uint64_t kRetryFloor = 10;
// Doublings of the retransmission time at most: past 8 times it is beyond
// any attempt.
inline constexpr int kMaxBackoff = 3;
// The share of its attempts an upstream may lose (in thousandths) before
// attempts to it are sent in copies: a name lost costs a client its
// answer, a copy costs the upstream one datagram; below this the stubs'
// own retries and the retransmission time are enough.
inline constexpr uint64_t kMaterialLoss = 5;
// Lost attempts seen before a share counts: one unlucky name is no loss
// rate.
inline constexpr uint64_t kMinLossEvents = 2;
// Sends of an attempt at most: at 10 % loss three leave 0.1 % of names
// unanswered, two 1 %; more would only add load.
inline constexpr int kMaxCopies = 3;
// Attempts to an upstream not known to lose that get one early copy, as
// a share of its new attempts: enough to see a loss within a second or
// two at a few hundred names a second, 3 % more datagrams when it loses
// nothing (and none to a quiet one: its few names lost are caught
// by their stubs' retries).
inline constexpr uint64_t kProbePercent = 3;
// When a probe's copy goes: about when a far resolver's fastest answers
// come, so that a lost first send shows soon.
inline constexpr base::Duration kProbeAfter = std::chrono::milliseconds(200);
// Copies of an attempt are at least this far apart: about the fastest a
// far resolver answers a name it has not cached.
inline constexpr base::Duration kMinEarlyGap = std::chrono::milliseconds(100);
// New forwards a second the server takes in at most: measured at about
// 95,000 from one thread and 70,000 from four (Release, forwards never
// answered), rounded up.
inline constexpr size_t kIntakeRate = 100000;
// Three seconds of that: a forward is not turned over before its attempt
// is over, whoever sends.
inline constexpr size_t kMaxForwards = kIntakeRate * 3;
// A forward of a common query with one waiter is charged (and takes) about
// 0.92 KB: the count bound is reached first for such queries, the bytes
// bound for larger ones.
inline constexpr size_t kMaxForwardBytes = size_t{288} << 20;
// Waiters of one forward: many programs asking one name at once.
inline constexpr size_t kMaxWaiters = 1024;
// Forwards with a socket of their own at once: a descriptor each. The
// agent's descriptor limit is raised at start; one that cannot be opened
// sends the forward on a shared socket.
inline constexpr size_t kMaxOwnSockets = 1024;
inline constexpr size_t kSharedSockets = 16;
// A shared socket's receive buffer: the answers of a full table's share
// arriving at once.
inline constexpr int kSharedReceiveBuffer = 4 << 20;
// TCP fetches in flight to one upstream: resolvers cap their TCP clients
// (BIND's tcp-clients is 150), and this is one of them.
inline constexpr size_t kTCPPerUpstream = 4;

// A forwarder's bounds: the constants above unless a test wants a smaller
// table.
struct ForwarderLimits {
  size_t forwards = kMaxForwards;
  size_t bytes = kMaxForwardBytes;
  size_t waiters = kMaxWaiters;
  size_t ownSockets = kMaxOwnSockets;
};

class Forwarder {
 public:
  using Clock = ForwardIo::Clock;
  // Who waits for a forward's answer: a UDP client (its address) or a TCP
  // connection (its number), with the ID it asked with.
  struct Waiter {
    netx::SockAddr from;  // len 0 for a TCP connection
    uint64_t conn = 0;
    uint16_t id = 0;
  };
  // Hands a waiter its reply, with its ID: the answer, or SERVFAIL when
  // every upstream failed or its forward gave way. Never empty; for a UDP
  // waiter never larger than its request's UDP size. Runs on the
  // forwarding loop, or on the thread that called Submit, with no lock of
  // the forwarder held.
  using Sink = std::function<void(const Waiter& w, std::string reply)>;
  // A waiter and its reply, as Sink takes them.
  struct Delivery {
    Waiter to;
    std::string reply;
  };
  // Hands the replies of one turn of the loop (or of one Submit) at once,
  // each as Sink would: many go out in one system call.
  using BatchSink = std::function<void(std::span<Delivery> replies)>;
  // Runs before each attempt with the upstream's "host:port"; the address
  // to send to, or nothing to skip that upstream (a bad one, or the
  // server's own). Runs with the table locked: it must not block.
  using Resolve = std::function<std::optional<netx::AddrPort>(const std::string& upstream)>;

  struct Stats {
    size_t inFlight = 0;     // forwards in the table
    uint64_t sent = 0;       // datagrams sent to upstreams
    uint64_t resent = 0;     // of those, sent again for a forward
    uint64_t joined = 0;     // requests that joined a forward in flight
    uint64_t evicted = 0;    // forwards that gave way when the table was full
    uint64_t refused = 0;    // requests turned away (SERVFAIL) when it was full
    uint64_t unmatched = 0;  // replies that matched no forward
    // Of those, by the upstream ("address:port") they came from; "other"
    // for senders that are no upstream.
    std::map<std::string, uint64_t> unmatchedBy;
    size_t bytes = 0;     // charged to the byte bound
    size_t sockets = 0;   // UDP sockets open
    size_t tcpConns = 0;  // TCP connections to upstreams open
  };

  using Limits = ForwarderLimits;

  // io: the system's when null (tests pass a fake clock and sockets).
  Forwarder(Sink sink, Resolve resolve, std::unique_ptr<ForwardIo> io = nullptr, Limits limits = {});
  Forwarder(BatchSink sink, Resolve resolve, std::unique_ptr<ForwardIo> io = nullptr, Limits limits = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts the forwarding loop on a thread of its own.
  base::Status Start();
  // Ends the loop; forwards in flight are dropped, their waiters told
  // nothing.
  void Stop();
  // One turn of the loop: waits for the sockets up to the next deadline,
  // takes what came and ends what is due. Start runs it; tests with a fake
  // io call it themselves.
  void Poll();

  // Forwards request (it parses and has a question) to upstreams, the lane
  // named `lane`, for client; w waits for the answer.
  void Submit(std::span<const uint8_t> request, std::shared_ptr<const std::vector<std::string>> upstreams,
              const std::string& lane, const std::string& client, const Waiter& w);
  // One request of a batch: as Submit's arguments.
  struct Request {
    std::span<const uint8_t> bytes;
    std::shared_ptr<const std::vector<std::string>> upstreams;
    std::string lane;
    std::string client;
    Waiter w;
  };
  // Submits each request in turn, taking the table once for all of them.
  void Submit(std::span<Request> batch);

  Stats Snapshot() const;

 private:
  struct Fwd;
  struct Client;
  struct Conn;
  // What the forwarder has seen of one upstream (address and port).
  struct Upstream {
    std::string name;  // "address:port"
    netx::AddrPort addr;
    bool timed = false;  // srtt and rttvar hold a sample
    base::Duration srtt{}, rttvar{};
    int backoff = 0;  // doublings since the last clean sample
    // The slowest answers of the current and the previous window.
    Clock::time_point windowStart{};
    base::Duration slowNow{}, slowBefore{};
    // New attempts sent to it and re-sends, in the same windows.
    uint64_t firstNow = 0, firstBefore = 0, resentNow = 0, resentBefore = 0;
    // Attempts ended (answered, or at their end) and, of those, lost.
    uint64_t endedNow = 0, endedBefore = 0, lostNow = 0, lostBefore = 0;
    // Attempts given a probing copy; attempts ended whose datagram went
    // again, and of those, answered by a later send only.
    uint64_t probedNow = 0, probedBefore = 0;
    uint64_t copiedNow = 0, copiedBefore = 0, rescuedNow = 0, rescuedBefore = 0;
    bool lossy = false;              // its attempts are sent in copies
    Clock::time_point answeredAt{};  // when it last answered a forward
    size_t tcpOpen = 0;              // connections open to it
    std::vector<Conn*> idle;         // connections that answered, free to take a fetch
    std::deque<Fwd*> tcpWaiting;     // fetches waiting for a connection
  };
  struct Sock {
    int family = 0;
    bool shared = false;
  };
  // A first send that Submit makes once the table is unlocked: on a
  // socket of the forward's own, opened then (sock -1), or on a shared
  // one whose reply the table already expects.
  struct Launch {
    uint64_t serial = 0;  // the forward's, to find it again
    int attempt = 0;
    int family = 0;
    int sock = -1;
    netx::AddrPort to;
    uint16_t id = 0;
    std::string datagram;
    bool sent = false;
  };

  // What the loop read outside the lock: datagrams by socket, their bytes
  // in one buffer.
  struct Received {
    int sock;
    netx::AddrPort from;
    size_t at, len;
  };
  void Step(std::vector<ForwardIo::Event>& events, std::vector<Delivery>& out);
  void SubmitLocked(Request& r, std::string key, Clock::time_point now, std::vector<Launch>& launches,
                    std::vector<Delivery>& out);
  // Opens the launches' sockets and sends, then tells the table what went
  // out.
  void Fly(std::vector<Launch>& launches, std::vector<Delivery>& out);
  // Tells the table that l went out (or did not) on `opened`, its own
  // socket (-1 when shared or none could be opened); false when that
  // socket is not the table's (the caller closes it).
  bool LandLocked(Launch& l, int opened, std::vector<Delivery>& out);
  // Pumps the TCP fetches that may go on and forgets clients left empty.
  void FinishTurnLocked(std::vector<Delivery>& out);
  void SweepLocked();
  std::optional<base::Duration> NextWaitLocked(Clock::time_point now) const;
  // How long a datagram to u may go unanswered before it looks lost.
  base::Duration RetransmitLocked(Upstream& u, Clock::time_point now);
  void RollWindowLocked(Upstream& u, Clock::time_point now);
  // A client asked again for f: sends its datagram again when it looks
  // lost.
  void ResendIfLostLocked(Fwd* f, Clock::time_point now);
  // Sends of an attempt to u, by its loss: 1 while it loses nothing that
  // matters.
  int CopiesLocked(Upstream& u, Clock::time_point now);
  // Whether one more re-send to u stays within its budget for copies.
  bool WithinBudgetLocked(const Upstream& u, int copies) const;
  // When f's next copy is due (a lossy upstream), nothing when no copy
  // is left or it could no longer be answered in time.
  std::optional<Clock::time_point> NextCopyLocked(Fwd* f, Clock::time_point now);
  // Sends f's next copy when it is due, else sets its time.
  void CopyIfDueLocked(Fwd* f, Clock::time_point now);
  void ScheduleCopyLocked(Fwd* f, Clock::time_point now);
  // Sends f's datagram again and counts it (backing off the upstream
  // while it answers nothing).
  bool ResendLocked(Fwd* f, Clock::time_point now);
  // f's attempt ended at its time unanswered: loss, when a client asked
  // for it again and the upstream answered later sends.
  void NoteUnansweredLocked(Fwd* f, Clock::time_point now);
  void SampleLocked(Upstream& u, base::Duration rtt, Clock::time_point now);
  Upstream& UpstreamOfLocked(const netx::AddrPort& ap);
  // Makes room for `cost` more bytes (and one more forward when `forward`)
  // for client c, keeping `keep`; false when c itself must give way.
  bool MakeRoomLocked(Client* c, size_t cost, bool forward, const Fwd* keep, std::vector<Delivery>& out);
  void ChargeLocked(Client* c, long delta, long forwards);
  Client* ClientLocked(const std::string& name);
  void MarkAskedLocked(Fwd* f);
  // Sends f's next attempt, to the next upstream that takes it; when none
  // is left, its waiters get SERVFAIL (into out) and it is erased.
  // With `later`, a new forward's first send is left to the caller once
  // the table is unlocked.
  void AttemptLocked(Fwd* f, Clock::time_point now, std::vector<Delivery>& out, std::vector<Launch>* later = nullptr);
  bool SendLocked(Fwd* f, Clock::time_point now);
  // Draws f's ID for a send on its socket and expects the reply to it
  // (before the send: the reply may come before the send returns); false
  // when no ID is free.
  bool ExpectLocked(Fwd* f, Clock::time_point now);
  // Takes back the send of key (it did not go out); f's last send time
  // goes back to last.
  void UnexpectLocked(Fwd* f, const std::string& key, Clock::time_point last);
  int SocketLocked(Fwd* f, int family);
  // Closes f's own socket; forgets its attempts' keys.
  void ReleaseSocketLocked(Fwd* f);
  void FinishLocked(Fwd* f, const std::string& answer, std::vector<Delivery>& out);
  void FailLocked(Fwd* f, std::vector<Delivery>& out);
  void EraseLocked(Fwd* f);
  void SetDeadlineLocked(Fwd* f, Clock::time_point at);
  void OnDatagram(int sock, const ForwardIo::Datagram& d, std::vector<Delivery>& out);
  void OnRefused(int sock, const ForwardIo::Refusal& r, std::vector<Delivery>& out);
  void CountUnmatchedLocked(const netx::AddrPort& from);
  void StartTCPLocked(Fwd* f, std::string truncated, Clock::time_point now, std::vector<Delivery>& out);
  // Gives the upstream's waiting fetches the connections they may have.
  void PumpTCPLocked(Upstream& u, std::vector<Delivery>& out);
  void OnConn(Conn* c, const ForwardIo::Event& ev, std::vector<Delivery>& out);
  // Ends c's fetch with its answer, kept for the next fetch; without one
  // (closed, failed) c is closed and the fetch tried once more or given
  // the truncated answer.
  void EndFetchLocked(Conn* c, const std::string* answer, std::vector<Delivery>& out);
  void CloseConnLocked(Conn* c);
  void Deliver(std::vector<Delivery>& out);

  const BatchSink sink_;
  const Resolve resolve_;
  const Limits limits_;
  std::unique_ptr<ForwardIo> io_;
  std::thread thread_;

  mutable std::mutex mu_;
  bool stopping_ = false;                                             // guarded by mu_
  std::unordered_map<std::string_view, std::unique_ptr<Fwd>> byKey_;  // guarded by mu_; views of Fwd::key
  std::unordered_map<std::string, Fwd*> byMatch_;                     // guarded by mu_; socket, upstream, ID
  std::multimap<Clock::time_point, Fwd*> deadlines_;                  // guarded by mu_
  std::multimap<Clock::time_point, Fwd*> copies_;                     // guarded by mu_; next copy's time
  std::unordered_map<std::string, Client> clients_;                   // guarded by mu_
  std::set<std::pair<size_t, Client*>> byLoad_;                       // guarded by mu_; clients holding forwards
  std::unordered_map<std::string, Upstream> upstreams_;               // guarded by mu_; by address and port
  std::unordered_map<int, Sock> socks_;                               // guarded by mu_; UDP, by handle
  std::vector<int> shared_;                                           // guarded by mu_; v4 then v6, -1 until opened
  size_t own_ = 0;                                                    // guarded by mu_; own sockets open
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;              // guarded by mu_; TCP, by handle
  size_t bytes_ = 0;                                                  // guarded by mu_
  Stats stats_;                                                       // guarded by mu_
  std::vector<Client*> emptied_;                                      // guarded by mu_; to forget if empty
  std::vector<Upstream*> pump_;                                       // guarded by mu_; whose fetches may go on
  std::vector<Upstream*> lossy_;                                      // guarded by mu_; newly found to lose
  uint64_t serial_ = 0;                                               // guarded by mu_; the last forward's
  std::unordered_map<uint64_t, Fwd*> launching_;                      // guarded by mu_; first sends not yet made
  // Guarded by mu_: sockets to close. Only the loop closes a UDP socket,
  // at the end of its turn, so that it reads them outside the lock.
  std::vector<int> closing_;
  bool inTurn_ = false;                   // guarded by mu_; the loop holds the table
  std::vector<ForwardIo::Event> events_;  // the loop's own
  std::vector<int> reading_;              // the loop's own
  std::vector<Received> received_;        // the loop's own
  std::vector<uint8_t> receivedBytes_;    // the loop's own
};

}  // namespace kavri::magicdns
