// The agent's start-up road: parse the flags, take the singleton lock, open
// the log, build the agent and its services, serve the local API, then wait
// for a stop request and shut down gracefully.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::agentmain {

// The self-check failure; main exits 3 for it.
extern const base::Error ErrSelfcheckFailed;

// What run needs of the process: the arguments after the program name,
// the root context and its cancel (the shutdown signals cancel it), and
// where the self-check's "  ✗ …" lines go (standard error as the process
// started with it).
struct RunInputs {
  std::vector<std::string> args;
  // The process's own argument memory (the auth key is blanked there).
  char** argv = nullptr;
  int argc = 0;
  base::Context root;
  base::CancelFunc cancelRoot;
  // Gets the exit status of a flag parse error or of -h and ends the
  // process (main: exit at once).
  std::function<void(int)> exitForFlags;
  // Writes a failure (the self-check's failing checks) to the standard
  // error the process started with, at error priority when that is the
  // journal.
  std::function<void(std::string_view)> origStderr;
};

// The road; a flag error or -h never returns (exitForFlags).
base::Status run(const RunInputs& in);

// The exit status for run's result: 0, 3 for the self-check failure, else 1.
int exitCodeFor(const base::Status& st);

// Overwrites the --auth-key value in the process's argument memory, so
// that /proc/<pid>/cmdline no longer shows it; isBool tells which flags take
// no separate value.
void blankAuthKey(int argc, char** argv, const std::function<bool(std::string_view)>& isBool);

// Teardown in a task of its own with limit as deadline; never waits longer
// than limit. True when the teardown finished in time.
bool gracefulTeardown(const std::function<base::Status(const base::Context&)>& teardown, base::Duration limit);

// begin-shutdown, cancel, teardown (8 s), HTTP shutdown, in this order.
void gracefulShutdown(const std::function<void()>& begin, const std::function<void()>& cancel,
                      const std::function<base::Status(const base::Context&)>& teardown,
                      const std::function<void()>& httpShutdown);

// True once a teardown was abandoned at its limit: the process must then
// end without running static destructors under the running task.
bool teardownAbandoned();

}  // namespace kavri::agentmain
