#include "internal/wireguard/timers.h"

#include <algorithm>
#include <functional>
#include <random>
#include <span>

#include "internal/wireguard/crypto.h"
#include "internal/wireguard/device_impl.h"
#include "internal/wireguard/messages.h"

namespace kavri::wireguard {

SteadyTime::duration PeerTimers::Jitter() {
  // Jitter only spreads retries apart, so a generator per thread seeded once
  // from the system's randomness serves. Data sent after any reply arms a
  // timer with jitter, and a system call each time would sit on the path of
  // every request and answer through the tunnel.
  thread_local std::minstd_rand gen = [] {
    uint32_t seed = 0;
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return std::minstd_rand(seed);
  }();
  std::uniform_int_distribution<int64_t> ms(0, kRekeyTimeoutJitterMax.count() - 1);
  return std::chrono::milliseconds(ms(gen));
}

void PeerTimers::DataSent(SteadyTime now) {
  if (!new_handshake_) new_handshake_ = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
}

void PeerTimers::DataReceived(SteadyTime now) {
  if (!send_keepalive_) {
    send_keepalive_ = now + kKeepaliveTimeout;
  } else {
    need_another_keepalive_ = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() { send_keepalive_.reset(); }

void PeerTimers::AnyAuthenticatedPacketReceived() { new_handshake_.reset(); }

void PeerTimers::AnyAuthenticatedPacketTraversal(SteadyTime now, uint16_t persistent_keepalive) {
  if (persistent_keepalive > 0) persistent_keepalive_ = now + std::chrono::seconds(persistent_keepalive);
}

void PeerTimers::HandshakeInitiated(SteadyTime now) { retransmit_handshake_ = now + kRekeyTimeout + Jitter(); }

void PeerTimers::HandshakeComplete() {
  retransmit_handshake_.reset();
  attempts_ = 0;
  sent_last_minute_handshake = false;
}

void PeerTimers::SessionDerived(SteadyTime now) { zero_key_material_ = now + 3 * kRejectAfterTime; }

void PeerTimers::Stop() {
  retransmit_handshake_.reset();
  send_keepalive_.reset();
  new_handshake_.reset();
  zero_key_material_.reset();
  persistent_keepalive_.reset();
  need_another_keepalive_ = false;
}

PeerTimers::Due PeerTimers::Expire(SteadyTime now, uint16_t persistent_keepalive) {
  Due due;
  auto take = [now](std::optional<SteadyTime>& t) {
    if (!t || *t > now) return false;
    t.reset();
    return true;
  };
  if (take(retransmit_handshake_)) {
    if (attempts_ > kMaxTimerHandshakes) {
      due.give_up = true;
      due.attempts = attempts_ + 1;
      send_keepalive_.reset();
      // Nothing is coming: the keys go once they would have been rejected
      // anyway, unless that is already planned.
      if (!zero_key_material_) zero_key_material_ = now + 3 * kRejectAfterTime;
    } else {
      attempts_++;
      due.attempts = attempts_ + 1;
      due.retry_handshake = true;
    }
  }
  if (take(send_keepalive_)) {
    due.send_keepalive = true;
    if (need_another_keepalive_) {
      need_another_keepalive_ = false;
      send_keepalive_ = now + kKeepaliveTimeout;
    }
  }
  if (take(new_handshake_)) due.new_handshake = true;
  if (take(zero_key_material_)) due.zero_keys = true;
  if (take(persistent_keepalive_) && persistent_keepalive > 0) due.send_keepalive = true;
  return due;
}

std::optional<SteadyTime> PeerTimers::Next() const {
  std::optional<SteadyTime> next;
  for (const auto* t :
       {&retransmit_handshake_, &send_keepalive_, &new_handshake_, &zero_key_material_, &persistent_keepalive_}) {
    if (*t && (!next || **t < *next)) next = *t;
  }
  return next;
}

}  // namespace kavri::wireguard

// The device side: one task sleeps until the earliest armed timer of any
// peer and runs, for the peers queued by then, what came due.
namespace kavri::wireguard {

bool DeviceImpl::QueueTimerLocked(const std::shared_ptr<Peer>& peer, SteadyTime deadline) {
  // An entry at or before the deadline looks at the peer then and queues
  // what is still armed.
  const int64_t ns = SteadyNs(deadline);
  if (ns >= peer->timer_queued_ns.load(std::memory_order_relaxed)) return false;
  peer->timer_queued_ns.store(ns, std::memory_order_relaxed);
  timer_queue_.push_back({deadline, peer->public_key});
  std::push_heap(timer_queue_.begin(), timer_queue_.end(), std::greater<>());
  return true;
}

void DeviceImpl::WakeTimers(const std::shared_ptr<Peer>& peer, std::optional<SteadyTime> deadline) {
  if (!deadline) return;
  const int64_t ns = SteadyNs(*deadline);
  // The common case on the data path: an entry already covers it. The
  // timers were armed under the peer's lock, which the timer task takes
  // after it takes an entry off and before it reads what is armed: either
  // it reads this deadline, or this read sees the entry gone.
  if (ns >= peer->timer_queued_ns.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(timer_mu_);
    if (!QueueTimerLocked(peer, *deadline)) return;
  }
  int64_t cur = next_timer_ns_.load(std::memory_order_relaxed);
  while (ns < cur) {
    if (next_timer_ns_.compare_exchange_weak(cur, ns)) {
      timer_notifier_.Notify();
      return;
    }
  }
}

std::optional<SteadyTime> DeviceImpl::ProcessTimers(SteadyTime now) {
  std::vector<TimerEntry> taken;
  {
    std::lock_guard lock(timer_mu_);
    while (!timer_queue_.empty() && timer_queue_.front().due <= now) {
      std::pop_heap(timer_queue_.begin(), timer_queue_.end(), std::greater<>());
      taken.push_back(timer_queue_.back());
      timer_queue_.pop_back();
    }
  }
  if (taken.empty()) {
    std::lock_guard lock(timer_mu_);
    if (timer_queue_.empty()) return std::nullopt;
    return timer_queue_.front().due;
  }
  std::vector<std::pair<SteadyTime, std::shared_ptr<Peer>>> found;
  {
    std::shared_lock lock(state_mu_);
    for (const auto& e : taken) {
      if (auto it = peers_by_key_.find(e.peer); it != peers_by_key_.end()) found.emplace_back(e.due, it->second.peer);
    }
  }
  std::vector<std::shared_ptr<Peer>> due;
  {
    std::lock_guard lock(timer_mu_);
    for (auto& [at, peer] : found) {
      // Its earliest entry: the peer has none queued until it is queued
      // again below. A later (stale) one is taken like any other.
      if (SteadyNs(at) == peer->timer_queued_ns.load(std::memory_order_relaxed)) {
        peer->timer_queued_ns.store(INT64_MAX, std::memory_order_release);
      }
      due.push_back(std::move(peer));
    }
  }
  for (auto& peer : due) {
    PeerTimers::Due what;
    {
      std::lock_guard lock(peer->mu);
      if (!peer->running) continue;
      what = peer->timers.Expire(now, peer->persistent_keepalive);
    }
    if (what.any()) RunTimerActions(peer, what);
    std::optional<SteadyTime> next;
    {
      std::lock_guard lock(peer->mu);
      next = peer->timers.Next();
    }
    // The caller sleeps until the queue's first entry, which this is part
    // of: no wake-up needed.
    if (next) {
      std::lock_guard lock(timer_mu_);
      QueueTimerLocked(peer, *next);
    }
  }
  std::lock_guard lock(timer_mu_);
  if (timer_queue_.empty()) return std::nullopt;
  return timer_queue_.front().due;
}

void DeviceImpl::RunTimerActions(const std::shared_ptr<Peer>& peer, const PeerTimers::Due& due) {
  if (due.retry_handshake) {
    log_.Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})", peer->Name(),
                  kRekeyTimeout.count(), due.attempts);
    {
      std::lock_guard lock(peer->mu);
      if (peer->endpoint) peer->endpoint->ClearSrc();
    }
    SendHandshakeInitiation(peer, true);
  }
  if (due.give_up) {
    log_.Verbosef("{} - Handshake did not complete after {} attempts, giving up", peer->Name(), due.attempts);
    std::lock_guard lock(peer->mu);
    peer->staged.clear();
  }
  if (due.send_keepalive) SendKeepalive(peer);
  if (due.new_handshake) {
    log_.Verbosef("{} - Retrying handshake because we stopped hearing back after {} seconds", peer->Name(),
                  (kKeepaliveTimeout + kRekeyTimeout).count());
    {
      std::lock_guard lock(peer->mu);
      if (peer->endpoint) peer->endpoint->ClearSrc();
    }
    SendHandshakeInitiation(peer, false);
  }
  if (due.zero_keys) {
    log_.Verbosef("{} - Removing all keys, since we haven't received a new one in {} seconds", peer->Name(),
                  (3 * kRejectAfterTime).count());
    ZeroAndFlushAll(*peer);
  }
}

void DeviceImpl::RoutineTimers() {
  while (!timers_stop_) {
    uint64_t gen = timer_notifier_.Generation();
    // While the peers are scanned, every newly armed timer wakes us again.
    next_timer_ns_ = INT64_MAX;
    auto next = ProcessTimers(clock_.Now());
    int64_t next_ns = next ? SteadyNs(*next) : INT64_MAX;
    int64_t cur = next_timer_ns_.load();
    while (next_ns < cur && !next_timer_ns_.compare_exchange_weak(cur, next_ns)) {
    }
    if (timers_stop_) break;
    clock_.WaitChanged(timer_notifier_, gen, next);
  }
}

}  // namespace kavri::wireguard
