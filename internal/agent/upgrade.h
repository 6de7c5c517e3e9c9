// The self-upgrade trigger's and the upgrade-result reporter's replaceable
// parts, the upgrade log and the trigger file, and the result file reader.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/fd.h"
#include "internal/base/walltime.h"
#include "internal/protocol/report.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::agent {

// ---- self-upgrade trigger ----

// The steps of the upgrade trigger that reach the outside world. A member
// left empty means the default below.
struct UpgradeTriggerOps {
  // Whether the tool at `tool` says an upgrade is available; socket (may be
  // empty) is passed on with "--socket".
  std::function<base::Result<bool>(const std::string& tool, const std::string& socket)> check;
  // Starts the tool with args detached and returns once it runs.
  std::function<base::Status(const std::string& tool, const std::vector<std::string>& args)> launch;
  // The pause before the launch.
  std::function<base::Duration()> jitter;
  // Whether the root upgrade service of a non-root agent is installed.
  std::function<bool()> helperReady;
  // Writes the trigger file that starts that service.
  std::function<base::Status()> writeTrigger;
};
// Replaces the whole set; returns the previous one.
UpgradeTriggerOps setUpgradeTriggerOps(UpgradeTriggerOps ops);
// Where the default check and readiness test run their commands (null:
// base::DefaultRunner()); returns the previous one.
base::CommandRunner* setUpgradeCommandRunner(base::CommandRunner* runner);

// The request is kept in the service's state directory, which lasts
// across a stop: the run-time directory goes with every stop of the unit
// (an install stops it), and a request there with it. A path unit of an
// earlier install, which an upgrade keeps, watches the run-time directory:
// the request is written there too.
inline constexpr std::string_view kUpgradeTriggerDir = service::kStateDir;
inline constexpr std::string_view kUpgradeTriggerRunDir = service::kRunDir;
inline constexpr std::string_view kUpgradeTriggerFile = "upgrade.request";
inline constexpr std::string_view kUpgradeLogName = "kavri-upgrade.log";

// `kavri upgrade --check --json` (then the text check when the answer is
// no JSON) within one 20 s deadline.
base::Result<bool> defaultUpgradeCheck(const std::string& tool, const std::string& socket);
// launchUpgradeDetached into the upgrade log of this platform.
base::Status defaultUpgradeLaunch(const std::string& tool, const std::vector<std::string>& args);
// Uniformly random in [0, 30 s).
base::Duration defaultUpgradeJitter();
// Whether the root upgrade service will serve a request: `systemctl show
// -p LoadState -p ActiveState -p UnitFileState kavri-agent-upgrade.path
// kavri-agent-upgrade.service` answers within 5 s, and upgradeHelperServes
// takes the answer.
bool defaultUpgradeHelperReady();
// That answer, one block of "Key=Value" lines per unit in that order: both
// units loaded (not "not-found", "masked", "bad-setting" or "error"), and
// the path unit watching ("active"), or stopped but enabled ("inactive"
// and "enabled": an install stops it while it runs and starts it again
// after, and a boot starts it). A path unit the operator disabled and
// stopped, or one that failed, serves nothing.
bool upgradeHelperServes(std::string_view shown);
// writeUpgradeTriggerIn("/var/lib/kavri-agent", now), then in
// "/run/kavri-agent"; the first failure is the error.
base::Status defaultWriteUpgradeTrigger();
// "trigger <now in UTC, RFC 3339 in seconds>\n" written atomically to
// dir/upgrade.request through a 0600 temporary file ".upgrade.request.*";
// dir is created 0755 when missing.
base::Status writeUpgradeTriggerIn(const std::string& dir, base::Time now);

// Where the agent notes the version for which it asked the root upgrade
// service to bring the install's files up (in the trigger's directory).
inline constexpr std::string_view kInstallFilesAskedFile = "upgrade.asked";
// Whether a file of files is not as the release ships it: missing, or a
// regular file with another text or mode. What cannot be read (a
// directory only root may list) or is a link (an operator's choice, which
// the upgrade leaves) counts as the release's.
bool installFilesDiffer(const std::vector<upgrade::InstallFile>& files);
// The request after an upgrade by an older tool: when files differ from
// the release's, marker (the version asked for last) does not name
// version and the root upgrade service is ready, writes the trigger and
// then the marker. True when it asked; an error when the trigger could not
// be written (the marker stays, the next start asks again).
base::Result<bool> askHelperForInstallFiles(const UpgradeTriggerOps& ops,
                                            const std::vector<upgrade::InstallFile>& files, const std::string& marker,
                                            std::string_view version);

// "kavri-upgrade.log" in the first of the upgrade manager's log directories.
std::string upgradeExecLogPathFor(std::string_view goos, const upgrade::EnvReader& getenv);
struct UpgradeExecLog {
  base::UniqueFd fd;
  std::string path;  // the file actually opened
};
// Opens path for appending (created 0644, its directory 0755). Failing
// that, "kavri-upgrade.log" in fallbackDir (none: $TMPDIR or "/tmp"), but
// only a regular file with one link owned by this process's user, opened
// without following a link: anyone may plant a name in a temporary
// directory. Failing that too, "/dev/null"; else "open upgrade log +
// devnull: ...".
base::Result<UpgradeExecLog> openUpgradeExecLog(const std::string& path,
                                                std::optional<std::string> fallbackDir = std::nullopt);
// The log's header of one launch: "\n===== <local time> launching <tool>
// [<args>] =====\n".
std::string upgradeLaunchHeader(base::Time now, const std::string& tool, const std::vector<std::string>& args);
// Opens the log at logPath, writes the header and starts tool with args in a
// new session, its output appended to the log, without waiting for it; the
// child is reaped in the background when it ends.
base::Status launchUpgradeDetached(const std::string& logPath, const std::string& tool,
                                   const std::vector<std::string>& args);
// Hands every child this process already has to the same reaper: after a
// re-exec the new image inherits the upgrade still running, which asked
// for that re-exec. Call it at start, before this image starts any process
// of its own (it would take their exit status).
void adoptInheritedChildren();

// ---- upgrade-result reporter ----

using UpgradeResultPoster = std::function<base::Status(const base::Context& ctx, const std::string& deviceID,
                                                       const protocol::UpgradeResultReport& report)>;
// Replace the poster (none: the coordination client's POST) and the
// directories searched for the result file (none: "/var/log", then $TMPDIR
// or "/tmp"); each returns the previous value.
UpgradeResultPoster setUpgradeResultPoster(UpgradeResultPoster fn);
std::function<std::vector<std::string>()> setUpgradeResultDirs(std::function<std::vector<std::string>()> fn);

// The newest dated result among "kavri-upgrade-result.json" in dirs (the
// first found, replaced only by a strictly later started_at). Outside the
// first directory a file counts only when it is a regular file (not a
// link), owned by root or this process's user and not writable by group or
// others: anyone may write to a temporary directory.
std::optional<protocol::UpgradeResultReport> readLatestUpgradeResultFile(const std::vector<std::string>& dirs);
std::optional<protocol::UpgradeResultReport> readLatestUpgradeResultFile();

}  // namespace kavri::agent
