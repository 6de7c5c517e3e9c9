// The relay hosts' addresses kept out of the exit route: the candidate
// host names (the wired-in relay server and the eagerly dialled regions),
// their lookups and the resolved bypass list with a last-good cache per
// host, so a host whose lookup fails keeps contributing what it had.
#include <algorithm>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/netx/lookup.h"

namespace kavri::agent {

namespace {

// Each family's lookup waits at most this long.
constexpr base::Duration kBypassLookupTimeout = std::chrono::seconds(5);

}  // namespace

std::pair<std::vector<std::string>, bool> resolveHostIPsWith(const netx::Resolver& r, const base::Context& ctx,
                                                             const std::string& host) {
  // A literal is its own answer; a mapped IPv4 literal is written as the
  // dotted quad, like the IPv4 lookup's answers.
  if (auto a = netx::Addr::Parse(host)) return {{a->Unmap().String()}, true};

  std::mutex mu;
  std::vector<std::string> out;
  bool ok = false;
  auto lookup = [&](netx::Family fam) {
    auto res = r.LookupIP(ctx, host, fam, kBypassLookupTimeout);
    std::vector<std::string> mine;
    if (res) {
      for (const auto& a : *res) {
        if (fam == netx::Family::kIPv4) {
          if (a.Unmap().Is4()) mine.push_back(a.Unmap().String());
        } else if (a.Is6() && !a.Is4In6()) {
          mine.push_back(a.String());
        }
      }
    }
    std::lock_guard lk(mu);
    out.insert(out.end(), mine.begin(), mine.end());
    if (res) ok = true;
  };
  {
    std::jthread v4([&] { lookup(netx::Family::kIPv4); });
    std::jthread v6([&] { lookup(netx::Family::kIPv6); });
  }
  return {out, ok};
}

std::pair<std::vector<std::string>, bool> resolveHostIPs(const base::Context& ctx, const std::string& host) {
  return resolveHostIPsWith(netx::DefaultResolver(), ctx, host);
}

std::vector<std::string> Agent::candidateBypassHosts() const {
  std::string server;
  std::vector<protocol::DerpRegion> regions;
  {
    std::lock_guard lk(mu);
    server = relay.derpServer;
    regions = relay.derpEagerRegions;
  }
  std::vector<std::string> names;
  if (!server.empty()) {
    auto hp = netx::SplitHostPort(server);
    if (!hp) {
      names.push_back(server);
    } else if (!hp->host.empty()) {
      names.push_back(hp->host);
    }
  }
  for (const auto& r : regions) {
    names.push_back(r.Hostname);
    names.push_back(r.DialHost);
  }
  std::vector<std::string> out;
  for (auto& n : names) {
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

void Agent::RefreshResolvedBypass(const base::Context& ctx) {
  auto hosts = candidateBypassHosts();
  ResolveHostsFunc fn;
  {
    std::lock_guard lk(mu);
    fn = exitNode.resolveHostsFn;
  }
  if (!fn) fn = resolveHostIPs;

  struct res {
    std::string host;
    std::vector<std::string> ips;
    bool ok = false;
  };
  std::vector<res> table(hosts.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
      tasks.emplace_back([&, i] {
        auto [ips, ok] = fn(ctx, hosts[i]);
        table[i] = res{hosts[i], std::move(ips), ok};
      });
    }
  }

  std::lock_guard lk(mu);
  std::vector<std::string> next;
  for (const auto& r : table) {
    const std::vector<std::string>* used = nullptr;
    if (r.ok) {
      used = &(exitNode.bypassResolveCache[r.host] = r.ips);
    } else if (auto it = exitNode.bypassResolveCache.find(r.host); it != exitNode.bypassResolveCache.end()) {
      used = &it->second;
    }
    if (!used) continue;
    for (const auto& ip : *used) {
      if (ip.empty() || std::find(next.begin(), next.end(), ip) != next.end()) continue;
      next.push_back(ip);
    }
  }
  exitNode.resolvedBypass = std::move(next);
}

}  // namespace kavri::agent
