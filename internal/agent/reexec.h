// Re-exec of the daemon: the conflict error of the request slot, the
// enrolment sentinel, the process facts the image replacement needs, and
// the enrolment wait of the start-up road.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/error.h"

namespace kavri::agent {

// "re-exec 请求冲突:队列里已有一个语义不同的请求".
extern const base::Error ErrReexecConflict;
// "re-exec: agent is shutting down".
extern const base::Error ErrReexecShuttingDown;

// A request of the other kind than the one already queued. The error's
// payload; the error wraps ErrReexecConflict.
struct ReexecConflictError {
  reexecRequest Queued;
  reexecRequest Requested;
  std::string Error() const;
};
// The label of a request kind in messages.
std::string reexecLabel(const reexecRequest& r);

// The enrolment sentinel KAVRI_ENROLL_REEXEC=1. It lives in a process value
// (read from the environment at first use) rather than in the environment
// itself, so that no setenv runs while tasks run; the image replacement
// passes it on.
bool EnrollReexecSentinel();
void SetEnrollReexecSentinel(bool on);
inline constexpr std::string_view kEnrollReexecEnv = "KAVRI_ENROLL_REEXEC";

// The argument list the process was started with; the start-up road saves
// it first thing. Unsaved, /proc/self/cmdline is read (and kept).
void SaveProcessArgs(int argc, char** argv);

// The environment the new image gets: this process's environment with the
// sentinel set or removed as EnrollReexecSentinel says.
std::vector<std::string> reexecEnvironment();

// Replaceable process-level operations (tests): the image replacement
// (returns only on failure) and the argument source.
using ExecFunc = std::function<base::Error(const std::string& path, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env)>;
using ArgvFunc = std::function<base::Result<std::vector<std::string>>()>;
ExecFunc setReexecExecFn(ExecFunc fn);  // returns the previous one
ArgvFunc setReexecArgvFn(ArgvFunc fn);

// The enrolment re-exec wait of the start-up road: polls status every
// 100 ms for 35.2 s (shortened by tests) until it reports a failure; logs
// the outcome and returns (a successful re-exec never returns). A stop
// request (ctx done) ends the wait at once, without a line.
using ReexecStatusFunc = std::function<std::pair<bool, std::string>()>;
void waitForEnrollReexec(const ReexecStatusFunc& status, const base::Context& ctx,
                         base::Duration wait = std::chrono::milliseconds(35200),
                         base::Duration poll = std::chrono::milliseconds(100));
std::string enrollReexecFailureMsg(const base::Error& err);

}  // namespace kavri::agent
