// Go's %v of a file mode: type letters first (d, L, D, p, S, u, g, c, t),
// then rwxrwxrwx: "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx",
// "Dcrw-rw-rw-", "urwxr-xr-x", "dtrwxrwxrwx".
#pragma once

#include <sys/types.h>

#include <string>

namespace kavri::base {

// From a stat(2) st_mode.
std::string FileModeString(mode_t mode);

}  // namespace kavri::base
