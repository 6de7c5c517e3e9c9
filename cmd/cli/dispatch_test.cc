/*
 * Checks how a command line is taken apart: which command runs, where the socket flag is honoured,
 * which stream gets the text and with what exit status. The table test starts the built program as
 * a child process; the other command tests call RunMain, so that they can change the environment
 * and the operation table around a call. Requests meant for an agent go to a ScriptedAgent and are
 * compared with its recorded lines. The account operations sit in one shared table, so a test that
 * installs lambdas empties it before the captured locals are gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace kavri::cli {
namespace {

using base::testutil::ScopedEnv;
using testing::Child;
using testing::Outcome;
using testing::RunMain;
using testing::ScriptedAgent;
using testing::TempDir;

// The built program with no agent behind its socket.
TEST(DispatchTest, ArgvTableOfTheBuiltProgram) {
  TempDir dir;
  const std::string& usage = usageText();
  struct Case {
    std::vector<std::string> args;
    std::string out;  // exact, or a prefix when out_prefix
    std::string err;  // exact, or a prefix when err_prefix
    int code;
    // Both default to false, so a row that leaves them out has its two streams compared in full.
    bool out_prefix = false, err_prefix = false;
  };
  // Usage that was asked for goes to standard output with status 0; the same text after a mistake
  // goes to standard error with status 2. Words are case-sensitive, hence the rows with Status and
  // On. Status 1 is expected when no agent answers at /x, but also for a missing or unknown word
  // after relay-only, quality-reroute or autostart, unlike groups such as exit-node, which give 2.
  const std::vector<Case> cases = {
      {{}, "", usage, 2},
      {{"help"}, usage, "", 0},
      {{"-h"}, usage, "", 0},
      {{"--help"}, usage, "", 0},
      {{"Status"}, "", "kavri: unknown command \"Status\"\n\n" + usage, 2},
      // The global flag before the command word.
      {{"--socket=/x", "status"},
       "",
       "kavri: agent is starting or not running (agent socket /x: connect: no such file or directory)\n",
       1},
      {{"-socket", "/x", "Status"}, "", "kavri: unknown command \"Status\"\n\n" + usage, 2},
      {{"--socket", "/x"}, "", usage, 2},
      {{"--socket"}, "", "kavri: flag needs an argument: --socket\n\n" + usage, 2},
      {{"--socket="}, "", "kavri: flag needs a path: --socket=\n\n" + usage, 2},
      {{"--sock", "/x", "status"}, "", "kavri: unknown command \"--sock\"\n\n" + usage, 2},
      {{"exit-node"}, "", "kavri exit-node: subcommand required (ls|use|clear)\n", 2},
      {{"exit-node", "use"}, "", "kavri exit-node use: <hostname-or-id> required\n", 2},
      {{"exit-node", "rm"}, "", "kavri exit-node: unknown subcommand \"rm\"\n", 2},
      {{"subnet-routes"}, "", "kavri subnet-routes: subcommand required (ls|accept|accept-all)\n", 2},
      {{"subnet-routes", "accept"},
       "",
       "kavri subnet-routes accept: <hostname-or-id> ... required (要恢复全收用 accept-all)\n",
       2},
      {{"subnet-routes", "x"}, "", "kavri subnet-routes: unknown subcommand \"x\"\n", 2},
      {{"profile"}, "", "kavri profile: subcommand required (ls|rm)\n", 2},
      {{"profile", "mv"}, "", "kavri profile: unknown subcommand \"mv\" (ls|rm)\n", 2},
      {{"auth-key"}, "", "kavri auth-key: subcommand required (create|list|revoke)\n", 2},
      {{"auth-key", "x"}, "", "kavri auth-key: unknown subcommand \"x\"\n", 2},
      {{"devices", ""}, "", "kavri devices: unknown subcommand \"\" (list|rm)\n", 2},
      {{"status", "--nope"},
       "",
       "flag provided but not defined: -nope\nUsage of status:\n  -socket string\n",
       2,
       false,
       true},
      {{"peers", "-h"}, "", "Usage of peers:\n  -socket string\n", 0, false, true},
      {{"version", "--socket=/x.sock"}, "kavri (cli): ", "", 0, true},
      {{"relay-only"}, "", "kavri: 用法: kavri relay-only on|off|status\n", 1},
      {{"quality-reroute", "fast"},
       "",
       "kavri: quality-reroute: 未知子命令 \"fast\" (合法:off|measure|enforce|status)\n",
       1},
      {{"autostart", "On"}, "", "kavri: autostart: 未知子命令 \"On\" (合法:on|off|status)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Nothing creates none.sock in the fresh directory, so a row without a socket flag cannot
    // reach an agent that happens to run on the test machine.
    Child child(c.args, -1, {"KAVRI_SOCKET=" + dir.Path("none.sock")});
    Outcome o = child.Wait();
    EXPECT_EQ(o.code, c.code);
    // A prefix is enough where the rest is not fixed by the table, such as the version after
    // "kavri (cli): "; the whole text is printed when the check fails.
    if (c.out_prefix) {
      EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    if (c.err_prefix) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // The version line of the agent names the socket given with "--socket=".
  Child v({"version", "--socket=/x.sock", "--socket", "/y.sock"}, -1);
  Outcome o = v.Wait();
  // Two socket flags are given on purpose: /x.sock is expected although --socket /y.sock comes
  // later on the line.
  EXPECT_NE(o.out.find("\nagent:       (not running at /x.sock)\n"), std::string::npos) << o.out;
}

TEST(DispatchTest, SocketFlagAfterTheCommandWordAndTrailingFlagsAfterASubcommand) {
  ScriptedAgent agent;
  agent.On("POST /v0/down", 204, "");
  agent.On("GET /v0/exit-nodes", 200, "[]");
  // The stray word "extra" is no error for down: the request is sent and the status stays 0.
  Outcome o = RunMain({"down", "--socket", agent.socket(), "extra"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "VPN down\n");
  // Flag parsing stops at "ls": the trailing socket flag is not read, so the
  // default socket (none here) is used.
  TempDir dir;
  {
    ScopedEnv env("KAVRI_SOCKET", dir.Path("none.sock").c_str());
    o = RunMain({"exit-node", "ls", "--socket=" + agent.socket()});
  }
  EXPECT_EQ(o.code, 1);
  // The socket named in the error shows which one was tried, so this proves that the flag after
  // "ls" had no effect.
  EXPECT_NE(o.err.find("none.sock"), std::string::npos) << o.err;
  // The scripted exit-node route was never asked for; a single line here means the second command
  // did not reach this agent.
  EXPECT_EQ(agent.Lines(), std::vector<std::string>{"POST /v0/down"});
}

// --socket before the command word sets the socket of the whole command,
// as the usage text lists it among the global flags; one after the word
// still wins.
TEST(DispatchTest, GlobalSocketFlagBeforeTheCommandWord) {
  ScriptedAgent agent;
  agent.On("POST /v0/down", 204, "");
  agent.On("GET /v0/version", 200, R"({"version":"v9.9.9"})");
  TempDir dir;
  // The environment names a socket without a listener, so a command that succeeds below can only
  // have used its flag.
  ScopedEnv env("KAVRI_SOCKET", dir.Path("none.sock").c_str());
  Outcome o = RunMain({"--socket", agent.socket(), "down"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "VPN down\n");
  o = RunMain({"-socket=" + agent.socket(), "version"});
  // The reply carries no commit, so the match ends at the opening of that part and leaves its
  // content open.
  EXPECT_NE(o.out.find("\nagent:       v9.9.9 (commit "), std::string::npos) << o.out;
  // Nothing listens on other.sock, so status 1 together with that name shows that the later flag
  // replaced the working one.
  o = RunMain({"--socket", agent.socket(), "down", "--socket", dir.Path("other.sock")});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("other.sock"), std::string::npos) << o.err;
  // Only for that command: the next one is back to the environment's.
  o = RunMain({"down"});
  EXPECT_NE(o.err.find("none.sock"), std::string::npos) << o.err;
  // The two commands that failed left no line here, which confirms that neither fell back to the
  // scripted agent.
  EXPECT_EQ(agent.Lines(), (std::vector<std::string>{"POST /v0/down", "GET /v0/version"}));
}

TEST(DispatchTest, DevicesGroupHandsItsArgumentsToTheAccountOperations) {
  std::vector<std::string> seen;
  accountOps().cmdDevicesList = [&](Invocation&, const std::vector<std::string>& rest) {
    // Recording the count shows that the group passes flags on unread: "-json x" arrives as two
    // arguments, a bare "devices" as none.
    seen.push_back("list " + std::to_string(rest.size()));
    return base::Ok();
  };
  accountOps().cmdDevicesRm = [&](Invocation&, const std::vector<std::string>& rest) {
    // at(0) throws when the list is empty, so a call that lost its argument cannot pass unnoticed.
    seen.push_back("rm " + rest.at(0));
    return base::Ok();
  };
  EXPECT_EQ(RunMain({"devices"}).code, 0);
  EXPECT_EQ(RunMain({"devices", "-json", "x"}).code, 0);
  // "delete" is expected to reach the same operation as "rm", with the word itself removed from
  // the arguments.
  EXPECT_EQ(RunMain({"devices", "delete", "100.64.0.2"}).code, 0);
  EXPECT_EQ(RunMain({"devices", "rm", "d1"}).code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"list 0", "list 2", "rm 100.64.0.2", "rm d1"}));
  // Emptying the table drops the lambdas, which refer to the local vector, and sets up the next
  // check: an operation without a function is reported as not available.
  accountOps() = AccountOps{};
  Outcome o = RunMain({"profile", "ls"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: profile ls: not available in this build\n");
}

TEST(DispatchTest, LogoutFlagsAndTheOperationsTheyChoose) {
  std::vector<std::string> seen;
  accountOps().runLogout = [&](const base::Context&, const client& c, const std::string& dir) {
    seen.push_back("logout " + c.socketPath + " " + dir);
    return base::Ok();
  };
  accountOps().runLogoutPurge = [&](const base::Context&, const client&, const std::string& dir, bool force) {
    seen.push_back("purge " + dir + (force ? " force" : ""));
    // The text of this error is what must appear after "kavri: " below, with exit status 1.
    return base::Status(base::Fail(base::Error::New("server said no")));
  };
  accountOps().runRestartCmdIO = [&](const std::vector<std::string>& args, const Writer&, const Writer&) {
    seen.push_back("restart " + std::to_string(args.size()));
    // A status of 3 differs from the 0, 1 and 2 used elsewhere, so it can only come from this
    // function.
    return 3;
  };
  EXPECT_EQ(RunMain({"logout", "--socket=/s.sock", "-state-dir", "/d"}).code, 0);
  EXPECT_EQ(RunMain({"logout", "--force", "--socket=/s.sock"}).code, 0);  // force alone: a plain logout
  Outcome o = RunMain({"logout", "--purge", "--force", "--state-dir=/d"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: server said no\n");
  EXPECT_EQ(RunMain({"restart", "--socket", "/x"}).code, 3);  // its own status, its own arguments
  // The blank at the end of the second entry is an empty state directory. "restart 2" counts
  // --socket and /x, which were handed over without being parsed.
  EXPECT_EQ(seen, (std::vector<std::string>{"logout /s.sock /d", "logout /s.sock ", "purge /d force", "restart 2"}));
  // Help for a single command goes to standard error, yet ends with status 0.
  o = RunMain({"logout", "-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.err.find("  -purge\n"), std::string::npos) << o.err;
  accountOps() = AccountOps{};
  o = RunMain({"upgrade"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: upgrade: not available in this build\n");
}

// Entries start at two spaces; the description begins at column 32 (33 in
// the profile section), after three spaces or one for the long commands
// the layout names, and continues at 31 spaces.
TEST(DispatchTest, UsageColumns) {
  const std::string& usage = usageText();
  ASSERT_TRUE(usage.starts_with("usage: kavri <command> [flags]\n\n"));
  // The loop below relies on this: without a final newline, find would return npos, and npos + 1
  // wraps to 0 and starts the text again.
  ASSERT_TRUE(usage.ends_with("\n"));
  bool profile_section = false;
  int entries = 0;
  size_t pos = 0;
  while (pos < usage.size()) {
    size_t nl = usage.find('\n', pos);
    std::string line = usage.substr(pos, nl - pos);
    pos = nl + 1;
    // Once set, this stays set, so the entries after that heading are measured against the wider
    // column too.
    if (line.starts_with("profile / logout flags")) profile_section = true;
    // Headings and blank lines carry no columns.
    if (!line.starts_with("  ")) continue;
    if (line.starts_with(std::string(31, ' '))) {
      // Index 31 is the first character after the indent, so a continuation indented by 32 blanks
      // fails here.
      EXPECT_NE(line[31], ' ') << line;
      continue;
    }
    entries++;
    std::string_view rest = std::string_view(line).substr(2);
    bool special = false;
    // These commands are followed by a single blank, so the search for two blanks further down
    // could not find where they end.
    for (std::string_view one : {"kavri logout --purge --force", "kavri recover-symmetry status"}) {
      if (rest.starts_with(std::string(one) + " ")) {
        special = true;
        EXPECT_NE(rest[one.size() + 1], ' ') << line;
      }
    }
    for (std::string_view three : {"kavri quality-reroute off|measure|enforce|status",
                                   "kavri subnet-routes accept NAME...", "kavri subnet-routes accept-all"}) {
      if (rest.starts_with(std::string(three) + " ")) {
        special = true;
        // Exactly three blanks are required: these three characters must be blank and the one
        // after them must not be.
        EXPECT_EQ(rest.substr(three.size(), 3), "   ") << line;
        EXPECT_NE(rest[three.size() + 3], ' ') << line;
      }
    }
    if (special) continue;
    // The command ends at the first pair of blanks. Without such a pair, find gives npos and the
    // whole rest is taken, which the column check then refuses.
    std::string item(rest.substr(0, rest.find("  ")));
    // Cuts the trimmed description off the end and counts what remains in characters, not bytes.
    // For "  kavri help" the item has 10 bytes, so the search for the description starts at byte
    // 12; 31 characters before it put it in column 32.
    size_t col = base::RuneCount(line.substr(0, line.size() - base::TrimSpace(line.substr(2 + item.size())).size()));
    EXPECT_EQ(col, profile_section ? 32u : 31u) << line;
  }
  // Guards against a loop that matched almost nothing and so passed without checking much.
  EXPECT_GE(entries, 50);
  for (const char* must :
       {"  kavri help", "  kavri autostart status", "  --socket PATH", "  --coord URL", "  --token JWT",
        "  --state-dir PATH", "global flags:", "auth-key flags (talk directly to coord, not the agent):"}) {
    EXPECT_NE(usage.find(must), std::string::npos) << must;
  }
  EXPECT_EQ(usage.find("launchd"), std::string::npos);
}

}  // namespace
}  // namespace kavri::cli
