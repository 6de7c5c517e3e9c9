// The fingerprint of the host's network that the gate compares: the
// interfaces that matter with their flags and addresses, and the default
// route of each family.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/agent/linkmon/monitor.h"
#include "internal/netx/addr.h"

namespace kavri::agent::linkmon {

namespace {

// Interfaces that never move peer paths: tunnels, bridges and container
// links, and this agent's own links ("kavri-", such as the split-DNS link).
constexpr std::array<std::string_view, 13> kSkipPrefixes = {"utun",  "tun",  "tap", "wg",    "docker", "br-",   "veth",
                                                            "virbr", "awdl", "llw", "vmnet", "bridge", "kavri-"};

// The match is by prefix and case-sensitive: "docker0" is skipped, while "Docker0" is kept and
// fingerprinted.
bool skipped(std::string_view name) {
  return std::any_of(kSkipPrefixes.begin(), kSkipPrefixes.end(), [&](auto p) { return name.starts_with(p); });
}

// Splits on runs of whitespace, so tabs and padding blanks make no empty fields and an index
// always names the same column.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// An empty text needs its own check because all_of is true for it. The cast keeps isxdigit defined
// for bytes above 0x7F, which are negative where char is signed.
bool allHex(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Exactly 2n hex digits into n bytes; nothing else (no sign, no "0x").
bool hexBytes(std::string_view s, size_t n, uint8_t* out) {
  // from_chars stops at the first bad character and still reports success ("1g" gives 1), and its
  // result is not looked at below. This check is therefore what makes the parse strict; on false,
  // out is untouched.
  if (s.size() != 2 * n || !allHex(s)) return false;
  for (size_t i = 0; i < n; i++) {
    std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
  }
  return true;
}

// A hexadecimal number of at most 8 digits and nothing else.
bool hex32(std::string_view s, uint32_t* v) {
  // Eight hex digits are 32 bits, so the conversion cannot overflow. On false, *v keeps the
  // caller's value.
  if (s.empty() || s.size() > 8 || !allHex(s)) return false;
  return std::from_chars(s.data(), s.data() + s.size(), *v, 16).ec == std::errc();
}

// One getifaddrs entry as "address/prefix-length". The empty text means "contributes nothing": no
// address or mask, a family other than IPv4 and IPv6 (Linux also lists link-layer entries),
// link-local or loopback. defaultFingerprint drops the empty texts.
std::string addrText(const sockaddr* sa, const sockaddr* mask) {
  if (sa == nullptr || mask == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    auto a = netx::Addr::From4(b);
    if (a.IsLinkLocalUnicast() || a.IsLoopback()) return "";
    int bits = std::popcount(ntohl(m->sin_addr.s_addr));
    return fmt::format("{}/{}", a.String(), bits);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in->sin6_addr, 16);
    auto a = netx::Addr::From16(b);
    if (a.IsLinkLocalUnicast() || a.IsLoopback()) return "";
    int bits = 0;
    for (int i = 0; i < 16; i++) bits += std::popcount(static_cast<unsigned>(m->sin6_addr.s6_addr[i]));
    return fmt::format("{}/{}", a.String(), bits);
  }
  return "";
}

}  // namespace

// Addresses and interfaces are both sorted, so the order in which the system lists them never
// shows up as a change. An interface whose addresses cannot be read stays in the result with its
// flags; leaving it out would make Diff report it as gone.
std::vector<IfaceFP> buildIfaceFPs(const std::vector<SysIface>& ifaces, const AddrReader& addrs) {
  std::vector<IfaceFP> out;
  for (const auto& i : ifaces) {
    if ((i.Flags & IFF_LOOPBACK) != 0 || skipped(i.Name)) continue;
    IfaceFP fp;
    fp.Name = i.Name;
    fp.Up = (i.Flags & IFF_UP) != 0;
    fp.Running = (i.Flags & IFF_RUNNING) != 0;
    auto list = addrs(i);
    if (!list) {
      fp.AddrsUnknown = true;
    } else {
      for (const auto& text : *list) {
        auto slash = text.find('/');
        if (slash == std::string::npos) continue;  // no mask: not an interface network
        auto a = netx::Addr::Parse(text.substr(0, slash));
        // addrText has filtered these already on the defaultFingerprint path; the check is for
        // readers that hand over unfiltered lists.
        if (!a || a->IsLinkLocalUnicast() || a->IsLoopback()) continue;
        fp.Addrs.push_back(text);
      }
      std::sort(fp.Addrs.begin(), fp.Addrs.end());
    }
    out.push_back(std::move(fp));
  }
  std::sort(out.begin(), out.end(), [](const IfaceFP& a, const IfaceFP& b) { return a.Name < b.Name; });
  return out;
}

std::pair<std::string, std::string> parseProcNetRoute(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return {};  // the header
  bool have = false;
  long bestMetric = 0;
  std::pair<std::string, std::string> best;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    uint32_t flags = 0;
    // Bit 0x1 is the route's up flag: 0003 has it, 0002 does not.
    if (!hex32(f[3], &flags) || (flags & 0x1) == 0) continue;
    long metric = 0;
    // The metric is decimal here, unlike the address and flag columns. Text that is no number
    // counts as 0 and so beats every positive metric.
    if (auto r = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric); r.ec != std::errc()) metric = 0;
    uint8_t gw[4];
    if (!hexBytes(f[2], 4, gw)) continue;
    // The comparison is strict, so the first of several equal metrics stays. Without have, the
    // initial bestMetric of 0 would turn every route away.
    if (have && metric >= bestMetric) continue;
    // Little-endian: 0101A8C0 is 192.168.1.1.
    best = {fmt::format("{}.{}.{}.{}", gw[3], gw[2], gw[1], gw[0]), f[0]};
    bestMetric = metric;
    have = true;
  }
  return best;
}

// Unlike the IPv4 table, this one has no header line and its metric is hexadecimal. The fields
// used are 1 (destination prefix length), 4 (next hop), 5 (metric), 8 (flags) and 9 (device).
// Prefix length 00 is enough to tell a default route.
std::pair<std::string, std::string> parseProcNetIPv6Route(std::istream& in) {
  std::string line;
  bool have = false;
  uint32_t bestMetric = 0;
  std::pair<std::string, std::string> best;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 10 || f[1] != "00") continue;
    uint32_t flags = 0;
    if (!hex32(f[8], &flags)) flags = 0;
    // The route must be up (0x1) and must not be a cache entry (0x01000000): flags 01000003 are up
    // but still skipped.
    if ((flags & 0x1) == 0 || (flags & 0x01000000) != 0) continue;
    uint32_t metric = 0;
    if (!hex32(f[5], &metric)) metric = 0;
    std::array<uint8_t, 16> gw;
    if (!hexBytes(f[4], 16, gw.data())) continue;
    if (have && metric >= bestMetric) continue;
    best = {netx::Addr::From16(gw).String(), f[9]};
    bestMetric = metric;
    have = true;
  }
  return best;
}

base::Result<std::shared_ptr<const Fingerprint>> defaultFingerprint() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Wrap(base::Error::FromErrno(errno), "getifaddrs"));
  std::vector<SysIface> ifaces;
  std::map<std::string, std::vector<std::string>> addrs;
  std::set<std::string> seen;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    std::string name = i->ifa_name ? i->ifa_name : "";
    if (name.empty()) continue;
    // getifaddrs lists an interface once per address, so only the first entry registers it. This
    // comes before the null-address check so that an interface without addresses is registered
    // too.
    if (seen.insert(name).second) ifaces.push_back({name, i->ifa_flags});
    if (i->ifa_addr == nullptr) continue;
    if (auto t = addrText(i->ifa_addr, i->ifa_netmask); !t.empty()) addrs[name].push_back(t);
  }
  ::freeifaddrs(list);
  auto fp = std::make_shared<Fingerprint>();
  // This reader never fails. An interface missing from the map has a known, empty address list,
  // which is different from AddrsUnknown.
  fp->Ifaces = buildIfaceFPs(ifaces, [&](const SysIface& i) -> base::Result<std::vector<std::string>> {
    auto it = addrs.find(i.Name);
    return it == addrs.end() ? std::vector<std::string>{} : it->second;
  });
  // The calling thread's network namespace (the same as the process's
  // outside tests); older kernels without thread-self get /proc/net.
  auto open = [](const char* name) {
    std::ifstream f(std::string("/proc/thread-self/net/") + name);
    if (!f) f = std::ifstream(std::string("/proc/net/") + name);
    return f;
  };
  if (auto r = open("route"); r) {
    auto [gw, iface] = parseProcNetRoute(r);
    fp->Default4 = {gw, iface};
  }
  // A table that cannot be opened, such as ipv6_route on a kernel without IPv6, leaves the route
  // empty, which compares equal to having no default route.
  if (auto r = open("ipv6_route"); r) {
    auto [gw, iface] = parseProcNetIPv6Route(r);
    fp->Default6 = {gw, iface};
  }
  return std::shared_ptr<const Fingerprint>(fp);
}

// Reports one cause even when much has changed. A changed default route returns at once, IPv4
// before IPv6; otherwise the interfaces compete by rank: down 4, up 3, address removed 2, address
// added 1.
std::pair<std::string, std::string> Fingerprint::Diff(const std::shared_ptr<const Fingerprint>& p,
                                                      const std::shared_ptr<const Fingerprint>& n) {
  if (!p || !n) return {};
  if (p->Default4 != n->Default4) {
    return {"default-route", fmt::format("default4 {}@{} -> {}@{}", p->Default4.Gateway, p->Default4.Iface,
                                         n->Default4.Gateway, n->Default4.Iface)};
  }
  if (p->Default6 != n->Default6) {
    return {"default-route", fmt::format("default6 {}@{} -> {}@{}", p->Default6.Gateway, p->Default6.Iface,
                                         n->Default6.Gateway, n->Default6.Iface)};
  }
  // The maps point into p and n, which the caller keeps alive during the call. names is the union
  // of both sides, so vanished and new interfaces are both visited.
  std::map<std::string, const IfaceFP*> pm, nm;
  std::set<std::string> names;
  for (const auto& i : p->Ifaces) pm[i.Name] = &i, names.insert(i.Name);
  for (const auto& i : n->Ifaces) nm[i.Name] = &i, names.insert(i.Name);

  int bestRank = 0;
  std::pair<std::string, std::string> pick;
  auto offer = [&](int rank, const char* cause, std::string detail) {
    // Strictly greater, so the first offer of a rank wins. names is iterated in sorted order: if
    // eth1 and eth2 both go down, eth1 is reported.
    if (rank > bestRank) {
      bestRank = rank;
      pick = {cause, std::move(detail)};
    }
  };
  auto upRunning = [](const IfaceFP* i) { return i->Up && i->Running; };
  for (const auto& name : names) {
    auto pi = pm.find(name);
    auto ni = nm.find(name);
    if (ni == nm.end()) {
      offer(4, "iface-down", name);
      continue;
    }
    const IfaceFP* nf = ni->second;
    if (pi == pm.end()) {
      if (upRunning(nf)) offer(3, "iface-up", name);
      if (!nf->AddrsUnknown) {
        for (const auto& a : nf->Addrs) offer(1, "addr-add", name + " " + a);
      }
      continue;
    }
    const IfaceFP* pf = pi->second;
    if (upRunning(pf) && !upRunning(nf)) {
      offer(4, "iface-down", name);
      continue;
    }
    if (!upRunning(pf) && upRunning(nf)) offer(3, "iface-up", name);
    // The flags have been compared by now. With one address list unknown, comparing further would
    // report every address of the other side as added or removed.
    if (pf->AddrsUnknown || nf->AddrsUnknown) continue;
    std::set<std::string> pa(pf->Addrs.begin(), pf->Addrs.end()), na(nf->Addrs.begin(), nf->Addrs.end());
    for (const auto& a : pf->Addrs) {
      if (!na.contains(a)) offer(2, "addr-del", name + " " + a);
    }
    for (const auto& a : nf->Addrs) {
      if (!pa.contains(a)) offer(1, "addr-add", name + " " + a);
    }
  }
  return pick;
}

std::shared_ptr<const Fingerprint> Fingerprint::carryForward(const std::shared_ptr<const Fingerprint>& next,
                                                             const std::shared_ptr<const Fingerprint>& prev) {
  if (!next || !prev) return next;
  // Made only when the first interface needs it, so that a null copy at the end means nothing was
  // carried. Its indexes match those of next.
  std::shared_ptr<Fingerprint> copy;
  for (size_t i = 0; i < next->Ifaces.size(); i++) {
    const IfaceFP& n = next->Ifaces[i];
    if (!n.AddrsUnknown) continue;
    // A previous entry that is itself unknown has nothing to give, so the interface then stays
    // unknown.
    auto it = std::find_if(prev->Ifaces.begin(), prev->Ifaces.end(),
                           [&](const IfaceFP& p) { return p.Name == n.Name && !p.AddrsUnknown; });
    if (it == prev->Ifaces.end()) continue;
    if (!copy) copy = std::make_shared<Fingerprint>(*next);
    copy->Ifaces[i].Addrs = it->Addrs;
    copy->Ifaces[i].AddrsUnknown = false;
  }
  if (!copy) return next;
  return copy;
}

}  // namespace kavri::agent::linkmon
