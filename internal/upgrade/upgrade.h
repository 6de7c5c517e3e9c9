// The upgrade manager's shared pieces: the settings record that the tool
// fills in, the fixed paths, the operations through which it reaches the
// operating system (replaceable as a whole), the upgrade lock that keeps
// upgrades and service restarts apart, the unit-reconcile eligibility
// check, and the pending-up marker with the forced service restart.
// ExecLogDirCandidates is shared with the agent, which reads the result
// file from the same directories.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"

namespace kavri::upgrade {

inline constexpr std::string_view kResultFileName = "kavri-upgrade-result.json";

// Fixed paths.
inline constexpr std::string_view kUpgradeLockPath = "/var/run/kavri-upgrade.lock";
inline constexpr std::string_view kAgentUnitPath = "/etc/systemd/system/kavri-agent.service";
inline constexpr std::string_view kSystemdRunDir = "/run/systemd/system";
inline constexpr std::string_view kReconcileSentinel = "/var/lib/kavri-agent/reconcile-restart-pending";
inline constexpr std::string_view kCoordCAPath = "/usr/local/share/kavri/coord-ca.crt";
inline constexpr std::string_view kDefaultStatePath = "/var/lib/kavri-agent/state.json";
inline constexpr std::string_view kUninstallScriptPath = "/usr/local/share/kavri/uninstall-linux.sh";
inline constexpr std::string_view kAgentUnit = "kavri-agent";
// The agent's service user, owner of a state file that does not exist yet.
inline constexpr std::string_view kServiceUser = "kavri";

// Reads one environment variable; empty when unset.
using EnvReader = std::function<std::string(std::string_view name)>;

// On "linux": "/var/log", then $TMPDIR (or "/tmp" when unset). The first
// entry holds the upgrade log; the result file is looked for in all, in
// order. On "windows" the first entry is ProgramData\kavri\logs.
std::vector<std::string> ExecLogDirCandidates(std::string_view goos, const EnvReader& getenv);

// "upgrade already in progress": wrapped by the lock failure, compared by
// identity.
extern const base::Error ErrUpgradeInProgress;

using Operation = std::function<base::Status()>;

// One upgrade's settings, filled in by the tool.
struct Manager {
  std::string CoordURL;
  // The coordination server's CA (PEM); empty means the system roots.
  std::string CACertPath;
  std::string SelfVersion;
  // Empty means the latest release.
  std::string TargetVersion;
  std::string BinDir;    // other platforms only
  std::string SetupDir;  // other platforms only
  std::string ArchClient;
  Operation StopAgent, StartAgent;  // other platforms only
  Operation HealthCheck;
  Operation HealthCheckShort;
  std::string AgentExePath;
  std::string CLIExePath;
  // Asks the running agent to re-execute itself; returns once it accepted.
  Operation ReexecAgent;
  std::string LinuxUninstallScriptName;
  std::string LinuxUninstallScriptPath;
  Operation RollbackReexecAgent;  // other platforms only
  std::function<base::Status(const std::string& new_path, const std::string& target_path)> ReplaceSelf;
  // Receives progress lines; null is silent.
  std::function<void(std::string_view line)> Progress;
  // The longest VPN-ready wait; zero or less means 180 s.
  base::Duration Gate3Timeout{0};
  // Empty means no lock.
  std::string UpgradeLockPath;

  void progress(std::string_view line) const {
    if (Progress) Progress(line);
  }
};

base::Duration gate3TimeoutOrDefault(const Manager& m);

// A user's numeric ids.
struct UserIDs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The operations through which the manager reaches the operating system.
// Set at start to the defaults; tests replace members (or the whole).
struct Ops {
  std::string goos = "linux";
  // systemctl with the arguments under ctx: combined output and the run
  // error (a non-zero exit status is an error).
  std::function<base::CommandResult(const base::Context& ctx, const std::vector<std::string>& args)> systemctl;
  std::function<base::Status(const std::string& from, const std::string& to)> rename;
  // "user: unknown user kavri" when there is none.
  std::function<base::Result<UserIDs>(const std::string& name)> lookupUser;
  std::function<base::Result<std::string>()> homeDir;
  std::function<bool(const base::Context& ctx)> reconcileEligible;
  std::function<std::vector<std::string>(std::string_view goos, const EnvReader& getenv)> execLogDirs;
  // Where the default systemctl runs; null is base::DefaultRunner().
  base::CommandRunner* runner = nullptr;
};
Ops& ops();
Ops DefaultOps();

// Release operation of the upgrade lock: unlock, then close.
using Release = std::function<void()>;

// Takes the upgrade lock at path without waiting: the file is created 0644
// when missing and never removed. Errors: "open upgrade lock %s: %w", and
// "upgrade already in progress (lock %s held): <flock error>" wrapping
// ErrUpgradeInProgress.
base::Result<Release> AcquireUpgradeLock(const std::string& path);

// The user text of `systemctl show -p User` names root: "0" or "root".
bool isRootUser(std::string_view user);
// Whether the agent is a systemd service under a non-root user that the
// unit reconcile may handle: /run/systemd/system is a directory, the unit
// is active, its unit file exists and its User is set and not root. The
// first failing condition answers false.
bool reconcileEligibleLinux(const base::Context& ctx);

// The state file that receives the pending-up marker and whose owner the
// write keeps; "/var/lib/kavri-agent/state.json" until pinned. An empty
// path leaves it unchanged.
void PinStatePaths(const std::string& path);
std::string pinnedStatePath();

// The owner of the file at path (a symbolic link counts as no file), else
// the ids of the user "kavri": "resolve kavri owner: %w".
base::Result<UserIDs> resolveAgentOwner(const std::string& path);

// Sets "reexecPendingUp" in the pinned state file, keeping every other key
// and the file's owner (a new file gets the user kavri's), under the state
// file's lock so that a concurrent write of the agent is not lost. Errors:
// "resolve agent owner: %w", "load agent state: %w",
// "save agent state as %d:%d: %w".
base::Status writePendingUpMarker();

// The marker (a failure only logged), `systemctl reset-failed kavri-agent`
// (a failure only logged), then `systemctl restart kavri-agent`, whose
// error is returned.
base::Status RestartAgentServiceForcingUp(const base::Context& ctx);

}  // namespace kavri::upgrade
