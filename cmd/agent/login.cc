// The login step of the road: restore the persisted session, enrol with
// --auth-key (re-executing once when enrolment minted a new tunnel key), or
// stay logged out.
#include <unistd.h>

#include <climits>

#include "cmd/agent/run.h"
#include "cmd/agent/wiring.h"
#include "internal/agent/reexec.h"
#include "internal/base/duration.h"
#include "internal/base/exec.h"
#include "internal/base/logger.h"
#include "internal/selfcheck/selfcheck.h"

namespace kavri::agentmain {

using namespace std::chrono_literals;

namespace {

// Settles how a starting agent gets its login: a stored session first, then an auth key, otherwise
// none. Enrolment can mint a tunnel key that the running tunnel cannot take up, so the process
// re-executes itself, and a sentinel that outlives the re-exec keeps this from looping. Ok is also
// returned when the agent stays logged out, so it must not be read as proof of a login.
std::string osHostname() {
  // The last byte is kept out of gethostname's reach and stays zero, so the name is terminated
  // even when it was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

void printFailingChecks(const selfcheck::Report& r, const std::function<void(std::string_view)>& out) {
  for (const auto* s : {&r.CLI, &r.Mount, &r.Dir})
    if (s->Code != "ok") out(fmt::format("  ✗ {}: {}\n", s->Code, s->Detail));
}

base::Status restoreOrEnroll(agent::Agent& a, const Options& o, const std::shared_ptr<agent::StatePersister>& persister,
                             const std::string& statePath, const ProfilePaths& prof,
                             const std::function<void(std::string_view)>& origStderr, const base::Context& root) {
  std::optional<agentstate::AgentState> state;
  // A failed load leaves state empty, which rules out a restore below but not enrolment.
  if (auto loaded = persister->Load(); !loaded) {
    base::LogWarnf("agent: load state.json: {} (continuing with empty state)", loaded.error().text());
  } else {
    state = *loaded;
  }
  // A token without an active profile is not enough to restore a session.
  const bool restorable = !prof.active.empty() && state && !state->Token.empty();
  const bool sentinel = agent::EnrollReexecSentinel();

  if (restorable && !o.enrollOnce) {
    // The session is there, so the sentinel has done its work. Left set, it would make a later
    // start without a session refuse its auth key.
    if (sentinel) agent::SetEnrollReexecSentinel(false);
    if (!o.authKey.empty())
      base::Logf("agent: --auth-key ignored (already registered; delete {} to re-register)", statePath);
    protocol::AuthToken tok;
    tok.Token = state->Token;
    tok.RefreshToken = state->RefreshToken;
    tok.RefreshExpiresAt = state->RefreshExpiresAt;
    a.RestoreSession(tok, state->DeviceID);
    base::Logf("agent: restored session from {} (deviceID={})", statePath, state->DeviceID);
    return base::Ok();
  }

  if (!o.authKey.empty() && sentinel && !o.enrollOnce) {
    base::LogErrorf(
        "agent: ERROR 上一次 auth-key 入册已经 re-exec 过一次,而本次启动仍然没有可用凭据({} 里没有 token,或活跃 "
        "profile "
        "指针没写成)——【不再】兑换 auth key(再兑换会烧掉单次 key,或让可复用 key "
        "每次启动新建一条设备行)。本进程按未登录被动启动,本地 API 照常可用。请检查上一次启动的 "
        "WARNING(多半是落盘失败),修好后重启 "
        "agent",
        statePath);
    // A device ID can be stored without a usable token; the API client still gets it although the
    // agent stays logged out.
    if (state && !state->DeviceID.empty()) a.APIClient()->SetDeviceID(state->DeviceID);
    return base::Ok();
  }

  if (!o.authKey.empty()) {
    if (o.enrollOnce) {
      auto exe = base::ExecutablePath();
      if (!exe)
        return base::Fail(
            base::Error::WithCause("--enroll-once selfcheck: executable path: " + exe.error().text(), exe.error()));
      // Runs before the key is redeemed, so a host that fails does not use up a single-use key.
      // Just the verdict "no" stops the enrolment.
      auto r = selfcheck::Run(*exe);
      if (r.Verdict == "no") {
        printFailingChecks(r, origStderr);
        return base::Fail(ErrSelfcheckFailed);
      }
    }
    const std::string host = !o.hostname.empty() ? o.hostname : osHostname();
    // Derived from root, so a shutdown request ends the login before its 30s are over.
    auto [ctx, cancel] = base::Context::WithTimeout(root, 30s);
    auto res = a.LoginWithAuthKey(ctx, o.authKey, host, "linux");
    cancel();
    if (!res) {
      // An ErrEnrollNotClaimed lets a normal start go on logged out. With --enroll-once it is
      // returned like other errors, so that the exit code shows the failure.
      if (o.enrollOnce || !base::Is(res.error(), agent::ErrEnrollNotClaimed))
        return base::Fail(base::Error::WithCause("register-with-key failed: " + res.error().text(), res.error()));
      base::LogErrorf("agent: ERROR {} —— 本进程按未登录被动启动,本地 API 照常可用", res.error().text());
      return base::Ok();
    }
    base::Logf("agent: registered via --auth-key (deviceID={})", a.DeviceID());
    // A one-time enrolment ends here, before the re-exec, even when a new key was minted.
    if (o.enrollOnce) return base::Ok();
    if (!*res) {
      base::Log(
          "agent: --auth-key 入册完成,未铸新 WG 密钥(或新密钥没能落进活跃 profile),因此不 "
          "re-exec:本进程的数据面继续用现有那把密钥");
      return base::Ok();
    }
    if (sentinel) {
      base::LogError(
          "agent: ERROR 入册再次铸了新 WG 密钥,但本进程已经因为同样的原因 re-exec 过一次了 —— "
          "不再重启(避免死循环)。本进程的隧道/DERP 用的仍是启动时那把密钥,与 coord "
          "记录的不一致,数据面将无法握手。请检查上一条 "
          "WARNING(多半是密钥落盘失败),修好后手动重启 agent");
      return base::Ok();
    }
    base::Log(
        "agent: --auth-key 入册铸了一把新的 WireGuard 密钥;本进程的隧道与 DERP 是用启动时那把建的、运行期换不掉,正在 "
        "re-exec "
        "自己");
    // Must be set before the request, because the next image learns from it that a re-exec has
    // already happened.
    agent::SetEnrollReexecSentinel(true);
    if (auto st = a.RequestReexecNoMarkUp(); !st) {
      base::LogErrorf("agent: ERROR {}", agent::enrollReexecFailureMsg(st.error()));
      return base::Ok();
    }
    // Waits for the re-exec requested above; the callback reads the status afresh on each call, so
    // a failure recorded meanwhile is seen.
    agent::waitForEnrollReexec(
        [&a] {
          auto s = a.Status();
          return std::pair{s.ReexecFailed, s.ReexecFailedReason};
        },
        root);
    return base::Ok();
  }

  if (state && !state->DeviceID.empty()) a.APIClient()->SetDeviceID(state->DeviceID);
  return base::Ok();
}

}  // namespace kavri::agentmain
