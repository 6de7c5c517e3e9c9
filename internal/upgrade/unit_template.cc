// The systemd unit of the agent that this release ships. Its text is
// deploy/agent/kavri-agent.service, which the installer renders too; the
// build embeds it here, so the installer and the upgrade's unit reconcile
// write the same file.
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

const std::string_view kUnitTemplate =
#include "unit_template.inc"
    ;

}  // namespace kavri::upgrade
