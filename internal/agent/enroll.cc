// Enrolment with an auth key, and the registration request of bring-up.
// Both carry the same machine-key proof; an enrolment of a machine with a
// machine key mints a fresh tunnel key so that every enrolment gets a
// public key of its own, keeping the old key file beside the new one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/crypto/authkey.h"
#include "internal/profile/profile.h"
#include "internal/version/version.h"

namespace kavri::agent {

namespace {

// Old key files kept beside wg.key after enrolments.
constexpr size_t kKeepStaleKeys = 3;

// The zeroed buffer and the length of one less keep a terminating NUL even if the name is cut
// short. Failure gives an empty string, which LoginWithAuthKeySelf passes on as the hostname.
std::string systemHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// YYYYMMDDThhmmss.nnnnnnnnnZ of t in UTC.
std::string staleStamp(base::Time t) { return t.UTC().Format("20060102T150405.000000000Z"); }

// Removes all but the newest kKeepStaleKeys "<key>.stale-" siblings; the
// stamp sorts by time.
void pruneStaleKeys(const std::string& keyPath) {
  namespace fs = std::filesystem;
  const fs::path key(keyPath);
  const std::string prefix = key.filename().string() + ".stale-";
  std::vector<std::string> stale;
  std::error_code ec;
  // An error opening the directory gives an empty range, so nothing is pruned.
  for (const auto& e : fs::directory_iterator(key.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) stale.push_back(e.path().string());
  }
  if (stale.size() <= kKeepStaleKeys) return;
  std::sort(stale.begin(), stale.end());
  // With five files, i takes 0 and 1 and the newest three stay. The sum on the left avoids an
  // unsigned subtraction that could wrap.
  for (size_t i = 0; i + kKeepStaleKeys < stale.size(); i++) {
    if (!fs::remove(stale[i], ec) && ec) base::Logf("agent: remove old key {}: {}", stale[i], ec.message());
  }
}

}  // namespace

// Takes the hostname from the override, else from the system. mu is released before
// LoginWithAuthKey, which locks it again.
base::Result<bool> Agent::LoginWithAuthKeySelf(const base::Context& ctx, const std::string& authKey) {
  if (authKey.empty()) return base::Failf("login-with-key: auth key 不能为空");
  std::string hostname;
  {
    std::lock_guard lk(mu);
    hostname = session.hostnameOverride;
  }
  if (hostname.empty()) hostname = systemHostname();
  return LoginWithAuthKey(ctx, authKey, hostname, "linux");
}

// Has three outcomes: a new key, an empty result that tells the caller to keep its present key,
// and an error, given only when key generation fails. A key is minted only if the machine key
// exists and the auth key parses, since without that proof each enrolment under a new public key
// would create another device row.
base::Result<Agent::mintResult> Agent::mintEnrollmentKey(const std::string& authKey) const {
  bool hasMachineKey;
  {
    std::lock_guard lk(mu);
    hasMachineKey = session.machineKey != machinekey::Key{};
  }
  if (!hasMachineKey) {
    base::Logf(
        "agent: LoginWithAuthKey: 本机没有 machine key(--no-state?),注册将走无机器身份的老路径:这条设备行不参与 "
        "re-attach "
        "与隐式 detach,因此【也不】铸新 WG 密钥(换公钥会让每次入册新建一条设备行)");
    return mintResult{};
  }
  if (auto parsed = crypto::ParseAuthKey(authKey); !parsed) {
    base::LogWarnf(
        "agent: LoginWithAuthKey: auth key 解析不出 keyID({});本次注册不带 machine key proof,coord "
        "会给出权威的格式判定,"
        "因此【也不】铸新 WG 密钥",
        parsed.error());
    return mintResult{};
  }
  auto key = crypto::GenerateKey();
  if (!key) return base::Fail(base::Wrap(key.error(), "mint enrollment key"));
  return mintResult{true, *key};
}

// Gives a request of one of two kinds. With a minted key it carries the machine key, issue time
// and proof, and the key travels back in mintedKey for the caller to install; otherwise it names
// the session's tunnel key and no machine identity.
base::Result<Agent::registerWithKeyRequest> Agent::buildRegisterWithKeyRequest(const std::string& authKey,
                                                                               const std::string& hostname,
                                                                               const std::string& os, base::Time now) {
  auto mint = mintEnrollmentKey(authKey);
  if (!mint) return base::Fail(mint.error());
  registerWithKeyRequest out;
  out.req.AuthKey = authKey;
  out.req.Hostname = hostname;
  out.req.OS = os;
  out.req.Version = version::Version();
  if (mint->minted) {
    out.minted = true;
    out.mintedKey = mint->key;
    out.req.PublicKey = mint->key.Public().Base64();
    machinekey::Key mk;
    {
      std::lock_guard lk(mu);
      mk = session.machineKey;
    }
    // Minting required this same parse to succeed, so parsed holds a value here.
    auto parsed = crypto::ParseAuthKey(authKey);
    out.req.MachineKey = mk.PublicText();
    out.req.IssuedAt = now.UTC();
    // The purpose text plus the auth key's ID stands where buildRegisterRequest signs the account
    // ID, as the account isn't known before the reply. The signed public key and time must be the
    // very ones sent.
    auto proof = machinekey::Sign(mk, out.req.MachineKey, std::string(machinekey::kEnrollPurpose) + parsed->id,
                                  out.req.PublicKey, out.req.IssuedAt);
    if (!proof) return base::Fail(proof.error());
    out.req.MachineKeyProof = *proof;
    return out;
  }
  // Held across generation, so that two callers can't both find no key and create different ones.
  std::lock_guard lk(mu);
  if (session.wgKey.IsZero()) {
    auto key = crypto::GenerateKey();
    if (!key) return base::Fail(base::Wrap(key.error(), "generate key"));
    session.wgKey = *key;
  }
  out.req.PublicKey = session.wgKey.Public().Base64();
  return out;
}

// Returns true only once the new key is in its file; the false cases are logged and the enrolment
// stands.
bool Agent::persistMintedEnrollKey(const std::string& stateDir, const std::string& accountID,
                                   const crypto::PrivateKey& key) const {
  if (stateDir.empty()) {
    base::LogWarnf(
        "agent: LoginWithAuthKey: WARNING 铸出了新 WG 密钥但本机没有 state dir,它只活在本进程内存里,重启即丢 —— "
        "下次启动会用盘上那把旧密钥注册");
    return false;
  }
  // The ID comes from the server's reply and becomes part of a file path, so it's checked before
  // any path is built.
  if (!profile::ValidAccountID(accountID)) {
    base::LogErrorf(
        "agent: LoginWithAuthKey: ERROR coord 回了畸形 accountID {} —— 不挪动、不写入任何文件;本次入册铸出的 WG "
        "密钥只活在本进程内存里,下次启动会现生成一把新钥并经 machine-key re-attach 认回本设备行",
        base::Quote(accountID));
    return false;
  }
  profile::Layout layout{stateDir};
  const std::string k = layout.WGKeyFile(accountID);
  const std::string stale = k + ".stale-" + staleStamp(wallNow());
  // The old key is moved aside before the new one is written. ENOENT means there was none to keep;
  // after another error the write still goes ahead and replaces the old file without a backup.
  if (::rename(k.c_str(), stale.c_str()) != 0) {
    if (errno != ENOENT) {
      base::LogWarnf(
          "agent: LoginWithAuthKey: WARNING 没能把旧密钥 {} 改名备份({})—— "
          "下面仍会用本次入册铸出的新密钥【原地覆盖】它,"
          "所以盘上与 coord 是一致的、不需要人工动手;代价只是这台机器没有可回滚到旧密钥的副本了",
          k, base::LinkError("rename", k, stale, errno));
    }
  } else {
    ::chmod(stale.c_str(), 0600);
    pruneStaleKeys(k);
  }
  if (auto st = layout.SaveWGKey(accountID, key); !st) {
    base::LogWarnf(
        "agent: LoginWithAuthKey: WARNING 把本次入册的新 WG 密钥写入 {} 失败:{} —— 旧密钥已挪到 "
        "{};下次启动会现生成一把新密钥并经 "
        "machine-key re-attach 认回本设备行(可自愈,但会多一次公钥改写)",
        k, st.error(), stale);
    return false;
  }
  base::Logf("agent: LoginWithAuthKey: 本次入册使用了现生成的新 WG 密钥,已写入 {}", k);
  return true;
}

// True means a minted key was written to disk; false is a success too, with the session key reused
// or the minted one held in memory only. sessionOpMu is held throughout, so enrolments don't
// overlap, while mu is taken in short spans and not held over the request. The order is: check
// state and active profile, send, check the account, install tokens and session, set up the
// profile, store the key, save the record.
base::Result<bool> Agent::LoginWithAuthKey(const base::Context& ctx, const std::string& authKey,
                                           const std::string& hostname, const std::string& os) {
  std::lock_guard op(sessionOpMu);
  agent::State prev;
  std::string stateDir;
  {
    std::lock_guard lk(mu);
    prev = lifecycle.state;
    stateDir = lifecycle.stateDir;
  }
  // Enrolment may swap the tunnel key: never under a running tunnel.
  if (prev != agent::State::kLoggedOut && prev != agent::State::kLoggedIn) {
    return base::Failf("register-with-key: agent in state {}, need logged_out or logged_in", base::Quote(String(prev)));
  }
  // Done before the request so that a refusal doesn't use up the auth key.
  if (auto [active, blocks] = activeProfileBlocksEnroll(stateDir); blocks) {
    return base::Fail(base::Error::WithCause(
        fmt::format(
            "register-with-key: 本机当前的活跃 profile 属于账号 {};要把这台机器改投到别的账号,请先 `kavri logout`(或 "
            "`kavri logout --purge` 彻底交出本机) —— 已中止,auth key 未被消耗: {}",
            active, ErrProfileActive.text()),
        ErrProfileActive));
  }
  {
    std::lock_guard lk(mu);
    setStateLocked(agent::State::kLoggingIn);
  }
  auto built = buildRegisterWithKeyRequest(authKey, hostname, os, wallNow());
  // The state is already kLoggingIn, so failures from here on have to put prev back.
  if (!built) {
    restoreState(prev);
    return base::Fail(base::Wrap(built.error(), "register-with-key"));
  }
  const auto& req = built->req;
  auto c = apiClient();
  std::string answeredBy;
  auto reply = c->RegisterDeviceWithKey(ctx, req.AuthKey, req.PublicKey, req.Hostname, req.OS, req.Version,
                                        req.MachineKey, req.MachineKeyProof, req.IssuedAt, &answeredBy);
  if (!reply) {
    {
      std::lock_guard lk(mu);
      setStateLocked(prev);
      const auto* api = base::As<apiclient::APIError>(reply.error());
      // Standby is noted in the session, but this login still fails and prev is restored.
      if (api && api->Status == 503 && api->Code == apiclient::kStandbyReadOnly) {
        session.controlPlaneStandby = true;
        session.everSawStandby503 = true;
        base::Logf(
            "agent: coord in standby (read-only) — registration deferred; auth-key NOT consumed, will retry primary");
      }
    }
    return base::Fail(base::Wrap(reply.error(), "register-with-key"));
  }
  {
    std::lock_guard lk(mu);
    session.controlPlaneStandby = false;
  }
  // The account is known only from the reply, so this check can't come earlier. On a conflict the
  // method returns before the tokens, device and tunnel key below are installed.
  if (auto [active, conflict] = crossAccountProfileConflict(stateDir, reply->AccountID); conflict) {
    restoreState(prev);
    agentMetrics().enrollUnclaimed.Inc();
    return base::Fail(landEnrollmentWithoutClaiming(stateDir, active, *reply, built->minted, built->mintedKey));
  }

  c->SetTokens(reply->Token, reply->RefreshToken);
  c->SetDeviceID(reply->Device.ID);
  std::shared_ptr<StatePersister> persister;
  {
    std::lock_guard lk(mu);
    session.token = static_cast<const protocol::AuthToken&>(*reply);
    session.device = reply->Device;
    setStateLocked(agent::State::kLoggedIn);
    session.rebootstrapFirstFail = base::Time{};
    session.reauthReason.clear();
    stateDir = lifecycle.stateDir;
    persister = lifecycle.statePersister;
  }
  auto established = establishProfileForLogin(stateDir, *reply);
  bool keyWritten = false;
  if (built->minted) {
    {
      std::lock_guard lk(mu);
      // Swapped only now that the server has accepted the public half; a failure before this
      // leaves the old key in use.
      session.wgKey = built->mintedKey;
    }
    if (established) {
      keyWritten = persistMintedEnrollKey(stateDir, reply->AccountID, built->mintedKey);
    } else {
      base::LogWarnf(
          "agent: LoginWithAuthKey: WARNING 本次入册铸了新 WG 密钥,但这台机器的 profile "
          "没有建立起来(活跃指针未写,见上面的 "
          "establishProfileForLogin 日志)——【不】把它写进 "
          "profiles/{}/,那个位置下次启动不会被读到;新密钥只活在本进程内存里,"
          "下次启动会现生成一把并经 machine-key re-attach 认回本设备行。若数据面此刻已经在用它,重启前不要 up。",
          reply->AccountID);
    }
  }
  if (reply->ClientCert) {
    if (auto st = applyCertBundleFrom(answeredBy, *reply->ClientCert); !st) {
      base::LogWarnf("agent: LoginWithAuthKey: apply client cert (staying on JWT): {}", st.error());
    }
  }
  if (established) persister = established;
  auto saved = mutateStateFabricating(persister, [&reply](agentstate::AgentState& rec) {
    rec.Token = reply->Token;
    rec.DeviceID = reply->Device.ID;
    // An answer without a refresh token keeps the one on record instead of erasing it.
    if (!reply->RefreshToken.empty()) {
      rec.RefreshToken = reply->RefreshToken;
      rec.RefreshExpiresAt = reply->RefreshExpiresAt;
    }
  });
  if (!saved) base::LogWarnf("agent: LoginWithAuthKey: persist token+deviceID: {}", saved.error());
  // Published after the session, key and record steps, so a subscriber that reacts at once finds
  // them done.
  broker->Publish(Event{std::string(kEventLoginOK), reply->Device});
  agentMetrics().logins.WithLabelValues("authkey").Inc();
  seedLongLived(reply->RefreshToken, reply->RefreshExpiresAt);
  return keyWritten;
}

// Can't report failure: without a machine key, an account ID or a proof it returns a plain
// registration that carries no machine identity. The account ID is part of what is signed, so an
// empty one rules out a proof.
protocol::RegisterDeviceRequest Agent::buildRegisterRequest(const std::string& publicKey, const std::string& hostname,
                                                            const std::string& os, const std::string& version,
                                                            const std::vector<std::string>& tags,
                                                            const std::string& accountID, base::Time issuedAt) const {
  protocol::RegisterDeviceRequest req;
  req.PublicKey = publicKey;
  req.Hostname = hostname;
  req.OS = os;
  req.Tags = tags;
  req.Version = version;
  machinekey::Key mk;
  {
    std::lock_guard lk(mu);
    mk = session.machineKey;
  }
  if (mk == machinekey::Key{}) {
    base::Logf(
        "agent: 本机没有 machine key(--no-state,或本次启动加载/持久化失败),注册不带机器身份:这条设备行不参与 re-attach "
        "与隐式 detach");
    return req;
  }
  if (accountID.empty()) {
    base::LogWarnf(
        "agent: 无法从当前 access token 解出 accountID,注册不带 machine key proof:这条设备行不参与 re-attach 与隐式 "
        "detach(coord 仍会接受注册,所以除了这行日志没有任何信号)");
    return req;
  }
  req.MachineKey = mk.PublicText();
  req.IssuedAt = issuedAt.UTC();
  auto proof = machinekey::Sign(mk, req.MachineKey, accountID, publicKey, req.IssuedAt);
  if (!proof) {
    // Signing with a well-formed key does not fail; should it, the
    // registration goes out without a machine identity.
    base::LogWarnf("agent: sign registration proof: {}", proof.error());
    // Key and time are cleared together, so that no machine key goes out without its proof.
    req.MachineKey.clear();
    req.IssuedAt = base::Time{};
    return req;
  }
  req.MachineKeyProof = *proof;
  return req;
}

}  // namespace kavri::agent
