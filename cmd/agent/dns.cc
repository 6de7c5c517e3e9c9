// The local DNS server's upstream servers at start.
#include <algorithm>
#include <string>

#include "cmd/agent/wiring.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "internal/magicdns/local_server.h"
#include "internal/netx/addr.h"

namespace kavri::agentmain {

std::string withDefaultDNSPort(std::string_view entry) {
  if (netx::SplitHostPort(entry)) return std::string(entry);
  // No port: ":53", with an IPv6 literal in brackets ("[2001:db8::1]:53").
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  return netx::JoinHostPort(entry, "53");
}

namespace {

// systemd-resolved's stub listeners. A resolver file naming one hands every
// name to resolved, which sends names under the mesh's domain (or all of
// them, with the system resolver override) back to this agent's server: as
// an upstream it would loop.
bool isResolvedStub(std::string_view server) { return server == "127.0.0.53" || server == "127.0.0.54"; }

// The "nameserver" entries of a resolver file, in file order.
std::vector<std::string> nameservers(const std::string& path) {
  std::vector<std::string> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.starts_with("#") || !line.starts_with("nameserver")) continue;
    std::string_view after = line.substr(std::string_view("nameserver").size());
    if (after.empty() || (after.front() != ' ' && after.front() != '\t')) continue;
    after = base::TrimSpace(after);
    const std::string_view server = after.substr(0, after.find_first_of(" \t"));
    if (!server.empty()) out.emplace_back(server);
  }
  return out;
}

}  // namespace

std::vector<std::string> captureUpstreamDNS(std::string_view value, const std::string& resolvConf,
                                            const std::string& resolvedConf) {
  std::vector<std::string> out;
  if (value == "-") return out;
  if (!value.empty()) {
    for (const auto& part : splitTags(value)) out.push_back(withDefaultDNSPort(part));
    return out;
  }
  std::vector<std::string> servers = nameservers(resolvConf);
  if (std::any_of(servers.begin(), servers.end(), [](const std::string& s) { return isResolvedStub(s); })) {
    servers = nameservers(resolvedConf);
    base::Logf("agent: {} names systemd-resolved's stub; upstream servers from {}", resolvConf, resolvedConf);
  }
  for (const std::string& server : servers) {
    if (server.starts_with("127.0.0.1") || server.starts_with("::1") || isResolvedStub(server)) continue;
    out.push_back(withDefaultDNSPort(server));
  }
  return out;
}

void wireMagicDNS(agent::Agent& a, const Options& o) {
  if (!o.magicDNS) return;
  const auto upstream = captureUpstreamDNS(o.magicDNSUpstream, "/etc/resolv.conf");
  auto server = magicdns::New(o.magicDNSSuffix, o.magicDNSListen);
  server->SetUpstream(upstream);
  a.SetMagicDNSServer(server);
  base::Logf("agent: magicdns enabled (suffix={}, listen={}, upstream=[{}])", o.magicDNSSuffix, o.magicDNSListen,
             fmt::join(upstream, " "));
}

}  // namespace kavri::agentmain
