/*
 * Turns a socket path into a lock file path and holds that file's lock for the life of the process
 * or until released. AcquireAgentSingleton derives the path, then acquireSingleton repeats
 * tryLockFile until it succeeds, fails for a reason other than contention, or runs out of time.
 * The caller gets a function that unlocks.
 */
#include "internal/agent/singleton.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/path.h"

namespace kavri::agent {

// acquireSingleton retries on this error alone, so tryLockFile must map contention to it and
// nothing else.
const base::Error ErrLockContended = base::Error::Sentinel("lock contended");

namespace {

constexpr std::string_view kNamedPipePrefix = "\\\\.\\pipe\\";

bool usableDir(const std::string& dir) {
  if (dir.empty() || dir == ".") return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DeriveLockPath(const std::string& socketPath, const std::string& dir) {
  // The prefix ends in a backslash and has nine characters, so "\\.\pipe" with eight is an
  // ordinary path and gets ".lock" appended.
  if (socketPath.size() > 8 && socketPath.starts_with(kNamedPipePrefix)) {
    if (usableDir(dir)) return base::JoinPath({dir, "agent.lock"});
    const char* tmp = std::getenv("TMPDIR");
    return base::JoinPath({tmp && *tmp ? tmp : "/tmp", "agent.lock"});
  }
  return socketPath + ".lock";
}

base::Result<ReleaseFunc> tryLockFile(const std::string& lockPath) {
  auto lock = base::FileLock::Acquire(lockPath, base::FileLockOptions{.timeout = base::Duration(0), .mode = 0600});
  if (!lock) {
    if (base::IsErrno(lock.error(), EWOULDBLOCK)) return base::Fail(ErrLockContended);
    return base::Fail(lock.error());
  }
  // std::function needs a copyable target, so the lock sits behind a shared_ptr. Copies of the
  // release function share one lock, and a second release returns an error.
  auto held = std::make_shared<base::FileLock>(std::move(*lock));
  return ReleaseFunc([held]() -> base::Status { return held->Unlock(); });
}

base::Result<ReleaseFunc> acquireSingleton(const std::string& lockPath, base::Duration timeout, base::Duration interval,
                                           const base::Clock& clock) {
  base::SteadyTime deadline = clock.Now() + timeout;
  for (;;) {
    auto rel = tryLockFile(lockPath);
    if (rel) return rel;
    if (!base::Is(rel.error(), ErrLockContended)) {
      return base::Fail(
          base::Error::WithCause(fmt::format("singleton lock {}: {}", lockPath, rel.error().text()), rel.error()));
    }
    // The check follows a try, so even a zero timeout makes one attempt. The pause is not
    // shortened to the time left: with 5 s and 250 ms, the refusal comes slightly after 5 s.
    if (clock.Now() > deadline) {
      return base::Failf("singleton lock {}: held by another process after {}", lockPath,
                         base::FormatDuration(timeout));
    }
    clock.Sleep(base::Context::Background(), interval);
  }
}

base::Result<ReleaseFunc> AcquireAgentSingleton(const std::string& socketPath, const std::string& stateDir) {
  std::string lockPath = DeriveLockPath(socketPath, stateDir);
  auto rel = acquireSingleton(lockPath, std::chrono::seconds(5), std::chrono::milliseconds(250));
  if (!rel) {
    return base::Fail(base::Error::WithCause(
        fmt::format("another kavri-agent already holds {}; refusing to start (avoids duplicate-agent): {}", lockPath,
                    rel.error().text()),
        rel.error()));
  }
  return rel;
}

}  // namespace kavri::agent
