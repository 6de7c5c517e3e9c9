// Root's own configuration: a file that only root can write. Root takes
// configuration or trust from a file (a unit, a drop-in, an environment
// file, the coordination server's CA) only when the file is root's and
// every directory above it is root's and writable by no one else, judged
// on what is opened, never on how the path is spelled.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kavri::service {

// The whole regular file at path, of at most max bytes, when it is owner's
// and every directory from the one that holds it up to "/" is owned by
// root or owner and writable by neither group nor others. The path must be
// absolute; it is walked as base::OpenFile walks it, and the file is
// opened in the very directory that was checked, without following a
// link. Errors name the path and the reason, as "<path>: owned by uid
// 999, not 0" or "<path>: the directory /var/lib/kavri-agent is owned by
// uid 999".
base::Result<std::string> ReadRootFile(std::string_view path, size_t max, uid_t owner = 0);

}  // namespace kavri::service
