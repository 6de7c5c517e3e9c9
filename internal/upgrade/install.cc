// The staged install on Linux: the uninstaller, ".bak" copies, the new
// executables through ".new" siblings and renames, the agent's re-exec,
// the health gates and the recovery when they fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

// Copies everything from in to out.
base::Status copyFd(int in, const std::string& inPath, int out, const std::string& outPath) {
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", inPath, errno));
    }
    if (n == 0) return base::Ok();
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", outPath, errno));
      }
      p += w;
      n -= w;
    }
  }
}

// destination := source's content and mode, through a unique sibling that
// is synced and renamed into place.
base::Status copyReplacing(const std::string& source, const std::string& destination) {
  auto in = base::OpenFile(source, O_RDONLY);
  if (!in) return base::Fail(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::Fail(base::PathError("stat", source, errno));
  std::string tmp = base::JoinPath({base::DirPath(destination), "." + base::BasePath(destination) + ".tmp-XXXXXX"});
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  base::UniqueFd out(fd);
  auto fail = [&](base::Error e) -> base::Status {
    out.reset();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(base::PathError("chmod", tmp, errno));
  if (base::Status s = copyFd(in->get(), source, out.get(), tmp); !s) return fail(s.error());
  if (::fsync(out.get()) != 0) return fail(base::PathError("sync", tmp, errno));
  if (::close(out.release()) != 0) return fail(base::PathError("close", tmp, errno));
  if (base::Status s = ops().rename(tmp, destination); !s) return fail(s.error());
  (void)base::SyncDir(base::DirPath(destination));
  return base::Ok();
}

}  // namespace

bool alreadyInPlace(const ExePair& p) {
  struct stat bak {};
  if (::lstat((p.destination + ".bak").c_str(), &bak) != 0 || !S_ISREG(bak.st_mode)) return false;
  auto a = base::OpenFile(p.source, O_RDONLY);
  auto b = base::OpenFile(p.destination, O_RDONLY | O_NOFOLLOW);
  if (!a || !b) return false;
  struct stat sa {
  }, sb{};
  if (::fstat(a->get(), &sa) != 0 || ::fstat(b->get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::string x(64 << 10, '\0'), y(64 << 10, '\0');
  for (;;) {
    const ssize_t n = ::read(a->get(), x.data(), x.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
      const ssize_t m = ::read(b->get(), y.data() + got, static_cast<size_t>(n) - got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += static_cast<size_t>(m);
    }
    if (std::string_view(x.data(), got) != std::string_view(y.data(), got)) return false;
  }
}

base::Status copyFile(const std::string& source, const std::string& destination) {
  auto in = base::OpenFile(source, O_RDONLY);
  if (!in) return base::Fail(in.error());
  auto out = base::OpenFile(destination, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!out) return base::Fail(out.error());
  if (base::Status s = copyFd(in->get(), source, out->get(), destination); !s) return s;
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::Fail(base::PathError("stat", source, errno));
  if (::fchmod(out->get(), st.st_mode & 07777) != 0) return base::Fail(base::PathError("chmod", destination, errno));
  return base::Ok();
}

base::Status backupFileBak(const std::string& path) { return copyReplacing(path, path + ".bak"); }
base::Status restoreFileBak(const std::string& path) { return copyReplacing(path + ".bak", path); }

base::Status stageBinaryNew(const std::string& source, const std::string& destination) {
  auto in = base::OpenFile(source, O_RDONLY);
  if (!in) return base::Fail(in.error());
  const std::string staged = destination + ".new";
  auto out = base::OpenFile(staged, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!out) return base::Fail(out.error());
  auto fail = [&](base::Error e) -> base::Status {
    out->reset();
    ::unlink(staged.c_str());
    return base::Fail(std::move(e));
  };
  if (base::Status s = copyFd(in->get(), source, out->get(), staged); !s) return fail(s.error());
  // On disk before the rename puts it in place: a crash then leaves the
  // old or the whole new executable, never a cut one.
  if (::fsync(out->get()) != 0) return fail(base::PathError("sync", staged, errno));
  if (::close(out->release()) != 0) return fail(base::PathError("close", staged, errno));
  return base::Ok();
}

base::Status replaceBinary(const std::string& source, const std::string& destination) {
  if (base::Status s = stageBinaryNew(source, destination); !s) return s;
  if (base::Status s = ops().rename(destination + ".new", destination); !s) return s;
  (void)base::SyncDir(base::DirPath(destination));
  return base::Ok();
}

base::Status checkInstallDestination(const std::string& path) {
  auto unsafe = [&] { return base::Failf("unsafe install destination {}", base::Quote(path)); };
  if (!path.starts_with("/") || base::CleanPath(path) != path) return unsafe();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unsafe();
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return unsafe();
  if (::stat(base::DirPath(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return unsafe();
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return unsafe();
  return base::Ok();
}

std::vector<ExePair> Manager::exePairs(const std::string& directory) const {
  std::vector<ExePair> pairs;
  if (!AgentExePath.empty()) pairs.push_back({base::JoinPath({directory, "agent-linux-" + ArchClient}), AgentExePath});
  if (!CLIExePath.empty()) pairs.push_back({base::JoinPath({directory, "kavri-linux-" + ArchClient}), CLIExePath});
  return pairs;
}

base::Status Manager::installLinuxUninstaller(const std::string& directory) const {
  const std::string& name = LinuxUninstallScriptName;
  const std::string& path = LinuxUninstallScriptPath;
  if (name.empty() || path.empty()) return base::Ok();
  if (base::BasePath(name) != name || name == "." || name == ".." || !path.starts_with("/")) {
    return base::Failf("unsafe uninstaller source/destination: {} -> {}", base::Quote(name), base::Quote(path));
  }
  if (base::Status s = base::MkdirAll(base::DirPath(path), 0755); !s) return s;
  return replaceBinary(base::JoinPath({directory, name}), path);
}

base::Status Manager::installAndReexecLinux(const std::string& directory) const {
  if (AgentExePath.empty() || !ReexecAgent) {
    return base::Failf("linux upgrade unsupported: agent exe path / reexec not wired");
  }
  // Without a health check nothing could tell whether the new release
  // works: refuse before anything is swapped.
  if (!HealthCheck) return base::Failf("linux upgrade unsupported: health check not wired");
  const std::vector<ExePair> pairs = exePairs(directory);
  for (const ExePair& p : pairs) {
    // Put in place by a run that was cut short: its ".bak" holds the
    // release before, which a rollback brings back.
    if (alreadyInPlace(p)) continue;
    if (base::Status s = backupFileBak(p.destination); !s) {
      return base::Fail(base::Wrapf(s.error(), "backup {}", p.destination));
    }
    if (base::Status s = replaceBinary(p.source, p.destination); !s) {
      return base::Fail(base::Wrapf(s.error(), "swap {}", p.destination));
    }
  }
  // Whether systemd runs this agent, asked while it still runs the old
  // release: a new one that dies at start is restarted by systemd under
  // other process ids. An agent run by hand, with the service stopped or
  // beside it on another socket, is recovered through its own re-exec,
  // never by starting the service. An agent whose process id could not be
  // learned is the service's when the service runs one.
  const pid_t agentPID = AgentPID ? AgentPID() : 0;
  const bool systemdRuns = ops().systemdRunsAgent(base::Context::Background(), agentPID);
  if (base::Status s = ReexecAgent(); !s) return base::Fail(base::Wrap(s.error(), "trigger reexec"));
  progress(fmt::format("健康检查中(VPN 就绪最长 {},通常几秒)…", base::FormatDuration(gate3TimeoutOrDefault(*this))));
  base::Status health = HealthCheck();
  if (health) return base::Ok();
  return recoverExecveLinux(base::Context::Background(), pairs, health.error(), systemdRuns);
}

base::Status Manager::recoverExecveLinux(const base::Context& ctx, const std::vector<ExePair>& pairs,
                                         const base::Error& health, bool systemdRuns) const {
  // Where systemd runs the agent, also when its unit has failed since (an
  // agent that dies at start uses up the unit's start limit): the restart
  // clears the failed state, and a rollback restarts the old agent the same
  // way. A re-exec request would reach no agent then.
  if (systemdRuns) {
    if (base::Status s = RestartAgentServiceForcingUp(ctx); !s) {
      return rollbackExecveLinux(ctx, pairs, base::Error::Join({health, base::Wrap(s.error(), "recover restart")}));
    }
    // A restarted agent that nothing checked is no success.
    if (!HealthCheck) return rollbackExecveLinux(ctx, pairs, health);
    if (base::Status s = HealthCheck(); !s) return rollbackExecveLinux(ctx, pairs, health);
    return base::Ok();
  }
  std::vector<base::Error> restore;
  for (const ExePair& p : pairs) {
    if (base::Status s = restoreFileBak(p.destination); !s) {
      restore.push_back(base::Wrapf(s.error(), "restore {}", p.destination));
    }
  }
  if (base::Status s = writePendingUpMarker(); !s) {
    std::fprintf(stderr,
                 "upgrade recover: ineligible 分支(agent 可能已死)重写 ReexecPendingUp 失败(best-effort,不阻断 "
                 "ReexecAgent): %s\n",
                 s.error().text().c_str());
  }
  (void)ReexecAgent();
  if (!restore.empty()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("health check failed, rollback restore FAILED (may be bricked): {}; original: {}",
                    base::Error::Join(restore), health),
        base::Error::Join(restore)));
  }
  return base::Fail(base::Wrap(health, "health check failed, rolled back (no systemctl restart)"));
}

base::Status Manager::rollbackExecveLinux(const base::Context& ctx, const std::vector<ExePair>& pairs,
                                          const base::Error& upgrade) const {
  FailSafeError f{upgrade, {}, ""};
  for (const ExePair& p : pairs) {
    struct stat st {};
    const std::string bak = p.destination + ".bak";
    if (::stat(bak.c_str(), &st) != 0) {
      f.RollbackErr = base::Wrapf(base::PathError("stat", bak, errno), "{}.bak missing", p.destination);
      f.Reason = "missing_bak";
      return base::Fail(f.AsError());
    }
    if (base::Status s = restoreFileBak(p.destination); !s) {
      f.RollbackErr = base::Wrapf(s.error(), "restore {}", p.destination);
      f.Reason = "restore_io";
      return base::Fail(f.AsError());
    }
  }
  if (base::Status s = RestartAgentServiceForcingUp(ctx); !s) {
    (void)ops().systemctl(ctx, {"reset-failed", std::string(service::kUnitName)});
    f.RollbackErr = base::Wrap(s.error(), "rollback restart");
    f.Reason = "restart_failed";
    return base::Fail(f.AsError());
  }
  if (HealthCheckShort) {
    if (base::Status s = HealthCheckShort(); !s) {
      f.RollbackErr = base::Wrap(s.error(), "rollback verify");
      f.Reason = "verify_failed";
      return base::Fail(f.AsError());
    }
  }
  f.Reason = "rolled_back_clean";
  return base::Fail(f.AsError());
}

}  // namespace kavri::upgrade
