// What root reads of the service on a booted systemd host: the start line
// `kavri service-flags` approves is the command line the agent runs with
// after a restart, for drop-ins and environment files of every form that
// systemd reads in its own way; what cannot be told exactly is refused
// before the installer stops anything; and a CA or environment file that is
// not root's is refused before root asks anyone anything.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "tests/systemd/machine.h"

namespace kavri::systemdtest {
namespace {

using e2e::Eventually;
using e2e::Mark;
using namespace std::string_literals;

using StartLineSystemdTest = SystemdTest;

constexpr const char* kAgent = "/usr/local/bin/kavri-agent";
constexpr const char* kDropIns = "/etc/systemd/system/kavri-agent.service.d";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string MainPID(Machines& ms, const Machine& m) {
  return std::string(
      base::TrimSpace(ms.Run(m, {"systemctl", "show", "-p", "MainPID", "--value", "kavri-agent"}).output));
}

// The words of a NUL-separated command line.
std::vector<std::string> Words(const std::string& cmdline) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    out.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A file for the machine, byte for byte (NULs too): staged on the host,
// installed there as root's with mode 0644.
void Put(Machines& ms, const Machine& m, const std::string& path, const std::string& text) {
  static int n = 0;
  const std::string name = fmt::format("startline-{}-{}", ::getpid(), n++);
  std::ofstream(ms.StageDir() + "/" + name, std::ios::binary) << text;
  auto r = ms.Run(
      m, {"sh", "-c", "mkdir -p \"${2%/*}\" && install -m 0644 \"$1\" \"$2\"", "sh", "/opt/kavri/" + name, path});
  ASSERT_TRUE(r.ok()) << path << ": " << r.output;
}

// A file or drop-in of a row, or a shell command run before (and one
// after) it.
struct File {
  std::string path, text;
};
struct Row {
  std::string name;
  std::vector<File> files;
  std::string setup{};    // shell, before the reload
  std::string cleanup{};  // shell, after the files are removed
  // Empty: approved, and what starts. Else a refusal that says this, or
  // "either" where systemd 252's own reading decides (it may refuse the
  // unit): refused or approved-and-what-starts.
  std::string refused{};
};

// The row's files and setup, loaded.
void Apply(Machines& ms, const Machine& m, const Row& row) {
  for (const File& f : row.files) ASSERT_NO_FATAL_FAILURE(Put(ms, m, f.path, f.text));
  if (!row.setup.empty()) {
    ASSERT_TRUE(ms.Sh(m, row.setup).ok());
  }
  ASSERT_TRUE(ms.Run(m, {"systemctl", "daemon-reload"}).ok());
}

// The row's files removed, its cleanup run, and the unit loaded again.
void Undo(Machines& ms, const Machine& m, const Row& row) {
  std::string script = "rm -f";
  for (const File& f : row.files) script += " '" + f.path + "'";
  if (!row.cleanup.empty()) script += "; " + row.cleanup;
  ASSERT_TRUE(ms.Sh(m, script + "; systemctl daemon-reload").ok());
}

// The start line `kavri service-flags` approved (its output) is what
// starts: after a restart the agent's argv is the program and those words.
void ExpectStartsAsApproved(Machines& ms, const Machine& m, const std::string& approved) {
  std::vector<std::string> want = {kAgent};
  std::istringstream lines(approved);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << approved;
    want.push_back(line.substr(tab + 1));
  }
  const std::string before = MainPID(ms, m);
  ASSERT_TRUE(ms.Sh(m, "systemctl reset-failed kavri-agent; systemctl restart kavri-agent").ok());
  // The main process once it runs the agent (systemd forks before it
  // executes).
  std::vector<std::string> started;
  EXPECT_TRUE(Eventually([&] {
    const std::string pid = MainPID(ms, m);
    if (pid == "0" || pid == before) return false;
    started = Words(ms.Run(m, {"cat", "/proc/" + pid + "/cmdline"}).output);
    return !started.empty() && started[0] == kAgent;
  })) << ms.Journal(m);
  EXPECT_EQ(started, want) << approved;
}

// The installer from this build, as an operator runs it again.
std::vector<std::string> PlainInstall(const Machines& ms) {
  return {"/opt/kavri/deploy/agent/install-linux.sh", "--from", "/opt/kavri/bin", "--coord", ms.CoordURL()};
}

// The installer refuses the row's start line before it stops the agent:
// the same main process, the unit unchanged and loaded as it is on disk.
void ExpectInstallerRefuses(Machines& ms, const Machine& m, const Row& row) {
  const std::string pid = MainPID(ms, m);
  const std::string unit = ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output;
  auto refused = ms.Run(m, PlainInstall(ms), 120s);
  EXPECT_FALSE(refused.ok()) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "cannot tell the flags the agent would start with; nothing was changed"))
      << refused.output;
  EXPECT_TRUE(Contains(refused.output, row.refused)) << refused.output;
  EXPECT_EQ(MainPID(ms, m), pid);
  EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output, unit);
  EXPECT_EQ(ms.Run(m, {"systemctl", "show", "-p", "NeedDaemonReload", "--value", "kavri-agent"}).output, "no\n");
}

TEST_F(StartLineSystemdTest, TheApprovedStartLineIsWhatStarts) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(m));
  const std::string conf = std::string(kDropIns) + "/zz-row.conf";
  const std::string env = "/etc/kavri-row.env";
  // The unit's start line with other words after it, as a drop-in.
  std::string base;
  for (const std::string& w : Words(ms.Run(m, {"sh", "-c",
                                               "cat /proc/$(systemctl show -p MainPID --value "
                                               "kavri-agent)/cmdline"})
                                        .output)) {
    if (w.find('$') == std::string::npos) base += (base.empty() ? "" : " ") + w;
  }
  ASSERT_TRUE(base.starts_with(kAgent)) << base;
  auto exec = [&](const std::string& prefix, const std::string& more) {
    return "[Service]\nExecStart=\nExecStart=" + prefix + base + " " + more + "\n";
  };
  auto flags = [](const std::string& value) { return "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=" + value + "\"\n"; };
  const std::string notSet = "which neither Environment= nor an environment file of the unit sets";
  const std::vector<Row> rows = {
      {"the unit's variable", {{conf, flags("--hostname=r1")}}},
      {"the start line of an earlier unit, which does not set its variable", {{conf, "[Service]\nEnvironment=\n"}}},
      {"quotes in the variable group", {{conf, flags("--hostname='a b'  --link-log=debug")}}},
      {"escapes of a unit value, which systemd reads", {{conf, flags("--hostname=a\\x41\\x20--link-log=warn")}}},
      {"a specifier", {{conf, flags("--hostname=%H-%%-x")}}},
      {"two assignments on a line", {{conf, "[Service]\nEnvironment=A=1 \"KAVRI_AGENT_FLAGS=--hostname=two\"\n"}}},
      {"${NAME} inside a word and $$", {{conf, exec("", "--hostname=h${X}z$$y") + "Environment=X=mid\n"}}},
      {"no expansion (\":\")", {{conf, exec(":", "--hostname=colon$$")}}},
      {"failure ignored (\"-\")", {{conf, exec("-", "--hostname=dash")}}},
      {"an even run of backslashes ends a line",
       {{conf, "[Unit]\nDescription=x\\\\\n[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=even\n"}}},
      {"an odd run continues it",
       {{conf, "[Unit]\nDescription=x\\\n[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=odd\n"}}},
      {"a run of three",
       {{conf, "[Unit]\nDescription=x\\\\\\\n[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=three\n"}}},
      {"a blank in the header", {{conf, "[Service ]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=blank\n"}}},
      {"blanks around the header", {{conf, "[ Service ]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=blanks\n"}}},
      {"a lone carriage return",
       {{conf, "[Service]\rEnvironment=KAVRI_AGENT_FLAGS=--hostname=cr\n"}},
       "",
       "",
       "either"},
      {"carriage returns before line feeds",
       {{conf, "[Service]\r\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=crlf\r\n"}}},
      {"a NUL",
       {{conf, "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=nul\0--link-log=warn\n"s}},
       "",
       "",
       "either"},
      {"a byte-order mark",
       {{conf, "\xEF\xBB\xBF[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=bom\n"}},
       "",
       "",
       "either"},
      {"a drop-in of an alias",
       {{"/etc/systemd/system/vpn.service.d/x.conf", flags("--hostname=alias")}},
       "ln -s /etc/systemd/system/kavri-agent.service /etc/systemd/system/vpn.service",
       "rm -rf /etc/systemd/system/vpn.service /etc/systemd/system/vpn.service.d"},
      {"a drop-in in /run", {{"/run/systemd/system/kavri-agent.service.d/x.conf", flags("--hostname=run")}}},
      {"a drop-in for the name's prefix",
       {{"/etc/systemd/system/kavri-.service.d/x.conf", flags("--hostname=prefix")}},
       "",
       "rmdir /etc/systemd/system/kavri-.service.d"},
      {"a drop-in of systemctl set-property",
       {{"/etc/systemd/system.control/kavri-agent.service.d/x.conf", flags("--hostname=control")}}},
      {"a unit systemd prefers to /etc",
       {},
       "mkdir -p /run/systemd/generator.early && sed 's/--auto-up/--auto-up --hostname=early/' "
       "/etc/systemd/system/kavri-agent.service >/run/systemd/generator.early/kavri-agent.service",
       "rm -f /run/systemd/generator.early/kavri-agent.service"},
      {"the '|' prefix", {{conf, exec("|", "--hostname=bar")}}, "", "", "either"},
      {"an environment file overrides Environment=",
       {{conf, flags("--hostname=unit") + "EnvironmentFile=" + env + "\n"},
        {env, "# c\nKAVRI_AGENT_FLAGS=\"--hostname=file  --link-log=debug\"\n"}}},
      {"an environment comment ending in a backslash takes the next line",
       {{conf, "[Service]\nEnvironmentFile=" + env + "\n"},
        {env, "KAVRI_AGENT_FLAGS=--hostname=before\n# note \\\nKAVRI_AGENT_FLAGS=--hostname=joined\n"}}},
      {"an even run ends the comment",
       {{conf, "[Service]\nEnvironmentFile=" + env + "\n"},
        {env, "# note \\\\\nKAVRI_AGENT_FLAGS=--hostname=evenc\n"}}},
      {"a lone carriage return in an environment file",
       {{conf, "[Service]\nEnvironmentFile=" + env + "\n"}, {env, "A=1\rKAVRI_AGENT_FLAGS=--hostname=envcr\n"}}},
      {"a missing optional environment file", {{conf, "[Service]\nEnvironmentFile=-/etc/kavri-none.env\n"}}},
      // Refused: systemd gives these a value of its own, of the manager's
      // environment, or by rules not read here.
      {"$USER", {{conf, exec("", "--hostname $USER")}}, "", "", "takes $USER, " + notSet},
      {"${HOME}", {{conf, exec("", "--hostname=${HOME}")}}, "", "", "takes $HOME"},
      {"${STATE_DIRECTORY}",
       {{conf, exec("", "--log-file=${STATE_DIRECTORY}/x.log")}},
       "",
       "",
       "takes $STATE_DIRECTORY"},
      {"${RUNTIME_DIRECTORY}",
       {{conf, exec("", "--hostname=${RUNTIME_DIRECTORY}")}},
       "",
       "",
       "takes $RUNTIME_DIRECTORY"},
      {"set-environment",
       {{conf, exec("", "$KAVRI_X")}},
       "systemctl set-environment KAVRI_X=--hostname=manager",
       "systemctl unset-environment KAVRI_X",
       "takes $KAVRI_X"},
      {"an empty Environment= forgets the unit's variable, which the manager then gives",
       {{conf, "[Service]\nEnvironment=\n"}},
       "systemctl set-environment KAVRI_AGENT_FLAGS=--hostname=manager",
       "systemctl unset-environment KAVRI_AGENT_FLAGS",
       "takes $KAVRI_AGENT_FLAGS"},
      {"a pattern of environment files",
       {{conf, "[Service]\nEnvironmentFile=-/etc/kavri-e*.env\n"}, {"/etc/kavri-e1.env", "KAVRI_AGENT_FLAGS=--x\n"}},
       "",
       "rm -f /etc/kavri-e1.env",
       "EnvironmentFile=-/etc/kavri-e*.env: a pattern"},
      {"an environment file of the service user",
       {{conf, "[Service]\nEnvironmentFile=" + env + "\n"}, {env, "KAVRI_AGENT_FLAGS=--hostname=user\n"}},
       "chown kavri " + env,
       "",
       "EnvironmentFile=" + env + ": read " + env + ": owned by uid"},
      {"a drop-in in a directory the service user may write",
       {{"/etc/systemd/system/kavri-agent.service.d/zz-user.conf", flags("--hostname=u")}},
       "chgrp kavri /etc/systemd/system/kavri-agent.service.d && chmod g+w /etc/systemd/system/kavri-agent.service.d",
       "chmod g-w /etc/systemd/system/kavri-agent.service.d && chgrp root /etc/systemd/system/kavri-agent.service.d",
       "/etc/systemd/system/kavri-agent.service.d is writable by others than its owner"},
  };
  int approved = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Apply(ms, m, row));
    auto read = ms.Kavri(m, {"service-flags"});
    Mark(row.name + (read.ok() ? ": approved" : ": refused"));
    if (!read.ok()) {
      EXPECT_FALSE(row.refused.empty()) << read.output;
      if (row.refused != "either") {
        EXPECT_TRUE(Contains(read.output, row.refused)) << read.output;
      }
    } else {
      EXPECT_TRUE(row.refused.empty() || row.refused == "either") << read.output;
      ASSERT_NO_FATAL_FAILURE(ExpectStartsAsApproved(ms, m, read.output));
      ++approved;
    }
    ASSERT_NO_FATAL_FAILURE(Undo(ms, m, row));
  }
  EXPECT_GE(approved, 20);
  Mark("rows");

  // The installer refuses, before it stops the agent, a start line whose
  // words systemd would take from elsewhere: here --enroll-once, which the
  // installer refuses wherever it sees it.
  ASSERT_TRUE(ms.Sh(m, "systemctl reset-failed kavri-agent; systemctl restart kavri-agent").ok());
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  const std::vector<Row> enroll = {
      {"set-environment",
       {{conf, exec("", "$KAVRI_X")}},
       "systemctl set-environment KAVRI_X=--enroll-once",
       "systemctl unset-environment KAVRI_X",
       "takes $KAVRI_X"},
      {"a pattern",
       {{conf, "[Service]\nEnvironmentFile=-/etc/kavri-e*.env\n"},
        {"/etc/kavri-e1.env", "KAVRI_AGENT_FLAGS=--enroll-once\n"}},
       "",
       "rm -f /etc/kavri-e1.env",
       "a pattern"},
  };
  for (const Row& row : enroll) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Apply(ms, m, row));
    ASSERT_NO_FATAL_FAILURE(ExpectInstallerRefuses(ms, m, row));
    ASSERT_NO_FATAL_FAILURE(Undo(ms, m, row));
  }
  Mark("installer");
}

// Sources of the agent's environment that root cannot read exactly, each
// with --enroll-once where it would take effect: a PAM session (pam_env
// sets variables after root's reading, here from /etc/environment),
// PassEnvironment= (the manager's own process environment), and an
// optional environment file under a directory the service user may make.
// `kavri service-flags`, root's `kavri upgrade --check` and the installer
// refuse each before anything is stopped. A drop-in linked to /dev/null,
// as systemd switches one off, counts as absent: approved, and what starts.
// An agent that is stopped (SIGSTOP) is told as one that does not answer.
TEST_F(StartLineSystemdTest, WhatItCannotReadIsRefusedBeforeAnyStop) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(m));
  const std::string conf = std::string(kDropIns) + "/zz-row.conf";

  // The same name in /etc, linked to /dev/null, switches off the drop-in
  // of /run.
  const Row off = {"a drop-in linked to /dev/null",
                   {{"/run/systemd/system/kavri-agent.service.d/50-off.conf",
                     "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=switched-off\n"}},
                   std::string("ln -s /dev/null ") + kDropIns + "/50-off.conf",
                   std::string("rm -f ") + kDropIns + "/50-off.conf"};
  {
    SCOPED_TRACE(off.name);
    ASSERT_NO_FATAL_FAILURE(Apply(ms, m, off));
    const std::string dropIns = ms.Run(m, {"systemctl", "show", "-p", "DropInPaths", "--value", "kavri-agent"}).output;
    Mark("drop-ins: " + dropIns);
    auto read = ms.Kavri(m, {"service-flags"});
    ASSERT_TRUE(read.ok()) << read.output;
    EXPECT_FALSE(Contains(read.output, "switched-off")) << read.output;
    ASSERT_NO_FATAL_FAILURE(ExpectStartsAsApproved(ms, m, read.output));
    ASSERT_NO_FATAL_FAILURE(Undo(ms, m, off));
  }
  Mark("null drop-in");
  ASSERT_TRUE(ms.Sh(m, "systemctl reset-failed kavri-agent; systemctl restart kavri-agent").ok());
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));

  const std::vector<Row> rows = {
      {"a PAM session",
       {{conf, "[Service]\nPAMName=login\n"}},
       "echo KAVRI_AGENT_FLAGS=--enroll-once >>/etc/environment",
       "sed -i '/^KAVRI_AGENT_FLAGS=/d' /etc/environment",
       "PAMName=login of kavri-agent.service is not read here"},
      {"PassEnvironment=",
       {{conf, "[Service]\nEnvironment=\nPassEnvironment=KAVRI_AGENT_FLAGS\n"}},
       "",
       "",
       "PassEnvironment=KAVRI_AGENT_FLAGS of kavri-agent.service is not read here"},
      {"an optional environment file under a directory not made yet",
       {{conf, "[Service]\nEnvironmentFile=-/var/lib/kavri-agent/sub/flags.env\n"}},
       "rm -rf /var/lib/kavri-agent/sub",
       "",
       "/var/lib/kavri-agent/sub/flags.env: the directory /var/lib/kavri-agent is owned by uid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Apply(ms, m, row));
    const std::string pid = MainPID(ms, m);
    auto read = ms.Kavri(m, {"service-flags"});
    EXPECT_FALSE(read.ok()) << read.output;
    EXPECT_TRUE(Contains(read.output, row.refused)) << read.output;
    auto check = ms.Kavri(m, {"upgrade", "--check"}, 60s);
    EXPECT_FALSE(check.ok()) << check.output;
    EXPECT_TRUE(Contains(check.output, row.refused)) << check.output;
    EXPECT_FALSE(Contains(check.output, "查询 coord")) << check.output;
    EXPECT_EQ(MainPID(ms, m), pid);
    ASSERT_NO_FATAL_FAILURE(ExpectInstallerRefuses(ms, m, row));
    ASSERT_NO_FATAL_FAILURE(Undo(ms, m, row));
    Mark(row.name + ": refused");
  }

  // A stopped agent holds its socket and does not answer.
  const std::string pid = MainPID(ms, m);
  ASSERT_TRUE(ms.Run(m, {"kill", "-STOP", pid}).ok());
  auto stopped = ms.Kavri(m, {"upgrade", "--check"}, 60s);
  ASSERT_TRUE(ms.Run(m, {"kill", "-CONT", pid}).ok());
  EXPECT_FALSE(stopped.ok()) << stopped.output;
  EXPECT_TRUE(Contains(stopped.output, "agent does not answer (agent socket ")) << stopped.output;
  EXPECT_TRUE(Contains(stopped.output, ": no reply within 5s)")) << stopped.output;
  EXPECT_FALSE(Contains(stopped.output, "kavri-up")) << stopped.output;
  EXPECT_EQ(MainPID(ms, m), pid);
}

// The installer's check reads the drop-ins that its own reload after the
// stop loads, as they lie on disk, though systemd has loaded none of them
// yet (no daemon-reload after any change here): of the same name, the one
// first in systemd's unit search path is taken (/etc before /usr/local/lib,
// a link to /dev/null switching the name off), a hidden file is none, and
// a drop-in of the installer's own name ranked above the installer's is
// the one that starts. Approved, it is what starts; a winner that would
// make the agent anything but the service is refused before the stop.
TEST_F(StartLineSystemdTest, TheInstallerReadsTheDropInsItsReloadLoads) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(m));
  const std::string installs = std::string(kDropIns) + "/10-install-flags.conf";
  const std::string given(
      base::TrimSpace(ms.Sh(m, "sed -n 's/^Environment=\"KAVRI_AGENT_FLAGS=\\(.*\\)\"$/\\1/p' " + installs).output));
  ASSERT_FALSE(given.empty()) << ms.Run(m, {"cat", installs}).output;
  const std::string flagsText = ms.Run(m, {"cat", installs}).output;
  auto flags = [&](const std::string& more) {
    return "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=" + given + " " + more + "\"\n";
  };
  const std::string enroll = "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--enroll-once\n";
  const std::string refusal = "gives the agent \"--enroll-once\": not a flag for the service";
  const std::string offLink = std::string(kDropIns) + "/50-off.conf";
  ASSERT_NO_FATAL_FAILURE(Put(ms, m, "/run/systemd/system/kavri-agent.service.d/50-off.conf", enroll));
  ASSERT_TRUE(ms.Run(m, {"ln", "-s", "/dev/null", offLink}).ok());
  ASSERT_NO_FATAL_FAILURE(Put(ms, m, "/usr/local/lib/systemd/system/kavri-agent.service.d/40-ranked.conf", enroll));
  ASSERT_NO_FATAL_FAILURE(Put(ms, m, "/etc/systemd/system/kavri-.service.d/40-ranked.conf", flags("--link-log=debug")));
  ASSERT_NO_FATAL_FAILURE(Put(ms, m, std::string(kDropIns) + "/.hidden.conf", enroll));
  Mark("drop-ins written; NeedDaemonReload=" +
       ms.Run(m, {"systemctl", "show", "-p", "NeedDaemonReload", "--value", "kavri-agent"}).output);

  auto installed = ms.Run(m, PlainInstall(ms), 180s);
  ASSERT_TRUE(installed.ok()) << installed.output << ms.Journal(m);
  const std::string cmdline = ms.AgentCommandLine(m);
  EXPECT_TRUE(Contains(cmdline, " --link-log=debug")) << cmdline;
  EXPECT_FALSE(Contains(cmdline, "enroll")) << cmdline;
  Mark("the ranked drop-ins approved and started");

  // The link removed: the drop-in of /run takes the name again.
  auto refusedBefore = [&](const std::vector<std::string>& argv, const std::string& what) {
    const std::string pid = MainPID(ms, m);
    auto refused = ms.Run(m, argv, 120s);
    EXPECT_FALSE(refused.ok()) << what << "\n" << refused.output;
    EXPECT_TRUE(Contains(refused.output, refusal)) << what << "\n" << refused.output;
    EXPECT_EQ(MainPID(ms, m), pid) << what;
    EXPECT_EQ(ms.Run(m, {"cat", installs}).output, flagsText) << what;
  };
  ASSERT_TRUE(ms.Run(m, {"rm", offLink}).ok());
  refusedBefore(PlainInstall(ms), "the link removed");
  ASSERT_TRUE(ms.Run(m, {"ln", "-s", "/dev/null", offLink}).ok());

  // The installer's own drop-in ranked below one of the same name that
  // systemctl set-property's directory holds: that one starts, not the
  // flags this run gives.
  ASSERT_TRUE(ms.Sh(m,
                    "rm /usr/local/lib/systemd/system/kavri-agent.service.d/40-ranked.conf "
                    "/etc/systemd/system/kavri-.service.d/40-ranked.conf")
                  .ok());
  ASSERT_NO_FATAL_FAILURE(
      Put(ms, m, "/etc/systemd/system.control/kavri-agent.service.d/10-install-flags.conf", enroll));
  refusedBefore(ms.InstallerArgv(m, {"--link-log=error"}), "the installer's drop-in ranked below another");
  ASSERT_TRUE(ms.Sh(m, "rm /etc/systemd/system.control/kavri-agent.service.d/10-install-flags.conf").ok());

  // What the manager reads, whatever root's environment says, under every
  // name of the unit, and a unit the reload would leave masked: each
  // written without a reload, each refused before the stop. A drop-in's
  // specifier that expands by the unit's name is refused by its name: the
  // check under a scratch name would read another file.
  struct Case {
    std::string name, setup, cleanup, refused;
    std::vector<std::string> env{};
  };
  const std::string enrollHere = "printf '[Service]\\nEnvironment=KAVRI_AGENT_FLAGS=--enroll-once\\n' >";
  const std::vector<Case> cases = {
      {"SYSTEMD_UNIT_PATH in root's environment",
       enrollHere + kDropIns + "/30-env.conf",
       std::string("rm -f ") + kDropIns + "/30-env.conf",
       refusal,
       {"env", "SYSTEMD_UNIT_PATH=/run/kavri-no-units"}},
      {"a drop-in directory of an alias made since the last reload",
       "ln -s /etc/systemd/system/kavri-agent.service /etc/systemd/system/vpn.service && systemctl daemon-reload && "
       "mkdir /etc/systemd/system/vpn.service.d && " +
           enrollHere + "/etc/systemd/system/vpn.service.d/x.conf",
       "rm -rf /etc/systemd/system/vpn.service /etc/systemd/system/vpn.service.d", refusal},
      {"a mask in system.control",
       "mkdir -p /etc/systemd/system.control && ln -s /dev/null /etc/systemd/system.control/kavri-agent.service",
       "rm -f /etc/systemd/system.control/kavri-agent.service", "kavri-agent.service is masked"},
      {"an environment file named by %N",
       "mkdir -p /etc/default && echo KAVRI_AGENT_FLAGS=--enroll-once >/etc/default/kavri-agent && printf "
       "'[Service]\\nEnvironmentFile=-/etc/default/%%N\\n' >" +
           std::string(kDropIns) + "/30-default.conf",
       std::string("rm -f /etc/default/kavri-agent ") + kDropIns + "/30-default.conf",
       kDropIns + std::string("/30-default.conf: %N expands by the unit's name")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ms.Sh(m, c.setup).ok()) << c.setup;
    Mark(c.name + "; NeedDaemonReload=" +
         ms.Run(m, {"systemctl", "show", "-p", "NeedDaemonReload", "--value", "kavri-agent"}).output);
    std::vector<std::string> argv = c.env;
    for (const std::string& w : PlainInstall(ms)) argv.push_back(w);
    const std::string pid = MainPID(ms, m);
    auto refused = ms.Run(m, argv, 120s);
    EXPECT_FALSE(refused.ok()) << refused.output;
    EXPECT_TRUE(Contains(refused.output, c.refused)) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "nothing was changed")) << refused.output;
    EXPECT_EQ(MainPID(ms, m), pid);
    ASSERT_TRUE(ms.Sh(m, c.cleanup + "; systemctl daemon-reload").ok());
  }
  // Without them the installer approves, and what it approved starts.
  auto again = ms.Run(m, PlainInstall(ms), 180s);
  ASSERT_TRUE(again.ok()) << again.output << ms.Journal(m);
  EXPECT_FALSE(Contains(ms.AgentCommandLine(m), "enroll"));
}

// A CA for the coordination server that is not root's own, however its
// path is spelled, and an environment file of the service user: root's
// `kavri upgrade` refuses them before it asks the server anything, naming
// the file; the installer refuses a start line with such a CA.
TEST_F(StartLineSystemdTest, RootTrustsOnlyItsOwnFiles) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(m));
  const std::string conf = std::string(kDropIns) + "/zz-ca.conf";
  // The service user's copies of root's CA, in its own directories.
  auto copied = ms.Sh(m,
                      "setpriv --reuid=kavri --regid=kavri --clear-groups sh -c 'echo x >/var/lib/kavri-agent/ca.pem "
                      "&& echo x >/run/kavri-agent/ca.pem'");
  ASSERT_TRUE(copied.ok()) << copied.output;
  const std::vector<std::string> spellings = {
      "/var/run/kavri-agent/ca.pem",
      "/var/lib//kavri-agent/ca.pem",
      "/var/lib/./kavri-agent/ca.pem",
      "//var/lib/kavri-agent/ca.pem",
      "/proc/self/root/var/lib/kavri-agent/ca.pem",
      "/run/kavri-agent/../kavri-agent/ca.pem",
      "ca.pem",
  };
  for (const std::string& ca : spellings) {
    SCOPED_TRACE(ca);
    ASSERT_NO_FATAL_FAILURE(Put(ms, m, conf, "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--coord-ca=" + ca + "\n"));
    ASSERT_TRUE(ms.Run(m, {"systemctl", "daemon-reload"}).ok());
    auto refused = ms.Kavri(m, {"upgrade", "--check"}, 60s);
    EXPECT_FALSE(refused.ok()) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "gives the agent --coord-ca=" + ca + ", a file root does not trust"))
        << refused.output;
    // Refused before the manifest is asked for.
    EXPECT_FALSE(Contains(refused.output, "查询 coord")) << refused.output;
  }
  // An environment file of the service user's, in root's directory.
  ASSERT_NO_FATAL_FAILURE(Put(ms, m, "/etc/kavri-user.env", "KAVRI_AGENT_FLAGS=--coord-ca=/etc/ssl/certs/x.pem\n"));
  ASSERT_TRUE(ms.Run(m, {"chown", "kavri", "/etc/kavri-user.env"}).ok());
  ASSERT_NO_FATAL_FAILURE(Put(ms, m, conf, "[Service]\nEnvironmentFile=/etc/kavri-user.env\n"));
  ASSERT_TRUE(ms.Run(m, {"systemctl", "daemon-reload"}).ok());
  auto refused = ms.Kavri(m, {"upgrade", "--check"}, 60s);
  EXPECT_FALSE(refused.ok()) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "EnvironmentFile=/etc/kavri-user.env: read /etc/kavri-user.env: owned by uid"))
      << refused.output;
  Mark("upgrade refused");

  // The installer refuses the operator's drop-in with the service user's
  // CA, before it stops the agent.
  const std::string pid = MainPID(ms, m);
  ASSERT_NO_FATAL_FAILURE(
      Put(ms, m, conf, "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--coord-ca=/var/lib/kavri-agent/ca.pem\n"));
  ASSERT_TRUE(ms.Run(m, {"systemctl", "daemon-reload"}).ok());
  auto install = ms.Run(m, ms.InstallerArgv(m), 120s);
  EXPECT_FALSE(install.ok()) << install.output;
  EXPECT_TRUE(Contains(install.output, "nothing was changed")) << install.output;
  EXPECT_TRUE(
      Contains(install.output, "gives the agent --coord-ca=/var/lib/kavri-agent/ca.pem, a file root does not trust"))
      << install.output;
  EXPECT_EQ(MainPID(ms, m), pid);
  ASSERT_TRUE(ms.Sh(m, "rm -f " + conf + " /etc/kavri-user.env; systemctl daemon-reload").ok());
  // Without it the same install goes through.
  auto again = ms.Run(m, ms.InstallerArgv(m), 180s);
  EXPECT_TRUE(again.ok()) << again.output << ms.Journal(m);
}

}  // namespace
}  // namespace kavri::systemdtest
