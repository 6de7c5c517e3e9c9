// The process logger: every record is "2006/01/02 15:04:05 " (local time)
// followed by the text, ending in one newline, written to a replaceable
// sink (standard error until the managed log takes over).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace kavri::base {

// What a record is to the operator. The record's text is the same at every
// level; a sink that feeds the service manager's journal sends warnings and
// errors there with their priority and keeps the rest to itself.
enum class LogLevel { kInfo, kWarning, kError };

// Where records go. The logger calls WriteAt (by default Write) once per
// record, with the whole record, and never from two threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view bytes) = 0;
  // A record with its level; a sink that keeps no level writes it as any.
  virtual void WriteAt(LogLevel level, std::string_view bytes) {
    (void)level;
    Write(bytes);
  }
};

// Standard error (fd 2), written whole, going on after short writes.
std::shared_ptr<LogSink> StderrSink();

// Replaces the process logger's sink and returns the one it replaced; null
// restores standard error. Records written before the swap went to the old
// sink, later ones go to the new.
std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink);
// Takes the records' time from clock (tests); null restores the real clock.
// The clock must outlive its use.
void SetLogClock(const Clock* clock);

// Writes one record: the prefix, text, and a newline unless text ends in
// one. A text of several lines gets the prefix on its first line only.
// Thread-safe. A sink that logs from inside Write does not deadlock: such a
// nested record goes to standard error.
void Log(std::string_view text);
// Log at a level: the text is written exactly as Log writes it.
void LogAt(LogLevel level, std::string_view text);
// A failure the operator should see (the journal's warning priority).
inline void LogWarn(std::string_view text) { LogAt(LogLevel::kWarning, text); }
// A failure that stops a part of the agent from working (error priority).
inline void LogError(std::string_view text) { LogAt(LogLevel::kError, text); }

// Log(fmt::format(f, args...)), and the same at warning and error level.
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogWarnf(fmt::format_string<Args...> f, Args&&... args) {
  LogWarn(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogErrorf(fmt::format_string<Args...> f, Args&&... args) {
  LogError(fmt::format(f, std::forward<Args>(args)...));
}

// "2006/01/02 15:04:05 " for t in local time.
std::string LogPrefix(WallTime t);

// Captures the process logger's records while it lives (tests), then puts
// the previous sink back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole records, the final newline removed.
  std::vector<std::string> Records() const;
  // The records' texts, without the prefix.
  std::vector<std::string> Texts() const;
  // Some record's text contains needle.
  bool Contains(std::string_view needle) const;
  // The level of the first record whose text contains needle; none when no
  // record does.
  std::optional<LogLevel> LevelOf(std::string_view needle) const;
  // Blocks until some record's text contains needle or real_timeout
  // passes; true when seen.
  bool WaitFor(std::string_view needle, Duration real_timeout = std::chrono::seconds(10)) const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogSink> previous_;
};

}  // namespace kavri::base
