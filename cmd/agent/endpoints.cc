// The start-up's endpoint steps: STUN targets from the setting, endpoint
// reporting and the link-status reporter once the tunnel is up.
#include <chrono>

#include "cmd/agent/wiring.h"
#include "internal/base/logger.h"

namespace kavri::agentmain {

// The values are matched by position, so they must follow the field order of EndpointSettings;
// swapping the two strings would still compile.
EndpointSettings endpointSettings(const Options& o, bool linkStabilityAtStart) {
  return {o.stun, o.advertiseEndpoint, linkStabilityAtStart, o.linkStatusInterval};
}

std::vector<std::string> stunTargets(const std::string& setting, const std::vector<protocol::DerpRegion>& regions) {
  if (setting.empty()) return {};
  if (setting == "auto") return agent::Agent::STUNTargetsFromRegions(regions);
  return {setting};
}

agent::EndpointReporterSpec endpointReporterSpec(const EndpointSettings& s,
                                                 const std::vector<protocol::DerpRegion>& regions) {
  agent::EndpointReporterSpec spec;
  spec.FlagEndpoint = s.advertiseEndpoint;
  spec.STUNTargets = stunTargets(s.stun, regions);
  // The resolver needs at least one target: "auto" with no regions leaves it off. A single server
  // such as "stun.example:19302" gets it only with link stability on at start.
  spec.UseResolver = !spec.STUNTargets.empty() && (s.stun == "auto" || s.linkStabilityAtStart);
  spec.Interval = std::chrono::seconds(60);
  spec.ClassifyInterval = std::chrono::seconds(300);
  return spec;
}

// The regions are read once, here, so "auto" targets are those known at this call. A failure is
// logged and does not stop the next step. A zero or negative interval leaves the link-status
// reporter off.
void startEndpointReporting(agent::Agent& a, const base::Context& root, const EndpointSettings& s) {
  const agent::EndpointReporterSpec spec = endpointReporterSpec(s, a.DerpEagerRegions());
  if (auto st = a.ConfigureEndpointReporting(root, spec); !st)
    base::LogWarnf("agent: configure endpoint reporting: {}", st.error().text());
  if (s.linkStatusInterval > base::Duration::zero()) {
    if (auto st = a.StartLinkStatusReporter(root, s.linkStatusInterval); !st)
      base::LogWarnf("agent: start link-status reporter: {}", st.error().text());
  }
}

}  // namespace kavri::agentmain
