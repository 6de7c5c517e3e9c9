// A relay region of the coordination server's region list.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace kavri::protocol {

struct DerpRegion {
  std::string RegionID;
  std::string RegionName;
  std::string Hostname;  // relay host name or address
  int64_t Port = 0;
  bool TLS = false;
  std::string DialHost;  // dial override, used only together with DialPort
  int64_t DialPort = 0;

  // "host:port" to dial: DialHost and DialPort when both are set, else
  // Hostname and Port; an IPv6 host is bracketed.
  std::string DialAddr() const;

  bool operator==(const DerpRegion&) const = default;
  static base::json::Fields<DerpRegion> JsonFields();
};

}  // namespace kavri::protocol
