// The STUN resolver: asks servers of ranked roles for this host's public
// endpoint, picks the answer of the highest-ranked server, classifies the
// NAT mapping as cone or symmetric from two destinations, and lowers its
// confidence when a server in another network sees another address.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::stun::resolver {

enum class Role { kDomesticPrimary = 0, kDomesticSecondary = 1, kForeignAux = 2 };
// "domestic-primary", "domestic-secondary", "foreign-aux", else "role(%d)".
std::string String(Role r);

struct Server {
  std::string Addr;  // "host:port"
  resolver::Role Role = Role::kDomesticPrimary;
  int Priority = 0;    // lower first
  std::string Region;  // label; empty here
};

struct ServerSet {
  std::vector<Server> Servers;
  // The servers of the given roles: each role's servers in priority order
  // (stable), the groups in the order of the roles given.
  std::vector<Server> filterByRole(std::initializer_list<Role> roles) const;
};

enum class NATMapping { kUnknown = 0, kCone = 1, kSymmetric = 2 };
// "unknown", "cone", "symmetric", else "nat-mapping(%d)".
std::string String(NATMapping m);

enum class Confidence { kUnknown = 0, kLow = 1, kHigh = 2 };
// "unknown", "low", "high", else "confidence(%d)".
std::string String(Confidence c);

struct ResolveResult {
  netx::AddrPort Endpoint;
  NATMapping Mapping = NATMapping::kUnknown;
  resolver::Confidence Confidence = Confidence::kUnknown;
};

// One STUN exchange with one server: this host's address and port as the
// server saw it.
using Probe = std::function<base::Result<netx::AddrPort>(const base::Context& ctx, const Server& server)>;

// The longest a single probe may take; a probe also ends at ctx's deadline,
// so one silent server cannot use up the budget of the whole run.
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(5);

// Every domestic server is asked (primary, then secondary, by priority);
// the first answer is the endpoint with high confidence, lowered to low
// when a foreign server sees another IP. Without any domestic answer the
// first foreign answer counts, mapping unknown, confidence low. No answer
// at all: "resolver: no usable STUN endpoint".
base::Result<ResolveResult> Resolve(const base::Context& ctx, const ServerSet& set, const Probe& probe);

// One answer of one server.
struct probeOutcome {
  Server server;
  netx::AddrPort endpoint;
};

// The steps of Resolve, each with its own contract.
NATMapping classifyMapping(const base::Context& ctx, const std::vector<probeOutcome>& outcomes, const Probe& probe);
// The second probe of the first server gives the same endpoint again.
bool sameDestStable(const base::Context& ctx, const probeOutcome& first, const Probe& probe);
// The first foreign server that answers sees another IP than endpoint.
bool proxyDetected(const base::Context& ctx, const ServerSet& set, const netx::AddrPort& endpoint, const Probe& probe);
base::Result<ResolveResult> resolveForeignFallback(const base::Context& ctx, const ServerSet& set, const Probe& probe);

}  // namespace kavri::stun::resolver
