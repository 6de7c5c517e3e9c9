// The systemd unit reconcile of an eligible host.
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

// The reconcile of the unit file is not built yet: it is never triggered,
// so the re-exec install runs as it does for an unchanged unit.
base::Status Manager::reconcileUnitAndRestartLinux(const std::string& directory) const {
  return installAndReexecLinux(directory);
}

}  // namespace kavri::upgrade
