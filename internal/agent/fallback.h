// The per-bring-up path watchers of the agent: the relay-fallback monitor
// (the path choice while the link state machine is switched off), the
// direct-retry monitor over it, and the WireGuard endpoint flip detector.
// Bring-up makes all three anew and runs the two monitors on the
// bring-up's context; the peer-list application reads them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/linklog/emitter.h"
#include "internal/agent/peerpath.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/protocol/device.h"
#include "internal/wg/tunnel.h"

namespace kavri::agent {

class FallbackMonitor {
 public:
  // derpAvail tells whether a relay can carry traffic; a peer whose
  // handshake is older than threshold goes to the relay; graceDur keeps a
  // peer the direct-retry monitor took off the relay from falling back at
  // once.
  // The threshold is taken as at least 180 s, WireGuard's reject-after
  // time (a lower setting is logged once).
  FallbackMonitor(std::shared_ptr<wg::Tunnel> tun, std::function<bool()> derpAvail, base::Duration threshold,
                  base::Duration graceDur, const base::Clock& clock = base::RealClock());

  // Checks the peers every interval (2 s when 0 or less) until ctx ends.
  // The list is shared, not copied: it may be very large.
  void Run(const base::Context& ctx, base::Duration interval,
           const std::function<std::shared_ptr<const std::vector<protocol::Device>>()>& peers);
  // One check of the peer list at now.
  void Tick(base::Time now, const std::vector<protocol::Device>& peers);
  bool IsRelayed(const std::string& key) const;
  // True when the peer was on the relay.
  bool Unrelay(const std::string& key);
  std::vector<std::string> RelayedPeers() const;
  void SetGraceDuration(base::Duration d);
  // Signalled (one slot) when the relayed set changed.
  base::Signal Nudge() const { return nudge_; }
  const base::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<wg::Tunnel> tun_;
  std::function<bool()> derpAvail_;
  base::Duration threshold_;
  mutable std::mutex mu_;
  std::map<std::string, bool> relayed_;      // guarded by mu_
  std::map<std::string, base::Time> grace_;  // guarded by mu_
  base::Duration graceDur_;                  // guarded by mu_
  base::Signal nudge_;
  const base::Clock& clock_;
};

class DirectProbeMonitor {
 public:
  explicit DirectProbeMonitor(std::shared_ptr<FallbackMonitor> fb) : fb_(std::move(fb)) {}
  // Lets relayed peers try the direct path again every interval until ctx
  // ends; an interval of 0 or less does nothing.
  void Run(const base::Context& ctx, base::Duration interval);
  // Takes every relayed peer off the relay.
  void Tick();

 private:
  std::shared_ptr<FallbackMonitor> fb_;
};

class EndpointFlipDetector {
 public:
  void SetEmitter(std::shared_ptr<linklog::Emitter> emitter);
  // Peer text (first 8 characters of its key) → the endpoint now
  // configured; a change of a known peer's endpoint is a "wgendp:flip".
  void Observe(const std::map<std::string, EndpointInfo>& current);

 private:
  std::mutex mu_;
  std::map<std::string, EndpointInfo> last_;   // guarded by mu_
  std::shared_ptr<linklog::Emitter> emitter_;  // guarded by mu_
};

}  // namespace kavri::agent
