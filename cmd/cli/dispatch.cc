/*
 * Turns the program's arguments into one command run and an exit code. Main takes the global
 * socket flag off the front, answers version and help itself, and otherwise finds the word in a
 * command table built on first use. The handler gets an Invocation that carries the raw arguments,
 * the streams, the context and a flag set. Some handlers parse flags and talk to the agent through
 * a client, while others hand the raw arguments to operations held in the shared AccountOps, whose
 * slots may be empty. Finish and UsageError map results to codes: 0 for success, 2 for wrong
 * usage, and 1 for an error that carries no code of its own.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "cmd/cli/account.h"
#include "cmd/cli/autostart.h"
#include "cmd/cli/cli.h"
#include "cmd/cli/service.h"
#include "cmd/cli/upgrade.h"
#include "internal/base/quote.h"
#include "internal/base/signals.h"
#include "internal/base/terminal.h"
#include "internal/version/version.h"

namespace kavri::cli {

// The set flags_ is built from word_, and socket_ from flags_. C++ initialises members in the
// order the class declares them, not in the order of this list, so the declarations must keep that
// sequence. The Env is kept by reference and must outlive the Invocation.
Invocation::Invocation(std::string word, std::vector<std::string> args, Env& env, base::Context ctx)
    : word_(std::move(word)),
      args_(std::move(args)),
      env_(env),
      ctx_(std::move(ctx)),
      flags_(word_),
      socket_(flags_.String("socket", defaultSocketPath(), "agent Unix socket path")),
      prompter_(env.in, env.err) {
  // The lambda holds this, so a copied or moved Invocation would still send its flag output
  // through the old object.
  flags_.SetOutput([this](std::string_view text) { (void)env_.err(text); });
}

// Yields a code when the command must end here and nullopt when it may go on; a negative
// ExitStatus is the signal to go on. A command's own flags have to be registered before this call.
std::optional<int> Invocation::ParseFlags() {
  base::Status st = flags_.Parse(args_);
  int code = base::FlagSet::ExitStatus(st);
  if (code >= 0) return code;
  return std::nullopt;
}

// Reads *socket_ at call time, so ParseFlags has to come first; otherwise a --socket given after
// the command word is missed and the default path is used.
base::Result<client> Invocation::Client() const {
  std::function<bool()> is_terminal = env_.isTerminal;
  // Without a hook in Env, the check falls back to the input descriptor. It is captured by value,
  // so the function does not depend on this Invocation staying alive.
  if (!is_terminal) is_terminal = [fd = env_.in] { return base::IsTerminal(fd); };
  base::Result<client> c = newClient(*socket_, env_.out, std::move(is_terminal));
  if (c) c->now = env_.now;
  return c;
}

// Carries an exit code through functions that return a Status. Finish finds the payload and
// returns its code without printing anything.
base::Error newExitStatusError(int code) {
  return base::Error::WithPayload(fmt::format("exit status {}", code), exitStatus{code});
}

// Makes the same test as ParseFlags for callers that work with a Status. A code of 0 becomes a
// failure too, which stops the caller, and Finish then turns it back into exit code 0.
base::Status flagParseResult(const base::Status& parsed) {
  int code = base::FlagSet::ExitStatus(parsed);
  if (code >= 0) return base::Fail(newExitStatusError(code));
  return base::Ok();
}

int Invocation::Finish(const base::Status& st) {
  if (st) return 0;
  // This test comes before the print, so an error that holds an exit status ends the program
  // without the "kavri:" line.
  if (const exitStatus* e = base::As<exitStatus>(st.error())) return e->code;
  Printf(env_.err, "kavri: {}\n", st.error().text());
  return 1;
}

int Invocation::UsageError(std::string_view message) {
  Printf(env_.err, "{}\n", message);
  return 2;
}

namespace {

// A command that parses the socket flag and runs op on a client with the
// positional arguments.
Command ClientCommand(std::string word,
                      std::function<base::Status(Invocation&, const client&, const std::vector<std::string>&)> op) {
  return Command{std::move(word), [op = std::move(op)](Invocation& inv) {
                   // The condition tests whether a code is present, not its value, so a code of 0
                   // also ends the command before a client is built.
                   if (std::optional<int> code = inv.ParseFlags()) return *code;
                   base::Result<client> c = inv.Client();
                   if (!c) return inv.Finish(base::Fail(c.error()));
                   return inv.Finish(op(inv, *c, inv.positional()));
                 }};
}

using ClientMethod = base::Status (client::*)(const base::Context&, const std::vector<std::string>&) const;

// Adapts a client member function to the handler shape. The positional arguments go through
// unchecked, so the method itself has to deal with missing or extra ones.
Command ToggleCommand(std::string word, ClientMethod method) {
  return ClientCommand(std::move(word),
                       [method](Invocation& inv, const client& c, const std::vector<std::string>& args) {
                         return (c.*method)(inv.ctx(), args);
                       });
}

// Runs after the table's handler has parsed the flags, so a[0] is the first positional argument.
// It returns an exit code rather than a Status because usage errors need code 2.
int ExitNodeGroup(Invocation& inv, const client& c) {
  const std::vector<std::string>& a = inv.positional();
  if (a.empty()) return inv.UsageError("kavri exit-node: subcommand required (ls|use|clear)");
  if (a[0] == "ls") return inv.Finish(c.exitNodeLs(inv.ctx()));
  if (a[0] == "use") {
    if (a.size() < 2) return inv.UsageError("kavri exit-node use: <hostname-or-id> required");
    // Only a[1] is used; further arguments are ignored.
    return inv.Finish(c.exitNodeUse(inv.ctx(), a[1]));
  }
  if (a[0] == "clear") return inv.Finish(c.exitNodeClear(inv.ctx()));
  return inv.UsageError(fmt::format("kavri exit-node: unknown subcommand {}", base::Quote(a[0])));
}

int SubnetRoutesGroup(Invocation& inv, const client& c) {
  const std::vector<std::string>& a = inv.positional();
  if (a.empty()) return inv.UsageError("kavri subnet-routes: subcommand required (ls|accept|accept-all)");
  if (a[0] == "ls") return inv.Finish(c.subnetRoutesLs(inv.ctx()));
  if (a[0] == "accept") {
    if (a.size() < 2) {
      return inv.UsageError("kavri subnet-routes accept: <hostname-or-id> ... required (要恢复全收用 accept-all)");
    }
    // Drops the subcommand and keeps every name after it: {"accept", "n1", "n2"} passes {"n1",
    // "n2"}. The size check above ensures that the list is not empty.
    return inv.Finish(c.subnetRoutesAccept(inv.ctx(), std::vector<std::string>(a.begin() + 1, a.end())));
  }
  if (a[0] == "accept-all") return inv.Finish(c.subnetRoutesAcceptAll(inv.ctx()));
  return inv.UsageError(fmt::format("kavri subnet-routes: unknown subcommand {}", base::Quote(a[0])));
}

base::Error NotAvailable(std::string_view name) { return base::Errorf("{}: not available in this build", name); }

// Runs a group operation that the account commands provide.
int RunAccountOp(Invocation& inv, const AccountOps::GroupOp& op, std::string_view name,
                 const std::vector<std::string>& rest) {
  // An empty slot becomes an ordinary error with exit code 1 instead of a call through an empty
  // function; name serves only for that message.
  if (!op) return inv.Finish(base::Fail(NotAvailable(name)));
  return inv.Finish(op(inv, rest));
}

int LoginCommand(Invocation& inv) {
  const AccountOps& ops = accountOps();
  if (!ops.login) return inv.Finish(base::Fail(NotAvailable("login")));
  // The operation gets the Invocation with its flags still unparsed and returns a finished exit
  // code, so Finish is not applied.
  return ops.login(inv);
}

int LogoutCommand(Invocation& inv) {
  // The three flags must be registered before ParseFlags, and their pointers are read only after
  // it, when they hold the parsed values or the defaults. An omitted --state-dir is passed on as
  // an empty string.
  std::string* state_dir =
      inv.flags().String("state-dir", "", "覆盖本机 profile 状态目录(默认按平台走安装路径;也可用 KAVRI_STATE_DIR)");
  bool* purge =
      inv.flags().Bool("purge", false, "彻底交出这台机器:删本机 profile + 服务端删设备(+ 如是最后一个则重置机器身份)");
  bool* force =
      inv.flags().Bool("force", false, "仅在 --purge 的服务端删除失败时放行,明确接受留下一条需人工清理的设备记录");
  if (std::optional<int> code = inv.ParseFlags()) return *code;
  const AccountOps& ops = accountOps();
  base::Result<client> c = inv.Client();
  if (!c) return inv.Finish(base::Fail(c.error()));
  if (*purge) {
    if (!ops.runLogoutPurge) return inv.Finish(base::Fail(NotAvailable("logout --purge")));
    return inv.Finish(ops.runLogoutPurge(inv.ctx(), *c, *state_dir, *force));
  }
  // force without purge has no effect.
  if (!ops.runLogout) return inv.Finish(base::Fail(NotAvailable("logout")));
  return inv.Finish(ops.runLogout(inv.ctx(), *c, *state_dir));
}

// Works on the raw arguments, so flags are left for the chosen operation to parse. With no
// arguments it lists.
int DevicesGroup(Invocation& inv) {
  const std::vector<std::string>& a = inv.args();
  std::string sub = "list";
  std::vector<std::string> rest;
  // A leading flag means that the subcommand was left out: {"-x"} runs list with {"-x"}, while
  // {"rm", "d1"} runs rm with {"d1"}.
  if (!a.empty() && a[0].starts_with("-")) {
    rest = a;
  } else if (!a.empty()) {
    sub = a[0];
    rest.assign(a.begin() + 1, a.end());
  }
  if (sub == "list") return RunAccountOp(inv, accountOps().cmdDevicesList, "devices list", rest);
  if (sub == "rm" || sub == "delete") return RunAccountOp(inv, accountOps().cmdDevicesRm, "devices rm", rest);
  return inv.UsageError(fmt::format("kavri devices: unknown subcommand {} (list|rm)", base::Quote(sub)));
}

int ProfileGroup(Invocation& inv) {
  const std::vector<std::string>& a = inv.args();
  if (a.empty()) return inv.UsageError("kavri profile: subcommand required (ls|rm)");
  // Relies on the empty check above, since begin() + 1 is not valid on an empty vector.
  std::vector<std::string> rest(a.begin() + 1, a.end());
  if (a[0] == "ls") return RunAccountOp(inv, accountOps().cmdProfileList, "profile ls", rest);
  if (a[0] == "rm") return RunAccountOp(inv, accountOps().cmdProfileRemove, "profile rm", rest);
  return inv.UsageError(fmt::format("kavri profile: unknown subcommand {} (ls|rm)", base::Quote(a[0])));
}

int AuthKeyGroup(Invocation& inv) {
  const std::vector<std::string>& a = inv.args();
  // Unlike devices, this group has no default subcommand, so an empty list is a usage error with
  // code 2.
  if (a.empty()) return inv.UsageError("kavri auth-key: subcommand required (create|list|revoke)");
  std::vector<std::string> rest(a.begin() + 1, a.end());
  if (a[0] == "create") return RunAccountOp(inv, accountOps().cmdAuthKeyCreate, "auth-key create", rest);
  if (a[0] == "list") return RunAccountOp(inv, accountOps().cmdAuthKeyList, "auth-key list", rest);
  if (a[0] == "revoke") return RunAccountOp(inv, accountOps().cmdAuthKeyRevoke, "auth-key revoke", rest);
  return inv.UsageError(fmt::format("kavri auth-key: unknown subcommand {}", base::Quote(a[0])));
}

std::vector<Command> BuiltinCommands() {
  std::vector<Command> t;
  t.push_back(ClientCommand("up", [](Invocation& inv, const client& c, const std::vector<std::string>&) {
    return runUp(inv.ctx(), c, inv.prompter());
  }));
  t.push_back(ClientCommand("down", [](Invocation& inv, const client& c, const std::vector<std::string>&) {
    // A failed post returns here, so the "VPN down" line appears only once the request has
    // succeeded.
    if (base::Status st = c.simplePost(inv.ctx(), "/v0/down"); !st) return st;
    Printf(c.out, "VPN down\n");
    return base::Ok();
  }));
  t.push_back(ClientCommand(
      "status", [](Invocation& inv, const client& c, const std::vector<std::string>&) { return c.status(inv.ctx()); }));
  t.push_back(ClientCommand(
      "peers", [](Invocation& inv, const client& c, const std::vector<std::string>&) { return c.peers(inv.ctx()); }));
  t.push_back(ClientCommand(
      "watch", [](Invocation& inv, const client& c, const std::vector<std::string>&) { return c.watch(inv.ctx()); }));
  t.push_back(ToggleCommand("relay-only", &client::relayOnly));
  t.push_back(ToggleCommand("multi-relay", &client::multiRelay));
  t.push_back(ToggleCommand("link-stability", &client::linkStability));
  t.push_back(ToggleCommand("recover-symmetry", &client::recoverSymmetry));
  t.push_back(ToggleCommand("longlived", &client::longlived));
  t.push_back(ToggleCommand("quality-reroute", &client::qualityReroute));
  // Both groups have the same signature, so the pairs share one type and one loop can build both
  // entries. The lambda copies the function pointer because the loop variable is gone by the time
  // the command runs.
  for (auto [word, group] : {std::pair{"exit-node", &ExitNodeGroup}, std::pair{"subnet-routes", &SubnetRoutesGroup}}) {
    t.push_back(Command{word, [group](Invocation& inv) {
                          if (std::optional<int> code = inv.ParseFlags()) return *code;
                          base::Result<client> c = inv.Client();
                          if (!c) return inv.Finish(base::Fail(c.error()));
                          return group(inv, *c);
                        }});
  }
  t.push_back(Command{"login", LoginCommand});
  t.push_back(Command{"logout", LogoutCommand});
  t.push_back(ClientCommand("passwd", [](Invocation& inv, const client& c, const std::vector<std::string>&) {
    const AccountOps& ops = accountOps();
    // The explicit Status keeps both returns of the lambda at one type, which its deduced return
    // type requires.
    if (!ops.runPasswd) return base::Status(base::Fail(NotAvailable("passwd")));
    return ops.runPasswd(inv.ctx(), c, inv.prompter());
  }));
  t.push_back(Command{"devices", DevicesGroup});
  t.push_back(Command{"profile", ProfileGroup});
  t.push_back(Command{"auth-key", AuthKeyGroup});
  t.push_back(Command{"autostart", [](Invocation& inv) { return inv.Finish(systemdCmdAutostart(inv.args())); }});
  t.push_back(Command{"restart", [](Invocation& inv) {
                        const AccountOps& ops = accountOps();
                        if (!ops.runRestartCmdIO) return inv.Finish(base::Fail(NotAvailable("restart")));
                        return ops.runRestartCmdIO(inv.args(), inv.env().out, inv.env().err);
                      }});
  t.push_back(Command{"service-flags",
                      [](Invocation& inv) { return runServiceFlagsCmd(inv.args(), inv.env().out, inv.env().err); }});
  t.push_back(Command{"upgrade", [](Invocation& inv) {
                        const AccountOps& ops = accountOps();
                        if (!ops.runUpgradeCmd) return inv.Finish(base::Fail(NotAvailable("upgrade")));
                        return ops.runUpgradeCmd(inv.args(), inv.env().out, inv.env().err, inv.env().in, inv.ctx());
                      }});
  return t;
}

std::vector<Command>& MutableTable() {
  // Built on the first call, so RegisterCommand also works from static initialisers in other
  // source files, whatever order they run in.
  static std::vector<Command> table = BuiltinCommands();
  return table;
}

}  // namespace

// Gives the live table, not a copy. A later RegisterCommand can invalidate iterators and
// references into it.
const std::vector<Command>& commandTable() { return MutableTable(); }

// Adds a command or replaces the one with the same word, so a word occurs once. The erase has to
// precede the push, because it compares with cmd.word, which the move gives away. A replaced
// command moves to the end of the table.
void RegisterCommand(Command cmd) {
  std::vector<Command>& t = MutableTable();
  std::erase_if(t, [&](const Command& c) { return c.word == cmd.word; });
  t.push_back(std::move(cmd));
}

AccountOps DefaultAccountOps() {
  // Slots that stay empty make their commands report "not available in this build".
  AccountOps ops;
  ops.cmdProfileList = [](Invocation& inv, const std::vector<std::string>& rest) {
    return cmdProfileList(rest, inv.env().out, inv.env().err);
  };
  ops.cmdProfileRemove = [](Invocation& inv, const std::vector<std::string>& rest) {
    return cmdProfileRemove(rest, inv.env().out, inv.env().err);
  };
  ops.runRestartCmdIO = runRestartCmdIO;
  ops.runUpgradeCmd = [](const std::vector<std::string>& args, const Writer& out, const Writer& err, int in,
                         const base::Context& ctx) {
    return runUpgradeCmd(args, upgradeIO{out, err, in, ctx});
  };
  // Comes after the defaults, so whatever it sets takes their place. It must not call
  // accountOps(), whose static is still being initialised at this point.
  installAccountOps(ops);
  return ops;
}

// The reference is mutable and shared. Handlers fetch it each time they run, so a changed slot
// takes effect from the next command.
AccountOps& accountOps() {
  static AccountOps ops = DefaultAccountOps();
  return ops;
}

// Understands only the --socket=PATH form and ignores other arguments; if it is repeated, the last
// one wins. The CLI version is printed before the agent is contacted, so it appears even when the
// agent does not answer.
void versionCommand(const std::vector<std::string>& args, const Writer& out) {
  std::string socket;
  // Kept apart from the string so that an empty "--socket=" still counts as given and does not
  // fall back to the default path.
  bool from_flag = false;
  for (const std::string& a : args) {
    if (a.starts_with("--socket=")) {
      socket = a.substr(std::string_view("--socket=").size());
      from_flag = true;
    }
  }
  if (!from_flag) socket = defaultSocketPath();
  Printf(out, "kavri (cli): {}\n", version::String());
  // The deadline keeps a silent agent from holding up the version output for long.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  // Starts as a failure, so when no client can be built the code still reaches one of the error
  // lines below.
  base::Result<std::string> agent = base::Fail(base::Error::New("no client"));
  if (base::Result<client> c = newClient(socket, out); c) agent = c->agentVersion(ctx);
  cancel();
  if (agent) {
    Printf(out, "agent:       {}\n", Shown(*agent));
  } else if (const int e = base::ErrnoOf(agent.error()); e == EACCES || e == EPERM) {
    Printf(out, "agent:       (permission denied at {}: run as root)\n", socket);
  } else {
    Printf(out, "agent:       (not running at {})\n", socket);
  }
}

namespace {

// Resets the global socket when the command ends.
struct globalSocketScope {
  ~globalSocketScope() { setGlobalSocket(""); }
};

// The global flags before the command word ("--socket PATH", also
// "--socket=PATH" and with one dash): the index of the command word, or
// an error text.
base::Result<size_t> parseGlobalFlags(const std::vector<std::string>& args, std::string& socket) {
  // Counts the arguments used up: {"--socket", "/tmp/a", "status"} returns 2 and
  // {"-socket=/tmp/a", "up"} returns 1. If the flag is repeated, the last path wins.
  size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    // A bare "-" or "--" is not treated as a flag; it stays in place and Main looks it up as a
    // command word.
    if (!a.starts_with('-') || a == "-" || a == "--") break;
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    if (name == "socket") {
      if (i + 1 >= args.size()) return base::Failf("flag needs an argument: {}", a);
      // The next argument is taken as the path even if it begins with a dash.
      socket = args[i + 1];
      i += 2;
    } else if (name.starts_with("socket=")) {
      socket = std::string(name.substr(7));
      i++;
    } else {
      break;  // a command word such as -h or --version, or unknown
    }
    // Checked after each accepted flag, so "--socket=" fails here. The view a still names that
    // flag although i has moved on.
    if (socket.empty()) return base::Failf("flag needs a path: {}", a);
  }
  return i;
}

}  // namespace

// The Env is taken by value and lives until Main returns, which covers the reference that the
// Invocation keeps to it.
int Main(const std::vector<std::string>& all, Env env) {
  std::string socket;
  base::Result<size_t> first = parseGlobalFlags(all, socket);
  if (!first) {
    Printf(env.err, "kavri: {}\n\n{}", first.error().text(), usageText());
    return 2;
  }
  // The index may equal all.size(), when there are only global flags; args is then empty and the
  // usage text is printed with code 2.
  const std::vector<std::string> args(all.begin() + static_cast<std::ptrdiff_t>(*first), all.end());
  if (args.empty()) {
    (void)env.err(usageText());
    return 2;
  }
  // Declared before the socket is set, so each return below clears it and a second Main call in
  // the same process starts without it.
  globalSocketScope scope;
  setGlobalSocket(socket);
  std::string word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Version and help are matched before the table, so a command registered under one of these
  // words is never reached.
  if (word == "version" || word == "-v" || word == "--version") {
    versionCommand(rest, env.out);
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    (void)env.out(usageText());
    return 0;
  }
  const std::vector<Command>& table = commandTable();
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.word == word; });
  if (it == table.end()) {
    Printf(env.err, "kavri: unknown command {}\n\n{}", base::Quote(word), usageText());
    return 2;
  }
  auto [ctx, cancel] = base::Context::WithCancel(env.parent);
  std::unique_ptr<base::ShutdownSignals> signals;
  if (env.signals) {
    // The signal watcher gets cancel, so a shutdown signal can end the context that the command
    // runs under. If Start fails, the command runs without it.
    base::Result<std::unique_ptr<base::ShutdownSignals>> s = base::ShutdownSignals::Start(cancel);
    if (s) signals = std::move(*s);
  }
  Invocation inv(word, std::move(rest), env, ctx);
  // The iterator points into the live table, so a running command must not call RegisterCommand.
  int code = it->run(inv);
  // The code is kept in a variable so that clean-up can follow the command: the watcher goes
  // first, while the cancel it was given is still valid, and then the context is cancelled.
  signals.reset();
  cancel();
  return code;
}

}  // namespace kavri::cli
