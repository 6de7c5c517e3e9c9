// The device's internals, shared by device.cc (life cycle), noise.cc,
// send.cc, receive.cc, timers (device side) and uapi.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/notifier.h"
#include "internal/base/sync.h"
#include "internal/wireguard/allowed_ips.h"
#include "internal/wireguard/cookie.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/messages.h"
#include "internal/wireguard/peer.h"
#include "internal/wireguard/rate_limiter.h"
#include "internal/wireguard/workers.h"

namespace kavri::wireguard {

// Lets several threads share one read-work-deliver loop over a source that
// is read by one thread at a time and whose batches must be delivered in
// the order they were read. A thread reads under `read_mu` and takes a
// ticket there (with whatever else must follow read order, such as nonces),
// works on its batch beside the others, then waits for its ticket's turn,
// delivers, and passes the turn on. Every ticket taken must be passed on.
class BatchOrder {
 public:
  // A batch smaller than this is delivered by the thread that read it
  // before it lets go of the read lock, when no earlier batch is still on
  // its way: sealing or opening a few packets beside another thread does
  // not pay for waking that thread (tens of microseconds to an idle CPU of
  // a virtual machine, and before the batch leaves), and under light
  // traffic one thread does the reading alone.
  static constexpr size_t kHandOffBatch = 8;
  std::mutex read_mu;
  uint64_t Ticket() { return next_++; }  // with read_mu held
  // Blocks until every earlier ticket was passed on; that takes only the
  // delivery of the batches before it, each bounded by its own deadlines.
  void AwaitTurn(uint64_t ticket);
  void PassTurn(uint64_t ticket);
  // True when every earlier ticket was passed on (nothing to wait for).
  bool IsTurn(uint64_t ticket);

 private:
  uint64_t next_ = 0;  // guarded by read_mu
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t turn_ = 0;  // guarded by mu_
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h;
    memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// What a local index names: a peer's handshake in flight (no keypair) or
// one of its sessions.
struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
};

// A handshake message waiting for the handshake task.
struct HandshakeJob {
  std::array<uint8_t, kMaxHandshakeSize> data;
  size_t size = 0;
  EndpointPtr endpoint;
};

// A plaintext packet in a buffer with room for the header before it and
// the padding and tag after it.
struct OutPacket {
  uint8_t* buf = nullptr;  // the header goes here, the plaintext at +16
  size_t len = 0;          // plaintext length
  size_t cap = 0;          // bytes usable from buf
  // Set when the packet is to be sealed: the session's key and the nonce.
  const Keypair* key = nullptr;
  uint64_t nonce = 0;
  size_t sealed = 0;  // the datagram's length once sealed; 0: not sent
};

// Buffers for a batch of packets, allocated once per task and left
// uninitialised: a page becomes resident only when a packet that long
// lands in it, so an idle device stays small.
class PacketBuffers {
 public:
  PacketBuffers(size_t count, size_t size) : size_(size), count_(count), mem_(new uint8_t[count * size]) {}
  uint8_t* operator[](size_t i) { return mem_.get() + i * size_; }
  size_t size() const { return size_; }
  size_t count() const { return count_; }

 private:
  size_t size_;
  size_t count_;
  std::unique_ptr<uint8_t[]> mem_;
};

class DeviceImpl : public std::enable_shared_from_this<DeviceImpl> {
 public:
  static constexpr size_t kHandshakeQueueSize = 1024;
  static constexpr std::chrono::seconds kUnderLoadAfter{1};
  static constexpr size_t kBufferSize = 65536 + kMessageOverhead + kPaddingMultiple;
  static constexpr std::chrono::milliseconds kCloseWait{2000};

  DeviceImpl(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger log, DeviceOptions options);
  ~DeviceImpl();
  void Start();
  // Runs fn as one of group's tasks; a task that cannot start is logged.
  void StartTask(base::TaskGroup& group, std::string_view name, std::function<void()> fn);

  base::Status IpcSet(std::string_view text);
  base::Result<std::string> IpcGet();
  std::vector<AuthenticatedSource> AuthenticatedDirectSources();
  std::optional<PeerStatus> LookupPeer(const Key& public_key);
  void ReadPeersLive(std::span<const Key> keys, std::vector<PeerLiveSlot>& slots);
  base::Status Up();
  base::Status Down();
  void Close();
  bool IsClosed() const { return closed_.load(); }
  uint16_t ListenPort() const;
  std::optional<SteadyTime> ProcessTimers(SteadyTime now);

  // noise.cc. Creation functions expect the peer's handshake_mu held (and
  // state_mu_ not held: it comes before handshake_mu).
  bool CreateInitiation(const std::shared_ptr<Peer>& peer, const Key& identity_public, uint8_t out[kInitiationSize]);
  // With the peer's handshake_mu held: whether the static-static DH with
  // the current device key is usable, computing it on the first handshake
  // that needs it. Configuring a peer costs no key agreement, so a large
  // peer list is set quickly and idle peers never pay for one.
  bool StaticStatic(Handshake& hs);
  std::shared_ptr<Peer> ConsumeInitiation(std::span<const uint8_t> msg);
  bool CreateResponse(const std::shared_ptr<Peer>& peer, uint8_t out[kResponseSize]);
  std::shared_ptr<Peer> ConsumeResponse(std::span<const uint8_t> msg);
  bool BeginSymmetricSession(const std::shared_ptr<Peer>& peer);
  // With peer.mu held: promotes `next` when it is `kp`; true if it did.
  bool ReceivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& kp);

  // Index table.
  uint32_t NewIndex(const std::shared_ptr<Peer>& peer);
  void DeleteIndex(uint32_t index);
  void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  IndexEntry LookupIndex(uint32_t index);

  // send.cc
  void RoutineReadFromTun();
  // A run of one peer's packets from a TUN batch, with the session and
  // nonces reserved for it; no keypair when they were staged instead.
  struct SendRun {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    uint64_t first_nonce = 0;
    size_t begin = 0, end = 0;  // the packets' range in the batch
  };
  // Reserves the run's nonces under the peer lock, or stages its packets
  // (and then asks for a handshake or flushes what is staged).
  void ReserveRun(SendRun& run, std::span<OutPacket> packets, SteadyTime now);
  // Pads, frames and seals in place every packet given a key, through the
  // worker pool; sets each one's `sealed`.
  void SealPackets(std::span<OutPacket> packets);
  // Gives each packet of the runs that have a session and an endpoint its
  // key and nonce, seals them all at once, then (in the ticket's turn when
  // one is given) sends each run in batch order.
  void SealAndSendRuns(std::span<SendRun> runs, std::span<OutPacket> packets, SteadyTime now,
                       BatchOrder* order = nullptr, uint64_t ticket = 0);
  // After sealing: arms the timers, hands the datagrams to the bind and
  // starts a rekey when due.
  void FinishSend(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp, const EndpointPtr& ep,
                  uint64_t first_nonce, std::span<OutPacket> packets, SteadyTime now);
  void SendStagedPackets(const std::shared_ptr<Peer>& peer);
  void SendKeepalive(const std::shared_ptr<Peer>& peer);
  void SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  void SendHandshakeResponse(const std::shared_ptr<Peer>& peer);
  void SendCookieReply(std::span<const uint8_t> msg, uint32_t receiver, const EndpointPtr& to);
  base::Status SendBuffer(Peer& peer, std::span<const uint8_t> data);

  // receive.cc
  // A received transport message between the passes over a batch.
  struct InboundPacket {
    std::span<uint8_t> pkt;
    const EndpointPtr* ep = nullptr;
    uint32_t entry = 0;  // its session in ReceiveBatch::entries
    uint64_t counter = 0;
    bool opened = false;
  };
  // One receive task's state for a batch, reused batch after batch.
  struct ReceiveBatch {
    std::vector<InboundPacket> inbound;   // transport messages in datagram order
    std::vector<IndexEntry> entries;      // the sessions they name
    std::vector<uint32_t> entry_indices;  // entries[i]'s receiver index
    // Decrypted packets whose source is checked once the batch is accepted.
    struct Decrypted {
      std::span<const uint8_t> packet;
      uint32_t entry = 0;
      InnerPacket inner;
    };
    std::vector<Decrypted> decrypted;
    std::vector<std::span<const uint8_t>> to_tun;  // decrypted packets for one TUN write
    void Clear();
  };
  void RoutineReceive(const ReceiveFunc& receive, BatchOrder& order);
  // The datagrams of one receive call: classified and matched to sessions
  // in order, opened in parallel, then taken through the replay window,
  // timers, roaming and the source check in order, and written to the TUN
  // device at once.
  void HandleBatch(std::span<const std::span<uint8_t>> pkts, std::span<const EndpointPtr> eps, SteadyTime now,
                   ReceiveBatch& batch) {
    OpenBatch(pkts, eps, now, batch);
    AcceptBatch(now, batch);
  }
  // The first two passes: classifies and opens; needs no order between
  // batches.
  void OpenBatch(std::span<const std::span<uint8_t>> pkts, std::span<const EndpointPtr> eps, SteadyTime now,
                 ReceiveBatch& batch);
  // The last pass over what OpenBatch opened, in datagram order.
  void AcceptBatch(SteadyTime now, ReceiveBatch& batch);
  // The first pass for one datagram: a handshake message is queued for the
  // handshake task; a transport message that names a live session is added
  // to the batch.
  void ClassifyDatagram(std::span<uint8_t> pkt, const EndpointPtr& ep, SteadyTime now, ReceiveBatch& batch);
  // A batch of one datagram (the fuzz target's entry); FlushToTun writes
  // what it decrypted.
  void HandleDatagram(std::span<uint8_t> pkt, const EndpointPtr& ep, SteadyTime now, ReceiveBatch& batch) {
    HandleBatch(std::span(&pkt, 1), std::span(&ep, 1), now, batch);
  }
  // The last pass for one opened transport message.
  void AcceptOpened(InboundPacket& in, SteadyTime now, ReceiveBatch& batch);
  // Keeps for the TUN write the decrypted packets whose source lies in
  // their sender's allowed IPs, all under one look at the table.
  void CheckSources(ReceiveBatch& batch);
  void FlushToTun(ReceiveBatch& batch);
  // Takes the next queued handshake message; false when none (or closed).
  bool PopHandshake(HandshakeJob& job, bool wait);
  void RoutineHandshake();
  void ProcessHandshake(HandshakeJob& job);
  bool UnderLoad();

  // Peer life cycle (device.cc).
  void StartPeer(const std::shared_ptr<Peer>& peer);
  void StopPeer(const std::shared_ptr<Peer>& peer);
  void ZeroAndFlushAll(Peer& peer);
  void ExpireCurrentKeypairs(Peer& peer);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);  // state_mu_ held

  // Timers (device side).
  // Called after a peer's timers were armed (its earliest deadline, none
  // when nothing is armed): queues the peer for that time and wakes the
  // timer task if it sleeps past it.
  void WakeTimers(const std::shared_ptr<Peer>& peer, std::optional<SteadyTime> deadline);
  void RoutineTimers();
  void RunTimerActions(const std::shared_ptr<Peer>& peer, const PeerTimers::Due& due);

  int64_t WallNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  }
  const base::Clock& clock() const { return clock_; }
  const Logger& log() const { return log_; }

  // With updown_mu_ held.
  base::Status UpLocked();
  void DownLocked();
  base::Status OpenBindLocked();
  void CloseBindLocked();
  // A new listen port: reopens the bind when up; on failure the old port
  // is reopened and the error returned.
  base::Status RebindLocked(uint16_t port);

  // The members are open to the files that implement the device; nothing
  // outside the package includes this header.
  // The device's own: a task left running by Close still holds the
  // device, and through it the clock and the log sink.
  const std::shared_ptr<const base::Clock> clock_owner_;
  const base::Clock& clock_;
  const Logger log_;
  const bool manual_timers_;
  const std::shared_ptr<Tun> tun_;
  const std::shared_ptr<Bind> bind_;

  // Serialises Up, Down, Close and configuration changes; taken before
  // state_mu_.
  std::mutex updown_mu_;
  bool up_ = false;             // guarded by updown_mu_
  base::TaskGroup recv_tasks_;  // receive tasks of the current Up

  // The configuration: identity, peers, port. Readers are the handshake
  // path and the dump; writers are configuration changes.
  std::shared_mutex state_mu_;
  // A copy of the device key for the handshakes, under a lock of its own
  // that is taken last (with a peer's handshake_mu held); the generation
  // counts key changes (never 0 once a key was set).
  std::mutex identity_mu_;
  Key identity_private_{};        // guarded by identity_mu_
  bool identity_set_ = false;     // guarded by identity_mu_
  uint64_t identity_gen_ = 0;     // guarded by identity_mu_
  Key private_key_{};             // guarded by state_mu_
  Key public_key_{};              // guarded by state_mu_
  bool has_private_key_ = false;  // guarded by state_mu_
  // The peers in the order they were added, and each one's place in that
  // list by key, so that finding or removing one costs the same with ten
  // peers or a hundred thousand.
  struct PeerSlot {
    std::shared_ptr<Peer> peer;
    std::list<std::shared_ptr<Peer>>::iterator pos;
  };
  std::list<std::shared_ptr<Peer>> peers_;                   // guarded by state_mu_
  std::unordered_map<Key, PeerSlot, KeyHash> peers_by_key_;  // guarded by state_mu_
  std::vector<std::shared_ptr<Peer>> PeersLocked() const { return {peers_.begin(), peers_.end()}; }
  uint16_t listen_port_ = 0;  // guarded by state_mu_
  uint32_t fwmark_ = 0;       // guarded by state_mu_

  std::atomic<bool> is_up_{false};
  std::atomic<bool> closed_{false};

  std::shared_mutex allowed_mu_;
  AllowedIps<std::shared_ptr<Peer>> allowed_ips_;  // guarded by allowed_mu_

  std::shared_mutex index_mu_;
  std::unordered_map<uint32_t, IndexEntry> index_;  // guarded by index_mu_

  CookieChecker cookie_checker_;
  RateLimiter rate_limiter_;

  std::mutex hq_mu_;
  std::condition_variable hq_cv_;
  std::vector<HandshakeJob> hq_;              // ring, guarded by hq_mu_
  size_t hq_head_ = 0;                        // guarded by hq_mu_
  size_t hq_len_ = 0;                         // guarded by hq_mu_
  bool hq_closed_ = false;                    // guarded by hq_mu_
  std::atomic<int64_t> under_load_until_{0};  // steady ns

  base::Notifier timer_notifier_;
  std::atomic<int64_t> next_timer_ns_{INT64_MAX};
  // The peers whose timers are armed, by deadline, so that a timer coming
  // due costs the peers due and not a look at every peer: a large mesh has
  // thousands of peers retrying handshakes, one coming due every few
  // milliseconds. An entry may be stale (the peer's timers moved or the
  // peer is gone); taking it only costs a look at that peer. Entries name
  // the peer by key, so that a removed peer's memory goes with it rather
  // than when its last entry comes due.
  struct TimerEntry {
    SteadyTime due;
    Key peer;
    bool operator>(const TimerEntry& o) const { return due > o.due; }
  };
  std::mutex timer_mu_;
  std::vector<TimerEntry> timer_queue_;  // a min-heap on due, guarded by timer_mu_
  // Queues the peer at deadline unless it has an entry at or before it;
  // true when it was queued. Called with timer_mu_ held.
  bool QueueTimerLocked(const std::shared_ptr<Peer>& peer, SteadyTime deadline);
  std::atomic<bool> timers_stop_{false};

  base::TaskGroup core_tasks_;
  const int io_threads_;
  BatchOrder tun_order_;  // the TUN readers'

  // Seals and opens batches beside the I/O threads; stopped by Close after
  // the tasks that use it.
  WorkerPool workers_;
};

int64_t SteadyNs(SteadyTime t);

}  // namespace kavri::wireguard
