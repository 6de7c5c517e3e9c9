/*
 * Classifies IP addresses for direct connections, by address properties and by a fixed table of
 * special ranges. Both filters unmap first, so an IPv4 address written as IPv6 is judged by IPv4
 * rules.
 */
#include "internal/iputil/iputil.h"

#include <array>
#include <string_view>
#include <vector>

namespace kavri::iputil {

namespace {

constexpr std::array<std::string_view, 15> kSpecialPrefixes = {
    "0.0.0.0/8",        // this network
    "192.0.2.0/24",     // documentation
    "198.18.0.0/15",    // benchmarking
    "198.51.100.0/24",  // documentation
    "203.0.113.0/24",   // documentation
    "192.88.99.0/24",   // 6to4 relay anycast
    "240.0.0.0/4",      // reserved
    "::/96",            // IPv4-compatible IPv6
    "64:ff9b::/96",     // NAT64 well-known prefix
    "64:ff9b:1::/48",   // NAT64 local-use prefix
    "2001::/32",        // Teredo
    "2001:20::/28",     // ORCHIDv2
    "2001:db8::/32",    // documentation
    "2002::/16",        // 6to4
    "3fff::/20",        // documentation
};

// Parses the table once, on the first call that needs it, and shares the result afterwards.
const std::vector<netx::Prefix>& specialPrefixes() {
  static const std::vector<netx::Prefix> prefixes = [] {
    std::vector<netx::Prefix> out;
    out.reserve(std::size(kSpecialPrefixes));
    for (auto p : kSpecialPrefixes) out.push_back(netx::Prefix::MustParse(p));
    return out;
  }();
  return prefixes;
}

}  // namespace

bool RejectAsProbeTarget(const netx::Addr& addr) {
  netx::Addr a = addr.Unmap();
  if (!a.IsValid() || a.IsLoopback() || a.IsUnspecified() || a.IsMulticast() || a.IsLinkLocalUnicast()) return true;
  for (const auto& p : specialPrefixes()) {
    if (p.Contains(a)) return true;
  }
  return false;
}

bool IsPublicV6(const netx::Addr& addr) {
  static const netx::Prefix kPublic = netx::Prefix::MustParse("2000::/3");
  netx::Addr a = addr.Unmap();
  return a.Is6() && kPublic.Contains(a);
}

}  // namespace kavri::iputil
