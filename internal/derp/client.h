// The relay client as the agent holds it: one registered connection to one
// relay region that redials by itself. The transport bind sees it through
// its own view (wg::DerpClient: Send, Recv, Connected, Close); the agent
// also reads its disco queue and its end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/notifier.h"
#include "internal/base/walltime.h"
#include "internal/derp/conn.h"
#include "internal/derp/frame.h"
#include "internal/wg/bind.h"

namespace kavri::derp {

using namespace std::chrono_literals;

// A disco packet received through the relay.
struct DiscoIn {
  wg::Key Src{};  // the sender's public key
  std::vector<uint8_t> Payload;
  base::Time RecvAt;
};

// Every method is safe from any task at any time, also after Close.
class Client : public wg::DerpClient {
 public:
  // Closed by Close: the client has ended for good.
  virtual base::Chan<std::monostate> Done() = 0;
  // Makes the disco queue (64 slots) when there is none; from then on disco
  // packets received through this relay go there. Idempotent.
  virtual void EnableDisco() = 0;
  // The disco queue; none before EnableDisco.
  virtual std::optional<base::Chan<DiscoIn>> DiscoRecv() = 0;
  // Drops the current connection, or cuts the redial attempt or backoff
  // wait in progress; the client dials again at once with a fresh backoff.
  virtual void Reconnect() = 0;
  // One keepalive frame now; an error when not connected.
  virtual base::Status Ping() = 0;
  virtual wg::Key PubKey() const = 0;

  // Region-mismatch alarm: mismatch is called after a redial refused for
  // another region, resolved after every successful redial; both on the
  // connection task with no client lock held, never after Close.
  virtual void SetRegionMismatchAlarm(std::function<void(const base::Error&)> mismatch,
                                      std::function<void()> resolved) = 0;
  // Liveness verdicts. DataPathStalled: the relay stopped answering echoes
  // (echo supported, past the warm-up, at least the miss limit in a row and
  // no ECHO_REPLY for over span). RelayCongested: an ECHO_BUSY arrived less
  // than span ago. EverReplied: an ECHO_REPLY has ever arrived.
  virtual bool DataPathStalled(base::Duration span) const = 0;
  virtual bool RelayCongested(base::Duration span) const = 0;
  virtual bool EverReplied() const = 0;
  // Replaces each value that is positive and wakes the keepalive task.
  virtual void SetLivenessTuning(base::Duration keepaliveEvery, base::Duration deadAfter) = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// Queue sizes and limits of a relay client.
inline constexpr size_t kRecvQueue = 32;
inline constexpr size_t kDiscoQueue = 64;
// Tunnel packets read but not yet offered to the receive queue: at most
// this many are offered together.
inline constexpr size_t kRecvFlush = kRecvQueue / 2;
inline constexpr auto kWriteTimeout = 15s;
inline constexpr auto kAttemptTimeout = 20s;
inline constexpr auto kBackoffStart = 500ms;
inline constexpr auto kBackoffMax = 30s;
// A connection that ends sooner than this after its registration counts as
// a failed dial for the redial backoff (unless Reconnect ended it).
inline constexpr auto kStableConnection = 10s;

// Timing of a client. The defaults are the product's; tests shorten them
// and may drive the liveness tasks and the redial waits with a fake clock.
struct Tuning {
  base::Duration keepaliveEvery = 5s;
  base::Duration deadAfter = 15s;
  base::Duration echoInterval = 10s;
  base::Duration echoTimeout = 2s;
  base::Duration echoWarmup = 30s;
  int echoFailK = 3;
  base::Duration attemptTimeout = kAttemptTimeout;
  base::Duration writeTimeout = kWriteTimeout;
  base::Duration stableConnection = kStableConnection;
  const base::Clock* clock = nullptr;  // null: the real clock
};

class RelayClient;

// Dials address (host:port) over TCP, or TLS when useTLS (tls may be none:
// system roots, the address's host as the name), registers with proof of
// possession and starts the client's tasks. expectRegion, when not empty,
// must match the relay's REGISTER_ACK. ctx bounds this first dial and
// registration only; without a deadline they get the 20 s attempt deadline.
base::Result<std::shared_ptr<RelayClient>> DialWithPoPControl(const base::Context& ctx, const std::string& address,
                                                              const std::optional<TlsConfig>& tls, bool useTLS,
                                                              const std::string& expectRegion,
                                                              const SocketControl& control, const Key& pubKey,
                                                              const Key& priv, const Tuning& tuning = Tuning{});
base::Result<std::shared_ptr<RelayClient>> DialWithPoP(const base::Context& ctx, const std::string& address,
                                                       const std::optional<TlsConfig>& tls, bool useTLS,
                                                       const std::string& expectRegion, const Key& pubKey,
                                                       const Key& priv);

// Declares the relay-server metric families (once per process) and creates
// their series; the client never moves them, so they read 0.
void RegisterMetrics();

// The relay client of this package.
class RelayClient final : public Client {
  struct token_ {};

 public:
  RelayClient(token_, std::string addr, Key pubKey, Key priv, std::optional<TlsConfig> tls, bool useTLS,
              std::string expectRegion, SocketControl control, const Tuning& tuning);
  ~RelayClient() override;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // ---- wg::DerpClient ----
  base::Status Close() override;
  bool Connected() const override;
  base::Chan<wg::DerpMessage> Recv() override { return recvCh; }
  base::Status Send(const Key& peer, std::span<const uint8_t> packet) override;
  // The whole batch as back-to-back SEND frames in one write.
  base::Status SendBatch(const Key& peer, std::span<const std::span<const uint8_t>> packets) override;

  // ---- Client ----
  base::Chan<std::monostate> Done() override { return doneCh; }
  void EnableDisco() override;
  std::optional<base::Chan<DiscoIn>> DiscoRecv() override;
  void Reconnect() override;
  base::Status Ping() override;
  Key PubKey() const override { return pubKey; }

  void SetRegionMismatchAlarm(std::function<void(const base::Error&)> mismatch,
                              std::function<void()> resolved) override;

  // ---- liveness ----
  bool DataPathStalled(base::Duration span) const override;
  bool RelayCongested(base::Duration span) const override;
  bool EverReplied() const override;
  void SetLivenessTuning(base::Duration keepaliveEvery, base::Duration deadAfter) override;

 private:
  friend base::Result<std::shared_ptr<RelayClient>> DialWithPoPControl(const base::Context&, const std::string&,
                                                                       const std::optional<TlsConfig>&, bool,
                                                                       const std::string&, const SocketControl&,
                                                                       const Key&, const Key&, const Tuning&);
  using ConnPtr = std::shared_ptr<Conn>;

  base::Result<ConnPtr> dialConn(const base::Context& ctx);
  base::Result<ConnPtr> dialAndRegister(const base::Context& ctx);
  void start();
  void run();
  base::Error readUntilError(Conn& c);
  // A disco packet goes to the disco queue now; a tunnel packet is added to
  // pending for the receive queue (true).
  bool routeMessage(const Key& src, std::vector<uint8_t> packet, std::vector<wg::DerpMessage>& pending);
  base::Status writeGuarded(const ConnPtr& c, uint8_t type, std::span<const uint8_t> payload);
  // Writes only when the send lock is free now; false when it was not.
  bool writeGuardedTry(const ConnPtr& c, uint8_t type);
  base::Status writeHeld(const ConnPtr& c, uint8_t type, std::span<const uint8_t> payload);
  void dropConnIf(const ConnPtr& c);
  // Writes through `encode` under sendMu with the write deadline set, and
  // drops the connection when the write fails.
  template <typename Encode>
  base::Status sendTimed(const ConnPtr& c, Encode&& encode);
  void dropConn();
  void keepaliveLoop();
  void echoLoop();

  int64_t nowNs() const;
  void markRecv();
  void resetEcho();
  void onEchoReply();
  void onEchoBusy();
  void onEchoTimeout();

  // Settings (never change).
  const std::string addr;
  const Key pubKey;
  const Key priv;
  // registerClient always sends the proof flag; the field records that this
  // client is proof-capable, and nothing reads it.
  [[maybe_unused]] const bool popCapable = true;
  const std::optional<TlsConfig> tlsConfig;
  const bool useTLS;
  const SocketControl control;
  const std::string expectRegion;
  const base::Clock& clock;
  const base::Duration attemptTimeout;
  const base::Duration writeTimeout;
  const base::Duration stableAfter;

  base::Chan<wg::DerpMessage> recvCh{kRecvQueue};  // closed once when the connection task ends
  base::Chan<std::monostate> doneCh{1};            // closed by Close
  // Cancelled by Close: ends the waits of every task and a running dial.
  base::Context life;
  base::CancelFunc cancelLife;

  mutable std::mutex mu;
  std::optional<base::Chan<DiscoIn>> discoRecvCh;  // guarded by mu
  ConnPtr conn;                                    // guarded by mu
  bool connected = false;                          // guarded by mu
  bool closed = false;                             // guarded by mu
  // The connection that Reconnect dropped: its end is redialled at once,
  // however soon after its registration it came.
  ConnPtr reconnectAsked;  // guarded by mu
  // Cancelled by Reconnect: cuts the redial attempt or the backoff wait in
  // progress. The connection task takes a fresh one (and starts the backoff
  // over) each time it finds it cut, in the same step under mu, so no
  // request falls between two of them.
  base::Context redialWake;                                  // guarded by mu
  base::CancelFunc cutRedial;                                // guarded by mu
  std::function<void(const base::Error&)> onRegionMismatch;  // guarded by mu
  std::function<void()> onRegionResolved;                    // guarded by mu
  base::Duration keepaliveEvery;                             // guarded by mu
  base::Duration deadAfter;                                  // guarded by mu

  base::SteadyTime registeredAt{};  // the current connection's registration; the connection task's own

  std::mutex sendMu;             // one whole frame at a time on the connection
  std::vector<uint8_t> sendBuf;  // guarded by sendMu: SendBatch's frames

  std::atomic<int64_t> lastRecvNanos{0};
  base::Notifier retune;                 // tuning changed, or closing
  std::atomic<uint64_t> retuneCount{0};  // tuning changes so far

  struct echoState {
    bool supported = false;      // guarded by mu
    bool everSupported = false;  // guarded by mu: an echo was answered on some connection
    std::atomic<int64_t> lastReplyNanos{0};
    std::atomic<int64_t> lastDataRecvNanos{0};
    int consecFail = 0;        // guarded by mu
    int64_t connectedAt = 0;   // guarded by mu
    bool everReplied = false;  // guarded by mu
    uint64_t busyTotal = 0;    // guarded by mu
    std::atomic<int64_t> lastBusyNanos{0};
    uint64_t replyGen = 0;  // guarded by mu
  } echo;
  std::atomic<uint64_t> echoSeq{0};
  const base::Duration echoInterval;
  const base::Duration echoTimeout;
  const base::Duration echoWarmup;
  const int echoFailK;

  // Last: joined first on destruction.
  std::jthread runTask, keepaliveTask, echoTask;
};

}  // namespace kavri::derp
