/*
 * Gives the upgrade its grip on the host: one lock that admits a single upgrade, the checks that
 * decide whether systemd runs the agent, and the restart that brings the agent back. Calls to
 * systemctl, rename and user lookup go through the table that ops() returns, so replacing an entry
 * there changes what the functions below do. A forced restart first resolves the state file's
 * owner, then sets a flag in that file, and only then asks systemd to act. The pinned state path
 * is shared and guarded by its own mutex; the ops table has no lock.
 */
#include "internal/upgrade/upgrade.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/agentstate/agentstate.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace kavri::upgrade {

// Attached as the cause when the lock is already held, so the condition can be told from other
// errors without parsing the message.
const base::Error ErrUpgradeInProgress = base::Error::Sentinel("upgrade already in progress");

// Order is preference: writeUpgradeResult stops at the first directory it can write. On Linux with
// TMPDIR unset or empty the list is /var/log, then /tmp; on windows with ProgramData set to
// D:\Data it starts with D:\Data\kavri\logs.
std::vector<std::string> ExecLogDirCandidates(std::string_view goos, const EnvReader& getenv) {
  std::vector<std::string> dirs;
  if (goos == "windows") {
    std::string pd = getenv ? getenv("ProgramData") : std::string();
    if (pd.empty()) pd = "C:\\ProgramData";
    dirs.push_back(pd + "\\kavri\\logs");
  } else {
    dirs.emplace_back("/var/log");
  }
  // Read from the process environment itself, whatever lookup was given.
  const char* tmp = std::getenv("TMPDIR");
  dirs.emplace_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  return dirs;
}

// Zero and negative both count as unset and give 180 seconds.
base::Duration gate3TimeoutOrDefault(const Manager& m) {
  if (m.Gate3Timeout <= base::Duration::zero()) return std::chrono::seconds(180);
  return m.Gate3Timeout;
}

namespace {

base::CommandRunner& Runner() {
  base::CommandRunner* r = ops().runner;
  return r != nullptr ? *r : base::DefaultRunner();
}

// The buffer doubles while getpwnam_r answers ERANGE, up to 1 MiB: from 16384 bytes that is six
// doublings, after which ERANGE is returned as an error.
base::Result<UserIDs> LookupUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Fail(base::Wrapf(base::Error::FromErrno(rc), "user: lookup username {}", name));
    break;
  }
  // getpwnam_r reports a missing name as success with a null result, not as an error code.
  if (found == nullptr) return base::Failf("user: unknown user {}", name);
  return UserIDs{pw.pw_uid, pw.pw_gid};
}

std::mutex pin_mu;
std::string pinned_state_path(service::kStateFile);  // guarded by pin_mu

}  // namespace

// Only stores the functions and must not call them: systemctl reaches ops() through Runner(), and
// ops() is still initializing its static while this runs.
Ops DefaultOps() {
  Ops o;
  o.systemctl = [](const base::Context& ctx, const std::vector<std::string>& args) {
    base::CommandOptions opts;
    opts.ctx = ctx;
    // A restart waits for the service's stop and start.
    opts.timeout = std::chrono::seconds(120);
    return Runner().Run("systemctl", args, opts);
  };
  o.rename = [](const std::string& from, const std::string& to) -> base::Status {
    // The errno kept in this error is what renameRetryOnLock reads to choose between retrying
    // (EACCES, EPERM) and giving up.
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::LinkError("rename", from, to, errno));
    return base::Ok();
  };
  o.lookupUser = LookupUser;
  o.homeDir = []() -> base::Result<std::string> {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return base::Failf("$HOME is not defined");
    return std::string(home);
  };
  o.reconcileEligible = reconcileEligibleLinux;
  o.systemdManaged = systemdManagesAgentLinux;
  o.systemdRunsAgent = systemdRunsAgentLinux;
  o.execLogDirs = ExecLogDirCandidates;
  o.releaseFiles = [](const std::string& tool) { return ReadReleaseFiles(tool); };
  return o;
}

Ops& ops() {
  static Ops o = DefaultOps();
  return o;
}

// Never waits: a held lock fails at once. flock belongs to the open file, so a second call in the
// same process conflicts too. The lock file stays on disk after release; deleting it would let two
// holders lock different files under one name.
base::Result<Release> AcquireUpgradeLock(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "open upgrade lock {}", path));
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} (lock {} held): {}", ErrUpgradeInProgress.text(), path, base::ErrnoText(errno)),
        ErrUpgradeInProgress));
  }
  // Shared so that copies of the closure act on one descriptor: the first call unlocks and closes
  // it, and later calls find it invalid and do nothing.
  auto held = std::make_shared<base::UniqueFd>(std::move(*fd));
  return Release([held] {
    if (!held->valid()) return;
    ::flock(held->get(), LOCK_UN);
    held->reset();
  });
}

bool isRootUser(std::string_view user) { return user == "0" || user == "root"; }

// Any check that fails or cannot be answered gives false. The unit must be active, have its file
// at the expected path and name a user other than root.
bool reconcileEligibleLinux(const base::Context& ctx) {
  struct stat st {};
  if (::stat(std::string(kSystemdRunDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const Ops& o = ops();
  if (!o.systemctl(ctx, {"is-active", "--quiet", std::string(service::kUnitName)}).ok()) return false;
  if (::stat(std::string(service::kUnitPath).c_str(), &st) != 0) return false;
  base::CommandResult user = o.systemctl(ctx, {"show", "-p", "User", "--value", std::string(service::kUnitName)});
  if (!user.ok()) return false;
  // The output ends in a newline, so "root\n" must be trimmed before the comparison. An empty
  // value means no User= is set, and systemd then runs the service as root.
  std::string_view name = base::TrimSpace(user.output);
  return !name.empty() && !isRootUser(name);
}

// Looks at the file system only, so it is also true for a stopped or failed unit.
bool systemdManagesAgentLinux(const base::Context&) {
  struct stat st {};
  if (::stat(reconcilePaths().systemdRunDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat(reconcilePaths().unit.c_str(), &st) == 0;
}

// For "ActiveState=active" and "MainPID=812", pid 812 gives true, 900 gives false and 0 gives
// true; with "ActiveState=failed" all three give false.
bool unitRunsPID(std::string_view show, pid_t pid) {
  std::string_view state, main;
  // One KEY=VALUE a line; none of these values holds a blank.
  for (std::string_view line : base::Fields(show)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ActiveState") state = value;
    if (key == "MainPID") main = value;
  }
  // Asked while the agent being upgraded still runs: a unit that is not
  // running anything now (failed, stopped, waiting to restart) cannot be
  // running it, whatever process it ran last.
  if (state != "active" && state != "activating" && state != "reloading") return false;
  // systemd prints 0 when there is no main process. The digit check matters most for an unknown
  // pid, where the value is not compared with anything.
  if (main.empty() || main == "0" || main.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // An unknown pid: the unit that runs an agent is taken for the one being
  // upgraded.
  return pid <= 0 || main == std::to_string(pid);
}

bool systemdRunsAgentLinux(const base::Context& ctx, pid_t pid) {
  if (!systemdManagesAgentLinux(ctx)) return false;
  base::CommandResult r =
      ops().systemctl(ctx, {"show", "-p", "ActiveState", "-p", "MainPID", std::string(service::kUnitName)});
  return r.ok() && unitRunsPID(r.output, pid);
}

// False also covers a host where systemd does not manage the agent, so it does not prove that the
// agent is healthy.
bool AgentUnitFailed(const base::Context& ctx) {
  const Ops& o = ops();
  if (!o.systemdManaged || !o.systemdManaged(ctx)) return false;
  return o.systemctl(ctx, {"is-failed", "--quiet", std::string(service::kUnitName)}).ok();
}

// An empty path keeps the current pin, which starts as service::kStateFile.
void PinStatePaths(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(pin_mu);
  pinned_state_path = path;
}

std::string pinnedStatePath() {
  std::lock_guard lock(pin_mu);
  return pinned_state_path;
}

// A state directory owned by 990:990 gives 990:990 even if root owns the file in it. Elsewhere an
// existing file that is not a link keeps its own owner. A missing file, a link, or a state
// directory that is missing or owned by root falls through to looking up kServiceUser.
base::Result<UserIDs> resolveAgentOwner(const std::string& path) {
  struct stat st {};
  // A link in the service user's directory is not the state file: it is
  // replaced, with the service user as the new file's owner. In the
  // service's state directory the file belongs to the directory's owner
  // (systemd gives it the service's user), whoever owns what lies there
  // now: root gives it no owner that user chose.
  if (path.starts_with(std::string(service::kStateDir) + "/")) {
    const std::string dir(service::kStateDir);
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0) return UserIDs{st.st_uid, st.st_gid};
  } else if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return UserIDs{st.st_uid, st.st_gid};
  }
  auto user = ops().lookupUser(std::string(kServiceUser));
  if (!user) return base::Fail(base::Wrap(user.error(), "resolve kavri owner"));
  return *user;
}

base::Status writePendingUpMarker() {
  const std::string path = pinnedStatePath();
  auto owner = resolveAgentOwner(path);
  if (!owner) return base::Fail(base::Wrap(owner.error(), "resolve agent owner"));
  // Under the state file's lock: the agent's own writes of the file take
  // it too, so neither loses the other's change.
  agentstate::UpdateOptions opts;
  opts.no_follow = true;
  opts.owner = std::pair{owner->uid, owner->gid};
  // Set once the callback runs, which tells a failure to load the state from a failure to save it.
  bool loaded = false;
  base::Status st = agentstate::Update(
      path,
      [&](agentstate::AgentState& s) {
        loaded = true;
        s.ReexecPendingUp = true;
      },
      opts);
  if (st) return st;
  if (!loaded) return base::Fail(base::Wrap(st.error(), "load agent state"));
  return base::Fail(base::Wrapf(st.error(), "save agent state as {}:{}", owner->uid, owner->gid));
}

// The marker must be on disk before the restart, so that the new process can find it. Failing to
// write it is only logged, since a restarted agent that may not come Up is preferred to no
// restart; the returned status reflects the restart alone.
base::Status RestartAgentServiceForcingUp(const base::Context& ctx) {
  if (base::Status st = writePendingUpMarker(); !st) {
    base::LogErrorf(
        "upgrade recover: 严重: 重启前写回 ReexecPendingUp 标记失败 ({});若本机盘上的 argv 还没有 --auto-up"
        "(过渡期存量机 / 旧 hub drop-in / reconcile 资格门之外的机器),重启后 agent 将【活着但从不 Up】—— "
        "仍继续 restart(best-effort)",
        st.error().text());
  }
  const Ops& o = ops();
  // Clears the failed state and the start-rate counter; a unit that has hit its start limit would
  // otherwise refuse the restart.
  if (base::CommandResult r = o.systemctl(ctx, {"reset-failed", std::string(service::kUnitName)}); !r.ok()) {
    base::LogWarnf("upgrade recover: reset-failed (best-effort): {}", r.err.text());
  }
  base::CommandResult r = o.systemctl(ctx, {"restart", std::string(service::kUnitName)});
  if (!r.ok()) return base::Fail(r.err);
  return base::Ok();
}

}  // namespace kavri::upgrade
