// Account profiles at login: a running agent never moves from one account
// to another (its key and certificate paths are fixed at start), so logins
// and enrolments for another account are refused, the first login on a
// machine without a profile creates one, and an enrolment that lost the
// race for the active pointer is stored for its account without being
// taken over.
#include <filesystem>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/profile/profile.h"

namespace kavri::agent {

const base::Error ErrProfileActive = base::Error::Sentinel("agent: another profile is active on this machine");
// Carried as the cause of every error that landEnrollmentWithoutClaiming returns, so callers can
// match it with base::Is whatever the message says.
const base::Error ErrEnrollNotClaimed =
    base::Error::Sentinel("agent: enrollment landed on disk but this process did not claim it");

namespace {

bool isDir(const std::string& path) {
  // The error_code overload does not throw: a missing path or one that cannot be examined simply
  // gives false.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The live active account, or empty: an unreadable or empty pointer, or one
// naming a missing directory, counts as none.
std::string liveActiveProfile(const std::string& stateDir) {
  profile::Layout layout{stateDir};
  auto active = layout.Active();
  if (!active || active->empty()) return "";
  if (!isDir(layout.Dir(*active))) return "";
  return *active;
}

}  // namespace

// Gives the live active account and whether there is one. An empty stateDir means no profiles are
// in use, so nothing blocks.
std::pair<std::string, bool> activeProfileBlocksEnroll(const std::string& stateDir) {
  if (stateDir.empty()) return {"", false};
  std::string active = liveActiveProfile(stateDir);
  return {active, !active.empty()};
}

std::pair<std::string, bool> crossAccountProfileConflict(const std::string& stateDir, const std::string& accountID) {
  if (stateDir.empty()) return {"", false};
  std::string active = liveActiveProfile(stateDir);
  if (active.empty()) return {"", false};
  // A login that names no account cannot be shown to match the active one, so it counts as a
  // conflict. With acct-1 active, acct-1 gives false, while acct-2 and an empty ID both give true.
  if (accountID.empty()) return {active, true};
  return {active, active != accountID};
}

// Creates the account's directory and returns a persister over its state file. The active pointer
// and the agent's own paths stay as they are. Null means that the directory could not be made.
std::shared_ptr<StatePersister> profilePersisterWithoutClaiming(const std::string& stateDir,
                                                                const std::string& accountID) {
  profile::Layout layout{stateDir};
  if (auto st = layout.EnsureDir(accountID); !st) {
    base::LogWarnf("agent: 为 {} 建 profile 目录失败:{}", accountID, st.error());
    return nullptr;
  }
  return NewFilePersister(layout.StateFile(accountID));
}

// Works in two stages: first the disk (directory, key material, active pointer), then the agent's
// own paths. Each disk step returns null on failure, so the agent is switched over only after all
// of them worked. Null is also the normal answer when no new profile is needed, so callers cannot
// read it as an error.
std::shared_ptr<StatePersister> Agent::establishProfileForLogin(const std::string& stateDir,
                                                                const protocol::AuthToken& token) {
  if (stateDir.empty()) return nullptr;
  const std::string& account = token.AccountID;
  if (account.empty()) {
    base::LogWarnf("agent: login response carried no account id; cannot establish a profile for it");
    return nullptr;
  }
  profile::Layout layout{stateDir};
  auto active = layout.Active();
  // Stricter than liveActiveProfile, which treats an unreadable pointer as none. Here that would
  // let the login overwrite a pointer that may name another account.
  if (!active) {
    base::LogWarnf("agent: check active profile at login: {}", active.error());
    return nullptr;
  }
  if (!active->empty()) {
    // A live profile is left alone, whichever account it names. Only a pointer to a missing
    // directory is replaced.
    if (isDir(layout.Dir(*active))) return nullptr;
    base::Logf("agent: active profile {} points at a missing directory; login replaces it with {}",
               base::Quote(*active), account);
  }
  if (auto st = layout.EnsureDir(account); !st) {
    base::LogWarnf("agent: create profile dir for {} at login: {}", account, st.error());
    return nullptr;
  }
  std::string keyFile, certDir;
  {
    // The two paths are copied under the mutex so that the file work below runs without holding
    // it.
    std::lock_guard lk(mu);
    keyFile = session.wgKeyFile;
    certDir = session.certDir;
  }
  if (auto st = layout.AdoptKeyMaterial(account, keyFile, certDir); !st) {
    base::LogWarnf("agent: move key material into profile {} at login: {}", account, st.error());
    return nullptr;
  }
  // The pointer is written after the directory and the keys, so it does not name a profile whose
  // preparation failed.
  if (auto st = layout.SetActive(account); !st) {
    base::LogWarnf("agent: set active profile to {} at login: {}", account, st.error());
    return nullptr;
  }
  auto p = NewFilePersister(layout.StateFile(account));
  // From here the running agent uses the new profile. The refresh callbacks are wired last, once
  // the persister and the paths are in place.
  SetStatePersister(p);
  SetCertDir(layout.Dir(account));
  SetWGKeyFile(layout.WGKeyFile(account));
  WireRefreshCallbacks(apiClient());
  base::Logf(
      "agent: established profile {} for this login (no profile was active on this machine); state/wg.key/certs now "
      "live in {}",
      account, layout.Dir(account));
  return p;
}

// Stores an enrolment for its own account while another account stays active. It always returns an
// error, even when everything was written, because the process has not taken the enrolment over.
// The active pointer, the active account's files and the agent's in-memory session are not
// changed. The message lists what reached the disk, since the auth key is already used up.
base::Error Agent::landEnrollmentWithoutClaiming(const std::string& stateDir, const std::string& activeAccount,
                                                 const protocol::RegisterDeviceWithKeyResponse& reply, bool minted,
                                                 const crypto::PrivateKey& mintedKey) {
  const std::string& dev = reply.Device.ID;
  const std::string& b = reply.AccountID;
  const std::string& a = activeAccount;
  // The ID comes from the server reply and becomes a directory name under profiles, so it is
  // checked before any path is built from it.
  if (!profile::ValidAccountID(b)) {
    base::LogErrorf(
        "agent: LoginWithAuthKey: ERROR 入册在服务端已完成(设备 {}),但响应里的 accountID {} 不是合法的账号 ID —— "
        "本机【一个文件都不写】。活跃指针属于 {},本进程未接管这次入册,状态回到入册前。auth key 已被消耗,重试同一把必然 "
        "key_already_used;coord 上那条设备行需要按上面这个 device id 人工认领或清理",
        dev, base::Quote(b), a);
    return base::Error::WithCause(fmt::format("register-with-key: 入册在服务端已完成(设备 {}),但 coord 回的 accountID "
                                              "{} 不合法,本机没有落盘、也没有接管: {}",
                                              dev, base::Quote(b), ErrEnrollNotClaimed.text()),
                                  ErrEnrollNotClaimed);
  }
  auto p = profilePersisterWithoutClaiming(stateDir, b);
  if (!p) {
    return base::Error::WithCause(
        fmt::format("register-with-key: 入册在服务端已完成(设备 {},账号 {}),但本机建不出 profiles/{}/ —— "
                    "凭据与密钥随进程消失,活跃指针仍属于 {}: {}",
                    dev, b, b, a, ErrEnrollNotClaimed.text()),
        ErrEnrollNotClaimed);
  }
  // The key is written only if this enrolment minted one. A failure here does not stop the
  // credentials below from being saved, and the closing message tells the two outcomes apart.
  const bool keyWritten = minted && persistMintedEnrollKey(stateDir, b, mintedKey);
  // The fabricating form is needed because the reply's credentials exist nowhere else on this
  // machine: an unreadable state file must not block them. A readable record keeps its other
  // fields.
  auto saved = mutateStateFabricating(p, [&reply](agentstate::AgentState& rec) {
    rec.Token = reply.Token;
    rec.DeviceID = reply.Device.ID;
    // A reply without a refresh token leaves the stored token, its expiry and the flag as they
    // were.
    if (!reply.RefreshToken.empty()) {
      rec.RefreshToken = reply.RefreshToken;
      rec.RefreshExpiresAt = reply.RefreshExpiresAt;
      // With a refresh token present, a zero expiry time means that the key does not expire.
      rec.KeyExpiryDisabled = reply.RefreshExpiresAt.IsZero();
    }
  });
  if (!saved) {
    base::LogWarnf(
        "agent: LoginWithAuthKey: 把未接管的入册凭据写进 profiles/{}/state.json 失败:{} —— 设备 {} 的 token "
        "随进程消失(wg.key "
        "若已落盘则仍在);要认回它请 `kavri login <账号 {} 的邮箱>`",
        b, saved.error(), dev, b);
  }
  // Used only in the messages below. It is the directory this process is bound to, not that of the
  // enrolled account, which is why the certificate is not written there.
  std::string certDir = CertDir();
  if (reply.ClientCert) {
    base::Logf(
        "agent: LoginWithAuthKey: 本次入册的 mTLS 证书【丢弃不存】—— 本进程启动时绑定的 cert dir 是 "
        "{},写下去就是覆盖【那个】"
        "profile 的身份;而写进 profiles/{}/ 等于在空目录上无条件接受一个新信任锚。账号 {} 下次真正登录时会重新拿一份",
        certDir, b, b);
  }
  std::string written;
  if (saved) {
    // Three outcomes for a saved record: key written, key minted but not written, no key minted.
    // If the save failed, only the key can have reached the disk.
    if (keyWritten) {
      written = "state.json(token/deviceID/refresh)与 wg.key";
    } else if (minted) {
      written = "state.json(token/deviceID/refresh);wg.key 落盘失败(见上面的 WARNING)";
    } else {
      written =
          "state.json(token/deviceID/refresh);本次入册没有铸新钥(本机没有 machine "
          "key),设备行上的公钥是本进程当前那把、不在"
          "这个目录里";
    }
  } else {
    written = keyWritten ? "wg.key;state.json 写入失败(见上面的日志)" : "什么都没写成";
  }
  // The placeholders are filled by position, and both account IDs appear several times, so a
  // change to the text must keep the argument list in step.
  return base::Error::WithCause(
      fmt::format(
          "register-with-key: 入册在服务端已完成(设备 {},账号 {}),但本机【没有接管】——注册期间活跃 profile 被写成了 "
          "{}。【已写入】profiles/{}/ 下的 {};【未写入】活跃指针、mTLS 证书、{} "
          "的任何文件;【未改变】本进程未接管这次入册,"
          "状态回到入册前;本进程启动时绑定的 state/cert 位置({})与 {} 的任何文件都一字未动;【正确做法】auth key "
          "已被消耗(重试同"
          "一把必然 key_already_used):要把这台机器改投 {},请 `kavri login <账号 {} 的邮箱>`(它是 "
          "load-merge,会保留上面这个 "
          "deviceID 与 VIP);若这台机器本就该留在 {},则不需要任何动作: {}",
          dev, b, a, b, written, a, certDir, a, b, b, a, ErrEnrollNotClaimed.text()),
      ErrEnrollNotClaimed);
}

void Agent::clearActiveProfile() {
  std::string stateDir = StateDir();
  if (stateDir.empty()) return;
  // Only the pointer is emptied; the profile directory stays. liveActiveProfile then reports none,
  // so the next login or enrolment is no longer blocked.
  if (auto st = profile::Layout{stateDir}.SetActive(""); !st) {
    base::LogWarnf("agent: logout: 清空活跃 profile 指针失败:{} —— 下次启动可能仍以该账号登录", st.error());
  }
}

}  // namespace kavri::agent
