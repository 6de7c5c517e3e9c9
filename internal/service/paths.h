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
inline constexpr std::string_view kUnitName = "kavri-agent";
inline constexpr std::string_view kUnitFileName = "kavri-agent.service";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/kavri-agent.service";
inline constexpr std::string_view kDropInDir = "/etc/systemd/system/kavri-agent.service.d";
inline constexpr std::string_view kRunDropInDir = "/run/systemd/system/kavri-agent.service.d";

// The programs the unit runs, and the directory of the installer's shared
// files (the uninstaller, the coordination server's CA).
inline constexpr std::string_view kAgentExe = "/usr/local/bin/kavri-agent";
inline constexpr std::string_view kToolExe = "/usr/local/bin/kavri";
inline constexpr std::string_view kShareDir = "/usr/local/share/kavri";

// The service user's directories (StateDirectory= and RuntimeDirectory=)
// and the local API socket; what is there is that user's, a stranger's
// input to root.
inline constexpr std::string_view kStateDir = "/var/lib/kavri-agent";
inline constexpr std::string_view kStateFile = "/var/lib/kavri-agent/state.json";
inline constexpr std::string_view kRunDir = "/run/kavri-agent";
inline constexpr std::string_view kSocketPath = "/run/kavri-agent/agent.sock";

}  // namespace kavri::service
