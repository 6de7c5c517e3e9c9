// The upgrade driver: lock, manifest, the decisions, the download into a
// private temporary directory and the install.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/httpx/url.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

constexpr std::string_view kDownloadPrefix = "kavri-upgrade-";

// $TMPDIR, else /tmp.
std::string tempRoot() {
  const char* env = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no thread changes the environment
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// Removes everything below the directory dirFd, never following a link.
void removeBelow(int dirFd, int depth) {
  if (depth > 64) return;
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  for (const auto& [name, dir] : entries) {
    if (dir) {
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        removeBelow(sub, depth + 1);
        ::close(sub);
      }
    }
    (void)::unlinkat(dirFd, name.c_str(), dir ? AT_REMOVEDIR : 0);
  }
}

// "kavri-upgrade-<random decimal>" in $TMPDIR (else /tmp), mode 0700.
base::Result<std::string> makeTempDir() {
  const std::string root = tempRoot();
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> dist;
  for (int attempt = 0;; attempt++) {
    const std::string dir = base::JoinPath({root, fmt::format("kavri-upgrade-{}", dist(rd))});
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST || attempt >= 10000) return base::Fail(base::PathError("mkdirtemp", dir, errno));
  }
}

// The home directory of the user name; "lookup user %q: %w".
base::Result<std::string> homeOf(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return base::Fail(base::Errorf("lookup user {}: {}", base::Quote(name), base::ErrnoText(rc)));
  if (found == nullptr) return base::Failf("lookup user {}: user: unknown user {}", base::Quote(name), name);
  return std::string(pw.pw_dir);
}

}  // namespace

void removeDeadDownloads(const std::string& root) {
  auto rootFd = base::OpenDir(root);
  if (!rootFd) return;
  const int listFd = ::openat(rootFd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kDownloadPrefix) || name.size() == kDownloadPrefix.size()) continue;
    const std::string_view digits = name.substr(kDownloadPrefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // Opened without following a link, then judged on what was opened:
    // only a directory of this process's user (root), which no one else
    // can have put or changed.
    const int fd = ::openat(rootFd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    base::UniqueFd dir(fd);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    removeBelow(dir.get(), 0);
    const std::string path = base::JoinPath({root, name});
    if (::unlinkat(rootFd->get(), name.c_str(), AT_REMOVEDIR) == 0) {
      base::Logf("upgrade: removed {}, the download directory of a run that is gone", path);
    } else {
      base::LogWarnf("upgrade: {}", base::PathError("remove", path, errno).text());
    }
  }
}

base::Result<std::string> SetupDir() {
  const char* sudo = std::getenv("SUDO_USER");
  if (sudo != nullptr && *sudo != '\0' && std::string_view(sudo) != "root") {
    auto home = homeOf(sudo);
    if (!home) return base::Fail(home.error());
    return base::JoinPath({*home, "kavri-setup"});
  }
  const char* env = std::getenv("HOME");
  std::string home = env != nullptr ? env : "";
  if (home.empty()) {
    auto h = ops().homeDir();
    if (h) home = *h;
  }
  if (home.empty()) return base::Failf("cannot resolve home dir (no $HOME, no usable $SUDO_USER, no user profile)");
  return base::JoinPath({home, "kavri-setup"});
}

base::Status Manager::downloadAll(const base::Context& ctx, const std::string& directory,
                                  const Manifest& manifest) const {
  auto client = HTTPClientForCA(CACertPath);
  if (!client) return base::Fail(client.error());
  progress("下载中…");
  for (const auto& [name, info] : manifest.Files) {
    // A name that is not one plain file name would reach outside the
    // private directory or into another route: it is never fetched.
    if (!needFileForPlatform(name, ops().goos, ArchClient) || !plainFileName(name)) continue;
    progress(fmt::format("  下载 {} ({:.1f} MB)…", name, static_cast<double>(info.Size) / 1e6));
    if (base::Status s =
            DownloadAndVerify(ctx, *client, fileURL(name), base::JoinPath({directory, name}), info.Sha256, info.Size);
        !s) {
      return base::Fail(base::Wrapf(s.error(), "download {}", name));
    }
    progress("    ✓ " + name);
  }
  return base::Ok();
}

base::Status Manager::runInstall(const base::Context& ctx, const std::string& directory) const {
  if (ops().goos != "linux") return base::Failf("{} upgrade unsupported: only linux installs are built", ops().goos);
  // Root writes where these paths point and the agent named them: nothing
  // is written unless both are root's own files in root's own directories.
  for (const std::string* p : {&AgentExePath, &CLIExePath}) {
    if (p->empty()) continue;
    if (base::Status s = checkInstallDestination(*p); !s) return s;
  }
  // The incoming release's own install files and unit template, as its
  // tool tells them, before anything is written. A release too old to tell
  // them leaves the host's as they are.
  std::optional<ReleaseFiles> incoming;
  if (!InstallFiles.empty()) {
    auto told = ops().releaseFiles(base::JoinPath({directory, "kavri-linux-" + ArchClient}));
    if (told) {
      incoming = std::move(*told);
    } else if (base::As<releaseUntold>(told.error()) != nullptr) {
      base::LogWarnf("upgrade: {}; the install's files are left as they are", told.error().text());
      progress("  " + told.error().text() + ",安装文件保持原样");
    } else {
      return base::Fail(base::Wrap(told.error(), "install files"));
    }
  }
  if (base::Status s = installLinuxUninstaller(directory); !s) {
    return base::Fail(base::Wrap(s.error(), "install uninstaller"));
  }
  // The install's other files first (the upgrade helper's units among
  // them): a host upgraded in place then holds what a fresh install of the
  // incoming release holds. The units stay whatever the outcome (the helper
  // serves either release, and a fixed one must not go back); the rest go
  // back when the upgrade fails.
  std::vector<InstallFileChange> written;
  if (incoming) {
    auto w = writeInstallFiles(incoming->View());
    if (!w) return base::Fail(base::Wrap(w.error(), "install files"));
    written = std::move(*w);
  }
  const std::string_view tmpl = incoming ? std::string_view(incoming->unitTemplate) : kUnitTemplate;
  base::Status st =
      ops().reconcileEligible(ctx) ? reconcileUnitAndRestartLinux(directory, tmpl) : installAndReexecLinux(directory);
  if (!st) {
    std::erase_if(written, [](const InstallFileChange& c) { return c.unit; });
    if (base::Status back = restoreInstallFiles(written); !back) {
      base::LogWarnf("upgrade: putting back the install's files: {}", back.error().text());
    }
  }
  return st;
}

std::pair<ApplyResult, base::Error> Manager::Apply(const base::Context& ctx, bool checkOnly) const {
  ApplyResult res;
  res.Current = SelfVersion;
  auto failed = [&](base::Error e) { return std::pair{res, std::move(e)}; };

  Release unlock = [] {};
  if (!UpgradeLockPath.empty()) {
    auto lock = AcquireUpgradeLock(UpgradeLockPath);
    if (!lock) return failed(lock.error());
    unlock = std::move(*lock);
  }
  struct Unlock {
    Release& fn;
    ~Unlock() { fn(); }
  } unlockAtEnd{unlock};
  // Under the lock no other run is live: the download directories of runs
  // that were killed go, whatever this run finds.
  if (!UpgradeLockPath.empty() && !checkOnly) removeDeadDownloads(tempRoot());

  auto manifest = fetchManifest(ctx);
  if (!manifest) return failed(base::Wrap(manifest.error(), "fetch manifest"));
  res.Latest = manifest->Version;
  res.Notes = manifest->Notes;

  const bool upToDate = TargetVersion.empty() ? !VersionLess(SelfVersion, res.Latest) : SelfVersion == res.Latest;
  // The programs are the release's but the agent runs another: an upgrade
  // cut short between the swap and the restart. It is finished (the
  // release downloaded again, the programs in place kept as they are, the
  // restart, the gates and the rollback of a normal run), never reported
  // up to date.
  bool finishing = false;
  if (upToDate && AgentVersion) {
    if (auto agent = AgentVersion(); agent) {
      finishing = AgentBehind(*agent, SelfVersion, res.Latest, !TargetVersion.empty());
      if (finishing) {
        base::Logf("upgrade: the programs are {} but the agent runs {}: finishing that upgrade", SelfVersion, *agent);
        progress(fmt::format("程序已是 {},agent 仍在运行 {}:完成上次中断的升级", SelfVersion, *agent));
      }
    }
  }
  if (upToDate && !finishing) {
    // Nothing newer: the install's files are brought to the release in
    // place, so a host that an older tool upgraded is mended at once.
    if (!checkOnly) mendInstallFiles();
    res.Status = 1;
    return {res, base::Error()};
  }
  if (!manifest->MinCompatibleVersion.empty() && VersionLess(SelfVersion, manifest->MinCompatibleVersion)) {
    return failed(base::Errorf("self version {} too old (min compatible {}); use manual install bundle", SelfVersion,
                               manifest->MinCompatibleVersion));
  }
  if (checkOnly) {
    res.Status = 2;
    return {res, base::Error()};
  }

  // The only check of what root installs is the manifest's digest, so the
  // manifest must come over a channel nobody between can change.
  auto coord = httpx::ParseUrl(CoordURL);
  if (coord && coord->scheme == "http" && !loopbackHost(coord->hostname)) {
    return failed(base::Errorf("download refused: release over plain http from {}", coord->Host()));
  }

  auto dir = makeTempDir();
  if (!dir) return failed(base::Wrap(dir.error(), "mktmp"));
  // Gone before the lock is released (destroyed first).
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeAtEnd{*dir};

  if (base::Status s = downloadAll(ctx, *dir, *manifest); !s) return failed(s.error());
  if (base::Status s = runInstall(ctx, *dir); !s) return failed(s.error());
  res.Status = 0;
  return {res, base::Error()};
}

}  // namespace kavri::upgrade
