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
//
// A file that is not there is judged by the deepest directory of its path
// that is: the not-exist error comes back only when that directory and
// every one above it pass the same rule (and the first missing name is no
// link), so no other user can put the file there later. Otherwise the
// error names the directory that failed.
//
// With null_device, a link to the null device, as systemd has a drop-in or
// an environment file switched off, reads as empty: the link's target must
// be absolute and the node it names a character device 1:3 in directories
// that pass the rule. Any other link is refused.
base::Result<std::string> ReadRootFile(std::string_view path, size_t max, uid_t owner = 0, bool null_device = false);

}  // namespace kavri::service
