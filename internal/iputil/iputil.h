// Address filters for the direct path: which addresses may ever be a
// peer's reachable underlay address.
#pragma once

#include "internal/netx/addr.h"

namespace kavri::iputil {

// True when addr must never be probed or learned as a direct endpoint:
// invalid, loopback, unspecified, multicast, link-local, or inside a
// documentation, benchmarking, reserved, NAT64, Teredo, ORCHIDv2 or 6to4
// range. A mapped IPv4 address is judged as IPv4. Private IPv4, the shared
// space 100.64.0.0/10 and unique-local IPv6 pass.
bool RejectAsProbeTarget(const netx::Addr& addr);

// Inside 2000::/3 (after unmapping); false for IPv4 and the invalid address.
bool IsPublicV6(const netx::Addr& addr);

}  // namespace kavri::iputil
