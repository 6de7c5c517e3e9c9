// The command line systemd starts the agent's service with, read from the
// unit and its drop-ins as systemd reads them: the installer checks these
// flags before it changes anything, and a root upgrade takes the
// coordination server and its CA from them. What this reading cannot tell
// exactly it refuses (an escape other than of a quote or a backslash, a
// specifier other than "%%", a drop-in or unit in a directory of systemd's
// search path that it does not read), so what it answers is what starts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kavri::service {

// One argument after the program, and the file it comes from.
struct StartArg {
  std::string from;
  std::string value;
  bool operator==(const StartArg&) const = default;
};

// A unit file or drop-in: its path (for messages) and its text.
struct UnitSource {
  std::string path;
  std::string text;
};

// Reads a file that EnvironmentFile= names.
using EnvFileReader = std::function<base::Result<std::string>(const std::string& path)>;

// The arguments after the program of the service's start line from the
// unit followed by its drop-ins in the order systemd applies them: the
// last ExecStart=, with the variables of Environment= and EnvironmentFile=
// put in as systemd puts them in ("$VAR" alone splits at blanks, "${VAR}"
// inside a word does not, "$$" is a dollar sign, "%%" a percent sign). The
// program must be the agent's (kAgentExe). Errors say which file and why.
base::Result<std::vector<StartArg>> ParseStartLine(const std::vector<UnitSource>& files, const EnvFileReader& read);

// Where the unit and its drop-ins are looked for.
struct StartLineOptions {
  // Prefixed to every directory of systemd's search path (tests).
  std::string root;
  // The unit file read in place of kUnitPath (the installer's new one).
  std::string unit;
  // Drop-ins of kDropInDir by file name: the file read in its place, or
  // empty when it is to be left out (the installer's own as its run leaves
  // it).
  std::map<std::string, std::string> dropInOverride;
};

// The unit and its drop-ins as systemd finds them: the unit at kUnitPath,
// the "*.conf" files of kDropInDir and kRunDropInDir by file name (one in
// /etc hides one of the same name in /run). A unit file of the service in
// a directory that systemd prefers to /etc/systemd/system, or a drop-in
// that applies to it in any other directory of systemd's search path
// (also "kavri-.service.d" and "service.d"), is refused.
base::Result<std::vector<UnitSource>> ServiceUnitFiles(const StartLineOptions& options);

// ServiceUnitFiles, then ParseStartLine with the files as they are.
base::Result<std::vector<StartArg>> ServiceStartLine(const StartLineOptions& options = {});

}  // namespace kavri::service
