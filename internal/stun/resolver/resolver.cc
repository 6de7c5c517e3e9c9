/*
 * Picks this device's public endpoint by asking several servers through a probe function that the
 * caller supplies. Resolve asks the domestic servers first and compares their answers to classify
 * the NAT; foreign servers serve as a cross-check, or as the fallback when no domestic one
 * answers. Probes run one after another under the same context, so slow servers early on leave
 * less time for the later ones.
 */
#include "internal/stun/resolver/resolver.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavri::stun::resolver {

std::string String(Role r) {
  switch (r) {
    case Role::kDomesticPrimary:
      return "domestic-primary";
    case Role::kDomesticSecondary:
      return "domestic-secondary";
    case Role::kForeignAux:
      return "foreign-aux";
  }
  // Reached by a value outside the enum, which the switch lets through: 7 becomes "role(7)".
  return fmt::format("role({})", static_cast<int>(r));
}

std::string String(NATMapping m) {
  switch (m) {
    case NATMapping::kUnknown:
      return "unknown";
    case NATMapping::kCone:
      return "cone";
    case NATMapping::kSymmetric:
      return "symmetric";
  }
  return fmt::format("nat-mapping({})", static_cast<int>(m));
}

std::string String(Confidence c) {
  switch (c) {
    case Confidence::kUnknown:
      return "unknown";
    case Confidence::kLow:
      return "low";
    case Confidence::kHigh:
      return "high";
  }
  return fmt::format("confidence({})", static_cast<int>(c));
}

// The order of the roles argument comes first, then ascending Priority; equal priorities keep
// their order in Servers. A primary with priority 9 thus still precedes a secondary with priority
// 1.
std::vector<Server> ServerSet::filterByRole(std::initializer_list<Role> roles) const {
  std::vector<Server> out;
  for (Role role : roles) {
    std::vector<Server> group;
    for (const auto& s : Servers) {
      if (s.Role == role) group.push_back(s);
    }
    std::stable_sort(group.begin(), group.end(),
                     [](const Server& a, const Server& b) { return a.Priority < b.Priority; });
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

namespace {

// One probe bounded by the earlier of the run's deadline and kProbeTimeout
// from now; an invalid address counts as a failure.
base::Result<netx::AddrPort> probeOnce(const base::Context& ctx, const Server& s, const Probe& probe) {
  auto [pctx, cancel] = base::Context::WithTimeout(ctx, kProbeTimeout);
  auto got = probe(pctx, s);
  cancel();
  if (!got) return got;
  if (!got->IsValid()) return base::Failf("resolver: invalid endpoint from {}", s.Addr);
  return got;
}

}  // namespace

// The first foreign server that answers decides. One answer says nothing about the mapping, and
// confidence is low.
base::Result<ResolveResult> resolveForeignFallback(const base::Context& ctx, const ServerSet& set, const Probe& probe) {
  for (const auto& s : set.filterByRole({Role::kForeignAux})) {
    if (auto ep = probeOnce(ctx, s, probe)) return ResolveResult{*ep, NATMapping::kUnknown, Confidence::kLow};
  }
  return base::Failf("resolver: no usable STUN endpoint");
}

// Asks the first server again. If even the same destination now sees another endpoint, a port
// difference between two servers proves nothing.
bool sameDestStable(const base::Context& ctx, const probeOutcome& first, const Probe& probe) {
  auto again = probeOnce(ctx, first.server, probe);
  return again && *again == first.endpoint;
}

// Needs answers from two different server addresses. The same IP and port at both means cone; the
// same IP with ports 4000 and 4001 means symmetric, provided the first server still reports 4000
// when asked again. Differing IPs stay unknown.
NATMapping classifyMapping(const base::Context& ctx, const std::vector<probeOutcome>& outcomes, const Probe& probe) {
  if (outcomes.size() < 2) return NATMapping::kUnknown;
  const probeOutcome& a = outcomes[0];
  const probeOutcome* b = nullptr;
  for (size_t i = 1; i < outcomes.size(); i++) {
    if (outcomes[i].server.Addr != a.server.Addr) {
      b = &outcomes[i];
      break;
    }
  }
  if (b == nullptr) return NATMapping::kUnknown;
  if (a.endpoint.addr() != b->endpoint.addr()) return NATMapping::kUnknown;
  if (a.endpoint.port() == b->endpoint.port()) return NATMapping::kCone;
  return sameDestStable(ctx, a, probe) ? NATMapping::kSymmetric : NATMapping::kUnknown;
}

// Compares addresses without ports, as the port may differ by destination. The first foreign
// server that answers settles it; if none does, nothing is held against the endpoint.
bool proxyDetected(const base::Context& ctx, const ServerSet& set, const netx::AddrPort& endpoint, const Probe& probe) {
  for (const auto& s : set.filterByRole({Role::kForeignAux})) {
    if (auto ep = probeOnce(ctx, s, probe)) return ep->addr() != endpoint.addr();
  }
  return false;
}

base::Result<ResolveResult> Resolve(const base::Context& ctx, const ServerSet& set, const Probe& probe) {
  std::vector<probeOutcome> outcomes;
  // Does not stop at the first answer, because classifying the mapping takes a second one.
  for (const auto& s : set.filterByRole({Role::kDomesticPrimary, Role::kDomesticSecondary})) {
    if (auto ep = probeOnce(ctx, s, probe)) outcomes.push_back({s, *ep});
  }
  if (outcomes.empty()) return resolveForeignFallback(ctx, set, probe);
  // The endpoint comes from the first server in order that answered, whatever the classification
  // says. A foreign server that sees another IP lowers just the confidence.
  ResolveResult r{outcomes[0].endpoint, classifyMapping(ctx, outcomes, probe), Confidence::kHigh};
  if (proxyDetected(ctx, set, r.Endpoint, probe)) r.Confidence = Confidence::kLow;
  return r;
}

}  // namespace kavri::stun::resolver
