// The link state machine as the agent core drives it: per peer, direct
// path or relay. One machine per bring-up; the agent asks it for each
// peer's link mode and endpoint hints, feeds it probes and peer-list facts,
// and re-applies the peer configuration when it nudges.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/linklog/emitter.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/walltime.h"
#include "internal/netx/addr.h"

namespace kavri::agent::linkfsm {

using Key = std::array<uint8_t, 32>;

// Link states; texts "init", "relay_only", "direct_preferred",
// "direct_degrade", "direct_lost".
enum class State { kInit, kRelayOnly, kDirectPreferred, kDirectDegrade, kDirectLost };

inline std::string_view String(State s) {
  switch (s) {
    case State::kInit:
      return "init";
    case State::kRelayOnly:
      return "relay_only";
    case State::kDirectPreferred:
      return "direct_preferred";
    case State::kDirectDegrade:
      return "direct_degrade";
    case State::kDirectLost:
      return "direct_lost";
  }
  return "unknown";
}

// The tuning record. A zero field in an override keeps the default.
// Every duration is a monotonic span; the defaults are DefaultConfig's.
struct Config {
  base::Duration ProbeActiveInterval{};
  base::Duration ProbeProbingInterval{};
  base::Duration ProbeTimeout{};
  base::Duration CooldownSoft{};
  base::Duration CooldownHard{};
  int SamplesBackToDirect = 0;
  int SamplesBackToDirectStrict = 0;
  double QualityRatio = 0;
  base::Duration RelayRTTHighBypass{};
  base::Duration CallMeMaybeThrottle{};
  base::Duration LossWindow{};
  int FailRoundsToRelayOnly = 0;
  base::Duration UnstableLookback{};
  int UnstableFlipsTrigger = 0;
  base::Duration UnstableDuration{};
  base::Duration WGFreshHandshakeWindow{};
  base::Duration WGStaleHandshakeWindow{};
  int DegradeConsecBad = 0;
  int DetectMult = 0;
  base::Duration MaxDegradeDwell{};
  double DegradeRTTRatio = 0;
  base::Duration RelayRTTCoLocatedFloor{};
  base::Duration AbsoluteHealthyDirectRTT{};
  bool QualityRerouteEnabled = false;
  bool QualityRerouteMeasure = false;
  base::Duration LANRerouteCeiling{};
  base::Duration LANRecoverCeiling{};
  int LANDirectMaxLossPct = 0;
  double LANRelayAdvantageRatio = 0;
  double CrossNetRerouteRatio = 0;
  double RelayFastRerouteRatio = 0;
  double QualityRecoverRatio = 0;
  base::Duration QualityRerouteDwell{};
  base::Duration QualityRecoverStableDuration{};
  double RelayJitterRerouteGuard = 0;
  bool RecoverSymmetryEnabled = false;
  double RecoverSymmetryRatio = 0;
  base::Duration RelayRegionStableCooldown{};
  int WatchBandMaxLossPct = 0;
  bool CompareProbeEnabled = false;
  bool StabilityEnabled = false;
  int StabilityK = 0;
  int StabilitySymmetricK = 0;
  base::Duration StabilitySettleWindow{};
  base::Duration StabilityReattemptCap{};
  base::Duration StabilityReattemptCapStatic{};
  bool WarmupEnabled = false;
  base::Duration WarmupWindow{};
  base::Duration SettleFloor{};
  base::Duration MinRewarmInterval{};
  base::Duration LearnedEndpointTTL{};
  int LearnedEndpointMax = 0;
  int RoamGraceRounds = 0;
  base::Duration RoamGraceWindow{};
  base::Duration RoamGraceProbeInterval{};
  base::Duration RoamHoldMax{};
  base::Duration RelayOnlyConfirmWindow{};
  base::Duration QualityRecoverDipTolerance{};
};

// The built-in tuning.
Config DefaultConfig();
// Takes every non-zero tunable field of override into base. The three
// switches QualityRerouteEnabled, QualityRerouteMeasure and
// StabilityEnabled are only ever turned on by it; RecoverSymmetryEnabled,
// RecoverSymmetryRatio, CompareProbeEnabled, StabilityReattemptCapStatic
// and WarmupEnabled are never taken from an override.
void MergeConfig(Config& base, const Config& override);

// How the machine reaches peers: the disco sender adapter over the
// transport bind and the relay client. Called only without the machine's
// lock; the probe sends' errors are ignored.
class DiscoSender {
 public:
  virtual ~DiscoSender() = default;
  virtual std::vector<netx::AddrPort> ResolveDirectTargets(const Key& peer) = 0;
  // Always given an empty list.
  virtual base::Status SendCallMeMaybe(const Key& peer, const std::vector<netx::AddrPort>& endpoints) = 0;
  virtual base::Status SendDirectProbe(const Key& peer, const std::vector<netx::AddrPort>& targets,
                                       std::span<const uint8_t> packet) = 0;
  virtual base::Status SendRelayProbe(const Key& peer, std::span<const uint8_t> packet) = 0;
  virtual base::Status SendRelayProbeVia(const std::string& region, const Key& peer,
                                         std::span<const uint8_t> packet) = 0;
};

// The agent's metrics adapter. Called without the machine's lock.
class MetricsHook {
 public:
  virtual ~MetricsHook() = default;
  virtual void OnAggregate(int softCooldowns, int hardCooldowns, int unstablePeers) = 0;
  virtual void OnDiscoProbe(std::string_view result, std::string_view path) = 0;
  virtual void OnDiscoRTT(std::string_view path, base::Duration rtt) = 0;
  // match: "match", "mismatch" or "unknown".
  virtual void OnDiscoRaddrMatch(std::string_view path, std::string_view match) = 0;
  virtual void OnStateTransition(State from, State to) = 0;
};

// Where WireGuard last authenticated a peer over UDP.
struct WGAuthenticated {
  netx::AddrPort Addr;                      // invalid when it never did
  base::Duration Age = base::kMaxDuration;  // how long ago
};

// What WireGuard does for a peer right now.
class WGStateProvider {
 public:
  virtual ~WGStateProvider() = default;
  // The live endpoint ("derp:..." when relayed); empty when unknown.
  virtual std::string PeerEndpoint(const Key& peer) = 0;
  // PeerEndpoint into `out`, whose storage a caller asking about many
  // peers in a row keeps.
  virtual void PeerEndpointInto(const Key& peer, std::string& out) { out = PeerEndpoint(peer); }
  virtual base::Duration PeerHandshakeAge(const Key& peer) = 0;
  // The UDP source of the last packet that authenticated as the peer (a
  // handshake message or a transport packet that opened under its
  // session), whatever endpoint is configured; none when unknown.
  virtual WGAuthenticated PeerAuthenticatedDirect(const Key& peer) {
    (void)peer;
    return {};
  }
};

class WGStateProvider;

// Offered by a WGStateProvider that can freeze its answers for a set of
// peers in one pass (the machine asks with dynamic_cast).
class WGStateSnapshotter {
 public:
  virtual ~WGStateSnapshotter() = default;
  virtual std::shared_ptr<WGStateProvider> SnapshotWGState(const std::vector<Key>& peers) = 0;
};

// This node's NAT mapping as the endpoint discovery classified it.
enum class NATClass { kUnknown = 0, kCone = 1, kSymmetric = 2 };

// "unknown", "cone", "symmetric".
inline std::string_view String(NATClass c) {
  switch (c) {
    case NATClass::kCone:
      return "cone";
    case NATClass::kSymmetric:
      return "symmetric";
    default:
      return "unknown";
  }
}

// One peer's path figures for the link-status report. Durations are 0
// while unknown.
struct PeerSnapshot {
  linkfsm::State State = linkfsm::State::kInit;
  base::Duration RTTDirect{};
  base::Duration RTTRelay{};
  int LossPct = 0;
  base::Duration DirectJitter{};
  base::Duration RelayJitter{};
  int RelayLossPct = 0;
  // Region name to whole milliseconds; none when no region qualifies.
  std::optional<std::map<std::string, int64_t>> RelayRTTByRegion;
  bool Settled = false;
  bool RelayNoAdvantage = false;
  uint64_t RaddrMatchTotal = 0;
  uint64_t RaddrMismatchTotal = 0;
  // Absent while relay congestion is unknown.
  std::optional<bool> RelayCongested;
  std::optional<uint64_t> RelayBusyEpisodes;
};

struct EndpointHints {
  netx::AddrPort VerifiedDirect;  // invalid when none
  bool HoldLiveDirect = false;
};

// One listed peer's pin, as the peer-list application hands it over.
struct PeerPin {
  Key peer{};
  std::string pin;  // "relay", "direct" or empty
};

// What the machine says of a pinned peer: its link mode and endpoint
// hints once the pin is set.
struct PinnedPeer {
  std::string linkMode;
  EndpointHints hints;
};

// One listed peer's path facts, as the peer-list application hands them
// over.
struct PeerPathFacts {
  Key peer{};
  bool lan = false;
  bool staticEndpoint = false;
  bool relayNoAdvantage = false;
};

class LinkFSM {
 public:
  virtual ~LinkFSM() = default;

  virtual void SetSelfPubKey(const Key& key) = 0;
  virtual void SetForceRelay(bool on) = 0;
  virtual void SetMetricsHook(std::shared_ptr<MetricsHook> hook) = 0;
  virtual void SetWGStateProvider(std::shared_ptr<WGStateProvider> provider) = 0;
  virtual void SetEmitter(std::shared_ptr<linklog::Emitter> emitter) = 0;
  // Ticks until ctx ends.
  virtual void Run(const base::Context& ctx) = 0;
  // Signalled when the agent should re-apply the peer configuration; read
  // the reason with TakePendingReason.
  virtual base::Signal Nudges() = 0;
  // The reason of the last nudge, cleared by the call; empty when none.
  virtual std::string TakePendingReason() = 0;

  virtual void OnDirectProbeReceived(const Key& sender, const netx::AddrPort& src,
                                     std::span<const uint8_t> payload) = 0;
  virtual void OnRelayProbeReceivedAtVia(const Key& sender, std::span<const uint8_t> payload, base::Time recvAt,
                                         const std::string& region) = 0;
  virtual void NotifyRecvRestart() = 0;
  virtual void OnNetworkChange() = 0;
  virtual void NotifyRelayRegionChanged(const Key& peer) = 0;
  virtual void NotifyRelayRegionSetChanged() = 0;

  virtual void AddPeer(const Key& peer) = 0;
  virtual void RemovePeer(const Key& peer) = 0;
  // "direct" or "relay".
  virtual std::string LinkMode(const Key& peer) = 0;
  // pin: "relay", "direct" or empty.
  virtual void SetPeerPin(std::string_view pin, const Key& peer) = 0;
  virtual void SetPeerLAN(bool lan, const Key& peer) = 0;
  virtual void SetPeerStaticEndpoint(bool isStatic, const Key& peer) = 0;
  virtual void SetPeerRelayNoAdvantage(bool noAdvantage, const Key& peer) = 0;
  virtual void SetPeerAltRegions(const std::map<Key, std::vector<std::string>>& regions) = 0;
  // The verified direct endpoint and whether to keep the direct path warm
  // while relayed; (invalid, false) for an unknown peer.
  virtual linkfsm::EndpointHints EndpointHints(base::Time now, const Key& peer) = 0;

  // The same for many peers at once, in the order given: the peer-list
  // application of a large mesh makes one call per step rather than one
  // per peer, each of which would wait for the tick. These forms do what
  // the single ones do, peer by peer.
  virtual void AddPeers(const std::vector<Key>& peers) {
    for (const auto& k : peers) AddPeer(k);
  }
  virtual void RemovePeers(const std::vector<Key>& peers) {
    for (const auto& k : peers) RemovePeer(k);
  }
  // SetPeerPin, then LinkMode and EndpointHints, of each peer.
  virtual std::vector<PinnedPeer> PinPeers(base::Time now, const std::vector<PeerPin>& pins) {
    std::vector<PinnedPeer> out;
    out.reserve(pins.size());
    for (const auto& p : pins) {
      SetPeerPin(p.pin, p.peer);
      out.push_back({LinkMode(p.peer), EndpointHints(now, p.peer)});
    }
    return out;
  }
  // SetPeerLAN, SetPeerStaticEndpoint and SetPeerRelayNoAdvantage of each.
  virtual void SetPeerPathFacts(const std::vector<PeerPathFacts>& facts) {
    for (const auto& f : facts) {
      SetPeerLAN(f.lan, f.peer);
      SetPeerStaticEndpoint(f.staticEndpoint, f.peer);
      SetPeerRelayNoAdvantage(f.relayNoAdvantage, f.peer);
    }
  }

  // Whether every peer is held on the relay.
  virtual bool ForceRelay() = 0;
  // Relay congestion as the disconnect monitor sees it; a zero at means now.
  virtual void SetPeerRelayCongestedAt(const Key& peer, bool congested, base::Time at) = 0;
  // The peer's path figures for the link-status report; zero for an
  // unknown peer.
  virtual PeerSnapshot SnapshotForPeer(const Key& peer) = 0;

  virtual void SetQualityRerouteMode(bool measure, bool enforce) = 0;
  virtual void SetRecoverSymmetry(bool on) = 0;
  virtual void SetStabilityEnabled(bool on) = 0;
  virtual void SetLocalNATSignal(NATClass cls, bool lowConfidence) = 0;
  // The class as an integer: 1 cone, 2 symmetric, anything else unknown.
  virtual void SetLocalNATSignalExternal(int cls, bool lowConfidence) = 0;
  // This node's public endpoint was reported anew.
  virtual void OnLocalEndpointChanged(const std::string& endpoint) = 0;
  // A peer's endpoint changed.
  virtual void OnPeerEndpointChanged(const Key& peer, const std::string& endpoint) = 0;
  // WireGuard was seen talking to the peer directly at addr: may start a
  // roam trial there while the peer's intent is the relay.
  virtual void OnObservedDirectEndpoint(const Key& peer, const netx::AddrPort& addr) = 0;
  virtual void OnObservedDirectEndpointAt(const Key& peer, const netx::AddrPort& addr, base::Time now) = 0;
};

// A machine with the given tuning, probing through sender; every time it
// keeps is a reading of clock, which must outlive it.
std::shared_ptr<LinkFSM> New(const Config& cfg, std::shared_ptr<DiscoSender> sender,
                             const base::Clock& clock = base::RealClock());

}  // namespace kavri::agent::linkfsm
