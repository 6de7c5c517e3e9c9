#include "internal/agentstate/agentstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace kavri::agentstate {

namespace json = base::json;

json::Fields<DerpCache> DerpCache::JsonFields() {
  return {
      {"regionId", &DerpCache::RegionID},
      {"savedAt", &DerpCache::SavedAt},
  };
}

json::Fields<AgentState> AgentState::JsonFields() {
  using S = AgentState;
  constexpr unsigned kOmit = json::kOmitEmpty;
  return {
      {"version", &S::Version},
      {"activeExitNodeId", &S::ActiveExitNodeID, kOmit},
      {"lastDerp", &S::LastDerp, kOmit},
      {"token", &S::Token, kOmit},
      {"deviceId", &S::DeviceID, kOmit},
      {"forceRelay", &S::ForceRelay, kOmit},
      {"multiRelay", &S::MultiRelay, kOmit},
      {"refreshToken", &S::RefreshToken, kOmit},
      // Times are marked but always written.
      {"refreshExpiresAt", &S::RefreshExpiresAt, kOmit},
      {"keyExpiryDisabled", &S::KeyExpiryDisabled, kOmit},
      {"qualityRerouteMode", &S::QualityRerouteMode, kOmit},
      {"reexecPendingUp", &S::ReexecPendingUp, kOmit},
      {"lastReexecAt", &S::LastReexecAt, kOmit},
      {"relaySelfHeal", &S::RelaySelfHeal, kOmit},
      {"linkStability", &S::LinkStability, kOmit},
      {"recoverSymmetry", &S::RecoverSymmetry, kOmit},
      {"exemptIPs", &S::ExemptIPs, kOmit},
      {"acceptRoutes", &S::AcceptRoutes, kOmit},
      {"routeAcceptPeers", &S::RouteAcceptPeers, kOmit},
      {"forwardNat", &S::ForwardNAT, kOmit},
      {"splitDns", &S::SplitDNS, kOmit},
      {"exitLanAccess", &S::ExitLanAccess, kOmit},
      {"exitDns", &S::ExitDNS, kOmit},
      {"exitDnsDisabled", &S::ExitDNSDisabled, kOmit},
      {"coordServers", &S::CoordServers, kOmit},
      {"migratedAdvertiseFlag", &S::MigratedAdvertiseFlag, kOmit},
      {"installedSubnetCidrs", &S::InstalledSubnetCidrs, kOmit},
      {"exitRoutesMarked", &S::ExitRoutesMarked, kOmit},
  };
}

// A state file is a few kilobytes; anything far larger is not ours.
constexpr size_t kMaxStateBytes = 16u << 20;

namespace {

// Load, optionally treating a symbolic link at path as a missing file.
base::Result<AgentState> LoadFile(const std::string& path, bool no_follow) {
  auto data = base::ReadRegularFile(path, kMaxStateBytes, no_follow);
  if (!data && no_follow && base::IsErrno(data.error(), ELOOP)) return AgentState{};
  if (!data) {
    if (base::IsNotExist(data.error())) return AgentState{};
    return base::Fail(base::Wrapf(data.error(), "agentstate: read {}", path));
  }
  AgentState st;
  st.Version = 0;  // a file without "version" is not version 1
  if (auto r = json::Unmarshal(*data, st); !r) {
    return base::Fail(base::Wrapf(r.error(), "agentstate: parse {}", path));
  }
  if (st.Version != kVersion) {
    return base::Failf("agentstate: file {} has version {}, want {}", path, st.Version, kVersion);
  }
  return st;
}

base::Status SaveWith(const std::string& path, AgentState* state, const base::WriteFileOptions& opts) {
  if (state == nullptr) return base::Failf("agentstate: nil state");
  if (state->Version == 0) state->Version = kVersion;
  std::string dir = base::DirPath(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Wrapf(st.error(), "agentstate: mkdir {}", dir));
  }
  auto text = Encode(*state);
  if (!text) return base::Fail(base::Wrap(text.error(), "agentstate: marshal"));
  if (auto st = base::WriteFileAtomic(path, *text, opts); !st) {
    const std::string& msg = st.error().text();
    if (opts.owner && msg.starts_with("chown ")) {
      // The kit names the temporary file it made: "chown <tmp>: <errno>".
      std::string tmp = msg.substr(6, msg.find(": ") - 6);
      return base::Fail(
          base::Wrapf(st.error(), "agentstate: chown {} to {}:{}", tmp, opts.owner->first, opts.owner->second));
    }
    return base::Fail(base::WrapSaveError(st.error(), "agentstate"));
  }
  return base::Ok();
}

}  // namespace

base::Result<AgentState> Load(const std::string& path) { return LoadFile(path, false); }

base::Result<std::string> Encode(const AgentState& state) { return json::MarshalIndent(state); }

base::Status Save(const std::string& path, AgentState* state) {
  base::WriteFileOptions opts;
  opts.mode = 0600;
  // The tool, running as root, rewrites the file of an agent that runs as
  // a service user: the file must stay readable for its owner.
  opts.keep_owner = true;
  return SaveWith(path, state, opts);
}

base::Status SaveAs(const std::string& path, uid_t uid, gid_t gid, AgentState* state) {
  base::WriteFileOptions opts;
  opts.mode = 0600;
  opts.owner = std::pair{uid, gid};
  return SaveWith(path, state, opts);
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

namespace {

// Creates the lock file when it is missing, owned by the owner of its
// directory: a lock file made by root would shut the agent's service user
// out of every later update. The file is made in the directory walked
// once, and that same directory gives the owner.
base::Status CreateLockFile(const std::string& lock_path) {
  auto dir = base::OpenDir(base::DirPath(lock_path));
  if (!dir) return base::Fail(base::PathError("open", lock_path, base::ErrnoOf(dir.error())));
  const std::string name = base::BasePath(lock_path);
  base::UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return base::Ok();
    return base::Fail(base::PathError("open", lock_path, errno));
  }
  if (::geteuid() != 0) return base::Ok();
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return base::Fail(base::PathError("stat", base::DirPath(lock_path), errno));
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    return base::Fail(base::PathError("chown", lock_path, errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<base::FileLock> Lock(const std::string& path, base::Duration timeout) {
  std::string lock_path = LockPath(path);
  std::string dir = base::DirPath(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Wrapf(st.error(), "agentstate: mkdir {}", dir));
  }
  if (auto st = CreateLockFile(lock_path); !st) {
    return base::Fail(base::Wrapf(st.error(), "agentstate: lock {}", lock_path));
  }
  base::FileLockOptions opts;
  opts.timeout = timeout;
  // Updates take a few milliseconds; poll often enough that a waiter does
  // not sit out a long pause after the holder is done.
  opts.retry = std::chrono::milliseconds(2);
  auto lock = base::FileLock::Acquire(lock_path, opts);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "agentstate: lock {}", lock_path));
  return lock;
}

base::Status Update(const std::string& path, const std::function<void(AgentState&)>& change,
                    const UpdateOptions& opts) {
  auto lock = Lock(path, opts.lock_timeout);
  if (!lock) return base::Fail(lock.error());
  auto loaded = LoadFile(path, opts.no_follow);
  if (!loaded) {
    // A FIFO, a device or an oversized file at the path is not a record
    // gone bad: it is left as it is, fabricate or not.
    const base::Error& err = loaded.error();
    if (!opts.fabricate || base::Is(err, base::kErrNotRegularFile) || base::IsErrno(err, EFBIG)) {
      return base::Fail(err);
    }
    loaded = AgentState{};
  }
  change(*loaded);
  if (opts.owner) return SaveAs(path, opts.owner->first, opts.owner->second, &*loaded);
  return Save(path, &*loaded);
}

}  // namespace kavri::agentstate
