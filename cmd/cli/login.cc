// kavri login: enrolment with an auth key through the agent, or an e-mail
// login that switches this machine's active profile (without network when
// the profile already holds credentials) and restarts the agent on it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cmd/cli/account.h"
#include "cmd/cli/service.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace kavri::cli {

namespace {

// Shared by both ways of restarting the agent, after an e-mail login and after an enrolment.
// base::FormatDuration shows it as 2m50s.
constexpr base::Duration kServingLimit = std::chrono::seconds(170);
// Bounds one status query. The re-exec check makes two of them, so an agent that does not answer
// adds about six seconds at most.
constexpr base::Duration kReexecFailureLimit = std::chrono::seconds(3);

// Opens the messages for failures that come after a successful enrolment, so that the user does
// not try the spent key again.
const std::string kEnrolled = "入册已成功(auth key 已消耗,设备行已建)";

// A prompt loop's answer that is empty because standard input has ended:
// asking again would only read nothing again.
base::Status EndOfInput(const Prompter& prompter, const std::string& answer, std::string_view what) {
  // Both conditions are needed: a last line without a newline is still an answer, and an empty
  // line with more input behind it deserves another try.
  if (answer.empty() && prompter.AtEnd()) return base::Failf("{}:标准输入已结束(EOF)", what);
  return base::Ok();
}

}  // namespace

// Lets --auth-key stand without a value, which a string flag does not allow, by rewriting it to
// the "=" form. {"--auth-key", "--socket", "/p"} becomes {"--auth-key=", "--socket", "/p"}. The
// second result tells that the flag was present, which an empty value could not show.
std::pair<std::vector<std::string>, bool> normalizeAuthKeyArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool seen = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--auth-key" || a == "-auth-key") {
      seen = true;
      // The next argument is the value unless it starts with a dash, so a key that begins with one
      // must be written with "=". An empty argument is taken as well; otherwise it would remain as
      // a positional e-mail.
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        out.push_back("--auth-key=" + args[++i]);
      } else {
        out.push_back("--auth-key=");
      }
      continue;
    }
    // The "=" form needs no rewriting, but it selects the key mode just the same, even with
    // nothing after the sign.
    if (a.starts_with("--auth-key=") || a.starts_with("-auth-key=")) seen = true;
    out.push_back(a);
  }
  return {std::move(out), seen};
}

// The address may be given twice if both agree. An empty result is no error here; the direct login
// prompts for the address later.
base::Result<std::string> resolveLoginEmail(const std::string& flag, const std::vector<std::string>& positional) {
  if (positional.size() > 1) {
    return base::Failf("用法: kavri login [邮箱] [-email=... -password=...](至多一个位置邮箱参数)");
  }
  if (positional.size() == 1) {
    if (!flag.empty() && flag != positional[0]) {
      return base::Failf("位置参数邮箱 {} 与 -email={} 不一致,不猜测,请只给一个", base::Quote(positional[0]),
                         base::Quote(flag));
    }
    return positional[0];
  }
  return flag;
}

// Called with the resolved e-mail, so a positional address conflicts with the key just as -email
// does. Outside the key mode there is nothing to check.
base::Status checkAuthKeyExclusive(bool authKeyMode, const std::string&, const std::string& email,
                                   const std::string& password, const std::string& stateDir) {
  if (!authKeyMode) return base::Ok();
  if (!email.empty() || !password.empty()) {
    return base::Failf("--auth-key 与 邮箱/-password 是两种不同的登录方式,不能同时给");
  }
  if (!stateDir.empty()) {
    return base::Failf(
        "--auth-key 不支持 --state-dir:入册发生在 agent 进程内,profile 落在 agent 自己的状态目录;要改那个目录请改 "
        "agent 的 --state-file/--state-dir 启动参数");
  }
  return base::Ok();
}

base::Result<loginPlan> planLogin(base::FlagSet& fs, const std::vector<std::string>& args) {
  std::string* email = fs.String("email", "", "account email (skip prompt if set)");
  std::string* password =
      fs.String("password", "", "account password (skip prompt if set; not recommended on shared shells)");
  std::string* auth_key =
      fs.String("auth-key", "", "用 auth key 入册本机(可不带值:改读 KAVRI_AUTHKEY,或交互输入;与 邮箱/-password 互斥)");
  std::string* state_dir =
      fs.String("state-dir", "", "覆盖本机 profile 状态目录(默认按平台走安装路径;也可用 KAVRI_STATE_DIR)");
  // The order matters: the bare key flag must have its "=" before the positional words are split
  // off, or its value could not be told from an address.
  auto [normalized, seen] = normalizeAuthKeyArgs(args);
  auto [flag_args, positional] = splitPositional(normalized);
  if (base::Status st = flagParseResult(fs.Parse(flag_args)); !st) return base::Fail(st.error());
  // Words left over by the parser join the ones split off earlier, so a second address is refused
  // instead of ignored.
  for (const std::string& a : fs.Args()) positional.push_back(a);
  loginPlan plan;
  // The mode follows the presence of the flag, not its value: a bare --auth-key selects it with an
  // empty key, which resolveAuthKey fills in later.
  plan.AuthKeyMode = seen;
  // The flag pointers hold their defaults until Parse has run, so they are read only from here on.
  plan.AuthKey = *auth_key;
  plan.Password = *password;
  plan.StateDir = *state_dir;
  base::Result<std::string> e = resolveLoginEmail(*email, positional);
  if (!e) return base::Fail(e.error());
  plan.Email = *e;
  if (base::Status st = checkAuthKeyExclusive(plan.AuthKeyMode, plan.AuthKey, plan.Email, plan.Password, plan.StateDir);
      !st) {
    return base::Fail(st.error());
  }
  return plan;
}

// Tries the flag, then KAVRI_AUTHKEY, then the prompt. A value of blanks counts as missing in the
// first two, but ends the command at the prompt, which is shown once.
base::Result<std::string> resolveAuthKey(const std::string& flag, Prompter& prompter) {
  if (std::string k(base::TrimSpace(flag)); !k.empty()) return k;
  if (const char* env = std::getenv("KAVRI_AUTHKEY"); env != nullptr) {
    if (std::string k(base::TrimSpace(env)); !k.empty()) return k;
  }
  base::Result<std::string> answer = prompter.ReadPassword("auth key: ");
  if (!answer) return base::Fail(answer.error());
  std::string k(base::TrimSpace(*answer));
  if (k.empty()) return base::Failf("auth key 不能为空");
  return k;
}

// The result is true when the agent had to be restarted and was, and false when no restart was
// needed. Errors from the reply onwards fall into two groups: a refusal, and an enrolment that
// succeeded but whose follow-up did not.
base::Result<bool> runLoginWithAuthKey(const base::Context& ctx, const client& c, const std::string& authKey,
                                       const reexecFunc& reexec) {
  base::Result<std::string> body = json::Marshal(localapi::loginWithKeyIn{authKey});
  if (!body) return base::Fail(body.error());
  base::Result<httpx::Response> resp = c.Do(ctx, "POST", "/v0/login-with-key", std::move(*body));
  if (!resp) return base::Fail(resp.error());
  if (resp->status() >= 400) return base::Fail(decodeError(*resp));
  // A 204 has no body, so it must be handled before the decoding, which would take the empty text
  // for a broken reply.
  if (resp->status() == 204) {
    resp->Close();
    return false;
  }
  base::Result<std::string> text = resp->ReadAll(1 << 20);
  resp->Close();
  localapi::reexecRequiredOut out;
  // A failed read and a failed decode are treated alike: both leave open whether a new key was
  // made, and the message says how to find out.
  base::Status decoded = text ? json::Decode(*text, out) : base::Status(base::Fail(text.error()));
  if (!decoded) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{},但 agent 的应答读不懂({})—— 无法判断这次入册有没有铸新密钥、因而要不要重启 agent。"
                    "稳妥做法:手动重启一次 agent 进程再 `kavri up`;若 `kavri status` 显示已登录且`kavri peers` "
                    "有握手成功的对端,说明本来就不需要重启",
                    kEnrolled, decoded.error().text()),
        decoded.error()));
  }
  if (!out.ReexecRequired) return false;
  // The enrolment is already done at this point, so a failure here is reported with kEnrolled and
  // advice to restart by hand.
  if (base::Status st = reexec(); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{},但让 agent 重启失败:{} —— 本次入册铸了一把新的 WireGuard 密钥,而运行中的 agent "
                    "用的还是旧的,此时 `kavri up` 会连不上任何人。请手动重启 agent 进程后再 up",
                    kEnrolled, st.error().text()),
        st.error()));
  }
  return true;
}

// Reads the agent's re-exec failure flag and its reason. An agent that cannot be asked counts as
// not failed, because the callers wait for it separately and report that error themselves.
std::pair<bool, std::string> agentReexecFailure(const std::string& socket) {
  base::Result<client> c = newClient(socket, [](std::string_view) { return base::Status(base::Ok()); });
  if (!c) return {false, ""};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kReexecFailureLimit);
  base::Result<statusOut> st = c->getStatus(ctx);
  cancel();
  if (!st) return {false, ""};
  return {st->ReexecFailed, st->ReexecFailedReason};
}

// Returns a closure that asks for the re-exec, waits until the agent serves and then looks for a
// failure. It keeps its own copy of the socket path and fetches the hooks when it is called.
reexecFunc authKeyReexecFn(const std::string& socket) {
  return [socket]() -> base::Status {
    const ServiceHooks& h = serviceHooks();
    // Must be read before the request. The flag may still be set from an earlier attempt, and
    // afterwards the two could not be told apart.
    bool before = agentReexecFailure(socket).first;
    if (base::Status st = h.reexecAgentNoMarkUpFn(socket); !st) return st;
    if (base::Status st = h.waitServingFn(socket, kServingLimit); !st) return st;
    auto [after, reason] = agentReexecFailure(socket);
    // Only a change from unset to set is blamed on this attempt: false then true is an error, true
    // then true is accepted.
    if (after && !before) {
      return base::Failf(
          "{},但 agent 的 re-exec 失败了:{} —— 它没有换进程:本进程的隧道与 DERP 用的仍是启动时那把密钥,而 "
          "coord 记的是本次入册现铸的那把,此时 `kavri up` 会连不上任何人(握手静默失败、没有错误码)。新密钥【已经】"
          "落进 profile,手动重启 agent 进程即可恢复",
          kEnrolled, reason);
    }
    return base::Ok();
  };
}

// A state file that is missing or cannot be loaded gives false. Expiry is not looked at, so an old
// token still allows the quick switch.
bool profileHasCredentials(const profile::Layout& layout, const std::string& account) {
  base::Result<agentstate::AgentState> st = agentstate::Load(layout.StateFile(account));
  return st && !st->Token.empty();
}

// Changes the credentials inside the existing state and leaves fields such as the device id alone.
base::Status writeProfileCredentials(const profile::Layout& layout, const std::string& account,
                                     const protocol::AuthToken& token) {
  const std::string path = layout.StateFile(account);
  agentstate::UpdateOptions opts;
  // The profile directory belongs to the agent's service user: a link
  // there is replaced, not followed.
  opts.no_follow = true;
  // Only root can hand a file to another user. lstat looks at the entry itself, so a link is not a
  // regular file here and the owner comes from the layout, not from the link's target.
  if (::geteuid() == 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      opts.owner = std::pair{st.st_uid, st.st_gid};
    } else {
      opts.owner = layout.CreatedOwner();
    }
  }
  return agentstate::Update(
      path,
      [&](agentstate::AgentState& s) {
        s.Token = token.Token;
        // A reply without a refresh token leaves the stored one and its flag as they are. With a
        // token but no expiry the flag becomes true, while the stored date stays because the next
        // condition skips it.
        if (!token.RefreshToken.empty()) {
          s.RefreshToken = token.RefreshToken;
          s.KeyExpiryDisabled = token.RefreshExpiresAt.IsZero();
        }
        if (!token.RefreshExpiresAt.IsZero()) s.RefreshExpiresAt = token.RefreshExpiresAt;
      },
      opts);
}

// The log-out is sent whatever the first request returned: an idle agent refuses /v0/down, and
// that must not keep the account logged in.
std::pair<base::Status, base::Status> downThenLogout(const base::Context& ctx, const client& c) {
  base::Status down = c.simplePost(ctx, "/v0/down");
  base::Status logout = c.simplePost(ctx, "/v0/logout");
  return {std::move(down), std::move(logout)};
}

// The log-out decides the result. If it worked, a refused down is dropped; if both failed, the
// error of the first one is shown.
base::Status downAndLogout(const base::Context& ctx, const client& c) {
  auto [down, logout] = downThenLogout(ctx, c);
  if (logout) return base::Ok();
  if (!down) return base::Fail(wrapText(down.error(), "down 失败:"));
  return base::Fail(wrapText(logout.error(), "agent 登出失败:"));
}

// Restarts, waits for the socket, then waits until the agent serves. The last wait uses the path
// returned by the second step, not the one passed in.
restartFunc agentRestartFn(const std::string& socket) {
  return [socket]() -> base::Status {
    const ServiceHooks& h = serviceHooks();
    if (base::Status st = h.platformRestartFn(socket); !st) return st;
    std::string path = h.waitSocketFn(socket);
    return h.waitServingFn(path, kServingLimit);
  };
}

// The directory exists before the pointer names it, and the pointer is written before the restart,
// so the new agent process finds the new account. A failed restart does not move the pointer back;
// the message tells the user to restart by hand.
base::Status runSwitchTo(const profile::Layout& layout, const std::string& account, const restartFunc& restart) {
  if (base::Status st = layout.EnsureDir(account); !st) return st;
  if (base::Status st = layout.SetActive(account); !st) {
    return base::Fail(wrapText(st.error(), "写活跃 profile 指针失败:"));
  }
  if (base::Status st = restart(); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("已切到 {},但重启 agent 失败:{};请手工执行 `kavri restart`", account, st.error().text()),
        st.error()));
  }
  return base::Ok();
}

// Prompts only for what was not passed in and returns the address actually used along with the
// token. An empty answer to either prompt ends the login, unlike in the password change below,
// which asks again.
base::Result<std::pair<std::string, protocol::AuthToken>> loginDirectToCoord(const base::Context& ctx,
                                                                             apiclient::Client& coord,
                                                                             Prompter& prompter, const Writer& out,
                                                                             std::string email, std::string password) {
  if (email.empty()) {
    base::Result<std::string> e = prompter.ReadLine("邮箱: ");
    if (!e) return base::Fail(e.error());
    email = *e;
    if (email.empty()) return base::Failf("邮箱不能为空");
  }
  if (password.empty()) {
    base::Result<std::string> p = prompter.ReadPassword("密码: ");
    if (!p) return base::Fail(p.error());
    password = *p;
    if (password.empty()) return base::Failf("密码不能为空");
  }
  base::Result<protocol::AuthToken> token = coord.Login(ctx, email, password);
  if (!token) return base::Fail(token.error());
  if (!token->MustChangePassword) return std::pair{email, *token};

  Printf(out, "首次登录,需修改密码(至少 12 位)。\n");
  constexpr std::string_view kWhat = "首次登录改密未完成";
  // Leaves only through an accepted change, a failed prompt or the end of input. Each rejected
  // attempt starts again at the first of the two prompts.
  for (;;) {
    base::Result<std::string> next = prompter.ReadPassword("新密码: ");
    if (!next) return base::Fail(next.error());
    if (base::Status st = EndOfInput(prompter, *next, kWhat); !st) return base::Fail(st.error());
    // Checked before the confirmation is asked for: the 11 bytes of 12345678901 are sent back at
    // once, and 12 would go on.
    if (next->size() < 12) {
      Printf(out, "新密码至少 12 位,请重试。\n");
      continue;
    }
    base::Result<std::string> confirm = prompter.ReadPassword("确认新密码: ");
    if (!confirm) return base::Fail(confirm.error());
    if (base::Status st = EndOfInput(prompter, *confirm, kWhat); !st) return base::Fail(st.error());
    if (*confirm != *next) {
      Printf(out, "两次输入不一致,请重试。\n");
      continue;
    }
    // Authorised by the token of the login above, and sent with the password that login used. An
    // error of whatever kind is printed and the questions begin again.
    if (base::Status st = coord.ChangePassword(ctx, token->Token, password, *next); !st) {
      Printf(out, "改密失败:{}\n", st.error().text());
      continue;
    }
    Printf(out, "密码已更新。\n");
    return std::pair{email, *token};
  }
}

// Saves the new credentials before it touches the old account, so a wrong password or a failed
// write leaves the active profile and the agent as they were.
base::Status loginSwitchDirectToCoord(const base::Context& ctx, const client& c, Prompter& prompter,
                                      const profile::Layout& layout, const std::string& email, const logoutFunc& logout,
                                      const std::string& password, const std::string& active,
                                      const restartFunc& restart) {
  // The server address and its CA path come from the agent, so this login needs an agent that
  // answers, unlike the lookup of a known profile.
  base::Result<agentConfig> cfg = serviceHooks().agentConfigFn(c.socketPath);
  if (!cfg) return base::Fail(wrapText(cfg.error(), "读取 agent 配置失败:"));
  auto coord = newCoordClient(cfg->CoordURL, cfg->CoordCAPath, cfg->ExePath, cfg->DeviceID);
  if (!coord) return base::Fail(coord.error());
  auto login = loginDirectToCoord(ctx, **coord, prompter, c.out, email, password);
  if (!login) return base::Fail(login.error());
  const auto& [typed_email, token] = *login;
  const std::string& account = token.AccountID;
  // The id names the profile directory and the index entry, so nothing can be stored without it.
  if (account.empty()) return base::Failf("登录成功,但 coord 未返回账号 ID");
  if (base::Status st = layout.EnsureDir(account); !st) return st;
  if (base::Status st = writeProfileCredentials(layout, account, token); !st) {
    return base::Fail(wrapText(st.error(), "登录成功,但无法把凭据写入 profile 目录:"));
  }
  // This is the address that was used, possibly typed at the prompt. The index entry is what lets
  // the next login with it skip the network.
  if (!typed_email.empty()) {
    if (base::Status st = layout.PutIndex(typed_email, account); !st) return st;
  }
  // A login to the account that is already active renews its credentials and restarts the agent,
  // but sends no log-out.
  if (!active.empty() && active != account) {
    if (base::Status st = logout(); !st) return st;
  }
  return runSwitchTo(layout, account, restart);
}

// Chooses between the quick switch and a login at the server. The quick way needs an address given
// on the command line, an index entry for it and a stored token; otherwise the server is asked.
base::Status runLoginSwitch(const base::Context& ctx, const client& c, Prompter& prompter,
                            const profile::Layout& layout, const std::string& email, const logoutFunc& logout,
                            const std::string& password, const restartFunc& restart) {
  base::Result<std::string> active = layout.Active();
  if (!active) return base::Fail(active.error());
  if (!email.empty()) {
    auto index = layout.Index();
    if (!index) return base::Fail(index.error());
    auto it = index->find(email);
    // The index is writable by the agent's user: an id that is not a
    // single name would lead paths out of the profiles directory, so it
    // counts as no entry.
    if (it != index->end() && profile::ValidAccountID(it->second) && profileHasCredentials(layout, it->second)) {
      const std::string& account = it->second;
      // Already on this account: success without a log-out, a write or a restart.
      if (account == *active) return base::Ok();
      if (!active->empty()) {
        // The old account is logged out while the pointer still names it. If that fails, the
        // pointer is not moved.
        if (base::Status st = logout(); !st) return st;
      }
      return runSwitchTo(layout, account, restart);
    }
  }
  return loginSwitchDirectToCoord(ctx, c, prompter, layout, email, logout, password, *active, restart);
}

int runLoginCommand(Invocation& inv) {
  // Comes first because it parses the invocation's flags; a bad argument ends the command before a
  // client is made or a prompt is shown.
  base::Result<loginPlan> plan = planLogin(inv.flags(), inv.args());
  if (!plan) return inv.Finish(base::Fail(plan.error()));
  base::Result<client> c = inv.Client();
  if (!c) return inv.Finish(base::Fail(c.error()));
  const std::string socket = inv.socketPath();
  if (plan->AuthKeyMode) {
    base::Result<std::string> key = resolveAuthKey(plan->AuthKey, inv.prompter());
    if (!key) return inv.Finish(base::Fail(key.error()));
    base::Result<bool> reexecuted = runLoginWithAuthKey(inv.ctx(), *c, *key, authKeyReexecFn(socket));
    if (!reexecuted) return inv.Finish(base::Fail(reexecuted.error()));
    // Names the restart only when one took place, so the user can tell whether the agent process
    // was replaced.
    Printf(c->out, "{}\n", *reexecuted ? "已登录(auth key 入册),agent 已重启。" : "已登录(auth key 入册)。");
    return 0;
  }
  // Needed for the e-mail way alone: with a key, the agent writes the profile itself, and
  // planLogin has already refused a state directory.
  profile::Layout layout{resolveStateDir(plan->StateDir, socket)};
  const base::Context& ctx = inv.ctx();
  const client& cl = *c;
  base::Status st = runLoginSwitch(
      ctx, cl, inv.prompter(), layout, plan->Email, [&] { return downAndLogout(ctx, cl); }, plan->Password,
      agentRestartFn(socket));
  if (!st) return inv.Finish(st);
  Printf(cl.out, "已登录。\n");
  return 0;
}

}  // namespace kavri::cli
