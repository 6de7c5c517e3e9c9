// The inbound path: datagrams from the bind's receive functions; transport
// messages are decrypted, checked against the replay window and the
// sender's allowed IPs and written to the TUN device in batches; handshake
// messages go to the handshake task.
#include <cstring>
#include <thread>

#include "internal/wireguard/device_impl.h"

namespace kavri::wireguard {

bool DeviceImpl::UnderLoad() {
  int64_t now = SteadyNs(clock_.Now());
  size_t len;
  {
    std::lock_guard lock(hq_mu_);
    len = hq_len_;
  }
  if (len >= kHandshakeQueueSize / 8) {
    under_load_until_ = now + std::chrono::nanoseconds(kUnderLoadAfter).count();
    return true;
  }
  return under_load_until_.load() > now;
}

void DeviceImpl::RoutineReceive(const ReceiveFunc& receive, BatchOrder& order) {
  const size_t batch_size = std::max<size_t>(1, bind_->BatchSize());
  // The task's buffers, allocated once and reused for every batch.
  PacketBuffers storage(batch_size, kBufferSize);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < batch_size; i++) bufs.emplace_back(storage[i], storage.size());
  std::vector<std::span<uint8_t>> pkts(batch_size);
  std::vector<size_t> sizes(batch_size);
  std::vector<EndpointPtr> eps(batch_size);
  ReceiveBatch batch;
  batch.inbound.reserve(batch_size);
  batch.decrypted.reserve(batch_size);
  batch.to_tun.reserve(batch_size);
  int errors = 0;
  std::unique_lock read_lock(order.read_mu, std::defer_lock);
  for (;;) {
    // This task's turn to receive; the batch is then opened beside the
    // other tasks' and accepted and written in the order received.
    size_t n = 0;
    uint64_t ticket = 0;
    SteadyTime now;
    bool failed = false;
    if (!read_lock.owns_lock()) read_lock.lock();
    {
      auto got = receive(bufs, sizes, eps);
      if (got) {
        n = *got;
        now = clock_.Now();
        ticket = order.Ticket();
      } else if (base::Is(got.error(), base::kErrClosed) || closed_) {
        return;
      } else {
        log_.Verbosef("Failed to receive packet: {}", got.error());
        failed = true;
      }
    }
    // As on the sending side: a small batch with nothing ahead of it keeps
    // the turn to receive.
    if (failed || n >= BatchOrder::kHandOffBatch || !order.IsTurn(ticket)) read_lock.unlock();
    if (failed) {
      // A socket that keeps failing is not retried in a tight loop.
      if (++errors > 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    errors = 0;
    for (size_t i = 0; i < n; i++) pkts[i] = std::span(storage[i], sizes[i]);
    OpenBatch(std::span(pkts.data(), n), std::span(eps.data(), n), now, batch);
    order.AwaitTurn(ticket);
    AcceptBatch(now, batch);
    FlushToTun(batch);
    order.PassTurn(ticket);
    for (size_t i = 0; i < n; i++) eps[i].reset();
  }
}

void DeviceImpl::ReceiveBatch::Clear() {
  inbound.clear();
  entries.clear();
  entry_indices.clear();
  decrypted.clear();
  to_tun.clear();
}

void DeviceImpl::FlushToTun(ReceiveBatch& batch) {
  if (!batch.to_tun.empty()) {
    if (auto st = tun_->Write(batch.to_tun); !st && !closed_) {
      log_.Errorf("Failed to write packets to TUN device: {}", st.error());
    }
  }
  batch.Clear();
}

void DeviceImpl::OpenBatch(std::span<const std::span<uint8_t>> pkts, std::span<const EndpointPtr> eps, SteadyTime now,
                           ReceiveBatch& batch) {
  batch.inbound.clear();
  for (size_t i = 0; i < pkts.size(); i++) ClassifyDatagram(pkts[i], eps[i], now, batch);
  if (batch.inbound.empty()) return;
  // Each message is opened in place in its own buffer; the sessions stay
  // alive in batch.entries until the batch is done.
  std::span<InboundPacket> inbound(batch.inbound);
  std::span<const IndexEntry> entries(batch.entries);
  workers_.Run(inbound.size(), [inbound, entries](size_t begin, size_t end) {
    thread_local std::vector<AeadJob> jobs;
    jobs.clear();
    for (size_t i = begin; i < end; i++) {
      const InboundPacket& in = inbound[i];
      jobs.push_back({.key = &entries[in.entry].keypair->recv_key,
                      .counter = in.counter,
                      .data = in.pkt.data() + kTransportHeaderSize,
                      .len = in.pkt.size() - kTransportHeaderSize - kAeadTagLen});
    }
    AeadOpenBatch(jobs);
    for (size_t i = begin; i < end; i++) inbound[i].opened = jobs[i - begin].ok;
  });
}

void DeviceImpl::AcceptBatch(SteadyTime now, ReceiveBatch& batch) {
  for (InboundPacket& in : batch.inbound) {
    if (in.opened) AcceptOpened(in, now, batch);
  }
  batch.inbound.clear();
  CheckSources(batch);
}

void DeviceImpl::ClassifyDatagram(std::span<uint8_t> pkt, const EndpointPtr& ep, SteadyTime now, ReceiveBatch& batch) {
  switch (ClassifyMessage(pkt)) {
    case MessageKind::kInvalid:
      return;
    case MessageKind::kInitiation:
    case MessageKind::kResponse:
    case MessageKind::kCookieReply: {
      // Handshakes cost a Diffie-Hellman or more: they wait for their own
      // task, and a full queue drops them.
      std::lock_guard lock(hq_mu_);
      if (hq_closed_ || hq_len_ == kHandshakeQueueSize) return;
      HandshakeJob& job = hq_[(hq_head_ + hq_len_) % kHandshakeQueueSize];
      memcpy(job.data.data(), pkt.data(), pkt.size());
      job.size = pkt.size();
      job.endpoint = ep;
      hq_len_++;
      hq_cv_.notify_one();
      return;
    }
    case MessageKind::kTransport:
      break;
  }
  uint32_t index = LoadLe32(pkt.data() + kDataReceiver);
  // A batch names few sessions, usually one: the last one looked up is
  // tried first, and each is looked up once per batch.
  size_t e = batch.entries.size();
  if (e > 0 && batch.entry_indices[e - 1] == index) {
    e--;
  } else {
    for (e = 0; e < batch.entries.size() && batch.entry_indices[e] != index; e++) {
    }
    if (e == batch.entries.size()) {
      batch.entries.push_back(LookupIndex(index));
      batch.entry_indices.push_back(index);
    }
  }
  const IndexEntry& entry = batch.entries[e];
  if (!entry.keypair) return;
  if (now - entry.keypair->created >= kRejectAfterTime) return;
  uint64_t counter = LoadLe64(pkt.data() + kDataCounter);
  if (counter >= kRejectAfterMessages) return;
  batch.inbound.push_back({pkt, &ep, static_cast<uint32_t>(e), counter, false});
}

void DeviceImpl::AcceptOpened(InboundPacket& in, SteadyTime now, ReceiveBatch& batch) {
  const std::shared_ptr<Keypair>& kp = batch.entries[in.entry].keypair;
  const std::shared_ptr<Peer>& peer = batch.entries[in.entry].peer;
  const EndpointPtr& ep = *in.ep;
  std::span<uint8_t> pkt = in.pkt;
  {
    std::lock_guard lock(kp->replay_mu);
    if (!kp->replay.Accept(in.counter, kRejectAfterMessages)) return;
  }
  uint8_t* plain = pkt.data() + kTransportHeaderSize;
  size_t plain_len = pkt.size() - kTransportHeaderSize - kAeadTagLen;
  bool rotated;
  bool send_last_minute = false;
  std::optional<SteadyTime> next;
  {
    std::lock_guard lock(peer->mu);
    rotated = ReceivedWithKeypair(*peer, kp);
    if (rotated) {
      peer->timers.HandshakeComplete();
      peer->last_handshake_ns = WallNs();
    }
    if (peer->endpoint != ep) peer->endpoint = ep;  // roaming
    peer->NoteAuthenticatedLocked(ep, now);
    peer->timers.AnyAuthenticatedPacketReceived();
    peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
    if (plain_len > 0) peer->timers.DataReceived(now);
    // Keep the key fresh from the receiving side: the initiator starts a
    // new handshake shortly before the session expires.
    if (kp->is_initiator && !peer->timers.sent_last_minute_handshake &&
        now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer->timers.sent_last_minute_handshake = true;
      send_last_minute = true;
    }
    next = peer->timers.Next();
  }
  peer->rx_bytes += pkt.size();
  WakeTimers(peer, next);
  if (rotated) SendStagedPackets(peer);
  if (send_last_minute) SendHandshakeInitiation(peer, false);
  if (plain_len == 0) return;  // keepalive
  InnerPacket inner;
  if (!ParseInnerPacket(std::span(plain, plain_len), &inner)) {
    log_.Verbosef("{} - Received packet with invalid IP header", peer->Name());
    return;
  }
  batch.decrypted.push_back({std::span<const uint8_t>(plain, inner.length), in.entry, inner});
}

void DeviceImpl::CheckSources(ReceiveBatch& batch) {
  if (batch.decrypted.empty()) return;
  std::shared_lock lock(allowed_mu_);
  // A stream's packets follow each other: a source is looked up once for
  // the packets in a row that carry it.
  const InnerPacket* last = nullptr;
  const std::shared_ptr<Peer>* last_owner = nullptr;
  for (const ReceiveBatch::Decrypted& d : batch.decrypted) {
    const std::shared_ptr<Peer>* owner;
    if (last != nullptr && SameAddress(d.inner.family, d.inner.src, last->family, last->src)) {
      owner = last_owner;
    } else {
      owner = allowed_ips_.Find(d.inner.family, d.inner.src);
      last = &d.inner;
      last_owner = owner;
    }
    const std::shared_ptr<Peer>& peer = batch.entries[d.entry].peer;
    if (owner == nullptr || *owner != peer) {
      log_.Verbosef("{} - Received packet with disallowed source IP", peer->Name());
      continue;
    }
    batch.to_tun.push_back(d.packet);
  }
  batch.decrypted.clear();
}

bool DeviceImpl::PopHandshake(HandshakeJob& job, bool wait) {
  std::unique_lock lock(hq_mu_);
  if (wait) hq_cv_.wait(lock, [&] { return hq_closed_ || hq_len_ > 0; });
  if (hq_closed_ || hq_len_ == 0) return false;
  HandshakeJob& slot = hq_[hq_head_];
  job.data = slot.data;
  job.size = slot.size;
  job.endpoint = std::move(slot.endpoint);
  hq_head_ = (hq_head_ + 1) % kHandshakeQueueSize;
  hq_len_--;
  return true;
}

void DeviceImpl::RoutineHandshake() {
  HandshakeJob job;
  while (PopHandshake(job, /*wait=*/true)) {
    ProcessHandshake(job);
    job.endpoint.reset();
  }
}

void DeviceImpl::ProcessHandshake(HandshakeJob& job) {
  std::span<const uint8_t> msg(job.data.data(), job.size);
  SteadyTime now = clock_.Now();
  if (msg[0] == kMessageCookieReply) {
    IndexEntry entry = LookupIndex(LoadLe32(msg.data() + kCookieReceiver));
    if (!entry.peer) return;
    if (!entry.peer->cookies.ConsumeReply(msg, now)) {
      log_.Verbosef("Could not decrypt invalid cookie response");
      return;
    }
    log_.Verbosef("{} - Received cookie reply", entry.peer->Name());
    return;
  }
  if (!cookie_checker_.CheckMac1(msg)) {
    log_.Verbosef("Received packet with invalid mac1");
    return;
  }
  if (UnderLoad()) {
    // Under load a sender must first prove it owns its address (MAC2 with
    // our cookie), and then it is rate limited.
    if (!cookie_checker_.CheckMac2(msg, job.endpoint->DstToBytes(), now)) {
      SendCookieReply(msg, LoadLe32(msg.data() + 4), job.endpoint);
      return;
    }
    if (!rate_limiter_.Allow(job.endpoint->DstIP(), now)) return;
  }
  if (msg[0] == kMessageInitiation) {
    auto peer = ConsumeInitiation(msg);
    if (!peer) {
      log_.Verbosef("Received invalid initiation message from {}", job.endpoint->DstToString());
      return;
    }
    {
      std::lock_guard lock(peer->mu);
      if (!peer->running) return;
      peer->endpoint = job.endpoint;
      peer->NoteAuthenticatedLocked(job.endpoint, now);
    }
    peer->rx_bytes += msg.size();
    log_.Verbosef("{} - Received handshake initiation", peer->Name());
    SendHandshakeResponse(peer);
    return;
  }
  auto peer = ConsumeResponse(msg);
  if (!peer) {
    log_.Verbosef("Received invalid response message from {}", job.endpoint->DstToString());
    return;
  }
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    peer->endpoint = job.endpoint;
    peer->NoteAuthenticatedLocked(job.endpoint, now);
  }
  peer->rx_bytes += msg.size();
  log_.Verbosef("{} - Received handshake response", peer->Name());
  bool ok;
  {
    std::lock_guard lock(peer->handshake_mu);
    ok = BeginSymmetricSession(peer);
  }
  if (!ok) {
    log_.Errorf("{} - Failed to derive keypair", peer->Name());
    return;
  }
  std::optional<SteadyTime> next;
  {
    std::lock_guard lock(peer->mu);
    peer->timers.SessionDerived(now);
    peer->timers.HandshakeComplete();
    peer->timers.AnyAuthenticatedPacketReceived();
    peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
    next = peer->timers.Next();
  }
  peer->last_handshake_ns = WallNs();
  WakeTimers(peer, next);
  // Confirms the session to the responder, which holds it as `next` until
  // something arrives with it; sends staged packets first if there are any.
  SendKeepalive(peer);
}

}  // namespace kavri::wireguard
