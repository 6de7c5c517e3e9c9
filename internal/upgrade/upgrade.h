// The upgrade manager's shared pieces: the settings record that the tool
// fills in, the fixed paths, the operations through which it reaches the
// operating system (replaceable as a whole), the upgrade lock that keeps
// upgrades and service restarts apart, the unit-reconcile eligibility
// check, and the pending-up marker with the forced service restart.
// ExecLogDirCandidates is shared with the agent, which reads the result
// file from the same directories.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/walltime.h"
#include "internal/httpx/client.h"
#include "internal/service/paths.h"

namespace kavri::upgrade {

inline constexpr std::string_view kResultFileName = "kavri-upgrade-result.json";

// Fixed paths.
inline constexpr std::string_view kUpgradeLockPath = "/var/run/kavri-upgrade.lock";
// The service's own paths are in internal/service/paths.h; this is where
// systemd keeps run-time units and drop-ins.
inline constexpr std::string_view kSystemdRunDir = "/run/systemd/system";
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

// ---- release manifest ----

// One release file: its SHA-256 as 64 lower-case hexadecimal digits, and
// its length in bytes.
struct FileInfo {
  std::string Sha256;
  int64_t Size = 0;

  static base::json::Fields<FileInfo> JsonFields() {
    return {{"sha256", &FileInfo::Sha256}, {"size", &FileInfo::Size}};
  }
};

// The release manifest the coordination server publishes.
struct Manifest {
  std::string Version;
  std::string ReleasedAt;
  std::string MinCompatibleVersion;  // empty: any version may upgrade
  std::string Notes;
  std::map<std::string, FileInfo> Files;

  static base::json::Fields<Manifest> JsonFields() {
    return {{"version", &Manifest::Version},
            {"released_at", &Manifest::ReleasedAt},
            {"min_compatible_version", &Manifest::MinCompatibleVersion},
            {"notes", &Manifest::Notes},
            {"files", &Manifest::Files}};
  }
};

// What Apply reports next to its error.
struct ApplyResult {
  // 0 upgraded (and with every error), 1 up to date, 2 an upgrade is
  // available (check only).
  int Status = 0;
  std::string Current;
  std::string Latest;
  std::string Notes;
  std::string SetupWarning;  // other platforms only
};

// Version order: numbers of the first three dot-separated fields (a leading
// "v" dropped, each field's leading digits), then the number of fields.
bool VersionLess(std::string_view a, std::string_view b);
inline bool versionLess(std::string_view a, std::string_view b) { return VersionLess(a, b); }
// Whether a release file is downloaded for this platform and processor.
bool needFileForPlatform(std::string_view name, std::string_view platform, std::string_view processor);
// A name that is one plain file name: no "/", "\", NUL or control byte,
// not "." or "..". Only such names are downloaded.
bool plainFileName(std::string_view name);

// ---- the coordination HTTP client of the upgrade ----

// An IP literal of this host ("127.0.0.1", "::1"); names never count.
bool loopbackHost(std::string_view host);

// The client for release manifests and files: 10 s to connect and for the
// TLS handshake, 30 s for the response headers, no overall limit (the
// caller's context bounds a body). Redirects are followed (at most 10,
// never from https to http, nor from a loopback host to plain http
// elsewhere).
class ReleaseClient {
 public:
  explicit ReleaseClient(std::shared_ptr<httpx::Client> http) : http_(std::move(http)) {}
  // GET without credentials, following redirects; the response of the
  // last hop.
  base::Result<httpx::Response> Get(const base::Context& ctx, const std::string& url) const;
  const std::shared_ptr<httpx::Client>& http() const { return http_; }

 private:
  std::shared_ptr<httpx::Client> http_;
};

// Empty path: the system's roots. Otherwise the PEM certificates of the
// file are the only roots: "read coord CA %s: %w", "parse coord CA %s: no
// valid certificate found".
base::Result<ReleaseClient> HTTPClientForCA(const std::string& caPath);
inline base::Result<ReleaseClient> httpClientForCA(const std::string& caPath) { return HTTPClientForCA(caPath); }

// Downloads url into destination, a new file (O_EXCL, links not
// followed). A body longer than maxBytes stops the copy: "write %s: body
// exceeds %d bytes". A failed copy removes the partial file.
base::Status downloadFile(const base::Context& ctx, const ReleaseClient& client, const std::string& url,
                          const std::string& destination, int64_t maxBytes);
// "sha256 mismatch for %s: got %s, want %s" unless the file's digest, in
// lower-case hex, equals expected byte for byte.
base::Status verifySha256(const std::string& path, std::string_view expected);
// downloadFile, then verifySha256; a mismatching file is removed. A size
// of 0 or less allows 1 GiB.
base::Status DownloadAndVerify(const base::Context& ctx, const ReleaseClient& client, const std::string& url,
                               const std::string& destination, std::string_view expectedSha256, int64_t size = 0);
inline constexpr int64_t kMaxReleaseFileBytes = int64_t{1} << 30;

// The manifest of version (the latest release when empty), without the
// "fetch manifest: " prefix on errors.
base::Result<Manifest> FetchManifestVersion(const base::Context& ctx, const std::string& coordURL,
                                            const std::string& caCertPath, const std::string& version);

// ---- health gates ----

// The time source of the health gates: Now, and a pause.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::SteadyTime Now() const = 0;
  virtual void Sleep(base::Duration d) const = 0;
};
// The process's clock.
const Clock& realClock();

// Polls the agent's health after an install, gate after gate.
struct HealthChecker {
  const Clock* clock = &realClock();
  std::function<bool()> ProcessAlive;     // gate 1, required
  std::function<bool()> SocketReachable;  // gate 2, required
  // The status command's text, read by gate 3; optional.
  std::function<base::Result<std::string>(const base::Context& ctx)> StatusOutput;
  base::Duration Gate1Timeout{0}, Gate2Timeout{0}, Gate3Timeout{0};
  base::Duration PollInterval{0};
  std::function<bool()> RelayReachable;      // gate 4, optional
  std::function<void(bool)> OnGate4Observe;  // optional
  base::Duration Gate4Timeout{0};
  // Optional: whether the agent's service has failed for good (systemd
  // stopped restarting it). Gate 1 then ends at once instead of waiting out
  // its limit, but only after it saw the service not failed during this
  // gate: a unit that had failed before the gate began may not be what
  // runs the agent.
  std::function<bool()> ServiceFailed;

  // Gates 1, 2 and 3 in order, then the observation of gate 4 (which never
  // fails the check).
  base::Status Check(const base::Context& ctx) const;
  // Gates 1 and 2.
  base::Status CheckShort(const base::Context& ctx) const;

  base::Status runGate(const base::Context& ctx, std::string_view name, base::Duration limit,
                       const std::function<bool()>& probe, bool watchService = false) const;
  bool observeRelay(const base::Context& ctx) const;
};

// 170 s, 10 s and 180 s for gates 1 to 3, a poll every second, no gate 4.
HealthChecker NewDefault(std::function<bool()> processAlive, std::function<bool()> socketReachable,
                         std::function<base::Result<std::string>(const base::Context& ctx)> statusOutput);
// The first line of the status text that begins "vpn up:" (any case,
// blanks trimmed) decides: true when "yes" follows.
bool statusReportsVPNUp(std::string_view text);

// ---- fail-safe errors ----

// The outcome of a rollback after a failed upgrade: what failed, and why
// the rollback failed (null when it went through). Carried as the payload
// of an error: find it with base::As<FailSafeError>; its fields are not
// causes, so base::Is does not look inside.
struct FailSafeError {
  base::Error UpgradeErr;
  base::Error RollbackErr;
  std::string Reason;

  std::string Error() const;
  // The error value carrying this record, with Error() as its text.
  base::Error AsError() const;
};

// Rollback of the other platforms: restore "kavri-agent" and "kavri" in
// BinDir from their ".bak" copies, re-execute the old agent and verify.
struct Rollbacker {
  std::string BinDir;
  Operation ReexecAgent;
  Operation HealthCheckShort;
  std::function<base::Status(const std::string& path)> Resign;

  base::Status Rollback() const;
};
base::Status resignRestoredBinary(const std::string& path);

// ---- file operations of the install ----

// Copies source over destination in place (created 0666 before the umask,
// or truncated), then gives it the source's permission bits.
base::Status copyFile(const std::string& source, const std::string& destination);
// Copies source into destination + ".new" (0755 before the umask), synced
// to disk; a failure removes the ".new" file.
base::Status stageBinaryNew(const std::string& source, const std::string& destination);
// stageBinaryNew, then a rename over destination.
base::Status replaceBinary(const std::string& source, const std::string& destination);
// path + ".bak" := path, and path := path + ".bak": each through a unique
// synced sibling renamed into place, with the source's mode, so that a
// process running the old file keeps its image and a failed copy leaves
// the target whole.
base::Status backupFileBak(const std::string& path);
base::Status restoreFileBak(const std::string& path);
// A release file's place on the host: the download's name and where it
// goes.
struct ExePair {
  std::string source;
  std::string destination;
};
// Whether destination holds source's bytes already and has a ".bak" (an
// upgrade cut short after it swapped the file): then it is neither backed
// up nor swapped again, and its ".bak" keeps the release before. Without a
// ".bak" (a release whose program is the one installed) it is backed up
// and swapped as any other, so that a rollback always finds one.
bool alreadyInPlace(const ExePair& p);
// Refuses a destination that is not absolute and clean, is a link or no
// regular file, or whose file or directory is not root's or is writable by
// group or others: "unsafe install destination %q".
base::Status checkInstallDestination(const std::string& path);

// The coordination server and its CA (empty for none) of the service's
// start line.
struct ServiceCoord {
  std::string url;
  std::string ca;
  // The unit file systemd loaded the service from (its FragmentPath), and
  // its text as root reads it: the reconcile renders the unit only from the
  // file's own values, never from those a drop-in gives the start line.
  std::string unitFile{};
  std::string unitText{};
};

// The unit this release ships, with COORD_URL_PLACEHOLDER and
// COORD_CA_PLACEHOLDER.
extern const std::string_view kUnitTemplate;

// A file of the install besides the programs and the service's unit: its
// place, this release's text and mode, and whether it is a unit of
// systemd's.
struct InstallFile {
  std::string path;
  std::string_view text;
  mode_t mode = 0644;
  bool unit = false;
  // An operator may put their own file here (kavri-up, kavri-down): a
  // regular file whose text is none of ours is kept beside it as
  // path + ".bak" before it is replaced.
  bool backup = false;
};
// This release's, as deploy/agent/install-files lists them, in its order:
// the root upgrade service's units first, then the polkit rule, the
// wrappers kavri-up and kavri-down and the list itself, at the
// installer's places.
std::vector<InstallFile> ReleaseInstallFiles();

// A release's install files as its own tool tells them: its version, the
// template of the agent's unit and the other files, each text owned here.
struct ReleaseFiles {
  struct File {
    std::string path;
    std::string text;
    mode_t mode = 0644;
    bool unit = false;
    bool backup = false;
  };
  std::string version;
  std::string unitTemplate;
  std::vector<File> files;
  // The files as InstallFiles whose texts view into this record.
  std::vector<InstallFile> View() const;
};
// The hidden `kavri upgrade --print-install-files`: what this release
// installs, as one JSON object {"version", "unit_template", "files": [{"path",
// "mode", "unit", "backup", "text"}]}, mode as a number.
std::string InstallFilesJSON(std::string_view version);
// That text read strictly: exactly those keys with those types, each path
// absolute and clean and named once, modes without set-id or sticky bits,
// a template with both placeholders, no text over 1 MiB.
base::Result<ReleaseFiles> ParseReleaseFiles(std::string_view text);
// The error payload for a release whose tool does not tell its install
// files: one made before it could, which refuses the unknown flag with
// exit status 2 (base::As<releaseUntold>).
struct releaseUntold {};
// Runs tool, the `kavri` of a downloaded and checked release, with the
// hidden flag: from a sealed copy in memory (a temporary directory may be
// mounted noexec), with an environment of PATH and LC_ALL alone, standard
// input from /dev/null and standard error discarded, its process group
// killed after the deadline or past 8 MiB of output; then
// ParseReleaseFiles. "the release's kavri ...: %w".
base::Result<ReleaseFiles> ReadReleaseFiles(const std::string& tool,
                                            base::Duration deadline = std::chrono::seconds(30));

// Whether an upgrade left its release in place but the agent running
// another one: the programs are the release's (self, the tool's version,
// is release, the version the manifest names) and the agent's version,
// known, is older than the tool's; with a target (where older releases
// are installed too) any other version.
bool AgentBehind(std::string_view agent, std::string_view self, std::string_view release, bool targeted);
// What writeInstallFiles changed: a file's place and what lay there before
// (nothing: it was not there).
struct InstallFileChange {
  std::string path;
  bool existed = false;
  std::string text;
  mode_t mode = 0;
  bool unit = false;
};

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
  // The process id of the agent being upgraded (the one that answers on
  // its socket), 0 when unknown. Asked before the re-exec, which keeps it.
  std::function<pid_t()> AgentPID;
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
  // The coordination server and CA of the service's start line as systemd
  // has loaded it (the tool's reading of the service); the unit reconcile
  // carries them into the unit it renders. Unset or failing: no reconcile.
  std::function<base::Result<ServiceCoord>()> ServiceStartCoord;
  // The install's other files as the installed release (this tool's)
  // ships them: ReleaseInstallFiles on a host the installer made; empty:
  // the upgrade writes none. An upgrade writes the incoming release's
  // instead (ReadReleaseFiles of the downloaded tool); a run that finds
  // nothing newer writes these.
  std::vector<InstallFile> InstallFiles;
  // The running agent's version, as it answers on the connection the tool
  // checked; unset or failing: unknown. An agent older than the programs
  // in place is that of an upgrade cut short (AgentBehind): the run
  // finishes it instead of calling the host up to date.
  std::function<base::Result<std::string>()> AgentVersion;
  // The owner a file and its directories must have besides root (tests).
  uid_t InstallFilesOwner = 0;

  void progress(std::string_view line) const {
    if (Progress) Progress(line);
  }

  // The whole upgrade: lock, manifest, the up-to-date and minimum-version
  // decisions, download into a private temporary directory, install.
  // Error texts are an interface: the tool searches them for exit codes.
  std::pair<ApplyResult, base::Error> Apply(const base::Context& ctx, bool checkOnly) const;

  // The steps of Apply.
  base::Result<Manifest> fetchManifest(const base::Context& ctx) const;
  std::string manifestURL() const;
  std::string fileURL(std::string_view name) const;
  base::Status downloadAll(const base::Context& ctx, const std::string& directory, const Manifest& manifest) const;
  base::Status runInstall(const base::Context& ctx, const std::string& directory) const;
  // The executable pairs in install order, empty destinations left out.
  std::vector<ExePair> exePairs(const std::string& directory) const;
  base::Status installLinuxUninstaller(const std::string& directory) const;
  // Each of files whose text or mode differs, rewritten whole where root's
  // file rule allows (service::ReadRootFile: the file, if any, and every
  // directory above it root's, writable by no one else), with a
  // daemon-reload when a unit changed; a place the rule refuses is left as
  // it is, with a log line. A file marked backup that holds a text none of
  // ours (neither the one written nor InstallFiles' for its place) is
  // copied to path + ".bak" first. A failure, the daemon-reload's too, puts
  // back what it changed. What it changed, for restoreInstallFiles.
  base::Result<std::vector<InstallFileChange>> writeInstallFiles(const std::vector<InstallFile>& files) const;
  // A run that finds nothing newer: InstallFiles written (failures only
  // reported: the host stays as it was).
  void mendInstallFiles() const;
  // Each changed file as it was (removed where there was none), then a
  // daemon-reload when a unit was among them.
  base::Status restoreInstallFiles(const std::vector<InstallFileChange>& changes) const;
  base::Status installAndReexecLinux(const std::string& directory) const;
  // systemdRuns: systemd ran the agent being upgraded when it was
  // re-executed (systemdRunsAgentLinux), so recovery goes through a
  // service restart.
  base::Status recoverExecveLinux(const base::Context& ctx, const std::vector<ExePair>& pairs,
                                  const base::Error& health, bool systemdRuns) const;
  base::Status rollbackExecveLinux(const base::Context& ctx, const std::vector<ExePair>& pairs,
                                   const base::Error& upgrade) const;
  // The unit reconcile of an eligible host: the new unit carrying the
  // host's coordination URL and CA, the swapped executables, a forced
  // service restart and the health check; a later failure rolls back.
  // tmpl: the incoming release's unit template.
  base::Status reconcileUnitAndRestartLinux(const std::string& directory, std::string_view tmpl = kUnitTemplate) const;
  // Always a FailSafeError with upgrade as UpgradeErr.
  base::Status rollbackReconcileLinux(const base::Context& ctx, const base::Error& upgrade) const;
};

// The setup-bundle directory: "kavri-setup" in the home of $SUDO_USER
// (unless root), else of $HOME or the current user.
base::Result<std::string> SetupDir();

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
  // Whether systemd manages the agent, whatever state its unit is in now.
  std::function<bool(const base::Context& ctx)> systemdManaged;
  // Whether systemd runs the agent process pid (0: unknown), asked before
  // the re-exec: the recovery after failed gates restarts it through
  // systemd then.
  std::function<bool(const base::Context& ctx, pid_t pid)> systemdRunsAgent;
  std::function<std::vector<std::string>(std::string_view goos, const EnvReader& getenv)> execLogDirs;
  // The incoming release's install files from its downloaded tool
  // (ReadReleaseFiles).
  std::function<base::Result<ReleaseFiles>(const std::string& tool)> releaseFiles;
  // Where the default systemctl runs; null is base::DefaultRunner().
  base::CommandRunner* runner = nullptr;
};
Ops& ops();
Ops DefaultOps();

// The download directories of upgrade runs that are gone: in root (the
// temporary directory), entries named "kavri-upgrade-" and digits that are
// directories (never a link, never followed) owned by this process's user,
// removed without following a link inside. Called only while the upgrade
// lock is held and before this run makes its own: no other run is live.
void removeDeadDownloads(const std::string& root);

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
// Whether systemd manages the agent: /run/systemd/system is a directory
// and the unit file is installed (reconcilePaths().unit), active, failed
// or stopped alike. No systemctl call.
bool systemdManagesAgentLinux(const base::Context& ctx);
// Whether the agent process pid is the service's: systemd manages the
// agent (systemdManagesAgentLinux) and `systemctl show` of the unit says it
// is active, activating or reloading with pid as its main process. Asked
// before the re-exec, while that agent runs: a failed or stopped unit runs
// none, whatever process it ran last. A hand-run agent, with the service
// stopped or beside it on another socket, is not the service's. A pid of 0
// or less is unknown: then the unit running any main process counts.
bool systemdRunsAgentLinux(const base::Context& ctx, pid_t pid);
// The same decision over the text of `systemctl show -p ActiveState -p
// MainPID`.
bool unitRunsPID(std::string_view show, pid_t pid);
// Where systemd manages the agent: whether its unit has failed (`systemctl
// is-failed`), as after a crashing agent used up the unit's start limit.
// False everywhere else.
bool AgentUnitFailed(const base::Context& ctx);

// The state file that receives the pending-up marker and whose owner the
// write keeps; "/var/lib/kavri-agent/state.json" until pinned. An empty
// path leaves it unchanged.
void PinStatePaths(const std::string& path);
std::string pinnedStatePath();

// The owner of the file at path (a symbolic link counts as no file), else
// the ids of the user "kavri": "resolve kavri owner: %w". In the service's
// state directory the owner of that directory when it is not root's, else
// the user "kavri", never the owner of what lies at path.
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

// ---- the upgrade result file ----

// The record of kResultFileName: one line of compact JSON.
struct upgradeResultFile {
  std::string State;  // "running", "succeeded" or "failed"
  std::string Target;
  std::string Error;
  std::string StartedAt;  // RFC 3339, UTC, whole seconds
  std::string FinishedAt;

  static base::json::Fields<upgradeResultFile> JsonFields();
};

// One upgrade attempt: its target (which the tool may change before the
// terminal write) and its start.
struct Attempt {
  std::string Target;
  base::Time StartedAt;

  // {state "running", target, started_at}.
  base::Status WriteRunning() const;
  // "failed" with the error's text, else "succeeded"; finished_at now.
  base::Status WriteTerminal(const base::Error* err) const;
};
Attempt NewUpgradeAttempt(std::string target);

// Writes the record into the first directory of ops().execLogDirs that
// takes it, through a unique sibling renamed into place (renameRetryOnLock):
// "write kavri-upgrade-result.json: all candidate dirs failed: %w".
base::Status writeUpgradeResult(const upgradeResultFile& rec);
// ops().rename, retried every 0.5 s for 10 s while it fails for lack of
// permission (a reader holding the file on other platforms).
base::Status renameRetryOnLock(const std::string& from, const std::string& to,
                               const base::Clock& clock = base::RealClock());

// ---- the systemd unit reconcile ----

// The paths the reconcile touches; tests point them under a temporary root.
struct ReconcilePaths {
  std::string unit = std::string(service::kUnitPath);
  std::string sentinel = std::string(service::kReconcileSentinel);
  std::string coordCA = std::string(service::kCoordCAPath);
  // systemd's run-time directory, there while systemd runs.
  std::string systemdRunDir = std::string(kSystemdRunDir);
};
ReconcilePaths& reconcilePaths();

// The template with the URL and the CA, each with "%" and "$" doubled for
// systemd, which reads them single.
std::string renderUnit(std::string_view tmpl, std::string_view url, std::string_view ca);
std::string resolveCoordCAForRender(const std::string& fromUnit, const std::string& caPath);
std::string normalizeUnit(std::string_view text);
bool unitNeedsReconcile(std::string_view onDisk, std::string_view rendered);
// The --coord and --coord-ca of a unit file's own start line: its last
// ExecStart= of [Service], with the variables it takes left out (those
// the service's environment gives it; drop-ins are no part of the file).
// An error for what this reading does not tell exactly: quotes, escapes,
// specifiers, no start line.
base::Result<ServiceCoord> unitFileCoord(std::string_view text);
struct reconcileGate {
  std::string rendered;
  bool triggered = false;
};
// The unit rendered with coord (its CA as resolveCoordCAForRender resolves
// it against caPath), and whether the unit on disk or a pending sentinel
// asks for the reconcile.
base::Result<reconcileGate> reconcileTriggered(const base::Context& ctx, const ServiceCoord& coord,
                                               const std::string& caPath, std::string_view tmpl = kUnitTemplate);
base::Status writeSentinel();
void clearSentinel();
// Only the CERTIFICATE blocks of pem, re-encoded.
std::string certificateBlocksPEM(std::string_view pem);

}  // namespace kavri::upgrade
