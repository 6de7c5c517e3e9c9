// Mock: the in-memory tunnel. It moves no packets; it records the peer
// list it is given and reports it back, so the agent runs without the
// privileges a TUN device needs. Tests read what it was told.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/wg/tunnel.h"

namespace kavri::wg {

class Mock final : public Tunnel {
 public:
  std::shared_ptr<DualBind> Bind() override { return nullptr; }
  int EffectiveMTU() override;
  bool IsRunning() override;
  std::string Name() override { return "mock0"; }
  // Answers whether running or not.
  base::Result<wg::PeerStats> PeerStats(const std::string& publicKey) override;
  base::Result<std::vector<PeerInfo>> Peers() override;
  // Changed when the list differs from the last one, ignoring order and
  // KeepLiveDirect; the list is stored either way.
  base::Result<bool> SetPeers(const std::vector<Peer>& peers) override;
  base::Status Start() override;
  // The peers survive a stop.
  base::Status Stop() override;

  // For tests.
  void SetPeerStats(const std::string& publicKey, const wg::PeerStats& stats);
  void SetEffectiveMTU(int mtu);
  std::vector<Peer> LastPeers();

 private:
  std::mutex mu;
  bool running = false;                            // guarded by mu
  std::vector<Peer> lastPeers;                     // guarded by mu
  std::map<std::string, wg::PeerStats> peerStats;  // guarded by mu
  int effMTU = 0;                                  // guarded by mu
};

// Equal lists: the same length, and every new peer found by key in the old
// list and equal to it by peersEqual.
bool mockPeersEqual(const std::vector<Peer>& old, const std::vector<Peer>& now);

}  // namespace kavri::wg
