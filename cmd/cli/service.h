// Service control and local profiles: the short agent queries and re-exec
// requests that run while the agent may be restarting, the state
// directory, `kavri profile ls|rm`, and `kavri restart`. Every step that
// touches the system goes through a hook of ServiceHooks, replaceable as a
// whole.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cli/client.h"
#include "cmd/cli/output.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/flag.h"
#include "internal/base/json.h"
#include "internal/localapi/records.h"
#include "internal/profile/profile.h"
#include "internal/service/startline.h"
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

// What root takes for the service's agent from its own configuration: the
// flags systemd starts the agent with, read from the unit and its drop-ins
// and parsed as the agent parses them.
struct rootServiceConfig {
  std::string coordURL;
  std::string coordCA;
  std::string stateFile;
  bool autoUp = false;
  std::string unitFile{};  // the unit file systemd loaded the service from
};
// The agent's flags parsed as the agent parses them; an error when it would
// not start with them.
base::Result<rootServiceConfig> serviceConfigFromFlags(const std::vector<std::string>& args);
// serviceConfigFromFlags of the start line systemd has loaded for the
// service (service::ServiceStartLine), whose CA must pass judgeCoordCA.
base::Result<rootServiceConfig> readRootServiceConfig();
// Whether the installer's candidate (the new unit loaded under the scratch
// name candidateName) carries the drop-ins the service takes, by name:
// exactly those the installer copied for it (originals), and, where the
// loaded service is up to date with its files (live; null where it is
// not, or not loaded), every one that service has. systemd's drop-ins for
// every service apply to both, and the installer's flags drop-in is its
// own to replace.
base::Status candidateCarriesDropIns(const service::LoadedService* live, const service::LoadedService& candidate,
                                     const std::vector<std::string>& originals, const std::string& candidateName);
// Whether root takes the start line's --coord-ca value path as its trust
// anchor for the coordination server: none, or a file of root's in
// directories only root can change (service::ReadRootFile), judged as
// opened, never by its spelling. file, when given, is judged in path's
// place (the installer's new CA, not yet where the start line names it).
// The error names the file and the flag.
base::Status judgeCoordCA(const std::string& path, const std::string& file = "");

// Root's judgement of the agent on the connection fd to socket, made on
// that connection before anything is sent on it: an agent whose listener
// was made by root is a rootAgent where trusted_path holds (no one but
// root can change any name on the socket's path); else the service's
// agent when the unit's main process (`systemctl show -p MainPID`) is the
// one the kernel names as the listener's, holds the other end of this
// connection, and has not ended since it was asked. Anything else is
// refused (agentRefused), with the reason.
base::Result<agentPeer> judgeAgentConnection(int fd, bool trusted_path, const std::string& socket);

struct ServiceHooks {
  // Agent queries (5 s for the configuration and the re-exec requests).
  // Root's go through trustedAgentConfig.
  std::function<base::Result<agentConfig>(const std::string& socket)> agentConfigFn;
  // The plain GET /v1/config (queryAgentConfig).
  std::function<base::Result<agentConfig>(const std::string& socket)> rawAgentConfigFn;
  // Whether the tool runs as root (and judges every connection to the
  // socket), and root's own configuration of the service
  // (readRootServiceConfig).
  std::function<bool()> rootFn;
  std::function<base::Result<rootServiceConfig>()> rootServiceConfigFn;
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
// serviceHooks().runner, or base::DefaultRunner() when it is null.
base::CommandRunner& serviceRunner();

// Agent queries and re-exec requests.
base::Result<agentConfig> queryAgentConfig(const std::string& socket);
// GET /v1/config; for root judged on its connection first, the verdict
// stored in seen when given.
base::Result<agentConfig> agentConfigOn(const std::string& socket, std::shared_ptr<agentPeer> seen);
// A transport failure in the words of the shared error: root's refusal as
// it stands, anything else errAgentNotRunning.
base::Error notRunningOrRefused(const base::Error& err);
// The same, except that a request the agent took but did not answer within
// limit (a stopped or hung agent) is "agent does not answer (agent socket
// S: no reply within 5s)".
base::Error notAnsweringNotRunningOrRefused(const std::string& socket, const base::Error& err, base::Duration limit);
// The agent's configuration as a caller may use it. Not root: the answer as
// it is. Root: the answer of an agent that runs as root; of the service's
// agent only the device ID, with the coordination server, its CA and the
// state directory from root's configuration and the agent program the unit
// runs, judged on the connection that carries the query; any other agent
// refused (judgeAgentConnection).
base::Result<agentConfig> trustedAgentConfig(const std::string& socket);
// For root: the judgement of the agent on one connection to socket.
base::Result<agentTrust> checkAgentForRoot(const std::string& socket);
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

// kavri service-flags: the arguments systemd starts the agent's service
// with as it has loaded the unit, one line each, "FROM<tab>ARGUMENT"; exit
// status 1 with the reason when they cannot be told exactly or their CA is
// one root does not trust (judgeCoordCA).
int runServiceFlagsCmd(const std::vector<std::string>& args, const Writer& out, const Writer& err);

// kavri restart.
int runRestartCmdIO(const std::vector<std::string>& args, const Writer& out, const Writer& err);
base::Status platformRestart(const std::string& socket);
std::string platformWaitSocket(const std::string& socket);
base::Status waitAgentServing(const std::string& path, base::Duration limit);
bool agentSocketServing(const std::string& path);
std::vector<std::string> platformRestartPostCheck();

}  // namespace kavri::cli
