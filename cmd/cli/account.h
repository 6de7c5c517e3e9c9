// Accounts in the tool: login (with an auth key through the agent, or with
// an e-mail at the coordination server directly, with the quick switch to a
// profile this machine already holds), logout and purge, the password
// change, auth keys and devices.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/cli/cli.h"
#include "cmd/cli/client.h"
#include "cmd/cli/output.h"
#include "cmd/cli/prompt.h"
#include "internal/apiclient/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/flag.h"
#include "internal/profile/profile.h"
#include "internal/protocol/auth.h"
#include "internal/protocol/device.h"

namespace kavri::cli {

// prefix followed by the cause's text, the cause kept for Is and As (the
// tool's texts end their prefix with their own separator).
base::Error wrapText(const base::Error& cause, std::string_view prefix);

// ---- login ----

struct loginPlan {
  bool AuthKeyMode = false;  // an auth-key argument was seen, with or without a value
  std::string AuthKey;
  std::string Email;
  std::string Password;
  std::string StateDir;
};

// Defines the login flags on fs, parses args and checks them. A flag error
// (printed by the flag set) comes back as an exitStatus error.
base::Result<loginPlan> planLogin(base::FlagSet& fs, const std::vector<std::string>& args);
std::pair<std::vector<std::string>, bool> normalizeAuthKeyArgs(const std::vector<std::string>& args);
base::Result<std::string> resolveLoginEmail(const std::string& flag, const std::vector<std::string>& positional);
base::Status checkAuthKeyExclusive(bool authKeyMode, const std::string& authKey, const std::string& email,
                                   const std::string& password, const std::string& stateDir);
base::Result<std::string> resolveAuthKey(const std::string& flag, Prompter& prompter);

using reexecFunc = std::function<base::Status()>;
using logoutFunc = std::function<base::Status()>;
using restartFunc = std::function<base::Status()>;

// Enrolment through the agent; true when the agent was re-executed.
base::Result<bool> runLoginWithAuthKey(const base::Context& ctx, const client& c, const std::string& authKey,
                                       const reexecFunc& reexec);
reexecFunc authKeyReexecFn(const std::string& socket);
// The agent's re-exec failure flag and reason (3 s; (false, "") when the
// agent does not answer).
std::pair<bool, std::string> agentReexecFailure(const std::string& socket);

base::Status runLoginSwitch(const base::Context& ctx, const client& c, Prompter& prompter,
                            const profile::Layout& layout, const std::string& email, const logoutFunc& logout,
                            const std::string& password, const restartFunc& restart);
base::Status loginSwitchDirectToCoord(const base::Context& ctx, const client& c, Prompter& prompter,
                                      const profile::Layout& layout, const std::string& email, const logoutFunc& logout,
                                      const std::string& password, const std::string& active,
                                      const restartFunc& restart);
// Logs in at the coordination server, running the forced first password
// change when the server asks for one; lines go to out.
base::Result<std::pair<std::string, protocol::AuthToken>> loginDirectToCoord(const base::Context& ctx,
                                                                             apiclient::Client& coord,
                                                                             Prompter& prompter, const Writer& out,
                                                                             std::string email, std::string password);
bool profileHasCredentials(const profile::Layout& layout, const std::string& account);
base::Status writeProfileCredentials(const profile::Layout& layout, const std::string& account,
                                     const protocol::AuthToken& token);
std::pair<base::Status, base::Status> downThenLogout(const base::Context& ctx, const client& c);
base::Status downAndLogout(const base::Context& ctx, const client& c);
restartFunc agentRestartFn(const std::string& socket);
base::Status runSwitchTo(const profile::Layout& layout, const std::string& account, const restartFunc& restart);

// The login command behind the dispatcher: the exit status.
int runLoginCommand(Invocation& inv);

// ---- logout and purge ----

base::Status runLogout(const base::Context& ctx, const client& c, const std::string& stateDirFlag);
void printLogoutNotice(const Writer& out);
base::Status runLogoutPurge(const base::Context& ctx, const client& c, const std::string& stateDirFlag, bool force);
base::Status runPurge(const profile::Layout& layout, const std::string& account,
                      const std::function<base::Status()>& del, const std::function<base::Status()>& reset);
base::Status deleteThisDevice(const base::Context& ctx, const profile::Layout& layout, const std::string& account,
                              const std::string& coordURL, const std::string& caPath, const std::string& exePath,
                              const std::string& deviceID);
struct purgeProof {
  std::string machineKey;
  std::string proof;
  base::Time issuedAt;
  bool ok = false;
};
purgeProof buildPurgeProof(const profile::Layout& layout, const std::string& account);
bool shouldFallBackToCapDelete(const base::Error& err);
base::Error explainPurgeDeleteError(const base::Error& err);
base::Status resetMachineKeyFile(const profile::Layout& layout);
// "machine.key" of the state directory.
std::string machineKeyPath(const profile::Layout& layout);

// ---- administration at the coordination server ----

base::Status runPasswd(const base::Context& ctx, const client& c, Prompter& prompter);

// A coordination client and the account token from the flags `coord` and
// `token` (added to fs) or KAVRI_COORD and KAVRI_TOKEN.
struct accountConn {
  std::shared_ptr<apiclient::Client> coord;
  std::string token;
};
base::Result<accountConn> accountClient(base::FlagSet& fs, const std::vector<std::string>& args);
base::Result<std::shared_ptr<apiclient::Client>> newCoordClient(const std::string& coordURL, const std::string& caPath,
                                                                const std::string& exePath,
                                                                const std::string& deviceID);
base::Error formatAPIError(const base::Error& err);
base::Result<base::Duration> parseDuration(std::string_view text);
std::string humanDuration(base::Duration d);

// The account commands: args are those after the subcommand word; out and
// err the command's writers, in the prompter's input for confirmations.
struct accountIO {
  Writer out;
  Writer err;
  Prompter* confirm = nullptr;  // reads the y/N answers
  std::function<base::Time()> now;
};
base::Status cmdAuthKeyCreate(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io);
base::Status cmdAuthKeyList(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io);
base::Status cmdAuthKeyRevoke(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io);
base::Status cmdDevicesList(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io);
base::Status cmdDevicesListDirectCoord(const base::Context& ctx, const std::vector<std::string>& args,
                                       const accountIO& io);
base::Status cmdDevicesRm(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io);
base::Status runDevicesList(const base::Context& ctx, const client& c, const Writer& out,
                            const std::function<base::Time()>& now = nullptr);
base::Result<protocol::Device> resolveDevice(const std::vector<protocol::Device>& devices, const std::string& arg);

// Puts the account operations into ops.
void installAccountOps(AccountOps& ops);

}  // namespace kavri::cli
