/*
 * Registers the agent's metric families during static initialisation and hands out one shared set
 * of references to them, so code elsewhere updates a family in place and a scrape of the process
 * registry sees the change. Beside that it classifies IPv6 addresses against a range parsed at
 * start, and keeps the process-wide choice of host-name lookup. That choice is the one piece of
 * state here that changes through this code: it sits behind a mutex, is read by copy, and falls
 * back to the system resolver while none is set.
 */
#include "internal/agent/metrics.h"

#include <mutex>

#include "internal/metrics/registry.h"
#include "internal/netx/lookup.h"

namespace kavri::agent {
namespace {

// Declared at static initialisation so that every family without labels is
// on the first scrape, at zero.
const AgentMetrics gMetrics{
    .syncPolls = metrics::MustNewCounterVec(
        {.Name = "vpn_agent_sync_polls_total", .Help = "Sync-loop iterations, by outcome."}, {"result"}),
    .coordReturnProbe = metrics::MustNewCounterVec(
        {.Name = "vpn_agent_coord_return_probe_total",
         .Help = "coordReturnLoop return attempts: ok returned to endpoints[0]; fail stayed put (unreachable, "
                 "not-writable, or nil-writable gate)."},
        {"result"}),
    .syncPollDuration = metrics::MustNewHistogram(
        {.Name = "vpn_agent_sync_poll_duration_seconds", .Help = "Sync-loop ListPeers latency."}),
    .stunReports = metrics::MustNewCounterVec(
        {.Name = "vpn_agent_stun_reports_total", .Help = "Endpoint reports sent to coord, by outcome."}, {"result"}),
    .wgPeers = metrics::MustNewGauge(
        {.Name = "vpn_agent_wg_peers", .Help = "Current count of WireGuard peers configured on the tunnel."}),
    .derpFallbackEvents = metrics::MustNewCounterVec(
        {.Name = "vpn_agent_derp_fallback_events_total", .Help = "DERP fallback direction changes."}, {"direction"}),
    .derpConnected =
        metrics::MustNewGaugeVec({.Name = "vpn_agent_derp_connected",
                                  .Help = "1 if this agent is connected to the named DERP region; 0 otherwise."},
                                 {"region"}),
    .derpRegionMismatch = metrics::MustNewCounterVec(
        {.Name = "vpn_agent_derp_region_mismatch_total",
         .Help = "Eager DERP dials rejected because the relay reported a different region id than expected, by "
                 "expected region."},
        {"region"}),
    .stateTransitions = metrics::MustNewCounterVec(
        {.Name = "vpn_agent_state_transitions_total", .Help = "Agent state-machine transitions."}, {"from", "to"}),
    .logins = metrics::MustNewCounterVec(
        {.Name = "vpn_agent_logins_total", .Help = "Successful logins, by method (interactive vs authkey)."},
        {"method"}),
    .enrollUnclaimed =
        metrics::MustNewCounter({.Name = "vpn_agent_enroll_unclaimed_total",
                                 .Help = "Auth-key enrollments landed on disk but not claimed by this process (F4)."}),
    .subnetRoutesInstalled = metrics::MustNewGauge({.Name = "vpn_agent_subnet_routes_installed",
                                                    .Help = "Subnet routes currently installed via --accept-routes."}),
    .tunnelWedged = metrics::MustNewGauge(
        {.Name = "vpn_agent_tunnel_wedged",
         .Help = "1 if the WG tunnel is judged permanently wedged (#210); process restart required."}),
    .reexecFailed = metrics::MustNewGauge(
        {.Name = "vpn_agent_reexec_failed",
         .Help = "1 if the last re-exec attempt failed during preparation or execve (datapath was torn down "
                 "first; auto-up restart attempted)."}),
    .datapathReconcile =
        metrics::MustNewCounterVec({.Name = "vpn_agent_datapath_reconcile_total",
                                    .Help = "Datapath reconcile outcomes (repaired/healthy/failed/skipped/busy)."},
                                   {"result"}),
    .fsmStateTransitions = metrics::MustNewCounterVec(
        {.Name = "kavri_link_fsm_state_transitions_total", .Help = "Per-peer FSM state transitions (v1.16)."},
        {"from", "to"}),
    .fsmCooldownsActive = metrics::MustNewGaugeVec(
        {.Name = "kavri_link_fsm_cooldowns_active", .Help = "Active cooldown locks (soft/hard)."}, {"type"}),
    .fsmUnstablePeers = metrics::MustNewGauge(
        {.Name = "kavri_link_fsm_unstable_peers", .Help = "Peers currently flagged as unstable."}),
    .discoRTT = metrics::MustNewHistogramVec({.Name = "kavri_disco_rtt_seconds",
                                              .Help = "DISCO probe RTT by path (direct/relay).",
                                              .Buckets = {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 3}},
                                             {"path"}),
    .discoProbes = metrics::MustNewCounterVec({.Name = "kavri_disco_probes_total", .Help = "DISCO probe outcomes."},
                                              {"result", "path"}),
    .discoRaddrMatch = metrics::MustNewCounterVec(
        {.Name = "kavri_disco_raddr_match_total",
         .Help = "Direct-pong raddr vs probed-target match (true/false/unknown). Non-zero false is the benign NAT "
                 "baseline; unknown is an invariant tripwire."},
        {"path", "match"}),
    .relayCongestion = metrics::MustNewCounterVec(
        {.Name = "kavri_relay_congestion_episodes_total",
         .Help = "Relay congestion episodes per DERP region (rising edges of FrameEchoBusy-reported queue-full). "
                 "Measure-only."},
        {"region"}),
};

// Parsed once at start; a failure stops the process.
const netx::Prefix gPublicV6Range = netx::Prefix::MustParse("2000::/3");

}  // namespace

// Returns the set built at static initialisation and registers nothing itself. A static
// initialiser in another source file must not rely on it, because the order of initialisation
// between source files is not fixed.
const AgentMetrics& agentMetrics() { return gMetrics; }

// Tests the range only, not whether the address is reachable or assigned: 2001:db8::1 passes
// because its top three bits are 001, while fd00::1 and fe80::1 start with 111 and do not.
bool isPublicV6(const netx::Addr& addr) {
  if (!addr.IsValid() || !addr.Is6() || addr.Is4In6()) return false;
  return gPublicV6Range.Contains(addr);
}

namespace {

// Asks for both address families and turns the answers into text in the order the resolver gave
// them. An error is passed on unchanged; a successful answer with no addresses gives an empty
// list, not an error, so callers have to handle both.
base::Result<std::vector<std::string>> systemLookupHost(const base::Context& ctx, const std::string& host) {
  auto addrs = netx::DefaultResolver().LookupIP(ctx, host, netx::Family::kAny, kLookupHostTimeout);
  if (!addrs) return base::Fail(addrs.error());
  std::vector<std::string> out;
  out.reserve(addrs->size());
  for (const auto& a : *addrs) out.push_back(a.String());
  return out;
}

// Needed because copying a std::function while another thread assigns to it is a data race.
std::mutex gLookupMu;
LookupHostFunc gLookupHost;  // guarded by gLookupMu; null means the system resolver

}  // namespace

// Hands out a copy, so the lookup itself runs after the lock is released and a slow name cannot
// hold up other callers. A caller that keeps the copy goes on using it after a later replacement,
// so fetch it anew for each use.
LookupHostFunc lookupHostFn() {
  std::lock_guard lk(gLookupMu);
  // Calling an empty std::function throws, so the null case is resolved here and callers can
  // invoke the result directly.
  return gLookupHost ? gLookupHost : LookupHostFunc(systemLookupHost);
}

// Takes effect for the whole process, from the next lookupHostFn call on; copies already handed
// out are not changed. Passing nullptr makes an empty function, which selects the system resolver
// again.
void setLookupHostFn(LookupHostFunc fn) {
  std::lock_guard lk(gLookupMu);
  gLookupHost = std::move(fn);
}

}  // namespace kavri::agent
