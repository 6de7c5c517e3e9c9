// The daemon's signals: the first SIGINT or SIGTERM asks for a shutdown,
// later ones are caught and do nothing; SIGPIPE is ignored so that a client
// that went away cannot kill the process.
#pragma once

#include <memory>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

class ShutdownSignals {
 public:
  // Installs the handling and starts the watcher thread. Call it early in
  // main, before other threads start: SIGINT and SIGTERM are blocked in the
  // calling thread so that threads started later inherit the block and the
  // watcher takes them (sigwait-style, no interrupted system calls). A
  // thread that has them unblocked still gets them through a handler with
  // SA_RESTART that hands them to the watcher. The first signal is put in
  // Queue() and then cancel() is called. Only one may exist at a time.
  static Result<std::unique_ptr<ShutdownSignals>> Start(CancelFunc cancel);
  // Stops the watcher thread. The signals stay caught (and do nothing).
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // The first signal's number, or 0.
  int Received() const;
  // A one-slot queue holding the first signal's number.
  const Chan<int>& Queue() const;

  struct State;

 private:
  explicit ShutdownSignals(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Before replacing the process image (execve of the daemon itself): SIGINT,
// SIGTERM and SIGPIPE back to their defaults and unblocked in the calling
// thread, so the new image does not start with them blocked or ignored.
void ResetSignalsForExec();

}  // namespace kavri::base
