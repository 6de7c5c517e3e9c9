// The outbound path: TUN packets to peers by cryptokey routing, staged
// while no session is usable, encrypted in batches and handed to the bind;
// handshake initiations, responses and cookie replies.
#include <cstring>

#include "internal/wireguard/device_impl.h"

namespace kavri::wireguard {
namespace {

// The padded plaintext length: a multiple of 16, but never past the MTU.
size_t PaddedLength(size_t len, int mtu) {
  size_t last = len;
  if (mtu <= 0) return (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  size_t m = static_cast<size_t>(mtu);
  if (last > m) last %= m;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (padded > m) padded = m;
  return len + (padded - last);
}

bool KeypairUsable(const std::shared_ptr<Keypair>& kp, SteadyTime now, size_t count) {
  return kp && kp->send_nonce.load() + count <= kRejectAfterMessages && now - kp->created < kRejectAfterTime;
}

}  // namespace

void DeviceImpl::RoutineReadFromTun() {
  const size_t batch = std::max<size_t>(1, tun_->BatchSize());
  // The task's buffers and bookkeeping, allocated once and reused for every
  // batch.
  PacketBuffers storage(batch, kBufferSize);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < batch; i++) bufs.emplace_back(storage[i], storage.size() - kAeadTagLen - kPaddingMultiple);
  std::vector<size_t> sizes(batch);
  std::vector<OutPacket> read(batch);     // routed packets in read order
  std::vector<uint32_t> run_of(batch);    // each one's run
  std::vector<OutPacket> packets(batch);  // the same, grouped by peer
  std::vector<SendRun> runs;
  runs.reserve(batch);
  std::unique_lock read_lock(tun_order_.read_mu, std::defer_lock);
  for (;;) {
    // Reading, routing and reserving nonces follow the order of the reads,
    // under the readers' lock; sealing runs beside the other readers, and
    // the send waits for the batch's turn, so each peer's datagrams leave
    // in nonce order.
    size_t count = 0;
    uint64_t ticket = 0;
    SteadyTime now;
    if (!read_lock.owns_lock()) read_lock.lock();
    {
      auto n = tun_->Read(bufs, sizes, kTransportHeaderSize);
      if (!n) {
        if (!closed_ && !base::Is(n.error(), base::kErrClosed)) {
          log_.Errorf("Failed to read packet from TUN device: {}", n.error());
        }
        return;
      }
      if (!is_up_) continue;
      // Cryptokey routing, and one run per peer in the order peers first
      // appear; each run keeps its packets in read order. A stream's
      // packets follow each other: an address is looked up once for the
      // packets in a row that carry it, and a peer is copied once per run.
      runs.clear();
      {
        std::shared_lock lock(allowed_mu_);
        InnerPacket last;
        const std::shared_ptr<Peer>* last_peer = nullptr;
        for (size_t i = 0; i < *n; i++) {
          InnerPacket inner;
          if (!ParseInnerPacket(std::span(storage[i] + kTransportHeaderSize, sizes[i]), &inner)) continue;
          const std::shared_ptr<Peer>* peer;
          if (SameAddress(inner.family, inner.dst, last.family, last.dst)) {
            peer = last_peer;
          } else {
            peer = allowed_ips_.Find(inner.family, inner.dst);
            last = inner;
            last_peer = peer;
          }
          if (peer == nullptr) continue;
          size_t r = runs.size();
          if (r > 0 && runs[r - 1].peer == *peer) {
            r--;
          } else {
            for (r = 0; r < runs.size() && runs[r].peer != *peer; r++) {
            }
            if (r == runs.size()) runs.emplace_back().peer = *peer;
          }
          read[count] = {storage[i], sizes[i], storage.size()};
          run_of[count] = static_cast<uint32_t>(r);
          runs[r].end++;
          count++;
        }
      }
      if (count == 0) continue;
      size_t at = 0;
      for (SendRun& run : runs) {
        run.begin = at;
        at += run.end;
        run.end = run.begin;
      }
      for (size_t i = 0; i < count; i++) packets[runs[run_of[i]].end++] = read[i];
      now = clock_.Now();
      for (SendRun& run : runs) ReserveRun(run, std::span(packets.data() + run.begin, run.end - run.begin), now);
      ticket = tun_order_.Ticket();
    }
    // Only a batch worth sealing beside another one, or one that would wait
    // behind another, gives up the turn to read; a small one is sent first
    // and this thread reads on, so light traffic wakes no second reader,
    // neither before its send nor after.
    if (count >= BatchOrder::kHandOffBatch || !tun_order_.IsTurn(ticket)) read_lock.unlock();
    SealAndSendRuns(runs, std::span(packets.data(), count), now, &tun_order_, ticket);
    for (SendRun& run : runs) run = {};
  }
}

void DeviceImpl::ReserveRun(SendRun& run, std::span<OutPacket> packets, SteadyTime now) {
  const std::shared_ptr<Peer>& peer = run.peer;
  bool staged = false;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    if (!peer->staged.empty() || !KeypairUsable(peer->current, now, packets.size())) {
      for (const OutPacket& p : packets) {
        if (peer->staged.size() >= Peer::kMaxStaged) peer->staged.pop_front();
        StagedPacket sp;
        sp.buf.resize(kTransportHeaderSize + p.len + kPaddingMultiple + kAeadTagLen);
        memcpy(sp.buf.data() + kTransportHeaderSize, p.buf + kTransportHeaderSize, p.len);
        sp.len = p.len;
        peer->staged.push_back(std::move(sp));
      }
      staged = true;
    } else {
      run.kp = peer->current;
      run.ep = peer->endpoint;
      run.first_nonce = run.kp->send_nonce.fetch_add(packets.size());
    }
  }
  if (staged) SendStagedPackets(peer);
}

void DeviceImpl::SealPackets(std::span<OutPacket> packets) {
  const int mtu = tun_->Mtu();
  workers_.Run(packets.size(), [packets, mtu](size_t begin, size_t end) {
    // The range is framed here and sealed in one batch call, which shares
    // the cipher's per-message costs across it.
    thread_local std::vector<AeadJob> jobs;
    thread_local std::vector<size_t> of;
    jobs.clear();
    of.clear();
    for (size_t i = begin; i < end; i++) {
      OutPacket& p = packets[i];
      p.sealed = 0;
      if (p.key == nullptr) continue;
      size_t padded = PaddedLength(p.len, mtu);
      if (kTransportHeaderSize + padded + kAeadTagLen > p.cap) continue;  // cannot happen with our buffers
      uint8_t* plain = p.buf + kTransportHeaderSize;
      memset(plain + p.len, 0, padded - p.len);
      p.buf[0] = kMessageTransport;
      p.buf[1] = p.buf[2] = p.buf[3] = 0;
      StoreLe32(p.buf + kDataReceiver, p.key->remote_index);
      StoreLe64(p.buf + kDataCounter, p.nonce);
      jobs.push_back({.key = &p.key->send_key, .counter = p.nonce, .data = plain, .len = padded});
      of.push_back(i);
    }
    AeadSealBatch(jobs);
    for (size_t j = 0; j < jobs.size(); j++) {
      if (jobs[j].ok) packets[of[j]].sealed = kTransportHeaderSize + jobs[j].len + kAeadTagLen;
    }
  });
}

void DeviceImpl::SealAndSendRuns(std::span<SendRun> runs, std::span<OutPacket> packets, SteadyTime now,
                                 BatchOrder* order, uint64_t ticket) {
  for (SendRun& run : runs) {
    if (!run.kp) continue;
    if (!run.ep) {
      log_.Verbosef("{} - Failed to send data packets: no known endpoint for peer", run.peer->Name());
      run.kp.reset();
      continue;
    }
    for (size_t i = run.begin; i < run.end; i++) {
      packets[i].key = run.kp.get();
      packets[i].nonce = run.first_nonce + (i - run.begin);
    }
  }
  SealPackets(packets);
  if (order != nullptr) order->AwaitTurn(ticket);
  for (SendRun& run : runs) {
    if (!run.kp) continue;
    FinishSend(run.peer, run.kp, run.ep, run.first_nonce, packets.subspan(run.begin, run.end - run.begin), now);
  }
  if (order != nullptr) order->PassTurn(ticket);
  for (OutPacket& p : packets) p.key = nullptr;
}

void DeviceImpl::FinishSend(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp,
                            const EndpointPtr& ep, uint64_t first_nonce, std::span<OutPacket> packets, SteadyTime now) {
  thread_local std::vector<std::span<const uint8_t>> out;
  out.clear();
  size_t total = 0;
  bool any_data = false;
  for (const OutPacket& p : packets) {
    if (p.sealed == 0) continue;
    out.emplace_back(p.buf, p.sealed);
    total += p.sealed;
    any_data |= p.len > 0;
  }
  if (out.empty()) return;
  // Timers are armed before the datagrams leave, so that whoever sees them
  // arrive also sees the timers they started.
  std::optional<SteadyTime> next;
  {
    std::lock_guard lock(peer->mu);
    peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
    peer->timers.AnyAuthenticatedPacketSent();
    if (any_data) peer->timers.DataSent(now);
    next = peer->timers.Next();
  }
  WakeTimers(peer, next);
  if (auto st = bind_->Send(out, *ep); !st) {
    log_.Verbosef("{} - Failed to send data packets: {}", peer->Name(), st.error());
  } else {
    peer->tx_bytes += total;
  }
  // Keep the key fresh: the initiator of a session starts the next one
  // before this one expires.
  uint64_t last_nonce = first_nonce + packets.size();
  if (last_nonce > kRekeyAfterMessages || (kp->is_initiator && now - kp->created >= kRekeyAfterTime)) {
    SendHandshakeInitiation(peer, false);
  }
}

void DeviceImpl::SendStagedPackets(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    std::list<StagedPacket> taken;
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    uint64_t first_nonce = 0;
    SteadyTime now = clock_.Now();
    {
      std::lock_guard lock(peer->mu);
      if (peer->staged.empty() || !peer->running) return;
      if (KeypairUsable(peer->current, now, peer->staged.size())) {
        taken.swap(peer->staged);
        kp = peer->current;
        ep = peer->endpoint;
        first_nonce = kp->send_nonce.fetch_add(taken.size());
      }
    }
    if (!kp) {
      SendHandshakeInitiation(peer, false);
      return;
    }
    if (!ep) {
      log_.Verbosef("{} - Failed to send data packets: no known endpoint for peer", peer->Name());
      continue;
    }
    std::vector<OutPacket> packets;
    packets.reserve(taken.size());
    for (auto& sp : taken) {
      packets.push_back({.buf = sp.buf.data(),
                         .len = sp.len,
                         .cap = sp.buf.size(),
                         .key = kp.get(),
                         .nonce = first_nonce + packets.size()});
    }
    SealPackets(packets);
    FinishSend(peer, kp, ep, first_nonce, packets, now);
  }
}

void DeviceImpl::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    if (peer->staged.empty()) {
      StagedPacket sp;
      sp.buf.resize(kTransportHeaderSize + kPaddingMultiple + kAeadTagLen);
      peer->staged.push_back(std::move(sp));
    }
  }
  SendStagedPackets(peer);
}

void DeviceImpl::SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    if (!retry) peer->timers.ResetAttempts();
  }
  Key identity_public;
  {
    std::shared_lock lock(state_mu_);
    if (!has_private_key_) return;
    identity_public = public_key_;
  }
  uint8_t msg[kInitiationSize];
  SteadyTime now = clock_.Now();
  {
    std::lock_guard lock(peer->handshake_mu);
    // At most one initiation per REKEY_TIMEOUT, however often asked.
    if (now - peer->handshake.last_sent_handshake < kRekeyTimeout) return;
    peer->handshake.last_sent_handshake = now;
    if (!CreateInitiation(peer, identity_public, msg)) {
      log_.Errorf("{} - Failed to create initiation message", peer->Name());
      return;
    }
  }
  log_.Verbosef("{} - Sending handshake initiation", peer->Name());
  peer->cookies.AddMacs(std::span(msg, kInitiationSize), now);
  std::optional<SteadyTime> next;
  {
    std::lock_guard lock(peer->mu);
    peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
    peer->timers.AnyAuthenticatedPacketSent();
    peer->timers.HandshakeInitiated(now);
    next = peer->timers.Next();
  }
  WakeTimers(peer, next);
  if (auto st = SendBuffer(*peer, std::span(msg, kInitiationSize)); !st) {
    log_.Verbosef("{} - Failed to send handshake initiation: {}", peer->Name(), st.error());
  }
}

void DeviceImpl::SendHandshakeResponse(const std::shared_ptr<Peer>& peer) {
  uint8_t msg[kResponseSize];
  SteadyTime now = clock_.Now();
  {
    std::lock_guard lock(peer->handshake_mu);
    peer->handshake.last_sent_handshake = now;
    if (!CreateResponse(peer, msg)) {
      log_.Errorf("{} - Failed to create response message", peer->Name());
      return;
    }
    peer->cookies.AddMacs(std::span(msg, kResponseSize), now);
    if (!BeginSymmetricSession(peer)) {
      log_.Errorf("{} - Failed to derive keypair", peer->Name());
      return;
    }
  }
  std::optional<SteadyTime> next;
  {
    std::lock_guard lock(peer->mu);
    peer->timers.SessionDerived(now);
    peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
    peer->timers.AnyAuthenticatedPacketSent();
    next = peer->timers.Next();
  }
  WakeTimers(peer, next);
  log_.Verbosef("{} - Sending handshake response", peer->Name());
  if (auto st = SendBuffer(*peer, std::span(msg, kResponseSize)); !st) {
    log_.Verbosef("{} - Failed to send handshake response: {}", peer->Name(), st.error());
  }
}

void DeviceImpl::SendCookieReply(std::span<const uint8_t> msg, uint32_t receiver, const EndpointPtr& to) {
  uint8_t reply[kCookieReplySize];
  cookie_checker_.CreateReply(msg, receiver, to->DstToBytes(), clock_.Now(), reply);
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(reply, sizeof reply)};
  if (auto st = bind_->Send(one, *to); !st) {
    log_.Verbosef("Failed to send cookie reply: {}", st.error());
  }
}

base::Status DeviceImpl::SendBuffer(Peer& peer, std::span<const uint8_t> data) {
  EndpointPtr ep;
  {
    std::lock_guard lock(peer.mu);
    ep = peer.endpoint;
  }
  if (!ep) return base::Failf("no known endpoint for peer");
  std::span<const uint8_t> one[1] = {data};
  auto st = bind_->Send(one, *ep);
  if (st) peer.tx_bytes += data.size();
  return st;
}

}  // namespace kavri::wireguard
