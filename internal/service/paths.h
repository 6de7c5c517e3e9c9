// Where the agent's systemd service lives: its unit and drop-in directory,
// the programs the unit runs, the state and run-time directories the unit
// gives the service user, and the local API socket there. The agent, the
// tool and the upgrade take these from here alone.
#pragma once

#include <string_view>

namespace kavri::service {

// The unit, by name and as a file, and the directories of its drop-ins
// that the installer and the tool read (one in /etc hides one of the same
// name in /run).
#define KAVRI_SERVICE_DROPIN_DIR "/etc/systemd/system/kavri-agent.service.d"
inline constexpr std::string_view kUnitName = "kavri-agent";
inline constexpr std::string_view kUnitFileName = "kavri-agent.service";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/kavri-agent.service";
inline constexpr std::string_view kDropInDir = KAVRI_SERVICE_DROPIN_DIR;
inline constexpr std::string_view kRunDropInDir = "/run/systemd/system/kavri-agent.service.d";
// The drop-ins the installer and `kavri autostart` write.
inline constexpr std::string_view kInstallFlagsDropIn = KAVRI_SERVICE_DROPIN_DIR "/10-install-flags.conf";
inline constexpr std::string_view kAutostartDropIn = KAVRI_SERVICE_DROPIN_DIR "/20-autostart.conf";
#undef KAVRI_SERVICE_DROPIN_DIR

// The programs the unit runs, and the directory of the installer's shared
// files (the uninstaller, the coordination server's CA).
inline constexpr std::string_view kAgentExe = "/usr/local/bin/kavri-agent";
inline constexpr std::string_view kToolExe = "/usr/local/bin/kavri";
inline constexpr std::string_view kShareDir = "/usr/local/share/kavri";

// The service user's directories (StateDirectory= and RuntimeDirectory=)
// and what the agent keeps there; what is there is that user's, a
// stranger's input to root. Each directory is written once, here.
#define KAVRI_SERVICE_STATE_DIR "/var/lib/kavri-agent"
#define KAVRI_SERVICE_RUN_DIR "/run/kavri-agent"
inline constexpr std::string_view kStateDir = KAVRI_SERVICE_STATE_DIR;
inline constexpr std::string_view kStateFile = KAVRI_SERVICE_STATE_DIR "/state.json";
inline constexpr std::string_view kAgentLogFile = KAVRI_SERVICE_STATE_DIR "/logs/agent.log";
inline constexpr std::string_view kReconcileSentinel = KAVRI_SERVICE_STATE_DIR "/reconcile-restart-pending";
inline constexpr std::string_view kRunDir = KAVRI_SERVICE_RUN_DIR;
inline constexpr std::string_view kSocketPath = KAVRI_SERVICE_RUN_DIR "/agent.sock";
#undef KAVRI_SERVICE_STATE_DIR
#undef KAVRI_SERVICE_RUN_DIR

// The CA of the coordination server that the installer keeps for the
// unit's start line, and the uninstaller.
inline constexpr std::string_view kCoordCAPath = "/usr/local/share/kavri/coord-ca.crt";
inline constexpr std::string_view kUninstallScriptPath = "/usr/local/share/kavri/uninstall-linux.sh";

}  // namespace kavri::service
