// Records of the peer-path code that the Agent holds: endpoint discovery
// and reporting settings, this node's NAT signal, and the function types
// the start-up or tests may install.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::agent {

// One STUN exchange: context, server "host:port", local port → this node's
// public "ip:port".
using DiscoverFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& server, int localPort)>;
// LAN candidates for the listen port, as "ip:port" texts.
using LANDiscoverFunc = std::function<std::vector<std::string>(int listenPort)>;
// This host's LAN subnets.
using LANSubnetsFunc = std::function<std::vector<netx::Prefix>()>;

struct EndpointReporterSpec {
  std::string FlagEndpoint;              // static endpoint text
  std::vector<std::string> STUNTargets;  // "host:port"
  bool UseResolver = false;
  base::Duration Interval{};
  base::Duration ClassifyInterval{};
};

struct EndpointInfo {
  std::string Endpoint;
  bool FromHandshake = false;  // false for endpoints the agent set
};

// This node's NAT mapping as the endpoint discovery last saw it.
struct SelfNATSignal {
  std::string Mapping;     // "unknown", "cone", "symmetric"
  std::string Confidence;  // "unknown", "low", "high"
  std::string Endpoint;    // public "ip:port"; empty when none
};

}  // namespace kavri::agent
