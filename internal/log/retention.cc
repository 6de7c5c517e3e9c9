// The retention worker of a ManagedWriter: time-based rotation, sweeps and
// what follows them (leaving drop mode, re-basing the byte total, replacing
// a failed sink), the writer's notices, and the retries after a sink
// failure.
#include <climits>

#include <fmt/format.h>

#include "internal/log/writer.h"

namespace kavri::log {

namespace {

// Negative amounts count as 0, and the limit is tested by subtraction because a signed overflow
// would be undefined: -5 and 10 give 10, INT64_MAX and 1 give INT64_MAX.
int64_t SatAdd(int64_t a, int64_t b) {
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}
uint64_t SatAddU(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Starts the worker at most once and not after a close. closeMu_ is taken before stateMu_. The
// first rotation time is set before the thread exists, so the worker can use rotationAt_ without a
// lock.
void ManagedWriter::StartRetention() {
  std::lock_guard cl(closeMu_);
  std::lock_guard lk(stateMu_);
  if (closed_ || retentionStarted_) return;
  const base::SteadyTime now = clock_.Now();
  if (segmentStartedAt_ && !rotationDueAt_) {
    rotationDueAt_ = RotationDeadline(now, segmentStartedAt_, policy_.rotateInterval);
  }
  // An active file that already held data is archived at once, so every
  // start of the agent begins a fresh file.
  rotationAt_ = now + (startupRotationPending_ ? base::Duration::zero()
                                               : RotationDelay(now, rotationDueAt_, policy_.rotateInterval));
  retentionStarted_ = true;
  // The trigger bit must be set along with the signal below, because RunPendingSweep(0) does
  // nothing when no bit is pending.
  pendingTriggers_ |= kTriggerStarted;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stopWorker_ = cancel;
  worker_ = std::jthread([this, ctx = ctx] { RunRetention(ctx); });
  requestSig_.Notify();  // the first sweep runs at once
}

// One pass handles whatever is due, then sleeps until a signal, the audit tick or the nearest
// deadline. Schedule resets come first so that an outdated deadline does not start a rotation, and
// rotation comes before the sweeps so that the new archive can be seen by them.
void ManagedWriter::RunRetention(const base::Context& stop) {
  base::Ticker audit(clock_, policy_.auditInterval);
  base::Waiter w(stop, clock_);
  w.Watch(requestSig_).Watch(rotationResetSig_).Watch(failureSig_).Watch(audit);
  while (!stop.Done()) {
    if (rotationResetSig_.TryTake()) ResetRotationSchedule();
    if (rotationAt_ && clock_.Now() >= *rotationAt_) {
      // Cleared first; RunRotation sets a new time on each way out except when the writer is
      // closed.
      rotationAt_.reset();
      RunRotation();
    }
    // An audit sweep also takes the pending triggers, so a request waiting at the same moment
    // finds none left and does not cause a second sweep.
    if (audit.TryTake()) RunPendingSweep(kTriggerRoutine);
    if (requestSig_.TryTake()) RunPendingSweep(0);
    // The signal only wakes the loop; UpdateRecovery reads the failure itself from the state.
    failureSig_.TryTake();
    UpdateRecovery();

    std::optional<base::SteadyTime> wake = rotationAt_;
    {
      std::lock_guard lk(stateMu_);
      if (retryAt_ && (!wake || *retryAt_ < *wake)) wake = retryAt_;
    }
    if (!w.Wait(wake)) break;
  }
  audit.Stop();
}

// After a sink write error, a failed rotation or a failed sink
// replacement, a sweep (which replaces the sink and completes the rotation)
// is retried after 1 s, then 2 s, 4 s, ... up to 5 min, rather than waiting
// for the next audit hours away.
void ManagedWriter::UpdateRecovery() {
  auto failing = [this] {
    std::lock_guard lk(stateMu_);
    return !closed_ && (sinkDegraded_ || rotationDegraded_);
  };
  auto setRetry = [this](std::optional<base::SteadyTime> t) {
    std::lock_guard lk(stateMu_);
    retryAt_ = t;
  };
  if (!failing()) {
    recovery_.Reset();
    setRetry(std::nullopt);
    return;
  }
  std::optional<base::SteadyTime> at;
  {
    std::lock_guard lk(stateMu_);
    at = retryAt_;
  }
  // A newly seen failure only gets a deadline and no sweep yet. If it is noticed at 0 s, the sweep
  // runs at 1 s, and if that does not help the next one follows 2 s later.
  if (!at) {
    setRetry(clock_.Now() + recovery_.Next());
    return;
  }
  if (clock_.Now() < *at) return;
  RunPendingSweep(kTriggerRoutine);
  if (failing()) {
    setRetry(clock_.Now() + recovery_.Next());
  } else {
    recovery_.Reset();
    setRetry(std::nullopt);
  }
}

// Takes all pending triggers in one step, so several requests collapse into one sweep. Only the
// capacity bit changes how it runs; the others just make it happen.
void ManagedWriter::RunPendingSweep(unsigned extra) {
  unsigned taken;
  {
    std::lock_guard lk(stateMu_);
    taken = pendingTriggers_;
    pendingTriggers_ = 0;
    if (closed_) return;
  }
  if (extra == 0 && taken == 0) return;
  RunSweep(((extra | taken) & kTriggerCapacity) != 0);
}

void ManagedWriter::ArmRotation(base::SteadyTime now, base::Duration delay) { rotationAt_ = now + delay; }

// Recomputes the timer after the segment changed elsewhere. A pending startup rotation gives a
// zero delay.
void ManagedWriter::ResetRotationSchedule() {
  base::Duration delay;
  const base::SteadyTime now = clock_.Now();
  {
    std::lock_guard lk(stateMu_);
    if (closed_) return;
    if (segmentStartedAt_ && !rotationDueAt_) {
      rotationDueAt_ = RotationDeadline(now, segmentStartedAt_, policy_.rotateInterval);
    }
    delay =
        startupRotationPending_ ? base::Duration::zero() : RotationDelay(now, rotationDueAt_, policy_.rotateInterval);
  }
  ArmRotation(now, delay);
}

// Checks the deadline first under stateMu_ alone, then again with sinkMu_ held, since waiting for
// the sink can take long enough for the segment to change. sinkMu_ is always taken before stateMu_
// here; the reverse order could deadlock.
void ManagedWriter::RunRotation() {
  base::SteadyTime now = clock_.Now();
  std::optional<base::SteadyTime> seg, due;
  bool pending;
  auto isDue = [&] { return pending || (due && *due <= now); };
  auto rearm = [&] {
    ArmRotation(now, pending ? base::Duration::zero() : RotationDelay(now, due, policy_.rotateInterval));
  };
  {
    std::lock_guard lk(stateMu_);
    if (closed_) return;
    seg = segmentStartedAt_;
    due = rotationDueAt_;
    pending = startupRotationPending_;
  }
  if (!isDue()) {
    rearm();
    return;
  }

  std::unique_lock sinkLock(sinkMu_);
  now = clock_.Now();
  std::unique_lock lk(stateMu_);
  if (closed_) return;
  // The segment changed or is no longer due, so the copies are refreshed and the timer is set from
  // them; rearm reads them by reference.
  if (seg != segmentStartedAt_ || due != rotationDueAt_ || pending != startupRotationPending_ ||
      !(startupRotationPending_ || (rotationDueAt_ && *rotationDueAt_ <= now))) {
    seg = segmentStartedAt_;
    due = rotationDueAt_;
    pending = startupRotationPending_;
    lk.unlock();
    sinkLock.unlock();
    rearm();
    return;
  }
  // File work runs without stateMu_, while sinkMu_ stays held so the sink is not swapped or closed
  // underneath.
  lk.unlock();

  base::Status result;
  auto st = StableRegularFileInfo(ownership_.activePath);
  if (!st && !IsMissing(st.error())) {
    result = base::Fail(st.error());
  } else if (!st || st->size == 0) {
    result = ReopenActiveSinkLocked();  // nothing to archive
  } else {
    result = sink_->Rotate();
  }

  lk.lock();
  if (result) {
    segmentStartedAt_.reset();
    rotationDueAt_.reset();
    rotationDegraded_ = false;
    startupRotationPending_ = false;
    lk.unlock();
    sinkLock.unlock();
    ArmRotation(now, policy_.rotateInterval);
    RequestSweep(kTriggerRoutine);
    return;
  }
  // The rotation failed: degraded drop mode until a sweep replaces the
  // sink (completing the rotation), or the timer tries again.
  rotationDueAt_ = now + policy_.rotateInterval;
  rotationDegraded_ = true;
  startupRotationPending_ = false;
  degraded_ = sinkDegraded_ = dropMode_ = true;
  // Tells a sweep that compares generations that its view predates this failure.
  sinkFailureGeneration_++;
  episodeErrors_ = SatAddU(episodeErrors_, 1);
  SetDropGaugeLocked(true);
  lk.unlock();
  sinkLock.unlock();
  ArmRotation(now, policy_.rotateInterval);
}

// Needs sinkMu_. The empty write makes the sink open its file without adding bytes, and the path
// is then checked to be a regular file.
base::Status ManagedWriter::ReopenActiveSinkLocked() {
  if (auto st = sink_->Close(); !st) return base::Fail(base::Wrap(st.error(), "close detached managed log sink"));
  SinkWrite w = sink_->Write({});
  if (w.err) return base::Fail(base::Wrap(w.err, "reopen canonical managed log sink"));
  if (w.written != 0) return base::Failf("reopen canonical managed log sink wrote {} bytes, want 0", w.written);
  if (auto st = StableRegularFileInfo(ownership_.activePath); !st) {
    return base::Fail(base::Wrap(st.error(), "validate reopened managed log sink"));
  }
  return base::Ok();
}

// Needs sinkMu_. The new sink is installed only after every step has succeeded; on an error sink_
// remains the old, closed one and the caller keeps the writer degraded.
base::Result<ManagedWriter::SinkReplacement> ManagedWriter::ReplaceActiveSinkLocked(bool rotateFirst) {
  if (auto st = sink_->Close(); !st) return base::Fail(base::Wrap(st.error(), "close degraded managed log sink"));
  std::unique_ptr<Sink> next = deps_.newSink(ownership_.activePath, maxSizeMB_);
  if (!next) return base::Failf("construct replacement managed log sink: nil sink");
  SinkWrite w = next->Write({});
  if (w.err) {
    (void)next->Close();
    return base::Fail(base::Wrap(w.err, "materialize replacement managed log sink"));
  }
  if (w.written != 0) {
    (void)next->Close();
    return base::Failf("materialize replacement managed log sink wrote {} bytes, want 0", w.written);
  }
  auto empty = deps_.validateActiveSink(ownership_.activePath);
  if (!empty) {
    (void)next->Close();
    return base::Fail(base::Wrap(empty.error(), "validate replacement managed log sink"));
  }
  SinkReplacement r{w.rotated, *empty};
  // An owed rotation is skipped if the opening write already rotated or the file is empty. Either
  // way the result is then rotated or fresh, which lets the caller clear the debt.
  if (rotateFirst && !w.rotated && !*empty) {
    if (auto st = next->Rotate(); !st) {
      (void)next->Close();
      return base::Fail(base::Wrap(st.error(), "complete degraded managed log rotation"));
    }
    r.rotated = r.fresh = true;
  }
  sink_ = std::move(next);
  return r;
}

// Runs the sweep without locks, then decides from its report and the current state whether to
// drop, replace the sink or resume. Each lock is retaken in the order sinkMu_, stateMu_.
void ManagedWriter::RunSweep(bool capacity) {
  uint64_t generation;
  {
    std::lock_guard lk(stateMu_);
    if (closed_) return;
    scanAccounting_ = true;
    // Bytes still being written may be absent from the scan, so they are added to its result: 900
    // found and 40 reserved make 940.
    scanReservedBytes_ = inflightBytes_;
    generation = sinkFailureGeneration_;
  }

  const RetentionReport rep = deps_.sweep(ownership_, policy_, base::Time::FromSystem(clock_.WallNow()), capacity);

  // The sink lock is held for the whole decision when the writer drops or
  // owes a resume notice, so that the notice reaches the file before any
  // record admitted after the resume.
  bool needSink;
  {
    std::lock_guard lk(stateMu_);
    needSink = dropMode_ || resumePending_;
  }
  std::unique_lock sinkLock(sinkMu_, std::defer_lock);
  if (needSink) sinkLock.lock();
  std::unique_lock lk(stateMu_);
  // Drop mode may have begun between the two looks. stateMu_ is released before sinkMu_ is taken
  // to keep the lock order.
  if (!sinkLock.owns_lock() && (dropMode_ || resumePending_)) {
    lk.unlock();
    sinkLock.lock();
    lk.lock();
  }
  sweeps_++;
  if (closed_) {
    scanAccounting_ = false;
    scanReservedBytes_ = 0;
    return;
  }

  const int64_t total = SatAdd(rep.afterBytes, scanReservedBytes_);
  trackedBytes_ = total;
  scanAccounting_ = false;
  scanReservedBytes_ = 0;
  const bool wasDropping = dropMode_;
  const bool noNewFailure = sinkFailureGeneration_ == generation;
  const bool clean = rep.scanOK && rep.errors == 0;

  // Once set, the goal is the lower target and not the limit. With limit 100 and target 80, a
  // total of 105 starts dropping, 90 keeps it on, and 80 allows a resume.
  if (capacity || rep.capacityRequired || total > policy_.limitBytes) recoverToTarget_ = true;
  const bool followUp = rep.scanOK && !rep.capacityRequired && total > policy_.limitBytes;

  bool entered = false;
  if (!rep.scanOK || total > policy_.limitBytes ||
      (recoverToTarget_ && (total > policy_.targetBytes || rep.errors > 0))) {
    dropMode_ = true;
    degraded_ = !rep.scanOK;
    SetDropGaugeLocked(true);
    entered = true;
  }
  if (rep.errors > 0 && (wasDropping || entered)) {
    episodeErrors_ = SatAddU(episodeErrors_, static_cast<uint64_t>(rep.errors));
  }
  // The sink failed while this sweep ran, so its result may not be used to replace the sink;
  // another sweep is queued for that.
  if (!noNewFailure && sinkDegraded_) {
    pendingTriggers_ |= kTriggerRoutine;
    NotifyRetentionLocked(requestSig_);
  }
  const int64_t budget = recoverToTarget_ ? policy_.targetBytes : policy_.limitBytes;
  // Replacement implies wasDropping, and in that case sinkMu_ is already held from above.
  const bool replace = wasDropping && noNewFailure && clean && total <= budget && sinkDegraded_;
  const bool rotateFirst = rotationDegraded_ || startupRotationPending_;
  if (!wasDropping && !entered && recoverToTarget_ && clean && !rotationDegraded_ && total <= policy_.targetBytes) {
    recoverToTarget_ = false;
  }
  lk.unlock();

  if (replace) {
    auto r = ReplaceActiveSinkLocked(rotateFirst);
    lk.lock();
    if (!r) {
      episodeErrors_ = SatAddU(episodeErrors_, 1);
      dropMode_ = degraded_ = sinkDegraded_ = true;
      SetDropGaugeLocked(true);
      sinkFailureGeneration_++;
    } else {
      degraded_ = sinkDegraded_ = false;
      // A file that was kept with its data retains its segment start and deadline; only a new or
      // empty one starts a new schedule.
      if (r->rotated || r->fresh) {
        segmentStartedAt_.reset();
        rotationDueAt_.reset();
        rotationDegraded_ = false;
        startupRotationPending_ = false;
        NotifyRetentionLocked(rotationResetSig_);
      }
      if (r->rotated) {
        pendingTriggers_ |= kTriggerRoutine;
        NotifyRetentionLocked(requestSig_);
      }
    }
    lk.unlock();
  }

  lk.lock();
  // Computed again under the lock, because the replacement above may have cleared sinkDegraded_ or
  // set it again.
  const bool resume =
      wasDropping && noNewFailure && !closed_ && clean && !rotationDegraded_ && !sinkDegraded_ && total <= budget;
  const bool retry = noNewFailure && !closed_ && !dropMode_ && !degraded_ && clean && !rotationDegraded_ &&
                     !sinkDegraded_ && total <= policy_.limitBytes;
  const bool force = !recoverToTarget_;
  const bool owesResume = resumePending_;
  lk.unlock();

  if ((resume || retry) && (resume || owesResume)) {
    if (!sinkLock.owns_lock()) sinkLock.lock();
    bool earlierWritten = RetryPendingResumeSinkLocked();
    // An owed notice goes out first, and a new one is prepared only once that was written, so
    // notices keep their order.
    if (resume && earlierWritten) {
      PreparedResume p = PrepareResumeNotice(rep.beforeBytes, total, force);
      if (p.reserved) WriteReservedPendingResumeSinkLocked(p.payload);
    }
  }
  if (rep.deletedFiles > 0 || rep.errors > 0) {
    // stateMu_ is free here, so taking sinkMu_ late still respects the order.
    if (!sinkLock.owns_lock()) sinkLock.lock();
    if (rep.deletedFiles > 0) {
      WriteInternalNoticeSinkLocked(
          fmt::format("agent: log-retention pruned files={} bytes={} before={} after={} limit={}", rep.deletedFiles,
                      rep.deletedBytes, rep.beforeBytes, rep.afterBytes, policy_.limitBytes));
    }
    if (rep.errors > 0) {
      WriteInternalNoticeSinkLocked(fmt::format("agent: log-retention warning errors={} before={} after={}", rep.errors,
                                                rep.beforeBytes, rep.afterBytes));
    }
  }
  if (sinkLock.owns_lock()) sinkLock.unlock();
  if (followUp) RequestSweep(kTriggerCapacity);
}

}  // namespace kavri::log
