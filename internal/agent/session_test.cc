// Sessions against the local coordination server: login, logout,
// enrolment, the long-lived login and the certificate rebootstrap.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/keystore/keystore.h"
#include "internal/profile/profile.h"
#include "internal/wg/mock.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using keystore::testutil::ModeOf;
using keystore::testutil::TempDir;

// The cancel function is dropped, so such a context ends at its deadline alone. The time runs from
// this call, which is why the tests make a new context for nearly every request instead of sharing
// one.
base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// One agent with a state directory, against one devserver.
struct SessionFixture {
  // The server has to be running first, because the client and the agent both take its URL. The
  // state directory is set before any login, since Login reads it to look for a conflicting
  // profile and to write the new one. The agent shares `client` with the test, so a test can look
  // at or replace the tokens the agent uses.
  explicit SessionFixture(devserver::Options opts = {}) {
    server = devserver::Server::Start(store, std::move(opts)).value();
    client = apiclient::Client::New(server->URL()).value();
    a = Agent::New(client, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
  }
  // Built over the agent's own state directory, so the tests read the very files the agent wrote.
  profile::Layout layout() const { return profile::Layout{dir.path()}; }
  // An account on the server; its login token.
  protocol::AuthToken Account(const std::string& email) { return store->Register(email, "pw").value(); }

  // Members are destroyed in reverse order: the fixture lets go of the agent and the client before
  // the server stops, and the directory goes last. Keep `dir` first and `a` last. The store is set
  // up before the constructor body runs, which hands it to the server.
  TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<Agent> a;
};

// The counter is shared by the whole process and other tests add to it, so callers compare two
// readings instead of expecting a fixed value.
double logins(const char* method) { return agentMetrics().logins.WithLabelValues(method).Value(); }

// One agent goes through a refused login, a good one, a login to a second account and logins while
// "up". The order matters: the good login makes the profile active, and that is what the second
// account then collides with.
TEST(SessionTest, LoginEstablishesTheProfile) {
  SessionFixture f;
  auto acct = f.Account("a@example.com");
  // Registered second, which gives this account the ID "acct-2" expected in the refusal text
  // below.
  f.Account("b@example.com");
  const double before = logins("interactive");

  // A wrong password keeps the state and writes nothing.
  auto bad = f.a->Login(Ctx(), "a@example.com", "nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("login: coord 401: invalid_credentials")) << bad.error().text();
  // Login had moved the state to kLoggingIn before the request; restoreState put the earlier value
  // back.
  EXPECT_EQ(f.a->State(), State::kLoggedOut);

  ASSERT_TRUE(f.a->Login(Ctx(), "a@example.com", "pw"));
  EXPECT_EQ(f.a->State(), State::kLoggedIn);
  // Two logins were tried but one is counted: Login increments the counter after the server has
  // accepted the password and the profile check has passed.
  EXPECT_EQ(logins("interactive") - before, 1);
  EXPECT_EQ(f.layout().Active().value(), acct.AccountID);
  const std::string stateFile = f.layout().StateFile(acct.AccountID);
  EXPECT_EQ(ModeOf(stateFile), 0600u);
  auto rec = agentstate::Load(stateFile).value();
  EXPECT_EQ(rec.Token, f.a->Token());
  EXPECT_FALSE(rec.RefreshToken.empty());
  // seedLongLived turns the flag on when the refresh token's expiry is the zero time; here it is a
  // real time, so the flag is off.
  EXPECT_FALSE(f.a->LongLived());  // the refresh token has an expiry

  // Another account is refused with the exact text; the state stays.
  auto other = f.a->Login(Ctx(), "b@example.com", "pw");
  // The password itself is right, so the server accepts it. The refusal comes from the profile
  // check, which Login runs before SetTokens, so the client still holds the first account's
  // tokens.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "login: 本机当前的活跃 profile 属于账号 " + acct.AccountID +
                ",不能在运行中的 agent 里直接换成 acct-2;请用 "
                "`kavri login`(它会写好 profile、翻转指针并重启 agent —— 密钥材料的路径在启动时定死,不重启换不掉)");
  EXPECT_EQ(f.a->State(), State::kLoggedIn);

  // On an "up" agent a login leaves the state "up", whatever its outcome.
  agentTestAccess(*f.a).setState(State::kUp);
  ASSERT_TRUE(f.a->Login(Ctx(), "a@example.com", "pw"));
  EXPECT_EQ(f.a->State(), State::kUp);
  // With the state "up" Login skips its own state changes, and the failure path writes back the
  // same "up" it had read at the start.
  ASSERT_FALSE(f.a->Login(Ctx(), "a@example.com", "nope"));
  EXPECT_EQ(f.a->State(), State::kUp);
}

// Checks the lock around the whole of Login. Without it the second login would read kLoggingIn as
// the state to go back to, and on its refusal would restore that value with nothing left to change
// it.
TEST(SessionTest, ConcurrentLoginsAreSerialised) {
  SessionFixture f;
  f.Account("a@example.com");
  f.Account("b@example.com");
  f.server->Hold("POST", "/v1/auth/login");
  // Declared before the threads, so that if an assertion leaves the test early the threads are
  // joined while these still exist. They are read only after both joins.
  base::Status ra, rb;
  std::jthread ta([&] { ra = f.a->Login(Ctx(), "a@example.com", "pw"); });
  // Login takes sessionOpMu before it sends anything, so once the request is in flight the first
  // thread holds the lock and the second has to wait for it.
  ASSERT_TRUE(f.server->WaitUntil(
      [](const devserver::Observed& o) { return o.inFlight.contains("POST /v1/auth/login"); }, 10s));
  std::jthread tb([&] { rb = f.a->Login(Ctx(), "b@example.com", "pw"); });
  f.server->Release("POST", "/v1/auth/login");
  ta.join();
  tb.join();
  // Exactly one of the two succeeds: the first to finish makes its account's profile active, and
  // the other then meets the conflict.
  EXPECT_NE(ra.has_value(), rb.has_value());  // the second account is refused
  EXPECT_EQ(f.a->State(), State::kLoggedIn);
}

// After one logout this goes through what could still bring the old session back: the stored
// tokens, a failing refresh, a late peer list and a second logout.
TEST(SessionTest, LogoutDetachesAndForgetsTheSession) {
  SessionFixture f;
  f.Account("a@example.com");
  ASSERT_TRUE(f.a->Login(Ctx(), "a@example.com", "pw"));
  f.server->ClearLog();

  // The server holds the detach: logout returns at its 5 s deadline.
  f.server->Hold("POST", "/v1/devices/me/detach");
  const auto start = std::chrono::steady_clock::now();
  // The caller allows 30 s, so a return within 15 s can only come from Logout's own 5 s limit on
  // the detach. The detach failing is logged and does not fail the logout.
  ASSERT_TRUE(f.a->Logout(Ctx(30s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  f.server->Release("POST", "/v1/devices/me/detach");
  EXPECT_EQ(f.a->State(), State::kLoggedOut);
  EXPECT_EQ(f.layout().Active().value(), "");
  EXPECT_EQ(f.a->Token(), "");
  // The token lives in two places: the agent's session, cleared under its lock, and the client,
  // cleared by ClearSession afterwards. Both have to be empty.
  EXPECT_EQ(f.client->Token(), "");
  ASSERT_TRUE(f.server->WaitUntil(
      [](const devserver::Observed& o) { return o.Count("POST", "/v1/devices/me/detach") == 1; }, 10s));

  // This call and the next read the agent's token, find it empty and fail before a request is
  // made.
  auto pw = f.a->ChangePassword(Ctx(), "pw", "pw2");
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().text(), "change-password: not logged in");
  auto devs = f.a->ListAccountDevices(Ctx());
  ASSERT_FALSE(devs);
  EXPECT_EQ(devs.error().text(), "account-devices: not logged in");

  // A refresh failing after logout tries no rebootstrap and marks nothing.
  f.client->SetTokens("stale", "");
  // The stale token was given to the client alone; the agent itself stays logged out, and that is
  // the state the callbacks have to respect.
  f.a->WireRefreshCallbacks(f.client);
  auto peers = f.client->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_FALSE(peers);
  EXPECT_NE(peers.error().text().find("session expired; run `kavri login`"), std::string::npos) << peers.error().text();
  EXPECT_FALSE(f.a->ReauthNeeded().first);
  EXPECT_EQ(f.server->Count("POST", "/v1/devices/me/rebootstrap"), 0u);

  // A poll answered as the session ended hands in the old session's list:
  // a logged-out agent keeps none of it.
  protocol::PeerList late;
  late.Version = "7";
  protocol::Device peer;
  peer.ID = "dev-late";
  peer.Hostname = "late";
  crypto::PublicKey key;
  // The entry gets a full key and an address, so that the empty peer list below is due to the
  // logged-out state and not to a malformed entry.
  key.bytes.fill(7);
  peer.PublicKey = key.Base64();
  peer.VirtualIP = "10.168.0.9";
  late.Peers.push_back(peer);
  agentTestAccess(*f.a).applyPeerListReason("coord-poll", late);
  EXPECT_EQ(f.a->Status().PeerCount, 0);
  EXPECT_TRUE(f.a->Peers().empty());

  // A second logout sends no detach.
  ASSERT_TRUE(f.a->Logout(Ctx()));
  // Logout skips the detach when the state was already kLoggedOut. The log was not cleared in
  // between, so the count is still the one from the first logout.
  EXPECT_EQ(f.server->Count("POST", "/v1/devices/me/detach"), 1u);
}

// The requests the session's own tasks have in flight when Logout is
// called, held by the server: the peer poll and the certificate renewal.
// Logout closes each before it returns (the server may see the close a
// little later); none is left to end at its own deadline.
TEST(SessionTest, LogoutClosesTheRequestsInFlight) {
  // One request to hold: its method and path as the server sees them, and the call that makes the
  // agent send it.
  struct held {
    std::string method, path;
    std::function<void(Agent&, const base::Context&)> start;
  };
  const std::vector<held> cases = {
      {"GET", "/v1/peers", [](Agent& a, const base::Context& ctx) { a.StartSync(ctx); }},
      {"POST", "/v1/devices/me/renew-cert",
       [](Agent& a, const base::Context& ctx) {
         // The renewal task needs an expiry to work from. One hour ahead is near enough for the
         // request to go out within the 10 s wait below.
         a.SetCertNotAfter(base::Time::FromSystem(std::chrono::system_clock::now() + 1h));
         a.StartCertRenew(ctx);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SessionFixture f;
    f.Account("a@example.com");
    ASSERT_TRUE(f.a->Login(Ctx(), "a@example.com", "pw"));
    const std::string key = c.method + " " + c.path;
    // Held before the task starts, so the request cannot be answered before Logout is called.
    f.server->Hold(c.method, c.path);
    // The tasks run under a context of their own that stays open until the end of the case. If the
    // request closes earlier, it is Logout's cancelPoll or cancelRenew that closed it.
    auto [tasks, stop] = base::Context::WithCancel(base::Context::Background());
    c.start(*f.a, tasks);
    // Without this wait Logout could run before the request was sent, and the check after it would
    // pass without proving anything.
    ASSERT_TRUE(f.server->WaitUntil([&](const devserver::Observed& o) { return o.inFlight.contains(key); }, 10s));
    ASSERT_TRUE(f.a->Logout(Ctx()));
    // Far shorter than the request's own deadline (35 s for a poll, none
    // for a renewal), long enough for a loaded machine.
    EXPECT_TRUE(f.server->WaitUntil([&](const devserver::Observed& o) { return !o.inFlight.contains(key); }, 10s))
        << key << " still held after the logout";
    // Ends the tasks' own context before this round's fixture is destroyed.
    stop();
  }
}

TEST(SessionTest, LongLivedNeedsARegisteredDevice) {
  SessionFixture f;
  auto acct = f.Account("a@example.com");
  ASSERT_TRUE(f.a->Login(Ctx(), "a@example.com", "pw"));
  // Empties the request log of the login, so that the check below sees just what SetLongLived
  // sends.
  f.server->ClearLog();
  // A login alone gives the agent no device ID. SetLongLived checks for one first and returns
  // before it calls the server.
  auto st = f.a->SetLongLived(Ctx(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "device not registered yet; run `kavri up` first");
  EXPECT_TRUE(f.server->Requests().empty());

  protocol::RegisterDeviceRequest req;
  req.PublicKey = crypto::GenerateKey().value().Public().Base64();
  auto reg = f.client->RegisterDeviceWithCert(Ctx(), req).value();
  // The device was registered through the client directly, so the agent has not learned its ID. It
  // is set under the agent's lock, where DeviceID() reads it.
  agentTestAccess(*f.a).locked([&](agentTestAccess& t) { t.device().ID = reg.ID; });
  f.server->ClearLog();
  ASSERT_TRUE(f.a->SetLongLived(Ctx(), true));
  auto seen = f.server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/devices/" + reg.ID + "/key-expiry");
  // Long-lived "on" means that key expiry is disabled, so true is sent as `"disabled":true`.
  EXPECT_EQ(seen[0].body, R"({"disabled":true})");
  EXPECT_TRUE(f.a->LongLived());
  // The flag is saved as well as kept in memory, through the persister that the login set up for
  // this account's profile.
  EXPECT_TRUE(agentstate::Load(f.layout().StateFile(acct.AccountID)).value().KeyExpiryDisabled);

  // A failing persister puts the flag back.
  f.a->SetStatePersister(std::make_shared<failingSavePersister>());
  // SetLongLived asks the server first and saves afterwards, so this error comes from the save:
  // the server has already taken the new value while the agent's flag returns to true.
  auto failed = f.a->SetLongLived(Ctx(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");
  EXPECT_TRUE(f.a->LongLived());
}

// ---------------------------------------------------------------------------
// Enrolment

struct EnrolFixture : SessionFixture {
  // The base fixture is complete by now, so the store can be used. The account and its key are
  // made on the server only: the agent is still logged out and has no active profile, as an
  // enrolment requires.
  EnrolFixture() {
    acct = Account("a@example.com");
    protocol::AuthKeyCreateRequest req;
    // One hour, well beyond the length of a test, so the key does not expire in the middle of one.
    req.ExpiresInSeconds = 3600;
    key = store->CreateAuthKey(devserver::Session{acct.AccountID, ""}, req).value();
  }
  protocol::AuthToken acct;
  protocol::AuthKeyCreateResponse key;
};

TEST(EnrolTest, WithAMachineKeyAFreshKeyIsMintedAndTheOldOneKept) {
  EnrolFixture f;
  auto mk = machinekey::Generate().value();
  f.a->SetMachineKey(mk);
  const auto oldKey = crypto::GenerateKey().value();
  f.a->SetPrivateKey(oldKey);
  const std::string keyFile = f.layout().WGKeyFile(f.acct.AccountID);
  // The old key is put both in the agent and on disk. Saving it does not make the profile active;
  // a live profile would block the enrolment.
  ASSERT_TRUE(f.layout().SaveWGKey(f.acct.AccountID, oldKey));
  const double before = logins("authkey");

  auto written = f.a->LoginWithAuthKeySelf(Ctx(), f.key.Key);
  ASSERT_TRUE(written) << written.error().text();
  // The value is true here, where a new key was made and written, and false in the test without a
  // machine key.
  EXPECT_TRUE(*written);
  EXPECT_EQ(f.a->State(), State::kLoggedIn);
  EXPECT_EQ(logins("authkey") - before, 1);

  protocol::RegisterDeviceWithKeyRequest sent;
  ASSERT_TRUE(base::json::Decode(f.server->Requests().back().body, sent));
  EXPECT_NE(sent.PublicKey, oldKey.Public().Base64());
  // The request carries the machine key as base64. Verify needs the raw bytes, while the signed
  // payload holds the encoded text as it was sent.
  auto pub = base::Base64Decode(sent.MachineKey).value();
  // The payload is rebuilt from the fields sent and the auth key's ID. A proof that verifies is
  // therefore tied to this auth key, this public key and this issue time; changing one of them
  // would change the payload.
  EXPECT_TRUE(machinekey::Verify(
      std::span(reinterpret_cast<const uint8_t*>(pub.data()), pub.size()),
      machinekey::ProofPayload(sent.MachineKey, std::string(machinekey::kEnrollPurpose) + f.key.KeyID, sent.PublicKey,
                               sent.IssuedAt),
      sent.MachineKeyProof));

  // The new key is on disk (0600) and the old one beside it.
  auto onDisk = keystore::Load(keyFile).value();
  // The key on disk has to be the one the server registered, or the device would later present a
  // key the server does not know.
  EXPECT_EQ(onDisk.Public().Base64(), sent.PublicKey);
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  // The name of the old key's file ends in a time the test cannot know, so the directory is
  // searched by prefix. Exactly one such file is expected.
  int stale = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.layout().Dir(f.acct.AccountID))) {
    if (!e.path().filename().string().starts_with("wg.key.stale-")) continue;
    ++stale;
    EXPECT_EQ(keystore::Load(e.path().string()).value(), oldKey);
    EXPECT_EQ(ModeOf(e.path().string()), 0600u);
  }
  EXPECT_EQ(stale, 1);
}

// Four old files and the key replaced during the test make five candidates. Three stay: the
// replaced key and the stamps ending in 3 and 4; those ending in 1 and 2 are removed.
TEST(EnrolTest, OnlyTheNewestThreeOldKeysAreKept) {
  SessionFixture f;
  const std::string dir = f.layout().Dir("acct-1");
  ASSERT_TRUE(f.layout().EnsureDir("acct-1"));
  // The stamps have a fixed width and differ in the last digit, so sorting them as text also sorts
  // them by time.
  const std::vector<std::string> old = {"20250101T000000.000000001Z", "20250101T000000.000000002Z",
                                        "20250101T000000.000000003Z", "20250101T000000.000000004Z"};
  for (const auto& stamp : old) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/wg.key.stale-" + stamp, "x\n", 0600));
  }
  const auto current = crypto::GenerateKey().value();
  // This is the key that the mint below has to move aside before it writes its own to wg.key.
  ASSERT_TRUE(f.layout().SaveWGKey("acct-1", current));
  const auto minted = crypto::GenerateKey().value();
  ASSERT_TRUE(agentTestAccess(*f.a).persistMintedEnrollKey(f.dir.path(), "acct-1", minted));
  EXPECT_EQ(keystore::Load(dir + "/wg.key").value(), minted);
  std::vector<std::string> stale;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("wg.key.stale-")) stale.push_back(name);
  }
  // A directory is listed in no particular order; sorting the names puts the oldest first.
  std::sort(stale.begin(), stale.end());
  ASSERT_EQ(stale.size(), 3u);
  EXPECT_EQ(stale[0], "wg.key.stale-" + old[2]);
  EXPECT_EQ(stale[1], "wg.key.stale-" + old[3]);
  // The newest is the key just replaced, named from the current UTC time.
  EXPECT_TRUE(std::regex_match(stale[2], std::regex(R"(wg\.key\.stale-\d{8}T\d{6}\.\d{9}Z)"))) << stale[2];
  // The replaced key was kept with its contents, not merely as a name.
  EXPECT_EQ(keystore::Load(dir + "/" + stale[2]).value(), current);

  // A malformed account ID touches nothing.
  EXPECT_FALSE(agentTestAccess(*f.a).persistMintedEnrollKey(f.dir.path(), "../x", minted));
}

// With no machine key set, the enrolment goes through with the key the agent already has to use
// and signs nothing.
TEST(EnrolTest, WithoutAMachineKeyNoProofIsSent) {
  EnrolFixture f;
  auto written = f.a->LoginWithAuthKey(Ctx(), f.key.Key, "h", "linux");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_FALSE(*written);
  auto body = f.server->Requests().back().body;
  // The machine key fields are left out altogether rather than sent empty. The issue time is still
  // sent, as the zero time.
  EXPECT_EQ(body.find("machineKey"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("issuedAt":"0001-01-01T00:00:00Z")"), std::string::npos) << body;
}

// All the attempts with a non-empty key use the same one, so the success near the end shows that
// the refusals before it did not use it up.
TEST(EnrolTest, RefusalsLeaveTheKeyUsable) {
  EnrolFixture f;
  auto empty = f.a->LoginWithAuthKeySelf(Ctx(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "login-with-key: auth key 不能为空");

  f.server->SetStandby(true);
  auto standby = f.a->LoginWithAuthKey(Ctx(), f.key.Key, "h", "linux");
  ASSERT_FALSE(standby);
  // The refused attempt leaves the standby flag set; the successful enrolment further down clears
  // it again.
  EXPECT_TRUE(f.a->ControlPlaneStandby());
  EXPECT_EQ(f.a->State(), State::kLoggedOut);
  f.server->SetStandby(false);

  // Not while up: the key would change under the tunnel.
  agentTestAccess(*f.a).setState(State::kUp);
  f.server->ClearLog();
  auto up = f.a->LoginWithAuthKey(Ctx(), f.key.Key, "h", "linux");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "register-with-key: agent in state \"up\", need logged_out or logged_in");
  EXPECT_TRUE(f.server->Requests().empty());
  // The "up" state was set by hand with no tunnel behind it, so it is put back by hand before the
  // enrolment that has to succeed.
  agentTestAccess(*f.a).setState(State::kLoggedOut);

  ASSERT_TRUE(f.a->LoginWithAuthKey(Ctx(), f.key.Key, "h", "linux"));
  EXPECT_FALSE(f.a->ControlPlaneStandby());

  // A live profile now blocks another enrolment before anything is sent.
  f.server->ClearLog();
  // The agent is now logged in, a state the enrolment accepts. What stops it is the profile that
  // the first enrolment made active.
  auto blocked = f.a->LoginWithAuthKey(Ctx(), f.key.Key, "h", "linux");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), ErrProfileActive));
  EXPECT_TRUE(f.server->Requests().empty());
}

// Another profile becomes active while the enrolment waits for its answer. The check made before
// sending cannot catch this, so the active profile has to be looked at again once the answer is
// in.
TEST(EnrolTest, EnrolmentLandingUnderAnotherActiveProfileIsNotClaimed) {
  EnrolFixture f;
  f.a->SetMachineKey(machinekey::Generate().value());
  f.server->Hold("POST", "/v1/auth/register-device-with-key");
  // Starts as a success holding false, so the later check for failure passes only if the thread
  // has stored an error here.
  base::Result<bool> r = false;
  std::jthread t([&] { r = f.a->LoginWithAuthKey(Ctx(), f.key.Key, "h", "linux"); });
  // Once the request is in flight the first profile check is over, so the switch made below falls
  // between that check and the answer.
  ASSERT_TRUE(f.server->WaitUntil(
      [](const devserver::Observed& o) { return o.inFlight.contains("POST /v1/auth/register-device-with-key"); }, 10s));
  ASSERT_TRUE(f.layout().EnsureDir("acct-other"));
  ASSERT_TRUE(f.layout().SetActive("acct-other"));
  f.server->Release("POST", "/v1/auth/register-device-with-key");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEnrollNotClaimed)) << r.error().text();
  EXPECT_EQ(f.a->State(), State::kLoggedOut);
  EXPECT_EQ(f.layout().Active().value(), "acct-other");
  const std::string dirB = f.layout().Dir(f.acct.AccountID);
  // The server has registered the device by now, so its token and key are kept under the account's
  // own directory, although the agent does not switch to them. No client certificate is written
  // there.
  EXPECT_FALSE(agentstate::Load(dirB + "/state.json").value().Token.empty());
  EXPECT_TRUE(std::filesystem::exists(dirB + "/wg.key"));
  EXPECT_FALSE(std::filesystem::exists(dirB + "/client.crt"));
}

// ---------------------------------------------------------------------------
// Refresh and rebootstrap

TEST(RebootstrapTest, RetryAfter) {
  struct Case {
    std::string value;
    base::Duration want;
  };
  // Spaces around the number are ignored and the longest wait is one hour. Twenty nines are too
  // large for 64 bits and still give the hour, while sixty nines are taken as unreadable and give
  // the default of 60 s, as do a negative number, an empty value and a date.
  for (const Case& c : std::vector<Case>{{"120", 120s},
                                         {" 0 ", 0s},
                                         {"3600", 1h},
                                         {"99999999999999999999", 1h},
                                         {std::string(60, '9'), 60s},
                                         {"-5", 60s},
                                         {"", 60s},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 60s}}) {
    EXPECT_EQ(parseRetryAfter(c.value), c.want) << c.value;
  }
}

TEST(SessionTest, RestoreAndRefreshedTokens) {
  SessionFixture f;
  auto acct = f.Account("a@example.com");
  // Without a token RestoreSession returns at once, so the device ID passed along with it is
  // dropped as well.
  f.a->RestoreSession(protocol::AuthToken{}, "dev-9");
  EXPECT_EQ(f.a->State(), State::kLoggedOut);
  EXPECT_EQ(f.a->DeviceID(), "");

  // A restored session refreshes by itself; the new tokens reach the state
  // file and the re-login mark goes.
  auto p = NewFilePersister(f.dir / "state.json");
  f.a->SetStatePersister(p);
  f.a->RestoreSession(acct, "dev-9");
  EXPECT_EQ(f.a->State(), State::kLoggedIn);
  EXPECT_EQ(f.a->DeviceID(), "dev-9");
  // The ID is stored twice, in the agent's session and in the client.
  EXPECT_EQ(f.client->DeviceID(), "dev-9");
  f.client->SetDeviceID("");  // the account's token is bound to no device
  f.a->WireRefreshCallbacks(f.client);
  f.a->MarkReauthNeeded("refresh_invalid");
  f.store->ExpireAccessTokens();
  ASSERT_TRUE(f.client->ListPeers(Ctx(), "0", "", "", false, {}).has_value());
  // The expired token made the client refresh once and then complete the same ListPeers call,
  // which is why the call above succeeds.
  EXPECT_EQ(f.server->Count("POST", "/v1/auth/refresh", 200), 1u);
  auto rec = agentstate::Load(f.dir / "state.json").value();
  EXPECT_EQ(rec.Token, f.client->Token());
  // The refresh issued a new access token. The file holding the client's current one shows that
  // the refresh callback saved it.
  EXPECT_NE(rec.Token, acct.Token);
  EXPECT_EQ(rec.RefreshToken, f.client->RefreshToken());
  EXPECT_FALSE(f.a->ReauthNeeded().first);
}

// A login after the session expired ends the re-login mark, whichever way
// the user logs in (status would keep asking for one otherwise); a refused
// login leaves it.
TEST(SessionTest, LoginAfterTheSessionExpiredEndsTheReloginMark) {
  // Each login with the right secret or a wrong one: its error text, "" on
  // success.
  struct Case {
    const char* name;
    std::function<std::string(EnrolFixture&, bool right)> login;
  };
  const Case cases[] = {
      {"password",
       [](EnrolFixture& f, bool right) {
         auto st = f.a->Login(Ctx(), "a@example.com", right ? "pw" : "nope");
         return st ? std::string() : st.error().text();
       }},
      {"auth key",
       [](EnrolFixture& f, bool right) {
         // The wrong attempt uses a different, unknown key, so the fixture's real key is still
         // unused for the attempt that follows.
         auto r = f.a->LoginWithAuthKey(Ctx(), right ? f.key.Key : "kavri-auth-unknown", "h", "linux");
         return r ? std::string() : r.error().text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnrolFixture f;
    f.a->MarkReauthNeeded("refresh_invalid");
    // The refused login comes first on the same agent, so the mark must outlast it and still be
    // there for the good login to clear.
    EXPECT_NE(c.login(f, false), "");
    EXPECT_EQ(f.a->ReauthNeeded(), std::make_pair(true, std::string("refresh_invalid")));
    ASSERT_EQ(c.login(f, true), "");
    EXPECT_EQ(f.a->ReauthNeeded(), std::make_pair(false, std::string()));
  }
}

// A password login alone gives the agent no client certificate to rebootstrap with, so a refused
// refresh leads straight to the re-login mark.
TEST(RebootstrapTest, WithoutACertificateTheRefreshReasonIsMarked) {
  SessionFixture f;
  f.Account("a@example.com");
  ASSERT_TRUE(f.a->Login(Ctx(), "a@example.com", "pw"));
  f.a->WireRefreshCallbacks(f.client);
  f.store->ExpireAccessTokens();
  f.server->Script("POST", "/v1/auth/refresh", devserver::Reply{401, R"({"code":"device_revoked"})"});
  auto r = f.client->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_FALSE(r);
  // The reason is the code from the server's 401 answer, taken over unchanged.
  EXPECT_EQ(f.a->ReauthNeeded(), std::make_pair(true, std::string("device_revoked")));
  f.server->Script("POST", "/v1/auth/refresh", devserver::Reply{401, R"({"code":"refresh_invalid"})"});
  ASSERT_FALSE(f.client->ListPeers(Ctx(), "0", "", "", false, {}));
  // A later failure replaces the reason, so the mark shows the latest one.
  EXPECT_EQ(f.a->ReauthNeeded(), std::make_pair(true, std::string("refresh_invalid")));
  EXPECT_EQ(f.server->Count("POST", "/v1/devices/me/rebootstrap"), 0u);
}

}  // namespace
}  // namespace kavri::agent
