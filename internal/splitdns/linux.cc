#include "internal/splitdns/linux.h"

#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <thread>

#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"
#include "internal/base/text.h"
#include "internal/magicdns/exchange.h"
#include "internal/magicdns/local_server.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/addr.h"

namespace kavri::splitdns {

const base::Error kErrUnsupported = base::Error::Sentinel("splitdns: unsupported on this platform/host");

namespace {

constexpr base::Duration kProbeTimeout = std::chrono::seconds(2);

// A DNS name of letters, digits, "-" and "_" in labels of 1 to 63 bytes
// that neither begin nor end with "-", 253 bytes at most, with an optional
// trailing dot; not the root.
bool ValidDomain(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  for (std::string_view rest = s; !rest.empty();) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (dot != std::string_view::npos && rest.empty()) return false;  // "a..": an empty last label
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// The rules that can become resolver routing. Anything else could turn
// into a routing domain that claims every name ("~."), or into an argument
// resolvectl reads differently. A rule left out is warned about once while
// the rules keep it.
std::vector<Rule> UsableRules(const std::vector<Rule>& rules, base::ConditionLog& skipped) {
  std::vector<Rule> out;
  for (const Rule& r : rules) {
    const char* why = nullptr;
    if (!ValidDomain(r.DomainSuffix)) {
      why = "domain suffix is not a DNS name";
    } else if (!netx::Addr::Parse(r.DNSServerIP)) {
      why = "DNS server is not an IP address";
    }
    if (why) {
      std::string rule = fmt::format("{} -> {}", base::Quote(r.DomainSuffix), base::Quote(r.DNSServerIP));
      skipped.Holds(rule, fmt::format("splitdns linux: skipping rule {}: {}", rule, why),
                    fmt::format("splitdns linux: no longer skipping rule {}", rule));
      continue;
    }
    out.push_back(r);
  }
  skipped.Sweep();
  return out;
}

std::string Port53(const std::string& server) { return netx::JoinHostPort(server, "53"); }

// A failed command's error with what it printed ("Access denied",
// "Unknown device type"), which says why where the exit status does not.
base::Error CommandError(std::string_view what, const base::CommandResult& r) {
  std::string_view out = base::TrimSpace(r.output);
  if (out.empty()) return base::Error::WithCause(fmt::format("{}: {}", what, r.err.text()), r.err);
  return base::Error::WithCause(fmt::format("{}: {} ({})", what, r.err.text(), out), r.err);
}

}  // namespace

int64_t parseSystemdVersion(std::string_view output) {
  for (std::string_view word : base::Fields(output)) {
    if (auto n = base::Atoi(word)) return *n;
  }
  return 0;
}

std::array<uint8_t, 32> routingDigest(const std::vector<Rule>& rules) {
  std::vector<Rule> sorted = rules;
  std::sort(sorted.begin(), sorted.end(), [](const Rule& a, const Rule& b) {
    return a.DomainSuffix != b.DomainSuffix ? a.DomainSuffix < b.DomainSuffix : a.DNSServerIP < b.DNSServerIP;
  });
  std::string text;
  for (const Rule& r : sorted) text += r.DomainSuffix + "=" + r.DNSServerIP + "\n";
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

bool probeServer(const std::string& server) {
  auto ap = netx::AddrPort::Parse(Port53(server));
  if (!ap) return false;
  std::string q = magicdns::wire::Query(".", LDNS_RR_TYPE_SOA);
  auto r = magicdns::ExchangeUDP(base::Context::Background(), *ap,
                                 {reinterpret_cast<const uint8_t*>(q.data()), q.size()}, kProbeTimeout);
  return r.has_value();
}

base::Status linuxManager::probeSystemd() {
  auto v = runner.Run("resolvectl", {"--version"});
  if (!v.ok() || parseSystemdVersion(v.output) < minSystemd) return base::Fail(kErrUnsupported);
  if (!runner.Run("systemctl", {"is-active", "systemd-resolved"}).ok()) return base::Fail(kErrUnsupported);
  return base::Ok();
}

base::Result<Result> linuxManager::Enable(const Spec& spec) {
  std::lock_guard lk(mu);
  if (auto st = probeSystemd(); !st) return base::Fail(st.error());
  const std::vector<Rule> rules = UsableRules(spec.Rules, skippedRules);
  const std::string link(kLinkName);

  // A link of that name made earlier (of any type) serves as well; without
  // one, and on a kernel that makes no dummy links, split DNS stays off.
  if (auto r = runner.Run("ip", {"link", "add", link, "type", "dummy"}); !r.ok()) {
    if (!runner.Run("ip", {"link", "show", link}).ok()) {
      return base::Fail(CommandError(fmt::format("splitdns linux: cannot create link {}", link), r));
    }
  }
  // From here on the link and its settings are this manager's to undo.
  host = hostState::kSet;
  if (auto r = runner.Run("ip", {"link", "set", link, "up"}); !r.ok()) {
    return base::Fail(CommandError(fmt::format("splitdns linux: ip link set {} up", link), r));
  }
  // systemd-resolved gives a link a DNS scope only while it has a routable
  // address: a host address of global scope that routes nowhere else.
  if (auto r = runner.Run("ip", {"addr", "replace", std::string(kLinkAddr) + "/32", "dev", link, "scope", "global"});
      !r.ok()) {
    return base::Fail(CommandError(fmt::format("splitdns linux: ip addr replace {} dev {}", kLinkAddr, link), r));
  }

  std::map<std::string, std::vector<std::string>> routing;
  for (const Rule& r : rules) routing[magicdns::NormalizeDomain(r.DomainSuffix)] = {Port53(r.DNSServerIP)};
  fwd->SetDomainRouting(routing);
  if (!fwdStarted) {
    if (auto st = fwd->Start(base::Context::Background()); !st) {
      return base::Fail(base::Wrap(st.error(), "splitdns linux: start forwarder"));
    }
    fwdStarted = true;
  }

  std::string addr = fwd->Addr();
  if (addr.empty()) addr = kForwarderAddr;
  if (auto r = runner.Run("resolvectl", {"dns", link, addr}); !r.ok()) {
    return base::Fail(CommandError("splitdns linux: resolvectl dns", r));
  }
  std::vector<std::string> domainArgs = {"domain", link};
  for (const Rule& r : rules) domainArgs.push_back("~" + r.DomainSuffix);
  if (auto r = runner.Run("resolvectl", domainArgs); !r.ok()) {
    return base::Fail(CommandError("splitdns linux: resolvectl domain", r));
  }

  // Answers cached under the old routing would outlive it: flush, but only
  // when the routing changed.
  if (auto digest = routingDigest(rules); digest != lastDigest) {
    lastDigest = digest;
    (void)runner.Run("resolvectl", {"flush-caches"});
  }

  std::vector<std::string> servers;
  for (const Rule& r : rules) {
    if (std::find(servers.begin(), servers.end(), r.DNSServerIP) == servers.end()) servers.push_back(r.DNSServerIP);
  }
  std::vector<char> reachable(servers.size(), 0);
  {
    std::vector<std::jthread> probes;
    for (size_t i = 0; i < servers.size(); i++) {
      probes.emplace_back([this, &servers, &reachable, i] { reachable[i] = probe(servers[i]) ? 1 : 0; });
    }
  }  // joined

  Result res;
  for (const Rule& r : rules) {
    res.Active.push_back(r.DomainSuffix);
    size_t i = std::find(servers.begin(), servers.end(), r.DNSServerIP) - servers.begin();
    if (!reachable[i]) res.Unreachable.push_back(r.DomainSuffix);
  }
  return res;
}

base::Status linuxManager::Disable() {
  std::lock_guard lk(mu);
  skippedRules.EndAll();
  if (host == hostState::kClear) return base::Ok();
  const std::string link(kLinkName);
  auto shown = runner.Run("ip", {"-d", "link", "show", link});
  // Nothing of an earlier run to clear: no resolver setting to revert and
  // no cache to flush.
  if (host == hostState::kUnknown && !shown.ok()) {
    host = hostState::kClear;
    return base::Ok();
  }
  (void)runner.Run("resolvectl", {"revert", link});
  // Only a dummy link is this manager's own to remove; a link of another
  // kind that was there before keeps everything but the address.
  if (shown.ok() && shown.output.find(" dummy ") == std::string::npos) {
    (void)runner.Run("ip", {"addr", "del", std::string(kLinkAddr) + "/32", "dev", link});
  } else {
    (void)runner.Run("ip", {"link", "del", link});
  }
  (void)fwd->Stop();
  fwdStarted = false;
  (void)runner.Run("resolvectl", {"flush-caches"});
  lastDigest = {};
  host = hostState::kClear;
  return base::Ok();
}

std::shared_ptr<Manager> NewSystemManager() {
  return std::make_shared<linuxManager>(base::DefaultRunner(), magicdns::New("", kForwarderAddr));
}

}  // namespace kavri::splitdns
