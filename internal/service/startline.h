// The command line systemd starts the agent's service with, as systemd has
// loaded the unit: its ExecStart= and environment asked of systemd itself
// (over D-Bus, through busctl), never re-read from unit files. The
// installer checks these flags before it changes anything, and root takes
// the coordination server and its CA from them. The unit's files, its
// environment files and what they name must be root's (ReadRootFile).
// Variables are put in only where their values are exactly known: those
// the unit sets with Environment= and its environment files, and a name of
// ours that neither the unit nor the manager's environment sets (empty,
// as systemd gives it; the unit of an earlier install takes
// $KAVRI_AGENT_FLAGS so). A unit whose environment has a source this
// reading cannot read exactly is refused: a PAM session (PAMName=), which
// may change any variable after it, and PassEnvironment=, which takes the
// manager's own process environment. Any other "$"
// (a variable systemd sets for the service, such as $USER or
// ${STATE_DIRECTORY}, or one of the manager's environment, such as one of
// `systemctl set-environment`) is refused, and so is what this reading
// cannot tell exactly (a pattern of environment files, a backslash or an
// unclosed quote in a value): what it answers is what starts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/service/paths.h"

namespace kavri::service {

// One argument after the program, and where it comes from: "ExecStart=",
// or the variable and the place that set it ("$KAVRI_AGENT_FLAGS of
// Environment=", "$X of /etc/kavri.env").
struct StartArg {
  std::string from;
  std::string value;
  bool operator==(const StartArg&) const = default;
};

// The properties of the loaded unit that its start depends on.
struct LoadedService {
  std::string loadState;
  // The unit file and its drop-ins, wherever systemd found them (an
  // alias's drop-ins too).
  std::string fragmentPath;
  std::vector<std::string> dropInPaths;
  struct Command {
    std::string path;
    std::vector<std::string> argv;
    // systemd's names of the prefixes ("ignore-failure", "no-env-expand",
    // ...).
    std::vector<std::string> flags;
  };
  std::vector<Command> execStart;
  // "NAME=value", as systemd keeps them.
  std::vector<std::string> environment;
  struct EnvFile {
    std::string path;
    bool optional = false;  // "-" before it
  };
  std::vector<EnvFile> environmentFiles;
  std::vector<std::string> unsetEnvironment;
  // The names the unit takes from the service manager's own process
  // environment (PassEnvironment=).
  std::vector<std::string> passEnvironment;
  // The PAM service the unit opens a session with, if any (PAM may set
  // variables of its own after the unit's).
  std::string pamName;
  // The service manager's environment ("NAME=value"), which it gives every
  // service it starts (DefaultEnvironment=, set-environment).
  std::vector<std::string> managerEnvironment;
  // Whether managerEnvironment was asked (only where the start line takes a
  // name of ours the unit does not set).
  bool managerAsked = false;
};

// Reads a file root takes configuration from (ReadRootFile in use).
using RootFileReader = std::function<base::Result<std::string>(const std::string& path)>;

// The service's start line and the environment the unit gives it.
struct StartLine {
  std::vector<StartArg> args;              // after the program
  std::map<std::string, std::string> env;  // Environment= and the files, merged as systemd merges them
  std::string fragmentPath{};              // the unit file systemd loaded the unit from
};

// The start line of a loaded unit: the program must be the agent's
// (kAgentExe), run under its own name; the unit's files are read with
// read (they must be root's; a missing optional environment file is
// skipped only where read says it is not there, which ReadRootFile says
// only where no other user could put it there); the environment files are read with read
// and parsed as systemd parses them, in a plain form (NAME=value, the
// value bare or wholly in one kind of quotes, comments as systemd ends
// them). Errors say what and where.
base::Result<StartLine> StartLineOf(const LoadedService& unit, const RootFileReader& read);

// The D-Bus object of a unit ("/org/freedesktop/systemd1/unit/kavri_2dagent_2eservice").
std::string UnitObjectPath(std::string_view unit);

// Parses the output of `busctl --json=short get-property` of the named
// properties, one JSON value a line, into unit.
base::Status ParseBusProperties(std::string_view output, const std::vector<std::string>& names, LoadedService& unit);

// Asks systemd, through runner, for the loaded kavri-agent.service (or
// for the unit named `unit`, such as the installer's candidate under a
// scratch name).
base::Result<LoadedService> QueryLoadedService(base::CommandRunner& runner, std::string_view unit = kUnitFileName);

// Whether systemd says the files of the unit named `unit` changed since it
// loaded them (its NeedDaemonReload): the loaded drop-ins are then not
// those the next daemon-reload takes.
base::Result<bool> UnitNeedsDaemonReload(base::CommandRunner& runner, std::string_view unit = kUnitFileName);

// A file of a unit (the unit file, a drop-in, an environment file) as root
// takes it: ReadRootFile, with a link to the null device, which systemd
// reads as switched off, read as empty.
base::Result<std::string> ReadRootUnitFile(const std::string& path);

// The first specifier of a unit file's text that expands by the unit's
// name or by where its file lies (%n %N %p %P %i %I %j %J %f, %y %Y), as
// "%N", outside comment lines; empty when there is none. A unit checked
// under another name than the service's reads these otherwise than the
// service does.
std::string NameSpecifierIn(std::string_view text);

// QueryLoadedService, then StartLineOf with ReadRootUnitFile.
base::Result<StartLine> ServiceStartLine(base::CommandRunner& runner);

}  // namespace kavri::service
