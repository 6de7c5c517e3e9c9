// kavri logout: switch away from the account (its profile stays), or with
// --purge hand the machine over: delete this device at the coordination
// server, remove the account's profile and, with the last profile, the
// machine identity. The server deletion comes first so that no local
// credentials are thrown away while the server still holds the device.
#include <unistd.h>

#include <cerrno>

#include "cmd/cli/account.h"
#include "cmd/cli/service.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/machinekey/machinekey.h"

namespace kavri::cli {

namespace {

// A profile's state file is a small text.
constexpr size_t kMaxStateFileBytes = 16u << 20;

// Holds the one member deleteThisDevice needs from the state file. If "token" is absent, Token
// stays empty, and the caller treats that like a file that does not parse.
struct tokenOnly {
  std::string Token;
  static json::Fields<tokenOnly> JsonFields() { return {{"token", &tokenOnly::Token}}; }
};

}  // namespace

// The key sits directly under Base and is shared by the profiles, so runPurge drops it only when
// no profile is left.
std::string machineKeyPath(const profile::Layout& layout) { return base::JoinPath({layout.Base, "machine.key"}); }

void printLogoutNotice(const Writer& out) {
  Printf(out,
         "已切走当前账号。\n"
         "注意:本机仍保留该账号的 profile,任何本机管理员都可以用\n"
         "  kavri login <邮箱>\n"
         "无需密码切回。要把这台机器彻底交给别人,请改用:\n"
         "  kavri logout --purge\n"
         "它会删除本机 profile、在服务端删除这台设备,并重置机器身份。\n");
}

// The agent is asked first. If it refuses, the function returns before the active pointer is
// touched, so the machine still names the account the agent is running.
base::Status runLogout(const base::Context& ctx, const client& c, const std::string& stateDirFlag) {
  if (base::Status st = c.simplePost(ctx, "/v0/logout"); !st) return st;
  profile::Layout layout{resolveStateDir(stateDirFlag, c.socketPath)};
  // An empty name clears the pointer. A failure here comes after the agent has logged out, so the
  // message says that half is done and asks for a retry.
  if (base::Status st = layout.SetActive(""); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("已在 agent 侧登出,但清空本机 active 指针失败:{};重启后可能仍会自动恢复到该账号,请重试(必要时加 "
                    "--state-dir 指定正确目录)",
                    st.error().text()),
        st.error()));
  }
  printLogoutNotice(c.out);
  return base::Ok();
}

// Decides whether a failed PurgeMyDevice may be followed by DeleteDevice. A 403 qualifies only
// with the code no_machine_key_proof; a 403 "forbidden" is final, while 404 and 405 qualify
// whatever their code. An error that carries no API status, such as a lost connection, gives
// false.
bool shouldFallBackToCapDelete(const base::Error& err) {
  const apiclient::APIError* e = base::As<apiclient::APIError>(err);
  if (e == nullptr) return false;
  return (e->Status == 403 && e->Code == "no_machine_key_proof") || e->Status == 404 || e->Status == 405;
}

// Only a 403 gets the advice about permissions and --force; other errors pass through unchanged.
// The original error stays attached as the cause.
base::Error explainPurgeDeleteError(const base::Error& err) {
  const apiclient::APIError* e = base::As<apiclient::APIError>(err);
  if (e == nullptr || e->Status != 403) return err;
  return base::Error::WithCause(
      fmt::format("{} —— 本账号没有删除设备的权限(device.delete)。请让管理员在控制台把本账号的成员预设改成「高级」"
                  "(或单独授予 device.delete),然后重跑 `kavri logout --purge`;若这台机器必须立刻交出去,可用 `kavri "
                  "logout --purge --force` —— 它会删掉本机的全部凭据,但服务端会留下一条需要管理员手工清理的设备记录",
                  err.text()),
      err);
}

// Failure is not reported as an error: ok stays false and deleteThisDevice goes straight to
// DeleteDevice.
purgeProof buildPurgeProof(const profile::Layout& layout, const std::string& account) {
  purgeProof out;
  auto key = machinekey::Load(machineKeyPath(layout));
  // A failed load and a load that yields no key end the same way, without a proof.
  if (!key || !key->has_value()) return out;
  const machinekey::Key& k = **key;
  out.machineKey = k.PublicText();
  out.issuedAt = base::Time::Now().UTC();
  // The purpose prefix ties the signature to this use, so it does not verify for the bare account
  // name. The same issuedAt is signed here and sent with the request; the two must match.
  auto proof = machinekey::Sign(k, out.machineKey, std::string(machinekey::kRenewPurpose) + account, "", out.issuedAt);
  // A fresh value drops the key and time already filled in.
  if (!proof) return purgeProof{};
  out.proof = std::move(*proof);
  out.ok = true;
  return out;
}

// Tries the route proven by the machine key first, then deletion by device id, which depends on
// the account's permission. Both use the token from the profile, so this has to run before the
// profile is removed.
base::Status deleteThisDevice(const base::Context& ctx, const profile::Layout& layout, const std::string& account,
                              const std::string& coordURL, const std::string& caPath, const std::string& exePath,
                              const std::string& deviceID) {
  // The profile directory belongs to the agent's service user: a link there
  // is not followed, so that no other file's "token" is sent to the server.
  auto data = base::ReadRegularFile(layout.StateFile(account), kMaxStateFileBytes, true);
  if (!data) return base::Fail(wrapText(data.error(), "读取本机凭据失败:"));
  tokenOnly state;
  if (!json::Unmarshal(*data, state) || state.Token.empty()) {
    return base::Failf("本机没有该账号可用的登录凭据(token 缺失)");
  }
  auto coord = newCoordClient(coordURL, caPath, exePath, deviceID);
  if (!coord) return base::Fail(coord.error());
  purgeProof proof = buildPurgeProof(layout, account);
  if (proof.ok) {
    base::Status st = (*coord)->PurgeMyDevice(ctx, state.Token, proof.machineKey, proof.proof, proof.issuedAt);
    if (st) return base::Ok();
    // For example, a 404 falls through to DeleteDevice below, while a 403 "forbidden" returns here
    // with the advice added.
    if (!shouldFallBackToCapDelete(st.error())) return base::Fail(explainPurgeDeleteError(st.error()));
  }
  // PurgeMyDevice is called without a device id, so an empty one stops only this second route.
  if (deviceID.empty()) return base::Failf("agent 尚未在服务端注册(无 device id),无法删除");
  base::Status st = (*coord)->DeleteDevice(ctx, state.Token, deviceID);
  if (!st) return base::Fail(explainPurgeDeleteError(st.error()));
  return base::Ok();
}

// A file that is already gone counts as success, so a repeated purge does not fail here.
base::Status resetMachineKeyFile(const profile::Layout& layout) {
  const std::string path = machineKeyPath(layout);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(wrapText(base::PathError("remove", path, errno), "删除 machine.key 失败:"));
}

// The order is del, profile removal, then reset, and the first failure ends the run. The steps
// that depend on the caller come in as callbacks; del may return Ok after a failed deletion when
// the caller accepts that.
base::Status runPurge(const profile::Layout& layout, const std::string& account,
                      const std::function<base::Status()>& del, const std::function<base::Status()>& reset) {
  if (base::Status st = del(); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("服务端删除设备失败,已中止(本地文件一个未删):{};确认网络后重试,或用 `--purge --force` "
                    "明确接受留下一条需人工清理的记录",
                    st.error().text()),
        st.error()));
  }
  if (base::Status st = layout.Remove(account); !st) return st;
  // Listed after the removal, so the purged account is not counted. With two profiles at the start
  // one remains, and the machine key is kept for it.
  auto left = layout.List();
  if (!left) return base::Fail(left.error());
  if (!left->empty()) return base::Ok();
  if (base::Status st = reset(); !st) return base::Fail(wrapText(st.error(), "重置机器身份失败:"));
  return base::Ok();
}

base::Status runLogoutPurge(const base::Context& ctx, const client& c, const std::string& stateDirFlag, bool force) {
  profile::Layout layout{resolveStateDir(stateDirFlag, c.socketPath)};
  // The pointer is read here and cleared only as the last step, so a purge that stops in between
  // can be run again for the same account.
  base::Result<std::string> active = layout.Active();
  if (!active) return base::Fail(active.error());
  if (active->empty()) return base::Failf("当前未登录,没有可 purge 的账号");
  // The configuration is read while the agent still runs the account.
  base::Result<agentConfig> cfg = serviceHooks().agentConfigFn(c.socketPath);
  if (!cfg) return base::Fail(wrapText(cfg.error(), "读取 agent 配置失败,已中止 purge(本地文件未改动):"));
  auto [down, logout] = downThenLogout(ctx, c);
  // Only the logout result decides. If down fails because the agent is idle but logout succeeds,
  // the purge goes on; if both fail, the down error is the one shown.
  if (!logout) {
    if (!down) return base::Fail(wrapText(down.error(), "down 失败,已中止 purge(本地文件未改动):"));
    return base::Fail(wrapText(logout.error(), "agent 登出失败,已中止 purge(本地文件未改动):"));
  }
  bool forced = false;
  const std::string account = *active;
  // With force, a failed deletion is printed and turned into Ok, which lets runPurge go on to the
  // local files.
  auto del = [&]() -> base::Status {
    base::Status st =
        deleteThisDevice(ctx, layout, account, cfg->CoordURL, cfg->CoordCAPath, cfg->ExePath, cfg->DeviceID);
    if (st || !force) return st;
    Printf(c.out, "服务端删除设备失败({});因 --force,继续本地清理,已留下一条需人工清理的设备记录\n", st.error().text());
    forced = true;
    return base::Ok();
  };
  if (base::Status st = runPurge(layout, account, del, [&] { return resetMachineKeyFile(layout); }); !st) return st;
  if (base::Status st = layout.SetActive(""); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("purge 已完成,但清空 active 指针失败:{};重启后可能仍显示已登录,请重试(必要时加 --state-dir "
                    "指定正确目录)",
                    st.error().text()),
        st.error()));
  }
  // After a forced run this line would be untrue, since the server deletion failed.
  if (!forced) Printf(c.out, "已彻底交出这台机器上的该账号:本机 profile 已删除,服务端设备已删除。\n");
  return base::Ok();
}

}  // namespace kavri::cli
