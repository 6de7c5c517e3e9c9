// The relay controller: per peer, the relay region (or regions) that
// relayed packets go through, and the set of regions alive enough to carry
// traffic. One controller per installed set of relay clients; the transport
// bind asks it for every relayed packet.
//
// The choice rests on the alive set (kept by the 5 s tick from the clients'
// connection state), manual and failback pins, each peer's capability and
// its preferred region. Without pins or preferences both ends of a pair
// choose the same region, the pair home, from the two public keys.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/linklog/emitter.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/protocol/derp.h"
#include "internal/protocol/device.h"
#include "internal/wg/bind.h"

namespace kavri::agent {

// A peer's relay capability from the peer list.
struct PeerCap {
  bool Capable = false;         // the peer's failoverCapable
  std::string Home;             // its homeRegionID
  std::string PreferredRegion;  // its preferredRegion
};

// The pair home's hash: FNV-1a 64 over the smaller key then the larger.
uint64_t pairHash(const wg::Key& a, const wg::Key& b);

// True when the region's host (in regions) is an address literal equal to
// the address of ownEndpoint, of the peer's endpoint or of one of its LAN
// endpoints: the relay runs on one of the two ends.
bool relayNoAdvantageFor(const std::string& region, const std::vector<protocol::DerpRegion>& regions,
                         const std::string& ownEndpoint, const protocol::Device& peer);

class RelayController final : public wg::RelaySelector, public wg::multiRegionSelector {
 public:
  // Use NewRelayController.
  RelayController(const std::vector<std::string>& regions, const std::map<std::string, wg::DerpClientPtr>& clients,
                  const wg::Key& self);

  // ---- choice (every relayed packet) ----
  std::string RelayForSend(const wg::Key& peer) override;
  std::vector<std::string> RelayRegionsForSend(const wg::Key& peer) override;
  std::vector<std::string> AltRegionsForPeer(const wg::Key& peer);
  std::map<wg::Key, std::vector<std::string>> AltRegionsForAllKnown();
  // Sorted ascending.
  std::vector<std::string> AliveSet();
  // Pins the peer to the region; an empty region removes the pin.
  void SetManualRegion(const std::string& region, const wg::Key& peer);
  // The same for many peers under one lock, in the order given.
  void SetManualRegions(const std::vector<std::pair<wg::Key, std::string>>& regions);
  // How many entries the controller keeps per kind of per-peer state.
  struct PeerCounts {
    size_t known = 0, manualPins = 0, forced = 0, pendingPrefs = 0, appliedPrefs = 0, regionChanges = 0, migrating = 0;
    bool operator==(const PeerCounts&) const = default;
  };
  PeerCounts Counts();

  // ---- peer list ----
  // Replaces the capability table and takes in the preferred regions;
  // forgets every peer the table no longer holds (pins, preferences, the
  // known set, pending migrations).
  void SetPeerCapabilities(const std::map<wg::Key, PeerCap>& caps);
  // Schedules a rebalance after a jitter of 0 to 10 s.
  void Rebalance(const std::string& reason);
  bool RebalancePending();
  size_t MigrateQueueLen();

  // ---- ticks ----
  // One tick at once, then every 5 s until ctx ends; a second concurrent
  // call returns at once.
  void Run(const base::Context& ctx);
  // One tick (Run's body).
  void Tick();

  // ---- wiring ----
  void SetEmitter(std::shared_ptr<linklog::Emitter> emitter);
  void SetOnRegionChange(std::function<void(const wg::Key&)> fn);
  void SetOnRegionSetChange(std::function<void()> fn);
  // Replaces the clock of the ticks and of the stored times.
  void SetNowFn(std::function<base::SteadyTime()> fn);
  // Replaces the random draw of the delays (clamped to 2.5 s for the small
  // one, unchanged for the large one).
  void SetRandFn(std::function<base::Duration()> fn);
  // The clock Run waits on (the real one unless set); tests give the fake
  // clock whose Now is also the nowFn.
  void SetTickClock(const base::Clock* clock);

  static constexpr base::Duration kTick = std::chrono::seconds(5);

 private:
  struct relayLiveness {
    wg::DerpClientPtr cli;
    int64_t badSamples = 0;
    base::SteadyTime lastAdmit{};
    base::SteadyTime lastEvict{};
    std::vector<base::SteadyTime> deathTimes;
  };
  struct pendingPrefEntry {
    std::string region;
    base::SteadyTime armAt{};
  };
  struct regionChangeBatch {
    std::function<void(const wg::Key&)> perPeer;
    std::vector<wg::Key> peers;
    std::function<void()> setChanged;
    bool aliveChanged = false;
    void fire() const;
  };

  base::SteadyTime now() const;  // mu held
  base::Duration smallDelay();   // mu held
  base::Duration largeDelay();   // mu held
  std::optional<std::string> pairHomeLocked(const wg::Key& peer) const;
  std::string relayForSendLocked(const wg::Key& peer);
  void noteKnownLocked(const wg::Key& peer);
  bool capableLocked(const wg::Key& peer) const;
  bool aliveLocked(const std::string& region) const;
  size_t aliveCountLocked() const;
  void emitLocked(const linklog::Fields& f, std::string_view event);
  bool admitLocked(relayLiveness& l, base::SteadyTime t);
  void evictLocked(const std::string& r, relayLiveness& l, base::SteadyTime t);
  void failbackPinLocked(const std::string& r);
  std::vector<wg::Key> releaseBatchLocked(base::SteadyTime t);

  std::mutex mu;
  const wg::Key selfPK;
  std::vector<std::string> regions;
  std::map<std::string, relayLiveness> clients;
  std::map<std::string, bool> alive;
  std::shared_ptr<linklog::Emitter> emitter;
  std::function<base::SteadyTime()> nowFn;
  std::function<base::Duration()> randFn;
  std::vector<wg::Key> migrateQueue;
  base::SteadyTime lastMigrate{};
  bool pendingRebalance = false;
  base::SteadyTime rebalanceAt{};
  std::map<wg::Key, std::string> manualPin;
  std::map<wg::Key, std::string> forcedSend;
  std::set<wg::Key> knownPeers;
  std::optional<std::map<wg::Key, PeerCap>> peerCaps;
  std::map<wg::Key, pendingPrefEntry> pendingPref;
  std::map<wg::Key, std::string> appliedPref;
  std::map<wg::Key, base::SteadyTime> lastRegionChangeAt;
  std::function<void(const wg::Key&)> onRegionChange;
  std::function<void()> onRegionSetChange;
  const base::Clock* tickClock = nullptr;
  std::atomic<bool> running{false};
};

std::shared_ptr<RelayController> NewRelayController(const std::vector<std::string>& regions,
                                                    const std::map<std::string, wg::DerpClientPtr>& clients,
                                                    const wg::Key& self);

}  // namespace kavri::agent
