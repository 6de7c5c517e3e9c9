// The addresses that must never be routed into an exit node: those of the
// primary coordination server and of the --derp relay.
#include <algorithm>

#include "cmd/agent/wiring.h"
#include "internal/base/logger.h"
#include "internal/httpx/url.h"
#include "internal/netx/addr.h"

namespace kavri::agentmain {

namespace {

// This bounds the two lookups of one host together, because both run under the same context. A
// slow IPv4 lookup leaves less time for the IPv6 one.
constexpr base::Duration kResolveAllLimit = std::chrono::seconds(5);

}  // namespace

std::vector<std::string> resolveAll(const std::string& host, const netx::Resolver& resolver) {
  if (auto a = netx::Addr::Parse(host)) return {a->Unmap().String()};
  // One deadline for both lookups.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kResolveAllLimit);
  std::vector<std::string> v4, v6;
  if (auto r = resolver.LookupIP(ctx, host, netx::Family::kIPv4, kResolveAllLimit)) {
    for (const auto& a : *r)
      if (a.Unmap().Is4()) v4.push_back(a.Unmap().String());
  } else {
    base::LogWarnf("agent: resolve v4 {}: {}", host, r.error().text());
  }
  if (auto r = resolver.LookupIP(ctx, host, netx::Family::kIPv6, kResolveAllLimit)) {
    // IPv4-mapped answers are dropped here, since the list holds IPv4 addresses in plain form from
    // the first lookup.
    for (const auto& a : *r)
      if (!a.Unmap().Is4()) v6.push_back(a.String());
  } else if (r.error().text().find("no such host") == std::string::npos) {
    base::LogWarnf("agent: resolve v6 {}: {}", host, r.error().text());
  }
  cancel();
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// The primary's addresses come first, then the relay's, and an address both share is kept once. A
// URL that does not parse or has no hostname adds nothing.
std::vector<std::string> resolveBypassIPs(const std::string& primaryURL, const std::string& derp,
                                          const netx::Resolver& resolver) {
  std::vector<std::string> out;
  auto add = [&](const std::string& host) {
    for (auto& ip : resolveAll(host, resolver))
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  };
  if (auto u = httpx::ParseUrl(primaryURL); u && !u->hostname.empty()) add(u->hostname);
  if (!derp.empty()) {
    auto hp = netx::SplitHostPort(derp);
    // "relay.example:443" contributes "relay.example". A value that does not split into host and
    // port is resolved whole, which covers a bare host name.
    add(hp && !hp->host.empty() ? hp->host : derp);
  }
  return out;
}

}  // namespace kavri::agentmain
