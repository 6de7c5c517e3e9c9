// The Agent: the running agent's whole state, made once by New at start-up
// and kept until the process exits. Every loop, the local API and the
// control actions work on this one record.
//
// The fields are grouped by family (session, peer sync, endpoints, relay,
// exit node, data path and routes, DNS, diagnostics, lifecycle); each
// family says which lock guards it. Behaviour lives in one file per concern.
//
// Locks: exitOpMu (exit-node, route, NAT and DNS changes) before togglesMu
// (persisted toggles, swap through save) before mu (every
// plain field), before the state-file lock of mutateState. mu is held only
// for short copies and stores, never across a tunnel call, an operating-
// system command, a coordination request or a DNS server start. The fields
// marked atomic are read and written without mu.
//
// An Agent is always owned through a shared_ptr: a task that outlives its
// caller (a call abandoned at a deadline) keeps the record alive.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/agent/broker.h"
#include "internal/agent/diag/deps.h"
#include "internal/agent/linkfsm/linkfsm.h"
#include "internal/agent/linklog/emitter.h"
#include "internal/agent/linkmon/monitor.h"
#include "internal/agent/peerpath.h"
#include "internal/agent/persister.h"
#include "internal/agent/relay_controller.h"
#include "internal/apiclient/client.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/condition_log.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/memory.h"
#include "internal/base/sync.h"
#include "internal/base/walltime.h"
#include "internal/certstore/certstore.h"
#include "internal/certstore/pem.h"
#include "internal/crypto/key.h"
#include "internal/derp/client.h"
#include "internal/dnsmgr/manager.h"
#include "internal/forward/manager.h"
#include "internal/machinekey/machinekey.h"
#include "internal/magicdns/server.h"
#include "internal/netx/addr.h"
#include "internal/netx/lookup.h"
#include "internal/protocol/auth.h"
#include "internal/protocol/derp.h"
#include "internal/protocol/device.h"
#include "internal/protocol/report.h"
#include "internal/route/manager.h"
#include "internal/selfcheck/selfcheck.h"
#include "internal/splitdns/manager.h"
#include "internal/wg/bind.h"
#include "internal/wg/tunnel.h"

namespace kavri::agent {

// The lifecycle state. Texts "logged_out", "logging_in", "logged_in", "up".
enum class State { kLoggedOut, kLoggingIn, kLoggedIn, kUp };
std::string_view String(State s);

// The built-in overlay networks, used until registration names others.
inline constexpr std::string_view kDefaultOverlayCIDR = "10.168.0.0/16";
// Far above any real mesh: a longer peer list is a server's fault.
inline constexpr size_t kDefaultMaxPeers = 20000;
inline constexpr std::string_view kDefaultOverlayV6Prefix = "fd5e:9a2c:4b71:1::/64";
// A full peer list is forced when the last one is older than this.
inline constexpr base::Duration kDefaultResyncFloor = std::chrono::seconds(30);
// Down's wait for the data-path lock; the address swap's budget line names it.
inline constexpr base::Duration kDownLockWait = std::chrono::seconds(10);
// The data-path reconcile loop's tick unless a test sets another.
inline constexpr base::Duration kDefaultReconcileTick = std::chrono::seconds(30);

// The deadline of a guarded tunnel call that carries work for `peers` peers
// (written, removed or held by a device being closed): `base` (5 s when
// zero or less) plus a per-peer allowance, so that a call slow for its size
// is not judged wedged.
base::Duration tunOpDeadline(base::Duration base, size_t peers);

// Whether a guarded tunnel call of any agent in this process still runs
// (abandoned at its deadline or at shutdown): such a thread holds the
// tunnel and may return at any time, so the process must end without
// running destructors under it.
bool TunnelCallsRunning();

// The guarded tunnel calls running now: id and operation name, oldest
// first.
struct tunCallTable {
  struct call {
    uint64_t id = 0;
    std::string op;
    // The call's thread's CPU clock once it runs, until it returns; read
    // under mu only (the clock names a thread that must still exist).
    std::optional<clockid_t> cpu;
  };
  std::mutex mu;
  uint64_t lastID = 0;
  std::vector<call> running;
  // The call a wedged verdict names (0: none): the verdict stands while it
  // runs. Set and cleared under mu together with its removal from running.
  uint64_t wedgedID = 0;
  // Calls that returned and are lifting the verdict that named them.
  size_t lifting = 0;
  // Closed when the tunnel is judged wedged; a new one once the verdict is
  // lifted. Waiters take their copy under mu.
  base::Chan<bool> wedged{1};
};

// exitOpMu: a mutex that knows whether anyone waits for it, so that a long
// holder (a large list's application) can let them go first between its
// steps and take it back after them.
class exitOpLock {
 public:
  void lock();
  bool try_lock();
  void unlock() { m_.unlock(); }
  // Someone waits in lock().
  bool Contended() const { return waiting_.load() > 0; }
  // Held by the caller: when someone waits, releases the lock, lets a
  // waiter take it, then takes it back (after every waiter of the moment
  // that gets it first). False when nobody waited.
  bool Yield();

 private:
  std::mutex m_;
  std::atomic<int> waiting_{0};
  std::mutex turnMu_;
  std::condition_variable turn_;
  uint64_t taken_ = 0;  // under turnMu_
};

// Records owned by other families of the agent's files; the record holds
// them by reference.
class FallbackMonitor;  // relay-fallback monitor of one bring-up
struct DisconnectOpts;  // the disconnect monitor's options (disconnect.h)
struct probePeer;       // one peer the disconnect monitor probes
class disconnectMonitor;
class EndpointFlipDetector;  // WireGuard endpoint change detector
struct overrideFallback;     // relay dial-override fallback bookkeeping
struct healState;            // relay self-heal bookkeeping per region

// One region's relay signals of one evaluation.
struct regionSignals {
  bool connected = false;               // the region's client is connected
  bool dataPathStalled = false;         // its client reports a stall over 30 s
  bool dataStalled = false;             // always false; not used by the verdict
  bool serverControlReachable = false;  // the relay server answers at all
};

// One overlay probe of a peer reached through a relay (not used by the
// verdict).
struct peerProbeResult {
  std::string region;
  bool probeOK = false;
  bool fresh = false;
};

// The input of one relay health evaluation, gathered fresh per tick.
struct relaySignals {
  bool anchorReachable = false;      // some region's client is connected
  base::Time coordUnreachableSince;  // zero while the coordination server is reachable
  std::map<std::string, regionSignals> regions;
  std::vector<peerProbeResult> peerProbes;
  std::map<std::string, bool> congestedRegions;
};

// Per-region wedge evaluation of the relay health code; one per Agent.
// Pure bookkeeping, called with the agent mutex held: a region is wedged
// after `threshold` stalled evaluations in a row, and nothing is judged
// inside the grace window or while no region is connected.
struct relayWedgeDetector {
  int threshold = 0;
  std::map<std::string, int> consecBad;          // region → consecutive bad evaluations
  std::map<std::string, bool> wedged;            // region judged stuck
  std::map<std::string, base::Time> wedgeSince;  // since when
  std::map<std::string, std::string> reason;

  // One evaluation; graceEnd zero means no grace window.
  void evaluate(base::Time now, base::Time graceEnd, const relaySignals& sig);
  // Forgets every region that is not in current.
  void reapAbsentRegions(const std::map<std::string, regionSignals>& current);
  void reapRegion(const std::string& region);
  void clearRegion(const std::string& region, const std::string& why);
  void zeroCounters();
  // Sorted ascending.
  std::vector<std::string> wedgedRegions() const;
  int wedgedCount() const;
  std::string regionReason(const std::string& region) const;
  bool regionWedged(const std::string& region) const;
  base::Time regionWedgedSince(const std::string& region) const;
};

// "-" for the zero time, else the time in UTC as RFC 3339 in seconds.
std::string formatSince(base::Time t);

// The install self-check verdict and its first failing detail.
struct selfcheckSnapshot {
  std::string Verdict;
  std::string Detail;
};

// Trust anchors of the coordination server beyond the system's: PEM
// certificates, alone or added to the system pool.
struct RootPool {
  bool withSystem = false;
  std::string pem;
};
// The system pool (the TLS library loads it at use; nothing can fail here).
RootPool SystemRootPoolOrEmpty();
// The pool with caPEM added (to the system pool when there was none); the
// pool unchanged when caPEM is empty.
std::optional<RootPool> withCA(std::optional<RootPool> pool, std::string_view caPEM);
// TLS settings for the coordination server: the pool (none: the system's)
// and the client certificate, when given.
apiclient::TLSConfig coordTLSConfig(const std::optional<RootPool>& pool, const std::string& certPEM,
                                    const std::string& keyPEM);

// Sentinel errors of login and enrolment, matched by identity.
extern const base::Error ErrProfileActive;     // "agent: another profile is active on this machine"
extern const base::Error ErrEnrollNotClaimed;  // "agent: enrollment landed on disk but this process did not claim it"

// The refusal of a certificate bundle whose CA this device does not trust
// yet; descriptions "CN=<name> sha256:<fingerprint>".
struct anchorMismatchError {
  std::vector<std::string> introduced;
  std::vector<std::string> incumbent;
  std::string Text() const;
};

// Fingerprint (lower-case hex SHA-256 of the DER) → subject common name (the
// full subject when it has none, "<unparseable>" when the DER is no
// certificate), one entry per CERTIFICATE block of pem. Never fails.
std::map<std::string, std::string> certFingerprints(std::string_view pem);

// The trust report of the control state (trust_report.cc): the CA files the
// agent trusts for the coordination server and its client certificate.
// Reads files only and never fails: every problem becomes a status text.
struct trustReport {
  std::string CoordCAPath;
  std::string CoordCAStatus;              // "", "missing", "unreadable", "too-large", "unparseable", "ok"
  std::string CertDirCAStatus;            // the same for "coord-ca.crt" in the certificate directory
  std::vector<std::string> TrustAnchors;  // at most 12 lines and a summary line
  int TrustAnchorCount = 0;               // lines before the cut
  std::string ClientCertNotAfter;
  std::string ClientCertSubject;
};
trustReport buildTrustReport(const std::string& coordCAPath, const std::string& certDir);
// (status, "<label>: CN=<name> sha256:<fingerprint>" lines in fingerprint
// order); an empty path gives an empty status and no lines.
std::pair<std::string, std::vector<std::string>> inspectCAFile(const std::string& path, const std::string& label);
// (not-after in UTC as RFC 3339, subject) of "client.crt" in certDir when its
// first PEM block is a certificate; two empty texts otherwise.
std::pair<std::string, std::string> leafFromCertDir(const std::string& certDir);

// Control actions (control_actions.cc). The 17 action names the diagnostics
// worker hands to runControlAction; matched exactly.
extern const std::vector<std::string> controlActionNames;
bool isControlAction(std::string_view action);
// The parameter parsers; a decode failure (absent params too) is an error
// with the parser's "control action: bad params (want ...): " prefix.
base::Result<bool> boolParam(std::string_view raw);
base::Result<std::string> modeParam(std::string_view raw);
// Every entry must be an IP address or prefix: the list ends up in route
// commands.
base::Result<std::vector<std::string>> ipsParam(std::string_view raw);
struct exitNodeParams {
  std::string exitNode;
  std::optional<std::vector<std::string>> seedExempt;  // none: absent or null
  std::optional<bool> lanAccess;                       // none: absent or null
};
base::Result<exitNodeParams> exitNodeParamsExt(std::string_view raw);
// "" for the zero time, else UTC in RFC 3339 with whole seconds and "Z".
std::string rfc3339OrEmpty(base::Time t);
// Why multi-relay failover is not in force: "off", "tunnel_down", "" (in
// force), "single_region", "dial_failed:<smallest failed region>" or
// "activating".
std::string failoverReason(bool multiRelay, bool up, bool failoverCapable, size_t eagerRegions,
                           const std::map<std::string, std::string>& eagerFailedRegions);
// (source, static endpoint): "static-flag", "static-coord", "stun" or "none".
std::pair<std::string, std::string> endpointSource(const EndpointReporterSpec& spec,
                                                   const std::string& coordStaticEndpoint);
// The anchors this device already trusts: the configured CA file and
// "coord-ca.crt" in certDir (either may be empty; an unreadable file adds
// nothing).
std::map<std::string, std::string> incumbentAnchors(const std::string& certDir, const std::string& caPath);
// Refuses (with an anchorMismatchError payload) a CA PEM that introduces an
// anchor beside incumbent ones; passes when nothing is incumbent.
base::Status checkAnchorContinuity(const std::string& certDir, const std::string& caPath, std::string_view caPEM);

// A certificate alert (42-46, 48, 116) sent by the server during the
// handshake; never our own failure to verify the server.
bool isCertTLSAlert(const base::Error& err);
// The delay of a 429 "Retry-After": whole seconds, at most one hour; an
// HTTP date, garbage, a negative or an empty value (or a number too long to
// read) is 60 s.
base::Duration parseRetryAfter(std::string_view value);

// Account profiles (profiles.cc). A live active profile: the pointer names
// an account whose directory exists.
// (active account, blocks): with a state directory, any live profile blocks
// an enrolment.
std::pair<std::string, bool> activeProfileBlocksEnroll(const std::string& stateDir);
// (active account, conflict): a live profile of another account than the
// login's (any live profile when the login named none).
std::pair<std::string, bool> crossAccountProfileConflict(const std::string& stateDir, const std::string& accountID);
// A persister on the account's state file, its directory created, the
// pointer left alone; none when the directory cannot be made.
std::shared_ptr<StatePersister> profilePersisterWithoutClaiming(const std::string& stateDir,
                                                                const std::string& accountID);
// Writes refreshed tokens into the state file through p (none: nothing).
void persistRefreshedTokens(const std::shared_ptr<StatePersister>& p, const protocol::AuthToken& tok);

// One queued re-exec request.
struct reexecRequest {
  bool skipMarkUp = false;
};

// The status snapshot; a plain value the caller owns.
struct Status {
  agent::State State = agent::State::kLoggedOut;
  bool LoggedIn = false;
  bool VPNUp = false;
  std::string VirtualIP;
  int PeerCount = 0;
  std::string ActiveExitNode;
  bool DerpAvailable = false;
  bool ACLApplied = false;
  bool MagicDNSEnabled = false;
  std::string MagicDNSSuffix;
  std::string MagicDNSAddr;
  std::vector<std::string> SubnetRoutesAccepted;  // sorted; empty when none
  bool TunnelWedged = false;
  std::string TunnelWedgedOp;
  bool ReexecFailed = false;
  std::string ReexecFailedReason;
};

// STUN discovery, relay dials and region lists that tests or the start-up
// may install in place of the defaults.
using DerpDialFunc = std::function<base::Result<derp::ClientPtr>(
    const base::Context& ctx, const protocol::DerpRegion& region, const wg::Key& ownPublicKey)>;
using ListRegionsFunc = std::function<base::Result<std::vector<protocol::DerpRegion>>(const base::Context& ctx)>;
using ResolveHostsFunc =
    std::function<std::pair<std::vector<std::string>, bool>(const base::Context& ctx, const std::string& host)>;
using DiagReportFunc =
    std::function<base::Status(const base::Context& ctx, const std::vector<protocol::DiagResult>& results)>;

// The effective user id of the process, through a replaceable function
// (by default the operating system's); read under a package-level reader
// lock. SetCurrentEuidFunc installs fn (none: the default) and returns the
// one it replaced.
uint32_t currentEuid();
std::function<uint32_t()> SetCurrentEuidFunc(std::function<uint32_t()> fn);

// The exit DNS forwarder's upstreams (exitfwd.cc). The second field of every
// "nameserver" line of the resolver file at path, in file order; empty when
// it cannot be read.
std::vector<std::string> parseResolvConfNameservers(const std::string& path);
// "" stays ""; "host:port" stays; "1.2.3.4" gets ":53"; an IPv6 literal
// gets brackets and ":53".
std::string normalizeHost53(std::string_view s);
// The name servers normalised, without the own address and repeats, then
// the fallbacks "1.1.1.1:53" and "8.8.8.8:53" unless already there.
std::vector<std::string> captureExitUpstream(const std::vector<std::string>& nameservers, const std::string& own);

// The exit node as a client (bypass.cc, exitnode.cc, exitdns.cc).
// The addresses of host for the bypass list: an IP literal as itself (a
// mapped IPv4 one as its dotted quad), else an IPv4-only and an IPv6-only
// lookup in parallel, 5 s each; ok when either lookup succeeded.
std::pair<std::vector<std::string>, bool> resolveHostIPs(const base::Context& ctx, const std::string& host);
std::pair<std::vector<std::string>, bool> resolveHostIPsWith(const netx::Resolver& r, const base::Context& ctx,
                                                             const std::string& host);
// The bypass set: bypass then resolved (first occurrences), the direct
// host, the LAN ranges with LAN access, the exempt entries; empties and
// repeats dropped.
std::vector<std::string> buildExitBypass(const std::vector<std::string>& bypass,
                                         const std::vector<std::string>& resolved, const std::string& directHost,
                                         bool lanAccess, const std::vector<std::string>& exempt);
// The host of "host:port" (brackets removed); "" stays ""; anything that
// does not split is returned as it is.
std::string hostFromEndpoint(const std::string& endpoint);
// The host when it is an IP literal, else "".
std::string directHostFromEndpoint(const std::string& endpoint);
// (the exit peer's current direct host, whether it differs from activeHost);
// ("", false) when no exit is active or its peer is not in the list.
std::pair<std::string, bool> exitRoamMismatch(const std::string& activeID, const std::string& activeHost,
                                              const std::vector<protocol::Device>& peers);
// (disabled, servers) of the exit-dns option: "none" in any case disables;
// otherwise the trimmed non-empty comma-separated pieces, not validated.
std::pair<bool, std::vector<std::string>> ParseExitDNSFlag(const std::string& text);
// The exit forwarder's liveness probe: one A query for the liveness name
// to port 53 of addr, 2 s; any reply is success. Replaceable for tests;
// SetExitForwarderProbeFunc returns the one it replaced (none: built-in).
using ExitForwarderProbeFunc = std::function<base::Status(const std::string& addr)>;
base::Status exitForwarderProbe(const std::string& addr);
ExitForwarderProbeFunc SetExitForwarderProbeFunc(ExitForwarderProbeFunc fn);

// Seams of the per-bring-up tasks that other parts build: the link state
// machine (made with the configuration bring-up computed) and the
// network-change monitor.
using LinkFSMFactory = std::function<std::shared_ptr<linkfsm::LinkFSM>(const linkfsm::Config& cfg)>;

// The link machine's metric callbacks as the agent's metrics; an unknown
// state or raddr outcome counts as "unknown".
struct fsmMetricsAdapter final : linkfsm::MetricsHook {
  void OnAggregate(int softCooldowns, int hardCooldowns, int unstablePeers) override;
  void OnDiscoProbe(std::string_view result, std::string_view path) override;
  void OnDiscoRTT(std::string_view path, base::Duration rtt) override;
  void OnDiscoRaddrMatch(std::string_view path, std::string_view match) override;
  void OnStateTransition(linkfsm::State from, linkfsm::State to) override;
};
using LinkMonFactory = std::function<base::Result<std::shared_ptr<linkmon::Monitor>>()>;

// Peer-list application helpers (apply.cc): the FNV-1a 64 digests of the
// relay input and of the host routes, and the route-source list.
uint64_t relayInputDigest(const std::string& home, bool failover, const std::vector<protocol::Device>& list);
uint64_t hostRouteDigest(const std::vector<protocol::Device>& list, bool acceptRoutes,
                         const std::map<std::string, std::string>& routeOwner);
// Trimmed, non-empty, unique, sorted.
std::vector<std::string> canonicalizeRouteAcceptPeers(const std::vector<std::string>& list);
// The set of trimmed, non-empty IDs; none (every source accepted) when empty.
std::optional<std::set<std::string>> newRouteSourceFilter(const std::vector<std::string>& list);
// The client's ordered server list (coord.cc): secure learned, secure
// configured, plain learned, plain configured; learned plain URLs are left
// out when a configured URL is "https://".
std::vector<std::string> effectiveCoords(const std::vector<std::string>& bootstrap,
                                         const std::vector<std::string>& learned);

// The applied peer list, held read-only behind a shared pointer with an
// index by public key. A reader takes the pointer under the agent's lock
// and reads without it, so nobody copies a large list while holding that
// lock: with tens of thousands of peers a copy per tick or per peer would
// starve the apply, which takes the lock once per peer.
class sharedPeerList {
 public:
  struct snapshot {
    std::vector<protocol::Device> devices;
    std::unordered_map<std::string, size_t> byKey;  // public key -> first entry with it
    // The entry with this public key, or null.
    const protocol::Device* find(const std::string& publicKey) const {
      auto it = byKey.find(publicKey);
      return it == byKey.end() ? nullptr : &devices[it->second];
    }
  };

  sharedPeerList() : snap_(std::make_shared<const snapshot>()) {}
  // A snapshot of the list, indexed. Built before the lock that guards
  // the holder is taken: a large mesh's list is costly to copy.
  static std::shared_ptr<const snapshot> Build(std::vector<protocol::Device> list) {
    auto s = std::make_shared<snapshot>();
    s->devices = std::move(list);
    s->byKey.reserve(s->devices.size());
    for (size_t i = 0; i < s->devices.size(); ++i) s->byKey.emplace(s->devices[i].PublicKey, i);
    return s;
  }
  sharedPeerList& operator=(std::vector<protocol::Device> list) {
    snap_ = Build(std::move(list));
    return *this;
  }
  void store(std::shared_ptr<const snapshot> s) { snap_ = std::move(s); }
  std::shared_ptr<const snapshot> shared() const { return snap_; }
  const std::vector<protocol::Device>& list() const { return snap_->devices; }
  auto begin() const { return snap_->devices.begin(); }
  auto end() const { return snap_->devices.end(); }
  size_t size() const { return snap_->devices.size(); }
  bool empty() const { return snap_->devices.empty(); }
  void clear() { snap_ = std::make_shared<const snapshot>(); }

 private:
  std::shared_ptr<const snapshot> snap_;
};

class Agent : public std::enable_shared_from_this<Agent> {
  struct token_ {};

 public:
  // Use New.
  Agent(token_, std::shared_ptr<apiclient::Client> client, std::shared_ptr<wg::Tunnel> tun,
        std::shared_ptr<agent::Broker> broker);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // A new agent with every start value; it starts nothing.
  static std::shared_ptr<Agent> New(std::shared_ptr<apiclient::Client> client, std::shared_ptr<wg::Tunnel> tun,
                                    std::shared_ptr<agent::Broker> broker);

  // ---- lifecycle ----
  agent::State State() const;
  std::shared_ptr<agent::Broker> Broker() const { return broker; }
  // Marks the start of shutdown (once; idempotent). Bring-up and exit-node
  // selection refuse from then on, and no guarded tunnel call is waited
  // for any longer.
  void BeginShutdown() {
    lifecycle.shuttingDown.store(true);
    datapath.shutdownBegun.Close();
  }
  bool IsShuttingDown() const { return lifecycle.shuttingDown.load(); }

  // ---- read-side views ----
  agent::Status Status() const;
  // A copy of the applied peer list, own entry included.
  std::vector<protocol::Device> Peers() const;
  // The tunnel's live peers; empty without a tunnel or while it is stopped.
  base::Result<std::vector<wg::PeerInfo>> WGPeers() const;
  // Peer key → the endpoint the last application asked the tunnel to use.
  std::map<std::string, std::string> IntentEndpoints() const;
  // Asks the endpoint reporter to report at once; bursts collapse.
  void ReportEndpointNow() { endpoints.endpointReportNow.Notify(); }
  // The home region's relay client, else any, else none.
  derp::ClientPtr DerpClient() const;

  // ---- configuration setters and getters ----
  void SetListenPort(int port);
  int ListenPort() const;
  void SetResyncFloor(base::Duration d);
  void SetRequestedTags(const std::vector<std::string>& tags);
  void SetFallbackTuning(base::Duration threshold, base::Duration interval);
  // 0 means 60 s; negative means the direct-retry monitor does not run.
  void SetDirectProbeInterval(base::Duration d);
  void SetRouteManager(std::shared_ptr<route::Manager> m);
  void SetForwardManager(std::shared_ptr<forward::Manager> m);
  void SetExitNATManager(std::shared_ptr<forward::ExitManager> m);
  void SetSplitManager(std::shared_ptr<splitdns::Manager> m);
  void SetDNSManager(std::shared_ptr<dnsmgr::DNSManager> m);
  void SetSelfConfigure(bool on);
  void SetForceStart(bool on);
  void SetOverlayCIDR(const std::string& cidr);
  void SetOverlayV6Prefix(const std::string& prefix);
  void SetDNSRefreshInterval(base::Duration d);
  void SetStatePersister(std::shared_ptr<StatePersister> p);
  void SetMagicDNSServer(std::shared_ptr<magicdns::Server> s);
  void SetHostnameOverride(const std::string& hostname);
  void SetDerpRegion(const std::string& region);
  void SetWGKeyFile(const std::string& path);
  void SetDiagOptions(std::shared_ptr<wg::Tunnel> tun, const std::string& logFile, const std::string& disconnectDir,
                      const std::vector<std::string>& stunServers);
  void SetLANDiscoverFunc(LANDiscoverFunc fn);
  void SetLANSubnetsFunc(LANSubnetsFunc fn);
  // The host's own addresses, which no accepted subnet route may hold;
  // none set: the addresses of every interface.
  void SetHostAddrsFunc(std::function<std::vector<netx::Addr>()> fn);
  // The most entries a peer list may have; a longer one is refused whole
  // and the previous list kept. 0 or less: no limit.
  void SetMaxPeers(int64_t n);

  std::string DeviceID() const;
  // The tunnel's effective MTU; 0 without a tunnel.
  int TunMTU() const;
  std::shared_ptr<magicdns::Server> MagicDNSServer() const;
  std::string WGKeyFile() const;
  std::shared_ptr<FallbackMonitor> Fallback() const;
  bool FailoverCapable() const;

  // ---- session: login, restore, logout and flags (session.cc) ----
  // Interactive login with e-mail and password.
  base::Status Login(const base::Context& ctx, const std::string& email, const std::string& password);
  // Adopts a persisted session; nothing happens for an empty access token.
  void RestoreSession(const protocol::AuthToken& token, const std::string& deviceID);
  // Ends the session: tunnel down, data path torn down, detach (5 s), local
  // session cleared, active profile pointer cleared.
  base::Status Logout(const base::Context& ctx);
  void MarkReauthNeeded(const std::string& reason);
  void ClearReauthNeeded();
  // (re-login needed, reason).
  std::pair<bool, std::string> ReauthNeeded() const;
  bool ControlPlaneStandby() const;
  std::string Token() const;
  bool MustChangePassword() const;
  base::Time RefreshExpiresAt() const;
  std::shared_ptr<apiclient::Client> APIClient() const { return apiClient(); }
  void SetMachineKey(const machinekey::Key& key);
  void SetPrivateKey(const crypto::PrivateKey& key);
  void SetStateDir(const std::string& dir);
  std::string StateDir() const;

  // ---- enrolment with an auth key (enroll.cc) ----
  // The result is true when a freshly minted tunnel key was written to the
  // account's profile: the daemon must then re-execute.
  base::Result<bool> LoginWithAuthKeySelf(const base::Context& ctx, const std::string& authKey);
  base::Result<bool> LoginWithAuthKey(const base::Context& ctx, const std::string& authKey, const std::string& hostname,
                                      const std::string& os);
  // The registration request of bring-up, with the machine-key proof bound
  // to the account when the machine has a key and the account is known.
  protocol::RegisterDeviceRequest buildRegisterRequest(const std::string& publicKey, const std::string& hostname,
                                                       const std::string& os, const std::string& version,
                                                       const std::vector<std::string>& tags,
                                                       const std::string& accountID, base::Time issuedAt) const;

  // ---- long-lived login and account operations (session.cc) ----
  base::Status SetLongLived(const base::Context& ctx, bool on);
  base::Status RestoreLongLivedFromState();
  bool LongLived() const;
  base::Status ChangePassword(const base::Context& ctx, const std::string& current, const std::string& next);
  base::Result<std::vector<protocol::Device>> ListAccountDevices(const base::Context& ctx);

  // ---- client certificates (certs.cc) ----
  void SetCertConfig(const std::string& coordURL, std::optional<RootPool> pool, const std::string& certDir);
  void SetCoordURL(const std::string& url);
  void SetCoordCAPath(const std::string& path);
  std::string CoordCAPath() const;
  void SetCertDir(const std::string& dir);
  std::string CertDir() const;
  void SetCertNotAfter(base::Time t);
  // Starts the renewal task once per process; it ends with ctx.
  void StartCertRenew(const base::Context& ctx);

  // ---- token refresh callbacks (refresh.cc) ----
  // Installs the rebootstrap fallback and the token-change callback on c.
  void WireRefreshCallbacks(const std::shared_ptr<apiclient::Client>& c);

  // ---- bring-up and tear-down (bringup.cc) ----
  // Takes a logged-in agent to "up"; refuses any other state.
  base::Status Up(const base::Context& ctx);
  // Takes an "up" agent down; refuses any other state.
  base::Status Down(const base::Context& ctx);
  // Best-effort removal of the host changes at exit; never waits for the
  // data-path lock; always succeeds.
  base::Status ShutdownTeardown(const base::Context& ctx);
  // Ends every task of the current bring-up.
  void CancelMonCtx();
  // Closes every relay client and forgets them.
  void DisconnectDerp();
  // Network-change reconcile and link-machine settings (bringup.cc).
  void Reconcile();
  void ReconcileWithCause(const std::string& cause);
  void ArmResumeGrace(const std::string& reason);
  std::shared_ptr<linkfsm::LinkFSM> LinkFSM() const;
  void SetLinkFSMDisable(bool on);
  void SetLinkFSMTuning(const linkfsm::Config& cfg);
  void SetLinkLogLevel(linklog::Level level);
  // Seams: the link machine, the network-change monitor and the relay
  // re-acquire of a bring-up that finds no relay client. Without a link
  // machine factory, bring-up builds the real machine over the disco
  // sender adapter; a factory that returns none runs no machine.
  void SetLinkFSMFactory(LinkFSMFactory f);
  void SetLinkMonFactory(LinkMonFactory f);
  void SetRelayReacquire(std::function<void(const base::Context&)> f);

  // ---- peer-list sync (sync.cc) ----
  // Starts the sync loop and the coordination-return task once; they end
  // with ctx.
  void StartSync(const base::Context& ctx);
  // Asks for a full peer list at once, cancelling the poll in flight.
  void TriggerResync();

  // ---- coordination server list (coord.cc) ----
  void SetBootstrapCoords(const std::vector<std::string>& urls);
  base::Status RestoreCoordServersFromState();
  std::vector<std::string> EffectiveCoords() const;
  std::string CoordURL() const;

  // ---- exit node as a client (exitnode.cc, bypass.cc) ----
  // Selects the device as the exit node; with force, reinstalls even when
  // it already is the one.
  base::Status SetExitNode(const base::Context& ctx, const std::string& deviceID, bool force);
  // Stops using an exit node.
  base::Status ClearExitNode(const base::Context& ctx);
  // Re-resolves the relay hosts into the resolved bypass list; blocks
  // until every lookup ended.
  void RefreshResolvedBypass(const base::Context& ctx);

  // ---- subnet-route sources (apply.cc) ----
  base::Status SetRouteAcceptPeers(const base::Context& ctx, const std::vector<std::string>& list);
  base::Status RestoreRouteAcceptPeersFromState();
  std::vector<std::string> RouteAcceptPeers() const;
  bool AcceptRoutes() const;
  std::vector<std::string> ExcludedSubnetRoutes() const;

  // ---- relay health ----
  bool RelayHealthy() const;
  int RelayWedged() const;
  std::vector<std::string> WedgedRegions() const;
  // The zero time when the region is not wedged.
  base::Time RegionWedgedSince(const std::string& region) const;
  // Empty when the region has no verdict.
  std::string RegionHealthReason(const std::string& region) const;

  // ---- relay client set, dial overrides, region refresh and self-heal
  // (relay_set.cc, relay_override.cc, relay_refresh.cc, relay_selfheal.cc) ----
  // Installs (null: removes) the home region's client.
  void SetDerpClient(const derp::ClientPtr& c);
  void SetDerpEagerRegions(std::vector<protocol::DerpRegion> regions);
  std::vector<protocol::DerpRegion> DerpEagerRegions() const;
  // The eager connect over the stored list when it has more than one region.
  base::Status WireEagerDerp(const base::Context& ctx);
  base::Status ConnectDerpEager(const base::Context& ctx, const std::vector<protocol::DerpRegion>& regions);
  // Region → true for every client the tunnel's bind holds; none without a
  // tunnel, a bind or a client map.
  std::optional<std::map<std::string, bool>> DerpDataPlaneRegions() const;
  // Single-home dials of a relay address (plain TCP / TLS).
  base::Status ConnectDerp(const base::Context& ctx, const std::string& addr);
  base::Status ConnectDerpTLS(const base::Context& ctx, const std::string& addr, const derp::TlsConfig& tls);
  void SetDerpDialControl(netx::SocketControl control);
  // After Down closed every client: dials the home region again (and, in
  // multi-relay mode, the eager set) so that relay-only peers come back.
  base::Status ReacquireDerp(const base::Context& ctx);
  // The region-table refresh loop (interval 0 or less: 10 minutes) and the
  // relay self-heal loop (0 or less: 30 s); each runs once per process.
  void StartRelayRegionRefreshLoop(const base::Context& ctx, base::Duration interval);
  void StartRelaySelfHeal(const base::Context& ctx, base::Duration interval);
  bool SelfHealExhausted() const;
  std::string SelfHealReason() const;

  // ---- persisted runtime toggles: relay and link family (toggles.cc) ----
  // Each setter stores the field, persists it and reaches the running relay
  // set or link state machine; a failed save puts the field back (and, for
  // relay-only, the machine's setting) and returns the error. While down
  // only field and file change; the next Up applies them.
  base::Status SetForceRelay(const base::Context& ctx, bool on);
  bool ForceRelay() const;
  base::Status SetMultiRelay(const base::Context& ctx, bool on);
  bool MultiRelay() const;
  base::Status SetRelaySelfHeal(const base::Context& ctx, bool on);
  bool RelaySelfHeal() const;
  // mode: exactly "off", "measure" or "enforce".
  base::Status SetQualityRerouteMode(const base::Context& ctx, const std::string& mode);
  // "off" when never set.
  std::string QualityRerouteMode() const;
  base::Status SetLinkStability(const base::Context& ctx, bool on);
  // false when never set.
  bool LinkStability() const;
  base::Status SetRecoverSymmetry(const base::Context& ctx, bool on);
  // The link machine's built-in default (on) when never set.
  bool RecoverSymmetry() const;
  // Restorers: copy the state file's key into the field; the load error
  // unchanged; nothing without a persister.
  base::Status RestoreForceRelayFromState();
  base::Status RestoreMultiRelayFromState();
  base::Status RestoreRelaySelfHealFromState();
  base::Status RestoreQualityRerouteModeFromState();
  base::Status RestoreLinkStabilityFromState();
  base::Status RestoreRecoverSymmetryFromState();
  // Initialisers from the flags, after the restorers: a persisted value
  // wins. (enabled, "persisted" or "flag").
  std::pair<bool, std::string> InitRelaySelfHealEnabled(bool flag);
  std::optional<bool> InitLinkStability(bool flag);
  std::optional<bool> InitRecoverSymmetry(bool flag);
  void SetDerpServer(const std::string& addr);
  std::string DerpServer() const;

  // ---- data-path toggles and boot flushes (datapath_toggles.cc) ----
  // Persist, then ask for a full peer list, whose application brings the
  // host in line.
  base::Status SetAcceptRoutes(const base::Context& ctx, bool on);
  base::Status SetForwardNAT(const base::Context& ctx, bool on);
  base::Status SetSplitDNS(const base::Context& ctx, bool on);
  bool ForwardNAT() const;
  bool SplitDNS() const;
  // Copy the key only when the file has it.
  base::Status RestoreAcceptRoutesFromState();
  base::Status RestoreForwardNATFromState();
  base::Status RestoreSplitDNSFromState();
  // Undo what an earlier process left on the host; manager errors are
  // dropped.
  void FlushForwardNATOnStart();
  void FlushExitNATOnStart();
  void FlushSplitDNSOnStart();
  void FlushExitRoutesOnStart();
  // Removes the subnet routes the state file lists until flushSubnetDeadline
  // passes; the rest stay pending (and in the file) for the resume task.
  void FlushSubnetRoutesOnStart();
  // Removes the pending subnet routes in the background (295 s), skipping
  // those the peer-list application installed meanwhile.
  void ResumeFlushSubnetRoutes(const base::Context& ctx);
  // One-shot: marks this device an exit candidate at the coordination
  // server once, or records a 400 refusal as final.
  base::Status MigrateAdvertiseFlag(const base::Context& ctx);
  base::Status AdvertiseExitNode(const base::Context& ctx, bool on);
  void SetAdvertisedRoutes(const std::vector<std::string>& routes);
  base::Status AdvertiseRoutes(const base::Context& ctx);

  // ---- exit-node intent (exit_intent.cc) ----
  std::string ActiveExitNode() const;
  void SetExitNodeBypassIPs(const std::vector<std::string>& ips);
  std::vector<std::string> ExitNodeBypassIPs() const;
  void SetExitLanAccess(bool on);
  bool ExitLanAccess() const;
  // Persisted; takes effect when an exit is next installed.
  base::Status SetExitLanAccessPersist(const base::Context& ctx, bool on);
  // Replaces / merges into the exempt list (stored as given) and persists
  // it; the outcome is kept for the control state.
  base::Status SetExemptIPs(const base::Context& ctx, const std::vector<std::string>& ips);
  base::Status SeedExemptIPs(const base::Context& ctx, const std::vector<std::string>& seeds);
  std::vector<std::string> ExemptIPs() const;
  // ("success" or "error", the error text) of the last exempt-list change.
  std::pair<std::string, std::string> ExemptIPsLastStatus() const;
  // The exit-dns flag of this run: its servers (none for an empty value)
  // or "none". The log names the flag as their source.
  void SetExitDNSServers(const std::vector<std::string>& servers);
  void SetExitDNSDisabled(bool disabled);
  std::vector<std::string> ExitDNSServers() const;
  bool ExitDNSDisabled() const;
  // Writes the exit DNS choice into the state file; logs a failure.
  void PersistExitDNSIntent(const std::vector<std::string>& servers, bool disabled);
  void RestoreExitDNSIntent();
  // The operator's exit DNS choice for the log: "disabled", "list: a,b" or
  // "no list of its own", each with where it comes from and how to change
  // it.
  std::string ExitDNSPostureString() const;
  // The OS DNS override: offers the local DNS server at host as the
  // exit-node DNS server. Servers the operator gave win over it (see
  // settleExitDNSServersLocked); logs what the list is, and applies it when
  // it changed while an exit node is in use.
  void PointExitDNSAtMagicDNS(const std::string& host);

  // ---- data path ----
  // The handler of the "repair_datapath" control action: one repair pass
  // over the interface ledger, with the data-path lock (3 s). Refused when
  // the agent is not up, the lock is busy or there is no ledger to check.
  base::Status ReconcileInterfaceNow(const base::Context& ctx);

  // ---- endpoint discovery and reporting (endpoint_reporter.cc, stun.cc,
  // link_status.cc) ----
  // The STUN exchange of every reporter and resolver loop started from now
  // on; none: stun::DiscoverEndpoint from a socket of its own.
  void SetDiscoverFunc(DiscoverFunc fn);
  // The resolver's server outside the relay network (default a public STUN
  // server on port 19302).
  void SetForeignSTUNServer(const std::string& addr);
  void SetSelfNATSignal(const agent::SelfNATSignal& s);
  agent::SelfNATSignal SelfNATSignal() const;
  // Stores the settings and ctx as the reporters' parent and starts the loop of
  // the chosen source; "agent: endpoint reporting requires Up" without a
  // device ID.
  base::Status ConfigureEndpointReporting(const base::Context& ctx, const EndpointReporterSpec& spec);
  // The endpoint the coordination server publishes for this device (empty:
  // none); a change may switch the reporter.
  void SetCoordStaticEndpoint(const std::string& endpoint);
  // "static-flag", "static-coord", "stun" or "none".
  std::string EndpointSource() const;
  // The loops started directly (interval 0 or less: 60 s; resolver
  // intervals: 60 s and 300 s); each ends with ctx.
  base::Status StartEndpointReporter(const base::Context& ctx, const std::string& server, base::Duration interval);
  base::Status StartStaticEndpointReporter(const base::Context& ctx, const std::string& endpoint,
                                           base::Duration interval);
  base::Status StartSTUNResolver(const base::Context& ctx, const std::vector<std::string>& targets,
                                 base::Duration fastInterval, base::Duration classifyInterval);
  // "host:3478" of the first two regions with a host name ("[host]:3478"
  // for an IPv6 literal).
  static std::vector<std::string> STUNTargetsFromRegions(const std::vector<protocol::DerpRegion>& regions);
  // Reports every peer's path to the coordination server every interval
  // (0 or less: 60 s) until ctx ends; "agent: StartLinkStatusReporter
  // requires Up" without a device ID.
  base::Status StartLinkStatusReporter(const base::Context& ctx, base::Duration interval);

  // ---- process frame: re-exec, auto-up, upgrade trigger and result
  // reporter (reexec.cc, autoup.cc, upgrade_result.cc) ----
  // The four process facts: the running executable (empty: unknown), the
  // local API socket, the state file's directory and the self-check.
  void SetExePath(const std::string& path);
  std::string ExePath() const;
  void SetSocketPath(const std::string& path);
  std::string SocketPath() const;
  // Keeps the verdict and "<code>: <detail>" of the first check that is not
  // "ok".
  void SetSelfcheck(const selfcheck::Report& r);
  selfcheckSnapshot Selfcheck() const;
  // Graceful down, pending-up marker writer, and what to do when the
  // tear-down overruns (the daemon exits 75).
  void SetReexecHooks(std::function<void()> gracefulDown, std::function<base::Status()> markUp,
                      std::function<void()> onDownTimeout);
  // The last step before the image is replaced (the log gives standard
  // error back).
  void SetReexecPrepare(std::function<base::Status()> prepare);
  // Queues a re-exec that writes the pending-up marker / one that does not.
  // A request of the other kind than the queued one fails with a
  // ReexecConflictError (ErrReexecConflict); after BeginShutdown every
  // request fails.
  base::Status RequestReexec();
  base::Status RequestReexecNoMarkUp();
  // Starts the one watcher task that carries requests out; it ends with ctx.
  void StartReexecWatch(const base::Context& ctx);
  // The pending-up marker of the state file (under the state-file lock).
  base::Status MarkReexecUp();
  bool PeekReexecPendingUp();
  void ClearReexecPendingUp();
  // Clears the failed-re-exec alarm; Up calls it right after the state
  // becomes "up".
  void clearReexecFailed();
  // Brings the tunnel up with retries (200 ms doubling to 30 s) when the
  // agent is logged in; clears the marker once up. One loop at a time.
  void StartAutoUp(const base::Context& ctx);
  // Reports failed upgrade attempts to the coordination server, once per
  // process; interval 0 or less is 30 s.
  base::Status StartUpgradeResultReporter(const base::Context& ctx, base::Duration interval);
  // The control action "trigger_upgrade" (upgrade_trigger.cc): checks with
  // the tool beside the executable and, when an upgrade is available,
  // launches it (root) or hands it to the root upgrade service (non-root);
  // one upgrade per 600 s. The text is the action's answer.
  base::Result<std::string> runUpgradeAction(const base::Context& ctx);
  // At the start of a non-root agent: when the install's files on the host
  // are not this release's (an older tool upgraded the programs alone),
  // asks the root upgrade service once for this version, whose run brings
  // them to the release in place (askHelperForInstallFiles).
  void StartInstallFilesRequest(const base::Context& ctx);

  // ---- disconnect monitor (disconnect.cc) ----
  // Starts the echo responder, the probe tick, the shipper and the
  // offline-cancel loop once the agent has a device ID; they end with ctx.
  base::Status StartDisconnectMonitor(const base::Context& ctx, const DisconnectOpts& opts);
  // One sample of the link state machine's view of the peer.
  protocol::DisconnectSample SampleForPeerTest(const std::string& peerKey) const;

 private:
  friend struct agentTestAccess;
  friend struct datapathTestAccess;
  friend struct dnsTestAccess;
  friend struct natTestAccess;
  friend struct exitTestAccess;
  friend struct relayTestAccess;
  friend struct diagTestAccess;
  friend struct controlTestAccess;
  friend class discoSenderAdapter;
  friend struct disconnectTestAccess;
  friend class disconnectMonitor;
  friend struct endpointTestAccess;

  // Counts from → to and stores it; mu held.
  void setStateLocked(agent::State to);

  // ---- session internals (session.cc, enroll.cc, profiles.cc) ----
  // Puts the state back to `prev` after a failed login or enrolment.
  void restoreState(agent::State prev);
  struct mintResult {
    bool minted = false;
    crypto::PrivateKey key;
  };
  base::Result<mintResult> mintEnrollmentKey(const std::string& authKey) const;
  struct registerWithKeyRequest {
    protocol::RegisterDeviceWithKeyRequest req;
    bool minted = false;
    crypto::PrivateKey mintedKey;
  };
  base::Result<registerWithKeyRequest> buildRegisterWithKeyRequest(const std::string& authKey,
                                                                   const std::string& hostname, const std::string& os,
                                                                   base::Time now);
  bool persistMintedEnrollKey(const std::string& stateDir, const std::string& accountID,
                              const crypto::PrivateKey& key) const;
  // (established persister, or none).
  std::shared_ptr<StatePersister> establishProfileForLogin(const std::string& stateDir,
                                                           const protocol::AuthToken& token);
  base::Error landEnrollmentWithoutClaiming(const std::string& stateDir, const std::string& activeAccount,
                                            const protocol::RegisterDeviceWithKeyResponse& reply, bool minted,
                                            const crypto::PrivateKey& mintedKey);
  void clearActiveProfile();
  void seedLongLived(const std::string& refreshToken, base::Time refreshExpiresAt);
  base::Time wallNow() const;

  // ---- certificate internals (certs.cc) ----
  // Applies a bundle that arrived in an answer of server `from`: only an
  // "https://" server is trusted to hand one out.
  base::Status applyCertBundleFrom(const std::string& from, const protocol::ClientCertBundle& b);
  base::Status applyCertBundle(const std::string& certPEM, const std::string& keyPEM, const std::string& caPEM,
                               base::Time notAfter);
  void certRenewLoop(const base::Context& ctx);
  base::Status renewCert(const base::Context& ctx);
  protocol::RenewCertRequest buildRenewCertRequest() const;

  // ---- refresh internals (refresh.cc) ----
  base::Status rebootstrapFallback(const std::string& reason);
  struct rebootstrapOutcome {
    bool renewed = false;
    std::string relogin;  // a re-login code; empty: renewed or transient
  };
  base::Result<rebootstrapOutcome> certRebootstrap(const base::Context& ctx, const std::string& reason);
  base::Status reloginFor(const std::string& reason);

  // ---- bring-up internals (bringup.cc) ----
  // Caller holds exitOpMu: removes every data-path change.
  void teardownDatapathLocked();
  // Removes every installed subnet route within clearSubnetDeadline; what
  // is left is kept for the next start's flush.
  void clearSubnetRoutes();
  bool datapathReady() const;
  base::Status upPreconditions() const;
  void rollbackBringup(const std::string& reason);
  void startBringupTasks(const base::Context& mon, base::TaskGroup& tasks, uint64_t epoch);
  void watchLinkChanges(const base::Context& ctx, const base::Chan<linkmon::Event>& events);
  void reconcileWithCauseDetail(const std::string& cause, const std::string& detail);
  void armResumeGrace(const std::string& reason);
  void linkFSMNudgeLoop(const base::Context& ctx, const std::shared_ptr<linkfsm::LinkFSM>& fsm);
  // Starts the relay disco receive of one region's client once per client
  // and bring-up: its disco packets go to the link machine.
  void startDiscoRecv(const std::string& region, const derp::ClientPtr& c, const base::Context& ctx,
                      const std::shared_ptr<linkfsm::LinkFSM>& fsm);
  // The link machine's configuration for this bring-up: the defaults, the
  // tuning flags and the toggles.
  linkfsm::Config linkFSMConfig() const;

  // ---- endpoint reporting internals (endpoint_reporter.cc, stun.cc,
  // link_status.cc) ----
  // What a reporter loop copies at its start.
  struct reporterInputs {
    std::string deviceID;
    int listenPort = 0;
    DiscoverFunc discover;
    base::Duration interval{};
    const base::Clock* clock = nullptr;
  };
  reporterInputs reporterInputsLocked(base::Duration interval) const;  // mu held
  // Runs fn on a per-process task until ctx ends or the agent goes.
  bool goReporter(const base::Context& ctx, std::function<void(const base::Context&)> fn);
  void reconcileEndpointReporter();
  void endpointReportLoop(const base::Context& ctx, const reporterInputs& in, const std::string& server);
  void staticEndpointReportLoop(const base::Context& ctx, const reporterInputs& in, const std::string& endpoint);
  // The first relay host (port 3478) that sees this host, within 3 s;
  // empty when none answers.
  std::string crossCheckObservedEndpoint(const base::Context& ctx, const reporterInputs& in);
  void stunResolveLoop(const base::Context& ctx, const reporterInputs& in, const std::vector<std::string>& targets,
                       base::Duration classifyInterval);
  // The link-status rows; none without a running tunnel or its peer list.
  std::optional<std::vector<protocol::LinkStatus>> buildLinkStatus();
  void linkStatusReportLoop(const base::Context& ctx, const std::string& deviceID, base::Duration interval);

  // ---- diagnostics worker (diagworker.cc) ----
  // Takes each list of pending requests from diagCh until ctx ends.
  void diagWorkerLoop(const base::Context& ctx);
  // Runs one batch of requests and reports every result not yet accepted.
  void handlePendingDiag(const base::Context& ctx, const std::vector<protocol::DiagRequest>& batch);
  // Runs one diagnostic on a task of its own, given up after its budget.
  base::Result<std::string> runBoundedDiag(const base::Context& ctx, const std::string& action,
                                           const std::string& params, const diag::Deps& deps);

  // ---- control actions (control_actions.cc) ----
  // Runs one control action; its answer is the control state (or the
  // upgrade check's text for "trigger_upgrade").
  base::Result<std::string> runControlAction(const base::Context& ctx, const std::string& action,
                                             const std::string& params);
  // The control state report: one compact JSON object.
  base::Result<std::string> controlStateJSON();

  // ---- sync internals (sync.cc) ----
  void syncLoop(const base::Context& ctx);
  bool takeForceResync();
  void setCancelPoll(base::CancelFunc cancel);
  std::string configuredV4() const;

  // ---- coordination list internals (coord.cc) ----
  std::vector<std::string> effectiveCoordsLocked() const;  // mu held
  void applyLearnedCoordServers(const protocol::PeerList& list);
  bool nilReturnable() const;
  void coordReturnLoop(const base::Context& ctx);

  // ---- peer-list application (apply.cc) ----
  void applyPeerListReason(const std::string& reason, const protocol::PeerList& list);
  // Caller holds exitOpMu, not mu. The tunnel's peers are left for
  // writeTunnelPeers, which the caller runs once it has released exitOpMu
  // (tunnelWriteAfter).
  // receivedAt: when list came from the coordination server; none for a
  // re-application of the held list.
  // held: the held list's snapshot that list's entries were copied from,
  // kept as it is rather than copied again; none for a new list.
  // steps (may be null) gains the time each of its steps took.
  struct applySteps {
    base::Duration bookkeeping{}, linkMachine{}, built{}, host{};
  };
  void applyPeerListLocked(const std::string& reason, const protocol::PeerList& list,
                           std::optional<base::Time> receivedAt = std::nullopt,
                           std::shared_ptr<const sharedPeerList::snapshot> held = nullptr, applySteps* steps = nullptr,
                           bool yields = false);
  // Applies the list in place again, for a change on this side; takes
  // exitOpMu. The list is read once exitOpMu is held: one read before
  // waiting for it may be older than a poll's that lands meanwhile, and
  // would put that back. before (may be empty) sees the list just before it
  // is applied. No self address is adopted here: only a poll's list brings
  // a new one.
  void reapplyPeerList(const std::string& reason, const std::function<void(const protocol::PeerList&)>& before = {});
  // Writes the peers the last application left to the tunnel, under its
  // guard; neither exitOpMu nor mu held. Writes follow one another in the
  // order of their applications: while a writer is at work a caller only
  // leaves its list, and the writer takes the newest left before it stops.
  // A hung device thus holds up the tunnel's writes only, never the host's
  // changes, the tear-down or Down.
  void writeTunnelPeers();
  // Declared before the lock_guard of exitOpMu: runs writeTunnelPeers once
  // that lock is released.
  struct tunnelWriteAfter {
    explicit tunnelWriteAfter(Agent& a) : a(a) {}
    tunnelWriteAfter(const tunnelWriteAfter&) = delete;
    tunnelWriteAfter& operator=(const tunnelWriteAfter&) = delete;
    ~tunnelWriteAfter() { a.writeTunnelPeers(); }
    Agent& a;
  };
  void adoptSelfVIPChange(const protocol::PeerList& list);
  // The endpoint a peer's entry gets: its relay text while the link
  // machine (linkMode, none without a machine) or, without one, the
  // fallback monitor holds it on the relay.
  static std::string endpointForPeer(const wg::Key& key, const std::string& endpoint, const std::string* linkMode,
                                     FallbackMonitor* fb);
  std::string publicKeyOfSelf() const;  // mu held
  protocol::PeerList snapshotPeerList() const;
  // The same with the snapshot its entries were copied from.
  protocol::PeerList snapshotPeerList(std::shared_ptr<const sharedPeerList::snapshot>* held) const;
  // What an advertised route may not capture.
  struct routeLimits {
    std::vector<netx::Prefix> overlay;            // the overlay networks
    std::vector<netx::Addr> protectedAddrs;       // overlay, coordination and relay addresses
    std::vector<netx::Addr> hostAddrs;            // this host's own addresses
    std::map<netx::Addr, std::string> endpoints;  // peers' endpoint addresses -> "ip:port of peer ID"
  };
  // Empty when the route may be installed (masked into *masked), else why
  // not.
  static std::string vetSubnetRoute(const std::string& route, const routeLimits& limits, std::string* masked);
  void clearExitNodeLeftMesh(const std::string& exitID, const std::shared_ptr<route::Manager>& rm);
  // The route pass; true when the host-route digest changed.
  bool applySubnetRoutes(const std::vector<protocol::Device>& list, bool acceptRoutes, bool isUp, bool canInstall,
                         const std::map<std::string, std::string>& routeOwner, std::vector<std::string> excluded,
                         const std::shared_ptr<route::Manager>& rm, const std::string& tunIface, uint64_t digest);
  // True (and logged once per version) when the list is past the limit.
  bool peerListTooLong(const protocol::PeerList& list);
  void applyNameTable(const std::vector<protocol::Device>& list, const std::vector<netx::Prefix>& overlay);
  // Hands the bind the subnet routes its datagrams must stay out of.
  void setRouteGuard(const std::vector<std::string>& routes);
  // Re-applies the last list each time the bind dropped a datagram that a
  // subnet route would have looped into the tunnel, until ctx ends.
  void routeLoopGuardLoop(const base::Context& ctx);
  // With the link machine off: re-applies the last list each time the
  // fallback monitor moved a peer, until ctx ends.
  void fallbackNudgeLoop(const base::Context& ctx);
  void persistInstalledSubnetRoutes(const std::vector<std::string>& installed);

  // The current coordination client (replaced whole on a certificate
  // change).
  std::shared_ptr<apiclient::Client> apiClient() const;

  // Relay availability for the relay-fallback monitor: the relay client
  // DerpClient picks is connected.
  bool derpHealthy() const;
  // After every peer-list poll: reachability and the start of an
  // unreachable stretch.
  void setCoordOK(bool ok);
  bool coordReachable() const;
  // The disconnect monitor's per-peer probe verdict.
  void setProbeDown(const std::string& peerKey, bool down);
  // The disconnect monitor's peers, relay signals and sleep reset
  // (disconnect.cc).
  std::vector<probePeer> disconnectPeers() const;
  // Whether the applied list has an entry with this public key.
  bool peerListed(const std::string& publicKey) const;
  // The applied list, taken under mu and read without it.
  std::shared_ptr<const sharedPeerList::snapshot> peerSnapshot() const;
  std::pair<relaySignals, bool> gatherRelaySignals() const;
  void zeroRelayWedge();
  std::string relayRegionForPeerStr(const std::string& key);
  // DerpClient with mu held.
  derp::ClientPtr derpClientLocked() const;

  // Relay health: one evaluation of the signals and the refresh of the
  // health fields with their log lines (the disconnect monitor's tick);
  // graceEnd zero means no grace window.
  void evaluateRelayWedge(base::Time now, base::Time graceEnd, const relaySignals& sig);
  // Refreshes the health fields from the current verdicts alone.
  void recomputeRelayHealthy();
  // Recounts and logs against the previous flag and reasons; mu held.
  void refreshRelayHealthLocked(bool prevHealthy, const std::optional<std::map<std::string, std::string>>& prevReasons);
  // A fresh copy of the health flag, for the link-status report.
  std::shared_ptr<bool> relayHealthPtr() const;

  base::Duration resyncFloorOrDefault() const;
  std::string overlayCIDROrDefault() const;
  std::string overlayV6PrefixOrDefault() const;
  // The overlay IPv4 network and IPv6 prefix, each one that parses; LAN
  // candidates and subnets inside them are never reported.
  std::vector<netx::Prefix> overlayExcludePrefixes() const;
  // This host's LAN candidates for port outside the overlay: the address
  // texts and the report records, in the same order.
  std::pair<std::vector<std::string>, std::vector<protocol::LocalEndpointInfo>> discoverLANCandidates(int port) const;

  // ---- toggle internals (toggles.cc, datapath_toggles.cc, exit_intent.cc) ----
  // Load through the persister and, with a record, copyLocked(record) under
  // mu; the load error unchanged; success without a persister.
  base::Status restoreFromState(const std::function<void(const agentstate::AgentState&)>& copyLocked);
  // A data-path switch: persisted as a present optional boolean (set), then
  // a full peer list whose application brings the host in line.
  base::Status setResyncToggle(bool& field, bool on, const char* name, void (*set)(agentstate::AgentState&, bool));
  // PATCHes this device's exit candidacy.
  base::Status setExitCandidateOnCoord(const base::Context& ctx, bool candidate);
  // One task per bring-up: takes the exempt list, LAN access and exit DNS
  // from the file and re-selects the persisted exit once the peer list
  // shows it.
  void restoreActiveExitFromState(const base::Context& ctx);

  // Writes activeExitNodeID as activeExitNodeId; mu held. A failure is
  // logged and the file keeps its content.
  void saveStateLocked();
  // The record through the persister; an empty one on any failure.
  agentstate::AgentState loadState() const;

  // One change of a persisted runtime toggle, as its steps see it.
  template <typename T>
  struct toggleChange {
    const T& to;
    const T& from;
    bool undo = false;       // putting back `to` = the old value after a failed save
    bool persister = false;  // a state persister is present
  };
  // Where a toggle's live step sits: before the save (undone, with the
  // field, when the save fails), or after a successful save only (a failed
  // save undoes the field alone).
  enum class toggleOrder { liveThenSave, saveThenLive };
  // The steps of one toggle; every one but record may be empty.
  template <typename T>
  struct toggleSteps {
    toggleOrder order = toggleOrder::saveThenLive;
    // Under mu with the swap: the new value from the current one (none: the
    // value given), and copies or resets that belong to the same change.
    std::function<T(const T& cur)> next = {};
    std::function<void(const T& prev)> swapLocked = {};
    // After the swap, without mu: the toggle's log line.
    std::function<void(const toggleChange<T>&)> announce = {};
    // The live step, without mu.
    std::function<void(const toggleChange<T>&)> live = {};
    // Writes the value into the state file's record.
    std::function<void(agentstate::AgentState&, const T&)> record = {};
    // Under mu once the save is done: its outcome.
    std::function<void(const base::Status&)> settledLocked = {};
  };
  // The toggle pattern. Under togglesMu (so two calls of toggles never
  // interleave between swap and save, and memory matches the file) and mu
  // the field swaps to value; then the live step and the save in the
  // order asked; a failed save puts the field back (and undoes a live step
  // that ran) and returns the save's error.
  template <typename T>
  base::Status setToggle(T& field, T value, const toggleSteps<T>& s) {
    std::lock_guard serial(toggles.togglesMu);
    T prev;
    std::shared_ptr<StatePersister> p;
    {
      std::lock_guard lk(mu);
      prev = field;
      if (s.next) value = s.next(prev);
      field = value;
      p = lifecycle.statePersister;
      if (s.swapLocked) s.swapLocked(prev);
    }
    const bool hasP = p != nullptr;
    if (s.announce) s.announce(toggleChange<T>{value, prev, false, hasP});
    const bool liveFirst = s.order == toggleOrder::liveThenSave;
    if (liveFirst && s.live) s.live(toggleChange<T>{value, prev, false, hasP});
    auto saved = mutateState(p, [&](agentstate::AgentState& rec) { s.record(rec, value); });
    {
      std::lock_guard lk(mu);
      if (!saved) field = prev;
      if (s.settledLocked) s.settledLocked(saved);
    }
    if (!saved) {
      if (liveFirst && s.live) s.live(toggleChange<T>{prev, value, true, hasP});
      return saved;
    }
    if (!liveFirst && s.live) s.live(toggleChange<T>{value, prev, false, hasP});
    return base::Ok();
  }

  // ---- data path: lock, guarded tunnel calls, reconcile loop (datapath.cc) ----
  // Takes the data-path lock within timeout (5 s when zero or less) unless
  // ctx ends first.
  bool acquireDatapath(const base::Context& ctx, base::Duration timeout);
  // Frees it; a release of a free lock is logged as a bug and changes
  // nothing.
  void releaseDatapath();
  // Frees the data-path lock when it goes out of scope.
  struct datapathRelease {
    Agent* a;
    ~datapathRelease() { a->releaseDatapath(); }
  };
  // Runs one call into the tunnel on a thread of its own, waiting at most
  // timeout (5 s when zero or less; see tunOpDeadline for a call that
  // carries many peers). An overrun judges the tunnel wedged while the call
  // that holds the device runs; every later call then fails at once.
  // byCPU: the call's wait may run on past timeout while its thread keeps
  // using CPU time, up to timeout of it (see tunOp in datapath.cc).
  base::Status tunOp(const std::string& op, base::Duration timeout, std::function<base::Status()> call,
                     bool byCPU = false);
  // The call a wedged verdict named has returned (on that call's thread):
  // lifts the verdict, logs it once, and has the owed stop or the latest
  // peer list written.
  void tunnelWedgeEnded(const std::string& op, base::Duration took);
  void recoverAfterWedge();
  // An application begun at tear-down count gen may still change the host:
  // no tear-down began since and the process does not stop.
  bool applyMayChangeHost(uint64_t gen) const;
  // The deadline of the tunnel's stop: closing a device frees every peer
  // it holds. Behind a guarded call still running (a write) the stop waits
  // for that call, not for work of its own: what is left of the plain 5 s
  // since began (the start of the tear-down that stops it; at least 1 s).
  base::Duration tunStopDeadline(base::SteadyTime began) const;
  // The tunnel's stop (guarded call "stop") for a tear-down begun at
  // began; one the wedged verdict skips is owed until it is lifted.
  base::Status stopTunnel(base::SteadyTime began);
  // The operation of the oldest guarded call still running, if any.
  std::optional<std::string> tunCallRunning() const;
  // Stores the tunnel's interface name (guarded call "name"); on failure
  // logs and leaves tunIface as it was.
  void captureTunIface(const std::shared_ptr<wg::Tunnel>& t);
  void clearTunIface();
  void bumpDataplaneEpoch();
  base::Duration reconcileTickInterval() const;
  base::Duration reconcileIssueBudget() const;
  // One loop per data-path generation: checks the interface every tick and
  // on each wake-up of datapathReconcileSignal, until ctx ends, the agent
  // shuts down, leaves "up" or the epoch moves on.
  void datapathReconcileLoop(const base::Context& ctx, uint64_t epoch);
  // One check; false ends the loop.
  bool datapathReconcileTickOnce(const base::Context& ctx, uint64_t epoch);

  // ---- interface self-configuration and repair (selfconfig.cc) ----
  base::Status configureInterface();
  // The kernel read-back of the ledger after configureInterface.
  base::Status verifyDatapathReadback();
  void healStaleOverlayRoutes();
  // Removes what the ledger lists and empties it; never fails.
  void teardownInterface();
  void noteConfiguredAddr(const std::string& iface, const std::string& addr);
  void noteConfiguredRoute(const std::string& route);
  void noteConfiguredRouteV6(const std::string& route);
  // The result of one repair pass: "healthy", "repaired", "failed" or
  // "skipped", whether something was put back, and the error.
  struct reconcileOutcome {
    std::string outcome;
    bool repaired = false;
    base::Error err;
  };
  // One repair pass over the ledger; issues no new command once deadline
  // (kUnsetTime: none) has passed. Counts its outcome. Caller holds the
  // data-path lock.
  reconcileOutcome reconcileInterfaceWithin(base::SteadyTime deadline);
  reconcileOutcome abandonRound(bool repaired, const std::string& step);
  std::optional<bool> probeOverlayRouteTruth(route::Manager& rm, const std::string& iface, const std::string& route,
                                             bool repaired, base::SteadyTime deadline);
  void noteDatapathReconcile(std::optional<bool> truth, bool repaired);
  // Moves the interface to the device record's new overlay addresses (the
  // ledger first, then the commands within vipSwapBudget). Takes the
  // data-path lock (3 s); its refusals change nothing on the host.
  base::Status reconfigureSelfAddress(const std::string& oldV4, const std::string& oldV6);

  // ---- DNS (dns.cc) ----
  // Brings split DNS in line with the toggle and this device's rules:
  // enabled while the toggle is on, the agent is up and not shutting down
  // and there is a rule; disabled otherwise. Stores the manager's result
  // (empty on a failure or a disable) for the control-state report. Logs
  // and returns the manager's error. Caller holds exitOpMu, not mu.
  base::Status reconcileSplitDNSLocked();

  // ---- relay client set internals (relay_set.cc) ----
  // One region's dial: the client and the address actually dialled, or the
  // error.
  struct dialOutcome {
    derp::ClientPtr client;
    std::string addr;
    base::Error err;
  };
  // The eager connect's install step (steps after the dials) for the dialled
  // regions; refuses and closes them once the agent is no longer up.
  base::Status installDialled(const std::vector<std::pair<std::string, dialOutcome>>& dialled, const wg::Key& self);
  base::Status connectDerpEager(const base::Context& ctx, const std::vector<protocol::DerpRegion>& regions);
  void teardownEagerToHome();
  base::Status redialDerpRegion(const base::Context& ctx, const std::string& region);
  std::optional<protocol::DerpRegion> resolveDerpRegionMeta(const base::Context& ctx, const std::string& region);
  void installRegionMismatchAlarm(const derp::ClientPtr& c, const std::string& region);
  void recordRegionMismatchLocked(const std::string& region, const base::Error& err);  // mu held
  void clearRegionMismatchLocked(const std::string& region);                           // mu held
  static std::string expectRegionFor(const std::string& region);
  // The single-home dials' install: the client under the home region id,
  // the one it replaced closed.
  void installHomeDialled(const derp::ClientPtr& c);
  static DerpDialFunc defaultDerpDialWithPoP(const crypto::PrivateKey& priv, netx::SocketControl control);
  // A new controller over the installed set, started under a child of the
  // bring-up context before the old one is cancelled, and pushed with the
  // set into the bind.
  std::shared_ptr<RelayController> installRelayController(const std::map<std::string, derp::ClientPtr>& set,
                                                          const wg::Key& self);
  void pushDerpSetToBind(const std::map<std::string, derp::ClientPtr>& set, const std::shared_ptr<RelayController>& rc);
  // ---- dial overrides (relay_override.cc) ----
  std::shared_ptr<agent::overrideFallback> overrideFallback();
  dialOutcome dialRegionWithFallback(const base::Context& ctx, const DerpDialFunc& dial,
                                     const protocol::DerpRegion& region, const wg::Key& self);
  void clearDialOverrideMismatch(const std::string& region);
  std::optional<std::map<std::string, std::string>> dialActualSnapshot() const;
  bool probeOverrideAddr(const base::Context& ctx, const protocol::DerpRegion& region);
  bool dialHostIsBypassed(const std::string& host);
  base::SteadyTime relayNow() const;

  // ---- region table refresh (relay_refresh.cc) ----
  void relayRegionRefreshLoop(const base::Context& ctx, base::Duration interval);
  void refreshRegionsAndBypass(const base::Context& ctx);
  // Whether the stored list changed, or the fetch's or the wiring's error.
  base::Result<bool> refreshDerpRegionsOnce(const base::Context& ctx);
  base::Result<bool> applyRefreshedRegions(const base::Context& ctx, const std::vector<protocol::DerpRegion>& fetched);
  void reconcileDialAddresses(const base::Context& ctx, bool up);
  base::Result<std::vector<protocol::DerpRegion>> listRegions(const base::Context& ctx);

  // The relay region used and reported for a peer: the selector's choice,
  // else the home region.
  std::string relayRegionForPeer(const wg::Key& peer);
  // The same with the selector and home region already read.
  static std::string relayRegionVia(wg::RelaySelector* sel, const std::string& home, const wg::Key& peer);
  // The relay client to reach a peer through (disco_adapter.cc): the
  // selector's region when it has a client, else any client; none when
  // there is no client at all.
  derp::ClientPtr relayClientForPeer(const wg::Key& peer) const;
  // The client of that region (by id); none when absent.
  derp::ClientPtr relayClientForRegion(const std::string& region) const;

  // ---- relay self-heal (relay_selfheal.cc) ----
  void relaySelfHealLoop(const base::Context& ctx, base::Duration interval);
  void selfHealTick(base::SteadyTime t);
  struct healVerdict {
    std::string reason;
    bool needsAttention = false;
  };
  healVerdict healRegion(const std::string& region, base::SteadyTime t);
  bool selfHealEnabled() const;
  bool healRegionEverReplied(const std::string& region) const;
  std::vector<std::string> healInstalledRegions() const;
  bool healRegionEchoHealthy(const std::string& region) const;
  bool hasHealthyOtherRegion(const std::string& region) const;
  bool regionPeersHaveDirectAlt(const std::string& region);
  bool dutyCycleSustained(const std::string& region, base::SteadyTime t);
  bool reexecBudgetAvailable(base::Time now);
  base::Status persistReexecAt(base::Time now);
  void fireRedial(const std::string& region);
  void fireReexec();
  void logHealReasonOnce(const std::string& region, const std::string& reason);
  void logHealBlockOnce(const std::string& region, const std::string& text);

  // ---- process frame internals (reexec.cc, autoup.cc, upgrade_result.cc) ----
  base::Status requestReexec(bool skipMarkUp);
  void reexecWatchLoop(const base::Context& ctx);
  // Returns only when the re-exec failed (or was abandoned).
  void reexecOnce(const base::Context& ctx, bool skipMarkUp);
  void onReexecFailed(const base::Context& ctx, const std::string& reason);
  void startAutoUp(const base::Context& ctx, std::function<base::Status(const base::Context&)> bringUp,
                   std::function<bool()> isUp, std::function<void()> whenDone);
  void autoUpLoop(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& bringUp,
                  const std::function<bool()>& isUp, const std::function<void()>& whenDone, base::Duration first,
                  base::Duration longest);
  void upgradeResultStep(const base::Context& ctx);
  base::Result<std::string> runUpgradeActionNonRoot(const std::string& tool);
  // Clears upgradeInProgress 600 s from now.
  void armUpgradeReset();

  // ---- the exit node as a client ----
  // The relay host names whose addresses bypass the exit route.
  std::vector<std::string> candidateBypassHosts() const;
  // The agent's clock for the exit-node tasks (a test clock when set).
  base::SteadyTime armNow() const;
  // Resets the exit state; mu held.
  void resetExitStateLocked();
  // The DNS servers to use now; empty leaves the system resolver alone.
  std::vector<std::string> effectiveExitDNS() const;
  std::vector<std::string> effectiveExitDNSLocked() const;  // mu held
  // The one precedence of the exit-node DNS list (mu held).
  void settleExitDNSServersLocked(const std::vector<std::string>& fromOperator);
  // The line that names the exit-node DNS list with the magicdns proxy
  // offered, with withOSDNS also what the OS DNS has of it (mu held).
  std::string exitDNSChoiceLineLocked(bool withOSDNS) const;
  // Where the operator's exit DNS choice (servers or none) comes from and
  // how to clear it, as "from --exit-dns; --exit-dns= clears it" (mu held).
  std::string exitDNSOperatorNoteLocked() const;
  // True when no operator servers are set and list is the built-in default.
  bool dnsServersIsDefault(const std::vector<std::string>& list) const;
  // Caller holds exitOpMu, not mu.
  void applyExitDNS(const base::Context& ctx);
  void dnsRefreshLoop(const base::Context& ctx, base::Duration interval, const std::vector<std::string>& servers,
                      const base::Chan<std::monostate>& done);
  void stopAndDrainDNSRefresh();
  void exitForwarderProbeLoop(const base::Context& ctx, std::string addr, const base::Chan<std::monostate>& done);
  void stopExitForwarderProbe();
  void exitDNSReconcileLoop(const base::Context& ctx);
  // Upkeep (exitupkeep.cc).
  // What the bypass re-apply and the gateway reinstall read under mu: the
  // active exit, its endpoint host, the bypass inputs, the emitter and the
  // exit's peer record (none when not in the peer list).
  struct activeExitInputs {
    std::string id;
    std::shared_ptr<route::Manager> rm;
    std::string host;
    std::vector<std::string> bypass, resolved, exempt;
    bool lan = false;
    std::shared_ptr<linklog::Emitter> em;
    std::optional<protocol::Device> peer;
  };
  activeExitInputs readActiveExitInputs() const;
  base::Status reapplyActiveExitBypass(const base::Context& ctx);
  std::pair<bool, base::Error> reinstallExitForLocalRoam(const base::Context& ctx);
  bool setExitReinstallFailing(bool failing);
  base::Duration gwBackoff(int attempt) const;
  bool exitDatapathUnhealthy() const;
  struct exitWatchdogState {
    base::SteadyTime unhealthySince;  // unset: healthy
  };
  void exitWatchdogTick(exitWatchdogState& st, base::SteadyTime now);
  // Caller holds exitOpMu.
  void tearDownExitToDirectLocked(const std::string& reason);
  void exitRoamDebounceLoop(const base::Context& ctx);
  void exitGatewayRefreshLoop(const base::Context& ctx);
  void exitWatchdogLoop(const base::Context& ctx);
  // Starts the four exit-node client tasks of a bring-up.
  void startExitClientTasks(base::TaskGroup& tasks);
  // The data-path tear-down's steps (teardown.cc); exitOpMu held.
  bool clearExitNodeDatapath();
  void clearForwardNAT();
  void clearSplitDNS();
  void clearExitNAT();

  // ---- subnet-router and exit-node NAT (nat.cc) ----
  // Each brings its manager in line with the wanted state (Enable, else
  // Disable), stores the result for the control-state report, logs and
  // returns the manager's error. Caller holds exitOpMu, not mu.
  base::Status reconcileForwardNATLocked();
  base::Status reconcileExitNATLocked();
  // Repeats the exit reconcile every exitNATSelfHealInterval (30 s) until
  // ctx ends; a tick only ever enables.
  void exitNATSelfHealLoop(const base::Context& ctx);
  void exitNATSelfHealTick();

  // ---- exit DNS forwarder and advertisement (exitfwd.cc) ----
  // Starts or stops the forwarder on the overlay address with this
  // device's candidacy, at each exitAdvertiseReconcileSignal or report
  // retry, and reports it; stops it at the end.
  void exitAdvertiseReconcileLoop(const base::Context& ctx);
  // One pass of the loop; takes exitOpMu.
  void exitAdvertisePass(const base::Context& ctx);
  // True when the forwarder runs; reports the outcome.
  bool startExitForwarder(const base::Context& ctx);
  void stopExitForwarder(const base::Context& ctx);
  // Stops the forwarder without any report.
  void stopExitForwarderListenerOnly();
  // Caller holds exitOpMu.
  base::Status reconcileDNSForwarderPATCH(const base::Context& ctx, const std::string& deviceID, bool active);
  // Step 15 s, doubling to 90 s; now plus the step. mu held.
  base::Time nextExitBindBackoff();
  base::Time nextExitPATCHRetry();

  // ---- core ----
  // client is replaced whole on a certificate change; tun and broker are
  // fixed at New. client is guarded by mu.
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<wg::Tunnel> tun;
  std::shared_ptr<agent::Broker> broker;
  // Serialises Login, LoginWithAuthKey and Logout; always before exitOpMu.
  std::mutex sessionOpMu;
  // Serialises exit-node, route, NAT and DNS changes; always before mu.
  exitOpLock exitOpMu;
  // Guards every plain field of the families below.
  mutable std::mutex mu;

  // ---- families ----
  // Each family holds the fields of one concern. Plain fields are guarded
  // by mu; atomics are read and written without it; any other guard is
  // named at the field.

  // Session, identity, coordination servers and client certificates.
  // Guarded by mu.
  struct sessionFamily {
    protocol::AuthToken token;
    protocol::Device device;
    crypto::PrivateKey wgKey;  // all zero: none yet
    std::vector<std::string> requestedTags;
    std::string hostnameOverride;
    std::string wgKeyFile;
    base::Time rebootstrapNotBefore;
    base::Time rebootstrapFirstFail;
    bool keyExpiryDisabled = false;
    std::string reauthReason;
    machinekey::Key machineKey;
    std::string coordURL;
    std::vector<std::string> bootstrapCoords;
    std::vector<std::string> learnedCoords;
    bool controlPlaneStandby = false;
    bool everSawStandby503 = false;
    bool certRenewRunning = false;
    // Cancel function of the renewal in flight; absent between renewals.
    // Published before the renewal is sent, under the same lock as the
    // check that a session exists, so that Logout either sees it or keeps
    // the renewal from being sent.
    base::CancelFunc cancelRenew;
    std::optional<RootPool> coordCAPool;  // none: the system pool
    std::string certDir;
    std::string coordCAPath;
    base::Time certNotAfter;
    std::optional<certstore::LoadedKeyPair> clientCert;  // the pair and its PEM texts
    base::Duration certCheckInterval = std::chrono::hours(24);
    base::Duration certRenewThreshold = std::chrono::hours(360);
    // Wall time of the rebootstrap streak and the renewal check; tests
    // put a fake clock here before anything runs.
    const base::Clock* clock = &base::RealClock();
  } session;
  // The renewal task; stopped by ~Agent.
  base::CancelFunc certRenewCancel;  // guarded by mu
  base::TaskGroup sessionTasks;

  // Peer list, its sync loop and coordination reachability. Guarded by mu.
  struct peerSyncFamily {
    sharedPeerList peers;
    // When the held list came from the coordination server (zero before
    // the first): its re-applications judge its "last seen" times against
    // this, not the time of the re-application.
    base::Time peersReceivedAt;
    std::string topo;
    std::map<std::string, std::string> lastIntentEndpoints;
    // The tunnel's peer writes (writeTunnelPeers). tunPending: the peers of
    // the last application that no write has taken yet; tunWriting: a
    // writer is at work and takes it; tunRun: counts the tunnel's starts.
    std::optional<std::vector<wg::Peer>> tunPending;
    // The tear-down count (teardownGen) when tunPending was built: peers
    // built before a later tear-down are not written.
    uint64_t tunPendingGen = 0;
    // Counts the applications begun: one that finds the count moved on
    // after it let others take exitOpMu was overtaken by a later one
    // (which applied the list held then, at least as new as its own).
    uint64_t applyGen = 0;
    bool tunWriting = false;
    uint64_t tunRun = 0;
    // What the device holds: each peer's fingerprint, as the last write
    // that succeeded in tunWrittenRun gave it. Not guarded by mu: only the
    // writer at work reads and changes it.
    std::map<std::string, uint64_t> tunWritten;
    uint64_t tunWrittenRun = 0;
    bool syncRunning = false;
    base::Duration resyncFloor{};
    base::CancelFunc cancelPoll;
    bool forceResync = false;
    bool aclApplied = false;
    int selfAbsentCount = 0;
    uint64_t lastRelayDigest = 0;
    uint64_t lastHostRouteDigest = 0;
    bool coordOK = false;
    base::Time coordUnreachableSince;
    base::CancelFunc syncCancel;
    // Entries already logged as unusable (ID "/" key), logged once.
    std::set<std::string> loggedBadEntries;
    // Refused subnet routes, as the last application found them; a lock of
    // its own.
    base::ConditionLog routeConditions;
    // Routes advertised by several peers and the one routing each: a line
    // when the owner or the claimants change, none at the applications
    // between (a peer offline for long is applied many times).
    base::ConditionLog routeOwnerConditions{base::ConditionLog::Repeats::kSilent};
    // A list with more entries is refused whole (0: no limit); the version
    // of the last list refused, so that each is logged once.
    size_t maxPeers = kDefaultMaxPeers;
    std::optional<std::string> refusedVersion;
    // The sync loop's backoff clock and the return task's clock and random
    // source; tests replace them before StartSync.
    const base::Clock* syncClock = &base::RealClock();
    const base::Clock* coordReturnClock = &base::RealClock();
    std::function<double()> coordReturnRand;
  } peerSync;
  // Per-process tasks (sync loop, coordination return); stopped by ~Agent.
  base::TaskGroup processTasks;
  // Gives freed memory back after a large shrink of the peer list; its
  // later runs go on processTasks.
  base::HeapGiveBack heapGiveBack;

  // Endpoint discovery and reporting. Guarded by mu.
  struct endpointFamily {
    int listenPort = 0;
    DiscoverFunc discoverFunc;
    EndpointReporterSpec endpointSpec;
    std::string coordStaticEndpoint;
    std::optional<base::Context> endpointReporterParent;
    base::CancelFunc endpointReporterCancel;
    std::string endpointReporterKey;
    LANDiscoverFunc lanDiscoverFn;
    LANSubnetsFunc lanSubnetsFn;
    base::Signal endpointReportNow;
    agent::SelfNATSignal selfNATSignal;
    std::string foreignSTUNServer = "stun.l.google.com:19302";
    // The reporter loops' tickers and the cross-check's 300 s; tests put a
    // fake clock here before anything runs.
    const base::Clock* clock = &base::RealClock();
  } endpoints;

  // Relay set, relay health and self-heal, the link machine and its
  // toggles, and the per-bring-up monitors. Guarded by mu, except the
  // atomic resumeGraceUntil.
  struct relayFamily {
    std::map<std::string, derp::ClientPtr> derpClis;
    std::map<std::string, std::string> derpDialActual;
    std::shared_ptr<agent::overrideFallback> overrideFallbackState;
    std::map<std::string, std::string> dialOverrideMismatch;
    bool failoverCapable = false;
    DerpDialFunc derpDialFn;
    ListRegionsFunc listRegionsFn;
    std::vector<protocol::DerpRegion> derpEagerRegions;
    std::map<std::string, std::string> eagerFailedRegions;
    std::map<std::string, std::string> regionMismatch;
    bool relayRefreshRunning = false;
    std::string derpRegion;
    std::shared_ptr<wg::RelaySelector> relaySelector;
    std::shared_ptr<RelayController> relayCtl;
    bool relayHealthy = true;
    int relayWedged = 0;
    std::shared_ptr<relayWedgeDetector> relayWedge;
    bool relaySelfHealRunning = false;
    bool relaySelfHealEnabled = false;
    std::optional<bool> relaySelfHealPersisted;
    bool selfHealExhausted = false;
    std::string selfHealReason;
    std::shared_ptr<healState> heal;
    std::string derpServer;
    std::atomic<int64_t> resumeGraceUntil{0};
    bool multiRelay = false;
    bool forceRelay = false;
    // Link machine and its toggles.
    base::Duration fallbackThreshold{};
    base::Duration fallbackInterval{};
    base::Duration directProbeInterval{};
    bool linkFSMDisable = false;
    linkfsm::Config linkFSMCfg;
    bool linkFSMCfgSet = false;
    std::optional<bool> linkStability;
    std::optional<bool> recoverSymmetry;
    std::string qualityRerouteMode;
    linklog::Level linkLogLevel = linklog::Level::kOff;
    base::Duration nudgeDebounceWindow{};
    // Per bring-up; cleared by Down.
    std::shared_ptr<FallbackMonitor> fallback;
    base::CancelFunc fallbackCancel;
    std::shared_ptr<linkmon::Monitor> linkMon;
    base::CancelFunc relayCtlCancel;
    std::optional<base::Context> monCtx;
    std::map<std::string, derp::ClientPtr> discoWired;
    std::shared_ptr<linkfsm::LinkFSM> linkfsm;
    std::shared_ptr<linklog::Emitter> emitter;
    std::shared_ptr<EndpointFlipDetector> endpointFlip;
    std::shared_ptr<base::TaskGroup> monTasks;
    LinkFSMFactory linkFSMFactory;
    LinkMonFactory linkMonFactory;
    std::function<void(const base::Context&)> relayReacquire;
  } relay;

  // Relay regions: the clock of the dial path and of self-heal, the re-exec
  // stand-in and the self-heal re-dial deadline. Guarded by mu.
  struct relayRegionsFamily {
    // Time of the override fallback and of self-heal; tests put a fake
    // clock here before anything runs.
    const base::Clock* clock = &base::RealClock();
    // Asks for a re-exec that brings the tunnel up again; none: RequestReexec.
    std::function<base::Status()> requestReexecFn;
    // The deadline of a self-heal re-dial.
    base::Duration healRedialTimeout = std::chrono::seconds(20);
  } relayRegions;

  // Exit node: selection, routes and bypass, LAN access, exit NAT, the exit
  // DNS forwarder and the exit advertisement. Guarded by mu; changes to the
  // host also hold exitOpMu.
  struct exitNodeFamily {
    std::string activeExitNodeID;
    std::string activeExitEndpointHost;
    std::string activeExitForwarder;
    bool exitForwarderHealthy = false;
    bool exitReinstallFailing = false;
    base::Signal exitRoamSignal;
    base::Duration exitRoamDebounce = std::chrono::seconds(3);
    base::Signal exitGatewayRefreshSignal;
    std::function<base::Duration(int attempt)> gatewayRefreshBackoffFn;
    base::Duration exitGatewaySettleDelay{};
    base::Duration exitGatewayNotReadyPoll{};
    std::vector<std::string> bypassIPs;
    std::vector<std::string> resolvedBypass;
    std::map<std::string, std::vector<std::string>> bypassResolveCache;
    ResolveHostsFunc resolveHostsFn;
    bool exitLanAccess = false;
    std::vector<std::string> exemptIPs;
    std::string exemptIPsLastStatus;
    std::string exemptIPsLastError;
    bool exitLanAccessSet = false;
    base::CancelFunc probeCancel;
    std::optional<base::Chan<std::monostate>> probeDone;
    std::string probeForVIP;
    std::jthread probeTask;
    base::Duration exitForwarderProbeInterval{};
    base::Duration exitForwarderMinDwell{};
    forward::ExitResult exitNATResult;
    std::shared_ptr<forward::ExitManager> exitNATMgr;
    std::shared_ptr<magicdns::Server> exitForwarder;
    // The addresses of each peer, by its ID, as the last applied list gave
    // them: each counts as one client at the forwarder.
    magicdns::ClientGroups forwarderClients;
    bool advertiseExitNode = false;
    base::Signal exitAdvertiseReconcileSignal;
    bool lastSelfCand = false;
    base::Time exitBindBackoffUntil;
    base::Duration exitBindBackoffStep{};
    base::Time exitPATCHRetryUntil;
    base::Duration exitPATCHRetryStep{};
    std::optional<bool> lastDNSFwdPATCHed;     // guarded by exitOpMu
    bool dnsFwdReportAttempted = false;        // guarded by exitOpMu; a report was tried in this process
    base::Duration exitNATSelfHealInterval{};  // 0: 30 s
    // Starts the forwarder for the loop; none: startExitForwarder.
    std::function<bool(const base::Context&)> startExitForwarderFn;
    std::string resolvConfPath = "/etc/resolv.conf";
    // The exit-node client tasks' clock (armNow); tests put a fake clock
    // here before anything runs.
    const base::Clock* armClock = &base::RealClock();
  } exitNode;

  // Data path and routes: the data-path lock, the tunnel's wedge state,
  // interface self-configuration, the data-path reconcile loop, subnet
  // routes and forwarding NAT. Guarded by mu, except the atomics and dpSem
  // (a lock of its own, taken before mu).
  struct datapathFamily {
    uint64_t dataplaneEpoch = 0;
    base::SlotLock dpSem;
    std::atomic<bool> tunPoisoned{false};
    base::SharedSlot<const std::string> tunPoisonedOp;
    // The guarded calls whose threads still run, oldest first (held by
    // those threads too). The device serves one call at a time, so a call
    // started while another runs waits behind it.
    std::shared_ptr<tunCallTable> tunCalls = std::make_shared<tunCallTable>();
    // Closed once shutdown begins: ends every wait for a guarded call, as
    // the table's wedged does while the tunnel is judged wedged.
    base::Chan<bool> shutdownBegun{1};
    // Counts the tear-downs begun (Down, the shutdown's): an application
    // begun before the latest makes no host change (routes, rules, DNS,
    // the tunnel) any more.
    std::atomic<uint64_t> teardownGen{0};
    // A tear-down found the tunnel judged wedged and could not stop it:
    // the stop is made once the verdict is lifted, unless a bring-up ran.
    std::atomic<bool> tunStopOwed{false};
    // The guarded calls' deadlines; tests put a fake clock here before
    // anything runs.
    const base::Clock* clock = &base::RealClock();
    std::string tunIface;
    std::atomic<bool> exitDatapathDown{false};
    std::shared_ptr<route::Manager> routeMgr;
    bool selfConfigure = false;
    bool forceStart = false;
    std::string overlayCIDR;
    std::string overlayV6Prefix;
    std::string configuredIface;
    std::vector<std::string> configuredAddrs;
    std::string configuredRoute;
    std::string configuredRouteV6;
    std::optional<bool> overlayRouteOK;
    base::Duration vipSwapBudget = std::chrono::seconds(3);
    int datapathRepairs = 0;
    base::Time lastRepairAt;
    base::Signal datapathReconcileSignal;
    base::Duration datapathReconcileTick{};
    base::Duration datapathReconcileBudget{};
    std::vector<std::string> advertisedRoutes;
    bool acceptRoutes = false;
    std::vector<std::string> routeAcceptPeers;
    std::function<std::vector<netx::Addr>()> hostAddrsFn;
    // The bind kept a datagram out of a subnet route (see routeLoopGuardLoop).
    base::Signal routeLoopSignal;
    std::vector<std::string> excludedSubnetRoutes;
    std::map<std::string, std::string> installedSubnetRoutes;
    std::vector<std::string> acceptedSubnetRoutes;
    std::set<std::string> pendingFlushSubnetCidrs;
    base::Duration flushSubnetDeadline = std::chrono::seconds(15);
    base::Duration clearSubnetDeadline = std::chrono::seconds(15);
    bool lastSubnetUp = false;
    bool forwardNAT = false;
    std::vector<std::string> lastSelfAdvertised;
    // The advertised IPv4 routes whose need of IPv4 forwarding was last
    // checked (with forward-NAT off), so that the warning comes once a set.
    std::vector<std::string> forwardingCheckedFor;
    forward::Result forwardNATResult;
    std::shared_ptr<forward::Manager> forwardMgr;
  } datapath;

  // System DNS, exit DNS servers and their refresh, split DNS and the local
  // DNS server. Guarded by mu; host changes also hold exitOpMu.
  struct dnsFamily {
    std::shared_ptr<dnsmgr::DNSManager> dnsMgr;
    std::vector<std::string> dnsServers;
    // The local DNS server's host offered by the OS DNS override as the
    // exit-node DNS server (empty: not offered), and whether dnsServers
    // holds it rather than servers the operator gave.
    std::string magicDNSProxy;
    bool dnsServersFromProxy = false;
    // The operator's choice (servers, or none) came from this run's
    // exit-dns flag rather than the state file an earlier one wrote.
    bool exitDNSFromFlag = false;
    bool exitDNSDisabled = false;
    base::Duration dnsRefreshInterval{};
    base::CancelFunc dnsRefreshCancel;
    std::optional<base::Chan<std::monostate>> dnsRefreshDone;
    std::jthread dnsRefreshTask;
    base::Signal exitDNSReconcileSignal;
    bool splitDNS = false;
    std::vector<protocol::SplitDNSRule> lastSelfSplitDNS;
    splitdns::Result splitDNSResult;
    std::shared_ptr<splitdns::Manager> splitMgr;
    // A failing split-DNS enable, said once per change; a lock of its own.
    base::ConditionLog splitDNSConditions;
    std::shared_ptr<magicdns::Server> magicDNS;
  } dns;

  // Diagnostics: probe verdicts and the diagnostic requests. Guarded by mu.
  struct diagnosticsFamily {
    std::map<std::string, bool> probeHealth;
    std::shared_ptr<diag::Deps> diagDeps;
    std::map<std::string, protocol::DiagResult> diagCache;
    std::set<std::string> diagDone;
    DiagReportFunc diagReportFn;
    base::Chan<std::vector<protocol::DiagRequest>> diagCh{1};
    // Wall-clock budgets of one diagnostic and how long unreported results
    // are kept; tests shorten them.
    base::Duration diagBudget = std::chrono::seconds(20);
    base::Duration traceBudget = std::chrono::seconds(90);
    base::Duration diagCacheTTL = std::chrono::minutes(15);
  } diagnostics;

  // Persisted toggles: their serialising lock (after exitOpMu, before mu)
  // and the timing of the boot flushes and the exit restore, which tests
  // shorten. Guarded by mu.
  struct togglesFamily {
    std::mutex togglesMu;
    // Deadlines and polls of the background subnet-route flush and the
    // exit restore; tests put a fake clock here.
    const base::Clock* clock = &base::RealClock();
    base::Duration resumeFlushDeadline = std::chrono::seconds(295);
    base::Duration restoreExitDeadline = std::chrono::seconds(10);
    base::Duration restoreExitPoll = std::chrono::milliseconds(100);
    // The exit restore's selection; none: SetExitNode.
    std::function<base::Status(const base::Context&, const std::string&, bool)> setExitNodeFn;
  } toggles;

  // Lifecycle and process frame: the state, shutdown, the state file,
  // self-check, re-exec and upgrade. Guarded by mu, except the atomics and
  // the reexec queue fields (reexecMu).
  struct lifecycleFamily {
    agent::State state = agent::State::kLoggedOut;
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> autoUpRunning{false};
    std::shared_ptr<StatePersister> statePersister;
    std::string exePath;
    selfcheckSnapshot selfcheck;
    std::string socketPath;
    std::string stateDir;
    std::mutex reexecMu;
    std::optional<base::Signal> reexecCh;        // guarded by reexecMu; made on first use
    std::optional<reexecRequest> reexecPending;  // guarded by reexecMu
    std::function<void()> reexecGracefulDown;
    std::function<base::Status()> reexecMarkUp;
    std::function<void()> reexecOnDownTimeout;
    std::function<base::Status()> reexecPrepare;
    std::function<void(const base::Context&)> reexecRecover;
    std::atomic<bool> reexecFailedFlag{false};
    base::SharedSlot<const std::string> reexecFailedReason;
    std::atomic<bool> upgradeInProgress{false};
    std::atomic<bool> upgradeResultOnce{false};
    bool reexecWatchStarted = false;
    // The auto-up loop's pauses; tests put a fake clock here.
    const base::Clock* autoUpClock = &base::RealClock();
    // The upgrade launch delay and the in-progress reset; tests put a fake
    // clock here.
    const base::Clock* upgradeClock = &base::RealClock();
    // The upgrade-result reporter's memory: the last failed attempt reported
    // or dropped (target, started_at), and the stop after a 404.
    std::string upgradeResultTarget;
    std::string upgradeResultStartedAt;
    bool upgradeResultStopped = false;
    // The watcher, the auto-up loop, the delayed upgrade launch and its
    // reset timer, the result reporter; joined first when the agent goes.
    base::TaskGroup processTasks;
  } lifecycle;
};

}  // namespace kavri::agent
