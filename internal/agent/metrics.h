// The metric families the agent's own code updates, declared once at
// process start on the process registry, and the package-wide start
// values: the public IPv6 range and the host-name lookup.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/metrics/metric.h"
#include "internal/netx/addr.h"

namespace kavri::agent {

struct AgentMetrics {
  metrics::CounterVec& syncPolls;            // vpn_agent_sync_polls_total{result}
  metrics::CounterVec& coordReturnProbe;     // vpn_agent_coord_return_probe_total{result}
  metrics::Histogram& syncPollDuration;      // vpn_agent_sync_poll_duration_seconds
  metrics::CounterVec& stunReports;          // vpn_agent_stun_reports_total{result}
  metrics::Gauge& wgPeers;                   // vpn_agent_wg_peers
  metrics::CounterVec& derpFallbackEvents;   // vpn_agent_derp_fallback_events_total{direction}
  metrics::GaugeVec& derpConnected;          // vpn_agent_derp_connected{region}
  metrics::CounterVec& derpRegionMismatch;   // vpn_agent_derp_region_mismatch_total{region}
  metrics::CounterVec& stateTransitions;     // vpn_agent_state_transitions_total{from,to}
  metrics::CounterVec& logins;               // vpn_agent_logins_total{method}
  metrics::Counter& enrollUnclaimed;         // vpn_agent_enroll_unclaimed_total
  metrics::Gauge& subnetRoutesInstalled;     // vpn_agent_subnet_routes_installed
  metrics::Gauge& tunnelWedged;              // vpn_agent_tunnel_wedged
  metrics::Gauge& reexecFailed;              // vpn_agent_reexec_failed
  metrics::CounterVec& datapathReconcile;    // vpn_agent_datapath_reconcile_total{result}
  metrics::CounterVec& fsmStateTransitions;  // kavri_link_fsm_state_transitions_total{from,to}
  metrics::GaugeVec& fsmCooldownsActive;     // kavri_link_fsm_cooldowns_active{type}
  metrics::Gauge& fsmUnstablePeers;          // kavri_link_fsm_unstable_peers
  metrics::HistogramVec& discoRTT;           // kavri_disco_rtt_seconds{path}
  metrics::CounterVec& discoProbes;          // kavri_disco_probes_total{result,path}
  metrics::CounterVec& discoRaddrMatch;      // kavri_disco_raddr_match_total{path,match}
  metrics::CounterVec& relayCongestion;      // kavri_relay_congestion_episodes_total{region}
};

// The families, registered on the process registry when the program
// starts (a duplicate name stops it there).
const AgentMetrics& agentMetrics();

// A valid IPv6 address, not IPv4 nor IPv4-mapped, inside 2000::/3.
bool isPublicV6(const netx::Addr& addr);

// The host-name lookup of the exit-node host resolution: host in, address
// texts out. By default the system resolver; tests may replace it (null
// puts the default back).
using LookupHostFunc =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, const std::string& host)>;
LookupHostFunc lookupHostFn();
void setLookupHostFn(LookupHostFunc fn);
// Each name gets this long.
inline constexpr base::Duration kLookupHostTimeout = std::chrono::seconds(5);

}  // namespace kavri::agent
