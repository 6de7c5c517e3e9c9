// The disconnect tests' window into the Agent and the monitor, and a probe
// transport whose answers a test sets.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/agent/disconnect.h"

namespace kavri::agent {

struct disconnectTestAccess {
  static std::vector<probePeer> disconnectPeers(Agent& a) { return a.disconnectPeers(); }
  static std::pair<relaySignals, bool> gatherRelaySignals(Agent& a) { return a.gatherRelaySignals(); }
  static void zeroRelayWedge(Agent& a) { a.zeroRelayWedge(); }
  static void setLinkFSM(Agent& a, std::shared_ptr<linkfsm::LinkFSM> fsm) {
    std::lock_guard lk(a.mu);
    a.relay.linkfsm = std::move(fsm);
  }
  static std::map<std::string, std::string>& downEndpoint(disconnectMonitor& m) { return m.downEndpoint; }
};

// Answers every probe from a table of targets (absent: not ok).
class fakeProbeTransport final : public probeTransport {
 public:
  probeResult Probe(const base::Context&, const std::string& target) override {
    std::lock_guard lk(mu);
    calls++;
    auto it = ok.find(target);
    if (it == ok.end() || !it->second) return {};
    return probeResult{1.5, true};
  }
  void set(const std::string& target, bool up) {
    std::lock_guard lk(mu);
    ok[target] = up;
  }
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::map<std::string, bool> ok;
  int calls = 0;
};

}  // namespace kavri::agent
