// The Linux system DNS manager: systemd-resolved through `resolvectl`, on
// the tunnel's link "utun". It remembers the link it changed, in memory
// only, so that Restore reverts exactly that.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/exec.h"
#include "internal/dnsmgr/manager.h"

namespace kavri::dnsmgr {

// The tunnel interface's fixed name.
inline constexpr std::string_view kWGInterface = "utun";

// Finds the tunnel link in `ip -o link show`: "utun", or
// `dnsmgr: WG interface "utun" not found`, or "dnsmgr: ip link: <cause>".
base::Result<std::string> detectWGInterfaceLinux(base::CommandRunner& runner);

class linuxManager final : public DNSManager {
 public:
  // The runner must outlive the manager.
  explicit linuxManager(base::CommandRunner& runner) : runner(runner) {}

  // Every server must be an IP address literal: anything else ("-h", a
  // host name) fails with `dnsmgr: bad DNS server "…"` before any command.
  base::Status Set(const std::vector<std::string>& servers) override;
  base::Status Restore() override;

 private:
  base::Status restoreLocked();

  base::CommandRunner& runner;
  // Held across the commands: the refresh loop's Set and the exit DNS
  // apply's Set may overlap.
  std::mutex mu;
  std::string iface;  // guarded by mu; the link changed and not reverted
};

// The start-up's manager, over the given runner (the system runner).
std::shared_ptr<DNSManager> NewLinuxManager(base::CommandRunner& runner);

}  // namespace kavri::dnsmgr
