/*
 * Writes log records while keeping a running byte count of the whole file family, so that the
 * limit is checked before anything reaches the disk. A record is first admitted under stateMu_,
 * which reserves its bytes, then written under sinkMu_, and finally settled under stateMu_ again:
 * a full write keeps the reservation, a failed one gives back what did not reach the file and
 * starts drop mode. Notices follow the same reserve, write and settle path. PrepareResumeNotice
 * ends drop mode and hands the losses of that episode to a notice, which stays pending until it is
 * written whole. Closing refuses new records first, and closes the sink once the worker and the
 * admitted writes are done.
 */
#include "internal/log/writer.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "internal/metrics/registry.h"

namespace kavri::log {

namespace {

// Registered at namespace scope, so writers in one process share these metrics.
metrics::Counter& gDroppedRecords =
    metrics::MustNewCounter({.Name = "kavri_agent_log_dropped_records_total",
                             .Help = "Managed Agent log records dropped by the local hard-limit policy."});
metrics::Counter& gDroppedBytes =
    metrics::MustNewCounter({.Name = "kavri_agent_log_dropped_bytes_total",
                             .Help = "Managed Agent log bytes dropped by the local hard-limit policy."});
metrics::Gauge& gDropMode =
    metrics::MustNewGauge({.Name = "kavri_agent_log_drop_mode",
                           .Help = "1 while the managed Agent file logger is dropping records, otherwise 0."});

constexpr int64_t kMiB = 1 << 20;

// Byte sums stay within int64; counts stop at their maximum; subtractions
// stop at 0.
int64_t SatAdd(int64_t a, int64_t b) {
  // Negative inputs count as 0, which also keeps INT64_MAX - b from overflowing.
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}
int64_t SatSub(int64_t a, int64_t b) { return b >= a ? 0 : a - b; }
uint64_t SatAddU(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
int64_t Bytes(size_t n) { return n > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n); }

class WriterLogSink : public base::LogSink {
 public:
  explicit WriterLogSink(std::shared_ptr<ManagedWriter> w) : w_(std::move(w)) {}
  void Write(std::string_view bytes) override { w_->Write(bytes); }

 private:
  std::shared_ptr<ManagedWriter> w_;
};

}  // namespace

// A start that lies ahead of now would push the deadline out by more than one interval, so the
// interval is counted from now instead. With 12 h, now at 10 h and a start at 13 h, the result is
// 22 h, not 25 h.
std::optional<base::SteadyTime> RotationDeadline(base::SteadyTime now, std::optional<base::SteadyTime> segmentStart,
                                                 base::Duration interval) {
  if (!segmentStart) return std::nullopt;
  if (*segmentStart > now) return now + interval;  // the clock went back
  return *segmentStart + interval;
}

// An overdue rotation gets a delay of zero, never a negative one: due at 22 h and now at 20 h
// gives 2 h, due at 19 h gives 0. With nothing due, the timer waits a whole interval.
base::Duration RotationDelay(base::SteadyTime now, std::optional<base::SteadyTime> due, base::Duration interval) {
  if (!due) return interval;
  return *due > now ? *due - now : base::Duration::zero();
}

base::Result<std::shared_ptr<ManagedWriter>> ManagedWriter::New(std::string_view path, int maxSizeMB, int maxBackups) {
  return NewWith(path, maxSizeMB, maxBackups, ManagedPolicy{}, ManagedWriterDeps{});
}

// clock_ binds to the clock held in deps_, so deps_ must stay declared before clock_ and the
// pointer must be set; NewWith fills it in beforehand.
ManagedWriter::ManagedWriter(Ownership own, int maxSizeMB, ManagedPolicy policy, ManagedWriterDeps deps)
    : ownership_(std::move(own)),
      maxSizeMB_(maxSizeMB),
      policy_(policy),
      deps_(std::move(deps)),
      clock_(*deps_.clock) {}

base::Result<std::shared_ptr<ManagedWriter>> ManagedWriter::NewWith(std::string_view path, int maxSizeMB,
                                                                    int maxBackups, ManagedPolicy policy,
                                                                    ManagedWriterDeps deps) {
  if (deps.clock == nullptr) deps.clock = &base::RealClock();
  if (!deps.newSink) {
    // The pointer is copied because deps is moved into the writer below, while the lambda lives on
    // in it.
    const base::Clock* clock = deps.clock;
    deps.newSink = [clock](const std::string& p, int mb) -> std::unique_ptr<Sink> {
      return std::make_unique<RotatingFileSink>(p, (mb == 0 ? 100 : int64_t{mb}) * kMiB, clock);
    };
  }
  if (!deps.validateActiveSink) {
    deps.validateActiveSink = [](const std::string& p) -> base::Result<bool> {
      auto st = StableRegularFileInfo(p);
      if (!st) return base::Fail(st.error());
      return st->size == 0;
    };
  }
  if (!deps.sweep) deps.sweep = SweepOwned;

  auto own = NewOwnership(path);
  if (!own) return base::Fail(own.error());
  policy.maxBackups = maxBackups;
  // The scan has to come before own is moved away and before the sink may create or archive a
  // file.
  ScanResult scan = Scan(*own);

  std::shared_ptr<ManagedWriter> w(new ManagedWriter(std::move(*own), maxSizeMB, policy, std::move(deps)));
  w->sink_ = w->deps_.newSink(w->ownership_.activePath, maxSizeMB);
  if (!w->sink_) return base::Failf("materialize managed log sink: nil sink");

  // No other thread has the writer yet, so the sink is used below without sinkMu_. The lock must
  // stay declared after w: on an error return it is released first, and the destructor's Close can
  // then take stateMu_.
  std::lock_guard lk(w->stateMu_);
  w->trackedBytes_ = scan.totalBytes;
  w->degraded_ = scan.errors > 0;
  w->startRefusal_ = scan.firstError;
  // A family of exactly the limit is still accepted; one byte more starts in drop mode.
  w->recoverToTarget_ = scan.totalBytes > policy.limitBytes;
  w->dropMode_ = w->degraded_ || w->recoverToTarget_;
  // An active file with content has no known start time on this clock. While this flag is set, new
  // records do not start a segment; the next rotation clears it.
  w->startupRotationPending_ =
      !scan.files.empty() && scan.files.front().active && scan.files.front().info && scan.files.front().info->size > 0;
  if (w->dropMode_) {
    // Over the limit or unscannable: the file is left alone until a sweep.
    w->SetDropGaugeLocked(true);
  } else {
    // Opens or creates the active file now, archiving it at once when it
    // has already reached the threshold.
    SinkWrite m = w->sink_->Write({});
    if (m.err) {
      (void)w->sink_->Close();
      return base::Fail(base::Wrap(m.err, "materialize managed log sink"));
    }
    // A count other than 0 for an empty write would mean bytes in the file that trackedBytes_ does
    // not include.
    if (m.written != 0) {
      (void)w->sink_->Close();
      return base::Failf("materialize managed log sink: wrote {} bytes, want 0", m.written);
    }
    w->ApplySinkRotationLocked(m.rotated, 0);
  }
  return w;
}

ManagedWriter::~ManagedWriter() { (void)Close(); }

std::shared_ptr<base::LogSink> ManagedWriter::AsLogSink() {
  return std::make_shared<WriterLogSink>(shared_from_this());
}

// ---- records ----

void ManagedWriter::SetDropGaugeLocked(bool on) { gDropMode.Set(on ? 1 : 0); }

void ManagedWriter::NotifyRetentionLocked(base::Signal& s) {
  // Only the wake-up is skipped before the worker starts: the callers have already stored the
  // trigger bits or times, which remain in place.
  if (retentionStarted_ && !closed_) s.Notify();
}

void ManagedWriter::RecordDropLocked(size_t n) {
  // The totals run for the life of the writer, while the episode counts return to 0 when a resume
  // notice takes them over.
  droppedRecordsTotal_ = SatAddU(droppedRecordsTotal_, 1);
  droppedBytesTotal_ = SatAddU(droppedBytesTotal_, n);
  episodeRecords_ = SatAddU(episodeRecords_, 1);
  episodeBytes_ = SatAddU(episodeBytes_, n);
  gDroppedRecords.Inc();
  gDroppedBytes.Add(static_cast<double>(n));
}

void ManagedWriter::AdmitLocked(size_t n, bool countWrite) {
  // Reserving before the write stops concurrent callers from passing the limit together. With a
  // limit of 100 and 80 tracked, a first record of 15 raises the count to 95 and a second of 15 no
  // longer fits.
  trackedBytes_ = SatAdd(trackedBytes_, Bytes(n));
  inflightBytes_ = SatAdd(inflightBytes_, Bytes(n));
  // Close waits for this count. Notices pass false, because only Write pairs the increment with
  // FinishAdmittedWrite.
  if (countWrite) admittedWrites_++;
  if (scanAccounting_) scanReservedBytes_ = SatAdd(scanReservedBytes_, Bytes(n));
  if (!segmentStartedAt_ && !startupRotationPending_ && n > 0) StartSegmentLocked(clock_.Now());
}

void ManagedWriter::FinishAdmittedWrite() {
  std::lock_guard lk(stateMu_);
  // Notified with the lock held: otherwise Close could see 0, return and let the writer be
  // destroyed before the notification.
  if (--admittedWrites_ == 0) admittedCv_.notify_all();
}

void ManagedWriter::StartSegmentLocked(base::SteadyTime t) {
  segmentStartedAt_ = t;
  rotationDueAt_ = t + policy_.rotateInterval;
  NotifyRetentionLocked(rotationResetSig_);
}

void ManagedWriter::ApplySinkRotationLocked(bool rotated, size_t written) {
  if (!rotated) return;
  startupRotationPending_ = false;
  if (written > 0) {
    // The record that caused the rotation opens the new segment.
    StartSegmentLocked(clock_.Now());
  } else {
    // Nothing is in the new file yet, so its segment begins with the next record that has bytes.
    segmentStartedAt_.reset();
    rotationDueAt_.reset();
    NotifyRetentionLocked(rotationResetSig_);
  }
  if (!closed_) {
    pendingTriggers_ |= kTriggerRoutine;
    NotifyRetentionLocked(requestSig_);
  }
}

void ManagedWriter::SinkFailedLocked(size_t n, size_t written, bool rotated) {
  // The clamp keeps n - written from wrapping if a sink reports too much. When 30 of 100 admitted
  // bytes reached the file, 70 are given back.
  written = std::min(written, n);
  trackedBytes_ = SatSub(trackedBytes_, Bytes(n - written));  // what reached the file stays counted
  ApplySinkRotationLocked(rotated, written);
  if (written > 0 && !segmentStartedAt_ && !startupRotationPending_) StartSegmentLocked(clock_.Now());
  episodeErrors_ = SatAddU(episodeErrors_, 1);
  degraded_ = sinkDegraded_ = dropMode_ = true;
  sinkFailureGeneration_++;
  SetDropGaugeLocked(true);
  // Recovery starts with a short back-off, not at the next audit.
  NotifyRetentionLocked(failureSig_);
}

size_t ManagedWriter::Write(std::string_view p) {
  const size_t n = p.size();
  {
    std::lock_guard lk(stateMu_);
    if (closed_ || dropMode_ || degraded_) {
      RecordDropLocked(n);
      return n;
    }
    // Written as a subtraction so that the sum cannot overflow. With 24 bytes left, a record of 24
    // is admitted and one of 25 is dropped. That one record also starts drop mode, so later
    // records are dropped even if they would fit.
    if (Bytes(n) > policy_.limitBytes - trackedBytes_) {
      dropMode_ = recoverToTarget_ = true;
      SetDropGaugeLocked(true);
      RecordDropLocked(n);
      pendingTriggers_ |= kTriggerCapacity;
      NotifyRetentionLocked(requestSig_);
      return n;
    }
    AdmitLocked(n, true);
  }
  // Declared before the locks below so that it is destroyed after them: FinishAdmittedWrite takes
  // stateMu_ itself and would deadlock if this call still held it.
  struct Finish {
    ManagedWriter* w;
    ~Finish() { w->FinishAdmittedWrite(); }
  } finish{this};

  // stateMu_ is released by now, as the lock order requires, so other callers can be admitted or
  // dropped while this one waits for the file.
  std::lock_guard sinkLock(sinkMu_);
  {
    std::lock_guard lk(stateMu_);
    // Only closing is checked again. A record admitted before drop mode began is still written, as
    // its bytes are already reserved.
    if (closed_) {
      inflightBytes_ = SatSub(inflightBytes_, Bytes(n));
      trackedBytes_ = SatSub(trackedBytes_, Bytes(n));
      RecordDropLocked(n);
      return n;
    }
  }
  SinkWrite w = sink_->Write(p);
  std::lock_guard lk(stateMu_);
  inflightBytes_ = SatSub(inflightBytes_, Bytes(n));
  if (w.err || w.written < n) {
    // Counted as delivered, not as dropped; the writer degrades.
    SinkFailedLocked(n, w.written, w.rotated);
    return n;
  }
  ApplySinkRotationLocked(w.rotated, n);
  // Admission normally started the segment, but a rotation that wrote nothing may have cleared it
  // in the meantime.
  if (!segmentStartedAt_ && !startupRotationPending_ && n > 0) StartSegmentLocked(clock_.Now());
  return w.written;
}

// ---- notices ----

bool ManagedWriter::ReserveInternalNoticeLocked(size_t n, bool allowInDropMode) {
  if (closed_) return false;
  // The resume notice is let through while records are being dropped, yet the limit below holds
  // for it too.
  if ((dropMode_ || degraded_) && !allowInDropMode) return false;
  if (Bytes(n) > policy_.limitBytes - trackedBytes_) return false;
  AdmitLocked(n, false);
  return true;
}

std::pair<bool, bool> ManagedWriter::FinishInternalNoticeWriteLocked(size_t n, const SinkWrite& w) {
  inflightBytes_ = SatSub(inflightBytes_, Bytes(n));
  if (w.err || w.written < n) {
    // The first value says whether the whole text reached the file, the second whether the write
    // also succeeded. They differ when the sink reports an error after writing everything: the
    // writer degrades, but the notice must not be repeated.
    bool complete = w.written == n;
    SinkFailedLocked(n, w.written, w.rotated);
    return {complete, false};
  }
  ApplySinkRotationLocked(w.rotated, n);
  if (!segmentStartedAt_ && !startupRotationPending_ && n > 0) StartSegmentLocked(clock_.Now());
  return {true, true};
}

bool ManagedWriter::WriteInternalNoticeSinkLocked(std::string text) {
  // The newline is added before the reservation so that the reserved size matches what is written.
  if (text.empty() || text.back() != '\n') text += '\n';
  {
    std::lock_guard lk(stateMu_);
    if (!ReserveInternalNoticeLocked(text.size(), false)) return false;
  }
  SinkWrite w = sink_->Write(text);
  std::lock_guard lk(stateMu_);
  return FinishInternalNoticeWriteLocked(text.size(), w).second;
}

bool ManagedWriter::WriteInternalNotice(std::string text) {
  std::lock_guard sinkLock(sinkMu_);
  return WriteInternalNoticeSinkLocked(std::move(text));
}

std::string ManagedWriter::ResumeText(const DropEpisode& e) {
  return fmt::format("agent: log-retention resumed dropped_records={} dropped_bytes={} errors={} before={} after={}\n",
                     e.records, e.bytes, e.errors, e.before, e.after);
}

ManagedWriter::PreparedResume ManagedWriter::PrepareResumeNotice(int64_t before, int64_t after, bool force) {
  std::lock_guard lk(stateMu_);
  // An earlier notice still pending blocks a new one, since its numbers would be overwritten.
  if (closed_ || resumePending_ || !dropMode_) return {};
  DropEpisode ep{episodeRecords_, episodeBytes_, episodeErrors_, before, after};
  std::string payload = ResumeText(ep);
  // Room is reserved while drop mode is still on, so no record can take it first. On {true,
  // payload} the caller must write the payload with WriteReservedPendingResumeSinkLocked, which
  // settles the reservation. With force, drop mode ends even without room, and the notice stays
  // pending for RetryPendingResumeSinkLocked.
  bool reserved = ReserveInternalNoticeLocked(payload.size(), true);
  if (!reserved && !force) return {};
  pendingResume_ = ep;
  resumePending_ = true;
  // Drops from here on belong to the next episode.
  episodeRecords_ = episodeBytes_ = episodeErrors_ = 0;
  dropMode_ = degraded_ = sinkDegraded_ = recoverToTarget_ = false;
  SetDropGaugeLocked(false);
  if (!reserved) return {};
  return {true, std::move(payload)};
}

bool ManagedWriter::WriteReservedPendingResumeSinkLocked(const std::string& payload) {
  SinkWrite w = sink_->Write(payload);
  std::lock_guard lk(stateMu_);
  auto [complete, ok] = FinishInternalNoticeWriteLocked(payload.size(), w);
  // An incomplete notice stays pending and can be tried again with the same numbers.
  if (complete) {
    pendingResume_ = {};
    resumePending_ = false;
  }
  return ok;
}

bool ManagedWriter::RetryPendingResumeSinkLocked() {
  std::string payload;
  {
    std::lock_guard lk(stateMu_);
    if (!resumePending_) return true;
    payload = ResumeText(pendingResume_);
    // A new reservation is needed each time, because a failed attempt gave back its unwritten
    // bytes.
    if (!ReserveInternalNoticeLocked(payload.size(), true)) return false;
  }
  return WriteReservedPendingResumeSinkLocked(payload);
}

void ManagedWriter::RequestSweep(unsigned trigger) {
  std::lock_guard lk(stateMu_);
  if (closed_) return;
  // Bits are merged, so several requests can be served by one sweep.
  pendingTriggers_ |= trigger;
  NotifyRetentionLocked(requestSig_);
}

// ---- close ----

base::Status ManagedWriter::Close() {
  // A second caller waits here until the first has finished, then gets the same status.
  std::lock_guard cl(closeMu_);
  if (closeDone_) return closeErr_;
  bool started;
  {
    std::lock_guard lk(stateMu_);
    // Set before the waits below, so that admittedWrites_ can only fall from here on.
    closed_ = true;
    started = retentionStarted_;
  }
  if (started) {
    stopWorker_();
    if (worker_.joinable()) worker_.join();
  }
  {
    std::unique_lock lk(stateMu_);
    // sinkMu_ must not be held during this wait: admitted writes need it to finish. Those still
    // queued for it see closed_ and drop their record.
    admittedCv_.wait(lk, [&] { return admittedWrites_ == 0; });
  }
  {
    std::lock_guard sinkLock(sinkMu_);
    closeErr_ = sink_->Close();
  }
  {
    std::lock_guard lk(stateMu_);
    // The gauge outlives the writer and would otherwise stay at 1 after closing in drop mode.
    SetDropGaugeLocked(false);
  }
  closeDone_ = true;
  return closeErr_;
}

ManagedWriter::Stats ManagedWriter::StatsForTest() const {
  // One lock covers the whole copy, so the values belong to the same moment.
  std::lock_guard lk(stateMu_);
  Stats s;
  s.dropMode = dropMode_;
  s.degraded = degraded_;
  s.sinkDegraded = sinkDegraded_;
  s.rotationDegraded = rotationDegraded_;
  s.resumePending = resumePending_;
  s.trackedBytes = trackedBytes_;
  s.droppedRecords = droppedRecordsTotal_;
  s.droppedBytes = droppedBytesTotal_;
  s.sweeps = sweeps_;
  s.rotationDueAt = rotationDueAt_;
  s.retryAt = retryAt_;
  return s;
}

}  // namespace kavri::log
