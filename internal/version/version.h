// The program's version, commit and build date, stamped by the build.
#pragma once

#include <string>

namespace kavri::version {

const std::string& Version();
const std::string& Commit();
const std::string& BuildDate();
// "%s (commit %s, built %s)".
std::string String();

}  // namespace kavri::version
