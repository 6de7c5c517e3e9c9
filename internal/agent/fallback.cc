// The relay-fallback monitor: while the link state machine is switched
// off, a peer whose WireGuard handshake is too old goes to the relay when
// one is available; the direct-retry monitor takes peers off again.
#include "internal/agent/fallback.h"

#include <set>

#include "internal/agent/metrics.h"
#include "internal/base/duration.h"
#include "internal/base/logger.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {
// WireGuard renews a healthy session's handshake only about every two
// minutes and gives a session up after 180 s without one; a shorter
// threshold would put healthy peers on the relay most of the time.
constexpr base::Duration kMinFallbackThreshold = 180s;
constexpr base::Duration kDefaultInterval = 2s;
// Taken as the age of a peer with no handshake yet, so with a threshold below 24 h it is overdue
// at its first check.
constexpr base::Duration kNeverHandshake = 24h;
}  // namespace

FallbackMonitor::FallbackMonitor(std::shared_ptr<wg::Tunnel> tun, std::function<bool()> derpAvail,
                                 base::Duration threshold, base::Duration graceDur, const base::Clock& clock)
    : tun_(std::move(tun)),
      derpAvail_(std::move(derpAvail)),
      threshold_(std::max(threshold, kMinFallbackThreshold)),
      graceDur_(graceDur),
      clock_(clock) {
  if (threshold < kMinFallbackThreshold) {
    base::Logf("agent: fallback threshold {} is below WireGuard's handshake renewal; using {}",
               base::FormatDuration(threshold), base::FormatDuration(kMinFallbackThreshold));
  }
}

void FallbackMonitor::Run(const base::Context& ctx, base::Duration interval,
                          const std::function<std::shared_ptr<const std::vector<protocol::Device>>()>& peers) {
  if (interval <= base::Duration::zero()) interval = kDefaultInterval;
  base::Ticker ticker(clock_, interval);
  const std::vector<protocol::Device> none;
  while (ticker.Wait(ctx)) {
    // The shared pointer keeps this list alive through the tick. A null list counts as empty, so
    // Tick then drops the relayed peers and their graces.
    auto list = peers ? peers() : nullptr;
    Tick(base::Time::FromSystem(clock_.WallNow()), list ? *list : none);
  }
  ticker.Stop();
}

// Works in two passes under one lock: peers no longer listed are forgotten, then overdue ones move
// to the relay. A fresh handshake does not bring a relayed peer back; that takes Unrelay or
// leaving the list. now must follow the same time as clock_, which sets the grace deadlines.
void FallbackMonitor::Tick(base::Time now, const std::vector<protocol::Device>& peers) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // Asked once, so the whole tick uses one answer. mu_ is held and not recursive: the callback
    // must not call into this monitor.
    const bool avail = derpAvail_ && derpAvail_();
    std::set<std::string> keys;
    for (const auto& d : peers) keys.insert(d.PublicKey);
    for (auto it = relayed_.begin(); it != relayed_.end();) {
      if (keys.contains(it->first)) {
        ++it;
        continue;
      }
      it = relayed_.erase(it);
      changed = true;
    }
    std::erase_if(grace_, [&](const auto& e) { return !keys.contains(e.first); });
    for (const auto& d : peers) {
      if (relayed_.contains(d.PublicKey)) continue;
      if (auto g = grace_.find(d.PublicKey); g != grace_.end()) {
        // With a 15 s grace begun at 0 s, a tick at 14 s skips the peer; one at 15 s erases the
        // grace and goes on to check the age.
        if (now.ToSystem() < g->second.ToSystem()) continue;
        grace_.erase(g);
      }
      if (!tun_) continue;
      auto st = tun_->PeerStats(d.PublicKey);
      if (!st) continue;
      base::Duration age =
          st->LastHandshake.IsZero()
              ? kNeverHandshake
              : std::chrono::duration_cast<base::Duration>(now.ToSystem() - st->LastHandshake.ToSystem());
      // Strictly older: with a 180 s threshold, an age of exactly 180 s stays direct.
      if (age > threshold_ && avail) {
        relayed_[d.PublicKey] = true;
        agentMetrics().derpFallbackEvents.WithLabelValues({"to_relayed"}).Inc();
        changed = true;
      }
    }
  }
  // Sent once the lock is released, so a woken reader can call IsRelayed without waiting for this
  // tick.
  if (changed) nudge_.Notify();
}

bool FallbackMonitor::IsRelayed(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = relayed_.find(key);
  return it != relayed_.end() && it->second;
}

bool FallbackMonitor::Unrelay(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    // Only the call that really removes the peer starts a grace, counts and signals; a repeat
    // changes nothing.
    if (relayed_.erase(key) == 0) return false;
    grace_[key] = base::Time::FromSystem(clock_.WallNow() +
                                         std::chrono::duration_cast<std::chrono::system_clock::duration>(graceDur_));
  }
  agentMetrics().derpFallbackEvents.WithLabelValues({"to_direct"}).Inc();
  nudge_.Notify();
  return true;
}

std::vector<std::string> FallbackMonitor::RelayedPeers() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, on] : relayed_) {
    if (on) out.push_back(k);
  }
  return out;
}

void FallbackMonitor::SetGraceDuration(base::Duration d) {
  std::lock_guard lk(mu_);
  // Applies to later Unrelay calls; deadlines already in grace_ stay.
  graceDur_ = d;
}

}  // namespace kavri::agent
