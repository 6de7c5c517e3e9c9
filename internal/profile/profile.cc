#include "internal/profile/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/keystore/keystore.h"

namespace kavri::profile {

namespace json = base::json;

namespace {

constexpr std::string_view kProfilesDir = "profiles";
constexpr std::string_view kStateName = "state.json";
constexpr std::string_view kWGKeyName = "wg.key";
constexpr std::string_view kCertsDir = "certs";
constexpr std::string_view kBundleNames[] = {"client.crt", "client.key", "coord-ca.crt"};

struct JWTClaims {
  std::string Sub;
  static json::Fields<JWTClaims> JsonFields() { return {{"sub", &JWTClaims::Sub}}; }
};

struct LegacyState {
  std::string Token;
  std::string RefreshToken;
  static json::Fields<LegacyState> JsonFields() {
    return {{"token", &LegacyState::Token}, {"refreshToken", &LegacyState::RefreshToken}};
  }
};

std::optional<std::pair<uid_t, gid_t>> CreatedOwner(const std::string& base) { return Layout{base}.CreatedOwner(); }

// MkdirAll(dir, 0700), giving every directory it makes below base the
// owner of base (CreatedOwner). The owner is set through a descriptor
// opened without following links.
base::Status MkdirOwned(const std::string& base, const std::string& dir) {
  std::vector<std::string> made;
  auto owner = CreatedOwner(base);
  if (owner) {
    const std::string root = base::CleanPath(base);
    for (std::string d = base::CleanPath(dir); d.size() > root.size() && d.starts_with(root + "/");
         d = base::DirPath(d)) {
      struct stat st {};
      if (::lstat(d.c_str(), &st) == 0) break;
      made.push_back(d);
    }
  }
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    auto fd = base::OpenFile(*it, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return base::Fail(fd.error());
    if (::fchown(fd->get(), owner->first, owner->second) != 0) {
      return base::Fail(base::PathError("chown", *it, errno));
    }
  }
  return base::Ok();
}

// Writes a small file of the layout atomically. The agent and the tool
// (often as root) both write these files: a replaced file keeps its owner,
// and a new one gets the state directory's owner, so both stay readable
// for the agent's service user.
base::Status AtomicWrite(const std::string& base, const std::string& path, std::string_view data) {
  std::string dir = base::DirPath(path);
  if (auto st = MkdirOwned(base, dir); !st) {
    return base::Fail(base::Wrapf(st.error(), "profile: mkdir {}", dir));
  }
  base::WriteFileOptions opts;
  opts.mode = 0600;
  opts.keep_owner = true;
  struct stat cur {};
  if (::lstat(path.c_str(), &cur) != 0) opts.owner = CreatedOwner(base);
  if (auto st = base::WriteFileAtomic(path, data, opts); !st) {
    return base::Fail(base::WrapSaveError(st.error(), "profile"));
  }
  return base::Ok();
}

// Removes the entry name of the directory dirfd, and everything below it
// when it is a directory, without ever following a symbolic link: a link
// is removed as a link. path names the entry in errors.
base::Status RemoveAllAt(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return base::Fail(base::PathError("unlinkat", path, errno));
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("openat", path, errno));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathError("fdopendir", path, e));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  base::Status result = base::Ok();
  for (const std::string& n : names) {
    if (auto st = RemoveAllAt(::dirfd(d), n, path + "/" + n); !st && result) result = st;
  }
  ::closedir(d);
  if (!result) return result;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("unlinkat", path, errno));
  }
  return base::Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether path lies inside the profile directory of an account other than
// `account`.
bool InsideOtherProfile(const Layout& layout, std::string_view account, std::string_view path) {
  auto rel = base::RelPath(layout.ProfilesDir(), path);
  if (!rel || *rel == "." || rel->starts_with("..")) return false;
  std::string_view first = *rel;
  first = first.substr(0, first.find('/'));
  return first != account;
}

// Moves src to dst unless dst exists already (or is src itself, or src is
// missing): a file in the profile is never replaced.
base::Status Adopt(const std::string& src, const std::string& dst) {
  if (base::CleanPath(src) == base::CleanPath(dst) || !Exists(src) || Exists(dst)) return base::Ok();
  std::string dir = base::DirPath(dst);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Wrapf(st.error(), "profile: mkdir {}", dir));
  }
  if (auto st = base::RenameNoReplace(src, dst); !st) {
    // Someone put a file there meanwhile: it stays, as an existing one would.
    if (base::IsErrno(st.error(), EEXIST)) return base::Ok();
    return base::Fail(base::Wrapf(st.error(), "profile: adopt {} → {}", src, dst));
  }
  return base::Ok();
}

// One step of the legacy migration: moves src (when it exists) to dst,
// failing rather than replacing a file that is already at dst.
base::Status MoveLegacy(const std::string& src, const std::string& dst) {
  if (!Exists(src)) return base::Ok();
  if (auto st = base::RenameNoReplace(src, dst); !st) {
    return base::Fail(base::Wrapf(st.error(), "profile: move {}", base::BasePath(src)));
  }
  return base::Ok();
}

}  // namespace

bool ValidAccountID(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c == '/' || c == '\\' || c == ':' || c < 32 || c == 127) return false;
  }
  return true;
}

base::Result<std::string> AccountIDFromJWT(std::string_view token) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Failf("profile: token is not a JWT");
  }
  auto payload = base::Base64Decode(token.substr(first + 1, second - first - 1), base::Base64::kRawURL);
  if (!payload) return base::Fail(base::Wrap(payload.error(), "profile: decode JWT payload"));
  JWTClaims claims;
  std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  if (auto st = json::Unmarshal(text, claims); !st) {
    return base::Fail(base::Wrap(st.error(), "profile: parse JWT payload"));
  }
  if (claims.Sub.empty()) return base::Failf("profile: JWT has no sub claim");
  return claims.Sub;
}

std::string DefaultStateFilePath() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
    return base::JoinPath({xdg, "kavri-agent", kStateName});
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return base::JoinPath({home, ".local", "state", "kavri-agent", kStateName});
}

std::optional<std::pair<uid_t, gid_t>> Layout::CreatedOwner() const {
  if (::geteuid() != 0) return std::nullopt;
  struct stat st {};
  if (::stat(Base.c_str(), &st) != 0 || (st.st_uid == 0 && st.st_gid == 0)) return std::nullopt;
  return std::pair{st.st_uid, st.st_gid};
}

std::string Layout::ProfilesDir() const { return base::JoinPath({Base, kProfilesDir}); }
std::string Layout::Dir(std::string_view account) const { return base::JoinPath({Base, kProfilesDir, account}); }
std::string Layout::StateFile(std::string_view account) const {
  return base::JoinPath({Base, kProfilesDir, account, kStateName});
}
std::string Layout::WGKeyFile(std::string_view account) const {
  return base::JoinPath({Base, kProfilesDir, account, kWGKeyName});
}
std::string Layout::ActiveFile() const { return base::JoinPath({Base, "active"}); }
std::string Layout::IndexFile() const { return base::JoinPath({Base, "index.json"}); }

base::Status Layout::EnsureDir(std::string_view account) const {
  if (!ValidAccountID(account)) {
    return base::Failf("profile: 拒绝创建 profile:{} 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)",
                       base::Quote(account));
  }
  std::string dir = Dir(account);
  if (auto st = MkdirOwned(Base, dir); !st) {
    return base::Fail(base::Wrapf(st.error(), "profile: mkdir {}", dir));
  }
  return base::Ok();
}

// The active pointer, the index and a legacy state file are small texts.
constexpr size_t kMaxProfileFileBytes = 16u << 20;

base::Result<std::string> Layout::Active() const {
  auto data = base::ReadRegularFile(ActiveFile(), kMaxProfileFileBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::string();
    return base::Fail(base::Wrap(data.error(), "profile: read active"));
  }
  std::string account(base::TrimSpace(*data));
  if (!account.empty() && !ValidAccountID(account)) {
    // A pointer such as "../x" would lead every profile path out of the
    // profiles directory.
    base::LogWarnf("profile: WARNING ignoring active pointer {}: not a valid account ID", base::Quote(account));
    return std::string();
  }
  return account;
}

base::Status Layout::SetActive(std::string_view account) const {
  if (!account.empty() && !ValidAccountID(account)) {
    return base::Failf("profile: 拒绝写活跃指针:{} 不是合法的账号 ID", base::Quote(account));
  }
  return AtomicWrite(Base, ActiveFile(), std::string(account) + "\n");
}

base::Result<std::map<std::string, std::string>> Layout::Index() const {
  std::map<std::string, std::string> index;
  auto data = base::ReadRegularFile(IndexFile(), kMaxProfileFileBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return index;
    return base::Fail(base::Wrap(data.error(), "profile: read index"));
  }
  if (!json::Unmarshal(*data, index)) index.clear();
  return index;
}

base::Status Layout::SaveIndex(const std::map<std::string, std::string>& index) const {
  std::string text = "{}";
  if (!index.empty()) {
    auto encoded = json::MarshalIndent(index);
    if (!encoded) return base::Fail(base::Wrap(encoded.error(), "profile: marshal index"));
    text = std::move(*encoded);
  }
  return AtomicWrite(Base, IndexFile(), text + "\n");
}

base::Status Layout::PutIndex(std::string_view email, std::string_view account) const {
  auto index = Index();
  if (!index) return base::Fail(index.error());
  (*index)[std::string(email)] = std::string(account);
  return SaveIndex(*index);
}

base::Status Layout::RemoveIndex(std::string_view account) const {
  auto index = Index();
  if (!index) return base::Fail(index.error());
  std::erase_if(*index, [&](const auto& entry) { return entry.second == account; });
  return SaveIndex(*index);
}

base::Status Layout::Remove(std::string_view account) const {
  if (!ValidAccountID(account)) {
    return base::Failf("profile: 拒绝删除:{} 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)",
                       base::Quote(account));
  }
  // The state directory belongs to the agent's service user, who could put
  // links anywhere in it: "profiles" is opened without following a link
  // and nothing below it is followed either.
  std::string profiles = ProfilesDir();
  int fd = ::open(profiles.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  base::Status st = base::Ok();
  if (fd < 0) {
    if (errno != ENOENT) st = base::Fail(base::PathError("open", profiles, errno));
  } else {
    st = RemoveAllAt(fd, std::string(account), Dir(account));
    ::close(fd);
  }
  if (!st) return base::Fail(base::Wrapf(st.error(), "profile: remove {}", account));
  return RemoveIndex(account);
}

base::Result<std::vector<Entry>> Layout::List() const {
  auto index = Index();
  if (!index) return base::Fail(index.error());
  std::map<std::string, std::string> email_of;
  for (const auto& [email, account] : *index) email_of[account] = email;

  std::vector<Entry> entries;
  std::string dir = ProfilesDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return entries;
    return base::Fail(base::Wrap(base::PathError("open", dir, errno), "profile: read profiles dir"));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The entry itself decides, not what a link would point at.
    if (::lstat(base::JoinPath({dir, name}).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Entry entry;
    entry.AccountID = name;
    if (auto it = email_of.find(name); it != email_of.end()) entry.Email = it->second;
    struct stat state {};
    if (::stat(StateFile(name).c_str(), &state) == 0) {
      entry.LastUsed = base::Time::Unix(state.st_mtim.tv_sec, state.st_mtim.tv_nsec);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.LastUsed.After(b.LastUsed); });
  return entries;
}

base::Status Layout::SaveWGKey(std::string_view account, const crypto::PrivateKey& key) const {
  if (!ValidAccountID(account)) {
    return base::Failf("profile: 拒绝落盘 wg.key:{} 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)",
                       base::Quote(account));
  }
  return keystore::Save(WGKeyFile(account), key);
}

base::Status Layout::AdoptKeyMaterial(std::string_view account, std::string_view key_path,
                                      std::string_view cert_dir) const {
  if (!ValidAccountID(account)) {
    return base::Failf("profile: 拒绝搬移密钥材料:{} 不是合法的账号 ID", base::Quote(account));
  }
  std::string dir = Dir(account);
  if (!key_path.empty() && !InsideOtherProfile(*this, account, key_path)) {
    if (auto st = Adopt(std::string(key_path), base::JoinPath({dir, kWGKeyName})); !st) return st;
  }
  if (!cert_dir.empty() && !InsideOtherProfile(*this, account, cert_dir)) {
    for (std::string_view name : kBundleNames) {
      if (auto st = Adopt(base::JoinPath({cert_dir, name}), base::JoinPath({dir, name})); !st) return st;
    }
  }
  return base::Ok();
}

base::Result<MigrateResult> MigrateLegacy(const Layout& layout, const std::string& legacy_state_path) {
  auto data = base::ReadRegularFile(legacy_state_path, kMaxProfileFileBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return MigrateResult{};
    return base::Fail(base::Wrap(data.error(), "profile: read legacy state"));
  }
  LegacyState legacy;
  if (auto st = json::Unmarshal(*data, legacy); !st) {
    return base::Fail(base::Wrap(st.error(), "profile: parse legacy state"));
  }
  if (legacy.Token.empty()) return MigrateResult{};
  auto account = AccountIDFromJWT(legacy.Token);
  if (!account) {
    return base::Fail(base::Wrap(account.error(), "profile: cannot derive account from legacy token"));
  }
  if (auto st = layout.EnsureDir(*account); !st) return base::Fail(st.error());

  // Nothing in the profile is ever replaced. The state file moves last, so
  // that until it has moved a retry redoes whatever is left; a retry after
  // a failure half way finds the moved files gone from the old place and
  // goes on with the rest.
  std::string legacy_dir = base::DirPath(legacy_state_path);
  std::string dir = layout.Dir(*account);
  std::string key_src = base::JoinPath({legacy_dir, kWGKeyName});
  std::string key_dst = base::JoinPath({dir, kWGKeyName});
  std::string state_dst = base::JoinPath({dir, kStateName});
  // A tunnel key or a session on both sides cannot be merged: which key
  // belongs to which session is unknown, so stop before anything moves.
  for (const auto& [src, dst] : {std::pair{key_src, key_dst}, std::pair{legacy_state_path, state_dst}}) {
    if (Exists(src) && Exists(dst)) {
      return base::Fail(
          base::Wrapf(base::LinkError("rename", src, dst, EEXIST), "profile: move {}", base::BasePath(src)));
    }
  }
  if (auto st = MoveLegacy(key_src, key_dst); !st) return base::Fail(st.error());
  // Certificates can be issued again: one already in the profile is kept
  // and the old one stays where it is.
  for (std::string_view name : kBundleNames) {
    std::string src = base::JoinPath({legacy_dir, kCertsDir, name});
    std::string dst = base::JoinPath({dir, name});
    if (Exists(dst)) continue;
    if (auto st = MoveLegacy(src, dst); !st) return base::Fail(st.error());
  }
  // The file that was read, whatever its name, becomes state.json.
  if (auto st = MoveLegacy(legacy_state_path, state_dst); !st) return base::Fail(st.error());
  // The session now lives in the profile: point at it at once.
  auto active = layout.Active();
  if (!active) return base::Fail(active.error());
  if (active->empty()) {
    if (auto st = layout.SetActive(*account); !st) return base::Fail(st.error());
  }
  return MigrateResult{*account, true};
}

}  // namespace kavri::profile
