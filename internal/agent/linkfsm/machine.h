// Inside the link state machine: the per-peer record, the statistics
// helpers, the decision rules and the machine object. Only code of the
// machine (and its tests) includes this. Every time stored here is a
// reading of the machine's monotonic clock; base::kUnsetTime means unset.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/linkfsm/linkfsm.h"
#include "internal/base/sync.h"

namespace kavri::agent::linkfsm {

using base::Duration;
using base::SteadyTime;

// Round-trip averages in integer nanoseconds (an EWMA of 1/5 per sample and
// a jitter EWMA of the absolute deviation). Its own mutex; taken under the
// machine's lock.
class rttStats {
 public:
  void observe(Duration sample);
  Duration EWMA() const;
  Duration Jitter() const;
  int Count() const;
  void reset();

 private:
  mutable std::mutex mu_;
  int64_t ewma_ = 0;
  int64_t jitterEwma_ = 0;
  int count_ = 0;
};

// Pings sent and pongs received, for a windowed loss percentage. Reading
// trims what fell out of the window for good.
class lossStats {
 public:
  // A ping sent, or a pong received, at t. With `keep`, the entries
  // older than t - keep (which no read over that window would count) go
  // at once: a path whose loss is never read must not gather a time for
  // every probe for as long as the peer stays.
  void sent(SteadyTime t, Duration keep = Duration::max());
  void received(SteadyTime t, Duration keep = Duration::max());
  int LossPct(SteadyTime now, Duration window);

 private:
  void trimLocked(SteadyTime cutoff);

  std::mutex mu_;
  // Vectors, not deques: a window holds a few entries, and a deque's first
  // entry costs a block of half a kilobyte, for every peer of a large mesh.
  std::vector<SteadyTime> sentAt_;
  std::vector<SteadyTime> rcvdAt_;
};

struct Action {
  bool SendCallMeMaybe = false;
  bool CallMeMaybeThrottle = false;
  SteadyTime SwitchedAt{};
  std::string Reason;
};

struct pendingPing {
  SteadyTime sentAt{};
  std::string path;    // "direct" or "relay"
  std::string target;  // "ip:port", or "derp:" and the short peer text
  bool fromBurst = false;
  uint64_t group = 0;
  // The target came from learning alone, not from the peer list: its pong
  // vouches for nothing until WireGuard has authenticated the peer there.
  bool learnedOnly = false;
  // The first pong to a learned-only target that WireGuard had not proven
  // yet: taken after all when WireGuard proves the target before the ping
  // expires (answerSrc invalid while there is none).
  netx::AddrPort answerSrc{};
  SteadyTime answeredAt{};
  SteadyTime answerHandled{};
};

struct regionPending {
  std::string region;
  SteadyTime sentAt{};
};

// A direct endpoint learned from traffic.
struct learnedEP {
  netx::AddrPort addr;  // IPv4-mapped addresses stored as IPv4
  SteadyTime firstSeen{};
  SteadyTime lastSeen{};
  SteadyTime lastPongAt{};
  std::string source;  // "ping", "pong-mismatch" or "live"
  int episodes = 0;    // failed roam trials here since it last answered
  SteadyTime backoffUntil{};
};

// How long WireGuard's authentication of a peer at an address proves that
// address: two keepalive intervals (25 s) and a handshake's retry time
// (5 s). A peer that talks to us directly sends at least a keepalive
// every 25 s, so a proof older than this one means it no longer does.
inline constexpr Duration kAuthProofWindow = std::chrono::seconds(55);

// A roam trial; active while addr is valid.
struct roamState {
  netx::AddrPort addr;
  SteadyTime since{};
  int rounds = 0;
  bool held = false;
  SteadyTime holdSince{};
};

// The per-peer record. Guarded by the machine's lock.
struct peerLink {
  // Identity and state.
  Key pubkey{};
  State state = State::kInit;
  SteadyTime enteredAt{};
  std::string lastReason;
  SteadyTime lastSwitchAt{};

  // Direct sample counters; directRecent holds the newest outcome in bit 0
  // (1 a pong, 0 a timeout).
  int directConsecOK = 0;
  int directConsecBad = 0;
  uint16_t directRecent = 0;
  int directRecentN = 0;

  // Cooldown and instability.
  SteadyTime cooldownUntil{};
  SteadyTime unstableUntil{};
  std::vector<SteadyTime> flipsInLastMinute;  // oldest first

  // Path statistics.
  rttStats rttDirect, rttRelay;             // decision averages
  rttStats rttDirectRaw, rttRelayRaw;       // every sample
  mutable lossStats lossDirect, lossRelay;  // reading trims them
  uint64_t raddrMatchTotal = 0;
  uint64_t raddrMismatchTotal = 0;

  // Call-me-maybe.
  SteadyTime callMeMaybeLastSent{};
  uint64_t callMeMaybeSuppressed = 0;
  SteadyTime callMeMaybeLastBurstAt{};
  uint64_t callMeMaybeRecvSuppressed = 0;

  // Probe scheduling.
  SteadyTime lastDirectProbeAt{};
  SteadyTime lastRelayProbeAt{};
  SteadyTime relayOnlyConfirmUntil{};
  std::map<uint64_t, pendingPing> pendingPings;
  // Set when a pending ping keeps an answer that waits for WireGuard's
  // proof; the tick looks through the pings only then.
  bool answersAwaitProof = false;

  // Mode and live reconciliation.
  std::string lastLinkMode;
  std::string lastLiveKind;
  SteadyTime lastLiveFlipAt{};
  uint64_t liveFlipSuppressed = 0;
  SteadyTime lastReconcileNudgeAt{};
  Duration reconcileBackoff{};
  std::string pinMode;  // "relay", "direct" or empty

  // Receive latency.
  Duration lastRelayDequeueLatency{};
  Duration lastDirectDequeueLatency{};
  bool lastRelayMeasuredDuringChurn = false;
  bool lastDirectMeasuredDuringChurn = false;
  std::array<bool, 3> dequeueChurnRing{};
  int dequeueRingFill = 0;
  int dequeueRingPos = 0;

  // Warm-up.
  SteadyTime connectedAt{};
  SteadyTime warmupUntil{};
  bool settled = false;
  int settledCount = 0;

  // Facts from the peer list.
  bool directIsLAN = false;
  bool staticEndpoint = false;
  bool relayNoAdvantage = false;

  // Quality gates.
  SteadyTime qualBreachSince{};
  SteadyTime recoverGateSince{};
  SteadyTime recoverGateDipSince{};
  SteadyTime recoverGateHoldLastEmit{};
  SteadyTime recoverBlockedLastEmit{};
  SteadyTime shadowQualBreachSince{};
  bool shadowRerouteActive = false;
  SteadyTime relayRegionChangedAt{};

  // Relay regions.
  std::map<std::string, std::unique_ptr<rttStats>> rttByRegion;
  std::map<uint64_t, regionPending> pendingRegionProbes;
  std::vector<std::string> altRegions;
  SteadyTime lastRegionProbeAt{};
  std::map<std::string, SteadyTime> lastRegionObservedAt;

  // Stability pinning.
  NATClass natKnown = NATClass::kUnknown;
  bool natLowConfidence = false;
  int failedDirectEpisodes = 0;
  SteadyTime lastEpisodeAt{};
  SteadyTime directCommitDeadline{};
  bool autoPinnedRelay = false;
  std::string lastPeerEndpoint;
  std::string lastLocalEndpoint;
  SteadyTime stabilityEpoch{};

  // Relay congestion.
  SteadyTime relayCongestedSince{};
  uint64_t relayBusyEpisodes = 0;
  bool relayCongestionKnown = false;

  // Learned endpoints.
  std::vector<learnedEP> learned;
  netx::AddrPort verifiedDirect;
  // Where and when WireGuard last authenticated the peer over UDP, as a
  // tick read it: the engine's latest authenticated source, the only
  // address that is proven.
  netx::AddrPort authDirect;
  SteadyTime authDirectAt{};

  // Roam trial.
  roamState roam;
  netx::AddrPort pendingRoamPromoted;

  // Learned endpoints (learned.cc). An entry that WireGuard has proven
  // (authenticatedLocked) is never evicted by learning.
  void learnLocked(const netx::AddrPort& addr, SteadyTime now, std::string_view source, const Config& cfg);
  void pruneLearnedLocked(SteadyTime now, const Config& cfg);
  std::vector<netx::AddrPort> mergeLearnedTargetsLocked(const std::vector<netx::AddrPort>& targets, SteadyTime now,
                                                        const Config& cfg);
  std::pair<netx::AddrPort, bool> touchLearnedPongLocked(const netx::AddrPort& pongSource,
                                                         const netx::AddrPort& pingTarget, SteadyTime now);
  void updateVerifiedDirectLocked(const netx::AddrPort& addr, SteadyTime now, const Config& cfg);
  bool learnedHasLocked(const netx::AddrPort& addr) const;
  // Notes the engine's latest authenticated source for the peer (addr,
  // authenticated at `at`), read at now. It replaces the one before, whose
  // proof ends with it; while the proof holds the address is learned,
  // whatever the other learned entries are. True when it makes addr
  // proven that was not.
  bool noteAuthenticatedLocked(const netx::AddrPort& addr, SteadyTime at, SteadyTime now, const Config& cfg);
  // Whether addr is proven at now: the engine's latest authenticated
  // source for the peer, authenticated no longer than kAuthProofWindow ago.
  bool authenticatedLocked(const netx::AddrPort& addr, SteadyTime now) const;
  learnedEP* findLearnedLocked(const netx::AddrPort& addr);

  // Roam trials (roam.cc).
  bool roamActiveLocked() const { return roam.addr.IsValid(); }
  bool canStartRoamLocked(const netx::AddrPort& addr, SteadyTime now, const Config& cfg);
  void startRoamLocked(const netx::AddrPort& addr, SteadyTime now, const Config& cfg);
  std::string roamTickLocked(SteadyTime now, std::string_view liveKind, const Config& cfg);
  void endRoamLocked(SteadyTime now, std::string_view outcome, const Config& cfg);
  bool roamHeldDeadLocked(SteadyTime now, const Config& cfg);

  // Stability (stability.cc).
  bool recoverGated(SteadyTime now, const Config& cfg) const;
  bool stabilitySettled(SteadyTime now, const Config& cfg) const;
  void rearmEpisodesLocked();
};

// Decision rules (transitions.cc). d and r are the decision averages of
// the direct and relay path; 0 means unknown.
bool isQualityReason(std::string_view reason);
std::string_view linkModeForState(State s);
bool isDirectObserve(State s);
int samplesNeeded(const peerLink& p, SteadyTime now, const Config& cfg);
int directOKInLast(const peerLink& p, int k);
bool samplesGatePassed(const peerLink& p, SteadyTime now, const Config& cfg);
bool relayNoAdvantageActive(const peerLink& p, const Config& cfg);
double r1Ceiling(double r, const Config& cfg);
// In nanoseconds, fractional.
double crossNetRerouteThreshold(Duration r, const Config& cfg);
std::string degradeTriggered(const peerLink& p, const Config& cfg);
bool qualMarginBad(const peerLink& p, const Config& cfg);
bool qualBreachHolds(const peerLink& p, const Config& cfg);
bool watchBandStay(const peerLink& p, SteadyTime now, const Config& cfg);
std::string qualityRerouteTriggered(const peerLink& p, SteadyTime now, bool recvHealthy, SteadyTime breachSince,
                                    const Config& cfg);
bool recoverQualityHolds(const peerLink& p, const Config& cfg);
bool canRecoverToDirect(const peerLink& p, SteadyTime now, const Config& cfg);
std::string recoverBlockReason(const peerLink& p, SteadyTime now, const Config& cfg);
// Pure: the next state and what else to do; wg may be null.
std::pair<State, Action> evaluate(const peerLink& p, SteadyTime now, WGStateProvider* wg, bool recvHealthy,
                                  const Config& cfg);
void applyTransition(peerLink& p, State next, SteadyTime now, std::string_view reason, const Config& cfg);

// The per-state direct probe interval (0: no direct probing).
Duration probeIntervalForState(State s, const Config& cfg);
// Back-off before a new attempt after count failures, capped when cap > 0.
Duration reattemptDelayFor(int count, Duration cap);

// The tick's per-peer bookkeeping (gate.cc): work records and the steps.
struct gateHold {
  Key pk{};
  Duration rd{}, rr{};
  Duration open{}, need{};
  std::string state;
  int consecOK = 0;
  int samplesNeed = 0;
  Duration cooldownLeft{};
  bool gated = false;
  Duration dip{};
  bool emitHold = false;
  std::string blockReason;
};
struct shadowRerouteRecord {
  Key pk{};
  std::string reason;
  Duration rd{}, rr{};
  Duration threshold{};
  Duration dwell{};
};
std::optional<gateHold> recoverGateStepLocked(peerLink& p, SteadyTime now, const Config& cfg);
std::optional<shadowRerouteRecord> shadowRerouteStepLocked(peerLink& p, SteadyTime now, bool recvHealthy,
                                                           const Config& cfg);
// Both warm-up settle steps; next is the state this tick's evaluation chose.
void warmupSettleStepLocked(peerLink& p, SteadyTime now, bool recvHealthy, State next, const Config& cfg);
bool settleCheck(const peerLink& p, SteadyTime now, bool recvHealthy, const Config& cfg);
void seedDecisionFromRawAndSettle(peerLink& p);
// The events of the records, for the emit phase after the lock is gone.
void emitGateHold(linklog::Emitter& out, const gateHold& g);
void emitShadowReroute(linklog::Emitter& out, const shadowRerouteRecord& s);

// The first 8 characters of the key's standard base64 text.
std::string peerShort(const Key& k);
// The upper 32 bits of a nonce as 8 lower-case hexadecimal digits.
std::string nonceText(uint64_t nonce);
// A direct primary ping expired unanswered.
void recordDirectFailure(peerLink& p);
// WireGuard's answers for a set of peers, frozen for one tick.
struct frozenWGPeer {
  Duration age{};
  std::string endpoint;
  WGAuthenticated authenticated{};
};
struct frozenWGState final : WGStateProvider {
  std::map<Key, frozenWGPeer> peers;
  // Empty for a key it does not hold.
  std::string PeerEndpoint(const Key& peer) override;
  // The largest duration (never shaken hands) for a key it does not hold.
  Duration PeerHandshakeAge(const Key& peer) override;
  WGAuthenticated PeerAuthenticatedDirect(const Key& peer) override;
};
// The provider's own snapshot when it offers one, else a frozenWGState
// filled by asking it about every peer.
std::shared_ptr<WGStateProvider> snapshotWGState(const std::shared_ptr<WGStateProvider>& wg,
                                                 const std::vector<Key>& peers);

// A direct pong taken as a sample: what its metrics and events report
// once the lock is released.
struct directPongReceipt {
  Key pk{};
  Duration rtt{};
  std::string target;
  uint64_t nonce = 0;
  netx::AddrPort src;
  std::string verdict;  // "match", "mismatch" or "unknown"
  netx::AddrPort held;  // the roam trial it held; invalid when none
};

class Machine final : public LinkFSM, public std::enable_shared_from_this<Machine> {
 public:
  Machine(const Config& cfg, std::shared_ptr<DiscoSender> sender, const base::Clock& clock);

  void SetSelfPubKey(const Key& key) override;
  void SetForceRelay(bool on) override;
  void SetMetricsHook(std::shared_ptr<MetricsHook> hook) override;
  void SetWGStateProvider(std::shared_ptr<WGStateProvider> provider) override;
  void SetEmitter(std::shared_ptr<linklog::Emitter> emitter) override;
  void Run(const base::Context& ctx) override;
  // One pass of the tick loop at now.
  void tickOnce(SteadyTime now);
  // Resolves a direct probe group's targets and sends its pings.
  void expandAndSendDirectGroup(const Key& pk, uint64_t primary, SteadyTime now, bool fromBurst);
  base::Signal Nudges() override { return nudgeCh_; }
  std::string TakePendingReason() override;

  void OnDirectProbeReceived(const Key& sender, const netx::AddrPort& src, std::span<const uint8_t> payload) override;
  void OnRelayProbeReceivedAtVia(const Key& sender, std::span<const uint8_t> payload, base::Time recvAt,
                                 const std::string& region) override;
  void OnDirectProbeReceivedAt(const Key& sender, const netx::AddrPort& src, std::span<const uint8_t> payload,
                               base::Time at);
  void OnRelayProbeReceived(const Key& sender, std::span<const uint8_t> payload);
  void OnRelayProbeReceivedAt(const Key& sender, std::span<const uint8_t> payload, base::Time at);
  // A call-me-maybe from the peer (over the relay).
  void OnCallMeMaybeReceivedAt(const Key& sender, const std::vector<netx::AddrPort>& endpoints, base::Time at);
  void OnCallMeMaybeReceived(const Key& sender, const std::vector<netx::AddrPort>& endpoints);
  // The burst of direct ping groups an accepted call-me-maybe starts.
  void burstProbe(const Key& pk, int count, Duration gap, const base::Context& ctx);
  void NotifyRecvRestart() override;
  bool ForceRelay() override;
  void SetQualityRerouteMeasure(bool on);
  void SetPeerRelayCongestedAt(const Key& peer, bool congested, base::Time at) override;
  PeerSnapshot SnapshotForPeer(const Key& peer) override;
  void OnNetworkChange() override;
  void NotifyRelayRegionChanged(const Key& peer) override;
  void NotifyRelayRegionSetChanged() override;

  void AddPeer(const Key& peer) override;
  void RemovePeer(const Key& peer) override;
  std::string LinkMode(const Key& peer) override;
  void SetPeerPin(std::string_view pin, const Key& peer) override;
  void SetPeerLAN(bool lan, const Key& peer) override;
  void SetPeerStaticEndpoint(bool isStatic, const Key& peer) override;
  void SetPeerRelayNoAdvantage(bool noAdvantage, const Key& peer) override;
  void SetPeerAltRegions(const std::map<Key, std::vector<std::string>>& regions) override;
  linkfsm::EndpointHints EndpointHints(base::Time now, const Key& peer) override;
  void AddPeers(const std::vector<Key>& peers) override;
  void RemovePeers(const std::vector<Key>& peers) override;
  std::vector<PinnedPeer> PinPeers(base::Time now, const std::vector<PeerPin>& pins) override;
  void SetPeerPathFacts(const std::vector<PeerPathFacts>& facts) override;

  void SetQualityRerouteMode(bool measure, bool enforce) override;
  void SetRecoverSymmetry(bool on) override;
  void SetStabilityEnabled(bool on) override;
  void SetLocalNATSignal(NATClass cls, bool lowConfidence) override;
  void SetLocalNATSignalExternal(int cls, bool lowConfidence) override;
  void OnLocalEndpointChanged(const std::string& endpoint) override;
  void OnPeerEndpointChanged(const Key& peer, const std::string& endpoint) override;
  void OnObservedDirectEndpoint(const Key& peer, const netx::AddrPort& addr) override;
  void OnObservedDirectEndpointAt(const Key& peer, const netx::AddrPort& addr, base::Time now) override;

  // Receive health.
  bool RecvHealthy();
  bool recvHealthyAt(SteadyTime now);
  bool recvHealthyLocked(SteadyTime now) const;
  void extendRecvUnhealthyLocked(SteadyTime now);
  void recordDequeueLocked(peerLink& p, bool direct, SteadyTime handled, SteadyTime at);
  // Takes the pong to the pending direct ping `nonce` (from src, arrived at
  // `at`, handled at `handled`) as a sample; the ping and its group end.
  directPongReceipt acceptDirectPongLocked(const Key& pk, peerLink& p, uint64_t nonce, const netx::AddrPort& src,
                                           SteadyTime at, SteadyTime handled);
  // The answers to pending pings that WireGuard has proven since they came.
  void acceptProvenAnswersLocked(const Key& pk, peerLink& p, SteadyTime now, std::vector<directPongReceipt>& out);
  // Metrics and events of a taken pong, without the lock.
  static void reportDirectPong(const directPongReceipt& r, MetricsHook* metrics, linklog::Emitter* emitter);

  Duration probeIntervalLocked(const peerLink& p, SteadyTime now) const;
  std::string effectivePeerModeLocked(const peerLink* p) const;
  void maintainStabilityLocked(peerLink& p, State from, State to, SteadyTime now);
  // One-slot nudge plus the atomically replaced reason; never blocks, so
  // it may be issued with or without the lock.
  void nudge(std::string_view reason);
  void nudgeLocked(std::string_view reason) { nudge(reason); }

  void addPeerLocked(const Key& peer, SteadyTime now);
  // Sets the pin; the address of a roam trial the change ended, else
  // invalid.
  netx::AddrPort setPeerPinLocked(std::string_view pin, const Key& peer);
  static void emitRoamsOverridden(const std::vector<std::pair<Key, netx::AddrPort>>& cancelled,
                                  const std::shared_ptr<linklog::Emitter>& emitter);
  linkfsm::EndpointHints endpointHintsLocked(peerLink* p, SteadyTime now);

  // A monotonic reading for a wall time of the interface (zero: unset).
  SteadyTime toSteady(base::Time t) const;

  // Tests reach the records directly.
  std::mutex& mu() { return mu_; }
  peerLink* peerLocked(const Key& k);
  Config& cfgLocked() { return cfg_; }
  const base::Clock& clock() const { return clock_; }

 private:
  std::mutex mu_;
  std::map<Key, std::unique_ptr<peerLink>> peers_;
  Config cfg_;
  std::shared_ptr<DiscoSender> sender_;
  const base::Clock& clock_;
  Key selfPubKey_{};
  bool forceRelay_ = false;
  base::Signal nudgeCh_;
  base::SharedSlot<const std::string> pendingReason_;
  std::shared_ptr<MetricsHook> metrics_;
  std::shared_ptr<WGStateProvider> wgState_;
  std::shared_ptr<linklog::Emitter> emitter_;
  SteadyTime recvUnhealthyUntil_{};

  // Call-me-maybe bursts: each its own task holding the machine, stopped
  // by the context of Run and joined when Run returns. None start while no
  // Run is active.
  struct burstTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex burstMu_;
  std::optional<base::Context> runCtx_;  // guarded by burstMu_
  std::vector<burstTask> bursts_;        // guarded by burstMu_
  void startBurst(const Key& pk);
  void joinBursts();
};

}  // namespace kavri::agent::linkfsm
