// Autostart at boot: a systemd drop-in for the agent's service that sets
// KAVRI_AUTO_UP, and the boot auto-up decision read back from systemd.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/cli/output.h"
#include "internal/autoup/autoup.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/service/paths.h"
#include "internal/service/startline.h"

namespace kavri::cli {

inline constexpr std::string_view kAutostartDropInDir = service::kDropInDir;
inline constexpr std::string_view kAutostartDropInFile = service::kAutostartDropIn;

// The replaceable operations of autostart. The defaults run systemctl
// through `runner` and write under the real root.
struct AutostartHooks {
  base::CommandRunner* runner = nullptr;  // null: base::DefaultRunner()
  std::function<uid_t()> geteuidFn;
  // systemctl with the arguments; its standard output and standard error
  // go to the tool's own (out and err).
  std::function<base::Status(const std::vector<std::string>& args)> systemctlRunFn;
  // The start line and environment systemd has loaded for the service
  // (service::ServiceStartLine through `runner`).
  std::function<base::Result<service::StartLine>()> startLineFn;
  // Prefixed to the drop-in paths ("" is the real root); tests point it at
  // a directory of their own.
  std::string root;
  // Where the command's lines and systemctl's standard output go.
  Writer out;
  // Where systemctl's standard error goes.
  Writer err;
};

// The hooks in use; tests replace members.
AutostartHooks& autostartHooks();
// The default hooks (systemctl through the runner, standard output, the
// real root).
AutostartHooks DefaultAutostartHooks();

// The drop-in text for on or off.
std::string autostartDropIn(bool on);

// `kavri autostart on|off|status` (no argument: status).
base::Status systemdCmdAutostart(const std::vector<std::string>& args);
base::Status systemdAutostartSet(bool on);
base::Status systemdAutostartStatus();
// The boot auto-up decision from the start line systemd has loaded: the
// unit's KAVRI_AUTO_UP when it decides, else the agent's --auto-up as the
// agent parses its flags; undecided when the start line cannot be read.
autoup::Decision systemdBootAutoUp();
// The autostart text of `kavri status`.
std::string autostartStatusLine();

}  // namespace kavri::cli
