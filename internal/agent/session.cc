// The session: interactive login, restore of a persisted session, logout,
// the re-login and standby flags, the accessors of the tokens, keys and
// coordination client, the long-lived login and the account operations.
//
// Login, LoginWithAuthKey and Logout take sessionOpMu for their whole run:
// two of them at once could otherwise put back each other's "logging_in"
// for good. mu is held only for the short copies and stores; requests to
// the coordination server run without it.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/logger.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kDetachTimeout = 5s;
}  // namespace

base::Time Agent::wallNow() const {
  const base::Clock* c;
  {
    std::lock_guard lk(mu);
    c = session.clock;
  }
  return base::Time::FromSystem(c->WallNow());
}

void Agent::restoreState(agent::State prev) {
  std::lock_guard lk(mu);
  setStateLocked(prev);
}

base::Status Agent::Login(const base::Context& ctx, const std::string& email, const std::string& password) {
  std::lock_guard op(sessionOpMu);
  agent::State prev;
  {
    std::lock_guard lk(mu);
    prev = lifecycle.state;
    // An "up" agent keeps its state: its tunnel stays in place, and Down
    // must still find it "up".
    if (prev != agent::State::kUp) setStateLocked(agent::State::kLoggingIn);
  }
  auto c = apiClient();
  auto tok = c->Login(ctx, email, password);
  if (!tok) {
    restoreState(prev);
    return base::Fail(base::Wrap(tok.error(), "login"));
  }

  std::string stateDir;
  {
    std::lock_guard lk(mu);
    stateDir = lifecycle.stateDir;
  }
  if (auto [active, conflict] = crossAccountProfileConflict(stateDir, tok->AccountID); conflict) {
    restoreState(prev);
    return base::Failf(
        "login: 本机当前的活跃 profile 属于账号 {},不能在运行中的 agent 里直接换成 {};请用 `kavri login`(它会写好 "
        "profile、翻转指针并重启 agent —— 密钥材料的路径在启动时定死,不重启换不掉)",
        active, tok->AccountID);
  }

  c->SetTokens(tok->Token, tok->RefreshToken);
  std::shared_ptr<StatePersister> persister;
  {
    std::lock_guard lk(mu);
    session.token = *tok;
    if (prev != agent::State::kUp) setStateLocked(agent::State::kLoggedIn);
    session.reauthReason.clear();
    session.rebootstrapFirstFail = base::Time{};
    stateDir = lifecycle.stateDir;
    persister = lifecycle.statePersister;
  }
  agentMetrics().logins.WithLabelValues("interactive").Inc();

  if (auto established = establishProfileForLogin(stateDir, *tok)) persister = established;
  persistRefreshedTokens(persister, *tok);
  seedLongLived(tok->RefreshToken, tok->RefreshExpiresAt);
  return base::Ok();
}

void Agent::RestoreSession(const protocol::AuthToken& token, const std::string& deviceID) {
  if (token.Token.empty()) return;
  auto c = apiClient();
  c->SetTokens(token.Token, token.RefreshToken);
  if (!deviceID.empty()) c->SetDeviceID(deviceID);
  std::lock_guard lk(mu);
  session.token = token;
  if (!deviceID.empty()) session.device.ID = deviceID;
  setStateLocked(agent::State::kLoggedIn);
  session.reauthReason.clear();
  session.rebootstrapFirstFail = base::Time{};
}

base::Status Agent::Logout(const base::Context& ctx) {
  std::lock_guard op(sessionOpMu);
  agent::State s = State();
  if (s == agent::State::kUp) {
    if (auto st = Down(ctx); !st) return st;
  }
  {
    std::lock_guard ex(exitOpMu);
    teardownDatapathLocked();
    std::lock_guard lk(mu);
    saveStateLocked();
  }
  if (s != agent::State::kLoggedOut) {
    auto [dctx, cancel] = base::Context::WithTimeout(ctx, kDetachTimeout);
    if (auto st = apiClient()->Detach(dctx); !st) {
      base::LogWarnf("agent: detach 失败(已忽略,靠 coord 侧隐式 detach 兜底):{}", st.error());
    }
    cancel();
  }
  // The session ends in the agent before the client forgets its tokens,
  // and the poll and the certificate renewal in flight are cancelled, so
  // that once Logout returns no request goes out for the session, with or
  // without its token.
  base::CancelFunc cancelPoll, cancelRenew;
  {
    std::lock_guard lk(mu);
    cancelPoll = peerSync.cancelPoll;
    cancelRenew = session.cancelRenew;
    session.token = protocol::AuthToken{};
    session.device = protocol::Device{};
    peerSync.peers.clear();
    peerSync.peersReceivedAt = base::Time{};
    peerSync.loggedBadEntries.clear();
    exitNode.exemptIPs.clear();
    dns.dnsServers.clear();
    datapath.routeAcceptPeers.clear();
    datapath.excludedSubnetRoutes.clear();
    exitNode.exitLanAccess = false;
    exitNode.exitLanAccessSet = false;
    dns.exitDNSDisabled = false;
    exitNode.activeExitForwarder.clear();
    exitNode.exitForwarderHealthy = true;
    exitNode.exitReinstallFailing = false;
    exitNode.advertiseExitNode = false;
    setStateLocked(agent::State::kLoggedOut);
  }
  if (cancelPoll) cancelPoll();
  if (cancelRenew) cancelRenew();
  apiClient()->ClearSession();
  clearActiveProfile();
  return base::Ok();
}

void Agent::MarkReauthNeeded(const std::string& reason) {
  std::lock_guard lk(mu);
  session.reauthReason = reason;
}

void Agent::ClearReauthNeeded() {
  std::lock_guard lk(mu);
  session.reauthReason.clear();
}

std::pair<bool, std::string> Agent::ReauthNeeded() const {
  std::lock_guard lk(mu);
  return {!session.reauthReason.empty(), session.reauthReason};
}

bool Agent::ControlPlaneStandby() const {
  std::lock_guard lk(mu);
  return session.controlPlaneStandby;
}

std::string Agent::Token() const {
  std::lock_guard lk(mu);
  return session.token.Token;
}

bool Agent::MustChangePassword() const {
  std::lock_guard lk(mu);
  return session.token.MustChangePassword;
}

base::Time Agent::RefreshExpiresAt() const {
  std::lock_guard lk(mu);
  return session.token.RefreshExpiresAt;
}

void Agent::SetMachineKey(const machinekey::Key& key) {
  std::lock_guard lk(mu);
  session.machineKey = key;
}

void Agent::SetPrivateKey(const crypto::PrivateKey& key) {
  std::lock_guard lk(mu);
  session.wgKey = key;
}

void Agent::SetStateDir(const std::string& dir) {
  std::lock_guard lk(mu);
  lifecycle.stateDir = dir;
}

std::string Agent::StateDir() const {
  std::lock_guard lk(mu);
  return lifecycle.stateDir;
}

// ---------------------------------------------------------------------------
// Long-lived login and account operations

base::Status Agent::SetLongLived(const base::Context& ctx, bool on) {
  const std::string id = DeviceID();
  if (id.empty()) return base::Failf("device not registered yet; run `kavri up` first");
  if (auto st = apiClient()->SetDeviceKeyExpiry(ctx, id, on); !st) return st;
  // The server keeps the new setting even when the save fails; the next
  // login seeds the flag from it again.
  return setToggle<bool>(session.keyExpiryDisabled, on,
                         {.record = [](agentstate::AgentState& rec, const bool& v) { rec.KeyExpiryDisabled = v; }});
}

base::Status Agent::RestoreLongLivedFromState() {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  if (!p) return base::Ok();
  auto rec = p->Load();
  if (!rec) return base::Fail(rec.error());
  std::lock_guard lk(mu);
  session.keyExpiryDisabled = rec->has_value() && (*rec)->KeyExpiryDisabled;
  return base::Ok();
}

void Agent::seedLongLived(const std::string& refreshToken, base::Time refreshExpiresAt) {
  if (refreshToken.empty()) return;
  const bool on = refreshExpiresAt.IsZero();
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    session.keyExpiryDisabled = on;
    p = lifecycle.statePersister;
  }
  if (!p) return;
  if (auto st = mutateState(p, [on](agentstate::AgentState& rec) { rec.KeyExpiryDisabled = on; }); !st) {
    base::LogWarnf("agent: persist keyExpiryDisabled (seed): {}", st.error());
  }
}

bool Agent::LongLived() const {
  std::lock_guard lk(mu);
  return session.keyExpiryDisabled;
}

base::Status Agent::ChangePassword(const base::Context& ctx, const std::string& current, const std::string& next) {
  const std::string token = Token();
  if (token.empty()) return base::Failf("change-password: not logged in");
  return apiClient()->ChangePassword(ctx, token, current, next);
}

base::Result<std::vector<protocol::Device>> Agent::ListAccountDevices(const base::Context& ctx) {
  const std::string token = Token();
  if (token.empty()) return base::Failf("account-devices: not logged in");
  return apiClient()->ListDevices(ctx, token);
}

}  // namespace kavri::agent
