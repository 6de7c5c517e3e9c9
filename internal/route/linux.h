// The Linux route manager: every change runs `ip` (iproute2) once through
// the command runner, and the read-backs parse its text output, comparing
// parsed prefixes, never texts. It keeps no copy of the routing table; the
// only state is the bookkeeping of exit routing, so that Uninstall removes
// exactly the routes Install added and nothing the host had before.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/exec.h"
#include "internal/netx/addr.h"
#include "internal/route/manager.h"

namespace kavri::route {

// The tunnel's interface; the split default routes a previous process may
// have left behind point into it.
inline constexpr std::string_view kTunIface = "utun";

// The routing protocol number the exit routes that outlive the tunnel carry:
// the IPv6 unreachable halves and the bypass routes are bound to no device
// of ours, so they outlive a process that dies without removing them, and
// the next start finds them (and only them, never a host's own route) by
// this marker. Not a number the kernel or the usual routing daemons use.
inline constexpr std::string_view kRouteProto = "107";

// The metric of the IPv6 halves (through the exit node, or unreachable).
// A host may have halves of its own on the same prefixes, such as an
// operator's `unreachable ::/1` and `8000::/1` leak block at the default
// metric (1024): at a metric of their own ours sit beside those instead of
// being refused with "File exists", and among routes of one prefix the
// lowest metric wins, so ours carry the traffic while the exit is in use
// and the host's own take over again once they are removed. The IPv4
// halves keep the default metric, 0, which is already the lowest.
inline constexpr std::string_view kHalfMetric6 = "1";

// Splits bypass entries by family, in input order. Each entry is parsed
// whole: an address is kept as an address (an IPv4-mapped one written as a
// dotted quad), a prefix is masked to its network ("192.0.2.9/24" becomes
// "192.0.2.0/24"). Entries that do not parse (host names, empty texts, bad
// lengths) are dropped silently; default-route-shaped ones are dropped
// with a log line.
Manager::Bypass classifyBypass(const std::vector<std::string>& entries);

// True exactly when the entry contains "/", parses as a prefix and has
// length 0 or 1: such a bypass route would carry all traffic around the
// exit node.
bool IsDefaultRouteShaped(std::string_view entry);

// One default route as `ip route show default` lists it: the gateway after
// "via" and the interface after "dev" on the same line (empty when the
// line names none).
struct DefaultGateway {
  std::string gateway;
  std::string dev;
};

class linuxRouteManager final : public Manager {
 public:
  // The runner must outlive the manager.
  explicit linuxRouteManager(base::CommandRunner& runner) : runner(runner) {}

  base::Status AddDeviceRoute(const std::string& prefix, const std::string& iface) override;
  base::Result<bool> AddSubnetRoute(const std::string& prefix, const std::string& nextHop,
                                    const std::string& iface) override;
  base::Status AssignIP(const std::string& iface, const std::string& prefix) override;
  base::Result<std::string> CheckOverlayCollision(const std::string& overlayPrefix) override;
  base::Result<std::string> CurrentGateway4() override;
  base::Status FlushSplitDefaultRoutes(bool unmarkedHalvesOurs) override;
  base::Result<bool> HasDeviceRoute(const std::string& prefix, const std::string& iface) override;
  base::Result<bool> HasIP(const std::string& iface, const std::string& prefix) override;
  base::Status Install(const std::string& exitIPv4, const std::string& exitIPv6,
                       const std::vector<std::string>& bypass) override;
  base::Result<Bypass> InstalledBypass() override;
  std::string InstalledGateway() override;
  base::Status LinkUp(const std::string& iface) override;
  base::Status RemoveDeviceRoute(const std::string& prefix, const std::string& iface) override;
  base::Status RemoveIP(const std::string& iface, const std::string& prefix) override;
  base::Result<std::vector<std::string>> RemoveStaleOverlayRoutes(const std::vector<std::string>& overlayPrefixes,
                                                                  const std::vector<std::string>& keepIfaces) override;
  base::Status RemoveSubnetRoute(const std::string& prefix, const std::string& iface) override;
  base::Status Uninstall() override;

  base::Result<DefaultGateway> discoverDefaultGateway4();
  // Never fails: a failed listing or no gateway gives an empty one.
  DefaultGateway discoverDefaultGateway6();

 private:
  // One bypass route of the installed exit routing.
  struct bypassRoute {
    std::string entry;  // normalised entry, as classifyBypass writes it
    bool v6 = false;
    bool owned = false;  // added by Install; false when the host had it
    // The interface of the link the entry lies on, when the host reached
    // it there without a gateway; empty: through the default gateway.
    std::string onLinkDev;
  };
  // What exit routing installed; empty installedFor means not installed.
  struct installed {
    std::string installedFor;  // the exit node's IPv4 address
    std::string exit6;         // its IPv6 address when the IPv6 halves went in
    std::vector<bypassRoute> bypassIPs;
    DefaultGateway origGateway4;
    DefaultGateway origGateway6;
    bool v6Installed = false;
    bool v6BlackholeInstalled = false;
  };

  base::CommandResult ip(const std::vector<std::string>& args);
  // The host's IPv4 networks reached without a gateway (its links'
  // own prefixes), with their interfaces, the tunnel's left out; none when
  // the listing fails.
  std::vector<std::pair<netx::Prefix, std::string>> onLinkNetworks4();
  // The command adding or deleting (verb) a bypass route. installMu held.
  std::vector<std::string> bypassRouteArgs(const std::string& verb, const bypassRoute& b) const;
  // Removes what bk records, ignoring every failure, and clears it.
  // installMu held.
  void uninstallLocked();
  void deleteUnreachableHalves();
  // Removes the unmarked IPv6 unreachable halves an earlier build
  // installed (see FlushSplitDefaultRoutes).
  void deleteLegacyUnreachableHalves();
  void publishLocked();

  base::CommandRunner& runner;
  // Serialises Install and Uninstall (and the commands they run).
  std::mutex installMu;
  installed bk;  // guarded by installMu
  // The last published bookkeeping, read by InstalledBypass and
  // InstalledGateway without waiting behind a running command.
  mutable std::mutex snapMu;
  std::shared_ptr<const installed> snap = std::make_shared<installed>();  // guarded by snapMu
};

// A manager over the runner (which must outlive it).
std::shared_ptr<Manager> NewLinuxRouteManager(base::CommandRunner& runner);

}  // namespace kavri::route
