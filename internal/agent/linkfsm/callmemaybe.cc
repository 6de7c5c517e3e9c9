// Call-me-maybe, receiving side: a peer that lost its direct path asks us
// through the relay to punch at once; we answer with a short burst of
// direct ping groups, throttled per peer.
#include "internal/agent/linkfsm/machine.h"
#include "internal/base/threadname.h"
#include "internal/disco/disco.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

namespace {
// Answers a request with five ping groups sent from a thread of their own. OnCallMeMaybeReceivedAt
// decides under mu_ whether the peer may be probed, startBurst registers the thread under
// burstMu_, and burstProbe looks the peer up again before each group. The two mutexes are taken
// one after the other, never nested. joinBursts ends it all: it clears runCtx_, so no new burst
// can start, and waits for the running ones.
constexpr int kBurstGroups = 5;
constexpr Duration kBurstGap = 1s;
}  // namespace

void Machine::OnCallMeMaybeReceived(const Key& sender, const std::vector<netx::AddrPort>& endpoints) {
  OnCallMeMaybeReceivedAt(sender, endpoints, base::Time::FromSystem(clock_.WallNow()));
}

void Machine::OnCallMeMaybeReceivedAt(const Key& pk, const std::vector<netx::AddrPort>&, base::Time atWall) {
  SteadyTime at = toSteady(atWall);
  // A wall time that does not convert to a steady one is replaced by the present, so the throttle
  // has a usable stamp.
  if (base::IsUnset(at)) at = clock_.Now();
  uint64_t suppressed = 0;
  Duration window{};
  std::shared_ptr<linklog::Emitter> emitter;
  {
    std::lock_guard lock(mu_);
    if (!sender_ || forceRelay_) return;
    peerLink* p = peerLocked(pk);
    if (p == nullptr || p->pinMode == "relay" || p->autoPinnedRelay) return;
    // Only an accepted request moves the stamp, so suppressed ones do not extend the wait. With 30
    // s and a burst at 0 s, a request at 29 s is counted and dropped, and one at 30 s starts a
    // burst.
    if (base::Since(at, p->callMeMaybeLastBurstAt) < cfg_.CallMeMaybeThrottle) {
      // The counter stops at its maximum instead of wrapping to 0.
      if (p->callMeMaybeRecvSuppressed != UINT64_MAX) p->callMeMaybeRecvSuppressed++;
      return;
    }
    p->callMeMaybeLastBurstAt = at;
    suppressed = p->callMeMaybeRecvSuppressed;
    p->callMeMaybeRecvSuppressed = 0;
    window = cfg_.CallMeMaybeThrottle;
    emitter = emitter_;
  }
  if (emitter) {
    emitter->Emit("linkfsm:callmemaybe", peerShort(pk),
                  {{"dir", std::string("recv")}, {"suppressed", suppressed}, {"window", window}});
  }
  startBurst(pk);
}

void Machine::startBurst(const Key& pk) {
  std::lock_guard lock(burstMu_);
  if (!runCtx_) return;
  // Erasing a task joins its thread. Only those that have set done are erased, so the wait under
  // burstMu_ is brief.
  std::erase_if(bursts_, [](const burstTask& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::Context ctx = *runCtx_;
  bursts_.push_back(burstTask{std::jthread([self = shared_from_this(), pk, ctx, done] {
                                base::SetThreadName("link-fsm-burst");
                                self->burstProbe(pk, kBurstGroups, kBurstGap, ctx);
                                done->store(true);
                              }),
                              done});
}

void Machine::joinBursts() {
  std::vector<burstTask> tasks;
  {
    std::lock_guard lock(burstMu_);
    runCtx_.reset();
    // Swapped out so that the joins below run without burstMu_.
    tasks.swap(bursts_);
  }
  tasks.clear();  // joins
}

void Machine::burstProbe(const Key& pk, int count, Duration gap, const base::Context& ctx) {
  for (int i = 0; i < count; ++i) {
    if (ctx.Done()) return;
    SteadyTime now = clock_.Now();
    uint64_t nonce = disco::MakeNonce();
    {
      std::lock_guard lock(mu_);
      if (forceRelay_) return;
      peerLink* p = peerLocked(pk);
      if (p == nullptr || p->pinMode == "relay" || p->autoPinnedRelay) return;
      // Registered before the send, so that even a very fast reply finds its nonce.
      p->pendingPings[nonce] = pendingPing{now, "direct", "", true, nonce};
      p->lossDirect.sent(now, cfg_.LossWindow);
    }
    expandAndSendDirectGroup(pk, nonce, now, true);
    // No pause follows the last group: five groups have four gaps.
    if (i + 1 < count && !clock_.Sleep(ctx, gap)) return;
  }
}

}  // namespace kavri::agent::linkfsm
