#include "internal/route/linux.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/netx/addr.h"

namespace kavri::route {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// "CONTEXT: CAUSE", the cause kept for Is/As.
base::Error wrap(const std::string& context, const base::Error& cause) {
  return base::Error::WithCause(context + ": " + cause.text(), cause);
}

// "CONTEXT: CAUSE (OUTPUT)", the form of the exit-routing and subnet-route
// errors, which carry ip's own words.
base::Error wrapOut(const std::string& context, const base::CommandResult& r) {
  return base::Error::WithCause(fmt::format("{}: {} ({})", context, r.err.text(), r.output), r.err);
}

// A bypass entry in its normalised form, or nothing for an entry that is
// not an address or a prefix.
struct normalisedEntry {
  std::string text;
  bool v4 = false;
  bool hasLength = false;
  int bits = 0;
};

std::optional<normalisedEntry> normalise(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) {
    auto p = netx::Prefix::Parse(entry);
    if (!p) return std::nullopt;
    netx::Prefix pfx = *p;
    if (pfx.addr().Is4In6()) {
      // A mapped address names an IPv4 host; its prefix must cover only
      // the mapped range to name an IPv4 network.
      if (pfx.bits() < 96) return std::nullopt;
      pfx = netx::Prefix::From(pfx.addr().Unmap(), pfx.bits() - 96);
    }
    pfx = pfx.Masked();
    return normalisedEntry{pfx.String(), pfx.addr().Is4(), true, pfx.bits()};
  }
  auto a = netx::Addr::Parse(entry);
  if (!a || !a->Zone().empty()) return std::nullopt;
  netx::Addr addr = a->Unmap();
  return normalisedEntry{addr.String(), addr.Is4(), false, addr.BitLen()};
}

// The destination of a bypass route: the entry, with the host length
// appended to a bare address.
std::string bypassDst(const std::string& entry, bool v6) {
  if (entry.find('/') != std::string::npos) return entry;
  return entry + (v6 ? "/128" : "/32");
}

// The interface of the most specific of the networks that holds the whole
// entry (an IPv4 address or prefix); empty when none does.
std::string onLinkDevFor(const std::string& entry, const std::vector<std::pair<netx::Prefix, std::string>>& nets) {
  auto p = netx::Prefix::Parse(bypassDst(entry, false));
  if (!p) return "";
  const std::pair<netx::Prefix, std::string>* best = nullptr;
  for (const auto& n : nets) {
    if (n.first.bits() <= p->bits() && n.first.Contains(p->addr()) && (!best || n.first.bits() > best->first.bits())) {
      best = &n;
    }
  }
  return best ? best->second : "";
}

// "via GW [dev IF]".
std::vector<std::string> viaArgs(const DefaultGateway& gw) {
  std::vector<std::string> out{"via", gw.gateway};
  if (!gw.dev.empty()) {
    out.push_back("dev");
    out.push_back(gw.dev);
  }
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first line of a default-route listing with a field after "via": that
// field, and the field after "dev" on the same line.
std::optional<DefaultGateway> parseDefaultGateway(std::string_view output) {
  for (auto line : lines(output)) {
    auto f = base::Fields(line);
    std::optional<DefaultGateway> gw;
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "via" && !gw) gw = DefaultGateway{std::string(f[i + 1]), ""};
    }
    if (!gw) continue;
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "dev") {
        gw->dev = std::string(f[i + 1]);
        break;
      }
    }
    return gw;
  }
  return std::nullopt;
}

}  // namespace

bool IsDefaultRouteShaped(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) return false;
  auto p = netx::Prefix::Parse(entry);
  return p && p->bits() <= 1;
}

Manager::Bypass classifyBypass(const std::vector<std::string>& entries) {
  Manager::Bypass out;
  for (const auto& entry : entries) {
    auto n = normalise(entry);
    if (!n) continue;
    if (n->hasLength && n->bits <= 1) {
      base::LogWarnf("route: refusing default-route-shaped bypass entry {} (would leak all traffic around the exit)",
                     base::Quote(entry));
      continue;
    }
    (n->v4 ? out.v4 : out.v6).push_back(n->text);
  }
  return out;
}

base::CommandResult linuxRouteManager::ip(const std::vector<std::string>& args) { return runner.Run("ip", args); }

// ---- interface addresses and device routes ----

// Kernels that explain their refusals answer "Error: ipv4: Address already
// assigned." (or "ipv6: address already assigned") where older ones said
// "File exists", and "Error: ipv4: Address not found." where they said
// "Cannot assign requested address"; both forms mean the change is in place.
static bool addressPresent(std::string_view output) {
  return contains(output, "File exists") || contains(output, "ddress already assigned");
}
static bool addressAbsent(std::string_view output) {
  return contains(output, "Cannot assign") || contains(output, "ddress not found");
}

base::Status linuxRouteManager::AssignIP(const std::string& iface, const std::string& prefix) {
  auto r = ip({"address", "add", prefix, "dev", iface});
  if (!r.ok() && !addressPresent(r.output)) {
    return base::Fail(wrap(fmt::format("ip address add {} dev {}", prefix, iface), r.err));
  }
  return base::Ok();
}

base::Status linuxRouteManager::RemoveIP(const std::string& iface, const std::string& prefix) {
  auto r = ip({"address", "del", prefix, "dev", iface});
  if (!r.ok() && !addressAbsent(r.output)) {
    return base::Fail(wrap(fmt::format("ip address del {} dev {}", prefix, iface), r.err));
  }
  return base::Ok();
}

base::Status linuxRouteManager::LinkUp(const std::string& iface) {
  auto r = ip({"link", "set", iface, "up"});
  if (!r.ok()) return base::Fail(wrap(fmt::format("ip link set {} up", iface), r.err));
  return base::Ok();
}

base::Status linuxRouteManager::AddDeviceRoute(const std::string& prefix, const std::string& iface) {
  auto r = ip({"route", "add", prefix, "dev", iface});
  if (!r.ok() && !contains(r.output, "File exists")) {
    return base::Fail(wrap(fmt::format("ip route add {} dev {}", prefix, iface), r.err));
  }
  return base::Ok();
}

base::Status linuxRouteManager::RemoveDeviceRoute(const std::string& prefix, const std::string& iface) {
  auto r = ip({"route", "del", prefix, "dev", iface});
  if (!r.ok() && !contains(r.output, "No such process")) {
    return base::Fail(wrap(fmt::format("ip route del {} dev {}", prefix, iface), r.err));
  }
  return base::Ok();
}

base::Result<bool> linuxRouteManager::HasIP(const std::string& iface, const std::string& prefix) {
  auto want = netx::Prefix::Parse(prefix);
  if (!want) return base::Fail(wrap(fmt::format("bad ipCIDR {}", base::Quote(prefix)), want.error()));
  auto r = ip({"-o", "addr", "show", "dev", iface});
  if (!r.ok()) return base::Fail(wrap(fmt::format("ip -o addr show dev {}", iface), r.err));
  for (auto line : lines(r.output)) {
    auto f = base::Fields(line);
    if (f.size() < 4) continue;
    auto got = netx::Prefix::Parse(f[3]);
    if (got && *got == *want) return true;
  }
  return false;
}

base::Result<bool> linuxRouteManager::HasDeviceRoute(const std::string& prefix, const std::string& iface) {
  auto want = netx::Prefix::Parse(prefix);
  if (!want) return base::Fail(wrap(fmt::format("bad cidr {}", base::Quote(prefix)), want.error()));
  std::vector<std::string> args{"route", "show", "dev", iface};
  if (prefix.find(':') != std::string::npos) args.insert(args.begin(), "-6");
  auto r = ip(args);
  if (!r.ok()) return base::Fail(wrap(fmt::format("ip {}", join(args)), r.err));
  netx::Prefix masked = want->Masked();
  for (auto line : lines(r.output)) {
    auto f = base::Fields(line);
    if (f.empty()) continue;
    auto got = netx::Prefix::Parse(f[0]);
    if (got && got->Masked() == masked) return true;
  }
  return false;
}

base::Result<std::string> linuxRouteManager::CheckOverlayCollision(const std::string& overlayPrefix) {
  auto overlay = netx::Prefix::Parse(overlayPrefix);
  if (!overlay)
    return base::Fail(wrap(fmt::format("bad overlay cidr {}", base::Quote(overlayPrefix)), overlay.error()));
  auto r = ip({"route", "show"});
  if (!r.ok()) return base::Fail(wrap("ip route show", r.err));
  for (auto line : lines(r.output)) {
    auto f = base::Fields(line);
    if (f.empty() || f[0] == "default") continue;
    auto p = netx::Prefix::Parse(f[0]);
    if (!p) continue;
    if (p->Overlaps(*overlay) && p->bits() >= overlay->bits()) return std::string(base::TrimSpace(line));
  }
  return std::string();
}

base::Result<std::vector<std::string>> linuxRouteManager::RemoveStaleOverlayRoutes(const std::vector<std::string>&,
                                                                                   const std::vector<std::string>&) {
  // Linux has no per-interface clones of the overlay route to go stale.
  return std::vector<std::string>{};
}

// ---- subnet routes ----

base::Result<bool> linuxRouteManager::AddSubnetRoute(const std::string& prefix, const std::string& nextHop,
                                                     const std::string& iface) {
  // The next hop is an IPv4 overlay address, which an IPv6 route cannot
  // name: an IPv6 prefix goes into the tunnel's interface, and the tunnel
  // picks the peer by its allowed addresses, as for the overlay itself.
  auto p = netx::Prefix::Parse(prefix);
  std::vector<std::string> args = {"route", "add", prefix, "via", nextHop};
  if (p && p->addr().Is6() && !p->addr().Is4In6()) args = {"-6", "route", "add", prefix, "dev", iface};
  auto r = ip(args);
  if (r.ok()) return true;
  if (contains(r.output, "File exists")) return false;
  return base::Fail(wrapOut(fmt::format("ip {}", join(args)), r));
}

base::Status linuxRouteManager::RemoveSubnetRoute(const std::string& prefix, const std::string& iface) {
  auto r = ip({"route", "del", prefix, "dev", iface});
  if (r.ok() || contains(r.output, "No such process") || contains(r.output, "not found") ||
      contains(r.output, "Cannot find device")) {
    return base::Ok();
  }
  return base::Fail(wrapOut(fmt::format("ip route del {} dev {}", prefix, iface), r));
}

// ---- default gateways ----

base::Result<DefaultGateway> linuxRouteManager::discoverDefaultGateway4() {
  auto r = ip({"route", "show", "default"});
  if (!r.ok()) return base::Fail(wrap("ip route show default", r.err));
  auto gw = parseDefaultGateway(r.output);
  if (!gw) return base::Failf("no default gateway found in: {}", base::Quote(r.output));
  return *gw;
}

DefaultGateway linuxRouteManager::discoverDefaultGateway6() {
  auto r = ip({"-6", "route", "show", "default"});
  if (!r.ok()) return {};
  return parseDefaultGateway(r.output).value_or(DefaultGateway{});
}

base::Result<std::string> linuxRouteManager::CurrentGateway4() {
  auto gw = discoverDefaultGateway4();
  if (!gw) return base::Fail(gw.error());
  return gw->gateway;
}

// ---- exit routing ----

std::vector<std::pair<netx::Prefix, std::string>> linuxRouteManager::onLinkNetworks4() {
  std::vector<std::pair<netx::Prefix, std::string>> out;
  auto r = ip({"-4", "route", "show", "scope", "link"});
  if (!r.ok()) return out;
  for (auto line : lines(r.output)) {
    auto f = base::Fields(line);
    if (f.empty()) continue;
    auto p = netx::Prefix::Parse(f[0].find('/') == std::string_view::npos ? std::string(f[0]) + "/32" : f[0]);
    if (!p || !p->addr().Is4()) continue;  // a typed route (unreachable, ...) starts with its type
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "dev" && f[i + 1] != kTunIface) out.emplace_back(p->Masked(), std::string(f[i + 1]));
    }
  }
  return out;
}

base::Status linuxRouteManager::Install(const std::string& exitIPv4, const std::string& exitIPv6,
                                        const std::vector<std::string>& bypass) {
  std::lock_guard lk(installMu);
  if (!bk.installedFor.empty()) return base::Failf("linuxRouteManager: already installed for {}", bk.installedFor);
  auto gw4 = discoverDefaultGateway4();
  if (!gw4) return base::Fail(wrap("discover v4 default gw", gw4.error()));
  DefaultGateway gw6 = discoverDefaultGateway6();
  bk.origGateway4 = *gw4;
  bk.origGateway6 = gw6;
  bk.installedFor = exitIPv4;
  publishLocked();
  auto fail = [&](base::Error err) -> base::Status {
    uninstallLocked();
    return base::Fail(std::move(err));
  };

  Bypass entries = classifyBypass(bypass);
  auto addBypass = [&](bypassRoute b) -> base::Status {
    auto r = ip(bypassRouteArgs("add", b));
    bool existed = !r.ok() && contains(r.output, "File exists");
    if (!r.ok() && !existed) {
      return base::Fail(wrapOut(fmt::format("add {} bypass {}", b.v6 ? "v6" : "v4", b.entry), r));
    }
    b.owned = !existed;
    bk.bypassIPs.push_back(std::move(b));
    publishLocked();
    return base::Ok();
  };
  // An entry on one of the host's links (an exit node on the same LAN) is
  // pinned to that link, as the host reached it before: through the
  // gateway it would depend on the router sending it back onto the link,
  // which not every router does.
  std::vector<std::pair<netx::Prefix, std::string>> links;
  if (!entries.v4.empty()) links = onLinkNetworks4();
  for (const auto& e : entries.v4) {
    if (auto st = addBypass(bypassRoute{e, false, false, onLinkDevFor(e, links)}); !st) return fail(st.error());
  }
  if (!gw6.gateway.empty()) {
    for (const auto& e : entries.v6) {
      if (auto st = addBypass(bypassRoute{e, true, false, ""}); !st) return fail(st.error());
    }
  }
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    auto r = ip({"route", "add", half, "via", exitIPv4});
    if (!r.ok()) return fail(wrapOut(fmt::format("add {}", half), r));
  }
  const std::string metric6(kHalfMetric6);
  if (!exitIPv6.empty() && !gw6.gateway.empty()) {
    bk.exit6 = exitIPv6;
    auto r = ip({"-6", "route", "add", "::/1", "via", exitIPv6, "metric", metric6});
    if (!r.ok()) return fail(wrapOut("add ::/1", r));
    bk.v6Installed = true;
    r = ip({"-6", "route", "add", "8000::/1", "via", exitIPv6, "metric", metric6});
    if (!r.ok()) return fail(wrapOut("add 8000::/1", r));
  } else if (!gw6.gateway.empty()) {
    // IPv6 must not leave around the exit. An unreachable ::/0 would clash
    // with the host's own default ("File exists" at the same metric) or
    // lose to it (at a lower one); two unreachable halves win over any
    // default, as the IPv4 halves do. They carry our protocol marker.
    bk.v6BlackholeInstalled = true;
    for (const char* half : {"::/1", "8000::/1"}) {
      auto r = ip({"-6", "route", "add", "unreachable", half, "proto", std::string(kRouteProto), "metric", metric6});
      if (!r.ok()) return fail(wrapOut("add v6 unreachable default", r));
    }
  }
  publishLocked();
  return base::Ok();
}

// "[-6] route VERB ENTRY PATH proto P": the path through the gateway found
// at install, or the entry's own link.
std::vector<std::string> linuxRouteManager::bypassRouteArgs(const std::string& verb, const bypassRoute& b) const {
  std::vector<std::string> args{"route", verb, bypassDst(b.entry, b.v6)};
  if (b.v6) args.insert(args.begin(), "-6");
  if (!b.onLinkDev.empty()) {
    args = concat(args, {"dev", b.onLinkDev});
  } else {
    args = concat(args, viaArgs(b.v6 ? bk.origGateway6 : bk.origGateway4));
  }
  return concat(args, {"proto", std::string(kRouteProto)});
}

void linuxRouteManager::uninstallLocked() {
  if (bk.installedFor.empty()) return;
  // Each delete names the next hop (and for IPv6 the metric) the route was
  // added with, so a route of the same prefix that the host had is never
  // taken.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) (void)ip({"route", "del", half, "via", bk.installedFor});
  if (bk.v6Installed) {
    for (const char* half : {"::/1", "8000::/1"})
      (void)ip({"-6", "route", "del", half, "via", bk.exit6, "metric", std::string(kHalfMetric6)});
  }
  if (bk.v6BlackholeInstalled) deleteUnreachableHalves();
  for (const auto& b : bk.bypassIPs) {
    if (b.owned) (void)ip(bypassRouteArgs("del", b));
  }
  bk = installed{};
  publishLocked();
}

base::Status linuxRouteManager::Uninstall() {
  std::lock_guard lk(installMu);
  uninstallLocked();
  return base::Ok();
}

// Deletes the IPv6 unreachable halves that carry our marker and metric; a
// host's own unreachable route of the same prefix (another protocol and
// metric) does not match.
void linuxRouteManager::deleteUnreachableHalves() {
  for (const char* half : {"::/1", "8000::/1"}) {
    (void)ip({"-6", "route", "del", "unreachable", half, "proto", std::string(kRouteProto), "metric",
              std::string(kHalfMetric6)});
  }
}

base::Status linuxRouteManager::FlushSplitDefaultRoutes(bool unmarkedHalvesOurs) {
  const std::string dev(kTunIface);
  (void)ip({"route", "del", "0.0.0.0/1", "dev", dev});
  (void)ip({"route", "del", "128.0.0.0/1", "dev", dev});
  (void)ip({"-6", "route", "del", "::/1", "dev", dev});
  (void)ip({"-6", "route", "del", "8000::/1", "dev", dev});
  // The unreachable halves and the bypass routes are bound to no device of
  // ours: without this a process that died with them in place would leave
  // the host without IPv6, and its bypass routes for good (the next
  // Install finds them in place and takes them for the host's own).
  (void)ip({"route", "flush", "proto", std::string(kRouteProto)});
  (void)ip({"-6", "route", "flush", "proto", std::string(kRouteProto)});
  if (unmarkedHalvesOurs) deleteLegacyUnreachableHalves();
  return base::Ok();
}

namespace {

// An IPv6 unreachable half as `ip -6 route show type unreachable` lists
// it, without our marker.
struct legacyHalf {
  std::string prefix;
  std::string metric;
  bool shaped = false;  // bound to no device but lo, at the default metric
};

std::vector<legacyHalf> unmarkedHalves(std::string_view listing) {
  std::vector<legacyHalf> out;
  for (auto line : lines(listing)) {
    auto f = base::Fields(line);
    if (f.size() < 2 || f[0] != "unreachable" || (f[1] != "::/1" && f[1] != "8000::/1")) continue;
    std::string proto = "boot", metric = "0", dev;
    for (size_t i = 2; i + 1 < f.size(); ++i) {
      if (f[i] == "proto") proto = std::string(f[i + 1]);
      if (f[i] == "metric") metric = std::string(f[i + 1]);
      if (f[i] == "dev") dev = std::string(f[i + 1]);
    }
    if (proto != "boot") continue;
    bool shaped = (dev.empty() || dev == "lo") && (metric == "0" || metric == "1024");
    out.push_back(legacyHalf{std::string(f[1]), metric, shaped});
  }
  return out;
}

}  // namespace

// Builds from before the marker added the halves with `ip -6 route add
// unreachable ::/1` (and 8000::/1): protocol "boot", no metric (the
// kernel's default), bound to lo. Only halves in exactly that shape are
// taken; a host's own unreachable route of another shape stays.
void linuxRouteManager::deleteLegacyUnreachableHalves() {
  auto r = ip({"-6", "route", "show", "type", "unreachable"});
  if (!r.ok()) return;
  for (const auto& h : unmarkedHalves(r.output)) {
    if (!h.shaped) continue;
    auto d = ip({"-6", "route", "del", "unreachable", h.prefix, "proto", "boot", "metric", h.metric});
    if (d.ok()) base::Logf("route: removed the IPv6 unreachable route {} an earlier build left behind", h.prefix);
  }
}

void linuxRouteManager::publishLocked() {
  auto s = std::make_shared<const installed>(bk);
  std::lock_guard lk(snapMu);
  snap = std::move(s);
}

base::Result<Manager::Bypass> linuxRouteManager::InstalledBypass() {
  std::shared_ptr<const installed> s;
  {
    std::lock_guard lk(snapMu);
    s = snap;
  }
  Bypass out;
  if (s->installedFor.empty()) return out;
  for (const auto& b : s->bypassIPs) (b.v6 ? out.v6 : out.v4).push_back(b.entry);
  return out;
}

std::string linuxRouteManager::InstalledGateway() {
  std::lock_guard lk(snapMu);
  return snap->installedFor.empty() ? std::string() : snap->origGateway4.gateway;
}

std::shared_ptr<Manager> NewLinuxRouteManager(base::CommandRunner& runner) {
  return std::make_shared<linuxRouteManager>(runner);
}

}  // namespace kavri::route
