// The relay controller: region choice for sends, the liveness ticks with
// their hold-downs, the paced failback migration and the preferred regions.
#include "internal/agent/relay_controller.h"

#include <algorithm>
#include <random>

#include "internal/base/fnv.h"
#include "internal/netx/addr.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {

// Chooses relay regions for peers from state that the ticks and the peer list keep up to date.
// Each tick samples the clients' connections, evicts or admits regions, releases queued failback
// peers and puts due preferences in force; sends then read the alive set, the pins and the
// preferences. One mutex guards all of this, and the methods ending in Locked expect it held.
// Region callbacks are gathered under the mutex and run after it is released. A separate rule at
// the end tells whether a relay shares an address with either end of a pair.
constexpr base::Duration kSmallDelayMax = 2500ms;
constexpr base::Duration kLargeDelayMax = 10s;
constexpr base::Duration kDeathWindow = 300s;
constexpr base::Duration kUnstableHoldDown = 300s;
constexpr base::Duration kHoldDown = 60s;
constexpr base::Duration kMigrateGap = 10s;
constexpr base::Duration kPrefHoldDown = 60s;

base::Duration uniform(base::Duration max) {
  // One generator per thread, seeded on first use, so drawing needs no lock of its own. The
  // distribution includes both zero and max.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(0, max.count());
  return base::Duration(d(rng));
}

// An entry exactly at the cut stays.
void pruneBefore(std::vector<base::SteadyTime>& v, base::SteadyTime cut) {
  std::erase_if(v, [&](base::SteadyTime x) { return x < cut; });
}

}  // namespace

// Ordering the keys first makes the hash symmetric, so both ends of a pair get the same value
// whichever key is their own.
uint64_t pairHash(const wg::Key& a, const wg::Key& b) {
  const wg::Key& lo = a < b ? a : b;
  const wg::Key& hi = a < b ? b : a;
  base::Fnv64a h;
  h.Bytes(lo).Bytes(hi);
  return h.Sum();
}

RelayController::RelayController(const std::vector<std::string>& rs, const std::map<std::string, wg::DerpClientPtr>& cs,
                                 const wg::Key& self)
    : selfPK(self), regions(rs) {
  // The pair home is an index into this list, so both ends must hold it in the same order. Given
  // {r3, r1, r2}, index 2 means r3 after sorting, not r2.
  if (!std::is_sorted(regions.begin(), regions.end())) std::sort(regions.begin(), regions.end());
  for (const auto& r : regions) {
    relayLiveness l;
    if (auto it = cs.find(r); it != cs.end()) l.cli = it->second;
    // A region whose client is down here starts dead but with no eviction on record, so the first
    // tick that finds it connected admits it without a hold-down.
    if (l.cli && l.cli->Connected()) alive[r] = true;
    clients[r] = std::move(l);
  }
}

std::shared_ptr<RelayController> NewRelayController(const std::vector<std::string>& regions,
                                                    const std::map<std::string, wg::DerpClientPtr>& clients,
                                                    const wg::Key& self) {
  return std::make_shared<RelayController>(regions, clients, self);
}

base::SteadyTime RelayController::now() const { return nowFn ? nowFn() : base::RealClock().Now(); }

base::Duration RelayController::smallDelay() {
  if (randFn) return std::clamp(randFn(), base::Duration::zero(), base::Duration(kSmallDelayMax));
  return uniform(kSmallDelayMax);
}

base::Duration RelayController::largeDelay() {
  if (randFn) return randFn();
  return uniform(kLargeDelayMax);
}

bool RelayController::aliveLocked(const std::string& region) const {
  auto it = alive.find(region);
  return it != alive.end() && it->second;
}

size_t RelayController::aliveCountLocked() const {
  size_t n = 0;
  for (const auto& [r, on] : alive) n += on ? 1 : 0;
  return n;
}

std::optional<std::string> RelayController::pairHomeLocked(const wg::Key& peer) const {
  if (regions.empty()) return std::nullopt;
  // The list's length is the modulus, so the two ends agree only while their region lists match,
  // and a change in length can move a peer's home.
  return regions[pairHash(selfPK, peer) % regions.size()];
}

bool RelayController::capableLocked(const wg::Key& peer) const {
  // No table yet means every peer counts as capable. Once a table is set, even an empty one, a
  // peer absent from it is not capable.
  if (!peerCaps) return true;
  auto it = peerCaps->find(peer);
  return it != peerCaps->end() && it->second.Capable;
}

// Rules in falling priority: manual pin, the home of a peer that is not capable, failback pin,
// applied preference, pair home, first other alive region. Apart from the manual pin and the last
// resorts, a dead region is passed over.
std::string RelayController::relayForSendLocked(const wg::Key& peer) {
  if (auto it = manualPin.find(peer); it != manualPin.end()) return it->second;
  if (!capableLocked(peer)) {
    std::string home;
    // peerCaps holds a value here, since capableLocked returns false only with a table set.
    if (auto it = peerCaps->find(peer); it != peerCaps->end()) home = it->second.Home;
    if (!home.empty() && aliveLocked(home)) return home;
    for (const auto& r : regions) {
      if (aliveLocked(r)) return r;
    }
    return regions.empty() ? std::string() : regions.front();
  }
  if (auto it = forcedSend.find(peer); it != forcedSend.end()) {
    if (aliveLocked(it->second)) return it->second;
    // The pin's region has died, so the pin is dropped for good and the choice falls through to
    // the preference and the pair home.
    forcedSend.erase(it);
  }
  if (auto it = appliedPref.find(peer); it != appliedPref.end() && !it->second.empty() && aliveLocked(it->second)) {
    return it->second;
  }
  auto home = pairHomeLocked(peer);
  if (!home) return "";
  if (aliveLocked(*home)) return *home;
  for (const auto& r : regions) {
    if (r != *home && aliveLocked(r)) return r;
  }
  // Nothing is alive: the dead pair home is still returned, so the result is empty only when there
  // are no regions.
  return *home;
}

void RelayController::noteKnownLocked(const wg::Key& peer) {
  // A peer that the applied list does not hold is not kept: the list's
  // next change would have nothing to prune it by.
  if (!peerCaps || peerCaps->contains(peer)) knownPeers.insert(peer);
}

std::string RelayController::RelayForSend(const wg::Key& peer) {
  std::lock_guard lk(mu);
  noteKnownLocked(peer);
  return relayForSendLocked(peer);
}

// Builds a fan-out rather than one choice: a manual pin alone, the live home of a peer that is not
// capable, or else the whole alive set. Failback pins and preferences do not narrow it.
std::vector<std::string> RelayController::RelayRegionsForSend(const wg::Key& peer) {
  std::lock_guard lk(mu);
  noteKnownLocked(peer);
  if (auto it = manualPin.find(peer); it != manualPin.end()) return {it->second};
  std::vector<std::string> out;
  out.reserve(regions.size());
  // Stays true for a peer that is not capable when its home is empty or dead, which widens its
  // fan-out to every alive region.
  bool all = true;
  if (!capableLocked(peer)) {
    auto it = peerCaps->find(peer);
    if (it != peerCaps->end() && !it->second.Home.empty() && aliveLocked(it->second.Home)) {
      out.push_back(it->second.Home);
      all = false;
    }
  }
  if (all) {
    for (const auto& r : regions) {
      if (aliveLocked(r)) out.push_back(r);
    }
  }
  if (out.empty()) {
    // With nothing alive, the single choice stands in, so the list is empty only when that choice
    // is empty too.
    if (auto one = relayForSendLocked(peer); !one.empty()) out.push_back(std::move(one));
  }
  return out;
}

// Lists the regions other than the pair home, dead ones included. With regions {a, b, c} and home
// c the result is {a, b}. The size check above the loop also guarantees that home holds a value.
std::vector<std::string> RelayController::AltRegionsForPeer(const wg::Key& peer) {
  std::lock_guard lk(mu);
  if (!peerCaps || regions.size() < 2) return {};
  auto it = peerCaps->find(peer);
  if (it == peerCaps->end() || !it->second.Capable) return {};
  auto home = pairHomeLocked(peer);
  std::vector<std::string> out;
  for (const auto& r : regions) {
    if (r != *home) out.push_back(r);
  }
  return out;
}

std::map<wg::Key, std::vector<std::string>> RelayController::AltRegionsForAllKnown() {
  std::set<wg::Key> known;
  {
    std::lock_guard lk(mu);
    // Copied so that the lock is free again before AltRegionsForPeer takes it; std::mutex is not
    // recursive. A peer that leaves the table in between yields an empty list and is left out.
    known = knownPeers;
  }
  std::map<wg::Key, std::vector<std::string>> out;
  for (const auto& k : known) {
    if (auto v = AltRegionsForPeer(k); !v.empty()) out[k] = std::move(v);
  }
  return out;
}

std::vector<std::string> RelayController::AliveSet() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& r : regions) {
    if (aliveLocked(r)) out.push_back(r);
  }
  return out;
}

RelayController::PeerCounts RelayController::Counts() {
  std::lock_guard lk(mu);
  return PeerCounts{.known = knownPeers.size(),
                    .manualPins = manualPin.size(),
                    .forced = forcedSend.size(),
                    .pendingPrefs = pendingPref.size(),
                    .appliedPrefs = appliedPref.size(),
                    .regionChanges = lastRegionChangeAt.size(),
                    .migrating = migrateQueue.size()};
}

void RelayController::SetManualRegion(const std::string& region, const wg::Key& peer) {
  SetManualRegions({{peer, region}});
}

// The parameter hides the member of the same name, so the loop walks the requested pins and not
// the controller's regions. If a peer appears twice, its last entry wins.
void RelayController::SetManualRegions(const std::vector<std::pair<wg::Key, std::string>>& regions) {
  std::lock_guard lk(mu);
  for (const auto& [peer, region] : regions) {
    if (region.empty()) {
      manualPin.erase(peer);
    } else {
      manualPin[peer] = region;
    }
  }
}

// ---- ticks, failback and preferences ----

void RelayController::regionChangeBatch::fire() const {
  // Must run without mu held, so that callbacks may call back into the controller. A peer can be
  // reported twice in one tick, once for its migration and once for its preference.
  if (perPeer) {
    for (const auto& p : peers) perPeer(p);
  }
  if (aliveChanged && setChanged) setChanged();
}

void RelayController::emitLocked(const linklog::Fields& f, std::string_view event) {
  // The emitter runs with mu held, so it must not call back into the controller.
  if (emitter) emitter->Emit(event, "", f);
}

// Example with evictions at 0 s and 100 s: up to 300 s both lie in the window and the hold is 300
// s. At 305 s the first has dropped out, the hold is 60 s again, and 205 s have passed since the
// second, so the region is admitted.
bool RelayController::admitLocked(relayLiveness& l, base::SteadyTime t) {
  if (base::IsUnset(l.lastEvict)) return true;
  pruneBefore(l.deathTimes, t - kDeathWindow);
  base::Duration hold = l.deathTimes.size() > 1 ? kUnstableHoldDown : kHoldDown;
  base::SteadyTime ref = std::max(l.lastAdmit, l.lastEvict);
  return t - ref >= hold;
}

void RelayController::evictLocked(const std::string& r, relayLiveness& l, base::SteadyTime t) {
  // Cleared before the event is emitted, so the count reported there no longer includes this
  // region.
  alive[r] = false;
  l.lastEvict = t;
  pruneBefore(l.deathTimes, t - kDeathWindow);
  l.deathTimes.push_back(t);
  std::erase_if(forcedSend, [&](const auto& e) { return e.second == r; });
  // Releasing these peers would send them back to a dead home. Their failback pins to another
  // region stay, and failbackPinLocked queues the known, capable ones afresh when the region
  // returns, which also keeps the queue free of duplicates.
  std::erase_if(migrateQueue, [&](const wg::Key& k) {
    auto home = pairHomeLocked(k);
    return home && *home == r;
  });
  emitLocked({{"region", r}, {"to", std::string("dead")}, {"alive", static_cast<int64_t>(aliveCountLocked())}},
             "relay:transition");
}

// Keeps a returning region from getting all its peers back at once: each known, capable peer whose
// pair home is r is pinned to the first other alive region and queued for release. With no other
// region alive there is nothing to pin to, and they return at once.
void RelayController::failbackPinLocked(const std::string& r) {
  if (knownPeers.empty()) return;
  std::string target;
  for (const auto& x : regions) {
    if (x != r && aliveLocked(x)) {
      target = x;
      break;
    }
  }
  if (target.empty()) return;
  size_t added = 0;
  for (const auto& k : knownPeers) {
    auto home = pairHomeLocked(k);
    if (!home || *home != r || !capableLocked(k)) continue;
    forcedSend[k] = target;
    migrateQueue.push_back(k);
    ++added;
  }
  // Backdated by one gap, so the first batch falls due after the jitter alone: a delay of 4 s
  // releases it from 4 s on, not 14 s. The queue is shared, so this also re-times peers still
  // waiting for another region.
  if (added > 0) lastMigrate = now() - kMigrateGap + largeDelay();
}

std::vector<wg::Key> RelayController::releaseBatchLocked(base::SteadyTime t) {
  if (migrateQueue.empty() || t - lastMigrate < kMigrateGap) return {};
  // A quarter of what remains, rounded up, so the queue always drains. Ten peers leave in batches
  // of 3, 2, 2, 1, 1 and 1.
  size_t n = (migrateQueue.size() + 3) / 4;
  std::vector<wg::Key> out(migrateQueue.begin(), migrateQueue.begin() + static_cast<std::ptrdiff_t>(n));
  migrateQueue.erase(migrateQueue.begin(), migrateQueue.begin() + static_cast<std::ptrdiff_t>(n));
  lastMigrate = t;
  return out;
}

void RelayController::Tick() {
  regionChangeBatch batch;
  {
    std::lock_guard lk(mu);
    base::SteadyTime t = now();
    if (pendingRebalance && t >= rebalanceAt) pendingRebalance = false;
    for (const auto& r : regions) {
      relayLiveness& l = clients[r];
      bool connected = l.cli && l.cli->Connected();
      if (connected) {
        l.badSamples = 0;
        if (!aliveLocked(r) && admitLocked(l, t)) {
          // Only a return after an eviction is paced; a region that was down since construction
          // takes its peers at once.
          if (!base::IsUnset(l.lastEvict)) failbackPinLocked(r);
          alive[r] = true;
          l.lastAdmit = t;
          emitLocked({{"region", r}, {"to", std::string("alive")}, {"alive", static_cast<int64_t>(aliveCountLocked())}},
                     "relay:transition");
          batch.aliveChanged = true;
        }
      } else {
        // A region without a client counts as down too. The count goes on rising for a spared last
        // region, so it can be evicted as soon as another one is admitted.
        ++l.badSamples;
        // The last alive region stays, however long its client is down.
        if (l.badSamples >= 2 && aliveLocked(r) && aliveCountLocked() > 1) {
          evictLocked(r, l, t);
          batch.aliveChanged = true;
        }
      }
    }
    for (const auto& k : releaseBatchLocked(t)) {
      forcedSend.erase(k);
      // Also starts the hold-down that SetPeerCapabilities applies to a new preference for this
      // peer.
      lastRegionChangeAt[k] = t;
      batch.peers.push_back(k);
    }
    for (auto it = pendingPref.begin(); it != pendingPref.end();) {
      if (it->second.armAt > t) {
        ++it;
        continue;
      }
      // Applied without looking at whether the region is alive; until it is, relayForSendLocked
      // passes over the preference.
      appliedPref[it->first] = it->second.region;
      lastRegionChangeAt[it->first] = t;
      emitLocked({{"region", it->second.region},
                  {"to", std::string("preferred-applied")},
                  {"alive", static_cast<int64_t>(aliveCountLocked())}},
                 "relay:transition");
      batch.peers.push_back(it->first);
      it = pendingPref.erase(it);
    }
    // Copied under the lock, so fire can run unlocked while a setter replaces the callbacks. A
    // replaced callback may therefore still run once more.
    batch.perPeer = onRegionChange;
    batch.setChanged = onRegionSetChange;
  }
  batch.fire();
}

void RelayController::Run(const base::Context& ctx) {
  bool expected = false;
  // Only the caller that flips the flag goes on. It is cleared at the end, so Run can be called
  // again after its context ends.
  if (!running.compare_exchange_strong(expected, true)) return;
  const base::Clock* clk;
  {
    std::lock_guard lk(mu);
    // Read once: a later SetTickClock does not reach a running loop, and the clock must outlive
    // it.
    clk = tickClock ? tickClock : &base::RealClock();
  }
  Tick();
  base::Ticker ticker(*clk, kTick);
  while (ticker.Wait(ctx)) Tick();
  ticker.Stop();
  running.store(false);
}

void RelayController::SetPeerCapabilities(const std::map<wg::Key, PeerCap>& caps) {
  regionChangeBatch batch;
  {
    std::lock_guard lk(mu);
    base::SteadyTime t = now();
    peerCaps = caps;
    // Peers that left the list: nothing of theirs is kept (a list that
    // shrinks from many thousands of peers gives that memory back).
    auto gone = [&caps](const wg::Key& k) { return !caps.contains(k); };
    auto goneEntry = [&gone](const auto& e) { return gone(e.first); };
    std::erase_if(knownPeers, gone);
    std::erase_if(appliedPref, goneEntry);
    std::erase_if(lastRegionChangeAt, goneEntry);
    std::erase_if(pendingPref, goneEntry);
    std::erase_if(forcedSend, goneEntry);
    std::erase_if(manualPin, goneEntry);
    std::erase_if(migrateQueue, gone);
    for (const auto& [k, c] : caps) {
      // An applied preference of such a peer stays stored but has no effect, because the send
      // choice tests capability first.
      if (!c.Capable) continue;
      const std::string& p = c.PreferredRegion;
      std::string a;
      if (auto it = appliedPref.find(k); it != appliedPref.end()) a = it->second;
      // Also the case of a preference that flips back before its change was armed, so the pending
      // change is cancelled.
      if (p == a) {
        pendingPref.erase(k);
        continue;
      }
      // The skipped change is not remembered. With a applied at 0 s, a list asking for b at 30 s
      // does nothing, and b needs another list once 60 s have passed.
      if (auto it = lastRegionChangeAt.find(k); it != lastRegionChangeAt.end() && t - it->second < kPrefHoldDown) {
        continue;
      }
      if (!p.empty()) {
        // The same region keeps its arm time; otherwise lists arriving in quick succession would
        // keep pushing the change back.
        if (auto it = pendingPref.find(k); it != pendingPref.end() && it->second.region == p) continue;
        pendingPref[k] = pendingPrefEntry{p, t + smallDelay()};
        continue;
      }
      pendingPref.erase(k);
      // A withdrawal takes effect here rather than at a tick. The empty entry reads as no
      // preference, both in the send choice and in the comparison above.
      appliedPref[k] = "";
      lastRegionChangeAt[k] = t;
      batch.peers.push_back(k);
    }
    batch.perPeer = onRegionChange;
  }
  batch.fire();
}

void RelayController::Rebalance(const std::string& reason) {
  std::lock_guard lk(mu);
  // A second call before the first falls due replaces its time, so one rebalance is pending at
  // most.
  base::Duration d = largeDelay();
  rebalanceAt = now() + d;
  pendingRebalance = true;
  emitLocked({{"jitterMs", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())},
              {"reason", reason}},
             "relay:rebalance-scheduled");
}

bool RelayController::RebalancePending() {
  std::lock_guard lk(mu);
  return pendingRebalance;
}

size_t RelayController::MigrateQueueLen() {
  std::lock_guard lk(mu);
  return migrateQueue.size();
}

void RelayController::SetEmitter(std::shared_ptr<linklog::Emitter> e) {
  std::lock_guard lk(mu);
  emitter = std::move(e);
}

void RelayController::SetOnRegionChange(std::function<void(const wg::Key&)> fn) {
  std::lock_guard lk(mu);
  onRegionChange = std::move(fn);
}

void RelayController::SetOnRegionSetChange(std::function<void()> fn) {
  std::lock_guard lk(mu);
  onRegionSetChange = std::move(fn);
}

void RelayController::SetNowFn(std::function<base::SteadyTime()> fn) {
  std::lock_guard lk(mu);
  // The function is called with mu held, so it must not call back into the controller.
  nowFn = std::move(fn);
}

void RelayController::SetRandFn(std::function<base::Duration()> fn) {
  std::lock_guard lk(mu);
  randFn = std::move(fn);
}

void RelayController::SetTickClock(const base::Clock* clock) {
  std::lock_guard lk(mu);
  tickClock = clock;
}

// ---- no-advantage rule ----

namespace {

std::optional<netx::Addr> addrOf(const std::string& hostPort) {
  auto ap = netx::AddrPort::Parse(hostPort);
  if (!ap) return std::nullopt;
  return ap->addr().Unmap();
}

}  // namespace

bool relayNoAdvantageFor(const std::string& region, const std::vector<protocol::DerpRegion>& regions,
                         const std::string& ownEndpoint, const protocol::Device& peer) {
  if (region.empty()) return false;
  auto it =
      std::find_if(regions.begin(), regions.end(), [&](const protocol::DerpRegion& r) { return r.RegionID == region; });
  if (it == regions.end()) return false;
  auto host = netx::Addr::Parse(it->Hostname);
  // A host name is not resolved, so a relay known by name gives false even if it runs on one of
  // the ends.
  if (!host) return false;
  netx::Addr relay = host->Unmap();
  auto same = [&](const std::string& ep) {
    auto a = addrOf(ep);
    return a && *a == relay;
  };
  if (!ownEndpoint.empty() && same(ownEndpoint)) return true;
  if (peer.Endpoint && same(*peer.Endpoint)) return true;
  // An endpoint that does not parse simply fails to match, and the search goes on with the next
  // one.
  for (const auto& e : peer.LocalEndpoints) {
    if (same(e)) return true;
  }
  return false;
}

}  // namespace kavri::agent
