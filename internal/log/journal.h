// The service manager's journal as the agent's standard error: a stream
// socket that reads "<N>" at the start of a line as that line's priority.
// Warning and error records go there besides the managed log, so that
// `journalctl -p warning` shows what the operator must act on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/logger.h"

namespace kavri::log {

inline constexpr int kJournalErr = 3;
inline constexpr int kJournalWarning = 4;

// The priority of a record the process logger wrote at level: kJournalErr,
// kJournalWarning, or -1 for an info record, which the journal does not get.
int JournalPriorityOf(base::LogLevel level);

// The priority of a line of standard error. Such lines come from children
// and libraries and carry no level, so their words decide: a line counts as
// an error when it says ERROR, FATAL, BUG:, ALARM, panic or "terminate
// called"; as a warning when it says warn (any case), ⚠️, or reports a
// failure (fail, error, refus, unreachable, timed out, timeout, cannot,
// unable, denied, not permitted, lost, retry, a command's "exit status",
// 无法, 失败, 错误, 拒绝); -1 for any other line.
int JournalPriority(std::string_view line);

// Descriptor 2 is the journal's stream: JOURNAL_STREAM names its device and
// inode ("DEV:INODE").
bool StderrIsJournal();

// Every line of text with "<priority>" before it, each ending in a newline.
std::string JournalLines(int priority, std::string_view text);

// text for standard error at priority: JournalLines when standard error is
// the journal, unchanged otherwise (a terminal or a file shows the text as
// it is).
std::string ForStderrAt(int priority, std::string_view text);

// How long a record the socket took only part of (another writer filled
// it between the room check and the send) may take to finish.
inline constexpr base::Duration kJournalFinishWait = std::chrono::milliseconds(20);

// Records sent to the journal's stream. Sending never waits: a journal
// that does not read (restarting, frozen) must not hold up any thread that
// logs. A record goes whole or not at all, so that no line is cut and
// nothing of it is left for a later call (another writer of the stream
// would glue its line onto a cut one). A record the socket has no room for
// is dropped and counted; once the journal reads again a notice with the
// count goes there, within about a second and without waiting for a
// further record. Safe from any thread.
class JournalStream {
 public:
  // The process's stream when descriptor 2 is the journal (a close-on-exec
  // duplicate of it, made while descriptor 2 is still the journal; the
  // same stream while an earlier one lives), null otherwise. While it
  // lives, what is written to descriptor 2 through base::StderrSink while
  // descriptor 2 is the journal goes through it too (Write), so that no
  // write to the journal waits on it, before the capture starts and after
  // it ends (a re-exec's preparation) as well.
  static std::shared_ptr<JournalStream> Detect();
  explicit JournalStream(base::UniqueFd fd);
  ~JournalStream();
  JournalStream(const JournalStream&) = delete;
  JournalStream& operator=(const JournalStream&) = delete;

  // Sends record at priority, a leading log time stamp dropped (the
  // journal stamps each line itself), every line with the prefix.
  void Send(int priority, std::string_view record);
  // A line of standard error: sent at JournalPriority's priority, or not
  // at all when that is -1.
  void Line(std::string_view line);
  // Bytes written to standard error as they are (a record outside the
  // managed log): sent whole, or dropped and counted.
  void Write(std::string_view bytes);

  // Records dropped since the stream was made.
  uint64_t Dropped() const;

 private:
  // Sends text whole; false when it was not sent (or, rarely, cut).
  bool SendLocked(std::string_view text);
  // Sends the notice of what was dropped since the last one, if anything
  // was; true once nothing is left to report.
  bool NoticeLocked();
  // Counts a dropped record and makes sure a watcher waits for room.
  void DroppedLocked(bool inManagedLog);
  // The watcher: waits until the journal reads again, then sends the notice.
  void Watch();

  mutable std::mutex mu_;
  base::UniqueFd fd_;
  uint64_t dev_ = 0;  // the socket's device and inode, to know descriptor 2 by
  uint64_t ino_ = 0;
  base::Context stopped_;
  base::CancelFunc stop_;
  bool gone_ = false;               // guarded by mu_; the journal closed its end
  bool watching_ = false;           // guarded by mu_; the watcher runs
  uint64_t unreported_ = 0;         // guarded by mu_; dropped since the last notice
  uint64_t unreportedOutside_ = 0;  // guarded by mu_; of those, written outside the managed log
  uint64_t dropped_ = 0;            // guarded by mu_
  std::jthread watcher_;            // guarded by mu_
};

// The process logger's records go to the managed log and, when they are
// warnings or errors, to the journal.
class JournalTee final : public base::LogSink {
 public:
  JournalTee(std::shared_ptr<base::LogSink> log, std::shared_ptr<JournalStream> journal)
      : log_(std::move(log)), journal_(std::move(journal)) {}
  void Write(std::string_view bytes) override { WriteAt(base::LogLevel::kInfo, bytes); }
  void WriteAt(base::LogLevel level, std::string_view bytes) override;

 private:
  std::shared_ptr<base::LogSink> log_;
  std::shared_ptr<JournalStream> journal_;
};

}  // namespace kavri::log
