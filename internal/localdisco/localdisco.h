// The host's physical LAN interfaces, as endpoint candidates that a peer
// on the same network can try and as the private IPv4 subnets the host
// sits on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/netx/addr.h"

namespace kavri::localdisco {

// One LAN endpoint candidate: "ip:port" or "[ipv6]:port", the interface's
// name and its kind ("wifi" or "ethernet").
struct Candidate {
  std::string Addr;
  std::string Adapter;
  std::string Kind;
  bool operator==(const Candidate&) const = default;
};

// Candidates of every physical LAN interface for port, sorted by Addr as
// text; addresses inside an exclusion are left out. Port 0 or less gives
// none; so does an unreadable interface list.
std::vector<Candidate> DiscoverDetailed(int port, const std::vector<netx::Prefix>& exclusions);

// The private IPv4 networks of the physical LAN interfaces, in interface
// and address order (duplicates kept), outside the exclusions.
std::vector<netx::Prefix> LocalSubnets(const std::vector<netx::Prefix>& exclusions);

// Building blocks, exposed for tests.

// One interface as seen here: flags are the IFF_* bits; kind "virtual",
// "wifi" or "ethernet"; each address with the interface's prefix length.
struct LanInterface {
  std::string Name;
  unsigned Flags = 0;
  std::string Kind;
  std::vector<netx::Prefix> Addrs;
};

// The system's interfaces in index order; empty when they cannot be read.
std::vector<LanInterface> RealInterfaces();
// Begins with a virtual-interface prefix (docker, br-, veth, tun, wg, ...)
// in any letter case.
bool IsVirtualName(std::string_view name);
// "virtual" for a virtual name; "wifi" for wlan*, wl*, en*; else "ethernet".
std::string UnixKind(std::string_view name);
// Up, not loopback, not point-to-point, not virtual.
bool IsPhysicalLAN(const LanInterface& iface);
// Private IPv4, or public IPv6 outside Teredo, ORCHIDv2, 6to4 and the
// documentation ranges. addr must already be unmapped.
bool IsUnderlayCandidateAddr(const netx::Addr& addr);
std::vector<Candidate> LanCandidates(const std::vector<LanInterface>& ifaces, int port,
                                     const std::vector<netx::Prefix>& exclusions);
std::vector<netx::Prefix> SubnetsFrom(const std::vector<LanInterface>& ifaces,
                                      const std::vector<netx::Prefix>& exclusions);

}  // namespace kavri::localdisco
