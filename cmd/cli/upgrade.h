// `kavri upgrade`: the release target, the check answer the agent reads,
// the confirmation, the health probes handed to the upgrade manager and
// the mapping of its outcome to an exit status. Every step that reaches
// the system, the agent or the upgrade package goes through upgradeHooks,
// replaceable as a whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/cli/output.h"
#include "cmd/cli/service.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/signals.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::cli {

struct upgradeHooks {
  std::function<base::Result<std::string>()> executablePathFn;
  std::function<bool()> upgradePrivilegeFn;
  std::function<base::Result<upgrade::Manifest>(const base::Context&, const std::string& coordURL,
                                                const std::string& caPath, const std::string& version)>
      fetchManifestFn;
  std::function<base::Result<std::string>()> setupDirFn;
  std::function<base::Result<agentConfig>(const std::string& socket)> agentConfigFn;
  std::function<base::Status(const std::string& socket)> reexecAgentFn;
  std::function<base::Status(const std::string& socket)> reexecAgentNoMarkUpFn;
  std::function<base::Result<std::string>(const std::string& coordURL, const std::string& caPath,
                                          const std::string& deviceID)>
      releaseTargetFn;
  // Manager::Apply; tests replace it so no install touches the host.
  std::function<std::pair<upgrade::ApplyResult, base::Error>(const upgrade::Manager&, const base::Context&)> applyFn;
  // The agent's version (socketVersion), asked after a rollback.
  std::function<base::Result<std::string>(const std::string& socket)> agentVersionFn;
  // Whether the agent's unit has failed for good (upgrade::AgentUnitFailed).
  std::function<bool()> agentUnitFailedFn;
  // The process id of the agent that answers on the socket, 0 when none
  // does (agentSocketPID).
  std::function<pid_t(const std::string& socket)> agentPIDFn;
  // Where the status probe runs; null is base::DefaultRunner().
  base::CommandRunner* runner = nullptr;
  // The platform name; "linux" here.
  std::string goos = "linux";
};
upgradeHooks& upgradeOps();
upgradeHooks DefaultUpgradeHooks();

// Where the command writes and reads: standard output, standard error and
// the descriptor of the confirmation answer.
struct upgradeIO {
  Writer out;
  Writer err;
  int in = 0;
  // The invocation's context: the dispatcher cancels it on the first
  // SIGINT or SIGTERM when it watches the signals itself.
  base::Context parent = base::Context::Background();
};

int runUpgradeCmd(const std::vector<std::string>& args, const upgradeIO& io);

// The target: the version flag, else the server's assignment for the
// device, else empty (the latest release).
std::string resolveUpgradeTarget(const std::string& version, const std::string& coordURL, const std::string& caPath,
                                 const std::string& deviceID);
// GET <coord>/v1/release/target?device=<id>; "assignment endpoint
// unavailable" on every failure, a non-version target included.
base::Result<std::string> releaseTarget(const std::string& coordURL, const std::string& caPath,
                                        const std::string& deviceID);
// (setup directory, warning text).
std::pair<std::string, std::string> resolveSetupDir();

// A context under parent, cancelled by the first SIGINT or SIGTERM; the
// signals stay caught until the command ends (caught here unless the
// dispatcher's watcher has them already and cancels parent).
struct upgradeSignal {
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<base::ShutdownSignals> signals;
  ~upgradeSignal();
};
std::unique_ptr<upgradeSignal> upgradeSignalCtx(const base::Context& parent = base::Context::Background());

// agentVersion: the running agent's, empty when unknown.
int runUpgradeCheck(const std::string& latest, const std::string& target, bool asJSON, const upgradeIO& io,
                    const std::string& agentVersion = "");

struct upgradeProbes {
  std::function<bool()> processAlive;
  std::function<bool()> socketReachable;
  std::function<base::Result<std::string>(const base::Context&)> statusOutput;
  std::function<bool()> relayReachable;
};
upgradeProbes buildUpgradeGates(const std::string& socket, const std::string& expectedVersion);
upgradeProbes buildUpgradeGates4(const std::string& socket, const std::string& expectedVersion);

upgrade::Manager newUpgradeManager(const std::string& coordURL, const std::string& caPath, const std::string& agentExe,
                                   const std::string& deviceID, const upgrade::HealthChecker& full,
                                   const std::string& setupDir, const std::string& socket,
                                   const upgrade::HealthChecker& shortChecker, const upgradeIO& io);
void wireUpgradePlatform(upgrade::Manager& m, const std::string& coordURL, const std::string& caPath,
                         const std::string& agentExe, const std::string& deviceID, const std::string& socket);

// What the report after a failed upgrade names: the version the agent
// answers with after a rollback (empty: the tool's own, which the rollback
// put back), and the host's coordination server and CA for the installer
// line of the recovery steps.
// The exit statuses of an upgrade that failed and was rolled back: the
// rollback put the previous programs back and verified that the agent runs
// again; or the rollback failed or could not be verified, and the host needs
// a hand. The root upgrade service ends well on the first alone, by this
// status: it reads nothing else.
inline constexpr int kUpgradeExitRolledBack = 21;
inline constexpr int kUpgradeExitFailSafe = 20;

struct upgradeHostFacts {
  std::string agentVersion;
  std::string coordURL;
  std::string coordCA;
};
int upgradeReportAndExitCode(const upgrade::ApplyResult& res, const base::Error& err, const upgradeIO& io,
                             const upgradeHostFacts& host = {});
// After a rollback that failed itself (or an error that only carries the
// word fail-safe): the emergency text with the manual recovery steps.
void upgradePrintFailSafeMessage(const base::Error& err, const upgradeIO& io, const upgradeHostFacts& host = {});
// After a rollback that went through and was verified: the upgrade's error,
// the version that runs and that the agent is up.
void upgradePrintRolledBackMessage(const upgrade::FailSafeError& f, const std::string& version, const upgradeIO& io);

}  // namespace kavri::cli
