// Coordination list, profile paths, the legacy migration marker and the
// local API socket's path.
#include <sys/stat.h>

#include <cerrno>

#include "cmd/agent/wiring.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/profile/profile.h"

namespace kavri::agentmain {

// Works out the coordinator list and the profile's file paths, and prepares the state and socket
// directories. The legacy migration is guarded by a marker written only after it succeeds, so a
// failed one is tried again at the next start. Paths resolved before the migration would miss a
// profile that it brings in. For the socket, one helper creates the directory and the other
// refuses a path held by something else.
std::vector<std::string> resolveBootstrapCoords(std::string_view flag, std::string_view fallback) {
  std::string_view v = base::TrimSpace(flag);
  if (v.empty()) v = fallback;
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing comma start equals the size, which gives one empty part that is dropped. For
  // "a,b" start goes 0, 2, 4, and 4 ends the loop.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string_view::npos) comma = v.size();
    auto part = base::TrimSpace(v.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

base::Result<ProfilePaths> resolveProfilePaths(const std::string& stateDir) {
  ProfilePaths p;
  // The machine key lies outside the profiles, so its path is set even when the returns below
  // leave the other fields empty.
  p.machineKeyPath = base::JoinPath({stateDir, "machine.key"});
  profile::Layout layout{stateDir};
  auto active = layout.Active();
  if (!active) return base::Fail(active.error());
  if (active->empty()) return p;
  struct stat st {};
  // An active profile without its directory is treated as none: active stays empty, and
  // restoreOrEnroll then restores no session.
  if (::stat(layout.Dir(*active).c_str(), &st) != 0) {
    base::LogWarnf(
        "agent: WARNING active profile {} 的目录不存在;按未登录启动。用 `kavri profile ls` 查看本机 profile,用 `kavri "
        "login` 重新登录",
        base::Quote(*active));
    return p;
  }
  p.active = *active;
  p.stateFile = layout.StateFile(*active);
  p.keyFile = layout.WGKeyFile(*active);
  p.certDir = layout.Dir(*active);
  return p;
}

base::Status atomicWriteMarker(const std::string& path) {
  const auto dir = base::DirPath(path);
  if (auto st = base::MkdirAll(dir, 0700); !st)
    return base::Fail(base::Error::WithCause(fmt::format("mkdir {}: {}", dir, st.error().text()), st.error()));
  base::WriteFileOptions wo;
  wo.mode = 0600;
  // Syncing the directory too lets the marker's name survive a power loss.
  wo.sync_dir = true;
  return base::WriteFileAtomic(path, "1\n", wo);
}

base::Status migrateLegacyOnce(const std::string& stateDir, const std::string& legacyStatePath) {
  const auto marker = base::JoinPath({stateDir, ".migrated"});
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return base::Ok();
  // Any error but absence stops here, since it is then unknown whether the migration was done.
  if (errno != ENOENT) return base::Fail(base::PathError("stat", marker, errno));
  profile::Layout layout{stateDir};
  auto r = profile::MigrateLegacy(layout, legacyStatePath);
  if (!r) return base::Fail(r.error());
  // Finding nothing to migrate is also a success, and the marker is still written.
  if (r->migrated) {
    auto active = layout.Active();
    base::Logf("agent: 已迁移到多 profile 布局(profile={},active={})", r->account,
               base::Quote(active ? *active : std::string()));
  }
  if (auto w = atomicWriteMarker(marker); !w)
    return base::Fail(
        base::Error::WithCause(fmt::format("write migrated marker {}: {}", marker, w.error().text()), w.error()));
  return base::Ok();
}

base::Status ensureSocketDir(const std::string& socketPath) {
  const auto dir = base::DirPath(socketPath);
  struct stat st {};
  // An existing directory keeps its mode; 0755 is used just for a new one.
  if (::stat(dir.c_str(), &st) == 0) return base::Ok();
  if (auto s = base::MkdirAll(dir, 0755); !s)
    return base::Fail(
        base::Error::WithCause(fmt::format("create socket directory {}: {}", dir, s.error().text()), s.error()));
  return base::Ok();
}

base::Status checkSocketPath(const std::string& socketPath) {
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0) return base::Ok();
  // A socket left by an earlier run passes. lstat looks at the path itself, so a symlink is
  // refused even if it leads to a socket.
  if (S_ISSOCK(st.st_mode)) return base::Ok();
  return base::Failf("{} exists and is not a socket; refusing to remove it", socketPath);
}

}  // namespace kavri::agentmain
