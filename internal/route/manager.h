// The route manager: interface addresses, links, overlay and subnet routes
// and the exit-node routes on the host. The agent holds one and reaches the
// host's routing only through it; the Linux implementation runs `ip`.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kavri::route {

// Address operations take the interface first and the prefix second;
// device-route operations take the prefix first and the interface second.
class Manager {
 public:
  virtual ~Manager() = default;

  virtual base::Status AddDeviceRoute(const std::string& prefix, const std::string& iface) = 0;
  // True when the route was added, false when it was already there. An
  // IPv4 prefix goes via nextHop (the advertising peer's overlay IPv4
  // address); an IPv6 one through the tunnel's interface iface, which
  // hands it to the peer whose allowed addresses hold it.
  virtual base::Result<bool> AddSubnetRoute(const std::string& prefix, const std::string& nextHop,
                                            const std::string& iface) = 0;
  virtual base::Status AssignIP(const std::string& iface, const std::string& prefix) = 0;
  // The host route line that overlaps the overlay, empty when none does.
  virtual base::Result<std::string> CheckOverlayCollision(const std::string& overlayPrefix) = 0;
  virtual base::Result<std::string> CurrentGateway4() = 0;
  // Removes the exit routes a previous process may have left (the split
  // default routes into the tunnel's interface and every route carrying
  // our protocol marker: bypass routes and IPv6 unreachable halves),
  // ignoring failures; never fails. unmarkedHalvesOurs: the state says an
  // earlier build without the marker had an exit node in use, so IPv6
  // unreachable halves without it in the shape that build added are its
  // own; otherwise they are the host's and stay.
  virtual base::Status FlushSplitDefaultRoutes(bool unmarkedHalvesOurs) = 0;
  virtual base::Result<bool> HasDeviceRoute(const std::string& prefix, const std::string& iface) = 0;
  virtual base::Result<bool> HasIP(const std::string& iface, const std::string& prefix) = 0;
  // Routes everything through the exit node, keeping the bypass entries on
  // the local gateway. exitIPv6 may be empty.
  virtual base::Status Install(const std::string& exitIPv4, const std::string& exitIPv6,
                               const std::vector<std::string>& bypass) = 0;
  struct Bypass {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
  };
  virtual base::Result<Bypass> InstalledBypass() = 0;
  // The IPv4 gateway recorded by the last Install.
  virtual std::string InstalledGateway() = 0;
  virtual base::Status LinkUp(const std::string& iface) = 0;
  virtual base::Status RemoveDeviceRoute(const std::string& prefix, const std::string& iface) = 0;
  virtual base::Status RemoveIP(const std::string& iface, const std::string& prefix) = 0;
  virtual base::Result<std::vector<std::string>> RemoveStaleOverlayRoutes(
      const std::vector<std::string>& overlayPrefixes, const std::vector<std::string>& keepIfaces) = 0;
  // Removes the subnet route of that prefix on that interface only (the
  // tunnel's): a route of the same prefix on another interface is the
  // host's. An absent route is success.
  virtual base::Status RemoveSubnetRoute(const std::string& prefix, const std::string& iface) = 0;
  // Removes the routes Install added (not those the host already had);
  // never fails.
  virtual base::Status Uninstall() = 0;
};

}  // namespace kavri::route
