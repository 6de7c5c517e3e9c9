// Service control and local profiles: the short agent queries and re-exec
// requests that run while the agent may be restarting, the state
// directory, `kavri profile ls|rm`, and `kavri restart`. Every step that
// touches the system goes through a hook of ServiceHooks, replaceable as a
// whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cli/output.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/flag.h"
#include "internal/base/json.h"
#include "internal/localapi/records.h"
#include "internal/profile/profile.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::cli {

// "agent not running, start with: sudo kavri-up": the agent did not answer
// at all (no socket, a refused connection, the time limit). Compared by
// identity.
extern const base::Error errAgentNotRunning;

// The agent's GET /v1/config.
using agentConfig = localapi::configResponse;

// `platformRestart`'s "the service is not installed"; the error's text is
// the hint. Read with base::As<notInstalledError>.
struct notInstalledError {
  std::string hint;
  const std::string& Error() const { return hint; }
};
base::Error newNotInstalledError(std::string hint);

struct ServiceHooks {
  // Agent queries (5 s for the configuration and the re-exec requests).
  std::function<base::Result<agentConfig>(const std::string& socket)> agentConfigFn;
  std::function<base::Status(const std::string& socket)> reexecAgentFn;
  std::function<base::Status(const std::string& socket)> reexecAgentNoMarkUpFn;
  // The agent's "state_dir" (3 s); empty when it does not answer.
  std::function<std::string(const std::string& socket)> agentStateDirFn;

  // kavri restart.
  std::function<bool()> restartPrivilegeFn;
  std::function<base::Result<upgrade::Release>(const std::string& path)> restartLockFn;
  std::function<base::Status(const std::string& socket)> platformRestartFn;
  std::function<std::string(const std::string& socket)> waitSocketFn;
  std::function<base::Status(const std::string& path, base::Duration limit)> waitServingFn;
  std::function<bool(const std::string& path)> socketServingFn;
  std::function<base::Result<std::string>(const std::string& path)> socketVersionFn;
  std::function<std::vector<std::string>()> restartPostCheckFn;
  // systemctl with the arguments: combined output trimmed of surrounding
  // white space, and the run error.
  std::function<base::Result<std::string>(const std::vector<std::string>& args)> systemctlOutputFn;
  std::function<base::Status()> restartForcingUpFn;

  // The clock of waitAgentServing; null is the real one.
  const base::Clock* clock = nullptr;
  // Where the default systemctlOutputFn runs; null is base::DefaultRunner().
  base::CommandRunner* runner = nullptr;
};
ServiceHooks& serviceHooks();
ServiceHooks DefaultServiceHooks();

// Agent queries and re-exec requests.
base::Result<agentConfig> queryAgentConfig(const std::string& socket);
base::Status postReexecTo(const std::string& socket, const std::string& path);
base::Error reexecHTTPError(int status, std::string_view body);
base::Result<std::string> socketVersion(const std::string& socket);
bool socketRelayHealthy(const std::string& socket);
std::string queryAgentStateDir(const std::string& socket);
bool hasUpgradePrivilege();
// The active profile's state file under stateDir, or empty.
std::string activeProfileStateFile(const std::string& stateDir);
// Points the pending-up marker at the active profile's state file of the
// state directory resolved for socket; never fails.
void pinUpgradeStatePaths(const std::string& socket);

// The state directory: the flag, KAVRI_STATE_DIR, the agent's answer (an
// absolute path of a real directory only), "/var/lib/kavri-agent" when it
// exists, the legacy directory when it exists, else "/var/lib/kavri-agent".
std::string resolveStateDir(const std::string& flag, const std::string& socket);
std::string resolveStateDirCore(const std::string& agentDir, std::string_view platform, const std::string& programData,
                                const std::string& legacyDir, const std::function<bool(const std::string&)>& exists);
// The `socket` flag of a command's flag set.
std::string* socketFlag(base::FlagSet& fs);

// kavri profile ls|rm.
base::Status cmdProfileList(const std::vector<std::string>& args, const Writer& out, const Writer& err);
base::Status runProfileList(const Writer& out, const profile::Layout& layout);
base::Status cmdProfileRemove(const std::vector<std::string>& args, const Writer& out, const Writer& err);
base::Status runProfileRemove(const profile::Layout& layout, const std::string& account);

// kavri restart.
int runRestartCmdIO(const std::vector<std::string>& args, const Writer& out, const Writer& err);
base::Status platformRestart(const std::string& socket);
std::string platformWaitSocket(const std::string& socket);
base::Status waitAgentServing(const std::string& path, base::Duration limit);
bool agentSocketServing(const std::string& path);
std::vector<std::string> platformRestartPostCheck();

}  // namespace kavri::cli
