/*
 * Picks the address to dial for a relay region and gives the region's JSON keys.
 */
#include "internal/protocol/derp.h"

#include "internal/netx/addr.h"

namespace kavri::protocol {

std::string DerpRegion::DialAddr() const {
  if (!DialHost.empty() && DialPort != 0) return netx::JoinHostPort(DialHost, std::to_string(DialPort));
  return netx::JoinHostPort(Hostname, std::to_string(Port));
}

base::json::Fields<DerpRegion> DerpRegion::JsonFields() {
  using base::json::kOmitEmpty;
  return {
      {"regionId", &DerpRegion::RegionID},
      {"regionName", &DerpRegion::RegionName},
      {"hostname", &DerpRegion::Hostname},
      {"port", &DerpRegion::Port},
      {"tls", &DerpRegion::TLS, kOmitEmpty},
      {"dialHost", &DerpRegion::DialHost, kOmitEmpty},
      {"dialPort", &DerpRegion::DialPort, kOmitEmpty},
  };
}

}  // namespace kavri::protocol
