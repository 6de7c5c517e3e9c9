// The agent's log at start-up: after the singleton lock is held, open the
// managed log, point the process logger at it, send descriptor 2 through a
// pipe whose lines are copied into the same log, and start retention. The
// handle gives standard error and the logger back at exit and right before
// a re-exec, so that the new image inherits the standard error the process
// started with.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/logger.h"
#include "internal/log/journal.h"
#include "internal/log/writer.h"

namespace kavri::log {

// The longest piece of a standard-error line handed over as one record.
inline constexpr size_t kStderrPieceBytes = 65536;
// How long closing the capture waits for the lines still in the pipe. Only
// a child that inherited the pipe as its standard error can hold it open
// longer; then the lines buffered so far are handed over and the wait ends.
inline constexpr base::Duration kStderrDrainWait = std::chrono::seconds(5);

class StderrCapture {
 public:
  virtual ~StderrCapture() = default;
  // Puts the earlier standard error back on descriptor 2 (once).
  virtual base::Status Restore() = 0;
  // Restore, then wait until every line written before it is handed over.
  virtual base::Status Close() = 0;
};

// Descriptor 2 becomes a pipe; a drain task hands each line (a piece of at
// most kStderrPieceBytes of a longer one) to record, without a time stamp.
base::Result<std::unique_ptr<StderrCapture>> StartStderrCapture(std::function<void(std::string_view)> record);

// What the start-up road holds of the log.
class AgentLogLifecycle {
 public:
  virtual ~AgentLogLifecycle() = default;
  virtual base::Status Close() = 0;
  virtual base::Status PrepareReexec() = 0;
};

// Starts the capture with the function that takes each line of standard
// error (StartStderrCapture in the agent).
using CaptureStarter =
    std::function<base::Result<std::unique_ptr<StderrCapture>>(std::function<void(std::string_view)> record)>;

class AgentLogHandle : public AgentLogLifecycle {
 public:
  ~AgentLogHandle() override;

  // Logger and descriptor 2 back to what they were, the lines still in the
  // pipe into the log, then the writer closed. Once; later calls return
  // the first result. A failed restore keeps the writer open.
  base::Status Close() override;
  // Logger and descriptor 2 back at once, the rest of Close in a task.
  // Once; also fine after Close.
  base::Status PrepareReexec() override;

  const std::shared_ptr<ManagedWriter>& writer() const { return writer_; }
  // Null when standard error is not the journal.
  const std::shared_ptr<JournalStream>& journal() const { return journal_; }

 private:
  friend base::Result<std::unique_ptr<AgentLogHandle>> InitAgentLogWithCapture(std::string_view, int, int, bool,
                                                                               const CaptureStarter&);
  AgentLogHandle() = default;
  base::Status DoClose();

  std::shared_ptr<ManagedWriter> writer_;
  std::unique_ptr<StderrCapture> stderr_;
  std::shared_ptr<base::LogSink> previous_;
  std::shared_ptr<base::LogSink> sink_;     // the logger's sink while the log is open
  std::shared_ptr<JournalStream> journal_;  // null when standard error is not the journal
  std::mutex prepareMu_;
  bool prepared_ = false;  // guarded by prepareMu_
  bool closing_ = false;   // guarded by prepareMu_
  std::once_flag closeOnce_;
  base::Status closeErr_;
  std::jthread backgroundClose_;  // the Close started by PrepareReexec
};

// Opens the writer (0 backups without retention), points the process
// logger at it, starts the capture and, with retention, the worker. When
// standard error is the journal, the logger's warning and error records
// and the lines of standard error that read as such go there too.
// "open managed log: %w" when the writer cannot be opened; a failed capture
// puts the logger back and closes the writer.
base::Result<std::unique_ptr<AgentLogHandle>> InitAgentLogWithCapture(std::string_view path, int maxSizeMB,
                                                                      int maxBackups, bool startRetention,
                                                                      const CaptureStarter& startCapture);

// The agent's set-up: 10 MiB files, 3 backups. An empty path means no
// managed log (the logger stays on standard error). On failure one warning
// line goes to standard error and the agent runs on without a handle.
std::unique_ptr<AgentLogHandle> SetupAgentLog(std::string_view path, bool startRetention);

// Takes the lock (returning its release function) before the log is
// opened, so that a second agent never touches the first one's log.
using LockFn = std::function<base::Result<std::function<void()>>()>;
using SetupFn = std::function<std::unique_ptr<AgentLogHandle>(std::string_view path, bool startRetention)>;

struct StartedLogging {
  std::unique_ptr<AgentLogHandle> handle;  // none when logging stays on standard error
  std::function<void()> release;           // the lock's release (does nothing when skipped)
};

// With skipLock (enroll-once) no lock is taken and no retention runs. A
// lock failure is returned and no log is opened.
base::Result<StartedLogging> AcquireSingletonThenStartLogging(bool skipLock, std::string_view logPath,
                                                              const LockFn& lock, const SetupFn& setup);

}  // namespace kavri::log
