// The upgrade driver: lock, manifest, the decisions, the download into a
// private temporary directory and the install.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/httpx/url.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

// "kavri-upgrade-<random decimal>" in $TMPDIR (else /tmp), mode 0700.
base::Result<std::string> makeTempDir() {
  const char* env = std::getenv("TMPDIR");
  const std::string root = env != nullptr && *env != '\0' ? env : "/tmp";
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
  if (base::Status s = installLinuxUninstaller(directory); !s) {
    return base::Fail(base::Wrap(s.error(), "install uninstaller"));
  }
  // The install's other files first (the upgrade helper's units among
  // them): a host upgraded in place then holds what a fresh install of
  // this release holds. They go back when the upgrade fails.
  auto written = writeInstallFiles();
  if (!written) return base::Fail(base::Wrap(written.error(), "install files"));
  base::Status st =
      ops().reconcileEligible(ctx) ? reconcileUnitAndRestartLinux(directory) : installAndReexecLinux(directory);
  if (!st && !written->empty()) {
    if (base::Status back = restoreInstallFiles(*written); !back) {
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

  auto manifest = fetchManifest(ctx);
  if (!manifest) return failed(base::Wrap(manifest.error(), "fetch manifest"));
  res.Latest = manifest->Version;
  res.Notes = manifest->Notes;

  const bool upToDate = TargetVersion.empty() ? !VersionLess(SelfVersion, res.Latest) : SelfVersion == res.Latest;
  if (upToDate) {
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
