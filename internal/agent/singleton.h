// One daemon per local API socket: an exclusive advisory lock on a lock
// file derived from the socket path, taken before the managed log opens.
// The lock file is opened close-on-exec (a re-executed image takes it again
// like any new start) and never removed.
#pragma once

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace kavri::agent {

// "lock contended": one attempt found the lock held elsewhere.
extern const base::Error ErrLockContended;

// Closes the lock file (releasing the lock); "invalid argument" when there
// is none.
using ReleaseFunc = std::function<base::Status()>;

// The socket path with ".lock" appended; for a Windows named pipe,
// "agent.lock" in dir when usable, else in $TMPDIR, else in "/tmp".
std::string DeriveLockPath(const std::string& socketPath, const std::string& dir);

// One attempt: ErrLockContended when held elsewhere, other errors as they
// come.
base::Result<ReleaseFunc> tryLockFile(const std::string& lockPath);

// Tries until the lock is taken or timeout has passed, pausing interval
// between tries: "singleton lock <path>: held by another process after 5s",
// or "singleton lock <path>: <error>" at once for any other failure.
base::Result<ReleaseFunc> acquireSingleton(const std::string& lockPath, base::Duration timeout, base::Duration interval,
                                           const base::Clock& clock = base::RealClock());

// The start-up road's lock (5 s, 250 ms) for a socket path and the state
// file's directory; its error reads "another kavri-agent already holds
// <path>; refusing to start (avoids duplicate-agent): <error>".
base::Result<ReleaseFunc> AcquireAgentSingleton(const std::string& socketPath, const std::string& stateDir);

}  // namespace kavri::agent
