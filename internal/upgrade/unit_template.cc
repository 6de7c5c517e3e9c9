// What this release installs besides the programs: the systemd unit of the
// agent, whose text is deploy/agent/kavri-agent.service, which the
// installer renders too, and the other files the installer takes from
// deploy/agent. The build embeds them here, so the installer and the
// upgrade write the same files.
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

const std::string_view kUnitTemplate =
#include "unit_template.inc"
    ;

std::vector<InstallFile> ReleaseInstallFiles() {
  struct Embedded {
    std::string_view name, text;
  };
  static constexpr Embedded kFiles[] = {
#include "install_files.inc"
  };
  auto text = [](std::string_view name) {
    for (const Embedded& f : kFiles) {
      if (f.name == name) return f.text;
    }
    return std::string_view();
  };
  const std::string units = "/etc/systemd/system/", bin = "/usr/local/bin/";
  return {
      {units + "kavri-agent-upgrade.service", text("kavri-agent-upgrade.service"), 0644, true},
      {units + "kavri-agent-upgrade.path", text("kavri-agent-upgrade.path"), 0644, true},
      {"/etc/polkit-1/rules.d/50-kavri-agent.rules", text("50-kavri-agent.rules"), 0644, false},
      {bin + "kavri-up", text("kavri-up"), 0755, false},
      {bin + "kavri-down", text("kavri-down"), 0755, false},
  };
}

}  // namespace kavri::upgrade
