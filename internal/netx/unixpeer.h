// Who is on the other end of a Unix stream connection: not the process
// the kernel recorded when the listener was made (SO_PEERCRED names it
// even after it has ended and its number went to another process), but
// the processes that hold the other end now.
#pragma once

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace kavri::netx {

// Whether process pid holds the other end of the connected Unix stream
// socket fd: one of its descriptors is the socket that accepted the
// connection, or a listening socket that has the connection in its queue,
// not yet accepted. Read with sock_diag (NETLINK_SOCK_DIAG) and
// /proc/<pid>/fd, which a process may read for its own user's processes
// and root for all; each netlink exchange is bounded (2 s). A process
// that the caller does not know by a pidfd may have ended and its number
// gone to another one: ask PidfdAlive afterwards.
base::Result<bool> UnixPeerHeldBy(int fd, pid_t pid);

// A pidfd of process pid (pidfd_open): "pidfd_open <pid>: <errno>".
base::Result<base::UniqueFd> OpenPidfd(pid_t pid);
// Whether the process of pidfd has not ended.
bool PidfdAlive(int pidfd);

}  // namespace kavri::netx
