// The local DNS server's upstream servers at start.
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

std::vector<std::string> captureUpstreamDNS(std::string_view value, const std::string& resolvConf) {
  std::vector<std::string> out;
  if (value == "-") return out;
  if (!value.empty()) {
    for (const auto& part : splitTags(value)) out.push_back(withDefaultDNSPort(part));
    return out;
  }
  auto text = base::ReadFile(resolvConf);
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
    if (server.empty() || server.starts_with("127.0.0.1") || server.starts_with("::1")) continue;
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
