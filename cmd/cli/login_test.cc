// kavri login against the dev coordination server on loopback and a
// scripted agent: the argument forms, the e-mail login with the quick
// switch and the forced password change, and the enrolment with an auth
// key and its re-exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cli/account.h"
#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "cmd/cli/service.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/clock.h"
#include "internal/base/duration.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "tools/devserver/server.h"

namespace kavri::cli {
namespace {

using base::testutil::ScopedEnv;
using testing::Input;
using testing::kAgentDirsOnTmpfs;
using testing::Outcome;
using testing::RunInMountNamespace;
using testing::RunMain;
using testing::ScriptedAgent;
using testing::ScriptedPrompter;
using testing::TempDir;
using testing::WriteRestartingSystemctl;

// Runs planLogin over the accepted and refused spellings, then follows resolveAuthKey through its
// three sources.
TEST(LoginPlanTest, ArgumentFormsAndExclusions) {
  struct Case {
    std::vector<std::string> args;
    std::string env;  // KAVRI_AUTHKEY
    // The plan as "mode|key|email|password|statedir|socket", or the error.
    std::string want;
  };
  // In the second row --socket must not be swallowed as the key, and in the third K1 must be. The
  // row with an empty argument would end up with a positional address if that argument were not
  // consumed.
  const Case cases[] = {
      {{"--auth-key"}, "", "1|||||/default"},
      {{"--auth-key", "--socket", "/p"}, "", "1|||||/p"},
      {{"-auth-key", "K1"}, "", "1|K1||||/default"},
      {{"--auth-key=K2", "--socket=/q"}, "", "1|K2||||/q"},
      {{"--auth-key", ""}, "", "1|||||/default"},
      {{"--socket", "/s", "-auth-key"}, "", "1|||||/s"},
      {{"a@x.test"}, "", "0||a@x.test|||/default"},
      {{"a@x.test", "--email", "a@x.test", "--password", "pw"}, "", "0||a@x.test|pw||/default"},
      {{"--email=b@x.test", "--state-dir", "/d"}, "", "0||b@x.test||/d|/default"},
      {{"a@x.test", "b@x.test"}, "", "用法: kavri login [邮箱] [-email=... -password=...](至多一个位置邮箱参数)"},
      {{"a@x.test", "--email=b@x.test"},
       "",
       "位置参数邮箱 \"a@x.test\" 与 -email=\"b@x.test\" 不一致,不猜测,请只给一个"},
      {{"--auth-key=K", "a@x.test"}, "", "--auth-key 与 邮箱/-password 是两种不同的登录方式,不能同时给"},
      {{"--auth-key", "--password", "pw"}, "", "--auth-key 与 邮箱/-password 是两种不同的登录方式,不能同时给"},
      {{"--auth-key", "K", "--state-dir", "/d"},
       "",
       "--auth-key 不支持 --state-dir:入册发生在 agent 进程内,profile 落在 agent 自己的状态目录;要改那个目录请改 "
       "agent 的 --state-file/--state-dir 启动参数"},
  };
  for (const Case& c : cases) {
    // Each row gets its own flag set, so no value can carry over from the row before. The socket
    // flag is registered here because planLogin adds only the login's own flags.
    base::FlagSet fs("login");
    std::string* socket = fs.String("socket", "/default", "agent Unix socket path");
    fs.SetOutput([](std::string_view) {});
    auto plan = planLogin(fs, c.args);
    // Joining the fields into one string lets a plan and an error message share the column of
    // expected values.
    std::string got = plan ? fmt::format("{}|{}|{}|{}|{}|{}", plan->AuthKeyMode ? 1 : 0, plan->AuthKey, plan->Email,
                                         plan->Password, plan->StateDir, *socket)
                           : plan.error().text();
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.args);
  }

  // The key: the flag trimmed, else KAVRI_AUTHKEY trimmed, else the prompt.
  ScriptedPrompter none({});
  ScopedEnv env("KAVRI_AUTHKEY", "  from-env \n");
  // The variable is set at this moment, so the result also shows that the flag comes first.
  EXPECT_EQ(resolveAuthKey("  flag-key ", none).value(), "flag-key");
  EXPECT_EQ(resolveAuthKey("", none).value(), "from-env");
  // Neither lookup may have prompted: a prompt would block a script that supplies its key another
  // way.
  EXPECT_TRUE(none.prompts.empty());
  // A variable made of blanks must count as unset, or the prompt below would not be reached.
  ScopedEnv unset("KAVRI_AUTHKEY", "   ");
  ScriptedPrompter typed({" typed "});
  EXPECT_EQ(resolveAuthKey("", typed).value(), "typed");
  // The mark in front shows that the key was read as a password rather than as a plain line.
  EXPECT_EQ(typed.prompts, std::vector<std::string>{"(secret)auth key: "});
  ScriptedPrompter empty({""});
  EXPECT_EQ(resolveAuthKey("", empty).error().text(), "auth key 不能为空");
}

// Writes credentials three times over one seeded state, each time with a little more in the reply,
// and checks which fields change and which stay.
TEST(LoginPlanTest, CredentialsKeepWhatTheLoginDoesNotCarry) {
  TempDir dir;
  profile::Layout layout{dir.path()};
  const std::string path = layout.StateFile("acct");
  agentstate::AgentState seed;
  seed.Token = "t0";
  seed.RefreshToken = "r0";
  seed.RefreshExpiresAt = base::Time::Unix(1800000000).UTC();
  seed.KeyExpiryDisabled = false;
  // The device id and the relay setting are not part of a login reply; they stand for the fields a
  // rewrite of the whole file would lose.
  seed.DeviceID = "dev-1";
  seed.ForceRelay = true;
  ASSERT_TRUE(agentstate::Save(path, &seed));

  protocol::AuthToken t;
  // This first reply has neither a refresh token nor an expiry, so only the token may change from
  // t0 to t1.
  t.Token = "t1";
  t.AccountID = "acct";
  ASSERT_TRUE(writeProfileCredentials(layout, "acct", t));
  auto s = agentstate::Load(path).value();
  EXPECT_EQ(s.Token, "t1");
  EXPECT_EQ(s.RefreshToken, "r0");
  EXPECT_EQ(s.RefreshExpiresAt, seed.RefreshExpiresAt);
  EXPECT_FALSE(s.KeyExpiryDisabled);
  EXPECT_EQ(s.DeviceID, "dev-1");
  EXPECT_TRUE(s.ForceRelay);

  // A refresh token without an expiry: the key never expires.
  t.RefreshToken = "r1";
  ASSERT_TRUE(writeProfileCredentials(layout, "acct", t));
  s = agentstate::Load(path).value();
  EXPECT_EQ(s.RefreshToken, "r1");
  EXPECT_TRUE(s.KeyExpiryDisabled);
  // A missing date does not erase the stored one: the flag says that the key does not expire, and
  // the old 1800000000 stays.
  EXPECT_EQ(s.RefreshExpiresAt, seed.RefreshExpiresAt);
  // With an expiry, both change.
  t.RefreshExpiresAt = base::Time::Unix(1900000000).UTC();
  ASSERT_TRUE(writeProfileCredentials(layout, "acct", t));
  s = agentstate::Load(path).value();
  EXPECT_FALSE(s.KeyExpiryDisabled);
  EXPECT_EQ(s.RefreshExpiresAt, t.RefreshExpiresAt);
  EXPECT_TRUE(profileHasCredentials(layout, "acct"));
  // No file exists for this account; the failed load must give a plain false.
  EXPECT_FALSE(profileHasCredentials(layout, "other"));

  // A linked state file is replaced, never written through.
  TempDir outside;
  // The target lies in a directory of its own, so a write through the link would show up as
  // changed content there.
  ASSERT_TRUE(base::WriteFileAtomic(outside.Path("victim.json"), R"({"version":1,"token":"keep"})", 0600));
  ASSERT_TRUE(layout.EnsureDir("linked"));
  ASSERT_EQ(::symlink(outside.Path("victim.json").c_str(), layout.StateFile("linked").c_str()), 0);
  t.AccountID = "linked";
  ASSERT_TRUE(writeProfileCredentials(layout, "linked", t));
  EXPECT_EQ(base::ReadFile(outside.Path("victim.json")).value(), R"({"version":1,"token":"keep"})");
  struct stat st {};
  // lstat is needed here: stat would follow a remaining link to its target and report a regular
  // file in both cases.
  ASSERT_EQ(::lstat(layout.StateFile("linked").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The e-mail login with the agent scripted and the coordination server
// real; the restart is a hook that records.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is shared by the whole process, so the real operations are put in place for every
    // test of this fixture.
    accountOps() = DefaultAccountOps();
    store = std::make_shared<devserver::Store>();
    server = devserver::Server::Start(store, devserver::Options{}).value();
    auto t = store->Register("a@x.test", "password-0001");
    ASSERT_TRUE(t.has_value());
    // The store assigns the id, so the tests compare paths and pointers with this value instead of
    // a fixed name.
    account = t->AccountID;
    // Leads the program to the dev server, since the address of the server is taken from this
    // reply and not from a flag.
    agent.On("GET /v1/config", 200,
             R"({"coord_url":")" + server->URL() +
                 R"(","coord_ca_path":"","exe_path":"/usr/bin/kavri-agent",)"
                 R"("device_id":"","tun_mtu":1280,"state_dir":")" +
                 dir.path() + R"("})");
    // The default is a refused down followed by an accepted log-out, so each successful switch in
    // these tests also shows that the refusal is tolerated.
    agent.On("POST /v0/down", 409, R"({"code":"down_failed","message":"Down: agent in state \"idle\", need up"})");
    agent.On("POST /v0/logout", 204, "");
    ServiceHooks& h = serviceHooks();
    h.platformRestartFn = [this](const std::string& socket) {
      std::lock_guard lock(mu);
      // Records the active account at the moment of the restart, which proves that the pointer was
      // written first. value_or keeps a failed read visible as "?".
      restarts.push_back("restart " + socket + " active=" + layout.Active().value_or("?"));
      return base::Status(base::Ok());
    };
    // The path returned here must come back in the "wait" entry, because the restart function
    // passes it on to the next hook.
    h.waitSocketFn = [this](const std::string&) { return agent.socket(); };
    h.waitServingFn = [this](const std::string& path, base::Duration limit) {
      std::lock_guard lock(mu);
      restarts.push_back("wait " + path + " " + base::FormatDuration(limit));
      return base::Status(base::Ok());
    };
  }
  void TearDown() override {
    // The hooks capture this fixture, so they are replaced before it is destroyed.
    serviceHooks() = DefaultServiceHooks();
    server->Close();
  }

  Outcome Login(std::vector<std::string> args, const std::string& input) {
    // The common flags go in front of the caller's, so a test can end its list with an address or
    // further flags.
    args.insert(args.begin(), {"login", "--socket", agent.socket(), "--state-dir", dir.path()});
    // Must live until RunMain returns, since the command reads from its descriptor.
    Input in(input);
    return RunMain(args, nullptr, in.fd());
  }

  // Makes a profile that holds a token and nothing else, which is enough for the quick switch. A
  // failed ASSERT returns from this helper only; the calling test goes on.
  void Seed(const std::string& id, const std::string& email, const std::string& token) {
    protocol::AuthToken t;
    t.Token = token;
    ASSERT_TRUE(layout.EnsureDir(id));
    ASSERT_TRUE(writeProfileCredentials(layout, id, t));
    // Without an address the index is left alone, so the profile can exist without being found by
    // e-mail.
    if (!email.empty()) {
      ASSERT_TRUE(layout.PutIndex(email, id));
    }
  }

  TempDir dir;
  // Declared after the directory because it is built from that path, and members are initialised
  // in the order of their declaration.
  profile::Layout layout{dir.path()};
  ScriptedAgent agent;
  std::shared_ptr<devserver::Store> store;
  std::unique_ptr<devserver::Server> server;
  std::string account;
  std::mutex mu;
  std::vector<std::string> restarts;
};

// Follows one machine through four logins: one at the server, a repeated one, a switch back and a
// switch with no active account. The counts of requests and restarts add up from step to step.
TEST_F(LoginTest, DirectLoginThenQuickSwitches) {
  Seed("old", "old@x.test", "old-token");
  ASSERT_TRUE(layout.SetActive("old"));

  Outcome o = Login({"a@x.test"}, "password-0001\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "已登录。\n");
  // Only the password is asked for, as the address came on the command line. Prompts go to
  // standard error, so standard output holds the result alone.
  EXPECT_EQ(o.err, "密码: ");
  auto state = agentstate::Load(layout.StateFile(account)).value();
  EXPECT_FALSE(state.Token.empty());
  EXPECT_FALSE(state.RefreshToken.empty());
  EXPECT_FALSE(state.RefreshExpiresAt.IsZero());
  EXPECT_FALSE(state.KeyExpiryDisabled);
  EXPECT_EQ(layout.Active().value(), account);
  EXPECT_EQ(layout.Index().value().at("a@x.test"), account);
  // The configuration is read first, and the old account is logged out only after the login has
  // succeeded.
  EXPECT_EQ(agent.Lines(), (std::vector<std::string>{"GET /v1/config", "POST /v0/down", "POST /v0/logout"}));
  // One switch adds two entries. The limit of 170 seconds is printed as 2m50s.
  EXPECT_EQ(restarts, (std::vector<std::string>{"restart " + agent.socket() + " active=" + account,
                                                "wait " + agent.socket() + " 2m50s"}));
  EXPECT_EQ(server->Count("POST", "/v1/auth/login"), 1u);
  // The old account keeps its profile and credentials.
  EXPECT_TRUE(profileHasCredentials(layout, "old"));

  // The same again: nothing is sent, written or restarted.
  agent.On("GET /v1/config", 500, "");
  const std::string before = base::ReadFile(layout.StateFile(account)).value();
  o = Login({"a@x.test"}, "");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "已登录。\n");
  EXPECT_EQ(o.err, "");
  // Still the three requests of the first login: configuration, down and log-out.
  EXPECT_EQ(agent.Requests().size(), 3u);
  EXPECT_EQ(restarts.size(), 2u);
  EXPECT_EQ(server->Count("POST", "/v1/auth/login"), 1u);
  // Comparing the bytes shows that the state file was not rewritten, not even with equal content.
  EXPECT_EQ(base::ReadFile(layout.StateFile(account)).value(), before);

  // Back to the old account: the agent logs out, no network, no password.
  o = Login({"--email", "old@x.test"}, "");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(layout.Active().value(), "old");
  // Down and log-out are the two new requests, 3 + 2 = 5. The configuration is not read, because
  // the credentials are already in the profile.
  EXPECT_EQ(agent.Lines().size(), 5u);
  EXPECT_EQ(restarts.size(), 4u);
  // Still the one login at the server from the start of the test.
  EXPECT_EQ(server->Count("POST", "/v1/auth/login"), 1u);

  // No account active: no log-out request.
  ASSERT_TRUE(layout.SetActive(""));
  o = Login({"a@x.test"}, "");
  ASSERT_EQ(o.code, 0) << o.err;
  // The count stays at 5, since with an empty pointer there is no account to log out.
  EXPECT_EQ(agent.Lines().size(), 5u);
  EXPECT_EQ(layout.Active().value(), account);
}

TEST_F(LoginTest, WhenTheQuickSwitchDoesNotApply) {
  // An index entry whose id is not a single name counts as none, and so
  // does a profile without a token: the direct login runs.
  TempDir outside;
  // Written by hand because the id must lead out of the profiles directory: "../../" followed by
  // the path of another directory.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path("index.json"),
                                    R"({"a@x.test":"../../)" + outside.path() + R"(","b@x.test":"empty"})", 0600));
  ASSERT_TRUE(layout.EnsureDir("empty"));
  Outcome o = Login({"a@x.test"}, "password-0001\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(layout.Active().value(), account);
  // The login request shows that the entry was passed over and not followed.
  EXPECT_EQ(server->Count("POST", "/v1/auth/login"), 1u);

  // Without an e-mail the prompt asks for it and the direct login runs
  // even though the typed e-mail is in the index.
  o = Login({}, "a@x.test\npassword-0001\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "邮箱: 密码: ");
  EXPECT_EQ(server->Count("POST", "/v1/auth/login"), 2u);

  // A wrong password: the server's error, nothing switched.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path("index.json"), "{}", 0600));
  ASSERT_TRUE(layout.SetActive("empty"));
  // Standard input is empty, so the password is too, and the command ends without sending a login.
  o = Login({"--email=a@x.test"}, "");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "密码: kavri: 密码不能为空\n");
  o = Login({"a@x.test", "--password", "wrong-password"}, "");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: coord 401: invalid_credentials (wrong email or password)\n");
  // The pointer moves last, so a refused login leaves the previous profile active.
  EXPECT_EQ(layout.Active().value(), "empty");

  // The agent's configuration unavailable.
  agent.On("GET /v1/config", 503, R"({"code":"agent_not_ready","message":"agent not initialised"})");
  o = Login({"a@x.test"}, "password-0001\n");
  // No password prompt comes before the message: the configuration is read first, so the user is
  // not asked in vain.
  EXPECT_EQ(o.err, "kavri: 读取 agent 配置失败:/v1/config: HTTP 503\n");
}

// Uses quick switches between two seeded profiles, so the failures come from the agent and the
// restart and not from the server.
TEST_F(LoginTest, LogOutAndRestartFailures) {
  Seed("old", "old@x.test", "old-token");
  Seed("acct-x", "x@x.test", "x-token");
  ASSERT_TRUE(layout.SetActive("old"));
  struct Case {
    std::string name;
    int down, logout;
    bool restart_fails;
    std::string err;
    std::string active;
  };
  // The last column shows how far the switch got. A failed log-out stops before the pointer is
  // written, so "old" stays; a failed restart comes after it, so acct-x is active already.
  const Case cases[] = {
      {"logout fails, down too", 409, 409, false,
       "kavri: down 失败:409 Conflict: Down: agent in state \"idle\", need up (down_failed)\n", "old"},
      {"logout fails, down worked", 204, 409, false, "kavri: agent 登出失败:409 Conflict: busy (logout_failed)\n",
       "old"},
      {"restart fails", 204, 204, true, "kavri: 已切到 acct-x,但重启 agent 失败:boom;请手工执行 `kavri restart`\n",
       "acct-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each row, so that every switch starts from the same account.
    ASSERT_TRUE(layout.SetActive("old"));
    agent.On("POST /v0/down", c.down,
             c.down == 204 ? "" : R"({"code":"down_failed","message":"Down: agent in state \"idle\", need up"})");
    agent.On("POST /v0/logout", c.logout, c.logout == 204 ? "" : R"({"code":"logout_failed","message":"busy"})");
    // The failing hook stays installed for the rest of the loop, so a row that needs a working
    // restart has to come before this one.
    if (c.restart_fails)
      serviceHooks().platformRestartFn = [](const std::string&) { return base::Status(base::Failf("boom")); };
    Outcome o = Login({"x@x.test"}, "");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(layout.Active().value(), c.active);
  }
}

TEST_F(LoginTest, ForcedFirstPasswordChange) {
  ASSERT_TRUE(store->RequirePasswordChange("a@x.test"));
  // Input that ends in the loop ends the command: nothing is written.
  Outcome o = Login({"a@x.test"}, "password-0001\n12345678901\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "首次登录,需修改密码(至少 12 位)。\n新密码至少 12 位,请重试。\n");
  EXPECT_EQ(o.err, "密码: 新密码: 新密码: kavri: 首次登录改密未完成:标准输入已结束(EOF)\n");
  // The login itself was accepted, but its token is saved only after the password change, so there
  // must be no state file yet.
  EXPECT_FALSE(base::ReadFile(layout.StateFile(account)).has_value());
  EXPECT_EQ(layout.Active().value(), "");

  // A refused change asks again.
  server->Script("POST", "/v1/auth/change-password",
                 devserver::Reply{400, R"({"code":"weak_password","message":"too common"})"});
  // Eight lines for eight prompts: the password, a new one that is too short, a pair that differs,
  // a pair the server refuses and a pair it accepts.
  o = Login({"a@x.test"},
            "password-0001\n12345678901\nnew-password-1\nnew-password-2\nnew-password-1\nnew-password-1\n"
            "new-password-1\nnew-password-1\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "首次登录,需修改密码(至少 12 位)。\n"
            "新密码至少 12 位,请重试。\n"
            "两次输入不一致,请重试。\n"
            "改密失败:coord 400: weak_password (too common)\n"
            "密码已更新。\n"
            "已登录。\n");
  // The second prompt has no confirmation after it, because the length is checked before the
  // password is asked for again.
  EXPECT_EQ(o.err, "密码: 新密码: 新密码: 确认新密码: 新密码: 确认新密码: 新密码: 确认新密码: ");
  std::vector<devserver::SeenRequest> changes;
  std::string login_token;
  for (const auto& r : server->Requests()) {
    if (r.path == "/v1/auth/change-password") changes.push_back(r);
  }
  // Two requests for four attempts: the short password and the differing pair are turned away
  // before anything is sent.
  ASSERT_EQ(changes.size(), 2u);
  // The refused attempt must not change what is sent next; the current password is still the one
  // used to log in.
  EXPECT_EQ(changes[1].body, changes[0].body);
  EXPECT_EQ(changes[0].method, "POST");
  EXPECT_EQ(changes[0].body, R"({"currentPassword":"password-0001","newPassword":"new-password-1"})");
  // The login's token, which the change does not replace, is the one kept.
  const std::string token = agentstate::Load(layout.StateFile(account)).value().Token;
  // Ties the token on disk to the one that authorised the change, so no second login took place in
  // between.
  EXPECT_EQ(changes[0].authorization, "Bearer " + token);
  EXPECT_TRUE(store->Login("a@x.test", "new-password-1").has_value());
  // The change also clears the mark set at the start, so the next login goes through without
  // questions.
  EXPECT_FALSE(store->Login("a@x.test", "new-password-1")->MustChangePassword);
}

// Enrolment through the agent, its re-exec and the check of the agent's
// re-exec failure flag; the wait for the agent runs on a fake clock.
class AuthKeyLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accountOps() = DefaultAccountOps();
    // The hooks keep a pointer to this member, so TearDown must put the defaults back before the
    // fixture goes away.
    serviceHooks().clock = &clock;
    // Moves the fake time on by a second whenever something sleeps on it, so long waits finish
    // quickly. The wait of 50 ms lets the thread notice a stop request soon even when nobody
    // sleeps.
    advancer = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        if (clock.WaitForSleepers(1, std::chrono::milliseconds(50))) clock.Advance(std::chrono::seconds(1));
      }
    });
    agent.On("GET /v0/version", 200, R"({"version":"v1"})");
    agent.On("POST /v0/reexec", 200, R"({"status":"reexecing"})");
    // The failure flag: failed_before, and failed_after once a re-exec was
    // asked for after the last enrolment.
    agent.On("GET /v0/status", [this](httpx::ServerRequest&, httpx::ResponseWriter& w) {
      bool failed = failed_before;
      // Replays the requests so far to work out the flag. With failed_before false and
      // failed_after true it is false after the enrolment and true once the re-exec has been asked
      // for. The reset at the enrolment is needed because the list keeps growing over the cases.
      for (const auto& r : agent.Requests()) {
        if (r.path == "/v0/login-with-key") failed = failed_before;
        if (r.path == "/v0/reexec") failed = failed || failed_after;
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      // The doubled braces are the way fmt writes single ones; only the pair after reexecFailed
      // takes a value.
      w.Write(fmt::format(R"({{"loggedIn":true,"reexecFailed":{},"reexecFailedReason":"exec format error"}})",
                          failed ? "true" : "false"));
    });
  }
  void TearDown() override {
    // Assigning an empty jthread asks the old one to stop and joins it, so the thread no longer
    // uses the clock when the rest is taken down.
    advancer = {};
    serviceHooks() = DefaultServiceHooks();
  }

  ScriptedAgent agent;
  base::FakeClock clock;
  std::jthread advancer;
  // Atomic because the test sets them while the status handler reads them.
  std::atomic<bool> failed_before{false}, failed_after{false};
};

TEST_F(AuthKeyLoginTest, EnrolmentAndReexec) {
  // The runs in the loop give --auth-key no value, so this key must turn up in the request body.
  ScopedEnv env("KAVRI_AUTHKEY", "tskey-env");
  const std::string enrolled = "入册已成功(auth key 已消耗,设备行已建)";
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool before, after;
    int code;
    std::string out, err;
    std::vector<std::string> lines;
  };
  // The status is read before and after the re-exec, for the comparison in authKeyReexecFn; the
  // version requests between them belong to the wait for the agent.
  const std::vector<std::string> reexec_lines = {"POST /v0/login-with-key {\"authKey\":\"tskey-env\"}",
                                                 "GET /v0/status",
                                                 "POST /v0/reexec",
                                                 "GET /v0/version",
                                                 "GET /v0/version",
                                                 "GET /v0/status"};
  // The two cases with failed_after set differ only in the earlier state: true then true is
  // success, false then true is an error. In the last three cases no re-exec is called for, so the
  // enrolment is the single request.
  const Case cases[] = {
      {"re-exec", 200, R"({"reexecRequired":true})", false, false, 0, "已登录(auth key 入册),agent 已重启。\n", "",
       reexec_lines},
      {"flag already set", 200, R"({"reexecRequired":true})", true, true, 0, "已登录(auth key 入册),agent 已重启。\n",
       "", reexec_lines},
      {"flag set afterwards", 200, R"({"reexecRequired":true})", false, true, 1, "",
       "kavri: " + enrolled + ",但让 agent 重启失败:" + enrolled +
           ",但 agent 的 re-exec 失败了:exec format error —— 它没有换进程:本进程的隧道与 DERP "
           "用的仍是启动时那把密钥,而 coord 记的是本次入册现铸的那把,此时 `kavri up` "
           "会连不上任何人(握手静默失败、没有错误码)。新密钥【已经】落进 profile,手动重启 agent 进程即可恢复 —— "
           "本次入册铸了一把新的 WireGuard 密钥,而运行中的 agent 用的还是旧的,此时 `kavri up` "
           "会连不上任何人。请手动重启 agent 进程后再 up\n",
       reexec_lines},
      {"no new key",
       200,
       R"({"reexecRequired":false})",
       false,
       false,
       0,
       "已登录(auth key 入册)。\n",
       "",
       {reexec_lines[0]}},
      {"204", 204, "", false, false, 0, "已登录(auth key 入册)。\n", "", {reexec_lines[0]}},
      {"refused",
       409,
       R"({"code":"profile_active","message":"agent: another profile is active on this machine"})",
       false,
       false,
       1,
       "",
       "kavri: 409 Conflict: agent: another profile is active on this machine (profile_active)\n",
       {reexec_lines[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.On("POST /v0/login-with-key", c.status, c.body);
    failed_before = c.before;
    failed_after = c.after;
    // Requests pile up over the cases, so the ones already seen are skipped when the lines are
    // compared.
    size_t before = agent.Requests().size();
    // The key flag stands right before --socket, which must not be taken for its value.
    Outcome o = RunMain({"login", "--auth-key", "--socket", agent.socket()});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    auto reqs = agent.Requests();
    std::vector<std::string> lines;
    for (size_t i = before; i < reqs.size(); i++) {
      lines.push_back(reqs[i].Line());
      if (reqs[i].path == "/v0/reexec") {
        // Line() does not show the query, so it is checked apart from the list.
        EXPECT_EQ(reqs[i].query, "mark_up=0");
      }
      if (reqs[i].path == "/v0/login-with-key") {
        EXPECT_EQ(reqs[i].content_type, "application/json");
      }
    }
    EXPECT_EQ(lines, c.lines);
  }

  // A success reply that does not decode.
  agent.On("POST /v0/login-with-key", 200, "not json");
  Outcome o = RunMain({"login", "--auth-key=k", "--socket", agent.socket()});
  EXPECT_EQ(o.code, 1);
  // Only the beginning is compared, as the decoder's own text follows the bracket.
  EXPECT_TRUE(o.err.starts_with("kavri: " + enrolled + ",但 agent 的应答读不懂(")) << o.err;
}

}  // namespace
}  // namespace kavri::cli

namespace kavri::cli {
namespace {

// The built program as root in a mount namespace (tmpfs over /var/lib,
// /var/run and /run/systemd), a state directory owned by the agent's
// user 998, a scripted systemctl first on PATH, a scripted agent and the
// dev server: the login writes everything as 998, logs the old account out,
// restarts the service with the marker in the new profile; the same login
// again changes nothing.
TEST(LoginRootTest, BuiltProgramOwnsWhatItWrites) {
  // Mount namespaces and files owned by user 998 both need root here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  auto store = std::make_shared<devserver::Store>();
  auto server = devserver::Server::Start(store, devserver::Options{}).value();
  auto t = store->Register("a@x.test", "password-0001");
  ASSERT_TRUE(t.has_value());
  const std::string account = t->AccountID;
  const std::string state = dir.Path("state");
  ScriptedAgent agent;
  // The agent reports the same state directory that the command gets as a flag, so both name one
  // place.
  agent.On("GET /v1/config", 200,
           R"({"coord_url":")" + server->URL() +
               R"(","coord_ca_path":"","exe_path":"/x","device_id":"",)"
               R"("state_dir":")" +
               state + R"("})");
  agent.On("POST /v0/down", 409, R"({"code":"down_failed","message":"Down: agent in state \"idle\", need up"})");
  agent.On("POST /v0/logout", 204, "");
  agent.On("GET /v0/version", 200, R"({"version":"v1.2.3"})");
  // This directory is put first on PATH in the script, so the program's calls end up in the file
  // "calls" and not with the real service manager.
  const std::string bin = WriteRestartingSystemctl(dir);
  // The password is piped in both times. The second run must succeed without needing it.
  const std::string login = "printf 'password-0001\\n' | '" KAVRI_CLI_BINARY "' login a@x.test --state-dir " + state;
  // The order matters: stat prints one line for each path, and the expected text below lists them
  // in the same order.
  const std::string files = state + "/profiles/" + account + "/state.json " + state + "/profiles/" + account + " " +
                            state + "/index.json " + state + "/active";
  // Seeds an active account "old", gives the tree to user 998 and runs the login twice. "set +e"
  // lets the script go on after a failed login, so its status still reaches the code file. The
  // state and the recorded calls are copied between the runs, to keep the first result apart from
  // the second.
  const std::string script = "mkdir -p " + state +
                             "/profiles/old\n"
                             "echo old > " +
                             state +
                             "/active\n"
                             "echo '{\"old@x.test\":\"old\"}' > " +
                             state +
                             "/index.json\n"
                             "echo '{\"version\":1,\"token\":\"old-token\"}' > " +
                             state +
                             "/profiles/old/state.json\n"
                             "chown -R 998:998 " +
                             state +
                             "\n"
                             "export PATH=" +
                             bin + ":$PATH KAVRI_SOCKET=" + agent.socket() +
                             "\n"
                             "unset KAVRI_STATE_DIR\n"
                             "set +e\n" +
                             login + " > " + dir.Path("out1") + " 2> " + dir.Path("err1") +
                             "\n"
                             "echo $? > " +
                             dir.Path("code1") +
                             "\n"
                             "stat -c '%u:%g %n' " +
                             files + " > " + dir.Path("stat") +
                             "\n"
                             "cp " +
                             state + "/profiles/" + account + "/state.json " + dir.Path("state.json") +
                             "\n"
                             "cp " +
                             dir.Path("calls") + " " + dir.Path("calls1") + "\n" + login + " > " + dir.Path("out2") +
                             " 2> " + dir.Path("err2") +
                             "\n"
                             "echo $? > " +
                             dir.Path("code2") + "\n";
  auto r = RunInMountNamespace(kAgentDirsOnTmpfs + script, std::chrono::seconds(60));
  // An empty result means that the namespace could not be set up, which says nothing about the
  // program; a script that failed is caught by the next check.
  if (!r) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(r->ok()) << r->err.text() << "\n" << r->output;
  EXPECT_EQ(base::ReadFile(dir.Path("code1")).value(), "0\n") << base::ReadFile(dir.Path("err1")).value_or("");
  EXPECT_EQ(base::ReadFile(dir.Path("out1")).value(), "已登录。\n");
  // The program ran as root, so files it simply created would be 0:0. The new profile directory is
  // checked too, because the agent's user must be able to write there.
  EXPECT_EQ(base::ReadFile(dir.Path("stat")).value(),
            "998:998 " + state + "/profiles/" + account + "/state.json\n" + "998:998 " + state + "/profiles/" +
                account + "\n" + "998:998 " + state + "/index.json\n" + "998:998 " + state + "/active\n");
  auto saved = agentstate::Load(dir.Path("state.json"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // The mark must be in the new account's file, the one copied right after the first run.
  EXPECT_TRUE(saved->ReexecPendingUp);
  EXPECT_FALSE(saved->Token.empty());
  // The main process id is asked for before and after the restart. The copy is compared because
  // the second run could have added to the original.
  EXPECT_EQ(base::ReadFile(dir.Path("calls1")).value(),
            "show -p LoadState --value kavri-agent\n"
            "show -p MainPID --value kavri-agent\n"
            "reset-failed kavri-agent\n"
            "restart kavri-agent\n"
            "show -p MainPID --value kavri-agent\n");
  auto lines = agent.Lines();
  // The range below takes three elements, so a shorter list has to stop the test here.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"GET /v1/config", "POST /v0/down", "POST /v0/logout"}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /v0/version"), 2);

  // The same command again: the quick switch to the active account.
  EXPECT_EQ(base::ReadFile(dir.Path("code2")).value(), "0\n") << base::ReadFile(dir.Path("err2")).value_or("");
  EXPECT_EQ(base::ReadFile(dir.Path("out2")).value(), "已登录。\n");
  // Equal files mean that the second login made no further call to systemctl; the unchanged number
  // of requests shows the same for the agent.
  EXPECT_EQ(base::ReadFile(dir.Path("calls")).value(), base::ReadFile(dir.Path("calls1")).value());
  EXPECT_EQ(agent.Lines().size(), lines.size());
  // The counter covers both runs, so the single login belongs to the first and the second used the
  // stored credentials.
  EXPECT_EQ(server->Count("POST", "/v1/auth/login"), 1u);
  server->Close();
}

}  // namespace
}  // namespace kavri::cli
