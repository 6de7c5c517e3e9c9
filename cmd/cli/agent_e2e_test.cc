// The tool's account operations against the agent itself: a real Agent on
// the in-memory tunnel behind its local API on a Unix socket, and the dev
// coordination server on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/cli/account.h"
#include "cmd/cli/cli_testutil.h"
#include "internal/agent/agent.h"
#include "internal/agent/broker.h"
#include "internal/localapi/server.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::cli {
namespace {

using testing::ScriptedPrompter;
using testing::TempDir;

base::Context Ctx() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)).first; }

TEST(ToolAgentTest, AccountOperationsThroughTheAgent) {
  TempDir dir;
  auto store = std::make_shared<devserver::Store>();
  auto coord = devserver::Server::Start(store, devserver::Options{}).value();
  auto registered = store->Register("a@x.test", "password-0001");
  ASSERT_TRUE(registered.has_value());
  auto a = agent::Agent::New(apiclient::Client::New(coord->URL()).value(), std::make_shared<wg::Mock>(),
                             std::make_shared<agent::Broker>());
  a->SetStateDir(dir.path());
  a->SetCoordURL(coord->URL());
  auto api = std::make_shared<localapi::Server>(a);
  const std::string socket = dir.Path("api.sock");
  auto http = localapi::ListenUnix(api, socket);
  ASSERT_TRUE(http.has_value()) << http.error().text();
  std::string out;
  auto made = newClient(socket, StringWriter(&out));
  ASSERT_TRUE(made.has_value());
  client c = *made;

  // Logged out: the agent's 409 reaches the user as it is.
  ScriptedPrompter early({"password-0001", "new-password-01", "new-password-01"});
  base::Status st = runPasswd(Ctx(), c, early);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "409 Conflict: log in first (not_logged_in)");
  st = runDevicesList(Ctx(), c, c.out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "409 Conflict: log in first (not_logged_in)");

  auto login = c.Do(Ctx(), "POST", "/v0/login", std::string(R"({"email":"a@x.test","password":"password-0001"})"));
  ASSERT_TRUE(login.has_value());
  ASSERT_EQ(login->status(), 200) << login->ReadAll().value_or("");
  login->Close();

  out.clear();
  ASSERT_TRUE(runDevicesList(Ctx(), c, c.out));
  EXPECT_FALSE(out.empty());

  out.clear();
  ScriptedPrompter prompter({"password-0001", "new-password-01", "new-password-01"});
  st = runPasswd(Ctx(), c, prompter);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(out, "密码已更新。\n");
  EXPECT_TRUE(store->Login("a@x.test", "new-password-01").has_value());

  // The tunnel is not up: the down fails, the logout goes through.
  ASSERT_TRUE(downAndLogout(Ctx(), c));
  EXPECT_FALSE(a->Status().LoggedIn);

  // Enrolment with an auth key; a new tunnel key asks for a re-exec.
  auto key = store->CreateAuthKey(devserver::Session{registered->AccountID, ""},
                                  protocol::AuthKeyCreateRequest{false, 3600, {}});
  ASSERT_TRUE(key.has_value());
  int reexecs = 0;
  auto enrolled = runLoginWithAuthKey(Ctx(), c, key->Key, [&] {
    reexecs++;
    return base::Status(base::Ok());
  });
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().text();
  EXPECT_EQ(reexecs, *enrolled ? 1 : 0);
  EXPECT_TRUE(a->Status().LoggedIn);
  // The key is used up: a second enrolment is refused by the agent.
  enrolled = runLoginWithAuthKey(Ctx(), c, key->Key, [] { return base::Status(base::Ok()); });
  EXPECT_FALSE(enrolled.has_value());

  http->reset();
  coord->Close();
}

}  // namespace
}  // namespace kavri::cli
