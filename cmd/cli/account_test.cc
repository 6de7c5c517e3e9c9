// Account administration against the dev coordination server on loopback
// and a scripted agent: auth keys, devices, passwd and the coordination
// clients the tool builds.
#include "cmd/cli/account.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "tools/devserver/server.h"

namespace kavri::cli {
namespace {

using base::testutil::ScopedEnv;
using testing::Input;
using testing::Outcome;
using testing::RunMain;
using testing::ScriptedAgent;
using testing::TempDir;

// Each test gets a fresh store and a loopback server over it, with one account registered straight
// in the store. No HTTP request is spent on the setup, so a test can count requests from zero.
// Admin() runs the tool against that server, and the tests then compare its output with what the
// store and the request log hold.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // accountOps() hands out a reference to shared state, so the defaults are put back here in
    // case an earlier test in the process replaced them.
    accountOps() = DefaultAccountOps();
    store = std::make_shared<devserver::Store>();
    server = devserver::Server::Start(store, devserver::Options{}).value();
    auto t = store->Register("a@x.test", "password-0001");
    // A fatal failure here skips the test body, but TearDown() still runs, so the server has to be
    // started before this point.
    ASSERT_TRUE(t.has_value());
    token = t->Token;
    account = t->AccountID;
  }
  void TearDown() override { server->Close(); }

  // The command with --coord and --token of the dev server's account.
  Outcome Admin(std::vector<std::string> args, const std::string& input = "") {
    // The flags go in after the first two words, so args must hold at least two; fewer would put
    // the iterator past the end. {"auth-key", "revoke", "k", "--yes"} becomes auth-key revoke
    // --coord URL --token T k --yes, which keeps the flags ahead of the positional arguments.
    args.insert(args.begin() + 2, {"--coord", server->URL(), "--token", token});
    // The Input has to live until RunMain returns, because the command reads from its descriptor.
    // With the default empty text a prompt meets end of input at once.
    Input in(input);
    return RunMain(args, nullptr, in.fd());
  }

  std::shared_ptr<devserver::Store> store;
  std::unique_ptr<devserver::Server> server;
  std::string token, account;
};

TEST(AccountUnitTest, DurationsAndTheirText) {
  struct Case {
    std::string text;
    std::string want;  // the duration's text, or the error's
  };
  // A trailing d takes whole days only: 90d is 90 * 24 = 2160 hours, and 1.5d is an error although
  // the sign in +2d is accepted. A huge count stops at the largest 64-bit nanosecond value,
  // 2562047h47m16.854775807s, and does not wrap to a negative duration.
  const Case cases[] = {
      {"90d", "2160h0m0s"},
      {"0d", "0s"},
      {"+2d", "48h0m0s"},
      {"90m", "1h30m0s"},
      {"1h30m", "1h30m0s"},
      {"d", "invalid days value \"d\" (want integer + 'd', e.g. 90d)"},
      {"1.5d", "invalid days value \"1.5d\" (want integer + 'd', e.g. 90d)"},
      {"-1d", "invalid days value \"-1d\" (must be non-negative)"},
      {"99999999999999999d", "2562047h47m16.854775807s"},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
  };
  for (const Case& c : cases) {
    auto d = parseDuration(c.text);
    // Success and failure share one column: the formatted duration if parsing worked, the error
    // text if not.
    EXPECT_EQ(d ? base::FormatDuration(*d) : d.error().text(), c.want) << c.text;
  }
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  EXPECT_EQ(humanDuration(seconds(-1)), "expired");
  EXPECT_EQ(humanDuration(seconds(59)), "59s");
  EXPECT_EQ(humanDuration(seconds(61)), "1m 1s");
  // A zero in a smaller unit is still printed, so one hour reads "1h 0m".
  EXPECT_EQ(humanDuration(hours(1)), "1h 0m");
  EXPECT_EQ(humanDuration(hours(25)), "1d 1h 0m");
  // Seconds are dropped once hours appear, and fractions are cut, not rounded: 25h 3m 0.999s reads
  // "1d 1h 3m".
  EXPECT_EQ(humanDuration(hours(25) + minutes(3) + std::chrono::milliseconds(999)), "1d 1h 3m");
}

TEST(AccountUnitTest, APIErrorsAndDeviceResolution) {
  EXPECT_EQ(formatAPIError(apiclient::APIError{403, "forbidden", "no"}.AsError()).text(), "forbidden: no");
  // Without an error code there is nothing useful to quote, so the HTTP status stands in. The next
  // check shows that an error that is no API error keeps its own text.
  EXPECT_EQ(formatAPIError(apiclient::APIError{502, "", ""}.AsError()).text(), "coord returned HTTP 502");
  EXPECT_EQ(formatAPIError(base::Error::New("http do: refused")).text(), "http do: refused");

  std::vector<protocol::Device> devs(3);
  devs[0].ID = "d1";
  devs[0].VirtualIP = "10.168.0.2";
  // This ID equals the virtual IP of the third device. A lookup that went through all the virtual
  // IPs before the IDs would return d3, so the pair pins a single pass that tests both fields of a
  // device.
  devs[1].ID = "10.168.0.3";
  devs[1].VirtualIP = "10.168.0.9";
  devs[2].ID = "d3";
  devs[2].VirtualIP = "10.168.0.3";
  EXPECT_EQ(resolveDevice(devs, "10.168.0.3")->VirtualIP, "10.168.0.9");  // first in list order
  EXPECT_EQ(resolveDevice(devs, "d3")->ID, "d3");
  // "d" is a prefix of d1 and d3, so this also shows that a partial ID does not match.
  EXPECT_EQ(resolveDevice(devs, "d").error().text(), "no device with VIP or id \"d\" (try `kavri devices`)");
}

TEST(AccountUnitTest, CoordClientCAFile) {
  TempDir dir;
  // A missing CA file: the plain client.
  auto c = newCoordClient("http://127.0.0.1:1", dir.Path("missing.crt"), "", "");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // A file that exists but holds no certificate must fail, unlike a missing one. Otherwise a
  // damaged CA file would go unnoticed and the client would be built without it.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path("empty.crt"), "no pem here\n", 0600));
  c = newCoordClient("https://127.0.0.1:1", dir.Path("empty.crt"), "", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "coord CA " + dir.Path("empty.crt") + " 里没有可用证书");
  // A directory exists but cannot be read as a file, so this reaches the read error. Its tail
  // comes from the system, hence the check of the beginning only.
  c = newCoordClient("https://127.0.0.1:1", dir.path(), "", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().text().starts_with("读取 coord CA " + dir.path() + " 失败:")) << c.error().text();
}

TEST_F(AccountTest, AuthKeyCreateBoundsTagsAndTheHint) {
  struct Case {
    std::string expires, err;
  };
  // The accepted range is 1m to 365d. 366d is 366 * 24 = 8784 hours, and 59s is one second short
  // of the minimum. Text that does not parse gets the "bad --expires" prefix, while a parsed value
  // out of range names the bound.
  const Case cases[] = {
      {"366d", "kavri: --expires must be <= 365d (got 8784h0m0s)\n"},
      {"0d", "kavri: --expires must be >= 1m (got 0s)\n"},
      {"59s", "kavri: --expires must be >= 1m (got 59s)\n"},
      {"1.5d", "kavri: bad --expires: invalid days value \"1.5d\" (want integer + 'd', e.g. 90d)\n"},
      {"-1d", "kavri: bad --expires: invalid days value \"-1d\" (must be non-negative)\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Admin({"auth-key", "create", "--expires", c.expires});
    EXPECT_EQ(o.code, 1) << c.expires;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // The bounds are checked before anything is sent, so none of the five runs reached the server.
  EXPECT_EQ(server->Count("POST", "/v1/auth-keys"), 0u);

  // Flag parsing stops at the first positional word, so the --reusable after "ignored" has no
  // effect and the body below says false. The tags are split at commas and trimmed, and empty
  // pieces are dropped: " a, ,b ," gives a and b.
  Outcome o = Admin({"auth-key", "create", "--expires", "24h", "--tags", " a, ,b ,", "ignored", "--reusable"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"reusable":false,"expiresInSeconds":86400,"tags":["a","b"]})");
  EXPECT_EQ(reqs[0].authorization, "Bearer " + token);
  auto keys = store->ListAuthKeys(devserver::Session{account, ""}).value();
  ASSERT_EQ(keys.size(), 1u);
  // A little time passes between creating the key and printing it, so slightly less than 24h
  // remains and rounds down to 23h 59m. The check holds while that gap stays under a minute.
  const std::string expires_line = "Expires:      " + keys[0].ExpiresAt.Format(base::kRFC3339) + " (in 23h 59m)\n";
  const std::string head = "\nKey ID:       " + keys[0].KeyID + "\nType:         single-use\n" + expires_line +
                           "Tags:         a, b\n\nKey (save it — won't be shown again):\n\n  ";
  // This must be fatal: with output shorter than head, the substr below would throw.
  ASSERT_TRUE(o.out.starts_with(head)) << o.out;
  std::string rest = o.out.substr(head.size());
  // The full key is taken from the output, the text up to the end of its line, and must contain
  // the key ID.
  const std::string key = rest.substr(0, rest.find('\n'));
  EXPECT_NE(key.find(keys[0].KeyID), std::string::npos) << key;
  EXPECT_EQ(rest, key + "\n\nUse it on a new device:\n\n  sudo kavri login --auth-key\n\n");

  // An empty tags text sends no tags; the 502 without a code is short.
  server->ClearLog();
  o = Admin({"auth-key", "create", "--reusable"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The default lifetime is 90 days: 90 * 86400 = 7776000 seconds. The tags member is left out,
  // not sent as an empty array.
  EXPECT_EQ(server->Requests().at(0).body, R"({"reusable":true,"expiresInSeconds":7776000})");
  EXPECT_NE(o.out.find("Type:         reusable\n"), std::string::npos);
  EXPECT_EQ(o.out.find("Tags:"), std::string::npos);
  server->Script("POST", "/v1/auth-keys", devserver::Reply{502, ""});
  o = Admin({"auth-key", "create"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: coord returned HTTP 502\n");
}

TEST_F(AccountTest, AuthKeyListStatuses) {
  // The time is cut to whole seconds because the RFC 3339 texts below carry no fraction. With now
  // at .7s, an expiry of 2h 1m would lose that .7s in its text and be listed as 2h 0m.
  const base::Time now = base::Time::Unix(base::Time::Now().Unix());
  auto at = [&](base::Duration d) { return now.Add(d).Format(base::kRFC3339); };
  using std::chrono::hours, std::chrono::minutes;
  // The rows pin the order of the status rules. k-revoked is also past its expiry but reads
  // revoked; a used key reads used if single-use and stays active if reusable. Tags that are
  // empty, null or absent are all shown as "-".
  const std::string body =
      R"([{"keyId":"k-active","accountId":"a","reusable":false,"tags":["tag:ci","x"],"expiresAt":")" +
      at(hours(48) + minutes(1)) + R"(","createdAt":")" + at(-hours(1)) + R"("},)" +
      R"({"keyId":"k-used","accountId":"a","reusable":false,"tags":[],"expiresAt":")" + at(hours(2) + minutes(1)) +
      R"(","createdAt":")" + at(-hours(3)) + R"(","usedAt":")" + at(-hours(1)) + R"("},)" +
      R"({"keyId":"k-reused","accountId":"a","reusable":true,"tags":null,"expiresAt":")" + at(hours(2) + minutes(1)) +
      R"(","createdAt":")" + at(-hours(3)) + R"(","usedAt":")" + at(-minutes(5)) + R"("},)" +
      R"({"keyId":"k-revoked","accountId":"a","reusable":false,"expiresAt":")" + at(-hours(1)) + R"(","createdAt":")" +
      at(-hours(3)) + R"(","revokedAt":")" + at(-hours(2)) + R"("},)" +
      R"({"keyId":"k-old","accountId":"a","reusable":true,"expiresAt":")" + at(-hours(1)) + R"(","createdAt":")" +
      at(-hours(3)) + R"("}])";
  server->Script("GET", "/v1/auth-keys", devserver::Reply{200, body});
  // The clock is passed in so that the remaining times and ages come out exact.
  Outcome o =
      RunMain({"auth-key", "list", "--coord=" + server->URL(), "--token=" + token, "extra"}, [now] { return now; });
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "KEY_ID     TYPE        EXPIRES   USED       TAGS      STATUS\n"
            "k-active   single-use  2d 0h 1m  -          tag:ci,x  active\n"
            "k-used     single-use  2h 1m     1h 0m ago  -         used\n"
            "k-reused   reusable    2h 1m     5m 0s ago  -         active\n"
            "k-revoked  single-use  expired   -          -         revoked\n"
            "k-old      reusable    expired   -          -         expired\n");

  server->Script("GET", "/v1/auth-keys", devserver::Reply{200, "[]"});
  o = Admin({"auth-key", "list"});
  EXPECT_EQ(o.out, "(no auth keys)\n");
  // No token: the account client's own error, no request.
  ScopedEnv no_token("KAVRI_TOKEN", nullptr);
  // RunMain is called directly because Admin() would add --token.
  o = RunMain({"auth-key", "list", "--coord", server->URL()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: auth token required (set --token or KAVRI_TOKEN; obtain via login)\n");
  // A flag error ends with status 2 and the flag set's message, -h with 0,
  // in the account and profile commands alike.
  o = RunMain({"auth-key", "list", "--nope"});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -nope\nUsage of auth-key list:\n")) << o.err;
  // The token from the environment never shows in that flag help.
  {
    ScopedEnv secret("KAVRI_TOKEN", token.c_str());
    // With --coord, devices list stops at the bad flag with status 2. The agent form in
    // DevicesListThroughTheAgent prints the error and goes on.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"auth-key", "create", "--nope"},
                                                 {"auth-key", "list", "--nope"},
                                                 {"auth-key", "revoke", "k1", "--nope"},
                                                 {"devices", "list", "--coord", "http://127.0.0.1:9", "--nope"},
                                                 {"devices", "rm", "h", "--nope"}}) {
      o = RunMain(args);
      EXPECT_EQ(o.code, 2) << args[0];
      EXPECT_EQ(o.err.find(token), std::string::npos) << o.err;
      // Without this check the one above would also pass if the help left the token flag out
      // altogether.
      EXPECT_NE(o.err.find("(set from KAVRI_TOKEN)"), std::string::npos) << o.err;
    }
    // ... and is still the token used.
    o = RunMain({"auth-key", "list", "--coord", server->URL()});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "(no auth keys)\n");
  }
  // The profile name comes before the flags here, and the flag after it is still parsed.
  o = RunMain({"profile", "rm", "x", "--nope"});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -nope\nUsage of profile rm:\n")) << o.err;
  o = RunMain({"profile", "ls", "-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.err.starts_with("Usage of profile ls:\n")) << o.err;
  o = RunMain({"login", "--bad"});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -bad\nUsage of login:\n")) << o.err;
}

TEST_F(AccountTest, AuthKeyRevokeConfirmation) {
  auto created = store->CreateAuthKey(devserver::Session{account, ""}, protocol::AuthKeyCreateRequest{false, 3600, {}});
  ASSERT_TRUE(created.has_value());
  const std::string id = created->KeyID;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out, err;
  };
  const std::string usage = "kavri: usage: kavri auth-key revoke <KEY_ID> [--yes]\n";
  const std::string q = "Revoke auth key " + id + "? [y/N]: ";
  // Anything but a yes aborts with status 0, including an empty line and end of input, while "yES
  // please" counts as a yes. The wrong argument counts fail before any question, and --yes skips
  // the question.
  const Case cases[] = {
      {{"auth-key", "revoke"}, "", 1, "", usage},
      {{"auth-key", "revoke", "a", "b"}, "", 1, "", usage},
      {{"auth-key", "revoke", id}, "N\n", 0, q + "aborted\n", ""},
      {{"auth-key", "revoke", id}, "\n", 0, q + "aborted\n", ""},
      {{"auth-key", "revoke", id}, "", 0, q + "aborted\n", ""},
      {{"auth-key", "revoke", id}, "yES please\n", 0, q + "revoked: " + id + "\n", ""},
      {{"auth-key", "revoke", "nokey", "--yes"}, "", 1, "", "kavri: not_found: auth key not found\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Admin(c.args, c.input);
    EXPECT_EQ(o.code, c.code) << ::testing::PrintToString(c.args) << c.input;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // One DELETE in total shows that the three aborted runs sent none.
  EXPECT_EQ(server->Count("DELETE", "/v1/auth-keys/" + id), 1u);
  auto keys = store->ListAuthKeys(devserver::Session{account, ""}).value();
  ASSERT_EQ(keys.size(), 1u);
  // Revoking marks the key and leaves it in the list.
  EXPECT_TRUE(keys[0].RevokedAt.has_value());
}

TEST_F(AccountTest, DevicesRemoveAndDirectList) {
  devserver::Session s{account, ""};
  std::vector<std::string> ids;
  for (int i = 1; i <= 7; i++) {
    protocol::RegisterDeviceRequest req;
    // Any 32 bytes in standard base64 make a public key.
    req.PublicKey = base::Base64Encode(std::string(31, 'k') + char('0' + i));
    req.Hostname = "host" + std::to_string(i);
    req.OS = "linux";
    auto dev = store->RegisterDevice(s, req);
    ASSERT_TRUE(dev.has_value());
    ids.push_back(dev->ID);
  }
  ASSERT_EQ(store->Device(ids[6])->VirtualIP, "10.168.0.7");
  Outcome o = Admin({"devices", "rm", "10.168.0.7", "--yes"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "deleted: " + ids[6] + " (VIP 10.168.0.7)\n");
  EXPECT_FALSE(store->Device(ids[6]).has_value());

  // delete works like rm, and a device can be named by its ID as well as its address.
  o = Admin({"devices", "delete", ids[0]}, "n\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Delete device " + ids[0] + " (host1, VIP 10.168.0.1)? [y/N]: aborted\n");
  EXPECT_TRUE(store->Device(ids[0]).has_value());
  o = Admin({"devices", "rm", "10.168.0.99", "--yes"});
  EXPECT_EQ(o.err, "kavri: no device with VIP or id \"10.168.0.99\" (try `kavri devices`)\n");
  o = Admin({"devices", "rm"});
  EXPECT_EQ(o.err, "kavri: usage: kavri devices rm <VIP|DEVICE_ID> [--yes]\n");

  // A token on the command line sends the list to the server directly.
  o = RunMain({"devices", "--token", token, "--coord", server->URL()});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string want = "VIP         HOSTNAME  OS     DEVICE_ID  LAST_SEEN\n";
  // The seventh device was deleted above, so six rows remain.
  for (int i = 0; i < 6; i++) {
    // The padding below is fixed for five-character IDs: 5 + 6 spaces match the 9 letters of
    // DEVICE_ID plus a gap of 2. A longer ID would need other spacing.
    ASSERT_EQ(ids[i].size(), 5u);  // "dev-N"
    want +=
        "10.168.0." + std::to_string(i + 1) + "  host" + std::to_string(i + 1) + "     linux  " + ids[i] + "      -\n";
  }
  EXPECT_EQ(o.out, want);
}

TEST_F(AccountTest, DevicesListThroughTheAgent) {
  ScriptedAgent agent;
  const base::Time now = base::Time::Now().UTC();
  agent.On(
      "GET /v0/account/devices", 200,
      R"([{"id":"d1","hostname":"alpha","os":"linux","virtualIP":"10.168.0.2","version":"1.2","lastSeenAt":")" +
          now.Add(-std::chrono::seconds(30)).Format(base::kRFC3339) +
          R"("},{"id":"d2","hostname":"be\tta","os":"linux","virtualIP":"10.168.0.3","version":"1.1"},)"
          R"({"id":"d3","hostname":"gamma","os":"darwin","virtualIP":"10.168.0.4","version":"1.0","lastSeenAt":")" +
          now.Add(-std::chrono::seconds(121)).Format(base::kRFC3339) + R"("}])");
  // An undefined flag of the agent form prints the flag error and the list
  // still follows.
  Outcome o = RunMain({"devices", "--socket", agent.socket(), "--nope"}, [now] { return now; });
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -nope\n")) << o.err;
  // Widths count characters, not bytes: 从未 is 2 characters plus 20 spaces, the same 22 as a
  // 20-character UTC time and its gap. The tab in the hostname becomes "?" so it cannot shift the
  // columns. A device seen 30s ago is online, one seen 121s ago is not, nor is one without a time.
  EXPECT_EQ(o.out,
            "HOSTNAME  VIP         OS      VERSION  LAST_SEEN             ONLINE\n"
            "alpha     10.168.0.2  linux   1.2      " +
                now.Add(-std::chrono::seconds(30)).Format(base::kRFC3339) +
                "  yes\n"
                "be?ta     10.168.0.3  linux   1.1      从未" +
                std::string(20, ' ') +
                "no\n"
                "gamma     10.168.0.4  darwin  1.0      " +
                now.Add(-std::chrono::seconds(121)).Format(base::kRFC3339) + "  no\n");
  agent.On("GET /v0/account/devices", 200, "[]");
  o = RunMain({"devices", "--socket=" + agent.socket()});
  EXPECT_EQ(o.out, "(本账号下还没有设备)\n");
  agent.On("GET /v0/account/devices", 409, R"({"code":"not_logged_in","message":"log in first"})");
  o = RunMain({"devices", "--socket=" + agent.socket()});
  EXPECT_EQ(o.err, "kavri: 409 Conflict: log in first (not_logged_in)\n");
}

TEST_F(AccountTest, PasswdThroughTheAgent) {
  ScriptedAgent agent;
  agent.On("POST /v0/change-password", 200, "");
  struct Case {
    std::string name, input;
    int code;
    std::string out, err;
    size_t requests;
  };
  const std::string prompts = "当前密码: 新密码: ";
  // Prompts go to stderr and messages to stdout. In the first case the 11-character password is
  // refused before a confirmation is asked for, and the mismatch goes back to the new password,
  // not the current one. End of input leaves the loop with status 1 and sends nothing.
  const Case cases[] = {
      {"short then mismatch then ok", "old-pass\n12345678901\n123456789012\n123456789013\n123456789012\n123456789012\n",
       0, "新密码至少 12 位,请重试。\n两次输入不一致,请重试。\n密码已更新。\n",
       "当前密码: 新密码: 新密码: 确认新密码: 新密码: 确认新密码: ", 1},
      {"input ends in the loop", "old-pass\nshort\n", 1, "新密码至少 12 位,请重试。\n",
       "当前密码: 新密码: 新密码: kavri: 改密未完成:标准输入已结束(EOF)\n", 0},
      {"input ends at the confirmation", "old-pass\n123456789012\n", 1, "",
       "当前密码: 新密码: 确认新密码: kavri: 改密未完成:标准输入已结束(EOF)\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent's log grows across the cases, so each case compares against its own starting
    // count.
    size_t before = agent.Requests().size();
    Input in(c.input);
    Outcome o = RunMain({"passwd", "--socket", agent.socket(), "extra"}, nullptr, in.fd());
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(agent.Requests().size() - before, c.requests);
  }
  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"current":"old-pass","new":"123456789012"})");
  EXPECT_EQ(reqs[0].content_type, "application/json");

  // Logged out: the agent's 409 text, no new attempt.
  agent.On("POST /v0/change-password", 409, R"({"code":"not_logged_in","message":"log in first"})");
  Input in("old-pass\n123456789012\n123456789012\n");
  Outcome o = RunMain({"passwd", "--socket", agent.socket()}, nullptr, in.fd());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.ends_with("kavri: 409 Conflict: log in first (not_logged_in)\n")) << o.err;
  // One request is left from the successful case above and one comes from this run, so the 409 was
  // not retried.
  EXPECT_EQ(agent.Requests().size(), 2u);
}

}  // namespace
}  // namespace kavri::cli
