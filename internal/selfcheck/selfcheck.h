// The install self-check: can this installation be upgraded by swapping
// files in place? The command-line tool must lie beside the agent's
// executable as an executable regular file, the executable must not itself
// be a mount point (a bind-mounted single file cannot be replaced by a
// rename) and its directory must exist. Every check only looks.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace kavri::selfcheck {

// One check's outcome; Detail is empty for "ok".
struct Status {
  std::string Code;
  std::string Detail;
};

struct Report {
  std::string Verdict;     // "ok", "no" or "unknown"
  std::string DerivedCLI;  // the tool path examined; empty when none could be derived
  Status CLI;
  Status Mount;
  Status Dir;
};

// Runs the three checks for the agent's executable path.
Report Run(const std::string& exePath);

// The executable's directory joined with "kavri".
base::Result<std::string> SiblingCLIPath(const std::string& exePath);

// (code, detail) of the tool at cliPath (status follows links): "ok",
// "missing", "not-regular" or "not-executable".
std::pair<std::string, std::string> CheckCLI(const std::string& exePath, const std::string& cliPath);

// "is-mountpoint" when path is a mount point of this process's mount
// namespace, "unknown" when the mount table cannot be read, else "ok".
std::pair<std::string, std::string> CheckNotMountpoint(const std::string& path);
// The same over a given mount table file (tests).
std::pair<std::string, std::string> CheckNotMountpointIn(const std::string& path, const std::string& mountinfo);

// "ok", "dir-missing" or "dir-not-dir" for the executable's directory.
std::pair<std::string, std::string> CheckInstallDir(const std::string& exePath);

// The verdict over CLI, Mount and Dir: any code other than "ok" and
// "unknown" is "no", else any "unknown" is "unknown", else "ok".
std::string Verdict(const Status& cli, const Status& mount, const Status& dir);

// Undoes the octal escapes of a mount table field ("\040" blank, "\011"
// tab, "\012" newline, "\134" backslash); other text is kept.
std::string UnescapeMountField(std::string_view field);

}  // namespace kavri::selfcheck
