// The self-upgrade trigger: the control action that asks the command-line
// tool beside the agent's executable whether a newer release exists and, when
// one does, starts `kavri upgrade --yes` detached after a random pause (as
// root) or hands the upgrade to the root upgrade service by writing its
// trigger file (as a non-root service).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/upgrade.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/version/version.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// Shared by the JSON check and the text check that may follow it, not granted to each.
constexpr base::Duration kCheckDeadline = 20s;
constexpr base::Duration kJitterMax = 30s;
// How long a started upgrade blocks further triggers. It is far above the longest pause of 30 s,
// so the flag outlasts the wait before the launch.
constexpr base::Duration kInProgressReset = 600s;
constexpr base::Duration kHelperReadyDeadline = 5s;
constexpr std::string_view kHelperPathUnit = "kavri-agent-upgrade.path";
constexpr std::string_view kHelperServiceUnit = "kavri-agent-upgrade.service";

constexpr std::string_view kUpToDate = "up-to-date";
constexpr std::string_view kAlreadyInProgress = "upgrade already in progress";
constexpr std::string_view kScheduled =
    "upgrade scheduled (staggered); agent will re-exec, new version reports on reconnect";
constexpr std::string_view kDelegated = "已委托 root 升级助手;升级后新版本随重连上报";

// Replacements for tests and other callers; an empty member or a null runner selects the default
// at the time of use.
struct triggerHooks {
  std::mutex mu;
  UpgradeTriggerOps ops;
  base::CommandRunner* runner = nullptr;
};
triggerHooks& hooks() {
  static triggerHooks h;
  return h;
}

// The ops in force, each member filled with its default when unset.
UpgradeTriggerOps currentOps() {
  // The set is copied under the lock and used after it is released. The default check and
  // readiness test call runner(), which takes the same non-recursive mutex, so running them under
  // the lock would deadlock.
  UpgradeTriggerOps o;
  {
    std::lock_guard lk(hooks().mu);
    o = hooks().ops;
  }
  if (!o.check) o.check = defaultUpgradeCheck;
  if (!o.launch) o.launch = defaultUpgradeLaunch;
  if (!o.jitter) o.jitter = defaultUpgradeJitter;
  if (!o.helperReady) o.helperReady = defaultUpgradeHelperReady;
  if (!o.writeTrigger) o.writeTrigger = defaultWriteUpgradeTrigger;
  return o;
}

// The lock covers only the choice of runner, not its use: a replaced runner must stay alive until
// the commands already using it have ended.
base::CommandRunner& runner() {
  std::lock_guard lk(hooks().mu);
  return hooks().runner ? *hooks().runner : base::DefaultRunner();
}

// Copies the value, and gives an empty string for a variable that is unset as well as for one that
// is set but empty.
std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// An argument list as "[a b c]".
std::string bracketed(const std::vector<std::string>& args) {
  // {"upgrade", "--yes"} becomes "[upgrade --yes]" and an empty list "[]". Nothing is quoted, so
  // the result is meant for messages and not for running.
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// With an empty socket the arguments stay as they are; otherwise {"upgrade", "--check"} grows to
// {"upgrade", "--check", "--socket", socket}.
std::vector<std::string> withSocket(std::vector<std::string> args, const std::string& socket) {
  if (!socket.empty()) {
    args.emplace_back("--socket");
    args.push_back(socket);
  }
  return args;
}

// Reaps the detached upgrade processes when they end, so that none stays a
// zombie while the agent runs (it may be a container's first process). One
// thread while any is left; it polls, as a child's end has no descriptor
// the kit waits on.
class detachedReaper {
 public:
  // The pid must be a child of this process. While a thread is running it picks the new pid up on
  // its next round; otherwise a new thread is started.
  void Add(pid_t pid) {
    std::lock_guard lk(mu_);
    pids_.push_back(pid);
    if (running_) return;
    if (thread_.joinable()) thread_.join();  // ended: it cleared running_ last
    running_ = true;
    thread_ = std::jthread([this](const std::stop_token& st) { loop(st); });
  }

 private:
  void loop(const std::stop_token& st) {
    // The lock is held for the whole loop except while waiting. The decision to end and the
    // clearing of running_ therefore form one step, and Add cannot leave a pid with a thread that
    // is about to return.
    std::unique_lock lk(mu_);
    for (;;) {
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        // Asks about this one pid instead of any child, so the exit status of a process started
        // elsewhere in the agent is not taken from its owner. WNOHANG gives 0 while the child
        // still runs, which keeps it in the list; ECHILD means there is nothing left to wait for.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      });
      if (pids_.empty() || st.stop_requested()) {
        running_ = false;
        return;
      }
      // The predicate is never true, so the wait ends after 500 ms or at once when a stop is
      // requested. It releases mu_ meanwhile, which is when Add can get in.
      cv_.wait_for(lk, st, 500ms, [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<pid_t> pids_;  // guarded by mu_
  bool running_ = false;     // guarded by mu_
  // Declared last and so destroyed first: its destructor requests the stop and joins while the
  // mutex, the condition variable and the list still exist.
  std::jthread thread_;      // replaced under mu_
};
// Destroyed at normal process exit, which ends the polling thread but sends no signal to an
// upgrade that is still running.
detachedReaper& reaper() {
  static detachedReaper r;
  return r;
}

// The upgrade log's fallback: a file anyone could have planted counts only
// when it is a regular file with one link owned by us; never a link, and a
// FIFO fails at once instead of blocking.
base::Result<base::UniqueFd> openFallbackLog(const std::string& path) {
  // The file is opened first and judged by its descriptor afterwards, so the name cannot be
  // switched between the check and the use.
  auto fd = base::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  // A link count above one would mean that the name is a hard link to some other file of this
  // user, which the log output would then be appended to.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return base::Failf("open {}: not a regular file of this user", path);
  }
  // O_NONBLOCK was wanted for the open only. It belongs to the open file description, which an
  // inherited descriptor shares, so it is cleared before the file serves as a child's output.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// One write may take only part of the data: of 10 bytes with 4 accepted, the next round sends the
// remaining 6. On an error an earlier part may already be in the file.
base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SyscallError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

UpgradeTriggerOps setUpgradeTriggerOps(UpgradeTriggerOps ops) {
  std::lock_guard lk(hooks().mu);
  return std::exchange(hooks().ops, std::move(ops));
}

base::CommandRunner* setUpgradeCommandRunner(base::CommandRunner* r) {
  std::lock_guard lk(hooks().mu);
  return std::exchange(hooks().runner, r);
}

// ---- the action ----

base::Result<std::string> Agent::runUpgradeAction(const base::Context&) {
  // The tool is located and verified before anything else, for root and non-root alike, since both
  // paths go on to run it for the availability check.
  auto tool = selfcheck::SiblingCLIPath(ExePath());
  if (!tool) return base::Fail(base::Wrap(tool.error(), "trigger_upgrade"));
  auto [verdict, detail] = selfcheck::CheckCLI(ExePath(), *tool);
  if (verdict != "ok") return base::Failf("trigger_upgrade: kavri CLI 不可用({}): {}", verdict, detail);
  if (currentEuid() != 0) return runUpgradeActionNonRoot(*tool);

  auto ops = currentOps();
  const std::string socket = SocketPath();
  // Asked before the in-progress flag is claimed, so a failed check or an up-to-date answer leaves
  // nothing to undo.
  auto available = ops.check(*tool, socket);
  if (!available) return base::Fail(base::Wrap(available.error(), "trigger_upgrade: check failed"));
  if (!*available) return std::string(kUpToDate);
  bool expected = false;
  // Two triggers may both get this far; the atomic exchange lets one go on, and the other reports
  // that an upgrade is in progress.
  if (!lifecycle.upgradeInProgress.compare_exchange_strong(expected, true)) return std::string(kAlreadyInProgress);
  armUpgradeReset();

  // Read under mu here and used by the task later; the clock object must outlive that task.
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    clock = lifecycle.upgradeClock;
  }
  std::vector<std::string> args = withSocket({"upgrade", "--yes"}, socket);
  (void)lifecycle.processTasks.Go([ops, clock, tool = *tool, args](const base::Context& ctx) {
    // The pause runs in a process task, so the action answers at once. If the context ends during
    // the pause, nothing is launched.
    if (!clock->Sleep(ctx, ops.jitter())) return;
    if (auto st = ops.launch(tool, args); !st) {
      std::string line = fmt::format("trigger_upgrade: launching {} upgrade --yes failed: {}\n", tool, st.error());
      (void)writeAll(STDERR_FILENO, line);
    }
  });
  return std::string(kScheduled);
}

// The path for a process without root: the same check and the same in-progress flag, but the
// upgrade is requested by file instead of being started here.
base::Result<std::string> Agent::runUpgradeActionNonRoot(const std::string& tool) {
  auto ops = currentOps();
  // Tested first, because without the helper units a trigger file would have no service to act on
  // it.
  if (!ops.helperReady()) {
    return base::Failf("trigger_upgrade: 升级助手未安装(缺 kavri-agent-upgrade.path/.service),请重装 agent 包后重试");
  }
  auto available = ops.check(tool, SocketPath());
  if (!available) return base::Fail(base::Wrap(available.error(), "trigger_upgrade: check failed"));
  if (!*available) return std::string(kUpToDate);
  bool expected = false;
  if (!lifecycle.upgradeInProgress.compare_exchange_strong(expected, true)) return std::string(kAlreadyInProgress);
  if (auto st = ops.writeTrigger(); !st) {
    // Nothing was handed over: a later trigger may try again at once.
    lifecycle.upgradeInProgress.store(false);
    return base::Fail(base::Wrap(st.error(), "trigger_upgrade: 写触发文件失败"));
  }
  // Armed only once the trigger is written. Armed earlier, the timer of a failed write would keep
  // running and could clear the flag that a later trigger had claimed.
  armUpgradeReset();
  return std::string(kDelegated);
}

// To be called by whoever has just claimed upgradeInProgress, once per claim. After 600 s the flag
// is cleared whatever became of the upgrade, so a failed one does not block triggers until a
// restart.
void Agent::armUpgradeReset() {
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    clock = lifecycle.upgradeClock;
  }
  (void)lifecycle.processTasks.Go([this, clock](const base::Context& ctx) {
    // When the context ends first, the flag is left as it is.
    if (clock->Sleep(ctx, kInProgressReset)) lifecycle.upgradeInProgress.store(false);
  });
}

// ---- the request after an upgrade by an older tool ----

bool installFilesDiffer(const std::vector<upgrade::InstallFile>& files) {
  for (const upgrade::InstallFile& f : files) {
    struct stat st {};
    // lstat looks at the link itself, so a link is skipped by the regular-file test below and its
    // target is not compared.
    if (::lstat(f.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a
    // difference in those counts too.
    if ((st.st_mode & 07777) != f.mode) return true;
    auto text = base::ReadRegularFile(f.path, f.text.size() + 1, true);
    if (text && *text != f.text) return true;
  }
  return false;
}

base::Result<bool> askHelperForInstallFiles(const UpgradeTriggerOps& ops,
                                            const std::vector<upgrade::InstallFile>& files, const std::string& marker,
                                            std::string_view version) {
  // The cheapest test comes first: the usual case of matching files ends here, before the
  // readiness test, which by default runs systemctl.
  if (!installFilesDiffer(files)) return false;
  // The marker holds the version and a newline, for example "1.2.0\n", and is compared as a whole.
  const std::string noted = std::string(version) + "\n";
  if (auto asked = base::ReadRegularFile(marker, 256, true); asked && *asked == noted) return false;
  if (!ops.helperReady()) return false;
  // The trigger goes before the marker. In the opposite order a failed trigger would leave a
  // marker that keeps later starts from asking.
  if (auto st = ops.writeTrigger(); !st) return base::Fail(st.error());
  // A marker that cannot be written is only logged, since the request has been made; the next
  // start may then ask once more.
  if (auto st = base::WriteFileAtomic(marker, noted, 0644); !st) {
    base::LogWarnf("agent: noting the request for the install's files: {}", st.error().text());
  }
  return true;
}

void Agent::StartInstallFilesRequest(const base::Context&) {
  // Only an agent without root needs the root service for this. For the others the work runs as a
  // process task, because the readiness test can take up to 5 s.
  if (currentEuid() == 0) return;
  (void)lifecycle.processTasks.Go([](const base::Context&) {
    const std::string marker = base::JoinPath({std::string(kUpgradeTriggerDir), std::string(kInstallFilesAskedFile)});
    auto asked = askHelperForInstallFiles(currentOps(), upgrade::ReleaseInstallFiles(), marker, version::Version());
    if (!asked) {
      base::LogWarnf("agent: asking the root upgrade service for this release's install files: {}",
                     asked.error().text());
    } else if (*asked) {
      base::Logf("agent: the install's files are not {}'s: asked the root upgrade service to bring them up",
                 version::Version());
    }
  });
}

// ---- the check ----

base::Result<bool> defaultUpgradeCheck(const std::string& tool, const std::string& socket) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kCheckDeadline);
  // Both checks share the deadline; it is released on every return.
  std::shared_ptr<void> release(nullptr, [cancel = cancel](void*) { cancel(); });
  // Runs the tool under the shared deadline: if the first call used 12 of the 20 s, the second
  // gets about 8. The 1 ms minimum keeps the timeout positive when nothing is left.
  auto run = [&](const std::vector<std::string>& args) {
    base::CommandOptions o;
    o.ctx = ctx;
    o.timeout = std::max(ctx.Remaining().value_or(kCheckDeadline), base::Duration(1ms));
    o.split_stderr = true;
    return runner().Run(tool, withSocket(args, socket), o);
  };
  auto res = run({"upgrade", "--check", "--json"});
  // A failing command ends the check with an error; the text form is tried only after a run that
  // succeeded without a usable JSON answer.
  if (!res.ok()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} upgrade --check --json: {} (stderr: {})", tool, res.err, base::TrimSpace(res.stderr_output)),
        res.err));
  }
  // {"available": true} gives true, and an object without the key or with null gives false. A
  // value of another type, or output that is not an object, goes on to the text check.
  if (auto v = base::json::Parse(base::TrimSpace(res.output)); v && v->is_object()) {
    const base::json::Value* avail = v->Find("available");
    if (!avail || avail->is_null()) return false;
    if (avail->is_bool()) return avail->boolean();
  }
  // An older tool without JSON output: its text answers.
  auto text = run({"upgrade", "--check"});
  if (!text.ok()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} upgrade --check: {} (stderr: {})", tool, text.err, base::TrimSpace(text.stderr_output)),
        text.err));
  }
  // These phrases are matched literally against the tool's output, so they have to stay the same
  // as its wording. The phrase for an available upgrade is looked for first and wins if both
  // occur.
  if (text.output.find("可升级到") != std::string::npos) return true;
  if (text.output.find("已是最新") != std::string::npos) return false;
  return base::Failf("{} upgrade --check: unrecognized output: {}", tool, base::TrimSpace(text.output));
}

base::Duration defaultUpgradeJitter() {
  // One generator per thread needs no lock, and each is seeded separately.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The distribution includes both ends, hence the - 1: 30 s is 30000000000 ns and the largest
  // result is 29999999999 ns.
  std::uniform_int_distribution<int64_t> d(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(kJitterMax).count() - 1);
  return std::chrono::nanoseconds(d(rng));
}

// For "LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n\nLoadState=loaded\n" the
// blank line splits the text into two maps; both units are loaded and the stopped path unit is
// enabled, so the result is true. The maps hold views into shown and do not outlive the call.
bool upgradeHelperServes(std::string_view shown) {
  // The "Key=Value" lines of each unit; a unit's block ends at an empty line.
  std::vector<std::map<std::string_view, std::string_view, std::less<>>> units(1);
  while (!shown.empty()) {
    const size_t nl = shown.find('\n');
    const std::string_view line = shown.substr(0, nl);
    shown.remove_prefix(nl == std::string_view::npos ? shown.size() : nl + 1);
    if (line.empty()) {
      // A new block is opened only after one with content, so leading or repeated blank lines add
      // no units.
      if (!units.back().empty()) units.emplace_back();
      continue;
    }
    // Split at the first '=', so a value may itself contain one. A line without '=' or a key
    // repeated within a unit makes the whole answer unusable, which counts as not ready.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !units.back().emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
      return false;
    }
  }
  // Output that ends in a blank line leaves an empty block behind. Empty output leaves only the
  // initial one, so no unit remains and the count test fails.
  if (units.back().empty()) units.pop_back();
  if (units.size() != 2) return false;
  // A missing key reads as an empty value, which equals none of the states required below.
  auto value = [](const auto& unit, std::string_view key) {
    auto it = unit.find(key);
    return it == unit.end() ? std::string_view() : it->second;
  };
  const auto& path = units[0];
  if (value(path, "LoadState") != "loaded" || value(units[1], "LoadState") != "loaded") return false;
  const std::string_view active = value(path, "ActiveState");
  return active == "active" || (active == "inactive" && value(path, "UnitFileState") == "enabled");
}

bool defaultUpgradeHelperReady() {
  base::CommandOptions o;
  o.timeout = kHelperReadyDeadline;
  // Warnings on stderr stay out of the parsed output, where a line without '=' would turn the
  // answer into false.
  o.split_stderr = true;
  base::CommandResult r = runner().Run("systemctl",
                                       {"show", "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState",
                                        std::string(kHelperPathUnit), std::string(kHelperServiceUnit)},
                                       o);
  // A command that fails or times out counts as not ready.
  return r.ok() && upgradeHelperServes(r.output);
}

// ---- the trigger file ----

base::Status defaultWriteUpgradeTrigger() {
  // Taken once, so that both directories get the same request line.
  const base::Time now = base::Time::Now();
  for (std::string_view dir : {kUpgradeTriggerDir, kUpgradeTriggerRunDir}) {
    if (auto st = writeUpgradeTriggerIn(std::string(dir), now); !st) return st;
  }
  return base::Ok();
}

base::Status writeUpgradeTriggerIn(const std::string& dir, base::Time now) {
  if (auto st = base::MkdirAll(dir, 0755); !st) return base::Fail(base::Wrapf(st.error(), "mkdir {}", dir));
  // The temporary file sits in the target directory, because rename replaces a file atomically
  // only within one filesystem.
  std::string tmpl = base::JoinPath({dir, ".upgrade.request.XXXXXX"});
  // mkostemp replaces the X characters in tmpl with the name it chose, so from here on tmpl names
  // the real file for the rename and the clean-up.
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) {
    return base::Fail(base::Wrapf(base::PathError("open", tmpl, errno), "create temp trigger in {}", dir));
  }
  base::UniqueFd fd(raw);
  const std::string line = "trigger " + now.UTC().Format(base::kRFC3339) + "\n";
  if (auto st = writeAll(fd.get(), line); !st) {
    fd.reset();
    ::unlink(tmpl.c_str());
    return base::Fail(base::Wrap(st.error(), "write temp trigger"));
  }
  // Closed by hand because close can report a write error that the destructor would drop;
  // release() first gives up ownership, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(base::Wrap(base::PathError("close", tmpl, e), "close temp trigger"));
  }
  const std::string target = base::JoinPath({dir, kUpgradeTriggerFile});
  // A request already there is replaced in one step, so a reader sees either the old line or the
  // new one and no partial text.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(base::Wrapf(base::LinkError("rename", tmpl, target, e), "rename trigger onto {}", target));
  }
  return base::Ok();
}

// ---- the upgrade log and the detached launch ----

std::string upgradeExecLogPathFor(std::string_view goos, const upgrade::EnvReader& getenv) {
  // front() requires at least one candidate directory for the given platform.
  auto dirs = upgrade::ExecLogDirCandidates(goos, getenv);
  return base::JoinPath({dirs.front(), kUpgradeLogName});
}

base::Result<UpgradeExecLog> openUpgradeExecLog(const std::string& path, std::optional<std::string> fallbackDir) {
  (void)base::MkdirAll(base::DirPath(path), 0755);
  // A failure to create the directory is not reported separately: it shows up here as a failed
  // open, which leads to the fallback.
  if (auto fd = base::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
    return UpgradeExecLog{std::move(*fd), path};
  }
  if (!fallbackDir) {
    // An unset and an empty TMPDIR both mean /tmp.
    std::string tmp = envValue("TMPDIR");
    fallbackDir = tmp.empty() ? std::string("/tmp") : tmp;
  }
  std::string fallback = base::JoinPath({*fallbackDir, kUpgradeLogName});
  if (auto fd = openFallbackLog(fallback)) return UpgradeExecLog{std::move(*fd), fallback};
  // The last resort lets the upgrade run without a log instead of not at all; the returned path
  // tells the caller where the output goes.
  auto null = base::OpenFile("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!null) return base::Fail(base::Wrap(null.error(), "open upgrade log + devnull"));
  return UpgradeExecLog{std::move(*null), "/dev/null"};
}

std::string upgradeLaunchHeader(base::Time now, const std::string& tool, const std::vector<std::string>& args) {
  return fmt::format("\n===== {} launching {} {} =====\n", now.Local().Format(base::kRFC3339), tool, bracketed(args));
}

base::Status defaultUpgradeLaunch(const std::string& tool, const std::vector<std::string>& args) {
  return launchUpgradeDetached(upgradeExecLogPathFor("linux", envValue), tool, args);
}

base::Status launchUpgradeDetached(const std::string& logPath, const std::string& tool,
                                   const std::vector<std::string>& args) {
  // The header is written before the tool starts, so it precedes the tool's output, and a failure
  // to write it does not stop the launch. This function's descriptor is closed on return.
  auto log = openUpgradeExecLog(logPath);
  if (!log) return base::Fail(log.error());
  (void)writeAll(log->fd.get(), upgradeLaunchHeader(base::Time::Now(), tool, args));
  base::DetachedOptions opts;
  opts.output_fd = log->fd.get();
  auto pid = base::StartDetached(tool, args, opts);
  if (!pid) {
    return base::Fail(base::Error::WithCause(
        fmt::format("start detached {} {}: {}", tool, bracketed(args), pid.error()), pid.error()));
  }
  base::Logf("agent: detached {} {} started; output → {}", tool, bracketed(args), log->path);
  // Without this the finished upgrade would stay a zombie, as nothing else here waits for the pid.
  reaper().Add(*pid);
  return base::Ok();
}

void adoptInheritedChildren() {
  // After an execve only the main thread is left, and the children of the
  // old image's other threads were handed to it.
  std::ifstream in(fmt::format("/proc/self/task/{}/children", ::getpid()));
  // Reads the pids separated by spaces. If the list cannot be opened, the loop ends at once and
  // nothing is adopted.
  pid_t pid;
  while (in >> pid) reaper().Add(pid);
}

}  // namespace kavri::agent
