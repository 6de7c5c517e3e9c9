/*
 * Keeps one registered connection to a DERP relay and moves packets over it. DialWithPoPControl
 * makes the first connection, then starts three tasks: run reads frames and redials with backoff,
 * keepaliveLoop sends keepalives and drops a silent connection, and echoLoop probes whether the
 * relay still answers. Received tunnel packets leave through recvCh, disco packets through
 * discoRecvCh. The connection state is guarded by mu and frame writes by sendMu. Other tasks end a
 * connection by shutting it down; once the tasks have started, run alone installs a new one.
 */
#include "internal/derp/client.h"

#include <algorithm>
#include <cstring>

#include "internal/base/duration.h"
#include "internal/base/logger.h"
#include "internal/base/threadname.h"
#include "internal/metrics/registry.h"

namespace kavri::derp {
namespace {

// routeMessage diverts a packet that begins with these four bytes to the disco queue, away from
// the tunnel.
constexpr std::array<uint8_t, 4> kDiscoMagic = {0xFF, 0x00, 0xFF, 0x00};

// The families of a relay server, declared by every process that links the
// client; nothing here moves them.
const bool gMetricsRegistered = (RegisterMetrics(), true);

}  // namespace

// The initialiser of gMetricsRegistered already calls this, so call_once turns a further explicit
// call into a no-op instead of a second registration.
void RegisterMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    metrics::MustNewGauge(
        {.Name = "vpn_derp_clients_active", .Help = "Number of clients currently registered with this DERP instance."});
    auto& fwd = metrics::MustNewCounterVec(
        {.Name = "vpn_derp_packets_forwarded_total",
         .Help = "Forwarded packets by direction (ingress=received from client, egress=sent to client)."},
        {"direction"});
    auto& bytes = metrics::MustNewCounterVec(
        {.Name = "vpn_derp_bytes_forwarded_total",
         .Help = "Forwarded bytes by direction (ingress=received from client, egress=sent to client)."},
        {"direction"});
    // Asking for each label value up front creates its series, as in Prometheus clients, so it
    // shows as 0 before the first event.
    for (auto d : {"ingress", "egress"}) {
      fwd.WithLabelValues(d);
      bytes.WithLabelValues(d);
    }
    auto& dropped =
        metrics::MustNewCounterVec({.Name = "vpn_derp_dropped_packets_total",
                                    .Help = "Packets dropped (received as SEND but not forwarded), by reason."},
                                   {"reason"});
    for (auto r : {"unknown_peer", "client_disconnected", "slow_client"}) dropped.WithLabelValues(r);
    metrics::MustNewCounter(
        {.Name = "vpn_derp_register_timeout_total",
         .Help = "Connections closed because REGISTER did not arrive before the registration deadline."});
    auto& retry = metrics::MustNewCounterVec(
        {.Name = "vpn_derp_accept_retry_total",
         .Help = "Accept errors retried after backoff instead of terminating the listener, by errno."},
        {"reason"});
    for (auto r : {"emfile", "enfile", "enobufs", "enomem", "etimedout", "pending_net_error"}) {
      retry.WithLabelValues(r);
    }
    auto& hs = metrics::MustNewCounterVec({.Name = "vpn_derp_tls_handshakes_total",
                                           .Help = "TLS handshakes by outcome (only counted when --tls-cert is set)."},
                                          {"result"});
    auto& reload = metrics::MustNewCounterVec(
        {.Name = "vpn_derp_cert_reload_total", .Help = "Cert reload attempts (Phase 5d.3 SIGHUP), by outcome."},
        {"result"});
    for (auto r : {"ok", "error"}) {
      hs.WithLabelValues(r);
      reload.WithLabelValues(r);
    }
    metrics::MustNewCounter(
        {.Name = "vpn_derp_pop_grace_accept_total", .Help = "REGISTERs admitted in grace mode without a valid PoP."});
    metrics::MustNewCounter(
        {.Name = "vpn_derp_pop_reject_total", .Help = "REGISTERs rejected in enforce mode for missing/invalid PoP."});
    metrics::MustNewCounter(
        {.Name = "vpn_derp_pop_proof_timeout_total",
         .Help = "Enforce-mode registrations dropped because REGISTER_PROOF did not arrive in time."});
    metrics::MustNewCounter(
        {.Name = "vpn_derp_pop_verify_fail_total", .Help = "Proofs present but failing VerifyPoP."});
  });
}

// ---------------------------------------------------------------------------
// Construction and dialling

RelayClient::RelayClient(token_, std::string addr_, Key pubKey_, Key priv_, std::optional<TlsConfig> tls, bool useTLS_,
                         std::string expectRegion_, SocketControl control_, const Tuning& t)
    : addr(std::move(addr_)),
      pubKey(pubKey_),
      priv(priv_),
      tlsConfig(std::move(tls)),
      useTLS(useTLS_),
      control(std::move(control_)),
      expectRegion(std::move(expectRegion_)),
      clock(t.clock != nullptr ? *t.clock : base::RealClock()),
      attemptTimeout(t.attemptTimeout),
      writeTimeout(t.writeTimeout),
      stableAfter(t.stableConnection),
      keepaliveEvery(t.keepaliveEvery),
      deadAfter(t.deadAfter),
      echoInterval(t.echoInterval),
      echoTimeout(t.echoTimeout),
      echoWarmup(t.echoWarmup),
      echoFailK(t.echoFailK) {
  // redialWake is a child of life: cutRedial ends just the current dial or backoff, while
  // cancelLife ends both.
  std::tie(life, cancelLife) = base::Context::WithCancel(base::Context::Background());
  std::tie(redialWake, cutRedial) = base::Context::WithCancel(life);
}

RelayClient::~RelayClient() {
  (void)Close();
  // The last holder may be one of the client's own tasks: that one cannot
  // join itself and ends on its own once it returns.
  for (std::jthread* t : {&runTask, &keepaliveTask, &echoTask}) {
    // The tasks that are not detached are joined when their jthread members are destroyed. Close
    // has to come first, because it ends the waits and reads they may be blocked in.
    if (t->joinable() && t->get_id() == std::this_thread::get_id()) t->detach();
  }
}

// The first dial runs in the caller's thread and is not retried: on failure the error is returned
// and no task has been started. Redialling begins only after one success.
base::Result<std::shared_ptr<RelayClient>> DialWithPoPControl(const base::Context& ctx, const std::string& address,
                                                              const std::optional<TlsConfig>& tls, bool useTLS,
                                                              const std::string& expectRegion,
                                                              const SocketControl& control, const Key& pubKey,
                                                              const Key& priv, const Tuning& tuning) {
  auto c = std::make_shared<RelayClient>(RelayClient::token_{}, address, pubKey, priv, tls, useTLS, expectRegion,
                                         control, tuning);
  // A caller without a deadline still gets one: a relay that accepts TCP
  // and never answers must not hold the dial for ever.
  base::Context dctx = ctx;
  // A no-op stands in when the caller's own deadline is used, so cancel can be called either way.
  base::CancelFunc cancel = [] {};
  if (!ctx.Deadline()) std::tie(dctx, cancel) = base::Context::WithTimeout(ctx, c->attemptTimeout);
  auto conn = c->dialAndRegister(dctx);
  cancel();
  if (!conn) return base::Fail(conn.error());
  // Both stamps are set before the tasks start, so the new connection is judged from this moment.
  c->markRecv();
  c->resetEcho();
  {
    std::lock_guard lk(c->mu);
    c->conn = *conn;
    c->connected = true;
  }
  // registeredAt has no lock: it is written here before the tasks exist, and afterwards run alone
  // uses it.
  c->registeredAt = c->clock.Now();
  base::Logf("derp: connected to {}", address);
  c->start();
  return c;
}

base::Result<std::shared_ptr<RelayClient>> DialWithPoP(const base::Context& ctx, const std::string& address,
                                                       const std::optional<TlsConfig>& tls, bool useTLS,
                                                       const std::string& expectRegion, const Key& pubKey,
                                                       const Key& priv) {
  return DialWithPoPControl(ctx, address, tls, useTLS, expectRegion, {}, pubKey, priv);
}

base::Result<RelayClient::ConnPtr> RelayClient::dialConn(const base::Context& ctx) {
  // With useTLS set, a missing configuration means a default one, not plain TCP. Without useTLS
  // any configuration is ignored.
  if (useTLS) return Conn::DialTLS(ctx, addr, tlsConfig.value_or(TlsConfig{}), control);
  return Conn::DialTCP(ctx, addr, control);
}

base::Result<RelayClient::ConnPtr> RelayClient::dialAndRegister(const base::Context& ctx) {
  auto c = dialConn(ctx);
  if (!c) return base::Fail(base::Wrap(c.error(), "derp dial"));
  ConnPtr conn = *c;
  // A cancelled context ends the registration at once; a deadline shows as
  // the connection's own deadline ("i/o timeout").
  auto onCancel = ctx.OnDone([&ctx, conn] {
    if (base::Is(ctx.Err(), base::kErrCanceled)) conn->Shutdown();
  });
  if (auto d = ctx.Deadline()) conn->SetDeadline(*d);
  auto reg = registerClient(*conn, *conn, pubKey, priv, expectRegion, addr);
  // The deadline covered the registration only; left in place, it would cut the working connection
  // later.
  conn->SetDeadline(std::nullopt);
  // The hook must go before returning: it refers to the caller's ctx, and DialWithPoPControl and
  // run cancel that context right afterwards, which would shut down the connection just made.
  onCancel.Reset();
  if (!reg) {
    conn->Shutdown();
    return base::Fail(reg.error());
  }
  return conn;
}

// The tasks hold a bare this, so the client's state must be complete before this call, and the
// destructor has to wait for them.
void RelayClient::start() {
  runTask = base::NamedThread("derp-client", [this] { run(); });
  keepaliveTask = base::NamedThread("derp-keepalive", [this] { keepaliveLoop(); });
  echoTask = base::NamedThread("derp-echo", [this] { echoLoop(); });
}

// ---------------------------------------------------------------------------
// The connection task

void RelayClient::run() {
  base::Duration backoff = kBackoffStart;
  base::Context wake;  // this round's copy of redialWake
  // Waits out the backoff, then doubles it; false when the client closed.
  // A Reconnect cuts the wait short (the next round starts the backoff over).
  auto waitBackoff = [&] {
    // Sleep fails when wake is cancelled. After a Reconnect life is still running, so this returns
    // true without doubling; after Close it returns false.
    if (!clock.Sleep(wake, backoff)) return !life.Done();
    backoff = std::min<base::Duration>(2 * backoff, kBackoffMax);
    return true;
  };
  for (;;) {
    ConnPtr c;
    bool isClosed;
    {
      std::lock_guard lk(mu);
      c = conn;
      isClosed = closed;
      // An ended context would cancel the next dial at once, so a new one replaces it. Close ends
      // it too, through life, hence the test of isClosed first.
      if (!isClosed && redialWake.Done()) {
        // A Reconnect came: it is served by this round.
        std::tie(redialWake, cutRedial) = base::Context::WithCancel(life);
        backoff = kBackoffStart;
      }
      wake = redialWake;
    }
    if (isClosed) break;
    if (!c) {
      // The attempt ends at its timeout, or earlier when Reconnect or Close cancels wake.
      auto [actx, cancel] = base::Context::WithTimeout(wake, attemptTimeout);
      auto r = dialAndRegister(actx);
      cancel();
      if (!r) {
        // Close ends wake as well, so life is tested first to tell the two apart.
        if (life.Done()) break;
        if (wake.Done()) continue;  // cut by Reconnect: dial again at once
        if (base::Is(r.error(), ErrRelayRegionMismatch)) {
          // The callback is copied under mu and called without it, so it may call back into the
          // client without deadlock.
          std::function<void(const base::Error&)> cb;
          {
            std::lock_guard lk(mu);
            if (!closed) cb = onRegionMismatch;
          }
          if (cb) cb(r.error());
        }
        base::LogWarnf("derp: redial {} failed: {} (retry in {})", addr, r.error(), base::FormatDuration(backoff));
        if (!waitBackoff()) break;
        continue;
      }
      markRecv();
      resetEcho();
      std::function<void()> resolved;
      {
        std::lock_guard lk(mu);
        // Close may have run during the dial. It found no connection to shut down, so the new one
        // has to be ended here.
        if (closed) {
          (*r)->Shutdown();
          break;
        }
        conn = *r;
        connected = true;
        resolved = onRegionResolved;
      }
      // Runs after each successful redial, whether or not a region mismatch was reported before
      // it.
      if (resolved) resolved();
      base::Logf("derp: reconnected to {}", addr);
      registeredAt = clock.Now();
      c = *r;
    }

    // Blocks for the life of the connection. Reconnect, Close and failed writes in other tasks end
    // it by shutting the socket down.
    base::Error why = readUntilError(*c);
    bool asked = false;
    {
      std::lock_guard lk(mu);
      connected = false;
      // Close may already have taken conn, so it is cleared only if it is still this connection.
      if (conn == c) conn = nullptr;
      isClosed = closed;
      // The request names the connection it was made for, so one aimed at another connection does
      // not count here.
      asked = reconnectAsked == c;
      if (asked) reconnectAsked = nullptr;
    }
    c->Shutdown();
    if (isClosed) break;
    // A connection that lasted, or one the owner asked to replace (a network
    // change), is redialled at once with a fresh backoff; one that ended
    // soon after its registration by itself (a relay that drops or closes
    // every client) counts as a failed dial.
    const base::Duration lasted = clock.Since(registeredAt);
    // This is where a lasting connection resets the backoff, not the successful dial. A relay that
    // accepts and soon drops each connection therefore keeps doubling the wait, up to kBackoffMax.
    if (asked || lasted >= stableAfter) {
      backoff = kBackoffStart;
      continue;
    }
    base::LogWarnf("derp: connection to {} ended {} after registration: {} (retry in {})", addr,
                   base::FormatDuration(base::Round(lasted, std::chrono::milliseconds(1))), why,
                   base::FormatDuration(backoff));
    if (!waitBackoff()) break;
  }
  // The queue is closed by the task that fills it, after its last flush, so no packet can be
  // offered to a closed queue.
  recvCh.Close();
}

// Returns the reason the connection ended; it has no successful return.
base::Error RelayClient::readUntilError(Conn& c) {
  // Tunnel packets are offered to the receive queue a bunch at a time: all
  // those of one read (at most kRecvFlush) under one lock and with one
  // wake-up of the consumer. Each is still offered without waiting and
  // dropped when the queue is full, in the order they arrived.
  std::vector<wg::DerpMessage> pending;
  pending.reserve(kRecvFlush);
  auto flush = [&] {
    if (pending.empty()) return;
    recvCh.TrySendAll(std::span(pending));
    pending.clear();
  };
  for (;;) {
    // The next frame needs the socket: first hand over what was read.
    if (!c.FrameBuffered()) flush();
    auto f = DecodeFrame(c);
    if (!f) {
      // Packets read before the failure are still delivered.
      flush();
      return f.error();
    }
    // Any decoded frame counts as a sign of life, including types that are ignored below.
    markRecv();
    switch (f->type) {
      case kFrameRecv: {
        // The payload is the sender's 32-byte key followed by the packet. A shorter one is skipped
        // and reading goes on; exactly 32 bytes gives an empty packet.
        if (f->payload.size() < 32) break;
        // Kept apart from the general receive time: echoLoop does not count a missing reply as a
        // failure while data still arrives.
        echo.lastDataRecvNanos.store(nowNs());
        Key src;
        std::memcpy(src.data(), f->payload.data(), 32);
        // The frame's own buffer becomes the packet's.
        f->payload.erase(f->payload.begin(), f->payload.begin() + 32);
        // A disco packet makes routeMessage return false, as it adds nothing to pending.
        if (routeMessage(src, std::move(f->payload), pending) && pending.size() >= kRecvFlush) flush();
        break;
      }
      case kFrameClose:
        // Flushed first, so that packets which arrived ahead of the CLOSE are not lost.
        flush();
        return base::Error::New("derp: relay sent CLOSE");
      case kFrameEchoReply:
        onEchoReply();
        break;
      case kFrameEchoBusy:
        onEchoBusy();
        break;
      default:
        break;
    }
  }
}

// Returns true when the packet was added to pending. A disco packet gives false even if it was
// discarded.
bool RelayClient::routeMessage(const Key& src, std::vector<uint8_t> packet, std::vector<wg::DerpMessage>& pending) {
  // The size test comes first so that memcmp cannot read past a short packet.
  if (packet.size() >= kDiscoMagic.size() && std::memcmp(packet.data(), kDiscoMagic.data(), kDiscoMagic.size()) == 0) {
    std::optional<base::Chan<DiscoIn>> q;
    {
      std::lock_guard lk(mu);
      q = discoRecvCh;
    }
    // If EnableDisco was not called there is no queue, and the packet is dropped; it does not fall
    // through to the tunnel.
    if (q) q->TrySend(DiscoIn{.Src = src, .Payload = std::move(packet), .RecvAt = base::Time::Now()});
    return false;
  }
  pending.push_back(wg::DerpMessage{.SrcKey = src, .Payload = std::move(packet)});
  return true;
}

// ---------------------------------------------------------------------------
// Writing

base::Status RelayClient::writeHeld(const ConnPtr& c, uint8_t type, std::span<const uint8_t> payload) {
  // The caller must hold sendMu: the deadline belongs to the connection, so an overlapping writer
  // could clear or move it, and frames could interleave. A writeTimeout of zero or less means no
  // deadline.
  const bool timed = writeTimeout > base::Duration::zero();
  if (timed) c->SetWriteDeadline(std::chrono::steady_clock::now() + writeTimeout);
  auto st = EncodeFrame(*c, type, payload);
  if (timed) c->SetWriteDeadline(std::nullopt);
  return st;
}

base::Status RelayClient::writeGuarded(const ConnPtr& c, uint8_t type, std::span<const uint8_t> payload) {
  base::Status st;
  {
    std::lock_guard lk(sendMu);
    st = writeHeld(c, type, payload);
  }
  // A failed write may have sent part of a frame, after which the relay cannot find the next one,
  // so the connection is given up. This happens after sendMu is released, so mu is not taken while
  // it is held.
  if (!st) dropConnIf(c);
  return st;
}

// The result tells whether a write was attempted, not whether it succeeded; a failure shows
// through the dropped connection.
bool RelayClient::writeGuardedTry(const ConnPtr& c, uint8_t type) {
  std::unique_lock lk(sendMu, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  auto st = writeHeld(c, type, {});
  lk.unlock();
  if (!st) dropConnIf(c);
  return true;
}

// encode runs with sendMu held, so it may use sendBuf but must not call another sending method.
// One deadline covers all it writes, a whole batch included.
template <typename Encode>
base::Status RelayClient::sendTimed(const ConnPtr& c, Encode&& encode) {
  base::Status st;
  {
    std::lock_guard lk(sendMu);
    const bool timed = writeTimeout > base::Duration::zero();
    if (timed) c->SetWriteDeadline(std::chrono::steady_clock::now() + writeTimeout);
    st = encode(*c);
    if (timed) c->SetWriteDeadline(std::nullopt);
  }
  if (!st) dropConnIf(c);
  return st;
}

base::Status RelayClient::Send(const Key& peer, std::span<const uint8_t> packet) {
  ConnPtr c;
  bool ok;
  {
    // mu is held just long enough to copy the pointer, so a slow write does not block state
    // queries. The shared pointer keeps the connection object alive if run replaces it meanwhile.
    std::lock_guard lk(mu);
    c = conn;
    ok = connected && !closed;
  }
  if (!ok || !c) return base::Fail(errClientNotConnected);
  // Checked before writing, so an oversized packet costs the caller an error but not the
  // connection.
  if (packet.size() > kMaxSendPacket) return base::Failf("derp: payload too large for SEND ({})", packet.size());
  return sendTimed(c, [&](Conn& w) { return EncodeSend(w, peer, packet); });
}

base::Status RelayClient::SendBatch(const Key& peer, std::span<const std::span<const uint8_t>> packets) {
  if (packets.size() == 1) return Send(peer, packets[0]);
  ConnPtr c;
  bool ok;
  {
    std::lock_guard lk(mu);
    c = conn;
    ok = connected && !closed;
  }
  if (!ok || !c) return base::Fail(errClientNotConnected);
  // A packet over the limit fails the batch before anything is written; the
  // connection stays.
  for (const auto& p : packets) {
    if (p.size() > kMaxSendPacket) return base::Failf("derp: payload too large for SEND ({})", p.size());
  }
  return sendTimed(c, [&](Conn& w) {
    // sendBuf is reused between batches under sendMu. Above 1,048,576 bytes it is swapped with an
    // empty vector, because clear would keep the capacity.
    auto st = EncodeSends(w, peer, packets, sendBuf);
    // A rare large batch does not keep its buffer for the client's life.
    if (sendBuf.capacity() > (1u << 20)) std::vector<uint8_t>().swap(sendBuf);
    return st;
  });
}

// Waits for its turn to write, unlike the periodic keepalive. Success means the frame was written,
// not that the relay answered.
base::Status RelayClient::Ping() {
  ConnPtr c;
  bool ok;
  {
    std::lock_guard lk(mu);
    c = conn;
    ok = connected && !closed;
  }
  if (!ok || !c) return base::Fail(errClientNotConnected);
  return writeGuarded(c, kFrameKeepalive, {});
}

// ---------------------------------------------------------------------------
// State

bool RelayClient::Connected() const {
  base::Duration da;
  {
    std::lock_guard lk(mu);
    if (!connected || closed || !conn) return false;
    da = deadAfter;
  }
  const int64_t last = lastRecvNanos.load();
  // The socket may look open long after the relay has gone quiet. With a deadAfter of 60 s and the
  // last frame 61 s ago this is false, even before keepaliveLoop drops the connection. A zero
  // deadAfter turns the check off.
  if (da > base::Duration::zero() && last != 0 && nowNs() - last > da.count()) return false;
  return true;
}

// A second call does nothing. It does not wait for the tasks, so it can be called from one of
// them; the destructor does the joining.
base::Status RelayClient::Close() {
  ConnPtr c;
  {
    std::lock_guard lk(mu);
    if (closed) return base::Ok();
    connected = false;
    // Set before anything is woken, so that run finds it when its dial, sleep or read ends.
    closed = true;
    c = std::move(conn);
    conn = nullptr;
  }
  doneCh.Close();
  cancelLife();
  // Must follow cancelLife: keepaliveLoop waits on this notifier and checks life when it wakes.
  retune.Notify();
  if (c) c->Shutdown();
  return base::Ok();
}

// A repeated call keeps the existing queue and what is in it.
void RelayClient::EnableDisco() {
  std::lock_guard lk(mu);
  if (!discoRecvCh) discoRecvCh.emplace(kDiscoQueue);
}

// Empty until EnableDisco has been called.
std::optional<base::Chan<DiscoIn>> RelayClient::DiscoRecv() {
  std::lock_guard lk(mu);
  return discoRecvCh;
}

void RelayClient::SetRegionMismatchAlarm(std::function<void(const base::Error&)> mismatch,
                                         std::function<void()> resolved) {
  std::lock_guard lk(mu);
  onRegionMismatch = std::move(mismatch);
  onRegionResolved = std::move(resolved);
}

void RelayClient::Reconnect() { dropConn(); }

// Drops the current connection on the owner's request (Reconnect): the
// connection task redials at once.
void RelayClient::dropConn() {
  ConnPtr c;
  base::CancelFunc cut;
  {
    std::lock_guard lk(mu);
    c = conn;
    connected = false;
    // Marks which connection the owner gave up, so run skips the backoff for it. It is null when
    // there was none.
    reconnectAsked = conn;
    // Copied under mu because run replaces cutRedial together with redialWake.
    cut = cutRedial;
  }
  if (c) c->Shutdown();
  // Without a connection the task is dialling or waiting out its backoff:
  // that is cut short too.
  if (cut) cut();
}

void RelayClient::dropConnIf(const ConnPtr& c) {
  {
    std::lock_guard lk(mu);
    // A late write failure on an old connection must not take down its successor. conn is left set
    // here, for run to clear once its read fails.
    if (!c || conn != c) return;
    connected = false;
  }
  c->Shutdown();
}

// ---------------------------------------------------------------------------
// Liveness

int64_t RelayClient::nowNs() const { return clock.Now().time_since_epoch().count(); }

void RelayClient::markRecv() { lastRecvNanos.store(nowNs()); }

void RelayClient::resetEcho() {
  const int64_t now = nowNs();
  {
    std::lock_guard lk(mu);
    // Once this client had an echo answered, a new connection is judged
    // with echo on: a relay that stopped answering shows as stalled again
    // after the warm-up instead of passing for one without echo support.
    echo.supported = echo.everSupported;
    echo.consecFail = 0;
    echo.connectedAt = now;
    // A probe in flight across the reconnect sees the generation change and is not counted as a
    // failure of the new connection.
    echo.replyGen++;
  }
  // Starting from now keeps DataPathStalled from measuring silence that belongs to the previous
  // connection.
  echo.lastReplyNanos.store(now);
  echo.lastDataRecvNanos.store(now);
}

void RelayClient::onEchoReply() {
  {
    std::lock_guard lk(mu);
    echo.supported = echo.everSupported = true;
    echo.everReplied = true;
    echo.consecFail = 0;
    echo.replyGen++;
  }
  echo.lastReplyNanos.store(nowNs());
}

// A busy answer proves that the relay handles echo and clears the failures, but it is not a full
// reply: everReplied and lastReplyNanos stay as they were.
void RelayClient::onEchoBusy() {
  {
    std::lock_guard lk(mu);
    echo.supported = echo.everSupported = true;
    echo.consecFail = 0;
    echo.replyGen++;
    echo.busyTotal++;
  }
  echo.lastBusyNanos.store(nowNs());
}

void RelayClient::onEchoTimeout() {
  std::lock_guard lk(mu);
  echo.consecFail++;
}

bool RelayClient::DataPathStalled(base::Duration span) const {
  int consecFail;
  int64_t connectedAt;
  {
    std::lock_guard lk(mu);
    if (!echo.supported) return false;
    consecFail = echo.consecFail;
    connectedAt = echo.connectedAt;
  }
  const int64_t now = nowNs();
  // All three must hold: the warm-up is over, enough probes in a row failed, and the last reply is
  // older than span. With an echoFailK of 3, two misses followed by a busy answer start the count
  // again from 0.
  return now - connectedAt >= echoWarmup.count() && consecFail >= echoFailK &&
         now - echo.lastReplyNanos.load() > span.count();
}

bool RelayClient::RelayCongested(base::Duration span) const {
  const int64_t last = echo.lastBusyNanos.load();
  // Zero means no busy answer so far. The stamp outlives a reconnect, since resetEcho leaves it
  // alone.
  if (last == 0) return false;
  return nowNs() - last < span.count();
}

bool RelayClient::EverReplied() const {
  std::lock_guard lk(mu);
  return echo.everReplied;
}

// Zero or negative values leave the current setting as it is, so this cannot be used to switch the
// dead check off.
void RelayClient::SetLivenessTuning(base::Duration every, base::Duration dead) {
  {
    std::lock_guard lk(mu);
    if (every > base::Duration::zero()) keepaliveEvery = every;
    if (dead > base::Duration::zero()) deadAfter = dead;
  }
  // Raised before the notification, so the woken loop sees that the tuning changed.
  retuneCount++;
  retune.Notify();
}

void RelayClient::keepaliveLoop() {
  for (;;) {
    base::Duration every;
    {
      std::lock_guard lk(mu);
      every = keepaliveEvery;
    }
    // The clock also wakes the notifier at the deadline, so a change of
    // tuning is told apart by its own count.
    const uint64_t tuned = retuneCount.load();
    // Read before the wait, so a notification that arrives in between is not missed.
    uint64_t gen = retune.Generation();
    const base::SteadyTime due = clock.Now() + every;
    bool retuned = false;
    while (!life.Done() && clock.Now() < due) {
      gen = clock.WaitChanged(retune, gen, due);
      if (retuneCount.load() != tuned) {
        retuned = true;
        break;
      }
    }
    if (life.Done()) return;
    // Starts a full new interval with the new setting and sends nothing for the one cut short.
    if (retuned) continue;

    ConnPtr c;
    base::Duration dead;
    {
      std::lock_guard lk(mu);
      c = conn;
      dead = deadAfter;
    }
    const int64_t last = lastRecvNanos.load();
    // Silence is checked once per interval, so the drop can come later than deadAfter. With 25 s
    // intervals, a limit of 60 s and the last frame at 0, the ticks at 25 and 50 pass and the one
    // at 75 drops.
    if (dead > base::Duration::zero() && last != 0 && nowNs() - last > dead.count()) {
      dropConnIf(c);
      continue;
    }
    if (!c) continue;
    // Skipped while another frame is being written: that is traffic already.
    writeGuardedTry(c, kFrameKeepalive);
  }
}

void RelayClient::echoLoop() {
  for (;;) {
    if (!clock.Sleep(life, echoInterval)) return;
    const uint64_t n = echoSeq.fetch_add(1) + 1;
    std::array<uint8_t, 8> payload;
    // Writes the sequence number with its highest byte first: 258 ends in the bytes 1 and 2.
    for (int i = 0; i < 8; i++) payload[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    uint64_t gen;
    ConnPtr c;
    bool ok;
    {
      std::lock_guard lk(mu);
      // Taken before the write, so even an immediate reply counts as a change.
      gen = echo.replyGen;
      c = conn;
      ok = connected && !closed && c;
    }
    if (!ok) continue;
    // A failed write has already dropped the connection and is not counted as a missed echo.
    if (!writeGuarded(c, kFrameEcho, payload)) continue;
    if (!clock.Sleep(life, echoTimeout)) return;
    bool answered;
    {
      std::lock_guard lk(mu);
      // Any reply or busy answer since the probe counts; the sequence number is not compared.
      answered = echo.replyGen != gen;
    }
    const int64_t lastData = echo.lastDataRecvNanos.load();
    // Recent data excuses a missing answer. With an echoTimeout of 5 s, data that arrived 3 s ago
    // prevents the failure, while data from 6 s ago does not.
    if (!answered && (lastData == 0 || nowNs() - lastData > echoTimeout.count())) onEchoTimeout();
  }
}

}  // namespace kavri::derp
