// The agent's log writer. Everything the agent logs goes through one
// ManagedWriter: the process logger's records, the lines captured from
// standard error, and the writer's own notices. It keeps the whole family of
// log files (the active file and its archives) under a hard limit; when a
// record would cross it, or the file fails, it neither blocks nor reports an
// error but drops and counts records, and resumes, with one notice stating
// what was lost, once the retention worker has made room again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/backoff.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/sync.h"
#include "internal/log/ownership.h"
#include "internal/log/sink.h"
#include "internal/log/sweep.h"

namespace kavri::log {

// Injectable parts; each empty member takes its default.
struct ManagedWriterDeps {
  // Segment timing (monotonic), archive stamps and sweep ages (wall). Also
  // drives the retention worker's timers. Default: the real clock.
  const base::Clock* clock = nullptr;
  // A sink for the active path with a threshold in MiB. Default: a
  // RotatingFileSink on the same clock, 100 MiB when the size is 0.
  std::function<std::unique_ptr<Sink>(const std::string& path, int maxSizeMB)> newSink{};
  // Whether the active file is empty. Default: the stable regular file check
  // and its size.
  std::function<base::Result<bool>(const std::string& path)> validateActiveSink{};
  // One retention sweep. Default: SweepOwned.
  std::function<RetentionReport(const Ownership&, const ManagedPolicy&, const base::Time& now, bool capacity)> sweep{};
};

// The delays of the retries after a sink write error or a failed rotation:
// from 1 s, doubling, up to 5 min; back to 1 s once the log is healthy.
inline constexpr base::Duration kRecoveryBackoffMin = std::chrono::seconds(1);
inline constexpr base::Duration kRecoveryBackoffMax = std::chrono::minutes(5);

class ManagedWriter : public std::enable_shared_from_this<ManagedWriter> {
 public:
  // The agent's writer: default policy and dependencies. Errors: a bad
  // path ("active log path is empty", "invalid active log basename %q",
  // ...) or "materialize managed log sink: %w".
  static base::Result<std::shared_ptr<ManagedWriter>> New(std::string_view path, int maxSizeMB, int maxBackups);
  // With another policy (its maxBackups is replaced) and dependencies.
  static base::Result<std::shared_ptr<ManagedWriter>> NewWith(std::string_view path, int maxSizeMB, int maxBackups,
                                                              ManagedPolicy policy, ManagedWriterDeps deps);
  ~ManagedWriter();  // closes
  ManagedWriter(const ManagedWriter&) = delete;
  ManagedWriter& operator=(const ManagedWriter&) = delete;

  // Writes one record, or drops and counts it. Never blocks on the limit and
  // never fails: the count is the record's length (or what the sink wrote).
  // Safe for concurrent callers.
  size_t Write(std::string_view record);
  // Starts the retention worker once; later calls do nothing.
  void StartRetention();
  // Stops the worker, waits for writes in progress and closes the sink.
  // Idempotent: every call returns the first call's result.
  base::Status Close();

  // A process-logger sink over this writer; it keeps the writer alive.
  std::shared_ptr<base::LogSink> AsLogSink();

  // Why the writer started out dropping every record: the log's files
  // could not be looked at safely (the path's parent is no directory, the
  // active log is a symbolic link, ...). Null when it started writing, or
  // dropped only for capacity.
  const base::Error& StartRefusal() const { return startRefusal_; }

  // For tests and diagnostics.
  struct Stats {
    bool dropMode = false;
    bool degraded = false;
    bool sinkDegraded = false;
    bool rotationDegraded = false;
    bool resumePending = false;
    int64_t trackedBytes = 0;
    uint64_t droppedRecords = 0;
    uint64_t droppedBytes = 0;
    uint64_t sweeps = 0;
    std::optional<base::SteadyTime> rotationDueAt{};
    std::optional<base::SteadyTime> retryAt{};
  };
  Stats StatsForTest() const;
  const Ownership& ownership() const { return ownership_; }

 private:
  ManagedWriter(Ownership own, int maxSizeMB, ManagedPolicy policy, ManagedWriterDeps deps);

  struct DropEpisode {
    uint64_t records = 0, bytes = 0, errors = 0;
    int64_t before = 0, after = 0;
  };
  struct SinkReplacement {
    bool rotated = false;
    bool fresh = false;
  };
  struct PreparedResume {
    bool reserved = false;
    std::string payload;
  };

  // Under stateMu_.
  void RecordDropLocked(size_t n);
  void AdmitLocked(size_t n, bool countWrite);
  void StartSegmentLocked(base::SteadyTime t);
  void ApplySinkRotationLocked(bool rotated, size_t written);
  void SinkFailedLocked(size_t n, size_t written, bool rotated);
  void FinishAdmittedWrite();
  bool ReserveInternalNoticeLocked(size_t n, bool allowInDropMode);
  std::pair<bool, bool> FinishInternalNoticeWriteLocked(size_t n, const SinkWrite& w);
  void SetDropGaugeLocked(bool on);
  void NotifyRetentionLocked(base::Signal& s);

  void RequestSweep(unsigned trigger);
  // Caller holds sinkMu_ for the *SinkLocked ones.
  bool WriteInternalNotice(std::string text);
  bool WriteInternalNoticeSinkLocked(std::string text);
  PreparedResume PrepareResumeNotice(int64_t before, int64_t after, bool force);
  bool RetryPendingResumeSinkLocked();
  bool WriteReservedPendingResumeSinkLocked(const std::string& payload);
  base::Result<SinkReplacement> ReplaceActiveSinkLocked(bool rotateFirst);
  base::Status ReopenActiveSinkLocked();
  static std::string ResumeText(const DropEpisode& e);

  // The retention worker.
  void RunRetention(const base::Context& stop);
  void RunPendingSweep(unsigned extra);
  void RunSweep(bool capacity);
  void RunRotation();
  void ResetRotationSchedule();
  // Sets the rotation timer to `delay` after `now`, the instant the delay
  // was computed for: a second clock read could lie past a clock step and
  // push the rotation a whole interval late.
  void ArmRotation(base::SteadyTime now, base::Duration delay);
  void UpdateRecovery();

  const Ownership ownership_;
  const int maxSizeMB_;
  base::Error startRefusal_;  // set once at construction
  const ManagedPolicy policy_;
  ManagedWriterDeps deps_;
  const base::Clock& clock_;

  std::mutex sinkMu_;           // before stateMu_, never the other way round
  std::unique_ptr<Sink> sink_;  // guarded by sinkMu_

  mutable std::mutex stateMu_;
  std::condition_variable admittedCv_;
  int64_t trackedBytes_ = 0;
  int64_t inflightBytes_ = 0;
  bool dropMode_ = false;
  bool degraded_ = false;
  bool sinkDegraded_ = false;
  uint64_t sinkFailureGeneration_ = 0;
  bool recoverToTarget_ = false;
  bool rotationDegraded_ = false;
  bool closed_ = false;
  bool retentionStarted_ = false;
  unsigned pendingTriggers_ = 0;
  bool scanAccounting_ = false;
  int64_t scanReservedBytes_ = 0;
  uint64_t droppedRecordsTotal_ = 0, droppedBytesTotal_ = 0;
  uint64_t episodeRecords_ = 0, episodeBytes_ = 0, episodeErrors_ = 0;
  DropEpisode pendingResume_{};
  bool resumePending_ = false;
  std::optional<base::SteadyTime> segmentStartedAt_, rotationDueAt_;
  bool startupRotationPending_ = false;
  int admittedWrites_ = 0;
  uint64_t sweeps_ = 0;
  base::Status closeErr_;
  bool closeDone_ = false;

  // Wake-ups of the worker: sweep requests, rotation schedule changes and
  // sink failures; one-slot, coalescing.
  base::Signal requestSig_, rotationResetSig_, failureSig_;
  base::CancelFunc stopWorker_;
  std::jthread worker_;
  std::mutex closeMu_;  // serialises Close

  // The worker's timers: the next time-based rotation check and the next
  // recovery attempt after a sink failure.
  std::optional<base::SteadyTime> rotationAt_;                        // worker only
  std::optional<base::SteadyTime> retryAt_;                           // guarded by stateMu_
  base::Backoff recovery_{kRecoveryBackoffMin, kRecoveryBackoffMax};  // worker only
};

// The pure schedule helpers of time-based rotation. Unset segment: none.
std::optional<base::SteadyTime> RotationDeadline(base::SteadyTime now, std::optional<base::SteadyTime> segmentStart,
                                                 base::Duration interval);
base::Duration RotationDelay(base::SteadyTime now, std::optional<base::SteadyTime> due, base::Duration interval);

// Trigger bits of a sweep request.
inline constexpr unsigned kTriggerStarted = 1;
inline constexpr unsigned kTriggerRoutine = 2;
inline constexpr unsigned kTriggerCapacity = 4;

}  // namespace kavri::log
