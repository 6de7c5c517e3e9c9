// LAN endpoint candidates for the endpoint reports: the host's physical
// LAN addresses on the listen port, the overlay network's own addresses
// kept out.
#include "internal/agent/agent.h"
#include "internal/localdisco/localdisco.h"

namespace kavri::agent {

std::vector<netx::Prefix> Agent::overlayExcludePrefixes() const {
  std::vector<netx::Prefix> out;
  for (const auto& text : {overlayCIDROrDefault(), overlayV6PrefixOrDefault()}) {
    if (auto p = netx::Prefix::Parse(text)) out.push_back(*p);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<protocol::LocalEndpointInfo>> Agent::discoverLANCandidates(
    int port) const {
  std::vector<std::string> addrs;
  std::vector<protocol::LocalEndpointInfo> infos;
  for (auto& c : localdisco::DiscoverDetailed(port, overlayExcludePrefixes())) {
    addrs.push_back(c.Addr);
    infos.push_back({c.Addr, c.Adapter, c.Kind});
  }
  return {std::move(addrs), std::move(infos)};
}

}  // namespace kavri::agent
