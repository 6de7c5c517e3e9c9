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

// Records sent to the journal's stream. Sending never waits: a journal
// that does not read (restarting, frozen) must not hold up any thread that
// logs. A record the socket cannot take at once is dropped and counted;
// once the journal reads again, a notice with the count goes first. Safe
// from any thread.
class JournalStream {
 public:
  // A close-on-exec duplicate of descriptor 2 when it is the journal (call
  // before the capture replaces descriptor 2); null otherwise.
  static std::shared_ptr<JournalStream> Detect();
  explicit JournalStream(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Sends record at priority, a leading log time stamp dropped (the
  // journal stamps each line itself), every line with the prefix.
  void Send(int priority, std::string_view record);
  // A line of standard error: sent at JournalPriority's priority, or not
  // at all when that is -1.
  void Line(std::string_view line);

  // Records dropped since the stream was made.
  uint64_t Dropped() const;

 private:
  // Sends what is pending without waiting; true once nothing is left.
  bool FlushLocked();

  mutable std::mutex mu_;
  base::UniqueFd fd_;
  std::string pending_;      // guarded by mu_; the tail of a record the socket took only part of
  uint64_t unreported_ = 0;  // guarded by mu_; dropped since the last notice
  uint64_t dropped_ = 0;     // guarded by mu_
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
