// The kavri dispatcher: one command per invocation, chosen by the command
// word; results on standard output, errors, usage and prompts on standard
// error; exit 0 success, 1 a command error, 2 a usage error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/cli/client.h"
#include "cmd/cli/output.h"
#include "cmd/cli/prompt.h"
#include "internal/base/context.h"
#include "internal/base/flag.h"

namespace kavri::cli {

// The process's surroundings; tests replace them.
struct Env {
  Writer out = FdWriter(1);
  Writer err = FdWriter(2);
  int in = 0;  // standard input, for the prompter
  // Whether standard input is a terminal; null asks the descriptor.
  std::function<bool()> isTerminal;
  // The command context ends at the first SIGINT or SIGTERM (the program);
  // tests run without signal handling under a context of their own.
  bool signals = true;
  // The wall clock of the commands; null is Time::Now.
  std::function<base::Time()> now;
  base::Context parent = base::Context::Background();
};

// The usage text.
const std::string& usageText();

// Runs one command; args are the arguments after the program name. The
// global flag --socket PATH may come before the command word; it sets the
// socket of the whole command.
int Main(const std::vector<std::string>& args, Env env = {});

// What one command is handed: its word, its arguments, and what the
// dispatcher prepares on demand (the flag set with `socket`, the command
// context, a client for the socket, the prompter).
class Invocation {
 public:
  Invocation(std::string word, std::vector<std::string> args, Env& env, base::Context ctx);

  const std::string& word() const { return word_; }
  // The arguments after the command word.
  const std::vector<std::string>& args() const { return args_; }
  Env& env() { return env_; }
  const base::Context& ctx() const { return ctx_; }
  base::FlagSet& flags() { return flags_; }
  const std::string& socketPath() const { return *socket_; }

  // Parses args() with the flag set: the exit status when the process must
  // end (0 after -h, 2 after a flag error), else nothing.
  std::optional<int> ParseFlags();
  // The positional arguments left by ParseFlags.
  const std::vector<std::string>& positional() const { return flags_.Args(); }
  // A client for the socket flag's path.
  base::Result<client> Client() const;
  Prompter& prompter() { return prompter_; }

  // The exit status of an operation's result: 0, or 1 after the
  // "kavri: <error>" line, or the status of an exitStatus error (whose
  // message the flag set has printed already).
  int Finish(const base::Status& st);
  // A usage error: the message line on standard error, status 2.
  int UsageError(std::string_view message);

 private:
  std::string word_;
  std::vector<std::string> args_;
  Env& env_;
  base::Context ctx_;
  base::FlagSet flags_;
  std::string* socket_;
  stdinPrompter prompter_;
};

// An operation's request to end the command with this exit status and no
// further line: a flag set that ends the process on a flag error (2) or on
// -h (0) has printed its message already.
struct exitStatus {
  int code = 2;
};
base::Error newExitStatusError(int code);
// The flag set's parse result as an exitStatus error, or success.
base::Status flagParseResult(const base::Status& parsed);

// A command word and what runs it (returning the exit status).
struct Command {
  std::string word;
  std::function<int(Invocation&)> run;
};

// The dispatch table. Commands added by other parts of the tool register
// here (RegisterCommand before Main runs).
const std::vector<Command>& commandTable();
void RegisterCommand(Command cmd);

// The operations of the account, profile, service and upgrade commands,
// which other parts of the tool provide. The dispatcher parses what its
// table gives each command (flags, subcommand words) and hands the rest
// on; an operation that is not set ends the command with an error.
struct AccountOps {
  using GroupOp = std::function<base::Status(Invocation&, const std::vector<std::string>&)>;
  // login: the invocation's flag set (with `socket`) and arguments go to
  // the login planner, which defines and parses the login flags; the exit
  // status.
  std::function<int(Invocation&)> login;
  std::function<base::Status(const base::Context&, const client&, const std::string& stateDir)> runLogout;
  std::function<base::Status(const base::Context&, const client&, const std::string& stateDir, bool force)>
      runLogoutPurge;
  std::function<base::Status(const base::Context&, const client&, Prompter&)> runPasswd;
  GroupOp cmdDevicesList, cmdDevicesRm;
  GroupOp cmdProfileList, cmdProfileRemove;
  GroupOp cmdAuthKeyCreate, cmdAuthKeyList, cmdAuthKeyRevoke;
  // restart and upgrade end the process with the status they return.
  std::function<int(const std::vector<std::string>&, const Writer& out, const Writer& err)> runRestartCmdIO;
  std::function<int(const std::vector<std::string>&, const Writer& out, const Writer& err, int in,
                    const base::Context& ctx)>
      runUpgradeCmd;
};
AccountOps& accountOps();
// The operations this build provides (accounts, profile ls and rm, restart).
AccountOps DefaultAccountOps();

// The version command: the tool's build stamp and the agent's version
// (2 s), the socket from the last "--socket=" argument. Never fails.
void versionCommand(const std::vector<std::string>& args, const Writer& out);

}  // namespace kavri::cli
