// kavri logout and logout --purge against the dev coordination server on
// loopback and a scripted agent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/cli/account.h"
#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/machinekey/machinekey.h"
#include "tools/devserver/server.h"

namespace kavri::cli {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::RunMain;
using testing::ScriptedAgent;
using testing::TempDir;

// The whole output of printLogoutNotice, compared byte for byte, so a change of wording there has
// to be made here too.
const std::string kNotice =
    "已切走当前账号。\n"
    "注意:本机仍保留该账号的 profile,任何本机管理员都可以用\n"
    "  kavri login <邮箱>\n"
    "无需密码切回。要把这台机器彻底交给别人,请改用:\n"
    "  kavri logout --purge\n"
    "它会删除本机 profile、在服务端删除这台设备,并重置机器身份。\n";

// The closing line of a purge whose server deletion went through; a forced run that lost the
// server must not print it.
const std::string kPurged = "已彻底交出这台机器上的该账号:本机 profile 已删除,服务端设备已删除。\n";

// Runs logout twice on one profile, first with an agent that refuses and then with one that
// accepts, to show that the local pointer follows the agent's answer.
TEST(LogoutTest, PlainLogout) {
  TempDir dir;
  profile::Layout layout{dir.path()};
  ASSERT_TRUE(layout.EnsureDir("acct"));
  ASSERT_TRUE(layout.SetActive("acct"));
  ScriptedAgent agent;
  agent.On("POST /v0/logout", 409, R"({"code":"logout_failed","message":"Down: busy"})");
  // The agent refuses: nothing local changes.
  Outcome o = RunMain({"logout", "--socket", agent.socket(), "--state-dir", dir.path()});
  EXPECT_EQ(o.code, 1);
  // The message is built from the status, its text, the agent's message and, in parentheses, the
  // code.
  EXPECT_EQ(o.err, "kavri: 409 Conflict: Down: busy (logout_failed)\n");
  EXPECT_EQ(layout.Active().value(), "acct");

  agent.On("POST /v0/logout", 204, "");
  // force without purge is a plain logout; no down request is sent.
  o = RunMain({"logout", "--socket", agent.socket(), "--force", "--state-dir=" + dir.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, kNotice);
  EXPECT_EQ(layout.Active().value(), "");
  // A cleared pointer is a file holding a single newline, not a missing file.
  EXPECT_EQ(base::ReadFile(layout.ActiveFile()).value(), "\n");
  EXPECT_TRUE(fs::exists(layout.Dir("acct")));
  // One request from each of the two runs.
  EXPECT_EQ(agent.Lines(), (std::vector<std::string>{"POST /v0/logout", "POST /v0/logout"}));
}

// One machine with one account logged in: a machine key, a device at the
// dev server registered with that key, the account's profile with its
// token, and a scripted agent that reports the device.
class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the default account operations in place before each test.
    accountOps() = DefaultAccountOps();
    store = std::make_shared<devserver::Store>();
    server = devserver::Server::Start(store, devserver::Options{}).value();
    auto t = store->Register("a@x.test", "password-0001");
    ASSERT_TRUE(t.has_value());
    account = t->AccountID;
    token = t->Token;
  }
  void TearDown() override { server->Close(); }

  // The layout is initialised from dir.path(), so dir has to stay declared before it.
  struct Machine {
    TempDir dir;
    profile::Layout layout{dir.path()};
    ScriptedAgent agent;
    std::string deviceID;
  };

  // With machine_key false the device is still registered with a key, but the key is not saved on
  // the machine, so buildPurgeProof finds none. An empty coord_url means the fixture's own server.
  std::unique_ptr<Machine> NewMachine(bool machine_key, const std::string& coord_url = "") {
    auto m = std::make_unique<Machine>();
    auto key = machinekey::Generate().value();
    protocol::RegisterDeviceRequest req;
    // Each machine gets a different 32-byte public key: the first is all 'a', the second all 'b'.
    // Several machines in one test therefore register as separate devices.
    req.PublicKey = base::Base64Encode(std::string(32, static_cast<char>('a' + next_key++)));
    req.Hostname = "h";
    req.IssuedAt = base::Time::Now().UTC();
    req.MachineKey = key.PublicText();
    // A registration proof covers the account alone and the device's public key; a purge proof has
    // the purpose before the account and an empty public key.
    req.MachineKeyProof = machinekey::Sign(key, req.MachineKey, account, req.PublicKey, req.IssuedAt).value();
    // Registers in the store directly, without a request to the server.
    auto dev = store->RegisterDevice(devserver::Session{account, ""}, req);
    EXPECT_TRUE(dev.has_value());
    m->deviceID = dev->ID;
    if (machine_key) {
      EXPECT_TRUE(machinekey::Save(machineKeyPath(m->layout), key.bytes));
    }
    protocol::AuthToken t;
    t.Token = token;
    EXPECT_TRUE(m->layout.EnsureDir(account));
    EXPECT_TRUE(writeProfileCredentials(m->layout, account, t));
    // The index entry lets the table test check that a purge also clears the account from the
    // index.
    EXPECT_TRUE(m->layout.PutIndex("a@x.test", account));
    EXPECT_TRUE(m->layout.SetActive(account));
    m->agent.On("GET /v1/config", 200,
                R"({"coord_url":")" + (coord_url.empty() ? server->URL() : coord_url) +
                    R"(","coord_ca_path":"","exe_path":"/x","device_id":")" + m->deviceID + R"(","state_dir":"/s"})");
    // By default the agent refuses down as idle and accepts logout, so successful purges here also
    // show that a failed down does not stop them.
    m->agent.On("POST /v0/down", 409, R"({"code":"down_failed","message":"Down: agent in state \"idle\", need up"})");
    m->agent.On("POST /v0/logout", 204, "");
    return m;
  }

  // Runs the real command line; extra flags such as --force go at the end.
  Outcome Purge(Machine& m, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"logout", "--purge", "--socket", m.agent.socket(), "--state-dir", m.dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunMain(args);
  }

  std::shared_ptr<devserver::Store> store;
  std::unique_ptr<devserver::Server> server;
  std::string account, token;
  int next_key = 0;
};

// Each row sets up how the purge route answers and checks which of the two deletion routes were
// called and what is left on the machine and at the server.
TEST_F(PurgeTest, ServerDeletionTable) {
  const std::string denied =
      "kavri: 服务端删除设备失败,已中止(本地文件一个未删):coord 403: forbidden (no device.delete) —— "
      "本账号没有删除设备的权限(device.delete)。请让管理员在控制台把本账号的成员预设改成「高级」(或单独授予 "
      "device.delete),然后重跑 `kavri logout --purge`;若这台机器必须立刻交出去,可用 `kavri logout --purge "
      "--force` —— 它会删掉本机的全部凭据,但服务端会留下一条需要管理员手工清理的设备记录;确认网络后重试,或用 "
      "`--purge --force` 明确接受留下一条需人工清理的记录\n";
  struct Case {
    std::string name;
    bool machine_key;
    // Without a value the dev server answers by itself, which in the first row means it checks the
    // proof.
    std::optional<devserver::Reply> purge_reply;
    // Expected request counts for the purge route and for deletion by device id. A fallback shows
    // as 1 and 1, a final refusal as 1 and 0, and a machine without a key as 0 and 1.
    size_t purges, deletes;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"the proof verifies", true, std::nullopt, 1, 0, 0, ""},
      {"proof not taken", true, devserver::Reply{403, R"({"code":"no_machine_key_proof","message":"m"})"}, 1, 1, 0, ""},
      {"no purge route", true, devserver::Reply{404, R"({"code":"not_found","message":"no such route"})"}, 1, 1, 0, ""},
      {"method not allowed", true, devserver::Reply{405, ""}, 1, 1, 0, ""},
      {"no permission", true, devserver::Reply{403, R"({"code":"forbidden","message":"no device.delete"})"}, 1, 0, 1,
       denied},
      {"no machine key", false, std::nullopt, 0, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewMachine(c.machine_key);
    // The rows share one server, so requests from earlier rows would otherwise add to the counts.
    server->ClearLog();
    if (c.purge_reply) server->Script("POST", "/v1/devices/me/purge", *c.purge_reply);
    Outcome o = Purge(*m);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(server->Count("POST", "/v1/devices/me/purge"), c.purges);
    EXPECT_EQ(server->Count("DELETE", "/v1/devices/" + m->deviceID), c.deletes);
    // The order matters: the configuration is read before the agent is told to log out.
    EXPECT_EQ(m->agent.Lines(), (std::vector<std::string>{"GET /v1/config", "POST /v0/down", "POST /v0/logout"}));
    // Both deletion routes must carry the token stored in the profile.
    for (const auto& r : server->Requests()) EXPECT_EQ(r.authorization, "Bearer " + token) << r.path;
    if (c.code == 0) {
      EXPECT_EQ(o.out, kPurged);
      EXPECT_FALSE(store->Device(m->deviceID).has_value());
      EXPECT_FALSE(fs::exists(m->layout.Dir(account)));
      EXPECT_FALSE(fs::exists(machineKeyPath(m->layout)));
      EXPECT_EQ(m->layout.Active().value(), "");
      EXPECT_TRUE(m->layout.Index().value().empty());
    } else {
      // A refused purge keeps the device, the credentials, the key and the pointer, so it can be
      // repeated once the permission is granted.
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(store->Device(m->deviceID).has_value());
      EXPECT_TRUE(profileHasCredentials(m->layout, account));
      EXPECT_TRUE(fs::exists(machineKeyPath(m->layout)));
      EXPECT_EQ(m->layout.Active().value(), account);
    }
  }
}

// Checks the proof against the stored key, then checks that no proof is made once the key is gone.
TEST_F(PurgeTest, ProofNamesThePurgeAndTheAccount) {
  auto m = NewMachine(true);
  purgeProof p = buildPurgeProof(m->layout, account);
  ASSERT_TRUE(p.ok);
  auto key = machinekey::Load(machineKeyPath(m->layout)).value().value();
  EXPECT_EQ(p.machineKey, key.PublicText());
  const std::string payload =
      machinekey::ProofPayload(p.machineKey, std::string(machinekey::kRenewPurpose) + account, "", p.issuedAt);
  EXPECT_TRUE(machinekey::Verify(key.Public(), payload, p.proof));
  // The payload differs only in lacking the purpose prefix, and the same signature must not verify
  // for it.
  EXPECT_FALSE(
      machinekey::Verify(key.Public(), machinekey::ProofPayload(p.machineKey, account, "", p.issuedAt), p.proof));
  ASSERT_TRUE(resetMachineKeyFile(m->layout));
  EXPECT_FALSE(buildPurgeProof(m->layout, account).ok);
  EXPECT_TRUE(resetMachineKeyFile(m->layout));  // already gone: no error
}

// Covers a server that cannot be reached, a second profile, no active account, an agent that
// refuses, and missing credentials or device id, each on the state the steps before it left.
TEST_F(PurgeTest, ForceLastProfileAndRefusals) {
  // The server down: without --force nothing local is touched; with it the
  // warning, the profile and (last profile) machine.key go, exit 0.
  auto down = devserver::Server::Start(store, devserver::Options{}).value();
  // The server is started only to get a URL; once it is closed, requests to that address fail.
  const std::string gone = down->URL();
  down->Close();
  auto m = NewMachine(true, gone);
  Outcome o = Purge(*m);
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("kavri: 服务端删除设备失败,已中止(本地文件一个未删):")) << o.err;
  EXPECT_TRUE(profileHasCredentials(m->layout, account));
  // The failed first run left the profile and the active pointer in place, which is what lets this
  // second run work on the same machine.
  o = Purge(*m, {"--force"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("服务端删除设备失败(")) << o.out;
  EXPECT_TRUE(o.out.ends_with(");因 --force,继续本地清理,已留下一条需人工清理的设备记录\n")) << o.out;
  // A single newline means the warning is the only output and kPurged does not follow it.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(m->layout.Dir(account)));
  EXPECT_FALSE(fs::exists(machineKeyPath(m->layout)));
  EXPECT_EQ(m->layout.Active().value(), "");
  // The device is still in the store although its local files are gone, which is the record the
  // warning speaks of.
  EXPECT_TRUE(store->Device(m->deviceID).has_value());

  // One of two profiles: machine.key stays.
  m = NewMachine(true);
  // A bare directory without credentials is enough to count as a remaining profile.
  ASSERT_TRUE(m->layout.EnsureDir("other"));
  o = Purge(*m);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, kPurged);
  EXPECT_TRUE(fs::exists(machineKeyPath(m->layout)));
  EXPECT_TRUE(fs::exists(m->layout.Dir("other")));

  // Nothing active: no request at all.
  o = Purge(*m);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: 当前未登录,没有可 purge 的账号\n");
  // The three requests are from the purge before; this run ended at the empty pointer and added
  // none.
  EXPECT_EQ(m->agent.Lines().size(), 3u);

  // The agent's logout fails: the purge stops before the server.
  m = NewMachine(true);
  m->agent.On("POST /v0/logout", 409, R"({"code":"logout_failed","message":"x"})");
  server->ClearLog();
  o = Purge(*m);
  // Both down and logout fail here, and the down error is the one reported.
  EXPECT_EQ(o.err,
            "kavri: down 失败,已中止 purge(本地文件未改动):409 Conflict: Down: agent in state \"idle\", need up "
            "(down_failed)\n");
  // With down accepted, the logout error is what remains to be reported.
  m->agent.On("POST /v0/down", 204, "");
  o = Purge(*m);
  EXPECT_EQ(o.err, "kavri: agent 登出失败,已中止 purge(本地文件未改动):409 Conflict: x (logout_failed)\n");
  // Neither refused run reached the coordination server.
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_TRUE(profileHasCredentials(m->layout, account));

  // No token in the profile; no device id for the fallback.
  m = NewMachine(false);
  // Valid JSON without a token, so the failure comes from the empty Token and not from parsing.
  ASSERT_TRUE(base::WriteFileAtomic(m->layout.StateFile(account), R"({"version":1})", 0600));
  o = Purge(*m);
  EXPECT_EQ(o.err,
            "kavri: 服务端删除设备失败,已中止(本地文件一个未删):本机没有该账号可用的登录凭据(token 缺失);"
            "确认网络后重试,或用 `--purge --force` 明确接受留下一条需人工清理的记录\n");
  // An account with no state file fails at the read, and the path is part of the message.
  EXPECT_EQ(
      deleteThisDevice(base::Context::Background(), m->layout, "nobody", server->URL(), "", "", "").error().text(),
      "读取本机凭据失败:open " + m->layout.StateFile("nobody") + ": no such file or directory");
  protocol::AuthToken t;
  t.Token = token;
  // The token is back and the machine has no key, so the purge route is skipped and the empty
  // device id is the one reason left to fail.
  ASSERT_TRUE(writeProfileCredentials(m->layout, account, t));
  EXPECT_EQ(deleteThisDevice(base::Context::Background(), m->layout, account, server->URL(), "", "", "").error().text(),
            "agent 尚未在服务端注册(无 device id),无法删除");
}

}  // namespace
}  // namespace kavri::cli
