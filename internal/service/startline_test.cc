/*
 * Table-driven checks of how a loaded systemd unit is turned into the agent's final argument list,
 * or into a refusal with a telling text. Most cases start from one model unit, change it or its
 * files, and pass both to StartLineOf. The later tests go one step back, to the busctl output a
 * LoadedService is filled from and the commands that ask for it, with a recording runner in place
 * of the real commands. In the tables a refusal is matched by a part of its text, so a reworded
 * message breaks the cases that quote it.
 */
#include "internal/service/startline.h"

#include <errno.h>

#include <map>

#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace kavri::service {
namespace {

constexpr const char* kAgent = "/usr/local/bin/kavri-agent";

// Only the value of each argument is compared; nothing else of a StartArg is checked by these
// tests.
std::vector<std::string> Values(const std::vector<StartArg>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const StartArg& a : args) out.push_back(a.value);
  return out;
}

// A unit as systemd loads the installed one: the start line adds
// $KAVRI_AGENT_FLAGS, which the unit sets (empty) itself.
LoadedService Installed() {
  // Each call builds a new unit, so a case may change it freely without touching the next one.
  LoadedService u;
  u.loadState = "loaded";
  u.fragmentPath = "/etc/systemd/system/kavri-agent.service";
  u.dropInPaths = {"/etc/systemd/system/kavri-agent.service.d/10-install-flags.conf"};
  u.execStart = {{kAgent, {kAgent, "--coord=https://c", "$KAVRI_AGENT_FLAGS"}, {}}};
  // Set to nothing still counts as set. That is why the unchanged unit is accepted although
  // managerAsked is false, while clearing this list without asking the manager is refused.
  u.environment = {"KAVRI_AGENT_FLAGS="};
  return u;
}

// Root's files by path; any other is missing, and a path in refused is not
// root's.
struct Files {
  std::map<std::string, std::string> text;
  std::map<std::string, std::string> refused;
  base::Result<std::string> operator()(const std::string& path) const {
    // Refusals are looked up first, so a path listed in both maps is refused. The path is put
    // before the reason, which is why the expected texts of refused environment files name it
    // twice.
    if (auto it = refused.find(path); it != refused.end()) return base::Failf("{}: {}", path, it->second);
    if (auto it = text.find(path); it != text.end()) return it->second;
    // Unit files and drop-ins nobody wrote read as empty text, so a case need not supply those
    // that Installed() names. Environment files in the tables end otherwise and fall through to
    // the error below.
    if (path.ends_with(".service") || path.ends_with(".conf")) return std::string();
    // ENOENT in particular is what sets a missing file apart from a refused one: an optional
    // environment file may be missing, but not refused.
    return base::Fail(base::PathError("open", path, ENOENT));
  }
};

// A case expects either arguments or a refusal, never both; wantInError decides which.
struct Case {
  const char* name;
  std::function<void(LoadedService&, Files&)> change;
  std::vector<std::string> want;  // the arguments, or
  // The default lets a case that succeeds leave this out. Empty means success, so a case with an
  // empty want and no error text would demand an empty argument list.
  std::string wantInError{};      // the refusal
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    LoadedService u = Installed();
    Files files;
    c.change(u, files);
    // std::ref hands over this very Files object instead of a copy of its maps.
    auto line = StartLineOf(u, std::ref(files));
    if (c.wantInError.empty()) {
      // A failed ASSERT returns from Check, so the cases after it in the table do not run; a
      // failed EXPECT lets them go on. The ASSERT also keeps line->args from being read where
      // there is no value.
      ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error().text();
      EXPECT_EQ(Values(line->args), c.want) << c.name;
    } else {
      ASSERT_FALSE(line.has_value()) << c.name << ": " << ::testing::PrintToString(Values(line->args));
      // A search for a part, so a case can quote just the words that tell its refusal from the
      // others.
      EXPECT_NE(line.error().text().find(c.wantInError), std::string::npos) << c.name << ": " << line.error().text();
    }
  }
}

// The new entry comes after the empty one from Installed() and does not replace it. The cases
// using it thus also rely on the later of two assignments to one name winning.
void Flags(LoadedService& u, const std::string& value) { u.environment.push_back("KAVRI_AGENT_FLAGS=" + value); }
// The words go in after $KAVRI_AGENT_FLAGS, so their results follow whatever that variable gives.
// The unit must still have a start line, as execStart[0] is used unchecked.
void Args(LoadedService& u, std::vector<std::string> more) {
  u.execStart[0].argv.insert(u.execStart[0].argv.end(), more.begin(), more.end());
}
// Marks the manager as asked, even with an empty list. "Asked, and holds nothing" and "not asked"
// lead to different results for a name of ours that the unit does not set.
void Manager(LoadedService& u, std::vector<std::string> env) {
  u.managerAsked = true;
  u.managerEnvironment = std::move(env);
}
// Both halves are needed: the unit names the file and the reader supplies its text. The path is
// fixed, so a second call in one case would overwrite the first text; a case with two files adds
// the other by hand.
void EnvFile(LoadedService& u, Files& f, const std::string& text, bool optional = false) {
  u.environmentFiles.push_back({"/etc/kavri.env", optional});
  f.text["/etc/kavri.env"] = text;
}

TEST(StartLineTest, PutsInOnlyWhatTheUnitSets) {
  // The common part of the refusal for a variable the unit does not set; two cases check it in
  // full, others only the name before it.
  const std::string setByNone = "which neither Environment= nor an environment file of the unit sets";
  Check({
      {"the unit alone", [](LoadedService&, Files&) {}, {"--coord=https://c"}},
      {"the unit's variable split at blanks, quotes grouping",
       [](LoadedService& u, Files&) { Flags(u, "--magic-dns \t--hostname='a b'\n--stun=s:1"); },
       {"--coord=https://c", "--magic-dns", "--hostname=a b", "--stun=s:1"}},
      {"${NAME} inside a word and $$",
       [](LoadedService& u, Files&) {
         u.environment.push_back("X=1");
         // "h${X}x" becomes "h1x" within one word, and "$$" stands for a single "$", so "/a$$b"
         // becomes "/a$b".
         Args(u, {"--hostname=h${X}x", "--log-file=/a$$b"});
       },
       {"--coord=https://c", "--hostname=h1x", "--log-file=/a$b"}},
      {"no expansion asked for (\":\")",
       [](LoadedService& u, Files&) {
         // With "no-env-expand" the variable's name is passed on literally, as the expected
         // "$KAVRI_AGENT_FLAGS" shows; "ignore-failure" beside it changes nothing in the
         // arguments.
         u.execStart[0].flags = {"ignore-failure", "no-env-expand"};
       },
       {"--coord=https://c", "$KAVRI_AGENT_FLAGS"}},
      // What systemd gives every service, and what its manager holds: its
      // value is not the unit's, so it is not read.
      {"$USER",
       [](LoadedService& u, Files&) {
         Args(u, {"--hostname", "$USER"});
       },
       {},
       "takes $USER, " + setByNone},
      {"$HOME", [](LoadedService& u, Files&) { Args(u, {"--log-file=${HOME}/a.log"}); }, {}, "takes $HOME"},
      {"${STATE_DIRECTORY}",
       [](LoadedService& u, Files&) { Args(u, {"--state-file=${STATE_DIRECTORY}/state.json"}); },
       {},
       "takes $STATE_DIRECTORY"},
      {"${RUNTIME_DIRECTORY}",
       [](LoadedService& u, Files&) { Args(u, {"--socket=${RUNTIME_DIRECTORY}/agent.sock"}); },
       {},
       "takes $RUNTIME_DIRECTORY"},
      {"a variable of set-environment",
       [](LoadedService& u, Files&) {
         Args(u, {"$KAVRI_X"});
         // The manager was asked and does hold the name, so it cannot be taken as empty: systemd
         // would put "--enroll-once" on the start line.
         Manager(u, {"KAVRI_X=--enroll-once"});
       },
       {},
       "takes $KAVRI_X, " + setByNone +
           ": systemd would give it a value of its own or of its manager's environment "
           "(set-environment)"},
      // A name of ours that nothing sets is empty, as systemd gives it: the
      // unit of an earlier install takes $KAVRI_AGENT_FLAGS so.
      {"the start line of an earlier unit, which does not set its variable",
       [](LoadedService& u, Files&) {
         u.environment.clear();
         // An empty variable inside a word leaves the rest of it, "h" and "x" giving "hx", whereas
         // $KAVRI_AGENT_FLAGS standing alone leaves no argument at all.
         Args(u, {"--hostname=h${KAVRI_Y}x"});
         // KAVRI_AGENT_FLAGSX merely begins like the name looked for. Names have to be compared
         // whole, up to the "=", or this case would be refused.
         Manager(u, {"LANG=C", "KAVRI_AGENT_FLAGSX=1"});
       },
       {"--coord=https://c", "--hostname=hx"}},
      {"a name of ours the manager's environment was not asked for",
       [](LoadedService& u, Files&) { u.environment.clear(); },
       {},
       "takes $KAVRI_AGENT_FLAGS"},
      // pam_env may set any variable after this reading, a name the unit
      // sets too; PassEnvironment= takes the manager's process environment.
      {"a PAM session, though the unit sets its variable",
       [](LoadedService& u, Files&) { u.pamName = "login"; },
       {},
       "PAMName=login of kavri-agent.service is not read here: a PAM session may set any variable"},
      {"a PAM session and a name of ours the unit does not set",
       [](LoadedService& u, Files&) {
         u.environment.clear();
         // With the manager asked and holding nothing, the unset variable alone would be accepted
         // as empty, so the refusal can come only from PAMName=.
         Manager(u, {});
         u.pamName = "login";
       },
       {},
       "PAMName=login of kavri-agent.service"},
      {"PassEnvironment=, whatever it names",
       [](LoadedService& u, Files&) {
         u.passEnvironment = {"LANG", "KAVRI_AGENT_FLAGS"};
       },
       {},
       "PassEnvironment=LANG KAVRI_AGENT_FLAGS of kavri-agent.service is not read here: it takes values from the "
       "service manager's own process environment"},
      {"a name of systemd's, which the manager's environment does not hold",
       [](LoadedService& u, Files&) {
         Args(u, {"$USER"});
         // The same state that makes an unset name of ours empty does not help $USER: systemd sets
         // that one itself, so its absence from the manager's environment proves nothing.
         Manager(u, {});
       },
       {},
       "takes $USER"},
      {"a backslash in a value", [](LoadedService& u, Files&) { Flags(u, "--hostname=a\\ b"); }, {}, "a backslash"},
      {"an unclosed quote in a value",
       [](LoadedService& u, Files&) { Flags(u, "--hostname='a"); },
       {},
       "a quote is not closed"},
      {"a braceless variable inside a word",
       [](LoadedService& u, Files&) { Args(u, {"a$X"}); },
       {},
       "a \"$\" that is not"},
      {"an extended variable", [](LoadedService& u, Files&) { Args(u, {"${X:-y}"}); }, {}, "a \"$\" that is not"},
      {"a line break in an argument",
       [](LoadedService& u, Files&) { Args(u, {"--hostname=a\rb"}); },
       {},
       "ExecStart=: an argument of the start line holds a tab or a line break"},
      {"UnsetEnvironment=",
       [](LoadedService& u, Files&) { u.unsetEnvironment = {"KAVRI_AGENT_FLAGS"}; },
       {},
       "UnsetEnvironment= of kavri-agent.service is not read here"},
  });
}

// The path and argv[0] are judged separately: the first case changes both, the second only
// argv[0]. The start line has to be exactly one, so none and two are refused as well.
TEST(StartLineTest, TheProgramAndTheUnit) {
  Check({
      {"another program",
       [](LoadedService& u, Files&) { u.execStart[0].path = u.execStart[0].argv[0] = "/bin/sh"; },
       {},
       "runs /bin/sh, not /usr/local/bin/kavri-agent"},
      {"the program under another name (\"@\")",
       [](LoadedService& u, Files&) { u.execStart[0].argv[0] = "kavri-agent"; },
       {},
       "runs /usr/local/bin/kavri-agent under the name kavri-agent"},
      {"two start lines",
       [](LoadedService& u, Files&) { u.execStart.push_back(u.execStart[0]); },
       {},
       "more than one ExecStart="},
      {"no start line", [](LoadedService& u, Files&) { u.execStart.clear(); }, {}, "no ExecStart= for"},
      {"a unit systemd refused",
       [](LoadedService& u, Files&) { u.loadState = "bad-setting"; },
       {},
       "kavri-agent.service is not loaded (LoadState=bad-setting)"},
      {"a drop-in of an alias, not root's",
       [](LoadedService& u, Files& f) {
         // The path lies outside kavri-agent.service.d, so drop-ins must be taken from the list
         // systemd reports and not from the unit's name. The start line itself is unchanged here;
         // a refused file is enough to reject the unit.
         u.dropInPaths.push_back("/etc/systemd/system/vpn.service.d/x.conf");
         f.refused["/etc/systemd/system/vpn.service.d/x.conf"] = "owned by uid 999, not 0";
       },
       {},
       "a file of kavri-agent.service that root does not take its configuration from: "
       "/etc/systemd/system/vpn.service.d/x.conf: owned by uid 999, not 0"},
  });
}

TEST(StartLineTest, EnvironmentFilesAsSystemdReadsThem) {
  // A bait line: where a comment should swallow it, "--enroll-once" among the arguments would show
  // that it was read as an assignment.
  const std::string enroll = "KAVRI_AGENT_FLAGS=--enroll-once\n";
  Check({
      {"a file overrides Environment=",
       [](LoadedService& u, Files& f) {
         Flags(u, "--a");
         // Blanks around the name and the value are dropped and the quotes removed, which leaves
         // "--b --c". That value is then split at the blank into two arguments, and "--a" from
         // Environment= is gone.
         EnvFile(u, f, "# c\n ; d\n  KAVRI_AGENT_FLAGS = \"--b --c\"  \n");
       },
       {"--coord=https://c", "--b", "--c"}},
      {"a later file overrides an earlier",
       [](LoadedService& u, Files& f) {
         EnvFile(u, f, "KAVRI_AGENT_FLAGS=--a\n");
         // The order of this list decides: both files set the same name, and the second one's
         // "--b" replaces "--a".
         u.environmentFiles.push_back({"/etc/kavri2.env", false});
         f.text["/etc/kavri2.env"] = "KAVRI_AGENT_FLAGS='--b'\n";
       },
       {"--coord=https://c", "--b"}},
      {"a missing optional file",
       [](LoadedService& u, Files&) {
         // The reader answers ENOENT for this path, and the true makes that acceptable, so the
         // unit's own empty value stands.
         u.environmentFiles.push_back({"/nope.env", true});
       },
       {"--coord=https://c"}},
      // The reader judges where a missing file could be put; its refusal
      // stands for an optional file too.
      {"an optional file that another user could put there",
       [](LoadedService& u, Files& f) {
         u.environmentFiles.push_back({"/var/lib/kavri-agent/sub/flags.env", true});
         f.refused["/var/lib/kavri-agent/sub/flags.env"] = "the directory /var/lib/kavri-agent is owned by uid 999";
       },
       {},
       "EnvironmentFile=-/var/lib/kavri-agent/sub/flags.env: /var/lib/kavri-agent/sub/flags.env: the directory "
       "/var/lib/kavri-agent is owned by uid 999"},
      {"a lone carriage return breaks the line",
       [](LoadedService& u, Files& f) { EnvFile(u, f, "A=1\rKAVRI_AGENT_FLAGS=--cr\r\n"); },
       {"--coord=https://c", "--cr"}},
      {"a comment that ends in a backslash takes the next line",
       [&](LoadedService& u, Files& f) { EnvFile(u, f, "KAVRI_AGENT_FLAGS=--a\n# note \\\n" + enroll); },
       {"--coord=https://c", "--a"}},
      {"an even run of backslashes ends the comment",
       [&](LoadedService& u, Files& f) { EnvFile(u, f, "# note \\\\\nKAVRI_AGENT_FLAGS=--b\n"); },
       {"--coord=https://c", "--b"}},
      {"an odd run of three takes the next line",
       [&](LoadedService& u, Files& f) { EnvFile(u, f, "KAVRI_AGENT_FLAGS=--a\n; \\\\\\\n" + enroll); },
       {"--coord=https://c", "--a"}},
      {"a pattern",
       [](LoadedService& u, Files&) {
         // Marked optional on purpose: read as a plain path it would be missing and quietly
         // skipped, so the pattern has to be noticed before the file is looked for.
         u.environmentFiles.push_back({"/etc/kavri-e*.env", true});
       },
       {},
       "EnvironmentFile=-/etc/kavri-e*.env: a pattern, whose matches systemd reads and this reading does not"},
      {"a file not root's",
       [](LoadedService& u, Files& f) {
         u.environmentFiles.push_back({"/home/u/k.env", false});
         f.refused["/home/u/k.env"] = "owned by uid 1000, not 0";
       },
       {},
       "EnvironmentFile=/home/u/k.env: /home/u/k.env: owned by uid 1000, not 0"},
      {"a missing file that must be there",
       [](LoadedService& u, Files&) {
         // The same ENOENT as for the optional file, but with false it becomes the refusal.
         u.environmentFiles.push_back({"/n", false});
       },
       {},
       "EnvironmentFile=/n: open /n: no such file or directory"},
      {"a NUL",
       [&](LoadedService& u, Files& f) { EnvFile(u, f, "A=1\n" + std::string(1, '\0') + enroll); },
       {},
       "/etc/kavri.env: a NUL byte"},
      {"a byte-order mark",
       [&](LoadedService& u, Files& f) { EnvFile(u, f, "\xEF\xBB\xBF" + enroll); },
       {},
       "/etc/kavri.env: a byte-order mark"},
      {"not UTF-8", [&](LoadedService& u, Files& f) { EnvFile(u, f, "A=\xff\n"); }, {}, "text that is not UTF-8"},
      {"a backslash in a value",
       [](LoadedService& u, Files& f) { EnvFile(u, f, "KAVRI_AGENT_FLAGS=--a\\\n--b\n"); },
       {},
       "a value with quotes, a backslash or a dollar sign"},
      {"a dollar sign in a value",
       [](LoadedService& u, Files& f) { EnvFile(u, f, "KAVRI_AGENT_FLAGS=$HOME\n"); },
       {},
       "a value with quotes"},
      {"two quoted parts",
       [](LoadedService& u, Files& f) { EnvFile(u, f, "KAVRI_AGENT_FLAGS=\"--a\" \"--b\"\n"); },
       {},
       "a value with quotes"},
      {"export",
       [](LoadedService& u, Files& f) { EnvFile(u, f, "export KAVRI_AGENT_FLAGS=--a\n"); },
       {},
       "a line that is not NAME=value: export KAVRI_AGENT_FLAGS=--a"},
  });
}

TEST(StartLineTest, TheUnitAsBusctlShowsIt) {
  // In the object path a byte other than a letter or digit is written as "_" and its hex code: "-"
  // is 0x2d and gives "_2d", "." is 0x2e and gives "_2e".
  EXPECT_EQ(UnitObjectPath("kavri-agent.service"), "/org/freedesktop/systemd1/unit/kavri_2dagent_2eservice");
  LoadedService u;
  // Output lines and names are paired by position, one JSON value a line, so the list of names
  // must be in the order the properties were asked for.
  ASSERT_TRUE(ParseBusProperties("{\"type\":\"s\",\"data\":\"loaded\"}\n"
                                 "{\"type\":\"s\",\"data\":\"/etc/systemd/system/kavri-agent.service\"}\n"
                                 "{\"type\":\"as\",\"data\":[\"/etc/systemd/system/kavri-agent.service.d/a.conf\"]}\n",
                                 {"LoadState", "FragmentPath", "DropInPaths"}, u)
                  .has_value());
  // A second call fills the same unit and must leave the fields of the first alone, which the
  // checks of loadState and dropInPaths below confirm. In ExecStartEx the path, the argv and the
  // flags come first; the seven numbers after them are not looked at here.
  auto st = ParseBusProperties(
      "{\"type\":\"a(sasasttttuii)\",\"data\":[[\"/usr/local/bin/kavri-agent\",[\"/usr/local/bin/kavri-agent\","
      "\"--coord=https://c d\",\"$KAVRI_AGENT_FLAGS\"],[\"ignore-failure\"],0,0,0,0,0,0,0]]}\n"
      "{\"type\":\"as\",\"data\":[\"KAVRI_AGENT_FLAGS=--a\"]}\n"
      "{\"type\":\"a(sb)\",\"data\":[[\"/etc/k.env\",true]]}\n"
      "{\"type\":\"as\",\"data\":[]}\n"
      "{\"type\":\"as\",\"data\":[\"LANG\"]}\n"
      "{\"type\":\"s\",\"data\":\"login\"}\n",
      {"ExecStartEx", "Environment", "EnvironmentFiles", "UnsetEnvironment", "PassEnvironment", "PAMName"}, u);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(u.loadState, "loaded");
  EXPECT_EQ(u.dropInPaths, std::vector<std::string>{"/etc/systemd/system/kavri-agent.service.d/a.conf"});
  // Must be an ASSERT, because the next checks index the first element.
  ASSERT_EQ(u.execStart.size(), 1u);
  EXPECT_EQ(u.execStart[0].argv,
            (std::vector<std::string>{"/usr/local/bin/kavri-agent", "--coord=https://c d", "$KAVRI_AGENT_FLAGS"}));
  EXPECT_EQ(u.execStart[0].flags, std::vector<std::string>{"ignore-failure"});
  EXPECT_EQ(u.environment, std::vector<std::string>{"KAVRI_AGENT_FLAGS=--a"});
  ASSERT_EQ(u.environmentFiles.size(), 1u);
  EXPECT_TRUE(u.environmentFiles[0].optional);
  EXPECT_EQ(u.passEnvironment, std::vector<std::string>{"LANG"});
  EXPECT_EQ(u.pamName, "login");
  // Output that is not what was asked for is refused.
  LoadedService v;
  // One line for two names, so FragmentPath has no answer.
  EXPECT_FALSE(ParseBusProperties("{\"type\":\"s\",\"data\":\"loaded\"}\n", {"LoadState", "FragmentPath"}, v));
  // The array holds a number where strings are due.
  EXPECT_FALSE(ParseBusProperties("{\"type\":\"as\",\"data\":[1]}\n", {"DropInPaths"}, v));
  // Two lines for one name: output left over is refused just like output that is lacking.
  EXPECT_FALSE(ParseBusProperties("{\"type\":\"s\",\"data\":\"a\"}\n{}\n", {"LoadState"}, v));
}

// Whether the unit's files changed since systemd loaded them, as busctl
// answers; anything but a boolean is an error, not a guess.
TEST(StartLineTest, NeedDaemonReloadAsBusctlShowsIt) {
  // The words of the command have to match, the escaped object path included: the digit in
  // "kavricheck1" stays as it is and only the "." becomes "_2e".
  const std::vector<std::string> ask = {"busctl",
                                        "--json=short",
                                        "get-property",
                                        "org.freedesktop.systemd1",
                                        "/org/freedesktop/systemd1/unit/kavricheck1_2eservice",
                                        "org.freedesktop.systemd1.Unit",
                                        "NeedDaemonReload"};
  struct Case {
    std::string output;
    base::Error err;
    std::string want;  // "yes", "no", or a part of the error
  };
  // The string "no" must not pass for false, nor may empty output from a command that succeeded.
  // When the command itself fails, the error has to name the unit that was asked about.
  const std::vector<Case> cases = {
      {"{\"type\":\"b\",\"data\":true}\n", {}, "yes"},
      {"{\"type\":\"b\",\"data\":false}\n", {}, "no"},
      {"{\"type\":\"s\",\"data\":\"no\"}\n", {}, "not a boolean"},
      {"", {}, "not a boolean"},
      {"Access denied\n", base::Error::New("exit status 1"), "kavricheck1.service needs a daemon-reload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    base::RecordingRunner runner;
    // An empty err makes the recorded command succeed with the given output.
    runner.On(ask, c.output, c.err);
    auto got = UnitNeedsDaemonReload(runner, "kavricheck1.service");
    if (c.want == "yes" || c.want == "no") {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want == "yes");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    }
  }
}

// The manager's environment is asked of systemd only where the start line
// takes a name of ours that the unit does not set.
TEST(StartLineTest, AsksTheManagerOnlyForAnUnsetNameOfOurs) {
  const std::string object = "/org/freedesktop/systemd1/unit/kavri_2dagent_2eservice";
  const std::string ask = "busctl --json=short get-property org.freedesktop.systemd1 ";
  // Builds the six answer lines in the order the properties are asked for, ExecStartEx first and
  // PAMName last. env goes into a JSON array as it stands, so it must bring its own quotes; an
  // empty string gives an empty array. The lines carry no "type", so the parser has to manage with
  // "data" alone.
  auto service = [](const std::string& env) {
    return "{\"data\":[[\"/usr/local/bin/kavri-agent\",[\"/usr/local/bin/kavri-agent\",\"$KAVRI_AGENT_FLAGS\"],[],0,"
           "0,0,0,0,0,0]]}\n{\"data\":[" +
           env + "]}\n{\"data\":[]}\n{\"data\":[]}\n{\"data\":[]}\n{\"data\":\"\"}\n";
  };
  // Both rounds record the same answers, the manager's included, so a needless question in the
  // first round would be answered and show up only in the list of commands.
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "set by the unit" : "not set by the unit");
    base::RecordingRunner runner;
    // Only the beginning of the command is given; the property names that follow it are checked
    // through Lines() below.
    runner.On(
        {"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object, "org.freedesktop.systemd1.Unit"},
        "{\"data\":\"loaded\"}\n{\"data\":\"/etc/systemd/system/kavri-agent.service\"}\n{\"data\":[]}\n");
    runner.On({"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", object,
               "org.freedesktop.systemd1.Service", "ExecStartEx"},
              service(set ? "\"KAVRI_AGENT_FLAGS=--a\"" : ""));
    // Neither LANG nor PATH is a name of ours, so $KAVRI_AGENT_FLAGS may be taken as empty in the
    // second round.
    runner.On({"busctl", "--json=short", "get-property", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
               "org.freedesktop.systemd1.Manager", "Environment"},
              "{\"data\":[\"LANG=C.UTF-8\",\"PATH=/usr/bin\"]}\n");
    auto unit = QueryLoadedService(runner);
    ASSERT_TRUE(unit.has_value()) << unit.error().text();
    std::vector<std::string> want = {
        ask + object + " org.freedesktop.systemd1.Unit LoadState FragmentPath DropInPaths",
        ask + object +
            " org.freedesktop.systemd1.Service ExecStartEx Environment EnvironmentFiles UnsetEnvironment "
            "PassEnvironment PAMName"};
    if (!set) {
      want.push_back(ask + "/org/freedesktop/systemd1 org.freedesktop.systemd1.Manager Environment");
    }
    // Compares the whole list, so an extra command or another order fails too.
    EXPECT_EQ(runner.Lines(), want);
    EXPECT_EQ(unit->managerAsked, !set);
    // Any path reads as an empty file, so the arguments come from the queried properties alone:
    // "--a" in the first round, none in the second.
    auto line = StartLineOf(*unit, [](const std::string&) { return std::string(); });
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(Values(line->args), set ? std::vector<std::string>{"--a"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kavri::service

namespace kavri::service {
namespace {

// The specifiers that expand by the unit's name or its file's place are
// found where systemd expands them, never in a comment or as "%%".
TEST(StartLineTest, NameSpecifiersAreFound) {
  // Pairs of a unit's text and the first such specifier in it, empty for none. "%H-%n" gives "%n",
  // because %H does not depend on the unit's name. In "%%N %f" the "%%" is used up as a pair, so
  // the N is plain text and "%f" is found. The last text ends right after a lone "%", where there
  // is no following character to look at.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[Service]\nEnvironmentFile=-/etc/default/%N\n", "%N"},
      {"[Service]\nExecStart=/a --hostname=%H-%n\n", "%n"},
      {"[Unit]\nDescription=%p %i\n", "%p"},
      {"[Service]\nEnvironment=X=%%N %f\n", "%f"},
      {"[Service]\n  Environment=X=%y\n", "%y"},
      {"[Service]\nEnvironment=X=%%N %%n %H %u\n", ""},
      {"# %N\n[Service]\n ; %n\nEnvironment=X=1\n", ""},
      {"[Service]\nEnvironment=X=100%", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(NameSpecifierIn(text), want);
  }
}

}  // namespace
}  // namespace kavri::service
