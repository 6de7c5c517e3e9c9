/*
 * Reads the system's interface list, groups it by interface name, and filters it down to physical
 * LAN interfaces and usable addresses. RealInterfaces does the system calls; LanCandidates and
 * SubnetsFrom work only on the list they are given, so tests can pass a made-up one.
 * DiscoverDetailed and LocalSubnets join the two halves and read the list afresh on each call.
 * Both filters share IsPhysicalLAN and the exclusion check, but candidates may be IPv6 and are
 * deduplicated, while subnets are IPv4 only and keep duplicates.
 */
#include "internal/localdisco/localdisco.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/iputil/iputil.h"

namespace kavri::localdisco {

namespace {

// Compared with a lowercased name, so entries must be lower case. "br-" needs its hyphen: "br0"
// matches nothing here and counts as "ethernet".
constexpr std::array<std::string_view, 17> kVirtualPrefixes = {
    "docker", "br-", "bridge", "virbr", "veth", "vmnet", "vnet", "tap", "tun",
    "utun",   "wg",  "ts",     "zt",    "ppp",  "gpd",   "awdl", "llw",
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for a negative char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int maskBits(const sockaddr* mask) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(p[i]);
  return bits;
}

// An interface address as a plain IPv4 or IPv6 prefix; a mapped IPv4
// address becomes IPv4 with its length cut by 96.
netx::Prefix unmapPrefix(const netx::Prefix& p) {
  if (!p.addr().Is4In6()) return p;
  return netx::Prefix::From(p.addr().Unmap(), std::max(0, p.bits() - 96));
}

bool excluded(const netx::Addr& a, const std::vector<netx::Prefix>& exclusions) {
  for (const auto& p : exclusions) {
    if (p.Contains(a)) return true;
  }
  return false;
}

const std::vector<netx::Prefix>& v6Exclusions() {
  static const std::vector<netx::Prefix> prefixes = {
      netx::Prefix::MustParse("2001::/32"),      // Teredo
      netx::Prefix::MustParse("2001:20::/28"),   // ORCHIDv2
      netx::Prefix::MustParse("2001:db8::/32"),  // documentation
      netx::Prefix::MustParse("2002::/16"),      // 6to4
      netx::Prefix::MustParse("3fff::/20"),      // documentation
  };
  return prefixes;
}

}  // namespace

bool IsVirtualName(std::string_view name) {
  std::string n = lower(name);
  for (auto p : kVirtualPrefixes) {
    if (n.starts_with(p)) return true;
  }
  return false;
}

std::string UnixKind(std::string_view name) {
  std::string n = lower(name);
  if (IsVirtualName(n)) return "virtual";
  // Goes by name alone: a wired "enp3s0" is also labelled "wifi". The label does not affect which
  // interfaces are accepted, since only "virtual" excludes one.
  if (n.starts_with("wlan") || n.starts_with("wl") || n.starts_with("en")) return "wifi";
  return "ethernet";
}

bool IsPhysicalLAN(const LanInterface& iface) {
  // The name is tested as well as Kind because a caller can fill in a LanInterface whose Kind was
  // not derived from its Name.
  return (iface.Flags & IFF_UP) != 0 && (iface.Flags & IFF_LOOPBACK) == 0 && (iface.Flags & IFF_POINTOPOINT) == 0 &&
         iface.Kind != "virtual" && !IsVirtualName(iface.Name);
}

bool IsUnderlayCandidateAddr(const netx::Addr& addr) {
  if (addr.Is4()) return addr.IsPrivate();
  if (!iputil::IsPublicV6(addr)) return false;
  return !excluded(addr, v6Exclusions());
}

std::vector<LanInterface> RealInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::map<std::string, LanInterface> byName;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // getifaddrs gives a separate entry for each address, so an interface with three addresses
    // comes up several times; the first entry creates the record and later ones add to it.
    auto [it, fresh] = byName.try_emplace(ifa->ifa_name);
    LanInterface& li = it->second;
    if (fresh) {
      li.Name = ifa->ifa_name;
      li.Kind = UnixKind(li.Name);
    }
    // Set before the address checks, so an interface with no usable address is still listed with
    // its flags.
    li.Flags = ifa->ifa_flags;
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    netx::Addr a;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      // sin_addr is in network byte order, so its bytes are already in the order From4 takes them
      // and need no swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      a = netx::Addr::From4(b);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      a = netx::Addr::From16(b);
    } else {
      continue;
    }
    int bits = maskBits(ifa->ifa_netmask);
    if (bits < 0) continue;
    netx::Prefix p = netx::Prefix::From(a, bits);
    if (p.IsValid()) li.Addrs.push_back(p);
  }
  // Names and addresses have been copied by now; nothing kept points into the list.
  freeifaddrs(list);
  std::vector<std::pair<unsigned, LanInterface>> ordered;
  ordered.reserve(byName.size());
  // An interface that vanished since the list was read gets index 0 and sorts first. Entries with
  // equal indexes stay in name order, because the map iterates by name and the sort is stable.
  for (auto& [name, li] : byName) ordered.emplace_back(if_nametoindex(name.c_str()), std::move(li));
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<LanInterface> out;
  out.reserve(ordered.size());
  for (auto& [idx, li] : ordered) out.push_back(std::move(li));
  return out;
}

std::vector<Candidate> LanCandidates(const std::vector<LanInterface>& ifaces, int port,
                                     const std::vector<netx::Prefix>& exclusions) {
  std::vector<Candidate> out;
  // The upper bound protects the cast to uint16_t below, which would turn 65537 into port 1.
  if (port <= 0 || port > 65535) return out;
  std::set<std::string> seen;
  auto add = [&](const std::string& text, const LanInterface& li) {
    // Duplicates are judged by the full text, so the first interface to offer an address gives the
    // candidate its name and kind.
    if (seen.insert(text).second) out.push_back({text, li.Name, li.Kind});
  };
  for (const auto& li : ifaces) {
    if (!IsPhysicalLAN(li)) continue;
    // The lowest address of each /64, groups in the order first met.
    std::vector<std::pair<netx::Prefix, netx::Addr>> groups;
    for (const auto& p : li.Addrs) {
      netx::Addr a = p.addr().Unmap();
      if (!IsUnderlayCandidateAddr(a) || excluded(a, exclusions)) continue;
      if (a.Is4()) {
        add(netx::AddrPort(a, static_cast<uint16_t>(port)).String(), li);
        continue;
      }
      // Grouped by /64 whatever the interface's own prefix length. 2001:470:1:2::10 and
      // 2001:470:1:2::5 share a group, and only ::5 is offered.
      netx::Prefix g = netx::Prefix::From(a, 64).Masked();
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == g; });
      if (it == groups.end()) {
        groups.emplace_back(g, a);
      } else if (a < it->second) {
        it->second = a;
      }
    }
    for (const auto& [g, a] : groups) add(netx::AddrPort(a, static_cast<uint16_t>(port)).String(), li);
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& x, const Candidate& y) { return x.Addr < y.Addr; });
  return out;
}

std::vector<netx::Prefix> SubnetsFrom(const std::vector<LanInterface>& ifaces,
                                      const std::vector<netx::Prefix>& exclusions) {
  std::vector<netx::Prefix> out;
  for (const auto& li : ifaces) {
    if (!IsPhysicalLAN(li)) continue;
    for (const auto& raw : li.Addrs) {
      netx::Prefix p = unmapPrefix(raw);
      const netx::Addr& a = p.addr();
      // The exclusions are tested against the interface's address, not its whole network, so a
      // wide network that merely overlaps an exclusion is kept.
      if (!a.Is4() || !a.IsPrivate() || excluded(a, exclusions)) continue;
      out.push_back(p.Masked());
    }
  }
  return out;
}

std::vector<Candidate> DiscoverDetailed(int port, const std::vector<netx::Prefix>& exclusions) {
  // Avoids reading the interface list for nothing; ports above 65535 are left to LanCandidates.
  if (port <= 0) return {};
  return LanCandidates(RealInterfaces(), port, exclusions);
}

std::vector<netx::Prefix> LocalSubnets(const std::vector<netx::Prefix>& exclusions) {
  return SubnetsFrom(RealInterfaces(), exclusions);
}

}  // namespace kavri::localdisco
