// What this release installs besides the programs: the systemd unit of the
// agent, whose text is deploy/agent/kavri-agent.service, which the
// installer renders too, and the files that deploy/agent/install-files
// lists, which the installer takes from there. The build embeds them here,
// so the installer and the upgrade write the same files.
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

const std::string_view kUnitTemplate =
#include "unit_template.inc"
    ;

std::vector<InstallFile> ReleaseInstallFiles() {
  struct Embedded {
    std::string_view path, text;
    mode_t mode;
    std::string_view kind;
  };
  static constexpr Embedded kFiles[] = {
#include "install_files.inc"
  };
  std::vector<InstallFile> files;
  for (const Embedded& f : kFiles) {
    files.push_back({std::string(f.path), f.text, f.mode, f.kind == "unit", f.kind == "wrapper"});
  }
  return files;
}

}  // namespace kavri::upgrade
